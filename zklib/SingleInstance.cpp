#include "zklib/SingleInstance.h"

#include "zklib/Log.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformInstance.h"
#include "zklib/platform/PlatformProcess.h"
#include "zklib/platform/PlatformShm.h"

namespace {

constexpr const char* kRuntimeDirEnv = "ZORVIK_RUNTIME_DIR";
// How long the guard of the id block is waited for.
constexpr int kPidLockWaitMs = 2000;

// Makes the folder when missing and creates (then removes) a file in it: a folder that exists
// but belongs to root is as useless to an unprivileged run as a missing one. 0 when usable,
// else the system error.
int CheckWritableFolder(const std::string& dir) {
  if (!zkplat::proc::MakeDirs(dir)) return zkplat::LastError();
  const std::string probe = dir + zkplat::kPathSeparatorText + ".zorvik.probe." +
                            std::to_string(zkplat::CurrentProcessId());
  const int fd = zkplat::OpenWrite(probe);
  if (fd < 0) return zkplat::LastError();
  zkplat::CloseFile(fd);
  zkplat::RemoveFile(probe);
  return 0;
}

}  // namespace

std::string SelectRuntimeDir(const std::string& defaultDir) {
  const std::string explicitDir = zkplat::GetEnv(kRuntimeDirEnv);
  if (!explicitDir.empty()) return explicitDir;
  const int error = CheckWritableFolder(defaultDir);
  if (error == 0) return defaultDir;
  const std::string userDir = zkplat::GetEnv("XDG_RUNTIME_DIR");
  if (!userDir.empty()) {
    const std::string fallback = userDir + zkplat::kPathSeparatorText + "zorvik";
    if (CheckWritableFolder(fallback) == 0 && zkplat::SetEnv(kRuntimeDirEnv, fallback)) {
      LogWarning("Run-time folder %s can not be used (%s): using %s instead (%s sets another)",
                 defaultDir.c_str(), zkplat::ErrorText(error).c_str(), fallback.c_str(),
                 kRuntimeDirEnv);
      return fallback;
    }
  }
  LogError("Run-time folder %s can not be used (%s): set %s to a folder this user can write",
           defaultDir.c_str(), zkplat::ErrorText(error).c_str(), kRuntimeDirEnv);
  return defaultDir;
}

CSingleInstance::CSingleInstance(const char* lockName, const char* directory)
    : m_lockName(lockName ? lockName : ""), m_directory(directory ? directory : "") {
  if (zkplat::inst::UsesNamedInstanceObjects()) {
    OpenNamedLock();
    return;
  }
  std::string dir = zkplat::proc::RuntimeDir();
  m_path = dir + zkplat::kPathSeparatorText + m_lockName;
  int error = 0;
  if (m_lockName.empty()) {
    error = 22;  // EINVAL
  } else if (!zkplat::proc::MakeDirs(dir)) {
    error = zkplat::LastError();
  } else {
    m_fd = zkplat::proc::OpenLockFile(m_path);
    if (m_fd < 0) error = zkplat::LastError();
  }
  if (m_fd >= 0) {
    int r = zkplat::proc::TryLockFile(m_fd);
    if (r == 0) {
      m_creationResult = kLockTaken;
      return;
    }
    if (r == 1) {
      m_creationResult = kAlreadyExists;
      return;
    }
    error = zkplat::LastError();
    zkplat::proc::CloseFile(m_fd);
    m_fd = -1;
  }
  m_creationResult = error ? static_cast<uint32_t>(error) : 5u;
  LogError("CSingleInstance CreateMutex failed: %s (%s)", zkplat::ErrorText(error).c_str(),
           m_path.c_str());
}

std::string CSingleInstance::ObjectName(const char* suffix) const {
  // The shared objects' prefix ("ZORVIK_", or ZORVIK_SHM_PREFIX) keeps test runs apart.
  return zkplat::shm::NamePrefix() + m_lockName + suffix;
}

void CSingleInstance::OpenNamedLock() {
  m_path = ObjectName("_SINGLEMUTEX");
  bool exists = false;
  int error = 22;  // EINVAL: no name
  if (!m_lockName.empty()) {
    m_mutex = zkplat::inst::CreateInstanceMutex(m_path, &exists);
    error = zkplat::LastError();
  }
  if (m_mutex >= 0) {
    m_creationResult = exists ? kAlreadyExists : kLockTaken;
    return;
  }
  m_creationResult = error ? static_cast<uint32_t>(error) : 5u;
  LogError("CSingleInstance CreateMutex failed: %s (%s)", zkplat::ErrorText(error).c_str(),
           m_path.c_str());
}

CSingleInstance::~CSingleInstance() { Release(); }

void CSingleInstance::Release() {
  // The id block first: it is only believed while the mutex stands.
  zkplat::inst::CloseInstanceObject(m_pidBlock);
  m_pidBlock = -1;
  zkplat::inst::CloseInstanceObject(m_mutex);
  m_mutex = -1;
  if (m_fd < 0) return;
  // The id stays in the file: it is only believed while somebody holds the lock.
  zkplat::proc::CloseFile(m_fd);
  m_fd = -1;
}

bool CSingleInstance::RegisterPid() {
  if (!HasLock()) return false;
  if (m_mutex >= 0) {
    if (m_pidBlock >= 0) return true;
    m_pidBlock = zkplat::inst::PublishInstancePid(ObjectName("_PIDLOCKER"), ObjectName("_PID"),
                                                  zkplat::CurrentProcessId(), kPidLockWaitMs);
    return m_pidBlock >= 0;
  }
  return zkplat::proc::WritePidFile(m_fd, zkplat::CurrentProcessId());
}

int CSingleInstance::ReadOtherPid() const {
  if (m_mutex >= 0)
    return zkplat::inst::ReadInstancePid(ObjectName("_PIDLOCKER"), ObjectName("_PID"),
                                         kPidLockWaitMs);
  if (m_fd < 0) return 0;
  return zkplat::proc::ReadPidFile(m_fd);
}

bool CSingleInstance::KillOtherInstance(const std::function<bool()>& stopCallback, int stopWaitMs,
                                        int terminateWaitMs) {
  if (!IsOtherInstanceRunning()) return false;
  int pid = ReadOtherPid();
  if (pid <= 0 || pid == zkplat::CurrentProcessId()) return false;
  int handle = zkplat::proc::OpenProcess(pid);
  if (handle < 0) return false;
  // The id may have been published by an instance that has ended since and been reused by an
  // unrelated process: only while the lock is still held is it the holder's. The id block
  // lives as long as its publisher, so the same id still in it names the same process.
  if (m_mutex >= 0 && ReadOtherPid() != pid) {
    zkplat::proc::CloseProcess(handle);
    return false;
  }
  if (m_fd >= 0 && zkplat::proc::TryLockFile(m_fd) == 0) {
    m_creationResult = kLockTaken;
    zkplat::proc::CloseProcess(handle);
    return false;
  }

  bool ended = false;
  if (stopCallback && stopCallback()) ended = zkplat::proc::WaitProcessEnd(handle, stopWaitMs);
  if (!ended) {
    if (zkplat::proc::TerminateProcess(handle))
      ended = zkplat::proc::WaitProcessEnd(handle, terminateWaitMs);
  }
  zkplat::proc::CloseProcess(handle);
  return ended;
}
