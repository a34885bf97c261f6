// The local record channel the pipe server is built on, at the interface both systems share:
// one server per name, records kept whole, and the end seen by the peer.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformLocalSocket.h"

namespace {

constexpr int kWaitMs = 10000;

class LocalSocketTest : public testing::Test {
 protected:
  std::string Path() const { return (m_folder.Path() / "zorvikvornrds" / "socket").string(); }
  zktest::CTempFolder m_folder{"zls"};
};

// Waits for a client and takes it.
int AcceptOne(int listenFd) {
  const int fds[1] = {listenFd};
  if (zkplat::lsock::WaitAny(fds, nullptr, 1, kWaitMs) != 0) return -1;
  return zkplat::lsock::Accept(listenFd);
}

long ReceiveWaiting(int fd, void* data, size_t capacity, bool* truncated) {
  const int fds[1] = {fd};
  if (zkplat::lsock::WaitAny(fds, nullptr, 1, kWaitMs) != 0) return -1;
  return zkplat::lsock::Receive(fd, data, capacity, truncated);
}

TEST_F(LocalSocketTest, NameServedByALiveServerIsNotTakenOver) {
  zkplat::lsock::Listener first;
  ASSERT_TRUE(zkplat::lsock::Listen(Path(), 0660, &first));
  zkplat::lsock::Listener second;
  EXPECT_FALSE(zkplat::lsock::Listen(Path(), 0660, &second));
  EXPECT_EQ(zkplat::LastError(), EADDRINUSE);

  // Once the first one is gone the name can be served again.
  zkplat::lsock::CloseListener(&first);
  ASSERT_TRUE(zkplat::lsock::Listen(Path(), 0660, &second));
  zkplat::lsock::CloseListener(&second);
}

TEST_F(LocalSocketTest, RecordsStayWholeAndTheEndFollowsTheLastOne) {
  zkplat::lsock::Listener listener;
  ASSERT_TRUE(zkplat::lsock::Listen(Path(), 0660, &listener));
  const int client = zkplat::lsock::Connect(Path());
  ASSERT_GE(client, 0);
  const int server = AcceptOne(listener.fd);
  ASSERT_GE(server, 0);

  const std::string records[] = {"one", std::string(3000, 'x'), "three"};
  for (const std::string& r : records)
    ASSERT_EQ(zkplat::lsock::Send(client, r.data(), r.size(), true, nullptr),
              static_cast<long>(r.size()));
  char buffer[4096];
  bool truncated = false;
  for (const std::string& r : records) {
    const long n = ReceiveWaiting(server, buffer, sizeof buffer, &truncated);
    ASSERT_EQ(n, static_cast<long>(r.size()));
    EXPECT_FALSE(truncated);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), r);
  }

  // A record longer than the buffer comes cut and says so; its rest is gone.
  ASSERT_EQ(zkplat::lsock::Send(client, records[1].data(), records[1].size(), true, nullptr),
            static_cast<long>(records[1].size()));
  ASSERT_EQ(zkplat::lsock::Send(client, "after", 5, true, nullptr), 5);
  EXPECT_EQ(ReceiveWaiting(server, buffer, 100, &truncated), 100);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(ReceiveWaiting(server, buffer, sizeof buffer, &truncated), 5);
  EXPECT_EQ(std::string(buffer, 5), "after");

  // What the server sent before it shut its end is read before the end.
  ASSERT_EQ(zkplat::lsock::Send(server, "bye", 3, true, nullptr), 3);
  zkplat::lsock::Shutdown(server);
  EXPECT_EQ(ReceiveWaiting(client, buffer, sizeof buffer, &truncated), 3);
  EXPECT_EQ(ReceiveWaiting(client, buffer, sizeof buffer, &truncated), 0);

  zkplat::lsock::Close(server);
  zkplat::lsock::Close(client);
  zkplat::lsock::CloseListener(&listener);
}

// Clients that connect and leave at once, several at a time, never take the name away while
// the server listens: a client that connects meanwhile may wait for its turn, but is never
// refused. The server takes each client and lets it go at once, so that nothing but the
// listener keeps the name (on Windows: its waiting pipe instance is often the only one). Each
// try is counted; a refusal is a fault however rarely it comes.
TEST_F(LocalSocketTest, ClientIsNeverRefusedWhileOthersComeAndLeaveAtOnce) {
  constexpr int kLeavers = 3;
  constexpr int kLeaverRounds = 300;
  constexpr int kLeastTries = 200;
  zkplat::lsock::Listener listener;
  ASSERT_TRUE(zkplat::lsock::Listen(Path(), 0660, &listener));
  const int stop = zkplat::lsock::EventCreate();
  ASSERT_GE(stop, 0);
  std::atomic<int> acceptFailures{0};
  std::thread server([&] {
    const int fds[2] = {listener.fd, stop};
    for (;;) {
      const int r = zkplat::lsock::WaitAny(fds, nullptr, 2, -1);
      if (r == 1) break;
      if (r != 0) ++acceptFailures;  // and tries all the same, so no client waits for ever
      const int fd = zkplat::lsock::Accept(listener.fd);
      if (fd >= 0) {
        zkplat::lsock::Close(fd);
        continue;
      }
      // A client gone before it was taken, or nobody after all: the server waits again.
      const int e = zkplat::LastError();
      if (e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED) ++acceptFailures;
    }
  });

  std::atomic<int> leaversDone{0};
  std::vector<std::thread> leavers;
  for (int i = 0; i < kLeavers; ++i) {
    leavers.emplace_back([&] {
      for (int round = 0; round < kLeaverRounds; ++round) {
        // Busy (every instance taken) is no fault here: such a client simply goes again.
        const int fd = zkplat::lsock::Connect(Path());
        if (fd >= 0) zkplat::lsock::Close(fd);
      }
      ++leaversDone;
    });
  }
  int tries = 0;
  int connected = 0;
  int refused = 0;
  std::map<int, int> otherFailures;  // error -> count
  while (tries < kLeastTries || leaversDone.load() < kLeavers) {
    ++tries;
    const int fd = zkplat::lsock::Connect(Path());
    if (fd >= 0) {
      ++connected;
      zkplat::lsock::Close(fd);
      continue;
    }
    const int e = zkplat::LastError();
    if (e == ECONNREFUSED || e == ENOENT)
      ++refused;
    else
      ++otherFailures[e];
  }
  for (auto& t : leavers) t.join();
  std::string others;
  for (const auto& [e, n] : otherFailures)
    others += " " + zkplat::ErrorText(e) + " x" + std::to_string(n);
  EXPECT_EQ(refused, 0) << "of " << tries << " tries; other failures:" << others;
  EXPECT_GT(connected, 0) << "of " << tries << " tries; other failures:" << others;

  // The server still takes clients.
  const int last = zkplat::lsock::Connect(Path());
  EXPECT_GE(last, 0);
  if (last >= 0) zkplat::lsock::Close(last);
  EXPECT_TRUE(zkplat::lsock::EventSet(stop));
  server.join();
  EXPECT_EQ(acceptFailures.load(), 0);
  zkplat::lsock::EventClose(stop);
  zkplat::lsock::CloseListener(&listener);
}

}  // namespace
