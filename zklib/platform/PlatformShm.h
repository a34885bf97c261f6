// Named shared-memory objects, their mappings and the descriptor-level locks built on them.
// Descriptors are plain ints; -1 means none. Failures return -1/false/nullptr and leave the
// error code in zkplat::LastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkplat::shm {

// Prefix of every system-wide object name: ZORVIK_SHM_PREFIX, or "ZORVIK_" when unset, so that
// parallel test runs and packagers can keep their objects apart.
std::string NamePrefix();

// The object name for a caller's name: "/" + prefix + name. Empty when the result cannot be a
// shared-memory name (a '/' inside, or longer than the system allows).
std::string ObjectName(const std::string& name);

// Opens a shared-memory object by its full name (mode 0660 when created).
//   create: create it when missing; exclusive: fail with EEXIST when it exists;
//   writable: open read-write (always so when creating).
// *created tells whether this call made the object.
int Open(const std::string& objectName, bool create, bool exclusive, bool writable, bool* created);
bool Unlink(const std::string& objectName);
// The caller's names (without "/" and the prefix) of the objects that exist under this
// process's prefix; false when they cannot be listed.
bool ListNames(std::vector<std::string>* names);

// Size of the object behind fd, -1 on failure.
int64_t Size(int fd);
// Grows the object to at least size bytes; never shrinks it (a peer mapping the tail would
// fault on its next access).
bool GrowTo(int fd, uint64_t size);

// Maps size bytes of the object shared; nullptr on failure. At least one of read/write.
void* Map(int fd, uint64_t size, bool read, bool write);
void Unmap(void* view, uint64_t size);

bool Close(int fd);

// Positional I/O on a descriptor; the full count or false.
bool ReadAt(int fd, void* data, size_t size, uint64_t offset);
bool WriteAt(int fd, const void* data, size_t size, uint64_t offset);

// Whole-object advisory lock (flock) on fd, exclusive. The kernel drops it when the last
// descriptor of its open file goes away, so a dead holder never keeps it.
//   timeoutMs < 0: wait without limit; 0: try once; > 0: try until the time has passed.
// Result: 0 taken, 3 time-out (or busy for a try), 5 error.
int LockExclusive(int fd, int timeoutMs);
bool Unlock(int fd);

}  // namespace zkplat::shm
