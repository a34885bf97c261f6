// One pass over a board's shared-memory block under the block's named mutex, the lock the
// control server takes while it reads or writes the block.
//
// A pass that waits does so before any other lock is taken, for at most its bound: nothing the
// group sender or a UECP port needs is ever held while it waits. When the bound runs out the
// pass goes on without the mutex (logged), because the encoder must never stall on a peer that
// keeps it. A pass within another pass of the same block on the same thread is that pass and
// never waits again, so a board cycle pays the bound once at most.
//
// A writer that may hold locks of the model only tries: it gets a pass when the mutex is free at
// once (or when its thread is in a pass already), and otherwise leaves its bytes to the board's
// next pass.
#pragma once

#include <cstdint>
#include <string>

class CSharedMemoryBuffer;

class CBlockPass {
 public:
  // Waits at most waitMs for the mutex; who names the waiter in the log line of a busy block.
  CBlockPass(CSharedMemoryBuffer* block, uint32_t waitMs, const std::string& who);
  // Takes the mutex only when it is free now.
  explicit CBlockPass(CSharedMemoryBuffer* block);
  ~CBlockPass();
  CBlockPass(const CBlockPass&) = delete;
  CBlockPass& operator=(const CBlockPass&) = delete;

  // The block may be read and written in this pass: the mutex is held, the bounded wait ran
  // out, or there is no block. False only for a try that found the mutex busy.
  bool IsOpen() const { return m_open; }
  // The mutex is held, by this pass or by the one it is within.
  bool IsLocked() const { return m_locked; }

  // For tests: a pass that is about to wait for the mutex (one with a bound, not within
  // another pass of its block) first calls the hook on its own thread, so that a test can keep
  // it there and see what goes on meanwhile. Setting or clearing it is safe while passes run;
  // clearing returns once no call of the old hook is under way, so its context may go then.
  // Set from one thread at a time, never from within the hook.
  using WaitHook = void (*)(void* context);
  static void SetWaitHook(WaitHook hook, void* context);

 private:
  // who null: a try.
  CBlockPass(CSharedMemoryBuffer* block, uint32_t waitMs, const std::string* who);
  // An open pass of block on this thread that this one is within; null when none.
  static const CBlockPass* Enclosing(const CSharedMemoryBuffer* block);
  static void CallWaitHook();

  CSharedMemoryBuffer* m_block;
  const CBlockPass* m_outer;  // the pass of this thread begun before this one
  bool m_open = false;
  bool m_locked = false;
  bool m_owns = false;  // this pass took the mutex and gives it back
};
