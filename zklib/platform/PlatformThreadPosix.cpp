/*
 * Implements threads on pthreads. CreateThread hands the function and its argument to a trampoline
 * through a heap StartBlock, and stores the pthread_t bit-copied into a uintptr_t handle that
 * JoinThread copies back. Priorities are nice values set on the calling thread's kernel id, and
 * index 5 is SCHED_FIFO. SleepMs waits for an absolute deadline on the monotonic clock.
 */
#include "zklib/platform/PlatformThread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace zkplat {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t must fit the handle");

uintptr_t ToHandle(pthread_t t) {
  uintptr_t h = 0;
  // The bytes are copied because pthread_t may be a pointer or a struct, so a plain cast need not
  // compile.
  std::memcpy(&h, &t, sizeof t);
  return h;
}

pthread_t FromHandle(uintptr_t h) {
  pthread_t t{};
  std::memcpy(&t, &h, sizeof t);
  return t;
}

struct StartBlock {
  ThreadFunction function;
  void* arg;
};

void* Trampoline(void* p) {
  // The block is copied and freed before the function runs, so it is released even when the thread
  // ends through ExitCurrentThread.
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.function(block.arg);
  return nullptr;
}

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Nice offsets of "Lowest".."Highest" from the process's own nice value.
constexpr int kNiceOffset[5] = {10, 5, 0, -5, -10};

int ClampNice(int nice) { return nice < -20 ? -20 : (nice > 19 ? 19 : nice); }

// getpriority may legitimately return -1, so only errno tells a failure apart. A failed read
// counts as nice 0.
int ReadNice(id_t who) {
  errno = 0;
  int value = ::getpriority(PRIO_PROCESS, who);
  return errno == 0 ? value : 0;
}

}  // namespace

int CreateThread(ThreadFunction function, void* arg, size_t stackBytes, uintptr_t* handle) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return rc;
  if (stackBytes != 0) {
    long page = ::sysconf(_SC_PAGESIZE);
    size_t pageBytes = page > 0 ? static_cast<size_t>(page) : 4096;
    // Rounds up to whole pages: 10000 bytes with 4096-byte pages gives 12288.
    size_t size = (stackBytes + pageBytes - 1) / pageBytes * pageBytes;
    // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN.
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    rc = ::pthread_attr_setstacksize(&attr, size);
    if (rc != 0) {
      ::pthread_attr_destroy(&attr);
      return rc;
    }
  }
  auto* block = new StartBlock{function, arg};
  pthread_t t{};
  rc = ::pthread_create(&t, &attr, Trampoline, block);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The trampoline never ran, so the block is still owned here.
    delete block;
    return rc;
  }
  *handle = ToHandle(t);
  return 0;
}

int JoinThread(uintptr_t handle) {
  pthread_t t = FromHandle(handle);
  if (::pthread_equal(t, ::pthread_self())) {
    ::pthread_detach(t);
    return EDEADLK;
  }
  return ::pthread_join(t, nullptr);
}

size_t DefaultThreadStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  // Stays 0 when the attributes cannot be initialised.
  return size;
}

int SetCurrentThreadPriority(uint32_t index) {
  if (index == 5) return SetCurrentThreadRealtime();
  // An index above 5 gets offset 0, the process's own nice value. With the process at 15, index 0
  // gives 25, which is clamped to 19.
  const int offset = index < 5 ? kNiceOffset[index] : 0;
  const int target = ClampNice(ReadNice(static_cast<id_t>(::getpid())) + offset);
  const pid_t tid = CurrentTid();
  // Threads inherit their creator's nice value; set it only when it differs, so that
  // "Normal" needs no privilege in the usual case.
  if (ReadNice(static_cast<id_t>(tid)) == target) return 0;
  // Setting a nice value below the current one may need privilege, and the errno is then returned.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) != 0) return errno;
  return 0;
}

int SetCurrentThreadRealtime() {
  sched_param param{};
  const int lo = ::sched_get_priority_min(SCHED_FIFO);
  const int hi = ::sched_get_priority_max(SCHED_FIFO);
  // Middle of the range: above ordinary real-time helpers, below the kernel's own threads.
  param.sched_priority = lo + (hi - lo) / 2;
  return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
}

int SetProcessHighPriority() {
  // Linux has no process priority class; the nearest is the process's nice value, which the
  // main thread carries and threads created afterwards inherit. Absolute, so that repeated
  // calls do not keep raising it.
  constexpr int kHighNice = -10;
  // Returns early when the process is already at or below -10.
  if (ReadNice(static_cast<id_t>(::getpid())) <= kHighNice) return 0;
  const int target = kHighNice;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()), target) != 0) return errno;
  return 0;
}

int CurrentThreadNice() { return ReadNice(static_cast<id_t>(CurrentTid())); }

int ProcessNice() { return ReadNice(static_cast<id_t>(::getpid())); }

void ExitCurrentThread(uint32_t code) {
  ::pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(code)));
}

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    ::sched_yield();
    return;
  }
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  // With 1500 ms, one second and 500000000 ns are added. The carry below keeps tv_nsec under one
  // second.
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  // The deadline is absolute, so restarting after EINTR does not lengthen the total sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace zkplat
