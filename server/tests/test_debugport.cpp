// The debug port over loopback: frame layout, streaming to clients, ignored client bytes and
// the dropping of a client that does not read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/TCPServer_DebugPort.h"
#include "zklib/Logger.h"

namespace {

using Frame = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Polls pred once per millisecond and returns true as soon as it holds. It returns false only when
// the deadline has passed and the pred checked just before was still false. The default wait is
// ten seconds.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Builds the frame with the server's own BuildFrame into a buffer of kFrameBytes. Expected byte
// streams therefore match exactly what the server sends for the same time, serial and four group
// words.
Frame MakeFrame(uint32_t time, uint32_t serial, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  const uint16_t group[4] = {a, b, c, d};
  Frame f(CTCPServer_DebugPort::kFrameBytes);
  CTCPServer_DebugPort::BuildFrame(time, serial, group, f.data());
  return f;
}

// A blocking loopback TCP client. The socket is handed the addresses of endpoint and tcp, and both
// are members of this same object.
struct Client {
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
  bool Send(const std::string& s) {
    CBufferBase<unsigned char> b;
    b.Append(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    return socket.Send(b);
  }
  // Reads exactly n bytes (false when the stream ends first).
  bool Read(size_t n, Frame* out) {
    out->clear();
    CBufferBase<unsigned char> b;
    while (out->size() < n) {
      // Each Recv asks for at most 64 KiB and never for more than is still missing. Read therefore
      // does not consume bytes past n.
      const uint32_t want = static_cast<uint32_t>(std::min<size_t>(n - out->size(), 65536));
      // A zero or negative result, meaning the stream closed or failed, ends the read with false.
      // out then holds only the bytes received so far.
      if (socket.Recv(b, want) <= 0) return false;
      out->insert(out->end(), b.begin(), b.end());
    }
    return true;
  }
};

class DebugPortTest : public testing::Test {
 protected:
  // Port 0 lets the system pick a free port, and GetLocalPort reports the one it chose.
  void SetUp() override {
    CIPv4 ep;
    ep.SetLoopback();
    ep.SetPort(0);
    ASSERT_TRUE(m_server.StartListening(ep));
    m_port = m_server.GetLocalPort();
    ASSERT_NE(m_port, 0);
  }
  CTCPServer_DebugPort m_server;
  uint16_t m_port = 0;
};

// The first case traces each field to its bytes: time 0x01020304 becomes 01 02 03 04, with the
// most significant byte first. The second case uses all-ones and zero next to each other to show
// that no field spills into its neighbour, and that 0x8000 puts its high byte first.
TEST(DebugPortFrame, LayoutIsBigEndian) {
  struct Case {
    uint32_t time, serial;
    uint16_t a, b, c, d;
    Frame bytes;
  } cases[] = {
      {0x01020304,
       0x0A0B0C0D,
       0xC201,
       0x0408,
       0xE0CD,
       0x5A45,
       {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0xC2, 0x01, 0x04, 0x08, 0xE0, 0xCD, 0x5A,
        0x45}},
      {0xFFFFFFFF,
       0,
       0,
       0xFFFF,
       1,
       0x8000,
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 1, 0x80, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeFrame(c.time, c.serial, c.a, c.b, c.c, c.d), c.bytes);
}

TEST_F(DebugPortTest, StreamsFramesToEveryClientInOrder) {
  // No client: frames go nowhere.
  m_server.SendFrame(MakeFrame(1, 2, 3, 4, 5, 6).data());

  Client one, two;
  ASSERT_TRUE(one.Connect(m_port));
  ASSERT_TRUE(two.Connect(m_port));
  // Connections are accepted in the background, so the test waits until both are listed. The frame
  // sent before them reached neither.
  ASSERT_TRUE(WaitUntil([&] { return m_server.GetDebugConnectionCount() == 2; }));
  // Bytes from a client are read and ignored.
  ASSERT_TRUE(one.Send("ignored bytes"));

  Frame expected;
  for (uint32_t i = 0; i < 200; ++i) {
    // Two boards interleaved, told apart by the serial number field.
    const Frame f = MakeFrame(1000 + i, (i % 2) ? 0x11111111 : 0x22222222, static_cast<uint16_t>(i),
                              0x0400, 0xE0CD, static_cast<uint16_t>(~i));
    expected.insert(expected.end(), f.begin(), f.end());
    // Frame 100 goes through the buffer overload, which reports success. It must land in the same
    // place in the stream as the frames sent by pointer.
    if (i == 100) {
      CBufferBase<unsigned char> buffer;
      buffer.Append(f.data(), static_cast<int>(f.size()));
      ASSERT_TRUE(m_server.SendFrame(buffer));
    } else {
      m_server.SendFrame(f.data());
    }
  }
  // Fifteen bytes is one short of a 16-byte frame. The send is refused and nothing is sent, so
  // both streams below still equal expected exactly.
  CBufferBase<unsigned char> wrongSize;
  wrongSize.Append(expected.data(), 15);
  EXPECT_FALSE(m_server.SendFrame(wrongSize));

  Frame got;
  ASSERT_TRUE(one.Read(expected.size(), &got));
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(two.Read(expected.size(), &got));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(m_server.GetDebugConnectionCount(), 2u);

  // A client that leaves is taken off the list.
  two.socket.Close();
  // Each poll sends another frame, so the server has writes to the closed client while the test
  // waits for the count to fall to one.
  EXPECT_TRUE(WaitUntil([&] {
    m_server.SendFrame(expected.data());
    return m_server.GetDebugConnectionCount() == 1;
  }));
}

TEST_F(DebugPortTest, ClientThatNeverReadsIsDroppedWithoutHoldingUpTheFeeder) {
  // Captures the log lines so the drop message can be checked below.
  CLogCapture log;
  Client reader, sleeper;
  ASSERT_TRUE(reader.Connect(m_port));
  ASSERT_TRUE(WaitUntil([&] { return m_server.GetDebugConnectionCount() == 1; }));
  ASSERT_TRUE(sleeper.Connect(m_port));
  ASSERT_TRUE(WaitUntil([&] { return m_server.GetDebugConnectionCount() == 2; }));

  // The reader checks every frame as it comes: whole, in order, none lost.
  std::atomic<uint64_t> received{0};
  std::atomic<bool> readerOk{true};
  // Keeps partial frames across Recv calls. Frame n must carry time n and n as its last word, so a
  // lost, repeated or torn frame sets readerOk to false.
  std::thread readerThread([&] {
    std::vector<uint8_t> pending;
    CBufferBase<unsigned char> chunk;
    uint32_t n = 0;
    while (reader.socket.Recv(chunk, 65536) > 0) {
      pending.insert(pending.end(), chunk.begin(), chunk.end());
      size_t used = 0;
      for (; pending.size() - used >= CTCPServer_DebugPort::kFrameBytes;
           used += CTCPServer_DebugPort::kFrameBytes, ++n) {
        const Frame frame(
            pending.begin() + static_cast<long>(used),
            pending.begin() + static_cast<long>(used + CTCPServer_DebugPort::kFrameBytes));
        if (frame != MakeFrame(n, 0x0A0B0C0D, 1, 2, 3, static_cast<uint16_t>(n))) {
          readerOk = false;
          return;
        }
      }
      // Only whole frames are erased. A tail shorter than a frame waits for the next Recv.
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
      received.store(n);
    }
  });

  // Feed in steps the reader keeps up with, until the sleeping client's buffers are full.
  constexpr uint32_t kStep = 4000;
  constexpr uint32_t kMaxFrames = 8000000;
  uint32_t sent = 0;
  // The loop ends when the sleeper is dropped. The cap of 8,000,000 frames, which is 128,000,000
  // bytes at 16 per frame, makes a server that never drops fail EXPECT_LT instead of looping
  // without end.
  while (m_server.GetDebugConnectionCount() == 2 && sent < kMaxFrames && readerOk) {
    for (uint32_t i = 0; i < kStep; ++i, ++sent)
      m_server.SendFrame(MakeFrame(sent, 0x0A0B0C0D, 1, 2, 3, static_cast<uint16_t>(sent)).data());
    // Waiting for the reader after each 4000 frames keeps its buffers from filling. Only the
    // sleeper is left unread.
    ASSERT_TRUE(WaitUntil([&] { return received.load() == sent || !readerOk; }));
  }
  EXPECT_TRUE(readerOk);
  EXPECT_LT(sent, kMaxFrames);
  EXPECT_TRUE(WaitUntil([&] { return m_server.GetDebugConnectionCount() == 1; }));
  EXPECT_TRUE(log.Contains("Debug port client does not read: connection dropped"));

  // The reading client goes on receiving.
  for (uint32_t i = 0; i < 10; ++i, ++sent)
    m_server.SendFrame(MakeFrame(sent, 0x0A0B0C0D, 1, 2, 3, static_cast<uint16_t>(sent)).data());
  // Frames sent after the drop continue the numbering from sent. Their arrival shows that the
  // reader's stream stayed unbroken.
  EXPECT_TRUE(WaitUntil([&] { return received.load() == sent; }));
  reader.socket.Close();
  // Closing the socket makes Recv return zero or less, which ends the thread before the join.
  readerThread.join();
  EXPECT_TRUE(readerOk);
}

}  // namespace

namespace {

TEST_F(DebugPortTest, ConnectionAtAnIndexIsTheClientInConnectOrder) {
  Client one, two;
  ASSERT_TRUE(one.Connect(m_port));
  ASSERT_TRUE(WaitUntil([&] { return m_server.GetDebugConnectionCount() == 1; }));
  ASSERT_TRUE(two.Connect(m_port));
  ASSERT_TRUE(WaitUntil([&] { return m_server.GetDebugConnectionCount() == 2; }));

  const Frame onlyFirst = MakeFrame(1, 0x11111111, 1, 2, 3, 4);
  const Frame toAll = MakeFrame(2, 0x22222222, 5, 6, 7, 8);
  {
    // The lock is held for the whole time the indexed pointers are used.
    auto lock = m_server.LockDebugConnections();
    ASSERT_EQ(m_server.GetDebugConnectionCount(), 2u);
    CTCPConnection_DebugPort* first = m_server.GetDebugConnection(0);
    CTCPConnection_DebugPort* second = m_server.GetDebugConnection(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(m_server.GetDebugConnection(2), nullptr);
    // Only the first connection gets this frame. Index 0 is the client that connected first.
    EXPECT_TRUE(first->QueueFrame(onlyFirst.data()));
  }
  // Sent after the lock is released. Client one must get onlyFirst and then toAll, and client two
  // must get toAll alone.
  m_server.SendFrame(toAll.data());
  Frame got;
  ASSERT_TRUE(one.Read(2 * CTCPServer_DebugPort::kFrameBytes, &got));
  Frame both = onlyFirst;
  both.insert(both.end(), toAll.begin(), toAll.end());
  EXPECT_EQ(got, both);
  ASSERT_TRUE(two.Read(CTCPServer_DebugPort::kFrameBytes, &got));
  EXPECT_EQ(got, toAll);

  // A client that left is no longer at any index.
  one.socket.Close();
  ASSERT_TRUE(WaitUntil([&] { return m_server.GetDebugConnectionCount() == 1; }));
  // After the first client leaves, the remaining one moves to index 0. Index 1 is then empty.
  auto lock = m_server.LockDebugConnections();
  CTCPConnection_DebugPort* remaining = m_server.GetDebugConnection(0);
  ASSERT_NE(remaining, nullptr);
  EXPECT_EQ(m_server.GetDebugConnection(1), nullptr);
  EXPECT_TRUE(remaining->QueueFrame(onlyFirst.data()));
  ASSERT_TRUE(two.Read(CTCPServer_DebugPort::kFrameBytes, &got));
  EXPECT_EQ(got, onlyFirst);
}

}  // namespace
