// BSD-socket implementation of PlatformSocket.h.
#include "zklib/platform/PlatformSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "zklib/platform/PlatformPoll.h"

#ifndef SOL_UDPLITE
// Defined here only when the system headers lack them, so the UDP-Lite coverage option still
// compiles.
#define SOL_UDPLITE 136
#endif
#ifndef UDPLITE_SEND_CSCOV
#define UDPLITE_SEND_CSCOV 10
#endif

namespace zkplat {

namespace {

// Any code other than kFamilyIPv6 is treated as IPv4, so an unknown family does not fail here.
int ToOsFamily(int family) { return family == kFamilyIPv6 ? AF_INET6 : AF_INET; }

// Returns -1 for an unknown type, which SocketCreate turns into EINVAL.
int ToOsType(int type) {
  switch (type) {
    case kSockStream:
      return SOCK_STREAM;
    case kSockDgram:
      return SOCK_DGRAM;
    case kSockRaw:
      return SOCK_RAW;
    default:
      return -1;
  }
}

// Fills an OS socket address; returns its length.
socklen_t ToOs(const SockAddr& in, sockaddr_storage* out) {
  // Zeroing first leaves padding such as sin_zero cleared before the fields are filled.
  memset(out, 0, sizeof(*out));
  if (in.family == kFamilyIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(in.port);
    a->sin6_flowinfo = htonl(in.flowInfo);
    memcpy(&a->sin6_addr, in.addr, 16);
    // The scope id stays in host order, unlike the port and the flow label, which are converted.
    a->sin6_scope_id = in.scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(in.port);
  memcpy(&a->sin_addr, in.addr, 4);
  return sizeof(sockaddr_in);
}

// Returns false for any other family or a length too short for the family. In that case out is
// left as it was.
bool FromOs(const sockaddr_storage& in, socklen_t len, SockAddr* out) {
  if (in.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&in);
    *out = SockAddr{};
    out->family = kFamilyIPv6;
    out->port = ntohs(a->sin6_port);
    out->flowInfo = ntohl(a->sin6_flowinfo);
    memcpy(out->addr, &a->sin6_addr, 16);
    out->scopeId = a->sin6_scope_id;
    return true;
  }
  if (in.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&in);
    *out = SockAddr{};
    out->family = kFamilyIPv4;
    out->port = ntohs(a->sin_port);
    memcpy(out->addr, &a->sin_addr, 4);
    return true;
  }
  return false;
}

}  // namespace

SocketFd SocketCreate(int family, int type, int protocol) {
  int osType = ToOsType(type);
  if (osType < 0) {
    errno = EINVAL;
    return kInvalidSocket;
  }
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started by exec.
  return socket(ToOsFamily(family), osType | SOCK_CLOEXEC, protocol);
}

bool SocketBind(SocketFd fd, const SockAddr& local) {
  sockaddr_storage sa;
  socklen_t len = ToOs(local, &sa);
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
}

bool SocketListen(SocketFd fd, int backlog) { return listen(fd, backlog) == 0; }

SocketFd SocketAccept(SocketFd fd, SockAddr* peer) {
  for (;;) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    int s = accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR) continue;
      return kInvalidSocket;
    }
    // A peer of a family FromOs does not know leaves *peer unchanged, yet the new socket is still
    // returned.
    if (peer) FromOs(sa, len, peer);
    return s;
  }
}

bool SocketConnect(SocketFd fd, const SockAddr& remote) {
  sockaddr_storage sa;
  socklen_t len = ToOs(remote, &sa);
  // A connect interrupted by a signal goes on in the background; poll for its end.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return true;
  // Only an interrupted connect is waited for. A socket becoming writable marks the end, and
  // SO_ERROR then gives the outcome.
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int err = 0;
  socklen_t el = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return false;
  if (err != 0) {
    errno = err;
    return false;
  }
  return true;
}

// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. A zero-byte send is also
// reported as EPIPE so the loop cannot spin.
long SocketSendAll(SocketFd fd, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EPIPE;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long SocketSendTo(SocketFd fd, const void* data, size_t size, const SockAddr& to) {
  sockaddr_storage sa;
  socklen_t len = ToOs(to, &sa);
  for (;;) {
    ssize_t n = sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    if (n < 0 && errno == EINTR) continue;
    // A datagram is sent in one call, so there is no short-send loop; the bytes sent or -1 are
    // returned as is.
    return static_cast<long>(n);
  }
}

long SocketRecv(SocketFd fd, void* data, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long SocketRecvFrom(SocketFd fd, void* data, size_t size, SockAddr* from, bool* truncated,
                    bool wait) {
  if (truncated) *truncated = false;
  // MSG_TRUNC makes the call report the datagram's real length, so a cut one is seen.
  const int flags = MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT);
  for (;;) {
    sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    ssize_t n = recvfrom(fd, data, size, flags, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return kSocketWouldBlock;
      return -1;
    }
    // An empty datagram (n == 0) leaves *from as it was.
    if (from && n > 0) FromOs(sa, len, from);
    // With MSG_TRUNC, n is the datagram's full length. For example, a 300-byte datagram read into
    // 100 bytes gives n = 300, so the call returns 100 and sets *truncated.
    if (static_cast<size_t>(n) > size) {
      if (truncated) *truncated = true;
      return static_cast<long>(size);
    }
    return static_cast<long>(n);
  }
}

bool SocketShutdown(SocketFd fd, int how) {
  // Any value other than kShutRead or kShutWrite shuts down both directions.
  int osHow = how == kShutRead ? SHUT_RD : how == kShutWrite ? SHUT_WR : SHUT_RDWR;
  // An unconnected datagram socket reports ENOTCONN, yet the shutdown still wakes its readers.
  return shutdown(fd, osHow) == 0 || errno == ENOTCONN;
}

bool SocketClose(SocketFd fd) {
  // close() is not retried on EINTR: the descriptor is released either way on Linux.
  return close(fd) == 0;
}

int SocketPoll(SocketFd fd, bool forWrite, int timeoutMs) {
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  const int r = PollRetry(&p, 1, timeoutMs);
  // Any positive count from PollRetry becomes 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool SocketSetOption(SocketFd fd, SockOpt option, int value) {
  // These defaults already serve kReuseAddr; each case below changes only what differs.
  int level = SOL_SOCKET;
  int name = SO_REUSEADDR;
  switch (option) {
    case SockOpt::kReuseAddr:
      break;
    case SockOpt::kUdpNoChecksum:
      // SO_NO_CHECK is a socket-level Linux option, so level stays SOL_SOCKET.
      name = SO_NO_CHECK;
      break;
    case SockOpt::kUdpLiteCoverage:
      level = SOL_UDPLITE;
      name = UDPLITE_SEND_CSCOV;
      break;
    case SockOpt::kIPv6Only:
      level = IPPROTO_IPV6;
      name = IPV6_V6ONLY;
      break;
  }
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

bool SocketGetLocal(SocketFd fd, SockAddr* local) {
  sockaddr_storage sa;
  socklen_t len = sizeof(sa);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  return FromOs(sa, len, local);
}

bool SocketConnectWithin(SocketFd fd, const SockAddr& remote, int timeoutMs) {
  const int flags = fcntl(fd, F_GETFL);
  // The original flags are kept so that they can be restored once the attempt ends.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  sockaddr_storage sa;
  socklen_t len = ToOs(remote, &sa);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  int err = ok ? 0 : errno;
  // An interrupted connect goes on in the background just like one in progress, so both wait for
  // writability.
  if (!ok && (err == EINPROGRESS || err == EINTR)) {
    pollfd p{fd, POLLOUT, 0};
    const int r = PollRetry(&p, 1, timeoutMs);
    if (r == 0) {
      err = ETIMEDOUT;
    } else if (r < 0) {
      err = errno;
    } else {
      socklen_t el = sizeof(err);
      // SO_ERROR holds the finished connect's result; when getsockopt itself fails, its own errno
      // is used instead.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
      ok = err == 0;
    }
  }
  // The flags are restored on every path past the switch to non-blocking, so the socket blocks
  // again as before.
  fcntl(fd, F_SETFL, flags);
  // errno is set after fcntl so that the restore cannot overwrite the error the caller sees.
  if (!ok) errno = err;
  return ok;
}

bool SocketSendAllWithin(SocketFd fd, const void* data, size_t size, int roomWaitMs, size_t* sent) {
  const auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    // MSG_DONTWAIT so that a full socket comes back here, where the wait for room is bounded.
    ssize_t n = send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // roomWaitMs bounds each wait for room, not the whole send. Three stalls of 1000 ms each with
    // roomWaitMs = 2000 still complete.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      const int r = PollRetry(&pf, 1, roomWaitMs);
      if (r > 0) continue;
      // A poll failure leaves the errno that PollRetry set.
      if (r == 0) errno = ETIMEDOUT;
      ok = false;
      break;
    }
    if (n == 0) errno = EPIPE;
    ok = false;
    break;
  }
  // *sent also counts the bytes that went out before a failure, so the caller can tell how far the
  // stream got.
  if (sent) *sent = done;
  return ok;
}

long SocketRecvWithin(SocketFd fd, void* data, size_t size, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  const int r = PollRetry(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) return -1;
  if (r == 0) return kSocketWouldBlock;
  for (;;) {
    // MSG_DONTWAIT keeps recv from blocking after poll reported input, in case another reader took
    // that input first.
    ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // Readable yet nothing there (another reader was first): the caller waits again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kSocketWouldBlock;
    return -1;
  }
}

bool SocketSetRecvTimeout(SocketFd fd, uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // For example, 2500 ms becomes tv_sec 2 and tv_usec 500000.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool SocketGetRecvTimeout(SocketFd fd, uint32_t* ms) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return false;
  *ms = static_cast<uint32_t>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  return true;
}

bool ResolveHostIPv4(const char* host, uint8_t out[4]) {
  if (!host || !*host) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // The stream socket type keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  // The loop stops at the first IPv4 entry, and out is written only then.
  for (addrinfo* a = list; a && !found; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      memcpy(out, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      found = true;
    }
  }
  freeaddrinfo(list);
  return found;
}

int SocketWaitReadableOrEvent(SocketFd fd, int eventFd, int timeoutMs) {
  // poll leaves out a negative descriptor, so no event means the socket alone.
  pollfd p[2] = {{fd, POLLIN, 0}, {eventFd, POLLIN, 0}};
  const int r = PollRetry(p, 2, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // The event's revents is consulted only when the socket's is zero. A hang-up or error on the
  // socket also counts as 1.
  return p[0].revents != 0 ? 1 : 2;
}

bool ParseIPv4Text(const char* text, uint8_t out[4]) {
  // inet_pton takes only the four-part decimal form; "1.2.3" or "0x7f.1" are refused.
  in_addr a;
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  memcpy(out, &a, 4);
  return true;
}

bool ParseIPv6Text(const char* text, uint8_t out[16]) {
  in6_addr a;
  if (!text || inet_pton(AF_INET6, text, &a) != 1) return false;
  memcpy(out, &a, 16);
  return true;
}

std::string IPv4ToText(const uint8_t addr[4]) {
  char buf[INET_ADDRSTRLEN] = {};
  // buf is zero-filled, and an empty string stands for a conversion failure.
  if (!inet_ntop(AF_INET, addr, buf, sizeof(buf))) return std::string();
  return buf;
}

std::string IPv6ToText(const uint8_t addr[16]) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, addr, buf, sizeof(buf))) return std::string();
  return buf;
}

// A null name gives 0, as an unknown name does from if_nametoindex.
uint32_t InterfaceIndex(const char* name) { return name ? if_nametoindex(name) : 0; }

}  // namespace zkplat
