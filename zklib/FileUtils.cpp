#include "zklib/FileUtils.h"

#include <atomic>
#include <fstream>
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

bool FileCopy_NoCache(const std::string& source, const std::string& target) {
  const int in = zkplat::OpenRead(source);
  if (in < 0) return false;
  const int out = zkplat::OpenWrite(target);
  if (out < 0) {
    CloseKeepingError(in);
    return false;
  }
  std::vector<char> block(65536);
  bool copied = false;
  bool ok = true;
  for (;;) {
    const int64_t n = zkplat::ReadSome(in, block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      // A copy cut short by a read error is no copy.
      ok = false;
      break;
    }
    if (zkplat::WriteAll(out, block.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) {
      ok = false;
      break;
    }
    copied = true;
  }
  if (ok && copied && !zkplat::SyncData(out)) ok = false;
  zkplat::CloseFile(in);
  if (!zkplat::CloseFile(out)) ok = false;
  return ok && copied;
}

namespace {

// The steps of FileWriteAtomicChecked; *createFailed tells the log which step failed.
bool WriteAtomic(const std::string& path, const void* data, size_t size,
                 const std::function<bool(const std::string&)>& check, int* errorCode,
                 bool* createFailed, std::string* tempPath) {
  static std::atomic<unsigned> s_counter{0};
  *errorCode = 0;
  *createFailed = false;
  if (size > 0 && !data) return false;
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
  bool ok = zkplat::WriteAll(fd, data, size) == size && zkplat::SyncData(fd);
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
    LogWarning("FileWriteAtomic: folder of %s not synced", path.c_str());
  }
  return true;
}

}  // namespace

bool FileWriteAtomic(const std::string& path, const void* data, size_t size) {
  int code = 0;
  bool createFailed = false;
  std::string temp;
  if (WriteAtomic(path, data, size, nullptr, &code, &createFailed, &temp)) return true;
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
  const bool ok = WriteAtomic(path, data, size, check, &code, &createFailed, &temp);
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
