// Worker threads with a cooperative stop: the owner calls RequestStop, the body polls
// IsStopRequested and returns, the owner joins with Wait.
//
// Lifetime rule: the body (ThreadEntry) runs on the derived object, so the derived object must
// not lose its members while the body still runs. Every class that derives from CThread and
// is started therefore calls StopAndWait() (or its own RequestStop + Wait) first thing in its
// own destructor. The base destructor joins too, but by then the derived part is already gone
// and that late join is logged as an error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "zklib/Condition.h"
#include "zklib/CriticalSection.h"
#include "zklib/Mutex.h"

// Root of the class tree: no data, a virtual destructor only.
class CObject {
 public:
  virtual ~CObject() = default;
};

class CThread : public CObject {
 public:
  // Stack-size classes. Each is a minimum: no thread gets less than kMinStackBytes.
  enum EStackSize : uint32_t {
    eSTACK_DEFAULT = 0,  // the system default (any value outside 1..5 means the same)
    eSTACK_16K = 1,
    eSTACK_64K = 2,
    eSTACK_128K = 3,
    eSTACK_256K = 4,
    eSTACK_1M = 5,
  };
  static constexpr size_t kMinStackBytes = 256 * 1024;

  // Priority indexes; the names are those GetPriorityName gives.
  enum EPriority : uint32_t {
    ePRIO_LOWEST = 0,
    ePRIO_LOW = 1,
    ePRIO_NORMAL = 2,
    ePRIO_HIGH = 3,
    ePRIO_HIGHEST = 4,
    ePRIO_REALTIME = 5,
  };

  // Start results.
  static constexpr int kStartOk = 0;
  static constexpr int kStartFailed = 1;
  static constexpr int kAlreadyStarted = 2;

  explicit CThread(uint32_t stackClass = eSTACK_DEFAULT);
  ~CThread() override;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts the body at the given priority, capped by the process-wide limit (the stored
  // priority is the capped one). 0 started, 2 when this object has started a thread before
  // (an object runs at most once), 1 when the thread cannot be created (logged).
  int Start(uint32_t priorityIndex = ePRIO_NORMAL);

  // Requests a stop (when the body still runs) and joins the thread. Returns at once on an
  // object that was never started or is already joined; a body that has already returned is
  // still joined. Safe to call from several threads and more than once.
  virtual void Wait();
  // Sets the stop flag; returns its previous value (1 = a stop was already requested).
  // Overrides call the base first, then wake whatever the body may block on.
  virtual uint32_t RequestStop();
  virtual bool IsStopRequested() const;

  // RequestStop + Wait, for derived destructors (see the lifetime rule above).
  void StopAndWait();

  // Joins without requesting a stop and returns the body's result; 0 when never started.
  uint32_t WaitForExit();
  // True from Start until the body returns.
  bool IsRunning() const;
  // True once the body has returned.
  bool IsFinished() const;

  // Condition broadcast (under its mutex) when the body returns; attach before Start.
  // A waiter that holds the condition's mutex and checks IsFinished() cannot miss it.
  void SetEndNotify(CCondition* condition);
  CCondition* GetEndNotify() const;

  uint32_t GetPriority() const { return m_priority.load(std::memory_order_relaxed); }
  uint32_t GetStackClass() const { return m_stackClass; }
  uint32_t GetThreadId() const { return m_threadId.load(std::memory_order_acquire); }

  // "Lowest", "Low", "Normal", "High", "Highest", "Realtime"; "" above 5.
  static const char* GetPriorityName(uint32_t index);
  // Caps every later Start; logs "Warning: All thread priorities are limited to '<name>'!"
  // when the limit changes. Returns true.
  static bool SetPriorityLimit(uint32_t index);
  static uint32_t GetPriorityLimit();
  // Raises the whole process (logged on failure: "***** Process Realtime priority set failed").
  static bool SetProcessRealtime();
  static bool IsProcessRealtime();
  // Runs the calling thread real-time (logged on failure: "***** Thread Realtime priority set
  // failed").
  static bool SetThreadRealtime();
  // Bytes of stack a thread of this class gets (0 = the system default, itself at least the
  // minimum).
  static size_t StackBytesForClass(uint32_t stackClass);

  // The CThread whose body runs on the calling thread; null on a thread no CThread started.
  static CThread* Current();
  // A stop was requested of the CThread the caller runs on. Long polls deep below a thread's
  // body (a board reset, say) check this, so that the thread still stops within a second.
  static bool IsCurrentStopRequested();

  // Ends the calling thread at once with the exit code. A CThread body that ends this way is
  // finished as if it had returned the code (exit code kept, end notify broadcast, joinable).
  // Destructors of the frames left behind are skipped on Windows and run on Linux, so the
  // caller holds no lock and nothing that needs cleaning up; never call it on the main thread.
  [[noreturn]] static void Exit(uint32_t code);
  static void Sleep(uint32_t ms);
  static void Yield() { Sleep(0); }
  // Rounds up to whole milliseconds: SleepUs(1) sleeps 1 ms, SleepUs(0) 0 ms.
  static void SleepUs(uint32_t us);
  static uint32_t ReportStoppedBeforeStart();

 protected:
  // The thread body; its result is the thread's exit code.
  virtual uint32_t ThreadEntry() = 0;

 private:
  static void ThreadProc(void* self);
  // The end of the body on its own thread: keeps the exit code, marks it finished and wakes
  // the end notify.
  void FinishBody(uint32_t code);
  void Join(bool requestStop);

  const uint32_t m_stackClass;
  std::atomic<uint32_t> m_priority{ePRIO_NORMAL};
  std::atomic<uint32_t> m_stopRequested{0};
  CCriticalSection m_endLock;  // orders the end of the body against SetEndNotify
  CCondition* m_endNotify = nullptr;
  std::atomic<bool> m_finished{false};
  std::atomic<uint32_t> m_started{0};
  std::atomic<bool> m_created{false};  // a thread was created once; never cleared
  std::mutex m_joinLock;               // one joiner at a time
  bool m_joined = false;               // under m_joinLock
  uintptr_t m_handle = 0;              // platform handle, under m_joinLock after Start
  std::atomic<uint32_t> m_threadId{0};
  std::atomic<uint32_t> m_exitCode{0};
};

// The auto-kill timer: calls its callback once when the time runs out, unless a stop was
// requested first. Polls the stop flag every 100 ms.
class CThreadKill : public CThread {
 public:
  using Callback = void (*)();
  CThreadKill(int32_t remainingMs, Callback callback);
  ~CThreadKill() override;

 protected:
  uint32_t ThreadEntry() override;

 private:
  std::atomic<int32_t> m_remainingMs;
  Callback m_callback;
};

// A thread that runs its work routine, DoWork, once each time it is triggered: Trigger (or
// TryTrigger) hands it one piece of work, WaitDone / WaitDoneTimeout wait until it is done.
// A trigger while work is pending is refused rather than queued. Like every CThread, a class
// that implements DoWork calls StopAndWait() first in its destructor.
class CWorker_Thread : public CThread {
 public:
  explicit CWorker_Thread(uint32_t priorityIndex = ePRIO_NORMAL,
                          uint32_t stackClass = eSTACK_DEFAULT);
  ~CWorker_Thread() override;

  // Starts the thread at the priority given at construction and returns once its body runs;
  // false when it cannot be started (a worker starts once).
  bool Go();
  // Hands over one piece of work: false when work is still pending.
  bool Trigger();
  // The same without waiting for the lock: false as well while another thread holds it.
  bool TryTrigger();
  // Waits until the pending work is done; true when the thread runs and nothing is pending.
  bool WaitDone();
  // The same for at most ms milliseconds.
  bool WaitDoneTimeout(uint32_t ms);
  bool IsWorkPending();

  uint32_t RequestStop() override;

 protected:
  // The work routine, run on the worker thread without the worker's lock held.
  virtual void DoWork() = 0;
  uint32_t ThreadEntry() override;

 private:
  CMutex m_mutex;
  CCondition m_work{&m_mutex};
  CCondition m_done{&m_mutex};
  CMutex m_startMutex;
  CCondition m_start{&m_startMutex};
  bool m_bodyStarted = false;  // under m_startMutex
  bool m_workPending = false;  // under m_mutex
  const uint32_t m_workerPriority;
};
