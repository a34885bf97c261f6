/*
 * Implements the local record sockets and event descriptors of PlatformLocalSocket.h with Linux
 * AF_UNIX SOCK_SEQPACKET sockets and eventfd. A server calls Listen, then Accept on readiness and
 * CloseListener at the end; a client calls Connect. Both sides exchange records with Send and
 * Receive. WaitAny polls sockets and event descriptors together, so a waiting thread can be woken
 * by EventSet on its event or by Shutdown on its socket. Failures return -1 or false, with errno
 * kept across any cleanup close.
 */
#include "zklib/platform/PlatformLocalSocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "zklib/platform/PlatformPoll.h"
#include "zklib/platform/PlatformProcess.h"

namespace zkplat::lsock {

namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // sun_path must hold the path plus a terminating zero, which the memset leaves, so a path as
  // long as sun_path is refused. An empty path is refused with the same error.
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Example: /run/z/s gives /run/z. A name with no slash, or one directly under /, gives empty,
// which Listen takes as nothing to create.
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

}  // namespace

bool IsPeerGone(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ESHUTDOWN;
}

bool Listen(const std::string& path, unsigned mode, Listener* out) {
  sockaddr_un addr{};
  if (!out || !FillAddress(path, &addr)) return false;
  std::string parent = ParentOf(path);
  if (!parent.empty() && !zkplat::proc::MakeDirs(parent)) return false;

  struct stat st {};
  // lstat, so a link at the path is not taken for a socket; it is refused with EEXIST.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return false;
    }
    int probe = Connect(path);
    if (probe >= 0) {
      // Somebody serves this path: it is not ours to take over.
      close(probe);
      errno = EADDRINUSE;
      return false;
    }
    // Nobody answered, so the socket file is left over from a server that stopped, and bind would
    // fail while it is there.
    unlink(path.c_str());
  }

  // Non-blocking so that Accept returns at once when nobody is waiting.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  // Clients connect only once we listen, so the mode is in place before anyone can try.
  if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 || lstat(path.c_str(), &st) != 0 ||
      listen(fd, 16) != 0) {
    // If any step after bind fails, the file bind made is removed. errno is saved first because
    // close and unlink may change it.
    int e = errno;
    close(fd);
    unlink(path.c_str());
    errno = e;
    return false;
  }
  out->fd = fd;
  // dev and ino come from the lstat after chmod, so they identify the file this call made.
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  out->path = path;
  return true;
}

void CloseListener(Listener* listener) {
  if (!listener || listener->fd < 0) return;
  struct stat st {};
  // lstat, not stat, so the identity compared is the path's own. A file another server put there
  // has a different inode and is kept.
  if (lstat(listener->path.c_str(), &st) == 0 &&
      static_cast<uint64_t>(st.st_dev) == listener->dev &&
      static_cast<uint64_t>(st.st_ino) == listener->ino)
    unlink(listener->path.c_str());
  close(listener->fd);
  listener->fd = -1;
}

bool PeerCredentials(int fd, int* pid, uint32_t* uid, std::string* user) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED gives the values recorded when the peer connected.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  *pid = static_cast<int>(credentials.pid);
  *uid = static_cast<uint32_t>(credentials.uid);
  user->clear();
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // A uid without a name, or a failed lookup, leaves user empty, and the call still returns true.
  if (getpwuid_r(credentials.uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    *user = found->pw_name;
  return true;
}

int Accept(int listenFd) {
  for (;;) {
    // The listener is non-blocking, so with nobody pending this returns -1 with EAGAIN; only EINTR
    // is retried.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    return fd;
  }
}

int Connect(const std::string& path) {
  sockaddr_un addr{};
  if (!FillAddress(path, &addr)) return -1;
  // No SOCK_NONBLOCK, so connect blocks, and so does a later Send with wait.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
}

long Send(int fd, const void* data, size_t size, bool wait, bool* wouldBlock) {
  if (wouldBlock) *wouldBlock = false;
  // MSG_NOSIGNAL turns a send to a peer that has gone into an EPIPE error instead of a SIGPIPE
  // signal.
  int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    ssize_t n = send(fd, data, size, flags);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // *wouldBlock marks only a full queue; other errors leave it false.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wouldBlock) *wouldBlock = true;
    return -1;
  }
}

long Receive(int fd, void* data, size_t capacity, bool* truncated) {
  if (truncated) *truncated = false;
  iovec iov{data, capacity};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    // recvmsg, not recv, because only msg_flags reports MSG_TRUNC. MSG_DONTWAIT makes even a
    // blocking socket return -1 with EAGAIN when no record is waiting.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n >= 0 && truncated && (msg.msg_flags & MSG_TRUNC)) *truncated = true;
    return static_cast<long>(n);
  }
}

void Shutdown(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

int EventCreate() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

bool EventSet(int fd) {
  uint64_t one = 1;
  for (;;) {
    // Adds 1 to the eventfd counter, which makes the descriptor readable for WaitAny.
    ssize_t n = write(fd, &one, sizeof one);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the counter is already as high as it goes: still set.
    return n == sizeof one || (n < 0 && errno == EAGAIN);
  }
}

void EventClose(int fd) {
  if (fd >= 0) close(fd);
}

int WaitAny(const int* fds, const bool* wantWrite, int count, int timeoutMs) {
  // Up to 8 descriptors are kept on the stack; a count above that gives EINVAL.
  constexpr int kMax = 8;
  if (count <= 0 || count > kMax) {
    errno = EINVAL;
    return -2;
  }
  pollfd p[kMax];
  for (int i = 0; i < count; ++i) {
    // poll ignores a negative fd and leaves its revents 0, which is how -1 skips an entry.
    p[i].fd = fds[i];
    p[i].events = static_cast<short>((wantWrite && wantWrite[i]) ? POLLOUT : POLLIN);
    p[i].revents = 0;
  }
  const int r = PollRetry(p, static_cast<unsigned>(count), timeoutMs);
  if (r < 0) return -2;
  if (r == 0) return -1;
  // The lowest ready index wins: with both fds[0] and fds[2] ready, 0 is returned, so earlier
  // entries take priority.
  for (int i = 0; i < count; ++i)
    if (p[i].revents) return i;
  return -1;
}

}  // namespace zkplat::lsock
