#include "zklib/ServerPipe.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zklib/Log.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformLocalSocket.h"
#include "zklib/platform/PlatformProcess.h"

namespace {

constexpr unsigned kSocketMode = 0660;

// A client that goes away shows as one of these; nothing worth a log line.
bool IsClientGone(int error) { return zkplat::lsock::IsPeerGone(error); }

uint32_t ReadU32LE(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32LE(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// --- PipeInstance -----------------------------------------------------------------------------

void PipeInstance::Close() {
  int fd = m_fd.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) zkplat::lsock::Close(fd);
}

std::string PipeInstance::DescribeClient() const {
  int pid = 0;
  uint32_t uid = 0;
  std::string user;
  const int fd = GetHandle();
  if (fd < 0 || !zkplat::lsock::PeerCredentials(fd, &pid, &uid, &user)) return "unknown client";
  return "process " + std::to_string(pid) + ", user " + (user.empty() ? "?" : user) + " (" +
         std::to_string(uid) + ")";
}

// --- CServerPipeConnection --------------------------------------------------------------------

namespace {
std::atomic<uint32_t> g_liveConnections{0};
}  // namespace

uint32_t CServerPipeConnection::GetLiveCount() { return g_liveConnections.load(); }

CServerPipeConnection::CServerPipeConnection(PipeInstance* instance)
    : CThread(eSTACK_128K), m_instance(instance), m_stopEvent(zkplat::lsock::EventCreate()) {
  g_liveConnections.fetch_add(1);
  if (m_stopEvent < 0)
    LogSystemError(0, "CServerPipeConnection %s", "cannot create its stop event");
}

CServerPipeConnection::~CServerPipeConnection() {
  StopAndWait();
  zkplat::lsock::EventClose(m_stopEvent);
  delete m_instance;
  g_liveConnections.fetch_sub(1);
}

uint32_t CServerPipeConnection::RequestStop() {
  uint32_t previous = CThread::RequestStop();
  if (m_stopEvent >= 0) zkplat::lsock::EventSet(m_stopEvent);
  return previous;
}

void CServerPipeConnection::SetClosing() { m_closing.store(true, std::memory_order_release); }

void CServerPipeConnection::AddRef() {
  CCritSecLock g(m_refLock);
  ++m_refCount;
}

void CServerPipeConnection::Release() {
  bool last;
  {
    CCritSecLock g(m_refLock);
    if (m_refCount == 0) {
      LogError("CServerPipeConnection::Release on a released connection");
      return;
    }
    last = --m_refCount == 0;
  }
  if (last) delete this;
}

uint32_t CServerPipeConnection::GetRefCount() {
  CCritSecLock g(m_refLock);
  return m_refCount;
}

void CServerPipeConnection::SetValue64(uint64_t value) {
  CCritSecLock g(m_writeLock);
  m_value64 = value;
}

uint64_t CServerPipeConnection::GetValue64() {
  CCritSecLock g(m_writeLock);
  return m_value64;
}

void CServerPipeConnection::SetValue32(uint32_t value) {
  CCritSecLock g(m_writeLock);
  m_value32 = value;
}

uint32_t CServerPipeConnection::GetValue32() {
  CCritSecLock g(m_writeLock);
  return m_value32;
}

uint32_t CServerPipeConnection::ThreadEntry() {
  if (!m_instance || !m_instance->IsValid()) {
    LogError("CServerPipeConnection No pipe");
    LogError("CServerPipeConnection Pipe Not Initialize");
    ClosedCb(this);
    return static_cast<uint32_t>(-1);
  }
  while (!IsStopRequested() && WaitForRead()) {
  }
  // The client sees the end now, not when the last holder of this connection lets go; what was
  // already sent stays readable before it.
  zkplat::lsock::Shutdown(m_instance->GetHandle());
  ClosedCb(this);
  return 0;
}

int CServerPipeConnection::WaitReadable(int timeoutMs) {
  const int fds[2] = {m_instance->GetHandle(), m_stopEvent};
  int r = zkplat::lsock::WaitAny(fds, nullptr, m_stopEvent >= 0 ? 2 : 1, timeoutMs);
  if (r == 0) return 1;
  if (r == 1) return 0;
  return r;  // -1 time-out, -2 error
}

bool CServerPipeConnection::WaitForRead() {
  const int fd = m_instance->GetHandle();
  // Room for more than the length word, so that a record of any other size shows as such.
  unsigned char head[kPieceBytes];
  if (WaitReadable(-1) != 1) return false;
  bool truncated = false;
  long n = zkplat::lsock::Receive(fd, head, sizeof head, &truncated);
  if (n < 0) {
    int e = zkplat::LastError();
    if (e == EAGAIN || e == EWOULDBLOCK) return true;  // woken without data
    if (!IsClientGone(e))
      LogError("\tCServerPipeConnection::WaitForRead ReadFile error: %s",
               zkplat::ErrorText(e).c_str());
    return false;
  }
  if (n == 0) return false;  // the client closed its end
  if (n != 4 || truncated) {
    LogError("CServerPipeConnection::WaitForRead failed read data size");
    return false;
  }
  const uint32_t length = ReadU32LE(head);
  if (length > kMaxMessageBytes) {
    LogError("CServerPipeConnection::WaitForRead message of %u bytes refused (limit %u)", length,
             kMaxMessageBytes);
    return false;
  }
  CBufferBase<unsigned char> body;
  if (length == 0) {
    DataCb(this, body);
    return true;
  }
  if (!body.SetCount(length)) return false;
  uint32_t got = 0;
  while (got < length) {
    // The stop event is watched here too, and a client that stalls mid-message is given up on,
    // so nobody can hold up the stop by sending a length alone.
    int ready = WaitReadable(m_bodyTimeoutMs);
    if (ready == 0) return false;
    if (ready < 0) {
      if (ready == -1)
        LogError("CServerPipeConnection::ReadFile failed: message body not received in %d ms",
                 m_bodyTimeoutMs);
      else
        LogError("CServerPipeConnection::ReadFile failed: %s",
                 zkplat::ErrorText(zkplat::LastError()).c_str());
      return false;
    }
    n = zkplat::lsock::Receive(fd, body.GetData() + got, length - got, &truncated);
    if (n < 0) {
      int e = zkplat::LastError();
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      if (!IsClientGone(e))
        LogError("CServerPipeConnection::ReadFile failed: %s", zkplat::ErrorText(e).c_str());
      return false;
    }
    if (n == 0) return false;  // the client went away mid-message
    if (truncated) {
      LogError("CServerPipeConnection::ReadFile failed: record runs past the message length");
      return false;
    }
    got += static_cast<uint32_t>(n);
  }
  DataCb(this, body);
  return true;
}

bool CServerPipeConnection::SendRecord(const unsigned char* data, uint32_t size,
                                       const char* failText) {
  const int fd = m_instance->GetHandle();
  for (;;) {
    bool wouldBlock = false;
    long n = zkplat::lsock::Send(fd, data, size, false, &wouldBlock);
    if (n == static_cast<long>(size)) return true;
    if (n >= 0) {
      // A record socket sends all of a record or nothing.
      LogError("%s: short record", failText);
      return false;
    }
    int e = zkplat::LastError();
    if (!wouldBlock) {
      if (!IsClientGone(e)) LogError("%s: %s", failText, zkplat::ErrorText(e).c_str());
      return false;
    }
    // The client does not read: wait for room, but never at stop and never without limit.
    if (IsClosing() || IsStopRequested()) return false;
    const int fds[2] = {fd, m_stopEvent};
    const bool write[2] = {true, false};
    int r = zkplat::lsock::WaitAny(fds, write, m_stopEvent >= 0 ? 2 : 1, m_writeTimeoutMs);
    if (r == 0) continue;
    if (r == -1) {
      LogError("%s: client not reading for %d ms", failText, m_writeTimeoutMs);
      // Given up: the connection ends, so every later answer owed to this client fails at
      // once instead of waiting the whole time-out again (and holding up the other clients).
      RequestStop();
    }
    return false;
  }
}

bool CServerPipeConnection::SetMessage(const CBufferBase<unsigned char>& message) {
  if (!m_instance || !m_instance->IsValid()) {
    LogError("CServerPipeConnection::SetMessage pipe not initialized");
    return false;
  }
  CCritSecLock g(m_writeLock);
  const uint32_t length = message.GetCount();
  unsigned char head[4];
  PutU32LE(head, length);
  if (!SendRecord(head, 4, "CServerPipeConnection::SetMessage failed write data size"))
    return false;
  uint32_t sent = 0;
  while (sent < length) {
    uint32_t piece = length - sent < kPieceBytes ? length - sent : kPieceBytes;
    if (!SendRecord(message.GetData() + sent, piece,
                    "CServerPipeConnection::SetMessage failed write data"))
      return false;
    sent += piece;
  }
  return true;
}

// --- CServerPipeConnectionList ----------------------------------------------------------------

CServerPipeConnectionList::CServerPipeConnectionList(CServerPipe* owner)
    : CThread(eSTACK_128K), m_owner(owner) {}

CServerPipeConnectionList::~CServerPipeConnectionList() {
  RequestStop();
  Wait();
}

bool CServerPipeConnectionList::Add(CServerPipeConnection* connection) {
  if (!connection) return false;
  CCritSecLock g(m_lock);
  if (!m_connections.Add(connection)) return false;
  // An ending connection wakes the reaper at once.
  connection->SetEndNotify(&m_wake);
  return true;
}

bool CServerPipeConnectionList::AddAndStart(CServerPipeConnection* connection) {
  if (!connection) return false;
  bool listed;
  bool started = false;
  {
    // Under the lock from Add to Start, so that nobody can remove (and join) the connection
    // before its thread exists.
    CCritSecLock g(m_lock);
    listed = Add(connection);
    if (listed) {
      if (m_owner) m_owner->NewConnectionCb(connection);
      started = connection->Start(ePRIO_NORMAL) == kStartOk;
    }
  }
  if (!listed) {
    // Nobody would ever reap it: it must not run, and it goes with its client.
    LogError("CServerPipeConnectionList: no room for a new connection");
    connection->Release();
    return false;
  }
  if (!started) Remove(connection);
  return started;
}

bool CServerPipeConnectionList::Contains(CServerPipeConnection* connection) {
  CCritSecLock g(m_lock);
  return connection && m_connections.IndexOf(connection) >= 0;
}

CServerPipeConnection* CServerPipeConnectionList::GetAt(int index) {
  CCritSecLock g(m_lock);
  if (index < 0 || static_cast<uint32_t>(index) >= m_connections.GetCount()) return nullptr;
  return m_connections[static_cast<uint32_t>(index)];
}

int CServerPipeConnectionList::GetCount() {
  CCritSecLock g(m_lock);
  return static_cast<int>(m_connections.GetCount());
}

bool CServerPipeConnectionList::Take(CServerPipeConnection* connection) {
  {
    CCritSecLock g(m_lock);
    int64_t index = connection ? m_connections.IndexOf(connection) : -1;
    if (index < 0) return false;
    m_connections.RemoveAt(static_cast<uint32_t>(index));
  }
  Unhook(connection);
  return true;
}

void CServerPipeConnectionList::Unhook(CServerPipeConnection* connection) {
  // A connection that outlives its place in the list must not wake a list that may be gone.
  // Never under the list lock: the ending thread holds its own end lock while it waits for the
  // wake-up mutex, which the reaper may hold while it waits for the list lock.
  connection->SetEndNotify(nullptr);
}

void CServerPipeConnectionList::Remove(CServerPipeConnection* connection) {
  {
    CCritSecLock g(m_lock);
    int64_t index = connection ? m_connections.IndexOf(connection) : -1;
    if (index < 0) return;
    if (m_owner) m_owner->DroppedConnectionCb(connection);
    m_connections.RemoveAt(static_cast<uint32_t>(index));
  }
  Unhook(connection);
  // Its thread ends before the list lets go: a thread reading on without the list's reference
  // could hand a message on (taking a new reference) while another holder's last release is
  // already deleting the connection. Outside the lock, as the reaper never waits for it.
  connection->Wait();
  connection->Release();
}

void CServerPipeConnectionList::ReapFinished() {
  CBufferBase<CServerPipeConnection*> reaped;
  {
    CCritSecLock g(m_lock);
    for (uint32_t i = m_connections.GetCount(); i-- > 0;) {
      CServerPipeConnection* c = m_connections[i];
      if (!c->IsFinished()) continue;
      if (m_owner) m_owner->DroppedConnectionCb(c);
      m_connections.RemoveAt(i);
      reaped.Add(c);
    }
  }
  for (CServerPipeConnection* c : reaped) {
    Unhook(c);
    c->Release();
  }
}

bool CServerPipeConnectionList::HasFinished() {
  CCritSecLock g(m_lock);
  for (CServerPipeConnection* c : m_connections)
    if (c->IsFinished()) return true;
  return false;
}

uint32_t CServerPipeConnectionList::ThreadEntry() {
  for (;;) {
    if (IsStopRequested()) return 0;
    {
      // Checked under the condition's mutex: an end or a stop cannot slip in before the wait.
      CMutexLock lock(*m_wake.GetMutex());
      if (!IsStopRequested() && !HasFinished()) m_wake.WaitTimeout(kReapPeriodMs);
    }
    if (IsStopRequested()) return 0;
    ReapFinished();
  }
}

uint32_t CServerPipeConnectionList::RequestStop() {
  {
    CCritSecLock g(m_lock);
    for (CServerPipeConnection* c : m_connections) {
      if (c->IsClosing()) continue;  // told already: a client gets one closing message
      c->SetClosing();
      if (m_owner) m_owner->StoppingCb(c);
      c->RequestStop();
    }
  }
  uint32_t previous = CThread::RequestStop();
  CMutexLock lock(*m_wake.GetMutex());
  m_wake.Broadcast();
  return previous;
}

void CServerPipeConnectionList::Wait() {
  // The reaper first: it may hold the wake-up mutex that an ending connection needs.
  CThread::Wait();
  CBufferBase<CServerPipeConnection*> all;
  {
    CCritSecLock g(m_lock);
    all = m_connections;
    m_connections.Free();
  }
  for (CServerPipeConnection* c : all) {
    c->Wait();
    Unhook(c);
    c->Release();
  }
}

// --- CServerPipe ------------------------------------------------------------------------------

CServerPipe::CServerPipe(const char* name1, const char* name2, const char* name3)
    : CThread(eSTACK_128K),
      m_name1(name1),
      m_name2(name2),
      m_name3(name3),
      m_list(new CServerPipeConnectionList(this)),
      m_stopEvent(zkplat::lsock::EventCreate()) {
  if (m_stopEvent < 0) LogSystemError(0, "CServerPipe %s", "cannot create its stop event");
  m_list->Start(ePRIO_NORMAL);
}

CServerPipe::~CServerPipe() {
  StopAndWait();
  m_list->RequestStop();
  m_list->Wait();
  delete m_list;
  m_list = nullptr;
  if (m_listenFd >= 0) {
    zkplat::lsock::Listener l{m_listenFd, m_listenDev, m_listenIno, m_listenPath};
    zkplat::lsock::CloseListener(&l);
    m_listenFd = -1;
  }
  zkplat::lsock::EventClose(m_stopEvent);
}

std::string CServerPipe::MakePath(const char* name1, const char* name2, const char* name3) {
  std::string dir = zkplat::proc::RuntimeDir(std::string("/run/") + (name1 ? name1 : ""));
  return dir + zkplat::kPathSeparatorText + (name2 ? name2 : "") + zkplat::kPathSeparatorText +
         (name3 ? name3 : "");
}

std::string CServerPipe::GetPath() const { return MakePath(m_name1, m_name2, m_name3); }

uint32_t CServerPipe::RequestStop() {
  uint32_t previous = CThread::RequestStop();
  if (m_stopEvent >= 0) zkplat::lsock::EventSet(m_stopEvent);
  if (m_list) m_list->RequestStop();
  return previous;
}

void CServerPipe::DropConnection(CServerPipeConnection* connection) {
  if (m_list) m_list->Remove(connection);
}

void CServerPipe::RemoveConnection(CServerPipeConnection* connection) {
  if (!m_list || !m_list->Take(connection)) return;
  connection->Wait();
  connection->Release();
}

bool CServerPipe::CreatePipe() {
  if (m_listenFd >= 0) return true;
  zkplat::lsock::Listener l;
  if (!zkplat::lsock::Listen(GetPath(), kSocketMode, &l)) {
    LogError("CServerPipe::WaitForClient CreateNamedPipe failed: %s (%s)",
             zkplat::ErrorText(zkplat::LastError()).c_str(), GetPath().c_str());
    return false;
  }
  m_listenFd = l.fd;
  m_listenDev = l.dev;
  m_listenIno = l.ino;
  m_listenPath = l.path;
  return true;
}

uint32_t CServerPipe::ThreadEntry() {
  if (!m_name1 || !m_name2 || !m_name3) {
    LogError("CServerPipe No pipe name");
    LogError("CServerPipe Pipe Not Initialize");
    return static_cast<uint32_t>(-1);
  }
  while (!IsStopRequested()) {
    if (!WaitForClient() && !IsStopRequested()) {
      // A lasting fault (folder gone, no permission) must not spin.
      const int fds[1] = {m_stopEvent};
      zkplat::lsock::WaitAny(fds, nullptr, 1, kRetryPauseMs);
    }
  }
  return 0;
}

bool CServerPipe::WaitForClient() {
  if (!CreatePipe()) {
    LogError("CServerPipe::WaitForClient CreatePipe failed");
    return false;
  }
  const int fds[2] = {m_listenFd, m_stopEvent};
  int r = zkplat::lsock::WaitAny(fds, nullptr, m_stopEvent >= 0 ? 2 : 1, -1);
  if (r != 0) return false;  // stop event, or a failed wait
  if (IsStopRequested()) return false;
  int fd = zkplat::lsock::Accept(m_listenFd);
  if (fd < 0) {
    int e = zkplat::LastError();
    // The client may have given up between the wake-up and the accept.
    if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR) return true;
    LogError("CServerPipe::ConnectToNewClient ConnectNamedPipe failed: %s",
             zkplat::ErrorText(e).c_str());
    LogError("CServerPipe::WaitForClient ConnectToNewClient failed");
    return false;
  }
  auto* instance = new PipeInstance(fd);
  CServerPipeConnection* connection = CreateConnectionCb.IsSet()
                                          ? CreateConnectionCb(instance)
                                          : new CServerPipeConnection(instance);
  if (!connection) {
    // The owner refused this client; that is no fault of the wait, so no pause either.
    delete instance;
    return true;
  }
  return m_list->AddAndStart(connection);
}

// --- CPipeClient ------------------------------------------------------------------------------

bool CPipeClient::Connect(const char* name1, const char* name2, const char* name3) {
  return ConnectPath(CServerPipe::MakePath(name1, name2, name3));
}

bool CPipeClient::ConnectPath(const std::string& path) {
  Close();
  m_fd = zkplat::lsock::Connect(path);
  return m_fd >= 0;
}

void CPipeClient::Close() {
  zkplat::lsock::Close(m_fd);
  m_fd = -1;
}

bool CPipeClient::SendRecord(const void* data, uint32_t size) {
  if (m_fd < 0) return false;
  return zkplat::lsock::Send(m_fd, data, size, true, nullptr) == static_cast<long>(size);
}

long CPipeClient::ReadRecord(void* data, uint32_t capacity, int timeoutMs) {
  if (m_fd < 0) return -1;
  for (;;) {
    const int fds[1] = {m_fd};
    if (zkplat::lsock::WaitAny(fds, nullptr, 1, timeoutMs) != 0) return -1;
    bool truncated = false;
    long n = zkplat::lsock::Receive(m_fd, data, capacity, &truncated);
    if (n < 0) {
      int e = zkplat::LastError();
      if (e == EAGAIN || e == EWOULDBLOCK) continue;
      return IsClientGone(e) ? 0 : -1;
    }
    if (truncated) return -1;
    return n;
  }
}

bool CPipeClient::SendMessage(const CBufferBase<unsigned char>& message) {
  unsigned char head[4];
  PutU32LE(head, message.GetCount());
  if (!SendRecord(head, 4)) return false;
  const uint32_t pieceBytes = CServerPipeConnection::kPieceBytes;
  for (uint32_t sent = 0; sent < message.GetCount(); sent += pieceBytes) {
    uint32_t piece =
        message.GetCount() - sent < pieceBytes ? message.GetCount() - sent : pieceBytes;
    if (!SendRecord(message.GetData() + sent, piece)) return false;
  }
  return true;
}

int CPipeClient::ReadMessage(CBufferBase<unsigned char>& out, int timeoutMs) {
  unsigned char head[CServerPipeConnection::kPieceBytes];
  long n = ReadRecord(head, sizeof head, timeoutMs);
  if (n <= 0) return n == 0 ? 0 : -1;
  if (n != 4) return -1;
  const uint32_t length = ReadU32LE(head);
  if (length > CServerPipeConnection::kMaxMessageBytes) return -1;
  out.Clear();
  if (!out.SetCount(length)) return -1;
  uint32_t got = 0;
  while (got < length) {
    n = ReadRecord(out.GetData() + got, length - got, timeoutMs);
    if (n <= 0) return -1;
    got += static_cast<uint32_t>(n);
  }
  return 1;
}
