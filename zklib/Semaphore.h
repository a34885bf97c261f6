// A counting semaphore with result codes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class CSemaphore {
 public:
  enum {
    eSEMA_NO_ERROR = 0,
    eSEMA_BUSY = 2,       // TryWait found the count at zero
    eSEMA_TIMEOUT = 3,    // WaitTimeout ran out
    eSEMA_OVERFLOW = 4,   // Post would pass the maximum
    eSEMA_MISC_ERROR = 5  // anything else; logged
  };
  static constexpr uint32_t kMaxCount = 0x7FFFFFFF;

  // maximum 0 means kMaxCount. An initial count above the maximum, or a maximum above
  // kMaxCount, is refused: the semaphore is then unusable and every call gives 5.
  explicit CSemaphore(uint32_t initial = 0, uint32_t maximum = 0);
  ~CSemaphore();
  CSemaphore(const CSemaphore&) = delete;
  CSemaphore& operator=(const CSemaphore&) = delete;

  int Wait();
  int WaitTimeout(uint32_t ms);  // monotonic clock
  int TryWait();
  int Post();

  bool IsValid() const { return m_valid; }
  uint32_t GetMaximum() const { return m_maximum; }
  uint32_t GetCount() const;  // diagnostics

 private:
  int Take(bool limited, uint32_t ms);

  mutable std::mutex m_lock;
  std::condition_variable m_available;
  uint32_t m_count = 0;
  uint32_t m_maximum = kMaxCount;
  bool m_valid = true;
};
