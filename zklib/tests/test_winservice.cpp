/*
 * Tests the Linux side of the CWinService framework. Each fixture test uses environment variables
 * to point the framework at a temporary unit folder, a parameters folder and a shell-script
 * systemctl. It then drives install, parameter, start, stop, restart and uninstall actions and
 * checks both the generated unit text and the commands the script logged. The script appends each
 * invocation to "calls" and keeps "active" or "inactive" in "state", which TakeCalls and State
 * read back. Other tests cover failure logging, replacing an old user line, systemd-analyze
 * verification, command-line splitting and a full run that reports over a notify datagram socket.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zklib/FileUtils.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/WinService.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformService.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string, which TakeCalls relies on before any call has been logged.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode writes the text byte for byte, and trunc replaces any earlier content such as a unit
// written by the framework.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A last line without a newline still counts, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Three restart actions, each with a delay of 100; the install test expects them as
// Restart=on-failure, RestartSec=100ms and StartLimitBurst=4.
const CWinService::SFailureAction kActions[3] = {
    {CWinService::SFailureAction::eRESTART, 100},
    {CWinService::SFailureAction::eRESTART, 100},
    {CWinService::SFailureAction::eRESTART, 100},
};

// A service as a program defines one. Run records its arguments and waits for the stop.
class CTestService : public CWinService {
 public:
  // Passing false leaves the dependency strings unset, so the unit names no units that the
  // verification test's machine may lack.
  explicit CTestService(bool withDependencies = true) {
    if (withDependencies) {
      // Entries are split on '|'; the install test expects "db" to become db.service while
      // cache.socket keeps its own suffix.
      m_dependencies = "db|cache.socket";
      m_dependents = "client";
    }
    m_serviceName = "ZkTestSvc";
    m_displayName = "Zk Test Service";
    m_description = "Zk test service (100% synthetic).";
    m_failureActions.resetPeriodSec = 86400;
    m_failureActions.actionCount = 3;
    m_failureActions.actions = kActions;
  }

  // The flag is set under the lock before notifying, so Run's predicate cannot miss a stop that
  // lands between its check and its wait.
  void OnStop() override {
    std::lock_guard<std::mutex> g(m_lock);
    m_stopped = true;
    m_cv.notify_all();
  }

  // Returns 7 when OnStop ended the wait and 99 after the ten-second timeout, so a result of 7
  // proves the stop came through OnStop.
  int Run(int argc, char** argv) override {
    for (int i = 0; i < argc; ++i) m_args.push_back(argv[i]);
    if (m_inRun) m_inRun();
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait_for(g, std::chrono::seconds(10), [this] { return m_stopped; });
    return m_stopped ? 7 : 99;
  }

  std::function<void()> m_inRun;
  std::vector<std::string> m_args;
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_stopped = false;
};

// It sets no service name, so every action from 1 to 7 fails with the "not initialize" message.
class CNamelessService : public CWinService {};

// Each test: its own unit folder, parameters folder and a systemctl stand-in that records its
// calls and keeps the unit's state in a file.
class WinServiceTest : public testing::Test {
 protected:
  // In the script, is-active exits 0 only for "active" and 3 otherwise; start exits 1 while a
  // fail-start file exists; enable, disable and daemon-reload are only logged.
  void SetUp() override {
    fs::create_directories(m_dir / "units");
    m_systemctl = m_dir / "systemctl";
    const std::string d = m_dir.string();
    WriteText(m_systemctl,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  d +
                  "/calls'\n"
                  "state=$(cat '" +
                  d +
                  "/state' 2>/dev/null || echo inactive)\n"
                  "case \"$1\" in\n"
                  "  is-active) echo \"$state\"; [ \"$state\" = active ] && exit 0; exit 3;;\n"
                  "  start) [ -f '" +
                  d + "/fail-start' ] && exit 1; echo active > '" + d +
                  "/state';;\n"
                  "  stop) echo inactive > '" +
                  d +
                  "/state';;\n"
                  "esac\n"
                  "exit 0\n");
    // The framework executes this path directly, so the owner needs the execute bit.
    fs::permissions(m_systemctl, fs::perms::owner_all);
    // The service's messages are at the info level; each one is wanted, repeats included.
    m_verbosity = g_LogVerbosity;
    // The previous values are kept because these globals outlive the test; TearDown puts them
    // back.
    m_fold = g_LogFoldRepeats;
    g_LogVerbosity = 5;
    g_LogFoldRepeats = false;
    // The conf folder is not created here; install creates it when it writes conf/Parameters.
    setenv("ZORVIK_SYSTEMD_DIR", (m_dir / "units").c_str(), 1);
    setenv("ZORVIK_SERVICE_CONF_DIR", (m_dir / "conf").c_str(), 1);
    setenv("ZORVIK_SYSTEMCTL", m_systemctl.c_str(), 1);
  }
  void TearDown() override {
    g_LogVerbosity = m_verbosity;
    g_LogFoldRepeats = m_fold;
    unsetenv("ZORVIK_SYSTEMD_DIR");
    unsetenv("ZORVIK_SERVICE_CONF_DIR");
    unsetenv("ZORVIK_SYSTEMCTL");
    // NOTIFY_SOCKET is set only by the run test, but clearing it here keeps it from leaking into
    // later tests.
    unsetenv("NOTIFY_SOCKET");
  }

  // The calls made since the last look, without the state queries.
  std::vector<std::string> TakeCalls() {
    std::vector<std::string> out;
    for (const std::string& c : Lines(ReadText(m_dir / "calls")))
      if (c.rfind("is-active", 0) != 0) out.push_back(c);
    // Deleting the log means the next call sees only the commands issued after this one.
    fs::remove(m_dir / "calls");
    return out;
  }
  // at(0) throws when no state file exists yet, that is, before the script has handled any start
  // or stop.
  std::string State() { return Lines(ReadText(m_dir / "state")).at(0); }

  zktest::CTempFolder m_folder{"zws"};
  // This reference binds to m_folder's path, so m_folder must stay declared above it.
  const fs::path& m_dir = m_folder.Path();
  fs::path m_systemctl;
  int m_verbosity = 0;
  bool m_fold = false;
};

using Calls = std::vector<std::string>;

TEST_F(WinServiceTest, InstallParametersStopStartAndUninstallDriveSystemctl) {
  CTestService service;
  const fs::path unit = m_dir / "units" / "ZkTestSvc.service";
  const fs::path parameters = m_dir / "conf" / "Parameters";

  // The trailing space is kept: the file gets the text plus a newline, and ReadParameters returns
  // it without the newline.
  ASSERT_TRUE(service.RunAction(CWinService::eACTION_INSTALL, "-v -l /tmp/x.log "));
  EXPECT_EQ(TakeCalls(),
            (Calls{"daemon-reload", "enable ZkTestSvc.service", "start ZkTestSvc.service"}));
  const std::string text = ReadText(unit);
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=\"" + GetModulePath() + "\" --service\n"), std::string::npos);
  EXPECT_NE(text.find("Description=Zk Test Service\n"), std::string::npos);
  EXPECT_NE(text.find("# Zk test service (100% synthetic).\n"), std::string::npos);
  EXPECT_NE(text.find("Requires=db.service cache.socket\n"), std::string::npos);
  EXPECT_NE(text.find("RequiredBy=client.service\n"), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\nRestartSec=100ms\n"), std::string::npos);
  // The unit text for three restart actions is expected to carry a burst limit of four.
  EXPECT_NE(text.find("StartLimitBurst=4\n"), std::string::npos);
  EXPECT_EQ(ReadText(parameters), "-v -l /tmp/x.log \n");
  EXPECT_EQ(service.ReadParameters(), "-v -l /tmp/x.log ");
  EXPECT_TRUE(service.IsRunning());

  // New parameters on a running service: stopped, stored, started again.
  EXPECT_TRUE(service.RunAction(CWinService::eACTION_SET_PARAMETERS, "-vv "));
  EXPECT_EQ(TakeCalls(), (Calls{"stop ZkTestSvc.service", "start ZkTestSvc.service"}));
  EXPECT_EQ(service.ReadParameters(), "-vv ");

  EXPECT_TRUE(service.RunAction(CWinService::eACTION_RESTART, nullptr));
  EXPECT_EQ(TakeCalls(), (Calls{"stop ZkTestSvc.service", "start ZkTestSvc.service"}));

  EXPECT_TRUE(service.RunAction(CWinService::eACTION_STOP, nullptr));
  EXPECT_EQ(TakeCalls(), (Calls{"stop ZkTestSvc.service"}));
  EXPECT_EQ(State(), "inactive");
  // Already stopped: true at once, no stop call.
  EXPECT_TRUE(service.Stop());
  EXPECT_TRUE(TakeCalls().empty());

  // An empty text on a stopped service removes the value and starts nothing.
  EXPECT_TRUE(service.RunAction(CWinService::eACTION_SET_PARAMETERS, ""));
  // An empty text deletes the stored file rather than writing a blank line.
  EXPECT_FALSE(fs::exists(parameters));
  EXPECT_TRUE(TakeCalls().empty());

  EXPECT_TRUE(service.RunAction(CWinService::eACTION_START, nullptr));
  EXPECT_EQ(TakeCalls(), (Calls{"start ZkTestSvc.service"}));
  // SetParameters alone only stores the text, so the uninstall's calls below begin with
  // uninstall's own stop.
  EXPECT_TRUE(service.SetParameters("-v "));

  EXPECT_TRUE(service.RunAction(CWinService::eACTION_UNINSTALL, nullptr));
  EXPECT_EQ(TakeCalls(),
            (Calls{"stop ZkTestSvc.service", "disable ZkTestSvc.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(unit));
  // Uninstall removes the stored parameters along with the unit.
  EXPECT_FALSE(fs::exists(parameters));
  EXPECT_FALSE(service.IsInstalled());
}

TEST_F(WinServiceTest, FailuresAreReportedNotHidden) {
  CTestService service;
  {
    CLogCapture log;
    // With no unit file, each operation fails and logs its reason instead of returning true.
    EXPECT_FALSE(service.Stop());
    EXPECT_FALSE(service.Uninstall());
    EXPECT_FALSE(service.SetParameters("-v "));
    EXPECT_FALSE(service.Start(nullptr));
    EXPECT_TRUE(log.Contains("Stop Service \"Zk Test Service\" Failed : service not installed!"));
    EXPECT_TRUE(
        log.Contains("Uninstall Service \"Zk Test Service\" Failed : service not installed!"));
    EXPECT_TRUE(log.Contains("Install Service \"Zk Test Service\" Failed : not installed!"));
  }
  // A start that fails makes the install fail.
  WriteText(m_dir / "fail-start", "");
  // The unit gets written, but the script's exit 1 on start makes the whole install report
  // failure.
  EXPECT_FALSE(service.RunAction(CWinService::eACTION_INSTALL, "-v "));
  EXPECT_FALSE(service.RunAction(CWinService::eACTION_START, nullptr));
  fs::remove(m_dir / "fail-start");

  // Without a working systemctl the state cannot be read and nothing counts as stopped.
  setenv("ZORVIK_SYSTEMCTL", (m_dir / "missing-systemctl").c_str(), 1);
  {
    CLogCapture log;
    EXPECT_FALSE(service.Stop());
    EXPECT_TRUE(log.Contains("Stop Service \"Zk Test Service\" Failed : service not stopped!"));
  }
  // An unreadable state means not running, just as it means not stopped.
  EXPECT_FALSE(service.IsRunning());

  CNamelessService nameless;
  CLogCapture log;
  for (int action = 1; action <= 7; ++action) EXPECT_FALSE(nameless.RunAction(action, "-v "));
  // Uninstall checks twice: its stop first, then the removal.
  EXPECT_EQ(log.Count("Install Service service not initialize!"), 8u);
  // Actions outside 1..7 do nothing.
  EXPECT_TRUE(nameless.RunAction(0, nullptr));
  EXPECT_TRUE(nameless.RunAction(8, nullptr));
  // An out-of-range action returns true even for a named, fully set-up service.
  EXPECT_TRUE(service.RunAction(8, nullptr));
}

TEST_F(WinServiceTest, InstallOverAnOldAccountSwitchesItToTheSystemAccount) {
  CTestService service;
  const fs::path unit = m_dir / "units" / "ZkTestSvc.service";
  ASSERT_TRUE(service.Install(nullptr));
  const std::string plain = ReadText(unit);
  // The first install's calls are discarded so the reinstall can be checked for silence.
  TakeCalls();

  // Installed again as it is: nothing changes.
  EXPECT_TRUE(service.Install(nullptr));
  EXPECT_EQ(ReadText(unit), plain);
  EXPECT_TRUE(TakeCalls().empty());

  std::string old = plain;
  // Adding 10, the length of "[Service]\n", puts the user line directly under the section header.
  old.insert(old.find("[Service]\n") + 10, "User=SvcZORVIK\n");
  WriteText(unit, old);
  CLogCapture log(true);
  EXPECT_TRUE(service.Install(nullptr));
  EXPECT_TRUE(log.Contains("'ZkTestSvc' successfully updated"));
  const std::string updated = ReadText(unit);
  EXPECT_EQ(updated.find("User="), std::string::npos);
  // The rewritten unit also lacks the Requires= line, although this service has dependencies.
  EXPECT_EQ(updated.find("Requires="), std::string::npos);
  // It ran, so it was stopped and started around the change.
  EXPECT_EQ(TakeCalls(),
            (Calls{"stop ZkTestSvc.service", "daemon-reload", "start ZkTestSvc.service"}));
}

TEST_F(WinServiceTest, UnitPassesSystemdVerification) {
  std::string version;
  if (zkplat::svc::RunCommand({"systemd-analyze", "--version"}, &version, 10000) != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // Dependencies on units that do not exist on this machine would fail the check.
  CTestService service(false);
  const fs::path unit = m_dir / "units" / "ZkTestSvc.service";
  // The unit text is built and written directly, with no install and no systemctl calls.
  WriteText(unit, service.BuildUnitText(GetModulePath()));
  std::string out;
  const int rc = zkplat::svc::RunCommand({"systemd-analyze", "verify", unit.string()}, &out, 30000);
  EXPECT_EQ(rc, 0) << out;
  // The exit code alone is not trusted: any output line that names the unit fails the test,
  // warnings included.
  EXPECT_EQ(out.find("ZkTestSvc.service:"), std::string::npos) << out;
}

TEST(WinServiceSplit, CommandLineWords) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"-v", {"-v"}},
      {"ZorvikVornRDS -v  -l /var/log/x.log ", {"ZorvikVornRDS", "-v", "-l", "/var/log/x.log"}},
      {"\t -vv\t-c ", {"-vv\t-c"}},  // a tab between words does not separate them
      {"a \t b", {"a", "b"}},
      {"\"a b\"", {"\"a", "b\""}},  // quotes mean nothing
  };
  // Words are split on spaces and trimmed of edge tabs, empty words are dropped, and a tab inside
  // a word stays in it.
  for (const Case& c : cases) EXPECT_EQ(CWinService::SplitCommandLine(c.text), c.words) << c.text;
}

TEST_F(WinServiceTest, RunAsServiceReportsReadyAndStopping) {
  const std::string socketPath = (m_dir / "notify").string();
  // The framework sends its status datagrams to the path in NOTIFY_SOCKET, which is bound to this
  // listener.
  const int listener = zkplat::svc::OpenDatagramListener(socketPath);
  ASSERT_GE(listener, 0);
  setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  // The working directory is saved and restored right after the run, so later tests do not depend
  // on where the run left it.
  const fs::path cwd = fs::current_path();

  CTestService service;
  fs::create_directories(m_dir / "conf");
  // The double space and trailing newline must disappear when these words are appended after the
  // service name.
  WriteText(m_dir / "conf" / "Parameters", "-v  -l /tmp/zk.log\n");
  std::vector<std::string> seen;
  bool nestedRefused = false;
  service.m_inRun = [&] {
    // Ready was reported before the program runs; a stop arrives as SIGTERM.
    std::string message;
    // A return of 1 means a datagram arrived; the loop also ends when the five-second wait passes
    // with nothing.
    while (zkplat::svc::ReceiveDatagram(listener, &message, 5000) == 1) {
      seen.push_back(message);
      if (message.find("READY=1") != std::string::npos) break;
    }
    CTestService second;
    // While one service is running, a second StartAs is expected to refuse.
    nestedRefused = !second.StartAs();
    // SIGTERM to this process must reach OnStop, which releases Run's wait so it returns 7.
    zkplat::svc::SendSignal(zkplat::CurrentProcessId(), zkplat::svc::ESignal::kTerminate);
  };
  // The current service is expected to be set only while the run is in progress.
  EXPECT_EQ(CWinService::GetCurrentService(), nullptr);
  ASSERT_TRUE(service.RunAction(CWinService::eACTION_RUN, nullptr));
  fs::current_path(cwd);
  EXPECT_EQ(CWinService::GetCurrentService(), nullptr);
  EXPECT_TRUE(nestedRefused);
  EXPECT_EQ(service.GetRunResult(), 7);
  EXPECT_EQ(service.m_args, (std::vector<std::string>{"ZkTestSvc", "-v", "-l", "/tmp/zk.log"}));

  std::string message;
  // The stopping messages come after Run returns, so they are drained here until STATUS=Stopped or
  // a two-second timeout.
  while (zkplat::svc::ReceiveDatagram(listener, &message, 2000) == 1) {
    seen.push_back(message);
    if (message == "STATUS=Stopped") break;
  }
  zkplat::svc::CloseDescriptor(listener);
  EXPECT_EQ(seen, (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                            "STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
}

}  // namespace
