// Runs the built Carrover as a child process on a temporary tree and reads back what it did.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace carrover_test {

namespace fs = std::filesystem;

struct SRunOptions {
  bool asNobody = false;         // drop to the unprivileged user before the program starts
  long fileSizeLimitBlocks = 0;  // ulimit -f (512-byte blocks), with SIGXFSZ ignored; 0: none
  bool withRoaming = true;       // ZORVIK_USER_APPDATA set; otherwise HOME, XDG unset
  std::string home;              // HOME when withRoaming is false ("" leaves it unset)
};

struct SRunResult {
  int exitCode = -1;  // -1000 when it did not end
  bool hasLog = false;
  std::string log;  // "Carrover.log"
  std::string stdErr;
};

// Everything below a folder: "D" for a folder, "F:" + bytes for a file, "L:" + target for a link.
using CTree = std::map<std::string, std::string>;

// One test's folders: log, app (common application data), roaming (per-user application data)
// and old (an old root), all below a fresh folder that an unprivileged user may enter.
class CTempTree {
 public:
  // The root is base / (prefix + a unique number); prefix is UTF-8.
  explicit CTempTree(const fs::path& base = fs::temp_directory_path(),
                     const std::string& prefix = "carrover_");
  ~CTempTree();
  CTempTree(const CTempTree&) = delete;
  CTempTree& operator=(const CTempTree&) = delete;

  const fs::path& Root() const { return m_root; }
  fs::path Log() const { return m_root / "log"; }
  fs::path App() const { return m_root / "app"; }
  fs::path Roaming() const { return m_root / "roaming"; }
  fs::path Old() const { return m_root / "old"; }

  SRunResult Run(const std::vector<std::string>& args, const SRunOptions& options = {}) const;
  // The tree below the root, the log folder left out.
  CTree Snapshot() const;

 private:
  fs::path m_root;
};

void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);
// A path from UTF-8 text (a plain std::string goes through the ANSI code page on Windows).
fs::path PathOf(const std::string& utf8);
// "Carrover.log" as UTF-8 lines, each ended by "\n". On Windows the file must be a wide text
// file (UTF-16LE with a byte-order mark, CR LF line ends); one that is not gives a text that
// says so, which no expected log equals.
std::string ReadLog(const fs::path& path);
CTree SnapshotOf(const fs::path& folder);
// The lines of a log, "\n" ended, as one text: Lines({"a", "b"}) == "a\nb\n".
std::string Lines(const std::vector<std::string>& lines);
bool RunningAsRoot();
// "{log}", "{app}", "{roaming}", "{old}" and "{root}" replaced by the tree's folders, and
// "{a|b}" by a on Linux and b on Windows (a name as found on disk on a file system that tells
// case apart, b as Carrover spells it, which Windows finds whatever its case). On Windows every
// "/" then becomes "\", the separator Carrover writes there.
std::string Expand(std::string text, const CTempTree& tree);
// Expand without the separators changed.
std::string Substitute(std::string text, const CTempTree& tree);
// Lines() of the expanded lines.
std::string ExpandLines(const std::vector<std::string>& lines, const CTempTree& tree);
// The tree with every entry at or below from (relative paths) moved to to.
CTree MovedIn(const CTree& tree, const std::string& from, const std::string& to);
// True when both paths lie on one file system.
bool SameDevice(const fs::path& a, const fs::path& b);
// Changes the owner of a path (and below it) to the unprivileged user; false when it cannot.
bool GiveToNobody(const fs::path& path);

}  // namespace carrover_test
