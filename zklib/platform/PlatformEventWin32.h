// Inside the Win32 platform layer: the system event behind an event descriptor of
// PlatformLocalSocket.h, for waits that watch it together with handles of another kind.
#pragma once

#include "zklib/platform/PlatformWin32.h"

namespace zkplat::lsock {

// The event's handle, owned by the descriptor (valid until EventClose); null for a descriptor
// that is not an event.
HANDLE EventWaitHandle(int fd);

}  // namespace zkplat::lsock
