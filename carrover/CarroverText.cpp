/*
 * Text and path helpers: trimming of spaces and tabs, case-insensitive comparison and wildcard
 * matching that fold ASCII letters only, and path joins and splits. The path functions look only
 * at kSep, so callers convert with ToSeparators first; only RootLength and IsAbsolute also accept
 * the other separator, on Windows. RootLength marks how far WithoutTrailingSep and ParentOf may
 * cut, which keeps a root such as "/" or "C:\" whole. The Windows path rules are chosen at compile
 * time on kWindowsPaths.
 */
#include "carrover/CarroverText.h"

#include <algorithm>

namespace carrover {

namespace {

// Only space and tab count as blank; other whitespace such as CR is kept.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only the Windows forms of the path rules below use these two.
[[maybe_unused]] bool IsSep(char c) { return c == kSep || c == os::kOtherSep; }

[[maybe_unused]] bool IsDriveLetter(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Bytes of 0x80 and above pass unchanged, so non-ASCII UTF-8 letters never match across case.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string TrimLeft(const std::string& text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  return text.substr(start);
}

std::string TrimRight(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return text.substr(0, end);
}

std::string Trim(const std::string& text) { return TrimRight(TrimLeft(text)); }

bool StartsWith(const std::string& text, const std::string& prefix) {
  // Text shorter than the prefix compares unequal. An empty prefix matches any text.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool CompareNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Example: "a.log" against "*.LOG" stores the "*" at p 0, fails "." against "a", backtracks to n
// 1, then matches ".log" case-insensitively and returns true. "?" takes one byte, which can be
// part of a multi-byte character. An empty pattern matches only an empty name.
bool MatchPattern(const std::string& name, const std::string& pattern) {
  // Greedy match with one backtrack point: the last "*" seen and where its run ended.
  size_t n = 0, p = 0;
  size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // After the name ends, only trailing "*" may remain in the pattern; "a*" matches "a", but "a?"
  // does not.
  return p == pattern.size();
}

std::string ToSeparators(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == os::kOtherSep) c = kSep;
  }
  return out;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  // An empty folder leaves the name relative, as given.
  if (folder.empty()) return name;
  if (folder.back() == kSep) return folder + name;
  return folder + kSep + name;
}

std::string WithTrailingSep(const std::string& path) {
  // An empty path becomes a lone separator, which is the root on POSIX.
  if (!path.empty() && path.back() == kSep) return path;
  return path + kSep;
}

std::string WithoutTrailingSep(const std::string& path) {
  std::string out = path;
  // At least one character is always kept, so "///" becomes "/". Likewise "/a//" becomes "/a", and
  // on Windows "C:\" keeps its 3-character root.
  const size_t root = std::max<size_t>(RootLength(path), 1);
  while (out.size() > root && out.back() == kSep) out.pop_back();
  return out;
}

std::string ParentOf(const std::string& path) {
  const std::string p = WithoutTrailingSep(path);
  const size_t root = RootLength(p);
  const size_t pos = p.find_last_of(kSep);
  // Examples: "/a" gives "/", "a" gives ".", "/a/b/" gives "/a", and on Windows "C:\a" gives
  // "C:\".
  if (pos == std::string::npos || pos + 1 <= root) return root > 0 ? p.substr(0, root) : ".";
  return p.substr(0, pos);
}

std::string NameOf(const std::string& path) {
  const std::string p = WithoutTrailingSep(path);
  const size_t pos = p.find_last_of(kSep);
  // The name after the last separator. A root alone such as "/" gives an empty name.
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

size_t RootLength(const std::string& path) {
  if constexpr (!os::kWindowsPaths) {
    return !path.empty() && path[0] == kSep ? 1 : 0;
  } else {
    // "C:x" has a 2-character root and stays drive-relative, while "C:\x" has a root of 3.
    if (IsDriveLetter(path)) return path.size() > 2 && IsSep(path[2]) ? 3 : 2;
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
      // \\server\share\ (also \\?\C:\ and \\.\device\): two names after the separators.
      size_t pos = 2;
      // Example: "\\srv\sh\x" skips "srv\" and "sh\", giving a root of 9.
      for (int names = 0; names < 2; ++names) {
        while (pos < path.size() && !IsSep(path[pos])) ++pos;
        if (pos < path.size()) ++pos;
      }
      return pos;
    }
    // A single leading separator gives a root of 1 without making the path absolute; IsAbsolute
    // rejects it.
    return !path.empty() && IsSep(path[0]) ? 1 : 0;
  }
}

bool IsAbsolute(const std::string& path) {
  if constexpr (!os::kWindowsPaths) {
    return !path.empty() && path[0] == kSep;
  } else {
    if (IsDriveLetter(path)) return path.size() > 2 && IsSep(path[2]);
    // A UNC path needs a server and a share name.
    if (path.size() < 2 || !IsSep(path[0]) || !IsSep(path[1])) return false;
    size_t server = 2;
    while (server < path.size() && !IsSep(path[server])) ++server;
    // The server name must be non-empty, and one separator must follow it before a share name
    // begins. So "\\srv\sh" is absolute, while "\\srv\" and "\\\x" are not.
    return server > 2 && server + 1 < path.size() && !IsSep(path[server + 1]);
  }
}

}  // namespace carrover
