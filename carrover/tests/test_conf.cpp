// The .conf reader and the text rules it rests on.
#include <gtest/gtest.h>

#include "carrover/CarroverConf.h"
#include "carrover/CarroverText.h"
#include "carrover_util.h"

namespace {

using namespace carrover_test;
using carrover::CSettingsMap;

struct SConfCase {
  const char* name;
  std::string text;
  CSettingsMap expected;              // ALLUSERCFG is "/c/ZORVIK" before the file is read
  std::vector<std::string> logLines;  // "{conf}" stands for the file's path
};

// Every "/" as the separator Carrover writes ("\" on Windows).
std::string Native(std::string text) {
#ifdef _WIN32
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
#endif
  return text;
}

TEST(CarroverConf, Table) {
  const std::string all = "/c/ZORVIK";
  // 596 characters, so "CFG=" plus this makes a 600-character line.
  const std::string longValue(600 - 4, 'a');
  const std::string v507(507, 'b');  // "CFG=" + 507 = 511 characters
  std::string utf8;                  // 509 two-byte characters: "K=" + 509 = 511 characters
  // 509 two-byte sequences make 1018 bytes but only 509 characters, so the line stays under the
  // limit only if characters are counted.
  for (int i = 0; i < 509; ++i) utf8 += "\xC3\xA9";
  // The expected maps show the reader's rules. A later key overwrites an earlier one. Keys are
  // case-sensitive. An unknown %%NAME%% adds that key with an empty value. A lone CR ends the line
  // and drops the rest. A line of 512 or more characters, or one holding a NUL, is skipped with a
  // log line giving its number.
  const std::vector<SConfCase> cases = {
      {"reference and backslash",
       "LOG=%%ALLUSERCFG%%\\Log\n",
       {{"ALLUSERCFG", all}, {"LOG", "/c/ZORVIK/Log"}},
       {}},
      {"line without =", "no equals here\nCFG=/a\n", {{"ALLUSERCFG", all}, {"CFG", "/a"}}, {}},
      {"key given twice", "CFG=/a\nCFG=/b\n", {{"ALLUSERCFG", all}, {"CFG", "/b"}}, {}},
      {"keys compared as stored",
       "CFG=/a\ncfg=/b\n",
       {{"ALLUSERCFG", all}, {"CFG", "/a"}, {"cfg", "/b"}},
       {}},
      {"unknown reference",
       "CFG=%%NOPE%%\\x\n",
       {{"ALLUSERCFG", all}, {"CFG", "/x"}, {"NOPE", ""}},
       {}},
      {"unclosed reference", "CFG=\\a%%OPEN\n", {{"ALLUSERCFG", all}, {"CFG", "/a%%OPEN"}}, {}},
      {"two references",
       "A=/x\nB=%%A%%%%A%%y\n",
       {{"ALLUSERCFG", all}, {"A", "/x"}, {"B", "/x/xy"}},
       {}},
      {"CRLF line ends",
       "CFG=/a\r\nLOG=/b\r\n",
       {{"ALLUSERCFG", all}, {"CFG", "/a"}, {"LOG", "/b"}},
       {}},
      {"lone CR ends the line", "CFG=/a\rrest\n", {{"ALLUSERCFG", all}, {"CFG", "/a"}}, {}},
      {"blanks and tabs trimmed",
       " \tKEY \t=  \t value with blanks \t \n",
       {{"ALLUSERCFG", all}, {"KEY", "value with blanks"}},
       {}},
      {"last line without line end", "CFG=/a", {{"ALLUSERCFG", all}, {"CFG", "/a"}}, {}},
      {"600-character line skipped whole",
       "CFG=" + longValue + "\nLOG=/b\n",
       {{"ALLUSERCFG", all}, {"LOG", "/b"}},
       {"ERROR {conf} line 1 too long"}},
      {"511 characters taken", "CFG=" + v507 + "\n", {{"ALLUSERCFG", all}, {"CFG", v507}}, {}},
      {"511 characters and CRLF taken",
       "CFG=" + v507 + "\r\n",
       {{"ALLUSERCFG", all}, {"CFG", v507}},
       {}},
      {"512 characters skipped",
       "X=1\nCFG=" + v507 + "c\n",
       {{"ALLUSERCFG", all}, {"X", "1"}},
       {"ERROR {conf} line 2 too long"}},
      {"characters, not bytes, counted",
       "K=" + utf8 + "\n",
       {{"ALLUSERCFG", all}, {"K", utf8}},
       {}},
      {"NUL inside a line",
       std::string("CFG=/a\0/b\n", 10) + "LOG=/c\n",
       {{"ALLUSERCFG", all}, {"LOG", "/c"}},
       {"ERROR {conf} line 1 holds a NUL"}},
      {"ALLUSERCFG overwritten by the file",
       "ALLUSERCFG=/other\nLOG=%%ALLUSERCFG%%/Log\n",
       {{"ALLUSERCFG", "/other"}, {"LOG", "/other/Log"}},
       {}},
  };
  for (const SConfCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTempTree t;
    const fs::path conf = t.Old() / "product.conf";
    WriteFile(conf, c.text);
    carrover::CCarroverLog log;
    // ParseConfFile writes its complaints to this log, so it must be open.
    ASSERT_TRUE(log.Open(t.Log().string()));
    // Stands for the map as the program holds it before reading a .conf, in native separators.
    CSettingsMap map{{"ALLUSERCFG", Native(all)}};
    carrover::ParseConfFile(map, t.Old().string(), "product.conf", log);
    CSettingsMap expected;
    // The reader writes every separator as kSep: on Linux "%%ALLUSERCFG%%\Log" becomes
    // "/c/ZORVIK/Log".
    for (const auto& [key, value] : c.expected) expected[key] = Native(value);
    EXPECT_EQ(map, expected);
    std::vector<std::string> lines;
    // Every expected line here holds "{conf}", which is replaced by the full path of the file.
    for (std::string l : c.logLines) lines.push_back(l.replace(l.find("{conf}"), 6, conf.string()));
    // The log holds only the reader's lines, since nothing else writes to it in this test.
    EXPECT_EQ(ReadLog(t.Log() / "Carrover.log"), Lines(lines));
  }
}

TEST(CarroverConf, MissingFileLeavesTheMap) {
  CTempTree t;
  carrover::CCarroverLog log;
  // The log is never opened here; a missing file must leave the map exactly as it was.
  CSettingsMap map{{"ALLUSERCFG", "/x"}};
  carrover::ParseConfFile(map, t.Old().string(), "none.conf", log);
  EXPECT_EQ(map, (CSettingsMap{{"ALLUSERCFG", "/x"}}));
}

#ifdef _WIN32
// A .conf that a Windows program wrote in the ANSI code page keeps its folder names; a UTF-8
// line stays UTF-8. (0xE9 is "\xC3\xA9" in code page 1252, the one of an English Windows.)
TEST(CarroverConf, AnsiLinesOnWindows) {
  CTempTree t;
  // The two lines spell the same folder name in two encodings; both values must come out as the
  // same UTF-8 bytes.
  WriteFile(t.Old() / "product.conf",
            "CFG=C:\\Donn\xE9"
            "es\\cfg\r\nLOG=C:\\Donn\xC3\xA9"
            "es\\log\r\n");
  carrover::CCarroverLog log;
  CSettingsMap map{{"ALLUSERCFG", "C:\\x"}};
  carrover::ParseConfFile(map, t.Old().string(), "product.conf", log);
  EXPECT_EQ(map, (CSettingsMap{{"ALLUSERCFG", "C:\\x"},
                               {"CFG",
                                "C:\\Donn\xC3\xA9"
                                "es\\cfg"},
                               {"LOG",
                                "C:\\Donn\xC3\xA9"
                                "es\\log"}}));
}
#endif

// A cut line would have named a parent of the folder meant: that folder must stay put.
TEST(CarroverConf, LongLineNeverCutIntoAParentPath) {
  CTempTree t;
  // The folder that a line cut at 511 characters would have named.
  const fs::path parent = t.Old() / "p";
  WriteFile(parent / "deeper" / "x.cfg", "data");
  // The first 511 characters name the parent ("." levels), the rest goes deeper.
  std::string value = parent.string();
  while (value.size() + 4 + 2 <= 511) value += "/.";
  value += "/deeper";
  while (value.size() + 4 <= 600) value += "/.";
  ASSERT_GT(value.size() + 4, 511u);
  // Written in lower case, as the program looks for it.
  WriteFile(t.App() / "zorvik" / "zorvikvornrds.conf", "CFG=" + value + "\nOTHER=1\n");
  const CTree before = t.Snapshot();
  const SRunResult r = t.Run({t.Log().string(), "VornRDSUpdate"});
  EXPECT_EQ(r.exitCode, 0);
  // The long CFG line is skipped, and the log then gives the cfg folder as new_data_path and
  // creates "Vorn RDS Extension" below it.
  EXPECT_EQ(r.log,
            ExpandLines({"*** Carrover", "Call VornRDSUpdate", "cfg {app}/{zorvik|ZORVIK}",
                         "ERROR {app}/{zorvik|ZORVIK}/zorvikvornrds.conf line 1 too long",
                         "ParseConfFile zorvikvornrds.conf", "new_data_path {app}/{zorvik|ZORVIK}",
                         "new_data_path {app}/{zorvik|ZORVIK}/Vorn RDS Extension/",
                         "{app}/{zorvik|ZORVIK}/Vorn RDS Extension/ not exist create"},
                        t));
  // The only change is the new folder; the parent and its "deeper" file stay as they were.
  CTree after = before;
  after["app/zorvik/Vorn RDS Extension"] = "D";
  EXPECT_EQ(t.Snapshot(), after);
}

TEST(CarroverText, PatternsIgnoreAsciiCase) {
  // Case is folded only for ASCII letters. Names holding other bytes match only on identical
  // bytes, and "*" may match an empty run, as in ".xml".
  struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a.xml", "*.xml", true},
      {"A.XML", "*.xml", true},
      {"a.xml.old", "*.xml", false},
      {"a.xml.old", "*.xml.old", true},
      {".xml", "*.xml", true},
      {"a.xm", "*.xml", false},
      {"p.zkupg", "*.zkupg*", true},
      {"p.ZKUPG2", "*.zkupg*", true},
      {"p.zkup", "*.zkupg*", false},
      {"ab.zkupg.zkupg", "*.zkupg*", true},
      {"connection.zks", "connection.zks", true},
      {"x", "?", true},
      {"xy", "?", false},
      {"\xC3\xA9.xml", "*.XML", true},
      {"\xC3\x89.xml", "\xC3\xA9.xml", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carrover::MatchPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
  }
  // The whole text must match; a longer name is not equal.
  EXPECT_TRUE(carrover::CompareNoCase("ZORVIK", "zorvik"));
  EXPECT_FALSE(carrover::CompareNoCase("ZORVIK", "zorvik2"));
}

TEST(CarroverText, SeparatorsAndJoins) {
#ifdef _WIN32
  EXPECT_EQ(carrover::ToSeparators("C:\\a\\b/c"), "C:\\a\\b\\c");
  EXPECT_EQ(carrover::JoinPath("C:\\a", "b"), "C:\\a\\b");
  // No separator is doubled after a drive root.
  EXPECT_EQ(carrover::JoinPath("C:\\", "b"), "C:\\b");
  EXPECT_EQ(carrover::WithTrailingSep("C:\\a"), "C:\\a\\");
  // A root keeps its separator: "C:" alone is the current folder of drive C.
  EXPECT_EQ(carrover::WithoutTrailingSep("C:\\"), "C:\\");
  EXPECT_EQ(carrover::WithoutTrailingSep("C:\\a\\\\"), "C:\\a");
  EXPECT_EQ(carrover::WithoutTrailingSep("\\\\server\\share\\"), "\\\\server\\share\\");
  EXPECT_EQ(carrover::ParentOf("C:\\a\\b\\"), "C:\\a");
  EXPECT_EQ(carrover::ParentOf("C:\\a"), "C:\\");
  EXPECT_EQ(carrover::ParentOf("\\\\server\\share\\a"), "\\\\server\\share\\");
  EXPECT_EQ(carrover::NameOf("C:\\a\\b\\"), "b");
  EXPECT_EQ(carrover::TrimLeft(" \t a \t"), "a \t");
  EXPECT_EQ(carrover::TrimRight(" \t a \t"), " \t a");
#else
  EXPECT_EQ(carrover::ToSeparators("C:\\a\\b/c"), "C:/a/b/c");
  EXPECT_EQ(carrover::JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(carrover::JoinPath("/a/", "b"), "/a/b");
  // An empty folder gives the name alone.
  EXPECT_EQ(carrover::JoinPath("", "b"), "b");
  EXPECT_EQ(carrover::WithTrailingSep("/a"), "/a/");
  EXPECT_EQ(carrover::WithTrailingSep("/a/"), "/a/");
  EXPECT_EQ(carrover::ParentOf("/a/b/"), "/a");
  EXPECT_EQ(carrover::NameOf("/a/b/"), "b");
  EXPECT_EQ(carrover::TrimLeft(" \t a \t"), "a \t");
  EXPECT_EQ(carrover::TrimRight(" \t a \t"), " \t a");
#endif
}

// Which paths name a place whatever the current folder and drive are.
TEST(CarroverText, AbsolutePaths) {
  // The same inputs are checked on both platforms; only the expected column differs.
  // "//server/share/a" counts as absolute on both.
  struct {
    const char* path;
    bool onLinux;
    bool onWindows;
  } cases[] = {
      {"/a/b", true, false},  // on Windows: the root of the current drive
      {"/", true, false},
      {"a/b", false, false},
      {"", false, false},
      {"C:\\a", false, true},
      {"c:/a", false, true},
      {"C:\\", false, true},
      {"C:a", false, false},  // the current folder of drive C
      {"C:", false, false},
      {"\\a", false, false},
      {"\\\\server\\share\\a", false, true},
      {"\\\\server\\share", false, true},
      {"//server/share/a", true, true},
      {"\\\\?\\C:\\a", false, true},
      {"\\\\server", false, false},
      {"\\\\\\share", false, false},
      {"1:\\a", false, false},
  };
  // Only the column for the platform being built is checked.
  for (const auto& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(carrover::IsAbsolute(c.path), c.onWindows) << c.path;
#else
    EXPECT_EQ(carrover::IsAbsolute(c.path), c.onLinux) << c.path;
#endif
  }
}

}  // namespace
