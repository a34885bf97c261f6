/*
 * Tests of the platform layer: clock overrides that stand in for the monotonic and wall clocks
 * until an empty function restores them, last-error storage and its text, and the error class
 * reported for a failed exclusive create.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport/TestSupport.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"

TEST(Platform, ClockOverrideReplacesAndRestores) {
  zkplat::SetMonotonicClockOverride([] { return uint64_t{42}; });
  zkplat::SetWallClockOverride([] { return int64_t{1700000000000000}; });
  EXPECT_EQ(zkplat::MonotonicUs(), 42u);
  EXPECT_EQ(zkplat::UnixTimeUs(), 1700000000000000);
  // Empty functions remove both overrides, so the real clocks read past the fixed values again.
  zkplat::SetMonotonicClockOverride({});
  zkplat::SetWallClockOverride({});
  EXPECT_GT(zkplat::MonotonicUs(), 42u);
  EXPECT_GT(zkplat::UnixTimeUs(), 1700000000000000);
}

TEST(Platform, ErrorTextNamesTheError) {
  EXPECT_FALSE(zkplat::ErrorText(2).empty());
  // The value set is the value LastError returns.
  zkplat::SetLastError(13);
  EXPECT_EQ(zkplat::LastError(), 13);
}

// The class of a failed create: the caller of an exclusive create retries another name only
// for "already exists".
TEST(Platform, ErrorClassOfAFailedCreate) {
  zktest::CTempFolder folder("zplat");
  const std::string file = (folder.Path() / "taken").string();
  const int fd = zkplat::OpenWriteNew(file);
  ASSERT_GE(fd, 0);
  zkplat::CloseFile(fd);
  EXPECT_LT(zkplat::OpenWriteNew(file), 0);
  EXPECT_EQ(zkplat::ClassOfError(zkplat::LastError()), zkplat::ErrorClass::kAlreadyExists);
  // A missing parent folder is classed as kOther, not kAlreadyExists.
  EXPECT_LT(zkplat::OpenWriteNew((folder.Path() / "missing" / "file").string()), 0);
  EXPECT_EQ(zkplat::ClassOfError(zkplat::LastError()), zkplat::ErrorClass::kOther);
}
