// Keeps a second copy of the program from running beside the first, and lets a new copy find
// and stop the running one. On Linux the lock is an exclusive lock on a file in the run-time
// folder that also holds the running instance's process id. On Windows it is a system-wide
// named mutex "Global\<prefix><lock name>_SINGLEMUTEX" whose existence is the lock, and the
// id sits in the named 4-byte block "..._PID", guarded by the named mutex "..._PIDLOCKER"
// (<prefix> is "ZORVIK_", or ZORVIK_SHM_PREFIX). Either way the system drops the lock when
// the holder ends, however it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class CSingleInstance {
 public:
  // Creation results.
  static constexpr uint32_t kLockTaken = 0;
  static constexpr uint32_t kAlreadyExists = 183;  // another instance holds the lock

  // Time given to the other instance for an orderly stop (its boards save their settings on
  // the way out) before it is terminated, and time given to the termination.
  static constexpr int kDefaultStopWaitMs = 5000;
  static constexpr int kDefaultTerminateWaitMs = 2000;

  // lockName is the lock file's name inside the run-time folder (ZORVIK_RUNTIME_DIR, by default
  // /run/zorvik), or the named objects' base name; directory is kept for the caller and not
  // used. Takes the lock at once; when the lock file or the mutex cannot be made or locked at
  // all, logs "CSingleInstance CreateMutex failed" with the reason, and IsLockUnavailable() is
  // true.
  CSingleInstance(const char* lockName, const char* directory);
  ~CSingleInstance();
  CSingleInstance(const CSingleInstance&) = delete;
  CSingleInstance& operator=(const CSingleInstance&) = delete;

  // kLockTaken, kAlreadyExists, or the system error that kept the lock from being taken.
  uint32_t GetCreationResult() const { return m_creationResult; }
  // True when this process holds the lock.
  bool HasLock() const { return Held() && m_creationResult == kLockTaken; }
  // True when another instance holds the lock.
  bool IsOtherInstanceRunning() const { return Held() && m_creationResult == kAlreadyExists; }
  // True when no lock could be had at all (no folder, no permission, a name taken by another
  // kind of object): nobody can tell whether another instance runs, so the caller must not
  // start a server.
  bool IsLockUnavailable() const { return !Held(); }

  // Publishes this process's id for a later kill. False without the lock, and on Windows when
  // an id block exists already (its owner still runs, or a handle keeps the block).
  bool RegisterPid();

  // Ends the instance that holds the lock. With a stop callback, calls it first (it asks the
  // other instance to stop) and, when it returns true, waits up to stopWaitMs for the process
  // to end: true when it did. Otherwise, or when it does not end in time, the process is
  // terminated and waited for up to terminateWaitMs. False when no instance published its id,
  // the process cannot be opened, or it survives.
  bool KillOtherInstance(const std::function<bool()>& stopCallback,
                         int stopWaitMs = kDefaultStopWaitMs,
                         int terminateWaitMs = kDefaultTerminateWaitMs);
  // Process id that the lock holder published; 0 when none.
  int ReadOtherPid() const;

  // Gives the lock up (also done by the destructor).
  void Release();

  // The lock file's path, or the single mutex's name without its "Global\" namespace.
  const std::string& GetLockPath() const { return m_path; }
  const std::string& GetDirectory() const { return m_directory; }

 private:
  bool Held() const { return m_fd >= 0 || m_mutex >= 0; }
  std::string ObjectName(const char* suffix) const;
  void OpenNamedLock();

  std::string m_lockName;
  std::string m_directory;
  std::string m_path;
  int m_fd = -1;
  int m_mutex = -1;     // the single-instance mutex (named objects)
  int m_pidBlock = -1;  // the published id block (named objects)
  uint32_t m_creationResult = 0;
};

// The run-time folder of this run, chosen once before the lock is taken. An explicit
// ZORVIK_RUNTIME_DIR is used as it stands. Otherwise defaultDir is used when it can be made and
// written; when it cannot (the default needs root), the per-user $XDG_RUNTIME_DIR/zorvik is
// used instead, set as ZORVIK_RUNTIME_DIR for everything after (lock, pipe, --kill), and
// logged with the folder it replaces. Without a usable fallback, defaultDir is kept and a line
// names it and the override.
std::string SelectRuntimeDir(const std::string& defaultDir = "/run/zorvik");
