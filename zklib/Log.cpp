// Provisional front end: writes straight to the console until the queued writer is in.
#include "zklib/Log.h"

#include <cstdio>

int g_LogVerbosity = 4;
bool g_LogTimeStamps = true;
bool g_LogThreadId = false;
bool g_LogUtc = false;
bool g_LogFoldRepeats = true;
bool g_ConsoleEcho = true;

void SetConsoleEcho(bool on) { g_ConsoleEcho = on; }

void LogPrintV(int level, const char* format, va_list args) {
  FILE* out = level < 3 ? stderr : stdout;
  vfprintf(out, format ? format : "", args);
  fputc('\n', out);
}

#define ZK_LOG_LEVEL(name, level)              \
  void name(const char* format, ...) {         \
    if (g_LogVerbosity < (level)) return;      \
    va_list a;                                 \
    va_start(a, format);                       \
    LogPrintV(level, format, a);               \
    va_end(a);                                 \
  }
ZK_LOG_LEVEL(LogError, 0)
ZK_LOG_LEVEL(LogErrorV2, 0)
ZK_LOG_LEVEL(LogWarning, 2)
ZK_LOG_LEVEL(LogNotice, 3)
ZK_LOG_LEVEL(LogInfo, 5)
ZK_LOG_LEVEL(LogVerbose, 6)
ZK_LOG_LEVEL(LogDetail, 7)
ZK_LOG_LEVEL(LogDebug, 8)
ZK_LOG_LEVEL(LogTrace, 9)

#define ZK_LOG_RET(name, type, value)          \
  type name(const char* format, ...) {         \
    if (g_LogVerbosity >= 0) {                 \
      va_list a;                               \
      va_start(a, format);                     \
      LogPrintV(0, format, a);                 \
      va_end(a);                               \
    }                                          \
    return value;                              \
  }
ZK_LOG_RET(LogErrorRetMinus1, int, -1)
ZK_LOG_RET(LogErrorRetNull, void*, nullptr)
ZK_LOG_RET(LogErrorRetZero, int, 0)
ZK_LOG_RET(LogErrorRetFalse, bool, false)

int LogBadDSN(int dsn) {
  LogError("Bad DSN %d", dsn);
  return 0;
}
int LogReallocAttached() {
  LogError("CBufferBase<T>::Realloc called with attached buffer");
  return 0;
}
int LogReallocAttached2() { return LogReallocAttached(); }
void LogWaitingConnection() { LogDebug("Waiting connection..."); }
void LogSystemError(int code, const char* format, ...) {
  (void)code;
  va_list a;
  va_start(a, format);
  LogPrintV(0, format, a);
  va_end(a);
}
int LogFailedLastError(const char* text) {
  LogError("*** FAILED %s", text ? text : "");
  return -1;
}
void LogAtLevel(int level, const char* format, ...) {
  va_list a;
  va_start(a, format);
  LogPrintV(level, format, a);
  va_end(a);
}
void LogPrintOutV(const char* format, va_list args) { vfprintf(stdout, format, args); }
void LogPrintErrV(const char* format, va_list args) { vfprintf(stderr, format, args); }
void LogPrintOut(const char* format, ...) {
  va_list a;
  va_start(a, format);
  LogPrintOutV(format, a);
  va_end(a);
}
void LogPrintErr(const char* format, ...) {
  va_list a;
  va_start(a, format);
  LogPrintErrV(format, a);
  va_end(a);
}
