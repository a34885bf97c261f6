// Text and path helpers. Paths are UTF-8 bytes with the system's separator; the other one
// ("\" on POSIX, "/" on Windows) coming from a .conf value or the command line is a separator
// too, as in the server's settings.
#pragma once

#include <string>

#include "carrover/CarroverOS.h"

namespace carrover {

inline constexpr char kSep = os::kSep;

// Blanks and tabs removed at the start / at the end.
std::string TrimLeft(const std::string& text);
std::string TrimRight(const std::string& text);
std::string Trim(const std::string& text);

// True when text begins with prefix, byte for byte.
bool StartsWith(const std::string& text, const std::string& prefix);
// Equal after lower-casing ASCII letters on both sides.
bool CompareNoCase(const std::string& a, const std::string& b);
// Whole-name match of "*" (any run) and "?" (one character), ASCII letters in any case.
bool MatchPattern(const std::string& name, const std::string& pattern);

// Every separator written as kSep.
std::string ToSeparators(const std::string& path);
// folder + kSep + name, with no separator doubled; an empty folder gives name alone.
std::string JoinPath(const std::string& folder, const std::string& name);
// The path with one trailing separator.
std::string WithTrailingSep(const std::string& path);
// The path without trailing separators; a root ("/", "C:\", "\\server\share\") keeps its own.
std::string WithoutTrailingSep(const std::string& path);
// Folder part / last name of a path without a trailing separator; the parent of a name right
// below a root is that root.
std::string ParentOf(const std::string& path);
std::string NameOf(const std::string& path);
// Length of the path's root, separator included: "/" on POSIX; on Windows "C:\", "C:",
// "\\server\share\" or a lone "\". 0 for a path without one.
size_t RootLength(const std::string& path);
// A path that names the same place whatever the current folder and drive: "/..." on POSIX;
// on Windows a drive letter with a separator ("C:\...", "C:/...") or a UNC path
// ("\\server\share\..."). "\a" and "C:a" depend on the current drive or its folder.
bool IsAbsolute(const std::string& path);

}  // namespace carrover
