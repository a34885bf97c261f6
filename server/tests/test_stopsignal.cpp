// The built program stopped by SIGTERM at every moment of its start. A stop signal must never be
// lost: before the program has set up its stop handling the signal ends it at once (nothing has
// been started that could lose anything), from then on it stops the run in order, saving the
// board's configuration. A signal that no thread ever takes leaves the program running.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/ProgramMain.h"
#include "testsupport/TestSupport.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformService.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(ZORVIK_BINARY_DIR) + "/server/ZorvikVornRDS";
constexpr uint32_t kSerial = 0x0A0B0C0D;
constexpr const char* kSerialText = "0A0B0C0D";
// A program that has not ended this long after its stop signal has a fault; an orderly stop
// takes about a second even under ThreadSanitizer.
constexpr int kStopWaitMs = 10000;
constexpr int kStartWaitMs = 30000;
// Runs side by side, and runs of each.
constexpr int kWorkers = 4;
constexpr int kRunsPerWorker = 8;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// One run of the program in folders of its own: runtime (its single-instance lock and pipe),
// board root with one simulated board, settings, and the board's first configuration.
class CRun {
 public:
  CRun(const fs::path& dir, const std::string& id) : m_dir(dir) {
    fs::remove_all(m_dir);
    for (const char* sub : {"work", "rt", "app", "home", "boards"})
      fs::create_directories(m_dir / sub);
    m_env = {"ZORVIK_RUNTIME_DIR=" + (m_dir / "rt").string(),
             "ZORVIK_SHM_PREFIX=ZSTOP" + id + "_",
             "ZORVIK_BOARD_ROOT=" + (m_dir / "boards").string(),
             "ZORVIK_COMMON_APPDATA=" + (m_dir / "app").string(),
             "ZORVIK_USER_APPDATA=" + (m_dir / "home").string(),
             "HOME=" + (m_dir / "home").string(),
             std::string(kPriorityLimitEnv) + "=2",
             "NOTIFY_SOCKET"};
    zkplat::SimBoardSettings board;
    board.root = (m_dir / "boards").string();
    board.family = "pci";
    board.serial = kSerial;
    board.project = "FM_RDS";
    board.periodUs = 2000;
    std::string folder;
    m_ready = zkplat::CreateSimBoard(board, &folder, &m_error);
    std::ofstream(m_dir / "zorvikvornrds.conf")
        << "RUN = " << (m_dir / "run").string() << "\nCFG = %%RUN%%/cfg\n";
    // A first copy that holds only part of the encoder: the board fills in the rest when it
    // loads it, and that change is saved at the latest by the stop.
    fs::create_directories(ConfigFolder());
    std::ofstream(ConfigFolder() / "rds_config.xml.1")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<config>\n  <ports/>\n  <rdsencoder/>\n</config>\n";
  }
  ~CRun() {
    if (m_pid > 0) {
      zkplat::proc::KillNow(m_pid);
      zkplat::proc::WaitChild(m_pid, 5000, nullptr);
    }
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  CRun(const CRun&) = delete;
  CRun& operator=(const CRun&) = delete;

  bool Ready() const { return m_ready; }
  const std::string& Error() const { return m_error; }
  fs::path Log() const { return m_dir / "run.log"; }
  fs::path ConfigFolder() const { return m_dir / "run" / "cfg" / kSerialText; }

  bool Start() {
    const std::vector<std::string> argv{kProgram,
                                        "-vvvvv",
                                        "-C",
                                        (m_dir / "zorvikvornrds.conf").string(),
                                        "-L",
                                        "100000",
                                        "-l",
                                        Log().string()};
    m_pid = zkplat::svc::SpawnProcess(argv, m_env, (m_dir / "out.txt").string(),
                                      (m_dir / "work").string());
    return m_pid > 0;
  }

  // The stop signal; the exit code (128 + signal for a signalled end), or -1000 when the program
  // did not end within the limit (its stacks and log are printed then).
  int StopAndWaitEnd() {
    if (!zkplat::svc::SendSignal(m_pid, zkplat::svc::ESignal::kTerminate)) return -2000;
    int code = -1000;
    const bool ended = zktest::WaitProgramEnd(m_pid, kStopWaitMs, &code, Log().string());
    m_pid = -1;
    return ended ? code : -1000;
  }

  // What is wrong with how the run ended; empty when it ended as it must.
  std::string CheckEnd(int code) const {
    const std::string log = ReadText(Log());
    const std::string where = "\n--- log ---\n" + log + "\n--- output ---\n" +
                              ReadText(m_dir / "out.txt");
    if (code == -1000) return "did not end within " + std::to_string(kStopWaitMs) + " ms";
    if (code == 128 + SIGTERM) {
      // Ended by the signal's default action: only allowed before the stop handling was set up,
      // which is before the server runs.
      if (Contains(log, "Running Vorn RDS Server ...") || Contains(log, "RDS Server Start..."))
        return "ended by the signal although the server was running" + where;
      return std::string();
    }
    if (code != 0) return "exit code " + std::to_string(code) + where;
    if (!Contains(log, "Vorn RDS Server stopped...")) return "no orderly stop in the log" + where;
    if (Contains(log, "Using xml config file")) {
      // The board loaded its configuration, which it then had to fill in: that change must be
      // on disk, whole.
      if (!Contains(log, "Saved xml config file")) return "the loaded configuration was not saved" + where;
      int newest = 0;
      for (int i = 1; i <= 5; ++i) {
        std::error_code ec;
        if (fs::exists(ConfigFolder() / ("rds_config.xml." + std::to_string(i)), ec)) newest = i;
      }
      const fs::path copy = ConfigFolder() / ("rds_config.xml." + std::to_string(newest));
      tinyxml2::XMLDocument doc;
      if (newest < 2 || doc.LoadFile(copy.string().c_str()) != tinyxml2::XML_SUCCESS ||
          doc.FirstChildElement("config") == nullptr ||
          doc.FirstChildElement("config")->FirstChildElement("rdsencoder") == nullptr ||
          doc.FirstChildElement("config")->FirstChildElement("rdsencoder")->FirstChildElement() ==
              nullptr)
        return "the saved copy " + copy.string() + " is not a whole configuration" + where;
    }
    return std::string();
  }

 private:
  fs::path m_dir;
  std::vector<std::string> m_env;
  bool m_ready = false;
  std::string m_error;
  int m_pid = -1;
};

std::string RunId(int n) {
  return std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(n);
}

// The stop signal comes at moments spread evenly from the first milliseconds of the process to
// well after the server runs with its board: before the program has blocked its stop signals,
// while the log opens, while the server thread and the board start, and in the running state.
TEST(StopSignalTest, EveryMomentOfTheStartEndsTheRunInOrder) {
  // How long a start takes here (sanitizer, load): the first run, stopped once it runs.
  const fs::path base = fs::temp_directory_path();
  int spanMs = 0;
  {
    CRun run(base / ("zstop_" + RunId(0)), RunId(0));
    ASSERT_TRUE(run.Ready()) << run.Error();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(zktest::WaitUntil(
        [&] { return Contains(ReadText(run.Log()), "Using xml config file"); }, kStartWaitMs, 2))
        << ReadText(run.Log());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    spanMs = static_cast<int>(took.count()) * 3 / 2 + 200;
    const int code = run.StopAndWaitEnd();
    EXPECT_EQ(run.CheckEnd(code), "");
  }

  std::mutex lock;
  std::vector<std::string> faults;  // under lock
  std::atomic<int> orderly{0};
  std::atomic<int> early{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int r = 0; r < kRunsPerWorker; ++r) {
        // Moments interleaved across the workers: all together cover the span evenly.
        const int n = r * kWorkers + w;
        const int delayMs = spanMs * n / (kWorkers * kRunsPerWorker - 1);
        const std::string id = RunId(1 + n);
        CRun run(base / ("zstop_" + id), id);
        std::string fault;
        if (!run.Ready()) {
          fault = "no board: " + run.Error();
        } else if (!run.Start()) {
          fault = "the program did not start";
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          const int code = run.StopAndWaitEnd();
          fault = run.CheckEnd(code);
          (code == 0 ? orderly : early)++;
        }
        if (!fault.empty()) {
          std::lock_guard<std::mutex> g(lock);
          faults.push_back("stop signal " + std::to_string(delayMs) + " ms after the start: " +
                           fault);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  // Some moments fell after the server ran; otherwise the span missed what matters most.
  EXPECT_GT(orderly.load(), 0) << "span " << spanMs << " ms";
  std::printf("stop signals over %d ms: %d orderly stops, %d ended before the server ran\n", spanMs,
              orderly.load(), early.load());
}

}  // namespace
