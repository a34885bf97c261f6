/*
 * Checks calendar conversion, the clock getters fed by injected wall and monotonic sources,
 * time-zone-dependent offsets and text, the performance counter probe, two process-wide locks, and
 * a set of system helpers (freeing, security descriptors, service arguments, serial settings,
 * error text). The clock overrides and TZ are process-wide state, so each test that sets them
 * clears or restores them before it ends. Otherwise later tests would read fake clocks or a
 * foreign zone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/SystemUtils.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformSystem.h"

namespace {

// Turns calendar numbers into struct tm, shifting the year by 1900 and the month to zero-based.
// For example, Fields(2024, 2, 29) gives tm_year 124 and tm_mon 1. Every other field stays zero.
struct tm Fields(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(TimeTest, TmToUnixTimeRefusesImpossibleFields) {
  // Each case breaks one rule. February 30, February 29 of 2023, and February 29 of 2100
  // (divisible by 100 but not 400) exceed the month. Month 13 or 0, April 31, day 0 or 32, hour 24
  // or -1, minute 60, and second 61 or -1 are out of range. Year 1600 is refused as well.
  const struct tm cases[] = {
      Fields(2024, 2, 30),          Fields(2023, 2, 29),       Fields(2100, 2, 29),
      Fields(2024, 13, 1),          Fields(2024, 0, 1),        Fields(2024, 4, 31),
      Fields(2024, 1, 0),           Fields(2024, 1, 32),       Fields(2024, 1, 1, 24),
      Fields(2024, 1, 1, -1),       Fields(2024, 1, 1, 0, 60), Fields(2024, 1, 1, 0, 0, 61),
      Fields(2024, 1, 1, 0, 0, -1), Fields(1600, 1, 1),
  };
  for (const struct tm& t : cases) {
    // Prints the fields back in calendar form so a failure names its case.
    EXPECT_EQ(TmToUnixTime(t), 0) << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday
                                  << " " << t.tm_hour << ":" << t.tm_min << ":" << t.tm_sec;
  }
}

TEST(TimeTest, TmToUnixTimeValidDates) {
  struct Case {
    struct tm t;
    int64_t expected;
  };
  // Worked case: 2000-01-01 is 10957 days after 1970, and February 29 adds 59 more. That gives
  // 11016 × 86400 + 12 × 3600 = 951825600. The 2038 case lands on 2^31, one past the signed 32-bit
  // range, and the 1969 case shows earlier instants come out negative.
  const Case cases[] = {
      {Fields(1970, 1, 1), 0},
      {Fields(1970, 1, 1, 0, 0, 60), 59},  // a leap second is taken as 59
      {Fields(2000, 2, 29, 12, 0, 0), 951825600},
      {Fields(2024, 2, 29, 23, 59, 59), 1709251199},
      {Fields(2038, 1, 19, 3, 14, 8), 2147483648LL},
      {Fields(1969, 12, 31, 23, 59, 59), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(TmToUnixTime(c.t), c.expected) << c.expected;
}

TEST(TimeTest, SafeGmTimeRoundTrip) {
  struct tm t {};
  SafeGmTime(1709251199, &t);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_hour, 23);
  EXPECT_EQ(TmToUnixTime(t), 1709251199);
  // A null output pointer must be tolerated.
  SafeGmTime(0, nullptr);  // does nothing
}

TEST(TimeTest, ClocksFollowTheInjectedSources) {
  // Wall time is in microseconds. Milliseconds and seconds truncate it, so 1709251199123456 gives
  // 1709251199123 and 1709251199. The monotonic 5000123456 µs gives 5000123 ms.
  zkplat::SetWallClockOverride([] { return int64_t{1709251199123456}; });
  zkplat::SetMonotonicClockOverride([] { return uint64_t{5000123456}; });
  EXPECT_EQ(GetUnixTimeUs(), 1709251199123456);
  EXPECT_EQ(GetUnixTimeMs(), 1709251199123);
  EXPECT_EQ(GetUnixTime(), 1709251199);
  EXPECT_EQ(GetTickMs(), 5000123u);
  EXPECT_EQ(GetTickCountUs(), 5000123456u);

  // TZ is process-wide, so it is saved and restored. tzset makes the C library re-read it after
  // each change.
  const std::string savedTz = zkplat::GetEnv("TZ");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(GetDateText(), "2024/02/29");
  EXPECT_EQ(GetDateTextIso(), "2024-02-29");
  EXPECT_EQ(GetDateTimeText(), "2024/02/29 23:59:59");
  EXPECT_EQ(GetTimeStampText(), "2024-02-29_23-59-59");
  EXPECT_EQ(GetLocalTimeOffset(), 0);
  // EST5 gives an offset of -18000 s, so the timestamp moves from 23:59:59 to 18:59:59 on the same
  // day.
  setenv("TZ", "EST5", 1);  // fixed five hours west, no daylight saving
  tzset();
  EXPECT_EQ(GetLocalTimeOffset(), -5 * 3600);
  EXPECT_EQ(GetLocalUnixTimeMs(), 1709251199123 - 5 * 3600 * 1000);
  EXPECT_EQ(GetTimeStampText(), "2024-02-29_18-59-59");
  if (savedTz.empty())
    unsetenv("TZ");
  else
    setenv("TZ", savedTz.c_str(), 1);
  tzset();

  // An empty function drops the override, so later tests see the real clocks.
  zkplat::SetWallClockOverride({});
  zkplat::SetMonotonicClockOverride({});
}

// Sets TZ for one scope and puts the old value back.
class CTimeZone {
 public:
  // Restores TZ in the destructor even when an assertion leaves the scope early. An empty saved
  // value unsets TZ instead.
  explicit CTimeZone(const char* tz) : m_saved(zkplat::GetEnv("TZ")) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~CTimeZone() {
    if (m_saved.empty())
      unsetenv("TZ");
    else
      setenv("TZ", m_saved.c_str(), 1);
    tzset();
  }

 private:
  std::string m_saved;
};

TEST(TimeTest, LocalTimeTurnedBackIntoUtcIsTheUtcClock) {
  struct Case {
    const char* tz;
    int64_t wallUs;
  };
  const Case cases[] = {
      {"UTC", 1705320000123456},      // 2024-01-15 12:00:00.123456 UTC
      {"EST5EDT", 1705320000123456},  // winter: five hours west
      {"EST5EDT", 1721044800987654},  // 2024-07-15 12:00:00.987654 UTC, daylight saving
      {"JST-9", 1709251199999999},    // east of Greenwich, across the local midnight
  };
  for (const Case& c : cases) {
    CTimeZone zone(c.tz);
    // Captures the case by reference. The array outlives the override, which is cleared after the
    // loop.
    zkplat::SetWallClockOverride([&c] { return c.wallUs; });
    EXPECT_EQ(GetLocalTimeAsUtcMs(), c.wallUs / 1000) << c.tz << " " << c.wallUs;
    // Comparing two booleans with EXPECT_NE asserts that local milliseconds equal UTC milliseconds
    // exactly when the zone is UTC, and differ in every other zone.
    EXPECT_NE(GetLocalUnixTimeMs() == c.wallUs / 1000, std::string(c.tz) != "UTC") << c.tz;
  }
  zkplat::SetWallClockOverride({});
}

TEST(TimeTest, UnixBaseIsTheFileTimeOf1970) {
  // A second call must return the same base.
  EXPECT_EQ(InitUnixBase(), 116444736000000000LL);
  EXPECT_EQ(InitUnixBase(), 116444736000000000LL);
}

TEST(TimeTest, PerformanceCounterProbeIsKeptAndLogged) {
  GetTickCountUs();  // the first call probes; later ones find the probe made
  EXPECT_TRUE(GetPerfCounter().probed);

  // Verbosity 9 makes the probe log its frequency. It is restored before any ASSERT can leave the
  // test with it raised.
  const int savedVerbosity = g_LogVerbosity;
  g_LogVerbosity = 9;
  CLogCapture capture;
  const SPerfCounter probe = InitPerfCounter();
  g_LogVerbosity = savedVerbosity;
  ASSERT_TRUE(probe.probed);
  EXPECT_GT(probe.frequency, 0);  // both systems the program runs on have the counter
  EXPECT_GT(probe.counterAtProbe, 0);
  EXPECT_TRUE(
      capture.Contains("System counter performance is " + std::to_string(probe.frequency) + " Hz"))
      << capture.Text();
  // GetPerfCounter must report what InitPerfCounter just measured.
  const SPerfCounter kept = GetPerfCounter();
  EXPECT_TRUE(kept.probed);
  EXPECT_EQ(kept.frequency, probe.frequency);
  EXPECT_EQ(kept.counterAtProbe, probe.counterAtProbe);
}

TEST(TimeTest, SpareLockIsAProcessWideReentrantLock) {
  CCritSecLock outer(g_SpareLock);
  // A successful reentrant TryEnter must be balanced by its own Leave before the guard releases
  // the outer hold.
  ASSERT_TRUE(g_SpareLock.TryEnter());  // the owner may take it again
  g_SpareLock.Leave();
  std::atomic<bool> taken{true};
  std::thread other([&] {
    // Another thread must fail while this thread holds the lock.
    taken = g_SpareLock.TryEnter();
    if (taken) g_SpareLock.Leave();
  });
  other.join();
  EXPECT_FALSE(taken.load());
  // The time lock is another lock: holding one does not hold the other.
  std::thread timeLock([&] {
    taken = g_TimeLock.TryEnter();
    if (taken) g_TimeLock.Leave();
  });
  timeLock.join();
  EXPECT_TRUE(taken.load());
}

TEST(SystemTest, FreeIfSetFreesOnlyWhatIsThere) {
  // Under the leak checker a block that is not given back fails the run.
  HeapFreeIfSet(nullptr);
  FreeIfSet(nullptr);
  // The block from the process heap goes back through HeapFreeIfSet, and the malloc block through
  // FreeIfSet. Byte 63 is the last byte, so it checks the fill reaches the end.
  void* heapBlock = zkplat::ProcessHeapAlloc(64);
  ASSERT_NE(heapBlock, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(heapBlock)[63], 0);  // zero-filled
  HeapFreeIfSet(heapBlock);
  void* block = std::malloc(64);
  ASSERT_NE(block, nullptr);
  FreeIfSet(block);
}

TEST(SystemTest, AuthenticatedUsersDescriptor) {
  SSecurityDescriptor descriptor;
  // Filling with 0xA5 lets the Linux branch show the function zeroes the buffer.
  std::memset(descriptor.bytes, 0xA5, sizeof descriptor.bytes);
  SAccessList* acl = BuildAuthenticatedUsersDescriptor(&descriptor);
#ifdef _WIN32
  ASSERT_NE(acl, nullptr);
  const std::string text = zkplat::DescribeSecurityDescriptor(descriptor.bytes);
  // One entry allowing generic read, write, execute and all to authenticated users.
  EXPECT_EQ(text.rfind("D:", 0), 0u) << text;
  EXPECT_NE(text.find(";;;AU)"), std::string::npos) << text;
  // A second "(A;" search finding nothing means exactly one allow entry.
  EXPECT_EQ(text.find("(A;", text.find("(A;") + 1), std::string::npos) << text;
  for (const char* right : {"GA", "GR", "GW", "GX"})
    EXPECT_NE(text.find(right), std::string::npos) << right << " in " << text;
#else
  // No access lists on Linux: the named objects are files guarded by their mode.
  EXPECT_EQ(acl, nullptr);
  for (unsigned char b : descriptor.bytes) EXPECT_EQ(b, 0);
#endif
  HeapFreeIfSet(acl);
  // Null input yields null, with nothing built.
  EXPECT_EQ(BuildAuthenticatedUsersDescriptor(nullptr), nullptr);
}

TEST(SystemTest, ServiceArgumentVectorIsFreedAndReset) {
  SetServiceArgs({"ZorvikVornRDS", "-c", "--debugport", "7000"});
  ASSERT_EQ(g_ServiceArgc, 4);
  ASSERT_NE(g_ServiceArgv, nullptr);
  EXPECT_STREQ(g_ServiceArgv[0], "ZorvikVornRDS");
  EXPECT_STREQ(g_ServiceArgv[3], "7000");
  // The vector is null-terminated past its last argument.
  EXPECT_EQ(g_ServiceArgv[4], nullptr);
  // A new vector replaces the old one, which is freed (the leak checker sees it otherwise).
  SetServiceArgs({"ZorvikVornRDS"});
  EXPECT_EQ(g_ServiceArgc, 1);
  EXPECT_STREQ(g_ServiceArgv[0], "ZorvikVornRDS");
  FreeServiceArgs();
  EXPECT_EQ(g_ServiceArgc, 0);
  EXPECT_EQ(g_ServiceArgv, nullptr);
  // A second free on an empty vector must be harmless.
  FreeServiceArgs();  // nothing left: does nothing
  EXPECT_EQ(g_ServiceArgc, 0);
}

TEST(SystemTest, SerialParameterSetters) {
  SerialParams p;
  struct Rate {
    uint32_t baud;
    bool ok;
  };
  for (const Rate& r : {Rate{14400, true}, Rate{256000, true}, Rate{110, true}, Rate{230400, false},
                        Rate{76800, false}, Rate{0, false}}) {
    // Presetting 1 shows a refused rate leaves the field untouched. Here 14400, 256000 and 110 are
    // accepted, while 230400, 76800 and 0 are refused.
    p.baudRate = 1;
    EXPECT_EQ(SetDcbBaudRate(r.baud, &p), r.ok) << r.baud;
    EXPECT_EQ(p.baudRate, r.ok ? r.baud : 1u) << r.baud;
  }
  EXPECT_FALSE(SetDcbByteSize(4, &p));
  EXPECT_FALSE(SetDcbByteSize(9, &p));
  EXPECT_TRUE(SetDcbByteSize(7, &p));
  EXPECT_EQ(p.byteSize, 7);
  EXPECT_TRUE(SetDcbParity(0, &p));
  EXPECT_EQ(p.parity, kEvenParity);
  EXPECT_TRUE(SetDcbParity(1, &p));
  EXPECT_EQ(p.parity, kOddParity);
  // A refused parity keeps the previous odd setting.
  EXPECT_FALSE(SetDcbParity(2, &p));
  EXPECT_EQ(p.parity, kOddParity);
  EXPECT_TRUE(SetDcbParity(-1, &p));
  EXPECT_EQ(p.parity, kNoParity);
  EXPECT_TRUE(SetDcbStopBits(2, &p));
  EXPECT_EQ(p.stopBits, kTwoStopBits);
  EXPECT_TRUE(SetDcbStopBits(1, &p));
  EXPECT_EQ(p.stopBits, kOneStopBit);
  // Resetting to two stop bits makes the effect of 3 visible: it is accepted but stored as one
  // stop bit.
  SetDcbStopBits(2, &p);
  EXPECT_TRUE(SetDcbStopBits(3, &p));
  EXPECT_EQ(p.stopBits, kOneStopBit);
}

TEST(SystemTest, ErrorTextHasNoLineEnd) {
  const std::string text = GetSystemErrorText(13);  // EACCES
  EXPECT_FALSE(text.empty());
  // The text must carry no CR or LF, so it can be embedded in a log line.
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(text, zkplat::ErrorText(13));
}

}  // namespace
