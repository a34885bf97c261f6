// The process heap and the access descriptors of kernel objects, behind names of our own.
#pragma once

#include <cstddef>
#include <string>

namespace zkplat {

// A zero-filled block of the process heap (HeapAlloc; malloc's heap elsewhere); null when
// none is left.
void* ProcessHeapAlloc(size_t bytes);
// Gives back a block of ProcessHeapAlloc; null does nothing.
void ProcessHeapFree(void* block);

// Room for a system security descriptor, filled only by this layer.
inline constexpr size_t kSecurityDescriptorBytes = 64;

// Fills the descriptor so that every authenticated user (S-1-5-11) gets generic read, write,
// execute and all access, and returns its access list, a ProcessHeapAlloc block the caller
// frees after use. Null (nothing left allocated, the reason in LastError()) when a step
// fails, and on systems whose named objects carry no access lists: there a file mode guards
// them.
void* BuildAuthenticatedUsersDescriptor(void* descriptor, size_t descriptorBytes);
// The access list of a descriptor in the system's text form (SDDL "D:(A;;...;;;AU)"), for
// log lines; empty where there are no access lists or the text cannot be made.
std::string DescribeSecurityDescriptor(const void* descriptor);

}  // namespace zkplat
