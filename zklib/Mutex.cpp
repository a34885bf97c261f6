/*
 * Implements a re-entrant mutex as a std::mutex guarding an owner thread id and a depth count,
 * with a condition variable that wakes waiters when the depth reaches zero. Lock and LockTimeout
 * either add a level for the current owner or wait for depth zero and claim the mutex at depth 1.
 * Unlock removes one level. CCondition calls ReleaseAllForWait, which returns the saved depth, and
 * later ReacquireAfterWait, which waits until the mutex is free and restores that depth.
 */
#include "zklib/Mutex.h"

#include <chrono>
#include <limits>

#include "zklib/Log.h"

CMutex::CMutex() = default;

CMutex::~CMutex() {
  std::lock_guard<std::mutex> g(m_state);
  if (m_depth != 0) LogError("CMutex destroyed while held");
}

int CMutex::Lock() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_state);
  if (m_depth != 0 && m_owner == me) {
    // The depth is 32-bit, so one more level would wrap it to 0 and free a mutex that is still
    // held; that level is refused instead.
    if (m_depth == std::numeric_limits<uint32_t>::max()) {
      LogError("WaitForSingleObject(mutex)");
      return kError;
    }
    ++m_depth;
    return kOk;
  }
  m_released.wait(g, [this] { return m_depth == 0; });
  m_owner = me;
  m_depth = 1;
  return kOk;
}

int CMutex::LockTimeout(uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_state);
  if (m_depth != 0 && m_owner == me) {
    if (m_depth == std::numeric_limits<uint32_t>::max()) {
      LogError("WaitForSingleObject(mutex)");
      return kError;
    }
    ++m_depth;
    return kOk;
  }
  // wait_until gives the predicate's value at the deadline, so false means the mutex stayed held;
  // with ms 0, from TryLock, it checks once without blocking.
  if (!m_released.wait_until(g, deadline, [this] { return m_depth == 0; })) return kTimeout;
  m_owner = me;
  m_depth = 1;
  return kOk;
}

int CMutex::TryLock() { return LockTimeout(0); }

int CMutex::Unlock() {
  {
    std::lock_guard<std::mutex> g(m_state);
    if (m_depth == 0 || m_owner != std::this_thread::get_id()) {
      LogError("ReleaseMutex()");
      return kError;
    }
    if (--m_depth != 0) return kOk;
    m_owner = std::thread::id();
    // Notified under the state lock: the next owner may destroy this mutex as soon as it
    // holds it, so nothing here may touch the object after the lock is left.
    m_released.notify_one();
  }
  return kOk;
}

bool CMutex::IsHeldByCurrentThread() const {
  std::lock_guard<std::mutex> g(m_state);
  return m_depth != 0 && m_owner == std::this_thread::get_id();
}

uint32_t CMutex::ReleaseAllForWait() {
  uint32_t depth;
  {
    std::lock_guard<std::mutex> g(m_state);
    if (m_depth == 0 || m_owner != std::this_thread::get_id()) return 0;
    depth = m_depth;
    m_depth = 0;
    m_owner = std::thread::id();
    m_released.notify_one();
  }
  return depth;
}

void CMutex::ReacquireAfterWait(uint32_t depth) {
  std::unique_lock<std::mutex> g(m_state);
  m_released.wait(g, [this] { return m_depth == 0; });
  m_owner = std::this_thread::get_id();
  m_depth = depth;
}
