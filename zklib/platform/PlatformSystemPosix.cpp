#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zklib/platform/PlatformSystem.h"

namespace zkplat {

void* ProcessHeapAlloc(size_t bytes) { return std::calloc(1, bytes == 0 ? 1 : bytes); }

void ProcessHeapFree(void* block) { std::free(block); }

void* BuildAuthenticatedUsersDescriptor(void* descriptor, size_t descriptorBytes) {
  // Shared memory, locks and the pipe are files here: their mode, set where each is made,
  // decides who may open them. There is no access list to build.
  if (descriptor != nullptr) std::memset(descriptor, 0, descriptorBytes);
  errno = ENOTSUP;
  return nullptr;
}

std::string DescribeSecurityDescriptor(const void* /*descriptor*/) { return std::string(); }

}  // namespace zkplat
