#include "zklib/platform/Platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zkplat {

namespace {

std::mutex& ClockLock() {
  static std::mutex lock;
  return lock;
}
std::function<uint64_t()>& MonoOverride() {
  static std::function<uint64_t()> f;
  return f;
}
std::function<int64_t()>& WallOverride() {
  static std::function<int64_t()> f;
  return f;
}
// Fast path: checked without the lock; the functions themselves are read under it.
std::atomic<bool> g_monoOverridden{false};
std::atomic<bool> g_wallOverridden{false};

}  // namespace

int LastError() { return errno; }

void SetLastError(int code) { errno = code; }

std::string ErrorText(int code) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error");
}

uint64_t MonotonicUs() {
  if (g_monoOverridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(ClockLock());
    if (MonoOverride()) return MonoOverride()();
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t UnixTimeUs() {
  if (g_wallOverridden.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(ClockLock());
    if (WallOverride()) return WallOverride()();
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void SetMonotonicClockOverride(std::function<uint64_t()> source) {
  std::lock_guard<std::mutex> g(ClockLock());
  g_monoOverridden.store(static_cast<bool>(source), std::memory_order_release);
  MonoOverride() = std::move(source);
}

void SetWallClockOverride(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> g(ClockLock());
  g_wallOverridden.store(static_cast<bool>(source), std::memory_order_release);
  WallOverride() = std::move(source);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::string GetEnv(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

bool SetEnv(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

void IgnoreBrokenPipeSignal() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace zkplat
