#include "zklib/Buffer_Queue.h"

#include <cstdlib>
#include <cstring>

#include "zklib/Condition.h"
#include "zklib/Log.h"
#include "zklib/Mutex.h"

// Lock order: push lock, then the space mutex, then the ring lock; the pop lock, then the data
// mutex, then the ring lock. The ring lock is never held while taking another lock, and the
// notification lock is taken with no queue lock held but the pop lock.

namespace {
constexpr uint32_t kLengthBytes = 2;

// Counts a thread as waiting for as long as it is inside the wait loop.
class CWaiterCount {
 public:
  explicit CWaiterCount(std::atomic<uint32_t>& count) : m_count(count) { m_count.fetch_add(1); }
  ~CWaiterCount() { m_count.fetch_sub(1); }
  CWaiterCount(const CWaiterCount&) = delete;
  CWaiterCount& operator=(const CWaiterCount&) = delete;

 private:
  std::atomic<uint32_t>& m_count;
};
}  // namespace

CBuffer_Queue::CBuffer_Queue(uint32_t initialSize, uint32_t maxAlloc)
    : m_maxAlloc(maxAlloc),
      m_dataMutex(std::make_unique<CMutex>()),
      m_dataCondition(std::make_unique<CCondition>(m_dataMutex.get())),
      m_spaceMutex(std::make_unique<CMutex>()),
      m_spaceCondition(std::make_unique<CCondition>(m_spaceMutex.get())) {
  if (initialSize != 0) {
    m_ring = static_cast<unsigned char*>(std::malloc(initialSize));
    if (m_ring != nullptr) {
      m_size = initialSize;
    } else {
      LogError("CBuffer_Queue::CBuffer_Queue failed alloc");
    }
  }
}

CBuffer_Queue::CBuffer_Queue(void* storage, uint32_t size)
    : m_ring(static_cast<unsigned char*>(storage)),
      m_size(storage != nullptr ? size : 0),
      m_owned(false),
      m_dataMutex(std::make_unique<CMutex>()),
      m_dataCondition(std::make_unique<CCondition>(m_dataMutex.get())),
      m_spaceMutex(std::make_unique<CMutex>()),
      m_spaceCondition(std::make_unique<CCondition>(m_spaceMutex.get())) {}

CBuffer_Queue::~CBuffer_Queue() {
  if (m_owned) std::free(m_ring);
}

uint32_t CBuffer_Queue::FreeLocked() const {
  if (m_size == 0) return 0;
  if (m_write < m_read) return m_read - m_write - 1;
  return m_size - 1 - (m_write - m_read);
}

uint32_t CBuffer_Queue::Advance(uint32_t pos, uint32_t n) const {
  // n never exceeds the ring size (a message fits in it), so one subtraction wraps.
  const uint32_t room = m_size - pos;
  return n < room ? pos + n : n - room;
}

void CBuffer_Queue::WriteRing(uint32_t pos, const unsigned char* src, uint32_t n) {
  const uint32_t first = n < m_size - pos ? n : m_size - pos;
  if (first != 0) std::memcpy(m_ring + pos, src, first);
  if (n > first) std::memcpy(m_ring, src + first, n - first);
}

void CBuffer_Queue::ReadRing(uint32_t pos, unsigned char* dst, uint32_t n) const {
  const uint32_t first = n < m_size - pos ? n : m_size - pos;
  if (first != 0) std::memcpy(dst, m_ring + pos, first);
  if (n > first) std::memcpy(dst + first, m_ring, n - first);
}

bool CBuffer_Queue::PushBuffer(const CBufferBase<unsigned char>& message, bool grow, bool wait) {
  return PushBuffer(message.GetData(), message.GetCount(), grow, wait);
}

bool CBuffer_Queue::PushBuffer(const void* data, uint32_t length, bool grow, bool wait) {
  // The length field has 16 bits: a longer message would be stored with a wrong length.
  if (length > kMaxMessageLength) return false;
  if (length != 0 && data == nullptr) return false;
  const uint32_t need = length + kLengthBytes;
  const unsigned char header[kLengthBytes] = {static_cast<unsigned char>(length & 0xFF),
                                              static_cast<unsigned char>(length >> 8)};

  CCritSecLock pushLock(m_pushLock);
  bool canGrow = grow;
  const char* growFailure = nullptr;
  for (;;) {
    if (growFailure != nullptr) {
      LogError("%s", growFailure);  // outside the ring lock: the log may use this queue
      growFailure = nullptr;
    }
    if (m_pushAbort.load(std::memory_order_acquire)) return false;
    {
      CCritSecLock ring(m_ringLock);
      // A ring of n bytes holds at most n - 1, so a message that cannot fit into an empty ring
      // at the ceiling is refused rather than waited for forever.
      if (m_maxAlloc != 0 && need > m_maxAlloc - 1) return false;
      const uint32_t freeBytes = FreeLocked();
      if (freeBytes >= need) {
        WriteRing(m_write, header, kLengthBytes);
        const uint32_t body = Advance(m_write, kLengthBytes);
        if (length != 0) WriteRing(body, static_cast<const unsigned char*>(data), length);
        m_write = Advance(body, length);
        m_count.fetch_add(1);
        break;
      }
      if (canGrow && m_owned) {
        // Grow by what is missing, or up to the ceiling when that is less; once at the
        // ceiling this push grows no more and waits (or fails) instead.
        uint32_t step = need - freeBytes + (m_size == 0 ? 1 : 0);
        if (m_maxAlloc != 0) {
          const uint32_t room = m_size < m_maxAlloc ? m_maxAlloc - m_size : 0;
          if (step > room) {
            step = room;
            canGrow = false;
          }
        }
        if (step != 0) {
          growFailure = IncreaseSizeLocked(step);
          if (growFailure != nullptr) canGrow = false;
        }
        continue;
      }
      // This push may not grow the ring, and even empty it is too small: refuse rather than
      // wait for room that cannot come.
      if (m_size == 0 || need > m_size - 1) return false;
    }
    if (!wait) return false;

    CMutexLock spaceLock(*m_spaceMutex);
    const CWaiterCount waiting(m_pushWaiters);  // before the room test: see PopBuffer
    for (;;) {
      if (m_pushAbort.load(std::memory_order_acquire)) return false;
      {
        CCritSecLock ring(m_ringLock);
        if (FreeLocked() >= need) break;
        if (m_size == 0 || need > m_size - 1) return false;
      }
      if (m_spaceCondition->Wait() != CCondition::kSignalled) return false;
    }
  }

  // A popper registers as waiting before it tests the count (both sequentially consistent),
  // so either it sees this message or this sees it waiting. It holds the data mutex from its
  // test to its wait, so the broadcast cannot slip in between.
  if (m_popWaiters.load() != 0) {
    CMutexLock dataLock(*m_dataMutex);
    m_dataCondition->Broadcast();
  }
  return true;
}

bool CBuffer_Queue::PopBuffer(CBufferBase<unsigned char>& out, bool wait) {
  CCritSecLock popLock(m_popLock);
  for (;;) {
    if (m_popAbort.load(std::memory_order_acquire)) return false;
    if (m_count.load(std::memory_order_acquire) == 0) {
      if (!wait) return false;
      CMutexLock dataLock(*m_dataMutex);
      const CWaiterCount waiting(m_popWaiters);  // before the count test: see PushBuffer
      while (m_count.load() == 0 && !m_popAbort.load(std::memory_order_acquire)) {
        if (m_dataCondition->Wait() != CCondition::kSignalled) return false;
      }
      continue;
    }

    uint32_t length = 0;
    bool taken = false;
    {
      CCritSecLock ring(m_ringLock);
      if (m_count.load(std::memory_order_acquire) == 0) continue;  // cleared meanwhile
      unsigned char header[kLengthBytes];
      ReadRing(m_read, header, kLengthBytes);
      length = header[0] | (static_cast<uint32_t>(header[1]) << 8);
      // Growing `out` may log, and the log may be this very queue: never under the ring lock.
      if (length <= out.GetCapacity()) {
        const uint32_t body = Advance(m_read, kLengthBytes);
        const uint32_t first = length < m_size - body ? length : m_size - body;
        out.CopyFrom(m_ring + body, first, 0);
        if (length > first) out.CopyFrom(m_ring, length - first, first);
        m_read = Advance(body, length);
        m_count.fetch_sub(1, std::memory_order_acq_rel);
        taken = true;
      }
    }
    if (!taken) {
      if (!out.Realloc(length)) {
        LogError("CBuffer_Queue::PopBuffer failed alloc");
        return false;  // the message stays queued for a caller with a larger buffer
      }
      continue;
    }
    break;
  }

  // A waiting pusher registers before it tests for room under the ring lock, so after the
  // ring lock above either it saw the room or this sees it waiting.
  if (m_pushWaiters.load() != 0) {
    CMutexLock spaceLock(*m_spaceMutex);
    m_spaceCondition->Signal();
  }
  CCritSecLock notify(m_notifyLock);
  if (m_popNotification != nullptr) Notify(m_popNotification);
  if (m_emptyNotification != nullptr && m_count.load(std::memory_order_acquire) == 0) {
    Notify(m_emptyNotification);
  }
  return true;
}

void CBuffer_Queue::Notify(CCondition* condition) {
  CMutex* mutex = condition->GetMutex();
  if (mutex != nullptr) mutex->Lock();
  condition->Broadcast();
  if (mutex != nullptr) mutex->Unlock();
}

const char* CBuffer_Queue::IncreaseSizeLocked(uint32_t bytes) {
  if (bytes == 0) return nullptr;
  if (m_maxAlloc != 0 && (m_size >= m_maxAlloc || bytes > m_maxAlloc - m_size)) {
    return "CBuffer_Queue::IncreaseSize would go over authorized";
  }
  if (!m_owned || bytes > UINT32_MAX - m_size) return "CBuffer_Queue::IncreaseSize failed alloc";
  const uint32_t oldSize = m_size;
  const uint32_t newSize = oldSize + bytes;
  void* p = std::realloc(m_ring, newSize);
  if (p == nullptr) return "CBuffer_Queue::IncreaseSize failed alloc";
  m_ring = static_cast<unsigned char*>(p);
  m_size = newSize;
  if (m_write < m_read) {
    // The data wraps: its tail sits at the ring's start. Move as much of that tail as the
    // new space takes behind the old end, and the rest down to the start, so the ring order
    // of the messages stays the same.
    const uint32_t moved = m_write < bytes ? m_write : bytes;
    std::memcpy(m_ring + oldSize, m_ring, moved);
    std::memmove(m_ring, m_ring + moved, m_write - moved);
    m_write = m_write <= bytes ? (oldSize + m_write) % newSize : m_write - bytes;
  }
  return nullptr;
}

bool CBuffer_Queue::IncreaseSize(uint32_t bytes) {
  const char* failure = nullptr;
  {
    CCritSecLock ring(m_ringLock);
    failure = IncreaseSizeLocked(bytes);
  }
  // Logged outside the ring lock: the log itself may go through this queue.
  if (failure != nullptr) LogError("%s", failure);
  return failure == nullptr;
}

bool CBuffer_Queue::SetMaxAlloc(uint32_t bytes) {
  const char* failure = nullptr;
  {
    CCritSecLock ring(m_ringLock);
    if (bytes >= m_size) {
      m_maxAlloc = bytes;
      return true;
    }
    if (m_count.load(std::memory_order_acquire) != 0) {
      failure = "CBuffer_Queue::SetMaxAlloc failed not empty";
    } else if (bytes == 0 && m_owned) {
      // realloc to zero bytes is no portable way to free.
      std::free(m_ring);
      m_ring = nullptr;
    } else if (void* p = m_owned ? std::realloc(m_ring, bytes) : nullptr; p != nullptr) {
      // (caller storage is never reallocated)
      m_ring = static_cast<unsigned char*>(p);
    } else {
      failure = "CBuffer_Queue::SetMaxAlloc failed realloc";
    }
    if (failure == nullptr) {
      m_size = bytes;
      m_read = m_write = 0;
      m_maxAlloc = bytes;
      return true;
    }
  }
  // Logged outside the ring lock: the log itself may go through this queue.
  LogError("%s", failure);
  return false;
}

void CBuffer_Queue::AbortPush() {
  CMutexLock lock(*m_spaceMutex);
  m_pushAbort.store(true, std::memory_order_release);
  m_spaceCondition->Broadcast();
}

void CBuffer_Queue::AbortPop() {
  CMutexLock lock(*m_dataMutex);
  m_popAbort.store(true, std::memory_order_release);
  m_dataCondition->Broadcast();
}

uint32_t CBuffer_Queue::GetFreeSpace() {
  CCritSecLock ring(m_ringLock);
  return FreeLocked();
}

int64_t CBuffer_Queue::GetFreeSpaceMax() {
  CCritSecLock ring(m_ringLock);
  if (m_maxAlloc == 0) return -1;
  const uint32_t used = m_size == 0 ? 0 : m_size - 1 - FreeLocked();
  return m_maxAlloc > used + 1 ? static_cast<int64_t>(m_maxAlloc) - used - 1 : 0;
}

void CBuffer_Queue::Clear() {
  {
    CCritSecLock ring(m_ringLock);
    m_read = m_write = 0;
    m_count.store(0, std::memory_order_release);
  }
  {
    CMutexLock lock(*m_spaceMutex);
    m_pushAbort.store(false, std::memory_order_release);
    // A pusher waiting for room finds it now.
    m_spaceCondition->Broadcast();
  }
  CMutexLock lock(*m_dataMutex);
  m_popAbort.store(false, std::memory_order_release);
}

uint32_t CBuffer_Queue::GetSize() {
  CCritSecLock ring(m_ringLock);
  return m_size;
}

uint32_t CBuffer_Queue::GetMaxAlloc() {
  CCritSecLock ring(m_ringLock);
  return m_maxAlloc;
}

void CBuffer_Queue::SetPopNotification(CCondition* condition) {
  CCritSecLock notify(m_notifyLock);
  m_popNotification = condition;
}

void CBuffer_Queue::SetEmptyNotification(CCondition* condition) {
  CCritSecLock notify(m_notifyLock);
  m_emptyNotification = condition;
}

int CBuffer_Queue::WaitingPoppers() const { return m_dataCondition->WaiterCount(); }

int CBuffer_Queue::WaitingPushers() const { return m_spaceCondition->WaiterCount(); }
