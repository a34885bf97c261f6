#include "zklib/Condition.h"

#include <chrono>

#include "zklib/Log.h"

CCondition::CCondition(CMutex* mutex) : m_mutex(mutex) {
  if (m_mutex == nullptr) {
    m_ownMutex = std::make_unique<CMutex>();
    m_mutex = m_ownMutex.get();
  }
}

CCondition::~CCondition() {
  std::lock_guard<std::mutex> g(m_lock);
  // A waiter still queued here would wake on freed memory; that is the owner's bug.
  if (!m_waiters.empty()) LogError("CloseHandle(semaphore)");
}

int CCondition::Wait() { return WaitUntil(false, 0); }

int CCondition::WaitTimeout(uint32_t ms) { return WaitUntil(true, ms); }

int CCondition::WaitUntil(bool limited, uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  Waiter self;
  std::list<Waiter*>::iterator slot;
  {
    // Queued before the mutex is released, so a signaller that takes the mutex after us is
    // certain to see this waiter.
    std::lock_guard<std::mutex> g(m_lock);
    slot = m_waiters.insert(m_waiters.end(), &self);
  }
  const uint32_t depth = m_mutex->ReleaseAllForWait();
  if (depth == 0) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!self.signalled) m_waiters.erase(slot);
    LogError("ReleaseMutex()");
    // A signal that already reached this waiter goes on to the next one.
    if (self.signalled && !m_waiters.empty()) {
      Waiter* next = m_waiters.front();
      m_waiters.pop_front();
      next->signalled = true;
      next->wake.notify_one();
    }
    return kError;
  }
  bool signalled;
  {
    std::unique_lock<std::mutex> g(m_lock);
    if (limited) {
      signalled = self.wake.wait_until(g, deadline, [&self] { return self.signalled; });
    } else {
      self.wake.wait(g, [&self] { return self.signalled; });
      signalled = true;
    }
    // A signaller removes the waiter it wakes; a waiter that timed out removes itself.
    if (!signalled) m_waiters.erase(slot);
  }
  m_mutex->ReacquireAfterWait(depth);
  return signalled ? kSignalled : kTimeout;
}

int CCondition::Signal() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_waiters.empty()) return kSignalled;
  Waiter* w = m_waiters.front();
  m_waiters.pop_front();
  w->signalled = true;
  w->wake.notify_one();
  return kSignalled;
}

int CCondition::Broadcast() {
  std::lock_guard<std::mutex> g(m_lock);
  for (Waiter* w : m_waiters) {
    w->signalled = true;
    w->wake.notify_one();
  }
  m_waiters.clear();
  return kSignalled;
}

int CCondition::WaiterCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<int>(m_waiters.size());
}
