#include "zklib/WakeEvent.h"

#include <algorithm>

#include "zklib/Log.h"
#include "zklib/Thread.h"
#include "zklib/platform/PlatformLocalSocket.h"

namespace {

// Without a descriptor a waiter is never woken: it looks again after this long at most.
constexpr int kFallbackWaitMs = 100;

}  // namespace

CWakeEvent::CWakeEvent() : m_fd(zkplat::lsock::EventCreate()) {
  if (m_fd < 0) LogError("CWakeEvent: can not create an event descriptor");
}

CWakeEvent::~CWakeEvent() { zkplat::lsock::EventClose(m_fd); }

bool CWakeEvent::Set() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fd >= 0 && zkplat::lsock::EventSet(m_fd);
}

void CWakeEvent::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Closing and making anew needs no read of the counter, which not every platform offers.
  zkplat::lsock::EventClose(m_fd);
  m_fd = zkplat::lsock::EventCreate();
  if (m_fd < 0) LogError("CWakeEvent: can not create an event descriptor");
}

bool CWakeEvent::IsValid() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fd >= 0;
}

int CWakeEvent::GetHandle() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fd;
}

bool CWakeEvent::Wait(int timeoutMs) const {
  const int fd = GetHandle();
  if (fd < 0) {
    CThread::Sleep(static_cast<uint32_t>(timeoutMs < 0 ? kFallbackWaitMs
                                                       : std::min(timeoutMs, kFallbackWaitMs)));
    return false;
  }
  return zkplat::lsock::WaitAny(&fd, nullptr, 1, timeoutMs) == 0;
}
