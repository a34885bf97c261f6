#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zklib/FileUtils.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "testsupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_savedVerbosity = g_LogVerbosity;
    g_LogVerbosity = 9;
    LogResetFoldState();
  }
  void TearDown() override { g_LogVerbosity = m_savedVerbosity; }
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Creates base.1 .. base.n with the given modification times (0 = no such file).
  void MakeCopies(const std::string& base, const std::vector<int64_t>& timesNs) {
    for (size_t i = 0; i < timesNs.size(); ++i) {
      const std::string name = base + "." + std::to_string(i + 1);
      if (timesNs[i] == 0) continue;
      Write(name, "copy");
      ASSERT_TRUE(zkplat::SetFileTimesNs(name, timesNs[i], timesNs[i]));
    }
  }

  zktest::CTempFolder m_folder{"zk_file"};
  const fs::path& m_dir = m_folder.Path();
  int m_savedVerbosity = 4;
};

constexpr int64_t kSec = 1000000000;
// Sub-second steps are multiples of 100 ns, the finest file time Windows keeps.
constexpr int64_t kBase = 1700000000 * kSec;

struct IndexCase {
  std::vector<int64_t> times;  // offsets from kBase in ns; 0 = file missing
  int expected;
};

std::vector<int64_t> Absolute(const std::vector<int64_t>& offsets) {
  std::vector<int64_t> out;
  for (int64_t t : offsets) out.push_back(t == 0 ? 0 : kBase + t);
  return out;
}

TEST_F(FileTest, NewestFileIndexTable) {
  const IndexCase cases[] = {
      {{5 * kSec, 5 * kSec, 5 * kSec}, 3},
      {{3 * kSec, 1 * kSec, 3 * kSec}, 1},
      {{4 * kSec, 4 * kSec, 2 * kSec, 4 * kSec}, 2},
      {{7 * kSec, 7 * kSec, 5 * kSec, 7 * kSec, 7 * kSec}, 2},
      {{0, 0, 0}, 0},                                   // nothing saved yet
      {{0, 2 * kSec, 0}, 2},                            // missing files around the only copy
      {{4 * kSec, 0, 4 * kSec}, 1},                     // a missing file breaks a run
      {{5 * kSec + 100, 5 * kSec + 300, 5 * kSec + 200}, 2},  // same second: the fraction decides
      {{5 * kSec + 700, 5 * kSec + 700, 5 * kSec + 600}, 2},  // a tie keeps the run rule
  };
  int n = 0;
  for (const IndexCase& c : cases) {
    const std::string base = Path("cfg" + std::to_string(n++) + ".xml");
    MakeCopies(base, Absolute(c.times));
    EXPECT_EQ(GetNewestFileIndex(base, static_cast<int>(c.times.size())), c.expected)
        << "case " << n;
  }
}

TEST_F(FileTest, OldestFileIndexTable) {
  const IndexCase cases[] = {
      {{5 * kSec, 5 * kSec, 5 * kSec}, 1},
      {{7 * kSec, 5 * kSec, 5 * kSec}, 2},
      {{5 * kSec, 7 * kSec, 5 * kSec}, 3},
      {{3 * kSec, 0, 2 * kSec}, 2},
      {{0, 0, 0}, 1},                                   // nothing saved yet
      {{0, 4 * kSec, 3 * kSec}, 1},                     // file 1 missing
      {{9 * kSec}, 1},                                  // a single copy
      {{5 * kSec + 200, 5 * kSec + 100, 5 * kSec + 300}, 2},  // same second: the fraction decides
      {{5 * kSec + 900, 5 * kSec + 400, 5 * kSec + 400}, 2},  // a tie keeps the first
  };
  int n = 0;
  for (const IndexCase& c : cases) {
    const std::string base = Path("cfg" + std::to_string(n++) + ".xml");
    MakeCopies(base, Absolute(c.times));
    EXPECT_EQ(GetOldestFileIndex(base, static_cast<int>(c.times.size())), c.expected)
        << "case " << n;
  }
}

TEST_F(FileTest, BadRotateCountLogsAndGivesZero) {
  CLogCapture capture;
  EXPECT_EQ(GetNewestFileIndex(Path("cfg.xml"), 0), 0);
  EXPECT_EQ(GetOldestFileIndex(Path("cfg.xml"), -1), 0);
  EXPECT_TRUE(capture.Contains("GetNewestFileIndex with bad rotate count (0)"));
  EXPECT_TRUE(capture.Contains("GetNewestFileIndex with bad rotate count (-1)"));
  int64_t times[1] = {42};
  GetRotatingFileTimes(Path("cfg.xml"), 0, times);
  EXPECT_EQ(times[0], 42);
  EXPECT_TRUE(capture.Contains("GetRotatingFileTimes with bad count (0) !"));
}

TEST_F(FileTest, SingleFileChangesToRotatingMode) {
  const std::string base = Path("rds_config.xml");
  Write(base, "<config/>");
  Write(base + ".old", "old");
  CLogCapture capture;
  EXPECT_EQ(GetNewestFileIndex(base, 5), 1);
  EXPECT_FALSE(FileExists(base));
  EXPECT_FALSE(FileExists(base + ".old"));
  EXPECT_EQ(Read(base + ".1"), "<config/>");
  EXPECT_TRUE(capture.Contains("Config file " + base + ": changing to new rotating mode"));
  EXPECT_TRUE(capture.Contains("Config backup file " + base + ".old: removing"));
  EXPECT_EQ(GetOldestFileIndex(base, 5), 2);

  // With a numbered copy present, a stray base file is left alone.
  Write(base, "stray");
  EXPECT_EQ(GetNewestFileIndex(base, 5), 1);
  EXPECT_EQ(Read(base), "stray");
  EXPECT_EQ(Read(base + ".1"), "<config/>");
}

TEST_F(FileTest, RotationPicksLastSaveWithinOneSecond) {
  // Seven saves within one second, a microsecond apart: the kernel stamps files with its coarse
  // clock, so the stamps are set here as a file system with fine stamps would leave them.
  const std::string base = Path("rds_config.xml");
  const int64_t secondNs = int64_t{1700000000} * 1000000000;
  for (int save = 0; save < 7; ++save) {
    const int index = GetOldestFileIndex(base, 5);
    const std::string text = "save " + std::to_string(save);
    const std::string path = base + "." + std::to_string(index);
    ASSERT_TRUE(FileWrite_NoCache(path, text.data(), text.size()));
    ASSERT_TRUE(zkplat::SetFileTimesNs(path, secondNs, secondNs + save * 1000));
    const std::string newest = base + "." + std::to_string(GetNewestFileIndex(base, 5));
    EXPECT_EQ(Read(newest), text);
  }
}

TEST_F(FileTest, FileWriteNoCacheSizes) {
  for (size_t size : {size_t{5000}, size_t{4096}, size_t{1}}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    const std::string path = Path("w" + std::to_string(size));
    Write(path, std::string(9000, 'x'));  // an older, longer content is replaced
    ASSERT_TRUE(FileWrite_NoCache(path, data.data(), data.size()));
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_EQ(Read(path), data);
  }
}

TEST_F(FileTest, FileWriteNoCacheRefusesZeroBytesAndKeepsTheFile) {
  const std::string path = Path("keep.xml");
  Write(path, "good copy");
  CLogCapture capture;
  EXPECT_FALSE(FileWrite_NoCache(path, "", 0));
  EXPECT_TRUE(capture.Contains("FileWrite_NoCache " + path + " with size 0"));
  EXPECT_EQ(Read(path), "good copy");
}

TEST_F(FileTest, FileWriteNoCacheReportsUncreatableFile) {
  CLogCapture capture;
  const std::string path = Path("missing/dir/file");
  EXPECT_FALSE(FileWrite_NoCache(path, "x", 1));
  EXPECT_TRUE(capture.Contains("FileWrite_NoCache: can not create file " + path));
}

TEST_F(FileTest, FileCopyNoCache) {
  const std::string source = Path("src");
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Write(source, data);
  EXPECT_TRUE(FileCopy_NoCache(source, Path("dst")));
  EXPECT_EQ(Read(Path("dst")), data);

  Write(Path("empty"), "");
  EXPECT_FALSE(FileCopy_NoCache(Path("empty"), Path("dst2")));
  EXPECT_FALSE(FileCopy_NoCache(Path("nothing"), Path("dst3")));
  EXPECT_FALSE(FileExists(Path("dst3")));
  // A folder opens but cannot be read: no success.
  EXPECT_FALSE(FileCopy_NoCache(m_dir.string(), Path("dst4")));
}

TEST_F(FileTest, FileWriteAtomicReplacesWholeFile) {
  const std::string path = Path("atomic.xml");
  Write(path, "old content that is longer");
  ASSERT_TRUE(FileWriteAtomic(path, "new", 3));
  EXPECT_EQ(Read(path), "new");
  ASSERT_TRUE(FileWriteAtomic(path, nullptr, 0));
  EXPECT_EQ(Read(path), "");
  // Only the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
  CLogCapture capture;
  EXPECT_FALSE(FileWriteAtomic(Path("no/such/folder/f"), "x", 1));
  EXPECT_TRUE(capture.Contains("FileWriteAtomic: can not create file"));
}

// The check reads the file as the disk holds it before it replaces the old one; a refused file
// never takes the old one's place and leaves nothing behind.
TEST_F(FileTest, FileWriteAtomicCheckedReplacesOnlyWhatTheCheckAccepts) {
  const std::string path = Path("checked.xml");
  Write(path, "old");
  std::string seen;
  auto accept = [&](const std::string& temp) {
    seen = Read(temp);
    return seen == "good";
  };
  CLogCapture capture;
  int error = -1;
  EXPECT_FALSE(FileWriteAtomicChecked(path, "bad", 3, accept, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(seen, "bad");
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
  EXPECT_TRUE(FileWriteAtomicChecked(path, "good", 4, accept, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(Read(path), "good");
  // Failures are the caller's to report: the code, and no log line.
  EXPECT_FALSE(FileWriteAtomicChecked(Path("no/such/folder/f"), "x", 1, nullptr, &error));
  EXPECT_EQ(error, 2 /* ENOENT */);
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(FileTest, CreateDirectoryTree) {
  const std::string three = Path("a") + "/b\\c";
  EXPECT_TRUE(CreateDirectoryTree(three, false));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(CreateDirectoryTree(three, false));  // existing folders are fine

  EXPECT_TRUE(CreateDirectoryTree(Path("x/y/file.xml"), true));
  EXPECT_TRUE(fs::is_directory(Path("x/y")));
  EXPECT_FALSE(fs::exists(Path("x/y/file.xml")));
  EXPECT_TRUE(CreateDirectoryTree("file-without-folder.xml", true));

  Write(Path("plain"), "a file in the way");
  EXPECT_FALSE(CreateDirectoryTree(Path("plain/sub"), false));
  EXPECT_FALSE(CreateDirectoryTree(Path("plain/sub/f"), true));
}

TEST_F(FileTest, RenameReplaceAndDelete) {
  Write(Path("s"), "source");
  Write(Path("t"), "target");
  EXPECT_TRUE(FileRenameReplace(Path("s"), Path("t")));
  EXPECT_EQ(Read(Path("t")), "source");
  EXPECT_FALSE(FileExists(Path("s")));
  EXPECT_FALSE(FileRenameReplace(Path("s"), Path("t")));  // a failed move keeps the target
  EXPECT_EQ(Read(Path("t")), "source");
  EXPECT_TRUE(FileDelete(Path("t")));
  EXPECT_FALSE(FileDelete(Path("t")));
}

TEST_F(FileTest, SpecialFolders) {
  const std::string home = zkplat::GetEnv("HOME");
  const std::string xdg = zkplat::GetEnv("XDG_CONFIG_HOME");
  setenv("ZORVIK_COMMON_APPDATA", m_dir.c_str(), 1);
  EXPECT_EQ(GetCommonAppDataPath(), m_dir.string());
  unsetenv("ZORVIK_COMMON_APPDATA");
  EXPECT_EQ(GetCommonAppDataPath(), "/var/lib");

  setenv("ZORVIK_USER_APPDATA", "/u/app", 1);
  EXPECT_EQ(GetUserAppDataPath(), "/u/app");
  unsetenv("ZORVIK_USER_APPDATA");
  setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(GetUserAppDataPath(), "/x/cfg");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/h", 1);
  EXPECT_EQ(GetUserAppDataPath(), "/home/h/.config");
  setenv("HOME", home.c_str(), 1);
  if (!xdg.empty()) setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);

  EXPECT_EQ(GetCurrentDir(), fs::current_path().string());
  EXPECT_EQ(GetModulePath(), fs::canonical("/proc/self/exe").string());
}

TEST_F(FileTest, PathTexts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case normalize[] = {
      {"\\\\server\\\\share//dir\\file", "//server/share/dir/file"},
      {"a\\b/c", "a/b/c"},
      {"///x", "//x"},
      {"", ""},
  };
  for (const Case& c : normalize) {
    std::string p = c.in;
    NormalizePathSeparators(p);
    EXPECT_EQ(p, c.out) << c.in;
  }

  std::string folder, name;
  EXPECT_TRUE(SplitPath("/etc\\zorvik/x.conf", &folder, &name));
  EXPECT_EQ(folder, "/etc/zorvik");
  EXPECT_EQ(name, "x.conf");
  EXPECT_FALSE(SplitPath("x.conf", &folder, &name));
  EXPECT_EQ(name, "x.conf");

  const Case resolve[] = {
      {"../b/./c", "/base/b/c/"},
      {"", "/base/dir/"},
      {"../../../..", "/"},  // above the root: logged and ignored
      {"/abs/path", "/abs/path/"},
  };
  CLogCapture capture;
  for (const Case& c : resolve)
    EXPECT_EQ(ResolveRelativeDirectory("/base/dir", c.in), c.out) << c.in;
  EXPECT_TRUE(capture.Contains("Bad relative directory request !!!"));
  EXPECT_EQ(ResolveRelativePath("/base/dir/cfg.xml", "../other/x.xml"), "/base/other/x.xml");
  EXPECT_EQ(ResolveRelativePath("/base/dir/cfg.xml", "x.xml"), "/base/dir/x.xml");
}

TEST_F(FileTest, CopyAndDeleteDirectoryTree) {
  fs::create_directories(Path("src/sub/deeper"));
  Write(Path("src/one"), "1");
  Write(Path("src/sub/deeper/two"), "22");
  fs::create_directory_symlink(m_dir, Path("src/sub/loop"));  // must not be followed
  EXPECT_TRUE(CopyDirectoryTree(Path("src"), Path("dst")));
  EXPECT_EQ(Read(Path("dst/one")), "1");
  EXPECT_EQ(Read(Path("dst/sub/deeper/two")), "22");
  EXPECT_FALSE(CopyDirectoryTree("", Path("dst")));

  EXPECT_TRUE(DeleteDirectory(Path("src"), true));
  EXPECT_FALSE(fs::exists(Path("src")));
  EXPECT_TRUE(fs::exists(m_dir));                     // the link's target survived
  EXPECT_FALSE(DeleteDirectory(Path("dst"), false));  // not empty
  EXPECT_FALSE(DeleteDirectory("", true));
}

}  // namespace
