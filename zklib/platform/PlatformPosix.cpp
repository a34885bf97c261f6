/*
 * Gives the POSIX forms of the platform calls: errno and its text, monotonic and wall-clock time
 * in microseconds, thread and process ids, environment lookups, and ignoring SIGPIPE.
 */
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformClock.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zkplat {

int LastError() { return errno; }

void SetLastError(int code) { errno = code; }

std::string ErrorText(int code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error");
}

uint64_t SystemMonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 500,000 ns give 2,000,500 µs.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t SystemUnixTimeUs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::string GetEnv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, so the fallback is returned for it too.
  return (v && *v) ? std::string(v) : fallback;
}

bool SetEnv(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

void IgnoreBrokenPipeSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace zkplat
