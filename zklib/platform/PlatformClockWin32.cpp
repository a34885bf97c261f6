/*
 * Reads the Windows high-resolution counter's rate and current value with
 * QueryPerformanceFrequency and QueryPerformanceCounter, and returns 0 when either call fails.
 */
#include "zklib/platform/PlatformClock.h"
#include "zklib/platform/PlatformWin32.h"

namespace zkplat {

int64_t PerformanceCounterFrequency() {
  LARGE_INTEGER f{};
  if (!::QueryPerformanceFrequency(&f)) return 0;
  return static_cast<int64_t>(f.QuadPart);
}

int64_t PerformanceCounterValue() {
  LARGE_INTEGER v{};
  if (!::QueryPerformanceCounter(&v)) return 0;
  return static_cast<int64_t>(v.QuadPart);
}

}  // namespace zkplat
