// Local record channels as message-mode named pipes. A channel path is mapped into the pipe
// namespace: under the default run-time folder (common application data) it becomes
// "\\.\pipe\" + the rest of the path, so the program's pipe is
// "\\.\pipe\zorvik\zorvikvornrds\socket"; any other path (a test's own run-time folder) gets a
// name of its own below "\\.\pipe\zorvik-path\".
//
// Readiness is what the callers wait for, so every pipe end keeps one overlapped read
// outstanding into a buffer of its own; "readable" means that read has completed. Writes
// complete into the pipe's buffer at once as a rule; a write that cannot is left pending,
// and the next send (or a wait for output) waits for it.
#include "zklib/platform/PlatformLocalSocket.h"
#include "zklib/platform/PlatformWin32.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformEventWin32.h"

namespace zkplat::lsock {

namespace {

constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kConnectWaitMs = 2000;

enum class Kind { kEvent, kListener, kPipe };

struct Object {
  Kind kind = Kind::kEvent;
  HANDLE event = nullptr;  // kEvent: the event itself; kListener: the connect wait's event
  std::wstring name;       // kListener
  bool nonBlocking = false;

  // Pipe end, or the listener's waiting instance.
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::atomic<bool> shut{false};
  HANDLE shutEvent = nullptr;

  std::mutex readLock;
  OVERLAPPED readOv{};
  bool readPending = false;
  bool readDone = false;
  DWORD readCount = 0;
  DWORD readError = 0;
  std::vector<char> readBuffer;

  std::mutex writeLock;
  OVERLAPPED writeOv{};
  bool writePending = false;
  std::vector<char> writeBuffer;

  // kListener
  std::mutex connectLock;
  OVERLAPPED connectOv{};
  bool connectPending = false;
  bool connected = false;

  ~Object() {
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    for (HANDLE h : {event, shutEvent, readOv.hEvent, writeOv.hEvent, connectOv.hEvent})
      if (h) ::CloseHandle(h);
  }
};

win::HandleTable<Object>& Objects() {
  static win::HandleTable<Object> table;
  return table;
}

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

std::wstring PipeName(const std::string& path) {
  if (path.rfind("\\\\.\\pipe\\", 0) == 0) return win::Wide(path);
  std::string rest = path;
  std::string prefix = "\\\\.\\pipe\\zorvik-path\\";
  const std::string root = win::CommonAppDataFolder();
  if (zkplat::GetEnv("ZORVIK_RUNTIME_DIR").empty() && !root.empty() &&
      path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
      (path[root.size()] == '\\' || path[root.size()] == '/')) {
    rest = path.substr(root.size() + 1);
    prefix = "\\\\.\\pipe\\";
  }
  std::string name;
  for (char c : rest) {
    if (c == '/' || c == '\\') {
      if (!name.empty() && name.back() != '\\') name += '\\';
    } else if (c != ':') {
      name += c;
    }
  }
  return win::Wide(prefix + name);
}

std::shared_ptr<Object> NewPipeEnd(HANDLE pipe, bool nonBlocking) {
  auto o = std::make_shared<Object>();
  o->kind = Kind::kPipe;
  o->pipe = pipe;
  o->nonBlocking = nonBlocking;
  o->shutEvent = NewEvent();
  o->readOv.hEvent = NewEvent();
  o->writeOv.hEvent = NewEvent();
  o->readBuffer.resize(kPipeBufferBytes);
  if (!o->shutEvent || !o->readOv.hEvent || !o->writeOv.hEvent) return nullptr;
  return o;
}

HANDLE NewInstance(const std::wstring& name, bool first) {
  DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // The first instance claims the name, so no other program can serve it before us.
  if (first) openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return ::CreateNamedPipeW(name.c_str(), openMode,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0,
                            win::SharedObjectSecurity());
}

// Puts a fresh instance in place of the listener's spent one (under connectLock). The fresh one
// is made before the spent one is closed: while the server listens some instance of the name
// stays open, so a client never finds the name gone, which it takes for "no server". When no
// fresh instance can be made the spent one is closed all the same and the listener is left
// without one; the next Accept tries again and reports the failure.
void ReplaceInstance(Object& o) {
  HANDLE fresh = NewInstance(o.name, false);
  if (o.pipe != INVALID_HANDLE_VALUE) ::CloseHandle(o.pipe);
  o.pipe = fresh;
  o.connectPending = false;
  o.connected = false;
}

// --- reading (under readLock) ---

void StartRead(Object& o) {
  if (o.readPending || o.readDone || o.shut.load()) return;
  ::ResetEvent(o.readOv.hEvent);
  o.readOv.Internal = o.readOv.InternalHigh = 0;
  o.readOv.Offset = o.readOv.OffsetHigh = 0;
  DWORD n = 0;
  if (::ReadFile(o.pipe, o.readBuffer.data(), kPipeBufferBytes, &n, &o.readOv)) {
    o.readDone = true;
    o.readCount = n;
    o.readError = 0;
    return;
  }
  DWORD e = ::GetLastError();
  if (e == ERROR_IO_PENDING) {
    o.readPending = true;
    return;
  }
  o.readDone = true;
  o.readCount = e == ERROR_MORE_DATA ? kPipeBufferBytes : 0;
  o.readError = e;
  ::SetEvent(o.readOv.hEvent);
}

void PollRead(Object& o) {
  if (!o.readPending) return;
  DWORD n = 0;
  if (::GetOverlappedResult(o.pipe, &o.readOv, &n, FALSE)) {
    o.readError = 0;
  } else {
    DWORD e = ::GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return;
    o.readError = e;
  }
  o.readPending = false;
  o.readDone = true;
  o.readCount = n;
}

bool IsEnd(DWORD e) {
  return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED || e == ERROR_NO_DATA ||
         e == ERROR_OPERATION_ABORTED;
}

// Reads the rest of a message too long for the buffer and throws it away.
void DrainMessage(Object& o) {
  std::vector<char> scrap(kPipeBufferBytes);
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = NewEvent();
    DWORD n = 0;
    BOOL ok = ::ReadFile(o.pipe, scrap.data(), kPipeBufferBytes, &n, &ov);
    DWORD e = ok ? 0 : ::GetLastError();
    if (!ok && e == ERROR_IO_PENDING) {
      ok = ::GetOverlappedResult(o.pipe, &ov, &n, TRUE);
      e = ok ? 0 : ::GetLastError();
    }
    ::CloseHandle(ov.hEvent);
    if (e != ERROR_MORE_DATA) return;
  }
}

// --- writing (under writeLock) ---

// Collects a pending write: 1 done, 0 still pending, -1 failed (errno set).
int PollWrite(Object& o, bool wait) {
  if (!o.writePending) return 1;
  if (wait) {
    HANDLE hs[2] = {o.writeOv.hEvent, o.shutEvent};
    ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  }
  DWORD n = 0;
  if (::GetOverlappedResult(o.pipe, &o.writeOv, &n, FALSE)) {
    o.writePending = false;
    return 1;
  }
  DWORD e = ::GetLastError();
  if (e == ERROR_IO_INCOMPLETE) {
    if (o.shut.load()) {
      errno = EPIPE;
      return -1;
    }
    return 0;
  }
  o.writePending = false;
  win::SetSystemError(e);
  return -1;
}

// Readiness of one entry without waiting; *wait gets the handles to wait on otherwise.
bool ReadyNow(Object& o, bool forWrite, std::vector<HANDLE>* wait) {
  switch (o.kind) {
    case Kind::kEvent:
      if (::WaitForSingleObject(o.event, 0) == WAIT_OBJECT_0) return true;
      wait->push_back(o.event);
      return false;
    case Kind::kListener: {
      std::lock_guard<std::mutex> g(o.connectLock);
      if (o.connected) return true;
      if (o.pipe == INVALID_HANDLE_VALUE) return true;  // Accept reports the failure
      for (int attempt = 0; !o.connectPending; ++attempt) {
        ::ResetEvent(o.connectOv.hEvent);
        if (::ConnectNamedPipe(o.pipe, &o.connectOv)) {
          o.connected = true;
          return true;
        }
        DWORD e = ::GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
          o.connected = true;
          return true;
        }
        if (e == ERROR_IO_PENDING) {
          o.connectPending = true;
          break;
        }
        // A client that came and went before the wait (ERROR_NO_DATA) leaves the instance to be
        // disconnected; after repeated failures it is replaced by a fresh one.
        ::DisconnectNamedPipe(o.pipe);
        if (attempt >= 3) {
          ReplaceInstance(o);
          return true;
        }
      }
      if (::WaitForSingleObject(o.connectOv.hEvent, 0) == WAIT_OBJECT_0) return true;
      wait->push_back(o.connectOv.hEvent);
      return false;
    }
    case Kind::kPipe:
      if (o.shut.load()) return true;
      if (forWrite) {
        std::lock_guard<std::mutex> g(o.writeLock);
        if (!o.writePending || ::WaitForSingleObject(o.writeOv.hEvent, 0) == WAIT_OBJECT_0)
          return true;
        wait->push_back(o.writeOv.hEvent);
      } else {
        std::lock_guard<std::mutex> g(o.readLock);
        StartRead(o);
        PollRead(o);
        if (o.readDone) return true;
        wait->push_back(o.readOv.hEvent);
      }
      wait->push_back(o.shutEvent);
      return false;
  }
  return true;
}


}  // namespace

bool Listen(const std::string& path, unsigned /*mode*/, Listener* out) {
  if (!out) return false;
  auto o = std::make_shared<Object>();
  o->kind = Kind::kListener;
  o->name = PipeName(path);
  o->connectOv.hEvent = NewEvent();
  if (!o->connectOv.hEvent) {
    win::SetSystemError();
    return false;
  }
  // A name somebody serves is not ours to take. FILE_FLAG_FIRST_PIPE_INSTANCE refuses it
  // atomically on Windows; the probe also covers systems that ignore the flag (wine).
  if (::WaitNamedPipeW(o->name.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    errno = EADDRINUSE;
    return false;
  }
  o->pipe = NewInstance(o->name, true);
  if (o->pipe == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // The name is served already: not ours to take over.
    if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) {
      errno = EADDRINUSE;
    } else {
      win::SetSystemError(e);
    }
    return false;
  }
  out->fd = Objects().Add(std::move(o));
  out->dev = 0;
  out->ino = 0;
  out->path = path;
  return true;
}

void CloseListener(Listener* listener) {
  if (!listener || listener->fd < 0) return;
  auto o = Objects().Take(listener->fd);
  listener->fd = -1;
  if (!o) return;
  std::lock_guard<std::mutex> g(o->connectLock);
  if (o->connectPending && o->pipe != INVALID_HANDLE_VALUE) {
    ::CancelIoEx(o->pipe, &o->connectOv);
    DWORD n = 0;
    ::GetOverlappedResult(o->pipe, &o->connectOv, &n, TRUE);
  }
}

int Accept(int listenFd) {
  auto o = Objects().Get(listenFd);
  if (!o || o->kind != Kind::kListener) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> g(o->connectLock);
  if (o->pipe == INVALID_HANDLE_VALUE) {
    o->pipe = NewInstance(o->name, false);
    if (o->pipe == INVALID_HANDLE_VALUE) {
      win::SetSystemError();
      return -1;
    }
  }
  if (!o->connected && o->connectPending) {
    DWORD n = 0;
    if (::GetOverlappedResult(o->pipe, &o->connectOv, &n, FALSE)) {
      o->connected = true;
    } else if (::GetLastError() == ERROR_IO_INCOMPLETE) {
      errno = EAGAIN;
      return -1;
    } else {
      // The client went away before it was taken; this instance is spent.
      ReplaceInstance(*o);
      errno = ECONNABORTED;
      return -1;
    }
    o->connectPending = false;
  }
  if (!o->connected) {
    errno = EAGAIN;
    return -1;
  }
  HANDLE client = o->pipe;
  o->connected = false;
  o->connectPending = false;
  // The next client finds an instance waiting at once.
  o->pipe = NewInstance(o->name, false);
  auto end = NewPipeEnd(client, true);
  if (!end) {
    ::CloseHandle(client);
    win::SetSystemError();
    return -1;
  }
  return Objects().Add(std::move(end));
}

int Connect(const std::string& path) {
  const std::wstring name = PipeName(path);
  const uint64_t deadline = MonotonicUs() + static_cast<uint64_t>(kConnectWaitMs) * 1000;
  for (;;) {
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (!::SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) {
        win::SetSystemError();
        ::CloseHandle(h);
        return -1;
      }
      auto end = NewPipeEnd(h, false);
      if (!end) {
        ::CloseHandle(h);
        win::SetSystemError();
        return -1;
      }
      return Objects().Add(std::move(end));
    }
    DWORD e = ::GetLastError();
    // Every instance busy: the server makes a new one as soon as it takes a client.
    if (e != ERROR_PIPE_BUSY || MonotonicUs() >= deadline) {
      if (e == ERROR_FILE_NOT_FOUND) {
        errno = ECONNREFUSED;
      } else {
        win::SetSystemError(e);
      }
      return -1;
    }
    ::WaitNamedPipeW(name.c_str(), 100);
  }
}

long Send(int fd, const void* data, size_t size, bool wait, bool* wouldBlock) {
  if (wouldBlock) *wouldBlock = false;
  auto o = Objects().Get(fd);
  if (!o || o->kind != Kind::kPipe) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> g(o->writeLock);
  if (o->shut.load()) {
    errno = EPIPE;
    return -1;
  }
  int r = PollWrite(*o, wait);
  if (r < 0) return -1;
  if (r == 0) {
    if (wouldBlock) *wouldBlock = true;
    errno = EAGAIN;
    return -1;
  }
  o->writeBuffer.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
  ::ResetEvent(o->writeOv.hEvent);
  o->writeOv.Internal = o->writeOv.InternalHigh = 0;
  DWORD n = 0;
  if (::WriteFile(o->pipe, o->writeBuffer.data(), static_cast<DWORD>(size), &n, &o->writeOv))
    return static_cast<long>(size);
  DWORD e = ::GetLastError();
  if (e != ERROR_IO_PENDING) {
    win::SetSystemError(e);
    return -1;
  }
  o->writePending = true;
  if (wait && PollWrite(*o, true) != 1) return -1;
  return static_cast<long>(size);
}

long Receive(int fd, void* data, size_t capacity, bool* truncated) {
  if (truncated) *truncated = false;
  auto o = Objects().Get(fd);
  if (!o || o->kind != Kind::kPipe) {
    errno = EBADF;
    return -1;
  }
  std::unique_lock<std::mutex> g(o->readLock);
  for (;;) {
    if (o->shut.load()) return 0;
    StartRead(*o);
    PollRead(*o);
    if (o->readDone) break;
    if (o->nonBlocking) {
      errno = EAGAIN;
      return -1;
    }
    HANDLE hs[2] = {o->readOv.hEvent, o->shutEvent};
    ::WaitForMultipleObjects(2, hs, FALSE, INFINITE);
  }
  const DWORD e = o->readError;
  if (e != 0 && e != ERROR_MORE_DATA) {
    // The end stays the end for every later call.
    if (IsEnd(e)) return 0;
    o->readDone = false;
    win::SetSystemError(e);
    return -1;
  }
  size_t n = o->readCount;
  if (e == ERROR_MORE_DATA) {
    DrainMessage(*o);
    if (truncated) *truncated = true;
  }
  if (n > capacity) {
    if (truncated) *truncated = true;
    n = capacity;
  }
  if (n) std::memcpy(data, o->readBuffer.data(), n);
  o->readDone = false;
  return static_cast<long>(n);
}

namespace {

// Ends the pipe end's I/O and closes its handle, so that the peer sees the end at once; what
// was written before stays readable for the peer. The entry itself stays until Close.
void EndPipe(Object& o) {
  o.shut.store(true);
  ::SetEvent(o.shutEvent);
  // What was sent last (a closing notice) gets a moment to reach the pipe's buffer. The wait is
  // made without the write lock: every send from here on is refused (shut), and a writer that
  // comes now must not wait out this moment for a write that fails anyway.
  HANDLE lastWrite = nullptr;
  {
    std::lock_guard<std::mutex> g(o.writeLock);
    if (o.writePending) lastWrite = o.writeOv.hEvent;
  }
  if (lastWrite) ::WaitForSingleObject(lastWrite, 1000);
  {
    std::lock_guard<std::mutex> g(o.writeLock);
    if (o.writePending) {
      if (::WaitForSingleObject(o.writeOv.hEvent, 0) != WAIT_OBJECT_0)
        ::CancelIoEx(o.pipe, &o.writeOv);
      DWORD n = 0;
      ::GetOverlappedResult(o.pipe, &o.writeOv, &n, TRUE);
      o.writePending = false;
    }
    std::lock_guard<std::mutex> r(o.readLock);
    if (o.readPending) {
      ::CancelIoEx(o.pipe, &o.readOv);
      DWORD n = 0;
      ::GetOverlappedResult(o.pipe, &o.readOv, &n, TRUE);
      o.readPending = false;
    }
    if (o.pipe != INVALID_HANDLE_VALUE) ::CloseHandle(o.pipe);
    o.pipe = INVALID_HANDLE_VALUE;
  }
}

}  // namespace

bool IsPeerGone(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

void Shutdown(int fd) {
  auto o = Objects().Get(fd);
  if (!o || o->kind != Kind::kPipe) return;
  EndPipe(*o);
}

void Close(int fd) {
  if (fd < 0) return;
  auto o = Objects().Take(fd);
  if (!o || o->kind != Kind::kPipe) return;
  EndPipe(*o);
}

int EventCreate() {
  auto o = std::make_shared<Object>();
  o->kind = Kind::kEvent;
  o->event = NewEvent();
  if (!o->event) {
    win::SetSystemError();
    return -1;
  }
  return Objects().Add(std::move(o));
}

bool EventSet(int fd) {
  auto o = Objects().Get(fd);
  if (!o || o->kind != Kind::kEvent) {
    errno = EBADF;
    return false;
  }
  return ::SetEvent(o->event) != 0;
}

void EventClose(int fd) {
  if (fd >= 0) Objects().Take(fd);
}

int WaitAny(const int* fds, const bool* wantWrite, int count, int timeoutMs) {
  const uint64_t start = MonotonicUs();
  for (;;) {
    std::vector<HANDLE> handles;
    for (int i = 0; i < count; ++i) {
      if (fds[i] < 0) continue;
      auto o = Objects().Get(fds[i]);
      if (!o) {
        errno = EBADF;
        return -2;
      }
      if (ReadyNow(*o, wantWrite && wantWrite[i], &handles)) return i;
    }
    DWORD wait = INFINITE;
    if (timeoutMs >= 0) {
      const uint64_t waited = (MonotonicUs() - start) / 1000;
      if (waited >= static_cast<uint64_t>(timeoutMs)) return -1;
      wait = static_cast<DWORD>(static_cast<uint64_t>(timeoutMs) - waited);
    }
    if (handles.empty()) {
      ::Sleep(wait == INFINITE ? 1000 : wait);
      if (timeoutMs >= 0) return -1;
      continue;
    }
    if (handles.size() > MAXIMUM_WAIT_OBJECTS) {
      errno = EINVAL;
      return -2;
    }
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);
    if (r == WAIT_TIMEOUT) return -1;
    if (r == WAIT_FAILED) {
      win::SetSystemError();
      return -2;
    }
  }
}


// ---- Who is at the other end; the event handle for waits of other layers ----

bool PeerCredentials(int fd, int* pid, uint32_t* uid, std::string* user) {
  auto o = Objects().Get(fd);
  if (!o || o->kind != Kind::kPipe || o->pipe == INVALID_HANDLE_VALUE) return false;
  // The server's end knows the client process; a client's end knows the server.
  ULONG id = 0;
  if (!::GetNamedPipeClientProcessId(o->pipe, &id) &&
      !::GetNamedPipeServerProcessId(o->pipe, &id))
    return false;
  *pid = static_cast<int>(id);
  *uid = 0;
  user->clear();
  // The account comes from the process's token; a process of another account may not let us
  // look, which leaves the user unknown but the process id told.
  win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id));
  if (!process.Valid()) return true;
  HANDLE tokenHandle = nullptr;
  if (!::OpenProcessToken(process.h, TOKEN_QUERY, &tokenHandle)) return true;
  win::Handle token(tokenHandle);
  DWORD bytes = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &bytes);
  std::vector<unsigned char> buffer(bytes);
  if (bytes == 0 || !::GetTokenInformation(token.h, TokenUser, buffer.data(), bytes, &bytes))
    return true;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  // The account's relative id is the last part of its SID, the nearest to a user id.
  const UCHAR parts = *::GetSidSubAuthorityCount(sid);
  if (parts > 0) *uid = static_cast<uint32_t>(*::GetSidSubAuthority(sid, parts - 1U));
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameLength = 256;
  DWORD domainLength = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use))
    *user = win::Utf8(name, nameLength);
  return true;
}

HANDLE EventWaitHandle(int fd) {
  auto o = Objects().Get(fd);
  return o && o->kind == Kind::kEvent ? o->event : nullptr;
}

}  // namespace zkplat::lsock
