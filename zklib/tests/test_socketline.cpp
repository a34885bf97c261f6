#include <gtest/gtest.h>

#include <memory>
#include <string>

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
