// What the simulated boards' group writes share on every system: the hold tests put on them.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zkplat {

// Whether a test holds the simulated boards (HoldSimBoards).
bool SimBoardsHeld();

// Called by a simulated write that is to take a group, with its output's lock held in guard:
// returns at once without a hold, else once the hold is let go or a close has woken the wait
// (closed set). The wait is the one a close must end, with no time limit: a close that does not
// wake it leaves the write waiting for as long as the hold lasts.
void WaitOutSimBoardHold(std::condition_variable& closing, std::unique_lock<std::mutex>& guard,
                         const bool& closed);

}  // namespace zkplat
