/*
 * Wraps POSIX named shared memory for the platform layer. ObjectName turns a bare name into a
 * "/"-rooted object name under a configurable prefix, Open makes or joins that object and returns
 * its descriptor, and every other call acts on that descriptor. A caller sizes the object with
 * GrowTo before Map, because the mapping starts at offset 0 and bytes past the object's end cannot
 * be used. ReadAt and WriteAt move bytes without a mapping, and LockExclusive and Unlock guard the
 * object with flock on the same descriptor.
 */
#include "zklib/platform/PlatformShm.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zklib/platform/Platform.h"

namespace zkplat::shm {

namespace {
constexpr size_t kMaxObjectName = 255;  // NAME_MAX of the shm file system
}

// Read from the environment on each call, so ObjectName and ListNames agree on whatever prefix is
// in force at that moment.
std::string NamePrefix() { return zkplat::GetEnv("ZORVIK_SHM_PREFIX", "ZORVIK_"); }

// An empty result means the name is refused, and Open and Unlink then fail. With the default
// prefix, "cache" becomes "/ZORVIK_cache"; "a/b" is refused because only the leading slash may
// appear.
std::string ObjectName(const std::string& name) {
  std::string full = "/" + NamePrefix() + name;
  if (full.size() < 2 || full.size() > kMaxObjectName || full.find('/', 1) != std::string::npos)
    return std::string();
  return full;
}

int Open(const std::string& objectName, bool create, bool exclusive, bool writable, bool* created) {
  if (created) *created = false;
  if (objectName.empty()) {
    errno = EINVAL;
    return -1;
  }
  // A creator is opened read-write even when writable is false, so that it can size the new object
  // with GrowTo.
  int flags = O_CLOEXEC | ((writable || create) ? O_RDWR : O_RDONLY);
  if (create) {
    // Try to be the creator first, so that the caller knows whether the object is its own.
    int fd = shm_open(objectName.c_str(), flags | O_CREAT | O_EXCL, 0660);
    if (fd >= 0) {
      // The mode given to shm_open is filtered by the umask; peers of the group need it whole.
      fchmod(fd, 0660);
      if (created) *created = true;
      return fd;
    }
    // An existing object is accepted only when exclusive is false. The plain open below then joins
    // it, and created stays false.
    if (errno != EEXIST || exclusive) return -1;
  }
  return shm_open(objectName.c_str(), flags, 0660);
}

bool Unlink(const std::string& objectName) {
  if (objectName.empty()) return false;
  return shm_unlink(objectName.c_str()) == 0;
}

// Returns the names with the prefix removed, ready to pass back to ObjectName. An entry equal to
// the bare prefix is skipped.
bool ListNames(std::vector<std::string>* names) {
  names->clear();
  // Linux keeps the POSIX shared-memory objects as files of this folder.
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return false;
  const std::string prefix = NamePrefix();
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
      names->push_back(name.substr(prefix.size()));
  }
  closedir(dir);
  return true;
}

int64_t Size(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool GrowTo(int fd, uint64_t size) {
  int64_t now = Size(fd);
  if (now < 0) return false;
  // A request at or below the current size succeeds without touching the object, so the object
  // never shrinks.
  if (static_cast<uint64_t>(now) >= size) return true;
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

void* Map(int fd, uint64_t size, bool read, bool write) {
  if (size == 0 || (!read && !write)) {
    errno = EINVAL;
    return nullptr;
  }
  int prot = (read ? PROT_READ : 0) | (write ? PROT_WRITE : 0);
  void* p = mmap(nullptr, static_cast<size_t>(size), prot, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void Unmap(void* view, uint64_t size) {
  if (view && size) munmap(view, static_cast<size_t>(size));
}

bool Close(int fd) { return fd >= 0 && close(fd) == 0; }

bool ReadAt(int fd, void* data, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte read means the range runs past the object's end. It is reported as EIO rather
      // than as a short read.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write would loop forever, so it is reported as EIO and ends the call.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Returns 0 when the lock is taken, 3 when the time runs out and 5 on any other failure. A
// negative timeoutMs waits without limit.
int LockExclusive(int fd, int timeoutMs) {
  if (fd < 0) {
    errno = EBADF;
    return 5;
  }
  if (timeoutMs < 0) {
    for (;;) {
      if (flock(fd, LOCK_EX) == 0) return 0;
      if (errno != EINTR) return 5;
    }
  }
  // flock has no time limit of its own: poll the non-blocking form with a short, growing pause.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The pause doubles after each busy try (200, 400, 800 ... 12800 µs) and then stays at 12800.
  int pauseUs = 200;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return 5;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return 3;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    // The sleep never passes the deadline, so the last try lands close to it.
    std::this_thread::sleep_for(std::chrono::microseconds(left < pauseUs ? left : pauseUs));
    if (pauseUs < 10000) pauseUs *= 2;
  }
}

bool Unlock(int fd) { return fd >= 0 && flock(fd, LOCK_UN) == 0; }

}  // namespace zkplat::shm
