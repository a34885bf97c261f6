// Cost of one log call: at a level the verbosity filters out, and at one that is formatted,
// stamped in the server's format and queued for the writer thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/platform/Platform.h"

namespace {

std::string BenchLogPath() {
  return (std::filesystem::temp_directory_path() /
          ("zkbench_log_" + std::to_string(zkplat::CurrentProcessId()) + ".log"))
      .string();
}

void BM_LogFilteredOut(benchmark::State& state) {
  g_LogVerbosity = 2;
  int i = 0;
  for (auto _ : state) LogDebug("value %d of %s", ++i, "filtered");
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogWritten(benchmark::State& state) {
  const std::string path = BenchLogPath();
  g_ConsoleEcho = false;
  CLogger& logger = CLogger::GetInstance();
  logger.SetSizeLimits(0, 0);
  logger.Open(path.c_str(), true, true, true);
  g_LogVerbosity = 9;
  int i = 0;
  for (auto _ : state) {
    // A distinct text each time, so nothing folds.
    LogInfo("value %d of %s", ++i, "written");
    // Keep the 64 KiB queue from filling up: a full queue would drop lines and make the call
    // cheaper than it is in steady use.
    if ((i & 255) == 0) {
      state.PauseTiming();
      logger.Flush();
      state.ResumeTiming();
    }
  }
  logger.Flush();
  logger.Open(nullptr, true, true, true);
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".old");
}
BENCHMARK(BM_LogWritten);

}  // namespace
