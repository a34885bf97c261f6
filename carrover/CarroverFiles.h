// File and folder steps of the migration. None of them replaces what a target name holds,
// except the copies asked to overwrite, and those replace in one step; a copy gets its final
// name only when it is whole.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "carrover/CarroverLog.h"

namespace carrover {

// Copies are written under this prefix in their target folder and renamed when whole; a name
// with it is a copy an interrupted run left behind.
inline constexpr const char* kTempPrefix = ".carrover-tmp.";

// True when the path names anything (files and folders; links followed).
bool FileExists(const std::string& path);
bool IsFolder(const std::string& path);
// Both paths name one file or folder (links followed).
bool SameFile(const std::string& a, const std::string& b);

// A name inside a folder looked up as Windows would: the entry of that exact name, else the
// only one equal to it ignoring ASCII case, else the name as spelt (not there yet).
struct SResolved {
  std::string path;        // folder + the name found, or as spelt
  bool ambiguous = false;  // two or more case variants and no exact one
};
SResolved ResolveName(const std::string& folder, const std::string& name);

// Renames a folder (or file) to a target that must not exist; both parents are synced so
// the move survives a power cut. False on any failure; nothing has changed then.
bool MoveFileTo(const std::string& source, const std::string& target);

class CCarroverFiles {
 public:
  explicit CCarroverFiles(CCarroverLog& log) : m_log(log) {}

  // Regular files of folder whose names match pattern, in name order. False when none.
  bool ListMatchingFiles(const std::string& folder, const std::string& pattern,
                         std::vector<std::string>* names);
  // Copies each match into target (same name, found ignoring case there). Without overwrite an
  // existing target is left alone: one with the source's bytes counts as copied, any other is
  // logged. Every failure is logged and the walk goes on; false when any failed or none matched.
  bool CopyMatchingFiles(const std::string& folder, const std::string& pattern,
                         const std::string& target, bool overwrite);
  // Moves each match into target, one file at a time; a failed move keeps its source.
  bool MoveMatchingFiles(const std::string& folder, const std::string& pattern,
                         const std::string& target);

  // One file. Lines: "ERROR copy <source> => <target>" (with " (target exists)" or
  // " (same file)" where that is why) and "ERROR move <source> => <target>".
  bool CopyOneFile(const std::string& source, const std::string& target, bool overwrite);
  bool MoveOneFile(const std::string& source, const std::string& target);

  // Removes the copies an interrupted run left in a target folder (once per folder and run).
  void RemoveStrayCopies(const std::string& folder);

 private:
  bool CarryMatchingFiles(const std::string& folder, const std::string& pattern,
                          const std::string& target, bool move, bool overwrite);
  enum class ECopy { kDone, kSameFile, kTargetExists, kFailed };
  ECopy CopyToTarget(const std::string& source, const std::string& target, bool overwrite);
  // Matches of the walks; folders and links that match are logged and left alone.
  std::vector<std::string> WalkMatches(const std::string& folder, const std::string& pattern);

  CCarroverLog& m_log;
  std::set<std::string> m_swept;  // target folders already cleared of stray copies
};

}  // namespace carrover
