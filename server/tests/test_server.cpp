// The server thread in one process on simulated boards: the pipe requests, the stop request,
// and the whole road of a UECP frame over TCP to the board's group output, the debug port and
// the saved configuration copy.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "server/DriverOS.h"
#include "server/ProgramMain.h"
#include "server/RDS_Board.h"
#include "server/RDS_Server.h"
#include "server/TCPServer_DebugPort.h"
#include "testsupport/TestSupport.h"
#include "uecp/UECP_PortConn.h"
#include "uecp/UECP_TCP.h"
#include "uecp_frame_util.h"
#include "zklib/FileUtils.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Logger.h"
#include "zklib/Message.h"
#include "zklib/ServerPipe.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/Socket.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformShm.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kSerial = 0x0A0B0C0D;

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Listing(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(folder))
    out += entry.path().filename().string() + "\n";
  return out;
}

Bytes ToBytes(const CBufferBase<unsigned char>& buffer) {
  return Bytes(buffer.begin(), buffer.end());
}

Bytes U32(uint32_t value) {
  return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Tracks the PS that a stream of groups spells, from the 0A and 0B groups (IEC 62106, group
// type 0: segment address in block B bits 1-0, two characters in block D).
struct PSTracker {
  char ps[9] = "????????";
  bool seen = false;
  void Feed(uint16_t b, uint16_t d, const char* wanted) {
    if ((b >> 12) != 0) return;
    const int segment = b & 3;
    ps[2 * segment] = static_cast<char>(d >> 8);
    ps[2 * segment + 1] = static_cast<char>(d & 0xFF);
    if (std::strcmp(ps, wanted) == 0) seen = true;
  }
};

// A configuration whose first programme has PI C201 and the PS; a group sequence other than
// the default one when `sequence` is given.
std::string ConfigXml(const char* ps, const std::string& ports,
                      const std::vector<uint8_t>& sequence = {}) {
  CRDSEncoderConfig config(nullptr, nullptr);
  CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
  p.m_pi = 0xC201;
  p.m_enable = true;
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, ps);
  if (!sequence.empty()) config.m_dataSets[0].m_groupSequence = sequence;
  tinyxml2::XMLDocument doc;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<config><ports>" +
      ports + "</ports><rdsencoder/></config>";
  EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_TRUE(config.SaveXml(doc.RootElement()->FirstChildElement("rdsencoder")));
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// The message field of a stuffed frame, or empty when it is malformed.
Bytes UecpField(const Bytes& frame) {
  Bytes body;
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0xFD && i + 2 < frame.size())
      body.push_back(static_cast<unsigned char>(0xFD + frame[++i]));
    else
      body.push_back(frame[i]);
  }
  if (body.size() < 6 || body[3] + 6u != body.size()) return {};
  return Bytes(body.begin() + 4, body.end() - 2);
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
  bool Send(const Bytes& bytes) {
    CBufferBase<unsigned char> b;
    b.Append(bytes.data(), static_cast<int>(bytes.size()));
    return socket.Send(b);
  }
  // Appends what arrives within timeoutMs; false when nothing came.
  bool ReadSome(Bytes* out, uint32_t timeoutMs) {
    if (socket.WaitReadable(timeoutMs) <= 0) return false;
    CBufferBase<unsigned char> b;
    if (socket.Recv(b, 4096) <= 0) return false;
    out->insert(out->end(), b.begin(), b.end());
    return true;
  }
};

// Sends one frame with the message field and returns the field of the answer (empty when no
// whole frame came before the deadline).
Bytes ExchangeField(TcpClient& uecp, const Bytes& field) {
  if (!uecp.Send(UecpFrame(1, field))) return {};
  Bytes reply;
  if (!WaitUntil([&] {
        uecp.ReadSome(&reply, 100);
        return !reply.empty() && reply.back() == 0xFF;
      }))
    return {};
  return UecpField(reply);
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string tag =
        std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter);
    m_root = fs::temp_directory_path() / ("zsrv_" + tag);
    fs::remove_all(m_root);
    for (const char* sub : {"cfg", "run", "boards", "Products"})
      fs::create_directories(m_root / sub);
    setenv("ZORVIK_BOARD_ROOT", (m_root / "boards").c_str(), 1);
    setenv("ZORVIK_RUNTIME_DIR", (m_root / "run").c_str(), 1);
    setenv("ZORVIK_SHM_PREFIX", ("ZKTS" + tag + "_").c_str(), 1);
    CDriverOS::ResetBoardTables();
    CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
    zkplat::IgnoreBrokenPipeSignal();
    m_info.settings["CFG"] = (m_root / "cfg").string();
    m_info.settings["PRODUCTS"] = (m_root / "Products").string();
  }
  void TearDown() override {
    m_server.reset();
    CDriverOS::ResetBoardTables();
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  fs::path MakeSimBoard(const char* family, uint32_t serial = kSerial) {
    zkplat::SimBoardSettings settings;
    settings.root = (m_root / "boards").string();
    settings.family = family;
    settings.serial = serial;
    settings.project = "FM_RDS";
    settings.periodUs = 2000;
    std::string folder, error;
    EXPECT_TRUE(zkplat::CreateSimBoard(settings, &folder, &error)) << error;
    return folder;
  }

  CRDS_Server& StartServer() {
    m_server.reset(static_cast<CRDS_Server*>(CreateServerThread(m_info)));
    EXPECT_EQ(m_server->Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    EXPECT_TRUE(WaitUntil([&] { return m_server->IsServing(); }));
    return *m_server;
  }

  CRDS_Board* OpenedBoard(uint32_t index = 0) {
    CRDS_Board* board = m_server->GetBoard(index);
    EXPECT_NE(board, nullptr);
    if (board == nullptr) return nullptr;
    EXPECT_TRUE(WaitUntil([&] { return board->IsOpened(); }));
    return board;
  }

  fs::path BoardFolder() const { return m_root / "cfg" / "0A0B0C0D"; }
  fs::path Copy(int index) const {
    return BoardFolder() / ("rds_config.xml." + std::to_string(index));
  }
  int Newest() const { return GetNewestFileIndex((BoardFolder() / "rds_config.xml").string(), 5); }

  fs::path m_root;
  SServerStartInfo m_info;
  std::unique_ptr<CRDS_Server> m_server;
};

Bytes Request(CPipeClient& client, uint8_t code, const Bytes& payload) {
  CMessageClient request(code);
  if (!payload.empty()) request.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
  EXPECT_TRUE(client.SendMessage(request));
  CBufferBase<unsigned char> answer;
  EXPECT_EQ(client.ReadMessage(answer, 5000), 1) << "request " << int(code);
  return ToBytes(answer);
}

Bytes Answer(uint8_t code, const Bytes& payload) {
  CMessageClient answer(code);
  if (!payload.empty()) answer.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
  return ToBytes(answer);
}

Bytes GenericReply(uint8_t code, const Bytes& payload) {
  CMessageClient request(code);
  if (!payload.empty()) request.SetPayload(payload.data(), static_cast<uint32_t>(payload.size()));
  std::unique_ptr<CMessage> reply(request.MakeReply(CRDS_Server::kGenericReplyCode));
  return ToBytes(*reply);
}

TEST_F(ServerTest, PipeRequestsAreAnsweredAndRequest20StopsTheServer) {
  MakeSimBoard("pci");
  CLogCapture log;
  CRDS_Server& server = StartServer();
  ASSERT_NE(OpenedBoard(), nullptr);
  CSharedMemoryBuffer marker("ZORVIKVORNRDS_server",
                             CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kOpen, 1024);
  EXPECT_TRUE(marker.IsOk());

  CPipeClient client;
  ASSERT_TRUE(WaitUntil([&] { return client.Connect(kPipeName1, kPipeName2, kPipeName3); }));
  const Bytes block = [] {
    Bytes b = U32(0x41000);
    const Bytes name = Text("ZORVIKVORNRDS_0A0B0C0D");
    b.insert(b.end(), name.begin(), name.end());
    return b;
  }();
  Bytes serialWithZero = Text("SN0A0B0C0D");
  serialWithZero.push_back(0);
  const Bytes enable = [] {
    Bytes b = {1};
    const Bytes s = Text("SN0A0B0C0D");
    b.insert(b.end(), s.begin(), s.end());
    return b;
  }();

  struct Case {
    const char* what;
    uint8_t code;
    Bytes payload;
    Bytes answer;
  };
  const std::vector<Case> cases = {
      {"board before the layout", 13, Text("SN0A0B0C0D"), Answer(13, block)},
      {"identity", 12, {}, Answer(12, Text("vornrds;Vorn RDS;01.03.0007"))},
      {"layout", 26, {}, Answer(26, {2, 0, 0, 0})},
      {"board", 13, Text("SN0A0B0C0D"), Answer(13, block)},
      {"board with a trailing zero", 13, serialWithZero, Answer(13, {})},
      {"unknown board", 13, Text("SN00000001"), Answer(13, {})},
      {"process id", 15, {}, Answer(15, U32(static_cast<uint32_t>(zkplat::CurrentProcessId())))},
      {"folders", 14, {}, Answer(14, Text((m_root / "Products").string()))},
      {"enable a board", 16, enable, Answer(16, Text("SN0A0B0C0D"))},
      {"enable without payload", 17, {}, Answer(17, {})},
      {"value too short", 18, {1, 2}, Answer(18, {})},
      {"value", 18, {1, 2, 3, 4}, Answer(18, {})},
      {"generic 21", 21, {7}, GenericReply(21, {7})},
      {"generic 25", 25, {}, GenericReply(25, {})},
      {"generic other", 99, {}, GenericReply(99, {})},
  };
  for (const Case& c : cases) EXPECT_EQ(Request(client, c.code, c.payload), c.answer) << c.what;
  EXPECT_EQ(log.Count("The connected ZORVIK server does not know shared memory layout 2 and will "
                      "not see this process: it has to be updated"),
            1u);

  // A second client that never announces the layout gets no second warning.
  CPipeClient second;
  ASSERT_TRUE(second.Connect(kPipeName1, kPipeName2, kPipeName3));
  EXPECT_EQ(Request(second, 13, Text("SN0A0B0C0D")), Answer(13, block));
  EXPECT_EQ(log.Count("does not know shared memory layout"), 1u);

  CMessageClient stop(20);
  ASSERT_TRUE(client.SendMessage(stop));
  ASSERT_TRUE(WaitUntil([&] { return server.IsFinished(); }));
  // Whoever stops the server is named in the log.
  EXPECT_TRUE(log.Contains("RDS Server: stop requested through the pipe by process " +
                           std::to_string(zkplat::CurrentProcessId()) + ", user "))
      << log.Text();
  EXPECT_EQ(server.GetBoardCount(), 0u);
  // Everything below the server is gone: the board's block and the marker block.
  EXPECT_LT(zkplat::shm::Open(zkplat::shm::ObjectName("ZORVIKVORNRDS_0A0B0C0D"), false, false,
                              false, nullptr),
            0);
  EXPECT_LT(zkplat::shm::Open(zkplat::shm::ObjectName("ZORVIKVORNRDS_server"), false, false, false,
                              nullptr),
            0);
}

// A PS over UECP/TCP is acknowledged, goes on air, reaches the debug port with the board's
// serial number and is saved about 10 s later in a new copy.
TEST_F(ServerTest, UecpPsFrameReachesTheBoardTheDebugPortAndTheSavedCopy) {
  const fs::path sim = MakeSimBoard("pci");
  fs::create_directories(BoardFolder());
  {
    std::ofstream out(Copy(1));
    out << ConfigXml("OLDNAME ", "<port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\"/>");
  }
  m_info.debugPort = kDebugPortAny;
  CRDS_Server& server = StartServer();
  CRDS_Board* board = OpenedBoard();
  ASSERT_NE(board, nullptr);
  const uint16_t debugPort = zktest::WaitForBoundPort([&] { return server.GetDebugPort(); });
  ASSERT_NE(debugPort, 0);

  TcpClient debug;
  ASSERT_TRUE(debug.Connect(debugPort));
  ASSERT_TRUE(WaitUntil([&] { return server.GetDebugConnectionCount() == 1; }));
  EXPECT_NE(server.GetDebugConnection(0), nullptr);
  EXPECT_EQ(server.GetDebugConnection(1), nullptr);

  auto* tcp = dynamic_cast<CUECP_TCP*>(board->GetDecoder()->GetPort(0));
  ASSERT_NE(tcp, nullptr) << "the copy's TCP port was not created";
  ASSERT_TRUE(WaitUntil([&] { return tcp->GetBoundPort() != 0; })) << "UECP TCP port not listening";
  TcpClient uecp;
  ASSERT_TRUE(uecp.Connect(tcp->GetBoundPort()));

  // PS (MEC 02), current data set, first programme.
  const Bytes ps = {0x02, 0x00, 0x00, 'N', 'E', 'W', 'S', ' ', ' ', ' ', ' '};
  const Bytes field = ExchangeField(uecp, ps);
  ASSERT_GE(field.size(), 2u);
  EXPECT_EQ(field[0], 0x18);
  EXPECT_EQ(field[1], 0x00) << "PS not acknowledged";

  // On air.
  ASSERT_TRUE(WaitUntil([&] {
    PSTracker tracker;
    for (const std::string& line : ReadLines(sim / "rds.out")) {
      unsigned a = 0, b = 0, c = 0, d = 0;
      if (std::sscanf(line.c_str(), "%4x %4x %4x %4x", &a, &b, &c, &d) == 4)
        tracker.Feed(static_cast<uint16_t>(b), static_cast<uint16_t>(d), "NEWS    ");
    }
    return tracker.seen;
  })) << "PS never reached rds.out";

  // At the debug port, with the board's serial number.
  PSTracker tracker;
  Bytes stream;
  ASSERT_TRUE(WaitUntil([&] {
    debug.ReadSome(&stream, 100);
    while (stream.size() >= 16) {
      const uint32_t serial = (uint32_t(stream[4]) << 24) | (uint32_t(stream[5]) << 16) |
                              (uint32_t(stream[6]) << 8) | stream[7];
      EXPECT_EQ(serial, kSerial);
      const uint16_t b = static_cast<uint16_t>((stream[10] << 8) | stream[11]);
      const uint16_t d = static_cast<uint16_t>((stream[14] << 8) | stream[15]);
      tracker.Feed(b, d, "NEWS    ");
      stream.erase(stream.begin(), stream.begin() + 16);
    }
    return tracker.seen;
  })) << "PS never reached the debug port";

  // Saved about 10 s after the change: not yet, then once the board's clock has moved on.
  const uint64_t seen = board->GetCycleCount() + 2;
  ASSERT_TRUE(WaitUntil([&] {
    board->Wake();
    return board->GetCycleCount() >= seen;
  }));
  EXPECT_EQ(Newest(), 1);
  board->SetClockOffsetMs(CRDS_Board::kSaveDelayMs + 1000);
  ASSERT_TRUE(WaitUntil([&] {
    board->Wake();
    return Newest() != 1;
  })) << Listing(BoardFolder())
      << " cycles " << board->GetCycleCount();
  // Under Windows a reader can be turned away for a moment while the board gives the new copy
  // its time stamp: the copy is read once it opens.
  tinyxml2::XMLDocument doc;
  int newest = 0;
  ASSERT_TRUE(WaitUntil([&] {
    newest = Newest();
    return doc.LoadFile(Copy(newest).string().c_str()) == tinyxml2::XML_SUCCESS;
  })) << "copy "
      << newest << " does not load: " << Listing(BoardFolder());
  const tinyxml2::XMLElement* root = doc.RootElement();
  ASSERT_STREQ(root->Name(), "config");
  const tinyxml2::XMLElement* ports = root->FirstChildElement("ports");
  ASSERT_NE(ports, nullptr);
  ASSERT_NE(root->FirstChildElement("rdsencoder"), nullptr);
  CRDSEncoderConfig saved(nullptr, nullptr);
  ASSERT_TRUE(saved.LoadXml(root->FirstChildElement("rdsencoder")));
  EXPECT_EQ(std::string(saved.m_dataSets[0].m_programmes[0]->m_ps, 8), "NEWS    ");
  const tinyxml2::XMLElement* port = ports->FirstChildElement("port");
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(port->Attribute("Kind"), "TCP");
  EXPECT_STREQ(port->Attribute("ComMode"), "2");

  CRDS_Server::SendStopRequest();
  ASSERT_TRUE(WaitUntil([&] { return server.IsFinished(); }));
  // The debug port went with the server: its client sees the end of the stream.
  EXPECT_TRUE(WaitUntil([&] {
    if (debug.socket.WaitReadable(100) <= 0) return false;
    CBufferBase<unsigned char> rest;
    return debug.socket.Recv(rest, 4096) <= 0;
  }));
}

// The type 10A groups in a board's group output, by segment (block B bit 0), from the last one of
// each segment; the A/B flag (block B bit 4) is left out, a receiver's cue that the name changed.
struct PtynGroups {
  std::map<int, std::array<uint16_t, 3>> last;  // segment -> blocks B (flag cleared), C, D
  std::set<std::array<uint16_t, 3>> all;
  std::string Text() const {
    std::string text;
    for (int segment = 0; segment < 2; ++segment) {
      auto it = last.find(segment);
      if (it == last.end()) return "";
      for (uint16_t block : {it->second[1], it->second[2]}) {
        text += static_cast<char>(block >> 8);
        text += static_cast<char>(block & 0xFF);
      }
    }
    return text;
  }
};

PtynGroups ReadPtynGroups(const fs::path& out) {
  PtynGroups groups;
  for (const std::string& line : ReadLines(out)) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(line.c_str(), "%4x %4x %4x %4x", &a, &b, &c, &d) != 4) continue;
    if ((b >> 11) != 20) continue;  // 10A
    const std::array<uint16_t, 3> blocks = {static_cast<uint16_t>(b & ~0x10u),
                                            static_cast<uint16_t>(c), static_cast<uint16_t>(d)};
    groups.last[static_cast<int>(b & 1)] = blocks;
    groups.all.insert(blocks);
  }
  return groups;
}

// A PTYN over UECP/TCP whose name holds a carriage return is acknowledged and goes on air; it is
// saved at the stop and the next start sends the very same type 10A groups.
TEST_F(ServerTest, UecpPtynWithACarriageReturnIsOnAirTheSameAfterARestart) {
  const fs::path sim = MakeSimBoard("pci");
  fs::create_directories(BoardFolder());
  {
    std::ofstream out(Copy(1));
    out << ConfigXml("STATION ", "<port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\"/>",
                     {0, 20});  // 0A, 10A
  }
  CRDS_Server* server = &StartServer();
  CRDS_Board* board = OpenedBoard();
  ASSERT_NE(board, nullptr);
  auto* tcp = dynamic_cast<CUECP_TCP*>(board->GetDecoder()->GetPort(0));
  ASSERT_NE(tcp, nullptr) << "the copy's TCP port was not created";
  ASSERT_TRUE(WaitUntil([&] { return tcp->GetBoundPort() != 0; })) << "UECP TCP port not listening";
  TcpClient uecp;
  ASSERT_TRUE(uecp.Connect(tcp->GetBoundPort()));

  // PTYN (MEC 3E), current data set, first programme.
  const std::string name = "ROCK\rPOP";
  Bytes ptyn = {0x3E, 0x00, 0x00};
  ptyn.insert(ptyn.end(), name.begin(), name.end());
  const Bytes field = ExchangeField(uecp, ptyn);
  ASSERT_GE(field.size(), 2u);
  EXPECT_EQ(field[0], 0x18);
  EXPECT_EQ(field[1], 0x00) << "PTYN not acknowledged";

  PtynGroups before;
  ASSERT_TRUE(WaitUntil([&] {
    before = ReadPtynGroups(sim / "rds.out");
    return before.Text() == name;
  })) << "PTYN never reached rds.out";

  server->RequestStop();
  server->Wait();
  m_server.reset();
  ASSERT_NE(Newest(), 1) << "not saved at the stop: " << Listing(BoardFolder());
  std::error_code ec;
  fs::remove(sim / "rds.out", ec);
  fs::remove(sim / "rds.out.1", ec);
  CDriverOS::ResetBoardTables();

  server = &StartServer();
  ASSERT_NE(OpenedBoard(), nullptr);
  PtynGroups after;
  ASSERT_TRUE(WaitUntil([&] {
    after = ReadPtynGroups(sim / "rds.out");
    return after.last.size() == 2;
  })) << "no type 10A groups after the restart";
  EXPECT_EQ(after.Text(), name);
  std::set<std::array<uint16_t, 3>> onAirBefore;
  for (const auto& [segment, blocks] : before.last) onAirBefore.insert(blocks);
  EXPECT_EQ(after.all, onAirBefore);

  server->RequestStop();
  server->Wait();
}

TEST_F(ServerTest, TwoBoardsWithOneSerialNumberAreReported) {
  MakeSimBoard("pci");
  MakeSimBoard("vxb");
  CLogCapture log;
  CRDS_Server& server = StartServer();
  EXPECT_EQ(server.GetBoardCount(), 2u);
  EXPECT_TRUE(log.Contains("Board 0A0B0C0D found twice"));
  server.RequestStop();
  server.Wait();
}

TEST_F(ServerTest, NoBoardStillServesThePipe) {
  CLogCapture log;
  CRDS_Server& server = StartServer();
  EXPECT_TRUE(log.Contains("RDS Server: no board found !"));
  // Says where it looked and how to look elsewhere.
  EXPECT_TRUE(log.Contains("boards are looked for in " + zkplat::BoardRoot() +
                           " (ZORVIK_BOARD_ROOT moves it)"));
  CPipeClient client;
  ASSERT_TRUE(WaitUntil([&] { return client.Connect(kPipeName1, kPipeName2, kPipeName3); }));
  EXPECT_EQ(Request(client, 13, Text("SN0A0B0C0D")), Answer(13, {}));
  server.RequestStop();
  server.Wait();
}

TEST(ServerSettings, SerialDevicesFollowTheKeyWalk) {
  struct Case {
    CSettingsMap settings;
    std::vector<std::string> devices;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"SERIAL_PORT", "a|A"}}, {"a|A"}},
      // Keys 0..2 are each looked at; from 3 on the first missing one ends the walk.
      {{{"SERIAL_PORT1", "b|B"}, {"SERIAL_PORT2", "c|C"}, {"SERIAL_PORT4", "e|E"}}, {"b|B", "c|C"}},
      {{{"SERIAL_PORT", "x|X"}, {"SERIAL_PORT0", "y|Y"}, {"SERIAL_PORT3", "z|Z"}},
       {"x|X", "y|Y", "z|Z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CRDS_Server::GetSerialDevices(c.settings), c.devices);
}

}  // namespace
