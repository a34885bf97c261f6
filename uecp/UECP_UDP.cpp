#include "uecp/UECP_UDP.h"

#include <memory>
#include <vector>

#include "uecp/RDSPortConfig.h"
#include "zklib/Log.h"

// ---- Connection ----

CUECP_UDPConn::CUECP_UDPConn(CUECP_UDP* port)
    : CUECP_PortConn(port, CThread::eSTACK_128K), m_udpPort(port) {}

CUECP_UDPConn::~CUECP_UDPConn() {
  StopAndWait();
  LogInfo("Closing UDP Connection from %s:%d\n", m_peer.GetAddressText().c_str(), m_peer.GetPort());
}

bool CUECP_UDPConn::WriteRaw(const unsigned char* data, uint32_t length) {
  return m_udpPort->SendTo(data, length, m_peer);
}

// ---- Port ----

CUECP_UDP::CUECP_UDP(CRDSPortConfig* config, CUECP_Decoder* decoder)
    : CUECP_Port(config, decoder, CThread::eSTACK_128K) {
  config->SetKind(CRDSPortConfig::kKindUDP);
}

CUECP_UDP::~CUECP_UDP() { StopAndWait(); }

bool CUECP_UDP::Start() {
  if (IsRunning()) return true;
  Wait();  // closes a socket of an earlier run and drops its peers
  m_local = GetConfig()->GetAddress();
  m_socket.SetEndpoint(&m_local);
  m_socket.SetProtocol(&m_protocol);
  m_reportSocketErrors = true;
  if (!CUECP_Port::Start()) {
    m_socket.Close();
    return false;
  }
  return true;
}

void CUECP_UDP::Wait() {
  CUECP_Port::Wait();
  m_socket.Close();
}

CUECP_PortConn* CUECP_UDP::CreateConnection() {
  auto* connection = new CUECP_UDPConn(this);
  PrepareConnection(connection);
  return connection;
}

bool CUECP_UDP::SendTo(const unsigned char* data, uint32_t length, const CIPbase& peer) {
  CCritSecLock lock(m_sendLock);
  m_sendBuffer.Clear();
  if (!m_sendBuffer.CopyFrom(data, length, 0)) return false;
  return m_socket.SendTo(m_sendBuffer, peer);
}

void CUECP_UDP::PurgeIdle() {
  std::vector<CUECP_PortConn*> idle;
  {
    CCritSecLock lock(GetListLock());
    for (CUECP_PortConn* c = GetFirstConnection(); c != nullptr; c = c->GetNext()) {
      if (!c->CheckIdle()) idle.push_back(c);
    }
    for (CUECP_PortConn* c : idle) RemoveConnection(c);
  }
  DeleteConnections(idle);
}

void CUECP_UDP::Dispatch(const CBufferBase<unsigned char>& datagram, const CIPv4& source) {
  CUECP_PortConn* target = nullptr;
  std::vector<CUECP_PortConn*> idle;
  {
    CCritSecLock lock(GetListLock());
    for (CUECP_PortConn* c = GetFirstConnection(); c != nullptr; c = c->GetNext()) {
      auto* udp = static_cast<CUECP_UDPConn*>(c);
      if (udp->GetPeer().Matches(source)) {
        target = c;
        break;
      }
      // A peer passed on the way that began a new whole minute of silence is dropped.
      if (!c->CheckIdle()) idle.push_back(c);
    }
    for (CUECP_PortConn* c : idle) RemoveConnection(c);
  }
  DeleteConnections(idle);

  if (target == nullptr) {
    LogInfo("New UDP connection from %s:%d\n", source.GetAddressText().c_str(), source.GetPort());
    auto* connection = static_cast<CUECP_UDPConn*>(CreateConnection());
    connection->GetPeer() = source;
    connection->Reset();
    if (!AddConnection(connection)) {
      // The peer learns why its datagram is dropped.
      connection->Reply(kAckNotAcceptable, "Max connections reached", -1, true);
      delete connection;
      return;
    }
    target = connection;
  }
  // Fed without the list lock: the element handlers may need the lists of every port. Only
  // this thread deletes connections while the port runs, so the target stays valid.
  target->ReceiveBuffer(datagram.GetData(), datagram.GetCount());
}

uint32_t CUECP_UDP::ThreadEntry() {
  std::unique_ptr<CIPbase> source(m_local.Clone());
  CBufferBase<unsigned char> datagram;
  m_reportSocketErrors = true;
  while (!IsStopRequested()) {
    if (!m_socket.IsValid()) {
      if (!OpenSocket(m_socket, "CUECP_UDP", false)) {
        SleepUnlessStopped(kSocketRetryMs);
        CheckTimeouts();
        PurgeIdle();
        continue;
      }
      // Port 0 lets the system pick one: that one is where our own datagrams come from.
      if (m_local.GetPort() == 0) m_local.SetPort(m_socket.GetBoundPort());
      LogNotice("Starting UDP Server listening at %s:%d\n", m_local.GetAddressText().c_str(),
                m_local.GetPort());
    }
    // Sleeps until a datagram comes, a stop wakes it, or a peer's idle minute is due: one
    // wait and one receive per datagram.
    const int ready = m_socket.WaitReadable(NextWaitMs(), &GetWakeEvent());
    if (ready < 0) {
      if (!IsStopRequested()) m_socket.Close();  // made again on the next round
      continue;
    }
    if (ready == 2) ClearWake();
    CIPv4 peer;
    // Our own datagrams (a socket bound to the address it sends to) are not answered.
    if (ready == 1 && m_socket.RecvFrom(datagram, source.get(), false) > 0 && !source->Matches(m_local) &&
        peer.CopyFrom(*source)) {
      Dispatch(datagram, peer);
    }
    // Also under steady traffic, not only when the socket is quiet.
    CheckTimeouts();
    PurgeIdle();
  }
  return 0;
}
