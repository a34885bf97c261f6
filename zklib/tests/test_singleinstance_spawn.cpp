// The single-instance lock between real processes, with the first instance started as a
// program (this test program again, running the holder role) rather than forked, so that the
// same tests run where there is no fork. On Windows the lock is made of named objects; the
// last tests look at those objects themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/SingleInstance.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformInstance.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"
#include "zklib/platform/PlatformShm.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kLockName = ".zorvik.vornrds.lock";
constexpr int kWaitMs = 20000;

fs::path RoleFolder() { return fs::path(zkplat::GetEnv("ZK_SI_FOLDER")); }
void Mark(const fs::path& file) { std::ofstream(file) << "1"; }

// The first instance: takes the lock, publishes its id unless told not to, says "ready", and
// on the stop request (a "stop" file) either ends ("ended") or goes on until it is killed.
TEST(SingleInstanceRole, DISABLED_Holder) {
  const fs::path folder = RoleFolder();
  CSingleInstance lock(kLockName, "/var/run");
  if (!lock.HasLock()) return Mark(folder / "refused");
  if (zkplat::GetEnv("ZK_SI_PUBLISH") == "1" && !lock.RegisterPid())
    return Mark(folder / "unpublished");
  Mark(folder / "ready");
  zktest::WaitUntil([&] { return fs::exists(folder / "stop"); }, 120000, 5);
  if (zkplat::GetEnv("ZK_SI_IGNORE") == "1")
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  Mark(folder / "ended");
}

class SingleInstanceSpawnTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    m_prefix =
        "ZSI_" + std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter) + "_";
    fs::create_directories(m_folder.Path() / "rt");
    setenv("ZORVIK_SHM_PREFIX", m_prefix.c_str(), 1);
    setenv("ZORVIK_RUNTIME_DIR", (m_folder.Path() / "rt").string().c_str(), 1);
  }
  void TearDown() override {
    if (m_child > 0) {
      zkplat::proc::KillNow(m_child);
      zkplat::proc::WaitChild(m_child, kWaitMs, nullptr);
    }
    unsetenv("ZORVIK_SHM_PREFIX");
    unsetenv("ZORVIK_RUNTIME_DIR");
  }

  // Starts the holder and waits until it holds the lock.
  bool StartHolder(bool publish, bool ignoresStop) {
    const std::vector<std::string> argv{zkplat::ExecutablePath(), "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=SingleInstanceRole.DISABLED_Holder"};
    const std::vector<std::string> env{"ZORVIK_SHM_PREFIX=" + m_prefix,
                                       "ZORVIK_RUNTIME_DIR=" + (m_folder.Path() / "rt").string(),
                                       "ZK_SI_FOLDER=" + m_folder.Path().string(),
                                       std::string("ZK_SI_PUBLISH=") + (publish ? "1" : "0"),
                                       std::string("ZK_SI_IGNORE=") + (ignoresStop ? "1" : "0")};
    m_child = zkplat::svc::SpawnProcess(argv, env, (m_folder.Path() / "holder.txt").string());
    return m_child > 0 &&
           zktest::WaitUntil([&] { return fs::exists(m_folder.Path() / "ready"); }, kWaitMs, 5);
  }
  bool AskToStop() {
    Mark(m_folder.Path() / "stop");
    return true;
  }
  // The holder's exit code, or -1000 when it did not end in time (its stacks and output are
  // printed then).
  int JoinHolder() {
    int code = -1000;
    if (!zktest::WaitProgramEnd(m_child, kWaitMs, &code,
                                (m_folder.Path() / "holder.txt").string())) {
      m_child = -1;
      return -1000;
    }
    m_child = -1;
    return code;
  }
  std::string Name(const char* suffix) const { return m_prefix + kLockName + suffix; }

  zktest::CTempFolder m_folder{"zsis"};
  std::string m_prefix;
  int m_child = -1;
};

TEST_F(SingleInstanceSpawnTest, SecondIsRefusedAndAKilledFirstBlocksNothing) {
  ASSERT_TRUE(StartHolder(true, false));
  {
    CSingleInstance second(kLockName, "/var/run");
    EXPECT_TRUE(second.IsOtherInstanceRunning());
    EXPECT_FALSE(second.HasLock());
    EXPECT_FALSE(second.IsLockUnavailable());
    EXPECT_EQ(second.GetCreationResult(), CSingleInstance::kAlreadyExists);
    EXPECT_EQ(second.ReadOtherPid(), m_child);
    EXPECT_FALSE(second.RegisterPid());
  }
  // Killed without a word: the system drops its lock and its published id with it.
  zkplat::proc::KillNow(m_child);
  ASSERT_NE(JoinHolder(), -1000);
  CSingleInstance next(kLockName, "/var/run");
  EXPECT_TRUE(next.HasLock());
  EXPECT_EQ(next.GetCreationResult(), CSingleInstance::kLockTaken);
  EXPECT_TRUE(next.RegisterPid());
}

TEST_F(SingleInstanceSpawnTest, KillFindsTheFirstThroughItsPublishedId) {
  struct Case {
    const char* name;
    bool ignoresStop;
    bool withCallback;
    bool endsByItself;
  } cases[] = {
      {"answers the stop request", false, true, true},
      {"ignores the stop request", true, true, false},
      {"no stop request", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"ready", "stop", "ended"}) fs::remove(m_folder.Path() / f);
    ASSERT_TRUE(StartHolder(true, c.ignoresStop));
    const int holder = m_child;
    CSingleInstance second(kLockName, "/var/run");
    ASSERT_TRUE(second.IsOtherInstanceRunning());
    int calls = 0;
    std::function<bool()> stop;
    if (c.withCallback) stop = [&] { return ++calls, AskToStop(); };
    EXPECT_TRUE(second.KillOtherInstance(stop, c.ignoresStop ? 300 : kWaitMs, kWaitMs));
    EXPECT_EQ(calls, c.withCallback ? 1 : 0);
    EXPECT_NE(JoinHolder(), -1000);
    EXPECT_EQ(fs::exists(m_folder.Path() / "ended"), c.endsByItself);
    EXPECT_FALSE(zkplat::proc::ProcessExists(holder) && m_child == holder);
  }
}

TEST_F(SingleInstanceSpawnTest, KillWithoutAPublishedIdFails) {
  ASSERT_TRUE(StartHolder(false, false));
  CSingleInstance second(kLockName, "/var/run");
  ASSERT_TRUE(second.IsOtherInstanceRunning());
  EXPECT_EQ(second.ReadOtherPid(), 0);
  bool called = false;
  EXPECT_FALSE(second.KillOtherInstance([&] { return called = true; }, 50, 50));
  EXPECT_FALSE(called);
  AskToStop();
  EXPECT_EQ(JoinHolder(), 0);  // left alone: it ended when asked
  EXPECT_TRUE(fs::exists(m_folder.Path() / "ended"));
}

// The lock is the named mutex itself: whoever holds that name, the program or not, keeps the
// next instance out; the id is in the named block under its guard.
TEST_F(SingleInstanceSpawnTest, NamedObjectsAreTheLockAndTheIdBlock) {
#ifndef _WIN32
  GTEST_SKIP() << "the lock is a file here";
#endif
  bool exists = true;
  const int stranger = zkplat::inst::CreateInstanceMutex(Name("_SINGLEMUTEX"), &exists);
  ASSERT_GE(stranger, 0);
  EXPECT_FALSE(exists);
  {
    CSingleInstance lock(kLockName, "/var/run");
    EXPECT_TRUE(lock.IsOtherInstanceRunning());
    EXPECT_EQ(lock.GetLockPath(), Name("_SINGLEMUTEX"));
  }
  zkplat::inst::CloseInstanceObject(stranger);

  CSingleInstance lock(kLockName, "/var/run");
  ASSERT_TRUE(lock.HasLock());
  ASSERT_TRUE(lock.RegisterPid());
  EXPECT_EQ(zkplat::inst::ReadInstancePid(Name("_PIDLOCKER"), Name("_PID"), 2000),
            zkplat::CurrentProcessId());
  lock.Release();
  EXPECT_EQ(zkplat::inst::ReadInstancePid(Name("_PIDLOCKER"), Name("_PID"), 2000), 0);

  // An id block that outlived its publisher (another handle keeps it) makes the next
  // publication fail rather than leave two ids.
  const int stale = zkplat::inst::PublishInstancePid(Name("_PIDLOCKER"), Name("_PID"), 4, 2000);
  ASSERT_GE(stale, 0);
  CSingleInstance next(kLockName, "/var/run");
  ASSERT_TRUE(next.HasLock());
  EXPECT_FALSE(next.RegisterPid());
  zkplat::inst::CloseInstanceObject(stale);
  EXPECT_TRUE(next.RegisterPid());
}

// A mutex that cannot be made (its name is taken by an object of another kind) is logged, and
// the lock counts as not taken: nobody can tell whether another instance runs.
TEST_F(SingleInstanceSpawnTest, FailedMutexCreationIsLoggedAndNothingIsTaken) {
#ifndef _WIN32
  GTEST_SKIP() << "the lock is a file here";
#endif
  bool created = false;
  const int block = zkplat::shm::Open(
      zkplat::shm::ObjectName(kLockName + std::string("_SINGLEMUTEX")), true, true, true, &created);
  ASSERT_GE(block, 0);
  CLogCapture log;
  CSingleInstance lock(kLockName, "/var/run");
  EXPECT_TRUE(log.Contains("CSingleInstance CreateMutex failed")) << log.Text();
  EXPECT_TRUE(lock.IsLockUnavailable());
  EXPECT_FALSE(lock.HasLock());
  EXPECT_FALSE(lock.IsOtherInstanceRunning());
  EXPECT_NE(lock.GetCreationResult(), CSingleInstance::kLockTaken);
  EXPECT_FALSE(lock.RegisterPid());
  EXPECT_FALSE(lock.KillOtherInstance(nullptr, 10, 10));
  zkplat::shm::Close(block);
}

}  // namespace
