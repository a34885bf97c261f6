// The whole server in one process under concurrent load: a simulated board whose sender pulls
// groups at a fast rate, UECP clients on a TCP and a UDP port changing the programme, the data
// set, the sequences and the port settings, debug clients reading (and one not reading) the
// group stream, saves of the configuration from another thread, and port records the control
// server rewrites in the board's block so that the board re-creates ports under traffic. The
// server must then stop promptly with clients in the middle of frames. Bounded in rounds and
// frames; meant to be run under ThreadSanitizer and AddressSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"
#include "uecp_frame_util.h"
#include "rds/RDSGroupGenerator.h"
#include "server/DriverOS.h"
#include "server/ProgramMain.h"
#include "server/RDS_Board.h"
#include "server/RDS_Server.h"
#include "uecp/UECP_Port.h"
#include "uecp/UECP_TCP.h"
#include "uecp/UECP_UDP.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Log.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformSerial.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

constexpr uint32_t kSerial = 0x0A0B0C0D;
constexpr uint32_t kDeadlineMs = 15000;
// A stop wakes every thread of the chain server, boards, ports, connections at once; a thread
// left in a blocking call would hold the stop up for good. The bound only says the stop did not
// hang: it is far above what a loaded machine under a sanitizer or an emulator takes.
constexpr uint64_t kStopBoundMs = 30000;
// Groups stalled this long hung on a lock the board kept: a port joined under a lock its thread
// waits for is never joined. A sender that never waits for a lock still loses the processor
// now and then on a loaded machine (a third of a second was seen), so only a stall far longer
// than that is judged: the bound says the groups did not stop, not how fast they came.
constexpr uint64_t kMaxGroupWaitMs = 5000;
// A save is held in the middle of writing its file until this many groups were taken
// meanwhile. A save that keeps a lock the groups take stops them for the whole hold, which the
// did-not-hang limit then ends.
constexpr uint64_t kGroupsWhileSaveHeld = 20;
constexpr uint32_t kSaveHoldLimitMs = 20000;

template <typename Pred>
bool WaitUntil(Pred pred, uint32_t timeoutMs = kDeadlineMs) {
  return zktest::WaitUntil(pred, static_cast<int>(timeoutMs));
}

CIPv4 Loopback(uint16_t port) {
  CIPv4 address;
  address.SetLoopback();
  address.SetPort(port);
  return address;
}

// ---- UECP message fields ----------------------------------------------------------------------

const std::vector<Bytes>& Fields() {
  static const std::vector<Bytes> fields = {
      {0x02, 0x01, 0x01, 'S', 'T', 'R', 'E', 'S', 'S', ' ', '1'},  // PS
      {0x0A, 0x01, 0x01, 0x06, 0x00, 'H', 'E', 'L', 'L', 'O'},     // RT
      {0x1C, 0x02},                                                // data set 2
      {0x1C, 0x01},                                                // data set 1
      {0x16, 0x00, 0x03, 0x00, 0x04, 0x14},                        // group sequence
      {0x3B, 0xFF, 0x02},                                          // every port: mode 2
      {0x3C, 0x00, 0x0A},                                          // this port: 38400
      {0x3A, 0x02, 0xFF, 0x01},                                    // PS allowed everywhere
      {0x17, 0x03, 0x02, 0x01, 0x01},                              // request PS
      {0x07, 0x01, 0x01, 0x05, 0x03, 0x01, 0x01, 0x02},            // PTY, TA/TP
      {0x3E, 0x01, 0x01, 'P', 'T', 'Y', 'N', ' ', ' ', ' ', ' '},  // PTYN
      {0x06, 0x01, 0x01, 0x21, 0x40},                              // PIN
  };
  return fields;
}

CBufferBase<unsigned char> ToBuffer(const Bytes& bytes) {
  CBufferBase<unsigned char> buffer;
  buffer.CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  return buffer;
}

// Loopback clients that run until told to stop: UECP over TCP (reconnecting whenever the port
// went away, sometimes leaving mid-frame) and UDP, and debug-port readers.
class CClients {
 public:
  ~CClients() { Stop(); }

  void StartUecp(uint16_t tcpPort, uint16_t udpPort, int tcpClients, int udpClients) {
    for (int i = 0; i < tcpClients; ++i)
      m_threads.emplace_back([this, tcpPort, i] { TcpClient(tcpPort, i); });
    for (int i = 0; i < udpClients; ++i)
      m_threads.emplace_back([this, udpPort, i] { UdpClient(udpPort, i); });
  }
  // reading false: a client that connects and never reads.
  void StartDebug(uint16_t port, bool reading) {
    m_threads.emplace_back([this, port, reading] { DebugClient(port, reading); });
  }
  void Stop() {
    m_stop.store(true);
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }
  uint64_t Sent() const { return m_sent.load(); }
  uint64_t DebugBytes() const { return m_debugBytes.load(); }

 private:
  static bool Connect(CSocket& socket, CIPv4& endpoint, CIPProto& protocol) {
    socket.SetEndpoint(&endpoint);
    socket.SetProtocol(&protocol);
    socket.SetReportErrors(false);
    return socket.Create() && socket.Connect();
  }

  void TcpClient(uint16_t port, int index) {
    CIPProto_TCP protocol;
    uint32_t round = 0;
    while (!m_stop.load()) {
      CIPv4 endpoint = Loopback(port);
      CSocket socket;
      if (!Connect(socket, endpoint, protocol)) {
        socket.Close();
        CThread::Sleep(5);
        continue;
      }
      CBufferBase<unsigned char> in;
      const auto& fields = Fields();
      for (uint32_t n = 0; n < 30 && !m_stop.load(); ++n, ++round) {
        const Bytes frame = UecpFrame(static_cast<uint8_t>(round % 255 + 1),
                                      fields[(round + index) % fields.size()]);
        if (n == 29 && round % 2 == 0) {
          (void)socket.Send(ToBuffer(Bytes(frame.begin(), frame.begin() + frame.size() / 2)));
          break;
        }
        if (!socket.Send(ToBuffer(frame))) break;
        m_sent.fetch_add(1);
        while (socket.WaitReadable(0) > 0 && socket.Recv(in, 512) > 0) {
        }
      }
      // Some clients are still connected, mid-frame, when the server stops.
      if (m_stop.load()) {
        (void)socket.Send(ToBuffer({0xFE, 0x00, 0x00, 0x01}));  // the server may be gone
      }
      socket.Close();
    }
  }

  void UdpClient(uint16_t port, int index) {
    CIPProto_UDP protocol;
    CIPv4 local = Loopback(0);
    CSocket socket;
    socket.SetEndpoint(&local);
    socket.SetProtocol(&protocol);
    socket.SetReportErrors(false);
    if (!socket.Create() || !socket.Bind()) return;
    CBufferBase<unsigned char> in;
    CIPv4 source;
    const auto& fields = Fields();
    for (uint32_t round = 0; !m_stop.load(); ++round) {
      if (socket.SendTo(ToBuffer(UecpFrame(0, fields[(round + index) % fields.size()])),
                        Loopback(port)))
        m_sent.fetch_add(1);
      while (socket.WaitReadable(0) > 0 && socket.RecvFrom(in, &source) > 0) {
      }
      CThread::Sleep(1);
    }
    socket.Close();
  }

  void DebugClient(uint16_t port, bool reading) {
    CIPProto_TCP protocol;
    CIPv4 endpoint = Loopback(port);
    CSocket socket;
    if (!Connect(socket, endpoint, protocol)) return;
    CBufferBase<unsigned char> in;
    while (!m_stop.load()) {
      if (!reading) {
        CThread::Sleep(10);
        continue;
      }
      const int ready = socket.WaitReadable(50);
      if (ready < 0) break;
      if (ready == 0) continue;
      const int n = socket.Recv(in, 4096);
      if (n <= 0) break;
      m_debugBytes.fetch_add(static_cast<uint64_t>(n));
    }
    socket.Close();
  }

  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_sent{0};
  std::atomic<uint64_t> m_debugBytes{0};
  std::vector<std::thread> m_threads;
};

class ServerStress : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string tag =
        std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter);
    m_root = fs::temp_directory_path() / ("zstress_" + tag);
    fs::remove_all(m_root);
    for (const char* sub : {"cfg", "run", "boards", "Products"})
      fs::create_directories(m_root / sub);
    setenv("ZORVIK_BOARD_ROOT", (m_root / "boards").c_str(), 1);
    setenv("ZORVIK_RUNTIME_DIR", (m_root / "run").c_str(), 1);
    setenv("ZORVIK_SHM_PREFIX", ("ZKST" + tag + "_").c_str(), 1);
    CDriverOS::ResetBoardTables();
    CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
    zkplat::IgnoreBrokenPipeSignal();
    m_savedVerbosity = g_LogVerbosity;
    g_LogVerbosity = 2;  // thousands of frames: errors only

    zkplat::SimBoardSettings sim;
    sim.root = (m_root / "boards").string();
    sim.family = "pci";
    sim.serial = kSerial;
    sim.project = "FM_RDS";
    sim.periodUs = 200;  // fast enough that the reader that never reads gets dropped
    std::string folder, error;
    ASSERT_TRUE(zkplat::CreateSimBoard(sim, &folder, &error)) << error;

    // Every port is one the system picks, read back once it listens.
    const fs::path boardFolder = m_root / "cfg" / "0A0B0C0D";
    fs::create_directories(boardFolder);
    std::ofstream(boardFolder / "rds_config.xml.1")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<config><ports>\n"
           "<port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\" TimeOutSeconds=\"0\" "
           "MaxConnections=\"4\"/>\n"
           "<port Kind=\"UDP\" IP=\"127.0.0.1\" Port=\"0\" ComMode=\"2\" TimeOutSeconds=\"0\" "
           "MaxConnections=\"4\"/>\n"
           "</ports><rdsencoder/></config>\n";

    m_info.settings["CFG"] = (m_root / "cfg").string();
    m_info.settings["PRODUCTS"] = (m_root / "Products").string();
    m_info.debugPort = kDebugPortAny;
  }

  // Replaces the stored configuration by one whose only port is a serial line on `device`.
  void SeedSerialConfig(const std::string& device) {
    std::ofstream(m_root / "cfg" / "0A0B0C0D" / "rds_config.xml.1", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<config><ports>\n"
           "<port Kind=\"Serial\" Device=\""
        << device
        << "\" Baudrate=\"9600\" ComMode=\"2\" TimeOutSeconds=\"0\"/>\n"
           "</ports><rdsencoder/></config>\n";
  }
  void TearDown() override {
    m_block.reset();
    m_server.reset();
    g_LogVerbosity = m_savedVerbosity;
    CDriverOS::ResetBoardTables();
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  CRDS_Board* StartServer() {
    m_server.reset(static_cast<CRDS_Server*>(CreateServerThread(m_info)));
    EXPECT_EQ(m_server->Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    EXPECT_TRUE(WaitUntil([&] { return m_server->IsServing(); }));
    CRDS_Board* board = m_server->GetBoard(0);
    EXPECT_NE(board, nullptr);
    if (board == nullptr) return nullptr;
    EXPECT_TRUE(WaitUntil([&] { return board->IsOpened(); }));
    if (m_info.debugPort != 0) {
      m_debugPort = zktest::WaitForBoundPort([&] { return m_server->GetDebugPort(); });
      EXPECT_NE(m_debugPort, 0);
    }
    return board;
  }

  // Opens the board's block as the control server does and pins the UECP ports; the image,
  // null on failure.
  uint8_t* OpenImageAndPinPorts(CRDS_Board* board) {
    m_block = std::make_unique<CSharedMemoryBuffer>(
        board->GetBlockName().c_str(),
        CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kOpen,
        CRDS_Board::kBlockBytes);
    if (!m_block->IsOk()) return nullptr;
    uint8_t* image = static_cast<uint8_t*>(m_block->GetPtr()) + CRDS_Board::kHeaderBytes;
    PinPorts(board, image);
    return HasFatalFailure() ? nullptr : image;
  }

  // The control server gives one of the two ports (by round) another stored rate: the board
  // re-creates that port while its clients talk; taken over means made anew with the rate.
  void RecreatePort(CRDS_Board* board, uint8_t* image, int round) {
    const uint32_t slot = static_cast<uint32_t>(round % 2);
    uint8_t* baud = image + CRDS_Board::kPortRecordOffset + slot * CRDS_Board::kPortRecordBytes +
                    CRDS_Board::kRecordBaudRate;
    const uint32_t rate = round % 4 < 2 ? 19200 : 9600;
    for (int i = 0; i < 4; ++i) baud[i] = static_cast<uint8_t>(rate >> (8 * i));
    ASSERT_TRUE(WaitUntil([&] {
      board->Wake();
      return board->GetPortConfig(slot)->GetBaudRate() == rate;
    })) << "round " << round << " rate " << board->GetPortConfig(slot)->GetBaudRate();
  }

  // The port a UECP port of the board listens on; 0 while it does not listen.
  static uint16_t BoundPort(CRDS_Board* board, uint32_t slot) {
    CUECP_Decoder* decoder = board->GetDecoder();
    CCritSecLock table(decoder->GetPortTableLock());
    CUECP_Port* port = decoder->GetPort(slot);
    if (port == nullptr) return 0;
    if (slot == 0) return static_cast<CUECP_TCP*>(port)->GetBoundPort();
    return static_cast<CUECP_UDP*>(port)->GetBoundPort();
  }

  // The ports the system picked for UECP ports 0 (TCP) and 1 (UDP) go into their records the
  // way the control server writes them: the board makes both ports anew on those numbers,
  // which every later re-creation keeps, so the clients always find them.
  void PinPorts(CRDS_Board* board, uint8_t* image) {
    for (uint32_t slot = 0; slot < 2; ++slot) {
      const uint16_t port = zktest::WaitForBoundPort([&] { return BoundPort(board, slot); });
      ASSERT_NE(port, 0) << "slot " << slot;
      uint8_t* record =
          image + CRDS_Board::kPortRecordOffset + slot * CRDS_Board::kPortRecordBytes;
      for (int i = 0; i < 4; ++i)
        record[CRDS_Board::kRecordPort + i] = static_cast<uint8_t>(port >> (8 * i));
      ASSERT_TRUE(WaitUntil([&] {
        board->Wake();
        return board->GetPortConfig(slot)->GetAddress().GetPort() == port &&
               BoundPort(board, slot) == port;
      })) << "slot " << slot;
      (slot == 0 ? m_tcpPort : m_udpPort) = port;
    }
  }

  void AwaitTraffic(const CClients& clients, uint64_t frames) {
    const uint64_t target = clients.Sent() + frames;
    ASSERT_TRUE(WaitUntil([&] { return clients.Sent() >= target; }));
  }

  fs::path m_root;
  SServerStartInfo m_info;
  std::unique_ptr<CRDS_Server> m_server;
  int m_savedVerbosity = 0;
  uint16_t m_tcpPort = 0;
  uint16_t m_udpPort = 0;
  uint16_t m_debugPort = 0;
  std::unique_ptr<CSharedMemoryBuffer> m_block;
};

}  // namespace

TEST_F(ServerStress, EverythingAtOnceThenAPromptStop) {
  CRDS_Board* board = StartServer();
  ASSERT_NE(board, nullptr);
  uint8_t* image = OpenImageAndPinPorts(board);
  ASSERT_NE(image, nullptr);
  CClients clients;
  clients.StartDebug(m_debugPort, true);
  clients.StartDebug(m_debugPort, false);
  clients.StartUecp(m_tcpPort, m_udpPort, 3, 2);
  ASSERT_TRUE(WaitUntil([&] { return clients.DebugBytes() > 0; }));

  int64_t offset = 0;
  for (int round = 0; round < 6; ++round) {
    AwaitTraffic(clients, 40);
    // Saves from this thread and from the board thread (its clock moved past the save delay).
    EXPECT_TRUE(board->SaveConfig());
    offset += static_cast<int64_t>(CRDS_Board::kSaveDelayMs) + 1000;
    board->SetClockOffsetMs(offset);
    RecreatePort(board, image, round);
    if (HasFatalFailure()) return;
  }
  AwaitTraffic(clients, 40);

  const uint64_t start = GetTickMs();
  m_server->RequestStop();
  m_server->Wait();
  EXPECT_LT(GetTickMs() - start, kStopBoundMs);
  clients.Stop();
}

// Takes groups from the board's model at a fast board pace, as a second sender on the same
// locks, and times each: a group that takes long means the sender would have waited too.
class CGapWatcher {
 public:
  explicit CGapWatcher(CRDSEncoderConfig* config) : m_generator(config) {
    m_thread = std::thread([this] { Run(); });
  }
  ~CGapWatcher() { Stop(); }
  void Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }
  uint64_t Groups() const { return m_groups.load(); }
  uint64_t LongestUs() const { return m_longestUs.load(); }

 private:
  void Run() {
    while (!m_stop.load()) {
      CRDSGroup group;
      const uint64_t start = GetTickCountUs();
      m_generator.GetNextGroup(group);
      const uint64_t took = GetTickCountUs() - start;
      if (took > m_longestUs.load()) m_longestUs.store(took);
      m_groups.fetch_add(1);
      CThread::Sleep(1);
    }
  }

  CRDSGroupGenerator m_generator;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_groups{0};
  std::atomic<uint64_t> m_longestUs{0};
  std::thread m_thread;
};

// Ports re-created again and again under UECP traffic (which also changes the ports' settings
// and the data set), with the saves that follow each re-creation, while groups are taken at a
// fast board pace: the groups go on while a save is held in the middle of writing its file,
// and no replaced port is joined under a lock they take (its thread may be waiting for it).
TEST_F(ServerStress, PortsRecreatedUnderLoadNeverHoldUpTheGroups) {
  CRDS_Board* board = StartServer();
  ASSERT_NE(board, nullptr);
  uint8_t* image = OpenImageAndPinPorts(board);
  ASSERT_NE(image, nullptr);
  CClients clients;
  clients.StartUecp(m_tcpPort, m_udpPort, 2, 2);
  AwaitTraffic(clients, 20);
  CGapWatcher watcher(board->GetConfig());
  // The first save, from this thread or the board's, is held until the watcher went on.
  std::atomic<bool> saveHeld{false};
  std::atomic<uint64_t> groupsWhileHeld{0};
  board->SetSaveHook([&] {
    if (saveHeld.exchange(true)) return;
    const uint64_t before = watcher.Groups();
    WaitUntil([&] { return watcher.Groups() >= before + kGroupsWhileSaveHeld; }, kSaveHoldLimitMs);
    groupsWhileHeld.store(watcher.Groups() - before);
  });
  // Gone before what the hook uses, however the test ends.
  struct SUnhook {
    CRDS_Board* board;
    ~SUnhook() { board->SetSaveHook(nullptr); }
  } unhook{board};
  for (int round = 0; round < 30; ++round) {
    RecreatePort(board, image, round);
    if (HasFatalFailure()) return;
    // A re-created port is a change of the configuration, saved soon after.
    if (round % 10 == 0) {
      EXPECT_TRUE(board->SaveConfig());
    }
  }
  // The saves of this thread are over, so is the held one.
  EXPECT_TRUE(saveHeld.load());
  EXPECT_GE(groupsWhileHeld.load(), kGroupsWhileSaveHeld) << "groups taken while a save was held";
  AwaitTraffic(clients, 20);
  EXPECT_TRUE(WaitUntil([&] { return watcher.Groups() > 100; }));
  watcher.Stop();
  clients.Stop();
  std::cerr << "gap watcher: " << watcher.Groups() << " groups, longest wait "
            << watcher.LongestUs() << " us\n";
  EXPECT_LT(watcher.LongestUs(), kMaxGroupWaitMs * 1000);
}

// A serial peer that keeps changing the line speed: every confirmed rate is written into the
// port's record in the block and into the board's copy of it by the port's thread, while the
// board thread compares the two every cycle to find records the control server changed.
TEST_F(ServerStress, ConfirmedSerialRatesLeaveThePortInPlace) {
  int master = -1;
  int error = 0;
  std::string slave;
  ASSERT_TRUE(zkplat::OpenPty(master, slave, error)) << error;
  SeedSerialConfig(slave);
  m_info.debugPort = 0;
  CRDS_Board* board = StartServer();
  ASSERT_NE(board, nullptr);
  CUECP_Port* const first = board->GetDecoder()->GetPort(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return first->IsRunning(); }));

  // Speed codes (IEC 62106 UECP, MEC 3C): 9 = 19200, 10 = 38400. Each speed element is
  // followed by a PS frame that confirms the new rate.
  unsigned char in[512];
  for (int round = 0; round < 40; ++round) {
    const Bytes speed = UecpFrame(0, {0x3C, 0x00, static_cast<uint8_t>(round % 2 == 0 ? 10 : 9)});
    const Bytes ps = UecpFrame(0, Fields()[round % 2 == 0 ? 0 : 9]);
    ASSERT_TRUE(zkplat::PtyWrite(master, speed.data(), speed.size()));
    while (zkplat::PtyRead(master, in, sizeof in, 5) > 0) {
    }
    ASSERT_TRUE(zkplat::PtyWrite(master, ps.data(), ps.size()));
    while (zkplat::PtyRead(master, in, sizeof in, 5) > 0) {
    }
    board->Wake();
  }
  const uint64_t cycles = board->GetCycleCount();
  ASSERT_TRUE(WaitUntil([&] {
    board->Wake();
    return board->GetCycleCount() >= cycles + 2;
  }));
  // Nobody but the port itself changed the record: the board kept the port it had.
  EXPECT_EQ(board->GetDecoder()->GetPort(0), first);

  const uint64_t start = GetTickMs();
  m_server->RequestStop();
  m_server->Wait();
  EXPECT_LT(GetTickMs() - start, kStopBoundMs);
  zkplat::PtyClose(master);
}
