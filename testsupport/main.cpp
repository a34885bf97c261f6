// The entry point of every test program: GoogleTest's own, except for two things. A test that
// skips is recorded, with its reason, in the folder ZORVIK_SKIPPED_DIR names when it is set, so
// that the test command can name it in its summary; and the end goes through the platform layer
// (zkplat::proc::EndProgram says why).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformProcess.h"

namespace {

// Writes "<suite>.<test>: <reason>" for each skipped test into a file of its own in the folder:
// ctest runs every test in a process of its own, many at once.
class CSkipRecorder : public testing::EmptyTestEventListener {
 public:
  explicit CSkipRecorder(std::filesystem::path folder) : m_folder(std::move(folder)) {}

  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* result = info.result();
    if (result == nullptr || !result->Skipped()) return;
    std::string reason;
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (!part.skipped()) continue;
      if (!reason.empty()) reason += "; ";
      reason += part.message();
    }
    // One line, whatever the message held.
    std::string line;
    for (char c : reason) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
      line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) line = "no reason given";
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    // Named after the test, which ctest runs once: a process id alone is soon used again
    // (under wine at once), and a later test would write over an earlier one's file.
    std::string file;
    for (char c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_';
      file += plain ? c : '_';
    }
    file += "-" + std::to_string(zkplat::CurrentProcessId()) + "-" + std::to_string(++m_count) +
            ".skipped";
    std::ofstream out(m_folder / file, std::ios::binary);
    out << name << ": " << line << "\n";
    out.close();
    if (!out)
      std::fprintf(stderr, "could not record the skip in %s\n", (m_folder / file).string().c_str());
  }

 private:
  std::filesystem::path m_folder;
  int m_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string folder = zkplat::GetEnv("ZORVIK_SKIPPED_DIR");
  if (!folder.empty())
    testing::UnitTest::GetInstance()->listeners().Append(new CSkipRecorder(folder));
  zkplat::proc::EndProgram(RUN_ALL_TESTS());
}
