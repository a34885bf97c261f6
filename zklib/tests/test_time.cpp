#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "zklib/SystemUtils.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"

namespace {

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
  const struct tm cases[] = {
      Fields(2024, 2, 30),          Fields(2023, 2, 29),       Fields(2100, 2, 29),
      Fields(2024, 13, 1),          Fields(2024, 0, 1),        Fields(2024, 4, 31),
      Fields(2024, 1, 0),           Fields(2024, 1, 32),       Fields(2024, 1, 1, 24),
      Fields(2024, 1, 1, -1),       Fields(2024, 1, 1, 0, 60), Fields(2024, 1, 1, 0, 0, 61),
      Fields(2024, 1, 1, 0, 0, -1), Fields(1600, 1, 1),
  };
  for (const struct tm& t : cases) {
    EXPECT_EQ(TmToUnixTime(t), 0) << t.tm_year + 1900 << "-" << t.tm_mon + 1 << "-" << t.tm_mday
                                  << " " << t.tm_hour << ":" << t.tm_min << ":" << t.tm_sec;
  }
}

TEST(TimeTest, TmToUnixTimeValidDates) {
  struct Case {
    struct tm t;
    int64_t expected;
  };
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
  SafeGmTime(0, nullptr);  // does nothing
}

TEST(TimeTest, ClocksFollowTheInjectedSources) {
  zkplat::SetWallClockOverride([] { return int64_t{1709251199123456}; });
  zkplat::SetMonotonicClockOverride([] { return uint64_t{5000123456}; });
  EXPECT_EQ(GetUnixTimeUs(), 1709251199123456);
  EXPECT_EQ(GetUnixTimeMs(), 1709251199123);
  EXPECT_EQ(GetUnixTime(), 1709251199);
  EXPECT_EQ(GetTickMs(), 5000123u);
  EXPECT_EQ(GetTickCountUs(), 5000123456u);

  const std::string savedTz = zkplat::GetEnv("TZ");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(GetDateText(), "2024/02/29");
  EXPECT_EQ(GetDateTextIso(), "2024-02-29");
  EXPECT_EQ(GetDateTimeText(), "2024/02/29 23:59:59");
  EXPECT_EQ(GetTimeStampText(), "2024-02-29_23-59-59");
  EXPECT_EQ(GetLocalTimeOffset(), 0);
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

  zkplat::SetWallClockOverride({});
  zkplat::SetMonotonicClockOverride({});
}

TEST(SystemTest, SerialParameterSetters) {
  SerialParams p;
  struct Rate {
    uint32_t baud;
    bool ok;
  };
  for (const Rate& r : {Rate{14400, true}, Rate{256000, true}, Rate{110, true}, Rate{230400, false},
                        Rate{76800, false}, Rate{0, false}}) {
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
  EXPECT_FALSE(SetDcbParity(2, &p));
  EXPECT_EQ(p.parity, kOddParity);
  EXPECT_TRUE(SetDcbParity(-1, &p));
  EXPECT_EQ(p.parity, kNoParity);
  EXPECT_TRUE(SetDcbStopBits(2, &p));
  EXPECT_EQ(p.stopBits, kTwoStopBits);
  EXPECT_TRUE(SetDcbStopBits(1, &p));
  EXPECT_EQ(p.stopBits, kOneStopBit);
  SetDcbStopBits(2, &p);
  EXPECT_TRUE(SetDcbStopBits(3, &p));
  EXPECT_EQ(p.stopBits, kOneStopBit);
}

TEST(SystemTest, ErrorTextHasNoLineEnd) {
  const std::string text = GetSystemErrorText(13);  // EACCES
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(text, zkplat::ErrorText(13));
}

}  // namespace
