// The board's table of UECP ports, the port commands (encoder access right, communication
// port mode, speed and time-out: IEC 62106 UECP, MEC 0x3A..0x3D) and the Message
// Acknowledgment elements a peer sends (MEC 0x18).
#include <tinyxml2.h>

#include <vector>

#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_Port.h"
#include "uecp/UECP_PortConn.h"
#include "uecp/UECP_PortIterator.h"
#include "zklib/Log.h"
#include "zklib/String.h"

namespace {

constexpr uint8_t kMECMessageAcknowledgment = 0x18;
constexpr uint8_t kMECEncoderAccessRight = 0x3A;
constexpr uint8_t kMECPortMode = 0x3B;
constexpr uint8_t kMECPortSpeed = 0x3C;
// A MEC byte of 255 in an access-right element sets the rights of MECs 0 to 254 at once, all but
// 0x3A itself.
constexpr uint8_t kAllMECs = 255;
// Requests for a MEC above this ask for every element of the table.
constexpr uint8_t kLastSingleMEC = 253;
// Passed to the port iterator in place of a port number when the request names no port.
constexpr uint32_t kAllPorts = 255;

// Speed codes of the port-speed element (IEC 62106 UECP, MEC 0x3C); 0 = no change.
constexpr uint32_t kSpeedCodes[] = {0,    75,   150,   300,   600,   1200,  2400,
                                    4800, 9600, 19200, 38400, 57600, 115200};
// Thirteen entries, so codes 0 to 12 are accepted and 13 and above are refused as out of range.
constexpr uint32_t kSpeedCodeCount = sizeof(kSpeedCodes) / sizeof(kSpeedCodes[0]);

// Ports 0 to 15, 254 and 255 pass this check. Only the access-right request refuses 0 on its own.
bool IsInvalidPortNumber(uint32_t port) { return port >= 16 && port <= 253; }

// The search starts at code 1, so a rate missing from the table, or 0, yields 0. For example, 9600
// is found at index 8 and gives code 8.
uint8_t SpeedCodeOf(uint32_t baud) {
  for (uint32_t code = 1; code < kSpeedCodeCount; ++code) {
    if (kSpeedCodes[code] == baud) return static_cast<uint8_t>(code);
  }
  return 0;
}

// The UECP port number of a table slot.
unsigned char PortNumberOf(const CUECP_PortIterator& ports) {
  // Iterator positions count from 0 and port numbers from 1, so slot 0 is reported as port 1.
  return static_cast<unsigned char>(ports.GetPosition() + 1);
}

}  // namespace

// The port values a request asks for, one row per element.
struct UECP_PortValueAnswer {
  uint8_t mec;
  const char* name;  // the element's name in replies
  // Reads the value of one port for the reply. The capture-less lambdas below convert to this
  // plain function pointer.
  unsigned char (*value)(CUECP_Port* port);
};

namespace {

const UECP_PortValueAnswer kPortModeAnswer = {
    kMECPortMode, "Communications Port Configuration Mode",
    [](CUECP_Port* port) { return static_cast<unsigned char>(port->GetConfig()->GetComMode()); }};
const UECP_PortValueAnswer kPortSpeedAnswer = {
    kMECPortSpeed, "Communications Port Configuration Speed",
    [](CUECP_Port* port) { return SpeedCodeOf(port->GetCurrentBaudrate()); }};

}  // namespace

// ---- Encoder access right ----

bool CUECP_Decoder::OnEncoderAccessRight(CUECP_PortConn* conn, const CUECP_Element& element) {
  // Byte 1 is the MEC whose right is set, byte 2 the port and byte 3 the rights bits.
  const uint8_t mec = element.At(1);
  const uint8_t portNumber = element.At(2);
  const uint8_t rights = element.At(3);
  if (IsInvalidPortNumber(portNumber)) {
    conn->Reply(kAckOutOfRange, "Encoder Access Right: bad port number", -1, false);
    return false;
  }
  bool addressed = false;
  bool lockout = false;
  {
    // The table lock is taken before any port's config lock, the same order every handler in this
    // file uses.
    CCritSecLock table(m_portTableLock);
    CUECP_PortIterator ports(this, portNumber, conn);
    while (CUECP_Port* port = ports.Next()) {
      addressed = true;
      CRDSPortConfig* config = port->GetConfig();
      CCritSecLock lock(config->GetLock());
      if (mec == kAllMECs) {
        // The right to change rights stays, so a port can always undo this.
        for (uint32_t m = 0; m < kAllMECs; ++m) {
          // The counter is 32 bits wide, so it can reach 255 and the loop ends. A uint8_t counter
          // would wrap and never stop.
          if (m != kMECEncoderAccessRight) config->SetRight(static_cast<uint8_t>(m), rights);
        }
      } else if (mec == kMECEncoderAccessRight && (rights & 1) == 0 &&
                 static_cast<CUECP_PortOwner*>(port) == conn->GetPort()) {
        // Clearing bit 0 of this connection's own 0x3A right is skipped, but the loop goes on.
        // Other addressed ports still get the new rights, and the request is refused only after
        // the loop.
        lockout = true;
      } else {
        config->SetRight(mec, rights);
      }
    }
  }
  // Marks the configuration changed whenever at least one port was visited, even when the reply is
  // a refusal.
  if (addressed) m_config->SetPortsModified();
  if (lockout) {
    conn->Reply(kAckNotAcceptable, "Encoder Access Right: refused, would lockout this port", -1,
                false);
    return false;
  }
  return true;
}

bool CUECP_Decoder::AnswerEncoderAccessRight(CUECP_PortConn* conn, const CUECP_Element& request,
                                             const UECP_MECInfo*) {
  if (!CheckRequestLength(conn, request, 3)) return false;
  const uint8_t mec = request[1];
  const uint8_t portNumber = request[2];
  if (IsInvalidPortNumber(portNumber)) {
    conn->Reply(kAckOutOfRange, "Encoder Access Right: bad port number", -1, false);
    return false;
  }
  if (portNumber == 0) {
    conn->Reply(kAckOutOfRange, "Encoder Access Right: not for current port", -1, false);
    return false;
  }
  std::vector<uint8_t> mecs;
  // MECs 254 and 255 ask for every MEC listed in UECP_MECTable, read up to its 0 sentinel.
  if (mec > kLastSingleMEC) {
    for (const UECP_MECInfo* row = UECP_MECTable; row->m_mec != 0; ++row)
      mecs.push_back(row->m_mec);
  } else {
    mecs.push_back(mec);
  }
  CBufferBase<unsigned char> answer;
  {
    CCritSecLock table(m_portTableLock);
    CUECP_PortIterator ports(this, portNumber, conn);
    while (CUECP_Port* port = ports.Next()) {
      CRDSPortConfig* config = port->GetConfig();
      CCritSecLock lock(config->GetLock());
      for (const uint8_t m : mecs) {
        // Each entry is 4 bytes. For example, one MEC over 3 ports gives 12 bytes.
        const unsigned char entry[4] = {kMECEncoderAccessRight, m, PortNumberOf(ports),
                                        config->GetRight(m)};
        answer.Append(entry, 4);
      }
      // The size is checked after each port, so the request fails as soon as the buffer reaches
      // the limit.
      if (answer.GetCount() >= kAnswerBufferBytes) {
        conn->Reply(kAckNotAcceptable, "Encoder Access Right: answer too long", -1, false);
        return false;
      }
    }
  }
  return SendAnswerBuffer(conn, answer);
}

// ---- Communication port mode ----

bool CUECP_Decoder::OnCommunicationsPortConfigurationMode(CUECP_PortConn* conn,
                                                          const CUECP_Element& element) {
  const uint8_t portNumber = element.At(1);
  const uint8_t mode = element.At(2);
  if (IsInvalidPortNumber(portNumber)) {
    conn->Reply(kAckOutOfRange, "Communications Port Configuration Mode: bad port number", -1,
                false);
    return false;
  }
  // Only modes 0, 1 and 2 are accepted.
  if (mode >= 3) {
    conn->Reply(kAckOutOfRange, "Communications Port Configuration Mode: bad value", -1, false);
    return false;
  }
  {
    CCritSecLock table(m_portTableLock);
    CUECP_PortIterator ports(this, portNumber, conn);
    while (CUECP_Port* port = ports.Next()) {
      CRDSPortConfig* config = port->GetConfig();
      CCritSecLock lock(config->GetLock());
      config->SetComMode(mode);
      // Connections are reset after each port's mode change, while its config lock is still held.
      port->ResetConnections();
    }
  }
  // Called whenever both checks pass, even if the iterator visited no port.
  m_config->SetPortsModified();
  return true;
}

bool CUECP_Decoder::AnswerCommunicationsPortConfigurationMode(CUECP_PortConn* conn,
                                                              const CUECP_Element& request,
                                                              const UECP_MECInfo*) {
  return AnswerPortValues(conn, request, kPortModeAnswer);
}

// ---- Communication port speed ----

bool CUECP_Decoder::OnCommunicationsPortConfigurationSpeed(CUECP_PortConn* conn,
                                                           const CUECP_Element& element) {
  const uint8_t portNumber = element.At(1);
  const uint8_t code = element.At(2);
  // The speed code is checked before the port number, so a request bad in both gets the speed
  // refusal.
  if (code >= kSpeedCodeCount) {
    conn->Reply(kAckOutOfRange, "Communications Port Configuration Speed", -1, false);
    return false;
  }
  if (IsInvalidPortNumber(portNumber)) {
    conn->Reply(kAckOutOfRange, "Communications Port Configuration Speed: bad port number", -1,
                false);
    return false;
  }
  const uint32_t baud = kSpeedCodes[code];
  // Code 0 means "no change", so it succeeds without visiting any port.
  if (baud == 0) return true;
  // The table lock is held across both passes. No other call in this file can change the port
  // table between the check and the apply.
  CCritSecLock table(m_portTableLock);
  // A rate one of the addressed lines cannot run at changes none of them.
  {
    CUECP_PortIterator ports(this, portNumber, conn);
    while (CUECP_Port* port = ports.Next()) {
      if (port->IsBaudrateSupported(baud)) continue;
      LogError("Port %s: baudrate %u not supported", port->GetDescription().c_str(), baud);
      conn->Reply(
          kAckOutOfRange,
          StrFormat("Communications Port Configuration Speed: %u not supported", baud).c_str(), -1,
          false);
      return false;
    }
  }
  // The port applies the rate after this frame's answers and confirms or reverts it itself.
  CUECP_PortIterator ports(this, portNumber, conn);
  while (CUECP_Port* port = ports.Next()) {
    CCritSecLock lock(port->GetConfig()->GetLock());
    port->SetRequestedBaudrate(baud);
  }
  return true;
}

bool CUECP_Decoder::AnswerCommunicationsPortConfigurationSpeed(CUECP_PortConn* conn,
                                                               const CUECP_Element& request,
                                                               const UECP_MECInfo*) {
  return AnswerPortValues(conn, request, kPortSpeedAnswer);
}

// Mode and speed are answered alike: one 3-byte element (MEC, port number, value) per port
// addressed, every port when the request names none or port 0.
bool CUECP_Decoder::AnswerPortValues(CUECP_PortConn* conn, const CUECP_Element& request,
                                     const UECP_PortValueAnswer& row) {
  // Byte 1 is the port number, but it is read only when the request also has byte 2. A request
  // holding just the MEC asks for all ports.
  uint32_t portNumber = request.Has(2) ? request[1] : kAllPorts;
  if (portNumber == 0) portNumber = kAllPorts;
  if (IsInvalidPortNumber(portNumber)) {
    conn->Reply(kAckOutOfRange, StrFormat("%s: bad port number", row.name).c_str(), -1, false);
    return false;
  }
  CBufferBase<unsigned char> answer;
  {
    CCritSecLock table(m_portTableLock);
    CUECP_PortIterator ports(this, portNumber, conn);
    while (CUECP_Port* port = ports.Next()) {
      // Each entry is 3 bytes. For example, 4 ports give 12 bytes, before the size check below.
      const unsigned char entry[3] = {row.mec, PortNumberOf(ports), row.value(port)};
      answer.Append(entry, 3);
    }
  }
  if (answer.GetCount() >= kAnswerBufferBytes) {
    conn->Reply(kAckNotAcceptable, StrFormat("%s: answer too long", row.name).c_str(), -1, false);
    return false;
  }
  return SendAnswerBuffer(conn, answer);
}

// ---- Communication port time-out ----

bool CUECP_Decoder::OnCommunicationsPortConfigurationTimeout(CUECP_PortConn* conn,
                                                             const CUECP_Element&) {
  // The time-out element is accepted only far enough to reply that it is not interpreted. No port
  // state changes.
  return ReplyNotInterpreted(conn, "CommunicationsPortConfigurationTimeout");
}

bool CUECP_Decoder::AnswerCommunicationsPortConfigurationTimeout(CUECP_PortConn* conn,
                                                                 const CUECP_Element&,
                                                                 const UECP_MECInfo*) {
  return ReplyNotInterpreted(conn, "CommunicationsPortConfigurationTimeout request");
}

// ---- Message acknowledgment ----

bool CUECP_Decoder::OnMessageAcknowledgment(CUECP_PortConn* conn, const CUECP_Element& element) {
  // An acknowledgment is never acknowledged: a peer that acknowledges everything would
  // otherwise play ping-pong with us.
  conn->SuppressAcknowledgment();
  const uint8_t code = element.At(1);
  // A code of 0 is success and is not logged. Any other code is logged with its text.
  if (code != 0) LogError("Received error %d (%s) from port", code, GetAckText(code));
  return true;
}

bool CUECP_Decoder::AnswerMessageAcknowledgment(CUECP_PortConn* conn, const CUECP_Element&,
                                                const UECP_MECInfo*) {
  // The remembered reply is given out only in communication mode 1. In any other mode the request
  // fails without sending a reply.
  if (conn->GetConfig()->GetComMode() != 1) {
    LogInfo("Request MessageAcknowledgment in bad port mode !\n");
    return false;
  }
  int32_t code = 0;
  int32_t sqc = 0;
  conn->GetRememberedReply(&code, &sqc);
  // Clearing the remembered reply means each one is reported once.
  conn->ClearRememberedReply();
  const unsigned char ack[3] = {kMECMessageAcknowledgment, static_cast<unsigned char>(code),
                                static_cast<unsigned char>(sqc)};
  // On success only the MEC and code go out, for example {0x18, 0}. An error adds the sequence
  // counter, for example {0x18, 5, 7}.
  return SendAnswerBuffer(conn, ack, code == 0 ? 2 : 3);
}

// ---- Port table ----

bool CUECP_Decoder::SetPort(uint32_t index, CUECP_Port* port) {
  // Out-of-range indexes are refused before the lock is taken.
  if (index >= kPortCount) return false;
  CUECP_Port* old = nullptr;
  {
    CCritSecLock lock(m_portTableLock);
    if (m_ports[index] != nullptr) {
      LogError("Overwriting existing port at %d\n", static_cast<int>(index));
      // Storing the same pointer again logs the overwrite but leaves the port running and
      // undeleted.
      if (m_ports[index] != port) old = m_ports[index];
    }
    m_ports[index] = port;
  }
  // The table owns its ports: a replaced one is stopped and deleted, not leaked running.
  if (old != nullptr) {
    // Stopped and joined outside the table lock, matching DeleteAllPorts.
    old->RequestStop();
    old->Wait();
    delete old;
  }
  return true;
}

CUECP_Port* CUECP_Decoder::GetPort(uint32_t index) {
  // Only the lookup is locked. The caller gets the pointer itself, and the table keeps it.
  if (index >= kPortCount) return nullptr;
  CCritSecLock lock(m_portTableLock);
  return m_ports[index];
}

void CUECP_Decoder::ClearPort(uint32_t index) {
  if (index >= kPortCount) return;
  CCritSecLock lock(m_portTableLock);
  // Only empties the slot. The port is neither stopped nor deleted here.
  m_ports[index] = nullptr;
}

uint32_t CUECP_Decoder::CountPorts() {
  CCritSecLock lock(m_portTableLock);
  uint32_t count = 0;
  for (CUECP_Port* port : m_ports) count += port != nullptr ? 1 : 0;
  return count;
}

void CUECP_Decoder::DeleteAllPorts() {
  std::vector<CUECP_Port*> ports;
  {
    CCritSecLock lock(m_portTableLock);
    for (CUECP_Port*& port : m_ports) {
      if (port != nullptr) ports.push_back(port);
      // Slots are emptied under the lock, so no handler can reach a port once its deletion has
      // started.
      port = nullptr;
    }
  }
  // Joined outside the table lock: a connection thread in a handler may need it.
  for (CUECP_Port* port : ports) port->RequestStop();
  for (CUECP_Port* port : ports) {
    port->Wait();
    delete port;
  }
}

void CUECP_Decoder::StartPorts() {
  CCritSecLock lock(m_portTableLock);
  for (CUECP_Port* port : m_ports) {
    // Running ports are skipped. A port that fails to start is logged, and the remaining ports are
    // still started.
    if (port != nullptr && !port->IsRunning() && !port->Start())
      LogError("Can not start UECP port %s", port->GetDescription().c_str());
  }
}

void CUECP_Decoder::StopPorts() {
  CCritSecLock lock(m_portTableLock);
  for (CUECP_Port* port : m_ports) {
    // Only requests the stop and does not wait, so ports may still be running when this returns.
    if (port != nullptr) port->RequestStop();
  }
}

void CUECP_Decoder::LoadPortConfig(uint32_t index, const tinyxml2::XMLElement* element) {
  if (index >= kPortCount) return;
  CCritSecLock lock(m_portTableLock);
  CUECP_Port* port = m_ports[index];
  if (port == nullptr) {
    LogError("Load non existing port at %d\n", static_cast<int>(index));
    return;
  }
  port->GetConfig()->LoadXml(element);
  // The loaded baud rate is applied to the port at once, not just stored in its config.
  port->SetBaudrate(port->GetConfig()->GetBaudRate());
}

void CUECP_Decoder::SavePortConfigs(tinyxml2::XMLElement* parent) {
  if (parent == nullptr) return;
  CCritSecLock lock(m_portTableLock);
  // Existing <port> children are reused in order, and new ones are appended only when they run
  // out. The element at position i therefore always belongs to slot i.
  tinyxml2::XMLElement* element = parent->FirstChildElement("port");
  for (CUECP_Port* port : m_ports) {
    if (element == nullptr) {
      element = parent->GetDocument()->NewElement("port");
      parent->InsertEndChild(element);
    }
    if (port != nullptr) {
      port->GetConfig()->SaveXml(element);
    } else {
      // Without a kind the slot reads back empty.
      element->DeleteAttribute("Kind");
    }
    // Any <port> elements beyond the last slot are left as they are.
    element = element->NextSiblingElement("port");
  }
}
