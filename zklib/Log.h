// The log front end: one printf-style function per level. A wrapper drops its message before
// formatting when g_LogVerbosity is below its level; the line is stamped and handed to the
// global CLogger writer (Logger.h), so callers never wait for disk or console.
#pragma once

#include <cstdarg>
#include <string>

#ifndef ZK_PRINTF
#ifdef _WIN32
// MinGW's own printf (__USE_MINGW_ANSI_STDIO) takes the GNU formats, "%zu" included.
#define ZK_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define ZK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
#endif

extern int g_LogVerbosity;     // highest level still printed (4 at start)
extern bool g_LogTimeStamps;   // time stamp in front of each line
extern bool g_LogThreadId;     // thread id in front of each line
extern bool g_LogUtc;          // ISO 8601 UTC stamps instead of local time of day
extern bool g_LogFoldRepeats;  // fold identical consecutive messages
extern bool g_ConsoleEcho;     // the writer also prints every line on the console

void SetConsoleEcho(bool on);

// Level 0
void LogError(const char* format, ...) ZK_PRINTF(1, 2);
void LogErrorV2(const char* format, ...) ZK_PRINTF(1, 2);
int LogErrorRetMinus1(const char* format, ...) ZK_PRINTF(1, 2);
void* LogErrorRetNull(const char* format, ...) ZK_PRINTF(1, 2);
int LogErrorRetZero(const char* format, ...) ZK_PRINTF(1, 2);
bool LogErrorRetFalse(const char* format, ...) ZK_PRINTF(1, 2);
int LogBadDSN(int dsn);
int LogReallocAttached();
int LogReallocAttached2();
// code 0 means the calling thread's last error, read before anything else runs.
void LogSystemError(int code, const char* format, ...) ZK_PRINTF(2, 3);
int LogFailedLastError(const char* text);
// Level 2
void LogWarning(const char* format, ...) ZK_PRINTF(1, 2);
// Level 3
void LogNotice(const char* format, ...) ZK_PRINTF(1, 2);
// Level 5
void LogInfo(const char* format, ...) ZK_PRINTF(1, 2);
// Level 6
void LogVerbose(const char* format, ...) ZK_PRINTF(1, 2);
// Level 7
void LogDetail(const char* format, ...) ZK_PRINTF(1, 2);
// Level 8
void LogDebug(const char* format, ...) ZK_PRINTF(1, 2);
void LogWaitingConnection();
// Level 9
void LogTrace(const char* format, ...) ZK_PRINTF(1, 2);

// Any level, without the verbosity test.
void LogAtLevel(int level, const char* format, ...) ZK_PRINTF(2, 3);
void LogPrintV(int level, const char* format, va_list args) ZK_PRINTF(2, 0);

// Raw output: queued unchanged, no stamp, no verbosity test, no folding.
void LogPrintOut(const char* format, ...) ZK_PRINTF(1, 2);
void LogPrintErr(const char* format, ...) ZK_PRINTF(1, 2);
void LogPrintOutV(const char* format, va_list args) ZK_PRINTF(1, 0);
void LogPrintErrV(const char* format, va_list args) ZK_PRINTF(1, 0);

// Forgets the last message and drops a pending repeat count, so the next message is printed
// whatever came before (tests that log the same text twice start with it).
void LogResetFoldState();
// Forgets the date of the last local-time line: the next one is preceded by the day-change
// line again.
void LogResetDayRecord();
