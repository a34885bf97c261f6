// Text and path helpers. Paths are UTF-8 bytes with "/" as separator; a "\" coming from a
// .conf value or the command line is a separator too, as in the server's settings.
#pragma once

#include <string>

namespace carrover {

inline constexpr char kSep = '/';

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

// Every "\" written as "/".
std::string ToSeparators(const std::string& path);
// folder + "/" + name, with no separator doubled; an empty folder gives name alone.
std::string JoinPath(const std::string& folder, const std::string& name);
// The path with one trailing separator.
std::string WithTrailingSep(const std::string& path);
std::string WithoutTrailingSep(const std::string& path);
// Folder part / last name of a path without a trailing separator.
std::string ParentOf(const std::string& path);
std::string NameOf(const std::string& path);
bool IsAbsolute(const std::string& path);

}  // namespace carrover
