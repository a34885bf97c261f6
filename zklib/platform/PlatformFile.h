// File-system calls behind names of our own. Failures return false / -1 and leave the
// reason in zkplat::LastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkplat {

struct FileInfo {
  bool isDirectory = false;
  int64_t size = 0;
  int64_t modTimeNs = 0;  // modification time, nanoseconds since 1970 UTC
};

// stat of path (links followed); false when it does not exist or cannot be read.
bool GetFileInfo(const std::string& path, FileInfo* info);
// The path names something that exists (access F_OK).
bool PathAccessible(const std::string& path);
// The same for a wide path (UTF-16 on Windows, UTF-32 code points elsewhere, where it is
// looked up as UTF-8). A path that cannot be encoded names nothing.
bool PathAccessibleWide(const std::wstring& path);
// The file system that holds path (or its nearest existing folder) is reached over the
// network. Windows: only a drive-letter path ("X:...") can be, through its drive type.
bool IsOnRemoteVolume(const std::string& path);
bool RemoveFile(const std::string& path);
bool RemoveEmptyDirectory(const std::string& path);
// rename(2): replaces an existing target atomically.
[[nodiscard]] bool RenamePath(const std::string& source, const std::string& target);
// One folder (mode 0777 before the umask); false when it exists already or fails.
bool MakeDirectory(const std::string& path);
// Sets access and modification times with nanoseconds.
bool SetFileTimesNs(const std::string& path, int64_t accessNs, int64_t modNs);

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // a real folder; a link to one is not
};
// Entries of a folder without "." and ".."; false when it cannot be opened.
bool ListDirectory(const std::string& path, std::vector<DirEntry>* entries);

// The system's own folders, used where no ZORVIK_* override is set: shared application data
// (/var/lib; ProgramData on Windows), the user's application data ($XDG_CONFIG_HOME or
// $HOME/.config; the roaming AppData folder on Windows) and temporary files ($TMPDIR or /tmp;
// the user's temp folder). Empty when the system cannot say.
std::string SystemCommonAppData();
std::string SystemUserAppData();
std::string SystemTempFolder();

std::string CurrentDirectory();  // empty on failure
std::string ExecutablePath();    // empty on failure

// Raw descriptors, close-on-exec. OpenWrite creates or truncates (mode 0666 before the
// umask); OpenWriteNew fails when the path exists.
int OpenRead(const std::string& path);
int OpenWrite(const std::string& path);
int OpenWriteNew(const std::string& path);
// Writes all n bytes, retrying short writes and interruptions; the count written, which is
// below n only after an error.
[[nodiscard]] size_t WriteAll(int fd, const void* data, size_t n);
// One read, retried on interruption; bytes read, 0 at the end, -1 on error.
int64_t ReadSome(int fd, void* buffer, size_t n);
[[nodiscard]] bool SyncData(int fd);
bool TruncateFile(int fd, int64_t size);
bool CloseFile(int fd);
// Makes a rename inside the folder durable; false when the folder cannot be synced.
[[nodiscard]] bool SyncDirectory(const std::string& path);

}  // namespace zkplat
