/*
 * Converts between Unix time and calendar fields, formats local date texts and reads the wall and
 * monotonic clocks. Every C library calendar call here (localtime_r, gmtime_r, mktime, strftime)
 * runs under g_TimeLock. LocalFields is the shared path to local fields, and TmToUnixTime with
 * DaysFromCivil turns fields back into seconds without the C library, so local fields can be
 * counted as if they were UTC. Sub-second clocks split a single microsecond reading with FloorDiv,
 * so times before 1970 round down. The performance-counter probe runs once, on the first
 * GetTickCountUs, and its result is kept under g_perfLock.
 */
#include "zklib/TimeUtils.h"

#include <atomic>
#include <mutex>

#include "zklib/Log.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformClock.h"

CCriticalSection g_TimeLock;
CCriticalSection g_SpareLock;

namespace {

constexpr int64_t kUsPerSecond = 1000000;

// Integer division rounded towards minus infinity instead of towards zero: FloorDiv(-1, 1000)
// gives -1/1000 = 0, the remainder -1 is non-zero and the signs differ, so the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1..12 because it indexes kDays directly; February of a leap year gives 29.
int DaysInMonth(int64_t year, int month /* 1..12 */) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March so the leap day falls at the end of the year. For 1970-01-01 the
  // year becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097+135080-719468 gives 0.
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
  // localtime_r fills a private struct, but the lock keeps the conversion in step with the other
  // calendar calls of the process.
  CCritSecLock lock(g_TimeLock);
  if (!localtime_r(&t, &value)) return false;
  *out = value;
  return true;
}

std::string FormatLocalNow(const char* format) {
  struct tm value {};
  if (!LocalFields(GetUnixTime(), &value)) return std::string();
  // strftime returns 0 when the text and its terminator do not fit in the 100 bytes, and the
  // result is then the empty string.
  char text[100];
  size_t n;
  {
    // The lock is released after LocalFields and taken again here, so the fields come from one
    // call and the formatting from another.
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
  // When gmtime_r fails, out keeps whatever the caller had in it.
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
  // A year outside 1601..30827, like any impossible field below, gives 0.
  if (year < 1601 || year > 30827) return 0;
  if (value.tm_mon < 0 || value.tm_mon > 11) return 0;
  const int month = value.tm_mon + 1;
  if (value.tm_mday < 1 || value.tm_mday > DaysInMonth(year, month)) return 0;
  if (value.tm_hour < 0 || value.tm_hour > 23) return 0;
  if (value.tm_min < 0 || value.tm_min > 59) return 0;
  if (value.tm_sec < 0 || value.tm_sec > 60) return 0;
  // A leap second is folded onto the second before it, so 23:59:60 gives the same count as
  // 23:59:59.
  const int second = value.tm_sec > 59 ? 59 : value.tm_sec;
  return DaysFromCivil(year, month, value.tm_mday) * 86400 + value.tm_hour * 3600 +
         value.tm_min * 60 + second;
}

int64_t GetLocalTimeOffset() {
  const int64_t now = GetUnixTime();
  struct tm local {};
  if (!LocalFields(now, &local)) return 0;
  // The local fields are read back as if they were UTC. At UTC+2 the fields are two hours ahead of
  // now, so the result is 7200.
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
  // Only the whole seconds go through the calendar, and the microsecond fraction is added back. At
  // UTC+2 and 10:00:00.25 UTC, the local fields 12:00:00 give now+7200 s, and 250000 us is added.
  return TmToUnixTime(local) * kUsPerSecond + (us - seconds * kUsPerSecond);
}

int64_t GetLocalUnixTimeMs() { return FloorDiv(GetLocalUnixTimeUs(), 1000); }

int64_t GetLocalTimeAsUtcMs() {
  // One reading of the clock, so that the fraction belongs to the same second.
  const int64_t us = zkplat::UnixTimeUs();
  const int64_t seconds = FloorDiv(us, kUsPerSecond);
  // us is floored first, so the fraction is always 0..999 ms, even before 1970.
  const int64_t fractionMs = (us - seconds * kUsPerSecond) / 1000;
  struct tm local {};
  if (!LocalFields(seconds, &local)) return FloorDiv(us, 1000);
  // -1 lets mktime itself decide whether daylight saving applies to these fields.
  local.tm_isdst = -1;
  time_t back;
  {
    CCritSecLock lock(g_TimeLock);
    back = mktime(&local);
  }
  // mktime's failure value is a real second as well; only a wrong answer would follow.
  if (back == static_cast<time_t>(-1) && seconds != -1) return FloorDiv(us, 1000);
  return static_cast<int64_t>(back) * 1000 + fractionMs;
}

namespace {

// When two first calls run at once, both store the same computed value, and the release store of
// the flag publishes it.
std::atomic<int64_t> g_unixBase{0};
std::atomic<bool> g_unixBaseSet{false};

std::mutex g_perfLock;
SPerfCounter g_perfCounter;  // under g_perfLock
std::once_flag g_perfOnce;

}  // namespace

int64_t InitUnixBase() {
  if (!g_unixBaseSet.load(std::memory_order_acquire)) {
    // File times count 100 ns steps from 1601-01-01, the start of the Gregorian 400-year
    // cycle that Windows dates use.
    constexpr int64_t kTicksPerSecond = 10000000;
    // DaysFromCivil(1601, 1, 1) is -134774 days. Negated and scaled, that gives 134774*86400 =
    // 11644473600 s, or 116444736000000000 ticks of 100 ns.
    g_unixBase.store(-DaysFromCivil(1601, 1, 1) * 86400 * kTicksPerSecond,
                     std::memory_order_relaxed);
    g_unixBaseSet.store(true, std::memory_order_release);
  }
  return g_unixBase.load(std::memory_order_relaxed);
}

SPerfCounter InitPerfCounter() {
  InitUnixBase();
  SPerfCounter probe;
  probe.probed = true;
  probe.frequency = zkplat::PerformanceCounterFrequency();
  // The counter value is read only when the machine reports a rate.
  probe.counterAtProbe = probe.frequency != 0 ? zkplat::PerformanceCounterValue() : 0;
  {
    // The result is stored under the lock and logged after it is released.
    std::lock_guard<std::mutex> g(g_perfLock);
    g_perfCounter = probe;
  }
  if (probe.frequency != 0) {
    LogTrace("System counter performance is %lld Hz", static_cast<long long>(probe.frequency));
  } else {
    LogTrace("System has no performance counter");
  }
  return probe;
}

SPerfCounter GetPerfCounter() {
  std::lock_guard<std::mutex> g(g_perfLock);
  return g_perfCounter;
}

// GetTickMs reads the monotonic clock without running the probe. Only GetTickCountUs triggers it.
uint64_t GetTickMs() { return zkplat::MonotonicUs() / 1000; }

uint64_t GetTickCountUs() {
  // call_once runs the probe on the first call of any thread, and concurrent first callers wait
  // for it to finish.
  std::call_once(g_perfOnce, [] { InitPerfCounter(); });
  return zkplat::MonotonicUs();
}
