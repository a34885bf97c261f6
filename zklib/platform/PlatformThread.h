// Thread creation, joining, priorities and sleeping, behind names of our own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zkplat {

using ThreadFunction = void (*)(void* arg);

// Creates a running thread with at least stackBytes of stack (0 = the system default).
// On success stores an opaque handle and returns 0; otherwise returns the error number.
int CreateThread(ThreadFunction function, void* arg, size_t stackBytes, uintptr_t* handle);
// Waits for the thread to end and releases the handle: 0 or the error number. A thread
// cannot join itself (EDEADLK); such a handle is detached instead so nothing leaks.
int JoinThread(uintptr_t handle);
// The stack size a thread gets when none is asked for.
size_t DefaultThreadStackSize();

// Applies a priority index to the calling thread: 0..4 ("Lowest".."Highest") as nice values
// around the process's own, 5 as SCHED_FIFO. Returns 0 or the error number.
int SetCurrentThreadPriority(uint32_t index);
// SCHED_FIFO for the calling thread: 0 or the error number.
int SetCurrentThreadRealtime();
// Raises the process's base priority (threads created afterwards inherit it): 0 or the error
// number.
int SetProcessHighPriority();
// Nice value of the calling thread and of the process (its main thread).
int CurrentThreadNice();
int ProcessNice();

// Ends the calling thread with the exit code. Windows runs no destructors of the frames it
// leaves; Linux unwinds them (a catch (...) that does not rethrow aborts the process).
[[noreturn]] void ExitCurrentThread(uint32_t code);

// Sleeps on the monotonic clock, resuming after signals; 0 yields the processor.
void SleepMs(uint32_t ms);

}  // namespace zkplat
