/*
 * Ties a line to the socket its protocol shares for the local endpoint. The constructor gets that
 * socket from the protocol. StartReceiving registers the line as the sink for the remote endpoint,
 * so the socket's receiver thread pushes each of the remote's frames into the bounded queue, and
 * PopReceived drains that queue on the caller's side. Send first applies the drop and corrupt
 * shares and then sends to the remote. The destructor unregisters the line before it hands the
 * socket back to the protocol.
 */
#include "zklib/SocketLine.h"

#include "zklib/Log.h"
#include "zklib/platform/Platform.h"

// The seed is the clock reading divided by 1000000, so lines built close together can share a
// sequence; SetRandomSeed gives a repeatable one.
CSocketLine::CSocketLine(CIPbase* local, CIPbase* remote, CIPProto* protocol)
    : m_local(local),
      m_remote(remote),
      m_protocol(protocol),
      m_queue(kQueueBytes, kQueueCeiling),
      m_frame(kFrameBytes),
      m_random(static_cast<uint32_t>(zkplat::UnixTimeUs() / 1000000)) {
  // All three pointers must be given and the protocol must supply a socket; otherwise the line
  // stays not ready and its methods return false.
  if (m_local && m_remote && m_protocol && m_protocol->GetSocketFor(m_local, &m_socket)) {
    m_ready = true;
  } else {
    m_socket = nullptr;
    LogError("CSocketLine::CSocketLine failed to initialize");
  }
}

CSocketLine::~CSocketLine() {
  // Unregistering before the release means the receiver thread can no longer call PushReceived on
  // this line once the line is gone.
  if (m_ready) {
    StopReceiving();
    m_protocol->ReleaseSocket(m_socket);
  }
  // Wakes any PopReceived still waiting on the queue.
  m_queue.AbortPop();
}

bool CSocketLine::StartReceiving() {
  if (!m_ready || !m_socket) return false;
  return m_socket->AddReceiver(m_remote, this);
}

bool CSocketLine::StopReceiving() {
  if (!m_ready || !m_socket) return false;
  return m_socket->RemoveReceiver(this);
}

bool CSocketLine::ShutdownSend() {
  if (m_ready && m_socket) m_socket->Shutdown(zkplat::kShutWrite);
  // Reports readiness, not whether the shutdown itself succeeded.
  return m_ready;
}

bool CSocketLine::PushReceived(const CBufferBase<unsigned char>& frame) {
  // Runs on the socket's receiver thread under its registration lock: never wait here. A
  // full queue drops the frame, as a congested line would.
  return m_queue.PushBuffer(frame, true, false);
}

bool CSocketLine::PopReceived(CBufferBase<unsigned char>& frame, bool wait) {
  return m_queue.PopBuffer(frame, wait);
}

void CSocketLine::AbortReceive() { m_queue.AbortPop(); }

void CSocketLine::SetDropPercent(int percent) {
  // Out-of-range shares are clamped: 150 becomes 100 and -5 becomes 0.
  m_dropPercent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
}

void CSocketLine::SetCorruptPercent(int percent) {
  m_corruptPercent = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
}

bool CSocketLine::Send(CBufferBase<unsigned char>& frame) {
  if (!m_ready) return false;
  if (!m_socket) return LogErrorRetFalse("CSocketLine bad socket for send");
  // Draws are 0..99, so 100 % drops or corrupts everything and 1 % one in a hundred.
  if (m_dropPercent > 0 && static_cast<int>(m_random.Next(99)) < m_dropPercent) return true;
  // Each byte draws on its own, so at 10 % a 100-byte frame has about ten bytes changed.
  if (m_corruptPercent > 0) {
    for (unsigned char& b : frame) {
      if (static_cast<int>(m_random.Next(99)) < m_corruptPercent)
        b ^= static_cast<unsigned char>(m_random.Next(255));
    }
  }
  // The frame sent is the caller's buffer, already altered by any corruption.
  return m_socket->SendTo(frame, *m_remote);
}

uint32_t CSocketLine::HashString(const char* text) {
  uint32_t h = 0;
  if (!text) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h += *p;
    h += h << 10;
    h ^= h >> 6;
  }
  // After the per-byte mixing, these three steps spread the bits of the last bytes over the whole
  // word.
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}
