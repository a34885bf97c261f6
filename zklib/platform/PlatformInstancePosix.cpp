// The single-instance lock is a lock file here (PlatformProcess.h), not named objects.
#include "zklib/platform/PlatformInstance.h"

#include <cerrno>

namespace zkplat::inst {

bool UsesNamedInstanceObjects() { return false; }

int CreateInstanceMutex(const std::string&, bool* alreadyExists) {
  if (alreadyExists) *alreadyExists = false;
  errno = ENOSYS;
  return -1;
}

int PublishInstancePid(const std::string&, const std::string&, int, int) {
  errno = ENOSYS;
  return -1;
}

int ReadInstancePid(const std::string&, const std::string&, int) { return 0; }

void CloseInstanceObject(int) {}

}  // namespace zkplat::inst
