#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "zklib/Logger.h"
#include "zklib/SocketLine.h"

namespace {

CBufferBase<unsigned char> Text(const std::string& s) {
  CBufferBase<unsigned char> b;
  b.Append(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return b;
}

std::string AsText(const CBufferBase<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetCount());
}

TEST(SocketLine, HashStringTable) {
  struct Case {
    const char* text;
    uint32_t hash;
  };
  // Reference values of Jenkins' one-at-a-time hash.
  const Case cases[] = {
      {"", 0},
      {"a", 0xca2e9442u},
      {"The quick brown fox jumps over the lazy dog", 0x519e91f5u},
      {"ZORVIK", 0x417ba2d0u},
  };
  for (const Case& c : cases) EXPECT_EQ(CSocketLine::HashString(c.text), c.hash) << c.text;
  EXPECT_EQ(CSocketLine::HashString(nullptr), 0u);
}

// Two lines facing each other over UDP on loopback; each line has its own private socket.
struct Pair {
  CIPProto_UDP udp;
  CIPv4 localA, localB, remoteA, remoteB;  // remoteA: where A sends (B's address), and back
  std::unique_ptr<CSocketLine> a, b;

  Pair() {
    for (CIPv4* ep : {&localA, &localB, &remoteA, &remoteB}) ep->SetLoopback();
    a = std::make_unique<CSocketLine>(&localA, &remoteA, &udp);
    b = std::make_unique<CSocketLine>(&localB, &remoteB, &udp);
    remoteA.SetPort(b->GetSocket()->GetBoundPort());
    remoteB.SetPort(a->GetSocket()->GetBoundPort());
  }
};

// Takes the next received frame, waiting at most 5 s.
bool PopWithin(CSocketLine& line, CBufferBase<unsigned char>& out) {
  for (int i = 0; i < 5000; ++i) {
    if (line.PopReceived(out, false)) return true;
    CThread::Sleep(1);
  }
  return false;
}

TEST(SocketLine, FramesTravelUnchangedBothWays) {
  Pair p;
  ASSERT_TRUE(p.a->IsReady());
  ASSERT_TRUE(p.b->IsReady());
  ASSERT_TRUE(p.a->StartReceiving());
  ASSERT_TRUE(p.b->StartReceiving());
  for (int i = 0; i < 20; ++i) {
    CBufferBase<unsigned char> f = Text("frame " + std::to_string(i));
    ASSERT_TRUE(p.a->Send(f));
  }
  CBufferBase<unsigned char> got;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(PopWithin(*p.b, got));
    EXPECT_EQ(AsText(got), "frame " + std::to_string(i));
  }
  CBufferBase<unsigned char> back = Text("back");
  ASSERT_TRUE(p.b->Send(back));
  ASSERT_TRUE(PopWithin(*p.a, got));
  EXPECT_EQ(AsText(got), "back");
  EXPECT_TRUE(p.a->StopReceiving());
  EXPECT_TRUE(p.b->StopReceiving());
}

TEST(SocketLine, DropAndCorruptShares) {
  Pair p;
  ASSERT_TRUE(p.b->StartReceiving());
  p.a->SetRandomSeed(12345);
  CBufferBase<unsigned char> got;
  // Sends `count` frames of `text`, then an undropped "sync" frame, and counts how many of
  // the frames arrived before it; keeps few datagrams in flight, so the kernel drops none.
  auto batch = [&](const std::string& text, int count) {
    int arrived = 0;
    for (int i = 0; i < count; ++i) {
      CBufferBase<unsigned char> f = Text(text);
      EXPECT_TRUE(p.a->Send(f));  // a dropped frame looks sent
    }
    const int drop = p.a->GetDropPercent();
    p.a->SetDropPercent(0);
    CBufferBase<unsigned char> sync = Text("sync");
    EXPECT_TRUE(p.a->Send(sync));
    p.a->SetDropPercent(drop);
    for (;;) {
      if (!PopWithin(*p.b, got)) return -1;
      if (AsText(got) == "sync") return arrived;
      EXPECT_EQ(AsText(got), text);
      ++arrived;
    }
  };
  p.a->SetDropPercent(100);
  EXPECT_EQ(batch("lost", 10), 0);
  // 1 % drops about one frame in a hundred, never all (draws are 0..99).
  p.a->SetDropPercent(1);
  int arrived = 0;
  for (int i = 0; i < 20; ++i) arrived += batch("marker", 10);
  EXPECT_GT(arrived, 180);
  EXPECT_LT(arrived, 200);
  p.a->SetDropPercent(0);
  EXPECT_EQ(batch("kept", 10), 10);

  // Everything corrupted: the bytes change on the way, in the caller's buffer too.
  p.a->SetCorruptPercent(100);
  const std::string clean(64, 'c');
  CBufferBase<unsigned char> f = Text(clean);
  ASSERT_TRUE(p.a->Send(f));
  EXPECT_NE(AsText(f), clean);
  ASSERT_TRUE(PopWithin(*p.b, got));
  EXPECT_EQ(AsText(got), AsText(f));
}

TEST(SocketLine, FullQueueDropsInsteadOfWaiting) {
  Pair p;
  const std::string big(1000, 'q');
  int taken = 0;
  for (int i = 0; i < 200; ++i) {
    if (p.b->PushReceived(Text(big))) ++taken;
  }
  // The ceiling holds about 64 frames of 1002 ring bytes; the rest are refused at once.
  EXPECT_GT(taken, 30);
  EXPECT_LT(taken, 200);
  EXPECT_EQ(p.b->GetReceivedCount(), static_cast<uint32_t>(taken));
}

// UDP in shared mode, so that lines on one local address share one socket on any machine.
class CSharedUDP : public CIPProto_UDP {
 public:
  int GetSocketMode() const override { return eSHARED; }
};

// A peer on loopback that keeps sending datagrams to one port until it is destroyed.
class CTrafficSource {
 public:
  CTrafficSource() {
    m_endpoint.SetLoopback();
    m_socket.SetEndpoint(&m_endpoint);
    m_socket.SetProtocol(&m_udp);
  }
  ~CTrafficSource() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  CTrafficSource(const CTrafficSource&) = delete;
  CTrafficSource& operator=(const CTrafficSource&) = delete;

  bool Open() { return m_socket.Create() && m_socket.Bind(); }
  // Where the datagrams come from.
  CIPv4 Address() const {
    CIPv4 a;
    a.SetLoopback();
    a.SetPort(m_socket.GetBoundPort());
    return a;
  }
  void Start(uint16_t port) {
    m_thread = std::thread([this, port] {
      CIPv4 to;
      to.SetLoopback();
      to.SetPort(port);
      // Numbered, so a line can tell which datagram it got and whether twice.
      for (uint32_t n = 0; !m_stop.load(); ++n) {
        (void)m_socket.SendTo(Text("tick " + std::to_string(n)), to);
        // A steady stream, not a flood: the lines' queues and the kernel keep up.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

 private:
  CIPProto_UDP m_udp;
  CIPv4 m_endpoint;
  CSocket m_socket;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Empties the line's queue, then waits (at most 5 s) for a frame that arrives after that.
bool ReceivesFromNowOn(CSocketLine& line) {
  CBufferBase<unsigned char> got;
  while (line.PopReceived(got, false)) {
  }
  return PopWithin(line, got);
}

// Lines that listen to the same peer through one remote endpoint, on one shared socket: each
// leaving line takes its own registration away, never another's, also while datagrams are
// being handed over.
TEST(SocketLine, SharedSocketLinesLeaveUnderTraffic) {
  CSharedUDP udp;
  CTrafficSource peer;
  ASSERT_TRUE(peer.Open());
  CIPv4 remote = peer.Address();
  CIPv4 anchorLocal;
  anchorLocal.SetLoopback();
  CSocketLine anchor(&anchorLocal, &remote, &udp);
  ASSERT_TRUE(anchor.IsReady());
  ASSERT_TRUE(anchor.StartReceiving());
  peer.Start(anchor.GetSocket()->GetBoundPort());
  ASSERT_TRUE(ReceivesFromNowOn(anchor));
  for (int round = 0; round < 40; ++round) {
    CIPv4 localA, localB;
    localA.SetLoopback();
    localB.SetLoopback();
    auto a = std::make_unique<CSocketLine>(&localA, &remote, &udp);
    auto b = std::make_unique<CSocketLine>(&localB, &remote, &udp);
    ASSERT_EQ(a->GetSocket(), anchor.GetSocket());
    ASSERT_EQ(b->GetSocket(), anchor.GetSocket());
    ASSERT_TRUE(a->StartReceiving());
    ASSERT_TRUE(b->StartReceiving());
    ASSERT_TRUE(ReceivesFromNowOn(*a)) << round;
    ASSERT_TRUE(ReceivesFromNowOn(*b)) << round;
    // Either of the two leaves first: the one registered first, or the one registered last.
    std::unique_ptr<CSocketLine>& first = round % 2 ? b : a;
    std::unique_ptr<CSocketLine>& second = round % 2 ? a : b;
    first.reset();
    ASSERT_TRUE(ReceivesFromNowOn(*second)) << round;
    ASSERT_TRUE(ReceivesFromNowOn(anchor)) << round;
    second.reset();
    ASSERT_TRUE(ReceivesFromNowOn(anchor)) << round;
  }
}

// The socket a shared-mode protocol makes for the first line of an address serves every later
// line of that address: it must not depend on the first line's endpoint object, which goes
// away with that line.
TEST(SocketLine, SharedSocketOutlivesTheEndpointItWasMadeFor) {
  CSharedUDP udp;
  CTrafficSource peer;
  ASSERT_TRUE(peer.Open());
  // A line with endpoints of its own, all freed together.
  struct Client {
    CIPv4 local, remote;
    std::unique_ptr<CSocketLine> line;
  };
  auto make = [&] {
    auto c = std::make_unique<Client>();
    c->local.SetLoopback();
    c->remote = peer.Address();
    c->line = std::make_unique<CSocketLine>(&c->local, &c->remote, &udp);
    return c;
  };
  std::deque<std::unique_ptr<Client>> clients;
  clients.push_back(make());
  ASSERT_TRUE(clients.back()->line->IsReady());
  ASSERT_TRUE(clients.back()->line->StartReceiving());
  CSocket* shared = clients.back()->line->GetSocket();
  peer.Start(shared->GetBoundPort());
  for (int round = 0; round < 40; ++round) {
    clients.push_back(make());
    CSocketLine& line = *clients.back()->line;
    ASSERT_TRUE(line.IsReady());
    ASSERT_EQ(line.GetSocket(), shared);
    ASSERT_TRUE(line.StartReceiving());
    // The oldest client, whose endpoint the socket was made with, goes first.
    clients.pop_front();
    ASSERT_TRUE(ReceivesFromNowOn(line)) << round;
    CBufferBase<unsigned char> hello = Text("hello");
    ASSERT_TRUE(line.Send(hello));
  }
}

// A line may leave from inside its own hand-over (on the receiver thread, once armed): the
// datagram it took still reaches every other line on the socket, once each.
class CLeavingLine : public CSocketLine {
 public:
  using CSocketLine::CSocketLine;
  bool PushReceived(const CBufferBase<unsigned char>& frame) override {
    if (!m_armed.load() || m_left.exchange(true)) return true;
    StopReceiving();
    return CSocketLine::PushReceived(frame);
  }
  void Arm() { m_armed = true; }

 private:
  std::atomic<bool> m_armed{false};
  std::atomic<bool> m_left{false};
};

uint32_t TickNumber(const CBufferBase<unsigned char>& frame) {
  return static_cast<uint32_t>(std::stoul(AsText(frame).substr(5)));
}

// How often frame `number` reaches the line, read up to the first frame after it (5 s at most).
int CopiesOf(CSocketLine& line, uint32_t number) {
  CBufferBase<unsigned char> got;
  int copies = 0;
  while (PopWithin(line, got)) {
    const uint32_t n = TickNumber(got);
    if (n > number) return copies;
    if (n == number) ++copies;
  }
  return -1;
}

TEST(SocketLine, LineLeavingInsideItsHandOver) {
  CSharedUDP udp;
  CTrafficSource peer;
  ASSERT_TRUE(peer.Open());
  CIPv4 remote = peer.Address();
  CIPv4 local;
  local.SetLoopback();
  // Keeps the socket open from round to round.
  CIPv4 anchorRemote = remote;
  CSocketLine anchor(&local, &anchorRemote, &udp);
  ASSERT_TRUE(anchor.StartReceiving());
  peer.Start(anchor.GetSocket()->GetBoundPort());
  for (int round = 0; round < 20; ++round) {
    // Each line has its own remote endpoint object: only the hand-over is under test here.
    CIPv4 remoteL = remote, remoteX = remote, remoteY = remote;
    CLeavingLine leaving(&local, &remoteL, &udp);
    CSocketLine x(&local, &remoteX, &udp);
    CSocketLine y(&local, &remoteY, &udp);
    ASSERT_TRUE(leaving.StartReceiving());  // before the other two in the socket's list
    ASSERT_TRUE(x.StartReceiving());
    ASSERT_TRUE(y.StartReceiving());
    ASSERT_TRUE(ReceivesFromNowOn(x));
    leaving.Arm();
    CBufferBase<unsigned char> got;
    ASSERT_TRUE(PopWithin(leaving, got)) << round;
    const uint32_t number = TickNumber(got);
    EXPECT_EQ(CopiesOf(x, number), 1) << round;
    EXPECT_EQ(CopiesOf(y, number), 1) << round;
  }
}

TEST(SocketLine, FailedSocketMakesALineThatIsNotReady) {
  CIPProto_TCP tcp;
  CIPv4 listenEp;
  listenEp.SetLoopback();
  CSocket* listener = nullptr;
  ASSERT_TRUE(tcp.GetSocketFor(&listenEp, &listener));
  ASSERT_TRUE(listener->Listen());
  CIPv4 local, remote;
  local.SetLoopback();
  local.SetPort(listener->GetBoundPort());  // taken: the bind fails
  remote.SetLoopback();
  remote.SetPort(9);
  CLogCapture log;
  CSocketLine line(&local, &remote, &tcp);
  EXPECT_FALSE(line.IsReady());
  EXPECT_TRUE(log.Contains("CSocketLine::CSocketLine failed to initialize"));
  CBufferBase<unsigned char> f = Text("x");
  EXPECT_FALSE(line.Send(f));
  EXPECT_FALSE(line.StartReceiving());
  EXPECT_FALSE(line.ShutdownSend());
  tcp.ReleaseSocket(listener);
}

}  // namespace
