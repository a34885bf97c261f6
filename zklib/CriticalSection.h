// A re-entrant lock, the counterpart of a Windows critical section, and its scope guard.
#pragma once

#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

class CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
#if defined(__SANITIZE_THREAD__)
  // libstdc++ never destroys a statically initialised recursive mutex, so ThreadSanitizer
  // would take a later lock at the same address for this one and report false cycles.
  ~CCriticalSection() { __tsan_mutex_destroy(&m_lock, 0); }
#endif
  void Enter() { m_lock.lock(); }
  bool TryEnter() { return m_lock.try_lock(); }
  void Leave() { m_lock.unlock(); }
  // BasicLockable, so std::lock_guard and std::unique_lock work too.
  void lock() { m_lock.lock(); }
  bool try_lock() { return m_lock.try_lock(); }
  void unlock() { m_lock.unlock(); }

 private:
  std::recursive_mutex m_lock;
};

class CCritSecLock {
 public:
  explicit CCritSecLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
  ~CCritSecLock() { m_cs.Leave(); }
  CCritSecLock(const CCritSecLock&) = delete;
  CCritSecLock& operator=(const CCritSecLock&) = delete;

 private:
  CCriticalSection& m_cs;
};
