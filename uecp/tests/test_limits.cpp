// What a port lets through: element lengths at the edges of their table rows, and the rights
// a port's stored configuration grants or denies. Frames go in on a loopback TCP port of a
// board made of a real configuration, group generator (on a clock the test drives) and
// decoder, in communication mode 2; the exact answers come back, and the groups the generator
// then sends are read by their type code. Element layouts: IEC 62106 UECP message elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "rds/tests/group_test_util.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_TCP.h"
#include "uecp/tests/uecp_client_util.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;

constexpr uint32_t kDeadlineMs = 10000;
constexpr uint8_t kCode0A = 0;
constexpr uint8_t kCode2A = 4;

const Strings kOk = {"18 00"};
Strings Refused(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "18 %02X 00", code);
  return {text};
}

// One board with one TCP port in slot 1 and a client connected to it. The port's stored
// element, when given, is loaded before the port starts, as the board does.
class PortLimits : public testing::Test {
 protected:
  void StartPort(const char* portXml = nullptr) {
    m_config.m_decoder = &m_decoder;
    m_portConfig.SetAddress(LoopbackAddress(0));
    m_portConfig.SetComMode(2);
    m_port = new CUECP_TCP(&m_portConfig, &m_decoder);
    ASSERT_TRUE(m_decoder.SetPort(0, m_port));
    if (portXml != nullptr) {
      tinyxml2::XMLDocument doc;
      ASSERT_EQ(doc.Parse(portXml), tinyxml2::XML_SUCCESS);
      m_decoder.LoadPortConfig(0, doc.RootElement());
    }
    m_decoder.StartPorts();
    const uint64_t end = GetTickMs() + kDeadlineMs;
    while (m_port->GetBoundPort() == 0 && GetTickMs() < end) CThread::Sleep(2);
    ASSERT_NE(m_port->GetBoundPort(), 0) << "port not listening";
    m_client = std::make_unique<CUecpClient>(m_port->GetBoundPort());
    ASSERT_TRUE(m_client->Connect());
  }
  void TearDown() override {
    m_client.reset();
    m_decoder.DeleteAllPorts();
  }

  // One frame without sequence counter carrying the elements; the message fields that come
  // back.
  Strings Send(const std::string& elements) {
    // The configuration lock orders what this thread wrote before the handler's reads, and
    // what the handler wrote before this thread reads it.
    { CCritSecLock lock(m_config.GetLock()); }
    const Bytes answer = m_client->Exchange(BuildFrame(0, 0, Hex(elements)));
    { CCritSecLock lock(m_config.GetLock()); }
    return FieldsHex(answer);
  }
  // The type codes of the next `count` groups.
  std::vector<uint8_t> GroupCodes(int count) {
    std::vector<uint8_t> codes;
    m_rig.Run(count, &codes);
    return codes;
  }
  CRDSDataSet& DataSet() { return m_rig.DataSet(); }

  CGeneratorRig m_rig;
  CRDSEncoderConfig& m_config = m_rig.m_config;
  CUECP_Decoder m_decoder{&m_rig.m_config, &m_rig.m_generator};
  CRDSPortConfig m_portConfig;
  CUECP_TCP* m_port = nullptr;
  std::unique_ptr<CUecpClient> m_client;
};

size_t Count(const std::vector<uint8_t>& codes, uint8_t code) {
  return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
}

}  // namespace

// A group sequence of MEL 0 empties the data set's sequence: it is acknowledged, a request
// answers the empty sequence, and the groups it named leave the air (0A only from then on).
TEST_F(PortLimits, EmptyGroupSequenceTakesItsGroupsOffTheAir) {
  {
    CCritSecLock lock(m_config.GetLock());
    DataSet().m_groupSequence = {kCode0A, kCode2A};
    AddRadiotext(m_rig.Tuned(), "NOW ON AIR", 0, false);
  }
  StartPort();
  std::vector<uint8_t> codes = GroupCodes(20);
  EXPECT_GE(Count(codes, kCode2A), 5u);

  EXPECT_EQ(Send("17 02 16 00"), Strings{"16 00 02 00 04"});
  EXPECT_EQ(Send("16 00 00"), kOk);
  EXPECT_EQ(Send("17 02 16 00"), Strings{"16 00 00"});
  {
    CCritSecLock lock(m_config.GetLock());
    EXPECT_TRUE(DataSet().m_groupSequence.empty());
  }
  codes = GroupCodes(40);
  EXPECT_EQ(Count(codes, kCode0A), codes.size());

  // And a sequence sent again brings them back.
  EXPECT_EQ(Send("16 01 02 00 04"), kOk);
  codes = GroupCodes(20);
  EXPECT_GE(Count(codes, kCode2A), 5u);
}

// Each table row whose limits were widened to what its element's handler accepts: the row's
// limits, and elements at both ends of them accepted on a port.
TEST_F(PortLimits, WidenedRowsAcceptTheirWholeRange) {
  struct Row {
    uint8_t mec;
    uint32_t minLength;
    uint32_t maxLength;
    Strings accepted;  // elements, each acknowledged on its own
  };
  const std::string fullSequence = "16 01 FC" + [] {
    std::string codes;
    for (int i = 0; i < 252; ++i) codes += i % 2 == 0 ? " 00" : " 04";
    return codes;
  }();
  const Row rows[] = {
      {0x16, 0, 252, {"16 01 00", "16 00 00", "16 FF 00", fullSequence}},
  };
  StartPort();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mec);
    const UECP_MECInfo* info = CUECP_Decoder::FindMEC(row.mec);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->m_minLength, row.minLength);
    EXPECT_EQ(info->m_maxLength, row.maxLength);
    for (const std::string& element : row.accepted) {
      SCOPED_TRACE(element.substr(0, 20));
      EXPECT_EQ(Send(element), kOk);
    }
  }
  // The sequence that went last is the one of 252 codes, in every data set.
  {
    CCritSecLock lock(m_config.GetLock());
    EXPECT_EQ(DataSet().m_groupSequence.size(), 252u);
  }
}

// The stored rights of a port decide on the port itself: ODA rights entries whose numbers
// are wider than their fields still deny (or grant) the application their low bits name, and
// a rights pair that is no hex number denies its MEC, while the text's other pairs hold.
TEST_F(PortLimits, StoredRightsDecideOnThePort) {
  std::string rights;
  for (int mec = 0; mec < 255; ++mec) rights += "01";
  rights.replace(2 * 0x02, 2, "0Z");  // PS: digit arithmetic would give an odd byte
  rights.replace(2 * 0x07, 2, "G1");  // PTY: likewise
  rights.replace(2 * 0x05, 2, "0b");  // MS: lower case is hex, bit 0 set
  rights.replace(2 * 0x0A, 2, "00");  // RT: denied as stored
  const std::string xml =
      "<port Kind=\"TCP\" ComMode=\"2\"><rights><![CDATA[" + rights +
      "]]></rights>"
      "<odarights AID=\"84951\" Value=\"0\"/>"    // 0x14BD7: AID 4BD7 denied
      "<odarights AID=\"52550\" Value=\"256\"/>"  // CD46, value 0x100: denied
      "<odarights AID=\"72903\" Value=\"257\"/>"  // 0x11CC7: AID 1CC7, value 1: allowed
      "</port>";
  CLogCapture log;
  StartPort(xml.c_str());
  for (const char* warned : {"MEC 02 denied", "MEC 07 denied", "xml attribute AID=\"84951\"",
                             "xml attribute Value=\"256\"", "xml attribute AID=\"72903\"",
                             "xml attribute Value=\"257\""}) {
    EXPECT_TRUE(log.Contains(warned)) << warned << "\n" << log.Text();
  }
  EXPECT_FALSE(log.Contains("MEC 05 denied")) << log.Text();

  // Applications for the four AIDs, on 9A, 11A, 12A and 13A.
  for (const char* element : {"40 12 4B D7 00 00 00 00", "40 16 CD 46 00 00 00 00",
                              "40 18 1C C7 00 00 00 00", "40 1A 65 52 00 00 00 00"}) {
    ASSERT_EQ(Send(element), kOk) << element;
  }
  struct Step {
    const char* elements;
    Strings answer;
    const char* logged;
  };
  const Step steps[] = {
      {"46 05 4B D7 40 00 01", Refused(9),
       "ODA Data Command: Application not allowed on this port"},
      {"46 05 1C C7 40 00 01", kOk, nullptr},
      // (A refusal between two equal ones keeps the second from being folded in the log.)
      {"02 00 00 41 42 43 44 45 46 47 48", Refused(9), "MEC 02 refused for this port"},
      {"46 05 CD 46 40 00 01", Refused(9),
       "ODA Data Command: Application not allowed on this port"},
      {"46 05 65 52 40 00 01", kOk, nullptr},  // no entry: allowed
      {"07 00 00 05", Refused(9), "MEC 07 refused for this port"},
      {"0A 00 00 03 00 41 42", Refused(9), "MEC 0A refused for this port"},
      {"17 03 02 00 00", Refused(9), "Request of MEC 02 refused for this port"},
      {"05 00 00 00", kOk, nullptr},
      {"01 00 00 56 78", kOk, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.elements);
    log.Clear();
    EXPECT_EQ(Send(step.elements), step.answer);
    if (step.logged != nullptr) {
      EXPECT_TRUE(log.Contains(step.logged)) << log.Text();
    }
  }
  CCritSecLock lock(m_config.GetLock());
  EXPECT_EQ(m_rig.Tuned().m_pi, 0x5678);
  EXPECT_FALSE(m_rig.Tuned().GetMS());
  EXPECT_STREQ(m_rig.Tuned().m_ps, "ABCDEFGH");
  EXPECT_EQ(m_rig.Tuned().m_pty, 10);
}

// An ODA access right for a port slot that holds no port is accepted and changes nothing,
// neither the rights of the ports that exist nor what is to be saved.
TEST_F(PortLimits, OdaAccessRightForAnEmptySlotChangesNothing) {
  StartPort("<port Kind=\"TCP\" ComMode=\"2\"><odarights AID=\"19415\" Value=\"0\"/></port>");
  m_config.TakePortsModified();
  const std::map<uint16_t, uint8_t> before = m_portConfig.GetODARights();
  for (const char* element : {"47 4B D7 02 01", "47 FF FF 0F 01", "47 12 34 05 00"}) {
    SCOPED_TRACE(element);
    EXPECT_EQ(Send(element), kOk);
    EXPECT_EQ(m_portConfig.GetODARights(), before);
    EXPECT_FALSE(m_config.TakePortsModified());
  }
  EXPECT_FALSE(m_portConfig.IsODAAllowed(0x4BD7));
  // The port that is there still takes its right.
  EXPECT_EQ(Send("47 4B D7 01 01"), kOk);
  EXPECT_TRUE(m_portConfig.IsODAAllowed(0x4BD7));
  EXPECT_TRUE(m_config.TakePortsModified());
}
