// The system clocks under the overridable ones of Platform.h; each platform file gives them.
#pragma once

#include <cstdint>

namespace zkplat {

uint64_t SystemMonotonicUs();
int64_t SystemUnixTimeUs();

// The system's high-resolution counter: its rate in counts per second (0 when the machine has
// none) and its value now. Never overridden by the test clocks.
int64_t PerformanceCounterFrequency();
int64_t PerformanceCounterValue();

}  // namespace zkplat
