#include "zklib/TimeUtils.h"

#include "zklib/platform/Platform.h"

CCriticalSection g_TimeLock;

namespace {

constexpr int64_t kUsPerSecond = 1000000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int64_t year, int month /* 1..12 */) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = FloorDiv(year, 400);
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Local calendar fields of a Unix second count, under the time lock.
bool LocalFields(int64_t seconds, struct tm* out) {
  time_t t = static_cast<time_t>(seconds);
  struct tm value {};
  CCritSecLock lock(g_TimeLock);
  if (!localtime_r(&t, &value)) return false;
  *out = value;
  return true;
}

std::string FormatLocalNow(const char* format) {
  struct tm value {};
  if (!LocalFields(GetUnixTime(), &value)) return std::string();
  char text[100];
  size_t n;
  {
    CCritSecLock lock(g_TimeLock);
    n = strftime(text, sizeof text, format, &value);
  }
  return std::string(text, n);
}

}  // namespace

std::string GetDateText() { return FormatLocalNow("%Y/%m/%d"); }
std::string GetDateTextIso() { return FormatLocalNow("%Y-%m-%d"); }
std::string GetDateTimeText() { return FormatLocalNow("%Y/%m/%d %H:%M:%S"); }
std::string GetTimeStampText() { return FormatLocalNow("%Y-%m-%d_%H-%M-%S"); }

void SafeGmTime(int64_t seconds, struct tm* out) {
  if (!out) return;
  time_t t = static_cast<time_t>(seconds);
  struct tm value {};
  CCritSecLock lock(g_TimeLock);
  if (gmtime_r(&t, &value)) *out = value;
}

void SafeLocalTime(int64_t seconds, struct tm* out) {
  if (!out) return;
  LocalFields(seconds, out);
}

int64_t MakeTime(struct tm* value) {
  if (!value) return -1;
  CCritSecLock lock(g_TimeLock);
  return static_cast<int64_t>(mktime(value));
}

int64_t TmToUnixTime(const struct tm& value) {
  // The range of a Windows calendar date, which stored values were written against.
  const int64_t year = static_cast<int64_t>(value.tm_year) + 1900;
  if (year < 1601 || year > 30827) return 0;
  if (value.tm_mon < 0 || value.tm_mon > 11) return 0;
  const int month = value.tm_mon + 1;
  if (value.tm_mday < 1 || value.tm_mday > DaysInMonth(year, month)) return 0;
  if (value.tm_hour < 0 || value.tm_hour > 23) return 0;
  if (value.tm_min < 0 || value.tm_min > 59) return 0;
  if (value.tm_sec < 0 || value.tm_sec > 60) return 0;
  const int second = value.tm_sec > 59 ? 59 : value.tm_sec;
  return DaysFromCivil(year, month, value.tm_mday) * 86400 + value.tm_hour * 3600 +
         value.tm_min * 60 + second;
}

int64_t GetLocalTimeOffset() {
  const int64_t now = GetUnixTime();
  struct tm local {};
  if (!LocalFields(now, &local)) return 0;
  return TmToUnixTime(local) - now;
}

int64_t GetUnixTimeUs() { return zkplat::UnixTimeUs(); }
int64_t GetUnixTimeMs() { return FloorDiv(zkplat::UnixTimeUs(), 1000); }
int64_t GetUnixTime() { return FloorDiv(zkplat::UnixTimeUs(), kUsPerSecond); }

int64_t GetLocalUnixTimeUs() {
  const int64_t us = zkplat::UnixTimeUs();
  const int64_t seconds = FloorDiv(us, kUsPerSecond);
  struct tm local {};
  if (!LocalFields(seconds, &local)) return us;
  return TmToUnixTime(local) * kUsPerSecond + (us - seconds * kUsPerSecond);
}

int64_t GetLocalUnixTimeMs() { return FloorDiv(GetLocalUnixTimeUs(), 1000); }

uint64_t GetTickMs() { return zkplat::MonotonicUs() / 1000; }
uint64_t GetTickCountUs() { return zkplat::MonotonicUs(); }
