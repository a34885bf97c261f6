/*
 * Carries files over without leaving a half-written or lost file. A copy is written to a temp
 * file, named kTempPrefix plus the target's name, in the target folder; it is synced, compared
 * byte for byte, then renamed into place. A move renames when it can, and across file systems
 * falls back to such a copy before deleting the source. ResolveName picks a name's spelling on
 * disk when the exact spelling is missing. CCarroverFiles logs failures through m_log and records
 * in m_swept which folders had stray temp files removed, so each folder text is swept once per
 * object.
 */
#include "carrover/CarroverFiles.h"

#include <algorithm>
#include <vector>

#include "carrover/CarroverOS.h"
#include "carrover/CarroverText.h"

namespace carrover {

namespace {

using os::EError;
using os::EKind;

constexpr size_t kChunk = 64 * 1024;

// Reads until the buffer is full or the file ends.
EError ReadFull(os::COsFile& file, char* buffer, size_t size, size_t* got) {
  *got = 0;
  // Read may return fewer bytes than asked, so it is called again until the buffer is full or a
  // read returns zero.
  while (*got < size) {
    size_t n = 0;
    const EError error = file.Read(buffer + *got, size - *got, &n);
    if (error != EError::kNone) return error;
    if (n == 0) break;
    *got += n;
  }
  return EError::kNone;
}

// Byte-for-byte equal regular files. False also when either cannot be read.
bool FilesEqual(const std::string& a, const std::string& b) {
  os::COsFile fa, fb;
  if (fa.Open(a, os::COsFile::EOpen::kRead) != EError::kNone) return false;
  if (fb.Open(b, os::COsFile::EOpen::kRead) != EError::kNone) return false;
  std::vector<char> ba(kChunk), bb(kChunk);
  for (;;) {
    size_t na = 0, nb = 0;
    if (ReadFull(fa, ba.data(), ba.size(), &na) != EError::kNone) return false;
    if (ReadFull(fb, bb.data(), bb.size(), &nb) != EError::kNone) return false;
    // Both buffers are filled as far as possible, so chunk sizes line up unless the file lengths
    // differ; then na != nb ends the comparison.
    if (na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin()))
      return false;
    // Both reads returned zero together, so every byte matched.
    if (na == 0) return true;
  }
}

// Writes source's bytes to a new file temp and syncs it.
EError CopyData(const std::string& source, const std::string& temp) {
  os::COsFile in, out;
  EError error = in.Open(source, os::COsFile::EOpen::kRead);
  if (error != EError::kNone) return error;
  // kCreateNew refuses an existing temp file; CopyToTarget removes any leftover of that name
  // first.
  error = out.Open(temp, os::COsFile::EOpen::kCreateNew);
  if (error != EError::kNone) return error;
  std::vector<char> buffer(kChunk);
  for (;;) {
    size_t got = 0;
    error = in.Read(buffer.data(), buffer.size(), &got);
    if (error != EError::kNone) return error;
    if (got == 0) break;
    error = out.Write(buffer.data(), got);
    if (error != EError::kNone) return error;
  }
  // The data is synced before the rename in CopyToTarget makes the file visible under its real
  // name.
  error = out.Sync();
  if (error != EError::kNone) return error;
  return out.Close();
}

bool IsRegular(const std::string& path) { return os::GetKind(path, false) == EKind::kFile; }

}  // namespace

bool FileExists(const std::string& path) {
  // An empty path counts as missing instead of naming the current folder.
  return !path.empty() && os::GetKind(path, true) != EKind::kMissing;
}

bool SameFile(const std::string& a, const std::string& b) {
  os::SFileId ia, ib;
  return os::GetFileId(a, &ia) == EError::kNone && os::GetFileId(b, &ib) == EError::kNone &&
         ia == ib;
}

bool IsFolder(const std::string& path) {
  return !path.empty() && os::GetKind(path, true) == EKind::kFolder;
}

SResolved ResolveName(const std::string& folder, const std::string& name) {
  SResolved result;
  result.path = JoinPath(folder, name);
  // With false, an exact name that is present, even as a link, is taken as it is; only a missing
  // name starts the search by case.
  if (os::GetKind(result.path, false) != EKind::kMissing) return result;
  std::vector<os::SEntry> entries;
  // An empty folder means the current folder for listing, while the joined path keeps the form
  // given.
  if (os::ListFolder(folder.empty() ? "." : folder, &entries) != EError::kNone) return result;
  std::string found;
  int variants = 0;
  for (const os::SEntry& e : entries) {
    if (CompareNoCase(e.name, name)) {
      found = e.name;
      ++variants;
    }
  }
  if (variants == 1) result.path = JoinPath(folder, found);
  // Example: name "data" with entries "Data" and "DATA" gives two variants, so the result is
  // ambiguous and the path stays folder/data. With no variant, the exact spelling is kept as well.
  result.ambiguous = variants > 1;
  return result;
}

bool MoveFileTo(const std::string& source, const std::string& target) {
  // Separators are trimmed because the callers pass folder paths that may end with one, e.g.
  // values from a .conf.
  if (os::RenameNoReplace(WithoutTrailingSep(source), WithoutTrailingSep(target)) != EError::kNone)
    return false;
  // Write-through: both folders' new names reach the disk before the next step.
  os::SyncFolder(ParentOf(source));
  os::SyncFolder(ParentOf(target));
  return true;
}

void CCarroverFiles::RemoveStrayCopies(const std::string& folder) {
  // insert fails for a folder text already seen, so a second call returns at once.
  if (!m_swept.insert(folder).second) return;
  std::vector<os::SEntry> entries;
  if (os::ListFolder(folder, &entries) != EError::kNone) return;
  for (const os::SEntry& e : entries) {
    if (e.kind == EKind::kFile && StartsWith(e.name, kTempPrefix))
      os::RemoveFile(JoinPath(folder, e.name));
  }
}

bool CCarroverFiles::ListMatchingFiles(const std::string& folder, const std::string& pattern,
                                       std::vector<std::string>* names) {
  std::vector<os::SEntry> entries;
  if (os::ListFolder(folder, &entries) != EError::kNone) return false;
  std::vector<std::string> found;
  for (const os::SEntry& e : entries) {
    // Our own half-made copies are never data to carry over.
    if (e.kind == EKind::kFile && !StartsWith(e.name, kTempPrefix) && MatchPattern(e.name, pattern))
      found.push_back(e.name);
  }
  // Sorted so files are handled in a fixed order. Names are appended to *names, not put in its
  // place.
  std::sort(found.begin(), found.end());
  names->insert(names->end(), found.begin(), found.end());
  return !found.empty();
}

std::vector<std::string> CCarroverFiles::WalkMatches(const std::string& folder,
                                                     const std::string& pattern) {
  std::vector<os::SEntry> entries;
  // A folder that cannot be listed leaves the vector empty, and so does nothing.
  os::ListFolder(folder, &entries);
  std::sort(entries.begin(), entries.end(),
            [](const os::SEntry& a, const os::SEntry& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const os::SEntry& e : entries) {
    if (StartsWith(e.name, kTempPrefix) || !MatchPattern(e.name, pattern)) continue;
    if (e.kind == EKind::kFile) {
      names.push_back(e.name);
    } else {
      m_log.Line("skip " + JoinPath(folder, e.name) + " (not a regular file)");
    }
  }
  return names;
}

bool CCarroverFiles::CopyMatchingFiles(const std::string& folder, const std::string& pattern,
                                       const std::string& target, bool overwrite) {
  return CarryMatchingFiles(folder, pattern, target, false, overwrite);
}

bool CCarroverFiles::MoveMatchingFiles(const std::string& folder, const std::string& pattern,
                                       const std::string& target) {
  return CarryMatchingFiles(folder, pattern, target, true, false);
}

bool CCarroverFiles::CarryMatchingFiles(const std::string& folder, const std::string& pattern,
                                        const std::string& target, bool move, bool overwrite) {
  const std::vector<std::string> names = WalkMatches(folder, pattern);
  // An empty match list counts as failure. A failed file clears ok, but the loop still tries the
  // rest.
  bool ok = !names.empty();
  for (const std::string& name : names) {
    const std::string source = JoinPath(folder, name);
    const SResolved to = ResolveName(target, name);
    if (to.ambiguous) {
      m_log.Line(std::string(move ? "ERROR move " : "ERROR copy ") + source + " => " + to.path);
      ok = false;
    } else if (!(move ? MoveOneFile(source, to.path) : CopyOneFile(source, to.path, overwrite))) {
      ok = false;
    }
  }
  return ok;
}

CCarroverFiles::ECopy CCarroverFiles::CopyToTarget(const std::string& source,
                                                   const std::string& target, bool overwrite) {
  // For example, a link or another spelling of the same file: copying onto itself is refused.
  if (SameFile(source, target)) return ECopy::kSameFile;
  if (os::GetKind(target, false) != EKind::kMissing) {
    // Equal content counts as done, so running again changes nothing.
    if (IsRegular(target) && FilesEqual(source, target)) return ECopy::kDone;
    if (!overwrite) return ECopy::kTargetExists;
    if (!IsRegular(target)) return ECopy::kFailed;  // a folder or link is never replaced
  }
  const std::string folder = ParentOf(target);
  RemoveStrayCopies(folder);
  // The temp file sits in the target folder, so the rename stays on one file system.
  const std::string temp = JoinPath(folder, kTempPrefix + NameOf(target));
  os::RemoveFile(temp);
  // The temp file is compared with the source after the sync, so a short or wrong copy never
  // reaches the target name.
  if (CopyData(source, temp) != EError::kNone || !FilesEqual(source, temp)) {
    os::RemoveFile(temp);
    return ECopy::kFailed;
  }
  const EError error =
      overwrite ? os::RenameReplace(temp, target) : os::RenameNoReplace(temp, target);
  if (error != EError::kNone) {
    os::RemoveFile(temp);
    if (error == EError::kExists) {
      // The target appeared in between: equal content is still a success.
      return FilesEqual(source, target) ? ECopy::kDone : ECopy::kTargetExists;
    }
    return ECopy::kFailed;
  }
  // The folder is synced so the new name reaches the disk.
  os::SyncFolder(folder);
  return ECopy::kDone;
}

bool CCarroverFiles::CopyOneFile(const std::string& source, const std::string& target,
                                 bool overwrite) {
  switch (CopyToTarget(source, target, overwrite)) {
    case ECopy::kDone:
      return true;
    case ECopy::kSameFile:
      m_log.Line("ERROR copy " + source + " => " + target + " (same file)");
      return false;
    case ECopy::kTargetExists:
      m_log.Line("ERROR copy " + source + " => " + target + " (target exists)");
      return false;
    case ECopy::kFailed:
      break;
  }
  m_log.Line("ERROR copy " + source + " => " + target);
  return false;
}

bool CCarroverFiles::MoveOneFile(const std::string& source, const std::string& target) {
  const std::string sourceFolder = ParentOf(source);
  // Temp files left in the target folder go before any copy might write there.
  RemoveStrayCopies(ParentOf(target));
  bool moved = false;
  if (os::GetKind(target, false) != EKind::kMissing) {
    // A target with the source's bytes is an earlier run's move that ended before the source
    // was removed; anything else at the target name stays, and so does the source.
    if (IsRegular(target) && !SameFile(source, target) && FilesEqual(source, target)) {
      moved = os::RemoveFile(source) == EError::kNone;
      if (moved) os::SyncFolder(sourceFolder);
    }
  } else {
    // Renaming without replacing keeps a target that appears after the check above.
    const EError error = os::RenameNoReplace(source, target);
    if (error == EError::kNone) {
      os::SyncFolder(sourceFolder);
      os::SyncFolder(ParentOf(target));
      moved = true;
    } else if (error == EError::kCrossDevice) {
      // Another file system: a whole, synced and compared copy first; the source goes last.
      if (CopyToTarget(source, target, false) == ECopy::kDone) {
        // The source is removed only after a full, synced and compared copy exists at the target.
        moved = os::RemoveFile(source) == EError::kNone;
        if (moved) os::SyncFolder(sourceFolder);
      }
    }
  }
  // Every path that leaves the source in place is logged here, one line per file.
  if (!moved) m_log.Line("ERROR move " + source + " => " + target);
  return moved;
}

}  // namespace carrover
