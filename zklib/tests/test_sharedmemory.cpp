/*
 * Checks CSharedMemoryBuffer and CMutexNamed across real processes. A test creates a named block,
 * forks a Child that opens the same name, and the two sides take turns through one-byte pipe
 * messages while asserting on data, lock results and captured log text. SharedMemoryTest remembers
 * every name handed out by Name, so TearDown can unlink both the block and its companion mutex
 * object. A child's exit code carries its verdict back: 0 passes, small numbers name the failed
 * check, and Join turns a hang into -2.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/MutexNamed.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformShm.h"

namespace {

using Shm = CSharedMemoryBuffer;
// Upper bound for every wait on a child, both for a byte on a pipe and for its exit; a child that
// misses it counts as hung.
constexpr int kChildWaitMs = 10000;

// Every test gets its own object prefix, so parallel runs never meet; objects left behind by a
// failing test are removed at its end.
class SharedMemoryTest : public testing::Test {
 protected:
  // The counter is static, so it keeps counting across the tests of one process; the third test in
  // process 4242 gets the prefix ZTEST_4242_3_.
  void SetUp() override {
    static int counter = 0;
    m_prefix = "ZTEST_" + std::to_string(zkplat::CurrentProcessId()) + "_" +
               std::to_string(++counter) + "_";
    // The last argument 1 overwrites any prefix the previous test left in the environment.
    setenv("ZORVIK_SHM_PREFIX", m_prefix.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& n : m_names) {
      zkplat::shm::Unlink(zkplat::shm::ObjectName(n));
      // The mutex is a separate object named after the block with _MUTEX appended, as the first
      // test checks, so it is removed by that name too.
      zkplat::shm::Unlink(zkplat::shm::ObjectName(n + "_MUTEX"));
    }
    // Unset so no later test runs with this test's prefix.
    unsetenv("ZORVIK_SHM_PREFIX");
  }
  // The name is recorded before it is handed out, so TearDown knows what to unlink.
  const char* Name(const std::string& n) {
    m_names.push_back(n);
    return m_names.back().c_str();
  }
  static bool Exists(const std::string& name) {
    // Opens by the prefixed name only to test presence: a negative descriptor means no such
    // object, and a descriptor that was obtained is closed at once so the check holds nothing
    // open.
    int fd = zkplat::shm::Open(zkplat::shm::ObjectName(name), false, false, false, nullptr);
    if (fd < 0) return false;
    zkplat::shm::Close(fd);
    return true;
  }
  static int64_t SizeOf(const std::string& name) {
    int fd = zkplat::shm::Open(zkplat::shm::ObjectName(name), false, false, false, nullptr);
    // -1 for a missing object keeps it apart from every real size, including 0.
    if (fd < 0) return -1;
    int64_t size = zkplat::shm::Size(fd);
    zkplat::shm::Close(fd);
    return size;
  }

  std::string m_prefix;
  std::vector<std::string> m_names;
};

// A forked child that runs `body` and exits with its result; the pipes let it and the parent
// take turns.
struct Child {
  // -1 marks no child; Join resets it after waiting so the destructor does not kill a second time.
  int pid = -1;
  // Each pair is a pipe with the read end at index 0 and the write end at index 1, as Hear and
  // Tell use them; toChild carries bytes from parent to child and toParent the reverse.
  int toChild[2] = {-1, -1};
  int toParent[2] = {-1, -1};

  template <typename F>
  bool Start(F body) {
    // Both pipes exist before the fork, so parent and child share them.
    if (!zkplat::proc::MakePipe(toChild) || !zkplat::proc::MakePipe(toParent)) return false;
    pid = zkplat::proc::Fork();
    // In the child Fork returned 0; body runs with this object, and its result is handed to
    // ExitNow as the exit code that the parent's Join reads.
    if (pid == 0) zkplat::proc::ExitNow(body(*this));
    // True only in the parent, and only when the fork gave a real child id; a failed fork leaves
    // pid negative, so the destructor kills nothing.
    return pid > 0;
  }
  // Child side.
  // A byte that does not arrive shows as the other side's time-out.
  void Tell() const { (void)zkplat::proc::WriteByte(toParent[1], 1); }
  bool Hear(int timeoutMs = kChildWaitMs) const {
    unsigned char b;
    // Succeeds only when exactly one byte arrived; a time-out or a closed pipe both give false.
    return zkplat::proc::ReadByte(toChild[0], &b, timeoutMs) == 1;
  }
  // Parent side.
  bool Heard(int timeoutMs = kChildWaitMs) const {
    unsigned char b;
    return zkplat::proc::ReadByte(toParent[0], &b, timeoutMs) == 1;
  }
  void Say() const { (void)zkplat::proc::WriteByte(toChild[1], 1); }
  int Join() {
    int code = -1;
    // A child still running after kChildWaitMs is killed and reaped without limit, and -2 is
    // returned so a hang cannot pass for any of the children's own codes, which are 0 to 4 here.
    if (!zkplat::proc::WaitChild(pid, kChildWaitMs, &code)) {
      zkplat::proc::KillNow(pid);
      zkplat::proc::WaitChild(pid, -1, &code);
      code = -2;
    }
    pid = -1;
    return code;
  }
  ~Child() {
    // A pid still set here was never joined, for instance after a failed ASSERT; it is killed and
    // reaped so no test leaves a process behind.
    if (pid > 0) {
      zkplat::proc::KillNow(pid);
      zkplat::proc::WaitChild(pid, -1, nullptr);
    }
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) zkplat::proc::CloseFile(fd);
  }
};

TEST_F(SharedMemoryTest, BlockCreatedByOneProcessIsSeenByAnother) {
  const char* name = Name("blk");
  Shm block(name, Shm::kRead | Shm::kWrite | Shm::kCreate, 4096);
  ASSERT_TRUE(block.IsOk());
  EXPECT_TRUE(block.IsCreator());
  const char hello[] = "hello from the creator";
  // Element size 1 times a count of 23 (22 characters plus the terminating zero) puts 23 bytes at
  // offset 100; the result is the number of bytes written.
  ASSERT_EQ(block.WriteAt(hello, 1, sizeof hello, 100), static_cast<int32_t>(sizeof hello));

  Child child;
  ASSERT_TRUE(child.Start([&](Child&) {
    Shm peer(name, Shm::kRead | Shm::kWrite | Shm::kOpen, 4096);
    // Each return code names the check that failed: 1 open, 2 short read, 3 wrong bytes, 4 short
    // write.
    if (!peer.IsOk() || peer.IsCreator()) return 1;
    char got[sizeof hello] = {};
    if (peer.ReadAt(got, 1, sizeof got, 100) != static_cast<int32_t>(sizeof got)) return 2;
    if (std::memcmp(got, hello, sizeof hello) != 0) return 3;
    uint32_t answer = 0xC0FFEE;
    // Offset 4092 plus 4 bytes ends exactly at the block's size of 4096, the last legal position.
    if (peer.WriteAt(&answer, 4, 1, 4092) != 4) return 4;
    return 0;  // an opener's close leaves the block in place
  }));
  EXPECT_EQ(child.Join(), 0);

  uint32_t answer = 0;
  EXPECT_EQ(block.ReadAt(&answer, 4, 1, 4092), 4);
  EXPECT_EQ(answer, 0xC0FFEEu);
  EXPECT_TRUE(Exists("blk"));

  // The creator removes the block, and its mutex, when it closes it.
  block.Close();
  EXPECT_FALSE(Exists("blk"));
  EXPECT_FALSE(Exists("blk_MUTEX"));
}

TEST_F(SharedMemoryTest, NamedLockExcludesAcrossProcesses) {
  const char* name = Name("lk");
  Shm block(name, Shm::kRead | Shm::kWrite | Shm::kCreate, 64);
  ASSERT_TRUE(block.IsOk());

  Child child;
  ASSERT_TRUE(child.Start([&](Child& c) {
    CMutexNamed mutex;
    // The mutex already exists alongside the block, so the child opens it by the same name without
    // mapping the block.
    if (!mutex.Open(name)) return 1;
    if (mutex.Lock() != CMutexNamed::kOk) return 2;
    // Tells the parent only once the lock is held, then keeps it until the parent answers.
    c.Tell();
    if (!c.Hear()) return 3;
    return mutex.Unlock() == CMutexNamed::kOk ? 0 : 4;
  }));
  ASSERT_TRUE(child.Heard());

  CMutexNamed mine(name);
  ASSERT_TRUE(mine.IsOpen());
  // TryLock returns at once and LockTimeout gives up after 30 ms; both report kTimeout, not
  // kError, while another process holds the lock.
  EXPECT_EQ(mine.TryLock(), CMutexNamed::kTimeout);
  EXPECT_EQ(mine.LockTimeout(30), CMutexNamed::kTimeout);

  // The capture starts before the handover, so an abandoned-lock warning from the Lock below would
  // be seen.
  CLogCapture capture;
  child.Say();
  EXPECT_EQ(mine.Lock(), CMutexNamed::kOk);  // waits for the child's Unlock
  EXPECT_FALSE(capture.Contains("abandoned"));
  EXPECT_EQ(mine.Lock(), CMutexNamed::kOk);  // again, by the holding thread
  // This releases only the second level; the lock stays held once, which the reader child checks.
  EXPECT_EQ(mine.Unlock(), CMutexNamed::kOk);
  EXPECT_EQ(child.Join(), 0);

  // Held here now: the block's own ReadAt in another process must wait for it.
  Child reader;
  ASSERT_TRUE(reader.Start([&](Child& c) {
    Shm peer(name, Shm::kRead | Shm::kOpen, 64);
    CMutexNamed m(name);
    c.Tell();
    // The child returns 0 only if TryLock still times out, showing that the parent's remaining
    // level holds across processes.
    return m.TryLock() == CMutexNamed::kTimeout ? 0 : 1;
  }));
  ASSERT_TRUE(reader.Heard());
  EXPECT_EQ(reader.Join(), 0);
  // Matches the first Lock; the lock is free after this.
  EXPECT_EQ(mine.Unlock(), CMutexNamed::kOk);
  EXPECT_EQ(mine.Unlock(), CMutexNamed::kError);  // not held any more
}

TEST_F(SharedMemoryTest, LockOfDeadHolderIsTakenOverWithWarning) {
  const char* name = Name("dead");
  Shm block(name, Shm::kRead | Shm::kWrite | Shm::kCreate, 64);
  ASSERT_TRUE(block.IsOk());

  Child child;
  ASSERT_TRUE(child.Start([&](Child& c) {
    Shm peer(name, Shm::kRead | Shm::kWrite | Shm::kOpen, 64);
    // Locks through the buffer rather than a CMutexNamed, so the abandoned lock is the block's
    // own.
    if (!peer.Lock()) return 1;
    c.Tell();
    c.Hear(-1);  // holds the lock until killed
    return 0;
  }));
  ASSERT_TRUE(child.Heard());
  EXPECT_EQ(block.ReadAt(nullptr, 1, 1, 0), -1);  // (argument check comes before the lock)
  CMutexNamed probe(name);
  // A separate probe confirms the child still holds the lock before it is killed.
  EXPECT_EQ(probe.TryLock(), CMutexNamed::kTimeout);

  zkplat::proc::KillNow(child.pid);
  // Expects the code for an end by signal 9: 128 plus the signal number.
  EXPECT_EQ(child.Join(), 128 + 9);

  CLogCapture capture;
  char byte = 0;
  EXPECT_EQ(block.ReadAt(&byte, 1, 1, 0), 1);  // takes the lock
  // The holder died without unlocking; the read still succeeds, and the takeover is expected to
  // leave an "abandoned" warning.
  EXPECT_TRUE(capture.Contains("abandoned"));
  capture.Clear();
  // Clears the capture and the log's fold state, so the next check sees only what the second read
  // logs.
  LogResetFoldState();
  EXPECT_EQ(block.ReadAt(&byte, 1, 1, 0), 1);  // released properly this time
  EXPECT_FALSE(capture.Contains("abandoned"));
}

TEST_F(SharedMemoryTest, ReadAndWriteBounds) {
  Shm block(Name("rw"), Shm::kRead | Shm::kWrite | Shm::kCreate, 256);
  ASSERT_TRUE(block.IsOk());
  std::vector<unsigned char> big(1024, 0xAB);
  // Asking for 1024 bytes at offset 0 copies only the 256 the block has; writes, like reads, are
  // cut to the space left.
  ASSERT_EQ(block.WriteAt(big.data(), 1, 1024, 0), 256);  // only the rest of the block

  // Each case gives element size, count, position, the expected result in bytes, and the log text
  // expected, or null for none.
  struct Case {
    uint32_t elementSize, count, position;
    int32_t result;
    const char* log;
  } cases[] = {
      {1, 10, 256, 0, nullptr},
      {1, 10, 257, -1, "CSharedMemoryBuffer::ReadAt pos > m_ulSize"},
      {4, 100, 200, 56, nullptr},
      // 65536 * 65536 is 0 in 32 bits; the block's rest is copied, not nothing.
      {65536, 65536, 16, 240, nullptr},
      {0, 5, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    CLogCapture capture;
    std::vector<unsigned char> out(2048, 0);
    EXPECT_EQ(block.ReadAt(out.data(), c.elementSize, c.count, c.position), c.result)
        << c.elementSize << "x" << c.count << "@" << c.position;
    // The byte just before the result is 0xAB from the write and the byte at the result is still 0
    // from the fill, so exactly that many bytes were copied; for 56, out[55] is set and out[56] is
    // clear.
    if (c.result > 0) {
      EXPECT_EQ(out[static_cast<size_t>(c.result) - 1], 0xAB);
      EXPECT_EQ(out[static_cast<size_t>(c.result)], 0);
    }
    if (c.log) {
      EXPECT_TRUE(capture.Contains(c.log));
    }
  }

  CLogCapture capture;
  EXPECT_EQ(block.ReadAt(nullptr, 1, 1, 0), -1);
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::ReadAt !ptr"));
  EXPECT_EQ(block.WriteAt(big.data(), 1, 1, 300), -1);
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::WriteAt pos > m_ulSize"));

  // Reopens the same block by its raw name, which Name already recorded, read-only and with kOpen.
  Shm readOnly("rw", Shm::kRead | Shm::kOpen, 256);
  ASSERT_TRUE(readOnly.IsOk());
  EXPECT_EQ(readOnly.WriteAt(big.data(), 1, 1, 0), -1);
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::WriteAt !IsWritable"));
  // A default-constructed buffer has no block, so calls on it fail with the IsOk message.
  Shm unusable;
  EXPECT_EQ(unusable.ReadAt(big.data(), 1, 1, 0), -1);
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::ReadAt !IsOk"));
}

TEST_F(SharedMemoryTest, CreateOnUsableBlockFailsAndKeepsIt) {
  Shm block(Name("twice"), Shm::kRead | Shm::kWrite | Shm::kCreate, 128);
  ASSERT_TRUE(block.IsOk());
  void* view = block.GetPtr();
  CLogCapture capture;
  // A second Create on a usable buffer fails and keeps the mapping: view pointer, size and name
  // stay those of "twice".
  EXPECT_FALSE(block.Create("other", Shm::kRead | Shm::kCreate, 64));
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::Create already create"));
  EXPECT_EQ(block.GetPtr(), view);
  EXPECT_EQ(block.GetSize(), 128u);
  EXPECT_EQ(block.GetName(), "twice");
}

TEST_F(SharedMemoryTest, ExistingBlockIsNeverShrunk) {
  Shm big(Name("size"), Shm::kRead | Shm::kWrite | Shm::kCreate, 8192);
  ASSERT_TRUE(big.IsOk());
  // Marks the last byte to show that later openings neither shrink nor clear the block.
  static_cast<unsigned char*>(big.GetPtr())[8191] = 0x5A;

  Shm small("size", Shm::kRead | Shm::kWrite | Shm::kCreate, 4096);  // maps the existing one
  ASSERT_TRUE(small.IsOk());
  EXPECT_FALSE(small.IsCreator());
  // The object keeps its 8192 bytes although only 4096 were asked for.
  EXPECT_EQ(SizeOf("size"), 8192);
  EXPECT_EQ(static_cast<unsigned char*>(big.GetPtr())[8191], 0x5A);

  Shm larger("size", Shm::kRead | Shm::kWrite | Shm::kOpen, 16384);  // a writer may grow it
  ASSERT_TRUE(larger.IsOk());
  EXPECT_EQ(SizeOf("size"), 16384);

  CLogCapture capture;
  Shm tooBig("size", Shm::kRead | Shm::kOpen, 65536);  // a reader cannot
  EXPECT_FALSE(tooBig.IsOk());
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::Create MapViewOfFile FAILED"));

  Shm missing(Name("nothing"), Shm::kRead | Shm::kOpen, 16);
  EXPECT_FALSE(missing.IsOk());
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::Create OpenFileMapping FAILED"));
  Shm neither;
  // kRead without kCreate or kOpen names no way to get a block, and Create refuses it.
  EXPECT_FALSE(neither.Create(Name("neither"), Shm::kRead, 16));
  EXPECT_TRUE(capture.Contains("CSharedMemoryBuffer::Create No SharedMemory"));
}

TEST_F(SharedMemoryTest, SubViewsWindowTheParent) {
  Shm block(Name("sub"), Shm::kRead | Shm::kWrite | Shm::kCreate, 4096);
  ASSERT_TRUE(block.IsOk());
  // A view of 512 bytes starting at offset 1024 of the parent.
  Shm view(&block, 1024, 512);
  ASSERT_TRUE(view.IsOk());
  EXPECT_EQ(view.GetSize(), 512u);
  const uint32_t value = 0x11223344;
  EXPECT_EQ(view.WriteAt(&value, 4, 1, 8), 4);  // locks through the parent
  uint32_t back = 0;
  // Offset 8 in the view is 1024 + 8 = 1032 in the parent.
  EXPECT_EQ(block.ReadAt(&back, 4, 1, 1024 + 8), 4);
  EXPECT_EQ(back, value);
  std::vector<unsigned char> out(4000);
  // 4000 bytes are asked for and only the view's 512 come back: the bounds are the view's, not the
  // parent's.
  EXPECT_EQ(view.ReadAt(out.data(), 4, 1000, 0), 512);

  CLogCapture capture;
  // 4000 + 200 = 4200 runs past the parent's 4096, so the view is unusable.
  Shm outside(&block, 4000, 200);
  EXPECT_FALSE(outside.IsOk());
  Shm ofNothing(static_cast<Shm*>(nullptr), 0, 16);
  EXPECT_FALSE(ofNothing.IsOk());
}

}  // namespace
