// The few operating-system calls Carrover makes, behind names of its own. Paths are UTF-8
// text with the system's separator (kSep); results are error classes the migration logic can
// decide on, never a system's own error numbers. This is the only interface another system's
// port has to supply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace carrover::os {

// Windows paths (C:\a, \\server\share\a, "\" or "/" between names) or POSIX paths.
#ifdef _WIN32
inline constexpr bool kWindowsPaths = true;
inline constexpr char kSep = '\\';
inline constexpr char kOtherSep = '/';  // taken as a separator too
#else
inline constexpr bool kWindowsPaths = false;
inline constexpr char kSep = '/';
inline constexpr char kOtherSep = '\\';  // a Windows separator from a .conf or an argument
#endif

enum class EError {
  kNone,
  kNotFound,     // the path or one of its folders does not exist
  kExists,       // the target name is taken
  kDenied,       // no permission, or a read-only file system
  kCrossDevice,  // source and target lie on different file systems
  kNoSpace,      // the disk or the process's file-size limit is full
  kNotFolder,    // a folder level of the path is a file
  kUnsupported,  // the file system cannot do it this way
  kOther,
};

enum class EKind { kMissing, kFile, kFolder, kLink, kOther };

struct SEntry {
  std::string name;
  EKind kind = EKind::kOther;  // a link is reported as one, not as what it points to
};

// Identity of a file on its volume; two paths with equal ids name one file.
struct SFileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const SFileId&) const = default;
};

// Environment value; empty when unset.
std::string GetEnv(const char* name);

// The program's arguments as UTF-8, the program first. On Windows they are read wide from the
// command line, so a name outside the ANSI code page arrives whole; elsewhere argv as it is.
std::vector<std::string> Arguments(int argc, char** argv);

// The system's own special folders: common application data and the user's roaming application
// data. Empty when the system cannot tell.
std::string CommonAppDataDefault();
std::string RoamingAppDataDefault();

// One .conf line as UTF-8. Valid UTF-8 stays as it is; on Windows any other line is taken in
// the ANSI code page, the narrow text Windows programs write and the C runtime reads.
std::string ConfLineText(const std::string& bytes);

// The bytes a fresh log file starts with, and one log line as the log file holds it (its line
// end included): UTF-8 lines on POSIX; on Windows a UTF-16LE text file with a byte-order mark
// and CR LF line ends, as a wide text stream writes it.
std::string LogFileStart();
std::string LogLineBytes(const std::string& text);

// What the path names. followLinks: a link to a folder counts as a folder; otherwise as a link.
EKind GetKind(const std::string& path, bool followLinks);
EError GetFileId(const std::string& path, SFileId* id);

// Entries of a folder without "." and "..", unsorted.
EError ListFolder(const std::string& path, std::vector<SEntry>* entries);
// One folder level.
EError MakeFolder(const std::string& path);
EError RemoveFile(const std::string& path);
// Renames a file or folder; never replaces what the target name holds.
[[nodiscard]] EError RenameNoReplace(const std::string& source, const std::string& target);
// Renames a file over an existing one in one step (only for copies that overwrite).
[[nodiscard]] EError RenameReplace(const std::string& source, const std::string& target);
// Makes the names in the folder (a rename, a removal) durable.
[[nodiscard]] EError SyncFolder(const std::string& path);

// One line to standard error, for when the log cannot be written.
void WriteStdErr(const std::string& text);

// An open file, closed when the object goes.
class COsFile {
 public:
  enum class EOpen {
    kRead,
    kCreateNew,  // a new file only, fails when the name exists
    kLog,        // created or emptied; never opened through a link
  };
  COsFile() = default;
  ~COsFile();
  COsFile(const COsFile&) = delete;
  COsFile& operator=(const COsFile&) = delete;

  EError Open(const std::string& path, EOpen how);
  bool IsOpen() const { return m_handle >= 0; }
  // Bytes read into buffer; 0 at the end.
  EError Read(char* buffer, size_t size, size_t* got);
  // All of data, or an error.
  [[nodiscard]] EError Write(const char* data, size_t size);
  EError Sync();
  EError Close();

 private:
  intptr_t m_handle = -1;
};

}  // namespace carrover::os
