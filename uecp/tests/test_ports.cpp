// UECP ports over real transports: TCP and UDP on loopback, a serial port on a
// pseudo-terminal, each with the board's real decoder and configuration. Frames are built by
// hand (uecp_fake_util) from the UECP frame format of IEC 62106.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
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
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/PlatformSerial.h"

using namespace uecptest;

namespace {

constexpr uint32_t kDeadlineMs = 10000;
const char* const kPSField = "02 01 01 52 41 44 49 4F 20 31 20";  // "RADIO 1 " for DSN 1, PSN 1

using zktest::WaitUntil;

// Info lines (connections, baud rates) are what these tests look at.
class CVerbosity {
 public:
  explicit CVerbosity(int level) : m_saved(g_LogVerbosity) { g_LogVerbosity = level; }
  ~CVerbosity() { g_LogVerbosity = m_saved; }

 private:
  int m_saved;
};

struct CBoard {
  CBoard() {
    m_config.m_decoder = &m_decoder;
    m_portConfig.SetComMode(2);
  }
  ~CBoard() { m_decoder.DeleteAllPorts(); }
  std::string PS() {
    CCritSecLock lock(m_config.GetLock());
    return m_config.GetDataSet(1)->m_programmes.front()->m_ps;
  }
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CUECP_Decoder m_decoder{&m_config, nullptr};
  CRDSPortConfig m_portConfig;
};

CIPv4 Loopback(uint16_t port) {
  CIPv4 address;
  address.SetLoopback();
  address.SetPort(port);
  return address;
}

// A socket on loopback: a TCP client of `port`, or a UDP socket bound to any free port.
class CPeer {
 public:
  CPeer(bool tcp, uint16_t port) : m_endpoint(Loopback(port)) {
    m_socket.SetEndpoint(&m_endpoint);
    m_socket.SetProtocol(tcp ? static_cast<CIPProto*>(&m_tcp) : &m_udp);
  }
  ~CPeer() { m_socket.Close(); }
  bool Connect() { return m_socket.Create() && m_socket.Connect(); }
  bool Bind() { return m_socket.Create() && m_socket.Bind(); }
  bool Listen() { return Bind() && m_socket.Listen(); }
  uint16_t GetBoundPort() const { return m_socket.GetBoundPort(); }
  bool Send(const Bytes& bytes) {
    CBufferBase<unsigned char> buffer;
    buffer.CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return m_socket.Send(buffer);
  }
  bool SendTo(const Bytes& bytes, uint16_t port) {
    CBufferBase<unsigned char> buffer;
    buffer.CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    return m_socket.SendTo(buffer, Loopback(port));
  }
  // Stream bytes until `count` have come or the peer closed; false on a close before.
  bool ReadStream(Bytes& out, size_t count) {
    CBufferBase<unsigned char> buffer;
    const uint64_t end = GetTickMs() + kDeadlineMs;
    while (out.size() < count && GetTickMs() < end) {
      if (m_socket.WaitReadable(100) <= 0) continue;
      const int n = m_socket.Recv(buffer, 512);
      if (n <= 0) return false;
      out.insert(out.end(), buffer.GetData(), buffer.GetData() + n);
    }
    return out.size() >= count;
  }
  // True once the other side has closed.
  bool WaitClosed() {
    CBufferBase<unsigned char> buffer;
    return WaitUntil([&] {
      if (m_socket.WaitReadable(100) <= 0) return false;
      return m_socket.Recv(buffer, 512) <= 0;
    });
  }
  bool ReceiveDatagram(Bytes& out, CIPv4& source) {
    if (m_socket.WaitReadable(kDeadlineMs) <= 0) return false;
    CBufferBase<unsigned char> buffer;
    if (m_socket.RecvFrom(buffer, &source) <= 0) return false;
    out.assign(buffer.GetData(), buffer.GetData() + buffer.GetCount());
    return true;
  }
  void Close() { m_socket.Close(); }

 private:
  CIPv4 m_endpoint;
  CIPProto_TCP m_tcp;
  CIPProto_UDP m_udp;
  CSocket m_socket;
};

}  // namespace

// A TCP client's PS element reaches the model and is acknowledged on its connection.
TEST(UecpTcpPort, PSFrameAcknowledgedAndStored) {
  CLogCapture log;
  CBoard board;
  board.m_portConfig.SetAddress(Loopback(0));
  auto* tcp = new CUECP_TCP(&board.m_portConfig, &board.m_decoder);
  EXPECT_EQ(board.m_portConfig.GetKind(), CRDSPortConfig::kKindTCP);
  board.m_decoder.SetPort(0, tcp);
  board.m_decoder.StartPorts();
  const uint16_t port = zktest::WaitForBoundPort([&] { return tcp->GetBoundPort(); });
  ASSERT_NE(port, 0);
  // Logged once the socket listens.
  ASSERT_TRUE(log.WaitFor("Starting TCP Server listening at 127.0.0.1:", kDeadlineMs));

  CPeer client(true, port);
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Send(BuildFrame(0, 1, Hex(kPSField))));
  const Bytes ack = BuildFrame(0, 1, Hex("18 00"));
  Bytes wire;
  ASSERT_TRUE(client.ReadStream(wire, ack.size()));
  EXPECT_EQ(ToHex(wire), ToHex(ack));
  EXPECT_EQ(board.PS(), "RADIO 1 ");
  EXPECT_EQ(tcp->CountConnections(), 1);

  // A stop with a connected client ends both threads.
  board.m_decoder.StopPorts();
  tcp->Wait();
  EXPECT_FALSE(tcp->IsRunning());
  EXPECT_EQ(tcp->CountConnections(), 0);
  EXPECT_TRUE(client.WaitClosed());
}

// With MaxConnections 10 the eleventh client is told why and closed; once the ten have left,
// a new client is accepted again.
TEST(UecpTcpPort, EleventhClientRefusedUntilOthersLeave) {
  CVerbosity verbosity(5);
  CLogCapture log;
  CBoard board;
  board.m_portConfig.SetAddress(Loopback(0));
  ASSERT_EQ(board.m_portConfig.GetMaxConnections(), 10);
  auto* tcp = new CUECP_TCP(&board.m_portConfig, &board.m_decoder);
  board.m_decoder.SetPort(0, tcp);
  board.m_decoder.StartPorts();
  const uint16_t port = zktest::WaitForBoundPort([&] { return tcp->GetBoundPort(); });
  ASSERT_NE(port, 0);

  std::vector<std::unique_ptr<CPeer>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<CPeer>(true, port));
    ASSERT_TRUE(clients.back()->Connect());
  }
  ASSERT_TRUE(WaitUntil([&] { return tcp->CountConnections() == 10; }));

  CPeer eleventh(true, port);
  ASSERT_TRUE(eleventh.Connect());
  Bytes wire;
  const Bytes refusal = BuildFrame(0, 0, Hex("18 09 00"));
  ASSERT_TRUE(eleventh.ReadStream(wire, refusal.size()));
  EXPECT_EQ(ToHex(wire), ToHex(refusal));
  EXPECT_TRUE(eleventh.WaitClosed());
  EXPECT_TRUE(log.WaitFor("<UECP REPLY ERROR> for port '" + board.m_portConfig.GetDescription() +
                              "' [SQC=0]: 09 Message not acceptable: Max connections reached",
                          kDeadlineMs));
  EXPECT_EQ(tcp->CountConnections(), 10);

  for (auto& client : clients) client->Close();
  // The port sees the closes on its own threads; a client that comes before that is still the
  // eleventh.
  ASSERT_TRUE(WaitUntil([&] { return tcp->CountConnections() == 0; }));
  CPeer next(true, port);
  ASSERT_TRUE(next.Connect());
  ASSERT_TRUE(next.Send(BuildFrame(0, 1, Hex(kPSField))));
  wire.clear();
  const Bytes ack = BuildFrame(0, 1, Hex("18 00"));
  ASSERT_TRUE(next.ReadStream(wire, ack.size()));
  EXPECT_EQ(ToHex(wire), ToHex(ack));
  EXPECT_TRUE(WaitUntil([&] { return tcp->CountConnections() == 1; }));
  EXPECT_EQ(log.Count("Max connections reached"), 1u);
}

// The bind failure is logged once; the port retries every second and listens as soon as the
// address is free.
TEST(UecpTcpPort, PortThatCannotBindLogsOnceAndRetries) {
  CLogCapture log;
  CBoard board;
  CPeer blocker(true, 0);
  ASSERT_TRUE(blocker.Listen());
  const uint16_t port = blocker.GetBoundPort();
  board.m_portConfig.SetAddress(Loopback(port));
  auto* tcp = new CUECP_TCP(&board.m_portConfig, &board.m_decoder);
  board.m_decoder.SetPort(0, tcp);
  board.m_decoder.StartPorts();
  ASSERT_TRUE(log.WaitFor("CUECP_TCP::StartListening: Can not bind socket", kDeadlineMs));
  // Two more attempts fail quietly.
  EXPECT_FALSE(WaitUntil([&] { return log.Count("Can not bind socket") > 1; }, 2200));
  blocker.Close();
  ASSERT_TRUE(WaitUntil([&] { return tcp->GetBoundPort() == port; }));
  EXPECT_TRUE(log.WaitFor("Starting TCP Server listening at 127.0.0.1:" + std::to_string(port),
                          kDeadlineMs));
  EXPECT_EQ(log.Count("Can not bind socket"), 1u);
  EXPECT_EQ(log.Count("Failed to bind socket"), 1u);
}

// A UDP peer is answered at its own source port; after a whole silent minute (on the port's
// clock) it is dropped, and its next datagram starts a new connection.
TEST(UecpUdpPort, PeerAnsweredAndDroppedAfterSilentMinute) {
  CVerbosity verbosity(5);
  CLogCapture log;
  CBoard board;
  std::atomic<uint64_t> now{1000000};
  board.m_portConfig.SetAddress(Loopback(0));
  auto* udp = new CUECP_UDP(&board.m_portConfig, &board.m_decoder);
  EXPECT_EQ(board.m_portConfig.GetKind(), CRDSPortConfig::kKindUDP);
  udp->SetClock([&] { return now.load(); });
  board.m_decoder.SetPort(0, udp);
  board.m_decoder.StartPorts();
  const uint16_t port = zktest::WaitForBoundPort([&] { return udp->GetBoundPort(); });
  ASSERT_NE(port, 0);

  CPeer peer(false, 0);
  ASSERT_TRUE(peer.Bind());
  const std::string peerText = "127.0.0.1:" + std::to_string(peer.GetBoundPort());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(peer.SendTo(BuildFrame(0, 1, Hex(kPSField)), port));
    Bytes answer;
    CIPv4 source;
    ASSERT_TRUE(peer.ReceiveDatagram(answer, source));
    EXPECT_EQ(ToHex(answer), ToHex(BuildFrame(0, 1, Hex("18 00"))));
    EXPECT_EQ(source.GetPort(), port);
    EXPECT_EQ(log.Count("New UDP connection from " + peerText), static_cast<size_t>(round));
    EXPECT_EQ(udp->CountConnections(), 1);

    now += 60000;
    ASSERT_TRUE(WaitUntil([&] {
      return log.Count("Closing UDP Connection from " + peerText) == static_cast<size_t>(round);
    }));
    EXPECT_TRUE(WaitUntil([&] { return udp->CountConnections() == 0; }));
  }
  EXPECT_EQ(board.PS(), "RADIO 1 ");
}

namespace {

// A serial port that notes the speed of the line at every frame it writes.
class CRecordingSerial : public CUECP_Serial {
 public:
  using CUECP_Serial::CUECP_Serial;
  ~CRecordingSerial() override { StopAndWait(); }
  bool Write(const unsigned char* data, uint32_t length) override {
    uint32_t rate = 0;
    GetLineBaudRate(&rate);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_writeRates.push_back(rate);
    }
    return CUECP_Serial::Write(data, length);
  }
  std::vector<uint32_t> WriteRates() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_writeRates;
  }
  uint32_t LineRate() const {
    uint32_t rate = 0;
    return GetLineBaudRate(&rate) ? rate : 0;
  }

 private:
  std::mutex m_lock;
  std::vector<uint32_t> m_writeRates;
};

class CPty {
 public:
  CPty() { m_ok = zkplat::OpenPty(m_master, m_slave, m_error); }
  ~CPty() {
    if (m_ok) zkplat::PtyClose(m_master);
  }
  bool Write(const Bytes& bytes) { return zkplat::PtyWrite(m_master, bytes.data(), bytes.size()); }
  bool Read(Bytes& out, size_t count) {
    const uint64_t end = GetTickMs() + kDeadlineMs;
    unsigned char buffer[256];
    while (out.size() < count && GetTickMs() < end) {
      const long n = zkplat::PtyRead(m_master, buffer, sizeof(buffer), 100);
      if (n < 0) return false;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out.size() >= count;
  }
  bool m_ok = false;
  int m_master = -1;
  int m_error = 0;
  std::string m_slave;
};

}  // namespace

// The speed element switches the line after its acknowledgment left at the old speed; the
// next valid frame confirms the new speed, a silent minute reverts it, and a speed the line
// cannot run at is refused.
TEST(UecpSerialPort, SpeedChangeConfirmedRevertedOrRefused) {
  enum class Then { kConfirm, kRevert, kRefuse };
  for (Then then : {Then::kConfirm, Then::kRevert, Then::kRefuse}) {
    SCOPED_TRACE(static_cast<int>(then));
    CVerbosity verbosity(5);
    CLogCapture log;
    CPty pty;
    ASSERT_TRUE(pty.m_ok) << pty.m_error;
    CBoard board;
    std::atomic<uint64_t> now{5000000};
    board.m_portConfig.SetDevice(pty.m_slave);
    auto* serial = new CRecordingSerial(&board.m_portConfig, &board.m_decoder);
    EXPECT_EQ(board.m_portConfig.GetKind(), CRDSPortConfig::kKindSerial);
    serial->SetClock([&] { return now.load(); });
    board.m_decoder.SetPort(0, serial);
    board.m_decoder.StartPorts();
    ASSERT_TRUE(WaitUntil([&] { return serial->LineRate() == 9600; }));
    board.m_config.TakePortsModified();

    const uint8_t code = then == Then::kRefuse ? 0x01 : 0x0A;  // 75 or 38400 baud
    ASSERT_TRUE(pty.Write(BuildFrame(0, 1, Bytes{0x3C, 0x00, code})));
    const Bytes answer = BuildFrame(0, 1, Hex(then == Then::kRefuse ? "18 06 01" : "18 00"));
    Bytes wire;
    ASSERT_TRUE(pty.Read(wire, answer.size()));
    EXPECT_EQ(ToHex(wire), ToHex(answer));
    EXPECT_EQ(serial->WriteRates(), std::vector<uint32_t>{9600});
    if (then == Then::kRefuse) {
      EXPECT_TRUE(log.Contains("Communications Port Configuration Speed: 75 not supported"));
      EXPECT_EQ(serial->GetRequestedBaudrate(), 9600u);
      EXPECT_EQ(serial->GetCurrentBaudrate(), 9600u);
      EXPECT_EQ(serial->LineRate(), 9600u);
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return serial->LineRate() == 38400; }));
    EXPECT_TRUE(log.Contains("Changing baudrate to 38400..."));
    EXPECT_EQ(board.m_portConfig.GetBaudRate(), 9600u);

    if (then == Then::kConfirm) {
      ASSERT_TRUE(pty.Write(BuildFrame(0, 2, Hex(kPSField))));
      wire.clear();
      const Bytes ack = BuildFrame(0, 2, Hex("18 00"));
      ASSERT_TRUE(pty.Read(wire, ack.size()));
      EXPECT_EQ(ToHex(wire), ToHex(ack));
      EXPECT_TRUE(log.WaitFor("New Baudrate 38400 confirmed", kDeadlineMs));
      EXPECT_EQ(board.m_portConfig.GetBaudRate(), 38400u);
      EXPECT_TRUE(board.m_config.TakePortsModified());
      EXPECT_EQ(board.PS(), "RADIO 1 ");
      // A confirmed rate stays through a silent minute.
      now += 60000;
      CThread::Sleep(0);
      EXPECT_FALSE(log.WaitFor("Reverting baudrate", 700));
      EXPECT_EQ(serial->LineRate(), 38400u);
    } else {
      now += 60000;
      EXPECT_TRUE(log.WaitFor("Reverting baudrate to 9600 !", kDeadlineMs));
      EXPECT_TRUE(WaitUntil([&] { return serial->LineRate() == 9600; }));
      EXPECT_EQ(serial->GetCurrentBaudrate(), 9600u);
      EXPECT_EQ(board.m_portConfig.GetBaudRate(), 9600u);
      EXPECT_FALSE(board.m_config.TakePortsModified());
    }
  }
}

// A saved rate the line cannot run at does not keep the port closed.
TEST(UecpSerialPort, UnusableSavedRateStillOpens) {
  CLogCapture log;
  CPty pty;
  ASSERT_TRUE(pty.m_ok) << pty.m_error;
  CBoard board;
  board.m_portConfig.SetDevice(pty.m_slave);
  board.m_portConfig.SetBaudRate(75);
  auto* serial = new CRecordingSerial(&board.m_portConfig, &board.m_decoder);
  board.m_decoder.SetPort(0, serial);
  board.m_decoder.StartPorts();
  ASSERT_TRUE(WaitUntil([&] { return serial->LineRate() == 9600; }));
  EXPECT_TRUE(log.Contains("baudrate 75 can not be used, using 9600"));
  EXPECT_FALSE(log.Contains("Can not configure serial port"));
}

// A serial line is one connection whatever MaxConnections says: with 0 the port still opens
// its line and answers.
TEST(UecpSerialPort, LineRunsWhateverMaxConnectionsSays) {
  for (const uint8_t limit : {0, 1, 10}) {
    SCOPED_TRACE(static_cast<int>(limit));
    CPty pty;
    ASSERT_TRUE(pty.m_ok) << pty.m_error;
    CBoard board;
    board.m_portConfig.SetDevice(pty.m_slave);
    board.m_portConfig.SetMaxConnections(limit);
    auto* serial = new CRecordingSerial(&board.m_portConfig, &board.m_decoder);
    board.m_decoder.SetPort(0, serial);
    board.m_decoder.StartPorts();
    ASSERT_TRUE(WaitUntil([&] { return serial->IsRunning() && serial->IsLineOpen(); }));
    EXPECT_EQ(serial->CountConnections(), 1);

    ASSERT_TRUE(pty.Write(BuildFrame(0, 1, Hex(kPSField))));
    const Bytes ack = BuildFrame(0, 1, Hex("18 00"));
    Bytes wire;
    ASSERT_TRUE(pty.Read(wire, ack.size()));
    EXPECT_EQ(ToHex(wire), ToHex(ack));
    EXPECT_EQ(board.PS(), "RADIO 1 ");
  }
}

namespace {

// A UDP port whose deadline computation the test may call.
class CProbeUdp : public CUECP_UDP {
 public:
  using CUECP_UDP::CUECP_UDP;
  ~CProbeUdp() override { StopAndWait(); }
  using CUECP_Port::NextWaitMs;
};

}  // namespace

// An idle port sleeps until its next real deadline: none at all, the configured time-out,
// or a peer's next idle minute, whichever comes first; a port on a clock of its own looks
// every kPollMs.
TEST(UecpPortWait, SleepsUntilTheNextDeadline) {
  CBoard board;
  CProbeUdp udp(&board.m_portConfig, &board.m_decoder);
  EXPECT_EQ(udp.NextWaitMs(), -1);

  board.m_portConfig.SetTimeOut(2);
  udp.ConfirmBaudrate();  // activity now
  int wait = udp.NextWaitMs();
  EXPECT_GT(wait, 119000);
  EXPECT_LE(wait, 120001);

  auto* peer = static_cast<CUECP_UDPConn*>(udp.CreateConnection());
  peer->GetPeer() = Loopback(4000);
  peer->Reset();
  ASSERT_TRUE(udp.AddConnection(peer));
  wait = udp.NextWaitMs();
  EXPECT_GT(wait, 59000);
  EXPECT_LE(wait, 60001);

  udp.SetClock([] { return uint64_t{5000000}; });
  EXPECT_EQ(udp.NextWaitMs(), static_cast<int>(CUECP_Port::kPollMs));
}

// A client that leaves is unlinked and joined as it goes, not at the port's next deadline (a
// minute away here) nor at the next client.
TEST(UecpTcpPort, ClientThatLeavesIsDroppedAtOnce) {
  CVerbosity verbosity(5);
  CLogCapture log;
  CBoard board;
  board.m_portConfig.SetAddress(Loopback(0));
  auto* tcp = new CUECP_TCP(&board.m_portConfig, &board.m_decoder);
  board.m_decoder.SetPort(0, tcp);
  board.m_decoder.StartPorts();
  ASSERT_TRUE(WaitUntil([&] { return tcp->GetBoundPort() != 0; }));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    CPeer client(true, tcp->GetBoundPort());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Send(BuildFrame(0, 1, Hex(kPSField))));
    Bytes wire;
    ASSERT_TRUE(client.ReadStream(wire, BuildFrame(0, 1, Hex("18 00")).size()));
    EXPECT_EQ(tcp->CountConnections(), 1);
    client.Close();
    EXPECT_TRUE(WaitUntil([&] { return tcp->CountConnections() == 0; }));
    EXPECT_TRUE(log.WaitFor("Closing TCP Connection from", kDeadlineMs));
  }
  EXPECT_EQ(board.PS(), "RADIO 1 ");
}
