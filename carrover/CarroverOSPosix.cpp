/*
 * POSIX side of the os interface: each call wraps one system or C library call, and FromErrno
 * turns errno into an EError class so that callers never see raw numbers. Paths go to the system
 * as the same bytes, conf lines pass unchanged, and log lines are plain text ending in "\n" with
 * nothing at the start of the file. RenameNoReplace tries renameat2 with RENAME_NOREPLACE and, on
 * a file system without it, moves files by link and unlink. COsFile keeps a descriptor in
 * m_handle, -1 when closed; Open closes any earlier one first, and open, read and write retry when
 * a signal interrupts them.
 */
#include "carrover/CarroverOS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace carrover::os {

namespace {

// Several errno values share one class: ENOTEMPTY counts as kExists, EFBIG and EDQUOT as kNoSpace,
// and EINVAL, ENOSYS and EOPNOTSUPP as kUnsupported. Any value not listed is kOther. A zero maps
// to kNone, which lets ListFolder pass its saved errno in directly.
EError FromErrno(int code) {
  switch (code) {
    case 0:
      return EError::kNone;
    case ENOENT:
      return EError::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return EError::kExists;
    case EACCES:
    case EPERM:
    case EROFS:
      return EError::kDenied;
    case EXDEV:
      return EError::kCrossDevice;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return EError::kNoSpace;
    case ENOTDIR:
      return EError::kNotFolder;
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
      return EError::kUnsupported;
    default:
      return EError::kOther;
  }
}

EError LastError() { return FromErrno(errno); }

// Only the type bits of st_mode decide. Sockets, pipes and devices become kOther, and S_ISLNK can
// only match a result from lstat.
EKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EKind::kFile;
  if (S_ISDIR(mode)) return EKind::kFolder;
  if (S_ISLNK(mode)) return EKind::kLink;
  return EKind::kOther;
}

}  // namespace

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// A fixed path with no lookup, so it is never empty.
std::string CommonAppDataDefault() { return "/var/lib"; }

// A non-empty XDG_CONFIG_HOME wins. Otherwise HOME gets ".config" added, so "/home/u" and
// "/home/u/" both give "/home/u/.config". The result is empty only when both are unset or empty.
std::string RoamingAppDataDefault() {
  const std::string config = GetEnv("XDG_CONFIG_HOME");
  if (!config.empty()) return config;
  const std::string home = GetEnv("HOME");
  if (home.empty()) return std::string();
  return home.back() == '/' ? home + ".config" : home + "/.config";
}

std::string ConfLineText(const std::string& bytes) { return bytes; }

std::string LogFileStart() { return std::string(); }

std::string LogLineBytes(const std::string& text) { return text + "\n"; }

EKind GetKind(const std::string& path, bool followLinks) {
  struct stat st {};
  // stat follows links and lstat does not. Any failure, whether the path is missing, denied or a
  // link loop, is reported as kMissing.
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 ? KindOf(st.st_mode) : EKind::kMissing;
}

EError GetFileId(const std::string& path, SFileId* id) {
  struct stat st {};
  // stat follows links, so a link gives its target's device and inode. Those two numbers are the
  // identity that equal SFileId values compare.
  if (::stat(path.c_str(), &st) != 0) return LastError();
  id->volume = static_cast<uint64_t>(st.st_dev);
  id->index = static_cast<uint64_t>(st.st_ino);
  return EError::kNone;
}

EError ListFolder(const std::string& path, std::vector<SEntry>* entries) {
  entries->clear();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return LastError();
  // readdir returns null both at the end and on an error, and it sets errno only on an error. So
  // errno is cleared before the loop and after each entry, and whatever is left in it afterwards
  // decides the result.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    SEntry entry;
    entry.name = name;
    struct stat st {};
    const std::string full = path + "/" + name;
    // lstat keeps links reported as links. An entry that vanished or cannot be statted becomes
    // kOther instead of failing the whole listing.
    entry.kind = ::lstat(full.c_str(), &st) == 0 ? KindOf(st.st_mode) : EKind::kOther;
    entries->push_back(std::move(entry));
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int code = errno;
  ::closedir(dir);
  return FromErrno(code);
}

EError MakeFolder(const std::string& path) {
  // The mode is 0777 before the process umask trims it.
  return ::mkdir(path.c_str(), 0777) == 0 ? EError::kNone : LastError();
}

EError RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? EError::kNone : LastError();
}

EError RenameNoReplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return EError::kNone;
  const int code = errno;
  // Only the three codes that mean the flag or the call is unsupported fall back. EEXIST and every
  // other error return at once.
  if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP) return FromErrno(code);
  // A file system without the flag: a hard link cannot replace either, so a file still moves
  // safely; a folder cannot.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return LastError();
  if (S_ISDIR(st.st_mode)) return EError::kUnsupported;
  // link fails with EEXIST when the target name is taken, so this path also never replaces
  // anything.
  if (::link(source.c_str(), target.c_str()) != 0) return LastError();
  // When the source cannot be removed, the new link is removed again so that the file keeps only
  // its old name, and the unlink error is returned.
  if (::unlink(source.c_str()) != 0) {
    const EError error = LastError();
    ::unlink(target.c_str());
    return error;
  }
  return EError::kNone;
}

EError RenameReplace(const std::string& source, const std::string& target) {
  // rename swaps an existing target for the source in one step.
  return ::rename(source.c_str(), target.c_str()) == 0 ? EError::kNone : LastError();
}

EError SyncFolder(const std::string& path) {
  // With O_DIRECTORY, a path naming a file fails with ENOTDIR (kNotFolder). fsync on a folder
  // descriptor makes its entry changes durable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  const EError error = ::fsync(fd) == 0 ? EError::kNone : LastError();
  ::close(fd);
  return error;
}

void WriteStdErr(const std::string& text) {
  const std::string line = text + "\n";
  // The flush makes the line appear even if the process ends right after.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

COsFile::~COsFile() { Close(); }

EError COsFile::Open(const std::string& path, EOpen how) {
  // Closing first keeps a reused object from leaking its earlier descriptor.
  Close();
  int flags = O_CLOEXEC;
  switch (how) {
    case EOpen::kRead:
      flags |= O_RDONLY;
      break;
    case EOpen::kCreateNew:
      // O_EXCL makes the open fail with EEXIST, which is kExists, when the name is taken.
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case EOpen::kLog:
      // O_TRUNC empties an existing log. O_NOFOLLOW makes the open fail when the last name is a
      // link; that ELOOP is not listed, so it arrives as kOther.
      flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  m_handle = fd;
  return EError::kNone;
}

EError COsFile::Read(char* buffer, size_t size, size_t* got) {
  *got = 0;
  ssize_t n;
  do {
    // A single read call: a short count is not the end, and only a count of 0 is.
    n = ::read(static_cast<int>(m_handle), buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return LastError();
  *got = static_cast<size_t>(n);
  return EError::kNone;
}

EError COsFile::Write(const char* data, size_t size) {
  // Partial writes advance the pointer until all bytes are gone. A count of 0 is taken as kNoSpace
  // so that the loop cannot spin.
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(m_handle), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) return EError::kNoSpace;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return EError::kNone;
}

EError COsFile::Sync() {
  return ::fsync(static_cast<int>(m_handle)) == 0 ? EError::kNone : LastError();
}

EError COsFile::Close() {
  if (m_handle < 0) return EError::kNone;
  const int fd = static_cast<int>(m_handle);
  // The handle is cleared before closing, so the destructor's later Close does nothing.
  m_handle = -1;
  // Linux releases the descriptor even when close reports an error; retrying could close
  // another thread's file.
  return ::close(fd) == 0 ? EError::kNone : LastError();
}

}  // namespace carrover::os
