#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformWin32.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zklib/platform/Platform.h"

namespace zkplat::proc {

namespace {

win::HandleTable<win::Handle>& Processes() {
  static win::HandleTable<win::Handle> table;
  return table;
}

HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The lock sits on a byte far past the file's text, so that a locked file can still be read:
// Windows locks are mandatory for the bytes they cover.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

int ToFd(HANDLE h, int flags) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

}  // namespace

std::string RuntimeDir(const std::string& fallback) {
  std::string dir = zkplat::GetEnv("ZORVIK_RUNTIME_DIR");
  if (!dir.empty()) return dir;
  // "/run/<name>" has its place in the common application-data folder here.
  const std::string run = "/run/";
  if (fallback.compare(0, run.size(), run) == 0) {
    std::string base = win::CommonAppDataFolder();
    if (!base.empty()) {
      std::string rest = fallback.substr(run.size());
      for (char& c : rest)
        if (c == '/') c = '\\';
      return base + "\\" + rest;
    }
  }
  return fallback;
}

bool MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  size_t pos = 0;
  // A drive ("C:") or a share ("\\server\share") is no folder to make.
  if (path.size() >= 2 && path[1] == ':') pos = 2;
  while (pos != std::string::npos) {
    pos = path.find_first_of("/\\", pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || (part.size() == 2 && part[1] == ':')) continue;
    if (!::CreateDirectoryW(win::Wide(part).c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      DWORD e = ::GetLastError();
      // A parent we may not create but that exists (a drive root, a share) is fine.
      if (e != ERROR_ACCESS_DENIED) {
        win::SetSystemError(e);
        return false;
      }
    }
  }
  DWORD attributes = ::GetFileAttributesW(win::Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    win::SetSystemError();
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

int OpenLockFile(const std::string& path) {
  HANDLE h = ::CreateFileW(win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    win::SetSystemError();
    return -1;
  }
  return ToFd(h, _O_RDWR | _O_BINARY);
}

int TryLockFile(int fd) {
  HANDLE h = OsHandle(fd);
  OVERLAPPED ov{};
  ov.OffsetHigh = kLockOffsetHigh;
  // The system drops the lock when the holder's handle goes away, also when it dies.
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return 0;
  DWORD e = ::GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return 1;
  win::SetSystemError(e);
  return 5;
}

bool WritePidFile(int fd, int pid) {
  HANDLE h = OsHandle(fd);
  char text[32];
  int n = std::snprintf(text, sizeof text, "%d\n", pid);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    win::SetSystemError();
    return false;
  }
  DWORD written = 0;
  if (!::WriteFile(h, text, static_cast<DWORD>(n), &written, nullptr)) {
    win::SetSystemError();
    return false;
  }
  return written == static_cast<DWORD>(n);
}

int ReadPidFile(int fd) {
  HANDLE h = OsHandle(fd);
  char text[32] = {};
  OVERLAPPED ov{};
  DWORD n = 0;
  if (!::ReadFile(h, text, sizeof text - 1, &n, &ov)) return 0;
  text[n] = '\0';
  return std::atoi(text) > 0 ? std::atoi(text) : 0;
}

void CloseFile(int fd) {
  if (fd >= 0) ::_close(fd);
}

int OpenProcess(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
  if (!h) {
    win::SetSystemError();
    return -1;
  }
  return Processes().Add(std::make_shared<win::Handle>(h));
}

bool WaitProcessEnd(int pidfd, int timeoutMs) {
  auto h = Processes().Get(pidfd);
  if (!h) return false;
  return ::WaitForSingleObject(h->h, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) ==
         WAIT_OBJECT_0;
}

bool TerminateProcess(int pidfd) {
  auto h = Processes().Get(pidfd);
  if (!h) return false;
  return ::TerminateProcess(h->h, 0) != 0;
}

void CloseProcess(int pidfd) {
  if (pidfd >= 0) Processes().Take(pidfd);
}

int Fork() {
  // Windows has no fork; tests that need a second process spawn a program instead.
  errno = ENOSYS;
  return -1;
}

void ExitNow(int code) { ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code)); for (;;) ::Sleep(1000); }

void EndProgram(int code) {
  // A program that returns from main ends through ExitProcess. Under wine that first tells the
  // wine server that the process has gone and only then ends the Linux process; the server
  // kills with SIGKILL a process that has not ended about half a second later. A test program
  // that is held up for that long at its very end (a busy machine) is killed after it passed,
  // and its starter sees a crash. A process that terminates itself ends before the server
  // hears of it. Exit handlers and DLL detach are skipped, which a test program does not need;
  // its buffered output is written first.
  std::fflush(nullptr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) ::Sleep(1000);
}

bool WaitChild(int pid, int timeoutMs, int* exitCode) {
  // Only a child started here, through the handle taken at its start: an id opened anew may
  // name another process by now.
  HANDLE h = win::ChildProcess(pid);
  if (!h) {
    errno = ECHILD;
    return false;
  }
  if (::WaitForSingleObject(h, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) !=
      WAIT_OBJECT_0)
    return false;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  if (exitCode) *exitCode = static_cast<int>(code);
  return true;
}

void KillNow(int pid) {
  // Through the child's own handle or not at all. One that has ended already stays ended.
  HANDLE h = win::ChildProcess(pid);
  if (h) ::TerminateProcess(h, 137);
}

bool MakePipe(int fds[2]) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) {
    win::SetSystemError();
    return false;
  }
  fds[0] = ToFd(r, _O_RDONLY | _O_BINARY);
  fds[1] = ToFd(w, _O_WRONLY | _O_BINARY);
  return fds[0] >= 0 && fds[1] >= 0;
}

int PipeQueuedBytes(int readFd) {
  DWORD available = 0;
  if (!::PeekNamedPipe(OsHandle(readFd), nullptr, 0, nullptr, &available, nullptr)) return -1;
  return static_cast<int>(available);
}

int PipeCapacity(int) { return -1; }  // a pipe's buffer size is not asked back on Windows

bool WriteByte(int fd, unsigned char value) { return ::_write(fd, &value, 1) == 1; }

int ReadByte(int fd, unsigned char* value, int timeoutMs) {
  HANDLE h = OsHandle(fd);
  const uint64_t start = MonotonicUs();
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    if (available > 0) return ::_read(fd, value, 1) == 1 ? 1 : -1;
    if (timeoutMs >= 0 && MonotonicUs() - start >= static_cast<uint64_t>(timeoutMs) * 1000) return -1;
    ::Sleep(2);
  }
}


// ---- Whether a process exists ----

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                    static_cast<DWORD>(pid)));
  // A process of another account exists too, though it may not be opened.
  if (!process.Valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process whose handle someone still holds is no longer running.
  return ::WaitForSingleObject(process.h, 0) == WAIT_TIMEOUT;
}

}  // namespace zkplat::proc
