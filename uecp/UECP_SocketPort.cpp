/*
 * Starts the network ports and opens their socket. Start points the socket at a copy of the
 * configured address and starts the port thread. The thread calls OpenSocket to create, bind and
 * optionally listen. Wait joins the thread before it closes the socket.
 */
#include "uecp/UECP_SocketPort.h"

#include "uecp/RDSPortConfig.h"
#include "zklib/Log.h"

CUECP_SocketPort::CUECP_SocketPort(CRDSPortConfig* config, CUECP_Decoder* decoder,
                                   CIPProto* protocol)
    : CUECP_Port(config, decoder, CThread::eSTACK_128K), m_protocol(protocol) {}

CUECP_SocketPort::~CUECP_SocketPort() { StopAndWait(); }

bool CUECP_SocketPort::Start() {
  if (IsRunning()) return true;
  Wait();  // closes the socket of an earlier run and drops its connections
  m_local = GetConfig()->GetAddress();
  m_socket.SetEndpoint(&m_local);
  m_socket.SetProtocol(m_protocol);
  // Re-armed on each start, so the first socket failure of a new run is logged again.
  m_reportSocketErrors = true;
  if (!CUECP_Port::Start()) {
    m_socket.Close();
    return false;
  }
  return true;
}

void CUECP_SocketPort::Wait() {
  CUECP_Port::Wait();
  m_socket.Close();
}

bool CUECP_SocketPort::OpenSocket(const char* owner, bool listen) {
  m_socket.SetReportErrors(m_reportSocketErrors);
  const char* failed = nullptr;
  if (!m_socket.Create()) {
    failed = "create";
  } else if (!m_socket.Bind()) {
    failed = "bind";
  } else if (listen && !m_socket.Listen()) {
    failed = "listen";
  }
  if (failed != nullptr) {
    if (m_reportSocketErrors) LogError("%s::StartListening: Can not %s socket", owner, failed);
    m_socket.Close();
    // Later failures stay quiet until one succeeds. For example, three failed binds in a row log
    // only the first.
    m_reportSocketErrors = false;
    return false;
  }
  // After a success, a later failure in the same run is logged once more.
  m_reportSocketErrors = true;
  m_socket.SetReportErrors(true);
  return true;
}
