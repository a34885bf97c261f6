/*
 * Tests CCoravelNotify against a local CoravelDouble server. The fixture connects, logs in and
 * starts the reader thread. Each test then checks SendCommand's return code, its reply and
 * continuation lines, and what the server received. Lines the server pushes with a leading '!' go
 * to the listener callback, while plain answers go to the thread waiting in SendCommand. With held
 * replies and a separate sender thread, a test can act while SendCommand is still blocked, and can
 * cover time-outs, stop and wake, reconnects on the same object, refused commands and concurrent
 * senders.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/CoravelNotify.h"
#include "bridge/tests/coravel_double_util.h"
#include "zklib/Logger.h"

namespace {

using namespace std::chrono_literals;
using coraveltest::CoravelDouble;
using coraveltest::Reply;

// The owner's side: records every notification the reader hands over.
class CListener : public CObject {
 public:
  // Runs on the reader thread; it appends under the lock and wakes WaitFor so the test thread sees
  // the new line.
  void OnLine(const std::string& line) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lines.push_back(line);
    m_cv.notify_all();
  }
  // Returns false if fewer than count lines came within 10 s; the predicate also covers lines that
  // arrived before the call.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, 10s, [&] { return m_lines.size() >= count; });
  }
  // Returns a copy taken under the lock, so the test can compare it while the reader may still
  // append.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_lines;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};

// Polls every 1 ms for up to 10 s, for states such as a closed link that nothing here signals.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A double, a notify object with a listener, connected, logged in and reading.
class CoravelNotifyTest : public ::testing::Test {
 protected:
  // The listener is passed as an object plus a member-function pointer cast to ListenerFn;
  // m_listener is built before m_notify by declaration order.
  CoravelNotifyTest()
      : m_notify(&m_listener, static_cast<CCoravelNotify::ListenerFn>(&CListener::OnLine)) {}
  // Connect, then log in, then start the reader; each step is asserted, so a failed setup stops
  // the test.
  void SetUp() override {
    ASSERT_EQ(m_notify.Client().Connect("127.0.0.1", m_server.Port()), 0);
    ASSERT_EQ(m_notify.Login("0A0B0C0D", nullptr, nullptr, false), 0);
    ASSERT_EQ(m_notify.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  }
  // Only tests that used SendHeld leave a sender thread; RequestStop ends its wait so the join
  // does not last the whole reply wait.
  void TearDown() override {
    if (m_sender.joinable()) {
      m_notify.RequestStop();
      m_sender.join();
    }
  }
  // Sends command on a thread of its own; the double holds the answer back until Release.
  void SendHeld(const std::string& command) {
    m_server.On(command, Reply::Line("OK").Held());
    // m_rc stays -1 until SendCommand returns, which tells a blocked sender from a finished one.
    m_sender =
        std::thread([this, command] { m_rc = m_notify.SendCommand(command.c_str(), &m_reply); });
    // Proceeds only once the double holds the command, so the sender is surely waiting for its
    // answer.
    ASSERT_TRUE(m_server.WaitForHeld());
  }
  int JoinSender() {
    m_sender.join();
    return m_rc;
  }
  // Connects and logs in again on the same object (the reader keeps running).
  void Relink() {
    ASSERT_EQ(m_notify.Client().Connect("127.0.0.1", m_server.Port()), 0);
    ASSERT_EQ(m_notify.Login("0A0B0C0D", nullptr, nullptr, false), 0);
  }

  CoravelDouble m_server;
  CListener m_listener;
  CCoravelNotify m_notify;  // after the double and the listener: it stops first
  std::thread m_sender;
  // Atomic because the sender thread writes it while the test thread reads it.
  std::atomic<int> m_rc{-1};
  std::string m_reply;
};

TEST_F(CoravelNotifyTest, ContinuationLinesComeWithTheAnswer) {
  m_server.On("RDS.RT=Hello", Reply::Lines({"+a", "+b", "OK"}));
  std::string reply;
  std::vector<std::string> lines;
  // 1 means answered; the "+a" and "+b" lines before the final "OK" come back apart from the
  // reply.
  EXPECT_EQ(m_notify.SendCommand("RDS.RT=Hello", &reply, &lines), 1);
  EXPECT_EQ(reply, "OK");
  EXPECT_EQ(lines, (std::vector<std::string>{"+a", "+b"}));
  // The next answer brings only its own continuation lines.
  EXPECT_EQ(m_notify.SendCommand("RDS.PS!", &reply, &lines), 1);
  EXPECT_EQ(reply, "OK");
  // The vector is refilled for each command, not appended to.
  EXPECT_TRUE(lines.empty());
  // The first two lines are the ones sent by Connect and Login in SetUp.
  EXPECT_EQ(m_server.Lines(), (std::vector<std::string>{"FORCEREPLY",
                                                        "LOGIN 0A0B0C0D,_local_user_,"
                                                        "Rk4vTq9sWm2pXe7L",
                                                        "RDS.RT=Hello", "RDS.PS!"}));
}

TEST_F(CoravelNotifyTest, RefusalIsHandedBackAsIs) {
  m_server.On("RDS.PTY=99", Reply::Line("*Bad value"));
  std::string reply;
  // An answer starting with '*' still returns 1; the caller has to inspect the reply itself.
  EXPECT_EQ(m_notify.SendCommand("RDS.PTY=99", &reply), 1);
  EXPECT_EQ(reply, "*Bad value");
  EXPECT_EQ(m_notify.SendCommand("RDS.PTY=9"), 1);  // no out-parameters
}

TEST_F(CoravelNotifyTest, NotificationDuringAWaitGoesToTheListener) {
  SendHeld("RDS.PS=NEWS");
  // Pushed while the sender waits, so the reader must route the '!' line to the listener rather
  // than to the waiter.
  ASSERT_TRUE(m_server.Push("!RDS.PS=NEWS"));
  ASSERT_TRUE(m_listener.WaitFor(1));
  EXPECT_EQ(m_rc.load(), -1);  // still waiting for the plain answer
  m_server.Release();
  EXPECT_EQ(JoinSender(), 1);
  EXPECT_EQ(m_reply, "OK");
  EXPECT_EQ(m_listener.Lines(), (std::vector<std::string>{"!RDS.PS=NEWS"}));
}

TEST(CoravelNotify, NotificationsWithoutListenerAreDropped) {
  CoravelDouble server;
  CCoravelNotify notify;
  ASSERT_EQ(notify.Client().Connect("127.0.0.1", server.Port()), 0);
  // No listener was given to the constructor, so the pushed line has nowhere to go, yet K=1 must
  // still get its own answer.
  ASSERT_EQ(notify.Login(nullptr, nullptr, nullptr, false), 0);
  ASSERT_EQ(notify.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  ASSERT_TRUE(server.Push("!LOGOUT"));
  std::string reply;
  EXPECT_EQ(notify.SendCommand("K=1", &reply), 1);
  EXPECT_EQ(reply, "OK");
}

TEST(CoravelNotify, CommandWhileNotLoggedInReturnsZeroSilently) {
  CoravelDouble server;
  CCoravelNotify notify;
  ASSERT_EQ(notify.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  LogResetFoldState();
  CLogCapture log;
  EXPECT_EQ(notify.SendCommand("K=1"), 0);  // not connected
  ASSERT_EQ(notify.Client().Connect("127.0.0.1", server.Port()), 0);
  std::string reply = "untouched";
  EXPECT_EQ(notify.SendCommand("K=1", &reply), 0);  // connected, not logged in
  EXPECT_EQ(reply, "untouched");
  // Neither failure writes a log line.
  EXPECT_EQ(log.Text(), "");
  ASSERT_TRUE(server.WaitForLines(1));
  // Only FORCEREPLY from Connect reached the server; neither K=1 was sent.
  EXPECT_EQ(server.Lines(), (std::vector<std::string>{"FORCEREPLY"}));
}

TEST_F(CoravelNotifyTest, SilentServerCostsOneWaitAndTheLink) {
  // A 200 ms wait keeps the test short; one time-out must both log and drop the login and the
  // connection.
  m_notify.SetReplyWaitMs(200);
  m_server.On("K=1", Reply::Silence());
  LogResetFoldState();
  CLogCapture log;
  EXPECT_EQ(m_notify.SendCommand("K=1"), 0);
  EXPECT_TRUE(log.Contains("Timeout on Wait for Cmd K=1")) << log.Text();
  EXPECT_TRUE(log.Contains("Control server link closed: command not answered")) << log.Text();
  EXPECT_FALSE(m_notify.IsLoggedIn());
  EXPECT_FALSE(m_notify.Client().IsConnected());
  EXPECT_TRUE(m_server.WaitForClosed());
  // Later commands fail at once: nothing is sent and nothing is waited for.
  EXPECT_EQ(m_notify.SendCommand("K=2"), 0);
  // A count of 1 shows that K=2 neither waited nor timed out.
  EXPECT_EQ(log.Count("Timeout on Wait for Cmd"), 1u) << log.Text();
  const std::vector<std::string> lines = m_server.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "K=2"), 0);
}

// The wait for an answer lasts its whole time: the time left is never cut to whole
// milliseconds downwards, which would end the wait up to a millisecond early.
TEST_F(CoravelNotifyTest, AnUnansweredCommandWaitsItsWholeTime) {
  constexpr uint32_t kWaitMs = 30;
  m_notify.SetReplyWaitMs(kWaitMs);
  m_server.On("K=*", Reply::Silence());
  // Twenty rounds make an early end of the 30 ms wait likely to show; each time-out drops the
  // link, hence Relink.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_notify.SendCommand(("K=" + std::to_string(i)).c_str()), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
    Relink();
  }
}

TEST_F(CoravelNotifyTest, LateAnswerIsNeverTakenForTheNextCommand) {
  m_notify.SetReplyWaitMs(200);
  m_server.On("A=1", Reply::Line("LATE").Held());
  // Returns 0 after its 200 ms; the LATE line released next belongs to the closed connection.
  EXPECT_EQ(m_notify.SendCommand("A=1"), 0);
  m_server.Release();  // too late: the link is gone
  Relink();
  // The next command may wait as long as a busy machine needs: only which line answers it counts.
  m_notify.SetReplyWaitMs(10000);
  std::string reply;
  // Must be "OK"; a reply of "LATE" would mean the old answer was taken.
  EXPECT_EQ(m_notify.SendCommand("B=1", &reply), 1);
  EXPECT_EQ(reply, "OK");
}

// A wait the stop did not end would run out after its 30 s and log its time-out.
TEST_F(CoravelNotifyTest, RequestStopEndsAHeldWaitAtOnce) {
  m_notify.SetReplyWaitMs(30000);
  LogResetFoldState();
  CLogCapture log;
  SendHeld("K=1");
  m_notify.RequestStop();
  // A stopped wait returns 1 with kNoReply as the reply, and logs no time-out.
  EXPECT_EQ(JoinSender(), 1);
  EXPECT_FALSE(log.Contains("Timeout on Wait for Cmd")) << log.Text();
  EXPECT_EQ(m_reply, CCoravelNotify::kNoReply);
  // After RequestStop, StopAndWait returns 0 and the reader no longer runs.
  EXPECT_EQ(m_notify.StopAndWait(), 0u);
  EXPECT_FALSE(m_notify.IsRunning());
  EXPECT_TRUE(m_server.WaitForClosed());
}

TEST_F(CoravelNotifyTest, WakeWaiterHandsBackTheMarkerAndGivesUpTheLink) {
  SendHeld("K=1");
  // Ends only the wait: the reply becomes "*$!/" and the login is dropped, while the reader keeps
  // running.
  m_notify.WakeWaiter();
  EXPECT_EQ(JoinSender(), 1);
  EXPECT_EQ(m_reply, "*$!/");
  EXPECT_FALSE(m_notify.IsLoggedIn());
  EXPECT_TRUE(m_notify.IsRunning());  // only the wait ended
  // The held "OK" released now must not be taken as the answer to K=2.
  m_server.Release();
  Relink();
  std::string reply;
  EXPECT_EQ(m_notify.SendCommand("K=2", &reply), 1);
  EXPECT_EQ(reply, "OK");
}

TEST_F(CoravelNotifyTest, ReaderSurvivesADroppedConnection) {
  // The server closes its side, so the reader's blocked read fails.
  m_server.Drop();
  // The reader's read fails and it closes the link.
  ASSERT_TRUE(WaitUntil([&] { return !m_notify.Client().IsConnected(); }));
  EXPECT_FALSE(m_notify.IsLoggedIn());
  Relink();
  std::string reply;
  EXPECT_EQ(m_notify.SendCommand("K=1", &reply), 1);
  EXPECT_EQ(reply, "OK");
  // Two connections: the one from SetUp and the one from Relink.
  EXPECT_EQ(m_server.ConnectionCount(), 2);
}

TEST_F(CoravelNotifyTest, DisconnectDuringABlockedReadThenConnectAtOnce) {
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    // Disconnect comes from another thread while the reader is blocked in its read; the immediate
    // Relink checks that the reader moves on to the new connection.
    std::thread other([&] { m_notify.Disconnect(); });
    other.join();
    Relink();
    std::string reply;
    ASSERT_EQ(m_notify.SendCommand(("N=" + std::to_string(i)).c_str(), &reply), 1);
    EXPECT_EQ(reply, "OK");
  }
  // 31 = the SetUp connection plus one per round.
  EXPECT_EQ(m_server.ConnectionCount(), 31);
}

// Sends a command from inside its callback, that is, on the reader thread that would have to
// deliver the answer.
class CCommandingListener : public CObject {
 public:
  void OnLine(const std::string& line) {
    // Expected to return 0 at once with a log line, since waiting here would block the only thread
    // that reads answers.
    rc = notify->SendCommand(("ECHO" + line).c_str());
    done = true;
  }
  CCoravelNotify* notify = nullptr;
  std::atomic<int> rc{-1};
  std::atomic<bool> done{false};
};

TEST(CoravelNotify, CommandFromTheReaderThreadIsRefused) {
  CoravelDouble server;
  CCommandingListener listener;
  CCoravelNotify notify(&listener,
                        static_cast<CCoravelNotify::ListenerFn>(&CCommandingListener::OnLine));
  listener.notify = &notify;
  ASSERT_EQ(notify.Client().Connect("127.0.0.1", server.Port()), 0);
  ASSERT_EQ(notify.Login(nullptr, nullptr, nullptr, false), 0);
  ASSERT_EQ(notify.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  LogResetFoldState();
  CLogCapture log;
  ASSERT_TRUE(server.Push("!X=1"));
  ASSERT_TRUE(WaitUntil([&] { return listener.done.load(); }));
  EXPECT_EQ(listener.rc, 0);
  EXPECT_TRUE(log.Contains("Cmd ECHO!X=1 refused: sent from the control-server reader thread"))
      << log.Text();
  // The link is untouched.
  EXPECT_EQ(notify.SendCommand("K=1"), 1);
}

TEST_F(CoravelNotifyTest, LineFeedInsideACommandIsRefused) {
  LogResetFoldState();
  CLogCapture log;
  // Refused before sending, with 0 returned; the link stays usable.
  EXPECT_EQ(m_notify.SendCommand("RDS.RT=ONE\nTWO"), 0);
  EXPECT_TRUE(log.Contains("Error Write Cmd RDS.RT=ONE\nTWO: line feed inside the command"))
      << log.Text();
  std::string reply;
  EXPECT_EQ(m_notify.SendCommand("RDS.RT=ONE\n", &reply), 1);  // a final one is the line end
  EXPECT_EQ(reply, "OK");
  // The final line feed is removed before sending.
  EXPECT_EQ(m_server.Lines().back(), "RDS.RT=ONE");
}

TEST_F(CoravelNotifyTest, ManySendersOneAtATime) {
  constexpr int kThreads = 4;
  constexpr int kCommands = 50;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own "OK<t>" reply, so an answer delivered to the wrong sender fails its
    // check.
    m_server.On("T" + std::to_string(t) + "=*", Reply::Lines({"+t", "OK" + std::to_string(t)}));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kCommands; ++i) {
        std::string reply;
        std::vector<std::string> lines;
        const std::string command = "T" + std::to_string(t) + "=" + std::to_string(i);
        EXPECT_EQ(m_notify.SendCommand(command.c_str(), &reply, &lines), 1);
        EXPECT_EQ(reply, "OK" + std::to_string(t));
        EXPECT_EQ(lines, (std::vector<std::string>{"+t"}));
      }
    });
  }
  // Notifications are interleaved with the answers for the four senders.
  for (int i = 0; i < 20; ++i) m_server.Push("!N=" + std::to_string(i));
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(m_listener.WaitFor(20));
  // 2 for FORCEREPLY and LOGIN, plus 4 × 50 commands.
  EXPECT_EQ(m_server.Lines().size(), 2u + kThreads * kCommands);
}

TEST(CoravelNotify, StopWithoutStartAndDestructorWhileRunning) {
  CCoravelNotify idle;
  // StopAndWait on an object that was never started returns 0.
  EXPECT_EQ(idle.StopAndWait(), 0u);
  CoravelDouble server;
  auto notify = std::make_unique<CCoravelNotify>();
  ASSERT_EQ(notify->Client().Connect("127.0.0.1", server.Port()), 0);
  ASSERT_EQ(notify->Login("0A0B0C0D", nullptr, nullptr, false), 0);
  ASSERT_EQ(notify->Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  // Waits until the reader is running, so the reset below meets a live, blocked reader.
  ASSERT_TRUE(WaitUntil([&] { return notify->IsRunning(); }));
  notify.reset();  // stops the reader blocked in its read
  EXPECT_TRUE(server.WaitForClosed());
}

}  // namespace
