// The single-instance lock as named kernel objects (Windows): a system-wide named mutex whose
// existence is the lock, and a named 4-byte block holding the running instance's process id,
// guarded by a second named mutex. The objects live in the "Global\" namespace and carry the
// shared objects' security descriptor; each goes when its last handle closes, so also when
// its holder dies. Linux uses a lock file instead (PlatformProcess.h): there
// UsesNamedInstanceObjects() is false and the calls below fail with ENOSYS.
#pragma once

#include <string>

namespace zkplat::inst {

bool UsesNamedInstanceObjects();

// Creates the named mutex, not owned, or opens it when it exists already (*alreadyExists is
// then true). Returns a handle id (>= 0), or -1 with the system error set.
int CreateInstanceMutex(const std::string& name, bool* alreadyExists);

// Takes the locker mutex (waiting at most lockWaitMs), creates the block and writes pid into
// it. The block stays until CloseInstanceObject. Returns its handle id, or -1: EEXIST when
// the block exists already, ETIMEDOUT when the locker was not had in time, else the system
// error.
int PublishInstancePid(const std::string& lockerName, const std::string& blockName, int pid,
                       int lockWaitMs);

// The process id in an existing block, read under the locker mutex; 0 when there is no
// block or the locker was not had within lockWaitMs.
int ReadInstancePid(const std::string& lockerName, const std::string& blockName, int lockWaitMs);

void CloseInstanceObject(int handle);

}  // namespace zkplat::inst
