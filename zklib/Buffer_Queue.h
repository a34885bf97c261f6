// CBuffer_Queue: a locked first-in-first-out queue of byte messages between threads, kept in
// one ring of bytes. Each message is stored as a 16-bit length (low byte first) followed by its
// bytes; both may wrap around the ring's end. One byte of the ring always stays free, so equal
// read and write positions mean empty. The ring grows on demand up to an optional ceiling.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"

class CCondition;
class CMutex;

class CBuffer_Queue {
 public:
  // Longest message the 16-bit length field can describe.
  static constexpr uint32_t kMaxMessageLength = 0xFFFF;

  // Owns a ring of `initialSize` bytes; `maxAlloc` is the ceiling in bytes (0 = none).
  explicit CBuffer_Queue(uint32_t initialSize, uint32_t maxAlloc = 0);
  // Works in caller storage of `size` bytes, which it never grows nor frees.
  CBuffer_Queue(void* storage, uint32_t size);
  ~CBuffer_Queue();
  CBuffer_Queue(const CBuffer_Queue&) = delete;
  CBuffer_Queue& operator=(const CBuffer_Queue&) = delete;

  // Appends one message. Without room: `grow` enlarges the ring (up to the ceiling), `wait`
  // waits for a popper to free space. False when the message is longer than 65535 bytes, can
  // never fit under the ceiling (or in a ring that may not grow), on AbortPush, or when there
  // is no room and neither growing nor waiting helps.
  bool PushBuffer(const CBufferBase<unsigned char>& message, bool grow, bool wait);
  bool PushBuffer(const void* data, uint32_t length, bool grow, bool wait);

  // Takes the oldest message into `out` (count = message length). False when empty (or, with
  // `wait`, once AbortPop is called), after AbortPop, or when `out` cannot hold the message
  // (the message then stays queued).
  bool PopBuffer(CBufferBase<unsigned char>& out, bool wait);

  // Sets the ceiling. A value below the current ring size shrinks the ring, which is only
  // allowed while the queue is empty. 0 removes the ceiling and leaves the ring alone.
  bool SetMaxAlloc(uint32_t bytes);
  // Grows the ring by `bytes`, keeping the stored messages in order.
  bool IncreaseSize(uint32_t bytes);

  // Makes waiting (and later) pushers, resp. poppers, return false until Clear.
  void AbortPush();
  void AbortPop();

  // Free bytes in the ring.
  uint32_t GetFreeSpace();
  // Free bytes counted against the ceiling; -1 without a ceiling.
  int64_t GetFreeSpaceMax();
  // Drops every message and clears both abort flags.
  void Clear();
  // Messages queued.
  uint32_t GetCount() const { return m_count.load(std::memory_order_acquire); }
  // Ring size and ceiling in bytes.
  uint32_t GetSize();
  uint32_t GetMaxAlloc();

  // Optional conditions (caller-owned, may be null) broadcast after every pop, resp. after a
  // pop that leaves the queue empty; each is broadcast under its own mutex, with the
  // notification lock held so a condition is never used after being unset. Hence: do not call
  // these setters while holding that condition's mutex.
  void SetPopNotification(CCondition* condition);
  void SetEmptyNotification(CCondition* condition);

  // Threads waiting for data, resp. space, right now (diagnostics and tests).
  int WaitingPoppers() const;
  int WaitingPushers() const;

 private:
  uint32_t FreeLocked() const;
  uint32_t Advance(uint32_t pos, uint32_t n) const;
  void WriteRing(uint32_t pos, const unsigned char* src, uint32_t n);
  void ReadRing(uint32_t pos, unsigned char* dst, uint32_t n) const;
  // Null on success, else the text to log once the ring lock is left.
  const char* IncreaseSizeLocked(uint32_t bytes);
  void Notify(CCondition* condition);

  // Ring storage, positions and sizes: guarded by m_ringLock.
  unsigned char* m_ring = nullptr;
  uint32_t m_size = 0;
  bool m_owned = true;
  uint32_t m_read = 0;
  uint32_t m_write = 0;
  uint32_t m_maxAlloc = 0;
  std::atomic<uint32_t> m_count{0};

  std::unique_ptr<CMutex> m_dataMutex;
  std::unique_ptr<CCondition> m_dataCondition;
  std::unique_ptr<CMutex> m_spaceMutex;
  std::unique_ptr<CCondition> m_spaceCondition;
  // Threads inside a wait loop: a push or pop wakes the other side only when someone waits.
  std::atomic<uint32_t> m_pushWaiters{0};
  std::atomic<uint32_t> m_popWaiters{0};
  std::atomic<bool> m_pushAbort{false};
  std::atomic<bool> m_popAbort{false};

  CCriticalSection m_ringLock;
  CCriticalSection m_pushLock;
  CCriticalSection m_popLock;

  CCriticalSection m_notifyLock;
  CCondition* m_popNotification = nullptr;
  CCondition* m_emptyNotification = nullptr;
};
