// Named shared memory as paging-file mappings "Global\<prefix><name>".
//
// A Windows mapping gets its size when it is made, while callers open an object first and
// size it afterwards. So each mapping is made at a fixed reserve (kReserveBytes) with pages
// committed only where they are mapped, and its first page records the size the owners gave
// it; Size and GrowTo read and raise that record. The lock on an object is a named mutex
// beside it; a holder that dies leaves it abandoned, which the next taker counts as taken.
#include "zklib/platform/PlatformShm.h"
#include "zklib/platform/PlatformWin32.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zklib/platform/Platform.h"

namespace zkplat::shm {

namespace {

constexpr uint64_t kHeaderBytes = 65536;  // one allocation granule: views of the data start here
constexpr uint64_t kReserveBytes = 64ull * 1024 * 1024;
constexpr size_t kMaxObjectName = 240;

struct ShmObject {
  std::string name;
  HANDLE mapping = nullptr;
  HANDLE mutex = nullptr;
  volatile LONG64* header = nullptr;  // the size record
  std::mutex lock;
  ~ShmObject() {
    if (header) ::UnmapViewOfFile(const_cast<LONG64*>(header));
    if (mapping) ::CloseHandle(mapping);
    if (mutex) ::CloseHandle(mutex);
  }
};

win::HandleTable<ShmObject>& Objects() {
  static win::HandleTable<ShmObject> table;
  return table;
}

std::shared_ptr<ShmObject> Lookup(int fd) {
  auto o = Objects().Get(fd);
  if (!o) errno = EBADF;
  return o;
}

bool Commit(void* view, uint64_t size) {
  if (size == 0) return true;
  return ::VirtualAlloc(view, static_cast<SIZE_T>(size), MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// Maps [offset, offset + size) of the data area; the returned pointer is the data.
void* MapData(ShmObject& o, uint64_t offset, uint64_t size, DWORD access, void** base) {
  const uint64_t start = kHeaderBytes + offset / kHeaderBytes * kHeaderBytes;
  const uint64_t skip = offset % kHeaderBytes;
  void* v = ::MapViewOfFile(o.mapping, access, static_cast<DWORD>(start >> 32),
                            static_cast<DWORD>(start & 0xFFFFFFFF), static_cast<SIZE_T>(skip + size));
  if (!v) {
    win::SetSystemError();
    return nullptr;
  }
  if ((access & FILE_MAP_WRITE) && !Commit(v, skip + size)) {
    win::SetSystemError();
    ::UnmapViewOfFile(v);
    return nullptr;
  }
  *base = v;
  return static_cast<char*>(v) + skip;
}

}  // namespace

std::string NamePrefix() { return zkplat::GetEnv("ZORVIK_SHM_PREFIX", "ZORVIK_"); }

std::string ObjectName(const std::string& name) {
  std::string full = NamePrefix() + name;
  if (full.empty() || full.size() > kMaxObjectName || full.find('\\') != std::string::npos)
    return std::string();
  return "Global\\" + full;
}

int Open(const std::string& objectName, bool create, bool exclusive, bool writable, bool* created) {
  if (created) *created = false;
  if (objectName.empty()) {
    errno = EINVAL;
    return -1;
  }
  auto o = std::make_shared<ShmObject>();
  o->name = objectName;
  const std::wstring wname = win::Wide(objectName);
  const DWORD access = (writable || create) ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
  if (create) {
    o->mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, win::SharedObjectSecurity(),
                                      PAGE_READWRITE | SEC_RESERVE,
                                      static_cast<DWORD>((kHeaderBytes + kReserveBytes) >> 32),
                                      static_cast<DWORD>((kHeaderBytes + kReserveBytes) & 0xFFFFFFFF),
                                      wname.c_str());
    if (!o->mapping) {
      win::SetSystemError();
      return -1;
    }
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed && exclusive) {
      errno = EEXIST;
      return -1;
    }
    if (created) *created = !existed;
  } else {
    o->mapping = ::OpenFileMappingW(access, FALSE, wname.c_str());
    if (!o->mapping) {
      win::SetSystemError();
      return -1;
    }
  }
  void* header = ::MapViewOfFile(o->mapping, access, 0, 0, sizeof(LONG64));
  if (!header) {
    win::SetSystemError();
    return -1;
  }
  if ((access & FILE_MAP_WRITE) && !Commit(header, sizeof(LONG64))) {
    win::SetSystemError();
    ::UnmapViewOfFile(header);
    return -1;
  }
  o->header = static_cast<volatile LONG64*>(header);
  return Objects().Add(std::move(o));
}

bool Unlink(const std::string& objectName) {
  // A Windows named object goes when its last handle closes; there is no name to remove.
  if (objectName.empty()) {
    errno = EINVAL;
    return false;
  }
  return true;
}

int64_t Size(int fd) {
  auto o = Lookup(fd);
  if (!o) return -1;
  return static_cast<int64_t>(*o->header);
}

bool GrowTo(int fd, uint64_t size) {
  auto o = Lookup(fd);
  if (!o) return false;
  if (size > kReserveBytes) {
    errno = EFBIG;
    return false;
  }
  // Never shrinks: a peer mapping the tail keeps its bytes.
  LONG64 now = *o->header;
  while (static_cast<uint64_t>(now) < size) {
    LONG64 seen = ::InterlockedCompareExchange64(o->header, static_cast<LONG64>(size), now);
    if (seen == now) break;
    now = seen;
  }
  return true;
}

void* Map(int fd, uint64_t size, bool read, bool write) {
  auto o = Lookup(fd);
  if (!o) return nullptr;
  if (!read && !write) {
    errno = EINVAL;
    return nullptr;
  }
  DWORD access = (read ? FILE_MAP_READ : 0) | (write ? FILE_MAP_WRITE : 0);
  void* base = nullptr;
  return MapData(*o, 0, size, access, &base);
}

void Unmap(void* view, uint64_t /*size*/) {
  if (view) ::UnmapViewOfFile(view);
}

bool Close(int fd) {
  auto o = Objects().Take(fd);
  if (!o) {
    errno = EBADF;
    return false;
  }
  return true;
}

bool ReadAt(int fd, void* data, size_t size, uint64_t offset) {
  auto o = Lookup(fd);
  if (!o) return false;
  if (offset + size > static_cast<uint64_t>(*o->header)) {
    errno = EINVAL;
    return false;
  }
  void* base = nullptr;
  void* p = MapData(*o, offset, size, FILE_MAP_READ, &base);
  if (!p) return false;
  std::memcpy(data, p, size);
  ::UnmapViewOfFile(base);
  return true;
}

bool WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  auto o = Lookup(fd);
  if (!o) return false;
  // A write past the end grows the object, as a positioned write into a file does.
  if (offset + size > static_cast<uint64_t>(*o->header) && !GrowTo(fd, offset + size)) return false;
  void* base = nullptr;
  void* p = MapData(*o, offset, size, FILE_MAP_READ | FILE_MAP_WRITE, &base);
  if (!p) return false;
  std::memcpy(p, data, size);
  ::UnmapViewOfFile(base);
  return true;
}

int LockExclusive(int fd, int timeoutMs) {
  auto o = Lookup(fd);
  if (!o) return 5;
  {
    std::lock_guard<std::mutex> g(o->lock);
    if (!o->mutex) {
      o->mutex = ::CreateMutexW(win::SharedObjectSecurity(), FALSE, win::Wide(o->name + "_LOCK").c_str());
      if (!o->mutex) {
        win::SetSystemError();
        return 5;
      }
    }
  }
  DWORD r = ::WaitForSingleObject(o->mutex, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  // An abandoned mutex: its holder died; the lock is ours now, as a dead flock holder's is.
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return 0;
  if (r == WAIT_TIMEOUT) return 3;
  win::SetSystemError();
  return 5;
}

bool Unlock(int fd) {
  auto o = Lookup(fd);
  if (!o || !o->mutex) return false;
  if (::ReleaseMutex(o->mutex)) return true;
  win::SetSystemError();
  return false;
}


// ---- Listing ----

bool ListNames(std::vector<std::string>* names) {
  // A paging-file mapping ends with the last handle to it: no object outlives the processes
  // that hold it, so there is never one of an ended run to find.
  names->clear();
  return true;
}

}  // namespace zkplat::shm
