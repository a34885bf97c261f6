// BSD-socket services behind names of our own, so that the network classes never see an OS
// header. Descriptors are plain ints; -1 is "no socket". Address families are passed with
// this system's own codes (kFamilyIPv4 / kFamilyIPv6), not the OS values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zkplat {

using SocketFd = int;
inline constexpr SocketFd kInvalidSocket = -1;

// Family codes as the endpoint classes report them.
inline constexpr int kFamilyIPv4 = 2;
inline constexpr int kFamilyIPv6 = 23;

inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;
inline constexpr int kSockRaw = 3;

// The protocol number of TCP (the same on every system).
inline constexpr int kProtoTcp = 6;

inline constexpr int kShutRead = 0;
inline constexpr int kShutWrite = 1;
inline constexpr int kShutBoth = 2;

// A socket address in portable form. port is host order; addr holds 4 (IPv4) or 16 (IPv6)
// bytes in network order.
struct SockAddr {
  int family = kFamilyIPv4;
  uint16_t port = 0;
  uint8_t addr[16] = {};
  uint32_t flowInfo = 0;
  uint32_t scopeId = 0;
};

// Socket options the protocol objects set; each is set with a 4-byte int value.
enum class SockOpt {
  kReuseAddr,        // SOL_SOCKET / SO_REUSEADDR
  kUdpNoChecksum,    // send UDP over IPv4 without a checksum
  kUdpLiteCoverage,  // the UDP-Lite send checksum coverage in bytes
  kIPv6Only,         // an IPv6 socket takes no IPv4-mapped traffic
};

// Each call below leaves the OS error in LastError() (Platform.h) when it fails.
SocketFd SocketCreate(int family, int type, int protocol);
bool SocketBind(SocketFd fd, const SockAddr& local);
bool SocketListen(SocketFd fd, int backlog);
// Returns the new descriptor (close-on-exec) or kInvalidSocket; peer receives the partner.
SocketFd SocketAccept(SocketFd fd, SockAddr* peer);
bool SocketConnect(SocketFd fd, const SockAddr& remote);
// Sends every byte: retries EINTR and short sends, never raises SIGPIPE. Returns the bytes
// sent (== size) or -1.
long SocketSendAll(SocketFd fd, const void* data, size_t size);
// One datagram (EINTR retried). Returns the bytes sent or -1.
long SocketSendTo(SocketFd fd, const void* data, size_t size, const SockAddr& to);
// Stream receive of at most size bytes (EINTR retried): > 0 bytes, 0 peer closed, -1 error.
long SocketRecv(SocketFd fd, void* data, size_t size);
// One datagram of at most size bytes (EINTR retried). *truncated is set when the datagram was
// longer than size (its tail is lost). Returns the bytes stored, 0, or -1. Without wait it
// never blocks and returns kSocketWouldBlock when no datagram is queued.
inline constexpr long kSocketWouldBlock = -2;
long SocketRecvFrom(SocketFd fd, void* data, size_t size, SockAddr* from, bool* truncated,
                    bool wait = true);
bool SocketShutdown(SocketFd fd, int how);
bool SocketClose(SocketFd fd);
// Waits until fd is readable (or writable); 1 ready, 0 time-out, -1 error.
int SocketPoll(SocketFd fd, bool forWrite, int timeoutMs);
bool SocketSetOption(SocketFd fd, SockOpt option, int value);
// The local address a socket is bound to (for port 0 binds).
bool SocketGetLocal(SocketFd fd, SockAddr* local);

// Connects, waiting at most timeoutMs for the peer's answer (ETIMEDOUT then). The socket is
// blocking again afterwards.
bool SocketConnectWithin(SocketFd fd, const SockAddr& remote, int timeoutMs);
// Sends every byte (EINTR retried, short sends continued, never SIGPIPE), but waits at most
// roomWaitMs each time the socket has no room (ETIMEDOUT then). *sent receives the bytes that
// went out, also on failure. True when all were sent.
bool SocketSendAllWithin(SocketFd fd, const void* data, size_t size, int roomWaitMs, size_t* sent);
// Stream receive of at most size bytes that waits at most timeoutMs (negative: no limit):
// > 0 bytes, 0 peer closed, -1 error, kSocketWouldBlock when the time ran out. A shutdown
// from another thread ends the wait.
long SocketRecvWithin(SocketFd fd, void* data, size_t size, int timeoutMs);
// The socket's receive time-out (SO_RCVTIMEO) in milliseconds, 0 = none.
bool SocketSetRecvTimeout(SocketFd fd, uint32_t ms);
bool SocketGetRecvTimeout(SocketFd fd, uint32_t* ms);
// The first IPv4 address of a host name or dotted quad. Uses getaddrinfo, which unlike the
// older lookup is safe when several threads resolve at once. False when the host is unknown.
bool ResolveHostIPv4(const char* host, uint8_t out[4]);
// Waits until the socket has input (or is closed or failed) or the event descriptor (of
// PlatformLocalSocket.h; -1: none) is set: 1 the socket, 2 the event, 0 time-out, -1 error.
// timeoutMs < 0: no limit. The socket comes first when both are ready.
int SocketWaitReadableOrEvent(SocketFd fd, int eventFd, int timeoutMs);

// Strict text forms: only dotted quads of four decimal numbers, and the RFC 4291 IPv6 forms.
bool ParseIPv4Text(const char* text, uint8_t out[4]);
bool ParseIPv6Text(const char* text, uint8_t out[16]);
std::string IPv4ToText(const uint8_t addr[4]);
std::string IPv6ToText(const uint8_t addr[16]);
// Interface name to index for IPv6 scope ids ("eth0" -> 2); 0 when unknown.
uint32_t InterfaceIndex(const char* name);

}  // namespace zkplat
