// Sizes and small types shared by the records of the encoder data model.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Group type code: 2 * group number + version (0 = A, 1 = B); 0 = 0A ... 31 = 15B.
inline constexpr uint32_t kGroupTypeCount = 32;
inline constexpr uint32_t kBadGroupType = 0xFFFFFFFF;
// Codes 7..27 (3B..13B) may carry an open data application.
inline constexpr uint8_t kFirstOdaGroupType = 7;
inline constexpr uint8_t kLastOdaGroupType = 27;
inline constexpr uint8_t kGroupType4A = 8;
inline constexpr uint8_t kGroupType10A = 20;
inline constexpr uint8_t kGroupType14B = 29;
inline constexpr uint8_t kGroupType15B = 31;

inline constexpr uint32_t kDataSetCount = 16;
inline constexpr uint32_t kFirstPSN = 1;
inline constexpr uint32_t kLastPSN = 253;
// Addressing values of UECP: 254 = all but the current/first one, 255 = all.
inline constexpr uint32_t kAddressAllButCurrent = 254;
inline constexpr uint32_t kAddressAll = 255;

// A list that owns its records.
template <class T>
using CRDSOwnedList = std::vector<std::unique_ptr<T>>;
