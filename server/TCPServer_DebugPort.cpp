/*
 * Fans 16-byte group frames out to every connected debug client without letting a slow client hold
 * up the caller. The server keeps a list of its connections under a recursive lock. Each
 * connection adds itself in its constructor and removes itself in its destructor, unless the
 * server destructor has already cleared its back pointer. SendFrame only appends the frame to each
 * connection's bounded byte queue; a per-connection writer thread drains that queue to the socket,
 * and the reading thread discards what the client sends until the stream ends. The stop and drop
 * flags, shared by the queueing, writing and reading paths, are kept under each connection's queue
 * mutex.
 */
#include "server/TCPServer_DebugPort.h"

#include <algorithm>

#include "zklib/Log.h"
#include "zklib/platform/PlatformSocket.h"

namespace {

// Frames handed to the socket in one send by the writer.
constexpr size_t kFramesPerSend = 256;

// Writes most significant byte first: 0x0A0B0C0D becomes 0A 0B 0C 0D.
void PutU32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

void PutU16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

}  // namespace

// ---- CTCPServer_DebugPort

CTCPServer_DebugPort::CTCPServer_DebugPort() = default;

CTCPServer_DebugPort::~CTCPServer_DebugPort() {
  Wait();
  // The base destructor deletes the remaining connections after this part is gone: they must
  // not come back to this list then.
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  // With the back pointer nulled, each connection's destructor takes null from its exchange and
  // skips Unregister on a list that no longer exists.
  for (CTCPConnection_DebugPort* c : m_list) c->m_debugServer.store(nullptr);
  m_list.clear();
}

CTCPConnection* CTCPServer_DebugPort::CreateConnection(CSocket* accepted) {
  return new CTCPConnection_DebugPort(this, accepted);
}

// For example, serial 0x0A0B0C0D fills bytes 4..7 as 0A 0B 0C 0D, and group[1] = 0x1234 fills
// bytes 10..11 as 12 34.
void CTCPServer_DebugPort::BuildFrame(uint32_t timeMs, uint32_t serial, const uint16_t group[4],
                                      uint8_t frame[kFrameBytes]) {
  PutU32(frame, timeMs);
  PutU32(frame + 4, serial);
  for (int i = 0; i < 4; ++i) PutU16(frame + 8 + 2 * i, group[i]);
}

// QueueFrame only copies under the connection's own mutex and never touches the socket, so holding
// the list lock here cannot stall on a client. A refused or dropped connection's false result is
// ignored.
void CTCPServer_DebugPort::SendFrame(const uint8_t frame[kFrameBytes]) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  for (CTCPConnection_DebugPort* c : m_list) c->QueueFrame(frame);
}

bool CTCPServer_DebugPort::SendFrame(const CBufferBase<unsigned char>& frame) {
  if (frame.GetCount() != kFrameBytes) {
    LogError("CTCPServer_DebugPort::SendFrame bad frame size %u", frame.GetCount());
    return false;
  }
  SendFrame(frame.GetData());
  return true;
}

uint32_t CTCPServer_DebugPort::GetDebugConnectionCount() {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  uint32_t count = 0;
  for (CTCPConnection_DebugPort* c : m_list) count += c->IsLive() ? 1 : 0;
  return count;
}

// Skips entries that are not live, matching GetDebugConnectionCount. With [live A, dropped B, live
// C], index 1 skips A (index becomes 0), skips B and returns C.
CTCPConnection_DebugPort* CTCPServer_DebugPort::GetDebugConnection(uint32_t index) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  for (CTCPConnection_DebugPort* c : m_list) {
    if (!c->IsLive()) continue;
    if (index == 0) return c;
    --index;
  }
  return nullptr;
}

// The mutex is recursive so the holder can still call the count and lookup methods, which lock
// again on the same thread.
std::unique_lock<std::recursive_mutex> CTCPServer_DebugPort::LockDebugConnections() {
  return std::unique_lock<std::recursive_mutex>(m_listLock);
}

void CTCPServer_DebugPort::Register(CTCPConnection_DebugPort* connection) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  m_list.push_back(connection);
}

void CTCPServer_DebugPort::Unregister(CTCPConnection_DebugPort* connection) {
  std::lock_guard<std::recursive_mutex> guard(m_listLock);
  m_list.erase(std::remove(m_list.begin(), m_list.end(), connection), m_list.end());
}

// ---- CTCPConnection_DebugPort

// Sends the queued frames, so that a client's slow socket blocks this thread and never the
// thread that hands frames over.
class CTCPConnection_DebugPort::CWriter : public CThread {
 public:
  // The owner must outlive this thread; the connection destructor waits for the writer before its
  // members go.
  explicit CWriter(CTCPConnection_DebugPort* owner) : CThread(eSTACK_DEFAULT), m_owner(owner) {}
  ~CWriter() override { StopAndWait(); }

 protected:
  uint32_t ThreadEntry() override {
    m_owner->WriterLoop();
    return 0;
  }

 private:
  CTCPConnection_DebugPort* m_owner;
};

CTCPConnection_DebugPort::CTCPConnection_DebugPort(CTCPServer_DebugPort* server, CSocket* accepted)
    : CTCPConnection(server, accepted), m_debugServer(server) {
  // From here on SendFrame reaches this connection, even before StartConnection runs, so frames
  // may pile up in the queue until the writer starts.
  if (server) server->Register(this);
}

CTCPConnection_DebugPort::~CTCPConnection_DebugPort() {
  // exchange hands the pointer out once, so Unregister runs at most once. Stopping follows so the
  // writer's wait returns before the writer is joined.
  if (CTCPServer_DebugPort* server = m_debugServer.exchange(nullptr)) server->Unregister(this);
  RequestStop();
  StopAndWait();
  if (m_writer) m_writer->Wait();
}

bool CTCPConnection_DebugPort::StartConnection() {
  m_writer = std::make_unique<CWriter>(this);
  // The writer is started first; if it fails, false is returned and the reading thread is never
  // started.
  if (m_writer->Start(ePRIO_NORMAL) != kStartOk) return false;
  return CTCPConnection::StartConnection();
}

uint32_t CTCPConnection_DebugPort::RequestStop() {
  {
    std::lock_guard<std::mutex> guard(m_queueLock);
    // Set under the lock before notifying, so the writer cannot check its predicate, miss the
    // change and then sleep.
    m_stopWriter = true;
  }
  m_queueCv.notify_all();
  return CTCPConnection::RequestStop();
}

bool CTCPConnection_DebugPort::IsLive() {
  std::lock_guard<std::mutex> guard(m_queueLock);
  return !m_stopWriter && !m_dropped;
}

bool CTCPConnection_DebugPort::QueueFrame(const uint8_t* frame) {
  {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_stopWriter || m_dropped) return false;
    // The limit is 4096 × 16 = 65536 bytes. Since only whole frames are added, the queue size
    // stays a multiple of 16.
    if (m_queue.size() < kMaxQueuedFrames * CTCPServer_DebugPort::kFrameBytes) {
      // Only an empty queue can have the writer waiting.
      const bool wake = m_queue.empty();
      m_queue.insert(m_queue.end(), frame, frame + CTCPServer_DebugPort::kFrameBytes);
      if (wake) m_queueCv.notify_one();
      return true;
    }
    // Sending part of a frame would put the client out of step for good: it goes instead.
    m_dropped = true;
    m_stopWriter = true;
  }
  m_queueCv.notify_all();
  LogWarning("Debug port client does not read: connection dropped");
  if (CSocket* socket = GetSocket()) {
    socket->SetReportErrors(false);
    // Wakes the writer blocked in its send and the reader; neither waits for the other.
    socket->Shutdown(zkplat::kShutBoth);
  }
  return false;
}

// Each pass takes at most 256 × 16 = 4096 bytes, copied under the lock and sent outside it, so
// queueing never waits on the socket. A 5000-byte queue goes out as 4096 then 904, always in whole
// frames.
void CTCPConnection_DebugPort::WriterLoop() {
  CBufferBase<unsigned char> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_queueLock);
      m_queueCv.wait(guard, [this] { return m_stopWriter || !m_queue.empty(); });
      // Stop is checked before data, so frames still queued after a stop or drop are never sent.
      if (m_stopWriter) return;
      const size_t n = std::min(m_queue.size(), kFramesPerSend * CTCPServer_DebugPort::kFrameBytes);
      batch.Clear();
      if (!batch.Realloc(static_cast<uint32_t>(n)) || !batch.SetCount(static_cast<uint32_t>(n)))
        return;
      std::copy(m_queue.begin(), m_queue.begin() + static_cast<long>(n), batch.GetData());
      m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<long>(n));
    }
    if (!Send(batch)) {
      std::lock_guard<std::mutex> guard(m_queueLock);
      // After a failed send, IsLive turns false and QueueFrame refuses further frames.
      m_stopWriter = true;
      return;
    }
  }
}

bool CTCPConnection_DebugPort::ReadCb() {
  // Any byte received is discarded and reading goes on; only an ended or failed read falls
  // through.
  if (GetSocket() && GetSocket()->Recv(m_readBuffer, 1) > 0) return true;
  bool quiet;
  {
    std::lock_guard<std::mutex> guard(m_queueLock);
    quiet = m_dropped;
    m_stopWriter = true;
  }
  m_queueCv.notify_all();
  // A dropped client was already logged by QueueFrame, and a requested stop is expected, so
  // neither logs here.
  if (!quiet && !CThread::IsStopRequested())
    LogError("CTCPConnection_DebugPort::ReadCb failed read");
  CloseSocket();
  return false;
}
