// The decoder's table of UECP ports: the walk by UECP port number, saving and loading the port
// elements, and the port commands and Message Acknowledgment elements handled through the
// frame layer. Ports here are real port objects; the ones that are never started need no
// transport, and the asking connection captures what it writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "testsupport/TestSupport.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_Port.h"
#include "uecp/UECP_PortFactory.h"
#include "uecp/UECP_PortIterator.h"
#include "uecp/UECP_Serial.h"
#include "uecp/UECP_TCP.h"
#include "uecp/UECP_UDP.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/PlatformSerial.h"

using namespace uecptest;

namespace {

// A connection of a real port that keeps what it writes.
class CCaptureConn : public CUECP_PortConn {
 public:
  explicit CCaptureConn(CUECP_Port* port) : CUECP_PortConn(port, CThread::eSTACK_128K) {}
  ~CCaptureConn() override { StopAndWait(); }
  bool WriteRaw(const unsigned char* data, uint32_t length) override {
    m_wire.insert(m_wire.end(), data, data + length);
    return true;
  }
  std::vector<std::string> TakeFields() {
    auto fields = FieldsHex(m_wire);
    m_wire.clear();
    return fields;
  }
  Bytes m_wire;

 protected:
  uint32_t ThreadEntry() override { return 0; }
};

// A UDP port that reports its deletion.
class CWatchedPort : public CUECP_UDP {
 public:
  CWatchedPort(CRDSPortConfig* config, CUECP_Decoder* decoder, bool* deleted)
      : CUECP_UDP(config, decoder), m_deleted(deleted) {}
  ~CWatchedPort() override { *m_deleted = true; }

 private:
  bool* m_deleted;
};

struct CBoard {
  CBoard() { m_config.m_decoder = &m_decoder; }
  ~CBoard() { m_decoder.DeleteAllPorts(); }
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CUECP_Decoder m_decoder{&m_config, nullptr};
  CRDSPortConfig m_portConfigs[CUECP_Decoder::kPortCount];
};

void SetLoopbackAddress(CRDSPortConfig& config, uint16_t port) {
  CIPv4 address;
  address.SetLoopback();
  address.SetPort(port);
  config.SetAddress(address);
}

template <typename Pred>
bool WaitUntil(Pred pred, uint32_t timeoutMs = 10000) {
  const uint64_t end = GetTickMs() + timeoutMs;
  while (!pred()) {
    if (GetTickMs() > end) return false;
    CThread::Sleep(5);
  }
  return true;
}

}  // namespace

// Slots 0, 1, 2 and 4 hold ports; the request comes from the port in slot 1.
TEST(UecpPortTable, WalkByPortNumber) {
  CBoard board;
  for (uint32_t slot : {0u, 1u, 2u, 4u}) {
    board.m_decoder.SetPort(slot, new CUECP_UDP(&board.m_portConfigs[slot], &board.m_decoder));
  }
  CCaptureConn conn(board.m_decoder.GetPort(1));
  struct Case {
    uint32_t number;
    std::vector<int32_t> slots;
  } cases[] = {
      {0, {1}}, {1, {0}}, {2, {1}},  {4, {}},          {5, {4}},
      {15, {}}, {16, {}}, {253, {}}, {254, {0, 2, 4}}, {255, {0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    CCritSecLock lock(board.m_decoder.GetPortTableLock());
    CUECP_PortIterator ports(&board.m_decoder, c.number, &conn);
    std::vector<int32_t> seen;
    while (CUECP_Port* port = ports.Next()) {
      EXPECT_EQ(port, board.m_decoder.GetPort(static_cast<uint32_t>(ports.GetPosition())));
      seen.push_back(ports.GetPosition());
    }
    EXPECT_EQ(seen, c.slots);
    EXPECT_EQ(ports.GetPosition(), -1);
    // After the end a walk starts over.
    if (!c.slots.empty()) {
      ASSERT_NE(ports.Next(), nullptr);
      EXPECT_EQ(ports.GetPosition(), c.slots.front());
    }
  }
}

TEST(UecpPortTable, SetPortReplacesAndDeletesTheOldPort) {
  CBoard board;
  bool deleted = false;
  ASSERT_TRUE(board.m_decoder.SetPort(
      3, new CWatchedPort(&board.m_portConfigs[3], &board.m_decoder, &deleted)));
  EXPECT_FALSE(board.m_decoder.SetPort(15, nullptr));
  EXPECT_EQ(board.m_decoder.CountPorts(), 1u);
  CLogCapture log;
  auto* replacement = new CUECP_TCP(&board.m_portConfigs[3], &board.m_decoder);
  ASSERT_TRUE(board.m_decoder.SetPort(3, replacement));
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(log.Contains("Overwriting existing port at 3\n"));
  EXPECT_EQ(board.m_decoder.GetPort(3), replacement);
  EXPECT_EQ(board.m_decoder.CountPorts(), 1u);
  board.m_decoder.ClearPort(3);  // not deleted by ClearPort: the test owns it again
  EXPECT_EQ(board.m_decoder.CountPorts(), 0u);
  delete replacement;
  log.Clear();
  board.m_decoder.LoadPortConfig(2, nullptr);
  EXPECT_TRUE(log.Contains("Load non existing port at 2\n"));
}

// Ports in slots 0, 1 and 4 are saved as 15 "port" elements; a board that reads them back
// the way the board thread does runs the same ports.
TEST(UecpPortTable, SaveWritesFifteenElementsAndLoadingStartsTheSamePorts) {
  int master = -1;
  std::string slave;
  int error = 0;
  ASSERT_TRUE(zkplat::OpenPty(master, slave, error)) << error;
  // Port 0: the system picks the port when the loaded port starts.
  const uint16_t tcpPort = 0;
  const uint16_t udpPort = 0;

  tinyxml2::XMLDocument doc;
  // Too few elements, one of them naming a kind for a slot that is empty now.
  ASSERT_EQ(doc.Parse("<config><ports><port Kind=\"UDP\"/><port/><port Kind=\"TCP\"/>"
                      "</ports></config>"),
            tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* ports = doc.FirstChildElement("config")->FirstChildElement("ports");
  std::vector<std::string> descriptions;
  {
    CBoard board;
    SetLoopbackAddress(board.m_portConfigs[0], tcpPort);
    SetLoopbackAddress(board.m_portConfigs[1], udpPort);
    board.m_portConfigs[1].SetComMode(2);
    board.m_portConfigs[4].SetDevice(slave);
    board.m_portConfigs[4].SetBaudRate(19200);
    board.m_decoder.SetPort(0, new CUECP_TCP(&board.m_portConfigs[0], &board.m_decoder));
    board.m_decoder.SetPort(1, new CUECP_UDP(&board.m_portConfigs[1], &board.m_decoder));
    board.m_decoder.SetPort(4, new CUECP_Serial(&board.m_portConfigs[4], &board.m_decoder));
    for (uint32_t slot : {0u, 1u, 4u})
      descriptions.push_back(board.m_decoder.GetPort(slot)->GetDescription());
    board.m_decoder.SavePortConfigs(ports);
    // An element beyond the fifteenth is not the table's: it stays as it is.
    ports->InsertNewChildElement("port")->SetAttribute("Kind", "Extra");
    board.m_decoder.SavePortConfigs(ports);
    board.m_decoder.SavePortConfigs(nullptr);
  }
  std::vector<tinyxml2::XMLElement*> elements;
  for (auto* e = ports->FirstChildElement("port"); e; e = e->NextSiblingElement("port"))
    elements.push_back(e);
  ASSERT_EQ(elements.size(), 16u);
  for (size_t i = 0; i < 15; ++i) {
    const char* kind = elements[i]->Attribute("Kind");
    SCOPED_TRACE(i);
    switch (i) {
      case 0:
        EXPECT_STREQ(kind, "TCP");
        break;
      case 1:
        EXPECT_STREQ(kind, "UDP");
        break;
      case 4:
        EXPECT_STREQ(kind, "Serial");
        break;
      default:
        EXPECT_EQ(kind, nullptr);
        break;
    }
  }
  EXPECT_STREQ(elements[15]->Attribute("Kind"), "Extra");

  // Read back as the board does: a port per element with a kind, then its settings.
  CBoard board;
  uint32_t slot = 0;
  for (auto* e = ports->FirstChildElement("port"); e && slot < CUECP_Decoder::kPortCount;
       e = e->NextSiblingElement("port"), ++slot) {
    const char* kind = e->Attribute("Kind");
    if (kind == nullptr) continue;
    CUECP_Port* port =
        CUECP_PortFactory::CreateFromKindName(kind, &board.m_portConfigs[slot], &board.m_decoder);
    ASSERT_NE(port, nullptr) << kind;
    board.m_decoder.SetPort(slot, port);
    board.m_decoder.LoadPortConfig(slot, e);
  }
  EXPECT_EQ(board.m_decoder.CountPorts(), 3u);
  board.m_decoder.StartPorts();
  std::vector<std::string> loaded;
  for (uint32_t s : {0u, 1u, 4u}) {
    CUECP_Port* port = board.m_decoder.GetPort(s);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->IsRunning());
    loaded.push_back(port->GetDescription());
  }
  EXPECT_EQ(loaded, descriptions);
  EXPECT_EQ(board.m_portConfigs[1].GetComMode(), 2u);
  EXPECT_EQ(board.m_portConfigs[4].GetBaudRate(), 19200u);
  auto* tcp = static_cast<CUECP_TCP*>(board.m_decoder.GetPort(0));
  auto* serial = static_cast<CUECP_Serial*>(board.m_decoder.GetPort(4));
  EXPECT_NE(zktest::WaitForBoundPort([&] { return tcp->GetBoundPort(); }), 0);
  uint32_t rate = 0;
  EXPECT_TRUE(WaitUntil([&] { return serial->GetLineBaudRate(&rate) && rate == 19200; }));
  board.m_decoder.StopPorts();
  board.m_decoder.DeleteAllPorts();
  EXPECT_EQ(board.m_decoder.CountPorts(), 0u);
  zkplat::PtyClose(master);
}

namespace {

// Slots 0 (UDP, the asking port), 1 (TCP) and 2 (serial); none of them started. Frames come
// with SQC 1, 2, ... and address 0.
struct CCommandBoard : CBoard {
  CCommandBoard() {
    m_decoder.SetPort(0, new CUECP_UDP(&m_portConfigs[0], &m_decoder));
    m_decoder.SetPort(1, new CUECP_TCP(&m_portConfigs[1], &m_decoder));
    m_decoder.SetPort(2, new CUECP_Serial(&m_portConfigs[2], &m_decoder));
    for (auto& config : m_portConfigs) config.SetComMode(2);
    m_conn = std::make_unique<CCaptureConn>(m_decoder.GetPort(0));
  }
  ~CCommandBoard() { m_conn.reset(); }
  std::vector<std::string> Send(const std::string& field) {
    const Bytes frame = BuildFrame(0, m_sqc, Hex(field));
    m_sqc = static_cast<uint8_t>(m_sqc % 255 + 1);
    m_conn->ReceiveBuffer(frame.data(), static_cast<uint32_t>(frame.size()));
    return m_conn->TakeFields();
  }
  std::unique_ptr<CCaptureConn> m_conn;
  uint8_t m_sqc = 1;
};

using Fields = std::vector<std::string>;

}  // namespace

TEST(UecpPortCommands, EncoderAccessRight) {
  CCommandBoard board;
  CLogCapture log;
  // Taking away the right to change rights on the asking port would lock it out.
  EXPECT_EQ(board.Send("3A 3A 00 00"), Fields({"18 09 01"}));
  EXPECT_TRUE(
      log.Contains("09 Message not acceptable: Encoder Access Right: refused, would "
                   "lockout this port"));
  EXPECT_EQ(board.m_portConfigs[0].GetRight(0x3A), 1);
  // ... but not on another port.
  EXPECT_EQ(board.Send("3A 3A 02 00"), Fields({"18 00"}));
  EXPECT_EQ(board.m_portConfigs[1].GetRight(0x3A), 0);
  EXPECT_TRUE(board.m_config.TakePortsModified());
  // Every MEC but 3A forbidden on every port but the asking one.
  EXPECT_EQ(board.Send("3A FF FE 00"), Fields({"18 00"}));
  for (uint32_t slot : {1u, 2u}) {
    EXPECT_EQ(board.m_portConfigs[slot].GetRight(0x02), 0);
    EXPECT_EQ(board.m_portConfigs[slot].GetRight(0xFE), 0);
    EXPECT_EQ(board.m_portConfigs[slot].GetRight(0xFF), 1);
  }
  EXPECT_EQ(board.m_portConfigs[2].GetRight(0x3A), 1);
  EXPECT_EQ(board.m_portConfigs[0].GetRight(0x02), 1);
  EXPECT_EQ(board.Send("3A 0A 10 00"), Fields({"18 06 04"}));
  // A port byte that addresses no port changes nothing and is accepted.
  EXPECT_EQ(board.Send("3A 0A 0F 00"), Fields({"18 00"}));

  // Requests: one element per port and MEC; all MECs of one port fit, of two they do not.
  EXPECT_EQ(board.Send("17 03 3A 02 03"), Fields({"3A 02 03 00"}));
  EXPECT_EQ(board.Send("17 03 3A 3A 02"), Fields({"3A 3A 02 00"}));
  EXPECT_EQ(board.Send("17 03 3A 02 00"), Fields({"18 06 08"}));
  EXPECT_EQ(board.Send("17 03 3A 02 11"), Fields({"18 06 09"}));
  const Fields all = board.Send("17 03 3A FF 01");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), 63u * 4 * 3 - 1);
  EXPECT_EQ(board.Send("17 03 3A FF FF"), Fields({"18 09 0B"}));
}

TEST(UecpPortCommands, ModeSpeedAndTimeout) {
  CCommandBoard board;
  auto* serial = static_cast<CUECP_Serial*>(board.m_decoder.GetPort(2));
  CLogCapture log;
  EXPECT_EQ(board.Send("3B 02 03"), Fields({"18 06 01"}));
  EXPECT_EQ(board.Send("3B 20 01"), Fields({"18 06 02"}));
  EXPECT_EQ(board.Send("3B 02 01"), Fields({"18 00"}));
  EXPECT_EQ(board.m_portConfigs[1].GetComMode(), 1u);
  EXPECT_TRUE(board.m_config.TakePortsModified());
  EXPECT_EQ(board.Send("17 02 3B 00"), Fields({"3B 01 02 3B 02 01 3B 03 02"}));
  EXPECT_EQ(board.Send("17 01 3B"), Fields({"3B 01 02 3B 02 01 3B 03 02"}));
  EXPECT_EQ(board.Send("17 02 3B 03"), Fields({"3B 03 02"}));

  EXPECT_EQ(board.Send("3C 03 0D"), Fields({"18 06 07"}));
  EXPECT_TRUE(log.Contains("06 Parameter out of range: Communications Port Configuration Speed"));
  EXPECT_EQ(board.Send("3C 11 08"), Fields({"18 06 08"}));
  // 75 baud is no rate the line takes: nothing changes.
  EXPECT_EQ(board.Send("3C 03 01"), Fields({"18 06 09"}));
  EXPECT_EQ(serial->GetRequestedBaudrate(), 9600u);
  EXPECT_EQ(board.Send("3C 03 0A"), Fields({"18 00"}));
  EXPECT_EQ(serial->GetRequestedBaudrate(), 38400u);
  EXPECT_EQ(board.Send("3C 03 00"), Fields({"18 00"}));
  EXPECT_EQ(serial->GetRequestedBaudrate(), 38400u);
  EXPECT_EQ(board.Send("3C 03 08"), Fields({"18 00"}));
  EXPECT_EQ(serial->GetRequestedBaudrate(), 9600u);
  EXPECT_EQ(board.Send("17 02 3C 03"), Fields({"3C 03 08"}));

  EXPECT_EQ(board.Send("3D 00 05"), Fields({"18 0E 0E"}));
  EXPECT_EQ(board.Send("17 02 3D 00"), Fields({"18 0E 0F"}));
}

TEST(UecpPortCommands, MessageAcknowledgment) {
  CCommandBoard board;
  CLogCapture log;
  // Acknowledgments from the peer are taken and never acknowledged.
  EXPECT_EQ(board.Send("18 00"), Fields());
  EXPECT_EQ(board.Send("18 05 07"), Fields());
  EXPECT_TRUE(log.Contains("Received error 5 (PSN error) from port"));
  // Mode 2 answers a request for it with nothing.
  EXPECT_EQ(board.Send("17 01 18"), Fields());

  // Mode 1: a refusal is kept until the peer asks for it, then forgotten.
  board.m_portConfigs[0].SetComMode(1);
  EXPECT_EQ(board.Send("02 11 01 41 41 41 41 41 41 41 41"), Fields());
  const uint8_t refusedSqc = static_cast<uint8_t>(board.m_sqc - 1);
  char expected[16];
  std::snprintf(expected, sizeof(expected), "18 04 %02X", refusedSqc);
  EXPECT_EQ(board.Send("17 01 18"), Fields({expected}));
  EXPECT_EQ(board.Send("17 01 18"), Fields({"18 00"}));
}
