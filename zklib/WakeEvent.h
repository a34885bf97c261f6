// A wake-up that a thread waiting on descriptors watches in the same wait: any thread sets it,
// and the waiting thread, once woken, clears it before it looks at why it was woken. A thread
// that sleeps this way needs no time-out to notice a stop request.
#pragma once

#include <mutex>

class CWakeEvent {
 public:
  CWakeEvent();
  ~CWakeEvent();
  CWakeEvent(const CWakeEvent&) = delete;
  CWakeEvent& operator=(const CWakeEvent&) = delete;

  // Any thread. False when the event has no descriptor (see IsValid).
  bool Set();
  // Only the thread that waits on the event, between its waits: the event is unset afterwards
  // (a fresh descriptor replaces the old one).
  void Clear();
  // True while the event has a descriptor. Without one nothing can wake a waiter, which must
  // then fall back to short time-outs.
  bool IsValid() const;
  // The descriptor to watch (-1: none); stable between the waiting thread's own Clear calls.
  int GetHandle() const;
  // Waits until the event is set or timeoutMs have passed (negative: no limit); true when set.
  bool Wait(int timeoutMs) const;

 private:
  mutable std::mutex m_lock;  // orders Set against the replacement in Clear
  int m_fd;
};
