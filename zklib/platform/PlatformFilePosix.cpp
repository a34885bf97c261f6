/*
 * Implements the file-system calls of PlatformFile.h on Linux with POSIX and Linux system calls.
 * Most functions wrap a single call and report failure as false or -1, leaving errno for
 * LastError(). WriteAll, ReadSome, IsOnRemoteVolume and ListDirectory add loops around their
 * calls. Descriptors from the Open functions are raw and close-on-exec, and they are what
 * WriteAll, ReadSome, SyncData, TruncateFile and CloseFile take. A durable replace is RenamePath
 * followed by SyncDirectory on the folder that holds the target.
 */
#include "zklib/platform/PlatformFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

#include "zklib/platform/Platform.h"

namespace zkplat {

bool GetFileInfo(const std::string& path, FileInfo* info) {
  struct stat st {};
  // stat, not lstat: a link is described by its target, so a link to a folder reports as a folder
  // and a dangling link reads as missing.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (info) {
    info->isDirectory = S_ISDIR(st.st_mode);
    info->size = static_cast<int64_t>(st.st_size);
    // Seconds times 1e9 plus the nanosecond part, so 2 s and 5 ns give 2000000005.
    info->modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return true;
}

bool PathAccessible(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

// UTF-8 of a wide path; false for a value that is no code point (a surrogate or beyond
// U+10FFFF) or a zero inside the path.
bool WideToUtf8Path(const std::wstring& wide, std::string* out) {
  out->clear();
  for (wchar_t w : wide) {
    const auto cp = static_cast<uint32_t>(w);
    // Each wide unit is taken as one code point, so a surrogate half is refused rather than
    // paired. A zero is refused because the narrow path would end there. Example: U+00E9 is below
    // 0x800 and becomes 0xC3 0xA9.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

// File systems whose data lives on another machine (statfs f_type values).
bool IsNetworkFileSystem(unsigned long type) {
  switch (type) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x564CUL:      // NCP
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x73757245UL:  // Coda
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PathAccessibleWide(const std::wstring& path) {
  std::string narrow;
  if (!WideToUtf8Path(path, &narrow)) {
    // EINVAL lets LastError() tell a path that cannot be encoded from a missing one, which access
    // reports as ENOENT.
    errno = EINVAL;
    return false;
  }
  return PathAccessible(narrow);
}

bool IsOnRemoteVolume(const std::string& path) {
  // The volume of a path that does not exist (yet) is the one of its nearest folder, as a
  // drive letter names its volume whether or not the file is there; a relative path without
  // an existing folder is in the current one.
  std::string p = path;
  // Example: a missing "a/b/c" is tried as "a/b", then "a", then "."; a missing "/x/y" goes to
  // "/x", then "/". A failure at "." or "/" ends the walk with false.
  for (;;) {
    struct statfs fs {};
    if (::statfs(p.c_str(), &fs) == 0) {
      // Only the low 32 bits are compared, so the values in the table match whatever width and
      // sign f_type has.
      return IsNetworkFileSystem(static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFUL);
    }
    if (p == "." || p == "/") return false;
    const size_t slash = p.find_last_of('/');
    p = slash == std::string::npos ? std::string(".")
                                   : (slash == 0 ? std::string("/") : p.substr(0, slash));
  }
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RemoveEmptyDirectory(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RenamePath(const std::string& source, const std::string& target) {
  return ::rename(source.c_str(), target.c_str()) == 0;
}

bool MakeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool SetFileTimesNs(const std::string& path, int64_t accessNs, int64_t modNs) {
  timespec ts[2];
  // Example: 1500000000 ns splits into 1 s and 500000000 ns.
  ts[0].tv_sec = static_cast<time_t>(accessNs / 1000000000);
  ts[0].tv_nsec = static_cast<long>(accessNs % 1000000000);
  ts[1].tv_sec = static_cast<time_t>(modNs / 1000000000);
  ts[1].tv_nsec = static_cast<long>(modNs % 1000000000);
  // Flags 0 follow a final link, so the target's times change, not the link's.
  return ::utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
}

bool ListDirectory(const std::string& path, std::vector<DirEntry>* entries) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  // Cleared only after opendir succeeds, so a failed call leaves the caller's list as it was.
  entries->clear();
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    // Links are never reported as folders, so a tree walk cannot leave the tree or loop.
    if (e->d_type == DT_DIR) {
      entry.isDirectory = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = path + "/" + name;
      entry.isDirectory = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries->push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

std::string SystemCommonAppData() { return "/var/lib"; }

std::string SystemUserAppData() {
  // XDG_CONFIG_HOME wins whenever it is set and non-empty. With neither variable set, the result
  // is empty rather than a guess.
  std::string path = GetEnv("XDG_CONFIG_HOME");
  if (!path.empty()) return path;
  const std::string home = GetEnv("HOME");
  return home.empty() ? std::string() : home + "/.config";
}

std::string SystemTempFolder() { return GetEnv("TMPDIR", "/tmp"); }

std::string CurrentDirectory() {
  // One byte beyond PATH_MAX; a longer path makes getcwd fail and the result empty.
  std::vector<char> buf(PATH_MAX + 1);
  if (!::getcwd(buf.data(), buf.size())) return std::string();
  return std::string(buf.data());
}

std::string ExecutablePath() {
  std::vector<char> buf(PATH_MAX + 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buf.data(), static_cast<size_t>(n));
}

int OpenRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int OpenWrite(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

int OpenWriteNew(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

size_t WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A write that returns 0 would repeat forever. It ends the loop with EIO, so the short count
    // has a reason in errno.
    if (w == 0) {
      errno = EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

int64_t ReadSome(int fd, void* buffer, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buffer, n);
    // Only EINTR is retried; EAGAIN on a non-blocking descriptor comes back as -1.
    if (r < 0 && errno == EINTR) continue;
    return static_cast<int64_t>(r);
  }
}

// fdatasync flushes the data and the metadata needed to read it back, not every timestamp.
bool SyncData(int fd) { return ::fdatasync(fd) == 0; }

bool TruncateFile(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

bool CloseFile(int fd) { return ::close(fd) == 0; }

bool SyncDirectory(const std::string& path) {
  // An empty path means the current folder. fsync on the folder's own descriptor makes its entries
  // durable, such as a name set by RenamePath.
  int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace zkplat
