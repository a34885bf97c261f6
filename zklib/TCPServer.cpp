/*
 * Runs a TCP accept loop on its own CAcceptThread object and gives each accepted socket to a
 * CTCPConnection thread, listed in m_connections under m_connectionLock. A stop sets m_stop, stops
 * the connections, wakes the failure pause and closes the listening socket, so the loop ends; Wait
 * then joins the accept thread and every connection. Reap deletes finished connections during the
 * loop, and the destructor deletes the rest; each removes itself from the list through
 * RemoveConnection. CTCPConnectionText turns received chunks into length-limited lines.
 */
#include "zklib/TCPServer.h"

#include <chrono>
#include <vector>

#include "zklib/Log.h"

// ---- the accept thread

class CTCPServer::CAcceptThread : public CThread {
 public:
  explicit CAcceptThread(CTCPServer* server) : CThread(eSTACK_128K), m_server(server) {}
  // Joining here means ThreadEntry never runs on a destroyed object.
  ~CAcceptThread() override { StopAndWait(); }

 protected:
  // The accept loop runs on this object's thread, not on the server's own CThread base.
  uint32_t ThreadEntry() override { return m_server->ThreadEntry(); }

 private:
  CTCPServer* m_server;
};

// ---- CTCPServer

CTCPServer::CTCPServer() : CThread(eSTACK_128K) {}

CTCPServer::~CTCPServer() {
  // Everything is stopped and joined first, so no thread adds, reaps or runs a connection while
  // they are deleted.
  Wait();
  m_acceptThread.reset();
  // Nobody else can delete them now: the accept loop has ended.
  std::vector<CTCPConnection*> left;
  {
    CCritSecLock guard(m_connectionLock);
    left.assign(m_connections.begin(), m_connections.end());
  }
  // Each delete calls RemoveConnection, which takes the lock. The list was copied, so deletion
  // runs without the lock and the iteration does not see the list shrink.
  for (CTCPConnection* c : left) delete c;
  m_socket.Close();
}

bool CTCPServer::StartListening(uint16_t port) {
  if (!m_endpoint.SetAny())
    return LogErrorRetFalse("CTCPServer::StartListening: Can not set local adress");
  if (!m_endpoint.SetPort(port))
    return LogErrorRetFalse("CTCPServer::StartListening: Can not set local port");
  // A separate copy keeps the argument apart from m_endpoint, which the other overload overwrites.
  CIPv4 endpoint(m_endpoint);
  return StartListening(endpoint);
}

bool CTCPServer::StartListening(const CIPbase& endpoint) {
  if (endpoint.GetFamily() != CIPbase::kFamilyIPv4)
    return LogErrorRetFalse("CTCPServer::StartListening: Can not set local adress");
  // A restart: stop the connections and the accept loop, then join them all.
  if (m_acceptThread || m_socket.IsValid()) {
    Wait();
    m_acceptThread.reset();
    m_socket.Close();
  }
  // The flag is cleared before the new accept thread starts; otherwise its loop would end at once.
  m_stop = false;
  m_endpoint.CopyFrom(endpoint);
  m_socket.SetEndpoint(&m_endpoint);
  m_socket.SetProtocol(&m_protocol);
  if (!m_socket.Create())
    return LogErrorRetFalse("CTCPServer::StartListening: Can not create socket");
  if (!m_socket.Bind()) {
    m_socket.Close();
    return LogErrorRetFalse("CTCPServer::StartListening: Can not bind socket");
  }
  if (!m_socket.Listen()) {
    m_socket.Close();
    return LogErrorRetFalse("CTCPServer::StartListening: Can not listen socket");
  }
  m_acceptThread = std::make_unique<CAcceptThread>(this);
  // On a failed start the socket is closed and the thread object dropped, so IsListening reports
  // false.
  if (m_acceptThread->Start(ePRIO_NORMAL) != kStartOk) {
    m_acceptThread.reset();
    m_socket.Close();
    return false;
  }
  return true;
}

// A closed or invalid listening socket also counts as a stop, so the loop ends when the socket is
// gone.
bool CTCPServer::IsStopRequested() const { return m_stop.load() || !m_socket.IsValid(); }

bool CTCPServer::IsListening() const { return m_acceptThread && m_acceptThread->IsRunning(); }

uint32_t CTCPServer::RequestStop() {
  // The flag first: the accept loop checks it under the connection lock before it adds a
  // connection, so every connection is either refused or stopped below.
  const bool previous = m_stop.exchange(true);
  StopConnections();
  {
    // Notifying under m_stopLock means a PauseAfterFailure that has checked m_stop but not yet
    // begun to wait cannot miss the wake-up.
    std::lock_guard<std::mutex> guard(m_stopLock);
    m_stopCv.notify_all();
  }
  CThread::RequestStop();
  // After the close, IsStopRequested is true even without the flag, and no further accept
  // succeeds.
  m_socket.Close();
  // 1 when a stop had already been requested, 0 for the first request.
  return previous ? 1 : 0;
}

void CTCPServer::Wait() {
  // The stop is requested before any join, so Wait does not block on threads that were never told
  // to end.
  RequestStop();
  if (m_acceptThread) m_acceptThread->Wait();
  JoinConnections();
}

void CTCPServer::StopConnections() {
  CCritSecLock guard(m_connectionLock);
  for (CTCPConnection* c : m_connections) c->RequestStop();
}

void CTCPServer::JoinConnections() {
  // Only the accept loop (joined by now) and the destructor delete connections, so the
  // pointers stay good while they are joined outside the lock.
  std::vector<CTCPConnection*> list;
  {
    CCritSecLock guard(m_connectionLock);
    list.assign(m_connections.begin(), m_connections.end());
  }
  for (CTCPConnection* c : list) c->Wait();
}

bool CTCPServer::AcceptClient(CSocket* accepted) {
  (void)accepted;
  return true;
}

void CTCPServer::RemoveConnection(CTCPConnection* connection) {
  CCritSecLock guard(m_connectionLock);
  // A pointer not in the list is ignored. This covers one already taken off by Reap, or one
  // deleted before Add when a stop arrived.
  const int64_t i = m_connections.IndexOf(connection);
  if (i >= 0) m_connections.RemoveAt(static_cast<uint32_t>(i));
}

uint32_t CTCPServer::GetConnectionCount() {
  CCritSecLock guard(m_connectionLock);
  return m_connections.GetCount();
}

void CTCPServer::Reap() {
  std::vector<CTCPConnection*> dead;
  {
    CCritSecLock guard(m_connectionLock);
    // Walking from the end keeps the indices still to be visited valid while RemoveAt removes
    // items.
    for (uint32_t i = m_connections.GetCount(); i-- > 0;) {
      CTCPConnection* c = m_connections[i];
      if (c->IsFinished()) {
        dead.push_back(c);
        m_connections.RemoveAt(i);
      }
    }
  }
  // These are deleted outside the lock. Their destructors join the thread and call
  // RemoveConnection, which finds nothing because the pointers were already taken off.
  for (CTCPConnection* c : dead) delete c;
}

bool CTCPServer::PauseAfterFailure() {
  // An accept that keeps failing (no descriptors left, say) must not spin; a stop ends the
  // pause at once.
  std::unique_lock<std::mutex> guard(m_stopLock);
  // True when the full 100 ms passed without a stop, false when a stop ended the wait early.
  return !m_stopCv.wait_for(guard, std::chrono::milliseconds(100),
                            [this] { return m_stop.load(); });
}

uint32_t CTCPServer::ThreadEntry() {
  while (!IsStopRequested()) {
    CSocket* accepted = nullptr;
    // A failed accept may come from the socket a stop closed; the loop condition then ends the
    // loop. Otherwise it pauses before retrying.
    if (!m_socket.Accept(&accepted)) {
      Reap();
      if (!IsStopRequested()) PauseAfterFailure();
      continue;
    }
    Reap();
    // The accepted socket is owned here until CreateConnection succeeds, so every refusal deletes
    // it.
    if (IsStopRequested() || !AcceptClient(accepted)) {
      delete accepted;
      continue;
    }
    CTCPConnection* connection = CreateConnection(accepted);
    if (!connection) {
      delete accepted;
      continue;
    }
    // The stop check and the Add run under the lock that StopConnections takes. A connection is
    // therefore either listed before StopConnections walks the list, and gets stopped, or refused
    // here.
    CCritSecLock guard(m_connectionLock);
    if (m_stop.load()) {
      delete connection;
      continue;
    }
    m_connections.Add(connection);
    if (!connection->StartConnection()) {
      LogError("Rejected new client connection !");
      delete connection;  // leaves the list again
    }
  }
  return 0;
}

// ---- CTCPConnection

CTCPConnection::CTCPConnection(CTCPServer* server, CSocket* accepted)
    : CThread(eSTACK_128K), m_server(server), m_socket(accepted) {}

CTCPConnection::~CTCPConnection() {
  // Joining first ensures the callbacks have returned before the socket is deleted and the
  // server's list changes.
  StopAndWait();
  if (m_server) m_server->RemoveConnection(this);
  delete m_socket;
}

uint32_t CTCPConnection::RequestStop() {
  const uint32_t previous = CThread::RequestStop();
  // Closing after the flag is set unblocks a receive inside ReadCb, so the thread loop can end.
  CloseSocket();
  return previous;
}

bool CTCPConnection::IsStopRequested() const {
  return CThread::IsStopRequested() || !m_socket || !m_socket->IsValid();
}

bool CTCPConnection::StartConnection() {
  if (Start(ePRIO_NORMAL) != kStartOk) return false;
  // A thread that already finished still counts as started; false only when it is neither running
  // nor finished.
  return IsRunning() || IsFinished();
}

void CTCPConnection::CloseSocket() {
  if (m_socket) m_socket->Close();
}

bool CTCPConnection::Send(const CBufferBase<unsigned char>& buffer) {
  if (!m_socket || !m_socket->IsValid()) return false;
  return m_socket->Send(buffer);
}

uint32_t CTCPConnection::ThreadEntry() {
  ConnectCb();
  while (!IsStopRequested()) {
    // Either ReadCb failing or a closed socket ends the loop, and DisconnectCb runs in both cases.
    if (!ReadCb()) {
      CloseSocket();
      break;
    }
  }
  DisconnectCb();
  return 0;
}

// ---- CTCPConnectionText

namespace {
constexpr uint32_t kTextChunk = 512;
}

CTCPConnectionText::CTCPConnectionText(CTCPServer* server, CSocket* accepted, uint8_t endByte1,
                                       uint8_t endByte2, bool stripEndBytes)
    : CTCPConnection(server, accepted),
      m_endByte1(endByte1),
      m_endByte2(endByte2),
      m_strip(stripEndBytes) {}

bool CTCPConnectionText::SendText(const char* text) {
  CSocket* s = GetSocket();
  if (!s || !s->IsValid()) return false;
  CBufferBase<unsigned char> buffer;
  buffer.Append(text, -1);
  if (buffer.GetCount() == 0) return true;
  return s->Send(buffer);
}

void CTCPConnectionText::Deliver(bool withEndByte, uint8_t endByte) {
  // An over-long line has reached its end: it is logged and reported with its byte count, LineCb
  // is not called, and the splitter is reset for the next line.
  if (m_dropping) {
    LogError("CTCPConnectionText: line of %llu bytes dropped (limit %u)",
             static_cast<unsigned long long>(m_droppedBytes), kMaxLineBytes);
    LineDroppedCb(m_droppedBytes);
    m_dropping = false;
    m_droppedBytes = 0;
    m_line.clear();
    return;
  }
  if (withEndByte && !m_strip) m_line.push_back(static_cast<char>(endByte));
  std::string line;
  // The swap hands the completed line to LineCb and leaves m_line empty without copying.
  line.swap(m_line);
  LineCb(line);
}

void CTCPConnectionText::ProcessBytes(const unsigned char* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t b = data[i];
    if (b != m_endByte1 && b != m_endByte2) {
      if (m_dropping) {
        ++m_droppedBytes;
      } else if (m_line.size() >= kMaxLineBytes) {
        m_dropping = true;
        m_droppedBytes = m_line.size() + 1;
        m_line.clear();
        m_line.shrink_to_fit();
      } else {
        m_line.push_back(static_cast<char>(b));
      }
      m_lastWasEnd1 = false;
      continue;
    }
    // End byte 2 right after end byte 1 completes the pair that ended the line already.
    if (!(b == m_endByte2 && m_lastWasEnd1)) Deliver(true, b);
    // With end bytes '\r' and '\n' and stripping on, "ab\r\n" delivers "ab" at '\r' and skips the
    // '\n', while a lone "\n" delivers an empty line.
    m_lastWasEnd1 = b == m_endByte1;
  }
}

bool CTCPConnectionText::ReadCb() {
  CSocket* s = GetSocket();
  // A missing socket is handled like a closed connection.
  const int n = s ? s->Recv(m_receive, kTextChunk) : -1;
  if (n <= 0) {
    // At end of stream or on a receive error, a partial line without its end byte is still
    // delivered, or reported as dropped, before the socket closes.
    if (!m_line.empty() || m_dropping) Deliver(false, 0);
    CloseSocket();
    return false;
  }
  ProcessBytes(m_receive.GetData(), static_cast<uint32_t>(n));
  return true;
}
