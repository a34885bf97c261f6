/*
 * Tests the text-line connection and the TCP server, both over loopback and with bytes fed in
 * directly. CLineServer makes a CLineConnection for each accepted socket, and every connection
 * passes its complete lines into the server's one CLines. The test thread waits on that CLines
 * through its condition variable. The table tests skip the network: they build a connection with a
 * null server and socket and push bytes through Feed into ProcessBytes. Connection threads and the
 * test thread share CLines, so every access to it takes its lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"
#include "zklib/Logger.h"
#include "zklib/TCPServer.h"

namespace {

using namespace std::chrono_literals;

// Collects lines from any number of connection threads. Add notifies after each push, so a WaitFor
// blocked on a smaller count re-checks at once.
class CLines {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.push_back(line);
    m_cv.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> g(m_lock);
    // Returns false if fewer than count lines have arrived after 10 s. The predicate form
    // re-checks the size after every wake, so spurious wake-ups do not end the wait early.
    return m_cv.wait_for(g, 10s, [&] { return m_lines.size() >= count; });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy, so the caller can inspect the lines after the lock is released while
    // connections keep adding.
    return m_lines;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};

class CLineConnection : public CTCPConnectionText {
 public:
  CLineConnection(CTCPServer* server, CSocket* socket, CLines* lines, bool strip,
                  uint8_t end1 = '\r', uint8_t end2 = '\n')
      : CTCPConnectionText(server, socket, end1, end2, strip), m_lines(lines) {}
  // Stops in the derived destructor, while LineCb and m_lines are still this class's. Once this
  // body ends, the derived part is gone.
  ~CLineConnection() override { StopAndWait(); }
  // Lets a test drive line splitting without a socket. The bytes go straight to the same
  // ProcessBytes the receive path uses.
  void Feed(const std::string& bytes) {
    ProcessBytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<uint32_t>(bytes.size()));
  }

 protected:
  void LineCb(const std::string& line) override {
    m_lines->Add(line);
    if (line == "PING") (void)SendText("PONG\r\n");  // the client checks the answer
  }

 private:
  CLines* m_lines;
};

class CLineServer : public CTCPServer {
 public:
  explicit CLineServer(bool strip = true) : m_strip(strip) {}
  // Waits here because m_lines is destroyed after this body, and the connections made by
  // CreateConnection hold a pointer to it.
  ~CLineServer() override { Wait(); }
  CTCPConnection* CreateConnection(CSocket* accepted) override {
    // Every connection gets the address of the server's m_lines, so all their lines land in one
    // list in arrival order.
    return new CLineConnection(this, accepted, &m_lines, m_strip);
  }
  bool StartOnLoopback() {
    CIPv4 ep;
    ep.SetLoopback();
    // Port 0 lets the system pick a free port. Clients learn the chosen port through GetLocalPort.
    ep.SetPort(0);
    return StartListening(ep);
  }
  CLines m_lines;

 private:
  bool m_strip;
};

// endpoint and tcp are declared before socket because the socket is given their addresses. Members
// are destroyed in reverse order, so both outlive the socket.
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
  // Reads until the peer ends the stream; returns what came.
  std::string ReadToEnd() {
    std::string got;
    CBufferBase<unsigned char> b;
    // Loops while Recv reports bytes. A result of 0 or less, meaning end of stream or error, ends
    // the read.
    while (socket.Recv(b, 1024) > 0)
      got.append(reinterpret_cast<const char*>(b.GetData()), b.GetCount());
    return got;
  }
};

TEST(TCPConnectionText, LineSplittingTable) {
  struct Case {
    const char* input;
    bool strip;
    std::vector<std::string> lines;
  };
  // Each end byte ends a line, but end byte 2 directly after end byte 1 only completes the same
  // line. So "\r\n" gives one line while "\n\r" gives two. Without strip the first end byte stays
  // in the line ("AB\r"), but the following end byte 2 is still not added.
  const std::vector<Case> cases = {
      {"AB\r\nC\n", true, {"AB", "C"}},
      {"AB\r\nC\n", false, {"AB\r", "C\n"}},
      {"A\r\r", true, {"A", ""}},  // a second end byte 1 ends an empty line
      {"A\r\r", false, {"A\r", "\r"}},
      {"\r\n", true, {""}},  // end byte 2 right after end byte 1: nothing more
      {"\n\r", true, {"", ""}},
      {"A\nB", true, {"A"}},  // B waits for its end byte
      {"x\r\n\r\ny\r", true, {"x", "", "y"}},
      {"", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.input << "\" strip " << c.strip);
    CLines lines;
    // The null server and socket are enough here, because only ProcessBytes runs.
    CLineConnection conn(nullptr, nullptr, &lines, c.strip);
    conn.Feed(c.input);
    EXPECT_EQ(lines.Get(), c.lines);
  }
  // The same bytes split over several receives give the same lines.
  CLines lines;
  // The end bytes straddle two Feed calls ("AB\r" then "\n"), so the splitter must keep state
  // between receives.
  CLineConnection conn(nullptr, nullptr, &lines, true);
  conn.Feed("AB\r");
  conn.Feed("\nC");
  conn.Feed("\n");
  EXPECT_EQ(lines.Get(), (std::vector<std::string>{"AB", "C"}));
}

TEST(TCPConnectionText, OverlongLineIsDroppedAndLogged) {
  CLogCapture log;
  CLines lines;
  CLineConnection conn(nullptr, nullptr, &lines, true);
  // The oversized run is discarded up to its end bytes, and splitting picks up again with "next".
  conn.Feed(std::string(CTCPConnectionText::kMaxLineBytes + 5000, 'x') + "\r\nnext\r\n");
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"next"});
  EXPECT_TRUE(log.Contains("dropped"));
  // Exactly at the limit is still a line.
  conn.Feed(std::string(CTCPConnectionText::kMaxLineBytes, 'y') + "\n");
  ASSERT_EQ(lines.Get().size(), 2u);
  EXPECT_EQ(lines.Get()[1].size(), CTCPConnectionText::kMaxLineBytes);
}

TEST(TCPServer, LinesOverLoopbackAndPartialLineAtClose) {
  CLineServer server;
  ASSERT_TRUE(server.StartOnLoopback());
  Client client;
  ASSERT_TRUE(client.Connect(server.GetLocalPort()));
  // "partial" has no end byte, so only two lines can arrive before the close.
  ASSERT_TRUE(client.Send("AB\r\nPING\r\npartial"));
  ASSERT_TRUE(server.m_lines.WaitFor(2));
  CBufferBase<unsigned char> reply;
  ASSERT_GT(client.socket.Recv(reply, 100), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.GetData()), reply.GetCount()),
            "PONG\r\n");
  // Closing the client ends the stream, and the server then delivers the unfinished "partial" as a
  // third line.
  client.socket.Close();
  ASSERT_TRUE(server.m_lines.WaitFor(3));
  EXPECT_EQ(server.m_lines.Get(), (std::vector<std::string>{"AB", "PING", "partial"}));
}

// Idle clients leave their connection threads blocked in a read that only the stop's close
// ends: without it the stop would never return. The limit only says it did not hang.
TEST(TCPServer, StopEndsTheConnectionsOfIdleClients) {
  auto server = std::make_unique<CLineServer>();
  ASSERT_TRUE(server->StartOnLoopback());
  Client clients[3];
  for (Client& c : clients) ASSERT_TRUE(c.Connect(server->GetLocalPort()));
  // Wait until all three have their connection thread.
  ASSERT_TRUE(zktest::WaitUntil([&] { return server->GetConnectionCount() == 3; }));
  const auto start = std::chrono::steady_clock::now();
  server->RequestStop();
  server->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // An empty result means the stream ended with no data, that is, the server closed these
  // connections.
  for (Client& c : clients) EXPECT_EQ(c.ReadToEnd(), "");  // the end of the stream, at once
  server.reset();
}

TEST(TCPServer, RestartStopsConnectionsAndListensAgain) {
  CLineServer server;
  ASSERT_TRUE(server.StartOnLoopback());
  Client old;
  ASSERT_TRUE(old.Connect(server.GetLocalPort()));
  ASSERT_TRUE(old.Send("first\r\n"));
  ASSERT_TRUE(server.m_lines.WaitFor(1));
  // Starting again on a running server closes the old connection and opens a new listener. fresh
  // therefore asks for the port again.
  ASSERT_TRUE(server.StartOnLoopback());
  EXPECT_EQ(old.ReadToEnd(), "");  // its connection was stopped
  Client fresh;
  ASSERT_TRUE(fresh.Connect(server.GetLocalPort()));
  ASSERT_TRUE(fresh.Send("second\r\n"));
  ASSERT_TRUE(server.m_lines.WaitFor(2));
  EXPECT_EQ(server.m_lines.Get()[1], "second");
}

TEST(TCPServer, StartFailures) {
  CLineServer server;
  CLogCapture log;
  // The port-only overload rejects 0, unlike the CIPv4 path through StartOnLoopback.
  EXPECT_FALSE(server.StartListening(static_cast<uint16_t>(0)));
  EXPECT_TRUE(log.Contains("CTCPServer::StartListening: Can not set local port"));
  CIPv6 v6;
  v6.SetLoopback();
  v6.SetPort(1);
  EXPECT_FALSE(server.StartListening(v6));
  EXPECT_TRUE(log.Contains("CTCPServer::StartListening: Can not set local adress"));

  CLineServer first;
  ASSERT_TRUE(first.StartOnLoopback());
  CIPv4 taken;
  taken.SetLoopback();
  taken.SetPort(first.GetLocalPort());
  // The port is held by first, so binding it again fails with its own log message.
  EXPECT_FALSE(server.StartListening(taken));
  EXPECT_TRUE(log.Contains("CTCPServer::StartListening: Can not bind socket"));
}

class CRefusingServer : public CLineServer {
 public:
  ~CRefusingServer() override { Wait(); }
  // Returning false refuses every client. The test then expects the client to see an immediate end
  // of stream and the count to stay at 0.
  bool AcceptClient(CSocket* accepted) override {
    (void)accepted;
    return false;
  }
};

TEST(TCPServer, RefusedClientSeesTheEndOfTheStream) {
  CRefusingServer server;
  ASSERT_TRUE(server.StartOnLoopback());
  Client client;
  ASSERT_TRUE(client.Connect(server.GetLocalPort()));
  EXPECT_EQ(client.ReadToEnd(), "");
  EXPECT_EQ(server.GetConnectionCount(), 0u);
}

TEST(TCPServer, FinishedConnectionsAreReaped) {
  CLineServer server;
  ASSERT_TRUE(server.StartOnLoopback());
  for (int i = 0; i < 3; ++i) {
    Client c;
    ASSERT_TRUE(c.Connect(server.GetLocalPort()));
    ASSERT_TRUE(c.Send("x\r\n"));
    ASSERT_TRUE(server.m_lines.WaitFor(static_cast<size_t>(i + 1)));
  }
  // The next accept reaps the three that ended.
  bool connected = true;
  // Finished connections are reaped only on the next accept, so probes keep connecting until the
  // count falls to 1, the probe's own. A failed connect also ends the loop, and the assert below
  // then fails.
  zktest::WaitUntil([&] {
    Client probe;
    connected = probe.Connect(server.GetLocalPort());
    CThread::Sleep(2);
    return !connected || server.GetConnectionCount() == 1;
  });
  ASSERT_TRUE(connected);
  // At most 1, since the last probe may already have ended and been reaped too.
  EXPECT_LE(server.GetConnectionCount(), 1u);
}

}  // namespace
