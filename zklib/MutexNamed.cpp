#include "zklib/MutexNamed.h"

#include <chrono>

#include "zklib/Deadline.h"
#include "zklib/Log.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformShm.h"

namespace {

// The holder's process id sits at the start of the lock object while the lock is held. A
// holder that unlocks clears it first; one that dies leaves it, so the next owner can tell.
constexpr uint64_t kHolderOffset = 0;

std::string MutexObjectName(const char* name) {
  return zkplat::shm::ObjectName(std::string(name ? name : "") + "_MUTEX");
}

}  // namespace

CMutexNamed::CMutexNamed(const char* name) {
  if (name) Create(name);
}

CMutexNamed::~CMutexNamed() { Close(); }

bool CMutexNamed::OpenObject(const char* name, bool create) {
  Close();
  if (!name || !*name) {
    zkplat::SetLastError(22);  // EINVAL
    return false;
  }
  std::string objectName = MutexObjectName(name);
  bool created = false;
  int fd = zkplat::shm::Open(objectName, create, false, true, &created);
  if (fd < 0) return false;
  m_fd = fd;
  m_created = created;
  m_objectName = objectName;
  return true;
}

bool CMutexNamed::Create(const char* name) {
  if (!OpenObject(name, true)) {
    LogError("Failed to create CMutexNamed");
    return false;
  }
  return true;
}

bool CMutexNamed::Open(const char* name) {
  if (!OpenObject(name, false)) {
    LogError("Failed to create OpenMutex");
    return false;
  }
  return true;
}

void CMutexNamed::Close() {
  if (m_fd < 0) return;
  if (!zkplat::shm::Close(m_fd)) LogError("Failed to destroy CMutexNamed");
  m_fd = -1;
  {
    // Closing drops the kernel lock with the descriptor; a holder's levels go with it.
    std::lock_guard<std::mutex> g(m_state);
    m_owner = std::thread::id();
    m_depth = 0;
  }
  m_released.notify_all();
  m_created = false;
  m_objectName.clear();
}

bool CMutexNamed::IsOpen() const { return m_fd >= 0; }

void CMutexNamed::RemoveName() {
  if (!m_objectName.empty()) zkplat::shm::Unlink(m_objectName);
}

bool CMutexNamed::Remove(const char* name) { return zkplat::shm::Unlink(MutexObjectName(name)); }

int CMutexNamed::LockWith(int timeoutMs) {
  if (m_fd < 0) {
    LogError("WaitForSingleObject(m_mutex)");
    return kError;
  }
  const auto me = std::this_thread::get_id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock<std::mutex> g(m_state);
    if (m_owner == me && m_depth > 0) {
      ++m_depth;
      return kOk;
    }
    auto free = [&] { return m_owner == std::thread::id(); };
    if (timeoutMs < 0) {
      m_released.wait(g, free);
    } else if (!m_released.wait_until(g, deadline, free)) {
      return kTimeout;
    }
    m_owner = me;  // ours to acquire: the other threads of this process wait
  }
  int left = timeoutMs;
  if (timeoutMs > 0) {
    const int64_t rest = MsUntil(deadline);
    left = rest <= 0 ? 0 : static_cast<int>(rest);
  }
  int r = zkplat::shm::LockExclusive(m_fd, left);
  if (r != 0) {
    {
      std::lock_guard<std::mutex> g(m_state);
      m_owner = std::thread::id();
    }
    m_released.notify_one();
    if (r == 3) return kTimeout;
    LogError("WaitForSingleObject(m_mutex)");
    return kError;
  }
  int32_t holder = 0;
  if (zkplat::shm::ReadAt(m_fd, &holder, sizeof holder, kHolderOffset) && holder != 0) {
    LogWarning("CMutexNamed: %s abandoned by process %d, taken over", m_objectName.c_str(), holder);
  }
  holder = zkplat::CurrentProcessId();
  // The holder's id only names the process in a later taker's warning; the lock is held.
  (void)zkplat::shm::WriteAt(m_fd, &holder, sizeof holder, kHolderOffset);
  std::lock_guard<std::mutex> g(m_state);
  m_depth = 1;
  return kOk;
}

int CMutexNamed::Lock() { return LockWith(-1); }

int CMutexNamed::LockTimeout(uint32_t ms) {
  return LockWith(ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms));
}

int CMutexNamed::TryLock() { return LockWith(0); }

int CMutexNamed::Unlock() {
  {
    std::lock_guard<std::mutex> g(m_state);
    if (m_owner != std::this_thread::get_id() || m_depth == 0) {
      LogError("ReleaseMutex()");
      return kError;
    }
    if (--m_depth > 0) return kOk;
    int32_t none = 0;
    // As above: the id is a note for the next taker, the unlock below is what counts.
    (void)zkplat::shm::WriteAt(m_fd, &none, sizeof none, kHolderOffset);
    zkplat::shm::Unlock(m_fd);
    m_owner = std::thread::id();
  }
  m_released.notify_one();
  return kOk;
}
