#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/ProgramMain.h"
#include "testsupport/TestSupport.h"
#include "zklib/Logger.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformInstance.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(ZORVIK_BINARY_DIR) + "/server/ZorvikVornRDS";
constexpr int kEndWaitMs = 20000;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs of the built program, each test in its own folders: work (current folder), runtime,
// shared memory names, application data, home, unit and service configuration folders, with
// thread priorities capped at "Normal".
class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string id =
        std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter);
    m_dir = fs::temp_directory_path() / ("zprog_" + id);
    fs::remove_all(m_dir);
    for (const char* sub : {"work", "rt", "app", "home", "units", "conf"})
      fs::create_directories(m_dir / sub);
    m_env = {"ZORVIK_RUNTIME_DIR=" + (m_dir / "rt").string(),
             "ZORVIK_SHM_PREFIX=ZPROG" + id + "_",
             "ZORVIK_COMMON_APPDATA=" + (m_dir / "app").string(),
             "ZORVIK_USER_APPDATA=" + (m_dir / "home").string(),
             "HOME=" + (m_dir / "home").string(),
             "ZORVIK_BOARD_ROOT=" + (m_dir / "boards").string(),
             "ZORVIK_SYSTEMD_DIR=" + (m_dir / "units").string(),
             "ZORVIK_SERVICE_CONF_DIR=" + (m_dir / "conf").string(),
             "ZORVIK_SYSTEMCTL=" + (m_dir / "systemctl").string(),
             std::string(kPriorityLimitEnv) + "=2",
             "NOTIFY_SOCKET"};
  }
  void TearDown() override {
    for (int pid : m_children) zkplat::proc::KillNow(pid);
    for (int pid : m_children) zkplat::proc::WaitChild(pid, 5000, nullptr);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  struct Child {
    int pid = -1;
    fs::path output;
    fs::path log;  // its log file, or its output when it has none
  };

  Child Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    Child c;
    c.output = m_dir / ("out" + std::to_string(++m_runs) + ".txt");
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = m_env;
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    c.log = zktest::ProgramLogPath(args, m_dir / "work", c.output);
    c.pid = zkplat::svc::SpawnProcess(argv, env, c.output.string(), (m_dir / "work").string());
    if (c.pid > 0) m_children.push_back(c.pid);
    return c;
  }

  // The exit code (255 for -1), or -1000 when it did not end in time (its threads and the end
  // of its log are printed then).
  int WaitEnd(const Child& c, int timeoutMs = kEndWaitMs) {
    if (c.pid <= 0) return -1000;
    int code = -1000;
    const bool ended = zktest::WaitProgramEnd(c.pid, timeoutMs, &code, c.log.string());
    std::erase(m_children, c.pid);  // reaped either way
    return ended ? code : -1000;
  }

  struct Result {
    int code;
    std::string output;
  };
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    Child c = Start(args, extraEnv);
    const int code = WaitEnd(c);
    return {code, ReadText(c.output)};
  }

  bool WaitForOutput(const Child& c, const std::string& text, int timeoutMs = kEndWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadText(c.output).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A systemctl stand-in that records its calls and keeps the unit's state in a file.
  void MakeSystemctl() {
    const std::string d = m_dir.string();
    WriteText(m_dir / "systemctl",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" +
                  d +
                  "/calls'\n"
                  "state=$(cat '" +
                  d +
                  "/state' 2>/dev/null || echo inactive)\n"
                  "case \"$1\" in\n"
                  "  is-active) echo \"$state\"; [ \"$state\" = active ] && exit 0; exit 3;;\n"
                  "  start) echo active > '" +
                  d +
                  "/state';;\n"
                  "  stop) echo inactive > '" +
                  d +
                  "/state';;\n"
                  "esac\n"
                  "exit 0\n");
    fs::permissions(m_dir / "systemctl", fs::perms::owner_all);
  }
  std::string Calls() {
    std::string out;
    std::istringstream in(ReadText(m_dir / "calls"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("is-active", 0) != 0) out += line + "\n";
    fs::remove(m_dir / "calls");
    return out;
  }

  fs::path m_dir;
  std::vector<std::string> m_env;
  std::vector<int> m_children;
  int m_runs = 0;
};

TEST_F(ProgramTest, VersionHelpAndMissingValues) {
  const Result version = Run({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.output, "1.3.7\n");
  EXPECT_EQ(Run({"-V", "-c"}).output, "1.3.7\n");

  for (const char* help : {"-h", "--help", "/?"}) {
    const Result r = Run({"-v", help});
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_EQ(r.output.rfind("Usage:\n\n" + kProgram + "\n\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("    --debugport N          : open TCP port N for debug\n\n"
                            "All UECP commands work except Radio Paging"),
              std::string::npos);
    EXPECT_NE(r.output.find("    * 16 Dataset\n    * 16 Programme service per dataset\n"
                            "    * 16 RadioText messages\n    * 1024 AF and 1024 EONAF\n"),
              std::string::npos);
    EXPECT_NE(r.output.find("         + 4 for Urgent/Immediate messages\n"
                            "         + 8 for Normal messages\n"
                            "         + 64 for Cyclic messages\n"),
              std::string::npos);
    // Complete up to the last line.
    EXPECT_TRUE(r.output.ends_with("(manufacturer specific, Astra ADR, DAB, DVB-S)\n"));
  }

  for (const char* option : {"-C", "--config", "--load", "-k", "--autokill", "-l", "--logfile",
                             "-L", "--logfile-limit-kb", "--debugport"}) {
    const Result r = Run({"-c", option});
    EXPECT_EQ(r.code, 1) << option;
    EXPECT_EQ(r.output.rfind("Usage:", 0), 0u) << option;
    EXPECT_TRUE(r.output.ends_with("DVB-S)\n")) << option;
  }
  // "-rt" takes the next word, whatever it is; standing last it ends the walk.
  EXPECT_EQ(Run({"-rt", "--version", "--kill"}).output.find("1.3.7"), std::string::npos);
  EXPECT_EQ(Run({"--version", "-rt"}).output, "1.3.7\n");
}

TEST_F(ProgramTest, KillWithNothingRunningStartsNoServer) {
  const Result r = Run({"--kill", "-c"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.output.find("*** Failed to kill running ZorvikVornRDS instance ***\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(m_dir / "work" / "cfg"));
}

TEST_F(ProgramTest, AutoKillEndsTheRunAndFoldersAreMade) {
  const Result r = Run({"-k", "2", "-c", "-v", "--debugport", "70000"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_NE(r.output.find("*** AutoKill requested of 2 seconds..."), std::string::npos);
  EXPECT_NE(r.output.find("*** AutoKill expired !"), std::string::npos);
  EXPECT_NE(r.output.find("Vorn RDS Server stopped..."), std::string::npos);
  EXPECT_NE(r.output.find("*** Debug port 70000 refused"), std::string::npos);
  EXPECT_NE(r.output.find("Warning: All thread priorities are limited to 'Normal'!"),
            std::string::npos);
  // The default folders, under the current folder, and the shared data folder.
  EXPECT_TRUE(fs::is_directory(m_dir / "work" / "cfg"));
  EXPECT_TRUE(fs::is_directory(m_dir / "work" / "Products"));
  EXPECT_TRUE(fs::is_directory(m_dir / "app" / "zorvik" / "Vorn RDS"));
}

TEST_F(ProgramTest, SecondInstanceSignalAndKill) {
  Child first = Start({"-c", "-vv", "-l", (m_dir / "first.log").string()});
  ASSERT_TRUE(WaitForOutput(first, "Running Vorn RDS Server ...")) << ReadText(first.output);

  const Result second = Run({"-c"});
  EXPECT_EQ(second.code, 0);
  EXPECT_NE(second.output.find("*** An Other ZorvikVornRDS instance is running ***"),
            std::string::npos);

#ifdef _WIN32
  // No signals between processes without a shared console: the pipe stops it.
  EXPECT_EQ(Run({"--kill"}).code, 0);
#else
  ASSERT_TRUE(zkplat::svc::SendSignal(first.pid, zkplat::svc::ESignal::kTerminate));
#endif
  EXPECT_EQ(WaitEnd(first), 0);
  const std::string log = ReadText(m_dir / "first.log");
  EXPECT_NE(log.find("Vorn RDS Server stopped..."), std::string::npos) << log;

  // A new instance takes over the lock; "--kill" ends it in order.
  Child third = Start({"-c", "-vv"});
  ASSERT_TRUE(WaitForOutput(third, "Running Vorn RDS Server ...")) << ReadText(third.output);
  const Result kill = Run({"--kill"});
  EXPECT_EQ(kill.code, 0);
  EXPECT_NE(kill.output.find("*** Kill running ZorvikVornRDS instance ***\n"), std::string::npos);
  EXPECT_EQ(WaitEnd(third), 0);
  EXPECT_NE(ReadText(third.output).find("Vorn RDS Server stopped..."), std::string::npos);
}

// The program's single-instance lock: a second run is refused while the first runs, a first
// run killed without a word keeps nobody out, and "--kill" finds the running instance by the
// id it published (on Windows in the named id block, which the test reads too).
TEST_F(ProgramTest, KilledInstanceBlocksNothingAndKillFindsThePublishedId) {
  std::string prefix;
  for (const std::string& e : m_env)
    if (e.rfind("ZORVIK_SHM_PREFIX=", 0) == 0) prefix = e.substr(18);
  // The id in the named block on Windows; the lock file keeps it on Linux.
  auto expectPublished = [&](int pid) {
#ifdef _WIN32
    const std::string base = prefix + ".zorvik.vornrds.lock";
    EXPECT_EQ(zkplat::inst::ReadInstancePid(base + "_PIDLOCKER", base + "_PID", 2000), pid);
#else
    (void)pid;
#endif
  };

  Child first = Start({"-c", "-vv"});
  ASSERT_TRUE(WaitForOutput(first, "Running Vorn RDS Server ...")) << ReadText(first.output);
  expectPublished(first.pid);
  const Result refused = Run({"-c"});
  EXPECT_EQ(refused.code, 0);
  EXPECT_NE(refused.output.find("*** An Other ZorvikVornRDS instance is running ***"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("Running Vorn RDS Server"), std::string::npos);

  zkplat::proc::KillNow(first.pid);
  EXPECT_NE(WaitEnd(first), -1000);
  Child next = Start({"-c", "-vv"});
  ASSERT_TRUE(WaitForOutput(next, "Running Vorn RDS Server ...")) << ReadText(next.output);
  expectPublished(next.pid);

  const Result kill = Run({"--kill"});
  EXPECT_EQ(kill.code, 0);
  EXPECT_NE(kill.output.find("*** Kill running ZorvikVornRDS instance ***\n"), std::string::npos)
      << kill.output;
  EXPECT_EQ(WaitEnd(next), 0);
  EXPECT_NE(ReadText(next.output).find("Vorn RDS Server stopped..."), std::string::npos);
  expectPublished(0);
}

// The shared objects of this test's prefix that exist.
std::vector<std::string> SharedObjects(const std::vector<std::string>& env) {
  std::string prefix;
  for (const std::string& e : env)
    if (e.rfind("ZORVIK_SHM_PREFIX=", 0) == 0) prefix = e.substr(18);
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    if (!prefix.empty() && name.rfind(prefix, 0) == 0) out.push_back(name.substr(prefix.size()));
  }
  return out;
}

// A server killed with -9 leaves its board block, its server block and their lock objects. The
// next server that holds the single-instance lock removes them at start, so its clean stop
// leaves none.
TEST_F(ProgramTest, SharedMemoryOfAKilledRunIsReclaimedByTheNext) {
  zkplat::SimBoardSettings board;
  board.root = (m_dir / "boards").string();
  board.family = "pci";
  board.serial = 0x0A0B0C0D;
  board.project = "FM_RDS";
  board.periodUs = 2000;
  std::string error;
  ASSERT_TRUE(zkplat::CreateSimBoard(board, nullptr, &error)) << error;
  auto has = [&](const std::string& name) {
    const std::vector<std::string> objects = SharedObjects(m_env);
    return std::find(objects.begin(), objects.end(), name) != objects.end();
  };

  Child killed = Start({"-c", "-vv"});
  ASSERT_TRUE(zktest::WaitUntil([&] { return has("ZORVIKVORNRDS_0A0B0C0D"); }, kEndWaitMs))
      << ReadText(killed.output);
  ASSERT_TRUE(zktest::WaitUntil([&] { return has("ZORVIKVORNRDS_server"); }, kEndWaitMs));
  zkplat::proc::KillNow(killed.pid);
  EXPECT_EQ(WaitEnd(killed), 128 + 9);
  const std::vector<std::string> left = SharedObjects(m_env);
  EXPECT_GE(left.size(), 2u);

  const fs::path log = m_dir / "clean.log";
  Child clean = Start({"-c", "-vv", "-l", log.string()});
  ASSERT_TRUE(WaitForOutput(clean, "Running Vorn RDS Server ...")) << ReadText(clean.output);
  ASSERT_TRUE(zktest::WaitUntil([&] { return has("ZORVIKVORNRDS_0A0B0C0D"); }, kEndWaitMs));
  ASSERT_TRUE(zkplat::svc::SendSignal(clean.pid, zkplat::svc::ESignal::kTerminate));
  EXPECT_EQ(WaitEnd(clean), 0);
  const std::string text = ReadText(log);
  for (const std::string& name : left)
    EXPECT_NE(text.find("Stale shared memory " + name + " of an ended run removed"),
              std::string::npos)
        << name << "\n"
        << text;
  EXPECT_EQ(SharedObjects(m_env), std::vector<std::string>{});
}

TEST_F(ProgramTest, SettingsFileSetsTheFolders) {
  const fs::path run = m_dir / "run";
  WriteText(m_dir / "work" / "zorvikvornrds.conf", "RUN = " + run.string() +
                                                       "\n"
                                                       "CFG=%%RUN%%/mycfg\r\n"
                                                       "PRODUCTS =\n");
  const Result r = Run({"-k", "1"});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(fs::is_directory(run / "mycfg"));
  // Empty counts as absent: the default under RUN, never a folder at the root.
  EXPECT_TRUE(fs::is_directory(run / "Products"));
  EXPECT_FALSE(fs::exists(m_dir / "work" / "cfg"));

  // "--config" wins over the current folder's file.
  WriteText(m_dir / "other.conf", "RUN=" + (m_dir / "run2").string() + "\n");
  EXPECT_EQ(Run({"-k", "1", "-C", (m_dir / "other.conf").string()}).code, 0);
  EXPECT_TRUE(fs::is_directory(m_dir / "run2" / "cfg"));
}

// A "-C" path that names no readable file (a folder, a pipe, nothing) is passed over as a
// missing file is, without a word: the current folder's settings file is read. "--debugport 0"
// asks for no debug port and says nothing either.
TEST_F(ProgramTest, ConfigThatIsNoFileIsPassedOverAndDebugPortZeroIsNone) {
  const fs::path run = m_dir / "run";
  WriteText(m_dir / "work" / "zorvikvornrds.conf", "RUN=" + run.string() + "\n");
  fs::create_directories(m_dir / "folder.conf");
  std::vector<fs::path> configs = {m_dir / "folder.conf", m_dir / "missing.conf"};
  fs::create_directories(m_dir / "pipe");
  // A pipe nobody writes would hold up a reader for ever.
  if (zkplat::BoardMakeRdsFifo((m_dir / "pipe").string())) configs.push_back(m_dir / "pipe" / "rds");
  int n = 0;
  for (const fs::path& config : configs) {
    SCOPED_TRACE(config.string());
    fs::remove_all(run);
    const fs::path log = m_dir / ("run" + std::to_string(++n) + ".log");
    const Result r = Run({"-k", "1", "-vvvvv", "-l", log.string(), "-C", config.string(),
                          "--debugport", "0"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(fs::is_directory(run / "cfg"));
    EXPECT_FALSE(fs::exists(m_dir / "work" / "cfg"));
    const std::string text = ReadText(log);
    EXPECT_NE(text.find("Vorn RDS Server stopped..."), std::string::npos) << text;
    EXPECT_EQ(text.find(config.string()), std::string::npos) << text;
    EXPECT_EQ(text.find("ebug port"), std::string::npos) << text;
  }
}

TEST(ProgramSettings, LinesExpandReferencesDefinedAbove) {
  struct Case {
    std::vector<std::string> lines;
    CSettingsMap expected;
  } cases[] = {
      {{"B=1", "A = x%%B%%y"}, {{"A", "x1y"}, {"B", "1"}}},
      {{"A=x%%B%%y"}, {{"A", "xy"}, {"B", ""}}},  // unknown names expand to nothing
      {{"A=%%B%%", "B=2"}, {{"A", ""}, {"B", "2"}}},
      {{"no equals sign", "# A=1"}, {{"# A", "1"}}},  // no comment syntax
      {{"=v"}, {{"", "v"}}},
      {{" \tK\t = \t spaced value \t"}, {{"K", "spaced value"}}},
      {{"A=50%% off"}, {{"A", "50%% off"}}},  // a lone "%%" stays
      {{"R=/r", "A=%%R%%/x%%R%%/y%%Z"}, {{"A", "/r/x/r/y%%Z"}, {"R", "/r"}}},
      {{"A=1", "A=2"}, {{"A", "2"}}},
      {{"A=x\r\ny"}, {{"A", "x"}}},
      {{"A=a=b"}, {{"A", "a=b"}}},
  };
  for (const Case& c : cases) {
    CSettingsMap settings;
    for (const std::string& line : c.lines) ParseSettingsLine(line, settings);
    EXPECT_EQ(settings, c.expected) << c.lines.front();
  }
}

TEST(ProgramSettings, LongLinesArriveInPieces) {
  const fs::path path = fs::temp_directory_path() /
                        ("zprog_long_" + std::to_string(zkplat::CurrentProcessId()) + ".conf");
  WriteText(path, "A=" + std::string(600, 'x') + "=tail\nB=2\n");
  FILE* f = std::fopen(path.string().c_str(), "r");
  ASSERT_NE(f, nullptr);
  CSettingsMap settings;
  ReadSettingsFile(f, settings);
  std::fclose(f);
  fs::remove(path);
  EXPECT_EQ(settings["A"], std::string(509, 'x'));
  EXPECT_EQ(settings[std::string(91, 'x')], "tail");
  EXPECT_EQ(settings["B"], "2");
}

TEST(ProgramSettings, EmptyFoldersCountAsAbsent) {
  const fs::path run =
      fs::temp_directory_path() / ("zprog_run_" + std::to_string(zkplat::CurrentProcessId()));
  CSettingsMap settings{{"RUN", run.string() + "/"}, {"CFG", ""}, {"PRODUCTS", ""}};
  ApplyFolderDefaults(settings);
  EXPECT_EQ(settings["CFG"], run.string() + "/cfg");
  EXPECT_EQ(settings["PRODUCTS"], run.string() + "/Products");
  EXPECT_TRUE(fs::is_directory(run / "cfg"));
  EXPECT_TRUE(fs::is_directory(run / "Products"));
  fs::remove_all(run);
}

// The common data folder's default needs root: a run without it says which folder it could
// not make and which variable moves it, and goes on without ALLUSERCFG.
TEST(ProgramSettings, UnusableDataFolderIsNamedWithItsOverride) {
  zktest::CTempFolder folder("zprog_data");
  std::ofstream(folder.Path() / "file") << "x";
  const fs::path conf = folder.Path() / "zorvikvornrds.conf";
  std::ofstream(conf) << "RUN = " << (folder.Path() / "run").string() << "\n";
  setenv("ZORVIK_COMMON_APPDATA", (folder.Path() / "file").string().c_str(), 1);
  CLogCapture log;
  CSettingsMap settings = LoadSettings(conf.string().c_str());
  unsetenv("ZORVIK_COMMON_APPDATA");
  EXPECT_EQ(settings.count("ALLUSERCFG"), 0u);
  EXPECT_TRUE(log.Contains("Can not create folder '" + (folder.Path() / "file").string() +
                           "/zorvik/Vorn RDS' (ALLUSERCFG): ZORVIK_COMMON_APPDATA moves it"))
      << log.Text();
  EXPECT_TRUE(fs::is_directory(folder.Path() / "run" / "cfg"));
}

#ifdef _WIN32
// The system's service control manager (wine's in the Windows leg): install with parameters
// (which starts it), stop, new parameters while stopped, start, uninstall.
TEST_F(ProgramTest, ServiceActionsAgainstTheServiceControlManager) {
  using zkplat::svc::EServiceState;
  const std::string name = "ZorvikVornRDS";
  struct Cleanup {
    std::string name;
    ~Cleanup() {
      zkplat::svc::ServiceStop(name, 30000);
      zkplat::svc::ServiceUninstall(name);
    }
  } cleanup{name};
  ASSERT_EQ(zkplat::svc::ServiceQuery(name), EServiceState::kMissing);
  // A finished service action ends the run with 1, as on Linux.
  auto ExpectActionDone = [](const Result& r) {
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("Zorvik Vorn RDS Service Operation Successful\n"), std::string::npos)
        << r.output;
  };

  Result r = Run({"--install-service", "-v"});
  ExpectActionDone(r);
  EXPECT_EQ(zkplat::svc::ServiceQuery(name), EServiceState::kRunning);
  EXPECT_EQ(zkplat::svc::ServiceReadParameters(name).rfind("-v", 0), 0u);

  r = Run({"--stop-service"});
  ExpectActionDone(r);
  EXPECT_EQ(zkplat::svc::ServiceQuery(name), EServiceState::kStopped);

  r = Run({"--set-parameters-service", "-vv"});
  ExpectActionDone(r);
  EXPECT_EQ(zkplat::svc::ServiceReadParameters(name).rfind("-vv", 0), 0u);
  EXPECT_EQ(zkplat::svc::ServiceQuery(name), EServiceState::kStopped);

  r = Run({"--start-service"});
  ExpectActionDone(r);
  EXPECT_EQ(zkplat::svc::ServiceQuery(name), EServiceState::kRunning);

  r = Run({"--uninstall-service"});
  ExpectActionDone(r);
  EXPECT_EQ(zkplat::svc::ServiceQuery(name), EServiceState::kMissing);
}
#endif

TEST_F(ProgramTest, ServiceActionsAgainstSystemctl) {
  MakeSystemctl();
  const std::string log = (m_dir / "svc.log").string();
  const Result install = Run({"--install-service", "-vv", "-l", log, "-c", "-k", "5"});
  EXPECT_EQ(install.code, 1) << install.output;
  EXPECT_NE(install.output.find("Zorvik Vorn RDS Service Operation Successful\n"),
            std::string::npos);
  EXPECT_EQ(Calls(), "daemon-reload\nenable ZorvikVornRDS.service\nstart ZorvikVornRDS.service\n");
  // Only the verbosity and the log file are kept.
  EXPECT_EQ(ReadText(m_dir / "conf" / "Parameters"), "-vv -l " + log + " \n");
  const std::string unit = ReadText(m_dir / "units" / "ZorvikVornRDS.service");
  EXPECT_NE(unit.find("ExecStart=\"" + kProgram + "\" --service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Zorvik Vorn RDS Extension\n"), std::string::npos);
  std::string out;
  if (zkplat::svc::RunCommand({"systemd-analyze", "--version"}, &out, 10000) == 0) {
    const std::string path = (m_dir / "units" / "ZorvikVornRDS.service").string();
    EXPECT_EQ(zkplat::svc::RunCommand({"systemd-analyze", "verify", path}, &out, 30000), 0) << out;
  }

  EXPECT_EQ(Run({"--set-parameters-service", "-v"}).code, 1);
  EXPECT_EQ(Calls(), "stop ZorvikVornRDS.service\nstart ZorvikVornRDS.service\n");
  EXPECT_EQ(ReadText(m_dir / "conf" / "Parameters"), "-v \n");

  EXPECT_EQ(Run({"--restart-service"}).code, 1);
  EXPECT_EQ(Calls(), "stop ZorvikVornRDS.service\nstart ZorvikVornRDS.service\n");
  EXPECT_EQ(Run({"--stop-service"}).code, 1);
  EXPECT_EQ(Calls(), "stop ZorvikVornRDS.service\n");
  EXPECT_EQ(Run({"--start-service"}).code, 1);
  EXPECT_EQ(Calls(), "start ZorvikVornRDS.service\n");
  EXPECT_EQ(Run({"--uninstall-service"}).code, 1);
  EXPECT_EQ(Calls(), "stop ZorvikVornRDS.service\ndisable ZorvikVornRDS.service\ndaemon-reload\n");
  EXPECT_FALSE(fs::exists(m_dir / "units" / "ZorvikVornRDS.service"));

  const Result failed = Run({"--stop-service"});
  EXPECT_EQ(failed.code, 255);
  EXPECT_NE(failed.output.find("*** FAILED Zorvik Vorn RDS Service Operation Failed"),
            std::string::npos);
}

// The stored command line is split at blanks with no quoting: a value with a blank or a tab
// would reach the service as other words. Installing or setting it is refused, nothing is
// stored and the exit code says so.
TEST_F(ProgramTest, ServiceParameterWithABlankIsRefused) {
  MakeSystemctl();
  for (const char* name : {"my station.log", "tab\there.log"}) {
    const std::string log = (m_dir / name).string();
    const Result install = Run({"--install-service", "-l", log});
    EXPECT_EQ(install.code, 255) << name;
    EXPECT_NE(install.output.find("*** Service parameter \"" + log +
                                  "\" holds a blank or a tab, which the service can not carry: "
                                  "nothing stored"),
              std::string::npos)
        << install.output;
    EXPECT_EQ(Calls(), "") << name;
    EXPECT_FALSE(fs::exists(m_dir / "conf" / "Parameters"));
    EXPECT_FALSE(fs::exists(m_dir / "units" / "ZorvikVornRDS.service"));
  }

  const std::string plain = (m_dir / "plain.log").string();
  ASSERT_EQ(Run({"--install-service", "-l", plain}).code, 1);
  Calls();
  const Result set = Run({"--set-parameters-service", "-v", "-l", (m_dir / "a b.log").string()});
  EXPECT_EQ(set.code, 255);
  EXPECT_EQ(Calls(), "");
  // The stored form stays as it was.
  EXPECT_EQ(ReadText(m_dir / "conf" / "Parameters"), "-l " + plain + " \n");
  EXPECT_EQ(Run({"--uninstall-service"}).code, 1);
}

TEST_F(ProgramTest, RunAsServiceReportsToTheServiceManager) {
  const std::string notify = (m_dir / "notify").string();
  const int listener = zkplat::svc::OpenDatagramListener(notify);
  ASSERT_GE(listener, 0);
  WriteText(m_dir / "svc.conf", "RUN=" + (m_dir / "svcrun").string() + "\n");
  // The service's stored command line; the service runs in the program's own folder.
  WriteText(m_dir / "conf" / "Parameters", "-c  -vv -C " + (m_dir / "svc.conf").string() + "\n");
  Child service = Start({"--service"}, {"NOTIFY_SOCKET=" + notify});

  std::vector<std::string> seen;
  std::string message;
  while (zkplat::svc::ReceiveDatagram(listener, &message, kEndWaitMs) == 1) {
    seen.push_back(message);
    if (message.find("READY=1") != std::string::npos) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find("READY=1"), std::string::npos);
  ASSERT_TRUE(WaitForOutput(service, "Running Vorn RDS Server ...")) << ReadText(service.output);
  EXPECT_TRUE(fs::is_directory(m_dir / "svcrun" / "cfg"));

  ASSERT_TRUE(zkplat::svc::SendSignal(service.pid, zkplat::svc::ESignal::kTerminate));
  bool stopping = false;
  while (!stopping && zkplat::svc::ReceiveDatagram(listener, &message, kEndWaitMs) == 1)
    stopping = message.find("STOPPING=1") != std::string::npos;
  zkplat::svc::CloseDescriptor(listener);
  EXPECT_TRUE(stopping);
  // An orderly stop ends the service process with 0.
  EXPECT_EQ(WaitEnd(service), 0) << ReadText(service.output);
  EXPECT_NE(ReadText(service.output).find("Vorn RDS Server stopped..."), std::string::npos);
}

TEST_F(ProgramTest, ServiceThatCannotRunExitsWithAnError) {
  // No instance lock can be had under a plain file: the server must not run.
  WriteText(m_dir / "plain", "");
  WriteText(m_dir / "conf" / "Parameters", "-c -k 3\n");
  const Result r = Run({"--service"}, {"ZORVIK_RUNTIME_DIR=" + (m_dir / "plain" / "rt").string()});
  EXPECT_NE(r.code, 0) << r.output;
  EXPECT_NE(r.code, -1000);
  EXPECT_EQ(r.output.find("Running Vorn RDS Server"), std::string::npos);
}

}  // namespace
