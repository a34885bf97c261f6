#include <gtest/gtest.h>

#include "zklib/platform/Platform.h"

TEST(Platform, ClockOverrideReplacesAndRestores) {
  zkplat::SetMonotonicClockOverride([] { return uint64_t{42}; });
  zkplat::SetWallClockOverride([] { return int64_t{1700000000000000}; });
  EXPECT_EQ(zkplat::MonotonicUs(), 42u);
  EXPECT_EQ(zkplat::UnixTimeUs(), 1700000000000000);
  zkplat::SetMonotonicClockOverride({});
  zkplat::SetWallClockOverride({});
  EXPECT_GT(zkplat::MonotonicUs(), 42u);
  EXPECT_GT(zkplat::UnixTimeUs(), 1700000000000000);
}

TEST(Platform, ErrorTextNamesTheError) {
  EXPECT_FALSE(zkplat::ErrorText(2).empty());
  zkplat::SetLastError(13);
  EXPECT_EQ(zkplat::LastError(), 13);
}
