// Open data applications set up over UECP on a simulated board survive a stop and a restart:
// the applications with their cyclic messages, group types and timeouts, the group-type timing,
// the burst settings, the relative priority list, the 3A sequence and the ports' ODA rights
// come back from the saved configuration, and the same 3A and 11A groups go on air again. A
// deleted application stays deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "board_env_util.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "server/DriverPCI.h"
#include "server/RDS_Board.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_TCP.h"
#include "uecp_frame_util.h"
#include "zklib/BufferBase.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kSerial = 0x0A0B0C0D;
constexpr int kWaitMs = 10000;

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = kWaitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<unsigned char>(value));
  return out;
}

// The message field of one answering frame, as hex; "" when it is not a whole frame.
std::string AnswerField(const Bytes& frame) {
  if (frame.size() < 2 || frame.front() != 0xFE || frame.back() != 0xFF) return "";
  Bytes body;
  for (size_t i = 1; i + 1 < frame.size(); ++i)
    body.push_back(frame[i] == 0xFD ? static_cast<unsigned char>(0xFD + frame[++i]) : frame[i]);
  if (body.size() < 6 || body[3] + 6u != body.size()) return "";
  std::string out;
  char text[4];
  for (size_t i = 4; i + 2 < body.size(); ++i) {
    std::snprintf(text, sizeof text, i == 4 ? "%02X" : " %02X", body[i]);
    out += text;
  }
  return out;
}

// A UECP client of one of the board's TCP ports.
class CUecpClient {
 public:
  explicit CUecpClient(uint16_t port) {
    m_endpoint.SetLoopback();
    m_endpoint.SetPort(port);
    m_socket.SetEndpoint(&m_endpoint);
    m_socket.SetProtocol(&m_tcp);
  }
  ~CUecpClient() { m_socket.Close(); }
  bool Connect() { return m_socket.Create() && m_socket.Connect(); }
  // One frame (no sequence counter) with the elements; the answering message field.
  std::string Send(const std::string& elements) {
    const Bytes frame = UecpFrame(0, Hex(elements));
    CBufferBase<unsigned char> out;
    out.CopyFrom(frame.data(), static_cast<uint32_t>(frame.size()), 0);
    if (!m_socket.Send(out)) return "send failed";
    Bytes in;
    CBufferBase<unsigned char> buffer;
    WaitUntil([&] {
      if (m_socket.WaitReadable(20) <= 0) return false;
      if (m_socket.Recv(buffer, 1) <= 0) return true;
      in.push_back(buffer.GetData()[0]);
      return in.back() == 0xFF;
    });
    return AnswerField(in);
  }

 private:
  CIPv4 m_endpoint;
  CIPProto_TCP m_tcp;
  CSocket m_socket;
};

// The first copy: the tuned programme PI 1234, PTY 10, TP on, and two UECP TCP ports on
// loopback in communication mode 2.
std::string InitialConfig() {
  CRDSEncoderConfig config(nullptr, nullptr);
  CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
  p.m_pi = 0x1234;
  p.m_pty = 10;
  p.m_enable = true;
  p.SetFlag(CRDSProgramme::kFlagTP, true);
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, "ODA     ");
  std::string ports;
  for (int i = 0; i < 2; ++i) ports += "<port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\"/>";
  for (int i = 2; i < 15; ++i) ports += "<port/>";
  tinyxml2::XMLDocument doc;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><config><ports>" + ports +
      "</ports><rdsencoder/></config>";
  EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_TRUE(config.SaveXml(doc.RootElement()->FirstChildElement("rdsencoder")));
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// What the board holds of its open data applications and of the ports' ODA rights, as text.
std::string OdaState(CRDS_Board& board) {
  std::ostringstream o;
  CRDSEncoderConfig* config = board.GetConfig();
  {
    CCritSecLock lock(config->GetLock());
    for (const auto& entry : config->m_applications) {
      const CRDSODAApplication& app = *entry.second;
      o << "app " << std::hex << app.m_aid << std::dec << " type " << int(app.m_groupType)
        << " record " << (config->GetGroupRecord(app.m_groupType) == &app) << " timeout "
        << int(app.m_timeout) << " short";
      for (uint16_t m : app.m_shortMessages) o << " " << m;
      for (const auto& m : app.m_freeFormat)
        o << " ff " << m->m_mode << "/" << int(m->GetBlockB()) << "/" << m->m_blockC << "/"
          << m->m_blockD;
      o << "\n";
    }
    for (uint32_t code = kFirstOdaGroupType; code <= kLastOdaGroupType; ++code) {
      const CRDSGroupRecord& record = config->m_groupRecords[code];
      const CRDSBurstRecord& burst = config->m_burst[code];
      o << "type " << code << " " << int(record.m_slots) << "/" << int(record.m_window) << "/"
        << int(record.m_delay) << " burst " << int(burst.m_spacingMin) << "/"
        << int(burst.m_onCount) << "/" << int(burst.m_offCount) << "\n";
    }
    o << "priority";
    for (uint8_t code : config->m_relativePriority) o << " " << int(code);
    o << "\n3A";
    for (uint8_t code : config->m_dataSets[0].m_oda3aSequence) o << " " << int(code);
    o << "\n";
  }
  for (uint32_t slot = 0; slot < 2; ++slot) {
    o << "port " << slot << ":";
    for (const auto& right : board.GetPortConfig(slot)->GetODARights())
      o << " " << std::hex << right.first << std::dec << "=" << int(right.second);
    o << "\n";
  }
  return o.str();
}

class OdaRestartTest : public testing::Test {
 protected:
  void SetUp() override {
    m_env = std::make_unique<CBoardTestEnv>("zoda_");
    std::string error;
    const std::string folder = m_env->MakeSimBoard("pci", "FM_RDS", kSerial, &error);
    ASSERT_FALSE(folder.empty()) << error;
    m_rdsOut = fs::path(folder) / "rds.out";
    const fs::path boardFolder = m_env->Root() / "cfg" / "0A0B0C0D";
    fs::create_directories(boardFolder);
    std::ofstream(boardFolder / "rds_config.xml.1", std::ios::binary) << InitialConfig();
  }
  void TearDown() override {
    StopBoard();
    m_env.reset();
  }

  // Starts the board and connects one client to each of its two ports.
  void StartBoard() {
    m_family = std::make_unique<CDriverPCI>();
    m_board = std::make_unique<CRDS_Board>(nullptr, (m_env->Root() / "cfg").string(),
                                           m_family.get(), 0, nullptr, std::vector<std::string>{});
    ASSERT_EQ(m_board->Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    ASSERT_TRUE(WaitUntil([&] { return m_board->IsOpened() && m_board->GetCycleCount() >= 1; }));
    for (uint32_t slot = 0; slot < 2; ++slot) {
      CUECP_TCP* tcp = nullptr;
      ASSERT_TRUE(WaitUntil([&] {
        CCritSecLock table(m_board->GetDecoder()->GetPortTableLock());
        tcp = dynamic_cast<CUECP_TCP*>(m_board->GetDecoder()->GetPort(slot));
        return tcp != nullptr && tcp->GetBoundPort() != 0;
      })) << "port " << slot << " not listening";
      m_clients[slot] = std::make_unique<CUecpClient>(tcp->GetBoundPort());
      ASSERT_TRUE(m_clients[slot]->Connect());
    }
  }
  // The stop saves what changed.
  void StopBoard() {
    for (auto& client : m_clients) client.reset();
    m_board.reset();
    m_family.reset();
  }

  // The distinct 3A and 11A groups in rds.out from byte `offset` on, once at least `count`
  // of them have gone out.
  std::set<std::string> OdaGroupsOnAir(uint64_t offset, size_t count) {
    std::set<std::string> seen;
    size_t total = 0;
    WaitUntil([&] {
      std::ifstream in(m_rdsOut, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      seen.clear();
      total = 0;
      std::string line;
      while (std::getline(in, line)) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(line.c_str(), "%4x %4x %4x %4x", &a, &b, &c, &d) != 4) continue;
        const unsigned type = b >> 11;  // group number and version
        if (type != 6 && type != 22) continue;
        char text[24];
        std::snprintf(text, sizeof text, "%04X %04X %04X %04X", a, b, c, d);
        seen.insert(text);
        ++total;
      }
      return total >= count;
    });
    return seen;
  }
  uint64_t EndOfAir() const {
    std::error_code ec;
    const uint64_t size = fs::file_size(m_rdsOut, ec);
    return ec ? 0 : size;
  }

  std::unique_ptr<CBoardTestEnv> m_env;
  fs::path m_rdsOut;
  std::unique_ptr<CBaseDriver> m_family;
  std::unique_ptr<CRDS_Board> m_board;
  std::unique_ptr<CUecpClient> m_clients[2];
};

}  // namespace

TEST_F(OdaRestartTest, ApplicationsMessagesSettingsAndRightsComeBack) {
  ASSERT_NO_FATAL_FAILURE(StartBoard());
  const char* const setUp[] = {
      "16 00 03 00 06 16",         // group sequence 0A, 3A, 11A
      "40 16 4B D7 02 00 00 05",   // RT+ on 11A, timeout 5 minutes
      "40 07 11 11 02 12 34 00",   // 1111 on 3B
      "46 05 11 11 42 56 78",      // a second cyclic short message of 1111
      "40 09 22 22 02 00 01 00",   // 2222 on 4B ...
      "40 09 22 22 03 00 00 00",   // ... deleted again
      "42 16 02 08 20 12 21 A4",   // a cyclic RT+ tag group, sent at once
      "42 16 06 08 20 12 21 A5",   // another, burst-governed
      "41 00 02 16 07",            // 3A sequence: 11A, then 3B
      "43 02 16 07",               // relative priority list
      "44 16 35",                  // 11A burst: spacing 5, 3 groups
      "45 16 02 03 04",            // 11A timing
      "47 4B D7 02 00",            // port 2 may not send RT+ data
      "47 11 11 01 01",            // port 1 lists 1111 as allowed
  };
  for (const char* elements : setUp) ASSERT_EQ(m_clients[0]->Send(elements), "18 00") << elements;
  EXPECT_EQ(m_clients[1]->Send("46 05 4B D7 40 00 01"), "18 09 00");

  const std::string before = OdaState(*m_board);
  EXPECT_NE(before.find("app 4bd7 type 22 record 1 timeout 5 short 0 ff 0/8/8210/8612 ff "
                        "1/8/8210/8613"),
            std::string::npos)
      << before;
  EXPECT_EQ(before.find("app 2222"), std::string::npos) << before;
  const std::set<std::string> expectedOnAir = {"1234 3556 0000 4BD7", "1234 3547 1234 1111",
                                               "1234 3547 5678 1111", "1234 B548 2012 21A4",
                                               "1234 B548 2012 21A5"};
  EXPECT_EQ(OdaGroupsOnAir(EndOfAir(), 40), expectedOnAir);

  StopBoard();
  ASSERT_NO_FATAL_FAILURE(StartBoard());
  EXPECT_EQ(OdaState(*m_board), before);
  EXPECT_EQ(OdaGroupsOnAir(EndOfAir(), 40), expectedOnAir);
  // The rights came back with the ports: port 2 is still refused, port 1 is not.
  EXPECT_EQ(m_clients[1]->Send("46 05 4B D7 40 00 01"), "18 09 00");
  EXPECT_EQ(m_clients[0]->Send("46 05 4B D7 40 00 01"), "18 00");
  EXPECT_EQ(m_clients[0]->Send("17 02 40 16"),
            "40 16 4B D7 02 00 00 05");
}
