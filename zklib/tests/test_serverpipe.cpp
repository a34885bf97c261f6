#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Message.h"
#include "zklib/ServerPipe.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformLocalSocket.h"
#include "testsupport/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZORVIK_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVIK_LSAN 1
#endif
#endif
#ifdef ZORVIK_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
constexpr int kWaitMs = 10000;  // deadline for things that happen at once

Bytes BytesOf(const CBufferBase<unsigned char>& b) { return Bytes(b.begin(), b.end()); }

CBufferBase<unsigned char> BufferOf(const Bytes& b) {
  CBufferBase<unsigned char> out;
  out.Append(b.data(), static_cast<int>(b.size()));
  return out;
}

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

// The owner of the pipe in these tests: records what the callbacks see and answers the stop
// with the closing message the server sends.
class Owner {
 public:
  explicit Owner(CServerPipe& pipe) {
    pipe.NewConnectionCb.Set(this, &Owner::OnNew);
    pipe.DroppedConnectionCb.Set(this, &Owner::OnDropped);
    pipe.StoppingCb.Set(this, &Owner::OnStopping);
  }
  ~Owner() {
    for (auto* c : m_connections) c->Release();
  }

  void OnNew(CServerPipeConnection* c) {
    c->DataCb.Set(this, &Owner::OnData);
    if (m_configure) m_configure(c);
    c->AddRef();
    std::lock_guard<std::mutex> g(m_lock);
    m_connections.push_back(c);
    m_cv.notify_all();
  }
  void OnData(CServerPipeConnection*, const CBufferBase<unsigned char>& bytes) {
    std::lock_guard<std::mutex> g(m_lock);
    m_messages.push_back(BytesOf(bytes));
    m_cv.notify_all();
  }
  void OnDropped(CServerPipeConnection*) {
    std::lock_guard<std::mutex> g(m_lock);
    ++m_dropped;
    m_cv.notify_all();
  }
  void OnStopping(CServerPipeConnection* c) {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopResults.push_back(c->SetMessage(CMessageClient(19)));
  }

  bool WaitFor(const std::function<bool()>& condition, int ms = kWaitMs) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), condition);
  }
  CServerPipeConnection* WaitConnection(size_t index = 0) {
    if (!WaitFor([&] { return m_connections.size() > index; })) return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    return m_connections[index];
  }

  std::function<void(CServerPipeConnection*)> m_configure;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<CServerPipeConnection*> m_connections;
  std::vector<Bytes> m_messages;
  std::vector<bool> m_stopResults;
  int m_dropped = 0;
};

class ServerPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("ZORVIK_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZORVIK_RUNTIME_DIR");
  }
  // Starts a pipe with an owner and waits until it accepts clients.
  void StartPipe() {
    m_pipe = std::make_unique<CServerPipe>("zorvik", "zorvikvornrds", "socket");
    m_owner = std::make_unique<Owner>(*m_pipe);
    ASSERT_EQ(m_pipe->Start(CThread::ePRIO_NORMAL), 0);
    ASSERT_TRUE(ConnectSoon(m_client));
  }
  bool ConnectSoon(CPipeClient& client) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (client.Connect("zorvik", "zorvikvornrds", "socket")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void StopPipe() {
    m_pipe->RequestStop();
    m_pipe.reset();
    m_owner.reset();
  }

  zktest::CTempFolder m_folder{"zsp"};
  const fs::path& m_dir = m_folder.Path();
  std::unique_ptr<CServerPipe> m_pipe;
  std::unique_ptr<Owner> m_owner;
  CPipeClient m_client;
};

TEST_F(ServerPipeTest, SocketLivesInTheRunTimeFolderWithGroupAccess) {
  StartPipe();
  fs::path socket = m_dir / "zorvikvornrds" / "socket";
  EXPECT_EQ(m_pipe->GetPath(), socket.string());
  ASSERT_TRUE(fs::is_socket(socket));
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write);
  StopPipe();
  EXPECT_FALSE(fs::exists(socket));  // removed with the server
}

TEST_F(ServerPipeTest, EmptyMessageReachesDataCallback) {
  StartPipe();
  const unsigned char zero[4] = {0, 0, 0, 0};
  ASSERT_TRUE(m_client.SendRecord(zero, 4));
  ASSERT_TRUE(m_owner->WaitFor([&] { return m_owner->m_messages.size() == 1; }));
  EXPECT_TRUE(m_owner->m_messages[0].empty());
  StopPipe();
}

TEST_F(ServerPipeTest, LongMessageBothWaysInPiecesOf1024) {
  StartPipe();
  const Bytes body = Pattern(3000);
  ASSERT_TRUE(m_client.SendMessage(BufferOf(body)));
  ASSERT_TRUE(m_owner->WaitFor([&] { return m_owner->m_messages.size() == 1; }));
  EXPECT_EQ(m_owner->m_messages[0], body);

  CServerPipeConnection* connection = m_owner->WaitConnection();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->SetMessage(BufferOf(body)));
  // As records: the length alone, then 1024, 1024 and 952 bytes.
  unsigned char record[4096];
  ASSERT_EQ(m_client.ReadRecord(record, sizeof record, kWaitMs), 4);
  EXPECT_EQ(Bytes(record, record + 4), (Bytes{0xB8, 0x0B, 0x00, 0x00}));
  Bytes received;
  for (long expected : {1024L, 1024L, 952L}) {
    long n = m_client.ReadRecord(record, sizeof record, kWaitMs);
    ASSERT_EQ(n, expected);
    received.insert(received.end(), record, record + n);
  }
  EXPECT_EQ(received, body);

  // And the framed reader puts them together.
  ASSERT_TRUE(connection->SetMessage(BufferOf(Bytes{})));
  ASSERT_TRUE(connection->SetMessage(BufferOf(body)));
  CBufferBase<unsigned char> whole;
  ASSERT_EQ(m_client.ReadMessage(whole, kWaitMs), 1);
  EXPECT_EQ(whole.GetCount(), 0u);
  ASSERT_EQ(m_client.ReadMessage(whole, kWaitMs), 1);
  EXPECT_EQ(BytesOf(whole), body);
  StopPipe();
}

TEST_F(ServerPipeTest, BadFramingEndsTheConnection) {
  struct Case {
    const char* what;
    Bytes first;
    const char* log;
  } cases[] = {
      {"five-byte first record", {1, 0, 0, 0, 0}, "failed read data size"},
      {"three-byte first record", {1, 0, 0}, "failed read data size"},
      {"length over 16 KiB", {0x01, 0x40, 0x00, 0x00}, "refused"},
  };
  StartPipe();
  int dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CLogCapture capture;
    LogResetFoldState();
    CPipeClient client;
    ASSERT_TRUE(client.Connect("zorvik", "zorvikvornrds", "socket"));
    ASSERT_TRUE(client.SendRecord(c.first.data(), static_cast<uint32_t>(c.first.size())));
    unsigned char record[16];
    EXPECT_EQ(client.ReadRecord(record, sizeof record, kWaitMs), 0);  // the server hung up
    EXPECT_TRUE(capture.WaitFor(c.log, kWaitMs));
    // Reaped at once, not after the reaper's period.
    ++dropped;
    EXPECT_TRUE(m_owner->WaitFor([&] { return m_owner->m_dropped >= dropped; }, 3000));
  }
  EXPECT_TRUE(m_owner->m_messages.empty());

  // 16 KiB itself is accepted.
  CPipeClient client;
  ASSERT_TRUE(client.Connect("zorvik", "zorvikvornrds", "socket"));
  ASSERT_TRUE(client.SendMessage(BufferOf(Pattern(16384))));
  EXPECT_TRUE(m_owner->WaitFor([&] { return m_owner->m_messages.size() == 1; }));
  StopPipe();
}

TEST_F(ServerPipeTest, ClientThatStallsAfterTheLengthIsGivenUp) {
  StartPipe();
  CServerPipeConnection* connection = m_owner->WaitConnection();
  ASSERT_NE(connection, nullptr);
  connection->SetBodyTimeoutMs(50);
  CLogCapture capture;
  const unsigned char length[4] = {10, 0, 0, 0};
  ASSERT_TRUE(m_client.SendRecord(length, 4));
  ASSERT_TRUE(m_client.SendRecord(length, 3));
  unsigned char record[16];
  EXPECT_EQ(m_client.ReadRecord(record, sizeof record, kWaitMs), 0);
  EXPECT_TRUE(capture.WaitFor("CServerPipeConnection::ReadFile failed", kWaitMs));
  StopPipe();
}

TEST_F(ServerPipeTest, StopWithClientSendsClosingMessageThenEnds) {
  StartPipe();
  CPipeClient stalled;  // sent a length and nothing more: must not hold up the stop
  ASSERT_TRUE(ConnectSoon(stalled));
  ASSERT_NE(m_owner->WaitConnection(1), nullptr);
  m_owner->m_connections[1]->SetBodyTimeoutMs(600000);
  const unsigned char length[4] = {10, 0, 0, 0};
  ASSERT_TRUE(stalled.SendRecord(length, 4));

  m_pipe->RequestStop();
  CBufferBase<unsigned char> message;
  ASSERT_EQ(m_client.ReadMessage(message, kWaitMs), 1);
  EXPECT_EQ(BytesOf(message), (Bytes{0x5A, 0x13}));
  EXPECT_EQ(m_client.ReadMessage(message, kWaitMs), 0);  // then the end
  ASSERT_EQ(stalled.ReadMessage(message, kWaitMs), 1);
  EXPECT_EQ(BytesOf(message), (Bytes{0x5A, 0x13}));
  m_pipe.reset();
  EXPECT_EQ(m_owner->m_stopResults, (std::vector<bool>{true, true}));
  m_owner.reset();
}

TEST_F(ServerPipeTest, LastMessageAtStopDoesNotWaitForAClientThatDoesNotRead) {
  StartPipe();
  CServerPipeConnection* connection = m_owner->WaitConnection();
  ASSERT_NE(connection, nullptr);
  // Fill the client's queue: the client never reads.
  connection->SetWriteTimeoutMs(0);
  CBufferBase<unsigned char> chunk = BufferOf(Pattern(1000));
  int sent = 0;
  while (sent < 100000 && connection->SetMessage(chunk)) ++sent;
  ASSERT_LT(sent, 100000);
  // A stop must not wait for room, however long the write time-out.
  connection->SetWriteTimeoutMs(600000);
  const auto start = std::chrono::steady_clock::now();
  m_pipe->RequestStop();
  m_pipe.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
  // No closing message reaches the client. The write that found the queue full ended the
  // connection, so the reaper may have removed it before the stop: then the stopping callback
  // has nobody to write to; otherwise its write fails at once.
  EXPECT_LE(m_owner->m_stopResults.size(), 1u);
  for (bool delivered : m_owner->m_stopResults) EXPECT_FALSE(delivered);
  m_owner.reset();
}

TEST_F(ServerPipeTest, StopWithoutClientsEndsQuietly) {
  m_pipe = std::make_unique<CServerPipe>("zorvik", "zorvikvornrds", "socket");
  ASSERT_EQ(m_pipe->Start(CThread::ePRIO_NORMAL), 0);
  CPipeClient probe;
  ASSERT_TRUE(ConnectSoon(probe));  // the server is waiting for clients
  probe.Close();
  CLogCapture capture;
  m_pipe->RequestStop();
  m_pipe.reset();
  EXPECT_FALSE(capture.Contains("CServerPipe"));
}

TEST_F(ServerPipeTest, DropAndRemoveConnections) {
  StartPipe();
  CServerPipeConnection* connection = m_owner->WaitConnection();
  ASSERT_NE(connection, nullptr);
  auto* list = m_pipe->GetConnectionList();
  EXPECT_TRUE(list->Contains(connection));
  EXPECT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->GetAt(0), connection);
  EXPECT_EQ(list->GetAt(1), nullptr);

  m_pipe->DropConnection(connection);
  m_pipe->DropConnection(connection);  // the second time is nothing
  EXPECT_EQ(m_owner->m_dropped, 1);
  EXPECT_FALSE(list->Contains(connection));

  CPipeClient second;
  ASSERT_TRUE(ConnectSoon(second));
  CServerPipeConnection* other = m_owner->WaitConnection(1);
  ASSERT_NE(other, nullptr);
  m_pipe->RemoveConnection(other);  // stopped and joined, without the dropped callback
  EXPECT_FALSE(other->IsRunning());
  EXPECT_EQ(m_owner->m_dropped, 1);
  m_pipe->RemoveConnection(other);
  m_pipe->RemoveConnection(nullptr);
  CBufferBase<unsigned char> message;
  EXPECT_EQ(second.ReadMessage(message, kWaitMs), 0);
  StopPipe();
}

TEST_F(ServerPipeTest, ClientThatLeavesAtOnceIsReapedAtOnce) {
  StartPipe();
  ASSERT_NE(m_owner->WaitConnection(), nullptr);
  m_client.Close();
  EXPECT_TRUE(m_owner->WaitFor([&] { return m_owner->m_dropped == 1; }, 3000));
  EXPECT_EQ(m_pipe->GetConnectionList()->GetCount(), 0);
  StopPipe();
}

TEST_F(ServerPipeTest, StaleSocketIsReplacedButALiveServerIsNot) {
  {
    // A socket file left by a server that is gone.
    zkplat::lsock::Listener gone;
    ASSERT_TRUE(zkplat::lsock::Listen((m_dir / "zorvikvornrds" / "socket").string(), 0600, &gone));
    zkplat::lsock::Close(gone.fd);
    ASSERT_TRUE(fs::is_socket(m_dir / "zorvikvornrds" / "socket"));
  }
  StartPipe();
  CLogCapture capture;
  CServerPipe second("zorvik", "zorvikvornrds", "socket");
  ASSERT_EQ(second.Start(CThread::ePRIO_NORMAL), 0);
  EXPECT_TRUE(capture.WaitFor("CServerPipe::WaitForClient CreateNamedPipe failed", kWaitMs));
  second.RequestStop();
  second.Wait();
  // The first server still serves.
  ASSERT_TRUE(m_client.SendMessage(BufferOf(Bytes{1, 2})));
  EXPECT_TRUE(m_owner->WaitFor([&] { return m_owner->m_messages.size() == 1; }));
  StopPipe();
}

TEST_F(ServerPipeTest, ConnectionFactoryAndMissingNames) {
  m_pipe = std::make_unique<CServerPipe>("zorvik", "zorvikvornrds", "socket");
  m_owner = std::make_unique<Owner>(*m_pipe);
  int made = 0;
  m_pipe->CreateConnectionCb.Set([&](PipeInstance* instance) -> CServerPipeConnection* {
    if (++made == 1) return nullptr;  // refused: the client is hung up on
    return new CServerPipeConnection(instance);
  });
  ASSERT_EQ(m_pipe->Start(CThread::ePRIO_NORMAL), 0);
  CPipeClient refused;
  ASSERT_TRUE(ConnectSoon(refused));
  CBufferBase<unsigned char> message;
  EXPECT_EQ(refused.ReadMessage(message, kWaitMs), 0);
  CPipeClient accepted;
  ASSERT_TRUE(accepted.Connect("zorvik", "zorvikvornrds", "socket"));
  EXPECT_NE(m_owner->WaitConnection(), nullptr);
  StopPipe();

  CLogCapture capture;
  CServerPipe unnamed("zorvik", nullptr, "socket");
  ASSERT_EQ(unnamed.Start(CThread::ePRIO_NORMAL), 0);
  EXPECT_EQ(unnamed.WaitForExit(), static_cast<uint32_t>(-1));
  EXPECT_TRUE(capture.Contains("CServerPipe No pipe name"));
}

// An owner that holds connections as the program's server does: the data and dropped
// callbacks queue the connection with a reference of their own, and a worker handles the queue
// later, when the list may have let go of the connection already. A message "D" asks for the
// connection to be dropped.
class QueueingOwner {
 public:
  explicit QueueingOwner(CServerPipe& pipe) : m_pipe(pipe) {
    pipe.NewConnectionCb.Set(this, &QueueingOwner::OnNew);
    pipe.DroppedConnectionCb.Set(this, &QueueingOwner::OnDropped);
    m_worker = std::thread([this] { Work(); });
  }
  ~QueueingOwner() {
    StopWorker();
    ReleaseQueued();
  }
  // The worker handles no more; what is still queued stays until ReleaseQueued.
  void StopWorker() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_cv.notify_all();
    if (m_worker.joinable()) m_worker.join();
  }
  void ReleaseQueued() {
    std::deque<Entry> left;
    {
      std::lock_guard<std::mutex> g(m_lock);
      left.swap(m_queue);
    }
    for (Entry& e : left) e.connection->Release();
  }

 private:
  struct Entry {
    CServerPipeConnection* connection;
    bool closed;
    Bytes data;
  };
  void OnNew(CServerPipeConnection* c) { c->DataCb.Set(this, &QueueingOwner::OnData); }
  void OnData(CServerPipeConnection* c, const CBufferBase<unsigned char>& bytes) {
    Queue(Entry{c, false, BytesOf(bytes)});
  }
  void OnDropped(CServerPipeConnection* c) { Queue(Entry{c, true, {}}); }
  void Queue(Entry e) {
    e.connection->AddRef();
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_queue.push_back(std::move(e));
    }
    m_cv.notify_all();
  }
  void Work() {
    for (;;) {
      Entry e;
      {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait(g, [&] { return m_stop || !m_queue.empty(); });
        if (m_stop) return;
        e = std::move(m_queue.front());
        m_queue.pop_front();
      }
      if (e.closed)
        m_pipe.RemoveConnection(e.connection);
      else if (e.data == Bytes{'D'})
        m_pipe.DropConnection(e.connection);
      else
        (void)e.connection->SetMessage(BufferOf(e.data));
      e.connection->Release();
    }
  }

  CServerPipe& m_pipe;
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Entry> m_queue;
  bool m_stop = false;
  std::thread m_worker;
};

// Clients that leave at once, that are answered, that are dropped on their own request and
// that are still connected at the stop: every connection is freed by its last holder, also
// one that only the owner's queue holds after the list has let go.
TEST_F(ServerPipeTest, EveryConnectionIsFreedByItsLastHolder) {
  const uint32_t before = CServerPipeConnection::GetLiveCount();
  auto pipe = std::make_unique<CServerPipe>("zorvik", "zorvikvornrds", "socket");
  auto owner = std::make_unique<QueueingOwner>(*pipe);
  ASSERT_EQ(pipe->Start(CThread::ePRIO_NORMAL), 0);
  for (int round = 0; round < 30; ++round) {
    CPipeClient client;
    ASSERT_TRUE(ConnectSoon(client));
    CBufferBase<unsigned char> answer;
    switch (round % 3) {
      case 0:
        break;  // gone at once
      case 1:
        ASSERT_TRUE(client.SendMessage(BufferOf({'h', 'i'})));
        EXPECT_EQ(client.ReadMessage(answer, kWaitMs), 1);
        break;
      case 2:
        ASSERT_TRUE(client.SendMessage(BufferOf({'D'})));
        EXPECT_EQ(client.ReadMessage(answer, kWaitMs), 0);
        break;
    }
  }
  // Each client is gone: the owner lets go of the last of them on its own.
  EXPECT_TRUE(zktest::WaitUntil(
      [&] { return CServerPipeConnection::GetLiveCount() == before; }, kWaitMs));

  // Stopped while connected.
  std::vector<std::unique_ptr<CPipeClient>> staying;
  for (int i = 0; i < 3; ++i) {
    staying.push_back(std::make_unique<CPipeClient>());
    ASSERT_TRUE(ConnectSoon(*staying.back()));
  }
  EXPECT_TRUE(zktest::WaitUntil(
      [&] { return CServerPipeConnection::GetLiveCount() == before + 3; }, kWaitMs));
  // The order of the program's server: the owner stops handling, then the pipe stops and goes,
  // then the owner lets go of what was queued meanwhile.
  owner->StopWorker();
  owner->ReleaseQueued();
  pipe->RequestStop();
  pipe.reset();
  owner.reset();
  EXPECT_EQ(CServerPipeConnection::GetLiveCount(), before);
#ifdef ZORVIK_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
