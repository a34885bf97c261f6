// The group sender on simulated boards: the generator's groups in order into rds.out and to
// the debug hook, the simulated board's whole-group writes, and a board output that fails and
// comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "server/DriverOS.h"
#include "server/DriverPCI.h"
#include "server/DriverVXB.h"
#include "server/RDS_Sender.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string Hex(const uint16_t g[4]) {
  char text[24];
  std::snprintf(text, sizeof text, "%04X %04X %04X %04X", g[0], g[1], g[2], g[3]);
  return text;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fixed clock: the generator's output then depends on the model alone.
class CFixedClock : public CRDSClockSource {
 public:
  uint64_t GetTickMs() const override { return 10000000; }
  int64_t GetUnixTimeUs() const override { return 1796806800LL * 1000000; }
};

// A board's encoder model with one tuned programme and its generator.
struct CModel {
  CFixedClock clock;
  CRDSEncoderConfig config{nullptr, nullptr};
  CRDSGroupGenerator generator{&config, &clock};
  CModel() {
    config.m_generator = &generator;
    config.m_rtcOn = false;
    CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
    p.m_pi = 0xC201;
    p.m_pty = 10;
    p.SetFlag(CRDSProgramme::kFlagTP, true);
    CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, "ZORVIK  ");
    p.m_enable = true;
  }
};

// What the debug hook saw.
struct CHookLog {
  std::mutex lock;
  std::vector<std::string> groups;
  std::vector<uint32_t> times;
  static void Hook(uint32_t timeMs, const uint16_t group[4], void* context) {
    auto* self = static_cast<CHookLog*>(context);
    std::lock_guard<std::mutex> guard(self->lock);
    self->groups.push_back(Hex(group));
    self->times.push_back(timeMs);
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return groups.size();
  }
};

class SenderTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    m_root = fs::temp_directory_path() / ("zsnd_" + std::to_string(zkplat::CurrentProcessId()) +
                                          "_" + std::to_string(++counter));
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    setenv("ZORVIK_BOARD_ROOT", m_root.c_str(), 1);
    CDriverOS::ResetBoardTables();
    CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
    zkplat::IgnoreBrokenPipeSignal();
  }
  void TearDown() override {
    CDriverOS::ResetBoardTables();
    unsetenv("ZORVIK_BOARD_ROOT");
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  std::string MakeBoard(const char* family, uint32_t serial, uint32_t periodUs) {
    zkplat::SimBoardSettings settings;
    settings.root = m_root.string();
    settings.family = family;
    settings.serial = serial;
    settings.project = "FM_RDS";
    settings.periodUs = periodUs;
    std::string folder, error;
    EXPECT_TRUE(zkplat::CreateSimBoard(settings, &folder, &error)) << error;
    return folder;
  }
  fs::path m_root;
};

TEST_F(SenderTest, WritesTheGeneratorsGroupsInOrderAndHandsEachToTheHook) {
  const fs::path folder = MakeBoard("vxb", 0x0A0B0C0D, 500);
  CModel model;
  CModel reference;
  CHookLog hook;
  constexpr size_t kGroups = 60;
  {
    CDriverVXB family;
    CRDS_Sender sender(&model.generator, &family, 0);
    sender.SetDebugHook(&CHookLog::Hook, &hook);
    sender.SetEnabled(true);
    ASSERT_TRUE(sender.Start());
    ASSERT_TRUE(WaitUntil([&] { return hook.Count() >= kGroups; }));
    EXPECT_TRUE(sender.IsSending());
    EXPECT_TRUE(sender.Stop());
    EXPECT_FALSE(sender.IsSending());
    EXPECT_FALSE(sender.GetDriver()->IsOpen());
  }
  // A stop takes effect when the write in progress returns: every group handed to the hook
  // was written, in the same order.
  const std::vector<std::string> lines = ReadLines(folder / "rds.out");
  ASSERT_EQ(lines, hook.groups);
  ASSERT_GE(lines.size(), kGroups);
  for (const std::string& line : lines) {
    CRDSGroup group;
    ASSERT_TRUE(reference.generator.GetNextGroup(group));
    ASSERT_EQ(line, group.ToHex());
  }
  for (size_t i = 1; i < hook.times.size(); ++i) ASSERT_GE(hook.times[i], hook.times[i - 1]);
}

// While its board has no room the sender waits in its write; a stop ends that wait by closing
// the output instead of sitting it out, and the group already shown to the hook still reaches
// the board, through the output opened anew (the driver's trace logs every opening). The test
// holds the board, so that it takes no group, until it has seen the output opened anew, and
// only then lets it go: a stop that sat the wait out would never get there while the hold lasts.
TEST_F(SenderTest, StopDoesNotWaitForTheBoardAndKeepsTheGroupInHand) {
  const fs::path folder = MakeBoard("pci", 0x0A0B0C0E, 0);
  CModel model;
  CHookLog hook;
  CDriverPCI family(true);
  {
    // Trace lines, each one logged.
    struct Tracing {
      const int verbosity = g_LogVerbosity;
      const bool fold = g_LogFoldRepeats;
      Tracing() {
        g_LogVerbosity = 9;
        g_LogFoldRepeats = false;
      }
      ~Tracing() {
        g_LogVerbosity = verbosity;
        g_LogFoldRepeats = fold;
      }
    } tracing;
    CLogCapture log;
    CRDS_Sender sender(&model.generator, &family, 0);
    sender.SetDebugHook(&CHookLog::Hook, &hook);
    sender.SetEnabled(true);
    // Let go before the sender goes, whatever way the test ends.
    struct Hold {
      Hold() { zkplat::HoldSimBoards(true); }
      ~Hold() { zkplat::HoldSimBoards(false); }
    } hold;
    ASSERT_TRUE(sender.Start());
    ASSERT_TRUE(WaitUntil([] { return zkplat::SimBoardWritesHeld() == 1; }));
    // The stop runs on a thread of its own, so that the test can let the board go when the
    // stop waits for it.
    auto stop = std::async(std::launch::async, [&] { return sender.Stop(); });
    const bool openedAnew = WaitUntil([&] { return log.Count("CDriverOS::OpenRds(") >= 2; });
    zkplat::HoldSimBoards(false);
    EXPECT_TRUE(stop.get());
    EXPECT_TRUE(openedAnew) << "the stop waited for the board: " << log.Text();
    EXPECT_FALSE(sender.IsSending());
    EXPECT_EQ(log.Count("CDriverOS::OpenRds("), 2u) << log.Text();
  }
  EXPECT_EQ(hook.Count(), 1u);
  EXPECT_EQ(ReadLines(folder / "rds.out"), hook.groups);
}

TEST_F(SenderTest, DisabledSenderSendsNothingUntilEnabled) {
  const fs::path folder = MakeBoard("pci", 1, 500);
  std::atomic<uint32_t> asked{0};
  CDriverPCI family;
  CRDS_Sender sender(
      [&asked](uint16_t g[4]) {
        const uint32_t n = asked++;
        g[0] = 0x1234;
        g[1] = 0x0400;
        g[2] = static_cast<uint16_t>(n);
        g[3] = static_cast<uint16_t>(n >> 16);
        return n < 20;  // then the source runs dry and the sender waits
      },
      &family, 0);
  ASSERT_TRUE(sender.Start());
  ASSERT_TRUE(WaitUntil([&] { return sender.IsRunning(); }));
  EXPECT_FALSE(sender.IsSending());
  EXPECT_EQ(asked.load(), 0u);
  EXPECT_FALSE(fs::exists(folder / "rds.out"));
  sender.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(folder / "rds.out").size() == 20; }));
  sender.Stop();
  const std::vector<std::string> lines = ReadLines(folder / "rds.out");
  for (uint32_t i = 0; i < lines.size(); ++i) {
    char expected[24];
    std::snprintf(expected, sizeof expected, "1234 0400 %04X 0000", i);
    EXPECT_EQ(lines[i], expected);
  }
}

// A board output that fails (here a FIFO whose reader goes away, as a board reset would) is
// closed and opened again on a later round; the groups stay whole and in step.
TEST_F(SenderTest, FailedOutputIsOpenedAgain) {
  const fs::path folder = MakeBoard("pci", 2, 0);
  ASSERT_TRUE(zkplat::BoardMakeRdsFifo(folder.string()));
  std::atomic<uint32_t> next{0};
  CDriverPCI family;
  CRDS_Sender sender(
      [&next](uint16_t g[4]) {
        const uint32_t n = next++;
        g[0] = 0xC201;
        g[1] = 0x0400;
        g[2] = static_cast<uint16_t>(n);
        g[3] = static_cast<uint16_t>(n >> 16);
        return true;
      },
      &family, 0);
  CLogCapture log;
  sender.SetEnabled(true);
  ASSERT_TRUE(sender.Start());

  // Reads `count` groups from the FIFO, then closes it.
  auto readGroups = [&](size_t count) {
    std::vector<uint32_t> numbers;
    FILE* in = std::fopen((folder / "rds").string().c_str(), "rb");  // waits for the sender
    if (!in) return numbers;
    uint8_t g[8];
    while (numbers.size() < count && std::fread(g, 1, 8, in) == 8) {
      if (g[0] != 0x01 || g[1] != 0xC2 || g[2] != 0x00 || g[3] != 0x04) break;  // out of step
      numbers.push_back(static_cast<uint32_t>(g[4] | g[5] << 8 | g[6] << 16 | g[7] << 24));
    }
    std::fclose(in);
    return numbers;
  };
  const std::vector<uint32_t> first = readGroups(50);
  ASSERT_EQ(first.size(), 50u);
  ASSERT_TRUE(log.WaitFor("RDS group write error !", 5000));
  const std::vector<uint32_t> second = readGroups(50);
  ASSERT_EQ(second.size(), 50u);
  sender.Stop();
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i], first[i - 1] + 1);
  for (size_t i = 1; i < second.size(); ++i) EXPECT_EQ(second[i], second[i - 1] + 1);
  EXPECT_GT(second.front(), first.back());
}

TEST_F(SenderTest, SimulatedBoardTakesWholeGroupsOnly) {
  const fs::path folder = MakeBoard("pci", 3, 100);
  const int handle = zkplat::BoardRdsOpen(folder.string());
  ASSERT_NE(handle, zkplat::kInvalidBoardHandle);
  EXPECT_EQ(zkplat::BoardRdsPeriodUs(handle), 100u);
  const uint8_t groups[24] = {0x01, 0xC2, 0x08, 0x04, 0xCD, 0xE0, 0x5A, 0x4F,
                              0x01, 0xC2, 0x09, 0x04, 0xCD, 0xE0, 0x52, 0x56,
                              0x01, 0xC2, 0x0A, 0x04, 0xCD, 0xE0, 0x49, 0x4B};
  struct Case {
    size_t size;
    long taken;
  } cases[] = {{0, -1}, {3, -1}, {7, -1}, {8, 8}, {12, 8}, {24, 24}};
  size_t expectedLines = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(zkplat::BoardRdsWrite(handle, groups, c.size), c.taken) << c.size;
    if (c.taken > 0) expectedLines += static_cast<size_t>(c.taken) / 8;
    EXPECT_EQ(ReadLines(folder / "rds.out").size(), expectedLines);
  }
  EXPECT_EQ(ReadLines(folder / "rds.out").back(), "C201 040A E0CD 4B49");
  EXPECT_TRUE(zkplat::BoardRdsClose(handle));
  EXPECT_EQ(zkplat::BoardRdsWrite(handle, groups, 8), -1);
  // A closed handle is not given out again, so a late write with it goes nowhere.
  const int next = zkplat::BoardRdsOpen(folder.string());
  ASSERT_NE(next, zkplat::kInvalidBoardHandle);
  EXPECT_NE(next, handle);
  EXPECT_EQ(zkplat::BoardRdsWrite(handle, groups, 8), -1);
  EXPECT_TRUE(zkplat::BoardRdsClose(next));

  // sim.conf: the period, within its limits; anything else keeps the RDS rate.
  struct Conf {
    const char* text;
    uint32_t period;
  } confs[] = {
      {"period_us=2500\n", 2500},
      {"# test\nperiod_us=1\n", 1},
      {"period_us=1000000", 1000000},
      {"period_us=1000001\n", zkplat::kSimBoardPeriodUs},
      {"period_us=0\n", zkplat::kSimBoardPeriodUs},
      {"period_us=12ms\n", zkplat::kSimBoardPeriodUs},
      {"", zkplat::kSimBoardPeriodUs},
  };
  for (const Conf& c : confs) {
    std::ofstream(folder / "sim.conf", std::ios::trunc) << c.text;
    const int h = zkplat::BoardRdsOpen(folder.string());
    EXPECT_EQ(zkplat::BoardRdsPeriodUs(h), c.period) << c.text;
    zkplat::BoardRdsClose(h);
  }
}

// rds.out grows by 20 bytes a group for as long as the server runs: past its limit it becomes
// rds.out.1 and a new one starts; one old file is kept. The files are filled by resizing
// (sparse), not by writing 64 MB of groups.
TEST_F(SenderTest, SimulatedBoardOutputIsBoundedWithOneOldFile) {
  const fs::path folder = MakeBoard("pci", 4, 100);
  const fs::path out = folder / "rds.out";
  const fs::path old = folder / "rds.out.1";
  const uint64_t limit = zkplat::kSimBoardOutMaxBytes;
  const uint8_t group[8] = {0x01, 0xC2, 0x08, 0x04, 0xCD, 0xE0, 0x5A, 0x4F};
  const std::string line = "C201 0408 E0CD 4F5A";
  const int handle = zkplat::BoardRdsOpen(folder.string());
  ASSERT_NE(handle, zkplat::kInvalidBoardHandle);
  const auto ownerAndGroupOnly = [](const fs::path& p) {
    return (fs::status(p).permissions() & fs::perms::all) ==
           (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  };
  EXPECT_TRUE(ownerAndGroupOnly(out));

  // Up to the limit exactly the file grows.
  fs::resize_file(out, limit - line.size() - 1);
  ASSERT_EQ(zkplat::BoardRdsWrite(handle, group, 8), 8);
  EXPECT_EQ(fs::file_size(out), limit);
  EXPECT_FALSE(fs::exists(old));
  // The next group starts a new file through the same handle.
  ASSERT_EQ(zkplat::BoardRdsWrite(handle, group, 8), 8);
  EXPECT_EQ(fs::file_size(old), limit);
  EXPECT_EQ(ReadLines(out), std::vector<std::string>{line});
  EXPECT_TRUE(ownerAndGroupOnly(out));
  // Full again: the older file is replaced, never a third one.
  fs::resize_file(out, limit - 5);
  ASSERT_EQ(zkplat::BoardRdsWrite(handle, group, 8), 8);
  EXPECT_EQ(fs::file_size(old), limit - 5);
  EXPECT_EQ(ReadLines(out), std::vector<std::string>{line});
  EXPECT_FALSE(fs::exists(folder / "rds.out.2"));
  EXPECT_TRUE(zkplat::BoardRdsClose(handle));
}

}  // namespace
