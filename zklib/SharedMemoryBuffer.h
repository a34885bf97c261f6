// A named, system-wide block of shared memory with a named mutex beside it that serialises
// access between this process and its peers (the control server). A block can also be a
// sub-view: a window into its parent's mapping that uses the parent's mutex.
#pragma once

#include <cstdint>
#include <string>

#include "zklib/CriticalSection.h"
#include "zklib/MutexNamed.h"

class CSharedMemoryBuffer {
 public:
  // Access flags.
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;
  static constexpr uint32_t kCreate = 4;  // create the block, or map it when it exists
  static constexpr uint32_t kOpen = 8;    // map an existing block only

  CSharedMemoryBuffer();
  CSharedMemoryBuffer(const char* name, uint32_t flags, uint32_t size);
  // A window of `size` bytes at `offset` into the parent's view, with the parent's flags. The
  // parent must outlive it. A window outside the parent is not usable.
  CSharedMemoryBuffer(CSharedMemoryBuffer* parent, uint32_t offset, uint32_t size);
  virtual ~CSharedMemoryBuffer();
  CSharedMemoryBuffer(const CSharedMemoryBuffer&) = delete;
  CSharedMemoryBuffer& operator=(const CSharedMemoryBuffer&) = delete;

  virtual bool Create(const char* name, uint32_t flags, uint32_t size);
  // Unmaps the view and closes the block; the process that created the block also removes its
  // name (and its mutex's), so the next creator starts afresh.
  virtual void Close();
  virtual bool IsOk() const;
  virtual bool OpenMutex();
  virtual void CloseMutex();

  // The named mutex, re-entrant for the holding thread. A sub-view locks its parent's.
  bool Lock();
  // The same with a bounded wait: false when it ran out (or the block is not usable).
  bool LockTimeout(uint32_t ms);
  void Unlock();

  // Copy min(elementSize * count, size - position) bytes under the mutex. Result: bytes
  // copied; -1 for a bad call (not usable, not readable/writable, no pointer, position past
  // the end); 0 when the mutex cannot be taken.
  int32_t ReadAt(void* destination, uint32_t elementSize, uint32_t count, uint32_t position);
  int32_t ReadAt(void* destination, uint32_t elementSize, uint32_t count) {
    return ReadAt(destination, elementSize, count, 0);
  }
  int32_t WriteAt(const void* source, uint32_t elementSize, uint32_t count, uint32_t position);
  int32_t WriteAt(const void* source, uint32_t elementSize, uint32_t count) {
    return WriteAt(source, elementSize, count, 0);
  }

  // The mapped bytes (null when not usable). Direct writers take Lock/Unlock around them.
  void* GetPtr() const { return m_view; }
  uint32_t GetSize() const { return m_ulSize; }
  uint32_t GetFlags() const { return m_flags; }
  const std::string& GetName() const { return m_name; }
  bool IsReadable() const { return (m_flags & kRead) != 0; }
  bool IsWritable() const { return (m_flags & kWrite) != 0; }
  // True when this object made the block (and so removes it on Close).
  bool IsCreator() const { return m_created; }

 private:
  bool Fail();

  int m_mapping = -1;
  void* m_view = nullptr;
  uint32_t m_ulSize = 0;
  uint32_t m_flags = 0;
  std::string m_name;
  CSharedMemoryBuffer* m_parent = nullptr;
  bool m_ownsMapping = true;
  CCriticalSection m_cs;
  CMutexNamed m_mutex;
  std::string m_mutexName;  // the block name m_mutex belongs to
  bool m_created = false;
  std::string m_objectName;
};

// Holds a block's mutex for one pass over its bytes, so that a peer reading under the mutex never
// sees a record half written. The wait is bounded: when it runs out the pass goes on without the
// mutex (logged, naming `who`), because the encoder must never stall on a peer that keeps it.
// A null block is nothing to lock.
class CSharedMemoryPassLock {
 public:
  CSharedMemoryPassLock(CSharedMemoryBuffer* block, uint32_t waitMs, const std::string& who);
  ~CSharedMemoryPassLock();
  CSharedMemoryPassLock(const CSharedMemoryPassLock&) = delete;
  CSharedMemoryPassLock& operator=(const CSharedMemoryPassLock&) = delete;
  bool IsLocked() const { return m_locked; }

 private:
  CSharedMemoryBuffer* m_block;
  bool m_locked = false;
};
