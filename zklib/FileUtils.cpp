#include "zklib/FileUtils.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "zklib/Log.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"

namespace {

constexpr char kSep = zkplat::kPathSeparator;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The same path with every accepted separator written as this platform's one.
std::string WithPlatformSeparators(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (IsSeparator(c)) c = kSep;
  }
  return out;
}

// Folder part of a path (text before the last separator); "." when there is none.
std::string ParentFolder(const std::string& path) {
  const size_t pos = path.find_last_of("/\\");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return std::string(1, kSep);
  return path.substr(0, pos);
}

// Closes fd and keeps the error that made the caller give up.
void CloseKeepingError(int fd) {
  const int saved = zkplat::LastError();
  zkplat::CloseFile(fd);
  zkplat::SetLastError(saved);
}

int ErrorOrIo() {
  const int code = zkplat::LastError();
  return code != 0 ? code : 5;  // EIO when the system left nothing
}

}  // namespace

bool FileExists(const std::string& path) { return zkplat::PathAccessible(path); }

bool PathExists(const std::string& path) { return zkplat::PathAccessible(path); }

bool FileExistsWide(const std::wstring& path) { return zkplat::PathAccessibleWide(path); }

bool FileDelete(const std::string& path) { return zkplat::RemoveFile(path); }

bool FileRenameReplace(const std::string& source, const std::string& target) {
  // rename replaces the target in one step: deleting it first would lose it whenever the
  // move then fails (a missing source, another file system).
  return zkplat::RenamePath(source, target);
}

bool CreateDirectoryTree(const std::string& path, bool namesFile) {
  const std::string p = WithPlatformSeparators(path);
  for (size_t i = 1; i < p.size(); ++i) {
    // Errors (mostly "exists") are ignored: only the final state counts.
    if (p[i] == kSep) zkplat::MakeDirectory(p.substr(0, i));
  }
  if (!namesFile) {
    if (!p.empty()) zkplat::MakeDirectory(p);
    return !p.empty() && zkplat::PathAccessible(p);
  }
  const size_t last = p.find_last_of(kSep);
  if (last == std::string::npos) return true;
  return zkplat::PathAccessible(last == 0 ? std::string(1, kSep) : p.substr(0, last));
}

std::string GetCommonAppDataPath() {
  return zkplat::GetEnv("ZORVIK_COMMON_APPDATA", zkplat::SystemCommonAppData());
}

std::string GetUserAppDataPath() {
  return zkplat::GetEnv("ZORVIK_USER_APPDATA", zkplat::SystemUserAppData());
}

std::string GetCurrentDir() { return zkplat::CurrentDirectory(); }

std::string GetTempDir() {
  std::string dir = zkplat::SystemTempFolder();
  if (dir.empty() || dir.back() != kSep) dir += kSep;
  return dir;
}

std::string GetModulePath() { return zkplat::ExecutablePath(); }

FILE* FileOpen(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }

int64_t GetFileModTime(const std::string& path) {
  zkplat::FileInfo info;
  if (!zkplat::GetFileInfo(path, &info)) return 0;
  return info.modTimeNs >= 0 ? info.modTimeNs / 1000000000
                             : -((-info.modTimeNs + 999999999) / 1000000000);
}

void GetRotatingFileTimes(const std::string& base, int count, int64_t* times) {
  if (count < 1 || !times) {
    LogErrorV2("GetRotatingFileTimes with bad count (%d) !", count);
    return;
  }
  const std::string first = base + ".1";
  if (FileExists(base) && !FileExists(first)) {
    LogInfo("Config file %s: changing to new rotating mode", base.c_str());
    if (!zkplat::RenamePath(base, first)) {
      LogSystemError(zkplat::LastError(), "Config file %s: can not rename to %s", base.c_str(),
                     first.c_str());
    }
    const std::string old = base + ".old";
    if (FileExists(old)) {
      LogInfo("Config backup file %s: removing", old.c_str());
      FileDelete(old);
    }
  }
  for (int i = 1; i <= count; ++i) {
    zkplat::FileInfo info;
    const std::string name = base + "." + std::to_string(i);
    times[i - 1] = zkplat::GetFileInfo(name, &info) ? info.modTimeNs : 0;
  }
}

int GetNewestFileIndex(const std::string& base, int count) {
  if (count < 1) return LogErrorRetZero("GetNewestFileIndex with bad rotate count (%d)", count);
  std::vector<int64_t> times(static_cast<size_t>(count), 0);
  GetRotatingFileTimes(base, count, times.data());
  int64_t newest = 0;
  for (int64_t t : times) {
    if (t > newest) newest = t;
  }
  if (newest == 0) return 0;
  // Copies written within one clock tick share a time; the one written last in rotation
  // order ends the first run of equal times.
  int i = 0;
  while (times[static_cast<size_t>(i)] != newest) ++i;
  while (i + 1 < count && times[static_cast<size_t>(i + 1)] == newest) ++i;
  return i + 1;
}

int GetOldestFileIndex(const std::string& base, int count) {
  if (count < 1) return LogErrorRetZero("GetNewestFileIndex with bad rotate count (%d)", count);
  std::vector<int64_t> times(static_cast<size_t>(count), 0);
  GetRotatingFileTimes(base, count, times.data());
  if (count == 1 || times[0] == 0) return 1;
  int64_t oldest = times[0];
  int index = 1;
  for (int i = 2; i <= count; ++i) {
    const int64_t t = times[static_cast<size_t>(i - 1)];
    if (t == 0) return i;
    if (t < oldest) {
      oldest = t;
      index = i;
    } else if (t == oldest && t < times[static_cast<size_t>(i - 2)]) {
      // A tie right after a newer copy: the rotation wrapped here within one clock tick.
      return i;
    }
  }
  return index;
}

bool FileWrite_NoCache(const std::string& path, const void* data, size_t size) {
  // Checked before the file is touched, so a refused write never empties a good copy.
  if (size == 0 || !data) {
    LogError("FileWrite_NoCache %s with size %zu", path.c_str(), size);
    return false;
  }
  const int fd = zkplat::OpenWrite(path);
  if (fd < 0) {
    LogSystemError(0, "FileWrite_NoCache: can not create file %s", path.c_str());
    return false;
  }
  const size_t written = zkplat::WriteAll(fd, data, size);
  if (written != size) {
    const int code = ErrorOrIo();
    CloseKeepingError(fd);
    if (written == 0) {
      LogSystemError(code, "FileWrite_NoCache: can not WriteFile to file %s", path.c_str());
    } else {
      LogSystemError(code, "FileWrite_NoCache: wrote %zu instead of %zu to file %s", written, size,
                     path.c_str());
    }
    return false;
  }
  if (!zkplat::SyncData(fd)) {
    const int code = ErrorOrIo();
    CloseKeepingError(fd);
    LogSystemError(code, "FileWrite_NoCache: can not flush file %s", path.c_str());
    return false;
  }
  if (!zkplat::CloseFile(fd)) {
    LogSystemError(0, "FileWrite_NoCache: can not close file %s", path.c_str());
    return false;
  }
  return true;
}

namespace {

// The steps of FileWriteAtomicChecked and FileCopy_NoCache: fill writes the content into a new
// temporary file beside path (false, with the system error set, when it could not); *createFailed
// tells the log which step failed. what names the caller in the log.
bool WriteAtomic(const char* what, const std::string& path, const std::function<bool(int)>& fill,
                 const std::function<bool(const std::string&)>& check, int* errorCode,
                 bool* createFailed, std::string* tempPath) {
  static std::atomic<unsigned> s_counter{0};
  *errorCode = 0;
  *createFailed = false;
  std::string& temp = *tempPath;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp" + std::to_string(zkplat::CurrentProcessId()) + "-" +
           std::to_string(s_counter.fetch_add(1));
    fd = zkplat::OpenWriteNew(temp);
    if (fd < 0 && zkplat::ClassOfError(zkplat::LastError()) != zkplat::ErrorClass::kAlreadyExists)
      break;
  }
  if (fd < 0) {
    *errorCode = zkplat::LastError();
    *createFailed = true;
    return false;
  }
  bool ok = fill(fd) && zkplat::SyncData(fd);
  if (!ok)
    CloseKeepingError(fd);
  else
    ok = zkplat::CloseFile(fd);
  if (!ok) *errorCode = ErrorOrIo();
  // The check reads what the disk holds, not what was meant to be written.
  if (ok && check && !check(temp)) ok = false;
  if (ok && !zkplat::RenamePath(temp, path)) {
    *errorCode = ErrorOrIo();
    ok = false;
  }
  if (!ok) {
    zkplat::RemoveFile(temp);
    return false;
  }
  if (!zkplat::SyncDirectory(ParentFolder(path))) {
    LogWarning("%s: folder of %s not synced", what, path.c_str());
  }
  return true;
}

bool WriteAtomicData(const std::string& path, const void* data, size_t size,
                     const std::function<bool(const std::string&)>& check, int* errorCode,
                     bool* createFailed, std::string* tempPath) {
  if (size > 0 && !data) {
    *errorCode = 0;
    *createFailed = false;
    return false;
  }
  const auto fill = [&](int fd) { return zkplat::WriteAll(fd, data, size) == size; };
  return WriteAtomic("FileWriteAtomic", path, fill, check, errorCode, createFailed, tempPath);
}

}  // namespace

bool FileCopy_NoCache(const std::string& source, const std::string& target, int* errorCode) {
  const int in = zkplat::OpenRead(source);
  if (in < 0) {
    if (errorCode != nullptr) *errorCode = ErrorOrIo();
    return false;
  }
  bool empty = false;
  // The copy is written beside the target and takes its name only when it is whole, so a copy
  // that fails leaves no file under that name, and a file that was there stays as it was.
  const auto fill = [&](int out) {
    std::vector<char> block(65536);
    bool copied = false;
    for (;;) {
      const int64_t n = zkplat::ReadSome(in, block.data(), block.size());
      if (n == 0) break;
      // A copy cut short by a read error is no copy.
      if (n < 0) return false;
      if (zkplat::WriteAll(out, block.data(), static_cast<size_t>(n)) != static_cast<size_t>(n))
        return false;
      copied = true;
    }
    empty = !copied;
    return copied;
  };
  int code = 0;
  bool createFailed = false;
  std::string temp;
  const bool ok =
      WriteAtomic("FileCopy_NoCache", target, fill, nullptr, &code, &createFailed, &temp);
  CloseKeepingError(in);
  if (errorCode != nullptr) *errorCode = ok || empty ? 0 : code;
  return ok;
}

bool FileWriteAtomic(const std::string& path, const void* data, size_t size) {
  int code = 0;
  bool createFailed = false;
  std::string temp;
  if (WriteAtomicData(path, data, size, nullptr, &code, &createFailed, &temp)) return true;
  if (createFailed)
    LogSystemError(code, "FileWriteAtomic: can not create file %s", temp.c_str());
  else
    LogSystemError(code, "FileWriteAtomic: can not write file %s", path.c_str());
  return false;
}

bool FileWriteAtomicChecked(const std::string& path, const void* data, size_t size,
                            const std::function<bool(const std::string& tempPath)>& check,
                            int* errorCode) {
  int code = 0;
  bool createFailed = false;
  std::string temp;
  const bool ok = WriteAtomicData(path, data, size, check, &code, &createFailed, &temp);
  if (errorCode != nullptr) *errorCode = ok ? 0 : code;
  return ok;
}

void NormalizePathSeparators(std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (IsSeparator(c)) {
      // From index 1 on a doubled separator is one; a leading double one names a share.
      if (out.size() >= 2 && out.back() == kSep) continue;
      out += kSep;
    } else {
      out += c;
    }
  }
  path.swap(out);
}

bool SplitPath(const std::string& path, std::string* folder, std::string* fileName) {
  std::string p = path;
  NormalizePathSeparators(p);
  const size_t pos = p.find_last_of(kSep);
  if (pos == std::string::npos) {
    if (folder) folder->clear();
    if (fileName) *fileName = p;
    return false;
  }
  if (folder) *folder = p.substr(0, pos);
  if (fileName) *fileName = p.substr(pos + 1);
  return true;
}

std::string ResolveRelativeDirectory(const std::string& baseFolder,
                                     const std::string& relativeFolder) {
  std::string rel = relativeFolder;
  NormalizePathSeparators(rel);
  std::string base = baseFolder.empty() ? GetCurrentDir() : baseFolder;
  // A relative folder that is already absolute does not depend on the base.
  if (!rel.empty() && rel[0] == kSep) base = rel, rel.clear();
  NormalizePathSeparators(base);

  const bool absolute = !base.empty() && base[0] == kSep;
  std::vector<std::string> parts;
  auto split = [](const std::string& text, std::vector<std::string>* out) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(kSep, start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out->push_back(text.substr(start, end - start));
      start = end + 1;
    }
  };
  split(base, &parts);
  std::vector<std::string> relParts;
  split(rel, &relParts);
  for (const std::string& part : relParts) {
    if (part == ".") continue;
    if (part == "..") {
      if (parts.empty()) {
        LogError("Bad relative directory request !!!");
        continue;
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? std::string(1, kSep) : std::string();
  for (const std::string& part : parts) out += part + kSep;
  return out;
}

std::string ResolveRelativePath(const std::string& baseFile, const std::string& relativeFile) {
  std::string baseFolder, relFolder, relName;
  SplitPath(baseFile, &baseFolder, nullptr);
  SplitPath(relativeFile, &relFolder, &relName);
  if (!relativeFile.empty() && IsSeparator(relativeFile[0]) && relFolder.empty()) {
    relFolder = std::string(1, kSep);
  }
  if (baseFolder.empty() && !baseFile.empty() && IsSeparator(baseFile[0])) {
    baseFolder = std::string(1, kSep);
  }
  return ResolveRelativeDirectory(baseFolder, relFolder) + relName;
}

bool IsNetworkPath(const std::string& path) {
  if (path.size() < 2) return false;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\?\" and "\\.\" open the local name space; "\\?\UNC\" is the long form of a share.
    const bool device =
        path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3]);
    if (!device) return true;
    if (path[2] == '.') return false;
    return path.size() >= 8 && (path[4] == 'U' || path[4] == 'u') &&
           (path[5] == 'N' || path[5] == 'n') && (path[6] == 'C' || path[6] == 'c') &&
           IsSeparator(path[7]);
  }
  return zkplat::IsOnRemoteVolume(path);
}

ETextEncoding DetectTextEncoding(const unsigned char* bytes, size_t size, size_t* markBytes) {
  if (size == 0 || bytes == nullptr) return eTEXT_ANSI_PLAIN;
  auto starts = [&](std::initializer_list<unsigned char> mark) {
    if (size < mark.size()) return false;
    size_t i = 0;
    for (unsigned char b : mark) {
      if (bytes[i++] != b) return false;
    }
    return true;
  };
  auto marked = [&](ETextEncoding code, size_t length) {
    if (markBytes) *markBytes = length;
    return code;
  };
  const bool utf8Mark = starts({0xEF, 0xBB, 0xBF});
  if (size % 2 == 1) return utf8Mark ? marked(eTEXT_UTF8_BOM, 3) : eTEXT_ANSI_PLAIN;
  if (size % 4 == 0) {
    if (starts({0x00, 0x00, 0xFE, 0xFF})) return marked(eTEXT_UTF32BE, 4);
    if (starts({0xFF, 0xFE, 0x00, 0x00})) return marked(eTEXT_UTF32LE, 4);
  }
  if (starts({0xFE, 0xFF})) return marked(eTEXT_UTF16BE_BOM, 2);
  if (starts({0xFF, 0xFE})) return marked(eTEXT_UTF16LE_BOM, 2);
  if (utf8Mark) return marked(eTEXT_UTF8_BOM, 3);

  const unsigned char* firstZero = static_cast<const unsigned char*>(std::memchr(bytes, 0, size));
  if (firstZero == nullptr) return eTEXT_ANSI;
  const size_t zeroAt = static_cast<size_t>(firstZero - bytes);
  if (size % 4 == 0) {
    // Two zero bytes in a row are the high bytes of a UTF-32 unit (or three of them, for
    // text below U+0100); where the run starts tells the byte order.
    size_t pairAt = size, tripleAt = size;
    for (size_t i = zeroAt; i + 1 < size; ++i) {
      if (bytes[i] != 0 || bytes[i + 1] != 0) continue;
      if (pairAt == size) pairAt = i;
      if (i + 2 < size && bytes[i + 2] == 0) {
        tripleAt = i;
        break;
      }
    }
    if (pairAt != size) {
      const size_t runAt = tripleAt != size ? tripleAt : pairAt;
      return runAt % 4 == 0 ? eTEXT_UTF32BE : eTEXT_UTF32LE;
    }
  }
  // Single zero bytes are the high bytes of UTF-16 units. A text without a mark gets the
  // codes without one, whatever its length, so that no caller skips a mark it does not have.
  return zeroAt % 2 == 0 ? eTEXT_UTF16BE : eTEXT_UTF16LE;
}

int ReadWholeFile(const std::string& path, CBufferBase<unsigned char>& buffer) {
  constexpr size_t kChunk = 65536;
  constexpr int64_t kLargest = INT32_MAX;
  const int fd = zkplat::OpenRead(path);
  if (fd < 0) {
    LogSystemError(0, "Can not open %s for read", path.c_str());
    return -1;
  }
  // A file already too large is refused before a byte of it is read.
  zkplat::FileInfo info;
  if (zkplat::GetFileInfo(path, &info) && info.size > kLargest) {
    zkplat::CloseFile(fd);
    LogError("File %s to huge", path.c_str());
    return -1;
  }
  std::vector<unsigned char> data;
  std::vector<unsigned char> chunk(kChunk);
  for (;;) {
    // Only a read that gives nothing ends the file: a pipe or a growing file may give less
    // than was asked for before its end.
    const int64_t n = zkplat::ReadSome(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      CloseKeepingError(fd);
      LogSystemError(0, "Can not read %s", path.c_str());
      return -1;
    }
    if (static_cast<int64_t>(data.size()) + n > kLargest) {
      zkplat::CloseFile(fd);
      LogError("File %s to huge", path.c_str());
      return -1;
    }
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  zkplat::CloseFile(fd);
  const auto total = static_cast<uint32_t>(data.size());
  if (!buffer.SetCount(total)) return 0;
  if (total != 0) std::memcpy(buffer.GetData(), data.data(), total);
  return static_cast<int>(total);
}

bool CopyFileStream(const std::string& source, const std::string& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in.is_open()) return false;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  std::vector<char> block(65536);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    out.write(block.data(), n);
    if (!out) return false;
  }
  out.flush();
  return static_cast<bool>(out) && !in.bad();
}

bool CopyDirectoryTree(const std::string& source, const std::string& target) {
  if (source.empty() || target.empty()) return false;
  zkplat::MakeDirectory(target);
  std::vector<zkplat::DirEntry> entries;
  if (!zkplat::ListDirectory(source, &entries)) return true;
  for (const zkplat::DirEntry& e : entries) {
    const std::string from = source + kSep + e.name;
    const std::string to = target + kSep + e.name;
    // The tree copy goes on past an entry that cannot be copied; only empty paths fail it.
    if (e.isDirectory) {
      CopyDirectoryTree(from, to);
    } else {
      (void)CopyFileStream(from, to);
    }
  }
  return true;
}

bool DeleteDirectory(const std::string& path, bool recursive) {
  if (path.empty()) return false;
  if (recursive) {
    std::vector<zkplat::DirEntry> entries;
    if (zkplat::ListDirectory(path, &entries)) {
      for (const zkplat::DirEntry& e : entries) {
        const std::string name = path + kSep + e.name;
        if (e.isDirectory) {
          DeleteDirectory(name, true);
        } else if (!zkplat::RemoveFile(name)) {
          LogSystemError(zkplat::LastError(), "Failed to delete %s", name.c_str());
        }
      }
    }
  }
  return zkplat::RemoveEmptyDirectory(path);
}
