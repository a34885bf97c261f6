// A deadline turned into the time-out of one wait. The time left is rounded up to whole
// milliseconds, never down: a wait cut short by the rounding would end before its deadline and
// report a time-out that has not happened yet.
#pragma once

#include <chrono>
#include <cstdint>

// Whole milliseconds until deadline, rounded up; 0 once it has passed.
template <class Clock, class Duration>
int64_t MsUntil(std::chrono::time_point<Clock, Duration> deadline) {
  const auto left = deadline - Clock::now();
  if (left <= decltype(left)::zero()) return 0;
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

// Microseconds left, as whole milliseconds rounded up; 0 when none are left.
inline int64_t MsFromUsLeft(int64_t us) { return us <= 0 ? 0 : (us + 999) / 1000; }
