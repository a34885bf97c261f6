#include "zklib/platform/PlatformConsole.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zkplat::console {

namespace {

// How the stream is written.
enum class Kind {
  kGone,    // closed: everything is swallowed
  kFile,    // a file or a device that never holds a writer for long: plain writes
  kOwn,     // a pipe or terminal reopened as a non-blocking description of our own
  kSocket,  // a socket: sends that do not wait
  kPolled,  // a pipe or terminal that could not be reopened: a write only once poll says room
};

// What a standard descriptor refers to; a test or a shell may point it elsewhere at any time.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  mode_t type = 0;
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && rdev == o.rdev && type == o.type;
  }
};

bool IdentityOf(int fd, Identity& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.rdev = st.st_rdev;
  id.type = st.st_mode & S_IFMT;
  return true;
}

struct State {
  std::mutex lock;
  int fd = -1;  // the standard descriptor (1 or 2)
  bool known = false;
  Identity id;
  Kind kind = Kind::kGone;
  // Our own opening of the same pipe or terminal. Setting O_NONBLOCK on the standard
  // descriptor itself would change it for every process that shares it (the shell too).
  int own = -1;
  std::string rest;  // the rest of a piece taken in part
};

// Never destroyed: the log writer may echo while static destructors run.
State& StateAt(int index) {
  static State* states = [] {
    auto* s = new State[2];
    s[0].fd = 1;
    s[1].fd = 2;
    return s;
  }();
  return states[index];
}

// Standard error that is the same pipe or terminal as standard output shares its state, so
// that the rest of a piece on one is never overtaken by a piece on the other.
State& StateOf(Stream stream) {
  if (stream == Stream::kOut) return StateAt(0);
  Identity err, out;
  if (IdentityOf(2, err) && IdentityOf(1, out) && err == out) return StateAt(0);
  return StateAt(1);
}

void CloseOwn(State& st) {
  if (st.own >= 0) ::close(st.own);
  st.own = -1;
}

// Under the state's lock: follows the standard descriptor to what it refers to now.
void Refresh(State& st) {
  Identity now;
  if (!IdentityOf(st.fd, now)) {
    CloseOwn(st);
    st.known = false;
    st.kind = Kind::kGone;
    st.rest.clear();
    return;
  }
  if (st.known && now == st.id) return;
  CloseOwn(st);
  st.rest.clear();
  st.known = true;
  st.id = now;
  if (S_ISSOCK(now.type)) {
    st.kind = Kind::kSocket;
  } else if (S_ISFIFO(now.type) || S_ISCHR(now.type)) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", st.fd);
    const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    Identity ownId;
    if (own >= 0 && IdentityOf(own, ownId) && ownId == now) {
      st.own = own;
      st.kind = Kind::kOwn;
    } else {
      if (own >= 0) ::close(own);
      st.kind = Kind::kPolled;
    }
  } else {
    st.kind = Kind::kFile;
  }
}

// 1 room, 0 none within the time, -1 the stream is gone (its reader closed it, an error).
int WaitRoom(int fd, int timeoutMs) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLOUT;
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
    return (p.revents & POLLOUT) ? 1 : 0;
  }
}

// Writes what the stream takes now: the count of leading bytes gone (written, or swallowed by
// a stream that is gone); 0 when it takes nothing now.
size_t TakeSome(State& st, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n;
    switch (st.kind) {
      case Kind::kGone:
        return size;
      case Kind::kFile:
        n = ::write(st.fd, data + done, size - done);
        break;
      case Kind::kOwn:
        n = ::write(st.own, data + done, size - done);
        break;
      case Kind::kSocket:
        n = ::send(st.fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Kind::kPolled: {
        const int room = WaitRoom(st.fd, 0);
        if (room < 0) return size;
        if (room == 0) return done;
        // Room for at least this much does not make a pipe's writer wait.
        const size_t piece = size - done < PIPE_BUF ? size - done : PIPE_BUF;
        n = ::write(st.fd, data + done, piece);
        break;
      }
      default:
        return size;
    }
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return done;
    // A broken pipe, a hung-up terminal, a full disk: the console output is lost, quietly.
    return size;
  }
  return done;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Under the state's lock: writes the kept rest, waiting for room until the deadline.
bool Drain(State& st, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    st.rest.erase(0, TakeSome(st, st.rest.data(), st.rest.size()));
    if (st.rest.empty()) return true;
    const int left = RemainingMs(deadline);
    if (left <= 0) return false;
    const int room = WaitRoom(st.kind == Kind::kOwn ? st.own : st.fd, left);
    if (room < 0) {
      st.rest.clear();
      return true;
    }
  }
}

}  // namespace

bool Write(Stream stream, const char* data, size_t size, int waitMs) {
  if (size == 0) return true;
  State& st = StateOf(stream);
  std::lock_guard<std::mutex> g(st.lock);
  Refresh(st);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
  if (!st.rest.empty() && !Drain(st, deadline)) return false;
  const size_t taken = TakeSome(st, data, size);
  if (taken == size) return true;
  if (taken == 0 && waitMs <= 0) return false;
  st.rest.assign(data + taken, size - taken);
  Drain(st, deadline);
  return true;
}

bool Flush(Stream stream, int timeoutMs) {
  State& st = StateOf(stream);
  std::lock_guard<std::mutex> g(st.lock);
  Refresh(st);
  if (st.rest.empty()) return true;
  return Drain(st, std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0));
}

}  // namespace zkplat::console
