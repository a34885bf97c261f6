#include "zklib/Socket.h"

#include <algorithm>

#include "zklib/IPProto.h"
#include "zklib/Log.h"
#include "zklib/WakeEvent.h"
#include "zklib/platform/Platform.h"

namespace {
constexpr uint32_t kReceiverBufferBytes = 4096;
}

// ---- CSocketReceiver

CSocket::CSocketReceiver::CSocketReceiver(CSocket* socket)
    : CThread(eSTACK_128K), m_socket(socket) {}

CSocket::CSocketReceiver::~CSocketReceiver() { StopAndWait(); }

uint32_t CSocket::CSocketReceiver::RequestStop() {
  const uint32_t previous = CThread::RequestStop();
  m_socket->CloseHandle();
  return previous;
}

uint32_t CSocket::CSocketReceiver::ThreadEntry() {
  CBufferBase<unsigned char> buffer(kReceiverBufferBytes);
  CIPbase* local = m_socket->GetEndpoint();
  if (!local) return static_cast<uint32_t>(-1);
  CIPbase* source = local->Clone();
  uint32_t result = 0;
  for (;;) {
    if (IsStopRequested()) break;
    if (!m_socket->IsValid()) {
      result = static_cast<uint32_t>(-1);
      break;
    }
    if (m_socket->RecvFrom(buffer, source) < 0) continue;
    m_socket->Deliver(buffer, *source);
  }
  delete source;
  return result;
}

// ---- CSocket

CSocket::CSocket() = default;

CSocket::CSocket(zkplat::SocketFd accepted, CIPbase* endpoint, CIPProto* protocol)
    : m_handle(accepted), m_endpoint(endpoint), m_protocol(protocol), m_ownsEndpoint(true) {}

CSocket::~CSocket() {
  Close();
  {
    CCritSecLock guard(m_regLock);
    for (Registration* r : m_registrations) {
      delete r->remote;
      delete r;
    }
    m_registrations.Free();
  }
  if (m_ownsEndpoint) delete m_endpoint;
}

void CSocket::SetEndpoint(CIPbase* endpoint) {
  if (m_ownsEndpoint && endpoint != m_endpoint) delete m_endpoint;
  m_endpoint = endpoint;
  m_ownsEndpoint = false;
}

void CSocket::AdoptEndpoint(CIPbase* endpoint) {
  if (m_ownsEndpoint && endpoint != m_endpoint) delete m_endpoint;
  m_endpoint = endpoint;
  m_ownsEndpoint = endpoint != nullptr;
}

bool CSocket::InitWinsock() {
  zkplat::IgnoreBrokenPipeSignal();
  return true;
}

bool CSocket::IsValid() const {
  return m_endpoint != nullptr && m_protocol != nullptr &&
         m_handle.load(std::memory_order_acquire) != zkplat::kInvalidSocket;
}

bool CSocket::EnterCall(zkplat::SocketFd* fd) {
  std::lock_guard<std::mutex> guard(m_callLock);
  const zkplat::SocketFd h = m_handle.load(std::memory_order_acquire);
  if (h == zkplat::kInvalidSocket || m_closing) return false;
  ++m_callsInside;
  *fd = h;
  return true;
}

void CSocket::LeaveCall() {
  std::lock_guard<std::mutex> guard(m_callLock);
  if (--m_callsInside == 0) m_callsDone.notify_all();
}

void CSocket::CloseHandle() {
  zkplat::SocketFd fd;
  {
    std::unique_lock<std::mutex> guard(m_callLock);
    fd = m_handle.load(std::memory_order_acquire);
    if (fd == zkplat::kInvalidSocket || m_closing) {
      // Another thread is closing: wait until it is done, so the caller can rely on it.
      m_callsDone.wait(guard, [this] { return !m_closing; });
      return;
    }
    m_closing = true;
    // Wakes accept, recv and recvfrom blocked in other threads, and blocked senders.
    zkplat::SocketShutdown(fd, zkplat::kShutBoth);
    m_callsDone.wait(guard, [this] { return m_callsInside == 0; });
    m_handle.store(zkplat::kInvalidSocket, std::memory_order_release);
  }
  zkplat::SocketClose(fd);
  std::lock_guard<std::mutex> guard(m_callLock);
  m_closing = false;
  m_callsDone.notify_all();
}

bool CSocket::Close() {
  CloseHandle();
  CSocketReceiver* receiver;
  {
    CCritSecLock guard(m_regLock);
    receiver = m_receiver;
    m_receiver = nullptr;
  }
  // Joined outside the lock: the receiver takes it to deliver.
  delete receiver;
  return true;
}

bool CSocket::Create() {
  if (!m_endpoint || !m_protocol) return false;
  // Also joins a receiver that stopped when its last registration went away (which closed the
  // descriptor), so that the next AddReceiver starts a new one.
  Close();
  const zkplat::SocketFd fd =
      zkplat::SocketCreate(m_endpoint->GetFamily(), m_protocol->GetSocketType(),
                           static_cast<int>(m_protocol->GetProtocolNumber()));
  if (fd == zkplat::kInvalidSocket) {
    if (m_reportErrors) LogSystemError(0, "Failed to create socket");
    return false;
  }
  m_boundPort = 0;
  m_handle.store(fd, std::memory_order_release);
  // An IPv6 socket stays IPv6: an IPv4 peer is never mistaken for a mapped address.
  if (m_endpoint->IsIPv6()) zkplat::SocketSetOption(fd, zkplat::SockOpt::kIPv6Only, 1);
  // Linux never fails a later receive because an earlier datagram met a closed port (no
  // SIO_UDP_CONNRESET to turn off): unconnected UDP sockets ignore ICMP errors.
  return m_protocol->SetSocketOptions(*m_endpoint, fd);
}

bool CSocket::Bind() {
  if (!IsValid()) return false;
  const zkplat::SocketFd fd = m_handle.load();
  if (!zkplat::SocketBind(fd, m_endpoint->GetSockAddr())) {
    if (m_reportErrors)
      LogSystemError(0, "Failed to bind socket %s port %d", m_endpoint->GetAddressText().c_str(),
                     m_endpoint->GetPort());
    return false;
  }
  zkplat::SockAddr bound;
  if (zkplat::SocketGetLocal(fd, &bound)) m_boundPort = bound.port;
  return true;
}

bool CSocket::Listen() {
  if (!IsValid()) return false;
  if (!zkplat::SocketListen(m_handle.load(), kListenBacklog)) {
    if (m_reportErrors) LogSystemError(0, "Failed to listen socket");
    return false;
  }
  return true;
}

uint16_t CSocket::GetBoundPort() const { return m_boundPort.load(); }

bool CSocket::Accept(CSocket** out) {
  if (!out || !m_endpoint) return false;
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) return false;
  zkplat::SockAddr peer;
  const zkplat::SocketFd s = zkplat::SocketAccept(fd, &peer);
  LeaveCall();
  if (s == zkplat::kInvalidSocket) return false;
  CIPbase* partner = m_endpoint->Clone();
  partner->SetSockAddr(peer);
  *out = new CSocket(s, partner, m_protocol);
  return true;
}

bool CSocket::Connect() {
  if (!IsValid()) return false;
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) return false;
  const bool ok = zkplat::SocketConnect(fd, m_endpoint->GetSockAddr());
  LeaveCall();
  return ok;
}

int CSocket::Recv(CBufferBase<unsigned char>& buffer, uint32_t maxBytes) {
  if (!IsValid()) return LogErrorRetMinus1("CSocket::Recv buffer error");
  if (m_protocol->IsRaw()) return LogErrorRetMinus1("CSocket::Recv works with TCP only");
  // An attached buffer that cannot grow gets what fits (Realloc has logged it).
  if (!buffer.Realloc(maxBytes)) maxBytes = std::min(maxBytes, buffer.GetCapacity());
  // The count covers the receive area while the call fills it, and is cut to what came.
  buffer.Clear();
  if (maxBytes == 0 || !buffer.SetCount(maxBytes)) return -1;
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) {
    buffer.Clear();
    return -1;
  }
  const long n = zkplat::SocketRecv(fd, buffer.GetData(), maxBytes);
  const int error = zkplat::LastError();
  LeaveCall();
  if (n <= 0) buffer.Clear();
  if (n < 0) {
    if (m_reportErrors && !m_closing) LogSystemError(error, "CSocket::Recv ");
    return -1;
  }
  if (n == 0) return -1;
  buffer.SetCount(static_cast<uint32_t>(n));
  return static_cast<int>(n);
}

bool CSocket::Send(const CBufferBase<unsigned char>& buffer) {
  if (buffer.GetCount() == 0) return IsValid();
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) return LogErrorRetFalse("CSocket::Send socket closed");
  long n;
  int error;
  {
    // One frame at a time: concurrent senders must not interleave their bytes.
    std::lock_guard<std::mutex> guard(m_sendLock);
    n = zkplat::SocketSendAll(fd, buffer.GetData(), buffer.GetCount());
    error = zkplat::LastError();
  }
  LeaveCall();
  if (n < 0) {
    if (m_reportErrors) LogSystemError(error, "CSocket::Send ");
    return false;
  }
  if (static_cast<uint32_t>(n) != buffer.GetCount()) {
    LogError("CSocket::Send sent only %d bytes !", static_cast<int>(n));
    return false;
  }
  return true;
}

bool CSocket::SendTo(const CBufferBase<unsigned char>& buffer, const CIPbase& destination) {
  if (!m_protocol || !m_endpoint) return false;
  std::lock_guard<std::mutex> guard(m_sendLock);
  const unsigned char* bytes = buffer.GetData();
  uint32_t count = buffer.GetCount();
  if (m_protocol->UsesFraming()) {
    m_sendFrame.Clear();
    if (count != 0 && !m_sendFrame.CopyFrom(buffer.GetData(), count, 0)) return false;
    if (!m_protocol->FormatFrame(m_sendFrame, m_endpoint, &destination))
      return LogErrorRetFalse("CSocket::SendTo FormatFrame failed !");
    bytes = m_sendFrame.GetData();
    count = m_sendFrame.GetCount();
  }
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) return LogErrorRetFalse("CSocket::SendTo socket closed");
  const long n = zkplat::SocketSendTo(fd, bytes, count, destination.GetSockAddr());
  const int error = zkplat::LastError();
  LeaveCall();
  if (n < 0) {
    if (m_reportErrors) LogSystemError(error, "CSocket::SendTo ");
    return false;
  }
  if (static_cast<uint32_t>(n) != count) {
    LogError("CSocket::SendTo sent only %d bytes !", static_cast<int>(n));
    return false;
  }
  return true;
}

int CSocket::RecvFrom(CBufferBase<unsigned char>& buffer, CIPbase* source, bool wait) {
  if (!IsValid()) return LogErrorRetMinus1("CSocket::RecvFrom buffer error");
  if (source && source->GetFamily() != m_endpoint->GetFamily())
    return LogErrorRetMinus1("CSocket::RecvFrom Bad domain");
  zkplat::SockAddr from;
  bool truncated = false;
  buffer.Clear();
  if (m_protocol->IsRaw()) {
    if (!m_recvFrame.Realloc(kMinDatagramBuffer) ||
        !m_recvFrame.SetCount(m_recvFrame.GetCapacity()))
      return -1;
    zkplat::SocketFd fd;
    if (!EnterCall(&fd)) return -1;
    const long n = zkplat::SocketRecvFrom(fd, m_recvFrame.GetData(), m_recvFrame.GetCapacity(),
                                          &from, &truncated, wait);
    const int error = zkplat::LastError();
    LeaveCall();
    if (n == zkplat::kSocketWouldBlock) return 0;
    if (n < 0) {
      if (m_reportErrors && !m_closing) LogSystemError(error, "CSocket::RecvFrom ");
      return -1;
    }
    if (n == 0) return -1;
    if (truncated) return LogErrorRetMinus1("CSocket::RecvFrom datagram larger than the buffer");
    m_recvFrame.SetCount(static_cast<uint32_t>(n));
    CBufferBase<unsigned char> payload;
    uint32_t protocol = 0;
    if (!m_endpoint->ExtractIPHeader(m_recvFrame, nullptr, &payload, source, &protocol))
      return LogErrorRetMinus1("CSocket::RecvFrom ExtractIPHeader failed");
    if (protocol != m_protocol->GetProtocolNumber())
      return LogErrorRetMinus1("CSocket::RecvFrom Bad protocol");
    if (payload.GetCount() != 0 && !buffer.CopyFrom(payload.GetData(), payload.GetCount(), 0))
      return -1;
  } else {
    // A larger capacity is used whole; an attached buffer that cannot reach 1500 bytes uses
    // what it has. The count covers the receive area until the datagram's length is known.
    buffer.Realloc(kMinDatagramBuffer);
    const uint32_t capacity = buffer.GetCapacity();
    if (capacity == 0 || !buffer.SetCount(capacity)) return -1;
    zkplat::SocketFd fd;
    if (!EnterCall(&fd)) {
      buffer.Clear();
      return -1;
    }
    const long n =
        zkplat::SocketRecvFrom(fd, buffer.GetData(), capacity, &from, &truncated, wait);
    const int error = zkplat::LastError();
    LeaveCall();
    if (n <= 0 || truncated) buffer.Clear();
    if (n == zkplat::kSocketWouldBlock) return 0;
    if (n < 0) {
      if (m_reportErrors && !m_closing) LogSystemError(error, "CSocket::RecvFrom ");
      return -1;
    }
    if (n == 0) return -1;
    if (truncated) return LogErrorRetMinus1("CSocket::RecvFrom datagram larger than the buffer");
    buffer.SetCount(static_cast<uint32_t>(n));
    if (source) source->SetSockAddr(from);
  }
  if (m_protocol->UsesFraming() && !m_protocol->ExtractFrame(buffer, source, nullptr)) {
    buffer.Clear();
    return LogErrorRetMinus1("CSocket::RecvFrom ExtractFrame failed !");
  }
  return 1;
}

int CSocket::WaitReadable(uint32_t timeoutMs) {
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) return -1;
  const int r =
      zkplat::SocketPoll(fd, false, static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX)));
  LeaveCall();
  return r;
}

int CSocket::WaitReadable(int timeoutMs, const CWakeEvent* wake) {
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) return -1;
  const int r = zkplat::SocketWaitReadableOrEvent(fd, wake != nullptr ? wake->GetHandle() : -1,
                                                  timeoutMs < 0 ? -1 : timeoutMs);
  LeaveCall();
  return r;
}

bool CSocket::Shutdown(int how) {
  zkplat::SocketFd fd;
  if (!EnterCall(&fd)) return false;
  const bool ok = zkplat::SocketShutdown(fd, how);
  LeaveCall();
  return ok;
}

bool CSocket::AddReceiver(CIPbase* remote, CSocketSink* sink) {
  if (!remote || !sink) return false;
  CCritSecLock guard(m_regLock);
  if (!IsValid()) return LogErrorRetFalse("CSocket::AddReceiver socket closed");
  for (const Registration* r : m_registrations) {
    if (r->sink == sink) return LogErrorRetFalse("CSocket::AddReceiver sink already registered");
  }
  auto* r = new Registration{remote->Clone(), sink};
  if (!m_receiver) {
    m_receiver = new CSocketReceiver(this);
    if (m_receiver->Start(CThread::ePRIO_NORMAL) != CThread::kStartOk) {
      delete m_receiver;
      m_receiver = nullptr;
      delete r->remote;
      delete r;
      return false;
    }
  }
  if (!m_registrations.Add(r)) {
    delete r->remote;
    delete r;
    return false;
  }
  return true;
}

bool CSocket::RemoveReceiver(CSocketSink* sink) {
  if (!sink) return false;
  CSocketReceiver* stopped = nullptr;
  {
    // Taking the lock waits for a hand-over in progress on the receiver thread; only a sink
    // itself can get here during one, and then the walk must keep its list intact.
    CCritSecLock guard(m_regLock);
    uint32_t index = m_registrations.GetCount();
    uint32_t live = 0;
    for (uint32_t i = 0; i < m_registrations.GetCount(); ++i) {
      const CSocketSink* s = m_registrations[i]->sink;
      if (s == sink) {
        index = i;
      } else if (s) {
        ++live;
      }
    }
    if (index == m_registrations.GetCount()) return false;
    Registration* r = m_registrations[index];
    if (m_delivering > 0) {
      r->sink = nullptr;  // swept when the walk ends
    } else {
      delete r->remote;
      delete r;
      m_registrations.RemoveAt(index);
    }
    if (live == 0 && m_receiver) {
      // Closed under the lock, so that no AddReceiver can slip in on the old descriptor.
      m_receiver->RequestStop();
      // The receiver cannot join itself: then Close or the destructor joins it.
      if (CThread::Current() != m_receiver) {
        stopped = m_receiver;
        m_receiver = nullptr;
      }
    }
  }
  // Joined outside the lock (the receiver may be waiting for it to hand over), and before
  // returning: a stopped receiver still calls into the protocol until it has ended, and the
  // protocol may go as soon as its last user has.
  delete stopped;
  return true;
}

void CSocket::SweepRemoved() {
  for (uint32_t i = m_registrations.GetCount(); i-- > 0;) {
    Registration* r = m_registrations[i];
    if (r->sink) continue;
    delete r->remote;
    delete r;
    m_registrations.RemoveAt(i);
  }
}

void CSocket::Deliver(const CBufferBase<unsigned char>& frame, const CIPbase& source) {
  // Our own traffic looped back is not for the sinks.
  if (m_endpoint->IsSameAddress(source) && source.GetPort() == m_boundPort.load()) return;
  CCritSecLock guard(m_regLock);
  ++m_delivering;
  // A sink may add or remove registrations from here: the list is read afresh at every step
  // and never shrinks during the walk; one added now waits for the next datagram.
  const uint32_t count = m_registrations.GetCount();
  for (uint32_t i = 0; i < count; ++i) {
    Registration* r = m_registrations[i];
    if (!r->sink || !r->remote->Matches(source)) continue;
    if (!r->sink->PushReceived(frame)) LogError("CSocketReceiver failed to push buffer");
  }
  if (--m_delivering == 0) SweepRemoved();
}
