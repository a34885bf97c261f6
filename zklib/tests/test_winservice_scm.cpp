// The service framework's control handler and argument vector, and (on Windows) the whole
// framework against the system's service control manager with a service object of this test's
// own: this test program is the service, started by the manager as "<program> --service".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/WinService.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformService.h"
#include "zklib/platform/PlatformServiceScm.h"

namespace {

namespace fs = std::filesystem;

// Records which hook ran, in order.
class CHookService : public CWinService {
 public:
  CHookService() { m_serviceName = "ZkHookSvc"; }
  void OnStop() override { m_calls.push_back("stop"); }
  void OnShutdown() override { m_calls.push_back("shutdown"); }
  void OnPause() override { m_calls.push_back("pause"); }
  void OnContinue() override { m_calls.push_back("continue"); }
  std::vector<std::string> m_calls;
};

TEST(WinServiceControl, EachControlCallsItsOwnHook) {
  struct Case {
    uint32_t control;
    const char* hook;  // empty: none
    bool stopPending;  // the stop is reported as pending
    bool known;
  } cases[] = {
      {CWinService::kControlStop, "stop", true, true},
      {CWinService::kControlShutdown, "shutdown", true, true},
      {CWinService::kControlPause, "pause", false, true},
      {CWinService::kControlContinue, "continue", false, true},
      {CWinService::kControlInterrogate, "", false, true},
      {200, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    CHookService service;
    service.SetStatus(CWinService::eSTATE_RUNNING, CWinService::kAcceptStop);
    EXPECT_EQ(service.HandleControl(c.control), c.known);
    EXPECT_EQ(service.m_calls,
              *c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{});
    EXPECT_EQ(service.GetStatus().currentState,
              c.stopPending ? CWinService::eSTATE_STOP_PENDING : CWinService::eSTATE_RUNNING);
  }
}

TEST(WinServiceArguments, ManagerArgumentsThenTheStoredWords) {
  using Words = std::vector<std::string>;
  struct Case {
    Words managerArgs;
    std::string parameters;
    Words expected;
  } cases[] = {
      {{"Svc"}, "", {"Svc"}},
      {{"Svc"}, "-c  -vv -l x.log ", {"Svc", "-c", "-vv", "-l", "x.log"}},
      {{"Svc", "a1", "a2"}, "-v", {"Svc", "a1", "a2", "-v"}},
      {{"Svc", "two words"}, "", {"Svc", "two", "words"}},  // no quoting in the stored form
      {{"Svc", "a1"}, " \t-v\t", {"Svc", "a1", "-v"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CWinService::BuildServiceArguments(c.managerArgs, c.parameters), c.expected)
        << c.parameters;
}

#ifdef _WIN32

constexpr const char* kScmName = "ZorvikScmTest";
constexpr const char* kScmDisplay = "Zorvik SCM Test Service";
constexpr const char* kScmDescription = "Service of the service framework's test.";
constexpr const char* kDependentName = "ZorvikScmTestDependent";
constexpr const char* kRebootMessage = "Failure, You MUST reboot your PC";
constexpr int kWaitMs = 30000;

const CWinService::SFailureAction kRestarts[3] = {
    {CWinService::SFailureAction::eRESTART, 100},
    {CWinService::SFailureAction::eRESTART, 100},
    {CWinService::SFailureAction::eRESTART, 100},
};

void AppendLine(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::app | std::ios::binary) << line << "\n";
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The service: its arguments go to "runs.txt" and its hook calls to "hooks.txt" in the folder
// named by "--report"; it runs until a stop or a shutdown.
class CScmTestService : public CWinService {
 public:
  CScmTestService() {
    m_serviceName = kScmName;
    m_displayName = kScmDisplay;
    m_description = kScmDescription;
    m_dependencies = "RpcSs|PlugPlay";
    m_dependents = kDependentName;
    m_failureActions.resetPeriodSec = 86400;
    m_failureActions.rebootMessage = kRebootMessage;
    m_failureActions.actionCount = 3;
    m_failureActions.actions = kRestarts;
  }
  void OnStop() override { Ended("stop"); }
  void OnShutdown() override { Ended("shutdown"); }
  void OnPause() override { Record("pause"); }
  void OnContinue() override { Record("continue"); }
  int Run(int argc, char** argv) override {
    std::string line;
    std::unique_lock<std::mutex> g(m_lock);
    for (int i = 0; i < argc; ++i) {
      if (std::string(argv[i]) == "--report" && i + 1 < argc) m_folder = argv[i + 1];
      line += (i ? "|" : "") + std::string(argv[i]);
    }
    if (!m_folder.empty()) AppendLine(fs::path(m_folder) / "runs.txt", line);
    m_ended.wait_for(g, std::chrono::milliseconds(kWaitMs * 2), [this] { return m_stop; });
    return 0;
  }

 private:
  void Record(const std::string& hook) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_folder.empty()) AppendLine(fs::path(m_folder) / "hooks.txt", hook);
  }
  void Ended(const std::string& hook) {
    Record(hook);
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
    m_ended.notify_all();
  }
  std::mutex m_lock;
  std::condition_variable m_ended;
  std::string m_folder;
  bool m_stop = false;
};

// Started by the manager with "--service", this program is the service and never reaches
// the tests.
const int g_serviceRole = [] {
  if (__argc == 2 && std::string(__argv[1]) == "--service") {
    CScmTestService service;
    std::exit(service.RunAction(CWinService::eACTION_RUN, nullptr) ? 0 : 3);
  }
  return 0;
}();

bool WaitForLines(const fs::path& file, size_t count) {
  return zktest::WaitUntil([&] { return Lines(file).size() >= count; }, kWaitMs, 20);
}

bool WaitForState(uint32_t state) {
  return zktest::WaitUntil([&] { return zkplat::svc::ServiceCurrentState(kScmName) == state; },
                           kWaitMs, 20);
}

TEST(WinServiceScm, InstallControlsAccountAndUninstallAgainstTheServiceControlManager) {
  using zkplat::svc::EServiceState;
  struct Cleanup {
    ~Cleanup() {
      for (const char* name : {kScmName, kDependentName}) {
        zkplat::svc::ServiceStop(name, kWaitMs);
        zkplat::svc::ServiceUninstall(name);
      }
    }
  } cleanup;
  ASSERT_EQ(zkplat::svc::ServiceQuery(kScmName), EServiceState::kMissing);
  zktest::CTempFolder folder("zscm");
  const std::string report = folder.Path().string();
  // The stored command line has no quoting.
  ASSERT_EQ(report.find(' '), std::string::npos) << report;
  const fs::path runs = folder.Path() / "runs.txt";
  const fs::path hooks = folder.Path() / "hooks.txt";
  const std::string program = zkplat::ExecutablePath();

  // A service that is to depend on the test's service; never started.
  zkplat::svc::ServiceDefinition dependent;
  dependent.name = kDependentName;
  dependent.displayName = kDependentName;
  dependent.commandLine = "\"" + program + "\" --never-started";
  dependent.dependsOn = {"PlugPlay"};
  ASSERT_TRUE(zkplat::svc::ServiceInstall(dependent));

  CScmTestService service;
  // The framework's messages are at the info level; each one is wanted, repeats included.
  const int verbosity = g_LogVerbosity;
  const bool fold = g_LogFoldRepeats;
  g_LogVerbosity = 5;
  g_LogFoldRepeats = false;
  struct Restore {
    int verbosity;
    bool fold;
    ~Restore() {
      g_LogVerbosity = verbosity;
      g_LogFoldRepeats = fold;
    }
  } restore{verbosity, fold};
  CLogCapture log;
  // Install starts the service: Run sees the service name, then the stored words.
  ASSERT_TRUE(service.Install(("--report " + report + "  -x -y").c_str())) << log.Text();
  ASSERT_TRUE(WaitForLines(runs, 1));
  EXPECT_EQ(Lines(runs)[0], std::string(kScmName) + "|--report|" + report + "|-x|-y");
  EXPECT_TRUE(WaitForState(CWinService::eSTATE_RUNNING));

  // What the manager keeps.
  zkplat::svc::ScmConfig config;
  ASSERT_TRUE(zkplat::svc::ServiceReadConfig(kScmName, &config));
  EXPECT_EQ(config.serviceType, 0x10u);  // own process
  EXPECT_EQ(config.startType, 2u);       // automatic
  EXPECT_EQ(config.errorControl, 1u);    // normal
  EXPECT_EQ(config.commandLine, "\"" + program + "\" --service");
  EXPECT_EQ(config.account, "LocalSystem");
  EXPECT_EQ(config.displayName, kScmDisplay);
  // The dependency lists as the manager stores them; wine's manager does not report them
  // through QueryServiceConfig (an empty list there).
  const std::vector<std::string> ownList{"RpcSs", "PlugPlay"};
  std::vector<std::string> stored;
  EXPECT_TRUE(zkplat::svc::ServiceReadStoredDependencies(kScmName, &stored));
  EXPECT_EQ(stored, ownList);
  if (!config.dependsOn.empty()) {
    EXPECT_EQ(config.dependsOn, ownList);
  }
  stored.clear();
  EXPECT_TRUE(zkplat::svc::ServiceReadStoredDependencies(kDependentName, &stored));
  EXPECT_EQ(stored, (std::vector<std::string>{"PlugPlay", kScmName}));
  EXPECT_EQ(zkplat::svc::ServiceReadDescription(kScmName), kScmDescription);
  // The failure actions: the manager took them (Install logs when it does not). Wine's manager
  // accepts them without keeping them and cannot report them; a manager that reports them
  // must report the table.
  EXPECT_FALSE(log.Contains("can not set the failure actions")) << log.Text();
  zkplat::svc::ScmFailureActions actions;
  if (zkplat::svc::ServiceReadFailureActions(kScmName, &actions)) {
    EXPECT_EQ(actions.resetPeriodSec, 86400u);
    EXPECT_EQ(actions.rebootMessage, kRebootMessage);
    EXPECT_EQ(actions.command, "");
    ASSERT_EQ(actions.actions.size(), 3u);
    for (const zkplat::svc::ScmFailureAction& a : actions.actions) {
      EXPECT_EQ(a.type, 1u);  // restart the service
      EXPECT_EQ(a.delayMs, 100u);
    }
  } else {
    std::printf("The service manager does not report failure actions: %s\n",
                zkplat::ErrorText(zkplat::LastError()).c_str());
  }

  // The service accepts stop and shutdown only: the manager refuses to send it a pause or a
  // continue, and nobody may send a shutdown, which comes from the system alone.
  for (uint32_t control :
       {CWinService::kControlPause, CWinService::kControlContinue, CWinService::kControlShutdown})
    EXPECT_FALSE(zkplat::svc::ServiceSendControl(kScmName, control)) << control;
  EXPECT_TRUE(zkplat::svc::ServiceSendControl(kScmName, CWinService::kControlInterrogate));
  EXPECT_FALSE(fs::exists(hooks));

  // A stop reaches OnStop; a start with arguments hands them to Run before the stored words.
  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(zkplat::svc::ServiceQuery(kScmName), EServiceState::kStopped);
  EXPECT_EQ(Lines(hooks), std::vector<std::string>{"stop"});
  ASSERT_TRUE(zkplat::svc::ServiceStartWithArguments(kScmName, {"a1", "a2"}));
  ASSERT_TRUE(WaitForLines(runs, 2));
  EXPECT_EQ(Lines(runs)[1], std::string(kScmName) + "|a1|a2|--report|" + report + "|-x|-y");
  ASSERT_TRUE(WaitForState(CWinService::eSTATE_RUNNING));

  // Install over the old dedicated account: the running service moves to the system account
  // with no dependency list, and is stopped and started again for it.
  ASSERT_TRUE(zkplat::svc::ServiceSetAccount(kScmName, ".\\SvcZORVIK", ""));
  log.Clear();
  EXPECT_TRUE(service.Install(nullptr));
  EXPECT_TRUE(log.Contains("Install Service \"" + std::string(kScmDisplay) +
                           "\" Failed : Already installed!"))
      << log.Text();
  EXPECT_TRUE(log.Contains("'" + std::string(kScmName) + "' successfully updated")) << log.Text();
  ASSERT_TRUE(zkplat::svc::ServiceReadConfig(kScmName, &config));
  EXPECT_EQ(config.account, ".\\LocalSystem");
  EXPECT_EQ(config.dependsOn, std::vector<std::string>{});
  stored = {"not read"};
  if (zkplat::svc::ServiceReadStoredDependencies(kScmName, &stored)) {
    EXPECT_EQ(stored, std::vector<std::string>{});
  }
  ASSERT_TRUE(WaitForLines(runs, 3));
  EXPECT_EQ(Lines(hooks), (std::vector<std::string>{"stop", "stop"}));
  EXPECT_TRUE(WaitForState(CWinService::eSTATE_RUNNING));
  // Any other account stays as it is.
  log.Clear();
  EXPECT_TRUE(service.Install(nullptr));
  EXPECT_FALSE(log.Contains("successfully updated")) << log.Text();

  // Uninstall stops the service and takes its name out of the dependent's list.
  EXPECT_TRUE(service.Uninstall());
  EXPECT_EQ(zkplat::svc::ServiceQuery(kScmName), EServiceState::kMissing);
  EXPECT_EQ(Lines(hooks), (std::vector<std::string>{"stop", "stop", "stop"}));
  stored.clear();
  EXPECT_TRUE(zkplat::svc::ServiceReadStoredDependencies(kDependentName, &stored));
  EXPECT_EQ(stored, std::vector<std::string>{"PlugPlay"});
}

#endif

}  // namespace
