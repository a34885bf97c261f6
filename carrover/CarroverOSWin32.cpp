// Carrover's system calls on Windows: the W calls with the UTF-8 paths converted, Windows
// error codes sorted into the error classes the migration logic decides on.
#include "carrover/CarroverOS.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

namespace carrover::os {

namespace {

// Two passes: the first call measures the result and the second fills it. Empty input returns
// early, since a zero-length call fails. No MB_ERR_INVALID_CHARS is passed, so invalid UTF-8 is
// replaced and does not fail; a conversion that still fails gives an empty string.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Input ends at the first null, since its length comes from wcslen. The conversion uses the same
// two passes as Wide.
std::string Utf8(const wchar_t* text) {
  const int length = static_cast<int>(wcslen(text));
  if (length == 0) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// Sharing and lock violations, meaning a file held open elsewhere, count as kDenied. A bad network
// path or drive counts as kNotFound, and ERROR_DIRECTORY counts as kNotFolder.
EError FromSystem(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS:
      return EError::kNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return EError::kNotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return EError::kExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EError::kDenied;
    case ERROR_NOT_SAME_DEVICE:
      return EError::kCrossDevice;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return EError::kNoSpace;
    case ERROR_DIRECTORY:
      return EError::kNotFolder;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
      return EError::kUnsupported;
    default:
      return EError::kOther;
  }
}

EError LastError() { return FromSystem(::GetLastError()); }

// The reparse bit is tested before the folder bit, because a linked folder carries both; it must
// come out as kLink. Device entries are kOther, and anything else is a file.
EKind KindOf(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return EKind::kMissing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EKind::kFolder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EKind::kOther;
  return EKind::kFile;
}

// Opens a path for its attributes only; a link itself unless followLinks.
HANDLE OpenForInfo(const std::string& path, bool followLinks) {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, and
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself. It asks for attribute access only, with
  // every share mode, so files held open elsewhere can still be queried.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

}  // namespace

std::string GetEnv(const char* name) {
  const std::wstring wname = Wide(name);
  // When the buffer is too small, the call returns the size including the terminator. The second
  // call returns the length without it, so the resize drops the null. An unset or empty variable
  // gives 0, which becomes an empty string.
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::string();
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Utf8(value.c_str());
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // The narrow argv went through the ANSI code page, which loses every character outside it.
  int count = 0;
  // Splits the wide command line into arguments. The narrow argv is used only when that call
  // fails.
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

namespace {

std::string ShellFolder(int csidl) {
  wchar_t path[MAX_PATH + 1] = {};
  // FALSE means a missing folder is not created. Any failure gives an empty string.
  if (!::SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE)) return std::string();
  return Utf8(path);
}

}  // namespace

std::string CommonAppDataDefault() { return ShellFolder(CSIDL_COMMON_APPDATA); }

std::string RoamingAppDataDefault() { return ShellFolder(CSIDL_APPDATA); }

std::string ConfLineText(const std::string& bytes) {
  const int size = static_cast<int>(bytes.size());
  // With MB_ERR_INVALID_CHARS, the call returns 0 on any invalid sequence. So a valid UTF-8 line,
  // pure ASCII included, and an empty line are returned unchanged.
  if (size == 0 ||
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0) > 0)
    return bytes;
  // A line that is not valid UTF-8 is read in the ANSI code page. If even that fails, the bytes
  // are returned as they came.
  const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, wide.data(), n);
  return Utf8(wide.c_str());
}

// The UTF-16LE byte-order mark, written once when CCarroverLog::Open creates or empties the log.
std::string LogFileStart() { return std::string("\xFF\xFE", 2); }

std::string LogLineBytes(const std::string& text) {
  // Each UTF-16 unit is written low byte first, so "ok" plus CR LF is 4 units and 8 bytes. A
  // character outside the basic plane comes from Wide as two surrogate units, and each unit is
  // written.
  const std::wstring line = Wide(text) + L"\r\n";
  std::string bytes;
  bytes.reserve(line.size() * 2);
  for (const wchar_t c : line) {
    const auto unit = static_cast<uint16_t>(c);
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

EKind GetKind(const std::string& path, bool followLinks) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EKind::kMissing;
  // When the path is not a link, or links are not followed, the attributes decide directly, and a
  // link reports as kLink.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !followLinks) return KindOf(attributes);
  // A link followed: what it points to, or missing when that is gone.
  HANDLE h = OpenForInfo(path, true);
  if (h == INVALID_HANDLE_VALUE) return EKind::kMissing;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  // The reparse bit is stripped so that KindOf reports the target's own kind. A failed query is
  // kOther.
  return ok ? KindOf(info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT))
            : EKind::kOther;
}

EError GetFileId(const std::string& path, SFileId* id) {
  // Links are followed, so a link yields its target's id.
  HANDLE h = OpenForInfo(path, true);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  const EError error = ok ? EError::kNone : LastError();
  ::CloseHandle(h);
  if (!ok) return error;
  id->volume = info.dwVolumeSerialNumber;
  // The 64-bit index is the high word shifted 32 bits above the low word: high 1 and low 2 give
  // 0x100000002.
  id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return EError::kNone;
}

EError ListFolder(const std::string& path, std::vector<SEntry>* entries) {
  entries->clear();
  // Checked first, so a missing path gets its own error and a file gets kNotFolder before the
  // wildcard search starts.
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return EError::kNotFolder;
  WIN32_FIND_DATAW data{};
  // The "*" wildcard is added after exactly one separator, even when the path already ends in one.
  const std::string all =
      (path.back() == kSep || path.back() == kOtherSep) ? path + "*" : path + kSep + "*";
  HANDLE h = ::FindFirstFileW(Wide(all).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // When the first search finds no entry at all, the result is an empty listing, not an error.
    return code == ERROR_FILE_NOT_FOUND ? EError::kNone : FromSystem(code);
  }
  do {
    const std::string name = Utf8(data.cFileName);
    // continue in a do-while jumps to the condition, so FindNextFileW still advances past "." and
    // "..".
    if (name == "." || name == "..") continue;
    SEntry entry;
    entry.name = name;
    // Kinds come from the search data without one call per entry, and the reparse bit keeps links
    // reported as links.
    entry.kind = KindOf(data.dwFileAttributes);
    entries->push_back(std::move(entry));
  } while (::FindNextFileW(h, &data));
  const DWORD code = ::GetLastError();
  ::FindClose(h);
  // The loop ends when FindNextFileW fails. Only ERROR_NO_MORE_FILES counts as the normal end.
  return code == ERROR_NO_MORE_FILES ? EError::kNone : FromSystem(code);
}

EError MakeFolder(const std::string& path) {
  return ::CreateDirectoryW(Wide(path).c_str(), nullptr) ? EError::kNone : LastError();
}

EError RemoveFile(const std::string& path) {
  return ::DeleteFileW(Wide(path).c_str()) ? EError::kNone : LastError();
}

EError RenameNoReplace(const std::string& source, const std::string& target) {
  // Without MOVEFILE_REPLACE_EXISTING the move never replaces; without MOVEFILE_COPY_ALLOWED it
  // never turns into a copy across volumes (ERROR_NOT_SAME_DEVICE instead).
  return ::MoveFileExW(Wide(source).c_str(), Wide(target).c_str(), MOVEFILE_WRITE_THROUGH)
             ? EError::kNone
             : LastError();
}

EError RenameReplace(const std::string& source, const std::string& target) {
  // MOVEFILE_REPLACE_EXISTING lets the target name be replaced. Write-through returns only once
  // the move has been flushed.
  return ::MoveFileExW(Wide(source).c_str(), Wide(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? EError::kNone
             : LastError();
}

EError SyncFolder(const std::string& path) {
  // Names are written through by the moves above; a folder has nothing of its own to flush.
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
  // Nothing is flushed here. A folder gives kNone and a file kNotFolder.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EError::kNone : EError::kNotFolder;
}

void WriteStdErr(const std::string& text) {
  const std::string line = text + "\n";
  // Flushing the C stderr buffer first keeps earlier output from that stream ahead of this line.
  std::fflush(stderr);
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle, so redirected output takes the WriteFile
  // path below.
  if (::GetConsoleMode(h, &mode)) {
    // A console shows wide text whole, whatever its code page.
    const std::wstring wide = Wide(line);
    ::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Redirected: straight to the handle, the bytes as on Linux, "\n" without a "\r" before it.
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

COsFile::~COsFile() { Close(); }

EError COsFile::Open(const std::string& path, EOpen how) {
  Close();
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (how) {
    case EOpen::kRead:
      break;
    case EOpen::kCreateNew:
      access = GENERIC_WRITE;
      // CREATE_NEW fails with ERROR_FILE_EXISTS, which is kExists, when the name is taken.
      disposition = CREATE_NEW;
      break;
    case EOpen::kLog: {
      // Never written through a link: a link at the log's name is refused.
      const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
      // A reparse point already at the log's name is refused with kDenied before anything is
      // opened.
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return EError::kDenied;
      access = GENERIC_WRITE;
      // CREATE_ALWAYS creates the log or empties an existing one.
      disposition = CREATE_ALWAYS;
      // A link that appears after the check above is then opened itself, not followed.
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    }
  }
  // Other processes may read or delete the file while it is open, but they may not write to it.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  m_handle = reinterpret_cast<intptr_t>(h);
  return EError::kNone;
}

EError COsFile::Read(char* buffer, size_t size, size_t* got) {
  *got = 0;
  // ReadFile takes a DWORD count, so one call reads at most 0x40000000 bytes (1 GiB). A larger
  // buffer just sees got less than size.
  const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(m_handle), buffer, chunk, &n, nullptr)) {
    // End of file reported as this error is treated as the end, with got left at 0.
    if (::GetLastError() == ERROR_HANDLE_EOF) return EError::kNone;
    return LastError();
  }
  *got = n;
  return EError::kNone;
}

EError COsFile::Write(const char* data, size_t size) {
  while (size > 0) {
    // The same 1 GiB cap applies to each WriteFile. The loop goes on until every byte is written,
    // and a count of 0 becomes kNoSpace.
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!::WriteFile(reinterpret_cast<HANDLE>(m_handle), data, chunk, &n, nullptr)) return LastError();
    if (n == 0) return EError::kNoSpace;
    data += n;
    size -= n;
  }
  return EError::kNone;
}

EError COsFile::Sync() {
  return ::FlushFileBuffers(reinterpret_cast<HANDLE>(m_handle)) ? EError::kNone : LastError();
}

EError COsFile::Close() {
  if (m_handle < 0) return EError::kNone;
  HANDLE h = reinterpret_cast<HANDLE>(m_handle);
  // The handle is cleared before closing, so the destructor's later Close does nothing.
  m_handle = -1;
  return ::CloseHandle(h) ? EError::kNone : LastError();
}

}  // namespace carrover::os
