/*
 * Maps the process-heap calls onto HeapAlloc and HeapFree of the process heap, and builds a
 * security descriptor whose access list grants authenticated users generic access. The access list
 * comes from that same heap, and the descriptor only points at it, so the caller must keep the
 * list alive while the descriptor is in use and then free it with ProcessHeapFree. Failures are
 * passed to win::SetSystemError. DescribeSecurityDescriptor renders the access list as SDDL text.
 */
#include "zklib/platform/PlatformSystem.h"
#include "zklib/platform/PlatformWin32.h"

#include <sddl.h>

#include <cerrno>

namespace zkplat {

static_assert(sizeof(SECURITY_DESCRIPTOR) <= kSecurityDescriptorBytes,
              "a security descriptor must fit the caller's room");

void* ProcessHeapAlloc(size_t bytes) {
  // A request for zero bytes asks for one, so a successful call never hands back a zero-sized
  // block.
  return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, bytes == 0 ? 1 : bytes);
}

void ProcessHeapFree(void* block) {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

void* BuildAuthenticatedUsersDescriptor(void* descriptor, size_t descriptorBytes) {
  // The caller's room must hold a full SECURITY_DESCRIPTOR, because InitializeSecurityDescriptor
  // writes into it.
  if (descriptor == nullptr || descriptorBytes < sizeof(SECURITY_DESCRIPTOR)) {
    errno = EINVAL;
    return nullptr;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  if (!::InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION)) {
    win::SetSystemError();
    return nullptr;
  }
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID users = nullptr;
  // One subauthority under the NT authority gives S-1-5-11.
  if (!::AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0,
                                  0, 0, &users)) {
    win::SetSystemError();
    return nullptr;
  }
  // The list header and one access-allowed entry, whose last field is the SID's first word.
  const DWORD aclBytes = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) -
                                            sizeof(DWORD) + ::GetLengthSid(users));
  auto* acl = static_cast<ACL*>(ProcessHeapAlloc(aclBytes));
  bool ok = acl != nullptr;
  // HeapAlloc need not set the last error, so it is set here for the capture below.
  if (!ok) ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  ok = ok && ::InitializeAcl(acl, aclBytes, ACL_REVISION);
  ok = ok &&
       ::AddAccessAllowedAce(acl, ACL_REVISION,
                             GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL, users);
  // TRUE marks the list as present and FALSE as not defaulted.
  ok = ok && ::SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE);
  // The error is read before FreeSid, which could overwrite it.
  const DWORD error = ok ? 0 : ::GetLastError();
  ::FreeSid(users);
  if (!ok) {
    ProcessHeapFree(acl);
    win::SetSystemError(error);
    return nullptr;
  }
  return acl;
}

std::string DescribeSecurityDescriptor(const void* descriptor) {
  if (descriptor == nullptr) return std::string();
  LPSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          const_cast<PSECURITY_DESCRIPTOR>(descriptor), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    win::SetSystemError();
    return std::string();
  }
  // The text is copied before LocalFree releases the system's buffer.
  std::string out(text);
  ::LocalFree(text);
  return out;
}

}  // namespace zkplat
