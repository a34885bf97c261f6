/*
 * Test helpers that build a throwaway folder tree, run the built Carrover binary on it as a child
 * process through the shell, and read back its exit code, standard error and log. CTempTree owns
 * the root folder. Its constructor makes the four subfolders, Run builds a command with a
 * controlled environment and collects the results, and the destructor restores owner permissions
 * so the tree can be removed. Snapshot and SnapshotOf flatten a folder into a map from relative
 * path to content, so tests can compare the tree before and after a run. Expand and Substitute
 * turn "{log}"-style names and "{a|b}" platform choices in expected text into real paths.
 */
#include "carrover_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace carrover_test {

namespace {

// Built from the ZORVIK_BINARY_DIR compile-time definition with "/" on every platform; the Windows
// Run appends ".exe".
const std::string kProgram = std::string(ZORVIK_BINARY_DIR) + "/carrover/Carrover";
// Used as both the user id and the group id, for setpriv in Run and for chown in GiveToNobody.
constexpr int kNobody = 65534;

// Wraps text in single quotes for /bin/sh. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The end of a std::system status: the exit code, 128 + signal, or -1000 for no end.
[[maybe_unused]] int ExitCodeOf(int status) {
  // std::system returns -1 when it could not create the child at all.
  if (status == -1) return -1000;
  // Nonzero low seven bits mean the child ended on a signal, as in the usual wait status layout;
  // SIGKILL (9) gives 137.
  if ((status & 0x7f) != 0) return 128 + (status & 0x7f);
  // A normal end keeps the exit code in bits 8 to 15: status 0x0100 gives 1.
  return (status >> 8) & 0xff;
}

}  // namespace

// The static counter grows with each construction, so two trees made in one process get different
// names even if the random number repeats.
CTempTree::CTempTree(const fs::path& base, const std::string& prefix) {
  static int counter = 0;
  std::random_device rd;
  m_root = base / PathOf(prefix + std::to_string(rd()) + "_" + std::to_string(++counter));
  // Clears any leftover with the same name before the subfolders are made, so each tree starts
  // empty.
  fs::remove_all(m_root);
  for (const char* sub : {"log", "app", "roaming", "old"}) fs::create_directories(m_root / sub);
  // Children that run as the unprivileged user must be able to reach the tree.
  fs::permissions(m_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Uses only the error_code overloads, so cleanup never throws from the destructor.
CTempTree::~CTempTree() {
  std::error_code ec;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(m_root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so the link check keeps permissions from being changed on a
    // target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(m_root, ec);
}

#ifdef _WIN32
// One argument as the program's command-line parser reads it back: backslashes before a quote
// (also the closing one) doubled, quotes escaped.
std::string ArgQuoted(const std::string& text) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The backslashes are in out already; before a quote they count twice, and one more
      // escapes the quote.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  out.append(backslashes, '\\');
  return out + "\"";
}

// Windows: cmd.exe starts the program in the tree with the folders set; the options that need
// Linux (another user, a file-size limit) are not asked for by the tests that run here.
SRunResult CTempTree::Run(const std::vector<std::string>& args, const SRunOptions& options) const {
  // Standard error goes to a file in the root; it is removed before each attempt and after
  // reading.
  const fs::path err = m_root / "stderr.txt";
  // Only wraps in double quotes for cmd.exe; nothing inside is escaped.
  auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  // "cd /d" changes the drive as well as the folder.
  std::string command = "cd /d " + quoted(m_root.string()) + " && set \"ZORVIK_COMMON_APPDATA=" +
                        App().string() + "\"";
  if (options.withRoaming) {
    command += " && set \"ZORVIK_USER_APPDATA=" + Roaming().string() + "\" && set \"HOME=" +
               (m_root / "nohome").string() + "\"";
  } else {
    // In cmd, set "NAME=" removes the variable, so without roaming the per-user folder is unset,
    // and so is HOME when options.home is empty.
    command += " && set \"ZORVIK_USER_APPDATA=\" && set \"HOME=" + options.home + "\"";
  }
  command += " && " + quoted(kProgram + ".exe");
  for (const std::string& a : args) command += " " + ArgQuoted(a);
  // Input from NUL keeps the program from waiting on the console; only standard error is kept.
  command += " <NUL >NUL 2>" + quoted(err.string());
  // Wide, so that names outside the ANSI code page reach the program whole.
  const std::wstring wide = PathOf(command).wstring();

  SRunResult result;
  // -1: the command interpreter could not be started; kCouldNotLaunch: it could not start the
  // program. Either way the program has not run, so trying again is safe; under a loaded wine a
  // process start fails now and then. When every attempt failed, the last one's message is shown.
  constexpr int kCouldNotLaunch = 9009;
  // Retries happen only when the executable exists, so a missing build fails once instead of ten
  // times.
  const bool programThere = fs::is_regular_file(PathOf(kProgram + ".exe"));
  int attempts = 0;
  do {
    // Up to 10 attempts with a 200 ms pause between them.
    if (attempts > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::remove(err);
    result.exitCode = _wsystem(wide.c_str());
    ++attempts;
  } while ((result.exitCode == -1 || result.exitCode == kCouldNotLaunch) && programThere &&
           attempts < 10);
  if (!programThere) {
    ADD_FAILURE() << kProgram << ".exe is missing";
  } else if (result.exitCode == -1 || result.exitCode == kCouldNotLaunch) {
    ADD_FAILURE() << "Carrover could not be started in " << attempts
                  << " attempts; the last ended with status " << result.exitCode << ": "
                  << ReadFile(err);
  } else if (attempts > 1) {
    std::fprintf(stderr, "Carrover started at attempt %d\n", attempts);
  }
  const fs::path log = Log() / "Carrover.log";
  // symlink_status means a link named Carrover.log is not taken for a log.
  result.hasLog = fs::is_regular_file(fs::symlink_status(log));
  if (result.hasLog) result.log = ReadLog(log);
  result.stdErr = ReadFile(err);
  fs::remove(err);
  return result;
}
#else
SRunResult CTempTree::Run(const std::vector<std::string>& args, const SRunOptions& options) const {
  const fs::path err = m_root / "stderr.txt";
  // The unprivileged child must create Carrover.log, so the log folder alone gets every permission
  // bit.
  if (options.asNobody) fs::permissions(Log(), fs::perms::all, fs::perm_options::add);
  // env -i empties the environment, so only the variables listed here reach the program; PATH is
  // there so setpriv can be found.
  std::string env = "env -i PATH=/usr/bin:/bin ZORVIK_COMMON_APPDATA=" + Quote(App().string());
  if (options.withRoaming) {
    env += " ZORVIK_USER_APPDATA=" + Quote(Roaming().string()) +
           " HOME=" + Quote((m_root / "nohome").string());
  } else if (!options.home.empty()) {
    // With options.home empty, HOME stays unset because env -i cleared it.
    env += " HOME=" + Quote(options.home);
  }
  std::string program = kProgram;
  std::string inner;
  if (options.fileSizeLimitBlocks > 0)
    inner += "ulimit -f " + std::to_string(options.fileSizeLimitBlocks) + "; trap '' XFSZ; ";
  // exec replaces the shell through env, setpriv and the program, so the program's exit status is
  // the shell's.
  inner += "cd " + Quote(m_root.string()) + " && exec " + env;
  if (options.asNobody) {
    // setpriv sets the real and effective user and group and drops supplementary groups before
    // executing the program.
    inner += " setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
             " --clear-groups";
  }
  inner += " " + Quote(program);
  for (const std::string& a : args) inner += " " + Quote(a);
  // timeout stops a hung child after 60 seconds. The inner script is quoted once more, since sh -c
  // takes it as a single argument.
  const std::string command =
      "timeout 60 /bin/sh -c " + Quote(inner) + " </dev/null >/dev/null 2>" + Quote(err.string());

  SRunResult result;
  result.exitCode = ExitCodeOf(std::system(command.c_str()));
  const fs::path log = Log() / "Carrover.log";
  // A link at the log path gives hasLog false, which LogLinkIsNotFollowed relies on.
  result.hasLog =
      fs::exists(fs::symlink_status(log)) && fs::is_regular_file(fs::symlink_status(log));
  if (result.hasLog) result.log = ReadLog(log);
  result.stdErr = ReadFile(err);
  fs::remove(err);
  return result;
}
#endif

CTree CTempTree::Snapshot() const {
  CTree tree = SnapshotOf(m_root);
  for (auto it = tree.begin(); it != tree.end();) {
    // Keys use "/" (generic form from SnapshotOf). The "log/" prefix test drops entries below the
    // log folder, while a name like "logfile" stays.
    if (it->first == "log" || it->first.rfind("log/", 0) == 0) {
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return tree;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // Binary and truncating, so the file holds exactly these bytes with no line-end translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadFile(const fs::path& path) {
  // Binary, so CR LF pairs reach ReadLog's checks unchanged.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path PathOf(const std::string& utf8) {
  // Going through u8string makes the bytes count as UTF-8 rather than the narrow encoding.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifdef _WIN32
std::string ReadLog(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  // The file needs the FF FE byte-order mark and an even length; otherwise a marker text is
  // returned that no expected log equals.
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0 || bytes.size() % 2 != 0)
    return "<not UTF-16LE with a byte-order mark>";
  std::u16string text;
  // Little-endian pairs, starting after the two-byte mark.
  for (size_t i = 2; i < bytes.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                  (static_cast<unsigned char>(bytes[i + 1]) << 8));
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == u'\r') {
      // A CR is dropped only when an LF follows, so every line ends in a single "\n".
      if (i + 1 < text.size() && text[i + 1] == u'\n') continue;
      return "<a CR without its LF>";
    }
    if (c == u'\n' && (i == 0 || text[i - 1] != u'\r')) return "<an LF without a CR before it>";
    // A high surrogate followed by a low one becomes one code point: 0xD83D, 0xDE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate falls through and is written as three
    // bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
#else
// On POSIX the log's bytes are compared as they are.
std::string ReadLog(const fs::path& path) { return ReadFile(path); }
#endif

CTree SnapshotOf(const fs::path& folder) {
  CTree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Keys are relative and in generic form, so they use "/" on every platform and match the keys
    // in Snapshot and MovedIn.
    const std::string rel = fs::relative(it->path(), folder).generic_string();
    // symlink_status records a link as a link; the iterator does not descend through it by
    // default.
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      // Records the link's target text, not the content behind it.
      tree[rel] = "L:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      tree[rel] = "D";
    } else {
      tree[rel] = "F:" + ReadFile(it->path());
    }
  }
  return tree;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string Expand(std::string text, const CTempTree& tree) {
  text = Substitute(std::move(text), tree);
#ifdef _WIN32
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
#endif
  return text;
}

std::string Substitute(std::string text, const CTempTree& tree) {
  // "{a|b}": the platform's choice; names without "|" are the folders below.
  for (size_t open = 0; (open = text.find('{', open)) != std::string::npos;) {
    const size_t close = text.find('}', open);
    const size_t bar = text.find('|', open);
    // An unclosed brace ends the scan.
    if (close == std::string::npos) break;
    if (bar == std::string::npos || bar > close) {
      ++open;
      continue;
    }
#ifdef _WIN32
    const std::string pick = text.substr(bar + 1, close - bar - 1);
#else
    // "{zorvik|ZORVIK}" becomes "zorvik" on POSIX and "ZORVIK" on Windows.
    const std::string pick = text.substr(open + 1, bar - open - 1);
#endif
    text.replace(open, close - open + 1, pick);
    // Skips the inserted text, so it is not scanned again.
    open += pick.size();
  }
  const std::pair<const char*, std::string> names[] = {{"{log}", tree.Log().string()},
                                                       {"{app}", tree.App().string()},
                                                       {"{roaming}", tree.Roaming().string()},
                                                       {"{old}", tree.Old().string()},
                                                       {"{root}", tree.Root().string()}};
  for (const auto& [key, value] : names) {
    const std::string k = key;
    // Each name is replaced at every occurrence, searching again from the start each time.
    for (size_t pos; (pos = text.find(k)) != std::string::npos;) text.replace(pos, k.size(), value);
  }
  return text;
}

std::string ExpandLines(const std::vector<std::string>& lines, const CTempTree& tree) {
  std::string out;
  for (const std::string& l : lines) out += Expand(l, tree) + "\n";
  return out;
}

CTree MovedIn(const CTree& tree, const std::string& from, const std::string& to) {
  CTree out;
  for (const auto& [path, what] : tree) {
    // An exact match or a prefix ending in "/" moves, so from "a" does not catch "ab". From
    // "old/x" to "app/x" turns "old/x/f" into "app/x/f".
    if (path == from) {
      out[to] = what;
    } else if (path.rfind(from + "/", 0) == 0) {
      out[to + path.substr(from.size())] = what;
    } else {
      out[path] = what;
    }
  }
  return out;
}

bool RunningAsRoot() {
  // The owner of a fresh file is the effective user.
  const fs::path probe =
      fs::temp_directory_path() / ("carrover_probe_" + std::to_string(std::random_device{}()));
  WriteFile(probe, "");
  // The probe is owned by the effective user, so a file owner id of 0 means root.
  const std::string command = "test \"$(stat -c %u " + Quote(probe.string()) + ")\" = 0";
  const bool root = std::system(command.c_str()) == 0;
  fs::remove(probe);
  return root;
}

bool GiveToNobody(const fs::path& path) {
  const std::string command = "chown -R " + std::to_string(kNobody) + ":" +
                              std::to_string(kNobody) + " " + Quote(path.string()) + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

bool SameDevice(const fs::path& a, const fs::path& b) {
  // Compares the device numbers that stat reports for the two paths.
  const std::string command = "test \"$(stat -c %d " + Quote(a.string()) + ")\" = \"$(stat -c %d " +
                              Quote(b.string()) + ")\"";
  return std::system(command.c_str()) == 0;
}

}  // namespace carrover_test
