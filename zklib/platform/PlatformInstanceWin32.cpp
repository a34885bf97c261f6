// The single-instance lock as named kernel objects in the "Global\" namespace.
#include "zklib/platform/PlatformInstance.h"
#include "zklib/platform/PlatformWin32.h"

#include <cerrno>
#include <cstdint>

namespace zkplat::inst {

namespace {

struct InstanceObject {
  HANDLE handle = nullptr;
  void* view = nullptr;
  InstanceObject() = default;
  InstanceObject(const InstanceObject&) = delete;
  InstanceObject& operator=(const InstanceObject&) = delete;
  ~InstanceObject() {
    if (view) ::UnmapViewOfFile(view);
    if (handle) ::CloseHandle(handle);
  }
};

win::HandleTable<InstanceObject>& Objects() {
  static win::HandleTable<InstanceObject> table;
  return table;
}

// Owns the locker mutex while it lives; a mutex taken by a wait is released before its handle
// is closed, or the next taker would wait for the thread that took it to end.
class Locker {
 public:
  Locker(const std::string& name, int waitMs)
      : m_handle(
            ::CreateMutexW(win::SharedObjectSecurity(), FALSE, win::GlobalName(name).c_str())) {
    if (!m_handle) {
      win::SetSystemError();
      return;
    }
    const DWORD r =
        ::WaitForSingleObject(m_handle, waitMs < 0 ? INFINITE : static_cast<DWORD>(waitMs));
    // A holder that died leaves the mutex abandoned: it is ours all the same.
    m_owned = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    if (r == WAIT_TIMEOUT)
      errno = ETIMEDOUT;
    else if (!m_owned)
      win::SetSystemError();
  }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;
  ~Locker() {
    if (m_owned) ::ReleaseMutex(m_handle);
    if (m_handle) ::CloseHandle(m_handle);
  }
  bool Owned() const { return m_owned; }

 private:
  HANDLE m_handle;
  bool m_owned = false;
};

}  // namespace

bool UsesNamedInstanceObjects() { return true; }

int CreateInstanceMutex(const std::string& name, bool* alreadyExists) {
  if (alreadyExists) *alreadyExists = false;
  auto object = std::make_shared<InstanceObject>();
  object->handle =
      ::CreateMutexW(win::SharedObjectSecurity(), FALSE, win::GlobalName(name).c_str());
  const DWORD error = ::GetLastError();
  if (!object->handle) {
    win::SetSystemError(error);
    return -1;
  }
  if (alreadyExists) *alreadyExists = error == ERROR_ALREADY_EXISTS;
  return Objects().Add(std::move(object));
}

int PublishInstancePid(const std::string& lockerName, const std::string& blockName, int pid,
                       int lockWaitMs) {
  Locker locker(lockerName, lockWaitMs);
  if (!locker.Owned()) return -1;
  auto object = std::make_shared<InstanceObject>();
  object->handle =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, win::SharedObjectSecurity(), PAGE_READWRITE, 0,
                           sizeof(uint32_t), win::GlobalName(blockName).c_str());
  const DWORD error = ::GetLastError();
  if (!object->handle) {
    win::SetSystemError(error);
    return -1;
  }
  // Another instance published its id: it is still running, or a handle keeps its block.
  if (error == ERROR_ALREADY_EXISTS) {
    errno = EEXIST;
    return -1;
  }
  object->view = ::MapViewOfFile(object->handle, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(uint32_t));
  if (!object->view) {
    win::SetSystemError();
    return -1;
  }
  *static_cast<volatile uint32_t*>(object->view) = static_cast<uint32_t>(pid);
  return Objects().Add(std::move(object));
}

int ReadInstancePid(const std::string& lockerName, const std::string& blockName, int lockWaitMs) {
  Locker locker(lockerName, lockWaitMs);
  if (!locker.Owned()) return 0;
  // Opened, not created: a reader never makes a block that a starting instance would then
  // find in its way.
  win::Handle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, win::GlobalName(blockName).c_str()));
  if (!mapping.Valid()) {
    win::SetSystemError();
    return 0;
  }
  void* view = ::MapViewOfFile(mapping.h, FILE_MAP_READ, 0, 0, sizeof(uint32_t));
  if (!view) {
    win::SetSystemError();
    return 0;
  }
  const uint32_t pid = *static_cast<volatile const uint32_t*>(view);
  ::UnmapViewOfFile(view);
  return static_cast<int>(pid);
}

void CloseInstanceObject(int handle) {
  if (handle >= 0) Objects().Take(handle);
}

}  // namespace zkplat::inst
