// The clocks every time-out and time stamp reads, with the overrides tests put in their place.
// Shared by all platforms: only SystemMonotonicUs and SystemUnixTimeUs differ.
#include "zklib/platform/PlatformClock.h"

#include <atomic>
#include <mutex>

#include "zklib/platform/Platform.h"

namespace zkplat {

namespace {

std::mutex& ClockLock() {
  static std::mutex lock;
  return lock;
}
std::function<uint64_t()>& MonoOverride() {
  static std::function<uint64_t()> f;
  return f;
}
std::function<int64_t()>& WallOverride() {
  static std::function<int64_t()> f;
  return f;
}
// Fast path: checked without the lock; the functions themselves are read under it.
std::atomic<bool> g_monoOverridden{false};
std::atomic<bool> g_wallOverridden{false};

}  // namespace

uint64_t MonotonicUs() {
  if (g_monoOverridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(ClockLock());
    if (MonoOverride()) return MonoOverride()();
  }
  return SystemMonotonicUs();
}

int64_t UnixTimeUs() {
  if (g_wallOverridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(ClockLock());
    if (WallOverride()) return WallOverride()();
  }
  return SystemUnixTimeUs();
}

void SetMonotonicClockOverride(std::function<uint64_t()> source) {
  std::lock_guard<std::mutex> g(ClockLock());
  g_monoOverridden.store(static_cast<bool>(source), std::memory_order_release);
  MonoOverride() = std::move(source);
}

void SetWallClockOverride(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> g(ClockLock());
  g_wallOverridden.store(static_cast<bool>(source), std::memory_order_release);
  WallOverride() = std::move(source);
}

}  // namespace zkplat
