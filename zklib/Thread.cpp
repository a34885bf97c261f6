/*
 * Wraps one platform thread per object. Start creates it on ThreadProc, which records the object
 * in a thread-local, applies the capped priority, runs the virtual ThreadEntry and hands its
 * result to FinishBody; FinishBody stores the exit code, marks the body finished and broadcasts
 * the end notify. Join, called from Wait, WaitForExit and the destructor, joins at most once under
 * m_joinLock. m_created is never cleared, so an object runs at most once. CThreadKill counts down
 * and calls a callback, and CWorker_Thread passes single pieces of work to its body through
 * m_workPending under m_mutex.
 */
#include "zklib/Thread.h"

#include "zklib/Condition.h"
#include "zklib/Log.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformThread.h"

namespace {

// Starts at Realtime (5), the highest index, so Start caps nothing until SetPriorityLimit lowers
// it.
std::atomic<uint32_t> g_priorityLimit{CThread::ePRIO_REALTIME};
std::atomic<bool> g_processRealtime{false};

// Set by ThreadProc on the new thread and cleared by FinishBody; Current and
// IsCurrentStopRequested read it.
thread_local CThread* t_currentThread = nullptr;

constexpr const char* kPriorityNames[] = {"Lowest", "Low", "Normal", "High", "Highest", "Realtime"};

}  // namespace

CThread::CThread(uint32_t stackClass) : m_stackClass(stackClass) {}

// Join(false) is used here, so the stop flag is stored directly rather than through the virtual
// RequestStop.
CThread::~CThread() {
  if (m_created.load(std::memory_order_acquire)) {
    if (!m_finished.load(std::memory_order_acquire)) {
      // The derived destructor should have stopped the body; its members are gone by now.
      LogError("CThread destroyed while its body runs: the derived class must stop it first");
      m_stopRequested.store(1, std::memory_order_release);
    }
    Join(false);
  }
}

size_t CThread::StackBytesForClass(uint32_t stackClass) {
  size_t bytes;
  // The default case covers eSTACK_DEFAULT and any value outside 1..5. Example: eSTACK_64K gives
  // 65536, below kMinStackBytes (262144), so 262144 is returned; only eSTACK_1M and possibly the
  // system default exceed the floor.
  switch (stackClass) {
    case eSTACK_16K:
      bytes = 16 * 1024;
      break;
    case eSTACK_64K:
      bytes = 64 * 1024;
      break;
    case eSTACK_128K:
      bytes = 128 * 1024;
      break;
    case eSTACK_256K:
      bytes = 256 * 1024;
      break;
    case eSTACK_1M:
      bytes = 1024 * 1024;
      break;
    default:
      bytes = zkplat::DefaultThreadStackSize();
      break;
  }
  // The classes were sized for another platform's frames; here they are floors only.
  return bytes < kMinStackBytes ? kMinStackBytes : bytes;
}

int CThread::Start(uint32_t priorityIndex) {
  const uint32_t limit = g_priorityLimit.load(std::memory_order_acquire);
  // Takes the lower of the request and the limit: a request of 5 under a limit of 3 stores 3.
  const uint32_t priority =
      static_cast<int32_t>(priorityIndex) < static_cast<int32_t>(limit) ? priorityIndex : limit;
  // Holding m_joinLock makes a concurrent Join wait until m_handle and m_joined are set.
  std::lock_guard<std::mutex> g(m_joinLock);
  // An object runs its body at most once: members a body leaves behind are not reset.
  if (m_created.load(std::memory_order_acquire)) return kAlreadyStarted;
  // Stored before CreateThread because the new thread reads m_priority at once in ThreadProc.
  m_priority.store(priority, std::memory_order_relaxed);
  m_started.exchange(1);
  m_stopRequested.exchange(0);
  m_finished.store(false, std::memory_order_release);
  uintptr_t handle = 0;
  int rc =
      zkplat::CreateThread(&CThread::ThreadProc, this, StackBytesForClass(m_stackClass), &handle);
  if (rc != 0) {
    LogError("Can't create thread");
    // m_created stays false after a failure, so a later Start may try again.
    m_started.exchange(0);
    return kStartFailed;
  }
  m_handle = handle;
  m_joined = false;
  // Published last with release ordering; Join's acquire load then sees the handle already stored.
  m_created.store(true, std::memory_order_release);
  return kStartOk;
}

void CThread::ThreadProc(void* self) {
  auto* thread = static_cast<CThread*>(self);
  // Set before ThreadEntry runs, so Current works inside the body.
  t_currentThread = thread;
  thread->m_threadId.store(zkplat::CurrentThreadId(), std::memory_order_release);
  const uint32_t priority = thread->m_priority.load(std::memory_order_relaxed);
  if (zkplat::SetCurrentThreadPriority(priority) != 0) {
    LogError("Cannot set thread priority");
  }
  thread->FinishBody(thread->ThreadEntry());
}

void CThread::FinishBody(uint32_t code) {
  t_currentThread = nullptr;
  m_exitCode.store(code, std::memory_order_release);
  // m_endLock keeps SetEndNotify from swapping the condition between reading it and broadcasting.
  CCritSecLock end(m_endLock);
  if (CCondition* notify = m_endNotify) {
    CMutex* mutex = notify->GetMutex();
    // m_finished is set under the condition's mutex, so a waiter that holds that mutex and checks
    // IsFinished cannot miss the broadcast; the broadcast still happens if the lock fails.
    const bool locked = mutex->Lock() == CMutex::kOk;
    m_finished.store(true, std::memory_order_release);
    notify->Broadcast();
    if (locked) mutex->Unlock();
  } else {
    m_finished.store(true, std::memory_order_release);
  }
}

void CThread::Join(bool requestStop) {
  if (!m_created.load(std::memory_order_acquire)) return;
  if (requestStop && !m_finished.load(std::memory_order_acquire)) RequestStop();
  std::lock_guard<std::mutex> g(m_joinLock);
  // Only the first caller joins the platform thread; later callers block on m_joinLock until that
  // join returns, then return.
  if (m_joined) return;
  m_joined = true;
  const int rc = zkplat::JoinThread(m_handle);
  if (rc != 0) LogError("CThread::Wait error waiting");
}

void CThread::Wait() {
  if (!m_created.load(std::memory_order_acquire)) return;
  Join(true);
  // Cleared after the join, so IsRunning reads false from then on.
  m_started.exchange(0);
}

uint32_t CThread::RequestStop() { return m_stopRequested.exchange(1); }

bool CThread::IsStopRequested() const {
  return m_stopRequested.load(std::memory_order_relaxed) == 1;
}

CThread* CThread::Current() { return t_currentThread; }

bool CThread::IsCurrentStopRequested() {
  const CThread* self = t_currentThread;
  return self != nullptr && self->IsStopRequested();
}

void CThread::StopAndWait() {
  RequestStop();
  Wait();
}

uint32_t CThread::WaitForExit() {
  if (!m_created.load(std::memory_order_acquire)) return 0;
  Join(false);
  return m_exitCode.load(std::memory_order_acquire);
}

bool CThread::IsRunning() const {
  return m_started.load(std::memory_order_acquire) == 1 &&
         !m_finished.load(std::memory_order_acquire);
}

bool CThread::IsFinished() const { return m_finished.load(std::memory_order_acquire); }

void CThread::SetEndNotify(CCondition* condition) {
  CCritSecLock g(m_endLock);
  m_endNotify = condition;
}

CCondition* CThread::GetEndNotify() const {
  CCritSecLock g(const_cast<CCriticalSection&>(m_endLock));
  return m_endNotify;
}

const char* CThread::GetPriorityName(uint32_t index) {
  // Bounded by the six entries of kPriorityNames.
  return index < 6 ? kPriorityNames[index] : "";
}

bool CThread::SetPriorityLimit(uint32_t index) {
  // exchange returns the old limit, so setting the same limit again logs nothing.
  if (g_priorityLimit.exchange(index) != index) {
    LogWarning("Warning: All thread priorities are limited to '%s'!", GetPriorityName(index));
  }
  return true;
}

uint32_t CThread::GetPriorityLimit() { return g_priorityLimit.load(std::memory_order_acquire); }

bool CThread::SetProcessRealtime() {
  if (zkplat::SetProcessHighPriority() != 0) {
    LogError("***** Process Realtime priority set failed");
    return false;
  }
  g_processRealtime.store(true);
  return true;
}

bool CThread::IsProcessRealtime() { return g_processRealtime.load(); }

bool CThread::SetThreadRealtime() {
  if (zkplat::SetCurrentThreadRealtime() != 0) {
    LogError("***** Thread Realtime priority set failed");
    return false;
  }
  return true;
}

void CThread::Exit(uint32_t code) {
  // The owner still joins this thread and reads its code: the object must look as it does
  // after a body that returned, or a Wait would take it for still running.
  if (CThread* self = t_currentThread) self->FinishBody(code);
  zkplat::ExitCurrentThread(code);
}

void CThread::Sleep(uint32_t ms) { zkplat::SleepMs(ms); }

void CThread::SleepUs(uint32_t us) {
  // Rounds up in 64 bits so values near UINT32_MAX cannot overflow: 1500 us gives (1500 + 999) /
  // 1000 = 2 ms.
  zkplat::SleepMs(static_cast<uint32_t>((static_cast<uint64_t>(us) + 999) / 1000));
}

uint32_t CThread::ReportStoppedBeforeStart() {
  LogError("Thread stopped from base class before started, correct code");
  return 1;
}

CThreadKill::CThreadKill(int32_t remainingMs, Callback callback)
    : CThread(eSTACK_16K), m_remainingMs(remainingMs), m_callback(callback) {}

CThreadKill::~CThreadKill() { StopAndWait(); }

uint32_t CThreadKill::ThreadEntry() {
  // Counts down in 100 ms steps: 250 ms takes three sleeps (250, 150, 50, then -50), about 300 ms.
  // A stop is noticed within one step.
  while (!IsStopRequested() && m_remainingMs.load() > 0) {
    Sleep(100);
    m_remainingMs.fetch_sub(100);
  }
  // A stop requested during the countdown suppresses the callback.
  if (!IsStopRequested() && m_callback != nullptr) {
    LogNotice("*** AutoKill expired !");
    m_callback();
  }
  return 0;
}

CWorker_Thread::CWorker_Thread(uint32_t priorityIndex, uint32_t stackClass)
    : CThread(stackClass), m_workerPriority(priorityIndex) {}

CWorker_Thread::~CWorker_Thread() { StopAndWait(); }

bool CWorker_Thread::Go() {
  {
    CMutexLock lock(m_startMutex);
    // Reset so that Go waits for this start's body, not a flag left over from earlier.
    m_bodyStarted = false;
  }
  if (Start(m_workerPriority) != kStartOk) return false;
  CMutexLock lock(m_startMutex);
  // Loops against spurious wakeups; a failed wait returns false unless the body already set the
  // flag.
  while (!m_bodyStarted) {
    if (m_start.Wait() != CCondition::kSignalled) {
      LogError("CWorker_Thread::Go failed to wait for thread start");
      break;
    }
  }
  return m_bodyStarted;
}

uint32_t CWorker_Thread::ThreadEntry() {
  {
    CMutexLock lock(m_startMutex);
    // m_startMutex is released before m_mutex is taken, so Go and the work lock are never held
    // together here.
    m_bodyStarted = true;
    m_start.Broadcast();
  }
  CMutexLock lock(m_mutex);
  uint32_t result = 0;
  while (result == 0) {
    // Work handed over before the body got here found no waiter to signal: it is pending.
    while (!m_workPending && !IsStopRequested() && result == 0) {
      if (m_work.Wait() != CCondition::kSignalled) result = 1;
    }
    if (IsStopRequested() || result != 0) break;
    // DoWork runs unlocked so Trigger and IsWorkPending do not block; a Trigger during DoWork
    // returns false because work is still pending.
    m_mutex.Unlock();
    DoWork();
    m_mutex.Lock();
    // Pending is cleared only after DoWork returns, then m_done wakes WaitDone.
    m_workPending = false;
    m_done.Broadcast();
  }
  // A waiter for the work that will now never be done must not wait on.
  m_done.Broadcast();
  return result;
}

bool CWorker_Thread::Trigger() {
  CMutexLock lock(m_mutex);
  if (m_workPending) return false;
  m_workPending = true;
  m_work.Signal();
  return true;
}

bool CWorker_Thread::TryTrigger() {
  // Returns false both when the lock is busy and when work is already pending.
  if (m_mutex.TryLock() != CMutex::kOk) return false;
  const bool handed = !m_workPending;
  if (handed) {
    m_workPending = true;
    m_work.Signal();
  }
  m_mutex.Unlock();
  return handed;
}

bool CWorker_Thread::WaitDone() {
  CMutexLock lock(m_mutex);
  // Ends when the work is done, a stop was requested or the thread no longer runs.
  while (IsRunning() && !IsStopRequested() && m_workPending) {
    if (m_done.Wait() != CCondition::kSignalled) break;
  }
  return IsRunning() && !m_workPending;
}

bool CWorker_Thread::WaitDoneTimeout(uint32_t ms) {
  // The deadline is fixed before the lock wait, so lock time counts against ms: with ms 100 and a
  // 30 ms lock wait, the condition waits at most 70 ms.
  const uint64_t deadline = GetTickMs() + ms;
  if (m_mutex.LockTimeout(ms) != CMutex::kOk) return false;
  while (IsRunning() && !IsStopRequested() && m_workPending) {
    const uint64_t now = GetTickMs();
    if (now >= deadline) break;
    // A timed-out wait loops back and rechecks the deadline; only kError breaks out early.
    if (m_done.WaitTimeout(static_cast<uint32_t>(deadline - now)) == CCondition::kError) break;
  }
  const bool done = IsRunning() && !m_workPending;
  m_mutex.Unlock();
  return done;
}

bool CWorker_Thread::IsWorkPending() {
  CMutexLock lock(m_mutex);
  return m_workPending;
}

uint32_t CWorker_Thread::RequestStop() {
  const uint32_t previous = CThread::RequestStop();
  // Broadcasting under m_mutex means a body that checked IsStopRequested and is about to wait
  // cannot miss the wakeup.
  CMutexLock lock(m_mutex);
  m_work.Broadcast();
  m_done.Broadcast();
  return previous;
}
