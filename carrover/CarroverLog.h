// "Carrover.log": one line per step (UTF-8 on POSIX, a UTF-16 text file on Windows), written
// at once so that a run that dies half-way still shows how far it came.
#pragma once

#include <string>

#include "carrover/CarroverOS.h"

namespace carrover {

class CCarroverLog {
 public:
  inline static const char* const kFileName = "Carrover.log";

  // Creates or empties the log in folder. A log that cannot be opened (a link in its place, a
  // missing or read-only folder) is reported once on standard error; the run goes on without.
  bool Open(const std::string& folder);
  void Line(const std::string& text);
  const std::string& Path() const { return m_path; }

 private:
  os::COsFile m_file;
  std::string m_path;
};

}  // namespace carrover
