// The poll() wait shared by the POSIX platform files.
#pragma once

struct pollfd;

namespace zkplat {

// poll() that a signal does not cut short: an interrupted wait goes on with the time that is
// left, so the time-out (negative: none) holds. Returns what poll() returns.
int PollRetry(pollfd* fds, unsigned count, int timeoutMs);

}  // namespace zkplat
