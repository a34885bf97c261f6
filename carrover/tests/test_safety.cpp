// Nothing is lost: targets that exist, other file systems, blocked, read-only and full
// destinations, interrupted runs, and the case and path rules that decide where things go.
#include <gtest/gtest.h>

#include <functional>

#include "carrover_util.h"

namespace {

using namespace carrover_test;

// The lines every FennickUpdateZORVIK run here logs first, when the per-user folder is spelt
// exactly ZORVIK. Successful moves add no line after it; only errors or a created Fennick folder
// do.
const std::vector<std::string> kFennickHead = {
    "*** Carrover", "Call FennickUpdateZORVIK", "old_data_path {roaming}/ZORVIK",
    "new_data_path {roaming}/ZORVIK", "new_data_path {roaming}/ZORVIK/Fennick"};

// The maker's old per-user files, in name order.
const char* const kFennickFiles[] = {"B.Xml", "a.xml", "c.xml.old", "connection.zks",
                                     "connection.old.zks"};

// With bigSize 0, a.xml holds "<a/>"; otherwise it holds bigSize bytes of 'a'. keep.txt is seeded
// every time and never matches the mode, so it must always stay.
void SeedFennick(const CTempTree& t, size_t bigSize = 0) {
  const fs::path old = t.Roaming() / "ZORVIK";
  WriteFile(old / "a.xml", bigSize ? std::string(bigSize, 'a') : std::string("<a/>"));
  WriteFile(old / "B.Xml", "<b/>");
  WriteFile(old / "c.xml.old", "<c/>");
  WriteFile(old / "connection.zks", "conn");
  WriteFile(old / "connection.old.zks", "old conn");
  WriteFile(old / "keep.txt", "stays");
}

// lines is taken by value, so shared heads such as kFennickHead are never changed.
std::vector<std::string> With(std::vector<std::string> lines,
                              const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The same argument layout as the mode tests: placeholders are expanded first, then the log folder
// is put in front.
SRunResult RunIn(const CTempTree& t, std::vector<std::string> args, const SRunOptions& o = {}) {
  for (std::string& a : args) a = Expand(a, t);
  args.insert(args.begin(), t.Log().string());
  return t.Run(args, o);
}

// --- targets that exist and other file systems ---------------------------------------------

TEST(CarroverSafety, FolderMoveOntoExistingTarget) {
  // The target already exists as "cfg" with other content. The move must be refused and logged,
  // and neither folder may be merged, replaced or deleted.
  CTempTree t;
  WriteFile(t.App() / "zorvik" / "zorvikvornrds.conf", Expand("CFG={old}/cfg\n", t));
  WriteFile(t.Old() / "cfg" / "x.xml", "old");
  WriteFile(t.App() / "zorvik" / "Vorn RDS Extension" / "cfg" / "y.xml", "new");
  const CTree before = t.Snapshot();
  const SRunResult r = RunIn(t, {"VornRDSUpdate"});
  EXPECT_EQ(
      r.log,
      ExpandLines({"*** Carrover", "Call VornRDSUpdate", "cfg {app}/{zorvik|ZORVIK}",
                   "ParseConfFile zorvikvornrds.conf", "new_data_path {app}/{zorvik|ZORVIK}",
                   "new_data_path {app}/{zorvik|ZORVIK}/Vorn RDS Extension/",
                   "Cfg {old}/cfg {app}/{zorvik|ZORVIK}/Vorn RDS Extension/{cfg|Cfg}",
                   "ERROR move {old}/cfg => {app}/{zorvik|ZORVIK}/Vorn RDS Extension/{cfg|Cfg}"},
                  t));
  // The tree is unchanged: x.xml is still in old, and y.xml is alone in the target.
  EXPECT_EQ(t.Snapshot(), before);
}

TEST(CarroverSafety, FolderMoveAcrossFileSystems) {
  CTempTree t;
  // A second tree under /dev/shm gives a source on another file system when the two devices
  // differ.
  CTempTree other("/dev/shm");
  // On one device a rename would succeed, so the cross-device path would not be reached; the test
  // is skipped instead.
  if (SameDevice(t.Root(), other.Root()))
    GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
  const fs::path cfg = other.Old() / "cfg";
  WriteFile(cfg / "x.xml", "old");
  // The .conf names the source by its absolute path in the other tree, with no placeholder.
  WriteFile(t.App() / "zorvik" / "zorvikvornrds.conf", "CFG=" + cfg.string() + "\n");
  // The product folder exists already, so the log has no creation line.
  fs::create_directories(t.App() / "zorvik" / "Vorn RDS Extension");
  const CTree before = t.Snapshot();
  const CTree otherBefore = other.Snapshot();
  const SRunResult r = RunIn(t, {"VornRDSUpdate"});
  const std::string target = Expand("{app}/zorvik/Vorn RDS Extension/Cfg", t);
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call VornRDSUpdate", "cfg {app}/zorvik",
                                "ParseConfFile zorvikvornrds.conf", "new_data_path {app}/zorvik",
                                "new_data_path {app}/zorvik/Vorn RDS Extension/",
                                "Cfg " + cfg.string() + " " + target,
                                "ERROR move " + cfg.string() + " => " + target},
                               t));
  // A folder is not carried across file systems: the move is refused, and both trees stay as they
  // were.
  EXPECT_EQ(t.Snapshot(), before);
  EXPECT_EQ(other.Snapshot(), otherBefore);
}

TEST(CarroverSafety, FileMoveOntoExistingTarget) {
  CTempTree t;
  SeedFennick(t);
  // A target a.xml with different bytes blocks a.xml's move.
  WriteFile(t.Roaming() / "ZORVIK" / "Fennick" / "a.xml", "<a version='new'/>");
  WriteFile(t.Roaming() / "ZORVIK" / "Fennick" / "b.xml", "<b/>");  // B.Xml's bytes: done before
  // B.Xml's source goes without a log line, because Fennick/b.xml already holds the same bytes
  // under another case. a.xml stays on both sides, and the other three files move.
  CTree expected = t.Snapshot();
  expected.erase("roaming/ZORVIK/B.Xml");
  for (const char* name : {"c.xml.old", "connection.zks", "connection.old.zks"})
    expected = MovedIn(expected, std::string("roaming/ZORVIK/") + name,
                       std::string("roaming/ZORVIK/Fennick/") + name);
  const SRunResult r = RunIn(t, {"FennickUpdateZORVIK"});
  EXPECT_EQ(r.log, ExpandLines(With(kFennickHead, {"ERROR move {roaming}/ZORVIK/a.xml => "
                                                   "{roaming}/ZORVIK/Fennick/a.xml"}),
                               t));
  EXPECT_EQ(t.Snapshot(), expected);
}

// The per-user files with the product folder a link to a folder on other; the trees after
// every file but stays has moved there.
void SeedAcross(const CTempTree& t, const CTempTree& other, size_t bigSize,
                const std::string& stays, CTree* expected, CTree* otherExpected) {
  // Fennick is a symbolic link to a folder in the other tree, so every file moved into it crosses
  // file systems.
  SeedFennick(t, bigSize);
  fs::create_directories(other.Old() / "Fennick");
  fs::create_symlink(other.Old() / "Fennick", t.Roaming() / "ZORVIK" / "Fennick");
  *expected = t.Snapshot();
  *otherExpected = other.Snapshot();
  // Each listed file except stays leaves the per-user folder and appears with its bytes under
  // old/Fennick in the other tree. keep.txt is not listed and stays. An empty stays matches no
  // name, so all five move.
  for (const char* name : kFennickFiles) {
    if (name == stays) continue;
    const std::string from = std::string("roaming/ZORVIK/") + name;
    (*otherExpected)[std::string("old/Fennick/") + name] = (*expected)[from];
    expected->erase(from);
  }
}

// Another file system behind the product folder: each file is copied whole, synced and
// compared before its source goes.
TEST(CarroverSafety, FileMovesAcrossFileSystems) {
  CTempTree t;
  CTempTree other("/dev/shm");
  if (SameDevice(t.Root(), other.Root()))
    GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
  CTree expected, otherExpected;
  // a.xml is 300 KiB here. Successful moves log nothing, so the log is the head alone.
  SeedAcross(t, other, 300 * 1024, "", &expected, &otherExpected);
  const SRunResult r = RunIn(t, {"FennickUpdateZORVIK"});
  EXPECT_EQ(r.log, ExpandLines(kFennickHead, t));
  EXPECT_EQ(t.Snapshot(), expected);
  EXPECT_EQ(other.Snapshot(), otherExpected);
  // The rerun finds nothing to move and changes neither tree.
  const SRunResult again = RunIn(t, {"FennickUpdateZORVIK"});
  EXPECT_EQ(again.log, ExpandLines(kFennickHead, t));
  EXPECT_EQ(t.Snapshot(), expected);
  EXPECT_EQ(other.Snapshot(), otherExpected);
}

// --- blocked, read-only and full destinations ----------------------------------------------

struct SBlockCase {
  // Label shown in the trace.
  const char* name;
  // Mode word and arguments, with placeholders.
  std::vector<std::string> args;
  // Builds the tree the case starts from.
  std::function<void(const CTempTree&)> seed;
  // Expected log, with placeholders.
  std::vector<std::string> log;
};

TEST(CarroverSafety, BlockedDestination) {
  // In each case a regular file, sometimes in another case spelling, sits where a folder must be
  // used or made: the product folder, a middle level, the per-user Fennick folder or Archives. The
  // mode must log "not exist", stop, and leave the tree unchanged.
  const std::vector<SBlockCase> cases = {
      {"file where the product folder goes",
       {"VornRDSUpdate"},
       [](const CTempTree& t) {
         WriteFile(t.App() / "zorvik" / "zorvikvornrds.conf", Expand("CFG={old}/cfg\n", t));
         WriteFile(t.Old() / "cfg" / "x.xml", "old");
         // The file's name is the product folder's name in lower case, so a lookup ignoring case
         // finds it, and it must not be taken for the folder.
         WriteFile(t.App() / "zorvik" / "vorn rds extension", "a file");
       },
       {"*** Carrover", "Call VornRDSUpdate", "cfg {app}/{zorvik|ZORVIK}",
        "ParseConfFile zorvikvornrds.conf", "new_data_path {app}/{zorvik|ZORVIK}",
        "new_data_path {app}/{zorvik/vorn rds extension|ZORVIK/Vorn RDS Extension}/",
        "ERROR {app}/{zorvik/vorn rds extension|ZORVIK/Vorn RDS Extension}/ not exist"}},
      {"file where a middle level goes",
       {"HestrelUpdateZORVIK", "{old}"},
       [](const CTempTree& t) {
         WriteFile(t.App() / "zorvik" / "zorvikdirs.conf",
                   Expand("LOG={old}/ZORVIK/Hestrel/Log\n", t));
         WriteFile(t.Old() / "ZORVIK" / "Hestrel" / "Log" / "x.log", "old");
         // "Hestrel" as a file under zorvik blocks the level above Data.
         WriteFile(t.App() / "zorvik" / "Hestrel", "a file");
       },
       {"*** Carrover", "Call HestrelUpdateZORVIK", "{old}", "old_data_path {old}/ZORVIK/Hestrel/",
        "cfg {app}/{zorvik|ZORVIK}", "ParseConfFile zorvikdirs.conf",
        "new_data_path {app}/{zorvik|ZORVIK}", "new_data_path {app}/{zorvik|ZORVIK}/Hestrel",
        "ERROR {app}/{zorvik|ZORVIK}/Hestrel not exist"}},
      {"file where the per-user product folder goes",
       {"FennickUpdateZORVIK"},
       [](const CTempTree& t) {
         SeedFennick(t);
         // FENNICK as a file is the Fennick folder's name in upper case.
         WriteFile(t.Roaming() / "ZORVIK" / "FENNICK", "a file");
       },
       {"*** Carrover", "Call FennickUpdateZORVIK", "old_data_path {roaming}/ZORVIK",
        "new_data_path {roaming}/ZORVIK", "new_data_path {roaming}/ZORVIK/{FENNICK|Fennick}",
        "ERROR {roaming}/ZORVIK/{FENNICK|Fennick} not exist"}},
      {"file where the archive goes",
       {"FennickUpgradesFiles", "{old}/upg", "{old}/new"},
       [](const CTempTree& t) {
         WriteFile(t.Old() / "upg" / "p1.zkupg", "v1");
         // A file named "archives" stands where the Archives folder would be made.
         WriteFile(t.Old() / "upg" / "archives", "a file");
         WriteFile(t.Old() / "new" / "p1.zkupg", "v2");
       },
       {"*** Carrover", "Call FennickUpgradesFiles", "{old}/upg {old}/new",
        "upg_fennick_dir {old}/upg/", "upg_src_dir {old}/new/",
        "ERROR {old}/upg/{archives|Archives} not exist"}},
  };
  for (const SBlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTempTree t;
    c.seed(t);
    const CTree before = t.Snapshot();
    const SRunResult r = RunIn(t, c.args);
    // A blocked destination is reported only in the log; the exit code stays 0.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.log, ExpandLines(c.log, t));
    EXPECT_EQ(t.Snapshot(), before);
  }
}

// Read-only destinations. As root permissions do not bind, so the child runs as nobody.
class CarroverReadOnly : public testing::Test {
 protected:
  // Read before each test body, which uses it to decide on ownership changes and, through
  // RunChild, the child's user.
  void SetUp() override { m_root = RunningAsRoot(); }
  // Takes away write permission on path (as root: the folder stays root's, the child is not).
  void MakeReadOnly(const fs::path& path) {
    // fs::permissions replaces the mode by default, so every write bit goes while read and search
    // stay for owner, group and others.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  }
  SRunResult RunChild(const CTempTree& t, const std::vector<std::string>& args) {
    SRunOptions o;
    // The child runs as nobody only under root; otherwise it runs as the current user, whom the
    // missing write bits already stop.
    o.asNobody = m_root;
    return RunIn(t, args, o);
  }
  bool m_root = false;
};

// The child could not start as nobody, or nobody cannot reach the temporary folder.
#define SKIP_IF_NO_NOBODY(r)                                                                    \
  if ((r).stdErr.find("setpriv") != std::string::npos || (r).exitCode == 126 ||                 \
      (r).exitCode == 127 || (r).stdErr.find("can not open the log file") != std::string::npos) \
  GTEST_SKIP() << "cannot run the child as nobody here: " << (r).stdErr

TEST_F(CarroverReadOnly, PerUserMoves) {
  CTempTree t;
  SeedFennick(t);
  fs::create_directories(t.Roaming() / "ZORVIK" / "Fennick");
  // Under root, ZORVIK is given to nobody so the child could remove sources there. Fennick gets
  // full owner rights, is made root's and is then closed, so nobody can neither write into it nor
  // change its mode.
  if (m_root) {
    // The old folder is the user's own; only the product folder is closed.
    ASSERT_TRUE(GiveToNobody(t.Roaming() / "ZORVIK"));
    fs::permissions(t.Roaming() / "ZORVIK" / "Fennick", fs::perms::owner_all);
    ASSERT_EQ(
        std::system(("chown 0:0 '" + (t.Roaming() / "ZORVIK" / "Fennick").string() + "'").c_str()),
        0);
  }
  MakeReadOnly(t.Roaming() / "ZORVIK" / "Fennick");
  const CTree before = t.Snapshot();
  const SRunResult r = RunChild(t, {"FennickUpdateZORVIK"});
  SKIP_IF_NO_NOBODY(r);
  std::vector<std::string> log = kFennickHead;
  // One failed move per file, in kFennickFiles order; the expected log depends on that order.
  for (const char* name : kFennickFiles)
    log.push_back(std::string("ERROR move {roaming}/ZORVIK/") + name +
                  " => {roaming}/ZORVIK/Fennick/" + name);
  EXPECT_EQ(r.log, ExpandLines(log, t));
  // No file moved, and no partial or temporary file is left in Fennick.
  EXPECT_EQ(t.Snapshot(), before);
}

TEST_F(CarroverReadOnly, PartnerCopies) {
  CTempTree t;
  const fs::path old = t.Roaming() / "Halvern" / "Dalvey";
  WriteFile(old / "a.xml", "<a/>");
  WriteFile(old / "connection.zks", "conn");
  // Dalvey is only read, so no ownership change is needed here, even as root.
  fs::create_directories(t.Roaming() / "ZORVIK" / "Fennick");
  MakeReadOnly(t.Roaming() / "ZORVIK" / "Fennick");
  const CTree before = t.Snapshot();
  const SRunResult r = RunChild(t, {"FennickUpdate_H"});
  SKIP_IF_NO_NOBODY(r);
  EXPECT_EQ(
      r.log,
      ExpandLines({"*** Carrover", "Call FennickUpdate_H", "old_data_path {roaming}/Halvern/Dalvey",
                   "new_data_path {roaming}/ZORVIK", "new_data_path {roaming}/ZORVIK/Fennick",
                   "ERROR copy {roaming}/Halvern/Dalvey/a.xml => {roaming}/ZORVIK/Fennick/a.xml",
                   "ERROR copy {roaming}/Halvern/Dalvey/connection.zks => "
                   "{roaming}/ZORVIK/Fennick/connection.zks"},
                  t));
  // The failed copies leave no partial or temporary file in Fennick.
  EXPECT_EQ(t.Snapshot(), before);
}

TEST_F(CarroverReadOnly, ProductFolderCannotBeMade) {
  CTempTree t;
  WriteFile(t.App() / "zorvik" / "zorvikormel.conf", Expand("CFG={old}/cfg\n", t));
  WriteFile(t.Old() / "cfg" / "x.xml", "old");
  // Under root the old tree is given to nobody, so app/zorvik is the one folder the child cannot
  // write.
  if (m_root) {
    ASSERT_TRUE(GiveToNobody(t.Old()));
  }
  MakeReadOnly(t.App() / "zorvik");
  const CTree before = t.Snapshot();
  const SRunResult r = RunChild(t, {"OrmelUpdate"});
  SKIP_IF_NO_NOBODY(r);
  // Creation is announced and then fails; "ERROR mkdir" ends the run with nothing moved.
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call OrmelUpdate", "cfg {app}/zorvik",
                                "ParseConfFile zorvikormel.conf", "new_data_path {app}/zorvik",
                                "new_data_path {app}/zorvik/Ormel Extension/",
                                "{app}/zorvik/Ormel Extension/ not exist create",
                                "ERROR mkdir {app}/zorvik/Ormel Extension/"},
                               t));
  EXPECT_EQ(t.Snapshot(), before);
}

TEST_F(CarroverReadOnly, UpgradeFolder) {
  CTempTree t;
  WriteFile(t.Old() / "upg" / "p1.zkupg", "v1");
  WriteFile(t.Old() / "upg" / "p2.zkupg", "only here");
  fs::create_directories(t.Old() / "upg" / "Archives");
  WriteFile(t.Old() / "new" / "p1.zkupg", "v2");
  // Both the archive folder and the package folder are closed, so archiving p2 and replacing p1
  // both fail.
  MakeReadOnly(t.Old() / "upg" / "Archives");
  MakeReadOnly(t.Old() / "upg");
  const CTree before = t.Snapshot();
  const SRunResult r = RunChild(t, {"FennickUpgradesFiles", "{old}/upg", "{old}/new"});
  SKIP_IF_NO_NOBODY(r);
  // The archive copy is logged before the replacement. p1 keeps v1, and Archives stays empty.
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call FennickUpgradesFiles", "{old}/upg {old}/new",
                                "upg_fennick_dir {old}/upg/", "upg_src_dir {old}/new/",
                                "ERROR copy {old}/upg/p2.zkupg => {old}/upg/Archives/p2.zkupg",
                                "ERROR copy {old}/new/p1.zkupg => {old}/upg/p1.zkupg"},
                               t));
  EXPECT_EQ(t.Snapshot(), before);
}

// A full destination: the file-size limit stops every write past 32 KiB (SIGXFSZ ignored, so
// the write fails instead of ending the program).
constexpr long kLimitBlocks = 64;
// 256 KiB is far past the limit, while "version 1" and "small" fit under it.
constexpr size_t kBig = 256 * 1024;

TEST(CarroverFull, OverwritingCopyKeepsTheOldPackage) {
  CTempTree t;
  WriteFile(t.Old() / "upg" / "p1.zkupg", "version 1");
  WriteFile(t.Old() / "upg" / "p2.zkupg", std::string(kBig, '2'));
  WriteFile(t.Old() / "new" / "p1.zkupg", std::string(kBig, '1'));
  WriteFile(t.Old() / "new" / "p3.zkupg", "small");
  // Archives is made and the small p3 is copied in. p2 is not archived, and p1 keeps "version 1"
  // after the failed 256 KiB replacement.
  CTree expected = t.Snapshot();
  expected["old/upg/Archives"] = "D";
  expected["old/upg/p3.zkupg"] = "F:small";
  SRunOptions o;
  o.fileSizeLimitBlocks = kLimitBlocks;
  const SRunResult r = RunIn(t, {"FennickUpgradesFiles", "{old}/upg", "{old}/new"}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call FennickUpgradesFiles", "{old}/upg {old}/new",
                                "upg_fennick_dir {old}/upg/", "upg_src_dir {old}/new/",
                                "upg_fennick_dir not exist create",
                                "ERROR copy {old}/upg/p2.zkupg => {old}/upg/Archives/p2.zkupg",
                                "ERROR copy {old}/new/p1.zkupg => {old}/upg/p1.zkupg"},
                               t));
  EXPECT_EQ(t.Snapshot(), expected);  // no partial copy under any name
}

TEST(CarroverFull, PartnerCopyLeavesNoPartialFile) {
  CTempTree t;
  const fs::path old = t.Roaming() / "Halvern" / "Dalvey";
  WriteFile(old / "a.xml", std::string(kBig, 'a'));
  WriteFile(old / "b.xml", "<b/>");
  fs::create_directories(t.Roaming() / "ZORVIK" / "Fennick");
  // Only b.xml is copied; the oversized a.xml fails.
  CTree expected = t.Snapshot();
  expected["roaming/ZORVIK/Fennick/b.xml"] = "F:<b/>";
  SRunOptions o;
  o.fileSizeLimitBlocks = kLimitBlocks;
  const SRunResult r = RunIn(t, {"FennickUpdate_H"}, o);
  EXPECT_EQ(
      r.log,
      ExpandLines({"*** Carrover", "Call FennickUpdate_H", "old_data_path {roaming}/Halvern/Dalvey",
                   "new_data_path {roaming}/ZORVIK", "new_data_path {roaming}/ZORVIK/Fennick",
                   "ERROR copy {roaming}/Halvern/Dalvey/a.xml => {roaming}/ZORVIK/Fennick/a.xml"},
                  t));
  EXPECT_EQ(t.Snapshot(), expected);
}

TEST(CarroverFull, MoveAcrossFileSystemsKeepsTheSource) {
  CTempTree t;
  CTempTree other("/dev/shm");
  if (SameDevice(t.Root(), other.Root()))
    GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
  CTree expected, otherExpected;
  // a.xml, at 256 KiB, is the file that must stay; the other four are small and must cross as
  // usual.
  SeedAcross(t, other, kBig, "a.xml", &expected, &otherExpected);
  SRunOptions o;
  o.fileSizeLimitBlocks = kLimitBlocks;
  const SRunResult r = RunIn(t, {"FennickUpdateZORVIK"}, o);
  // Only a.xml's move fails. Its source stays, and nothing of it remains in the other tree.
  EXPECT_EQ(r.log, ExpandLines(With(kFennickHead, {"ERROR move {roaming}/ZORVIK/a.xml => "
                                                   "{roaming}/ZORVIK/Fennick/a.xml"}),
                               t));
  EXPECT_EQ(t.Snapshot(), expected);
  EXPECT_EQ(other.Snapshot(), otherExpected);
}

TEST(CarroverSafety, CopyOntoItselfRefused) {
  CTempTree t;
  WriteFile(t.Old() / "upg" / "p1.zkupg", "the only copy");
  CTree expected = t.Snapshot();
  expected["old/upg/Archives"] = "D";
  // "{old}/./upg" names the same folder as "{old}/upg", so p1 would be copied onto itself. The
  // "(same file)" error refuses it, and the only copy keeps its bytes. Only the Archives folder is
  // added.
  const SRunResult r = RunIn(t, {"FennickUpgradesFiles", "{old}/upg", "{old}/./upg"});
  EXPECT_EQ(r.log,
            ExpandLines({"*** Carrover", "Call FennickUpgradesFiles", "{old}/upg {old}/./upg",
                         "upg_fennick_dir {old}/upg/", "upg_src_dir {old}/./upg/",
                         "upg_fennick_dir not exist create",
                         "ERROR copy {old}/./upg/p1.zkupg => {old}/upg/p1.zkupg (same file)"},
                        t));
  EXPECT_EQ(t.Snapshot(), expected);
}

// --- interrupted runs -----------------------------------------------------------------------

struct SInterrupted {
  // Label shown in the trace.
  const char* name;
  std::function<void(const CTempTree&)> leave;  // the state an interruption left
};

// The reference tree is seeded and run once without interruption. Its log is not checked; its
// final snapshot is the end every interrupted state must reach.
void ExpectSameEnd(const std::vector<std::string>& args,
                   const std::function<void(const CTempTree&)>& seed,
                   const std::vector<SInterrupted>& states) {
  CTempTree reference;
  seed(reference);
  RunIn(reference, args);
  const CTree end = reference.Snapshot();
  for (const SInterrupted& s : states) {
    SCOPED_TRACE(s.name);
    CTempTree t;
    seed(t);
    // The leftovers are laid on top of the same seed before the run.
    s.leave(t);
    const SRunResult r = RunIn(t, args);
    EXPECT_EQ(r.exitCode, 0);
    // Leftovers must be absorbed without any error line. The tree must match the reference
    // exactly, so stray temporary files have to be gone.
    EXPECT_EQ(r.log.find("ERROR"), std::string::npos) << r.log;
    EXPECT_EQ(t.Snapshot(), end);
  }
}

TEST(CarroverInterrupted, PerUserMoves) {
  ExpectSameEnd(
      {"FennickUpdateZORVIK"}, [](const CTempTree& t) { SeedFennick(t); },
      {{"stray temporary copy",
        [](const CTempTree& t) {
          // A truncated copy with the .carrover-tmp. prefix; the run must end without it.
          WriteFile(t.Roaming() / "ZORVIK" / "Fennick" / ".carrover-tmp.a.xml", "<a");
        }},
       {"target equal to a source still present",
        [](const CTempTree& t) {
          fs::create_directories(t.Roaming() / "ZORVIK" / "Fennick");
          // The target a.xml equals its source byte for byte, so the run must drop the source
          // instead of reporting a conflict.
          fs::copy_file(t.Roaming() / "ZORVIK" / "a.xml",
                        t.Roaming() / "ZORVIK" / "Fennick" / "a.xml", fs::copy_options::none);
        }},
       {"half the files moved", [](const CTempTree& t) {
          fs::create_directories(t.Roaming() / "ZORVIK" / "Fennick");
          // The first two files in name order are already renamed into Fennick.
          for (const char* name : {"B.Xml", "a.xml"})
            fs::rename(t.Roaming() / "ZORVIK" / name, t.Roaming() / "ZORVIK" / "Fennick" / name);
        }}});
}

TEST(CarroverInterrupted, PartnerCopies) {
  const auto seed = [](const CTempTree& t) {
    WriteFile(t.Roaming() / "Halvern" / "Dalvey" / "a.xml", "<a/>");
    WriteFile(t.Roaming() / "Halvern" / "Dalvey" / "b.xml", "<b/>");
    WriteFile(t.Roaming() / "Halvern" / "Dalvey" / "connection.zks", "conn");
  };
  ExpectSameEnd({"FennickUpdate_H"}, seed,
                {{"stray temporary copy",
                  [](const CTempTree& t) {
                    WriteFile(t.Roaming() / "ZORVIK" / "Fennick" / ".carrover-tmp.b.xml", "<");
                  }},
                 {"half the files copied", [](const CTempTree& t) {
                    // a.xml is already copied with identical bytes.
                    WriteFile(t.Roaming() / "ZORVIK" / "Fennick" / "a.xml", "<a/>");
                  }}});
}

TEST(CarroverInterrupted, UpgradePackages) {
  const auto seed = [](const CTempTree& t) {
    WriteFile(t.Old() / "upg" / "p1.zkupg", "v1");
    WriteFile(t.Old() / "upg" / "p2.zkupg", "only here");
    WriteFile(t.Old() / "new" / "p1.zkupg", "v2");
  };
  ExpectSameEnd({"FennickUpgradesFiles", "{old}/upg", "{old}/new"}, seed,
                {{"stray copies in both folders",
                  [](const CTempTree& t) {
                    // Stray temporary copies in upg and in Archives, both shorter than their
                    // sources.
                    WriteFile(t.Old() / "upg" / ".carrover-tmp.p1.zkupg", "v");
                    WriteFile(t.Old() / "upg" / "Archives" / ".carrover-tmp.p2.zkupg", "on");
                  }},
                 {"archived, not yet replaced", [](const CTempTree& t) {
                    // p2 is already archived with the same bytes, and p1 is not yet replaced.
                    WriteFile(t.Old() / "upg" / "Archives" / "p2.zkupg", "only here");
                  }}});
}

// --- case, separators and where paths may point ---------------------------------------------

TEST(CarroverPaths, TwoCaseVariantsAndNoExactOne) {
  CTempTree t;
  // Two case variants, Zorvik and zorvik, and no exact ZORVIK: the mode must stop after the cfg
  // line and touch nothing.
  WriteFile(t.App() / "Zorvik" / "zorvikvornrds.conf", Expand("CFG={old}/cfg\n", t));
  WriteFile(t.App() / "zorvik" / "zorvikvornrds.conf", Expand("CFG={old}/cfg\n", t));
  WriteFile(t.Old() / "cfg" / "x.xml", "old");
  const CTree before = t.Snapshot();
  const SRunResult r = RunIn(t, {"VornRDSUpdate"});
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call VornRDSUpdate", "cfg {app}/ZORVIK",
                                "ERROR {app}/ZORVIK not exist"},
                               t));
  EXPECT_EQ(t.Snapshot(), before);
}

TEST(CarroverPaths, ExactNameWinsOverVariants) {
  CTempTree t;
  // The exact ZORVIK wins over the zorvik variant. For the product folder only two inexact
  // variants exist, so none is chosen, none is created and nothing moves.
  WriteFile(t.App() / "ZORVIK" / "zorvikvornrds.conf", Expand("CFG={old}/cfg\n", t));
  fs::create_directories(t.App() / "zorvik");
  fs::create_directories(t.App() / "ZORVIK" / "vorn rds extension");
  fs::create_directories(t.App() / "ZORVIK" / "VORN RDS EXTENSION");
  WriteFile(t.Old() / "cfg" / "x.xml", "old");
  const CTree before = t.Snapshot();
  const SRunResult r = RunIn(t, {"VornRDSUpdate"});
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call VornRDSUpdate", "cfg {app}/ZORVIK",
                                "ParseConfFile zorvikvornrds.conf", "new_data_path {app}/ZORVIK",
                                "new_data_path {app}/ZORVIK/Vorn RDS Extension/",
                                "ERROR {app}/ZORVIK/Vorn RDS Extension/ not exist"},
                               t));
  EXPECT_EQ(t.Snapshot(), before);
}

TEST(CarroverPaths, RelativeAndEmptyConfiguredFoldersStay) {
  CTempTree t;
  // The child runs in the tree's root, where "cfg/here" would be found.
  WriteFile(t.Root() / "cfg" / "here" / "x.xml", "relative");
  // CFG is relative and spelt with "\\"; LOG is empty and yields no log line at all.
  WriteFile(t.App() / "ZORVIK" / "zorvikpellor.conf", "CFG=cfg\\here\nLOG=\n");
  CTree expected = t.Snapshot();
  // The product folder is still created, while the relative folder is refused and cfg/here stays.
  expected["app/ZORVIK/Pellor"] = "D";
  const SRunResult r = RunIn(t, {"PellorUpdate"});
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call PellorUpdate", "cfg {app}/ZORVIK",
                                "ParseConfFile zorvikpellor.conf", "new_data_path {app}/ZORVIK",
                                "new_data_path {app}/ZORVIK/Pellor/",
                                "{app}/ZORVIK/Pellor/ not exist create",
                                "ERROR Cfg cfg/here not an absolute path"},
                               t));
  EXPECT_EQ(t.Snapshot(), expected);
}

TEST(CarroverPaths, EmptyRoamingFolderMakesNothing) {
  CTempTree t;
  // Relative to the child's current folder these would be found: they must not be.
  WriteFile(t.Root() / "ZORVIK" / "a.xml", "<a/>");
  WriteFile(t.Root() / "Halvern" / "Dalvey" / "a.xml", "<a/>");
  const CTree before = t.Snapshot();
  SRunOptions o;
  // With withRoaming off, the per-user folder comes out empty, so both modes log bare relative
  // paths and stop with "not exist".
  o.withRoaming = false;
  SRunResult r = RunIn(t, {"FennickUpdateZORVIK"}, o);
  // Lines, not ExpandLines, since no placeholder appears.
  EXPECT_EQ(r.log, Lines({"*** Carrover", "Call FennickUpdateZORVIK", "old_data_path ZORVIK",
                          "ERROR ZORVIK not exist"}));
  r = RunIn(t, {"FennickUpdate_H"}, o);
  EXPECT_EQ(r.log, Lines({"*** Carrover", "Call FennickUpdate_H", "old_data_path Halvern/Dalvey",
                          "ERROR Halvern/Dalvey not exist"}));
  // Neither run changes the tree.
  EXPECT_EQ(t.Snapshot(), before);
}

TEST(CarroverPaths, RoamingFolderFromHome) {
  CTempTree t;
  WriteFile(t.Root() / "home" / ".config" / "ZORVIK" / "a.xml", "<a/>");
  SRunOptions o;
  o.withRoaming = false;
  // With no roaming folder but a home folder, the logged paths show the per-user folder taken from
  // home/.config.
  o.home = (t.Root() / "home").string();
  const SRunResult r = RunIn(t, {"FennickUpdateZORVIK"}, o);
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call FennickUpdateZORVIK",
                                "old_data_path {root}/home/.config/ZORVIK",
                                "new_data_path {root}/home/.config/ZORVIK",
                                "new_data_path {root}/home/.config/ZORVIK/Fennick",
                                "{root}/home/.config/ZORVIK/Fennick not exist create"},
                               t));
  // The moved file is read back to confirm its bytes under Fennick.
  EXPECT_EQ(ReadFile(t.Root() / "home" / ".config" / "ZORVIK" / "Fennick" / "a.xml"), "<a/>");
}

// A configured folder that already is the product folder or its target, spelt another way,
// stays where it is and is not reported as a failed move on every run.
TEST(CarroverPaths, FoldersAlreadyInPlaceStay) {
  CTempTree t;
  WriteFile(t.App() / "ZORVIK" / "Pellor" / "Log" / "p.log", "log");
  // CFG names the product folder itself with "\\", and LOG names its Log target with "//" and ".".
  // Both resolve to where the data already is.
  WriteFile(t.App() / "ZORVIK" / "zorvikpellor.conf",
            Expand("CFG={app}\\ZORVIK\\Pellor\nLOG={app}//ZORVIK/./Pellor/Log\n", t));
  const CTree before = t.Snapshot();
  const SRunResult r = RunIn(t, {"PellorUpdate"});
  // No move, error or creation line follows, because the folders exist and nothing moves.
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call PellorUpdate", "cfg {app}/ZORVIK",
                                "ParseConfFile zorvikpellor.conf", "new_data_path {app}/ZORVIK",
                                "new_data_path {app}/ZORVIK/Pellor/"},
                               t));
  EXPECT_EQ(t.Snapshot(), before);
}

#ifdef _WIN32
// --- Windows path forms ----------------------------------------------------------------------

// Every "\" as "/": the same place on Windows, spelt the other way.
std::string Forward(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

struct SWindowsPathCase {
  const char* name;
  std::string cfg, log;           // the .conf values, folders substituted
  std::vector<std::string> tail;  // the log after the product folder is made, substituted
  bool cfgMoved, logMoved;        // old/cfg, old/log end up in the product folder
};

// Drive letters with either separator and UNC paths are absolute; a path that depends on the
// current drive or its folder is refused.
TEST(CarroverWindowsPaths, DriveLettersUncAndSeparators) {
  // Case one: old spelt with "/", and old with "\\" and a trailing "\\"; both move. Case two: the
  // "\\?\" prefix before old, which moves, and a UNC path to an absent server, which logs nothing
  // and moves nothing. Case three: a path from the current drive's root and the drive-relative
  // "C:old\\log", both refused.
  const std::vector<SWindowsPathCase> cases = {
      {"drive letter with / and with \\",
       "{fwd-old}/cfg",
       "{old}\\log\\",
       {"Cfg {fwd-old}/cfg {app}\\ZORVIK\\Pellor\\Cfg",
        "Log {old}\\log\\ {app}\\ZORVIK\\Pellor\\Log"},
       true,
       true},
      {"UNC forms",
       "\\\\?\\{old}\\cfg",
       "//nosuchserver/share/log",
       {"Cfg \\\\?\\{old}\\cfg {app}\\ZORVIK\\Pellor\\Cfg"},
       true,
       false},
      {"current drive and its folder",
       "\\old\\cfg",
       "C:old\\log",
       {"ERROR Cfg \\old\\cfg not an absolute path", "ERROR Log C:old\\log not an absolute path"},
       false,
       false},
  };
  for (const SWindowsPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTempTree t;
    // Replaces every "{fwd-old}" with the old folder spelt with "/", then hands the text to
    // Substitute for the other placeholders.
    auto sub = [&t](std::string text) {
      const std::string key = "{fwd-old}";
      for (size_t pos; (pos = text.find(key)) != std::string::npos;)
        text.replace(pos, key.size(), Forward(t.Old().string()));
      return Substitute(text, t);
    };
    WriteFile(t.Old() / "cfg" / "x.xml", "cfg");
    WriteFile(t.Old() / "log" / "y.log", "log");
    WriteFile(t.App() / "ZORVIK" / "zorvikpellor.conf",
              "CFG=" + sub(c.cfg) + "\r\nLOG=" + sub(c.log) + "\r\n");
    CTree expected = t.Snapshot();
    expected["app/ZORVIK/Pellor"] = "D";
    // Only cases whose value resolves to an absolute, existing folder expect the move.
    if (c.cfgMoved) expected = MovedIn(expected, "old/cfg", "app/ZORVIK/Pellor/Cfg");
    if (c.logMoved) expected = MovedIn(expected, "old/log", "app/ZORVIK/Pellor/Log");
    std::vector<std::string> log = {"*** Carrover",
                                    "Call PellorUpdate",
                                    sub("cfg {app}\\ZORVIK"),
                                    "ParseConfFile zorvikpellor.conf",
                                    sub("new_data_path {app}\\ZORVIK"),
                                    sub("new_data_path {app}\\ZORVIK\\Pellor\\"),
                                    sub("{app}\\ZORVIK\\Pellor\\ not exist create")};
    for (const std::string& line : c.tail) {
      // The values are logged as the .conf spells them, with "/" turned into "\".
      std::string l = sub(line);
      for (char& ch : l) {
        if (ch == '/') ch = '\\';
      }
      log.push_back(l);
    }
    const SRunResult r = RunIn(t, {"PellorUpdate"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.log, Lines(log));
    EXPECT_EQ(t.Snapshot(), expected);
  }
}

// Every folder below one whose name is outside the ANSI code page: the log folder, the common
// and the per-user folders and the mode's arguments. The folders reach Carrover as wide text
// and its log keeps every character.
TEST(CarroverWindowsPaths, NonAsciiFolders) {
  // The tree's folder name holds Cyrillic letters, an accented Latin letter and a space.
  CTempTree t(fs::temp_directory_path(), "carrover_Журнал é_");
  // For this mode %%ALLUSERCFG%% must resolve to app/ZORVIK, as the expected move from
  // app/ZORVIK/Alt/cfg shows.
  WriteFile(t.App() / "ZORVIK" / "zorvikvornrds.conf", "CFG=%%ALLUSERCFG%%\\Alt\\cfg\r\n");
  WriteFile(t.App() / "ZORVIK" / "Alt" / "cfg" / "x.xml", "cfg");
  WriteFile(t.Roaming() / "ZORVIK" / "a.xml", "<a/>");
  WriteFile(t.Old() / PathOf("Пакеты") / "p1.zkupg", "v1");
  WriteFile(t.Old() / PathOf("Neu ü") / "p1.zkupg", "v2");
  CTree expected = t.Snapshot();
  expected = MovedIn(expected, "app/ZORVIK/Alt/cfg", "app/ZORVIK/Vorn RDS Extension/Cfg");
  expected["app/ZORVIK/Vorn RDS Extension"] = "D";
  expected = MovedIn(expected, "roaming/ZORVIK/a.xml", "roaming/ZORVIK/Fennick/a.xml");
  expected["roaming/ZORVIK/Fennick"] = "D";
  // After the upgrade run, p1 under Пакеты holds v2 and Archives exists; the copy in Neu ü stays.
  expected["old/Пакеты/p1.zkupg"] = "F:v2";
  expected["old/Пакеты/Archives"] = "D";

  // The three modes run one after another on the same tree; the snapshot is compared once, after
  // all three.
  SRunResult r = RunIn(t, {"VornRDSUpdate"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call VornRDSUpdate", "cfg {app}/ZORVIK",
                                "ParseConfFile zorvikvornrds.conf", "new_data_path {app}/ZORVIK",
                                "new_data_path {app}/ZORVIK/Vorn RDS Extension/",
                                "{app}/ZORVIK/Vorn RDS Extension/ not exist create",
                                "Cfg {app}/ZORVIK/Alt/cfg {app}/ZORVIK/Vorn RDS Extension/Cfg"},
                               t));
  r = RunIn(t, {"FennickUpdateZORVIK"});
  EXPECT_EQ(r.log,
            ExpandLines(With(kFennickHead, {"{roaming}/ZORVIK/Fennick not exist create"}), t));
  r = RunIn(t, {"FennickUpgradesFiles", "{old}/Пакеты", "{old}/Neu ü"});
  EXPECT_EQ(r.log, ExpandLines({"*** Carrover", "Call FennickUpgradesFiles",
                                "{old}/Пакеты {old}/Neu ü", "upg_fennick_dir {old}/Пакеты/",
                                "upg_src_dir {old}/Neu ü/", "upg_fennick_dir not exist create"},
                               t));
  EXPECT_EQ(t.Snapshot(), expected);
  // The log is UTF-16LE: "ü" is one unit, 0x00FC.
  EXPECT_NE(ReadFile(t.Log() / "Carrover.log").find(std::string("\xFC\0", 2)), std::string::npos);
}
#endif

}  // namespace
