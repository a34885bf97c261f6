#include "bridge/BlockPass.h"

#include <atomic>
#include <thread>

#include "zklib/Log.h"
#include "zklib/SharedMemoryBuffer.h"

namespace {
// The innermost pass of this thread.
thread_local const CBlockPass* t_innermost = nullptr;

struct SWaitHook {
  CBlockPass::WaitHook hook;
  void* context;
};
// The pair is written only while g_waitHook is null and no call is under way, so a pass never
// sees one half of a pair with the other half of another.
SWaitHook g_hookPair = {};
std::atomic<const SWaitHook*> g_waitHook{nullptr};
// Calls of the hook under way, each counted before it looks at g_waitHook.
std::atomic<int> g_hookCalls{0};
}  // namespace

void CBlockPass::SetWaitHook(WaitHook hook, void* context) {
  g_waitHook.store(nullptr);
  while (g_hookCalls.load() != 0) std::this_thread::yield();
  if (hook == nullptr) return;
  g_hookPair = SWaitHook{hook, context};
  g_waitHook.store(&g_hookPair);
}

void CBlockPass::CallWaitHook() {
  if (g_waitHook.load(std::memory_order_relaxed) == nullptr) return;
  g_hookCalls.fetch_add(1);
  if (const SWaitHook* hook = g_waitHook.load()) hook->hook(hook->context);
  g_hookCalls.fetch_sub(1);
}

const CBlockPass* CBlockPass::Enclosing(const CSharedMemoryBuffer* block) {
  for (const CBlockPass* pass = t_innermost; pass != nullptr; pass = pass->m_outer)
    if (pass->m_block == block && pass->m_open) return pass;
  return nullptr;
}

CBlockPass::CBlockPass(CSharedMemoryBuffer* block, uint32_t waitMs, const std::string& who)
    : CBlockPass(block, waitMs, &who) {}

CBlockPass::CBlockPass(CSharedMemoryBuffer* block) : CBlockPass(block, 0, nullptr) {}

CBlockPass::CBlockPass(CSharedMemoryBuffer* block, uint32_t waitMs, const std::string* who)
    : m_block(block), m_outer(t_innermost) {
  t_innermost = this;
  if (m_block == nullptr) {
    m_open = true;
    return;
  }
  if (const CBlockPass* outer = Enclosing(m_block)) {
    m_open = true;
    m_locked = outer->m_locked;
    return;
  }
  if (who != nullptr) CallWaitHook();
  m_owns = m_block->LockTimeout(waitMs);
  m_locked = m_owns;
  // A try that found the mutex busy leaves the block alone; a wait that ran out goes on.
  m_open = m_owns || who != nullptr;
  if (!m_owns && who != nullptr)
    LogWarning("%s: shared memory %s busy for %u ms, written without its lock", who->c_str(),
               m_block->GetName().c_str(), waitMs);
}

CBlockPass::~CBlockPass() {
  if (m_owns) m_block->Unlock();
  t_innermost = m_outer;
}
