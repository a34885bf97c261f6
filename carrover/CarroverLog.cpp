#include "carrover/CarroverLog.h"

#include "carrover/CarroverText.h"

namespace carrover {

bool CCarroverLog::Open(const std::string& folder) {
  m_path = JoinPath(ToSeparators(folder), kFileName);
  // Never through a link: the log is emptied, and a planted link would empty another file.
  if (m_file.Open(m_path, os::COsFile::EOpen::kLog) == os::EError::kNone) {
    const std::string start = os::LogFileStart();
    if (!start.empty()) (void)m_file.Write(start.data(), start.size());
    return true;
  }
  os::WriteStdErr("Carrover: can not open the log file " + m_path);
  return false;
}

void CCarroverLog::Line(const std::string& text) {
  if (!m_file.IsOpen()) return;
  const std::string line = os::LogLineBytes(text);
  // A line that cannot be written has nowhere else to go: the log is where failures are told.
  (void)m_file.Write(line.data(), line.size());
}

}  // namespace carrover
