// Each mode on a seeded old layout: the exact log and tree, and a rerun that moves nothing.
#include <gtest/gtest.h>

#include "carrover_util.h"

namespace {

using namespace carrover_test;

// Runs the mode twice: the first run must give firstLog and expected, the rerun rerunLog and
// the same tree.
void RunTwice(const CTempTree& t, const std::vector<std::string>& args,
              const std::vector<std::string>& firstLog, const CTree& expected,
              const std::vector<std::string>& rerunLog) {
  // The child's argument list is the log folder first, then the mode word and its arguments with
  // every placeholder expanded against this tree; the same list is used for both runs.
  std::vector<std::string> full{t.Log().string()};
  for (const std::string& a : args) full.push_back(Expand(a, t));
  const SRunResult first = t.Run(full);
  // A mode that meets a problem still exits with 0 and only logs it. So the first run checks both
  // the exit code and an empty standard error, while the rerun checks only the exit code.
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.stdErr, "");
  EXPECT_EQ(first.log, ExpandLines(firstLog, t));
  EXPECT_EQ(t.Snapshot(), expected);
  // The rerun starts from the tree the first run left, so any second move, copy or folder creation
  // shows up as a difference from expected or as an extra log line.
  const SRunResult again = t.Run(full);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.log, ExpandLines(rerunLog, t));
  EXPECT_EQ(t.Snapshot(), expected);
}

// The partner's server data has no place in the current layout: the mode reads its .conf and
// reports; a missing or empty one ends with "ERROR size=1".
TEST(CarroverModes, HestrelUpdate_H) {
  // One case per spelling of the partner folder: lower case with a BOARDS value, and "Halvern"
  // with only a comment line, which must end with the size error.
  struct {
    const char* partner;  // the partner folder's name as found on disk
    // Text written as hestreldirs.conf.
    const char* conf;
    const char* root;  // the argument
    // Log lines expected after "ParseConfFile"; they are the same on both runs.
    std::vector<std::string> tail;
  } cases[] = {
      {"halvern", "BOARDS=%%ALLUSERCFG%%Boards\n", "{old}", {}},
      {"Halvern", "# nothing\n", "{old}/", {"ERROR size=1"}},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the .conf text, the field that tells the two cases apart.
    SCOPED_TRACE(c.conf);
    CTempTree t;
    WriteFile(t.Old() / c.partner / "Hestrel" / "hestreldirs.conf", c.conf);
    // This mode must change nothing on disk, so the tree before the run is the expected tree after
    // both runs.
    const CTree before = t.Snapshot();
    // For the first case the partner lines read "old_data_path {old}/{halvern|Halvern}/Hestrel/"
    // and "cfg {old}/{halvern|Halvern}/Hestrel"; the root argument is logged as given, trailing
    // slash included.
    std::vector<std::string> log = {
        "*** Carrover",
        "Call HestrelUpdate_H",
        c.root,
        std::string("old_data_path {old}/{") + c.partner + "|Halvern}/Hestrel/",
        std::string("cfg {old}/{") + c.partner + "|Halvern}/Hestrel",
        "ParseConfFile hestreldirs.conf"};
    log.insert(log.end(), c.tail.begin(), c.tail.end());
    // One vector serves as firstLog and rerunLog, because a mode that moves nothing logs the same
    // both times.
    RunTwice(t, {"HestrelUpdate_H", c.root}, log, before, log);
  }
}

TEST(CarroverModes, HestrelUpdateZORVIK) {
  CTempTree t;
  const fs::path old = t.Old() / "Zorvik" / "hestrel";
  WriteFile(old / "BoardsConfig" / "0A0B0C0D.xml", "<boards/>");
  // The string is built with an explicit length of 3, so the NUL bytes are written and the nested
  // binary file must move byte for byte with its folder.
  WriteFile(old / "BoardsConfig" / "sub" / "deep.bin", std::string("\0\1\2", 3));
  WriteFile(old / "Log" / "run.log", "line\n");
  WriteFile(old / "Serial" / "com.txt", "COM1");
  // Windows-style separators; SERIAL already lies inside the product folder.
  std::string oldWin = old.string();
  // Every "/" becomes "\\", so BOARDS_CFG names the old folder in Windows spelling. LOG below
  // keeps "/", has spaces around "=" and ends in "\r\n". All three forms must resolve against the
  // same old tree.
  for (char& c : oldWin) c = c == '/' ? '\\' : c;
  WriteFile(t.App() / "zorvik" / "zorvikdirs.conf",
            "BOARDS_CFG=" + oldWin +
                "\\BoardsConfig\n"
                "LOG = " +
                old.string() +
                "/Log\r\n"
                "SERIAL=%%ALLUSERCFG%%\\Hestrel\\Data\\Boards\n");
  CTree expected = t.Snapshot();
  // Both configured folders land under Hestrel/Data, and Log is expected under the lower-case name
  // "log". Serial stays where it is, since the snapshot keeps it.
  expected =
      MovedIn(expected, "old/Zorvik/hestrel/BoardsConfig", "app/zorvik/Hestrel/Data/BoardsConfig");
  expected = MovedIn(expected, "old/Zorvik/hestrel/Log", "app/zorvik/Hestrel/Data/log");
  // In a snapshot "D" marks a folder; these two levels exist only after the first run.
  expected["app/zorvik/Hestrel"] = "D";
  expected["app/zorvik/Hestrel/Data"] = "D";
  // The lines both runs share: the argument echo, the two locations found, the .conf read and the
  // first two target levels.
  const std::vector<std::string> head = {"*** Carrover",
                                         "Call HestrelUpdateZORVIK",
                                         "{old}",
                                         "old_data_path {old}/{Zorvik/hestrel|ZORVIK/Hestrel}/",
                                         "cfg {app}/{zorvik|ZORVIK}",
                                         "ParseConfFile zorvikdirs.conf",
                                         "new_data_path {app}/{zorvik|ZORVIK}",
                                         "new_data_path {app}/{zorvik|ZORVIK}/Hestrel"};
  std::vector<std::string> first = head;
  // Only the first run creates Hestrel and Data and moves the two folders. Each move logs one line
  // with its key, source and target.
  first.insert(first.end(),
               {"{app}/{zorvik|ZORVIK}/Hestrel not exist create",
                "new_data_path {app}/{zorvik|ZORVIK}/Hestrel/Data/",
                "{app}/{zorvik|ZORVIK}/Hestrel/Data/ not exist create",
                "BoardsConfig {old}/Zorvik/hestrel/BoardsConfig "
                "{app}/{zorvik|ZORVIK}/Hestrel/Data/BoardsConfig",
                "log {old}/Zorvik/hestrel/Log {app}/{zorvik|ZORVIK}/Hestrel/Data/log"});
  std::vector<std::string> rerun = head;
  // On the rerun Data already exists and the sources are gone, so the log stops after the last
  // target level.
  rerun.push_back("new_data_path {app}/{zorvik|ZORVIK}/Hestrel/Data/");
  RunTwice(t, {"HestrelUpdateZORVIK", "{old}"}, first, expected, rerun);
}

TEST(CarroverModes, FennickUpdate_H) {
  CTempTree t;
  const fs::path old = t.Roaming() / "Halvern" / "Dalvey";
  // b.XML shows that the .xml extension is matched ignoring case; c.xml.old and connection.zks are
  // carried too, and notes.txt is not.
  WriteFile(old / "a.xml", "<a/>");
  WriteFile(old / "b.XML", "<b/>");
  WriteFile(old / "c.xml.old", "<c/>");
  WriteFile(old / "connection.zks", "conn");
  WriteFile(old / "notes.txt", "not carried");
  // A folder whose name ends in .xml must be skipped, not carried.
  fs::create_directories(old / "sub.xml");
#ifndef _WIN32
  // Symbolic links need a privilege on Windows.
  fs::create_symlink("a.xml", old / "link.xml");
#endif
  CTree expected = t.Snapshot();
  // The partner's files are copied, not moved: each source stays in the expected tree, and the
  // copy under ZORVIK/Fennick has its bytes.
  for (const char* name : {"a.xml", "b.XML", "c.xml.old", "connection.zks"})
    expected[std::string("roaming/ZORVIK/Fennick/") + name] =
        expected[std::string("roaming/Halvern/Dalvey/") + name];
  expected["roaming/ZORVIK"] = "D";
  expected["roaming/ZORVIK/Fennick"] = "D";
  // Skips are logged on every run, because the skipped entries stay where they are.
  const std::vector<std::string> skips = {
#ifndef _WIN32
      "skip {roaming}/Halvern/Dalvey/link.xml (not a regular file)",
#endif
      "skip {roaming}/Halvern/Dalvey/sub.xml (not a regular file)"};
  std::vector<std::string> first = {"*** Carrover",
                                    "Call FennickUpdate_H",
                                    "old_data_path {roaming}/Halvern/Dalvey",
                                    "new_data_path {roaming}/ZORVIK",
                                    "{roaming}/ZORVIK not exist create",
                                    "new_data_path {roaming}/ZORVIK/Fennick",
                                    "{roaming}/ZORVIK/Fennick not exist create"};
  first.insert(first.end(), skips.begin(), skips.end());
  // On the rerun both target levels exist and the copies are already there, so only the skip lines
  // follow the path lines.
  std::vector<std::string> rerun = {
      "*** Carrover", "Call FennickUpdate_H", "old_data_path {roaming}/Halvern/Dalvey",
      "new_data_path {roaming}/ZORVIK", "new_data_path {roaming}/ZORVIK/Fennick"};
  rerun.insert(rerun.end(), skips.begin(), skips.end());
  RunTwice(t, {"FennickUpdate_H"}, first, expected, rerun);
}

TEST(CarroverModes, FennickUpdateZORVIK) {
  CTempTree t;
  const fs::path old = t.Roaming() / "zorvik";
  WriteFile(old / "a.xml", "<a/>");
  WriteFile(old / "B.Xml", "<b/>");
  WriteFile(old / "c.xml.old", "<c/>");
  WriteFile(old / "connection.zks", "conn");
  WriteFile(old / "connection.old.zks", "old conn");
  WriteFile(old / "keep.txt", "stays");
  CTree expected = t.Snapshot();
  // Unlike the partner mode, these files are moved into a Fennick folder under the same per-user
  // folder. connection.old.zks is carried as well as connection.zks, while keep.txt does not match
  // and stays.
  for (const char* name : {"a.xml", "B.Xml", "c.xml.old", "connection.zks", "connection.old.zks"})
    expected = MovedIn(expected, std::string("roaming/zorvik/") + name,
                       std::string("roaming/zorvik/Fennick/") + name);
  expected["roaming/zorvik/Fennick"] = "D";
  const std::vector<std::string> head = {
      "*** Carrover", "Call FennickUpdateZORVIK", "old_data_path {roaming}/{zorvik|ZORVIK}",
      "new_data_path {roaming}/{zorvik|ZORVIK}", "new_data_path {roaming}/{zorvik|ZORVIK}/Fennick"};
  std::vector<std::string> first = head;
  first.push_back("{roaming}/{zorvik|ZORVIK}/Fennick not exist create");
  // The rerun finds nothing left to move, so its log is the head alone.
  RunTwice(t, {"FennickUpdateZORVIK"}, first, expected, head);
}

TEST(CarroverModes, FennickUpgradesFiles) {
  CTempTree t;
  // upg holds the installed packages and src the new ones.
  const fs::path upg = t.Old() / "upg";
  const fs::path src = t.Old() / "new";
  WriteFile(upg / "p1.zkupg", "p1 version 1");
  WriteFile(upg / "p2.zkupg", "p2 only here");
  WriteFile(upg / "readme.txt", "not a package");
  WriteFile(src / "P1.zkupg", "p1 version 2");
  WriteFile(src / "p3.ZKUPG1", "p3");
  // p2 has no newer copy in src, so it is copied into Archives and also stays in upg. p1 takes
  // P1's bytes under upg's spelling, and p3 is copied in under its own name. readme.txt and every
  // file in src stay as they were.
  CTree expected = t.Snapshot();
  expected["old/upg/Archives"] = "D";
  expected["old/upg/Archives/p2.zkupg"] = "F:p2 only here";
  expected["old/upg/p1.zkupg"] = "F:p1 version 2";  // found ignoring case, replaced
  expected["old/upg/p3.ZKUPG1"] = "F:p3";
  const std::vector<std::string> head = {"*** Carrover", "Call FennickUpgradesFiles",
                                         "{old}/upg {old}/new", "upg_fennick_dir {old}/upg/",
                                         "upg_src_dir {old}/new/"};
  std::vector<std::string> first = head;
  first.push_back("upg_fennick_dir not exist create");
  // The creation line appears only on the first run; the rerun logs just the head.
  RunTwice(t, {"FennickUpgradesFiles", "{old}/upg", "{old}/new"}, first, expected, head);
}

TEST(CarroverModes, FennickUpgradesFilesIntoNewFolder) {
  CTempTree t;
  WriteFile(t.Old() / "new" / "p1.zkupg", "p1");
  CTree expected = t.Snapshot();
  // Neither upg nor Archives exists before the run, so both are made and both creation lines are
  // logged.
  expected["old/upg"] = "D";
  expected["old/upg/Archives"] = "D";
  expected["old/upg/p1.zkupg"] = "F:p1";
  // The arguments are echoed with "\\" as given, while the two folder lines show them with "/" and
  // a trailing slash.
  const std::vector<std::string> head = {"*** Carrover", "Call FennickUpgradesFiles",
                                         "{old}\\upg {old}\\new", "upg_fennick_dir {old}/upg/",
                                         "upg_src_dir {old}/new/"};
  std::vector<std::string> first = head;
  first.insert(first.end(), {"upg_fennick_dir not exist create",
                             "upg_fennick_dir+UPG_ARCHIVES_DIR not exist create"});
  RunTwice(t, {"FennickUpgradesFiles", "{old}\\upg", "{old}\\new"}, first, expected, head);
}

struct SConfigMode {
  // Mode word passed to the child and logged after "Call".
  const char* word;
  // Name logged after "ParseConfFile".
  const char* conf;
  const char* onDisk;  // the .conf file's name as written (found ignoring case)
  // Folder under app/ZORVIK that the data moves into.
  const char* product;
  // Written with its placeholders expanded against the tree.
  std::string confText;
  std::vector<std::pair<std::string, std::string>> moves;  // old folder, sub (relative to root)
};

TEST(CarroverModes, ConfigurationModes) {
  // Vorn's RUN value names the parent of its cfg folder and is expected to stay. Pellor's values
  // use %%ALLUSERCFG%%, and its data is seeded under app/ZORVIK/Zorvik Pellor, so the mode must
  // resolve them there. Ormel's value ends in a slash.
  const std::vector<SConfigMode> modes = {
      {"VornRDSUpdate",
       "zorvikvornrds.conf",
       "zorvikvornrds.conf",
       "Vorn RDS Extension",
       "CFG={old}\\VornRDS\\cfg\nRUN={old}\\VornRDS\n",
       {{"old/VornRDS/cfg", "Cfg"}}},
      {"PellorUpdate",
       "zorvikpellor.conf",
       "ZorvikPellor.conf",
       "Pellor",
       "CFG=%%ALLUSERCFG%%\\Cfg\nLOG=%%ALLUSERCFG%%\\Log\n",
       {{"app/ZORVIK/Zorvik Pellor/Cfg", "Cfg"}, {"app/ZORVIK/Zorvik Pellor/Log", "Log"}}},
      {"OrmelUpdate",
       "zorvikormel.conf",
       "ZORVIKORMEL.CONF",
       "Ormel Extension",
       "CFG={old}/ormel/cfg/\n",
       {{"old/ormel/cfg", "Cfg"}}},
  };
  for (const SConfigMode& m : modes) {
    SCOPED_TRACE(m.word);
    CTempTree t;
    // The .conf is written in onDisk's spelling, which differs from conf only in case for Pellor
    // and Ormel.
    WriteFile(t.App() / "ZORVIK" / m.onDisk, Expand(m.confText, t));
    // Each seeded folder holds data.bin, whose content is its own relative path, so a folder
    // landing in the wrong place shows up in the snapshot.
    for (const auto& [from, sub] : m.moves) WriteFile(t.Root() / from / "data.bin", from);
    const std::string product = std::string("{app}/ZORVIK/") + m.product + "/";
    CTree expected = t.Snapshot();
    for (const auto& [from, sub] : m.moves)
      expected = MovedIn(expected, from, std::string("app/ZORVIK/") + m.product + "/" + sub);
    expected[std::string("app/ZORVIK/") + m.product] = "D";
    const std::vector<std::string> head = {"*** Carrover",
                                           std::string("Call ") + m.word,
                                           "cfg {app}/ZORVIK",
                                           std::string("ParseConfFile ") + m.conf,
                                           "new_data_path {app}/ZORVIK",
                                           "new_data_path " + product};
    std::vector<std::string> first = head;
    first.push_back(product + " not exist create");
    for (const auto& [from, sub] : m.moves) {
      // The expected source is the resolved path under {root}, spelt with "/"; a trailing slash is
      // added only when the .conf spelt the value with one. Example: for "old/ormel/cfg",
      // substr(4) gives "ormel/cfg". The text contains "ormel/cfg/\n", so the line reads "Cfg
      // {root}/old/ormel/cfg/ {app}/ZORVIK/Ormel Extension/Cfg".
      std::string value = "{root}/" + from;
      if (m.confText.find(from.substr(4) + "/\n") != std::string::npos) value += "/";
      first.push_back(sub + " " + value + " " + product + sub);
    }
    // On the rerun the product folder exists and the sources are gone, so the log is the head
    // alone.
    RunTwice(t, {m.word}, first, expected, head);
  }
}

}  // namespace
