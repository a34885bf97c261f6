/*
 * Unit tests for CBufferBase, CAutoDelete and CBuffer_Queue, built from table-driven cases and
 * small threaded scenarios. The helpers convert between strings and byte buffers and push and pop
 * text through a queue. WaitUntil polls until a second thread is blocked inside the queue before
 * the main thread acts. As the expectations show, each queued message takes two length bytes plus
 * its payload, and a ring of size N holds at most N - 1 bytes. CLogCapture collects the log, so a
 * failing call can be checked for its message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zklib/AutoDelete.h"
#include "zklib/BufferBase.h"
#include "zklib/Buffer_Queue.h"
#include "zklib/Condition.h"
#include "zklib/Logger.h"
#include "zklib/Mutex.h"

namespace {

using Bytes = CBufferBase<unsigned char>;

// Reads GetCount bytes, so embedded zero bytes survive; CopyFromCases relies on this for its
// zeroed gap.
std::string Text(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.GetData()), b.GetCount());
}

Bytes Make(const std::string& s) {
  Bytes b;
  b.Append(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  return b;
}

// Message i of a sequence: length and bytes both derived from i, so order and content are
// checked together.
std::string SequenceMessage(uint32_t i, uint32_t maxLength) {
  // Lengths cycle through 0..maxLength, empty messages included. For example, i = 2 with maxLength
  // 9 gives two bytes of value 62 and 63.
  std::string s(i % (maxLength + 1), '\0');
  for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>(i * 31 + k);
  return s;
}

bool PushText(CBuffer_Queue& q, const std::string& s, bool grow, bool wait) {
  return q.PushBuffer(s.data(), static_cast<uint32_t>(s.size()), grow, wait);
}

std::string PopText(CBuffer_Queue& q) {
  Bytes out;
  // A non-waiting pop, so an empty queue fails the expectation instead of blocking the test.
  EXPECT_TRUE(q.PopBuffer(out, false));
  return Text(out);
}

// Queues and conditions live on the heap in these tests: the standard mutexes inside them are
// never explicitly destroyed, so ThreadSanitizer would take a later object at the same stack
// address for the old one and report lock orders that mix the two.
std::unique_ptr<CBuffer_Queue> NewQueue(uint32_t size, uint32_t ceiling) {
  return std::make_unique<CBuffer_Queue>(size, ceiling);
}

template <typename Pred>
bool WaitUntil(Pred pred) {
  // The 10 s limit turns a thread that never reaches the awaited state into a failed assertion
  // rather than a hung test; yield leaves the CPU to that thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- CBufferBase -------------------------------------------------------------------------

TEST(BufferBase, AppendLengths) {
  struct Case {
    const char* text;
    int length;
    const char* expected;
  } cases[] = {
      {"", -1, ""}, {"abc", -1, "abc"}, {"abc", 2, "ab"}, {"abc", 0, ""}, {"abc", -7, ""},
  };
  // Each case appends to "x". -1 takes the whole C string, 0 and other negative lengths append
  // nothing, and a positive length takes that many bytes.
  for (const Case& c : cases) {
    Bytes b = Make("x");
    EXPECT_TRUE(b.Append(c.text, c.length));
    EXPECT_EQ(Text(b), std::string("x") + c.expected) << c.text << " " << c.length;
    EXPECT_EQ(b.GetCapacity(), b.GetCount()) << "grows to the exact size";
  }
}

TEST(BufferBase, AppendFromItselfSurvivesGrowth) {
  Bytes b = Make("abcd");
  // The source is the buffer's own storage, which growth replaces; the result is right only if the
  // bytes are copied before the old storage is released.
  ASSERT_TRUE(b.Append(b.GetData(), static_cast<int>(b.GetCount())));
  EXPECT_EQ(Text(b), "abcdabcd");
}

TEST(BufferBase, CopyFromCases) {
  const Bytes source = Make("ABCDEF");
  // A size of 0 copies the rest of the source from the offset. The destination's count becomes
  // destinationOffset + size, which cuts it or extends it. An offset equal to the source length is
  // refused even with size 0.
  struct Case {
    const char* destination;
    uint32_t sourceOffset, size, destinationOffset;
    bool ok;
    std::string expected;  // destination afterwards
    const char* log;
  } cases[] = {
      {"", 0, 0, 0, true, "ABCDEF", nullptr},
      {"wxyz", 2, 0, 0, true, "CDEF", nullptr},
      {"wxyz", 0, 2, 1, true, "wAB", nullptr},                       // count becomes offset + size
      {"xy", 1, 2, 5, true, std::string("xy\0\0\0BC", 7), nullptr},  // the gap is zeroed
      {"xy", 6, 0, 0, false, "xy", "CBufferBase<T>::CopyFrom bad source offset"},
      {"xy", 4, 3, 0, false, "xy", "CBufferBase<T>::CopyFrom bad source size"},
      {"xy", 7, 1, 0, false, "xy", "CBufferBase<T>::CopyFrom bad source size"},
      {"xy", 0, 1, 0xFFFFFFFF, false, "xy", "CBufferBase<T>::CopyFrom bad source size"},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each log check sees only that case's messages.
    CLogCapture log;
    Bytes d = Make(c.destination);
    EXPECT_EQ(d.CopyFrom(source, c.sourceOffset, c.size, c.destinationOffset), c.ok)
        << c.sourceOffset << "/" << c.size << "/" << c.destinationOffset;
    EXPECT_EQ(Text(d), c.expected);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
  }
}

TEST(BufferBase, AttachedStorageNeverReallocated) {
  unsigned char storage[4] = {'a', 'b', 0, 0};
  // Four bytes of caller storage with a count of 2. CopyFrom at offset 2 fills them exactly, while
  // Add and CopyFrom at offset 3 need a fifth byte, which attached storage cannot get.
  Bytes b(storage, sizeof storage, 2);
  EXPECT_FALSE(b.IsOwned());
  EXPECT_TRUE(b.CopyFrom(reinterpret_cast<const unsigned char*>("XY"), 2, 2));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), 4), "abXY");
  EXPECT_EQ(b.GetData(), storage);

  CLogCapture log;
  EXPECT_FALSE(b.Add('!'));
  EXPECT_TRUE(log.Contains("CBufferBase<T>::Realloc called with attached buffer"));
  EXPECT_FALSE(b.CopyFrom(reinterpret_cast<const unsigned char*>("XY"), 2, 3));
  EXPECT_TRUE(log.Contains("CBufferBase<T>::CopyFrom to a too small attached buffer"));
  EXPECT_EQ(b.GetCount(), 4u);

  Bytes copy(b);  // a copy owns its storage
  EXPECT_TRUE(copy.IsOwned());
  EXPECT_NE(copy.GetData(), storage);
  EXPECT_EQ(Text(copy), "abXY");
}

TEST(BufferBase, RemoveAtCases) {
  struct Case {
    uint32_t index;
    bool ok;
    std::vector<int> expected;
  } cases[] = {{0, true, {2, 3}}, {1, true, {1, 3}}, {2, true, {1, 2}}, {3, false, {1, 2, 3}}};
  // Later elements shift down and capacity is expected to shrink with the count; index 3, one past
  // the end, fails and logs.
  for (const Case& c : cases) {
    CLogCapture log;
    CBufferBase<int> list;
    for (int v : {1, 2, 3}) list.Add(v);
    EXPECT_EQ(list.RemoveAt(c.index), c.ok);
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), c.expected) << c.index;
    EXPECT_EQ(list.GetCapacity(), list.GetCount()) << "storage follows the count";
    EXPECT_EQ(log.Contains("CBufferBase<T>::RemoveAt bad index"), !c.ok);
  }
  // Removing the last element frees the storage outright.
  CBufferBase<int> one;
  one.Add(7);
  ASSERT_TRUE(one.RemoveAt(0));
  EXPECT_EQ(one.GetData(), nullptr);
  EXPECT_EQ(one.GetCapacity(), 0u);
}

// Counts its destruction through a caller's int; the virtual destructor lets a delete through
// Counted* reach Derived's destructor.
struct Counted {
  explicit Counted(int* deaths) : m_deaths(deaths) {}
  virtual ~Counted() { ++*m_deaths; }
  int* m_deaths;
};
struct Derived : Counted {
  Derived(int* deaths, int* derivedDeaths) : Counted(deaths), m_derived(derivedDeaths) {}
  ~Derived() override { ++*m_derived; }
  int* m_derived;
};

TEST(BufferBase, PointerListDeletingAndNonDeletingRemoval) {
  int deaths = 0, derivedDeaths = 0;
  CBufferBase<Counted*> list;
  // Not owned by the list: RemoveAt drops it without deleting it, and the test deletes it at the
  // end.
  Counted* kept = new Counted(&deaths);
  list.Add(new Derived(&deaths, &derivedDeaths));
  list.Add(kept);
  list.Add(new Counted(&deaths));

  ASSERT_TRUE(list.RemoveAtDelete(0));  // through the virtual destructor
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(derivedDeaths, 1);
  ASSERT_TRUE(list.RemoveAt(0));  // leaves the object alone
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(list.GetCount(), 1u);
  {
    CLogCapture log;
    EXPECT_FALSE(list.RemoveAtDelete(1));
    EXPECT_TRUE(log.Contains("CBufferBase<T>::RemoveAt bad index"));
  }
  // Only the third object is still listed, so deaths goes from 1 to 2.
  list.DeleteAll();
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(list.GetCount(), 0u);
  delete kept;
}

TEST(AutoDelete, DeletesWhatRegisteredPointersHoldAtTheEnd) {
  int deaths = 0, derivedDeaths = 0;
  Counted* a = nullptr;  // filled only after registration
  Counted* never = nullptr;
  Counted* removed = new Counted(&deaths);
  Counted* forgotten = new Counted(&deaths);
  {
    // Registers the addresses of pointer variables, not objects. At destruction, whatever each
    // variable then holds is deleted, so a's later value is the one freed, and never, still null,
    // adds no death.
    CAutoDelete autoDelete;
    EXPECT_TRUE(autoDelete.Add(&a));
    EXPECT_TRUE(autoDelete.Add(&never));
    EXPECT_TRUE(autoDelete.Add(&removed));
    EXPECT_TRUE(autoDelete.Remove(&removed));
    EXPECT_FALSE(autoDelete.Remove(&removed));
    a = new Derived(&deaths, &derivedDeaths);
    EXPECT_EQ(autoDelete.GetCount(), 2u);
  }
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(derivedDeaths, 1);
  {
    CAutoDelete autoDelete;
    autoDelete.Add(&forgotten);
    // RemoveAll unregisters without deleting, so forgotten survives and is freed by hand.
    autoDelete.RemoveAll();
  }
  EXPECT_EQ(deaths, 1);
  delete removed;
  delete forgotten;
}

// ---- CBuffer_Queue -------------------------------------------------------------------------

TEST(BufferQueue, SixteenByteRing) {
  // A 16-byte ring has 15 free bytes, since one byte always stays empty; 13 payload bytes plus the
  // 2 length bytes fill it.
  auto qOwner = NewQueue(16, 0);
  CBuffer_Queue& q = *qOwner;
  EXPECT_EQ(q.GetFreeSpace(), 15u);
  EXPECT_FALSE(PushText(q, std::string(14, 'n'), false, false));  // 16 bytes > 15 free
  // With wait set, a message larger than the whole ring still returns false at once.
  EXPECT_FALSE(PushText(q, std::string(14, 'n'), false, true));   // can never fit: no wait
  EXPECT_TRUE(PushText(q, std::string(13, 'y'), false, false));
  EXPECT_EQ(q.GetFreeSpace(), 0u);
  EXPECT_EQ(q.GetCount(), 1u);
  EXPECT_EQ(PopText(q), std::string(13, 'y'));

  // With growing, the ring takes exactly the missing byte.
  EXPECT_TRUE(PushText(q, std::string(14, 'g'), true, false));
  // 14 + 2 = 16 bytes are needed and 15 are free, so the ring grows by one, to 17.
  EXPECT_EQ(q.GetSize(), 17u);
  EXPECT_EQ(PopText(q), std::string(14, 'g'));
}

TEST(BufferQueue, RefusesWhatCanNeverFit) {
  // size and ceiling are the ring's start and limit, with 0 meaning no limit. With ceiling
  // 0x10000, 65533 + 2 + the free byte = 65536 fits and 65534 does not. 65536 cannot be written
  // into the two length bytes at all.
  struct Case {
    uint32_t size, ceiling, length;
    bool ok;
  } cases[] = {
      {0x10000, 0x10000, 65535, false},  // 65537 > ceiling
      {0x10000, 0x10000, 65533, true},   // 65535 bytes + the free byte = ceiling
      {0x10000, 0x10000, 65534, false},  // would need the byte that always stays free
      {16, 16, 14, false},
      {16, 16, 13, true},
      {16, 0, 65536, false},  // beyond the 16-bit length field
      {16, 0, 65535, true},
  };
  for (const Case& c : cases) {
    auto qOwner = NewQueue(c.size, c.ceiling);
    CBuffer_Queue& q = *qOwner;
    const std::string m(c.length, 'm');
    // grow and wait both set: a refusal must come back at once, never block.
    EXPECT_EQ(PushText(q, m, true, true), c.ok) << c.size << "/" << c.ceiling << "/" << c.length;
    if (c.ok) {
      EXPECT_EQ(PopText(q), m);
    }
  }
}

TEST(BufferQueue, EveryWrapPositionIncludingSplitLengthField) {
  // A first message of p bytes moves both positions to p + 2; the second message then starts
  // at every position of the ring, including its last byte (length split across the end).
  for (uint32_t p = 0; p <= 13; ++p) {
    auto qOwner = NewQueue(16, 0);
    CBuffer_Queue& q = *qOwner;
    // With the ring empty again, both positions sit at p + 2, where the 12-byte second message
    // starts: p = 13 starts it at 15, the last byte.
    ASSERT_TRUE(PushText(q, std::string(p, 'p'), false, false));
    EXPECT_EQ(PopText(q), std::string(p, 'p'));
    const std::string m = "0123456789";
    ASSERT_TRUE(PushText(q, m, false, false));
    EXPECT_EQ(PopText(q), m) << "start " << p + 2;
    EXPECT_EQ(q.GetFreeSpace(), 15u);
  }
  // A length of 0x0102 whose low byte is the ring's last byte.
  auto qOwner = NewQueue(300, 0);
  CBuffer_Queue& q = *qOwner;
  ASSERT_TRUE(PushText(q, std::string(297, 'p'), false, false));
  EXPECT_EQ(PopText(q), std::string(297, 'p'));  // both positions now at 299
  std::string big(0x0102, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i);
  // 258 payload bytes plus 2 length bytes fit in the 299 free bytes of the 300-byte ring; each
  // byte holds its index, so any shift shows.
  ASSERT_TRUE(PushText(q, big, false, false));
  EXPECT_EQ(PopText(q), big);
}

TEST(BufferQueue, GrowthWhileWrappedKeepsOrder) {
  // Explicit growth by amounts smaller and larger than the wrapped part, then growth by a push.
  for (uint32_t growth : {1u, 3u, 4u, 5u, 6u, 20u}) {
    auto qOwner = NewQueue(16, 0);
    CBuffer_Queue& q = *qOwner;
    ASSERT_TRUE(PushText(q, "AAAAAA", false, false));  // 8 bytes: 0..7
    ASSERT_TRUE(PushText(q, "BBBB", false, false));    // 6 bytes: 8..13
    EXPECT_EQ(PopText(q), "AAAAAA");
    ASSERT_TRUE(PushText(q, "CCCCC", false, false));  // 7 bytes: 14..15, 0..4 (wrapped)
    // The ring grows while C is split across the end. 13 bytes are in use, so free space becomes
    // 15 + growth - 13, which is 3 for a growth of 1.
    ASSERT_TRUE(q.IncreaseSize(growth));
    EXPECT_EQ(q.GetSize(), 16 + growth);
    EXPECT_EQ(q.GetFreeSpace(), 15 + growth - 13);
    // A 12-byte frame with grow set: after the smaller growths, the push has to grow the ring
    // again while it still holds wrapped data.
    ASSERT_TRUE(PushText(q, "DDDDDDDDDD", true, false));
    for (const char* m : {"BBBB", "CCCCC", "DDDDDDDDDD"}) EXPECT_EQ(PopText(q), m) << growth;
    EXPECT_EQ(q.GetCount(), 0u);
    // The ring still works across its new end.
    for (uint32_t i = 0; i < 40; ++i) {
      ASSERT_TRUE(PushText(q, SequenceMessage(i, 9), false, false));
      EXPECT_EQ(PopText(q), SequenceMessage(i, 9));
    }
  }
}

TEST(BufferQueue, CeilingStopsGrowthAndIsReported) {
  auto qOwner = NewQueue(8, 32);
  CBuffer_Queue& q = *qOwner;
  EXPECT_EQ(q.GetFreeSpaceMax(), 31);
  // 10 payload bytes + 2 length bytes + the free byte make 13.
  ASSERT_TRUE(PushText(q, std::string(10, 'a'), true, false));  // grows to 13
  ASSERT_TRUE(PushText(q, std::string(10, 'b'), true, false));  // grows to 25
  EXPECT_EQ(q.GetSize(), 25u);
  // 32 - 1 - 24 bytes in use = 7, short of the 12 bytes the next message needs.
  EXPECT_EQ(q.GetFreeSpaceMax(), 7);
  EXPECT_FALSE(PushText(q, std::string(10, 'c'), true, false));  // grows to 32, still short
  EXPECT_EQ(q.GetSize(), 32u);
  EXPECT_EQ(q.GetCount(), 2u);
  {
    CLogCapture log;
    EXPECT_FALSE(q.IncreaseSize(1));
    EXPECT_TRUE(log.Contains("CBuffer_Queue::IncreaseSize would go over authorized"));
  }
  EXPECT_EQ(PopText(q), std::string(10, 'a'));
  // Popping a frees 12 bytes, leaving 32 - 1 - 12 = 19 free, which is enough without growing.
  ASSERT_TRUE(PushText(q, std::string(10, 'c'), true, false));
  EXPECT_EQ(PopText(q), std::string(10, 'b'));
  EXPECT_EQ(PopText(q), std::string(10, 'c'));

  auto noCeilingOwner = NewQueue(8, 0);
  CBuffer_Queue& noCeiling = *noCeilingOwner;
  EXPECT_EQ(noCeiling.GetFreeSpaceMax(), -1);
}

TEST(BufferQueue, SetMaxAlloc) {
  auto qOwner = NewQueue(64, 0);
  CBuffer_Queue& q = *qOwner;
  ASSERT_TRUE(PushText(q, "x", false, false));
  {
    CLogCapture log;
    // Lowering the ceiling below the current size is refused while a message is queued; once the
    // queue is empty, the ring is expected to shrink to the new ceiling.
    EXPECT_FALSE(q.SetMaxAlloc(16));
    EXPECT_TRUE(log.Contains("CBuffer_Queue::SetMaxAlloc failed not empty"));
  }
  EXPECT_TRUE(q.SetMaxAlloc(128));  // raising is always allowed
  EXPECT_EQ(q.GetMaxAlloc(), 128u);
  EXPECT_EQ(PopText(q), "x");
  EXPECT_TRUE(q.SetMaxAlloc(16));
  EXPECT_EQ(q.GetSize(), 16u);
  // 16 is now both the size and the ceiling, so a 16-byte frame cannot fit.
  EXPECT_FALSE(PushText(q, std::string(14, 'n'), true, false));
  // Shrinking to nothing frees the ring; 0 also means no ceiling, so it grows again.
  EXPECT_TRUE(q.SetMaxAlloc(0));
  EXPECT_EQ(q.GetSize(), 0u);
  EXPECT_EQ(q.GetFreeSpace(), 0u);
  EXPECT_FALSE(PushText(q, "z", false, false));
  // 2 payload bytes + 2 length bytes + the free byte: the ring grows from 0 to 5.
  EXPECT_TRUE(PushText(q, "zz", true, false));
  EXPECT_EQ(q.GetSize(), 5u);
  EXPECT_EQ(PopText(q), "zz");
}

TEST(BufferQueue, PopIntoTooSmallAttachedBufferKeepsTheMessage) {
  auto qOwner = NewQueue(64, 0);
  CBuffer_Queue& q = *qOwner;
  ASSERT_TRUE(PushText(q, "hello", false, false));
  unsigned char small[4];
  // Attached to 4 bytes, which can neither hold the 5-byte message nor grow.
  Bytes attached(small, sizeof small);
  {
    CLogCapture log;
    EXPECT_FALSE(q.PopBuffer(attached, false));
    EXPECT_TRUE(log.Contains("CBuffer_Queue::PopBuffer failed alloc"));
  }
  EXPECT_EQ(q.GetCount(), 1u);
  EXPECT_EQ(PopText(q), "hello");
}

TEST(BufferQueue, AbortPopWakesAWaitingPopper) {
  auto qOwner = NewQueue(64, 0);
  CBuffer_Queue& q = *qOwner;
  std::atomic<int> result{-1};
  std::thread popper([&] {
    Bytes out;
    result = q.PopBuffer(out, true) ? 1 : 0;
  });
  // Waits until the popper is blocked inside PopBuffer, so the abort wakes a waiter rather than
  // arriving before it.
  ASSERT_TRUE(WaitUntil([&] { return q.WaitingPoppers() == 1; }));
  q.AbortPop();
  popper.join();
  EXPECT_EQ(result, 0);
  // Aborted until Clear, even with data.
  ASSERT_TRUE(PushText(q, "a", false, false));
  Bytes out;
  EXPECT_FALSE(q.PopBuffer(out, false));
  // Clear drops the queued "a" and lifts the abort.
  q.Clear();
  EXPECT_EQ(q.GetCount(), 0u);
  ASSERT_TRUE(PushText(q, "b", false, false));
  EXPECT_EQ(PopText(q), "b");
}

TEST(BufferQueue, AbortPushWakesAWaitingPusher) {
  auto qOwner = NewQueue(16, 0);
  CBuffer_Queue& q = *qOwner;
  // Fills the 16-byte ring; "late" needs 6 more bytes, so the pusher blocks.
  ASSERT_TRUE(PushText(q, std::string(13, 'f'), false, false));
  std::atomic<int> result{-1};
  std::thread pusher([&] { result = PushText(q, "late", false, true) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return q.WaitingPushers() == 1; }));
  q.AbortPush();
  pusher.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(q.GetCount(), 1u);
  // The abort is still in force, so even a growing push fails.
  EXPECT_FALSE(PushText(q, "x", true, false));
}

TEST(BufferQueue, WaitingPusherProceedsWhenRoomIsFreed) {
  auto qOwner = NewQueue(16, 0);
  CBuffer_Queue& q = *qOwner;
  ASSERT_TRUE(PushText(q, std::string(13, 'f'), false, false));
  std::atomic<int> result{-1};
  std::thread pusher([&] { result = PushText(q, "late", false, true) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return q.WaitingPushers() == 1; }));
  // Popping frees 15 bytes and wakes the pusher.
  EXPECT_EQ(PopText(q), std::string(13, 'f'));
  pusher.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(PopText(q), "late");
}

TEST(BufferQueue, EmptyAndPopNotifications) {
  // A broadcast takes every waiter off the condition before it returns, so the waiter counts
  // right after each pop tell which notifications that pop sent.
  auto qOwner = NewQueue(64, 0);
  CBuffer_Queue& q = *qOwner;
  auto emptyOwner = std::make_unique<CCondition>();
  auto poppedOwner = std::make_unique<CCondition>();
  CCondition& empty = *emptyOwner;
  CCondition& popped = *poppedOwner;
  q.SetEmptyNotification(&empty);
  q.SetPopNotification(&popped);
  ASSERT_TRUE(PushText(q, "1", false, false));
  ASSERT_TRUE(PushText(q, "2", false, false));
  // Each waiter holds the condition's mutex around Wait and ends after one wake-up.
  auto waitOnce = [](CCondition& c) {
    return std::thread([&c] {
      c.GetMutex()->Lock();
      c.Wait();
      c.GetMutex()->Unlock();
    });
  };

  std::thread emptyWaiter = waitOnce(empty);
  std::thread popWaiter = waitOnce(popped);
  ASSERT_TRUE(WaitUntil([&] { return empty.WaiterCount() == 1 && popped.WaiterCount() == 1; }));
  EXPECT_EQ(PopText(q), "1");
  EXPECT_EQ(popped.WaiterCount(), 0);
  EXPECT_EQ(empty.WaiterCount(), 1);  // one message left: not empty yet
  popWaiter.join();

  popWaiter = waitOnce(popped);
  ASSERT_TRUE(WaitUntil([&] { return popped.WaiterCount() == 1; }));
  EXPECT_EQ(PopText(q), "2");
  EXPECT_EQ(popped.WaiterCount(), 0);
  EXPECT_EQ(empty.WaiterCount(), 0);
  popWaiter.join();
  emptyWaiter.join();
  // The conditions are destroyed before the queue, which was declared first, so detaching them
  // leaves the queue no pointer to freed conditions.
  q.SetEmptyNotification(nullptr);
  q.SetPopNotification(nullptr);
}

// Two threads, a small ring and waits on both sides: every message arrives once, in order,
// intact. Run under ThreadSanitizer too.
TEST(BufferQueue, TwoThreadStress) {
  // The 64-byte ring without growth makes the pusher block often. The 8-byte ring grows on demand,
  // and a frame of at most 42 bytes stays under its 512 ceiling.
  struct Case {
    uint32_t size, ceiling;
    bool grow;
  } cases[] = {{64, 0, false}, {8, 512, true}};
  for (const Case& c : cases) {
    auto qOwner = NewQueue(c.size, c.ceiling);
    CBuffer_Queue& q = *qOwner;
    constexpr uint32_t kMessages = 20000;
    constexpr uint32_t kMaxLength = 40;
    std::thread pusher([&] {
      for (uint32_t i = 0; i < kMessages; ++i) {
        // Blocks while the ring is full; a failing ASSERT here only returns from this thread's
        // lambda.
        ASSERT_TRUE(PushText(q, SequenceMessage(i, kMaxLength), c.grow, true));
      }
    });
    Bytes out;
    uint32_t mismatches = 0;
    for (uint32_t i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(q.PopBuffer(out, true));
      // Counted rather than asserted per message, so broken order or content reports one failure,
      // not thousands.
      if (Text(out) != SequenceMessage(i, kMaxLength)) ++mismatches;
    }
    pusher.join();
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(q.GetCount(), 0u);
    if (c.ceiling != 0) {
      EXPECT_LE(q.GetSize(), c.ceiling);
    }
  }
}

}  // namespace
