// The board thread on simulated boards: project check, board folder and shared-memory block,
// the rotating configuration copies (load order, broken copies, save schedule, the save at the
// stop), the port status of the header page and what the control server writes back into the
// block.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "board_env_util.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "server/DriverOS.h"
#include "server/DriverPCI.h"
#include "server/DriverVXB.h"
#include "server/RDS_Board.h"
#include "testsupport/TestSupport.h"
#include "zklib/FileUtils.h"
#include "zklib/Logger.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformShm.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x0A0B0C0D;

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A configuration file with one tuned programme whose PS is `ps`, and the given port elements.
std::string ConfigXml(const char* ps, const std::string& ports = "") {
  CRDSEncoderConfig config(nullptr, nullptr);
  CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
  p.m_pi = 0xC201;
  p.m_enable = true;
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, ps);
  tinyxml2::XMLDocument doc;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<config><ports>" +
      ports + "</ports><rdsencoder/></config>";
  EXPECT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_TRUE(config.SaveXml(doc.RootElement()->FirstChildElement("rdsencoder")));
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// The PS of the first programme of a saved file, read back through the model; "" when the file
// is not a configuration.
std::string SavedPS(const fs::path& file) {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(file.string().c_str()) != tinyxml2::XML_SUCCESS) return "";
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || std::strcmp(root->Name(), "config") != 0) return "";
  if (root->FirstChildElement("ports") == nullptr) return "";
  CRDSEncoderConfig config(nullptr, nullptr);
  if (!config.LoadXml(root->FirstChildElement("rdsencoder"))) return "";
  return std::string(config.m_dataSets[0].m_programmes[0]->m_ps, CRDSProgramme::kPSLength);
}

std::string ModelPS(CRDS_Board& board) {
  CRDSEncoderConfig* config = board.GetConfig();
  CCritSecLock lock(config->GetLock());
  return std::string(config->m_dataSets[0].m_programmes[0]->m_ps, CRDSProgramme::kPSLength);
}

class BoardTest : public testing::Test {
 protected:
  void SetUp() override {
    m_env = std::make_unique<CBoardTestEnv>("zbrd_");
    m_root = m_env->Root();
  }
  void TearDown() override {
    m_board.reset();
    m_family.reset();
    m_env.reset();
  }

  fs::path MakeSimBoard(const char* family, const char* project, uint32_t serial = kSerial) {
    std::string error;
    const std::string folder = m_env->MakeSimBoard(family, project, serial, &error);
    EXPECT_FALSE(folder.empty()) << error;
    return folder;
  }

  fs::path BoardFolder() const { return m_root / "cfg" / "0A0B0C0D"; }
  fs::path Copy(int index) const {
    return BoardFolder() / ("rds_config.xml." + std::to_string(index));
  }
  void WriteCopy(int index, const std::string& text) {
    fs::create_directories(BoardFolder());
    WriteText(Copy(index), text);
  }
  int Newest() const { return GetNewestFileIndex((BoardFolder() / "rds_config.xml").string(), 5); }

  CRDS_Board& MakeBoard(const char* family, const std::vector<std::string>& devices = {},
                        const char* loadFile = nullptr) {
    if (std::strcmp(family, "vxb") == 0)
      m_family = std::make_unique<CDriverVXB>();
    else
      m_family = std::make_unique<CDriverPCI>();
    m_board = std::make_unique<CRDS_Board>(nullptr, (m_root / "cfg").string(), m_family.get(), 0,
                                           loadFile, devices);
    return *m_board;
  }

  CRDS_Board& StartOpened(const char* family, const std::vector<std::string>& devices = {}) {
    CRDS_Board& board = MakeBoard(family, devices);
    EXPECT_EQ(board.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    EXPECT_TRUE(WaitUntil([&] { return board.IsOpened() && board.GetCycleCount() >= 1; }));
    return board;
  }

  using Paths = std::vector<fs::path>;
  // Starts two children that each create the files paths(its pid) names, as a writer of a whole
  // file does, write a torn start into them and wait: one to be killed, one to go on running.
  static void StartTornWriters(const std::function<Paths(int)>& paths, zktest::CChild* killed,
                               zktest::CChild* running) {
    auto writer = [&paths](zktest::CChild& child) {
      for (const fs::path& path : paths(zkplat::CurrentProcessId())) {
        const int fd = zkplat::OpenWriteNew(path.string());
        if (fd < 0) return 1;
        (void)zkplat::WriteAll(fd, "<?xml version", 13);  // a torn file either way
      }
      child.Tell();
      child.Hear();
      return 0;
    };
    ASSERT_TRUE(killed->Start(writer));
    ASSERT_TRUE(running->Start(writer));
    ASSERT_TRUE(killed->WaitForWord());
    ASSERT_TRUE(running->WaitForWord());
  }

  // Runs whole cycles: every change made before the call has been seen by one.
  void RunCycles(CRDS_Board& board, uint64_t count = 2) {
    const uint64_t target = board.GetCycleCount() + count;
    ASSERT_TRUE(WaitUntil([&] {
      board.Wake();
      return board.GetCycleCount() >= target;
    }));
  }

  std::unique_ptr<CBoardTestEnv> m_env;
  fs::path m_root;
  std::unique_ptr<CBaseDriver> m_family;
  std::unique_ptr<CRDS_Board> m_board;
};

// ---- Project check --------------------------------------------------------------------------

struct ProjectCase {
  const char* name;
  const char* family;
  const char* project;
  bool opens;
};

class BoardProjectTest : public BoardTest, public testing::WithParamInterface<ProjectCase> {};

TEST_P(BoardProjectTest, OpensOnlyFmProjectsAndWarnsOnce) {
  const ProjectCase& c = GetParam();
  const fs::path sim = MakeSimBoard(c.family, c.project);
  WriteCopy(1, ConfigXml("PROJECT "));
  CLogCapture log;
  CRDS_Board& board = MakeBoard(c.family);
  ASSERT_EQ(board.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  RunCycles(board, 4);
  EXPECT_EQ(board.IsOpened(), c.opens);
  const std::string warning =
      std::string("SN0A0B0C0D: project is not FM (") + c.project + "), no rds available";
  if (c.opens) {
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(sim / "rds.out"); }));
    EXPECT_EQ(log.Count("project is not FM"), 0u);
  } else {
    m_board.reset();
    EXPECT_EQ(log.Count(warning), 1u) << log.Text();
    EXPECT_FALSE(fs::exists(sim / "rds.out") && fs::file_size(sim / "rds.out") > 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Projects, BoardProjectTest,
                         testing::Values(ProjectCase{"PciFm", "pci", "FM_RDS", true},
                                         ProjectCase{"VxbKesta", "vxb", "KESTA_2", true},
                                         ProjectCase{"VxbAm", "vxb", "AM12", false},
                                         ProjectCase{"PciAm", "pci", "AM12", false},
                                         ProjectCase{"PciFmNotFirst", "pci", "XFM", false},
                                         // A full field has no terminator.
                                         ProjectCase{"VxbFull", "vxb", "AM1234567890", false},
                                         ProjectCase{"PciFull", "pci", "FM1234567890", true}),
                         [](const testing::TestParamInfo<ProjectCase>& info) {
                           return info.param.name;
                         });

// ---- Folder, block and port status ----------------------------------------------------------

TEST_F(BoardTest, CreatesFolderAndBlockWithVersionAndPortStatus) {
  MakeSimBoard("pci", "FM_RDS");
  const fs::path missing = m_root / "no-such-tty";
  CRDS_Board& board =
      StartOpened("pci", {"/dev/null|Line A", missing.string() + "|Line B", "/dev/null|Line C"});
  RunCycles(board, 1);
  EXPECT_TRUE(fs::is_directory(BoardFolder()));

  const std::string object = zkplat::shm::ObjectName("ZORVIKVORNRDS_0A0B0C0D");
  const int fd = zkplat::shm::Open(object, false, false, false, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zkplat::shm::Size(fd), 0x41000);
  zkplat::shm::Close(fd);

  CSharedMemoryBuffer block("ZORVIKVORNRDS_0A0B0C0D",
                            CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kOpen, 0x41000);
  ASSERT_TRUE(block.IsOk());
  const auto* header = static_cast<const uint8_t*>(block.GetPtr());
  EXPECT_STREQ(reinterpret_cast<const char*>(header), "1.3.7");

  struct Entry {
    uint8_t flags;
    const char* label;
  };
  const Entry expected[15] = {
      {0x03, "Line A"}, {0x01, "Off"},    {0x01, "Off"},     {0x01, "Off"},     {0x01, "Off"},
      {0x01, "Off"},    {0x01, "Off"},    {0x01, "Off"},     {0x01, "Off"},     {0x01, "Off"},
      {0x02, "Line B"}, {0x03, "Line C"}, {0x02, "Disable"}, {0x02, "Disable"}, {0x02, "Disable"},
  };
  for (int i = 0; i < 15; ++i) {
    const uint8_t* entry = header + 1132 + 20 * i;
    EXPECT_EQ(entry[0], expected[i].flags) << "entry " << i;
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(entry + 4), 16),
        std::string(expected[i].label) + std::string(16 - std::strlen(expected[i].label), '\0'))
        << "entry " << i;
  }

  // The block goes with the board.
  m_board.reset();
  EXPECT_LT(zkplat::shm::Open(object, false, false, false, nullptr), 0);
}

// ---- Configuration copies -------------------------------------------------------------------

TEST_F(BoardTest, ChangeIsSavedTenSecondsLaterInANewNewestCopy) {
  MakeSimBoard("pci", "FM_RDS");
  WriteCopy(1, ConfigXml("FIRST   "));
  CRDS_Board& board = StartOpened("pci");
  EXPECT_EQ(ModelPS(board), "FIRST   ");
  // Loading is itself a change of the model; let that save happen first.
  board.SetClockOffsetMs(CRDS_Board::kSaveDelayMs + 1000);
  // Read once the copy reads back: under Windows a reader can be turned away for a moment
  // while the board gives the new copy its time stamp.
  ASSERT_TRUE(WaitUntil([&] {
    board.Wake();
    return fs::exists(Copy(2)) && !SavedPS(Copy(2)).empty();
  }));
  EXPECT_EQ(SavedPS(Copy(2)), "FIRST   ");

  ChangePS(board, "SECOND  ");
  RunCycles(board, 3);
  EXPECT_FALSE(fs::exists(Copy(3))) << "saved before its delay";
  board.SetClockOffsetMs(2 * (CRDS_Board::kSaveDelayMs + 1000));
  ASSERT_TRUE(WaitUntil([&] {
    board.Wake();
    return fs::exists(Copy(3)) && !SavedPS(Copy(3)).empty();
  }));
  EXPECT_EQ(Newest(), 3);
  EXPECT_EQ(SavedPS(Copy(3)), "SECOND  ");
  EXPECT_EQ(SavedPS(Copy(1)), "FIRST   ");
}

TEST_F(BoardTest, ChangeJustBeforeTheStopIsSaved) {
  MakeSimBoard("vxb", "FM_RDS");
  WriteCopy(1, ConfigXml("FIRST   "));
  CRDS_Board& board = StartOpened("vxb");
  ChangePS(board, "LAST    ");
  m_board.reset();
  const int newest = Newest();
  ASSERT_NE(newest, 1);
  EXPECT_EQ(SavedPS(Copy(newest)), "LAST    ");
}

TEST_F(BoardTest, SavedCopyIsTheNewestEvenWhenOthersCarryLaterStamps) {
  MakeSimBoard("pci", "FM_RDS");
  // Copies from a clock that ran ahead, or from a file system with coarse stamps.
  for (int i = 1; i <= 5; ++i) WriteCopy(i, ConfigXml("OLD     "));
  const int64_t future = (static_cast<int64_t>(std::time(nullptr)) + 3600) * 1000000000LL;
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(zkplat::SetFileTimesNs(Copy(i).string(), future, future));
  CRDS_Board& board = StartOpened("pci");
  ChangePS(board, "NEWEST  ");
  m_board.reset();
  const int newest = Newest();
  EXPECT_EQ(SavedPS(Copy(newest)), "NEWEST  ");
  int changed = 0;
  for (int i = 1; i <= 5; ++i) changed += SavedPS(Copy(i)) == "NEWEST  " ? 1 : 0;
  EXPECT_EQ(changed, 1);
}

TEST_F(BoardTest, LoadTriesTheNewestCopyThenTheOlderOnes) {
  MakeSimBoard("pci", "FM_RDS");
  // Copy 3 is the newest; 3 and 2 are broken, so 1 is used.
  const char* contents[5] = {"ONE     ", nullptr, nullptr, "FOUR    ", "FIVE    "};
  for (int i = 1; i <= 5; ++i)
    WriteCopy(i, contents[i - 1] ? ConfigXml(contents[i - 1]) : std::string("<config><ports>"));
  const int64_t base = static_cast<int64_t>(std::time(nullptr) - 1000) * 1000000000LL;
  const int64_t stamps[5] = {base + 30, base + 40, base + 50, base + 10, base + 20};
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(zkplat::SetFileTimesNs(Copy(i).string(), stamps[i - 1], stamps[i - 1]));
  CLogCapture log;
  CRDS_Board& board = StartOpened("pci");
  EXPECT_EQ(ModelPS(board), "ONE     ");
  const std::string text = log.Text();
  const size_t three = text.find("rds_config.xml.3 (backup in");
  const size_t two = text.find("rds_config.xml.2 (backup in");
  ASSERT_NE(three, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos) << text;
  EXPECT_LT(three, two);
  EXPECT_EQ(text.find("rds_config.xml.1 (backup in"), std::string::npos);
}

// A broken file whose backup can not be made: the log says there is none and why, and no file
// stands under the backup's name.
TEST_F(BoardTest, BrokenFileWithoutABackupIsLoggedAsSuchAndLeavesNoFile) {
  MakeSimBoard("pci", "FM_RDS");
  WriteCopy(1, "");
  const fs::path given = m_root / "given";
  fs::create_directories(given);
  struct Case {
    const char* what;
    fs::path file;     // the file that fails to load
    fs::path folder;   // where its backup would lie
    const char* load;  // the load file given to the board
  };
  const std::string givenText = given.string();
  const Case cases[] = {{"empty copy", Copy(1), BoardFolder(), nullptr},
                        {"folder as load file", given, m_root, givenText.c_str()}};
  for (const Case& c : cases) {
    CLogCapture log;
    CRDS_Board& board = MakeBoard("pci", {}, c.load);
    EXPECT_EQ(board.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    ASSERT_TRUE(WaitUntil([&] { return board.IsOpened() && board.GetCycleCount() >= 1; }));
    const std::string said = "0A0B0C0D: Failed to reload existing xml config file " +
                             c.file.string() + " (no backup: it could not be copied to " +
                             c.file.string() + "-";
    EXPECT_TRUE(log.Contains(said)) << c.what << "\n" << log.Text();
    EXPECT_FALSE(log.Contains("(backup in")) << c.what << "\n" << log.Text();
    m_board.reset();
    const std::string prefix = c.file.filename().string() + "-";
    for (const auto& entry : fs::directory_iterator(c.folder))
      EXPECT_NE(entry.path().filename().string().rfind(prefix, 0), 0u)
          << c.what << ": " << entry.path();
  }
}

// ---- A disk that fills up ------------------------------------------------------------------

// The board folder on a small tmpfs that the test fills and frees.
class BoardFullDiskTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    MakeSimBoard("pci", "FM_RDS");
    m_disk = std::make_unique<zktest::CSmallDisk>(BoardFolder(), 2048);
    if (!m_disk->IsMounted()) GTEST_SKIP() << m_disk->Reason();
    WriteCopy(1, ConfigXml("FIRST   "));
  }
  // The board saves at its end, so it goes first; the disk is unmounted before the folder it is
  // mounted in is removed, which a mount point would outlive.
  void TearDown() override {
    m_board.reset();
    m_disk.reset();
    BoardTest::TearDown();
  }

  // Opens the board and lets the save that loading causes happen, so the next change is the
  // only one due; the board's clock then stands at *offsetMs.
  CRDS_Board& StartSaved(int64_t* offsetMs) {
    CRDS_Board& board = StartOpened("pci");
    *offsetMs = CRDS_Board::kSaveDelayMs + 1000;
    board.SetClockOffsetMs(*offsetMs);
    EXPECT_TRUE(zktest::WaitUntil([&] {
      board.Wake();
      return fs::exists(Copy(2));
    }));
    return board;
  }
  // Opens the board with its copies saved, fills the disk and changes the PS.
  CRDS_Board& ChangeOnAFullDisk(const char* ps, int64_t* offsetMs) {
    CRDS_Board& board = StartSaved(offsetMs);
    EXPECT_TRUE(m_disk->Fill());
    ChangePS(board, ps);
    return board;
  }
  // Lets the board see the change, moves its clock past the save delay and waits until the
  // save failed.
  void FailOneSave(CRDS_Board& board, int64_t* offsetMs, CLogCapture& log) {
    RunCycles(board, 2);
    *offsetMs += CRDS_Board::kSaveDelayMs + 1000;
    board.SetClockOffsetMs(*offsetMs);
    ASSERT_TRUE(zktest::WaitUntil([&] {
      board.Wake();
      return !board.GetSaveFailure().empty();
    })) << log.Text();
  }
  // The PS every readable copy holds, newest first.
  int CopiesWith(const char* ps) {
    int n = 0;
    for (int i = 1; i <= 5; ++i) n += SavedPS(Copy(i)) == ps ? 1 : 0;
    return n;
  }

  std::unique_ptr<zktest::CSmallDisk> m_disk;
};

// A save that fails on a full disk stays due: retried a save delay later (not every cycle),
// logged once, and written as soon as the disk has room again.
TEST_F(BoardFullDiskTest, FailedSaveIsRetriedOnceTheDiskHasRoom) {
  int64_t offset = 0;
  CLogCapture log;
  CRDS_Board& board = ChangeOnAFullDisk("KEPT    ", &offset);
  FailOneSave(board, &offset, log);
  EXPECT_EQ(board.GetSaveFailure(), zkplat::ErrorText(28 /* ENOSPC */));
  // Later failures of the same kind are not logged again.
  for (int i = 0; i < 3; ++i) {
    offset += CRDS_Board::kSaveDelayMs + 1000;
    board.SetClockOffsetMs(offset);
    RunCycles(board, 2);
  }
  EXPECT_EQ(log.Count("Failed to save xml config to"), 1u) << log.Text();
  EXPECT_EQ(CopiesWith("KEPT    "), 0);

  // Room again: not before the retry delay, then saved without any further change.
  m_disk->Free();
  RunCycles(board, 3);
  EXPECT_EQ(CopiesWith("KEPT    "), 0) << "retried before its delay";
  offset += CRDS_Board::kSaveDelayMs + 1000;
  board.SetClockOffsetMs(offset);
  ASSERT_TRUE(zktest::WaitUntil([&] {
    board.Wake();
    return CopiesWith("KEPT    ") == 1;
  })) << log.Text();
  EXPECT_EQ(SavedPS(Copy(Newest())), "KEPT    ");
  EXPECT_TRUE(board.GetSaveFailure().empty());
  EXPECT_TRUE(log.Contains("after failed saves"));
  // Nothing half-written is left beside the copies.
  for (const auto& entry : fs::directory_iterator(BoardFolder()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << entry.path();
}

// A stop saves a change whose save failed before; when the disk is still full, the stop says
// that the changes are lost and why.
TEST_F(BoardFullDiskTest, StopSavesTheChangeOfAFailedSave) {
  int64_t offset = 0;
  CLogCapture log;
  CRDS_Board& board = ChangeOnAFullDisk("ATSTOP  ", &offset);
  FailOneSave(board, &offset, log);

  RunCycles(board, 2);
  m_disk->Free();
  m_board.reset();
  EXPECT_EQ(SavedPS(Copy(Newest())), "ATSTOP  ");
  EXPECT_FALSE(log.Contains("changes not saved"));
}

TEST_F(BoardFullDiskTest, StopOnAFullDiskSaysTheChangesAreNotSaved) {
  int64_t offset = 0;
  CLogCapture log;
  ChangeOnAFullDisk("LOST    ", &offset);
  m_board.reset();
  EXPECT_TRUE(log.Contains("0A0B0C0D: Failed to save xml config at the stop (" +
                           zkplat::ErrorText(28) + "), changes not saved"))
      << log.Text();
  EXPECT_EQ(CopiesWith("LOST    "), 0);
  EXPECT_EQ(SavedPS(Copy(Newest())), "FIRST   ");
}

struct BrokenCase {
  const char* name;
  const char* text;
};

class BoardBrokenTest : public BoardTest, public testing::WithParamInterface<BrokenCase> {};

TEST_P(BoardBrokenTest, BrokenCopyIsKeptAsFailedXmlAndNotSavedInto) {
  MakeSimBoard("pci", "FM_RDS");
  const std::string broken = GetParam().text;
  WriteCopy(1, broken);
  CRDS_Board& board = StartOpened("pci");
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(BoardFolder())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("rds_config.xml.1-", 0) == 0 && name.size() > 11 &&
        name.compare(name.size() - 11, 11, ".failed.xml") == 0)
      backups.push_back(entry.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadText(backups[0]), broken);

  ChangePS(board, "REPAIRED");
  m_board.reset();
  EXPECT_EQ(ReadText(Copy(1)), broken);
  const int newest = Newest();
  ASSERT_NE(newest, 1);
  EXPECT_EQ(SavedPS(Copy(newest)), "REPAIRED");
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(Copy(newest).string().c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_EQ(doc.RootElement()->NextSiblingElement(), nullptr);
  EXPECT_EQ(doc.RootElement()->FirstChildElement("other"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, BoardBrokenTest,
    testing::Values(BrokenCase{"ForeignRoot", "<other><ports/><rdsencoder/></other>"},
                    BrokenCase{"NoEncoder", "<config><ports/><other/></config>"},
                    BrokenCase{"NotXml", "<config><ports>"}),
    [](const testing::TestParamInfo<BrokenCase>& info) { return info.param.name; });

// A process killed within a save leaves its temporary copy behind. The next load removes the
// temporary copies whose writer is gone, and leaves those of a writer that still runs.
TEST_F(BoardTest, TemporaryCopiesOfKilledSavesAreRemovedAtLoad) {
  if (zktest::CChild::Unsupported() != nullptr) GTEST_SKIP() << zktest::CChild::Unsupported();
  MakeSimBoard("pci", "FM_RDS");
  WriteCopy(1, ConfigXml("FIRST   "));
  const std::string base = Copy(1).string();
  // Each child starts a temporary copy the way a save does.
  zktest::CChild killed, running;
  StartTornWriters([&](int pid) { return Paths{base + ".tmp" + std::to_string(pid) + "-0"}; },
                   &killed, &running);
  ASSERT_FALSE(HasFatalFailure());
  const std::string killedName = "rds_config.xml.1.tmp" + std::to_string(killed.Pid()) + "-0";
  const std::string runningName = "rds_config.xml.1.tmp" + std::to_string(running.Pid()) + "-0";
  ASSERT_TRUE(killed.Kill());
  // Names that are no temporary copy of a save stay whatever they hold.
  const char* others[] = {"rds_config.xml.1.tmp", "rds_config.xml.tmp1-0",
                          "rds_config.xml.1.tmp1-0x", "notes.tmp1-0"};
  for (const char* other : others) WriteText(BoardFolder() / other, "keep");

  CLogCapture log;
  CRDS_Board& board = StartOpened("pci");
  EXPECT_EQ(ModelPS(board), "FIRST   ");
  EXPECT_FALSE(fs::exists(BoardFolder() / killedName));
  EXPECT_TRUE(log.Contains("0A0B0C0D: temporary copy " + killedName + " of an ended save removed"))
      << log.Text();
  EXPECT_TRUE(fs::exists(BoardFolder() / runningName));
  for (const char* other : others) EXPECT_TRUE(fs::exists(BoardFolder() / other)) << other;
  running.Release();
  int code = -1;
  EXPECT_TRUE(running.Join(10000, &code));
  EXPECT_EQ(code, 0);
}

// A backup of a broken file is written beside it under a temporary name until it is whole; a
// process killed within it leaves that file. The next load removes the temporary backups whose
// writer has ended, beside the copies and beside the load file, and leaves those of a writer that
// still runs (this process's own included: another board may be copying the load file now) and
// every name that is not one.
TEST_F(BoardTest, TemporaryCopiesOfKilledBackupsAreRemovedAtLoad) {
  if (zktest::CChild::Unsupported() != nullptr) GTEST_SKIP() << zktest::CChild::Unsupported();
  MakeSimBoard("pci", "FM_RDS");
  const fs::path loadFolder = m_root / "load";
  fs::create_directories(loadFolder);
  const fs::path loadFile = loadFolder / "station.xml";
  WriteText(loadFile, ConfigXml("LOADED  "));
  WriteCopy(1, ConfigXml("FIRST   "));
  const std::string stamp = "-2026-12-13_21-04-59.failed.xml";
  auto temp = [&](const fs::path& file, int pid) {
    return file.filename().string() + stamp + ".tmp" + std::to_string(pid) + "-0";
  };
  // Each child starts the temporary copy of a backup of a board copy and of the load file, as a
  // backup does.
  zktest::CChild killed, running;
  StartTornWriters(
      [&](int pid) {
        return Paths{BoardFolder() / temp(Copy(2), pid), loadFolder / temp(loadFile, pid)};
      },
      &killed, &running);
  ASSERT_FALSE(HasFatalFailure());
  const int gone = killed.Pid();
  ASSERT_TRUE(killed.Kill());
  const std::vector<fs::path> removed = {BoardFolder() / temp(Copy(2), gone),
                                         loadFolder / temp(loadFile, gone)};
  std::vector<fs::path> kept = {BoardFolder() / temp(Copy(2), running.Pid()),
                                loadFolder / temp(loadFile, running.Pid()),
                                loadFolder / temp(loadFile, zkplat::CurrentProcessId())};
  // Names that are no temporary backup stay whatever they hold, the ended writer's pid in them.
  const std::string p = std::to_string(gone);
  for (const std::string& other :
       {"rds_config.xml.2" + stamp, "rds_config.xml.2" + stamp + ".tmp",
        "rds_config.xml.2-2026-12-13.failed.xml.tmp" + p + "-0",
        "rds_config.xml.2-2026-12-13_21-04-59.failed.xmlx.tmp" + p + "-0",
        "rds_config.xml.2" + stamp + ".tmp" + p + "-0x",
        "rds_config.xml" + stamp + ".tmp" + p + "-0", "station.xml" + stamp + ".tmp" + p + "-0"})
    kept.push_back(BoardFolder() / other);
  for (const std::string& other :
       {"station.xml" + stamp, "other.xml" + stamp + ".tmp" + p + "-0",
        "station.xml.1" + stamp + ".tmp" + p + "-0", "station.xml" + stamp + ".tmp" + p})
    kept.push_back(loadFolder / other);
  for (const fs::path& file : kept) {
    if (!fs::exists(file)) WriteText(file, "keep");
  }

  CLogCapture log;
  CRDS_Board& board = MakeBoard("pci", {}, loadFile.string().c_str());
  EXPECT_EQ(board.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  ASSERT_TRUE(WaitUntil([&] { return board.IsOpened() && board.GetCycleCount() >= 1; }));
  EXPECT_EQ(ModelPS(board), "LOADED  ");
  for (const fs::path& file : removed) {
    EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(log.Contains("0A0B0C0D: temporary copy " + file.filename().string() +
                             " of an ended backup removed"))
        << log.Text();
  }
  for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  running.Release();
  int code = -1;
  EXPECT_TRUE(running.Join(10000, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(BoardTest, NoCopyKeepsTheDefaultsAndTheFirstChangeCreatesOne) {
  MakeSimBoard("pci", "FM_RDS");
  CLogCapture log;
  CRDS_Board& board = StartOpened("pci");
  EXPECT_TRUE(log.Contains("0A0B0C0D: *** NO WAY TO RELOAD A CONFIG !"));
  ChangePS(board, "CREATED ");
  m_board.reset();
  EXPECT_EQ(Newest(), 1);
  EXPECT_EQ(SavedPS(Copy(1)), "CREATED ");
}

// ---- Block fields the control server writes back ---------------------------------------------

TEST_F(BoardTest, ControlServerChangesAreRangeCheckedAndTakenOver) {
  MakeSimBoard("pci", "FM_RDS");
  WriteCopy(1, ConfigXml("FIRST   "));
  CRDS_Board& board = StartOpened("pci");
  CSharedMemoryBuffer block(
      "ZORVIKVORNRDS_0A0B0C0D",
      CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kOpen,
      0x41000);
  ASSERT_TRUE(block.IsOk());
  uint8_t* image = static_cast<uint8_t*>(block.GetPtr()) + 4096;
  EXPECT_EQ(GetU32(image), 3003u);
  EXPECT_EQ(image[4] & 7, 7);

  // Out of range: refused and put back.
  PutU32(image, 70000);
  PutU32(image + 968 + 4, 0x400);  // site address beyond 10 bits
  PutU32(image + 8 + 64 * 3, 9);   // port kind that does not exist
  RunCycles(board);
  EXPECT_EQ(GetU32(image), 3003u);
  EXPECT_EQ(GetU32(image + 968 + 4), 0u);
  EXPECT_EQ(GetU32(image + 8 + 64 * 3), 0u);
  EXPECT_EQ(board.GetBridge()->GetControlServerPort(), 3003u);
  EXPECT_EQ(board.GetDecoder()->GetPort(3), nullptr);

  // In range: taken over.
  PutU32(image, 4004);
  image[4] = static_cast<uint8_t>(image[4] & ~2);  // SaveODA off
  PutU32(image + 968, 5);
  PutU32(image + 968 + 8, 7);
  PutU32(image + 1032 + 4, 63);
  RunCycles(board);
  EXPECT_EQ(board.GetBridge()->GetControlServerPort(), 4004u);
  {
    CRDSEncoderConfig* config = board.GetConfig();
    CCritSecLock lock(config->GetLock());
    EXPECT_TRUE(config->m_saveTD);
    EXPECT_FALSE(config->m_saveODA);
    EXPECT_TRUE(config->m_savePaging);
    EXPECT_EQ(config->m_siteAddresses, (std::vector<uint16_t>{5, 0, 7}));
    EXPECT_EQ(config->m_encoderAddresses, (std::vector<uint8_t>{0, 63}));
  }
  // A taken change is a change of the configuration: it is saved.
  m_board.reset();
  tinyxml2::XMLDocument doc;
  ASSERT_EQ(doc.LoadFile(Copy(Newest()).string().c_str()), tinyxml2::XML_SUCCESS);
  CRDSEncoderConfig saved(nullptr, nullptr);
  ASSERT_TRUE(saved.LoadXml(doc.RootElement()->FirstChildElement("rdsencoder")));
  EXPECT_EQ(saved.m_siteAddresses, (std::vector<uint16_t>{5, 0, 7}));
  EXPECT_FALSE(saved.m_saveODA);
}

TEST_F(BoardTest, BoardThatNeverOpenedStopsAtOnce) {
  // No simulated board at all: the driver cannot open.
  CDriverOS::ResetBoardTables();
  CRDS_Board& board = MakeBoard("pci");
  ASSERT_EQ(board.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
  RunCycles(board, 2);
  EXPECT_FALSE(board.IsOpened());
  m_board.reset();
  EXPECT_FALSE(fs::exists(BoardFolder()));
}

}  // namespace
