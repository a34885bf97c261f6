// The system clocks under the overridable ones of Platform.h; each platform file gives them.
#pragma once

#include <cstdint>

namespace zkplat {

uint64_t SystemMonotonicUs();
int64_t SystemUnixTimeUs();

}  // namespace zkplat
