// The built program with "-c" and a console that takes nothing: a pipe nobody reads, a terminal
// stopped with Ctrl+S. The log file must go on, the start must not wait for the terminal and a
// stop signal must end the program at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/ProgramMain.h"
#include "testsupport/TestSupport.h"
#include "zklib/ServerPipe.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformSerial.h"
#include "zklib/platform/PlatformService.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(ZORVIK_BINARY_DIR) + "/server/ZorvikVornRDS";
constexpr int kStartWaitMs = 20000;
// A stop that waits for the console never ends; an orderly one takes well under a second.
// Generous, so that a loaded machine cannot fail it.
constexpr int kStopWaitMs = 10000;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

uintmax_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string id =
        std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter);
    m_dir = fs::temp_directory_path() / ("zcons_" + id);
    fs::remove_all(m_dir);
    for (const char* sub : {"work", "rt", "app", "home", "boards"})
      fs::create_directories(m_dir / sub);
    m_env = {"ZORVIK_RUNTIME_DIR=" + (m_dir / "rt").string(),
             "ZORVIK_SHM_PREFIX=ZCONS" + id + "_",
             "ZORVIK_COMMON_APPDATA=" + (m_dir / "app").string(),
             "ZORVIK_USER_APPDATA=" + (m_dir / "home").string(),
             "HOME=" + (m_dir / "home").string(),
             "ZORVIK_BOARD_ROOT=" + (m_dir / "boards").string(),
             std::string(kPriorityLimitEnv) + "=2",
             "NOTIFY_SOCKET"};
    m_log = m_dir / "run.log";
  }
  void TearDown() override {
    if (m_pid > 0) {
      zkplat::proc::KillNow(m_pid);
      zkplat::proc::WaitChild(m_pid, 5000, nullptr);
    }
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // The program with console echo and a log file that is never moved aside; its standard
  // output and error go to consolePath.
  void Start(const std::string& consolePath) {
    const std::vector<std::string> argv{kProgram, "-c", "-vv", "-L", "1000000",
                                        "-l", m_log.string()};
    m_pid = zkplat::svc::SpawnProcess(argv, m_env, consolePath, (m_dir / "work").string());
    ASSERT_GT(m_pid, 0);
  }

  bool WaitForLog(const std::string& text, int timeoutMs) {
    return zktest::WaitUntil(
        [&] { return ReadText(m_log).find(text) != std::string::npos; }, timeoutMs, 20);
  }

  // Stop signal; the exit code, or -1000 when the program did not end in time.
  int StopAndWaitEnd() {
    if (!zkplat::svc::SendSignal(m_pid, zkplat::svc::ESignal::kTerminate)) return -2000;
    int code = -1000;
    if (!zkplat::proc::WaitChild(m_pid, kStopWaitMs, &code)) return -1000;
    m_pid = -1;
    return code;
  }

  // Makes the server log lines that differ from each other (so none is folded): each client
  // announces a message longer than the pipe allows, which the server logs with its length and
  // then drops the client. Stops once the log file holds at least targetBytes.
  bool LogUntilFileHolds(uintmax_t targetBytes, int timeoutMs) {
    const std::string path = (m_dir / "rt").string() + zkplat::kPathSeparatorText + kPipeName2 +
                             zkplat::kPathSeparatorText + kPipeName3;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t length = CServerPipeConnection::kMaxMessageBytes + 1;
    while (SizeOf(m_log) < targetBytes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      CPipeClient client;
      if (!client.ConnectPath(path)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const unsigned char head[4] = {
          static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
      ++length;
      if (!client.SendRecord(head, sizeof head)) continue;
      // The server's end of this client shows that the line has been logged.
      unsigned char answer[16];
      (void)client.ReadRecord(answer, sizeof answer, 2000);
    }
    return true;
  }

  fs::path m_dir;
  fs::path m_log;
  std::vector<std::string> m_env;
  int m_pid = -1;
};

// The console is a pipe that nobody reads: once it is full, the lines go on into the log file
// (many times what the pipe can hold), and a stop signal still ends the program.
TEST_F(ConsoleTest, PipeNobodyReadsHoldsUpNeitherTheLogFileNorTheStop) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(zkplat::proc::MakePipe(fds));
  // The program opens our pipe's write end by its name under /proc, as its standard output.
  const std::string writeEnd = "/proc/" + std::to_string(zkplat::CurrentProcessId()) + "/fd/" +
                               std::to_string(fds[1]);
  Start(writeEnd);
  zkplat::proc::CloseFile(fds[1]);
  // fds[0] stays open and is never read.
  ASSERT_TRUE(WaitForLog("Running Vorn RDS Server ...", kStartWaitMs)) << ReadText(m_log);

  // A pipe holds 64 KiB; the console echo of six times that can only have found it full.
  EXPECT_TRUE(LogUntilFileHolds(SizeOf(m_log) + 384 * 1024, 60000))
      << "the log file stopped at " << SizeOf(m_log) << " bytes";
  const std::string before = ReadText(m_log);
  EXPECT_NE(before.find("bytes refused (limit"), std::string::npos);

  EXPECT_EQ(StopAndWaitEnd(), 0);
  // The file got every line up to the end.
  EXPECT_NE(ReadText(m_log).find("Vorn RDS Server stopped..."), std::string::npos);
  zkplat::proc::CloseFile(fds[0]);
}

// The console is a terminal whose output was stopped with Ctrl+S before the program started:
// the title and the echo must not hold up the start, and a stop signal ends the program.
TEST_F(ConsoleTest, StoppedTerminalHoldsUpNeitherTheStartNorTheStop) {
  int master = -1;
  std::string slave;
  int error = 0;
  ASSERT_TRUE(zkplat::OpenPty(master, slave, error)) << error;
  // What a terminal sends for Ctrl+S: the line stops taking output.
  const unsigned char stop = 0x13;
  ASSERT_TRUE(zkplat::PtyWrite(master, &stop, 1));
  Start(slave);
  EXPECT_TRUE(WaitForLog("Running Vorn RDS Server ...", kStartWaitMs)) << ReadText(m_log);
  EXPECT_EQ(StopAndWaitEnd(), 0);
  EXPECT_NE(ReadText(m_log).find("Vorn RDS Server stopped..."), std::string::npos);
  zkplat::PtyClose(master);
}

}  // namespace
