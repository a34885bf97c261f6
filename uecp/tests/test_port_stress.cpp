// UECP ports under load from several loopback clients at once, while the ports are stopped,
// restarted and replaced: every stop ends, with no receive, accept or send left blocked to hold
// it up (how fast is not judged: see kStopBoundMs), every thread leaves the objects it uses
// before they go, and the locks of the UECP path are taken in one order. Bounded in rounds and
// frames; meant to be run under ThreadSanitizer and AddressSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rds/RDSDataSet.h"
#include "rds/RDSProgramme.h"
#include "testsupport/TestSupport.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_Serial.h"
#include "uecp/UECP_TCP.h"
#include "uecp/UECP_UDP.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Log.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformSerial.h"

using namespace uecptest;

namespace {

// A port stop wakes its thread at once and joins it and every connection; a thread left in a
// blocking call would hold the stop up for good. The bound only says the stop did not hang: it
// is far above what a loaded machine under a sanitizer or an emulator takes.
constexpr uint64_t kStopBoundMs = 30000;

using zktest::WaitUntil;

CIPv4 Loopback(uint16_t port) {
  CIPv4 address;
  address.SetLoopback();
  address.SetPort(port);
  return address;
}

// The message fields the clients cycle through: model changes of every family the UECP path
// locks differently (programme, data set switch, sequences, port table and port settings,
// connection sequence state) and requests that queue answers.
const std::vector<Bytes>& Fields() {
  static const std::vector<Bytes> fields = {
      Hex("02 01 01 52 41 44 49 4F 20 31 20"),                 // PS "RADIO 1 "
      Hex("0A 01 01 06 00 48 45 4C 4C 4F"),                    // RT "HELLO"
      Hex("1C 02"),                                            // data set 2
      Hex("1C 01"),                                            // data set 1
      Hex("16 00 03 00 04 14"),                                // group sequence
      Hex("3B FF 02"),                                         // every port: mode 2
      Hex("3C 00 0A"),                                         // this port: 38400 baud
      Hex("3A 02 FF 01"),                                      // PS allowed on every port
      Hex("2C 02"),                                            // communication mode 2
      Hex("17 03 02 01 01"),                                   // request PS
      Hex("17 01 3B"),                                         // request port modes
      Hex("07 01 01 05 03 01 01 02"),                          // PTY, then TA/TP
      Hex("01 01 01 C2 01 02 01 01 52 41 44 49 4F 20 32 20"),  // PI, PS "RADIO 2 "
  };
  return fields;
}

struct CBoard {
  CBoard() {
    m_config.m_decoder = &m_decoder;
    for (CRDSPortConfig& port : m_ports) port.SetComMode(2);
  }
  ~CBoard() { m_decoder.DeleteAllPorts(); }
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CUECP_Decoder m_decoder{&m_config, nullptr};
  CRDSPortConfig m_ports[2];
};

// Loopback clients that keep sending until told to stop; each reconnects when its port went
// away. Counts the frames it got out.
class CTraffic {
 public:
  CTraffic(uint16_t tcpPort, uint16_t udpPort) : m_tcpPort(tcpPort), m_udpPort(udpPort) {}
  ~CTraffic() { Stop(); }

  void Start(int tcpClients, int udpClients, bool deafClient) {
    for (int i = 0; i < tcpClients; ++i) m_threads.emplace_back([this, i] { TcpClient(i, false); });
    if (deafClient) m_threads.emplace_back([this] { TcpClient(99, true); });
    for (int i = 0; i < udpClients; ++i) m_threads.emplace_back([this, i] { UdpClient(i); });
  }
  void Stop() {
    m_stop.store(true);
    for (std::thread& t : m_threads) t.join();
    m_threads.clear();
  }
  uint64_t Sent() const { return m_sent.load(); }

 private:
  static CBufferBase<unsigned char> ToBuffer(const Bytes& bytes) {
    CBufferBase<unsigned char> buffer;
    buffer.CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return buffer;
  }

  // deaf: asks for answers and never reads them, so the port's sends back up.
  void TcpClient(int index, bool deaf) {
    CIPProto_TCP protocol;
    uint32_t round = 0;
    while (!m_stop.load()) {
      CIPv4 endpoint = Loopback(m_tcpPort);
      CSocket socket;
      socket.SetEndpoint(&endpoint);
      socket.SetProtocol(&protocol);
      socket.SetReportErrors(false);
      if (!socket.Create() || !socket.Connect()) {
        socket.Close();
        CThread::Sleep(5);
        continue;
      }
      CBufferBase<unsigned char> in;
      const auto& fields = Fields();
      for (uint32_t n = 0; n < 40 && !m_stop.load(); ++n, ++round) {
        const Bytes& field = deaf ? fields[9] : fields[(round + index) % fields.size()];
        const Bytes frame = BuildFrame(0, static_cast<uint8_t>(round % 255 + 1), field);
        if (!deaf && n == 39 && round % 3 == 0) {
          // Leaves in the middle of a frame.
          (void)socket.Send(ToBuffer(Bytes(frame.begin(), frame.begin() + frame.size() / 2)));
          break;
        }
        if (!socket.Send(ToBuffer(frame))) break;
        m_sent.fetch_add(1);
        while (!deaf && socket.WaitReadable(0) > 0 && socket.Recv(in, 512) > 0) {
        }
      }
      socket.Close();
    }
  }

  void UdpClient(int index) {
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
      const Bytes frame = BuildFrame(0, 0, fields[(round + index) % fields.size()]);
      if (socket.SendTo(ToBuffer(frame), Loopback(m_udpPort))) m_sent.fetch_add(1);
      while (socket.WaitReadable(0) > 0 && socket.RecvFrom(in, &source) > 0) {
      }
      CThread::Sleep(1);
    }
    socket.Close();
  }

  const uint16_t m_tcpPort;
  const uint16_t m_udpPort;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_sent{0};
  std::vector<std::thread> m_threads;
};

// How long stopping and joining every port of the table takes.
uint64_t StopAllMs(CUECP_Decoder& decoder) {
  const uint64_t start = GetTickMs();
  decoder.StopPorts();
  for (uint32_t i = 0; i < CUECP_Decoder::kPortCount; ++i) {
    if (CUECP_Port* port = decoder.GetPort(i)) port->Wait();
  }
  return GetTickMs() - start;
}

class UecpPortStress : public testing::Test {
 protected:
  void SetUp() override {
    zkplat::IgnoreBrokenPipeSignal();
    CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
    m_savedVerbosity = g_LogVerbosity;
    g_LogVerbosity = 2;  // thousands of frames: errors only
    m_board.m_ports[0].SetAddress(Loopback(0));
    m_board.m_ports[1].SetAddress(Loopback(0));
    auto* tcp = new CUECP_TCP(&m_board.m_ports[0], &m_board.m_decoder);
    auto* udp = new CUECP_UDP(&m_board.m_ports[1], &m_board.m_decoder);
    m_board.m_decoder.SetPort(0, tcp);
    m_board.m_decoder.SetPort(1, udp);
    // The system picks the ports; the configurations keep them, so a port stopped and started
    // again, or made anew, listens where the clients send.
    m_board.m_decoder.StartPorts();
    m_tcpPort = zktest::WaitForBoundPort([&] { return tcp->GetBoundPort(); });
    m_udpPort = zktest::WaitForBoundPort([&] { return udp->GetBoundPort(); });
    ASSERT_NE(m_tcpPort, 0);
    ASSERT_NE(m_udpPort, 0);
    m_board.m_ports[0].SetAddress(Loopback(m_tcpPort));
    m_board.m_ports[1].SetAddress(Loopback(m_udpPort));
  }
  void TearDown() override { g_LogVerbosity = m_savedVerbosity; }

  // Waits until the clients got more frames out, so every round runs under traffic.
  void AwaitTraffic(CTraffic& traffic, uint64_t frames) {
    const uint64_t target = traffic.Sent() + frames;
    ASSERT_TRUE(WaitUntil([&] { return traffic.Sent() >= target; }));
  }

  int m_savedVerbosity = 0;
  uint16_t m_tcpPort = 0;
  uint16_t m_udpPort = 0;
  CBoard m_board;
};

}  // namespace

TEST_F(UecpPortStress, StopAndRestartUnderTrafficEndsPromptly) {
  m_board.m_decoder.StartPorts();
  CTraffic traffic(m_tcpPort, m_udpPort);
  traffic.Start(3, 2, true);
  for (int round = 0; round < 6; ++round) {
    AwaitTraffic(traffic, 60);
    EXPECT_LT(StopAllMs(m_board.m_decoder), kStopBoundMs) << "round " << round;
    for (uint32_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(m_board.m_decoder.GetPort(i)->IsRunning());
      EXPECT_EQ(m_board.m_decoder.GetPort(i)->CountConnections(), 0);
    }
    m_board.m_decoder.StartPorts();
  }
  AwaitTraffic(traffic, 60);
  traffic.Stop();
  EXPECT_LT(StopAllMs(m_board.m_decoder), kStopBoundMs);
}

// A port replaced in the table while its clients talk: the old one is stopped, joined and
// deleted while the others keep handling elements that walk the port table.
TEST_F(UecpPortStress, PortsReplacedUnderTrafficAreJoinedAndDeleted) {
  m_board.m_decoder.StartPorts();
  CTraffic traffic(m_tcpPort, m_udpPort);
  traffic.Start(3, 2, false);
  for (int round = 0; round < 6; ++round) {
    AwaitTraffic(traffic, 40);
    const uint32_t slot = static_cast<uint32_t>(round % 2);
    CRDSPortConfig* config = &m_board.m_ports[slot];
    CUECP_Port* fresh = slot == 0
                            ? static_cast<CUECP_Port*>(new CUECP_TCP(config, &m_board.m_decoder))
                            : static_cast<CUECP_Port*>(new CUECP_UDP(config, &m_board.m_decoder));
    const uint64_t start = GetTickMs();
    m_board.m_decoder.SetPort(slot, fresh);
    EXPECT_LT(GetTickMs() - start, kStopBoundMs) << "round " << round;
    m_board.m_decoder.StartPorts();
  }
  AwaitTraffic(traffic, 40);
  const uint64_t start = GetTickMs();
  m_board.m_decoder.DeleteAllPorts();
  EXPECT_LT(GetTickMs() - start, kStopBoundMs);
  traffic.Stop();
}

// A serial peer that asks for long answers and never reads them: the port thread ends up
// blocked writing to a full line, and a stop must still end it.
TEST(UecpSerialStress, StopEndsAWriteToALineNobodyReads) {
  zkplat::IgnoreBrokenPipeSignal();
  CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
  const int savedVerbosity = g_LogVerbosity;
  g_LogVerbosity = 2;
  int master = -1;
  int error = 0;
  std::string slave;
  ASSERT_TRUE(zkplat::OpenPty(master, slave, error)) << error;
  {
    CBoard board;
    board.m_ports[0].SetDevice(slave);
    auto* serial = new CUECP_Serial(&board.m_ports[0], &board.m_decoder);
    board.m_decoder.SetPort(0, serial);
    board.m_decoder.StartPorts();
    // Every right of every port: one answer of 63 entries per request.
    const Bytes request = BuildFrame(0, 0, Hex("17 03 3A FF FF"));
    // An answer shows the port has opened the line (before that the pseudo-terminal reports
    // a hang-up); from then on the answers are left unread.
    unsigned char first[1];
    ASSERT_TRUE(WaitUntil([&] {
      return zkplat::PtyWrite(master, request.data(), request.size()) &&
             zkplat::PtyRead(master, first, 1, 50) == 1;
    }));
    for (int round = 0; round < 600; ++round)
      ASSERT_TRUE(zkplat::PtyWrite(master, request.data(), request.size()));
    const uint64_t start = GetTickMs();
    EXPECT_LT(StopAllMs(board.m_decoder), kStopBoundMs);
    EXPECT_FALSE(serial->IsRunning());
    EXPECT_LT(GetTickMs() - start, kStopBoundMs);
  }
  zkplat::PtyClose(master);
  g_LogVerbosity = savedVerbosity;
}
