// A readers-writer lock that prefers writers: once a writer waits, new readers wait behind
// it. Built from five binary semaphores; every step is checked and a failure logged.
#pragma once

#include <cstdint>

#include "zklib/Semaphore.h"

class CReadWriteMutex {
 public:
  CReadWriteMutex();
  CReadWriteMutex(const CReadWriteMutex&) = delete;
  CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

  // Each returns true when every step succeeded. The Try forms return false without waiting
  // when the lock is busy, and then hold nothing.
  bool Read_Start();
  bool Read_TryStart();
  bool Read_End();
  bool Write_Start();
  bool Write_TryStart();
  bool Write_End();

 private:
  // With RS and R held: counts the reader in (the first one takes W for the group), then
  // lets R and RS go.
  bool JoinReaders(const char* op);

  CSemaphore m_r{1, 1};   // R: held while writers are active or waiting
  CSemaphore m_rs{1, 1};  // RS: lets one reader at a time queue on R
  CSemaphore m_rc{1, 1};  // RC: guards m_readers
  CSemaphore m_w{1, 1};   // W: held by the readers as a group or by one writer
  CSemaphore m_wc{1, 1};  // WC: guards m_writers
  uint32_t m_readers = 0;
  uint32_t m_writers = 0;
};
