#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestSupport.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/platform/Platform.h"

namespace fs = std::filesystem;

namespace {

// Logging from a static constructor, before main and before the writer exists, must neither
// deadlock nor crash.
struct LogsDuringStaticInit {
  LogsDuringStaticInit() { LogError("logged during static initialisation"); }
} g_logsDuringStaticInit;

// Restores the switches each test changes.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_verbosity = g_LogVerbosity;
    m_stamps = g_LogTimeStamps;
    m_tid = g_LogThreadId;
    m_utc = g_LogUtc;
    m_echo = g_ConsoleEcho;
    g_LogVerbosity = 9;
    g_LogTimeStamps = false;
    g_LogThreadId = false;
    g_LogUtc = false;
    g_ConsoleEcho = false;
    LogResetFoldState();
  }
  void TearDown() override {
    zkplat::SetWallClockOverride({});
    g_LogVerbosity = m_verbosity;
    g_LogTimeStamps = m_stamps;
    g_LogThreadId = m_tid;
    g_LogUtc = m_utc;
    g_ConsoleEcho = m_echo;
    LogResetFoldState();
  }

 private:
  int m_verbosity;
  bool m_stamps, m_tid, m_utc, m_echo;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs one disabled test of this binary in a child process and returns its exit status.
// intoClosedPipe: its stdout is a pipe whose reader quits at once.
int RunChild(const std::string& test, bool intoClosedPipe, const fs::path& dir) {
  const fs::path status = dir / "status";
  const std::string child =
      "'" + SelfPath() + "' --gtest_also_run_disabled_tests --gtest_filter=" + test;
  const std::string record = "echo $? > '" + status.string() + "'";
  std::string cmd = intoClosedPipe ? "( " + child + " 2>/dev/null; " + record + " ) | true"
                                   : child + " > /dev/null 2>&1; " + record;
  if (std::system(cmd.c_str()) == -1) return -1;
  std::string s = ReadFile(status);
  return s.empty() ? -1 : std::atoi(s.c_str());
}

// 2024-03-05 06:07:08.009 UTC
constexpr int64_t kFixedUs = 1709618828009000;

// Whether text has the shape given: in the shape '#' stands for a digit, 'X' for an upper-case
// hexadecimal digit or a space, '_' for a decimal digit or a space, and a final '*' for any
// rest; every other character stands for itself.
bool HasShape(const std::string& text, const std::string& shape) {
  size_t i = 0;
  for (size_t k = 0; k < shape.size(); ++k) {
    const char s = shape[k];
    if (s == '*' && k + 1 == shape.size()) return true;
    if (i == text.size()) return false;
    const char c = text[i++];
    const bool digit = c >= '0' && c <= '9';
    switch (s) {
      case '#':
        if (!digit) return false;
        break;
      case 'X':
        if (!digit && c != ' ' && !(c >= 'A' && c <= 'F')) return false;
        break;
      case '_':
        if (!digit && c != ' ') return false;
        break;
      default:
        if (c != s) return false;
    }
  }
  return i == text.size();
}

}  // namespace

TEST_F(LogTest, FiveIdenticalFoldIntoOneLineAndARepeatCount) {
  CLogCapture cap;
  for (int i = 0; i < 5; ++i) LogNotice("same");
  LogNotice("other");
  std::vector<CLogCapture::Record> r = cap.Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].text, "same\n");
  EXPECT_FALSE(r[0].toStderr);
  EXPECT_EQ(r[1].text, "... (previous message repeated 4 times)\n");
  EXPECT_TRUE(r[1].toStderr);  // level 0
  EXPECT_EQ(r[2].text, "other\n");
}

TEST_F(LogTest, VerbosityFiltersLevels) {
  struct Case {
    int verbosity;
    const char* expected;  // letters of the wrappers that print
  };
  const Case cases[] = {{-1, ""}, {0, "E"}, {2, "EW"}, {4, "EWN"}, {5, "EWNI"}, {9, "EWNIVDGT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbosity);
    g_LogVerbosity = c.verbosity;
    CLogCapture cap;
    LogError("E");
    LogWarning("W");
    LogNotice("N");
    LogInfo("I");
    LogVerbose("V");
    LogDetail("D");
    LogDebug("G");
    LogTrace("T");
    std::string got;
    for (const CLogCapture::Record& r : cap.Records()) {
      got += r.text[0];
      EXPECT_EQ(r.toStderr, r.text[0] == 'E' || r.text[0] == 'W');
    }
    EXPECT_EQ(got, c.expected);
  }
  g_LogVerbosity = -1;
  CLogCapture cap;
  LogAtLevel(2, "forced");  // no verbosity test
  EXPECT_EQ(cap.Text(), "forced\n");
}

TEST_F(LogTest, LineEndRules) {
  CLogCapture cap;
  LogError("%s", "");
  LogError("has end\n");
  LogError("no end");
  LogPrintOut("raw %d", 1);  // unchanged, no line end added
  EXPECT_EQ(cap.Text(), "\nhas end\nno end\nraw 1");
}

TEST_F(LogTest, ReturningWrappersReturnTheirValueWhenSuppressed) {
  for (int v : {-1, 9}) {
    g_LogVerbosity = v;
    CLogCapture cap;
    EXPECT_EQ(LogErrorRetMinus1("a"), -1);
    EXPECT_EQ(LogErrorRetNull("b"), nullptr);
    EXPECT_EQ(LogErrorRetZero("c"), 0);
    EXPECT_FALSE(LogErrorRetFalse("d"));
    EXPECT_EQ(LogBadDSN(17), 0);
    EXPECT_EQ(LogReallocAttached(), 0);
    EXPECT_EQ(LogFailedLastError("x"), -1);
    EXPECT_EQ(cap.Records().size(), v < 0 ? 0u : 7u);
    if (v >= 0) {
      EXPECT_TRUE(cap.Contains("Bad DSN 17\n"));
    }
  }
}

TEST_F(LogTest, SystemErrorTextAndCode) {
  CLogCapture cap;
  LogSystemError(2, "open %s", "x");
  EXPECT_EQ(cap.Text(), "open x: " + zkplat::ErrorText(2) + " (Err 00000002)\n");
  cap.Clear();
  zkplat::SetLastError(13);
  LogSystemError(0, "write");
  EXPECT_EQ(cap.Text(), "write: " + zkplat::ErrorText(13) + " (Err 0000000D)\n");
}

TEST_F(LogTest, StampFormats) {
  zkplat::SetWallClockOverride([] { return kFixedUs; });
  const std::string tid = std::to_string(zkplat::CurrentThreadId());
  struct Case {
    bool stamps, utc, threadId;
    std::string shape;
  };
  const Case cases[] = {
      {true, true, true, "2024-03-05T06:07:08.009Z (XXXXXXXX): msg\n"},
      {true, true, false, "2024-03-05T06:07:08.009Z: msg\n"},
      {true, false, true, "##:##:08.009 (XXXXXXXX): msg\n"},
      {true, false, false, "##:##:08.009: msg\n"},
      {false, false, true, "(________): msg\n"},
      {false, true, false, "msg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    g_LogTimeStamps = c.stamps;
    g_LogUtc = c.utc;
    g_LogThreadId = c.threadId;
    LogResetDayRecord();
    LogResetFoldState();
    CLogCapture cap;
    LogError("msg");
    std::string text = cap.Text();
    if (c.stamps && !c.utc) text = text.substr(text.find('\n') + 1);  // the day-change line
    EXPECT_TRUE(HasShape(text, c.shape)) << text;
  }
  // The server's line: ISO UTC stamp and the thread id in upper-case hex, width 8.
  g_LogTimeStamps = g_LogUtc = g_LogThreadId = true;
  CLogCapture cap;
  LogError("x");
  char expected[64];
  std::snprintf(expected, sizeof expected, "2024-03-05T06:07:08.009Z (%8X): x\n",
                zkplat::CurrentThreadId());
  EXPECT_EQ(cap.Text(), expected);
}

TEST_F(LogTest, DayChangeLineOnlyWithLocalStamps) {
  int64_t now = kFixedUs;
  zkplat::SetWallClockOverride([&now] { return now; });
  g_LogTimeStamps = true;
  auto dayLine = [](int64_t us) {
    time_t t = static_cast<time_t>(us / 1000000);
    struct tm f {};
    localtime_r(&t, &f);
    char s[64];
    std::snprintf(s, sizeof s, "******** DAY CHANGED TO %04i/%02i/%02i\n", f.tm_year + 1900,
                  f.tm_mon + 1, f.tm_mday);
    return std::string(s);
  };
  LogResetDayRecord();
  {
    CLogCapture cap;
    LogError("first");
    LogError("second");
    now += 86400LL * 1000000;
    LogError("next day");
    std::vector<CLogCapture::Record> r = cap.Records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text.rfind(dayLine(kFixedUs), 0), 0u) << r[0].text;
    EXPECT_EQ(r[1].text.find("DAY CHANGED"), std::string::npos);
    EXPECT_EQ(r[2].text.rfind(dayLine(now), 0), 0u) << r[2].text;
  }
  g_LogUtc = true;
  LogResetDayRecord();
  CLogCapture cap;
  LogError("utc");
  now += 86400LL * 1000000;
  LogError("utc next day");
  EXPECT_FALSE(cap.Contains("DAY CHANGED"));
}

TEST_F(LogTest, FileRotatesPastTheLimitWithTheWarningFirst) {
  const zktest::CTempFolder folder("zklog");
  const fs::path& dir = folder.Path();
  const fs::path log = dir / "server.log";
  const fs::path old = dir / "server.log.old";
  { std::ofstream(old) << "stale\n"; }
  { std::ofstream(log) << std::string(3000, 'q') << "\n"; }
  CLogger& logger = CLogger::GetInstance();
  logger.Flush();  // lines from before this test belong on the console, not in this file
  logger.SetSizeLimits(0, 1);
  // Already past the limit when opened: moved aside at once, replacing the older copy.
  ASSERT_TRUE(logger.Open(log.string().c_str(), false, false, false));
  logger.Flush();
  EXPECT_EQ(ReadFile(old), std::string(3000, 'q') + "\n");
  const std::string warning3 =
      "Log file size of '" + log.string() + "' is 2 kB but limited to 1 kB... truncating";
  std::vector<std::string> opened = Lines(ReadFile(log));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], warning3);
  EXPECT_EQ(opened[1].rfind("**************** STARTING NEW LOG on ", 0), 0u);

  // Passed while writing: the writer moves it aside and the warning opens the new file,
  // ahead of the lines already queued.
  const std::string pad(99, 'p');
  for (int i = 0; i < 25; ++i) LogError("%02d%s", i, pad.c_str());  // 2.5 kB
  logger.Flush();
  const std::string oldText = ReadFile(old);
  EXPECT_EQ(oldText.rfind(warning3 + "\n", 0), 0u);
  std::vector<std::string> fresh = Lines(ReadFile(log));
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0],
            "Log file size of '" + log.string() + "' is 2 kB but limited to 1 kB... truncating");
  // Every line landed in one of the two files, in order.
  EXPECT_EQ(Lines(oldText).size() + fresh.size(), 2u + 25u + 1u);
  EXPECT_EQ(fresh.back(), "24" + pad);

  // Below 1 there is no limit.
  logger.SetSizeLimits(0, 0);
  fs::remove(old);
  for (int i = 0; i < 40; ++i) LogError("%02d%s", i, pad.c_str());
  logger.Flush();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_GT(fs::file_size(log), 4000u);
  logger.Open(nullptr, false, false, false);
  logger.SetSizeLimits(0, CLogger::kDefaultLimitKb);
}

TEST_F(LogTest, OpenFailureIsReported) {
  CLogCapture cap;
  EXPECT_FALSE(CLogger::GetInstance().Open("/nonexistent-dir/x/y.log", true, true, true));
  EXPECT_TRUE(cap.Contains("Can not open /nonexistent-dir/x/y.log for writing !"));
  EXPECT_FALSE(g_LogTimeStamps);  // unchanged on failure
}

TEST_F(LogTest, ThreadsLogConcurrentlyAndFlushWaitsForTheWrites) {
  const zktest::CTempFolder folder("zklog");
  const fs::path& dir = folder.Path();
  const fs::path log = dir / "threads.log";
  CLogger& logger = CLogger::GetInstance();
  logger.Flush();
  ASSERT_TRUE(logger.Open(log.string().c_str(), true, true, true));
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogError("thread %d line %d", t, i);
    });
  for (std::thread& th : threads) th.join();
  logger.Flush();
  std::vector<std::string> lines = Lines(ReadFile(log));
  logger.Open(nullptr, false, false, false);
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  for (const std::string& l : lines)
    EXPECT_TRUE(HasShape(l, "####-##-##T##:##:##.###Z (XXXXXXXX): *")) << l;
}

// Child bodies, run by the tests below in their own process.
TEST(LogChild, DISABLED_ExitWithoutStoppingTheWriter) {
  // The writer is busy with console output while the process runs its static destructors.
  g_ConsoleEcho = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) LogError("child %d line %d", t, i);
    });
  for (std::thread& th : threads) th.join();
}

TEST(LogChild, DISABLED_EchoIntoClosedPipeThenStop) {
  g_ConsoleEcho = true;
  g_LogVerbosity = 9;
  const std::string pad(100, 'z');
  for (int i = 0; i < 2000; ++i) LogNotice("%d %s", i, pad.c_str());
  CLogger::GetInstance().FlushAndStop();
  // After the stop the logging thread writes its lines itself.
  for (int i = 0; i < 100; ++i) LogNotice("after stop %d", i);
  CLogger::GetInstance().Flush();
}

TEST(LogProcess, ExitWithARunningWriterIsClean) {
  const zktest::CTempFolder folder("zklog");
  const fs::path& dir = folder.Path();
  EXPECT_EQ(RunChild("LogChild.DISABLED_ExitWithoutStoppingTheWriter", false, dir), 0);
}

TEST(LogProcess, ConsoleEchoIntoAClosedPipeDoesNotEndTheProcess) {
  const zktest::CTempFolder folder("zklog");
  const fs::path& dir = folder.Path();
  // The reader quits at once; the child keeps writing into the broken pipe.
  EXPECT_EQ(RunChild("LogChild.DISABLED_EchoIntoClosedPipeThenStop", true, dir), 0);
}
