#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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
  int error = -1;
  EXPECT_TRUE(FileCopy_NoCache(source, Path("dst"), &error));
  EXPECT_EQ(Read(Path("dst")), data);
  EXPECT_EQ(error, 0);
  // A whole copy replaces what was there.
  Write(Path("replaced"), "old");
  EXPECT_TRUE(FileCopy_NoCache(source, Path("replaced")));
  EXPECT_EQ(Read(Path("replaced")), data);
}

// A copy takes the target's name only once it is whole: a copy that fails leaves no file under
// that name, nor a temporary one, and a file that was there stays as it was.
TEST_F(FileTest, FileCopyNoCacheThatFailsLeavesNoFile) {
  Write(Path("empty"), "");
  fs::create_directories(m_dir / "folder");
  struct Case {
    const char* what;
    std::string source;
    bool systemError;  // false: the source was empty
  };
  std::vector<Case> cases = {
      {"empty source", Path("empty"), false},
      {"missing source", Path("nothing"), true},
      // A folder opens on some systems, and then its first read fails.
      {"folder", Path("folder"), true},
  };
#ifndef _WIN32
  // Opens, and fails at the first read (nothing is mapped at address 0).
  cases.push_back({"unreadable source", "/proc/self/mem", true});
#endif
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string fresh = Path("fresh" + std::to_string(i));
    const std::string kept = Path("kept" + std::to_string(i));
    Write(kept, "the copy made before");
    int error = -1;
    EXPECT_FALSE(FileCopy_NoCache(c.source, fresh, &error)) << c.what;
    EXPECT_EQ(error != 0, c.systemError) << c.what << ": " << error;
    EXPECT_FALSE(fs::exists(fresh)) << c.what;
    EXPECT_FALSE(FileCopy_NoCache(c.source, kept)) << c.what;
    EXPECT_EQ(Read(kept), "the copy made before") << c.what;
  }
  for (const auto& entry : fs::directory_iterator(m_dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "empty" || name == "folder" || name.rfind("kept", 0) == 0) << name;
  }
}

TEST_F(FileTest, FileCopyNoCacheOntoAFullDiskLeavesNoPartialFile) {
  zktest::CSmallDisk disk(m_dir / "disk", 64);
  if (!disk.IsMounted()) GTEST_SKIP() << disk.Reason();
  const std::string source = Path("big");
  Write(source, std::string(256 * 1024, 'b'));
  const std::string kept = (m_dir / "disk" / "kept").string();
  Write(kept, "the copy made before");
  int error = 0;
  EXPECT_FALSE(FileCopy_NoCache(source, (m_dir / "disk" / "copy").string(), &error));
  EXPECT_EQ(zkplat::ErrorText(error), zkplat::ErrorText(28 /* ENOSPC */));
  EXPECT_FALSE(FileCopy_NoCache(source, kept));
  EXPECT_EQ(Read(kept), "the copy made before");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_dir / "disk"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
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

namespace {

TEST_F(FileTest, FileExistsWideFindsWideNames) {
  const std::wstring dir = m_dir.wstring() + static_cast<wchar_t>(zkplat::kPathSeparator);
  const fs::path plain = m_dir / "plain.txt";
  const fs::path wide = m_dir / fs::path(u8"caf\u00e9 \u4e2d.txt");
  std::ofstream(plain) << "x";
  std::ofstream(wide) << "x";
  ASSERT_TRUE(fs::exists(wide));
  struct Case {
    std::wstring path;
    bool exists;
  };
  const Case cases[] = {
      {dir + L"plain.txt", true},
      {dir + L"caf\u00e9 \u4e2d.txt", true},
      {m_dir.wstring(), true},  // a folder exists as well
      {dir + L"missing.txt", false},
      {dir + L"caf\u00e9.txt", false},
      // The text after a zero is part of the name, not cut off: this file does not exist.
      {dir + L"plain.txt" + std::wstring(1, L'\0') + L"x", false},
      {L"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExistsWide(c.path), c.exists) << c.path.size();
}

TEST_F(FileTest, NetworkPathsAreSharesAndNetworkVolumes) {
  struct Case {
    std::string path;
    bool network;
  };
  const Case cases[] = {
      {"", false},
      {"\\", false},
      {"\\\\server\\share\\cfg.xml", true},
      {"//server/share/cfg.xml", true},
      {"\\/server/share", true},
      {"\\\\?\\UNC\\server\\share\\cfg.xml", true},
      {"//?/unc/server/share", true},
      {"\\\\?\\C:\\data\\cfg.xml", false},
      {"\\\\.\\pipe\\zorvik", false},
      {"\\\\.\\COM1", false},
      {"C:\\data\\cfg.xml", false},  // a local drive (or, on Linux, no volume at all)
      {"cfg.xml", false},
      {m_dir.string(), false},  // the temporary folder is on a local disk
      {Path("not/there/yet.xml"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNetworkPath(c.path), c.network) << c.path;
}

std::vector<unsigned char> Bytes(std::initializer_list<int> values) {
  std::vector<unsigned char> out;
  for (int v : values) out.push_back(static_cast<unsigned char>(v));
  return out;
}

TEST(TextEncodingTest, MarksLengthsAndZeroBytes) {
  constexpr size_t kUntouched = 99;
  struct Case {
    std::vector<unsigned char> text;
    ETextEncoding code;
    size_t mark;  // kUntouched: no mark found
  };
  const Case cases[] = {
      {{}, eTEXT_ANSI_PLAIN, kUntouched},
      // Odd lengths: only the UTF-8 mark counts.
      {Bytes({0x41}), eTEXT_ANSI_PLAIN, kUntouched},
      {Bytes({0xEF, 0xBB, 0xBF}), eTEXT_UTF8_BOM, 3},
      {Bytes({0xEF, 0xBB, 0xBF, 0x41, 0x42}), eTEXT_UTF8_BOM, 3},
      {Bytes({0x41, 0x00, 0x42}), eTEXT_ANSI_PLAIN, kUntouched},
      // Two modulo four.
      {Bytes({0xFE, 0xFF}), eTEXT_UTF16BE_BOM, 2},
      {Bytes({0xFF, 0xFE}), eTEXT_UTF16LE_BOM, 2},
      {Bytes({0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00}), eTEXT_UTF16LE_BOM, 2},
      {Bytes({0xEF, 0xBB, 0xBF, 0x41, 0x42, 0x43}), eTEXT_UTF8_BOM, 3},
      {Bytes({0x41, 0x42}), eTEXT_ANSI, kUntouched},
      // Without a mark the codes without one, as for a length that is a multiple of four.
      {Bytes({0x41, 0x00}), eTEXT_UTF16LE, kUntouched},
      {Bytes({0x00, 0x41, 0x00, 0x42, 0x00, 0x43}), eTEXT_UTF16BE, kUntouched},
      {Bytes({0x41, 0x00, 0x42, 0x00, 0x43, 0x00}), eTEXT_UTF16LE, kUntouched},
      // Multiples of four.
      {Bytes({0x00, 0x00, 0xFE, 0xFF}), eTEXT_UTF32BE, 4},
      {Bytes({0xFF, 0xFE, 0x00, 0x00}), eTEXT_UTF32LE, 4},
      {Bytes({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}), eTEXT_UTF32LE, 4},
      {Bytes({0xFE, 0xFF, 0x00, 0x41}), eTEXT_UTF16BE_BOM, 2},
      {Bytes({0xFF, 0xFE, 0x41, 0x00}), eTEXT_UTF16LE_BOM, 2},
      {Bytes({0xEF, 0xBB, 0xBF, 0x41}), eTEXT_UTF8_BOM, 3},
      {Bytes({0x41, 0x42, 0x43, 0x44}), eTEXT_ANSI, kUntouched},
      {Bytes({0x41, 0x00, 0x42, 0x00}), eTEXT_UTF16LE, kUntouched},
      {Bytes({0x00, 0x41, 0x00, 0x42}), eTEXT_UTF16BE, kUntouched},
      {Bytes({0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00}), eTEXT_UTF32LE, kUntouched},
      {Bytes({0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0x42}), eTEXT_UTF32BE, kUntouched},
      // Text above U+00FF: only pairs of zero bytes; where the first pair starts decides.
      {Bytes({0x41, 0x01, 0x00, 0x00, 0x42, 0x01, 0x00, 0x00}), eTEXT_UTF32LE, kUntouched},
      {Bytes({0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x01, 0x42}), eTEXT_UTF32BE, kUntouched},
  };
  int n = 0;
  for (const Case& c : cases) {
    size_t mark = kUntouched;
    EXPECT_EQ(DetectTextEncoding(c.text.data(), c.text.size(), &mark), c.code) << "case " << n;
    EXPECT_EQ(mark, c.mark) << "case " << n;
    EXPECT_EQ(DetectTextEncoding(c.text.data(), c.text.size(), nullptr), c.code) << "case " << n;
    ++n;
  }
}

TEST_F(FileTest, ReadWholeFileReadsEveryChunk) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65536 * 2 + 5}}) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    const std::string path = Path("whole" + std::to_string(size));
    Write(path, text);
    CBufferBase<unsigned char> buffer;
    buffer.Append("old content");
    ASSERT_EQ(ReadWholeFile(path, buffer), static_cast<int>(size));
    ASSERT_EQ(buffer.GetCount(), size);
    EXPECT_EQ(size == 0 ? 0 : std::memcmp(buffer.GetData(), text.data(), size), 0) << size;
  }
}

TEST_F(FileTest, ReadWholeFileFailures) {
  Write(Path("ten"), "0123456789");
  CLogCapture capture;
  CBufferBase<unsigned char> buffer;
  EXPECT_EQ(ReadWholeFile(Path("missing"), buffer), -1);
  EXPECT_TRUE(capture.Contains("Can not open " + Path("missing") + " for read"));
  // A folder cannot be read as a file (Linux opens it and fails the read).
  EXPECT_EQ(ReadWholeFile(m_dir.string(), buffer), -1);
  EXPECT_TRUE(capture.Contains("Can not open " + m_dir.string() + " for read") ||
              capture.Contains("Can not read " + m_dir.string()));

  // A caller's storage is filled when it is large enough and never grown.
  unsigned char small[4];
  CBufferBase<unsigned char> attached(small, sizeof small);
  EXPECT_EQ(ReadWholeFile(Path("ten"), attached), 0);
  EXPECT_TRUE(capture.Contains("CBufferBase<T>::Realloc called with attached buffer"));
  unsigned char large[16];
  CBufferBase<unsigned char> roomy(large, sizeof large);
  EXPECT_EQ(ReadWholeFile(Path("ten"), roomy), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(large), 10), "0123456789");

  // 2 GiB (a sparse file) is refused before anything is read.
  const std::string huge = Path("huge");
  Write(huge, "");
  fs::resize_file(huge, uintmax_t{1} << 31);
  EXPECT_EQ(ReadWholeFile(huge, buffer), -1);
  EXPECT_TRUE(capture.Contains("File " + huge + " to huge"));
}

}  // namespace
