// The local record channel the pipe server is built on, at the interface both systems share:
// one server per name, records kept whole, and the end seen by the peer.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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

}  // namespace
