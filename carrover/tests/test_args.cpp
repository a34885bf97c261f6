// The command line: argument counts, mode words and the log file.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "carrover_util.h"

namespace {

using namespace carrover_test;

// A seed runs before the "before" snapshot is taken. Arguments and log lines go through Expand, so
// they can use "{log}" and the other names.
struct SArgCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const CTempTree&)> seed;
  int exitCode;
  std::optional<std::vector<std::string>> log;  // nullopt: no log file at all
};

// Each case runs on a fresh tree and checks the exit code, whether a log exists, its exact lines,
// an empty standard error, and that nothing outside the log folder changed.
TEST(CarroverArgs, Table) {
  const auto none = [](const CTempTree&) {};
  // Creates only the folder, so the configuration mode finds the folder but no .conf in it.
  const auto maker = [](const CTempTree& t) { fs::create_directories(t.App() / "zorvik"); };
  // Fewer than two arguments give exit code 1 and no log. An unknown mode word still gives 0 and a
  // log with only the first line. Mode words match in any case, and the log shows them in one
  // spelling.
  const std::vector<SArgCase> cases = {
      {"only the log folder", {"{log}"}, none, 1, std::nullopt},
      {"no arguments", {}, none, 1, std::nullopt},
      {"unknown mode", {"{log}", "NoSuchUpdate", "a", "b"}, none, 0, {{"*** Carrover"}}},
      {"mode word in lower case",
       {"{log}", "vornrdsupdate"},
       none,
       0,
       {{"*** Carrover", "Call VornRDSUpdate", "cfg {app}/ZORVIK",
         "ERROR {app}/ZORVIK not exist"}}},
      {"mode word in upper case",
       {"{log}", "FENNICKUPDATE_H"},
       none,
       0,
       {{"*** Carrover", "Call FennickUpdate_H", "old_data_path {roaming}/Halvern/Dalvey",
         "ERROR {roaming}/Halvern/Dalvey not exist"}}},
      {"mode 1 without its folder",
       {"{log}", "HestrelUpdate_H"},
       none,
       0,
       {{"*** Carrover", "Call HestrelUpdate_H", "ERROR: missing paramaters"}}},
      {"mode 2 without its folder",
       {"{log}", "HestrelUpdateZORVIK"},
       none,
       0,
       {{"*** Carrover", "Call HestrelUpdateZORVIK", "ERROR: missing paramaters"}}},
      {"mode 2 with an empty folder",
       {"{log}", "HestrelUpdateZORVIK", ""},
       none,
       0,
       {{"*** Carrover", "Call HestrelUpdateZORVIK", "ERROR: missing paramaters"}}},
      {"mode 5 without arguments",
       {"{log}", "FennickUpgradesFiles"},
       none,
       0,
       {{"*** Carrover", "Call FennickUpgradesFiles", "ERROR: missing paramaters"}}},
      {"mode 5 with one argument",
       {"{log}", "FennickUpgradesFiles", "{old}/upg"},
       none,
       0,
       {{"*** Carrover", "Call FennickUpgradesFiles", "ERROR: missing paramaters"}}},
      {"mode 1 with a missing root",
       {"{log}", "HestrelUpdate_H", "{old}/none"},
       none,
       0,
       {{"*** Carrover", "Call HestrelUpdate_H", "{old}/none",
         "old_data_path {old}/none/Halvern/Hestrel/",
         "ERROR {old}/none/Halvern/Hestrel/ not exist"}}},
      {"mode 2 with a missing root",
       {"{log}", "HestrelUpdateZORVIK", "{old}"},
       none,
       0,
       {{"*** Carrover", "Call HestrelUpdateZORVIK", "{old}", "old_data_path {old}/ZORVIK/Hestrel/",
         "old_data_path not exist"}}},
      // No .conf is known for this product: it reads nothing and always stops here.
      {"KadriUpdate",
       {"{log}", "KadriUpdate"},
       [](const CTempTree& t) {
         // Per the comment above the case, this file is never read; the expected log shows the
         // same stop as the modes whose .conf is empty or missing.
         WriteFile(t.App() / "zorvik" / "zorvikkadri.conf", "CFG=" + t.Old().string() + "\n");
       },
       0,
       {{"*** Carrover", "Call KadriUpdate", "cfg {app}/{zorvik|ZORVIK}", "ParseConfFile",
         "ERROR size=1"}}},
      {"configuration mode with an empty .conf",
       {"{log}", "OrmelUpdate"},
       [](const CTempTree& t) { WriteFile(t.App() / "zorvik" / "zorvikormel.conf", "\n\n"); },
       0,
       {{"*** Carrover", "Call OrmelUpdate", "cfg {app}/{zorvik|ZORVIK}",
         "ParseConfFile zorvikormel.conf", "ERROR size=1"}}},
      {"configuration mode without its .conf",
       {"{log}", "PellorUpdate"},
       maker,
       0,
       {{"*** Carrover", "Call PellorUpdate", "cfg {app}/{zorvik|ZORVIK}",
         "ParseConfFile zorvikpellor.conf", "ERROR size=1"}}},
  };
  for (const SArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    CTempTree t;
    c.seed(t);
    // Taken after seeding, so only the program's own changes can differ.
    const CTree before = t.Snapshot();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a, t));
    const SRunResult r = t.Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.hasLog, c.log.has_value());
    if (c.log) {
      std::vector<std::string> lines;
      for (const std::string& l : *c.log) lines.push_back(Expand(l, t));
      EXPECT_EQ(r.log, Lines(lines));
    }
    EXPECT_EQ(r.stdErr, "");
    // Snapshot leaves out the log folder, so writing the log does not count as a change.
    EXPECT_EQ(t.Snapshot(), before);
  }
}

// A log that cannot be opened is said once on standard error; the mode still runs.
TEST(CarroverArgs, LogFolderMissingModeStillRuns) {
  CTempTree t;
  const fs::path upg = t.Old() / "upg";
  // The log folder "nolog" does not exist, so the log cannot be opened.
  const SRunResult r = t.Run({(t.Root() / "nolog").string(), "FennickUpgradesFiles", upg.string(),
                              (t.Old() / "src").string()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdErr, Expand("Carrover: can not open the log file {root}/nolog/Carrover.log\n", t));
  // The mode still ran: it made the Archives folder below its first argument.
  EXPECT_TRUE(fs::is_directory(upg / "Archives"));
}

// The log is emptied when it is opened: through a planted link that would empty another file.
TEST(CarroverArgs, LogLinkIsNotFollowed) {
  CTempTree t;
  WriteFile(t.Old() / "precious.txt", "keep me");
  // The link sits where Carrover.log would be opened and points at a file outside the log folder.
  fs::create_symlink(t.Old() / "precious.txt", t.Log() / "Carrover.log");
  const SRunResult r = t.Run({t.Log().string(), "NoSuchUpdate"});
  EXPECT_EQ(r.exitCode, 0);
  // False because Run ignores a link at the log path; the program must not replace the link with a
  // file either.
  EXPECT_FALSE(r.hasLog);
  EXPECT_NE(r.stdErr.find("can not open the log file"), std::string::npos);
  // The unchanged content shows the open did not truncate through the link.
  EXPECT_EQ(ReadFile(t.Old() / "precious.txt"), "keep me");
}

// An existing log is emptied, not appended to; the other separator ("\" on Linux, "/" on
// Windows) in the log folder is a separator too.
TEST(CarroverArgs, LogIsEmptiedAndBackslashSeparates) {
  CTempTree t;
  // These old lines must be gone after the run.
  WriteFile(t.Log() / "Carrover.log", "an old run\nwith lines\n");
  std::string folder = t.Log().string();
#ifdef _WIN32
  const char sep = '\\', other = '/';
#else
  const char sep = '/', other = '\\';
#endif
  // The last separator is the one between the root and "log".
  const size_t slash = folder.rfind(sep);
  ASSERT_NE(slash, std::string::npos);
  folder[slash] = other;
  // "nothing" is no known mode word, so the log should hold only its first line.
  const SRunResult r = t.Run({folder, "nothing"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.log, "*** Carrover\n");
}

}  // namespace
