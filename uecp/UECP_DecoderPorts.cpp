// Handlers of the port commands and of acknowledgments received from the peer; the port table.
// Placeholders until the family is written: the element is answered as received but not
// acted on (14), a request for it is refused (9).
#include "uecp/UECP_Decoder.h"

#include "zklib/Log.h"

bool CUECP_Decoder::OnEncoderAccessRight(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EncoderAccessRight");
}

bool CUECP_Decoder::AnswerEncoderAccessRight(CUECP_PortConn* conn, const CUECP_Element&,
                                             const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EncoderAccessRight");
}

bool CUECP_Decoder::OnCommunicationsPortConfigurationMode(CUECP_PortConn* conn,
                                                          const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "CommunicationsPortConfigurationMode");
}

bool CUECP_Decoder::AnswerCommunicationsPortConfigurationMode(CUECP_PortConn* conn,
                                                              const CUECP_Element&,
                                                              const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "CommunicationsPortConfigurationMode");
}

bool CUECP_Decoder::OnCommunicationsPortConfigurationSpeed(CUECP_PortConn* conn,
                                                           const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "CommunicationsPortConfigurationSpeed");
}

bool CUECP_Decoder::AnswerCommunicationsPortConfigurationSpeed(CUECP_PortConn* conn,
                                                               const CUECP_Element&,
                                                               const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "CommunicationsPortConfigurationSpeed");
}

bool CUECP_Decoder::OnCommunicationsPortConfigurationTimeout(CUECP_PortConn* conn,
                                                             const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "CommunicationsPortConfigurationTimeout");
}

bool CUECP_Decoder::AnswerCommunicationsPortConfigurationTimeout(CUECP_PortConn* conn,
                                                                 const CUECP_Element&,
                                                                 const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "CommunicationsPortConfigurationTimeout");
}

bool CUECP_Decoder::OnMessageAcknowledgment(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "MessageAcknowledgment");
}

bool CUECP_Decoder::AnswerMessageAcknowledgment(CUECP_PortConn* conn, const CUECP_Element&,
                                                const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "MessageAcknowledgment");
}

// Port table. Until the ports exist the table only keeps the pointers; deleting, starting,
// stopping, loading and saving ports come with the port classes.
bool CUECP_Decoder::SetPort(uint32_t index, CUECP_Port* port) {
  if (index >= kPortCount) return false;
  CCritSecLock lock(m_portTableLock);
  if (m_ports[index] != nullptr)
    LogError("Overwriting existing port at %d\n", static_cast<int>(index));
  m_ports[index] = port;
  return true;
}

CUECP_Port* CUECP_Decoder::GetPort(uint32_t index) {
  if (index >= kPortCount) return nullptr;
  CCritSecLock lock(m_portTableLock);
  return m_ports[index];
}

void CUECP_Decoder::ClearPort(uint32_t index) {
  if (index >= kPortCount) return;
  CCritSecLock lock(m_portTableLock);
  m_ports[index] = nullptr;
}

uint32_t CUECP_Decoder::CountPorts() {
  CCritSecLock lock(m_portTableLock);
  uint32_t count = 0;
  for (CUECP_Port* port : m_ports) count += port != nullptr ? 1 : 0;
  return count;
}

void CUECP_Decoder::DeleteAllPorts() {
  CCritSecLock lock(m_portTableLock);
  for (CUECP_Port*& port : m_ports) port = nullptr;
}

void CUECP_Decoder::StartPorts() {}

void CUECP_Decoder::StopPorts() {}

void CUECP_Decoder::LoadPortConfig(uint32_t, const tinyxml2::XMLElement*) {}

void CUECP_Decoder::SavePortConfigs(tinyxml2::XMLElement*) {}
