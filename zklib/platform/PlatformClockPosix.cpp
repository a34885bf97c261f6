#include <ctime>

#include "zklib/platform/PlatformClock.h"

namespace zkplat {

namespace {

// Nanoseconds per count of the monotonic clock (its resolution); 0 when it has none.
int64_t CountNs() {
  timespec res{};
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0) return 0;
  const int64_t ns = static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
  return ns > 0 ? ns : 0;
}

}  // namespace

int64_t PerformanceCounterFrequency() {
  const int64_t ns = CountNs();
  return ns > 0 ? 1000000000 / ns : 0;
}

int64_t PerformanceCounterValue() {
  const int64_t ns = CountNs();
  timespec now{};
  if (ns == 0 || ::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return (static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec) / ns;
}

}  // namespace zkplat
