// Calendar conversions, date texts, the Unix wall clock and the monotonic tick clock.
// The C library's calendar state is shared process-wide, so every conversion here runs under
// g_TimeLock; callers that convert on their own take it as well.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "zklib/CriticalSection.h"

// Taken around every calendar conversion of the process (logger, clock-time groups, UECP
// clock handler, backup file names).
extern CCriticalSection g_TimeLock;
// A second process-wide lock, made and destroyed with g_TimeLock; nothing takes it yet.
extern CCriticalSection g_SpareLock;

// Local date and time of now (wall clock, GetUnixTimeUs); empty when formatting fails.
std::string GetDateText();       // "%Y/%m/%d"
std::string GetDateTextIso();    // "%Y-%m-%d"
std::string GetDateTimeText();   // "%Y/%m/%d %H:%M:%S"
std::string GetTimeStampText();  // "%Y-%m-%d_%H-%M-%S", safe in file names

// Broken-down UTC / local time of a Unix second count. A null out does nothing; out is left
// untouched when the conversion fails.
void SafeGmTime(int64_t seconds, struct tm* out);
void SafeLocalTime(int64_t seconds, struct tm* out);

// mktime under the time lock (local time, normalises the fields); -1 when it fails.
int64_t MakeTime(struct tm* value);

// Unix seconds of a broken-down UTC time (tm_year from 1900, tm_mon 0..11). Every field is
// checked first: an impossible date or time (month 13, 30 February, hour 24...) gives 0. A
// leap second (60) is taken as 59. tm_wday, tm_yday and tm_isdst are ignored.
int64_t TmToUnixTime(const struct tm& value);

// Seconds between local time and UTC now (positive east of Greenwich).
int64_t GetLocalTimeOffset();

// Wall clock since 1970-01-01 UTC (zkplat wall clock, injectable in tests).
int64_t GetUnixTime();    // seconds
int64_t GetUnixTimeMs();  // milliseconds
int64_t GetUnixTimeUs();  // microseconds

// The local wall clock counted as if it were UTC.
int64_t GetLocalUnixTimeMs();
int64_t GetLocalUnixTimeUs();

// Now in UTC milliseconds, found from the local wall clock: its calendar fields are turned
// back into UTC by mktime (the system decides whether daylight saving applies), the fraction
// of the second kept. Differs from GetUnixTimeMs only in the hour a clock change repeats.
int64_t GetLocalTimeAsUtcMs();

// The Windows file time (100 ns units since 1601-01-01 UTC) of 1970-01-01 00:00:00 UTC,
// computed once and kept.
int64_t InitUnixBase();

// The system's high-resolution counter as probed: its rate (0 when the machine has none) and
// its value at the probe.
struct SPerfCounter {
  bool probed = false;
  int64_t frequency = 0;
  int64_t counterAtProbe = 0;
};
// Probes the counter (and the Unix base) and keeps the result; logs at level 9 "System
// counter performance is <n> Hz" or "System has no performance counter". The first
// GetTickCountUs runs it.
SPerfCounter InitPerfCounter();
// The result of the last probe (probed false when none ran).
SPerfCounter GetPerfCounter();

// Monotonic clock (zkplat::MonotonicUs): the base of every time-out. Never goes back.
uint64_t GetTickMs();
uint64_t GetTickCountUs();
