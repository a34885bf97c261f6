/*
 * Runs poll() again after each EINTR, waiting only the time left until a deadline fixed at the
 * first call.
 */
#include "zklib/platform/PlatformPoll.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace zkplat {

int PollRetry(pollfd* fds, unsigned count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      // Rounding up turns 0.3 ms left into a 1 ms wait rather than 0, so the wait does not end
      // early; a deadline already past gives 0, one last poll that does not block.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      wait = left < 0 ? 0 : static_cast<int>(left);
    }
    const int r = poll(fds, static_cast<nfds_t>(count), wait);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace zkplat
