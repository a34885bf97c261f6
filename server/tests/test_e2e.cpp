// The whole road through the built program: a simulated board, a seeded configuration with a
// UECP TCP port and a UDP port, UECP frames that change the programme, an independent decoder
// (libv4l2rds) reading the board's group output, and the configuration saved at the stop and
// loaded again by the next run.
#include <gtest/gtest.h>
#include <libv4l2rds.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "rds/RDS_Message.h"
#include "uecp_frame_util.h"
#include "testsupport/TestSupport.h"
#include "server/ProgramMain.h"
#include "zklib/BufferBase.h"
#include "zklib/FileUtils.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Message.h"
#include "zklib/ServerPipe.h"
#include "zklib/Socket.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

const std::string kProgram = std::string(ZORVIK_BINARY_DIR) + "/server/ZorvikVornRDS";
constexpr uint32_t kSerial = 0x0A0B0C0D;
constexpr int kWaitMs = 20000;
// Fast enough that every value is on air within a fraction of a second.
constexpr uint32_t kGroupPeriodUs = 1000;

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// ---- UECP frames (IEC 62106 UECP frame format) ---------------------------------------------

// The sequence counter and message field of one received frame; false when it is malformed
// (stuffing, length or CRC).
bool ParseFrame(const Bytes& frame, uint8_t* sqc, Bytes* field) {
  if (frame.size() < 2 || frame.front() != 0xFE || frame.back() != 0xFF) return false;
  Bytes body;
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0xFD) {
      if (i + 2 >= frame.size() || frame[i + 1] > 2) return false;
      body.push_back(static_cast<unsigned char>(0xFD + frame[++i]));
    } else {
      body.push_back(frame[i]);
    }
  }
  if (body.size() < 6 || body[3] + 6u != body.size()) return false;
  const uint16_t crc = static_cast<uint16_t>((body[body.size() - 2] << 8) | body.back());
  body.resize(body.size() - 2);
  if (UecpCrc(body) != crc) return false;
  *sqc = body[2];
  field->assign(body.begin() + 4, body.end());
  return true;
}

// Message elements for the current data set (DSN 0) and the first programme (PSN 0).
Bytes PiElement(uint16_t pi) {
  return {0x01, 0x00, 0x00, static_cast<unsigned char>(pi >> 8), static_cast<unsigned char>(pi)};
}
Bytes PsElement(const std::string& ps8) {
  Bytes e = {0x02, 0x00, 0x00};
  e.insert(e.end(), ps8.begin(), ps8.end());
  return e;
}
Bytes PtyElement(uint8_t pty) { return {0x07, 0x00, 0x00, pty}; }
Bytes TaTpElement(bool ta, bool tp) {
  return {0x03, 0x00, 0x00, static_cast<unsigned char>((tp ? 2 : 0) | (ta ? 1 : 0))};
}
// Radiotext: length, then the configuration byte 00 (flush the buffer, send this text without
// end), then the text.
Bytes RtElement(const std::string& text) {
  Bytes e = {0x0A, 0x00, 0x00, static_cast<unsigned char>(text.size() + 1), 0x00};
  e.insert(e.end(), text.begin(), text.end());
  return e;
}

// What the programme should show, on air and in the saved configuration.
struct Programme {
  uint16_t pi;
  std::string ps;
  uint8_t pty;
  bool ta;
  bool tp;
  std::string rt;
};

std::vector<std::pair<const char*, Bytes>> ElementsFor(const Programme& p) {
  return {{"PI", PiElement(p.pi)},
          {"PS", PsElement(p.ps)},
          {"PTY", PtyElement(p.pty)},
          {"TA/TP", TaTpElement(p.ta, p.tp)},
          {"RT", RtElement(p.rt)}};
}

// ---- transports ------------------------------------------------------------------------------

CBufferBase<unsigned char> ToBuffer(const Bytes& bytes) {
  CBufferBase<unsigned char> b;
  b.Append(bytes.data(), static_cast<int>(bytes.size()));
  return b;
}

// A UECP peer: sends one frame, waits for the one frame that answers it.
class CUecpPeer {
 public:
  virtual ~CUecpPeer() = default;
  virtual bool Send(const Bytes& frame) = 0;
  // Appends what arrives within timeoutMs; false when nothing came.
  virtual bool Receive(Bytes* out, uint32_t timeoutMs) = 0;

  // The acknowledgment of one frame, as "SQC: field" (hex), or a reason it did not come.
  std::string Exchange(uint8_t sqc, const Bytes& field) {
    if (!Send(UecpFrame(sqc, field))) return "send failed";
    Bytes wire;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (wire.empty() || wire.back() != 0xFF) {
      if (Clock::now() > deadline) return "no answer, got " + Hex(wire);
      Receive(&wire, 100);
    }
    uint8_t answerSqc = 0;
    Bytes answer;
    if (!ParseFrame(wire, &answerSqc, &answer)) return "malformed answer " + Hex(wire);
    return Hex({answerSqc}) + ": " + Hex(answer);
  }
};

class CTcpPeer : public CUecpPeer {
 public:
  bool Connect(uint16_t port) {
    m_endpoint.SetLoopback();
    m_endpoint.SetPort(port);
    m_socket.SetEndpoint(&m_endpoint);
    m_socket.SetProtocol(&m_tcp);
    m_socket.SetReportErrors(false);
    return m_socket.Create() && m_socket.Connect();
  }
  bool Send(const Bytes& frame) override { return m_socket.Send(ToBuffer(frame)); }
  bool Receive(Bytes* out, uint32_t timeoutMs) override {
    if (m_socket.WaitReadable(timeoutMs) <= 0) return false;
    CBufferBase<unsigned char> b;
    if (m_socket.Recv(b, 4096) <= 0) return false;
    out->insert(out->end(), b.begin(), b.end());
    return true;
  }

 private:
  CIPv4 m_endpoint;
  CIPProto_TCP m_tcp;
  CSocket m_socket;
};

class CUdpPeer : public CUecpPeer {
 public:
  bool Open(uint16_t serverPort) {
    m_local.SetLoopback();
    m_local.SetPort(0);
    m_server.SetLoopback();
    m_server.SetPort(serverPort);
    m_socket.SetEndpoint(&m_local);
    m_socket.SetProtocol(&m_udp);
    return m_socket.Create() && m_socket.Bind();
  }
  bool Send(const Bytes& frame) override { return m_socket.SendTo(ToBuffer(frame), m_server); }
  bool Receive(Bytes* out, uint32_t timeoutMs) override {
    if (m_socket.WaitReadable(timeoutMs) <= 0) return false;
    CBufferBase<unsigned char> b;
    CIPv4 source;
    if (m_socket.RecvFrom(b, &source) != 1) return false;
    out->insert(out->end(), b.begin(), b.end());
    return true;
  }

 private:
  CIPv4 m_local;
  CIPv4 m_server;
  CIPProto_UDP m_udp;
  CSocket m_socket;
};

// ---- the board's group output, decoded by libv4l2rds ----------------------------------------

// Reads the lines "PPPP BBBB CCCC DDDD" that the simulated board appends to rds.out, from a
// starting offset on, and feeds them to a fresh decoder.
class CAirDecoder {
 public:
  CAirDecoder(const fs::path& file, uint64_t offset)
      : m_file(file), m_offset(offset), m_handle(v4l2_rds_create(false)) {}
  ~CAirDecoder() { v4l2_rds_destroy(m_handle); }
  CAirDecoder(const CAirDecoder&) = delete;
  CAirDecoder& operator=(const CAirDecoder&) = delete;

  static uint64_t EndOf(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
  }

  // Feeds every complete line written since the last call.
  void Poll() {
    std::ifstream in(m_file, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    m_offset += end + 1;
    std::istringstream lines(chunk.substr(0, end + 1));
    for (std::string line; std::getline(lines, line);) {
      unsigned blocks[4] = {};
      if (std::sscanf(line.c_str(), "%4x %4x %4x %4x", &blocks[0], &blocks[1], &blocks[2],
                      &blocks[3]) != 4)
        continue;
      Feed(blocks);
      ++m_groups;
    }
  }

  // True once the decoder shows the programme.
  bool Shows(const Programme& p) const {
    const v4l2_rds& r = *m_handle;
    const uint32_t needed =
        V4L2_RDS_PI | V4L2_RDS_PS | V4L2_RDS_PTY | V4L2_RDS_TA | V4L2_RDS_TP | V4L2_RDS_RT;
    if ((r.valid_fields & needed) != needed) return false;
    return r.pi == p.pi && Ps() == p.ps && r.pty == p.pty && r.ta == p.ta && r.tp == p.tp &&
           RtMatches(p.rt);
  }

  std::string Describe() const {
    const v4l2_rds& r = *m_handle;
    char b[160];
    std::snprintf(b, sizeof b, "after %d groups: valid %05X PI %04X PTY %u TA %d TP %d PS '",
                  m_groups, r.valid_fields, r.pi, r.pty, r.ta, r.tp);
    return b + Ps() + "' RT '" + reinterpret_cast<const char*>(r.rt) + "'";
  }

 private:
  std::string Ps() const { return reinterpret_cast<const char*>(m_handle->ps); }
  // The encoder pads a radiotext with blanks to its full 64 characters.
  bool RtMatches(const std::string& text) const {
    const std::string rt = reinterpret_cast<const char*>(m_handle->rt);
    if (rt.rfind(text, 0) != 0) return false;
    return rt.find_first_not_of(' ', text.size()) == std::string::npos;
  }

  void Feed(const unsigned blocks[4]) {
    const bool versionB = (blocks[1] & 0x0800) != 0;
    const uint8_t ids[4] = {
        V4L2_RDS_BLOCK_A, V4L2_RDS_BLOCK_B,
        static_cast<uint8_t>(versionB ? V4L2_RDS_BLOCK_C_ALT : V4L2_RDS_BLOCK_C), V4L2_RDS_BLOCK_D};
    for (int i = 0; i < 4; ++i) {
      v4l2_rds_data data;
      data.lsb = static_cast<uint8_t>(blocks[i] & 0xFF);
      data.msb = static_cast<uint8_t>(blocks[i] >> 8);
      data.block = ids[i];
      v4l2_rds_add(m_handle, &data);
    }
  }

  fs::path m_file;
  uint64_t m_offset;
  v4l2_rds* m_handle;
  int m_groups = 0;
};

// ---- the fixture -----------------------------------------------------------------------------

// Connects a client to the running server's pipe, waiting until the pipe listens. The server
// opens its pipe after its boards and their ports: the TCP port may be up a moment before the
// pipe listens.
bool ConnectToServerPipe(CPipeClient& client) {
  return WaitUntil([&] { return client.Connect(kPipeName1, kPipeName2, kPipeName3); });
}

// Each test in its own folders (work, runtime, application data, board root), with its own
// shared-memory names and thread priorities capped at "Normal"; the program finds its settings
// through "-C".
class EndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string id =
        std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter);
    m_dir = fs::temp_directory_path() / ("ze2e_" + id);
    fs::remove_all(m_dir);
    for (const char* sub : {"work", "rt", "app", "home", "boards"})
      fs::create_directories(m_dir / sub);
    m_env = {"ZORVIK_RUNTIME_DIR=" + (m_dir / "rt").string(),
             "ZORVIK_SHM_PREFIX=ZE2E" + id + "_",
             "ZORVIK_BOARD_ROOT=" + (m_dir / "boards").string(),
             "ZORVIK_COMMON_APPDATA=" + (m_dir / "app").string(),
             "ZORVIK_USER_APPDATA=" + (m_dir / "home").string(),
             "HOME=" + (m_dir / "home").string(),
             std::string(kPriorityLimitEnv) + "=2",
             "NOTIFY_SOCKET"};
    // The pipe client of this process looks for the server's socket there.
    setenv("ZORVIK_RUNTIME_DIR", (m_dir / "rt").c_str(), 1);
    zkplat::IgnoreBrokenPipeSignal();

    zkplat::SimBoardSettings board;
    board.root = (m_dir / "boards").string();
    board.family = "pci";
    board.serial = kSerial;
    board.project = "FM_RDS";
    board.name = "end-to-end";
    board.periodUs = kGroupPeriodUs;
    std::string folder, error;
    ASSERT_TRUE(zkplat::CreateSimBoard(board, &folder, &error)) << error;
    m_rdsOut = fs::path(folder) / "rds.out";

    std::ofstream(m_dir / "zorvikvornrds.conf")
        << "RUN = " << (m_dir / "run").string() << "\nCFG = %%RUN%%/cfg\n";
  }

  void TearDown() override {
    for (int pid : m_children) zkplat::proc::KillNow(pid);
    for (int pid : m_children) zkplat::proc::WaitChild(pid, 5000, nullptr);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  fs::path BoardConfigFolder() const { return m_dir / "run" / "cfg" / "0A0B0C0D"; }
  fs::path ConfigBase() const { return BoardConfigFolder() / "rds_config.xml"; }

  // The board's first copy: a UECP TCP port and a UDP port on the loopback address, both
  // answering with acknowledgments (communication mode 2), and the encoder's defaults. Port 0:
  // each run's ports are the ones the system picks, read back from the run's log.
  void SeedConfiguration() {
    fs::create_directories(BoardConfigFolder());
    std::ofstream(ConfigBase().string() + ".1")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<config>\n"
           "  <ports>\n"
           "    <port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\" TimeOutSeconds=\"0\" "
           "MaxConnections=\"4\"/>\n"
           "    <port Kind=\"UDP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\" TimeOutSeconds=\"0\" "
           "MaxConnections=\"4\"/>\n"
           "  </ports>\n"
           "  <rdsencoder/>\n"
           "</config>\n";
  }

  struct Child {
    int pid = -1;
    fs::path output;
  };

  Child StartServer() {
    Child c;
    c.output = m_dir / ("out" + std::to_string(++m_runs) + ".txt");
    const std::vector<std::string> argv = {kProgram, "-c", "-vv", "-C",
                                           (m_dir / "zorvikvornrds.conf").string()};
    c.pid = zkplat::svc::SpawnProcess(argv, m_env, c.output.string(), (m_dir / "work").string());
    if (c.pid > 0) m_children.push_back(c.pid);
    return c;
  }

  // The exit code, or -1000 when the program did not end in time (its threads and the end of
  // its output, which holds its log, are printed then).
  int WaitEnd(const Child& c) {
    int code = -1000;
    const bool ended = zktest::WaitProgramEnd(c.pid, kWaitMs, &code, c.output.string());
    std::erase(m_children, c.pid);  // reaped either way
    return ended ? code : -1000;
  }

  // The port a run's UECP port of this kind ("TCP", "UDP") listens on, from the run's log; 0
  // when it did not listen in time.
  uint16_t ListeningPort(const Child& c, const std::string& kind) {
    const std::string marker = "Starting " + kind + " Server listening at 127.0.0.1:";
    return zktest::WaitForBoundPort([&]() -> uint16_t {
      const std::string text = ReadText(c.output);
      const size_t at = text.rfind(marker);
      if (at == std::string::npos) return 0;
      return static_cast<uint16_t>(std::atoi(text.c_str() + at + marker.size()));
    }, kWaitMs);
  }

  // A TCP peer on the run's UECP TCP port, once the port listens.
  bool ConnectTcp(const Child& c, CTcpPeer* peer) {
    m_tcpPort = ListeningPort(c, "TCP");
    return m_tcpPort != 0 && WaitUntil([&] { return peer->Connect(m_tcpPort); });
  }

  // Sends every element of the programme, each in its own frame, and expects each to be
  // acknowledged with "Message received OK".
  void SendProgramme(CUecpPeer& peer, const Programme& p, uint8_t* sqc, const char* transport) {
    for (const auto& [name, element] : ElementsFor(p)) {
      ++*sqc;
      EXPECT_EQ(peer.Exchange(*sqc, element), Hex({*sqc}) + ": 18 00")
          << name << " over " << transport;
    }
  }

  // Waits until libv4l2rds, fed the groups the board takes from now on, shows the programme.
  void ExpectOnAir(const Programme& p, const char* what) {
    CAirDecoder decoder(m_rdsOut, CAirDecoder::EndOf(m_rdsOut));
    EXPECT_TRUE(WaitUntil([&] {
      decoder.Poll();
      return decoder.Shows(p);
    })) << what
        << ": " << decoder.Describe();
  }

  // The newest rotating copy of the board's configuration holds the programme (all but TA) and
  // both ports.
  void ExpectSaved(const Programme& p, const char* what) {
    const int newest = GetNewestFileIndex(ConfigBase().string(), 5);
    ASSERT_GE(newest, 1) << what;
    const std::string file = ConfigBase().string() + "." + std::to_string(newest);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS) << what << ": " << file;
    const tinyxml2::XMLElement* root = doc.RootElement();
    ASSERT_NE(root, nullptr);
    ASSERT_STREQ(root->Name(), "config");
    const tinyxml2::XMLElement* ports = root->FirstChildElement("ports");
    ASSERT_NE(ports, nullptr) << what;
    const tinyxml2::XMLElement* port = ports->FirstChildElement("port");
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port->Attribute("Kind"), "TCP") << what;
    // The configured port stays as configured: the next run picks its own again.
    EXPECT_EQ(port->UnsignedAttribute("Port"), 0u) << what;
    port = port->NextSiblingElement("port");
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port->Attribute("Kind"), "UDP") << what;
    EXPECT_EQ(port->UnsignedAttribute("Port"), 0u) << what;

    CRDSEncoderConfig saved(nullptr, nullptr);
    ASSERT_TRUE(saved.LoadXml(root->FirstChildElement("rdsencoder"))) << what;
    const CRDSProgramme& programme = *saved.m_dataSets[0].m_programmes[0];
    EXPECT_EQ(programme.m_pi, p.pi) << what;
    EXPECT_EQ(std::string(programme.m_ps), p.ps) << what;
    EXPECT_EQ(programme.m_pty, p.pty) << what;
    // A traffic announcement is live: a restarted server does not bring one back.
    EXPECT_FALSE(programme.GetTA()) << what;
    EXPECT_EQ(programme.GetTP(), p.tp) << what;
    ASSERT_EQ(programme.m_radiotext.size(), 1u) << what;
    EXPECT_EQ(std::string(programme.m_radiotext[0]->GetText()), p.rt) << what;
  }

  fs::path m_dir;
  fs::path m_rdsOut;
  std::vector<std::string> m_env;
  std::vector<int> m_children;
  int m_runs = 0;
  uint16_t m_tcpPort = 0;
};

TEST_F(EndToEndTest, UecpOverTcpAndUdpGoesOnAirAndSurvivesARestart) {
  SeedConfiguration();
  Child first = StartServer();
  ASSERT_GT(first.pid, 0);

  CTcpPeer tcp;
  ASSERT_TRUE(ConnectTcp(first, &tcp)) << "UECP TCP port never listened\n"
                                       << ReadText(first.output);
  uint8_t sqc = 0;
  const Programme overTcp = {0xC201, "TCP NEWS", 10, true, true, "Radiotext over TCP"};
  SendProgramme(tcp, overTcp, &sqc, "TCP");
  ExpectOnAir(overTcp, "after TCP");

  CUdpPeer udp;
  const uint16_t udpPort = ListeningPort(first, "UDP");
  ASSERT_NE(udpPort, 0) << ReadText(first.output);
  ASSERT_TRUE(udp.Open(udpPort));
  const Programme overUdp = {0xC202, "UDP NEWS", 5, false, true, "Radiotext over UDP"};
  SendProgramme(udp, overUdp, &sqc, "UDP");
  ExpectOnAir(overUdp, "after UDP");

  ASSERT_TRUE(zkplat::svc::SendSignal(first.pid, zkplat::svc::ESignal::kTerminate));
  EXPECT_EQ(WaitEnd(first), 0) << ReadText(first.output);
  EXPECT_NE(ReadText(first.output).find("Vorn RDS Server stopped..."), std::string::npos);
  ExpectSaved(overUdp, "after the first run");

  // The next run loads what the first one saved and sends it from its first groups on.
  Child second = StartServer();
  ASSERT_GT(second.pid, 0);
  CTcpPeer again;
  ASSERT_TRUE(ConnectTcp(second, &again)) << ReadText(second.output);
  ExpectOnAir(overUdp, "after the restart");
  {
    // The program's own stop request (what "--kill" sends) tries once: it goes once the pipe
    // listens.
    CPipeClient probe;
    ASSERT_TRUE(ConnectToServerPipe(probe)) << ReadText(second.output);
  }
  ASSERT_TRUE(SendServerStopRequest());
  EXPECT_EQ(WaitEnd(second), 0) << ReadText(second.output);
  ExpectSaved(overUdp, "after the second run");
}

// A change made just before the stop is saved, whichever way the running server is stopped.
TEST_F(EndToEndTest, SigtermAndPipeRequest20EndTheRunWithTheChangeSaved) {
  SeedConfiguration();
  struct Case {
    const char* what;
    std::function<bool(int pid)> stop;
    Programme programme;
  };
  const std::vector<Case> cases = {
      {"SIGTERM",
       [](int pid) { return zkplat::svc::SendSignal(pid, zkplat::svc::ESignal::kTerminate); },
       {0xD301, "SIGTERM ", 3, false, false, "Stopped by a signal"}},
      {"pipe request 20",
       [](int) {
         CPipeClient client;
         if (!ConnectToServerPipe(client)) return false;
         CMessageClient request(kPipeStopRequest);
         return client.SendMessage(request);
       },
       {0xD302, "PIPE 20 ", 7, true, true, "Stopped through the pipe"}},
  };
  uint8_t sqc = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child run = StartServer();
    ASSERT_GT(run.pid, 0);
    CTcpPeer tcp;
    ASSERT_TRUE(ConnectTcp(run, &tcp)) << ReadText(run.output);
    SendProgramme(tcp, c.programme, &sqc, "TCP");
    ASSERT_TRUE(c.stop(run.pid));
    EXPECT_EQ(WaitEnd(run), 0) << ReadText(run.output);
    EXPECT_NE(ReadText(run.output).find("Vorn RDS Server stopped..."), std::string::npos);
    ExpectSaved(c.programme, c.what);
  }
}

}  // namespace
