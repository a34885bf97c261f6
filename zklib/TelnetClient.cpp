#include "zklib/TelnetClient.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zklib/Deadline.h"
#include "zklib/Log.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformSocket.h"

// One connection. It lives as long as any call uses it: Close only takes it out of the
// client and shuts it down, and the descriptor is closed when the last holder lets go, so a
// call blocked on it never wakes up on a descriptor number that meanwhile belongs to another
// connection.
struct CTelnetClient::Link {
  Link(zkplat::SocketFd socket, uint64_t linkId) : fd(socket), id(linkId) {}
  ~Link() { zkplat::SocketClose(fd); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  const zkplat::SocketFd fd;
  const uint64_t id;
  std::atomic<uint32_t> timeoutMs{0};
  // Reader state: only the one reader of the link touches it.
  char buffer[kBufferBytes];
  uint32_t buffered = 0;
  bool discarding = false;  // inside a line that did not fit; dropped up to its line feed
};

namespace {

// Formats with a fresh copy of the arguments for every try: a va_list that a formatter has
// consumed cannot be used again.
bool FormatLine(const char* format, va_list arguments, std::string* out) {
  size_t size = 2 * strlen(format) + 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<char> buffer(size);
    va_list copy;
    va_copy(copy, arguments);
    const int n = vsnprintf(buffer.data(), size, format, copy);
    va_end(copy);
    if (n < 0) return false;
    if (static_cast<size_t>(n) < size) {
      out->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    size = static_cast<size_t>(n) + 1;
  }
  return false;
}

}  // namespace

CTelnetClient::CTelnetClient() = default;

CTelnetClient::CTelnetClient(const std::string& host, int port) {
  // Only this class's steps run here: a subclass is not built yet.
  CTelnetClient::Connect(host, port);
}

CTelnetClient::~CTelnetClient() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> g(m_linkLock);
    link.swap(m_link);
  }
  if (link) zkplat::SocketShutdown(link->fd, zkplat::kShutBoth);
}

int CTelnetClient::Connect(const std::string& host, int port) {
  if (host.empty() || port < 1) {
    LogError("Error : Host or Port empty");
    return kNotConnected;
  }
  Close();
  const zkplat::SocketFd fd =
      zkplat::SocketCreate(zkplat::kFamilyIPv4, zkplat::kSockStream, zkplat::kProtoTcp);
  if (fd == zkplat::kInvalidSocket) {
    LogSystemError(0, "Socket creation to %s:%d failed", host.c_str(), port);
    return kNotConnected;
  }
  zkplat::SockAddr remote;
  remote.family = zkplat::kFamilyIPv4;
  if (!zkplat::ResolveHostIPv4(host.c_str(), remote.addr)) {
    zkplat::SocketClose(fd);
    LogError("Error no such host %s:%d", host.c_str(), port);
    return kNotConnected;
  }
  remote.port = static_cast<uint16_t>(port);
  if (port > 0xFFFF ||
      !zkplat::SocketConnectWithin(fd, remote, static_cast<int>(kConnectTimeoutMs))) {
    zkplat::SocketClose(fd);
    LogError("Socket connection to %s:%d failed", host.c_str(), port);
    return kNotConnected;
  }
  auto link = std::make_shared<Link>(fd, m_nextLinkId.fetch_add(1));
  std::shared_ptr<Link> previous;
  {
    std::lock_guard<std::mutex> g(m_linkLock);
    previous.swap(m_link);
    m_link = std::move(link);
  }
  if (previous) zkplat::SocketShutdown(previous->fd, zkplat::kShutBoth);
  return kOk;
}

void CTelnetClient::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> g(m_linkLock);
    link.swap(m_link);
  }
  // Wakes every call blocked on the link; the last of them closes the descriptor.
  if (link) zkplat::SocketShutdown(link->fd, zkplat::kShutBoth);
}

bool CTelnetClient::CloseLink(uint64_t linkId) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> g(m_linkLock);
    if (!m_link || m_link->id != linkId) return false;
    link.swap(m_link);
  }
  zkplat::SocketShutdown(link->fd, zkplat::kShutBoth);
  return true;
}

bool CTelnetClient::IsConnected() const {
  std::lock_guard<std::mutex> g(m_linkLock);
  return m_link != nullptr;
}

uint64_t CTelnetClient::GetLinkId() const {
  std::lock_guard<std::mutex> g(m_linkLock);
  return m_link ? m_link->id : 0;
}

std::shared_ptr<CTelnetClient::Link> CTelnetClient::CurrentLink(uint64_t linkId) const {
  std::lock_guard<std::mutex> g(m_linkLock);
  if (!m_link || (linkId != 0 && m_link->id != linkId)) return nullptr;
  return m_link;
}

int CTelnetClient::SetTimeout(uint32_t milliseconds) { return SetTimeoutOn(0, milliseconds); }

int CTelnetClient::SetTimeoutOn(uint64_t linkId, uint32_t milliseconds) {
  const std::shared_ptr<Link> link = CurrentLink(linkId);
  if (!link) return kNotConnected;
  if (!zkplat::SocketSetRecvTimeout(link->fd, milliseconds)) {
    LogSystemError(0, "Can not set socket timeout");
    return kTimeoutFailed;
  }
  link->timeoutMs.store(milliseconds);
  return kOk;
}

bool CTelnetClient::GetSocketTimeout(uint32_t* milliseconds) const {
  const std::shared_ptr<Link> link = CurrentLink(0);
  return link && zkplat::SocketGetRecvTimeout(link->fd, milliseconds);
}

int CTelnetClient::SendFormat(const char* format, ...) {
  if (!IsConnected()) return kNotConnected;
  va_list arguments;
  va_start(arguments, format);
  const int rc = SendLine(format, arguments);
  va_end(arguments);
  return rc;
}

int CTelnetClient::SendLine(const char* format, va_list arguments) {
  const std::shared_ptr<Link> link = CurrentLink(0);
  if (!link) return kNotConnected;
  if (!format) return kSendFailed;
  std::string text;
  if (!FormatLine(format, arguments, &text)) return kSendFailed;
  if (text.empty() || text.back() != '\n') text += '\n';
  return SendOn(*link, text.data(), text.size());
}

int CTelnetClient::SendTextOn(uint64_t linkId, const std::string& text) {
  const std::shared_ptr<Link> link = CurrentLink(linkId);
  if (!link) return kNotConnected;
  if (!text.empty() && text.back() == '\n') return SendOn(*link, text.data(), text.size());
  std::string line = text + '\n';
  return SendOn(*link, line.data(), line.size());
}

int CTelnetClient::SendOn(Link& link, const char* data, size_t size) {
  size_t sent = 0;
  if (zkplat::SocketSendAllWithin(link.fd, data, size, static_cast<int>(kSendRoomWaitMs), &sent)) {
    return kOk;
  }
  if (sent > 0) {
    // The rest of the line would reach the peer glued to whatever is sent next.
    LogError("Line cut short after %zu of %zu bytes, connection shut down", sent, size);
    zkplat::SocketShutdown(link.fd, zkplat::kShutBoth);
  }
  return kSendFailed;
}

int CTelnetClient::ReceiveLine(std::string& line, uint8_t mode) {
  return ReceiveLineOn(0, line, mode);
}

int CTelnetClient::ReceiveLineOn(uint64_t linkId, std::string& line, uint8_t mode) {
  line.clear();
  const std::shared_ptr<Link> link = CurrentLink(linkId);
  if (!link) return kNotConnected;
  return ReceiveOn(*link, line, mode);
}

bool CTelnetClient::OnOverlongLine(uint64_t /*linkId*/) {
  LogWarning("Received line longer than %u bytes dropped", kBufferBytes);
  return true;
}

int CTelnetClient::ReceiveOn(Link& link, std::string& line, uint8_t mode) {
  using Clock = std::chrono::steady_clock;
  const uint32_t timeoutMs = link.timeoutMs.load();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Whole lines already buffered come first.
    while (char* end = static_cast<char*>(memchr(link.buffer, '\n', link.buffered))) {
      const uint32_t length = static_cast<uint32_t>(end - link.buffer);
      const bool skip = link.discarding || (mode != kModeAll && length > 0 &&
                                            (link.buffer[0] == '!' || link.buffer[0] == '+'));
      if (!skip) {
        const uint32_t textLength =
            length > 0 && link.buffer[length - 1] == '\r' ? length - 1 : length;
        line.assign(link.buffer, textLength);
      }
      link.discarding = false;
      link.buffered -= length + 1;
      memmove(link.buffer, end + 1, link.buffered);
      if (!skip) return kOk;
    }
    if (link.discarding) link.buffered = 0;
    if (link.buffered == kBufferBytes) {
      // A receive with no room would read as the peer's close from then on.
      if (!OnOverlongLine(link.id)) return kNoLine;
      link.discarding = true;
      link.buffered = 0;
    }
    int waitMs = -1;
    if (timeoutMs != 0) {
      const int64_t left = MsUntil(deadline);
      if (left <= 0) return kNoLine;
      waitMs = static_cast<int>(left);
    }
    const long n = zkplat::SocketRecvWithin(link.fd, link.buffer + link.buffered,
                                            kBufferBytes - link.buffered, waitMs);
    if (n == zkplat::kSocketWouldBlock) continue;  // the deadline decides
    if (n <= 0) return kNoLine;                    // peer closed, or an error
    link.buffered += static_cast<uint32_t>(n);
  }
}
