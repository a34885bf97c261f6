// The built program with "-c" and a console that takes nothing: a pipe nobody reads, a terminal
// stopped with Ctrl+S. The log file must go on, the start must not wait for the terminal and a
// stop signal must end the program at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
// A log file that takes no line for this long while lines are asked for has stopped.
constexpr int kNoLineMs = 20000;
// Lines the log file must take once the console pipe is full: as much again as the pipe holds.
constexpr size_t kLinesPastFullPipe = 500;
// A pipe keeps what it holds in pages of this size.
constexpr int kPageBytes = 4096;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The complete lines of a log file that only grows (it is never moved aside here), read on
// from where the last look stopped.
class CLogLines {
 public:
  CLogLines(fs::path path, std::string marker)
      : m_path(std::move(path)), m_marker(std::move(marker)) {}

  // Reads what the file gained since the last look.
  void Read() {
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      ++m_lines;
      if (text.find(m_marker, begin) < end) ++m_marked;
    }
    m_offset += begin;
  }
  size_t Lines() const { return m_lines; }
  // The bytes of those lines.
  uintmax_t Bytes() const { return m_offset; }
  // The lines that hold the marker.
  size_t Marked() const { return m_marked; }

 private:
  fs::path m_path;
  std::string m_marker;
  uintmax_t m_offset = 0;
  size_t m_lines = 0;
  size_t m_marked = 0;
};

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

  // Stop signal; the exit code, or -1000 when the program did not end in time (its threads and
  // the end of its log are printed then).
  int StopAndWaitEnd() {
    if (!zkplat::svc::SendSignal(m_pid, zkplat::svc::ESignal::kTerminate)) return -2000;
    int code = -1000;
    const bool ended = zktest::WaitProgramEnd(m_pid, kStopWaitMs, &code, m_log.string());
    m_pid = -1;  // reaped either way
    return ended ? code : -1000;
  }

  // Has the server log one line that differs from every other (so none is folded): a client
  // announces a message longer than the pipe allows, which the server logs with its length and
  // then drops the client.
  void LogOneLine() {
    const std::string path = (m_dir / "rt").string() + zkplat::kPathSeparatorText + kPipeName2 +
                             zkplat::kPathSeparatorText + kPipeName3;
    CPipeClient client;
    if (!client.ConnectPath(path)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    const unsigned char head[4] = {
        static_cast<unsigned char>(m_length), static_cast<unsigned char>(m_length >> 8),
        static_cast<unsigned char>(m_length >> 16), static_cast<unsigned char>(m_length >> 24)};
    ++m_length;
    if (!client.SendRecord(head, sizeof head)) return;
    // The server's end of this client shows that the line has been logged.
    unsigned char answer[16];
    (void)client.ReadRecord(answer, sizeof answer, 2000);
  }

  // Has the server log lines until done() holds. False when the log file took no line for
  // kNoLineMs while they were asked for (the program is stuck, not slow), or took budgetBytes
  // more without done() holding.
  bool LogUntil(CLogLines& lines, uintmax_t budgetBytes, const std::function<bool()>& done) {
    lines.Read();
    const uintmax_t end = lines.Bytes() + budgetBytes;
    size_t seen = lines.Lines();
    auto lastLine = std::chrono::steady_clock::now();
    while (!done()) {
      if (lines.Bytes() > end) return false;
      LogOneLine();
      lines.Read();
      if (lines.Lines() != seen) {
        seen = lines.Lines();
        lastLine = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastLine >
                 std::chrono::milliseconds(kNoLineMs)) {
        return false;
      }
    }
    return true;
  }

  fs::path m_dir;
  fs::path m_log;
  std::vector<std::string> m_env;
  int m_pid = -1;
  uint32_t m_length = CServerPipeConnection::kMaxMessageBytes + 1;
};

// The console is a pipe that nobody reads: once it is full, the lines go on into the log file,
// and a stop signal still ends the program.
TEST_F(ConsoleTest, PipeNobodyReadsHoldsUpNeitherTheLogFileNorTheStop) {
  int fds[2] = {-1, -1};
  ASSERT_TRUE(zkplat::proc::MakePipe(fds));
  const int capacity = zkplat::proc::PipeCapacity(fds[0]);
  ASSERT_GT(capacity, 0);
  // The program opens our pipe's write end by its name under /proc, as its standard output.
  const std::string writeEnd = "/proc/" + std::to_string(zkplat::CurrentProcessId()) + "/fd/" +
                               std::to_string(fds[1]);
  Start(writeEnd);
  zkplat::proc::CloseFile(fds[1]);
  // fds[0] stays open and is never read.
  ASSERT_TRUE(WaitForLog("Running Vorn RDS Server ...", kStartWaitMs)) << ReadText(m_log);

  // The pipe is full once it takes nothing more while the log file goes on: a line that reached
  // the file after a look at the pipe had its echo tried before the next line reached the file,
  // and nobody takes bytes out of the pipe. A pipe takes a short line whole or not at all and
  // keeps lines in pages that each leave less than a line unused, so a full pipe with these
  // lines lacks less than a page of its capacity; much less would be an echo that was not tried.
  CLogLines lines(m_log, "bytes refused (limit");
  int queued = -1;
  size_t linesAtLook = 0;
  const bool full = LogUntil(lines, 4 * static_cast<uintmax_t>(capacity), [&] {
    const size_t linesBefore = lines.Lines();  // read before this look at the pipe
    const int now = zkplat::proc::PipeQueuedBytes(fds[0]);
    if (now != queued) {
      queued = now;
      lines.Read();
      linesAtLook = lines.Lines();
      return false;
    }
    return linesBefore >= linesAtLook + 2 && queued >= capacity - kPageBytes;
  });
  ASSERT_TRUE(full) << "the console pipe was not found full: " << queued << " of " << capacity
                    << " bytes in it, " << lines.Lines() << " lines (" << lines.Bytes()
                    << " bytes) in the log file";

  // Once it is full, every line is refused by the console and must still reach the file.
  const size_t atFull = lines.Marked();
  EXPECT_TRUE(LogUntil(lines, 4 * static_cast<uintmax_t>(capacity),
                       [&] { return lines.Marked() >= atFull + kLinesPastFullPipe; }))
      << "only " << lines.Marked() - atFull << " of " << kLinesPastFullPipe
      << " lines past the full console pipe reached the log file";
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
