// Winsock 2 implementation of PlatformSocket.h.
//
// Sockets run non-blocking underneath; a call that would block waits for readiness in short
// slices and looks at the socket's shut-down flags between them. Winsock does not wake a
// thread blocked in recv or accept when another thread shuts the socket down, and the
// network classes rely on exactly that to stop their threads.
#include "zklib/platform/PlatformSocket.h"
#include "zklib/platform/PlatformWin32.h"

#include <iphlpapi.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformEventWin32.h"

#ifndef UDP_NOCHECKSUM
#define UDP_NOCHECKSUM 1
#endif
#ifndef UDP_CHECKSUM_COVERAGE
#define UDP_CHECKSUM_COVERAGE 20
#endif

namespace zkplat {

namespace {

constexpr int kWaitSliceMs = 50;

struct SocketEntry {
  SOCKET s = INVALID_SOCKET;
  std::atomic<bool> shutRead{false};
  std::atomic<bool> shutWrite{false};
};

win::HandleTable<SocketEntry>& Sockets() {
  static win::HandleTable<SocketEntry> table;
  return table;
}

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int Fail() { return win::SetSystemError(static_cast<DWORD>(::WSAGetLastError())); }

std::shared_ptr<SocketEntry> Lookup(SocketFd fd) {
  auto entry = Sockets().Get(fd);
  if (!entry) errno = EBADF;
  return entry;
}

int ToOsFamily(int family) { return family == kFamilyIPv6 ? AF_INET6 : AF_INET; }

int ToOsType(int type) {
  switch (type) {
    case kSockStream: return SOCK_STREAM;
    case kSockDgram: return SOCK_DGRAM;
    case kSockRaw: return SOCK_RAW;
    default: return -1;
  }
}

int ToOs(const SockAddr& in, sockaddr_storage* out) {
  memset(out, 0, sizeof(*out));
  if (in.family == kFamilyIPv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(in.port);
    a->sin6_flowinfo = htonl(in.flowInfo);
    memcpy(&a->sin6_addr, in.addr, 16);
    a->sin6_scope_id = in.scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(out);
  a->sin_family = AF_INET;
  a->sin_port = htons(in.port);
  memcpy(&a->sin_addr, in.addr, 4);
  return sizeof(sockaddr_in);
}

bool FromOs(const sockaddr_storage& in, int len, SockAddr* out) {
  if (in.ss_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&in);
    *out = SockAddr{};
    out->family = kFamilyIPv6;
    out->port = ntohs(a->sin6_port);
    out->flowInfo = ntohl(a->sin6_flowinfo);
    memcpy(out->addr, &a->sin6_addr, 16);
    out->scopeId = a->sin6_scope_id;
    return true;
  }
  if (in.ss_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&in);
    *out = SockAddr{};
    out->family = kFamilyIPv4;
    out->port = ntohs(a->sin_port);
    memcpy(out->addr, &a->sin_addr, 4);
    return true;
  }
  return false;
}

bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

// One select of at most sliceMs: 1 ready (or failed, for a connect), 0 not yet, -1 error.
int SelectOnce(SOCKET s, bool forWrite, int sliceMs) {
  fd_set set;
  fd_set errors;
  FD_ZERO(&set);
  FD_ZERO(&errors);
  FD_SET(s, &set);
  FD_SET(s, &errors);
  timeval tv{sliceMs / 1000, (sliceMs % 1000) * 1000};
  int r = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
  if (r == SOCKET_ERROR) return -1;
  return r > 0 ? 1 : 0;
}

// Waits until the socket is ready or shut down in that direction: 1 ready, 0 time-out, -1
// error. timeoutMs < 0 waits without limit.
int WaitReady(SocketEntry& e, bool forWrite, int timeoutMs) {
  const uint64_t start = MonotonicUs();
  for (;;) {
    if (forWrite ? e.shutWrite.load() : e.shutRead.load()) return 1;
    int slice = kWaitSliceMs;
    if (timeoutMs >= 0) {
      const uint64_t waited = (MonotonicUs() - start) / 1000;
      if (waited >= static_cast<uint64_t>(timeoutMs)) return 0;
      const uint64_t left = static_cast<uint64_t>(timeoutMs) - waited;
      if (left < static_cast<uint64_t>(slice)) slice = static_cast<int>(left);
    }
    const int r = SelectOnce(e.s, forWrite, slice);
    if (r != 0) return r;
  }
}

SocketFd Register(SOCKET s) {
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    Fail();
    ::closesocket(s);
    return kInvalidSocket;
  }
  // Sockets are not inherited by spawned programs, as close-on-exec keeps them on Linux.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  auto entry = std::make_shared<SocketEntry>();
  entry->s = s;
  return Sockets().Add(std::move(entry));
}

}  // namespace

SocketFd SocketCreate(int family, int type, int protocol) {
  if (!StartWinsock()) {
    errno = ENETDOWN;
    return kInvalidSocket;
  }
  int osType = ToOsType(type);
  if (osType < 0) {
    errno = EINVAL;
    return kInvalidSocket;
  }
  SOCKET s = ::WSASocketW(ToOsFamily(family), osType, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    Fail();
    return kInvalidSocket;
  }
  if (osType == SOCK_DGRAM) {
    // Windows reports an ICMP port-unreachable for an earlier send as a failed receive
    // (WSAECONNRESET); a datagram server must keep listening instead.
    BOOL off = FALSE;
    DWORD bytes = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
  }
  return Register(s);
}

bool SocketBind(SocketFd fd, const SockAddr& local) {
  auto e = Lookup(fd);
  if (!e) return false;
  sockaddr_storage sa;
  int len = ToOs(local, &sa);
  if (::bind(e->s, reinterpret_cast<sockaddr*>(&sa), len) == 0) return true;
  Fail();
  return false;
}

bool SocketListen(SocketFd fd, int backlog) {
  auto e = Lookup(fd);
  if (!e) return false;
  if (::listen(e->s, backlog) == 0) return true;
  Fail();
  return false;
}

SocketFd SocketAccept(SocketFd fd, SockAddr* peer) {
  auto e = Lookup(fd);
  if (!e) return kInvalidSocket;
  for (;;) {
    if (e->shutRead.load()) {
      errno = EINVAL;
      return kInvalidSocket;
    }
    sockaddr_storage sa;
    int len = sizeof(sa);
    SOCKET s = ::accept(e->s, reinterpret_cast<sockaddr*>(&sa), &len);
    if (s != INVALID_SOCKET) {
      if (peer) FromOs(sa, len, peer);
      return Register(s);
    }
    if (!WouldBlock()) {
      Fail();
      return kInvalidSocket;
    }
    if (WaitReady(*e, false, -1) < 0) {
      Fail();
      return kInvalidSocket;
    }
  }
}

bool SocketConnect(SocketFd fd, const SockAddr& remote) {
  return SocketConnectWithin(fd, remote, -1);
}

long SocketSendAll(SocketFd fd, const void* data, size_t size) {
  auto e = Lookup(fd);
  if (!e) return -1;
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    if (e->shutWrite.load()) {
      errno = EPIPE;
      return -1;
    }
    const size_t chunk = size - done > 0x10000000u ? 0x10000000u : size - done;
    int n = ::send(e->s, p + done, static_cast<int>(chunk), 0);
    if (n == SOCKET_ERROR) {
      if (!WouldBlock()) {
        Fail();
        return -1;
      }
      if (WaitReady(*e, true, -1) < 0) {
        Fail();
        return -1;
      }
      continue;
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
  auto e = Lookup(fd);
  if (!e) return -1;
  sockaddr_storage sa;
  int len = ToOs(to, &sa);
  for (;;) {
    int n = ::sendto(e->s, static_cast<const char*>(data), static_cast<int>(size), 0,
                     reinterpret_cast<sockaddr*>(&sa), len);
    if (n != SOCKET_ERROR) return n;
    if (!WouldBlock() || e->shutWrite.load()) {
      Fail();
      return -1;
    }
    if (WaitReady(*e, true, -1) < 0) {
      Fail();
      return -1;
    }
  }
}

long SocketRecv(SocketFd fd, void* data, size_t size) {
  auto e = Lookup(fd);
  if (!e) return -1;
  for (;;) {
    // A socket shut down for reading reads as ended, as on Linux.
    if (e->shutRead.load()) return 0;
    int n = ::recv(e->s, static_cast<char*>(data), static_cast<int>(size), 0);
    if (n != SOCKET_ERROR) return n;
    if (!WouldBlock()) {
      const int error = ::WSAGetLastError();
      if (e->shutRead.load()) return 0;
      win::SetSystemError(static_cast<DWORD>(error));
      return -1;
    }
    if (WaitReady(*e, false, -1) < 0) {
      Fail();
      return -1;
    }
  }
}

long SocketRecvFrom(SocketFd fd, void* data, size_t size, SockAddr* from, bool* truncated,
                    bool wait) {
  if (truncated) *truncated = false;
  auto e = Lookup(fd);
  if (!e) return -1;
  for (;;) {
    if (e->shutRead.load()) return 0;
    sockaddr_storage sa;
    int len = sizeof(sa);
    int n = ::recvfrom(e->s, static_cast<char*>(data), static_cast<int>(size), 0,
                       reinterpret_cast<sockaddr*>(&sa), &len);
    if (n == SOCKET_ERROR) {
      const int error = ::WSAGetLastError();
      if (error == WSAEMSGSIZE) {
        // The buffer holds the datagram's head; the rest is lost, as with MSG_TRUNC.
        if (truncated) *truncated = true;
        if (from) FromOs(sa, len, from);
        return static_cast<long>(size);
      }
      if (error == WSAEWOULDBLOCK) {
        if (!wait) return kSocketWouldBlock;
        if (WaitReady(*e, false, -1) < 0) {
          Fail();
          return -1;
        }
        continue;
      }
      if (e->shutRead.load()) return 0;
      win::SetSystemError(static_cast<DWORD>(error));
      return -1;
    }
    if (from && n > 0) FromOs(sa, len, from);
    return n;
  }
}

bool SocketShutdown(SocketFd fd, int how) {
  auto e = Lookup(fd);
  if (!e) return false;
  if (how == kShutRead || how == kShutBoth) e->shutRead.store(true);
  if (how == kShutWrite || how == kShutBoth) e->shutWrite.store(true);
  int osHow = how == kShutRead ? SD_RECEIVE : how == kShutWrite ? SD_SEND : SD_BOTH;
  // An unconnected socket reports WSAENOTCONN; the flags above still wake its waiters.
  if (::shutdown(e->s, osHow) == 0 || ::WSAGetLastError() == WSAENOTCONN) return true;
  Fail();
  return false;
}

bool SocketClose(SocketFd fd) {
  auto e = Sockets().Take(fd);
  if (!e) {
    errno = EBADF;
    return false;
  }
  e->shutRead.store(true);
  e->shutWrite.store(true);
  if (::closesocket(e->s) == 0) return true;
  Fail();
  return false;
}

int SocketPoll(SocketFd fd, bool forWrite, int timeoutMs) {
  auto e = Lookup(fd);
  if (!e) return -1;
  const int r = WaitReady(*e, forWrite, timeoutMs);
  if (r < 0) Fail();
  return r;
}

bool SocketSetOption(SocketFd fd, SockOpt option, int value) {
  auto e = Lookup(fd);
  if (!e) return false;
  int level = SOL_SOCKET;
  int name = SO_REUSEADDR;
  switch (option) {
    case SockOpt::kReuseAddr:
      // Windows' SO_REUSEADDR lets a second socket take a port in use; the exclusive form is
      // the default that matches Linux's behaviour for a listening port in TIME_WAIT.
      return true;
    case SockOpt::kUdpNoChecksum:
      level = IPPROTO_UDP;
      name = UDP_NOCHECKSUM;
      break;
    case SockOpt::kUdpLiteCoverage:
      level = IPPROTO_UDP;
      name = UDP_CHECKSUM_COVERAGE;
      break;
    case SockOpt::kIPv6Only:
      level = IPPROTO_IPV6;
      name = IPV6_V6ONLY;
      break;
  }
  DWORD v = static_cast<DWORD>(value);
  if (::setsockopt(e->s, level, name, reinterpret_cast<const char*>(&v), sizeof v) == 0) return true;
  Fail();
  return false;
}

bool SocketGetLocal(SocketFd fd, SockAddr* local) {
  auto e = Lookup(fd);
  if (!e) return false;
  sockaddr_storage sa;
  int len = sizeof(sa);
  if (::getsockname(e->s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Fail();
    return false;
  }
  return FromOs(sa, len, local);
}

// The text forms are parsed here rather than by inet_pton, whose Windows form needs Winsock
// started and takes forms the Linux one refuses.
bool ParseIPv4Text(const char* text, uint8_t out[4]) {
  if (!text) return false;
  uint8_t parts[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      if (++digits > 3 || v > 255) return false;
      ++p;
    }
    // inet_pton on Linux takes leading zeros ("010" is ten); so does this.
    parts[i] = static_cast<uint8_t>(v);
    if (i < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  memcpy(out, parts, 4);
  return true;
}

bool ParseIPv6Text(const char* text, uint8_t out[16]) {
  if (!text) return false;
  std::string s(text);
  uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;
  size_t i = 0;
  if (s.compare(0, 2, "::") == 0) {
    gap = 0;
    i = 2;
    if (s.size() == 2) {
      memset(out, 0, 16);
      return true;
    }
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    if (count >= 8) return false;
    // An embedded IPv4 tail takes the last two groups.
    size_t end = s.find(':', i);
    std::string part = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (part.find('.') != std::string::npos) {
      if (end != std::string::npos || count > 6) return false;
      uint8_t v4[4];
      if (!ParseIPv4Text(part.c_str(), v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    unsigned v = 0;
    for (char c : part) {
      int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    groups[count++] = static_cast<uint16_t>(v);
    if (end == std::string::npos) {
      i = s.size();
      break;
    }
    i = end + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing ':'
    }
  }
  if (gap < 0 && count != 8) return false;
  if (gap >= 0 && count > 7) return false;
  uint16_t full[8] = {};
  if (gap < 0) {
    memcpy(full, groups, sizeof full);
  } else {
    const int tail = count - gap;
    for (int k = 0; k < gap; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[gap + k];
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xFF);
  }
  return true;
}

std::string IPv4ToText(const uint8_t addr[4]) {
  return std::to_string(addr[0]) + "." + std::to_string(addr[1]) + "." + std::to_string(addr[2]) +
         "." + std::to_string(addr[3]);
}

std::string IPv6ToText(const uint8_t addr[16]) {
  // RFC 5952: lower case, the longest run of two or more zero groups as "::", the first of
  // equal runs; the IPv4-mapped and -compatible forms keep a dotted tail, as glibc writes them.
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(addr[2 * k] << 8 | addr[2 * k + 1]);
  int bestStart = -1;
  int bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    if (j - k > bestLen && j - k >= 2) {
      bestStart = k;
      bestLen = j - k;
    }
    k = j;
  }
  const bool v4Tail = (bestStart == 0 && bestLen == 5 && g[5] == 0xFFFF) ||
                      (bestStart == 0 && bestLen == 6 && (g[6] != 0 || g[7] > 1));
  std::string out;
  char buf[8];
  const int groups = v4Tail ? 6 : 8;
  for (int k = 0; k < groups;) {
    if (k == bestStart) {
      out += "::";
      k += bestLen;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
    ++k;
  }
  if (v4Tail) {
    if (out.back() != ':') out += ':';
    out += IPv4ToText(addr + 12);
  }
  return out;
}

uint32_t InterfaceIndex(const char* name) {
  if (!name || !*name) return 0;
  return static_cast<uint32_t>(::if_nametoindex(name));
}


// ---- Bounded waits: connect, send and receive with a time-out, a socket and a wake event ----

namespace {

// The slice of a wait of timeoutMs (negative: no limit) begun at start; 0 when it is over.
int NextSlice(uint64_t start, int timeoutMs) {
  if (timeoutMs < 0) return kWaitSliceMs;
  const uint64_t waited = (MonotonicUs() - start) / 1000;
  if (waited >= static_cast<uint64_t>(timeoutMs)) return 0;
  const uint64_t left = static_cast<uint64_t>(timeoutMs) - waited;
  return left < static_cast<uint64_t>(kWaitSliceMs) ? static_cast<int>(left) : kWaitSliceMs;
}

}  // namespace

bool SocketConnectWithin(SocketFd fd, const SockAddr& remote, int timeoutMs) {
  auto e = Lookup(fd);
  if (!e) return false;
  sockaddr_storage sa;
  int len = ToOs(remote, &sa);
  if (::connect(e->s, reinterpret_cast<sockaddr*>(&sa), len) == 0) return true;
  if (!WouldBlock()) {
    Fail();
    return false;
  }
  const uint64_t start = MonotonicUs();
  for (;;) {
    if (e->shutWrite.load()) {
      errno = ECANCELED;
      return false;
    }
    const int slice = NextSlice(start, timeoutMs);
    if (slice == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    // A refused connect shows in the error set, an accepted one as writable.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(e->s, &writable);
    FD_SET(e->s, &failed);
    timeval tv{slice / 1000, (slice % 1000) * 1000};
    int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r == SOCKET_ERROR) {
      Fail();
      return false;
    }
    if (r == 0) continue;
    int err = 0;
    int el = sizeof(err);
    if (::getsockopt(e->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el) != 0) {
      Fail();
      return false;
    }
    if (err != 0) {
      win::SetSystemError(static_cast<DWORD>(err));
      return false;
    }
    return true;
  }
}

bool SocketSendAllWithin(SocketFd fd, const void* data, size_t size, int roomWaitMs, size_t* sent) {
  if (sent) *sent = 0;
  auto e = Lookup(fd);
  if (!e) return false;
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    if (e->shutWrite.load()) {
      errno = EPIPE;
      ok = false;
      break;
    }
    const size_t chunk = size - done > 0x10000000u ? 0x10000000u : size - done;
    int n = ::send(e->s, p + done, static_cast<int>(chunk), 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == SOCKET_ERROR && WouldBlock()) {
      const int r = WaitReady(*e, true, roomWaitMs);
      if (r > 0) continue;
      if (r == 0) {
        errno = ETIMEDOUT;
      } else {
        Fail();
      }
      ok = false;
      break;
    }
    if (n == 0) {
      errno = EPIPE;
    } else {
      Fail();
    }
    ok = false;
    break;
  }
  if (sent) *sent = done;
  return ok;
}

long SocketRecvWithin(SocketFd fd, void* data, size_t size, int timeoutMs) {
  auto e = Lookup(fd);
  if (!e) return -1;
  const int r = WaitReady(*e, false, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) {
    Fail();
    return -1;
  }
  if (r == 0) return kSocketWouldBlock;
  // A socket shut down for reading reads as ended, as on Linux.
  if (e->shutRead.load()) return 0;
  int n = ::recv(e->s, static_cast<char*>(data), static_cast<int>(size), 0);
  if (n != SOCKET_ERROR) return n;
  // Readable yet nothing there (another reader was first): the caller waits again.
  if (WouldBlock()) return kSocketWouldBlock;
  const int error = ::WSAGetLastError();
  if (e->shutRead.load()) return 0;
  win::SetSystemError(static_cast<DWORD>(error));
  return -1;
}

bool SocketSetRecvTimeout(SocketFd fd, uint32_t ms) {
  auto e = Lookup(fd);
  if (!e) return false;
  // Winsock keeps the time-out as milliseconds in a DWORD.
  const DWORD value = ms;
  if (::setsockopt(e->s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
                   sizeof value) == 0)
    return true;
  Fail();
  return false;
}

bool SocketGetRecvTimeout(SocketFd fd, uint32_t* ms) {
  auto e = Lookup(fd);
  if (!e) return false;
  DWORD value = 0;
  int len = sizeof value;
  if (::getsockopt(e->s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&value), &len) != 0) {
    Fail();
    return false;
  }
  *ms = static_cast<uint32_t>(value);
  return true;
}

bool ResolveHostIPv4(const char* host, uint8_t out[4]) {
  if (!host || !*host || !StartWinsock()) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* a = list; a && !found; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      memcpy(out, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      found = true;
    }
  }
  ::freeaddrinfo(list);
  return found;
}

int SocketWaitReadableOrEvent(SocketFd fd, int eventFd, int timeoutMs) {
  auto e = Lookup(fd);
  if (!e) return -1;
  // The socket's readiness is an event of its own for the length of the wait, so one wait
  // covers the socket and the wake event. A shut-down flag has no event: it is looked at
  // between slices.
  HANDLE wake = eventFd >= 0 ? lsock::EventWaitHandle(eventFd) : nullptr;
  if (eventFd >= 0 && wake == nullptr) {
    errno = EBADF;
    return -1;
  }
  WSAEVENT ready = ::WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) {
    Fail();
    return -1;
  }
  int result = -1;
  if (::WSAEventSelect(e->s, ready, FD_READ | FD_ACCEPT | FD_CLOSE) != 0) {
    Fail();
    ::WSACloseEvent(ready);
    return -1;
  }
  const uint64_t start = MonotonicUs();
  for (;;) {
    if (e->shutRead.load()) {
      result = 1;
      break;
    }
    // Input already queued before the wait counts at once.
    const int now = SelectOnce(e->s, false, 0);
    if (now != 0) {
      if (now < 0) Fail();
      result = now;
      break;
    }
    const int slice = NextSlice(start, timeoutMs);
    HANDLE handles[2] = {ready, wake};
    const DWORD count = wake != nullptr ? 2 : 1;
    const DWORD r = ::WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(slice));
    if (r == WAIT_OBJECT_0 + 1) {
      result = 2;
      break;
    }
    if (r == WAIT_OBJECT_0) {
      ::WSAResetEvent(ready);
      continue;  // the select above tells whether the input is still there
    }
    if (r == WAIT_FAILED) {
      win::SetSystemError();
      result = -1;
      break;
    }
    if (slice == 0) {
      result = 0;
      break;
    }
  }
  // Back to a plain non-blocking socket (WSAEventSelect made it so; it stays so).
  ::WSAEventSelect(e->s, nullptr, 0);
  ::WSACloseEvent(ready);
  return result;
}

}  // namespace zkplat
