#include "carrover/CarroverText.h"

namespace carrover {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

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
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool CompareNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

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
  return p == pattern.size();
}

std::string ToSeparators(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '\\') c = kSep;
  }
  return out;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == kSep) return folder + name;
  return folder + kSep + name;
}

std::string WithTrailingSep(const std::string& path) {
  if (!path.empty() && path.back() == kSep) return path;
  return path + kSep;
}

std::string WithoutTrailingSep(const std::string& path) {
  std::string out = path;
  while (out.size() > 1 && out.back() == kSep) out.pop_back();
  return out;
}

std::string ParentOf(const std::string& path) {
  const std::string p = WithoutTrailingSep(path);
  const size_t pos = p.find_last_of(kSep);
  if (pos == std::string::npos) return ".";
  if (pos == 0) return std::string(1, kSep);
  return p.substr(0, pos);
}

std::string NameOf(const std::string& path) {
  const std::string p = WithoutTrailingSep(path);
  const size_t pos = p.find_last_of(kSep);
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == kSep; }

}  // namespace carrover
