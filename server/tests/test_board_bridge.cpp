// A board with its control-server bridge, on a simulated board, against the control-server test
// double: the link kept logged in (login, push, registration, relogin, a new port), property
// lines both ways, the image of the model in the board's block as a reader of the block sees
// it, and what the control server writes into the image.
#include <gtest/gtest.h>

#include <libv4l2rds.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_env_util.h"
#include "bridge/BlockPass.h"
#include "bridge/RDSEncoderConfigZK.h"
#include "bridge/RDS_BoardBridgeZK.h"
#include "bridge/tests/coravel_double_util.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "server/DriverPCI.h"
#include "server/RDS_Board.h"
#include "testsupport/TestSupport.h"
#include "uecp/UECP_TCP.h"
#include "uecp_frame_util.h"
#include "zklib/FileUtils.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/Socket.h"
#include "zklib/String.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
using coraveltest::CoravelDouble;
using coraveltest::Reply;
using Cfg = CRDSEncoderConfigZK;

constexpr uint32_t kSerial = 0x0A0B0C0D;
constexpr const char* kLogin = "LOGIN 0A0B0C0D,_local_user_,Rk4vTq9sWm2pXe7L";
constexpr size_t kRegistrations = 39;

using zktest::WaitUntil;

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A configuration copy: the tuned programme's PS and PI, the control-server port, one UECP TCP
// port on the loopback address (bound to any free port), and extra data-set content.
std::string ConfigXml(const char* ps, uint16_t coravelPort,
                      void (*extra)(CRDSEncoderConfig&) = nullptr) {
  CRDSEncoderConfig config(nullptr, nullptr);
  CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
  p.m_pi = 0xC201;
  p.m_enable = true;
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, ps);
  if (extra != nullptr) extra(config);
  tinyxml2::XMLDocument doc;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<config><ports><port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\"/></ports>"
      "<rdsencoder/></config>";
  EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* encoder = doc.RootElement()->FirstChildElement("rdsencoder");
  EXPECT_TRUE(config.SaveXml(encoder));
  encoder->SetAttribute("CoravelPort", coravelPort);
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

struct TcpClient {
  CIPv4 endpoint;
  CIPProto_TCP tcp;
  CSocket socket;
  bool Connect(uint16_t port) {
    endpoint.SetLoopback();
    endpoint.SetPort(port);
    socket.SetEndpoint(&endpoint);
    socket.SetProtocol(&tcp);
    return socket.Create() && socket.Connect();
  }
  // Sends a frame and returns the first two bytes of the answer's message field (18 xx), or
  // empty when none came within the timeout.
  Bytes Exchange(uint8_t sqc, const Bytes& field,
                 std::chrono::seconds timeout = std::chrono::seconds(10)) {
    CBufferBase<unsigned char> b;
    const Bytes frame = UecpFrame(sqc, field);
    b.Append(frame.data(), static_cast<int>(frame.size()));
    if (!socket.Send(b)) return {};
    Bytes reply;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && (reply.empty() || reply.back() != 0xFF)) {
      if (socket.WaitReadable(100) <= 0) continue;
      CBufferBase<unsigned char> in;
      if (socket.Recv(in, 4096) <= 0) break;
      reply.insert(reply.end(), in.begin(), in.end());
    }
    // FE addr addr sqc mfl 18 code ... crc crc FF (no stuffing in an acknowledgment of SQC < FD)
    if (reply.size() < 8) return {};
    return Bytes(reply.begin() + 5, reply.begin() + 7);
  }
};

// What an independent decoder reads from the groups the board wrote since `from` lines.
void DecodeOnAir(const fs::path& rdsOut, size_t from, v4l2_rds* handle) {
  const std::vector<std::string> lines = ReadLines(rdsOut);
  for (size_t i = from; i < lines.size(); ++i) {
    unsigned blocks[4] = {};
    if (std::sscanf(lines[i].c_str(), "%4x %4x %4x %4x", &blocks[0], &blocks[1], &blocks[2],
                    &blocks[3]) != 4)
      continue;
    const bool versionB = (blocks[1] & 0x0800) != 0;
    const uint8_t ids[4] = {V4L2_RDS_BLOCK_A, V4L2_RDS_BLOCK_B,
                            static_cast<uint8_t>(versionB ? V4L2_RDS_BLOCK_C_ALT : V4L2_RDS_BLOCK_C),
                            V4L2_RDS_BLOCK_D};
    for (int b = 0; b < 4; ++b) {
      v4l2_rds_data data;
      data.lsb = static_cast<uint8_t>(blocks[b] & 0xFF);
      data.msb = static_cast<uint8_t>(blocks[b] >> 8);
      data.block = ids[b];
      v4l2_rds_add(handle, &data);
    }
  }
}

// The PS on air since `from` lines.
std::string PSOnAir(const fs::path& rdsOut, size_t from = 0) {
  v4l2_rds* handle = v4l2_rds_create(false);
  DecodeOnAir(rdsOut, from, handle);
  std::string ps = (handle->valid_fields & V4L2_RDS_PS) ? reinterpret_cast<const char*>(handle->ps) : "";
  v4l2_rds_destroy(handle);
  return ps;
}

// The PS of the other network with that PI on air since `from` lines.
std::string OtherNetworkOnAir(const fs::path& rdsOut, uint16_t pi, size_t from) {
  v4l2_rds* handle = v4l2_rds_create(false);
  DecodeOnAir(rdsOut, from, handle);
  std::string ps;
  for (int i = 0; i < handle->rds_eon.size && i < MAX_EON_CNT; ++i)
    if (handle->rds_eon.eon[i].pi == pi)
      ps = std::string(reinterpret_cast<const char*>(handle->rds_eon.eon[i].ps), 8);
  v4l2_rds_destroy(handle);
  return ps;
}

std::string SavedPS(const fs::path& file) {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) return "";
  CRDSEncoderConfig config(nullptr, nullptr);
  if (!config.LoadXml(doc.RootElement()->FirstChildElement("rdsencoder"))) return "";
  return std::string(config.m_dataSets[0].m_programmes[0]->m_ps, CRDSProgramme::kPSLength);
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

class BoardBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    m_env = std::make_unique<CBoardTestEnv>("zbbr_");
    std::string error;
    m_sim = m_env->MakeSimBoard("pci", "FM_RDS", kSerial, &error, m_periodUs);
    ASSERT_FALSE(m_sim.empty()) << error;
  }
  void TearDown() override {
    m_block.reset();
    m_board.reset();
    m_family.reset();
    m_env.reset();
  }

  fs::path BoardFolder() const { return m_env->Root() / "cfg" / "0A0B0C0D"; }
  void Seed(const std::string& text) {
    fs::create_directories(BoardFolder());
    std::ofstream(BoardFolder() / "rds_config.xml.1", std::ios::binary) << text;
  }

  // before: runs on the board before its thread starts.
  CRDS_Board& Start(const std::function<void(CRDS_Board&)>& before = {}) {
    m_family = std::make_unique<CDriverPCI>();
    m_board = std::make_unique<CRDS_Board>(nullptr, (m_env->Root() / "cfg").string(),
                                           m_family.get(), 0, nullptr,
                                           std::vector<std::string>{},
                                           &CRDS_BoardFactoryZK::Instance());
    if (before) before(*m_board);
    EXPECT_EQ(m_board->Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    EXPECT_TRUE(WaitUntil([&] { return m_board->IsOpened() && m_board->GetCycleCount() >= 1; }));
    return *m_board;
  }

  CRDS_BoardBridgeZK& Bridge() { return *dynamic_cast<CRDS_BoardBridgeZK*>(m_board->GetBridge()); }

  void RunCycles(uint64_t count = 2) {
    const uint64_t target = m_board->GetCycleCount() + count;
    ASSERT_TRUE(WaitUntil([&] {
      m_board->Wake();
      return m_board->GetCycleCount() >= target;
    }));
  }

  // The board's block, mapped as the control server maps it.
  uint8_t* MapBlock() {
    m_block = std::make_unique<CSharedMemoryBuffer>(
        m_board->GetBlockName().c_str(),
        CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kOpen,
        CRDS_Board::kBlockBytes);
    EXPECT_TRUE(m_block->IsOk());
    return static_cast<uint8_t*>(m_block->GetPtr());
  }

  TcpClient& Uecp() {
    if (!m_uecp) {
      auto* tcp = dynamic_cast<CUECP_TCP*>(m_board->GetDecoder()->GetPort(0));
      EXPECT_NE(tcp, nullptr);
      EXPECT_TRUE(WaitUntil([&] { return tcp->GetBoundPort() != 0; }));
      m_uecp = std::make_unique<TcpClient>();
      EXPECT_TRUE(m_uecp->Connect(tcp->GetBoundPort()));
    }
    return *m_uecp;
  }

  // Waits for a login with its push and its registrations on connection `connection` of the
  // double; returns that connection's lines.
  std::vector<std::string> WaitForLogin(CoravelDouble& server, int connection, bool pushed) {
    EXPECT_TRUE(server.WaitForConnection(connection + 1));
    EXPECT_TRUE(server.WaitForLine("RDS.VornRDS.VornRDS_PS_DynUpdate!", 10000, connection));
    std::vector<std::string> lines = server.Lines(connection);
    EXPECT_GE(lines.size(), 2 + kRegistrations);
    if (lines.size() < 2 + kRegistrations) return lines;
    EXPECT_EQ(lines[0], "FORCEREPLY");
    EXPECT_EQ(lines[1], kLogin);
    const size_t pushes = lines.size() - 2 - kRegistrations;
    if (pushed)
      EXPECT_GT(pushes, 10u);
    else
      EXPECT_EQ(pushes, 0u);
    EXPECT_EQ(lines[2 + pushes], "RDS.PI!");
    for (size_t i = 2 + pushes; i < lines.size(); ++i) EXPECT_EQ(lines[i].back(), '!') << lines[i];
    return lines;
  }

  uint32_t m_periodUs = 2000;  // the simulated board's group period
  std::unique_ptr<CBoardTestEnv> m_env;
  fs::path m_sim;
  std::unique_ptr<CBaseDriver> m_family;
  std::unique_ptr<CRDS_Board> m_board;
  std::unique_ptr<CSharedMemoryBuffer> m_block;
  std::unique_ptr<TcpClient> m_uecp;
};

const Bytes kPSNews = {0x02, 0x00, 0x00, 'N', 'E', 'W', 'S', ' ', ' ', ' ', ' '};

TEST_F(BoardBridgeTest, LoginPushesRegistersAndCarriesPropertiesBothWays) {
  CoravelDouble server;
  Seed(ConfigXml("FIRST   ", server.Port()));
  CRDS_Board& board = Start();
  const std::vector<std::string> lines = WaitForLogin(server, 0, true);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RDS.PS=FIRST   "), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "RDS.PI=C201"), lines.end());

  // UECP to the control server.
  EXPECT_EQ(Uecp().Exchange(1, kPSNews), (Bytes{0x18, 0x00}));
  EXPECT_TRUE(server.WaitForLine("RDS.PS=NEWS    "));

  // The control server to the model, the air and the saved copy.
  const size_t before = ReadLines(m_sim / "rds.out").size();
  ASSERT_TRUE(server.Push("!RDS.PS=SERVER  "));
  ASSERT_TRUE(WaitUntil([&] {
    CCritSecLock lock(board.GetConfig()->GetLock());
    return std::string(board.GetConfig()->m_dataSets[0].m_programmes[0]->m_ps) == "SERVER  ";
  }));
  EXPECT_TRUE(WaitUntil([&] { return PSOnAir(m_sim / "rds.out", before) == "SERVER  "; }));
  ASSERT_TRUE(board.SaveConfig());
  const int newest = GetNewestFileIndex((BoardFolder() / "rds_config.xml").string(), 5);
  EXPECT_EQ(SavedPS(BoardFolder() / ("rds_config.xml." + std::to_string(newest))), "SERVER  ");
}

TEST_F(BoardBridgeTest, WithoutACopyNothingIsPushed) {
  CoravelDouble server;
  // No copy: the board runs on its defaults, which must not overwrite the control server's
  // values. The double's port reaches the board through the image.
  Start();
  uint8_t* image = MapBlock() + CRDS_Board::kHeaderBytes;
  {
    CSharedMemoryPassLock pass(m_block.get(), 1000, "test");
    const uint32_t port = server.Port();
    std::memcpy(image + CRDS_Board::kControlPortOffset, &port, 4);
  }
  RunCycles(2);
  WaitForLogin(server, 0, false);
}

TEST_F(BoardBridgeTest, LogoutOrADroppedLinkLogsInAgainAndANewPortMovesTheLink) {
  CoravelDouble first;
  CoravelDouble second;
  Seed(ConfigXml("FIRST   ", first.Port()));
  CRDS_Board& board = Start();
  WaitForLogin(first, 0, true);

  ASSERT_TRUE(first.Push("!LOGOUT"));
  EXPECT_TRUE(first.WaitForClosed(0));
  RunCycles(2);
  WaitForLogin(first, 1, true);

  first.Drop(1);
  RunCycles(2);
  WaitForLogin(first, 2, true);

  uint8_t* image = MapBlock() + CRDS_Board::kHeaderBytes;
  {
    CSharedMemoryPassLock pass(m_block.get(), 1000, "test");
    const uint32_t port = second.Port();
    std::memcpy(image + CRDS_Board::kControlPortOffset, &port, 4);
  }
  RunCycles(3);
  EXPECT_TRUE(first.WaitForClosed(2));
  WaitForLogin(second, 0, true);
  ASSERT_TRUE(second.Push("!RDS.PS=SECOND  "));
  EXPECT_TRUE(WaitUntil([&] {
    CCritSecLock lock(board.GetConfig()->GetLock());
    return std::string(board.GetConfig()->m_dataSets[0].m_programmes[0]->m_ps) == "SECOND  ";
  }));
  EXPECT_EQ(Bridge().GetControlServerPort(), second.Port());
}

TEST_F(BoardBridgeTest, ASilentControlServerHoldsUpNeitherUecpNorGroupsNorTheImage) {
  CoravelDouble server;
  Seed(ConfigXml("FIRST   ", server.Port()));
  CRDS_Board& board = Start();
  WaitForLogin(server, 0, true);
  // The control server keeps its answer to the PS until the test lets it go; the link would
  // wait for it far longer than the test takes.
  Bridge().GetLink().SetReplyWaitMs(60000);
  server.On("RDS.PS=NEWS    ", Reply::Line("OK").Held(), CoravelDouble::kAnyConnection, 1);

  // Port 0's PS waits for its answer on its connection; the board's other work goes on.
  TcpClient& first = Uecp();
  std::atomic<bool> psDone{false};
  Bytes psAnswer;
  std::thread waiting([&] {
    psAnswer = first.Exchange(1, kPSNews, std::chrono::seconds(60));
    psDone.store(true);
  });
  EXPECT_TRUE(server.WaitForLine("RDS.PS=NEWS    "));
  // A second connection's PIN, which forwards nothing, is answered while the PS waits.
  auto* tcp = dynamic_cast<CUECP_TCP*>(board.GetDecoder()->GetPort(0));
  TcpClient second;
  EXPECT_TRUE(second.Connect(tcp->GetBoundPort()));
  EXPECT_EQ(second.Exchange(1, {0x06, 0x00, 0x00, 0x12, 0x34}), (Bytes{0x18, 0x00}));
  EXPECT_FALSE(psDone.load()) << "the PS did not wait for its answer: nothing was shown";
  uint8_t* image = MapBlock() + CRDS_Board::kHeaderBytes;
  {
    CSharedMemoryPassLock pass(m_block.get(), 1000, "test");
    std::memcpy(image + Cfg::kDataSetOffset + Cfg::kDsProgrammes + Cfg::kPgPS, "IMAGE   ", 8);
  }
  const size_t before = ReadLines(m_sim / "rds.out").size();
  EXPECT_TRUE(WaitUntil([&] { return PSOnAir(m_sim / "rds.out", before) == "IMAGE   "; }));
  EXPECT_FALSE(psDone.load()) << "the PS was answered before the control server answered it";
  EXPECT_EQ(server.Release(), 1);
  waiting.join();
  EXPECT_EQ(psAnswer, (Bytes{0x18, 0x00}));
}

// A copy with content in every part of the image the board mirrors.
void RichModel(CRDSEncoderConfig& config) {
  config.m_rtcLocalTimeOffset = -2;
  config.m_siteAddresses = {0x101, 0x202};
  config.m_encoderAddresses = {7};
  CRDSProgramme& first = *config.m_dataSets[0].m_programmes[0];
  const uint8_t af[] = {226, 1, 5, 205, 0};
  std::memcpy(first.m_af, af, sizeof af);
  first.m_radiotext.push_back(std::make_unique<CRDS_RTMessage>());
  first.m_radiotext[0]->SetText("FIRST RADIOTEXT");
  first.m_radiotext[0]->SetRepeat(2);
  auto eon = std::make_unique<CRDSProgramme>(2);
  const uint8_t pairs[] = {4, 10, 20, 4, 30, 205, 0};
  std::memcpy(eon->m_eonAf, pairs, sizeof pairs);
  config.m_dataSets[0].m_programmes.push_back(std::move(eon));
  config.m_dataSets[2].m_programmes.push_back(std::make_unique<CRDSProgramme>(2));
  CRDSDataSet& second = config.m_dataSets[1];
  second.m_programmes.clear();
  second.m_groupSequence.clear();
  for (auto& list : second.m_alternatives) list.clear();
}

TEST_F(BoardBridgeTest, ImageSeenByAReaderOfTheBlock) {
  CoravelDouble server;
  Seed(ConfigXml("FIRST   ", server.Port(), RichModel));
  CRDS_Board& board = Start();
  uint8_t* base = MapBlock();
  uint8_t* image = base + CRDS_Board::kHeaderBytes;
  RunCycles(2);
  EXPECT_STREQ(reinterpret_cast<const char*>(base), "1.3.7");
  for (uint8_t i = 0; i < 16; ++i) {
    EXPECT_EQ(base[12 + i], i);
    EXPECT_EQ(base[28 + i], 16 + i);
  }
  EXPECT_EQ(base[44], 0x0B);             // data set 1: current, with content
  EXPECT_EQ(base[44 + 68] & ~1, 0x14);     // data set 2: not current
  EXPECT_EQ(base[48] & ~1, 0x0A);        // its first programme
  EXPECT_EQ(base[52] & ~1, 0x14);        // its second programme
  EXPECT_EQ((U16(image + Cfg::kHeaderWordOffset) >> 4) & 63, 62);  // RTC offset -2
  const uint8_t sites[] = {0x01, 0x01, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(image + Cfg::kSiteTableOffset, sites, sizeof sites), 0);
  EXPECT_EQ(image[Cfg::kEncoderTableOffset], 7);
  const uint8_t* first = image + Cfg::kDataSetOffset + Cfg::kDsProgrammes;
  EXPECT_EQ(U16(first + Cfg::kPgPI), 0xC201);
  const uint8_t af[] = {226, 1, 5, 205, 0};
  EXPECT_EQ(std::memcmp(first + Cfg::kPgAF, af, sizeof af), 0);
  EXPECT_EQ(first[Cfg::kPgRadiotext], 2 << 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(first + Cfg::kPgRadiotext + 4), "FIRST RADIOTEXT");
  const uint8_t pairs[] = {10, 20, 30, 205, 0, 0};
  EXPECT_EQ(std::memcmp(first + Cfg::kProgrammeBytes + Cfg::kPgAF, pairs, sizeof pairs), 0);

  // A PS to the second programme of data set 3 lands at image offset 22768 + 12; a new current
  // data set 16 reads 0 in the word; both stay over cycles.
  EXPECT_EQ(Uecp().Exchange(1, {0x02, 0x03, 0x02, 'T', 'H', 'I', 'R', 'D', ' ', ' ', ' '}),
            (Bytes{0x18, 0x00}));
  EXPECT_TRUE(WaitUntil([&] { return std::memcmp(image + 22780, "THIRD   ", 8) == 0; }));
  EXPECT_EQ(Uecp().Exchange(2, {0x1C, 16}), (Bytes{0x18, 0x00}));
  RunCycles(3);
  EXPECT_EQ((U16(image + Cfg::kHeaderWordOffset) >> 10) & 15, 0);
  EXPECT_EQ((U16(image + Cfg::kHeaderWordOffset) >> 4) & 63, 62);
  EXPECT_EQ(board.GetConfig()->m_currentDataSet, 16u);
  EXPECT_EQ(board.GetConfig()->m_rtcLocalTimeOffset, -2);
  EXPECT_EQ(base[44 + 15 * 68] & 0x06, 0x02);  // data set 16 is the current one
  EXPECT_EQ(std::memcmp(image + 22780, "THIRD   ", 8), 0);
}

TEST_F(BoardBridgeTest, WhatTheControlServerWritesIntoTheImage) {
  CoravelDouble server;
  Seed(ConfigXml("FIRST   ", server.Port()));
  CRDS_Board& board = Start();
  WaitForLogin(server, 0, true);
  uint8_t* image = MapBlock() + CRDS_Board::kHeaderBytes;
  auto write = [&](uint32_t offset, const void* bytes, size_t count) {
    CSharedMemoryPassLock pass(m_block.get(), 1000, "test");
    std::memcpy(image + offset, bytes, count);
  };

  // ProgrCount 16 is refused and set back; 1 to 3 appends two.
  const uint8_t sixteen = 16;
  write(Cfg::kDataSetOffset + Cfg::kDsProgrCount, &sixteen, 1);
  RunCycles(2);
  EXPECT_EQ(image[Cfg::kDataSetOffset + Cfg::kDsProgrCount], 1);
  const uint8_t three = 3;
  write(Cfg::kDataSetOffset + Cfg::kDsProgrCount, &three, 1);
  RunCycles(2);
  {
    CCritSecLock lock(board.GetConfig()->GetLock());
    EXPECT_EQ(board.GetConfig()->m_dataSets[0].m_programmes.size(), 3u);
  }

  // A PS reaches the model, the control server and the air.
  const size_t before = ReadLines(m_sim / "rds.out").size();
  write(Cfg::kDataSetOffset + Cfg::kDsProgrammes + Cfg::kPgPS, "WRITTEN ", 8);
  EXPECT_TRUE(server.WaitForLine("RDS.PS=WRITTEN "));
  EXPECT_TRUE(WaitUntil([&] { return PSOnAir(m_sim / "rds.out", before) == "WRITTEN "; }));

  // A new current data set.
  uint16_t word = U16(image + Cfg::kHeaderWordOffset);
  word = static_cast<uint16_t>((word & ~(15 << 10)) | (2 << 10));
  write(Cfg::kHeaderWordOffset, &word, 2);
  RunCycles(2);
  EXPECT_EQ(board.GetConfig()->m_currentDataSet, 2u);
}

// The control server adds a programme the way it does: it fills the record past the data
// set's last programme, then raises the data set's count. The board takes the programme with
// everything written into its record: the image keeps the record, and the model, the groups
// on air (the new programme as another network of the tuned one) and the saved copy hold it.
TEST_F(BoardBridgeTest, AProgrammeTheControlServerAddsKeepsItsRecord) {
  CoravelDouble server;
  Seed(ConfigXml("FIRST   ", server.Port(), [](CRDSEncoderConfig& config) {
    CRDSDataSet& ds = config.m_dataSets[0];
    ds.m_groupSequence = {0, 28, 0, 28};  // 0A, 14A
    ds.m_variantSequences[28] = {0, 1, 2, 3};
  }));
  CRDS_Board& board = Start();
  uint8_t* image = MapBlock() + CRDS_Board::kHeaderBytes;
  RunCycles(2);
  const uint32_t ds = Cfg::kDataSetOffset;
  const uint32_t record = ds + Cfg::kDsProgrammes + Cfg::kProgrammeBytes;
  ASSERT_EQ(image[ds + Cfg::kDsProgrCount], 1);
  const uint8_t word[4] = {7, 0x81, 0, 0};  // PSN 7, enabled, PS of the other network on
  const uint8_t pi[2] = {0x23, 0xD1};
  const uint8_t pty = 5;
  const char rt[] = "FROM THE CONTROL SERVER";
  {
    CSharedMemoryPassLock pass(m_block.get(), 1000, "test");
    std::memcpy(image + record + Cfg::kPgWord, word, 4);
    std::memcpy(image + record + Cfg::kPgPI, pi, 2);
    image[record + Cfg::kPgPTY] = pty;
    std::memcpy(image + record + Cfg::kPgPS, "ADDED PS", 8);
    std::memcpy(image + record + Cfg::kPgPTYN, "ADDEDTYN", 8);
    image[record + Cfg::kPgRadiotext] = 2 << 1;
    std::memcpy(image + record + Cfg::kPgRadiotext + 4, rt, sizeof rt);
    image[ds + Cfg::kDsProgrCount] = 2;
  }
  CRDSEncoderConfig& config = *board.GetConfig();
  ASSERT_TRUE(WaitUntil([&] {
    board.Wake();
    CCritSecLock lock(config.GetLock());
    return config.m_dataSets[0].m_programmes.size() == 2;
  }));
  RunCycles(2);
  {
    CCritSecLock lock(config.GetLock());
    const CRDSProgramme& p = *config.m_dataSets[0].m_programmes[1];
    EXPECT_EQ(p.m_psn, 7);
    EXPECT_TRUE(p.m_enable);
    EXPECT_TRUE(p.GetEonFlag(CRDSProgramme::kEonPSOn));
    EXPECT_EQ(p.m_pi, 0xD123);
    EXPECT_EQ(p.m_pty, pty);
    EXPECT_EQ(std::string(p.m_ps), "ADDED PS");
    EXPECT_EQ(std::string(p.m_ptyn), "ADDEDTYN");
    ASSERT_EQ(p.m_radiotext.size(), 1u);
    EXPECT_STREQ(p.m_radiotext[0]->GetText(), rt);
    EXPECT_EQ(p.m_radiotext[0]->GetRepeat(), 2);
  }
  {
    CSharedMemoryPassLock pass(m_block.get(), 1000, "test");
    EXPECT_EQ(image[ds + Cfg::kDsProgrCount], 2);
    EXPECT_EQ(std::memcmp(image + record + Cfg::kPgWord, word, 2), 0);
    EXPECT_EQ(std::memcmp(image + record + Cfg::kPgPI, pi, 2), 0);
    EXPECT_EQ(std::memcmp(image + record + Cfg::kPgPS, "ADDED PS", 8), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(image + record + Cfg::kPgRadiotext + 4), rt);
  }

  const size_t before = ReadLines(m_sim / "rds.out").size();
  EXPECT_TRUE(WaitUntil([&] { return OtherNetworkOnAir(m_sim / "rds.out", 0xD123, before) == "ADDED PS"; }));

  ASSERT_TRUE(board.SaveConfig());
  const int newest = GetNewestFileIndex((BoardFolder() / "rds_config.xml").string(), 5);
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile((BoardFolder() / ("rds_config.xml." + std::to_string(newest))).c_str()),
            tinyxml2::XML_SUCCESS);
  CRDSEncoderConfig saved(nullptr, nullptr);
  ASSERT_TRUE(saved.LoadXml(doc.RootElement()->FirstChildElement("rdsencoder")));
  ASSERT_EQ(saved.m_dataSets[0].m_programmes.size(), 2u);
  const CRDSProgramme& p = *saved.m_dataSets[0].m_programmes[1];
  EXPECT_EQ(p.m_psn, 7);
  EXPECT_EQ(p.m_pi, 0xD123);
  EXPECT_EQ(std::string(p.m_ps), "ADDED PS");
  ASSERT_EQ(p.m_radiotext.size(), 1u);
  EXPECT_STREQ(p.m_radiotext[0]->GetText(), rt);
}

TEST_F(BoardBridgeTest, TwentyProgrammesAreMirroredWithinTheImage) {
  CoravelDouble server;
  Seed(ConfigXml("FIRST   ", server.Port(), [](CRDSEncoderConfig& config) {
    CRDSDataSet& ds = config.m_dataSets[15];
    for (uint8_t psn = 2; psn <= 20; ++psn)
      ds.m_programmes.push_back(std::make_unique<CRDSProgramme>(psn));
  }));
  CRDS_Board& board = Start();
  uint8_t* image = MapBlock() + CRDS_Board::kHeaderBytes;
  RunCycles(3);
  EXPECT_EQ(image[Cfg::kDataSetOffset + 15 * Cfg::kDataSetBytes + Cfg::kDsProgrCount], 16);
  CCritSecLock lock(board.GetConfig()->GetLock());
  EXPECT_EQ(board.GetConfig()->m_dataSets[15].m_programmes.size(), 20u);
}

// ---- A peer holding the block's mutex ----------------------------------------------------------

// Counts the groups the board takes, through the sender's hook (called as each group is handed
// to the board), and keeps the longest gap between two for the report.
class CGroupWatcher {
 public:
  static void Hook(uint32_t /*timeMs*/, const uint16_t* /*group*/, void* context) {
    static_cast<CGroupWatcher*>(context)->Took();
  }
  // From now on every group counts.
  void Arm() {
    m_armed.store(false);
    m_longestUs.store(0);
    m_groups.store(0);
    m_last.store(0);
    m_armed.store(true);
  }
  void Disarm() { m_armed.store(false); }
  uint64_t Groups() const { return m_groups.load(); }
  uint64_t LongestUs() const { return m_longestUs.load(); }
  uint64_t Taken() const { return m_taken.load(); }

 private:
  void Took() {
    m_taken.fetch_add(1);
    if (!m_armed.load()) return;
    const uint64_t now = GetTickCountUs();
    const uint64_t last = m_last.exchange(now);
    m_groups.fetch_add(1);
    if (last != 0 && now - last > m_longestUs.load()) m_longestUs.store(now - last);
  }

  std::atomic<bool> m_armed{false};
  std::atomic<uint64_t> m_last{0};
  std::atomic<uint64_t> m_groups{0};
  std::atomic<uint64_t> m_taken{0};
  std::atomic<uint64_t> m_longestUs{0};
};

// The board paced as a real one, a group every 87.6 ms, with its sender at the real-time
// priority it has in the server. Repeats of a log line are not folded, so that every bounded
// wait for the block that runs out is one line.
class BoardBridgeRealPaceTest : public BoardBridgeTest {
 protected:
  BoardBridgeRealPaceTest() { m_periodUs = zkplat::kSimBoardPeriodUs; }
  void SetUp() override {
    m_fold = g_LogFoldRepeats;
    g_LogFoldRepeats = false;
    BoardBridgeTest::SetUp();
    CThread::SetPriorityLimit(CThread::ePRIO_REALTIME);
  }
  void TearDown() override {
    BoardBridgeTest::TearDown();
    CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
    g_LogFoldRepeats = m_fold;
  }

  bool m_fold = true;
  // A member, so that it outlives the board whose sender calls it.
  CGroupWatcher m_watcher;
};

// The line a bounded wait for the block's mutex logs when it runs out, each with the thread that
// logged it, from construction until Stop. Every other line goes on to the log as usual.
class CBusyLines {
 public:
  CBusyLines()
      : m_needle(
            StrFormat("busy for %u ms, written without its lock", CRDS_Board::kBlockLockWaitMs)) {
    m_previous = CLogger::SetCaptureHook(
        [this](const std::string& text, bool /*toStderr*/) {
          if (text.find(m_needle) == std::string::npos) return;
          std::lock_guard<std::mutex> guard(m_lock);
          m_threads.push_back(zkplat::CurrentThreadId());
        },
        true, &m_previousPassThrough);
  }
  ~CBusyLines() { Stop(); }
  CBusyLines(const CBusyLines&) = delete;
  CBusyLines& operator=(const CBusyLines&) = delete;

  void Stop() {
    if (m_stopped) return;
    m_stopped = true;
    CLogger::SetCaptureHook(std::move(m_previous), m_previousPassThrough);
  }
  size_t Count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_threads.size();
  }
  // The lines of that thread.
  size_t CountOf(uint32_t thread) const {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<size_t>(std::count(m_threads.begin(), m_threads.end(), thread));
  }

 private:
  const std::string m_needle;
  mutable std::mutex m_lock;
  std::vector<uint32_t> m_threads;
  CLogger::CaptureHook m_previous;
  bool m_previousPassThrough = false;
  bool m_stopped = false;
};

// Only says that nothing hung.
constexpr std::chrono::seconds kDidNotHang{20};

// Another process that holds the block's mutex when told to, until told to let it go. Forked
// before any thread of the test runs.
class CBlockHolder {
 public:
  explicit CBlockHolder(const std::string& blockName) : m_name(blockName) {
    m_started = m_child.Start([this](zktest::CChild& self) {
      if (!self.Hear(60000)) return 2;
      CSharedMemoryBuffer block(
          m_name.c_str(),
          CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kOpen,
          CRDS_Board::kBlockBytes);
      if (!block.IsOk() || !block.Lock()) return 3;
      self.Tell();
      self.Hear(60000);
      block.Unlock();
      return 0;
    });
  }
  ~CBlockHolder() { Release(); }
  bool Started() const { return m_started; }
  // True once the other process holds the mutex.
  bool Take() {
    m_child.Release();
    return m_child.WaitForWord(10000);
  }
  // Lets it go and waits for the process to end; its exit code, -1 when it did not end.
  int Release() {
    if (!m_started || m_released) return m_code;
    m_released = true;
    m_child.Release();
    if (!m_child.Join(10000, &m_code)) m_code = -1;
    return m_code;
  }

 private:
  std::string m_name;
  zktest::CChild m_child;
  bool m_started = false;
  bool m_released = false;
  int m_code = -1;
};

// Keeps one thread at its first wait for a block's mutex from construction on, before the wait
// begins, until let go (at the latest by the destructor): that thread is then about to wait for
// the mutex for as long as the test wants, with whatever it holds.
class CWaitGate {
 public:
  explicit CWaitGate(uint32_t thread) : m_thread(thread) { CBlockPass::SetWaitHook(&Hook, this); }
  ~CWaitGate() {
    LetGo();
    CBlockPass::SetWaitHook(nullptr, nullptr);
  }
  CWaitGate(const CWaitGate&) = delete;
  CWaitGate& operator=(const CWaitGate&) = delete;

  // True once the thread is kept.
  bool WaitForKept() {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, kDidNotHang, [&] { return m_state == State::kKept; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state = State::kLetGo;
    m_changed.notify_all();
  }

 private:
  enum class State { kArmed, kKept, kLetGo };
  static void Hook(void* context) { static_cast<CWaitGate*>(context)->Keep(); }
  void Keep() {
    if (zkplat::CurrentThreadId() != m_thread) return;
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_state != State::kArmed) return;
    m_state = State::kKept;
    m_changed.notify_all();
    m_changed.wait(guard, [&] { return m_state == State::kLetGo; });
  }

  const uint32_t m_thread;
  std::mutex m_lock;
  std::condition_variable m_changed;
  State m_state = State::kArmed;
};

// Another process holds the block's mutex, as the control server does while it reads the
// block, and UECP keeps changing the model meanwhile. The board's cycle is kept just before it
// waits for the mutex: while it is kept there, ten groups go out and four UECP frames are
// answered, which they could not be if the board held a lock they need. Once let go, its wait
// runs out and it goes on without the mutex. While the peer holds the mutex, every frame is
// answered and only the board's thread runs out a wait for it, once per cycle at most (UECP
// writes only try it); once the peer lets go, the image has what UECP wrote last.
TEST_F(BoardBridgeRealPaceTest, APeerHoldingTheBlockHoldsUpNeitherGroupsNorUecp) {
  if (const char* reason = zktest::CChild::Unsupported()) GTEST_SKIP() << reason;
  CBlockHolder holder(StrFormat("ZORVIKVORNRDS_%08X", kSerial));
  ASSERT_TRUE(holder.Started());
  CoravelDouble server;
  Seed(ConfigXml("FIRST   ", server.Port()));
  CGroupWatcher& watcher = m_watcher;
  CRDS_Board& board =
      Start([&](CRDS_Board& b) { b.GetSender()->SetDebugHook(&CGroupWatcher::Hook, &watcher); });
  WaitForLogin(server, 0, true);
  TcpClient& uecp = Uecp();
  ASSERT_TRUE(WaitUntil([&] { return watcher.Taken() >= 8; }));
  uint8_t* image = MapBlock() + CRDS_Board::kHeaderBytes;
  const uint32_t boardThread = board.GetThreadId();
  ASSERT_NE(boardThread, 0u);
  int frames = 0;
  std::string last;
  auto sendPS = [&] {
    last = frames % 2 == 0 ? "HELD ONE" : "HELD TWO";
    Bytes field = {0x02, 0x00, 0x00};
    for (const char c : last) field.push_back(static_cast<unsigned char>(c));
    return uecp.Exchange(static_cast<uint8_t>(1 + frames++), field, kDidNotHang);
  };

  // The cycles that end from here on are counted; one still running when the count is read
  // at the end may have logged its line already, one line more than the count.
  const uint64_t cyclesBefore = board.GetCycleCount();
  CBusyLines busy;
  ASSERT_TRUE(holder.Take());
  {
    CWaitGate gate(boardThread);
    ASSERT_TRUE(gate.WaitForKept()) << "the board's cycle never waited for the block";
    watcher.Arm();
    ASSERT_TRUE(WaitUntil([&] { return watcher.Groups() >= 10; },
                          static_cast<int>(kDidNotHang.count() * 1000)))
        << "the groups wait while the board waits for the block: " << watcher.Groups()
        << " went out";
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(sendPS(), (Bytes{0x18, 0x00})) << "UECP waits while the board waits for the block";
  }
  // Cycles that wait out their bound, with UECP frames between them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sendPS(), (Bytes{0x18, 0x00})) << "frame " << frames;
    RunCycles(1);
  }
  watcher.Disarm();
  busy.Stop();
  const uint64_t cycles = board.GetCycleCount() - cyclesBefore;
  EXPECT_EQ(holder.Release(), 0);

  std::cerr << "peer held the block: " << cycles << " board cycles, " << busy.Count()
            << " waits ran out (" << busy.CountOf(boardThread) << " on the board's thread); "
            << watcher.Groups() << " groups, longest gap " << watcher.LongestUs() << " us\n";
  EXPECT_GT(busy.CountOf(boardThread), 0u) << "the peer never kept the board from the mutex";
  // Once per cycle at most: a cycle with a second wait would log a second line.
  EXPECT_LE(busy.CountOf(boardThread), cycles + 1);
  // Neither a UECP connection nor the sender ever waited for the block.
  EXPECT_EQ(busy.Count(), busy.CountOf(boardThread)) << "a thread other than the board's waited";
  // What UECP changed reached the image (written without the mutex, or once it was free).
  EXPECT_TRUE(WaitUntil([&] {
    board.Wake();
    return std::memcmp(image + Cfg::kDataSetOffset + Cfg::kDsProgrammes + Cfg::kPgPS, last.data(),
                       8) == 0;
  }));
}

}  // namespace
