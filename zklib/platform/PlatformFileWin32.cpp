/*
 * Implements the file-system calls of PlatformFile.h on Windows. UTF-8 paths are widened with
 * win::Wide and passed to the W forms of the system calls, and names read back are turned into
 * UTF-8 with win::Utf8. Failed system calls go through Fail(), which records the system error for
 * LastError() and returns false. The descriptor calls use the C runtime (_wopen, _write, _read),
 * which set errno themselves. FILETIME values are converted to and from nanoseconds since 1970, so
 * FileInfo and SetFileTimesNs use the same scale as the POSIX side.
 */
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformWin32.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

namespace zkplat {

namespace {

// FILETIME counts 100-ns ticks, and this many ticks separate its zero from 1970, so a FILETIME
// equal to this value converts to 0 ns.
constexpr int64_t kFileTimeUnixOffset = 116444736000000000LL;

int64_t FileTimeToUnixNs(const FILETIME& ft) {
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Ticks times 100: one tick past the offset gives 100 ns.
  return (t - kFileTimeUnixOffset) * 100;
}

FILETIME UnixNsToFileTime(int64_t ns) {
  // The division drops anything below 100 ns; 1000 ns becomes 10 ticks past the offset, and 1099
  // ns does too.
  const int64_t t = ns / 100 + kFileTimeUnixOffset;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  return ft;
}

// Records the system error for LastError() and returns false, so a call can end with ? true :
// Fail().
bool Fail() {
  win::SetSystemError();
  return false;
}

// C library descriptors over W opens; binary, never inherited by child processes.
int OpenWith(const std::string& path, int flags) {
  // _O_BINARY stops newline translation, and the permission argument only counts when the file is
  // created. Returns -1 on failure, with errno set by the runtime.
  int fd = ::_wopen(win::Wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  return fd;
}

}  // namespace

bool GetFileInfo(const std::string& path, FileInfo* info) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &data)) return Fail();
  if (info) {
    info->isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Example: high 1 and low 0 give 4294967296 bytes.
    info->size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info->modTimeNs = FileTimeToUnixNs(data.ftLastWriteTime);
  }
  return true;
}

bool PathAccessible(const std::string& path) {
  return ::GetFileAttributesW(win::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool PathAccessibleWide(const std::wstring& path) {
  // c_str() would end the path at an embedded zero and test a shorter one, so such a path is
  // refused.
  if (path.find(L'\0') != std::wstring::npos) {
    errno = EINVAL;
    return false;
  }
  return ::_waccess(path.c_str(), 0) == 0;
}

bool IsOnRemoteVolume(const std::string& path) {
  // Only paths starting "X:" are judged: "D:\data\f" is checked through the root "D:\", while a
  // UNC path such as \\server\share or a relative path reports false.
  if (path.size() < 2 || path[1] != ':') return false;
  const char root[4] = {path[0], ':', '\\', '\0'};
  return ::GetDriveTypeA(root) == DRIVE_REMOTE;
}

bool RemoveFile(const std::string& path) {
  return ::DeleteFileW(win::Wide(path).c_str()) ? true : Fail();
}

bool RemoveEmptyDirectory(const std::string& path) {
  return ::RemoveDirectoryW(win::Wide(path).c_str()) ? true : Fail();
}

// MOVEFILE_REPLACE_EXISTING gives the same replace-the-target behaviour as rename(2) on the POSIX
// side.
bool RenamePath(const std::string& source, const std::string& target) {
  // Write-through: the rename is on disk when the call returns, as a save needs.
  return ::MoveFileExW(win::Wide(source).c_str(), win::Wide(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? true
             : Fail();
}

bool MakeDirectory(const std::string& path) {
  return ::CreateDirectoryW(win::Wide(path).c_str(), nullptr) ? true : Fail();
}

bool SetFileTimesNs(const std::string& path, int64_t accessNs, int64_t modNs) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, so folders get their times
  // set too. The share flags let other openers keep the file open meanwhile.
  HANDLE h = ::CreateFileW(win::Wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  FILETIME a = UnixNsToFileTime(accessNs);
  FILETIME m = UnixNsToFileTime(modNs);
  // A null creation time leaves it unchanged. The error is recorded before CloseHandle, which
  // could otherwise replace it.
  bool ok = ::SetFileTime(h, nullptr, &a, &m) != 0;
  if (!ok) win::SetSystemError();
  ::CloseHandle(h);
  return ok;
}

bool ListDirectory(const std::string& path, std::vector<DirEntry>* entries) {
  WIN32_FIND_DATAW data{};
  // The pattern path\* matches every entry, including "." and "..", which are skipped below.
  HANDLE h = ::FindFirstFileW(win::Wide(path + "\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    // An empty folder has at least "." and ".."; no match at all means no folder.
    return Fail();
  }
  // Cleared only after a match, so a failure leaves the caller's list untouched.
  entries->clear();
  do {
    std::string name = win::Utf8(data.cFileName, wcslen(data.cFileName));
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    // Junctions and links are never reported as folders, so a tree walk stays in the tree.
    entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    entries->push_back(std::move(entry));
  } while (::FindNextFileW(h, &data));
  ::FindClose(h);
  return true;
}

std::string SystemCommonAppData() { return win::CommonAppDataFolder(); }

std::string SystemUserAppData() { return win::UserAppDataFolder(); }

std::string SystemTempFolder() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n ? win::Utf8(buf, n) : std::string();
  // Without its trailing separator, like the other folders here.
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

std::string CurrentDirectory() {
  // The first call returns the size including the terminating zero, the second the length without
  // it. For C:\a that is 5, then 4, so the resize drops the zero.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::string();
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  buf.resize(n);
  return win::Utf8(buf);
}

std::string ExecutablePath() {
  // 32768 wide characters covers the longest extended path. A result that fills the buffer means
  // the name was cut, and the function then returns empty.
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::string();
  buf.resize(n);
  return win::Utf8(buf);
}

int OpenRead(const std::string& path) { return OpenWith(path, _O_RDONLY); }

int OpenWrite(const std::string& path) { return OpenWith(path, _O_WRONLY | _O_CREAT | _O_TRUNC); }

int OpenWriteNew(const std::string& path) { return OpenWith(path, _O_WRONLY | _O_CREAT | _O_EXCL); }

size_t WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    // At most 1 GiB per call, so the count fits the unsigned parameter and the int result stays
    // positive.
    const size_t chunk = n - done > 0x40000000u ? 0x40000000u : n - done;
    int w = ::_write(fd, p + done, static_cast<unsigned>(chunk));
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) {
      errno = EIO;
      break;
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

int64_t ReadSome(int fd, void* buffer, size_t n) {
  // The same 1 GiB cap applies; a larger request reads less in this one call, which a single-read
  // contract allows.
  const size_t chunk = n > 0x40000000u ? 0x40000000u : n;
  return static_cast<int64_t>(::_read(fd, buffer, static_cast<unsigned>(chunk)));
}

bool SyncData(int fd) {
  // _get_osfhandle gives the system handle under the runtime descriptor, and FlushFileBuffers
  // writes that handle's data and metadata.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return false;
  return ::FlushFileBuffers(h) ? true : Fail();
}

bool TruncateFile(int fd, int64_t size) {
  // Sparse first, so that a large image (a board's 4 GiB register file) takes no disk space
  // for the bytes never written. A file system without sparse files just grows the file.
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD bytes = 0;
  // Only sizes above 1 MiB make the file sparse. The DeviceIoControl result is ignored, so a
  // failure there still ends in a plain resize.
  if (h != INVALID_HANDLE_VALUE && size > (1 << 20))
    ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &bytes, nullptr);
  // _chsize_s takes a 64-bit size, so sizes past 4 GiB are passed whole.
  return ::_chsize_s(fd, size) == 0;
}

bool CloseFile(int fd) { return ::_close(fd) == 0; }

bool SyncDirectory(const std::string& path) {
  // Renames are written through (MoveFileExW with MOVEFILE_WRITE_THROUGH); a folder has no
  // data of its own to flush. The folder must exist, as on the other side.
  DWORD attributes = ::GetFileAttributesW(win::Wide(path.empty() ? "." : path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail();
  // A path that exists but is a file returns false.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace zkplat
