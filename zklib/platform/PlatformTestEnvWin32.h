// setenv and unsetenv for the test programs of the Windows build, which set the environment
// overrides the way they do on Linux. _putenv_s changes the process environment that the
// platform layer reads, not only the C library's copy.
#pragma once

#include <cstdlib>
#include <filesystem>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  // An empty value would remove the variable; the layer reads empty and unset the same way.
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// The tests pass std::filesystem::path::c_str(), which is wide here.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  return setenv(name, std::filesystem::path(value).string().c_str(), overwrite);
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
