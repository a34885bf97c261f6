// The log front end: verbosity test, formatting, repeat folding and time stamps. Finished
// lines go to the global CLogger queue; nothing here waits for disk or console.
#include "zklib/Log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "zklib/Logger.h"
#include "zklib/String.h"
#include "zklib/platform/Platform.h"

int g_LogVerbosity = 4;
bool g_LogTimeStamps = true;
bool g_LogThreadId = false;
bool g_LogUtc = false;
bool g_LogFoldRepeats = true;
bool g_ConsoleEcho = true;

void SetConsoleEcho(bool on) { g_ConsoleEcho = on; }

namespace {

// Fold and day state. It lives on the heap and is never destroyed: the writer thread and
// static destructors of other files may still log while the process exits.
struct LogState {
  // Re-entrant: a queue or hook that logs while a line is being handed over must not deadlock.
  std::recursive_mutex lock;
  std::string lastMessage;
  bool hasLast = false;  // so that an empty first message is not taken for a repeat
  int repeatCount = 0;
  int lastYear = 0;  // tm_year / tm_yday of the last local-time line; zero at start so the
  int lastYday = 0;  // first local-time line of a run is preceded by the day-change line
};

LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// Builds the stamped line (with a day-change line in front where due) and queues it. Called
// under the state lock, so the day record and the queue order stay consistent.
void EmitLocked(LogState& st, int level, const std::string& message) {
  const char* end = (!message.empty() && message.back() == '\n') ? "" : "\n";
  std::string text;
  if (!g_LogTimeStamps) {
    if (g_LogThreadId)
      text = StrFormat("(%8u): %s%s", zkplat::CurrentThreadId(), message.c_str(), end);
    else
      text = message + end;
  } else {
    // One clock reading gives both the calendar fields and the milliseconds.
    const int64_t us = zkplat::UnixTimeUs();
    int64_t secs = us / 1000000;
    int64_t rem = us % 1000000;
    if (rem < 0) {
      rem += 1000000;
      --secs;
    }
    const int ms = static_cast<int>(rem / 1000);
    const time_t t = static_cast<time_t>(secs);
    struct tm f {};
    if (g_LogUtc) {
      gmtime_r(&t, &f);
      if (g_LogThreadId)
        text = StrFormat("%04i-%02i-%02iT%02i:%02i:%02i.%03iZ (%8X): %s%s", f.tm_year + 1900,
                         f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, ms,
                         zkplat::CurrentThreadId(), message.c_str(), end);
      else
        text =
            StrFormat("%04i-%02i-%02iT%02i:%02i:%02i.%03iZ: %s%s", f.tm_year + 1900, f.tm_mon + 1,
                      f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, ms, message.c_str(), end);
    } else {
      localtime_r(&t, &f);
      if (f.tm_year != st.lastYear || f.tm_yday != st.lastYday) {
        st.lastYear = f.tm_year;
        st.lastYday = f.tm_yday;
        text = StrFormat("******** DAY CHANGED TO %04i/%02i/%02i\n", f.tm_year + 1900, f.tm_mon + 1,
                         f.tm_mday);
      }
      if (g_LogThreadId)
        text += StrFormat("%02i:%02i:%02i.%03i (%8X): %s%s", f.tm_hour, f.tm_min, f.tm_sec, ms,
                          zkplat::CurrentThreadId(), message.c_str(), end);
      else
        text += StrFormat("%02i:%02i:%02i.%03i: %s%s", f.tm_hour, f.tm_min, f.tm_sec, ms,
                          message.c_str(), end);
    }
  }
  CLogger::Push(text, level < 3);
}

}  // namespace

void LogResetFoldState() {
  LogState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  st.lastMessage.clear();
  st.hasLast = false;
  st.repeatCount = 0;
}

void LogResetDayRecord() {
  LogState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  st.lastYear = 0;
  st.lastYday = 0;
}

void LogPrintV(int level, const char* format, va_list args) {
  std::string message = StrFormatV(format, args);
  LogState& st = State();
  std::lock_guard<std::recursive_mutex> g(st.lock);
  if (g_LogFoldRepeats) {
    if (st.hasLast && message == st.lastMessage) {
      ++st.repeatCount;
      return;
    }
    if (st.repeatCount > 0) {
      const int count = st.repeatCount;
      st.repeatCount = 0;
      if (g_LogVerbosity >= 0)
        EmitLocked(st, 0, StrFormat("... (previous message repeated %d times)", count));
    }
    st.lastMessage = message;
    st.hasLast = true;
  }
  EmitLocked(st, level, message);
}

#define ZK_LOG_LEVEL(name, level)         \
  void name(const char* format, ...) {    \
    if (g_LogVerbosity < (level)) return; \
    va_list a;                            \
    va_start(a, format);                  \
    LogPrintV(level, format, a);          \
    va_end(a);                            \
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
#undef ZK_LOG_LEVEL

// The value is returned also when the verbosity suppresses the message, so callers can
// `return LogErrorRetFalse(...)`.
#define ZK_LOG_RET(name, type, value)  \
  type name(const char* format, ...) { \
    if (g_LogVerbosity >= 0) {         \
      va_list a;                       \
      va_start(a, format);             \
      LogPrintV(0, format, a);         \
      va_end(a);                       \
    }                                  \
    return value;                      \
  }
ZK_LOG_RET(LogErrorRetMinus1, int, -1)
ZK_LOG_RET(LogErrorRetNull, void*, nullptr)
ZK_LOG_RET(LogErrorRetZero, int, 0)
ZK_LOG_RET(LogErrorRetFalse, bool, false)
#undef ZK_LOG_RET

int LogBadDSN(int dsn) {
  LogError("Bad DSN %d", dsn);
  return 0;
}

int LogReallocAttached() {
  LogError("CBufferBase<T>::Realloc called with attached buffer");
  return 0;
}

int LogReallocAttached2() {
  LogError("CBufferBase<T>::Realloc called with attached buffer");
  return 0;
}

void LogWaitingConnection() { LogDebug("Waiting connection..."); }

void LogSystemError(int code, const char* format, ...) {
  // Read before anything else can overwrite it.
  const int lastError = zkplat::LastError();
  if (g_LogVerbosity < 0) return;
  if (code == 0) code = lastError;
  va_list a;
  va_start(a, format);
  std::string message = StrFormatV(format, a);
  va_end(a);
  std::string text = zkplat::ErrorText(code);
  LogError("%s: %s (Err %08X)", message.c_str(), text.c_str(), static_cast<unsigned>(code));
}

int LogFailedLastError(const char* text) {
  LogSystemError(zkplat::LastError(), "*** FAILED %s", text ? text : "");
  return -1;
}

void LogAtLevel(int level, const char* format, ...) {
  va_list a;
  va_start(a, format);
  LogPrintV(level, format, a);
  va_end(a);
}

void LogPrintOutV(const char* format, va_list args) {
  CLogger::Push(StrFormatV(format, args), false);
}

void LogPrintErrV(const char* format, va_list args) {
  CLogger::Push(StrFormatV(format, args), true);
}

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
