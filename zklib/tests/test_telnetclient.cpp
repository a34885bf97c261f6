/*
 * Tests CTelnetClient against CTestServer, a small loopback server written directly on the zkplat
 * socket calls. The server binds in its constructor and runs an accept thread. Each accepted
 * connection becomes a Conn with its own reader thread, which appends the bytes it receives under
 * m_lock and notifies m_cv. The Wait methods block on that condition variable for up to 10 s. A
 * test sends from its own thread (Send) or from a sender thread after a pause (SendAfter), so that
 * a blocking client receive has something to wait for. The receive and send behaviour is checked
 * as tables of cases, and further tests cover connecting, closing, time-outs and concurrency.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zklib/Logger.h"
#include "zklib/TelnetClient.h"
#include "zklib/platform/PlatformSocket.h"

namespace {

using namespace std::chrono_literals;

// A TCP server on 127.0.0.1 for the client to talk to: accepts every connection, records
// what each one sends (or, when told, never reads at all), and sends what the test gives it.
struct ServerOptions {
  // With false, no reader thread is started, so sent data piles up in the socket buffers until
  // they are full.
  bool read = true;   // false: a peer that never reads
  // Only complete lines are echoed; see ReadLoop.
  bool echo = false;  // every received line is sent back
  // A fixed port lets a test restart a server on the port a client already knows.
  uint16_t port = 0;  // 0: any free port
};

class CTestServer {
 public:
  using Options = ServerOptions;

  CTestServer() : CTestServer(Options()) {}
  explicit CTestServer(Options options) : m_options(options) {
    m_listen = zkplat::SocketCreate(zkplat::kFamilyIPv4, zkplat::kSockStream, 0);
    // SO_REUSEADDR lets a new server bind a port whose earlier connections are still lingering in
    // TIME_WAIT.
    zkplat::SocketSetOption(m_listen, zkplat::SockOpt::kReuseAddr, 1);
    zkplat::SockAddr local;
    zkplat::ParseIPv4Text("127.0.0.1", local.addr);
    local.port = options.port;
    zkplat::SockAddr bound;
    // On any failure m_port stays 0 and no accept thread runs. Fixtures detect this through Port()
    // returning 0.
    if (m_listen == zkplat::kInvalidSocket || !zkplat::SocketBind(m_listen, local) ||
        !zkplat::SocketListen(m_listen, 8) || !zkplat::SocketGetLocal(m_listen, &bound)) {
      ADD_FAILURE() << "test server cannot listen";
      return;
    }
    // When options.port is 0, the port the system picked is known only from the bound address.
    m_port = bound.port;
    m_accept = std::thread([this] { AcceptLoop(); });
  }

  ~CTestServer() { Stop(); }

  uint16_t Port() const { return m_port; }

  // Closes the listener and every connection and joins the threads.
  void Stop() {
    {
      // Shutting down each connection ends the SocketRecv its reader is blocked in, so the joins
      // below can finish.
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
      for (auto& c : m_conns) zkplat::SocketShutdown(c->fd, zkplat::kShutBoth);
    }
    // The joins run outside m_lock because the accept and reader threads take that lock. Holding
    // it here would deadlock.
    if (m_accept.joinable()) m_accept.join();
    for (auto& c : m_conns) {
      if (c->reader.joinable()) c->reader.join();
    }
    // Senders are joined before any descriptor is closed, so no pending SendAfter writes to a
    // closed or reused descriptor.
    for (auto& t : m_senders) t.join();
    m_senders.clear();
    // Descriptors are closed only after every thread using them has ended.
    for (auto& c : m_conns) {
      if (c->fd != zkplat::kInvalidSocket) zkplat::SocketClose(c->fd);
      c->fd = zkplat::kInvalidSocket;
    }
    if (m_listen != zkplat::kInvalidSocket) zkplat::SocketClose(m_listen);
    m_listen = zkplat::kInvalidSocket;
  }

  bool WaitForConnections(size_t n) {
    std::unique_lock<std::mutex> g(m_lock);
    // Returns false if fewer than n connections were accepted within 10 s.
    return m_cv.wait_for(g, 10s, [&] { return m_conns.size() >= n; });
  }
  // Waits until connection i has sent at least `bytes` bytes.
  bool WaitForBytes(size_t i, size_t bytes) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(
        g, 10s, [&] { return i < m_conns.size() && m_conns[i]->received.size() >= bytes; });
  }
  bool WaitForPeerClosed(size_t i) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, 10s, [&] { return i < m_conns.size() && m_conns[i]->peerClosed; });
  }
  std::string Received(size_t i) {
    std::lock_guard<std::mutex> g(m_lock);
    // Returns a copy taken under the lock. An index not yet accepted gives an empty string.
    return i < m_conns.size() ? m_conns[i]->received : std::string();
  }
  // Sends to connection i now (default: the newest).
  bool Send(const std::string& bytes, int i = -1) {
    zkplat::SocketFd fd = Fd(i);
    // Succeeds only if SocketSendAll reports the full length written.
    return fd != zkplat::kInvalidSocket &&
           zkplat::SocketSendAll(fd, bytes.data(), bytes.size()) == static_cast<long>(bytes.size());
  }
  // Sends on a thread of the server after a pause, while the test's client call blocks.
  void SendAfter(std::chrono::milliseconds pause, const std::string& bytes) {
    // The descriptor is chosen now, at call time, so a connection accepted later does not change
    // the target.
    zkplat::SocketFd fd = Fd(-1);
    m_senders.emplace_back([fd, pause, bytes] {
      std::this_thread::sleep_for(pause);
      zkplat::SocketSendAll(fd, bytes.data(), bytes.size());
    });
  }
  // Ends connection i from the server's side.
  void CloseConnection(int i = -1) {
    zkplat::SocketFd fd = Fd(i);
    // Shutdown rather than close: the client sees the end of the stream, while the descriptor
    // stays valid for the reader thread until Stop closes it.
    if (fd != zkplat::kInvalidSocket) zkplat::SocketShutdown(fd, zkplat::kShutBoth);
  }

 private:
  // Held through unique_ptr so the Conn pointer given to the reader thread stays valid when
  // m_conns grows.
  struct Conn {
    zkplat::SocketFd fd = zkplat::kInvalidSocket;
    std::string received;
    bool peerClosed = false;
    std::thread reader;
  };

  zkplat::SocketFd Fd(int i) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_conns.empty()) return zkplat::kInvalidSocket;
    // A negative i picks the newest connection. An index past the end gives kInvalidSocket.
    const size_t k = i < 0 ? m_conns.size() - 1 : static_cast<size_t>(i);
    return k < m_conns.size() ? m_conns[k]->fd : zkplat::kInvalidSocket;
  }

  void AcceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_lock);
        // m_stop is checked every round. The 20 ms poll limit below bounds how long Stop waits for
        // this thread.
        if (m_stop) return;
      }
      if (zkplat::SocketPoll(m_listen, false, 20) != 1) continue;
      zkplat::SocketFd fd = zkplat::SocketAccept(m_listen, nullptr);
      if (fd == zkplat::kInvalidSocket) continue;
      std::lock_guard<std::mutex> g(m_lock);
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      Conn* c = conn.get();
      // The thread starts while m_lock is held, so ReadLoop's first locked append waits until the
      // Conn is in m_conns.
      if (m_options.read) c->reader = std::thread([this, c] { ReadLoop(c); });
      m_conns.push_back(std::move(conn));
      m_cv.notify_all();
    }
  }

  void ReadLoop(Conn* c) {
    char buf[65536];
    std::string pending;
    for (;;) {
      const long n = zkplat::SocketRecv(c->fd, buf, sizeof(buf));
      // Zero or less means the peer ended the stream or the socket failed, including the shutdown
      // from Stop or CloseConnection.
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(m_lock);
      c->received.append(buf, static_cast<size_t>(n));
      m_cv.notify_all();
      if (m_options.echo) {
        pending.append(buf, static_cast<size_t>(n));
        // Everything up to the last LF is echoed, and the rest is kept for later. For example,
        // "A\nB" sends "A\n" and keeps "B" until its LF arrives.
        const size_t end = pending.rfind('\n');
        if (end != std::string::npos) {
          zkplat::SocketSendAll(c->fd, pending.data(), end + 1);
          pending.erase(0, end + 1);
        }
      }
    }
    std::lock_guard<std::mutex> g(m_lock);
    // Set only after the read loop ends, under the lock, so WaitForPeerClosed sees it with all
    // data already appended.
    c->peerClosed = true;
    m_cv.notify_all();
  }

  Options m_options;
  zkplat::SocketFd m_listen = zkplat::kInvalidSocket;
  uint16_t m_port = 0;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::unique_ptr<Conn>> m_conns;
  bool m_stop = false;
  std::thread m_accept;
  std::vector<std::thread> m_senders;  // only the test thread adds and joins
};

// One server, one client connected to it.
class TelnetClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port of 0 means the server failed to listen. Connecting would then test nothing.
    ASSERT_NE(m_server.Port(), 0);
    ASSERT_EQ(m_client.Connect("127.0.0.1", m_server.Port()), CTelnetClient::kOk);
    ASSERT_TRUE(m_server.WaitForConnections(1));
  }
  CTestServer m_server;
  CTelnetClient m_client;
};

// Calls SendLine with a va_list, as SendFormat does, for formats the compiler must not see.
int SendLineV(CTelnetClient& client, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int rc = client.SendLine(format, arguments);
  va_end(arguments);
  return rc;
}

// One step of a receive case: the server sends bytes (at once, or after a pause on its own
// thread), or the client receives and must get rc and line.
struct Step {
  // Aggregate order is kind, text, rc, mode, pauseMs. The helpers below fill the fields by
  // position.
  enum Kind { kSend, kSendAfter, kExpect } kind;
  std::string text;
  int rc = 0;
  uint8_t mode = CTelnetClient::kModeSkipAsync;
  int pauseMs = 0;
};
Step Send(const std::string& bytes) { return {Step::kSend, bytes}; }
// For a send step, rc and mode are placeholders; only the text and the pause are used.
Step SendAfter(int ms, const std::string& bytes) { return {Step::kSendAfter, bytes, 0, 0, ms}; }
Step Expect(int rc, const std::string& line, uint8_t mode = CTelnetClient::kModeSkipAsync) {
  return {Step::kExpect, line, rc, mode};
}

TEST_F(TelnetClientTest, ReceiveTable) {
  struct Case {
    const char* name;
    uint32_t timeoutMs;
    std::vector<Step> steps;
  };
  // 8191 bytes plus the LF make 8192 bytes, the size the overlong-line test names as the limit.
  const std::string long8191(8191, 'L');
  const std::vector<Case> cases = {
      {"CR LF ends a line", 200, {Send("OK\r\n"), Expect(0, "OK")}},
      {"only one CR is removed", 200, {Send("X\r\r\n"), Expect(0, "X\r")}},
      // The second line must come from the buffer: nothing more is sent, and a receive would
      // end in the 200 ms time-out.
      {"two lines in one packet", 200, {Send("A\nB\n"), Expect(0, "A"), Expect(0, "B")}},
      {"empty line", 200, {Send("\n"), Expect(0, "")}},
      {"mode 0 skips ! and +", 200, {Send("!N=1\n+C\nX\n"), Expect(0, "X")}},
      {"mode 1 returns ! and +",
       200,
       {Send("!N=1\n+C\nX\n"), Expect(0, "!N=1", 1), Expect(0, "+C", 1), Expect(0, "X", 1)}},
      {"only ! and + in mode 0 is no line", 200, {Send("!A\n+B\n"), Expect(4, "")}},
      {"partial line survives a time-out",
       200,
       {Send("PAR"), Expect(4, ""), Send("TIAL\n"), Expect(0, "PARTIAL")}},
      {"segments 50 ms apart make one line",
       2000,
       {Send("PAR"), SendAfter(50, "TIAL\n"), Expect(0, "PARTIAL")}},
      {"a line that just fits the buffer", 2000, {Send(long8191 + "\n"), Expect(0, long8191)}},
      {"no time-out waits for the line",
       0,
       {Send("PAR"), SendAfter(50, "TIAL\n"), Expect(0, "PARTIAL")}},
  };
  // Each case connects again, which closes the previous link, so no leftover bytes carry over. The
  // server's count grows by one per case, starting from the fixture's connection.
  size_t connections = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_client.Connect("127.0.0.1", m_server.Port()), 0);
    ASSERT_TRUE(m_server.WaitForConnections(++connections));
    // A time-out of 0 waits without limit, as the last case relies on.
    ASSERT_EQ(m_client.SetTimeout(c.timeoutMs), 0);
    for (const Step& s : c.steps) {
      if (s.kind == Step::kSend) {
        ASSERT_TRUE(m_server.Send(s.text));
      } else if (s.kind == Step::kSendAfter) {
        m_server.SendAfter(std::chrono::milliseconds(s.pauseMs), s.text);
      } else {
        // "junk" shows that ReceiveLine overwrites the line even when it returns no line: rc 4
        // must leave it empty.
        std::string line = "junk";
        EXPECT_EQ(m_client.ReceiveLine(line, s.mode), s.rc);
        EXPECT_EQ(line, s.text);
      }
    }
  }
}

TEST_F(TelnetClientTest, SendTable) {
  struct Case {
    const char* name;
    std::function<int(CTelnetClient&)> send;
    std::string wire;
  };
  const std::string big(200 * 1024, 'b');
  const std::vector<Case> cases = {
      {"format with a value", [](CTelnetClient& c) { return c.SendFormat("VALUE=%d", 5); },
       "VALUE=5\n"},
      {"text ending in LF gets none added", [](CTelnetClient& c) { return c.SendFormat("DONE\n"); },
       "DONE\n"},
      {"empty text sends LF", [](CTelnetClient& c) { return c.SendFormat("%s", ""); }, "\n"},
      {"result longer than twice the format",
       [](CTelnetClient& c) { return c.SendFormat("%s=%s", "KEY", "A LONGER VALUE"); },
       "KEY=A LONGER VALUE\n"},
      {"200 KB through %s", [&big](CTelnetClient& c) { return c.SendFormat("%s", big.c_str()); },
       big + "\n"},
      {"text sent as given", [](CTelnetClient& c) { return c.SendTextOn(0, "50%d"); }, "50%d\n"},
  };
  // Every case writes to the same server connection 0, so the wait is for the running total. Only
  // the tail is then compared with this case's bytes.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(m_client), 0);
    sent += c.wire.size();
    ASSERT_TRUE(m_server.WaitForBytes(0, sent));
    const std::string got = m_server.Received(0);
    EXPECT_EQ(got.substr(got.size() - c.wire.size()), c.wire);
  }
  // The total matches exactly, so no case sent extra bytes such as a second LF.
  EXPECT_EQ(m_server.Received(0).size(), sent);
}

TEST(TelnetClient, ResultsWhenNotConnected) {
  CTelnetClient client;
  std::string line = "junk";
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.GetLinkId(), 0u);
  // Every operation on a client that never connected returns kNotConnected instead of touching a
  // socket.
  EXPECT_EQ(client.SendFormat("X"), CTelnetClient::kNotConnected);
  EXPECT_EQ(SendLineV(client, "X"), CTelnetClient::kNotConnected);
  EXPECT_EQ(client.ReceiveLine(line, 0), CTelnetClient::kNotConnected);
  EXPECT_EQ(line, "");
  EXPECT_EQ(client.SetTimeout(100), CTelnetClient::kNotConnected);
  client.Close();  // harmless
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(TelnetClientTest, NullFormatGivesTwo) {
  // A null format fails the send with kSendFailed but leaves the link connected.
  EXPECT_EQ(SendLineV(m_client, nullptr), CTelnetClient::kSendFailed);
  EXPECT_TRUE(m_client.IsConnected());
}

TEST(TelnetClient, ConnectFailuresAreLogged) {
  // A port that was just free: the listener is gone, so the connection is refused.
  uint16_t closedPort;
  {
    CTestServer gone;
    // The server is destroyed at the end of the block, so its listener is closed and connecting to
    // this port is refused.
    closedPort = gone.Port();
  }
  struct Case {
    std::string host;
    int port;
    std::string log;
  };
  // Port 0 and negative ports count as empty. The .invalid domain is reserved and never resolves.
  const std::vector<Case> cases = {
      {"127.0.0.1", 0, "Error : Host or Port empty"},
      {"127.0.0.1", -5, "Error : Host or Port empty"},
      {"", 3003, "Error : Host or Port empty"},
      {"no-such-host.invalid", 3003, "Error no such host no-such-host.invalid:3003"},
      {"127.0.0.1", closedPort,
       "Socket connection to 127.0.0.1:" + std::to_string(closedPort) + " failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Cleared before each case so a message repeated from an earlier case is logged in full rather
    // than folded.
    LogResetFoldState();
    CLogCapture log;
    CTelnetClient client;
    EXPECT_EQ(client.Connect(c.host, c.port), CTelnetClient::kNotConnected);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(log.Contains(c.log)) << log.Text();
  }
}

TEST(TelnetClient, ConnectGivesUpOnAHostThatDoesNotAnswer) {
  // A listener that never accepts, its queue filled: the kernel drops further connection
  // requests unanswered, as a host that has gone away would.
  const zkplat::SocketFd listener =
      zkplat::SocketCreate(zkplat::kFamilyIPv4, zkplat::kSockStream, 0);
  zkplat::SockAddr local;
  zkplat::ParseIPv4Text("127.0.0.1", local.addr);
  ASSERT_TRUE(zkplat::SocketBind(listener, local));
  // A backlog of 0 keeps the accept queue as short as the system allows. Connects are then
  // attempted with a 300 ms limit until one fails, up to 16 tries.
  ASSERT_TRUE(zkplat::SocketListen(listener, 0));
  zkplat::SockAddr bound;
  ASSERT_TRUE(zkplat::SocketGetLocal(listener, &bound));
  std::vector<zkplat::SocketFd> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    zkplat::SocketFd fd = zkplat::SocketCreate(zkplat::kFamilyIPv4, zkplat::kSockStream, 0);
    full = !zkplat::SocketConnectWithin(fd, bound, 300);
    fillers.push_back(fd);
  }
  if (full) {
    LogResetFoldState();
    CLogCapture log;
    CTelnetClient client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Connect("127.0.0.1", bound.port), CTelnetClient::kNotConnected);
    // The 30 s bound only shows that Connect gave up on its own, not how long it took.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(
        log.Contains("Socket connection to 127.0.0.1:" + std::to_string(bound.port) + " failed"))
        << log.Text();
  }
  // Cleanup runs before the possible skip, so the descriptors are closed on both paths.
  for (zkplat::SocketFd fd : fillers) zkplat::SocketClose(fd);
  zkplat::SocketClose(listener);
  if (!full) GTEST_SKIP() << "the system answers every connection request here";
}

TEST(TelnetClient, ConstructorConnects) {
  CTestServer server;
  CTelnetClient client("127.0.0.1", server.Port());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(server.WaitForConnections(1));
  LogResetFoldState();
  CLogCapture log;
  CTelnetClient failed("", server.Port());
  EXPECT_FALSE(failed.IsConnected());
  EXPECT_TRUE(log.Contains("Error : Host or Port empty"));
}

TEST_F(TelnetClientTest, PeerCloseGivesFour) {
  // "PART" never gets its LF. After the close, it must not come out as a line.
  ASSERT_TRUE(m_server.Send("LAST\nPART"));
  m_server.CloseConnection();
  std::string line;
  // "LAST" is delivered first. After that, the peer's close gives kNoLine on every receive.
  EXPECT_EQ(m_client.ReceiveLine(line, 0), 0);
  EXPECT_EQ(line, "LAST");
  EXPECT_EQ(m_client.ReceiveLine(line, 0), CTelnetClient::kNoLine);
  EXPECT_EQ(m_client.ReceiveLine(line, 0), CTelnetClient::kNoLine);
  EXPECT_TRUE(m_client.IsConnected());  // the caller decides when to close
}

class CCountingClient : public CTelnetClient {
 public:
  // Counts calls to the virtual Close, to show that Connect goes through it when replacing a link.
  void Close() override {
    ++closes;
    CTelnetClient::Close();
  }
  int closes = 0;
};

TEST(TelnetClient, ReconnectClosesTheOldLinkFirst) {
  CTestServer server;
  CCountingClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  ASSERT_TRUE(server.WaitForConnections(1));
  const uint64_t first = client.GetLinkId();
  // Bytes of an incomplete line on the old link must not reach the new one.
  ASSERT_TRUE(server.Send("OLD"));
  ASSERT_EQ(client.SetTimeout(100), 0);
  std::string line;
  // After the 100 ms time-out, "OLD" is held as an unfinished line. If the reconnect kept it, the
  // receive below would give "OLDNEW".
  EXPECT_EQ(client.ReceiveLine(line, 0), CTelnetClient::kNoLine);
  const int closesBefore = client.closes;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  EXPECT_EQ(client.closes, closesBefore + 1);
  EXPECT_TRUE(server.WaitForPeerClosed(0));
  ASSERT_TRUE(server.WaitForConnections(2));
  // Each connect gets a new link id.
  EXPECT_NE(client.GetLinkId(), first);
  ASSERT_TRUE(server.Send("NEW\n", 1));
  ASSERT_EQ(client.SetTimeout(2000), 0);
  EXPECT_EQ(client.ReceiveLine(line, 0), 0);
  EXPECT_EQ(line, "NEW");
}

TEST(TelnetClient, ConnectsAgainAfterTheServerRestarts) {
  auto server = std::make_unique<CTestServer>();
  const uint16_t port = server->Port();
  CTelnetClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", port), 0);
  ASSERT_TRUE(server->WaitForConnections(1));
  // Destroying the server closes all its sockets, so the client's receive sees the end of the
  // stream.
  server.reset();
  std::string line;
  EXPECT_EQ(client.ReceiveLine(line, 0), CTelnetClient::kNoLine);
  CTestServer::Options again;
  again.port = port;
  // Binds the same port again, which relies on SO_REUSEADDR in the constructor.
  server = std::make_unique<CTestServer>(again);
  ASSERT_EQ(server->Port(), port);
  ASSERT_EQ(client.Connect("localhost", port), 0);
  ASSERT_TRUE(server->WaitForConnections(1));
  EXPECT_EQ(client.SendFormat("HELLO"), 0);
  // 6 bytes is "HELLO" plus the LF that SendFormat adds.
  EXPECT_TRUE(server->WaitForBytes(0, 6));
  EXPECT_EQ(server->Received(0), "HELLO\n");
}

TEST_F(TelnetClientTest, OverlongLineIsDroppedAndReceptionGoesOn) {
  LogResetFoldState();
  CLogCapture log;
  ASSERT_EQ(m_client.SetTimeout(5000), 0);
  const std::string tooLong(10000, 'x');
  // The 10000 x's and the 20000 y's both exceed the limit. Each is dropped and logged when a
  // receive reaches it, so the count rises by one per call.
  ASSERT_TRUE(m_server.Send(tooLong + "\nNEXT\n" + std::string(20000, 'y') + "\r\nLAST\n"));
  std::string line;
  EXPECT_EQ(m_client.ReceiveLine(line, 0), 0);
  EXPECT_EQ(line, "NEXT");
  EXPECT_EQ(log.Count("Received line longer than 8192 bytes dropped"), 1u) << log.Text();
  LogResetFoldState();  // the second line would be folded into the first as a repeat
  EXPECT_EQ(m_client.ReceiveLine(line, 0), 0);
  EXPECT_EQ(line, "LAST");
  EXPECT_EQ(log.Count("Received line longer than 8192 bytes dropped"), 2u) << log.Text();
}

TEST(TelnetClient, PeerThatNeverReadsCannotHangTheSender) {
  CTestServer::Options options;
  options.read = false;
  CTestServer server(options);
  CTelnetClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  ASSERT_TRUE(server.WaitForConnections(1));
  // Far more than the socket buffers of both sides hold: the wait for room runs out.
  const std::string huge(32 * 1024 * 1024, 'h');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.SendFormat("%s", huge.c_str()), CTelnetClient::kSendFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Part of the line went out: the link is shut down, so nothing can follow the torn line,
  // but it stays the caller's to close.
  EXPECT_TRUE(client.IsConnected());
  // After the torn line, every later send fails until the caller closes the link.
  EXPECT_EQ(client.SendFormat("NEXT"), CTelnetClient::kSendFailed);
  client.Close();
  EXPECT_FALSE(client.IsConnected());
}

TEST(TelnetClient, SendToClosedPeerGivesTwoNotSigpipe) {
  auto server = std::make_unique<CTestServer>();
  CTelnetClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server->Port()), 0);
  ASSERT_TRUE(server->WaitForConnections(1));
  server.reset();  // every socket of the server closed
  // The first send may still be taken by the kernel; the broken pipe must come back as 2.
  int rc = 0;
  // Loops until a send fails, up to 1000 tries. Under default SIGPIPE handling, a write to the
  // closed peer would end the test process here instead of returning kSendFailed.
  for (int i = 0; i < 1000 && rc == 0; ++i) rc = client.SendFormat("LINE %d", i);
  EXPECT_EQ(rc, CTelnetClient::kSendFailed);
}

TEST_F(TelnetClientTest, CloseFromAnotherThreadWakesAReceiveWithoutTimeout) {
  // With no time-out, only the Close below can end the reader's receive.
  ASSERT_EQ(m_client.SetTimeout(0), 0);
  std::atomic<int> rc{-1};
  std::thread reader([&] {
    std::string line;
    rc = m_client.ReceiveLine(line, 0);
  });
  // Whether the close comes before or during the receive, the receive ends without a line.
  m_client.Close();
  reader.join();
  EXPECT_TRUE(rc == CTelnetClient::kNoLine || rc == CTelnetClient::kNotConnected) << rc;
  // The server's reader ends, so Close did shut the link.
  EXPECT_TRUE(m_server.WaitForPeerClosed(0));
}

TEST_F(TelnetClientTest, CloseWakesABlockedReceiveOnItsOwnLinkOnly) {
  // The reader waits on link 1; the test reconnects (link 2) and the old receive must end
  // without touching the new link.
  ASSERT_EQ(m_client.SetTimeout(0), 0);
  const uint64_t first = m_client.GetLinkId();
  std::atomic<int> rc{-1};
  std::thread reader([&] {
    std::string line;
    // Bound to the first link id, so a reconnect must end this receive rather than redirect it to
    // the new link.
    rc = m_client.ReceiveLineOn(first, line, 0);
  });
  ASSERT_EQ(m_client.Connect("127.0.0.1", m_server.Port()), 0);
  reader.join();
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(m_client.CloseLink(first));  // a stale id leaves the new link alone
  EXPECT_TRUE(m_client.IsConnected());
  ASSERT_TRUE(m_server.WaitForConnections(2));
  ASSERT_TRUE(m_server.Send("ALIVE\n", 1));
  ASSERT_EQ(m_client.SetTimeout(2000), 0);
  std::string line;
  EXPECT_EQ(m_client.ReceiveLine(line, 0), 0);
  EXPECT_EQ(line, "ALIVE");
  // The current id closes the link and returns true.
  EXPECT_TRUE(m_client.CloseLink(m_client.GetLinkId()));
  EXPECT_FALSE(m_client.IsConnected());
}

TEST(TelnetClient, OneSenderAndOneReaderAtOnce) {
  CTestServer::Options options;
  options.echo = true;
  CTestServer server(options);
  CTelnetClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  ASSERT_EQ(client.SetTimeout(5000), 0);
  constexpr int kLines = 500;
  // The echo server returns each line, so receives run while the sender thread is still sending.
  // The lines must come back complete and in order.
  std::thread sender([&] {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(client.SendFormat("LINE %d", i), 0);
  });
  std::string line;
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(client.ReceiveLine(line, 0), 0) << i;
    EXPECT_EQ(line, "LINE " + std::to_string(i));
  }
  sender.join();
}

TEST(TelnetClient, TimeoutIsReadBackFromTheSocket) {
  CTestServer server;
  CTelnetClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  // Each value, including 0 and 60000, must read back from the socket exactly as set.
  for (uint32_t ms : {0u, 200u, 500u, 1500u, 60000u}) {
    ASSERT_EQ(client.SetTimeout(ms), 0);
    uint32_t got = 12345;
    ASSERT_TRUE(client.GetSocketTimeout(&got));
    EXPECT_EQ(got, ms);
  }
}

}  // namespace
