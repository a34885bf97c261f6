#include "carrover/CarroverConf.h"

#include <vector>

#include "carrover/CarroverOS.h"
#include "carrover/CarroverText.h"

namespace carrover {

namespace {

constexpr const char* kRef = "%%";

void ParseLine(CSettingsMap& map, const std::string& line) {
  // Carriage return and line feed end a line, also where a CR stands alone.
  const std::string text = os::ConfLineText(line.substr(0, line.find_first_of("\r\n")));
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return;
  const std::string key = Trim(text.substr(0, eq));
  map[key] = ToSeparators(SubstituteValue(map, TrimLeft(text.substr(eq + 1))));
}

}  // namespace

std::string SubstituteValue(CSettingsMap& map, const std::string& text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find(kRef, pos);
    if (open == std::string::npos) break;
    const size_t close = text.find(kRef, open + 2);
    if (close == std::string::npos) break;
    out += text.substr(pos, open - pos);
    out += map[text.substr(open + 2, close - open - 2)];
    pos = close + 2;
  }
  out += text.substr(pos);
  return Trim(out);
}

void ParseConfFile(CSettingsMap& map, const std::string& folder, const std::string& fileName,
                   CCarroverLog& log) {
  const std::string path = WithTrailingSep(folder) + fileName;
  os::COsFile file;
  if (file.Open(path, os::COsFile::EOpen::kRead) != os::EError::kNone) return;

  // Lines are collected up to one byte past the longest allowed (in bytes, a UTF-8 character
  // has up to four), so a huge line costs no memory; its length is still counted in full.
  constexpr size_t kKeepBytes = kMaxConfLine * 4 + 1;
  std::string line;
  size_t lineChars = 0;  // UTF-8 characters: every byte but the continuation bytes
  char last = '\0';
  bool cut = false;  // bytes were dropped: the line is too long in any case
  bool hasNul = false;
  int lineNo = 0;
  auto endLine = [&]() {
    ++lineNo;
    if (lineChars > 0 && last == '\r') {
      --lineChars;  // the CR of a CRLF line end
      if (!cut) line.pop_back();
    }
    if (lineChars > kMaxConfLine) {
      log.Line("ERROR " + path + " line " + std::to_string(lineNo) + " too long");
    } else if (hasNul) {
      // A NUL would end the path early at the system call, giving a shorter path.
      log.Line("ERROR " + path + " line " + std::to_string(lineNo) + " holds a NUL");
    } else {
      ParseLine(map, line);
    }
    line.clear();
    lineChars = 0;
    last = '\0';
    cut = false;
    hasNul = false;
  };

  std::vector<char> buffer(4096);
  for (;;) {
    size_t got = 0;
    if (file.Read(buffer.data(), buffer.size(), &got) != os::EError::kNone || got == 0) break;
    for (size_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        endLine();
        continue;
      }
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++lineChars;
      if (c == '\0') hasNul = true;
      if (line.size() < kKeepBytes) {
        line += c;
      } else {
        cut = true;
      }
      last = c;
    }
  }
  if (!line.empty() || lineChars > 0) endLine();
}

}  // namespace carrover
