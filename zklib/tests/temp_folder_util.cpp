/*
 * Gives each test a fresh folder under the system temp folder and removes it, with its contents,
 * when the object is destroyed.
 */
#include "zklib/tests/temp_folder_util.h"

#include <atomic>
#include <system_error>

#include "zklib/platform/Platform.h"

CTestFolder::CTestFolder(const std::string& prefix) {
  static std::atomic<int> counter{0};
  m_path =
      std::filesystem::temp_directory_path() /
      (prefix + "_" + std::to_string(zkplat::CurrentProcessId()) + "_" + std::to_string(++counter));
  std::filesystem::remove_all(m_path);
  std::filesystem::create_directories(m_path);
}

CTestFolder::~CTestFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(m_path, ec);
}
