// Shared memory and its named lock across two processes, with the second process started as a
// program (this test program again, running one child role) rather than forked, so that the
// same tests run where there is no fork. Parent and child take turns through marker files in
// the test's folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/TestSupport.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/MutexNamed.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"

namespace {

namespace fs = std::filesystem;
using Shm = CSharedMemoryBuffer;
constexpr int kWaitMs = 10000;
constexpr char kHello[] = "hello from the creator";
constexpr uint32_t kAnswer = 0xC0FFEE;

// What a child role reads from its environment: the block's name and the folder for markers.
std::string ChildBlock() { return zkplat::GetEnv("ZK_CHILD_BLOCK"); }
fs::path ChildFolder() { return fs::path(zkplat::GetEnv("ZK_CHILD_FOLDER")); }

bool WaitForFile(const fs::path& file, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!fs::exists(file)) {
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Mark(const fs::path& file) { std::ofstream(file) << "1"; }

class CrossProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    m_prefix = "ZXP_" + std::to_string(zkplat::CurrentProcessId()) + "_" +
               std::to_string(++counter) + "_";
    setenv("ZORVIK_SHM_PREFIX", m_prefix.c_str(), 1);
  }
  void TearDown() override {
    if (m_child > 0) {
      zkplat::proc::KillNow(m_child);
      zkplat::proc::WaitChild(m_child, kWaitMs, nullptr);
    }
    unsetenv("ZORVIK_SHM_PREFIX");
  }

  // Starts this program again running the child role "CrossProcessChild.DISABLED_<role>".
  bool StartChild(const std::string& role, const std::string& block) {
    const std::vector<std::string> argv{zkplat::ExecutablePath(),
                                        "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=CrossProcessChild.DISABLED_" + role};
    const std::vector<std::string> env{"ZORVIK_SHM_PREFIX=" + m_prefix, "ZK_CHILD_BLOCK=" + block,
                                       "ZK_CHILD_FOLDER=" + m_folder.Path().string()};
    m_child = zkplat::svc::SpawnProcess(argv, env, (m_folder.Path() / "child.txt").string());
    return m_child > 0;
  }
  // The child's exit code, or -1000 when it did not end in time (its stacks and output are
  // printed then).
  int JoinChild() {
    int code = -1000;
    if (!zktest::WaitProgramEnd(m_child, kWaitMs, &code, (m_folder.Path() / "child.txt").string())) {
      m_child = -1;
      return -1000;
    }
    m_child = -1;
    return code;
  }
  std::string ChildOutput() const {
    std::ifstream in(m_folder.Path() / "child.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  zktest::CTempFolder m_folder{"zxp"};
  std::string m_prefix;
  int m_child = -1;
};

TEST_F(CrossProcessTest, BlockIsSeenByAStartedProcess) {
  Shm block("blk", Shm::kRead | Shm::kWrite | Shm::kCreate, 4096);
  ASSERT_TRUE(block.IsOk());
  ASSERT_EQ(block.WriteAt(kHello, 1, sizeof kHello, 100), static_cast<int32_t>(sizeof kHello));

  ASSERT_TRUE(StartChild("Reader", "blk"));
  EXPECT_EQ(JoinChild(), 0) << ChildOutput();

  uint32_t answer = 0;
  EXPECT_EQ(block.ReadAt(&answer, 4, 1, 4092), 4);
  EXPECT_EQ(answer, kAnswer);
}

TEST_F(CrossProcessTest, LockOfAKilledHolderIsTakenOverWithWarning) {
  Shm block("dead", Shm::kRead | Shm::kWrite | Shm::kCreate, 64);
  ASSERT_TRUE(block.IsOk());

  ASSERT_TRUE(StartChild("Holder", "dead"));
  ASSERT_TRUE(WaitForFile(m_folder.Path() / "locked", kWaitMs)) << ChildOutput();
  CMutexNamed probe("dead");
  EXPECT_EQ(probe.TryLock(), CMutexNamed::kTimeout);

  zkplat::proc::KillNow(m_child);
  EXPECT_NE(JoinChild(), -1000);

  CLogCapture capture;
  char byte = 0;
  EXPECT_EQ(block.ReadAt(&byte, 1, 1, 0), 1);  // takes the lock the dead holder left
  EXPECT_TRUE(capture.Contains("abandoned"));
  capture.Clear();
  LogResetFoldState();
  EXPECT_EQ(block.ReadAt(&byte, 1, 1, 0), 1);  // released properly this time
  EXPECT_FALSE(capture.Contains("abandoned"));
}

TEST_F(CrossProcessTest, HeldLockMakesTheOtherProcessWait) {
  Shm block("lk", Shm::kRead | Shm::kWrite | Shm::kCreate, 64);
  ASSERT_TRUE(block.IsOk());
  ASSERT_TRUE(StartChild("Holder", "lk"));
  ASSERT_TRUE(WaitForFile(m_folder.Path() / "locked", kWaitMs)) << ChildOutput();

  CMutexNamed mine("lk");
  ASSERT_TRUE(mine.IsOpen());
  EXPECT_EQ(mine.LockTimeout(30), CMutexNamed::kTimeout);
  Mark(m_folder.Path() / "release");
  EXPECT_EQ(mine.Lock(), CMutexNamed::kOk);  // waits for the child's Unlock
  EXPECT_EQ(mine.Unlock(), CMutexNamed::kOk);
  EXPECT_EQ(JoinChild(), 0) << ChildOutput();
}

// ---- child roles: run only when started by the tests above ----------------------------------

TEST(CrossProcessChild, DISABLED_Reader) {
  Shm peer(ChildBlock().c_str(), Shm::kRead | Shm::kWrite | Shm::kOpen, 4096);
  ASSERT_TRUE(peer.IsOk());
  EXPECT_FALSE(peer.IsCreator());
  char got[sizeof kHello] = {};
  ASSERT_EQ(peer.ReadAt(got, 1, sizeof got, 100), static_cast<int32_t>(sizeof got));
  EXPECT_EQ(std::memcmp(got, kHello, sizeof kHello), 0);
  const uint32_t answer = kAnswer;
  EXPECT_EQ(peer.WriteAt(&answer, 4, 1, 4092), 4);
}

// Takes the block's lock, says so, and holds it until told to let go (or is killed).
TEST(CrossProcessChild, DISABLED_Holder) {
  CMutexNamed mutex;
  ASSERT_TRUE(mutex.Open(ChildBlock().c_str()));
  ASSERT_EQ(mutex.Lock(), CMutexNamed::kOk);
  Mark(ChildFolder() / "locked");
  ASSERT_TRUE(WaitForFile(ChildFolder() / "release", 60000));
  EXPECT_EQ(mutex.Unlock(), CMutexNamed::kOk);
}

}  // namespace
