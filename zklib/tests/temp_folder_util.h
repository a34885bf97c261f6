// A temp folder of one test alone, so that test binaries may run side by side.
#pragma once

#include <filesystem>
#include <string>

class CTestFolder {
 public:
  // An empty folder under the system temp folder, named from the prefix, the process id and a
  // count of the folders this process made.
  explicit CTestFolder(const std::string& prefix);
  // Removes the folder with everything in it.
  ~CTestFolder();
  CTestFolder(const CTestFolder&) = delete;
  CTestFolder& operator=(const CTestFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};
