// Transparent data, emergency warning, in-house and TMC messages across a restart of the board:
// sent over UECP/TCP to a board running on a simulated board device, saved in the board file,
// read by the next board from the same folder and on air again (the simulated board's
// rds.out). With "SaveTD" clear the file's "transparentdata" element is neither read nor
// written. Element layouts: IEC 62106 UECP message elements 24, 25, 26, 2B and 30.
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
#include "testsupport/TestSupport.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_TCP.h"
#include "uecp_frame_util.h"
#include "zklib/FileUtils.h"
#include "zklib/Socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
using Lines = std::set<std::string>;

constexpr uint32_t kSerial = 0x0A0B0C0D;

// Groups of the tuned programme (PI 1234, PTY 10, TP on) for the cyclic messages sent below.
const char* const kTdcA = "1234 5541 0102 0304";
const char* const kTdcB = "1234 5D42 1234 AABB";
const char* const kEws = "1234 9543 ABCD 1234";
const char* const kIhA = "1234 6545 1122 3344";
const char* const kIhB = "1234 6D46 1234 7788";
const char* const kTmc = "1234 8548 0865 1234";
const char* const kTdcOnce = "1234 5545 0F0F 0F0F";

using zktest::WaitUntil;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<unsigned char>(value));
  return out;
}

// A board file whose tuned programme has PI 1234, PTY 10 and TP on, whose group sequence is
// 5A, 5B, 6A, 6B, 8A, 9A, with one TCP port in communication mode 2 on a loopback port of its
// own, and "SaveTD" as given. `storedTdc` adds a "tdcmsgs_a" element with that channel and
// data text.
std::string ConfigXml(bool saveTD, const char* storedTdc = nullptr) {
  CRDSEncoderConfig config(nullptr, nullptr);
  config.m_saveTD = saveTD;
  CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
  p.m_pi = 0x1234;
  p.m_pty = 10;
  p.m_enable = true;
  p.SetFlag(CRDSProgramme::kFlagTP, true);
  config.m_dataSets[0].m_groupSequence = {10, 11, 12, 13, 16, 18};
  tinyxml2::XMLDocument doc;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><config><ports>"
      "<port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\"/></ports><rdsencoder/>"
      "</config>";
  EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* encoder = doc.RootElement()->FirstChildElement("rdsencoder");
  EXPECT_TRUE(config.SaveXml(encoder));
  if (storedTdc != nullptr) {
    tinyxml2::XMLElement* data = encoder->FirstChildElement("transparentdata");
    if (data == nullptr) data = encoder->InsertNewChildElement("transparentdata");
    tinyxml2::XMLElement* tdc = data->InsertNewChildElement("tdcmsgs_a");
    tdc->SetAttribute("Channel", 7);
    tinyxml2::XMLText* bytes = doc.NewText(storedTdc);
    bytes->SetCData(true);
    tdc->InsertEndChild(bytes);
  }
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// The "transparentdata" element of a board file, printed; "" when it has none.
std::string StoredTransparentData(const fs::path& file) {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(file.string().c_str()) != tinyxml2::XML_SUCCESS) return "";
  const tinyxml2::XMLElement* encoder = doc.RootElement()->FirstChildElement("rdsencoder");
  const tinyxml2::XMLElement* data =
      encoder == nullptr ? nullptr : encoder->FirstChildElement("transparentdata");
  if (data == nullptr) return "";
  tinyxml2::XMLPrinter printer;
  data->Accept(&printer);
  return printer.CStr();
}

// A UECP peer on the board's TCP port: one frame out, the message field of the frame back.
class CUecpClient {
 public:
  bool Connect(uint16_t port) {
    m_endpoint.SetLoopback();
    m_endpoint.SetPort(port);
    m_socket.SetEndpoint(&m_endpoint);
    m_socket.SetProtocol(&m_tcp);
    return m_socket.Create() && m_socket.Connect();
  }
  ~CUecpClient() { m_socket.Close(); }
  // The answer's message field as hex, "" when none came.
  std::string Send(const std::string& elements) {
    const Bytes frame = UecpFrame(0, Hex(elements));
    CBufferBase<unsigned char> buffer;
    buffer.CopyFrom(frame.data(), static_cast<uint32_t>(frame.size()), 0);
    if (!m_socket.Send(buffer)) return "";
    Bytes wire;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((wire.empty() || wire.back() != 0xFF) && Clock::now() < deadline) {
      if (m_socket.WaitReadable(50) <= 0) continue;
      CBufferBase<unsigned char> in;
      if (m_socket.Recv(in, 1) <= 0) return "";
      wire.push_back(in.GetData()[0]);
    }
    Bytes body;
    for (size_t i = 1; i + 1 < wire.size(); ++i)
      body.push_back(wire[i] == 0xFD ? static_cast<unsigned char>(0xFD + wire[++i]) : wire[i]);
    if (body.size() < 6 || body[3] + 6u != body.size()) return "";
    std::string out;
    for (size_t i = 4; i + 2 < body.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, i == 4 ? "%02X" : " %02X", body[i]);
      out += hex;
    }
    return out;
  }

 private:
  CIPv4 m_endpoint;
  CIPProto_TCP m_tcp;
  CSocket m_socket;
};

class TransparentDataTest : public testing::Test {
 protected:
  void SetUp() override {
    m_env = std::make_unique<CBoardTestEnv>("ztdt_");
    std::string error;
    m_sim = m_env->MakeSimBoard("pci", "FM_RDS", kSerial, &error);
    ASSERT_FALSE(m_sim.empty()) << error;
    fs::create_directories(BoardFolder());
  }
  void TearDown() override {
    m_client.reset();
    m_board.reset();
    m_family.reset();
    m_env.reset();
  }

  fs::path BoardFolder() const { return m_env->Root() / "cfg" / "0A0B0C0D"; }
  fs::path Copy(int index) const {
    return BoardFolder() / ("rds_config.xml." + std::to_string(index));
  }
  int Newest() const { return GetNewestFileIndex((BoardFolder() / "rds_config.xml").string(), 5); }

  // A board started on the folder, with a UECP client on its TCP port.
  CRDS_Board& Start() {
    m_family = std::make_unique<CDriverPCI>();
    m_board = std::make_unique<CRDS_Board>(nullptr, (m_env->Root() / "cfg").string(),
                                           m_family.get(), 0, nullptr, std::vector<std::string>{});
    EXPECT_EQ(m_board->Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    EXPECT_TRUE(WaitUntil([&] { return m_board->IsOpened() && m_board->GetCycleCount() >= 1; }));
    CUECP_TCP* tcp = nullptr;
    EXPECT_TRUE(WaitUntil([&] {
      tcp = dynamic_cast<CUECP_TCP*>(m_board->GetDecoder()->GetPort(0));
      return tcp != nullptr && tcp->GetBoundPort() != 0;
    })) << "the board's TCP port does not listen";
    m_client = std::make_unique<CUecpClient>();
    if (tcp != nullptr) {
      EXPECT_TRUE(m_client->Connect(tcp->GetBoundPort()));
    }
    return *m_board;
  }
  // Stops the board; it saves what changed on its way out.
  void Stop() {
    m_client.reset();
    m_board.reset();
  }

  // Size of rds.out now: the start of the next window of groups.
  size_t OnAirMark() const {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(m_sim) / "rds.out", ec);
    return ec ? 0 : static_cast<size_t>(size);
  }
  // The distinct whole group lines of rds.out after `mark`.
  Lines OnAirSince(size_t mark) const {
    const std::string text = ReadText(fs::path(m_sim) / "rds.out");
    Lines lines;
    size_t at = mark;
    for (size_t end; at < text.size() && (end = text.find('\n', at)) != std::string::npos;
         at = end + 1) {
      lines.insert(text.substr(at, end - at));
    }
    return lines;
  }
  // Waits until every group of `expected` has gone on air after `mark`.
  Lines WaitOnAir(size_t mark, const Lines& expected) const {
    Lines seen;
    WaitUntil([&] {
      seen = OnAirSince(mark);
      for (const std::string& line : expected)
        if (seen.count(line) == 0) return false;
      return true;
    });
    return seen;
  }

  std::unique_ptr<CBoardTestEnv> m_env;
  std::string m_sim;
  std::unique_ptr<CBaseDriver> m_family;
  std::unique_ptr<CRDS_Board> m_board;
  std::unique_ptr<CUecpClient> m_client;
};

bool Contains(const Lines& lines, const std::string& line) { return lines.count(line) != 0; }

}  // namespace

TEST_F(TransparentDataTest, CyclicMessagesComeBackAfterARestartAndADeleteAllStaysDeleted) {
  {
    std::ofstream out(Copy(1));
    out << ConfigXml(true);
  }
  CRDS_Board& board = Start();
  // Cyclic TDC A and B, EWS, IH A and B, TMC; a send-once TDC message and a free-format
  // message are sent too, neither of which is stored.
  for (const char* element :
       {"26 06 00 05 0F 0F 0F 0F", "26 06 00 41 01 02 03 04", "26 04 01 42 AA BB",
        "2B 43 AB CD 12 34", "25 00 45 11 22 33 44", "25 01 46 11 22 77 88",
        "30 06 44 08 08 65 12 34", "24 0E 47 55 66 77 88"}) {
    EXPECT_EQ(m_client->Send(element), "18 00") << element;
  }
  const Lines cyclic = {kTdcA, kTdcB, kEws, kIhA, kTmc};
  Lines all = cyclic;
  all.insert(kIhB);
  const Lines before = WaitOnAir(OnAirMark(), all);
  for (const std::string& line : all) EXPECT_TRUE(Contains(before, line)) << line;

  // Saved once with IH B, then IH B deleted: the copy saved at the stop has none.
  // The board notes the changes in a cycle of its own before its clock is moved on.
  const uint64_t cycles = board.GetCycleCount() + 2;
  ASSERT_TRUE(WaitUntil([&] {
    board.Wake();
    return board.GetCycleCount() >= cycles;
  }));
  board.SetClockOffsetMs(CRDS_Board::kSaveDelayMs + 1000);
  ASSERT_TRUE(WaitUntil([&] {
    board.Wake();
    return Newest() != 1 &&
           StoredTransparentData(Copy(Newest())).find("ihmsgs_b") != std::string::npos;
  })) << "IH B never saved";
  EXPECT_EQ(m_client->Send("25 01 60 00 00 00 00"), "18 00");
  Stop();
  const std::string stored = StoredTransparentData(Copy(Newest()));
  EXPECT_EQ(stored.find("ihmsgs_b"), std::string::npos) << stored;
  for (const char* name : {"tdcmsgs_a", "tdcmsgs_b", "ewsmsgs", "ihmsgs_a", "tmcmsgs"})
    EXPECT_NE(stored.find(name), std::string::npos) << name << " missing from " << stored;

  // The next board sends the same cyclic groups, and nothing of what was not stored.
  const size_t mark = OnAirMark();
  CRDS_Board& next = Start();
  const Lines after = WaitOnAir(mark, cyclic);
  for (const std::string& line : cyclic) EXPECT_TRUE(Contains(after, line)) << line;
  EXPECT_FALSE(Contains(after, kIhB));
  EXPECT_FALSE(Contains(after, kTdcOnce));
  CRDSEncoderConfig* config = next.GetConfig();
  CCritSecLock lock(config->GetLock());
  EXPECT_TRUE(config->m_specialMsgs.m_tdcAOnce.empty());
  EXPECT_TRUE(config->m_specialMsgs.m_ihBCyclic.empty());
  for (const CRDS_FreeFormatGroupMsgs& group : config->m_freeFormatGroups)
    EXPECT_TRUE(group.m_cyclic.empty() && group.m_once.empty());
}

TEST_F(TransparentDataTest, WithSaveTDClearTheStoredElementIsNeitherReadNorWritten) {
  {
    std::ofstream out(Copy(1));
    out << ConfigXml(false, "0A0B0C0D");
  }
  const std::string original = StoredTransparentData(Copy(1));
  ASSERT_NE(original.find("0A0B0C0D"), std::string::npos) << original;

  CRDS_Board& board = Start();
  {
    CCritSecLock lock(board.GetConfig()->GetLock());
    EXPECT_FALSE(board.GetConfig()->m_saveTD);
    EXPECT_TRUE(board.GetConfig()->m_specialMsgs.m_tdcACyclic.empty());
  }
  // A cyclic message from UECP goes on air but not into the file.
  const size_t mark = OnAirMark();
  EXPECT_EQ(m_client->Send("26 06 00 41 01 02 03 04"), "18 00");
  const Lines seen = WaitOnAir(mark, {kTdcA});
  EXPECT_TRUE(Contains(seen, kTdcA));
  EXPECT_FALSE(Contains(seen, "1234 5547 0A0B 0C0D"));
  Stop();
  ASSERT_NE(Newest(), 1) << "nothing saved at the stop";
  EXPECT_EQ(StoredTransparentData(Copy(Newest())), original);

  CRDS_Board& next = Start();
  CCritSecLock lock(next.GetConfig()->GetLock());
  EXPECT_TRUE(next.GetConfig()->m_specialMsgs.m_tdcACyclic.empty());
}
