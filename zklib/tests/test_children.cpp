// Children of a test and ids that name other processes. Tests run side by side, each starting
// and ending children; an id that is no longer (or never was) a child of the caller may name
// another test's process by now, so the clean-up helpers act only through the handle taken when
// the child was started. The other processes here are this test program again, running one
// child role.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"

namespace {

namespace fs = std::filesystem;
// Only a bound that says "it did not hang".
constexpr int kWaitMs = 30000;
// The exit code of a child ended by KillNow on either system (SIGKILL, or 137 on Windows).
constexpr int kKilledCode = 137;

fs::path RoleFolder() { return fs::path(zkplat::GetEnv("ZK_CHILD_FOLDER")); }
std::string RoleName() { return zkplat::GetEnv("ZK_CHILD_NAME"); }
void Mark(const fs::path& file) { std::ofstream(file) << "1"; }

// Child role: says it runs, then waits to be told to stop and ends with 0.
TEST(ChildRole, DISABLED_Sleeper) {
  Mark(RoleFolder() / (RoleName() + ".ready"));
  ASSERT_TRUE(zktest::WaitUntil([] { return fs::exists(RoleFolder() / (RoleName() + ".stop")); },
                                120000, 5));
}

// Child role: holds the id of a process it did not start, as a test holds the id of a child
// that was reaped and whose id went to another process. Neither helper may act on it.
TEST(ChildRole, DISABLED_Stranger) {
  const int id = std::stoi(zkplat::GetEnv("ZK_CHILD_ID"));
  zkplat::proc::KillNow(id);
  int code = -1;
  errno = 0;
  EXPECT_FALSE(zkplat::proc::WaitChild(id, 0, &code));
  EXPECT_EQ(errno, ECHILD);
  Mark(RoleFolder() / (RoleName() + ".done"));
}

class ChildrenTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [name, pid] : m_children) {
      Mark(m_folder.Path() / (name + ".stop"));
      zkplat::proc::KillNow(pid);
      zkplat::proc::WaitChild(pid, kWaitMs, nullptr);
    }
  }

  // Starts a role under a name of its own; the child's id, -1 on failure.
  int Start(const std::string& role, const std::string& name,
            const std::vector<std::string>& extraEnv = {}) {
    const std::vector<std::string> argv{zkplat::ExecutablePath(), "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=ChildRole.DISABLED_" + role};
    std::vector<std::string> env{"ZK_CHILD_FOLDER=" + m_folder.Path().string(),
                                 "ZK_CHILD_NAME=" + name};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const int pid =
        zkplat::svc::SpawnProcess(argv, env, (m_folder.Path() / (name + ".txt")).string());
    if (pid > 0) m_children.emplace_back(name, pid);
    return pid;
  }
  bool WaitForMark(const std::string& file) {
    return zktest::WaitUntil([&] { return fs::exists(m_folder.Path() / file); }, kWaitMs, 5);
  }
  // The child's exit code, or -1000 when it did not end in time.
  int Join(int pid, int timeoutMs = kWaitMs) {
    int code = -1000;
    return zkplat::proc::WaitChild(pid, timeoutMs, &code) ? code : -1000;
  }
  std::string Output(const std::string& name) {
    std::ifstream in(m_folder.Path() / (name + ".txt"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  zktest::CTempFolder m_folder{"zkids"};
  std::vector<std::pair<std::string, int>> m_children;
};

// An id that names a living process the caller did not start, the way a reaped child's id
// names whatever process got it next: the helpers leave that process alone.
TEST_F(ChildrenTest, AnIdThatNamesAnotherProcessIsNeverActedOn) {
  // This very process: no child of its own.
  zkplat::proc::KillNow(zkplat::CurrentProcessId());
  errno = 0;
  EXPECT_FALSE(zkplat::proc::WaitChild(zkplat::CurrentProcessId(), 0, nullptr));
  EXPECT_EQ(errno, ECHILD);

  // A process another one started: the stranger holds the sleeper's id.
  const int sleeper = Start("Sleeper", "sleeper");
  ASSERT_GT(sleeper, 0);
  ASSERT_TRUE(WaitForMark("sleeper.ready")) << Output("sleeper");
  const int stranger = Start("Stranger", "stranger", {"ZK_CHILD_ID=" + std::to_string(sleeper)});
  ASSERT_GT(stranger, 0);
  EXPECT_EQ(Join(stranger), 0) << Output("stranger");
  EXPECT_TRUE(fs::exists(m_folder.Path() / "stranger.done")) << Output("stranger");

  // Still running, and it ends by itself when told: 0, not the code of a killed process.
  EXPECT_EQ(Join(sleeper, 0), -1000);
  Mark(m_folder.Path() / "sleeper.stop");
  EXPECT_EQ(Join(sleeper), 0) << Output("sleeper");
}

// A child that was ended and reaped stays known: waiting again gives the same code, and a late
// KillNow on its id ends nothing, while other processes, such as a new child, run on.
TEST_F(ChildrenTest, AReapedChildStaysKnownAndALateKillEndsNothing) {
  const int first = Start("Sleeper", "first");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitForMark("first.ready")) << Output("first");
  zkplat::proc::KillNow(first);
  EXPECT_EQ(Join(first), kKilledCode);
  EXPECT_EQ(Join(first, 0), kKilledCode);

  const int second = Start("Sleeper", "second");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitForMark("second.ready")) << Output("second");
  zkplat::proc::KillNow(first);
  EXPECT_EQ(Join(first, 0), kKilledCode);
  EXPECT_EQ(Join(second, 0), -1000);
  Mark(m_folder.Path() / "second.stop");
  EXPECT_EQ(Join(second), 0) << Output("second");
}

}  // namespace
