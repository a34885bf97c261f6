/*
 * Tests CSingleInstance between this process and a forked Instance that holds the lock, with each
 * test using its own run-time folder. Instance::Start returns only once the child has the lock,
 * and has published its id when asked, so each test begins with a known holder. The parent then
 * checks refusal, the published id, and KillOtherInstance's stop-then-kill paths, and joins the
 * child for its exit code. Tests that join set pid to -1 themselves, because Join leaves pid as it
 * is and the destructor would otherwise kill again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/SingleInstance.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformProcess.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
// The lock file's name; the tests expect it in the folder that ZORVIK_RUNTIME_DIR names, not in
// the "/var/run" passed alongside.
constexpr const char* kLockName = ".zorvik.vornrds.lock";
constexpr int kChildWaitMs = 10000;

// Each test runs with its own run-time folder.
class SingleInstanceTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("ZORVIK_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZORVIK_RUNTIME_DIR");
  }
  zktest::CTempFolder m_folder{"zsi"};
  // Declared after m_folder, so the folder exists before this reference to its path is bound.
  const fs::path& m_dir = m_folder.Path();
};

// A forked first instance: takes the lock, publishes its id when asked, tells the parent, and
// then either ends when told to stop or ignores the stop.
struct Instance {
  enum Behaviour { kStopsWhenAsked, kIgnoresStop };
  int pid = -1;
  int toChild[2] = {-1, -1};
  int toParent[2] = {-1, -1};

  bool Start(Behaviour behaviour, bool publishPid) {
    if (!zkplat::proc::MakePipe(toChild) || !zkplat::proc::MakePipe(toParent)) return false;
    pid = zkplat::proc::Fork();
    if (pid == 0) {
      CSingleInstance lock(kLockName, "/var/run");
      // Exit codes 10 and 11 tell the parent which step failed in the child.
      if (!lock.HasLock()) zkplat::proc::ExitNow(10);
      if (publishPid && !lock.RegisterPid()) zkplat::proc::ExitNow(11);
      // Sent only after the lock is taken and the id is published, so Start returns true only with
      // a live holder.
      zkplat::proc::WriteByte(toParent[1], 1);
      unsigned char b;
      // The stop request: one byte on the pipe.
      if (zkplat::proc::ReadByte(toChild[0], &b, -1) == 1 && behaviour == kStopsWhenAsked)
        zkplat::proc::ExitNow(0);
      for (;;) zkplat::proc::ReadByte(toChild[0], &b, -1);  // ignores it: waits to be ended
    }
    if (pid < 0) return false;
    unsigned char b;
    return zkplat::proc::ReadByte(toParent[0], &b, kChildWaitMs) == 1;
  }
  bool AskToStop() const { return zkplat::proc::WriteByte(toChild[1], 1); }
  int Join() {
    int code = -1;
    // A time-out is reported as -2 without ending the child; the destructor ends it.
    if (!zkplat::proc::WaitChild(pid, kChildWaitMs, &code)) code = -2;
    return code;
  }
  ~Instance() {
    if (pid > 0) {
      zkplat::proc::KillNow(pid);
      zkplat::proc::WaitChild(pid, -1, nullptr);
    }
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) zkplat::proc::CloseFile(fd);
  }
};

TEST_F(SingleInstanceTest, SecondInstanceIsDetectedUntilTheFirstEnds) {
  Instance first;
  ASSERT_TRUE(first.Start(Instance::kStopsWhenAsked, true));

  {
    CSingleInstance second(kLockName, "/var/run");
    EXPECT_TRUE(second.IsOtherInstanceRunning());
    EXPECT_FALSE(second.HasLock());
    EXPECT_FALSE(second.IsLockUnavailable());
    EXPECT_EQ(second.GetCreationResult(), CSingleInstance::kAlreadyExists);
    // The id read back is the forked child's, published by its RegisterPid.
    EXPECT_EQ(second.ReadOtherPid(), first.pid);
    // Only the lock holder may publish its id.
    EXPECT_FALSE(second.RegisterPid());
    EXPECT_EQ(second.GetLockPath(), (m_dir / kLockName).string());
  }

  first.AskToStop();
  EXPECT_EQ(first.Join(), 0);
  // Reset so the destructor does not kill a process that has already been reaped.
  first.pid = -1;

  // The lock went with the process; the id it left behind is simply replaced.
  CSingleInstance third(kLockName, "/var/run");
  EXPECT_TRUE(third.HasLock());
  EXPECT_EQ(third.GetCreationResult(), CSingleInstance::kLockTaken);
  EXPECT_TRUE(third.RegisterPid());
  std::ifstream file(m_dir / kLockName);
  int published = 0;
  // The lock file holds the id as text, read back as one integer.
  file >> published;
  EXPECT_EQ(published, zkplat::CurrentProcessId());
}

TEST_F(SingleInstanceTest, KillEndsAnInstanceThatAnswersTheStopRequest) {
  Instance first;
  ASSERT_TRUE(first.Start(Instance::kStopsWhenAsked, true));
  CSingleInstance second(kLockName, "/var/run");
  ASSERT_TRUE(second.IsOtherInstanceRunning());

  int calls = 0;
  auto askToStop = [&] {
    ++calls;
    return first.AskToStop();
  };
  // The stop request is answered, so the long first wait ends with the child's own exit code 0.
  EXPECT_TRUE(second.KillOtherInstance(askToStop, kChildWaitMs, 2000));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.Join(), 0);  // ended by itself, not terminated
  first.pid = -1;
}

TEST_F(SingleInstanceTest, KillTerminatesAnInstanceThatIgnoresTheStopRequest) {
  Instance first;
  ASSERT_TRUE(first.Start(Instance::kIgnoresStop, true));
  CSingleInstance second(kLockName, "/var/run");
  ASSERT_TRUE(second.IsOtherInstanceRunning());

  // Only 50 ms are given to the stop request; the child ignores it and is killed, as the exit code
  // 128 + 9 shows.
  EXPECT_TRUE(second.KillOtherInstance([&] { return first.AskToStop(); }, 50, kChildWaitMs));
  EXPECT_EQ(first.Join(), 128 + 9);  // SIGKILL
  first.pid = -1;
}

TEST_F(SingleInstanceTest, KillWithoutCallbackTerminatesAtOnce) {
  Instance first;
  ASSERT_TRUE(first.Start(Instance::kStopsWhenAsked, true));
  CSingleInstance second(kLockName, "/var/run");
  // With no callback, the other instance is killed without a stop request.
  EXPECT_TRUE(second.KillOtherInstance(nullptr, kChildWaitMs, kChildWaitMs));
  EXPECT_EQ(first.Join(), 128 + 9);
  first.pid = -1;
}

TEST_F(SingleInstanceTest, KillFailsWithoutPublishedId) {
  Instance first;
  ASSERT_TRUE(first.Start(Instance::kStopsWhenAsked, false));
  CSingleInstance second(kLockName, "/var/run");
  ASSERT_TRUE(second.IsOtherInstanceRunning());
  bool called = false;
  // Without a published id there is no process to act on, so the call fails before the callback is
  // ever called.
  EXPECT_FALSE(second.KillOtherInstance([&] { return called = true; }, 50, 50));
  EXPECT_FALSE(called);
  first.AskToStop();
  EXPECT_EQ(first.Join(), 0);  // left alone
  first.pid = -1;

  // Nobody to kill at all.
  CSingleInstance alone(kLockName, "/var/run");
  ASSERT_TRUE(alone.HasLock());
  // This object holds the lock itself, so there is no other instance.
  EXPECT_FALSE(alone.KillOtherInstance(nullptr, 50, 50));
}

TEST_F(SingleInstanceTest, NoLockAtAllIsReportedNotMistakenForFreedom) {
  // The run-time folder cannot be made: a file stands where a folder should be.
  std::ofstream(m_dir / "file") << "x";
  // The run-time folder would lie below a regular file, which cannot hold a folder.
  setenv("ZORVIK_RUNTIME_DIR", (m_dir / "file" / "run").c_str(), 1);
  CLogCapture capture;
  CSingleInstance lock(kLockName, "/var/run");
  EXPECT_TRUE(lock.IsLockUnavailable());
  EXPECT_FALSE(lock.HasLock());
  EXPECT_FALSE(lock.IsOtherInstanceRunning());
  EXPECT_NE(lock.GetCreationResult(), CSingleInstance::kLockTaken);
  EXPECT_FALSE(lock.RegisterPid());
  EXPECT_FALSE(lock.KillOtherInstance(nullptr, 10, 10));
  EXPECT_TRUE(capture.Contains("CSingleInstance CreateMutex failed"));
}

TEST_F(SingleInstanceTest, MissingRunTimeFolderIsCreated) {
  setenv("ZORVIK_RUNTIME_DIR", (m_dir / "a" / "b").c_str(), 1);
  CSingleInstance lock(kLockName, "/var/run");
  EXPECT_TRUE(lock.HasLock());
  EXPECT_TRUE(fs::exists(m_dir / "a" / "b" / kLockName));
  // A second lock in the same process is refused too, so the lock is not per process.
  CSingleInstance again(kLockName, "/var/run");  // another open of the file: excluded too
  EXPECT_TRUE(again.IsOtherInstanceRunning());
  // Releasing frees the lock for the next instance in this process.
  lock.Release();
  CSingleInstance after(kLockName, "/var/run");
  EXPECT_TRUE(after.HasLock());
}

}  // namespace
