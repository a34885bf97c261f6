// A group sender on a simulated board at the real RDS rate for 10 s: groups written per
// second (104 bits at 1187.5 bit/s gives 11.42) and the spread of the intervals between
// writes, as the board paces them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "server/DriverOS.h"
#include "server/DriverPCI.h"
#include "server/RDS_Sender.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Records when each group write is reported through the sender's debug hook; the mutex guards the
// vector between the hook's calls and the read after the sender has stopped.
struct CIntervals {
  std::mutex lock;
  std::vector<Clock::time_point> stamps;
  // Matches the sender's debug-hook signature; the group arguments are ignored, and context is the
  // CIntervals given to SetDebugHook.
  static void Hook(uint32_t, const uint16_t*, void* context) {
    auto* self = static_cast<CIntervals*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->stamps.push_back(Clock::now());
  }
};

// Builds a simulated PCI board in a temporary folder named after the process and points
// ZORVIK_BOARD_ROOT at it. It then runs a real sender against that board for range(0) seconds and
// reports the write intervals as counters, not as timed iterations.
void BM_SenderAtRdsRate(benchmark::State& state) {
  const fs::path root =
      fs::temp_directory_path() / ("zbench_sender_" + std::to_string(zkplat::CurrentProcessId()));
  // Clears anything left there by an earlier run with the same process id before the board is
  // made.
  fs::remove_all(root);
  setenv("ZORVIK_BOARD_ROOT", root.c_str(), 1);
  zkplat::SimBoardSettings settings;
  settings.root = root.string();
  settings.family = "pci";
  settings.serial = 0x0A0B0C0D;
  settings.project = "FM_RDS";
  std::string folder, error;
  if (!zkplat::CreateSimBoard(settings, &folder, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  CDriverOS::ResetBoardTables();

  CRDSEncoderConfig config(nullptr, nullptr);
  CRDSGroupGenerator generator(&config);
  config.m_generator = &generator;
  // The sender needs only one enabled programme: data set 0, programme 0, with a PI and a PS.
  CRDSProgramme& programme = *config.m_dataSets[0].m_programmes[0];
  programme.m_pi = 0xC201;
  CRDSProgramme::CopyText(programme.m_ps, CRDSProgramme::kPSLength, "ZORVIK  ");
  programme.m_enable = true;

  const double seconds = static_cast<double>(state.range(0));
  CIntervals intervals;
  // Iterations(1) makes this body run once; the stamps of several iterations would otherwise run
  // together in the one vector declared above.
  for (auto _ : state) {
    CDriverPCI family;
    CRDS_Sender sender(&generator, &family, 0);
    sender.SetDebugHook(&CIntervals::Hook, &intervals);
    sender.SetEnabled(true);
    sender.Start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sender.Stop();
  }

  // The board holds 4 groups ahead: those go at once, the rest at the board's pace.
  std::vector<double> gaps;
  {
    std::lock_guard<std::mutex> guard(intervals.lock);
    // Starts at kSimBoardQueueGroups + 1, so the first gap runs from stamps[kSimBoardQueueGroups]
    // to the next stamp; the writes the board took at once add no gap.
    for (size_t i = zkplat::kSimBoardQueueGroups + 1; i < intervals.stamps.size(); ++i)
      gaps.push_back(
          std::chrono::duration<double, std::milli>(intervals.stamps[i] - intervals.stamps[i - 1])
              .count());
  }
  if (!gaps.empty()) {
    double sum = 0;
    for (double g : gaps) sum += g;
    const double mean = sum / static_cast<double>(gaps.size());
    double var = 0;
    for (double g : gaps) var += (g - mean) * (g - mean);
    // A mean of 87.58 ms gives 1000 / 87.58 = 11.42 groups per second.
    state.counters["groups_per_s"] = 1000.0 / mean;
    // Adds back the writes skipped above, so this equals the number of stamps.
    state.counters["groups"] = static_cast<double>(gaps.size() + zkplat::kSimBoardQueueGroups + 1);
    state.counters["interval_ms"] = mean;
    // Population deviation: the squared deviations are divided by the number of gaps, not by one
    // less.
    state.counters["interval_sd_ms"] = std::sqrt(var / static_cast<double>(gaps.size()));
    state.counters["interval_min_ms"] = *std::min_element(gaps.begin(), gaps.end());
    state.counters["interval_max_ms"] = *std::max_element(gaps.begin(), gaps.end());
  }
  CDriverOS::ResetBoardTables();
  unsetenv("ZORVIK_BOARD_ROOT");
  std::error_code ec;
  // Takes an error code, so a folder that cannot be removed does not throw at the end of the run.
  fs::remove_all(root, ec);
}

BENCHMARK(BM_SenderAtRdsRate)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
