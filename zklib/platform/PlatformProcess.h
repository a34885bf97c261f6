// Processes seen from outside: the single-instance lock file, process handles (pidfds) to
// watch and end another process, and the few process primitives the cross-process tests need.
#pragma once

#include <cstdint>
#include <string>

namespace zkplat::proc {

// Folder of the program's run-time objects (lock file, local sockets): ZORVIK_RUNTIME_DIR, or
// fallback when unset.
std::string RuntimeDir(const std::string& fallback = "/run/zorvik");

// Creates a folder and its missing parents (mode 0755). True when it exists afterwards.
bool MakeDirs(const std::string& path);

// --- lock file ---------------------------------------------------------------------------
// Opens (creating, mode 0644) a lock file, close-on-exec. -1 on failure.
int OpenLockFile(const std::string& path);
// Exclusive flock without waiting: 0 taken, 1 held by another open file, 5 error.
int TryLockFile(int fd);
// Replaces the file's content with the process id as text.
[[nodiscard]] bool WritePidFile(int fd, int pid);
// Reads the process id from the file's content; 0 when it holds none.
int ReadPidFile(int fd);
void CloseFile(int fd);

// --- process handles ----------------------------------------------------------------------
// A descriptor that refers to one process and cannot be fooled by a reused id. -1 on failure.
int OpenProcess(int pid);
// Waits until the process has ended (it need not be our child and is not reaped here).
// True when it ended within the time (timeoutMs < 0: no limit).
bool WaitProcessEnd(int pidfd, int timeoutMs);
// True while a process with this id exists (it may be one that reused the id of an ended one).
bool ProcessExists(int pid);
// Sends SIGKILL through the handle.
bool TerminateProcess(int pidfd);
void CloseProcess(int pidfd);

// --- primitives for tests and tools ---------------------------------------------------------
// Children are the processes started by Fork and svc::SpawnProcess. Each is remembered with a
// handle taken at its start, and WaitChild and KillNow act on a child only through that
// handle, never on a process found by its id: once a child has been reaped its id may be
// handed to any process, and another test's process must not be the one that is ended. A
// child stays known after it was reaped, so a late KillNow or WaitChild on its id is harmless.

// fork(): 0 in the child, the child's id in the parent, -1 on failure. The child starts with
// no children of its own.
int Fork();
// Ends the calling process at once, without exit handlers (for forked children).
[[noreturn]] void ExitNow(int code);
// Ends a test program with its result once its standard streams are flushed: through exit() on
// Linux, so exit handlers (the sanitizers' leak check) run; on Windows the process terminates
// itself (see PlatformProcessWin32.cpp for why it does not return from main there).
[[noreturn]] void EndProgram(int code);
// Reaps a child; true with its exit code (128 + signal for a signalled end) when it ended
// within the time (timeoutMs < 0: no limit). Asked again, it gives the same code. False with
// ECHILD for an id that is no child of this process.
bool WaitChild(int pid, int timeoutMs, int* exitCode);
// Sends SIGKILL to a child that has not been reaped (test clean-up only). Does nothing for an
// id that is no child of this process.
void KillNow(int pid);

// An anonymous pipe; fds[0] reads, fds[1] writes. Both close-on-exec.
bool MakePipe(int fds[2]);
// The bytes written into a pipe that its reader has not taken yet, asked at its read end; and
// how many bytes the pipe holds before a writer must wait. -1 when the system cannot tell.
int PipeQueuedBytes(int readFd);
int PipeCapacity(int fd);
// Writes one byte; reads one byte waiting at most timeoutMs (< 0: no limit). ReadByte gives
// 1 for a byte, 0 for end of file, -1 for time-out or error.
[[nodiscard]] bool WriteByte(int fd, unsigned char value);
int ReadByte(int fd, unsigned char* value, int timeoutMs);

}  // namespace zkplat::proc
