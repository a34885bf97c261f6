/*
 * Tests CCoravelClient and CCoravelNotify against CoravelDouble, a scripted control server on a
 * local port, and checks that the double itself reports protocol faults. Each test or table case
 * builds a fresh double and client, scripts the double's replies, drives Connect, Login,
 * SendCommand and the read calls, then compares return codes, state, captured log text and the
 * lines the double recorded. Log checks call LogResetFoldState and start a CLogCapture just before
 * the step whose message they expect. Where a reply is held, the client call runs on its own
 * thread while the test inspects it and then releases the answer.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/CoravelClient.h"
#include "bridge/CoravelNotify.h"
#include "bridge/tests/coravel_double_util.h"
#include "zklib/Logger.h"
#include "zklib/platform/PlatformSocket.h"

namespace {

using coraveltest::CoravelDouble;
using coraveltest::Reply;

// The line notify.Login sends for the leading text 0A0B0C0D with no user or password, as the first
// LoginLines case shows; LoginWithReplyTable expects it too.
const std::string kLoginLine = "LOGIN 0A0B0C0D,_local_user_,Rk4vTq9sWm2pXe7L";

// Polls until the socket reports the wanted receive time-out (Connect sets it on its own
// thread while the double holds the answer).
bool WaitForSocketTimeout(const CCoravelClient& client, uint32_t wanted) {
  // Busy polling with yield until a 10 second deadline; false when the wanted value never showed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t ms = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.GetSocketTimeout(&ms) && ms == wanted) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(CoravelClient, ConnectTable) {
  struct Case {
    const char* name;
    std::string host;
    Reply forceReply;
    int rc;
    std::string log;  // a line the log must hold ("" = no check)
  };
  // rc 8 only comes from a READY answer with no further line; plain silence and other text still
  // give 0.
  const std::vector<Case> cases = {
      {"OK", "127.0.0.1", Reply::Line("OK"), 0, ""},
      {"READY and one more line", "127.0.0.1", Reply::Lines({"READY", "WELCOME"}), 0, ""},
      {"other text", "localhost", Reply::Line("WHAT?"), 0, ""},
      {"'!' and '+' lines are skipped", "127.0.0.1", Reply::Lines({"!N=1", "+c", "READY", "X"}), 0,
       ""},
      {"silence", "127.0.0.1", Reply::Silence(), 0, ""},
      {"READY then silence", "127.0.0.1", Reply::Line("READY"), 8,
       "Host (127.0.0.1:%d) did not reply as expected to FORCEREPLY ! ()"},
      {"empty host: 127.0.0.1, messages show the empty text", "", Reply::Line("READY"), 8,
       "Host (:%d) did not reply as expected to FORCEREPLY ! ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoravelDouble server;
    server.OnForceReply(c.forceReply);
    LogResetFoldState();
    CLogCapture log;
    CCoravelClient client;
    EXPECT_EQ(client.Connect(c.host, server.Port()), c.rc);
    EXPECT_TRUE(client.IsConnected());  // also left open after 8
    EXPECT_FALSE(client.IsLoggedIn());
    ASSERT_TRUE(server.WaitForLines(1));
    // Raw shows the exact bytes: FORCEREPLY with a single LF and nothing else before the answer.
    EXPECT_EQ(server.Raw(0), "FORCEREPLY\n");
    // Host and port are only compared after a successful handshake.
    if (c.rc == 0) {
      EXPECT_EQ(client.GetHost(), c.host);
      EXPECT_EQ(client.GetPort(), server.Port());
    }
    if (!c.log.empty()) {
      char expected[200];
      // The expected log line holds %d for the double's port, known only at run time.
      snprintf(expected, sizeof(expected), c.log.c_str(), server.Port());
      EXPECT_TRUE(log.Contains(expected)) << log.Text();
    }
  }
}

TEST(CoravelClient, EmptyHostIsStoredAsGiven) {
  CoravelDouble server;
  CCoravelClient client;
  // An empty host still connects, and GetHost returns it empty rather than replaced.
  ASSERT_EQ(client.Connect("", server.Port()), 0);
  EXPECT_EQ(client.GetHost(), "");
  LogResetFoldState();
  CLogCapture log;
  server.OnLogin(Reply::Silence());
  // A silent login answer gives kLoginNoAnswer, and the message shows the empty host before the
  // port.
  EXPECT_EQ(client.Login("u", "p"), CCoravelClient::kLoginNoAnswer);
  const std::string expected =
      "Host (:" + std::to_string(server.Port()) + ") is not able to answer, can not login !";
  EXPECT_TRUE(log.Contains(expected)) << log.Text();
}

TEST(CoravelClient, ConnectFailureGivesOne) {
  uint16_t port;
  {
    CoravelDouble gone;
    port = gone.Port();
  }
  CCoravelClient client;
  EXPECT_EQ(client.Connect("127.0.0.1", port), CTelnetClient::kNotConnected);
  EXPECT_FALSE(client.IsConnected());
  // Port 0 also gives kNotConnected.
  EXPECT_EQ(client.Connect("127.0.0.1", 0), CTelnetClient::kNotConnected);
}

TEST(CoravelClient, ReceiveTimeoutsAreReadBackFromTheSocket) {
  struct Case {
    uint32_t stored;
    uint32_t handshake;
    uint32_t later;
  };
  // Each case: stored timeout, receive timeout while Connect waits for FORCEREPLY, and the one
  // after; stored 0 gives 2000 during the handshake and 500 after, stored 5000 gives 5000 in both.
  const Case cases[] = {{0, 2000, 500}, {1000, 3000, 1000}, {5000, 5000, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    CoravelDouble server;
    // Holding the FORCEREPLY answer keeps Connect blocked on the connector thread, so the
    // handshake timeout can be read from the socket.
    server.OnForceReply(Reply::Line("OK").Held());
    CCoravelClient client;
    EXPECT_EQ(client.SetTimeout(c.stored), 0);  // stored; not connected yet
    EXPECT_EQ(client.GetTimeout(), c.stored);
    int rc = -1;
    std::thread connector([&] { rc = client.Connect("127.0.0.1", server.Port()); });
    EXPECT_TRUE(server.WaitForHeld());
    EXPECT_TRUE(WaitForSocketTimeout(client, c.handshake));
    // Release lets Connect finish; rc is read only after join, once the connector thread has
    // written it.
    server.Release();
    connector.join();
    EXPECT_EQ(rc, 0);
    uint32_t ms = 0;
    ASSERT_TRUE(client.GetSocketTimeout(&ms));
    EXPECT_EQ(ms, c.later);
  }
}

TEST(CoravelClient, LoginLines) {
  struct Case {
    const char* leading;
    const char* user;
    const char* password;
    bool loginP;
    std::string line;
  };
  // A null leading text leaves out that field and its comma; a null user becomes _local_user_, a
  // null password is filled with the text seen in kLoginLine, and LOGINP needs both given.
  const std::vector<Case> cases = {
      {"0A0B0C0D", nullptr, nullptr, false, kLoginLine},
      {nullptr, nullptr, nullptr, false, "LOGIN _local_user_,Rk4vTq9sWm2pXe7L"},
      {"0A0B0C0D", "op", "secret", true, "LOGINP 0A0B0C0D,op,secret"},
      {nullptr, "op", "secret", true, "LOGINP op,secret"},
      {"0A0B0C0D", "op", "secret", false, "LOGIN 0A0B0C0D,op,secret"},
      // LOGINP only when both user and password were given.
      {"0A0B0C0D", "op", nullptr, true, "LOGIN 0A0B0C0D,op,Rk4vTq9sWm2pXe7L"},
      {"0A0B0C0D", nullptr, "secret", true, "LOGIN 0A0B0C0D,_local_user_,secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CoravelDouble server;
    CCoravelNotify notify;
    ASSERT_EQ(notify.Client().Connect("127.0.0.1", server.Port()), 0);
    EXPECT_EQ(notify.Login(c.leading, c.user, c.password, c.loginP), 0);
    EXPECT_TRUE(notify.IsLoggedIn());
    // Raw of the first connection proves only the handshake and one login line were sent.
    EXPECT_EQ(server.Raw(0), "FORCEREPLY\n" + c.line + "\n");
  }
}

TEST(CoravelClient, LoginAnswerTable) {
  struct Case {
    Reply answer;
    int rc;
    bool loggedIn;
    bool open;
    std::string log;
  };
  const std::vector<Case> cases = {
      {Reply::Line("OK"), 0, true, true, ""},
      {Reply::Line("*Unknown user"), 4, false, true, " *Unknown user"},
      {Reply::Line("?Who"), 2, false, true, ""},
      {Reply::Silence(), 7, false, false, "is not able to answer, can not login !"},
      {Reply::Lines({"!RDS.PS=NEWS", "+more", "WELCOME"}), 0, true, true, ""},
      {Reply::Lines({"+x", "*No"}), 4, false, true, " *No"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    CoravelDouble server;
    server.OnLogin(c.answer);
    CCoravelClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
    LogResetFoldState();
    CLogCapture log;
    EXPECT_EQ(client.Login("_local_user_", "pw", "0A0B0C0D"), c.rc);
    EXPECT_EQ(client.IsLoggedIn(), c.loggedIn);
    EXPECT_EQ(client.IsConnected(), c.open);
    // After silence the client has closed its end, so the double must see the close.
    if (!c.open) {
      EXPECT_TRUE(server.WaitForClosed());
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

TEST(CoravelClient, SecondLoginSendsNothing) {
  CoravelDouble server;
  CCoravelClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  ASSERT_EQ(client.Login("u", "p", "0A0B0C0D"), 0);
  // The second Login returns 0 at once; the recorded lines below show nothing was sent for it.
  EXPECT_EQ(client.Login("u", "p", "0A0B0C0D"), 0);
  // The next line the server sees is the command, not a second login.
  EXPECT_EQ(client.SendCommand("KEY=%d", 5), 0);
  ASSERT_TRUE(server.WaitForLines(3));
  EXPECT_EQ(server.Lines(),
            (std::vector<std::string>{"FORCEREPLY", "LOGIN 0A0B0C0D,u,p", "KEY=5"}));
}

TEST(CoravelClient, LoginFailsToSendWhenNotConnected) {
  LogResetFoldState();
  CLogCapture log;
  CCoravelClient client;
  // Without a connection Login gives kLoginNotSent and logs the empty host with port 0;
  // SendCommand also fails to send.
  EXPECT_EQ(client.Login("u", "p"), CCoravelClient::kLoginNotSent);
  EXPECT_TRUE(log.Contains("failed to login to host :0")) << log.Text();
  EXPECT_EQ(client.SendCommand("X"), CCoravelClient::kCommandNotSent);
}

TEST(CoravelClient, LoginWithReplyTable) {
  struct Case {
    Reply answer;
    int rc;
    std::vector<std::string> lines;
  };
  // lines collects '+' lines and the OK or '*' answer, but drops empty lines and a '?' answer;
  // silence gives 7 with nothing collected.
  const std::vector<Case> cases = {
      {Reply::Lines({"+a", "", "OK"}), 0, {"+a", "OK"}},
      {Reply::Lines({"+a", "?Who"}), 2, {"+a"}},
      {Reply::Lines({"*No"}), 4, {"*No"}},
      {Reply::Silence(), 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rc);
    CoravelDouble server;
    server.OnLogin(c.answer);
    CCoravelNotify notify;
    ASSERT_EQ(notify.Client().Connect("127.0.0.1", server.Port()), 0);
    std::vector<std::string> lines;
    // With null user and password and no LOGINP, the login line is kLoginLine, checked below as
    // the double's second line.
    EXPECT_EQ(notify.ConnectAndLogin("0A0B0C0D", lines, nullptr, nullptr, false), c.rc);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(notify.IsLoggedIn(), c.rc == 0);
    ASSERT_TRUE(server.WaitForLines(2));
    EXPECT_EQ(server.Lines()[1], kLoginLine);
  }
}

TEST(CoravelClient, ReadReplyLinesCollectsUntilTheReadFails) {
  CoravelDouble server;
  CCoravelClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  // A 200 ms timeout keeps the first read, with nothing pushed, short.
  ASSERT_EQ(client.SetTimeout(200), 0);
  std::vector<std::string> lines;
  EXPECT_EQ(client.ReadReplyLines(lines), CTelnetClient::kNoLine);
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(server.Push("!A"));
  // The empty line pushed between the two does not show up in lines.
  ASSERT_TRUE(server.Push(""));
  ASSERT_TRUE(server.Push("B"));
  // The read that ends the collection fails, yet with lines collected the result is 0, unlike the
  // kNoLine above.
  EXPECT_EQ(client.ReadReplyLines(lines), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"!A", "B"}));
}

TEST(CoravelClient, OverlongLineClosesTheLink) {
  CoravelDouble server;
  CCoravelClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  ASSERT_EQ(client.Login("u", "p"), 0);
  LogResetFoldState();
  CLogCapture log;
  // 9000 bytes before the first LF exceed the 8192-byte limit; the OK after them is never read
  // because the link is closed.
  ASSERT_TRUE(server.PushRaw(std::string(9000, 'x') + "\nOK\n"));
  std::string line;
  EXPECT_EQ(client.ReadLine(line, 1), CTelnetClient::kNoLine);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.IsLoggedIn());
  EXPECT_TRUE(log.Contains("longer than 8192 bytes, connection closed")) << log.Text();
  EXPECT_TRUE(server.WaitForClosed());
}

TEST(CoravelClient, CloseEndsTheLogin) {
  CoravelDouble server;
  CCoravelClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  ASSERT_EQ(client.Login("u", "p"), 0);
  // A logged-in link has a nonzero id; Close resets it to 0 together with the login.
  EXPECT_NE(client.GetLoggedInLinkId(), 0u);
  client.Close();
  EXPECT_FALSE(client.IsLoggedIn());
  EXPECT_EQ(client.GetLoggedInLinkId(), 0u);
  EXPECT_TRUE(server.WaitForClosed());
  // A new connection is not logged in until it logs in itself.
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  EXPECT_FALSE(client.IsLoggedIn());
  EXPECT_EQ(client.Login("u", "p"), 0);
  EXPECT_TRUE(client.IsLoggedIn());
}

// Sends raw bytes to the double and closes: the double must report the fault once.
void SendRawAndClose(uint16_t port, const std::string& bytes) {
  // A raw socket bypasses CCoravelClient, so bytes the client would never send reach the double.
  const zkplat::SocketFd fd =
      zkplat::SocketCreate(zkplat::kFamilyIPv4, zkplat::kSockStream, zkplat::kProtoTcp);
  zkplat::SockAddr remote;
  zkplat::ParseIPv4Text("127.0.0.1", remote.addr);
  remote.port = port;
  EXPECT_TRUE(zkplat::SocketConnect(fd, remote));
  EXPECT_EQ(zkplat::SocketSendAll(fd, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  // Shutting both directions before close lets the double's reader see the end of the stream and
  // run its check for bytes left without LF.
  zkplat::SocketShutdown(fd, zkplat::kShutBoth);
  zkplat::SocketClose(fd);
}

void RunFaultCase(const char* bytes) {
  CoravelDouble server;
  // K=1 stays unanswered, which the last case needs for its K=2 fault.
  server.On("K=1", Reply::Silence());
  SendRawAndClose(server.Port(), bytes);
  // Waiting for the close keeps the double alive until its reader has seen the end and reported,
  // inside the failure check's scope.
  EXPECT_TRUE(server.WaitForClosed());
}

TEST(CoravelDouble, ReportsProtocolFaults) {
  struct Case {
    const char* bytes;
    const char* failure;
  };
  const Case cases[] = {
      {"FORCEREPLY\nLOGIN a,b\r\n", "holds a CR"},
      {"HELLO\n", "first line is not FORCEREPLY"},
      {"FORCEREPLY\nHELLO\n", "second line is not a login"},
      {"FORCEREPLY\nLOGIN a,b\nK=1", "line without LF"},
      {"FORCEREPLY\nLOGIN a,b\nK=1\nK=2\n", "sent while the previous line is unanswered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The ON_ALL_THREADS form catches failures raised on the double's threads; a case passes only
    // when exactly one non-fatal failure holds the given text.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(RunFaultCase(c.bytes), c.failure);
  }
}

TEST(CoravelDouble, ScriptsAndRecordsPerConnection) {
  CoravelDouble server;
  // Connection 0 gets "*No" for its login; connection 1 falls back to the default OK.
  server.OnLogin(Reply::Line("*No"), 0);  // only the first connection is refused
  server.On("*!", Reply::Lines({"+reg", "OK"}));
  // A one-use rule: it answers the first K= line, then the defaults take over.
  server.On("K=*", Reply::Line("DONE"), CoravelDouble::kAnyConnection, 1);
  CCoravelClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  EXPECT_EQ(client.Login("u", "p"), CCoravelClient::kLoginRefused);
  ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), 0);
  // Waits until the double has accepted the second connection as index 1 before the login is sent.
  ASSERT_TRUE(server.WaitForConnection(2));
  EXPECT_EQ(client.Login("u", "p"), 0);
  std::vector<std::string> lines;
  ASSERT_EQ(client.SendCommand("RDS.PS!"), 0);
  // emplace_back returns a reference to the new string, which ReadLine fills; the registration
  // rule answers with two lines, read one at a time.
  EXPECT_EQ(client.ReadLine(*&lines.emplace_back(), 1), 0);
  EXPECT_EQ(client.ReadLine(*&lines.emplace_back(), 1), 0);
  ASSERT_EQ(client.SendCommand("K=1"), 0);
  EXPECT_EQ(client.ReadLine(*&lines.emplace_back(), 1), 0);
  ASSERT_EQ(client.SendCommand("K=2"), 0);  // the one-use rule is spent
  EXPECT_EQ(client.ReadLine(*&lines.emplace_back(), 1), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"+reg", "OK", "DONE", "OK"}));
  // Connection 0's record stops at the refused login.
  EXPECT_EQ(server.Lines(0), (std::vector<std::string>{"FORCEREPLY", "LOGIN u,p"}));
  EXPECT_EQ(server.Lines(1),
            (std::vector<std::string>{"FORCEREPLY", "LOGIN u,p", "RDS.PS!", "K=1", "K=2"}));
  EXPECT_EQ(server.Raw(1), "FORCEREPLY\nLOGIN u,p\nRDS.PS!\nK=1\nK=2\n");
  EXPECT_EQ(server.ConnectionCount(), 2);
  // The double's thread of the first connection sees the client's close when it gets to it.
  EXPECT_TRUE(server.WaitForClosed(0));
}

}  // namespace
