// File, folder and path helpers, and the rotating numbered copies ("<base>.1" .. "<base>.n")
// that keep each board's configuration safe on disk: the newest copy is loaded, the oldest
// overwritten. Paths are narrow strings; a separator is '/' or '\' where a path is taken
// apart, and zkplat::kPathSeparator where one is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "zklib/BufferBase.h"

// The path names an existing file or folder.
bool FileExists(const std::string& path);
bool PathExists(const std::string& path);
// The same for a wide path (looked up as UTF-8 where paths are bytes).
bool FileExistsWide(const std::wstring& path);

bool FileDelete(const std::string& path);

// Moves source to target, replacing an existing target in one step; when the move fails
// the target is left as it was.
bool FileRenameReplace(const std::string& source, const std::string& target);

// Creates every folder along path (an existing one is fine). When namesFile is false the
// whole path is a folder and the result is whether it exists afterwards; when true the last
// component is a file name and the result is whether its folder exists (true when the path
// has no separator).
bool CreateDirectoryTree(const std::string& path, bool namesFile);

// Common application-data folder: $ZORVIK_COMMON_APPDATA, else "/var/lib". Not created.
std::string GetCommonAppDataPath();
// Per-user application-data folder: $ZORVIK_USER_APPDATA, else $XDG_CONFIG_HOME, else
// $HOME/.config; empty when none is known. Not created.
std::string GetUserAppDataPath();
// Current working folder; empty on failure.
std::string GetCurrentDir();
// Folder for temporary files ($TMPDIR, else "/tmp"), ending with the separator.
std::string GetTempDir();
// Full path of the running program; empty on failure.
std::string GetModulePath();

FILE* FileOpen(const std::string& path, const char* mode);
// Modification time in Unix seconds; 0 when the file does not exist.
int64_t GetFileModTime(const std::string& path);

// Rotation bookkeeping for count numbered copies of base. times[i-1] receives the
// modification time of "<base>.<i>" in nanoseconds since 1970, 0 when it does not exist.
// A lone "<base>" without "<base>.1" is first renamed to "<base>.1" (and "<base>.old"
// removed). count < 1 logs and leaves times untouched.
void GetRotatingFileTimes(const std::string& base, int count, int64_t* times);
// Index 1..count of the copy to load (the newest; on a tie the last of the first unbroken
// run of the newest time); 0 when none exists or count < 1.
int GetNewestFileIndex(const std::string& base, int count);
// Index 1..count of the copy to overwrite (the first missing one, else the oldest); 0 when
// count < 1.
int GetOldestFileIndex(const std::string& base, int count);

// Writes exactly size bytes to path (created or truncated) and puts them on the disk
// (fdatasync) before returning. size 0 is refused (false).
[[nodiscard]] bool FileWrite_NoCache(const std::string& path, const void* data, size_t size);
// Copies source to target (created or replaced) and puts the copy on the disk. An empty or
// unreadable source gives false. The copy takes the target's name only once it is whole: one
// that fails leaves no file under that name and an existing target untouched. On failure
// *errorCode (when given) holds the system error, or 0 when the source was empty.
bool FileCopy_NoCache(const std::string& source, const std::string& target,
                      int* errorCode = nullptr);

// Replaces path with data without ever leaving a partial file behind: writes a temporary
// file in the same folder, syncs it, renames it over path and syncs the folder. size 0
// writes an empty file. On failure the old file is untouched and the temporary removed.
[[nodiscard]] bool FileWriteAtomic(const std::string& path, const void* data, size_t size);
// The same, silent, for callers that report failures themselves: check (when set) reads the
// synced temporary file before it replaces path, and false from it keeps the old file. On
// failure *errorCode holds the system error, or 0 when the check refused the file.
[[nodiscard]] bool FileWriteAtomicChecked(const std::string& path, const void* data, size_t size,
                            const std::function<bool(const std::string& tempPath)>& check,
                            int* errorCode);

// Every '/' and '\' becomes zkplat::kPathSeparator; then every doubled separator from index
// 1 on becomes one, so a leading double separator stays.
void NormalizePathSeparators(std::string& path);
// Normalises the separators and splits at the last one: folder (without the separator) and
// file name. False (outputs cleared) when the path has no separator.
bool SplitPath(const std::string& path, std::string* folder, std::string* fileName);
// Joins a relative folder to a base folder component by component ("." skipped, ".."
// drops the last component, others appended each with a trailing separator). An empty base
// is the current folder. A ".." above the root logs "Bad relative directory request !!!"
// and is ignored.
std::string ResolveRelativeDirectory(const std::string& baseFolder,
                                     const std::string& relativeFolder);
// The folder of relativeFile resolved against the folder of baseFile, then relativeFile's name.
std::string ResolveRelativePath(const std::string& baseFile, const std::string& relativeFile);

// A path whose file lives on another machine: a UNC name (\\server\share, with either
// separator, or \\?\UNC\server\share), or a path on a network volume (a network drive
// letter on Windows; NFS, SMB and the like elsewhere). The device and long-path forms
// (\\.\name, \\?\C:\name) are local.
bool IsNetworkPath(const std::string& path);

// Codes of DetectTextEncoding.
enum ETextEncoding : int {
  eTEXT_ANSI = 0,        // 8-bit text (an even length without a zero byte)
  eTEXT_ANSI_PLAIN = 1,  // 8-bit text (empty, or an odd length without a UTF-8 mark)
  eTEXT_UTF16LE = 2,     // UTF-16 without a mark
  eTEXT_UTF16BE = 3,
  eTEXT_UTF8_BOM = 4,     // EF BB BF
  eTEXT_UTF16LE_BOM = 5,  // FF FE
  eTEXT_UTF16BE_BOM = 6,  // FE FF
  eTEXT_UTF32LE = 7,      // with the mark FF FE 00 00, or told by its zero bytes
  eTEXT_UTF32BE = 8,      // with the mark 00 00 FE FF, or told by its zero bytes
};
// Guesses the encoding of a text from its byte-order mark, else from its length and where
// its zero bytes are. When a mark is found and markBytes is given, *markBytes = its length;
// otherwise *markBytes is left as it is.
ETextEncoding DetectTextEncoding(const unsigned char* bytes, size_t size, size_t* markBytes);

// Reads a whole file into buffer (its count becomes the file's size): the size, or -1 when
// the file cannot be opened or read or is 2 GiB or larger ("Can not open %s for read",
// "Can not read %s", "File %s to huge"); 0 when the buffer cannot take the file (an attached
// buffer too small, or no memory).
int ReadWholeFile(const std::string& path, CBufferBase<unsigned char>& buffer);

// Copies a folder tree (files with CopyFileStream). False when either path is empty.
bool CopyDirectoryTree(const std::string& source, const std::string& target);
// Copies one file with buffered streams; true when both files opened.
[[nodiscard]] bool CopyFileStream(const std::string& source, const std::string& target);
// Removes a folder; recursive removes its content first (failures are logged). False for
// an empty path.
bool DeleteDirectory(const std::string& path, bool recursive);
