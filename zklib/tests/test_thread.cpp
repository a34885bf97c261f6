#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zklib/Condition.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Thread.h"
#include "zklib/platform/PlatformThread.h"

namespace {

// Tests never raise priorities above "Normal".
class NormalPriorityLimit : public ::testing::Environment {
 public:
  void SetUp() override { CThread::SetPriorityLimit(CThread::ePRIO_NORMAL); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new NormalPriorityLimit);

bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    CThread::Sleep(1);
  }
  return true;
}

// A body that runs until stopped, or until released when it ignores stops, and records what
// it saw of its own thread.
class CProbeThread : public CThread {
 public:
  explicit CProbeThread(uint32_t stackClass = eSTACK_DEFAULT, bool ignoreStop = false)
      : CThread(stackClass), m_ignoreStop(ignoreStop) {}
  ~CProbeThread() override { StopAndWait(); }

  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> nice{0};
  std::atomic<int> runs{0};
  std::atomic<uint32_t> result{7};
  std::atomic<CThread*> current{nullptr};
  std::atomic<bool> stopSeenAsCurrent{false};

 protected:
  uint32_t ThreadEntry() override {
    ++runs;
    nice = zkplat::CurrentThreadNice();
    current = CThread::Current();
    entered = true;
    while (!release && (m_ignoreStop || !IsStopRequested())) CThread::Sleep(1);
    stopSeenAsCurrent = CThread::IsCurrentStopRequested();
    return result;
  }

 private:
  const bool m_ignoreStop;
};

int ClampNice(int n) { return n < -20 ? -20 : (n > 19 ? 19 : n); }

}  // namespace

TEST(Thread, PriorityLimitWarnsWhenItChanges) {
  CLogCapture capture;
  LogResetFoldState();
  EXPECT_TRUE(CThread::SetPriorityLimit(CThread::ePRIO_REALTIME));
  EXPECT_TRUE(CThread::SetPriorityLimit(CThread::ePRIO_NORMAL));
  EXPECT_TRUE(CThread::SetPriorityLimit(CThread::ePRIO_NORMAL));  // unchanged: silent
  EXPECT_EQ(capture.Count("Warning: All thread priorities are limited to 'Realtime'!"), 1u);
  EXPECT_EQ(capture.Count("Warning: All thread priorities are limited to 'Normal'!"), 1u);
  EXPECT_EQ(CThread::GetPriorityLimit(), 2u);
}

TEST(Thread, PriorityNames) {
  const char* names[] = {"Lowest", "Low", "Normal", "High", "Highest", "Realtime", "", ""};
  for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(CThread::GetPriorityName(i), names[i]) << i;
  EXPECT_STREQ(CThread::GetPriorityName(0xFFFFFFFF), "");
}

// The stored priority is capped by the limit, and the body runs at the matching nice value.
TEST(Thread, StartAppliesTheCappedPriority) {
  struct Case {
    uint32_t asked, stored;
    int niceOffset;
  };
  const Case cases[] = {{0, 0, 10}, {1, 1, 5}, {2, 2, 0}, {5, 2, 0}, {9, 2, 0}};
  const int base = zkplat::ProcessNice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    CProbeThread t;
    ASSERT_EQ(t.Start(c.asked), 0);
    EXPECT_EQ(t.GetPriority(), c.stored);
    ASSERT_TRUE(WaitFor([&] { return t.entered.load(); }));
    EXPECT_EQ(t.nice.load(), ClampNice(base + c.niceOffset));
    t.StopAndWait();
  }
}

TEST(Thread, StartStopJoinRules) {
  CProbeThread t;
  EXPECT_FALSE(t.IsRunning());
  t.Wait();  // never started: returns at once
  EXPECT_EQ(t.WaitForExit(), 0u);
  EXPECT_FALSE(t.IsStopRequested());

  ASSERT_EQ(t.Start(), 0);
  EXPECT_EQ(t.Start(), 2);  // no second thread
  ASSERT_TRUE(WaitFor([&] { return t.entered.load(); }));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_NE(t.GetThreadId(), 0u);
  EXPECT_EQ(t.RequestStop(), 0u);
  EXPECT_EQ(t.RequestStop(), 1u);
  EXPECT_TRUE(t.IsStopRequested());
  t.Wait();
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.IsFinished());
  EXPECT_EQ(t.WaitForExit(), 7u);
  t.Wait();                 // already joined
  EXPECT_EQ(t.Start(), 2);  // an object runs once
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(Thread, CurrentIsTheThreadWhoseBodyRuns) {
  EXPECT_EQ(CThread::Current(), nullptr);  // the test's own thread was not started by a CThread
  EXPECT_FALSE(CThread::IsCurrentStopRequested());
  CProbeThread t;
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return t.entered.load(); }));
  EXPECT_EQ(t.current.load(), &t);
  t.StopAndWait();
  EXPECT_TRUE(t.stopSeenAsCurrent.load());
  EXPECT_EQ(CThread::Current(), nullptr);
}

TEST(Thread, WaitJoinsABodyThatHasAlreadyReturned) {
  CProbeThread t;
  t.result = 42;
  t.release = true;
  ASSERT_EQ(t.Start(), 0);
  ASSERT_TRUE(WaitFor([&] { return t.IsFinished(); }));
  EXPECT_FALSE(t.IsRunning());
  t.Wait();
  EXPECT_FALSE(t.IsStopRequested());  // nothing left to stop
  EXPECT_EQ(t.WaitForExit(), 42u);
}

TEST(Thread, WaitForExitDoesNotRequestAStop) {
  CProbeThread t(CThread::eSTACK_DEFAULT, /*ignoreStop=*/false);
  t.result = 5;
  ASSERT_EQ(t.Start(), 0);
  std::atomic<uint32_t> code{0};
  std::thread joiner([&] { code = t.WaitForExit(); });
  ASSERT_TRUE(WaitFor([&] { return t.entered.load(); }));
  EXPECT_FALSE(t.IsStopRequested());
  t.release = true;
  joiner.join();
  EXPECT_EQ(code.load(), 5u);
}

TEST(Thread, SeveralJoinersAllReturn) {
  CProbeThread t;
  ASSERT_EQ(t.Start(), 0);
  std::vector<std::thread> joiners;
  for (int i = 0; i < 3; ++i) joiners.emplace_back([&] { t.Wait(); });
  for (auto& j : joiners) j.join();
  EXPECT_TRUE(t.IsFinished());
}

TEST(Thread, EndNotifyConditionIsBroadcast) {
  CCondition ended;
  CProbeThread t;
  t.SetEndNotify(&ended);
  EXPECT_EQ(t.GetEndNotify(), &ended);
  ASSERT_EQ(t.Start(), 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> watchers;
  for (int i = 0; i < 2; ++i) {
    watchers.emplace_back([&] {
      CMutexLock g(*ended.GetMutex());
      while (!t.IsFinished()) ASSERT_EQ(ended.Wait(), 0);
      ++woken;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return ended.WaiterCount() == 2; }));
  t.release = true;
  for (auto& w : watchers) w.join();
  EXPECT_EQ(woken.load(), 2);
  t.Wait();
}

TEST(Thread, StackClassesAreMinimums) {
  const size_t k256 = 256 * 1024;
  struct Case {
    uint32_t stackClass;
    size_t bytes;
  };
  const Case cases[] = {{1, k256}, {2, k256}, {3, k256}, {4, k256}, {5, 1024 * 1024}};
  for (const Case& c : cases) EXPECT_EQ(CThread::StackBytesForClass(c.stackClass), c.bytes);
  EXPECT_GE(CThread::StackBytesForClass(0), k256);
  EXPECT_GE(CThread::StackBytesForClass(6), k256);
}

// The smallest class still carries far more than its nominal 16 KiB. (ThreadSanitizer keeps
// a large per-thread block in static TLS, which glibc carves from the same stack, so the
// frame stays well below the 256 KiB floor.)
TEST(Thread, SmallestStackClassHoldsALargeFrame) {
  class CDeepThread : public CThread {
   public:
    CDeepThread() : CThread(eSTACK_16K) {}
    ~CDeepThread() override { StopAndWait(); }

   protected:
    uint32_t ThreadEntry() override {
      volatile char frame[64 * 1024];
      for (size_t i = 0; i < sizeof frame; i += 512) frame[i] = static_cast<char>(i);
      return static_cast<uint32_t>(frame[512]);
    }
  } t;
  ASSERT_EQ(t.Start(), 0);
  EXPECT_EQ(t.WaitForExit(), 0u);
}

// The derived destructor stops the body before the members it uses go.
TEST(Thread, DestroyingARunningDerivedThreadStopsItFirst) {
  class CBusyThread : public CThread {
   public:
    ~CBusyThread() override { StopAndWait(); }
    std::atomic<bool> entered{false};

   protected:
    uint32_t ThreadEntry() override {
      entered = true;
      while (!IsStopRequested()) {
        m_data.push_back(1);
        if (m_data.size() > 1000) m_data.clear();
        CThread::Sleep(1);
      }
      return 0;
    }

   private:
    std::vector<int> m_data;
  };
  for (int i = 0; i < 5; ++i) {
    auto t = std::make_unique<CBusyThread>();
    ASSERT_EQ(t->Start(), 0);
    ASSERT_TRUE(WaitFor([&] { return t->entered.load(); }));
    t.reset();  // AddressSanitizer and ThreadSanitizer watch the body's members
  }
}

namespace {
std::atomic<int> g_killFired{0};
void OnKill() { ++g_killFired; }
}  // namespace

TEST(ThreadKill, FiresOnceWhenTheTimeRunsOut) {
  g_killFired = 0;
  CLogCapture capture;
  LogResetFoldState();
  CThreadKill kill(250, &OnKill);  // sleeps 3 x 100 ms: 150, 50, -50
  ASSERT_EQ(kill.Start(CThread::ePRIO_REALTIME), 0);
  EXPECT_EQ(kill.GetPriority(), 2u);  // capped by the limit
  EXPECT_EQ(kill.WaitForExit(), 0u);
  EXPECT_EQ(g_killFired.load(), 1);
  EXPECT_EQ(capture.Count("*** AutoKill expired !"), 1u);
  kill.Wait();
  EXPECT_EQ(g_killFired.load(), 1);
}

TEST(ThreadKill, DoesNotFireAfterRequestStop) {
  g_killFired = 0;
  {
    CThreadKill kill(60000, &OnKill);
    ASSERT_EQ(kill.Start(CThread::ePRIO_REALTIME), 0);
    kill.RequestStop();
    kill.Wait();
    EXPECT_TRUE(kill.IsFinished());
  }
  {
    CThreadKill running(60000, &OnKill);  // destroyed while running: the destructor stops it
    ASSERT_EQ(running.Start(), 0);
  }
  EXPECT_EQ(g_killFired.load(), 0);
}

TEST(Thread, SleepUsRoundsUpToMilliseconds) {
  // Only the rounding matters here; elapsed time is for the benchmarks.
  const auto before = std::chrono::steady_clock::now();
  CThread::SleepUs(1);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1));
  CThread::SleepUs(0);
  CThread::Yield();
}

namespace {

// Ends its body through CThread::Exit. Nothing on the body's frames needs a destructor.
class CExitingThread : public CThread {
 public:
  ~CExitingThread() override { StopAndWait(); }
  std::atomic<bool> beforeExit{false};
  std::atomic<bool> afterExit{false};

 protected:
  uint32_t ThreadEntry() override {
    beforeExit = true;
    CThread::Exit(42);
  }
};

}  // namespace

TEST(Thread, ExitEndsTheBodyLikeAReturn) {
  CCondition ended;
  CExitingThread t;
  t.SetEndNotify(&ended);
  ASSERT_EQ(t.Start(), 0);
  {
    CMutexLock g(*ended.GetMutex());
    while (!t.IsFinished()) ASSERT_EQ(ended.WaitTimeout(10000), CCondition::kSignalled);
  }
  EXPECT_EQ(t.WaitForExit(), 42u);
  EXPECT_TRUE(t.beforeExit.load());
  EXPECT_FALSE(t.afterExit.load());
  EXPECT_FALSE(t.IsRunning());
  t.Wait();  // returns at once: the thread is joined
}

namespace {

// Counts its work; with a gate, each piece of work waits until the test opens it.
class CCountingWorker : public CWorker_Thread {
 public:
  explicit CCountingWorker(bool gated = false) : m_gated(gated) {}
  ~CCountingWorker() override {
    Open();
    StopAndWait();
  }
  void Open() {
    std::lock_guard<std::mutex> g(m_gateLock);
    m_open = true;
    m_gateCv.notify_all();
  }
  std::atomic<int> done{0};
  std::atomic<bool> working{false};

 protected:
  void DoWork() override {
    working = true;
    if (m_gated) {
      std::unique_lock<std::mutex> g(m_gateLock);
      m_gateCv.wait(g, [this] { return m_open; });
      m_open = false;
    }
    ++done;
    working = false;
  }

 private:
  const bool m_gated;
  std::mutex m_gateLock;
  std::condition_variable m_gateCv;
  bool m_open = false;
};

}  // namespace

TEST(WorkerThread, EachTriggerRunsTheWorkOnce) {
  CCountingWorker worker;
  ASSERT_TRUE(worker.Go());
  EXPECT_TRUE(worker.IsRunning());
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(i % 2 ? worker.Trigger() : worker.TryTrigger()) << i;
    ASSERT_TRUE(worker.WaitDone()) << i;
    ASSERT_EQ(worker.done.load(), i);
  }
  EXPECT_FALSE(worker.Go());  // a worker starts once
  worker.StopAndWait();
  EXPECT_FALSE(worker.WaitDone());  // no thread, no work done
  EXPECT_FALSE(worker.IsRunning());
}

TEST(WorkerThread, TriggerWhilePendingIsRefused) {
  CCountingWorker worker(true);
  // Handed over before the thread runs: nobody waits for the signal yet, the work is still
  // found and done.
  ASSERT_TRUE(worker.Trigger());
  ASSERT_TRUE(worker.Go());
  ASSERT_TRUE(WaitFor([&] { return worker.working.load(); }));
  EXPECT_TRUE(worker.IsWorkPending());
  EXPECT_FALSE(worker.Trigger());
  EXPECT_FALSE(worker.TryTrigger());
  EXPECT_FALSE(worker.WaitDoneTimeout(20));
  worker.Open();
  EXPECT_TRUE(worker.WaitDoneTimeout(10000));
  EXPECT_EQ(worker.done.load(), 1);
  EXPECT_FALSE(worker.IsWorkPending());
  ASSERT_TRUE(worker.Trigger());
  worker.Open();
  EXPECT_TRUE(worker.WaitDone());
  EXPECT_EQ(worker.done.load(), 2);
}

TEST(WorkerThread, StopReleasesAWaiterForWorkNotDone) {
  CCountingWorker worker(true);
  ASSERT_TRUE(worker.Go());
  ASSERT_TRUE(worker.Trigger());
  ASSERT_TRUE(WaitFor([&] { return worker.working.load(); }));
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = worker.WaitDone() ? 1 : 0; });
  CThread::Sleep(5);  // the waiter is usually waiting by now; either order must end
  worker.RequestStop();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  worker.Open();
  worker.Wait();
  EXPECT_EQ(worker.done.load(), 1);  // the work under way was finished, none started after
}
