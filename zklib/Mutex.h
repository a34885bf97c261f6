// An unnamed, process-local mutex with logged result codes. Like the Windows mutex it stands
// in for, the owning thread may lock it again; each Lock needs its own Unlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class CCondition;

class CMutex {
 public:
  // Result codes of Lock, LockTimeout, TryLock and Unlock.
  static constexpr int kOk = 0;
  static constexpr int kTimeout = 3;
  static constexpr int kError = 5;

  CMutex();
  ~CMutex();
  CMutex(const CMutex&) = delete;
  CMutex& operator=(const CMutex&) = delete;

  // Waits without limit: 0, or 5 on failure.
  int Lock();
  // Waits at most ms milliseconds (monotonic clock): 0, 3 on a time-out, 5 on failure.
  int LockTimeout(uint32_t ms);
  // Does not wait: 0, or 3 when another thread holds the mutex.
  int TryLock();
  // Releases one level: 0, or 5 (logged) when the calling thread does not hold the mutex.
  int Unlock();

  // True when the calling thread holds the mutex (diagnostics and assertions).
  bool IsHeldByCurrentThread() const;

 private:
  friend class CCondition;
  // A condition wait gives up every level the caller holds and restores them afterwards, so a
  // waiter that holds the mutex re-entrantly cannot shut out its own signaller.
  uint32_t ReleaseAllForWait();
  void ReacquireAfterWait(uint32_t depth);

  mutable std::mutex m_state;
  std::condition_variable m_released;
  std::thread::id m_owner;
  uint32_t m_depth = 0;
};

// Scope guard: Lock in the constructor, Unlock in the destructor.
class CMutexLock {
 public:
  explicit CMutexLock(CMutex& mutex) : m_mutex(mutex) { m_result = m_mutex.Lock(); }
  ~CMutexLock() {
    if (m_result == CMutex::kOk) m_mutex.Unlock();
  }
  CMutexLock(const CMutexLock&) = delete;
  CMutexLock& operator=(const CMutexLock&) = delete;
  bool IsLocked() const { return m_result == CMutex::kOk; }

 private:
  CMutex& m_mutex;
  int m_result;
};
