#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "zklib/Condition.h"
#include "zklib/Mutex.h"
#include "zklib/NameRegistry.h"
#include "zklib/Random.h"
#include "zklib/ReadWriteMutex.h"
#include "zklib/Semaphore.h"

namespace {

// Polls until pred holds or 10 s have passed.
bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Spins (yielding) until pred holds or 10 s have passed: for moments shorter than WaitFor's step.
bool SpinUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs f on another thread and returns its result.
int OnOtherThread(const std::function<int()>& f) {
  int result = -1;
  std::thread t([&] { result = f(); });
  t.join();
  return result;
}

}  // namespace

TEST(Mutex, ResultCodes) {
  CMutex m;
  EXPECT_EQ(m.Lock(), 0);
  EXPECT_EQ(m.Lock(), 0);  // the owner may lock again
  EXPECT_EQ(m.TryLock(), 0);
  EXPECT_EQ(OnOtherThread([&] { return m.TryLock(); }), 3);
  EXPECT_EQ(OnOtherThread([&] { return m.LockTimeout(5); }), 3);
  EXPECT_EQ(OnOtherThread([&] { return m.Unlock(); }), 5);  // not the owner
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(OnOtherThread([&] { return m.TryLock(); }), 3);  // one level still held
  EXPECT_EQ(m.Unlock(), 0);
  EXPECT_EQ(m.Unlock(), 5);  // nothing left to release
  EXPECT_EQ(OnOtherThread([&] {
              int r = m.LockTimeout(1000);
              m.Unlock();
              return r;
            }),
            0);
}

TEST(Mutex, LockWaitsForTheOwner) {
  CMutex m;
  std::atomic<int> inside{0};
  ASSERT_EQ(m.Lock(), 0);
  std::thread t([&] {
    EXPECT_EQ(m.Lock(), 0);
    inside = 1;
    m.Unlock();
  });
  EXPECT_EQ(inside.load(), 0);
  m.Unlock();
  t.join();
  EXPECT_EQ(inside.load(), 1);
}

TEST(Condition, ResultCodesWithoutPartner) {
  CCondition c;
  ASSERT_NE(c.GetMutex(), nullptr);
  EXPECT_EQ(c.Broadcast(), 0);  // nobody waiting: nothing happens
  EXPECT_EQ(c.Signal(), 0);
  ASSERT_EQ(c.GetMutex()->Lock(), 0);
  // The earlier signals found no waiter and are not kept.
  EXPECT_EQ(c.WaitTimeout(0), 2);
  EXPECT_EQ(c.WaitTimeout(1), 2);
  EXPECT_EQ(c.WaiterCount(), 0);
  EXPECT_TRUE(c.GetMutex()->IsHeldByCurrentThread());  // retaken after the time-out
  EXPECT_EQ(c.GetMutex()->Unlock(), 0);
  // Waiting without holding the mutex is refused.
  EXPECT_EQ(c.Wait(), 3);
  EXPECT_EQ(c.WaitTimeout(100), 3);
  EXPECT_EQ(c.WaiterCount(), 0);
}

TEST(Condition, SignalWakesOneWaiterInArrivalOrder) {
  CMutex m;
  CCondition c(&m);
  EXPECT_EQ(c.GetMutex(), &m);
  std::vector<int> woken;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      m.Lock();
      EXPECT_EQ(c.Wait(), 0);
      woken.push_back(i);
      m.Unlock();
    });
    ASSERT_TRUE(WaitFor([&] { return c.WaiterCount() == i + 1; }));
  }
  m.Lock();
  EXPECT_EQ(c.Signal(), 0);
  m.Unlock();
  ASSERT_TRUE(WaitFor([&] {
    CMutexLock g(m);
    return woken.size() == 1;
  }));
  m.Lock();
  EXPECT_EQ(woken[0], 0);
  EXPECT_EQ(c.WaiterCount(), 1);
  EXPECT_EQ(c.Signal(), 0);
  m.Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, (std::vector<int>{0, 1}));
}

TEST(Condition, BroadcastWakesEveryWaiterAndTimedWaitsGetTheSignal) {
  CCondition c;
  CMutex& m = *c.GetMutex();
  std::atomic<int> signalled{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      m.Lock();
      // Half wait without limit, half with a limit far beyond the test's run.
      int r = (i % 2) ? c.WaitTimeout(60000) : c.Wait();
      if (r == 0) ++signalled;
      m.Unlock();
    });
  }
  ASSERT_TRUE(WaitFor([&] { return c.WaiterCount() == 4; }));
  m.Lock();
  EXPECT_EQ(c.Broadcast(), 0);
  EXPECT_EQ(c.WaiterCount(), 0);
  m.Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(signalled.load(), 4);
}

TEST(Condition, WaitReleasesEveryLevelOfTheMutexAndRestoresThem) {
  CCondition c;
  CMutex& m = *c.GetMutex();
  std::thread waiter([&] {
    m.Lock();
    m.Lock();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(m.Unlock(), 0);
    EXPECT_EQ(m.Unlock(), 5);
  });
  ASSERT_TRUE(WaitFor([&] { return c.WaiterCount() == 1; }));
  ASSERT_EQ(m.LockTimeout(10000), 0);  // the re-entrant holder let go while waiting
  c.Signal();
  m.Unlock();
  waiter.join();
}

// A signal that meets a timed waiter at about its time limit. Behind the timed waiter waits one
// without a limit, so every signal finds somebody and must wake exactly one of the two: the timed
// waiter when it was still waiting, else the one behind it. A timed waiter that the signal reached
// but that answers "time-out" (its limit had passed by the time it woke) leaves neither woken,
// and the signal is lost. The signals fall from just before to well after the limit, many times
// over, so that some of them reach the timed waiter once its limit has passed.
TEST(Condition, NoSignalIsLostToATimedOutWaiter) {
  using Clock = std::chrono::steady_clock;
  constexpr uint32_t kLimitMs = 2;
  // Where the signal falls, in microseconds from the timed waiter's limit.
  const int offsets[] = {-40, -20, -10, -5, 0, 5, 10, 20, 30, 50, 80, 150, 400};
  constexpr int kRounds = 200;
  CCondition c;
  CMutex& m = *c.GetMutex();
  int lost = 0, twice = 0, met = 0;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    std::atomic<int> timed{-1};
    std::atomic<Clock::rep> began{0};
    std::atomic<int> behind{-1};
    std::thread timedWaiter([&] {
      m.Lock();
      began = Clock::now().time_since_epoch().count();
      timed = c.WaitTimeout(kLimitMs);
      m.Unlock();
    });
    EXPECT_TRUE(SpinUntil([&] { return c.WaiterCount() == 1 || timed != -1; }));
    std::thread waiterBehind([&] {
      m.Lock();
      behind = c.Wait();
      m.Unlock();
    });
    EXPECT_TRUE(SpinUntil([&] { return c.WaiterCount() == 2 || timed != -1; }));
    if (c.WaiterCount() == 2) {
      ++met;
      const Clock::time_point at = Clock::time_point(Clock::duration(began.load())) +
                                   std::chrono::milliseconds(kLimitMs) +
                                   std::chrono::microseconds(offsets[round % std::size(offsets)]);
      m.Lock();
      while (Clock::now() < at) {
      }
      EXPECT_EQ(c.Signal(), 0);
      m.Unlock();
      timedWaiter.join();
      // The signal takes the waiter it wakes out of the queue; one not woken waits on.
      const bool behindWoken = c.WaiterCount() == 0;
      if (timed == CCondition::kTimeout && !behindWoken) ++lost;
      if (timed == CCondition::kSignalled && behindWoken) ++twice;
      EXPECT_TRUE(timed == CCondition::kSignalled || timed == CCondition::kTimeout) << timed;
    } else {
      // The limit passed before the other waiter arrived: this round shows nothing.
      timedWaiter.join();
      EXPECT_EQ(timed, CCondition::kTimeout);
    }
    // The waiter behind is let go once it waits, whatever happened before.
    EXPECT_TRUE(SpinUntil([&] {
      if (behind != -1) return true;
      if (c.WaiterCount() == 1) {
        m.Lock();
        c.Signal();
        m.Unlock();
      }
      return false;
    }));
    waiterBehind.join();
    EXPECT_EQ(behind, CCondition::kSignalled);
  }
  EXPECT_EQ(lost, 0) << "signals lost in " << met << " rounds in which both waited";
  EXPECT_EQ(twice, 0) << "signals that woke two waiters in " << met << " rounds";
}

TEST(Semaphore, ResultCodes) {
  struct Case {
    uint32_t initial, maximum;
    const char* ops;  // w = TryWait, p = Post, t = WaitTimeout(0), W = Wait
    std::vector<int> expected;
  };
  const Case cases[] = {
      {0, 0, "wtp", {2, 3, 0}},
      {1, 1, "pwwp", {4, 0, 2, 0}},
      {2, 3, "WwwPpp", {0, 0, 2, 0, 0, 0}},
      {3, 3, "p", {4}},
      {0, 1, "ppw", {0, 4, 0}},
      {2, 1, "wpt", {5, 5, 5}},  // initial above the maximum: unusable
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ops);
    CSemaphore s(k.initial, k.maximum);
    std::vector<int> got;
    for (const char* op = k.ops; *op; ++op) {
      switch (*op) {
        case 'w':
          got.push_back(s.TryWait());
          break;
        case 't':
          got.push_back(s.WaitTimeout(0));
          break;
        case 'W':
          got.push_back(s.Wait());
          break;
        default:
          got.push_back(s.Post());
          break;
      }
    }
    EXPECT_EQ(got, k.expected);
  }
  EXPECT_EQ(CSemaphore(0, 0).GetMaximum(), 0x7FFFFFFFu);
  EXPECT_EQ(CSemaphore(0, 5).GetMaximum(), 5u);
}

TEST(Semaphore, WaitIsWokenByPostFromAnotherThread) {
  CSemaphore s;
  std::atomic<int> result{-1};
  std::thread t([&] { result = s.WaitTimeout(60000); });
  EXPECT_EQ(s.Post(), 0);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(s.GetCount(), 0u);
}

TEST(ReadWriteMutex, ReadersShareWritersExclude) {
  CReadWriteMutex rw;
  EXPECT_TRUE(rw.Read_TryStart());
  EXPECT_TRUE(rw.Read_TryStart());
  EXPECT_FALSE(rw.Write_TryStart());  // readers inside; withdraws without blocking them
  EXPECT_TRUE(rw.Read_TryStart());    // so readers still get in
  EXPECT_TRUE(rw.Read_End());
  EXPECT_TRUE(rw.Read_End());
  EXPECT_TRUE(rw.Read_End());
  EXPECT_TRUE(rw.Write_TryStart());
  EXPECT_FALSE(rw.Read_TryStart());
  EXPECT_FALSE(rw.Write_TryStart());
  EXPECT_TRUE(rw.Write_End());
  EXPECT_TRUE(rw.Read_Start());
  EXPECT_TRUE(rw.Read_End());
  EXPECT_TRUE(rw.Write_Start());
  EXPECT_TRUE(rw.Write_End());
}

TEST(ReadWriteMutex, KeepsDataConsistentUnderContention) {
  CReadWriteMutex rw;
  int a = 0, b = 0;  // writers keep a == b; readers must never see them differ
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        ASSERT_TRUE(rw.Write_Start());
        ++a;
        ++b;
        ASSERT_TRUE(rw.Write_End());
      }
    });
    threads.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        ASSERT_TRUE(rw.Read_Start());
        if (a != b) ++torn;
        ASSERT_TRUE(rw.Read_End());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 900);
}

TEST(Random, SameSequenceForTheSameSeedOnEveryPlatform) {
  CRandom r(1);
  // Pinned (worked out independently of this code): the generator is our own, so these hold
  // on every platform and compiler.
  const uint32_t first[] = {r.Next(0xFFFFFFFE), r.Next(0xFFFFFFFE), r.Next(0xFFFFFFFE)};
  CRandom again(1);
  for (uint32_t v : first) EXPECT_EQ(again.Next(0xFFFFFFFE), v);
  EXPECT_EQ(first[0], 0x69945BEFu);
  EXPECT_EQ(first[1], 0x42E237B2u);
  EXPECT_EQ(first[2], 0x22C6907Fu);
}

TEST(Random, NextStaysInRangeAndZeroStillAdvances) {
  CRandom a(7), b(7);
  EXPECT_EQ(a.Next(0), 0u);
  b.Next(1000);
  EXPECT_EQ(a.Next(1000), b.Next(1000));  // both have advanced twice
  CRandom r(99);
  bool seen[11] = {};
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = r.Next(10);
    ASSERT_LE(v, 10u);
    seen[v] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
  r.Next(0xFFFFFFFF);  // the whole range is allowed
}

TEST(FaultInjector, OffByDefaultAndFollowsThePercentages) {
  CFaultInjector f(3);
  uint8_t buf[64] = {};
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(f.ShouldDrop());
  f.Corrupt(buf, sizeof buf);
  for (uint8_t c : buf) EXPECT_EQ(c, 0);

  f.SetLossPercent(100);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(f.ShouldDrop());
  f.SetLossPercent(30);
  int dropped = 0;
  for (int i = 0; i < 10000; ++i) dropped += f.ShouldDrop() ? 1 : 0;
  EXPECT_GT(dropped, 2500);
  EXPECT_LT(dropped, 3500);

  f.SetCorruptionPercent(100);
  f.Corrupt(buf, sizeof buf);
  int changed = 0;
  for (uint8_t c : buf) changed += c != 0 ? 1 : 0;
  EXPECT_GT(changed, 50);  // a byte is left alone only when the XOR value happens to be 0
  f.Corrupt(nullptr, 10);
}

TEST(NameRegistry, AddTestRemoveEnumerate) {
  int object = 0;
  EXPECT_TRUE(CNameRegistry::Add("test_sync.b", &object));
  EXPECT_TRUE(CNameRegistry::Add("test_sync.a"));
  EXPECT_FALSE(CNameRegistry::Add("test_sync.b"));
  EXPECT_FALSE(CNameRegistry::Add(""));
  EXPECT_TRUE(CNameRegistry::Contains("test_sync.a"));
  EXPECT_EQ(CNameRegistry::Find("test_sync.b"), &object);
  EXPECT_EQ(CNameRegistry::Find("test_sync.none"), nullptr);
  std::vector<std::string> mine;
  for (const auto& n : CNameRegistry::Names()) {
    if (n.rfind("test_sync.", 0) == 0) mine.push_back(n);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"test_sync.a", "test_sync.b"}));
  EXPECT_TRUE(CNameRegistry::Remove("test_sync.a"));
  EXPECT_FALSE(CNameRegistry::Remove("test_sync.a"));
  EXPECT_TRUE(CNameRegistry::Remove("test_sync.b"));
  EXPECT_FALSE(CNameRegistry::Contains("test_sync.b"));
}

// The end-of-life pattern of every owner: the woken side destroys the object at once, while
// the waking side may still be inside its call.
TEST(Condition, WokenWaiterMayDestroyTheObjectsAtOnce) {
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_unique<CCondition>();
    auto s = std::make_unique<CSemaphore>();
    CCondition* raw = c.get();
    CSemaphore* sem = s.get();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
      sem->Post();
      ASSERT_TRUE(WaitFor([&] { return raw->WaiterCount() == 1; }));
      raw->GetMutex()->Lock();
      done = true;
      raw->Broadcast();
      raw->GetMutex()->Unlock();
    });
    ASSERT_EQ(s->Wait(), 0);
    s.reset();
    c->GetMutex()->Lock();
    while (!done) ASSERT_EQ(c->Wait(), 0);
    c->GetMutex()->Unlock();
    c.reset();
    signaller.join();
  }
}
