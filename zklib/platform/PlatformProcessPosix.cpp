#include "zklib/platform/PlatformProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformPoll.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace zkplat::svc {
// PlatformServicePosix.cpp: a forked child gets the stop signals unblocked, with their default
// actions, and no watcher of the parent's.
void ResetStopSignalsInChild();
}  // namespace zkplat::svc

namespace zkplat::proc {

namespace {

// poll() on one descriptor for readability.
int PollIn(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return PollRetry(&p, 1, timeoutMs);
}

}  // namespace

std::string RuntimeDir(const std::string& fallback) {
  return zkplat::GetEnv("ZORVIK_RUNTIME_DIR", fallback);
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    part = path.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

int OpenLockFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

int TryLockFile(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? 1 : 5;
  }
}

bool WritePidFile(int fd, int pid) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%d\n", pid);
  if (ftruncate(fd, 0) != 0) return false;
  return pwrite(fd, text, static_cast<size_t>(n), 0) == n;
}

int ReadPidFile(int fd) {
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = 0;
  char* end = nullptr;
  long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  return static_cast<int>(pid);
}

void CloseFile(int fd) {
  if (fd >= 0) close(fd);
}

int OpenProcess(int pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) return -1;
  // pidfd_open gives close-on-exec descriptors already.
  return static_cast<int>(fd);
}

bool WaitProcessEnd(int pidfd, int timeoutMs) {
  if (pidfd < 0) return false;
  // A pidfd turns readable when its process has ended, reaped or not.
  return PollIn(pidfd, timeoutMs) > 0;
}

bool TerminateProcess(int pidfd) {
  if (pidfd < 0) return false;
  return syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u) == 0;
}

void CloseProcess(int pidfd) {
  if (pidfd >= 0) close(pidfd);
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  // A process of another user exists too, though it may not be signalled.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// ---- Children ----

namespace {

// A child started here: a pidfd taken while it could not have been reaped yet, so that it
// names this process and no other; after the reap, its exit code.
struct Child {
  int pidfd = -1;
  bool reaped = false;
  int exitCode = 0;
};

std::mutex& ChildLock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: a forked child may still use it while static objects are torn down.
std::map<int, Child>& Children() {
  static auto* children = new std::map<int, Child>;
  return *children;
}

// Called with the lock held.
void RememberLocked(int pid) {
  Child& c = Children()[pid];
  // An older child of the same id was reaped long ago (a live one keeps its id); its pidfd, if
  // still open, names an ended process.
  if (c.pidfd >= 0) close(c.pidfd);
  c = Child{};
  c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

}  // namespace

// Used by svc::SpawnProcess, which starts its children without Fork.
void RememberChild(int pid) {
  std::lock_guard<std::mutex> g(ChildLock());
  RememberLocked(pid);
}

int Fork() {
  // Held across fork(): no other thread is in the table then, so the child's copy of the lock
  // is free to take and the table is whole.
  std::lock_guard<std::mutex> g(ChildLock());
  const pid_t pid = fork();
  if (pid == 0) {
    svc::ResetStopSignalsInChild();
    // The parent's children are not the child's: it ends or waits for none of them.
    for (auto& [id, c] : Children())
      if (c.pidfd >= 0) close(c.pidfd);
    Children().clear();
  } else if (pid > 0) {
    RememberLocked(static_cast<int>(pid));
  }
  return static_cast<int>(pid);
}

void ExitNow(int code) { _exit(code); }

void EndProgram(int code) {
  std::fflush(nullptr);
  std::exit(code);
}

bool WaitChild(int pid, int timeoutMs, int* exitCode) {
  {
    std::lock_guard<std::mutex> g(ChildLock());
    auto it = Children().find(pid);
    if (it == Children().end()) {
      errno = ECHILD;
      return false;
    }
    if (it->second.reaped) {
      if (exitCode) *exitCode = it->second.exitCode;
      return true;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int pauseUs = 100;
  for (;;) {
    {
      // Reaped and recorded under the lock, so KillNow never signals an id that was just freed.
      std::lock_guard<std::mutex> g(ChildLock());
      Child& c = Children()[pid];
      if (c.reaped) {
        if (exitCode) *exitCode = c.exitCode;
        return true;
      }
      int status = 0;
      pid_t r;
      do {
        r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return false;
      if (r == pid) {
        c.reaped = true;
        c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status)
                                       : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
        if (c.pidfd >= 0) close(c.pidfd);
        c.pidfd = -1;
        if (exitCode) *exitCode = c.exitCode;
        return true;
      }
    }
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    usleep(static_cast<useconds_t>(pauseUs));
    if (pauseUs < 10000) pauseUs *= 2;
  }
}

void KillNow(int pid) {
  std::lock_guard<std::mutex> g(ChildLock());
  auto it = Children().find(pid);
  if (it == Children().end() || it->second.reaped) return;
  if (it->second.pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, it->second.pidfd, SIGKILL, nullptr, 0u);
  } else {
    // No pidfd (a kernel without them): the child is not reaped, and only this process can
    // reap it, so its id is still its own.
    kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

int PipeQueuedBytes(int readFd) {
  int n = 0;
  return ioctl(readFd, FIONREAD, &n) == 0 ? n : -1;
}

int PipeCapacity(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

bool WriteByte(int fd, unsigned char value) {
  for (;;) {
    ssize_t n = write(fd, &value, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

int ReadByte(int fd, unsigned char* value, int timeoutMs) {
  if (PollIn(fd, timeoutMs) <= 0) return -1;
  for (;;) {
    ssize_t n = read(fd, value, 1);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

}  // namespace zkplat::proc
