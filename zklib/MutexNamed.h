// A system-wide named mutex. It excludes the threads of this process as well as other
// processes, may be taken again by the thread that holds it, and is never kept by a dead
// holder: the next owner gets it and is told (logged) that it was abandoned.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class CMutexNamed {
 public:
  // Results of Lock, LockTimeout, TryLock and Unlock (those of CMutex).
  static constexpr int kOk = 0;
  static constexpr int kTimeout = 3;
  static constexpr int kError = 5;

  // With a name, creates (or opens) the mutex at once.
  explicit CMutexNamed(const char* name = nullptr);
  ~CMutexNamed();
  CMutexNamed(const CMutexNamed&) = delete;
  CMutexNamed& operator=(const CMutexNamed&) = delete;

  // Creates the mutex "<prefix><name>_MUTEX", or opens it when it exists. Logs "Failed to create
  // CMutexNamed" on failure.
  bool Create(const char* name);
  // Opens an existing mutex only. Logs "Failed to create OpenMutex" on failure.
  bool Open(const char* name);
  // Drops this handle; a holder must unlock first.
  void Close();
  bool IsOpen() const;

  int Lock();
  // Waits at most ms milliseconds: 0, 3 on a time-out, 5 on failure.
  int LockTimeout(uint32_t ms);
  int TryLock();
  int Unlock();

  // True when the last Create made the object (rather than finding it).
  bool WasCreated() const { return m_created; }
  // Removes the name, so that later Create calls make a new object. Handles already open keep
  // the old one.
  void RemoveName();
  // Removes the name of the mutex of `name` (clean-up of tests and tools).
  static bool Remove(const char* name);

 private:
  bool OpenObject(const char* name, bool create);
  int LockWith(int timeoutMs);

  std::string m_objectName;
  int m_fd = -1;
  bool m_created = false;
  // Threads of this process: the kernel lock belongs to the open file, not to a thread, so
  // ownership by thread is kept here.
  std::mutex m_state;
  std::condition_variable m_released;
  std::thread::id m_owner;  // under m_state; set from the start of an acquisition
  uint32_t m_depth = 0;     // under m_state
};
