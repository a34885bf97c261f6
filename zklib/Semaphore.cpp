/*
 * Counting semaphore built from a mutex and a condition variable: m_count holds the free units,
 * Take and TryWait remove one under m_lock, and Post adds one up to m_maximum and wakes one
 * waiter. A constructor that refuses its parameters leaves m_valid false, so every later call logs
 * and returns the misc error without touching the count.
 */
#include "zklib/Semaphore.h"

#include <chrono>

#include "zklib/Log.h"

CSemaphore::CSemaphore(uint32_t initial, uint32_t maximum)
    : m_count(initial), m_maximum(maximum == 0 ? kMaxCount : maximum) {
  // The maximum is already mapped from 0 to kMaxCount here, so (3, 0) passes while (3, 2) fails
  // because 3 > 2.
  if (m_maximum > kMaxCount || m_count > m_maximum) {
    LogError("CreateSemaphore()");
    m_valid = false;
    m_count = 0;
  }
}

CSemaphore::~CSemaphore() = default;

int CSemaphore::Wait() { return Take(false, 0); }

int CSemaphore::WaitTimeout(uint32_t ms) { return Take(true, ms); }

int CSemaphore::Take(bool limited, uint32_t ms) {
  if (!m_valid) {
    LogError("WaitForSingleObject(semaphore)");
    return eSEMA_MISC_ERROR;
  }
  // The deadline is fixed before taking the lock, so time spent waiting for the mutex counts
  // against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> g(m_lock);
  if (limited) {
    // The predicate is rechecked after spurious wake-ups, and a unit that arrives right at the
    // deadline is still taken.
    if (!m_available.wait_until(g, deadline, [this] { return m_count > 0; })) {
      return eSEMA_TIMEOUT;
    }
  } else {
    m_available.wait(g, [this] { return m_count > 0; });
  }
  --m_count;
  return eSEMA_NO_ERROR;
}

int CSemaphore::TryWait() {
  if (!m_valid) {
    LogError("WaitForSingleObject(semaphore)");
    return eSEMA_MISC_ERROR;
  }
  std::lock_guard<std::mutex> g(m_lock);
  if (m_count == 0) return eSEMA_BUSY;
  --m_count;
  return eSEMA_NO_ERROR;
}

int CSemaphore::Post() {
  if (!m_valid) {
    LogError("ReleaseSemaphore");
    return eSEMA_MISC_ERROR;
  }
  std::lock_guard<std::mutex> g(m_lock);
  // Reaching the maximum is a normal outcome for callers that post freely: not logged.
  if (m_count >= m_maximum) return eSEMA_OVERFLOW;
  ++m_count;
  // Under the lock: a woken waiter may destroy the semaphore as soon as it returns.
  m_available.notify_one();
  return eSEMA_NO_ERROR;
}

uint32_t CSemaphore::GetCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_count;
}
