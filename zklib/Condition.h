// A condition variable bound to a CMutex. The caller holds the mutex around Wait and
// WaitTimeout; signallers should hold it too. Signal and Broadcast wake only threads that are
// waiting at that moment (a signal with nobody waiting is not kept), waiters are woken in
// arrival order, and a waiter never returns "signalled" without a signal (no spurious
// wake-ups). Time limits run on the monotonic clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "zklib/Mutex.h"

class CCondition {
 public:
  // Result codes of Wait and WaitTimeout; Signal and Broadcast give 0 or kError.
  static constexpr int kSignalled = 0;
  static constexpr int kTimeout = 2;
  static constexpr int kError = 3;

  // With a null mutex the condition creates and owns one (see GetMutex).
  explicit CCondition(CMutex* mutex = nullptr);
  ~CCondition();
  CCondition(const CCondition&) = delete;
  CCondition& operator=(const CCondition&) = delete;

  // Releases the mutex, waits for a signal and takes the mutex again before returning:
  // 0 signalled, 3 on failure (the caller did not hold the mutex).
  int Wait();
  // As Wait with a limit of ms milliseconds: 0 signalled, 2 time-out, 3 failure. A signal
  // that reaches this waiter before it has withdrawn counts as received (result 0); a signal
  // that finds it withdrawn goes to the next waiter, so no signal is lost either way.
  int WaitTimeout(uint32_t ms);
  // Wakes the longest-waiting thread, if any: 0.
  int Signal();
  // Wakes every thread waiting now: 0.
  int Broadcast();

  CMutex* GetMutex() { return m_mutex; }
  // Threads waiting now (diagnostics; tests use it to know a waiter has arrived).
  int WaiterCount() const;

 private:
  struct Waiter {
    std::condition_variable wake;
    bool signalled = false;
  };
  int WaitUntil(bool limited, uint32_t ms);

  CMutex* m_mutex;
  std::unique_ptr<CMutex> m_ownMutex;
  mutable std::mutex m_lock;  // guards m_waiters and every Waiter::signalled
  std::list<Waiter*> m_waiters;
};
