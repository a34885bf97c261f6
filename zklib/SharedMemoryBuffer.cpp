/*
 * Maps a named shared-memory block and pairs it with a named mutex of the same name, so that this
 * process and its peers can copy bytes in and out under that mutex. Create opens the mutex first,
 * then creates or opens the block, grows it when it is smaller than asked, and maps it. Every
 * failure after the mutex is open goes through Fail, which closes the block but keeps the system
 * error. A sub-view borrows a window of its parent's view and forwards Lock and Unlock to the
 * parent, so Close only forgets its pointer. CSharedMemoryPassLock holds a block's lock for one
 * scope, with a bounded wait.
 */
#include "zklib/SharedMemoryBuffer.h"

#include <cstring>

#include "zklib/Log.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformShm.h"

namespace {
// How long Create waits for a peer's hold on the mutex before sizing the block without it.
constexpr uint32_t kCreateLockWaitMs = 5000;
}  // namespace

CSharedMemoryBuffer::CSharedMemoryBuffer() = default;

CSharedMemoryBuffer::CSharedMemoryBuffer(const char* name, uint32_t flags, uint32_t size) {
  Create(name, flags, size);
}

CSharedMemoryBuffer::CSharedMemoryBuffer(CSharedMemoryBuffer* parent, uint32_t offset,
                                         uint32_t size)
    : m_parent(parent), m_ownsMapping(false) {
  if (!parent || !parent->IsOk() || !parent->GetPtr()) {
    LogError("CSharedMemoryBuffer sub-view of an unusable block");
    return;
  }
  // The sum is taken in 64 bits because a 32-bit sum could wrap: offset 0xFFFFFF00 plus size 0x200
  // would become 0x100 and pass the check.
  if (static_cast<uint64_t>(offset) + size > parent->GetSize()) {
    LogError("CSharedMemoryBuffer sub-view outside its block (%u + %u > %u)", offset, size,
             parent->GetSize());
    return;
  }
  m_view = static_cast<unsigned char*>(parent->GetPtr()) + offset;
  m_ulSize = size;
  m_flags = parent->GetFlags();
  m_name = parent->GetName();
}

CSharedMemoryBuffer::~CSharedMemoryBuffer() {
  Close();
  CloseMutex();
}

// An owning block counts as usable once it holds a mapping descriptor. A sub-view never gets one,
// so it counts as usable once its constructor has set a view pointer.
bool CSharedMemoryBuffer::IsOk() const {
  if (m_mapping >= 0) return true;
  if (m_ownsMapping) return false;
  return m_view != nullptr;
}

bool CSharedMemoryBuffer::OpenMutex() {
  // The open mutex is kept only when it was made for the current name. A Create under another name
  // closes it and makes a new one.
  if (m_mutex.IsOpen() && m_mutexName == m_name) return true;
  m_mutex.Close();
  if (!m_mutex.Create(m_name.c_str())) return false;
  m_mutexName = m_name;
  return true;
}

void CSharedMemoryBuffer::CloseMutex() {
  m_mutex.Close();
  m_mutexName.clear();
}

// Close may call system functions that overwrite the error code. The code is saved and restored,
// so the caller's LastError still names the step that failed.
bool CSharedMemoryBuffer::Fail() {
  int e = zkplat::LastError();
  Close();
  zkplat::SetLastError(e);
  return false;
}

bool CSharedMemoryBuffer::Create(const char* name, uint32_t flags, uint32_t size) {
  CCritSecLock guard(m_cs);
  if (IsOk()) {
    LogError("CSharedMemoryBuffer::Create already create");
    return false;
  }
  if (!m_ownsMapping) return false;  // a sub-view has no block of its own
  m_name = name ? name : "";
  m_flags = flags;
  m_ulSize = size;
  const bool readable = (flags & kRead) != 0;
  const bool writable = (flags & kWrite) != 0;

  if (!OpenMutex()) {
    LogError("CSharedMemoryBuffer::Create CreateMutex FAILED (%d)", zkplat::LastError());
    return false;
  }
  m_objectName = zkplat::shm::ObjectName(m_name);

  if (flags & kCreate) {
    bool created = false;
    // created reports whether this call made the block. Only then does Close unlink the block and
    // remove the mutex's name.
    int fd = zkplat::shm::Open(m_objectName, true, false, true, &created);
    if (fd < 0) {
      LogError("CSharedMemoryBuffer::Create CreateFileMapping FAILED (%d)", zkplat::LastError());
      return Fail();
    }
    m_mapping = fd;
    m_created = created;
  } else if (flags & kOpen) {
    int fd = zkplat::shm::Open(m_objectName, false, false, writable, nullptr);
    if (fd < 0) {
      LogError("CSharedMemoryBuffer::Create OpenFileMapping FAILED (%d)", zkplat::LastError());
      return Fail();
    }
    m_mapping = fd;
  } else if (m_mapping < 0) {
    LogError("CSharedMemoryBuffer::Create No SharedMemory");
    return Fail();
  }

  // A block is never shrunk: a peer that maps its tail would fault. A smaller existing block is
  // grown when we may write it; otherwise it cannot give us the size asked for.
  int64_t now = zkplat::shm::Size(m_mapping);
  // A negative size means the size query failed. sized then stays false, and the query's error is
  // logged by the failure path below.
  bool sized = now >= 0 && static_cast<uint64_t>(now) >= size;
  if (!sized && now >= 0) {
    if (writable || (flags & kCreate)) {
      // Growers size the block under the mutex, so that two of them cannot undo each other.
      const bool locked = m_mutex.LockTimeout(kCreateLockWaitMs) == CMutexNamed::kOk;
      if (!locked)
        LogWarning("CSharedMemoryBuffer::Create %s: mutex busy, sizing without it", m_name.c_str());
      sized = zkplat::shm::GrowTo(m_mapping, size);
      if (locked) m_mutex.Unlock();
    } else {
      zkplat::SetLastError(22);  // EINVAL: the block is smaller than the view asked for
    }
  }
  if (!sized) {
    LogError("CSharedMemoryBuffer::Create MapViewOfFile FAILED (%d)", zkplat::LastError());
    return Fail();
  }
  // Only the requested size is mapped, even from a larger block. m_ulSize keeps that length, and
  // Close unmaps exactly that length.
  m_view = zkplat::shm::Map(m_mapping, size, readable, writable);
  if (!m_view) {
    LogError("CSharedMemoryBuffer::Create MapViewOfFile FAILED (%d)", zkplat::LastError());
    return Fail();
  }
  return IsOk();
}

void CSharedMemoryBuffer::Close() {
  CCritSecLock guard(m_cs);
  // A sub-view never unmaps anything: the mapping belongs to its parent.
  if (!m_ownsMapping) {
    m_view = nullptr;
    return;
  }
  if (m_view) zkplat::shm::Unmap(m_view, m_ulSize);
  m_view = nullptr;
  if (m_mapping >= 0) {
    zkplat::shm::Close(m_mapping);
    m_mapping = -1;
    if (m_created) {
      zkplat::shm::Unlink(m_objectName);
      // The mutex goes with the block: the next creator makes both anew.
      m_mutex.RemoveName();
      CloseMutex();
    }
  }
  m_created = false;
}

bool CSharedMemoryBuffer::Lock() {
  if (!IsOk()) return false;
  // A sub-view fails the lock when it has no parent.
  if (!m_ownsMapping) return m_parent && m_parent->Lock();
  return m_mutex.Lock() == CMutexNamed::kOk;
}

bool CSharedMemoryBuffer::LockTimeout(uint32_t ms) {
  if (!IsOk()) return false;
  if (!m_ownsMapping) return m_parent && m_parent->LockTimeout(ms);
  return m_mutex.LockTimeout(ms) == CMutexNamed::kOk;
}

void CSharedMemoryBuffer::Unlock() {
  if (!m_ownsMapping) {
    if (m_parent) m_parent->Unlock();
    return;
  }
  m_mutex.Unlock();
}

int32_t CSharedMemoryBuffer::ReadAt(void* destination, uint32_t elementSize, uint32_t count,
                                    uint32_t position) {
  if (!IsOk()) return LogErrorRetMinus1("CSharedMemoryBuffer::ReadAt !IsOk");
  if (!IsReadable()) return LogErrorRetMinus1("CSharedMemoryBuffer::ReadAt !IsReadable");
  if (!destination) return LogErrorRetMinus1("CSharedMemoryBuffer::ReadAt !ptr");
  // A position equal to the size is allowed and copies 0 bytes.
  if (position > m_ulSize) return LogErrorRetMinus1("CSharedMemoryBuffer::ReadAt pos > m_ulSize");
  // The product is taken in 64 bits, where 0x10000 × 0x10000 does not wrap to 0. Worked example:
  // size 100, position 90, 4 × 5 = 20 requested, so rest = 10 and 10 bytes are copied.
  uint64_t size = static_cast<uint64_t>(elementSize) * count;
  uint64_t rest = m_ulSize - position;
  if (size > rest) size = rest;
  // The cap keeps the byte count representable in the int32_t result.
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  // When the lock cannot be taken the result is 0, which tells it apart from the -1 of a bad call.
  // Nothing has been copied at that point.
  if (!Lock()) return LogErrorRetZero("CSharedMemoryBuffer::ReadAt Lock FAILED");
  if (size) std::memcpy(destination, static_cast<const unsigned char*>(m_view) + position, size);
  Unlock();
  return static_cast<int32_t>(size);
}

int32_t CSharedMemoryBuffer::WriteAt(const void* source, uint32_t elementSize, uint32_t count,
                                     uint32_t position) {
  if (!IsOk()) return LogErrorRetMinus1("CSharedMemoryBuffer::WriteAt !IsOk");
  if (!IsWritable()) return LogErrorRetMinus1("CSharedMemoryBuffer::WriteAt !IsWritable");
  if (!source) return LogErrorRetMinus1("CSharedMemoryBuffer::WriteAt !ptr");
  if (position > m_ulSize) return LogErrorRetMinus1("CSharedMemoryBuffer::WriteAt pos > m_ulSize");
  // The bounds, clamping and return values are the same as in ReadAt.
  uint64_t size = static_cast<uint64_t>(elementSize) * count;
  uint64_t rest = m_ulSize - position;
  if (size > rest) size = rest;
  if (size > 0x7FFFFFFF) size = 0x7FFFFFFF;
  if (!Lock()) return LogErrorRetZero("CSharedMemoryBuffer::WriteAt Lock FAILED");
  if (size) std::memcpy(static_cast<unsigned char*>(m_view) + position, source, size);
  Unlock();
  return static_cast<int32_t>(size);
}

CSharedMemoryPassLock::CSharedMemoryPassLock(CSharedMemoryBuffer* block, uint32_t waitMs,
                                             const std::string& who)
    : m_block(block) {
  // With a null block, m_locked stays false, so the destructor does nothing.
  if (m_block == nullptr) return;
  m_locked = m_block->LockTimeout(waitMs);
  if (!m_locked)
    LogWarning("%s: shared memory %s busy for %u ms, written without its lock", who.c_str(),
               m_block->GetName().c_str(), waitMs);
}

CSharedMemoryPassLock::~CSharedMemoryPassLock() {
  // Only a lock this object actually took is released. After a timed-out wait, the peer's hold is
  // left alone.
  if (m_locked) m_block->Unlock();
}
