/*
 * Starts, joins and prioritises threads on Windows behind the platform's thread interface, and
 * returns errno-style codes. CreateThread gives Trampoline a heap StartBlock, which Trampoline
 * frees before running the function. It returns the address of a heap ThreadRecord as the opaque
 * handle. JoinThread frees that record and closes its system handle on every path, so a handle is
 * spent after one join. The priority calls map a five-step index onto Windows thread priorities,
 * and the nice readers add the thread's step to the process class to give a Linux-like value.
 */
#include "zklib/platform/PlatformThread.h"
#include "zklib/platform/PlatformWin32.h"

#include <process.h>

#include <cerrno>

namespace zkplat {

namespace {

// The heap record behind the uintptr_t handle: the system handle to wait on and close, and the id
// that JoinThread compares with the caller's to refuse a self-join.
struct ThreadRecord {
  HANDLE handle = nullptr;
  unsigned id = 0;
};

struct StartBlock {
  ThreadFunction function;
  void* arg;
};

// Copies the block and frees it before calling the function, so the block is released even when
// the function ends the thread through ExitCurrentThread and never comes back here.
unsigned __stdcall Trampoline(void* p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.function(block.arg);
  return 0;
}

// Thread priorities of "Lowest".."Highest" and the nice-like values reported for them, so
// callers see the same scale on both systems.
constexpr int kThreadPriority[5] = {THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_BELOW_NORMAL,
                                    THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL,
                                    THREAD_PRIORITY_HIGHEST};
// The nice value for each kThreadPriority step at the same index; CurrentThreadNice adds the
// process class's value to it.
constexpr int kNiceOf[5] = {10, 5, 0, -5, -10};

}  // namespace

int CreateThread(ThreadFunction function, void* arg, size_t stackBytes, uintptr_t* handle) {
  auto* block = new StartBlock{function, arg};
  auto* record = new ThreadRecord;
  // A zero stackBytes takes the image's default. A non-zero value sets the reserved size, not the
  // committed size, through STACK_SIZE_PARAM_IS_A_RESERVATION. The thread id is written straight
  // into the record.
  uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(stackBytes), Trampoline, block,
                                 stackBytes ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &record->id);
  if (h == 0) {
    // _beginthreadex reports through errno; EAGAIN is returned when errno is zero, so a failure
    // never reads as 0, which means success.
    int e = errno ? errno : EAGAIN;
    delete block;
    delete record;
    return e;
  }
  record->handle = reinterpret_cast<HANDLE>(h);
  *handle = reinterpret_cast<uintptr_t>(record);
  return 0;
}

int JoinThread(uintptr_t handle) {
  auto* record = reinterpret_cast<ThreadRecord*>(handle);
  if (!record) return EINVAL;
  // Waiting on its own handle would never return, so a self-join reports EDEADLK; the record is
  // still freed here.
  if (record->id == ::GetCurrentThreadId()) {
    ::CloseHandle(record->handle);
    delete record;
    return EDEADLK;
  }
  DWORD rc = ::WaitForSingleObject(record->handle, INFINITE);
  ::CloseHandle(record->handle);
  delete record;
  return rc == WAIT_OBJECT_0 ? 0 : win::FromSystemError(::GetLastError());
}

size_t DefaultThreadStackSize() {
  // The stack reserve of the program's image, which threads get when none is asked for.
  auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // e_lfanew is the offset from the image base to the NT headers, whose optional header holds the
  // stack reserve linked into the executable.
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return static_cast<size_t>(nt->OptionalHeader.SizeOfStackReserve);
}

int SetCurrentThreadPriority(uint32_t index) {
  // Index 5 is the real-time step. 0..4 go through kThreadPriority, so 2 gives
  // THREAD_PRIORITY_NORMAL, and any larger index falls back to normal.
  if (index == 5) return SetCurrentThreadRealtime();
  const int priority = index < 5 ? kThreadPriority[index] : THREAD_PRIORITY_NORMAL;
  if (!::SetThreadPriority(::GetCurrentThread(), priority))
    return win::FromSystemError(::GetLastError());
  return 0;
}

int SetCurrentThreadRealtime() {
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL))
    return win::FromSystemError(::GetLastError());
  return 0;
}

int SetProcessHighPriority() {
  if (!::SetPriorityClass(::GetCurrentProcess(), HIGH_PRIORITY_CLASS))
    return win::FromSystemError(::GetLastError());
  return 0;
}

int CurrentThreadNice() {
  int p = ::GetThreadPriority(::GetCurrentThread());
  if (p >= THREAD_PRIORITY_TIME_CRITICAL) return -20;
  // Example: a below-normal thread in a high-priority-class process gives 5 + (-10) = -5. A
  // priority outside the table, such as idle, reports the process value alone.
  for (int i = 0; i < 5; ++i)
    if (kThreadPriority[i] == p) return kNiceOf[i] + ProcessNice();
  return ProcessNice();
}

int ProcessNice() {
  switch (::GetPriorityClass(::GetCurrentProcess())) {
    case IDLE_PRIORITY_CLASS: return 19;
    case BELOW_NORMAL_PRIORITY_CLASS: return 5;
    case ABOVE_NORMAL_PRIORITY_CLASS: return -5;
    case HIGH_PRIORITY_CLASS: return -10;
    case REALTIME_PRIORITY_CLASS: return -20;
    default: return 0;
  }
}

void ExitCurrentThread(uint32_t code) {
  // The threads come from _beginthreadex: its own exit frees the C library's thread data.
  ::_endthreadex(code);
  ::ExitThread(code);  // not reached; tells the compiler the call does not return
}

void SleepMs(uint32_t ms) { ::Sleep(ms); }

}  // namespace zkplat
