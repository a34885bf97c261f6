#include "uecp/UECP_TCP.h"

#include <vector>

#include "uecp/RDSPortConfig.h"
#include "zklib/Log.h"

// ---- Connection ----

CUECP_TCPConn::CUECP_TCPConn(CUECP_TCP* port, CSocket* client)
    : CUECP_PortConn(port, CThread::eSTACK_128K), m_tcpPort(port), m_client(client) {
  if (m_client != nullptr && m_client->GetEndpoint() != nullptr) {
    m_address.CopyFrom(*m_client->GetEndpoint());
    LogInfo("New TCP connection from %s:%d\n", m_address.GetAddressText().c_str(),
            m_address.GetPort());
  }
  m_receiveBuffer.Realloc(kReceiveBytes);
}

CUECP_TCPConn::~CUECP_TCPConn() {
  StopAndWait();
  if (m_client != nullptr) {
    LogInfo("Closing TCP Connection from %s:%d\n", m_address.GetAddressText().c_str(),
            m_address.GetPort());
    m_client->Close();
    delete m_client;
  }
}

bool CUECP_TCPConn::WriteRaw(const unsigned char* data, uint32_t length) {
  if (m_client == nullptr) return false;
  CCritSecLock lock(m_sendLock);
  m_sendBuffer.Clear();
  if (!m_sendBuffer.CopyFrom(data, length, 0)) return false;
  return m_client->Send(m_sendBuffer);
}

uint32_t CUECP_TCPConn::RequestStop() {
  const uint32_t previous = CUECP_PortConn::RequestStop();
  if (m_client != nullptr) m_client->Close();
  return previous;
}

bool CUECP_TCPConn::IsStopRequested() const {
  return CUECP_PortConn::IsStopRequested() || !IsConnected();
}

bool CUECP_TCPConn::IsConnected() const { return m_client != nullptr && m_client->IsValid(); }

uint32_t CUECP_TCPConn::ThreadEntry() {
  const std::string address = m_address.GetAddressText();
  const int port = m_address.GetPort();
  while (!IsStopRequested()) {
    // Sleeps until bytes come, the client goes, a stop closes the socket, or the next idle
    // minute begins: one wait and one receive per arrival.
    const int ready = m_client->WaitReadable(GetIdleWaitMs(CUECP_Port::kPollMs), nullptr);
    if (ready == 0) {
      if (!CheckIdle()) LogDebug("# CUECP_TCP %s:%d Timeout !", address.c_str(), port);
      continue;
    }
    const int n = ready > 0 ? m_client->Recv(m_receiveBuffer, kReceiveBytes) : -1;
    if (n > 0) {
      LogDebug("# CUECP_TCP received %d bytes from %s:%d\n", n, address.c_str(), port);
      ReceiveBuffer(m_receiveBuffer.GetData(), static_cast<uint32_t>(n));
    } else {
      // The client has gone (or the socket failed): the port purges this connection.
      LogDebug("# CUECP_TCP %s:%d Recv error !", address.c_str(), port);
      m_client->Close();
    }
  }
  // The client has gone: the port thread unlinks and joins this connection now rather than
  // at its next deadline.
  if (!CUECP_PortConn::IsStopRequested() && m_tcpPort != nullptr) m_tcpPort->WakeThread();
  LogDebug("UECP TCP exiting...");
  return 0;
}

// ---- Port ----

CUECP_TCP::CUECP_TCP(CRDSPortConfig* config, CUECP_Decoder* decoder)
    : CUECP_Port(config, decoder, CThread::eSTACK_128K) {
  config->SetKind(CRDSPortConfig::kKindTCP);
}

CUECP_TCP::~CUECP_TCP() { StopAndWait(); }

bool CUECP_TCP::Start() {
  if (IsRunning()) return true;
  Wait();  // closes a listener of an earlier run and drops its clients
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

void CUECP_TCP::Wait() {
  CUECP_Port::Wait();
  m_socket.Close();
}

CUECP_PortConn* CUECP_TCP::CreateConnection() { return CreateSocketConnection(nullptr); }

CUECP_PortConn* CUECP_TCP::CreateSocketConnection(CSocket* client) {
  auto* connection = new CUECP_TCPConn(this, client);
  PrepareConnection(connection);
  return connection;
}

void CUECP_TCP::PurgeConnections() {
  std::vector<CUECP_PortConn*> gone;
  {
    CCritSecLock lock(GetListLock());
    for (CUECP_PortConn* c = GetFirstConnection(); c != nullptr; c = c->GetNext()) {
      c->CheckIdle();
      auto* tcp = static_cast<CUECP_TCPConn*>(c);
      if (!tcp->IsConnected()) gone.push_back(c);
    }
    for (CUECP_PortConn* c : gone) RemoveConnection(c);
  }
  // Joined without the list lock: a connection thread may be in a handler that needs it.
  DeleteConnections(gone);
}

void CUECP_TCP::HandleClient(CSocket* client) {
  CUECP_PortConn* connection = CreateSocketConnection(client);
  if (connection == nullptr) return;
  // Clients that have left must not count against the limit.
  PurgeConnections();
  if (AddConnection(connection)) {
    if (!connection->Start()) {
      LogError("Port %s: can not start the client's thread", GetDescription().c_str());
      RemoveConnection(connection);
      delete connection;
    }
    return;
  }
  // The client learns why before it is closed.
  connection->Reply(kAckNotAcceptable, "Max connections reached", -1, true);
  delete connection;
}

uint32_t CUECP_TCP::ThreadEntry() {
  LogDebug("UECP TCP start");
  m_reportSocketErrors = true;
  bool announceWait = true;
  while (!IsStopRequested()) {
    if (!m_socket.IsValid()) {
      if (!OpenSocket(m_socket, "CUECP_TCP", true)) {
        SleepUnlessStopped(kSocketRetryMs);
        CheckTimeouts();
        PurgeConnections();
        continue;
      }
      // The bound port: the configured one, or the one the system picked for port 0.
      LogNotice("Starting TCP Server listening at %s:%d\n", m_local.GetAddressText().c_str(),
                m_socket.GetBoundPort());
      announceWait = true;
    }
    if (announceWait) LogWaitingConnection();
    announceWait = false;
    const int ready = m_socket.WaitReadable(NextWaitMs(), &GetWakeEvent());
    if (ready == 1) {
      CSocket* client = nullptr;
      if (m_socket.Accept(&client) && client != nullptr) HandleClient(client);
      announceWait = true;
    } else if (ready == 2) {
      ClearWake();  // a stop (seen by the loop) or a connection that ended (purged below)
    } else if (ready < 0 && !IsStopRequested()) {
      m_socket.Close();  // made again on the next round
    }
    CheckTimeouts();
    PurgeConnections();
  }
  LogDebug("UECP TCP exiting...");
  return 0;
}
