// CRDS_Sender: the thread that feeds one board with RDS groups. It takes the next group from
// the board's group generator, hands it to the debug hook and writes its 8 bytes to the
// board's group output. The write blocks until the board takes the group, so the board's bit
// rate (1187.5 bit/s, about 11.4 groups a second) paces the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "zklib/Condition.h"
#include "zklib/Thread.h"

class CBaseDriver;
class CRDSGroupGenerator;

class CRDS_Sender : public CThread {
 public:
  // Where groups come from: fills blocks A..D and returns true, or false when there is no
  // group now. Called on the sender thread only.
  using GroupSource = std::function<bool(uint16_t group[4])>;
  // Called before each group write with the moment (ms, low 32 bits of the monotonic clock)
  // the previous write ended, the group, and the context given with it. It must not block.
  using DebugHook = void (*)(uint32_t timeMs, const uint16_t group[4], void* context);

  // Waits between attempts while disabled, closed or without a group.
  static constexpr uint32_t kIdleWaitMs = 1000;
  // Preparing a group (generator and hook) longer than this is logged: about half a group time.
  static constexpr uint64_t kSlowPrepareUs = 50000;
  static constexpr uint32_t kGroupBytes = 8;

  // The generator is not owned. The driver is made from the family driver for the board and
  // owned by the sender.
  CRDS_Sender(CRDSGroupGenerator* generator, CBaseDriver* familyDriver, int boardIndex);
  // The same with any group source (tests, tools).
  CRDS_Sender(GroupSource source, CBaseDriver* familyDriver, int boardIndex);
  ~CRDS_Sender() override;

  // Starts the thread at "Realtime" (capped by the process's priority limit).
  bool Start();
  // Requests a stop and joins; true.
  bool Stop();
  uint32_t RequestStop() override;

  // The board sets this at the end of each cycle; enabling wakes the thread at once.
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return m_enabled.load(); }
  // Installs the hook; call before Start.
  void SetDebugHook(DebugHook hook, void* context);
  // The thread runs and the group output is open.
  bool IsSending() const;

  CBaseDriver* GetDriver() const { return m_driver; }

 protected:
  uint32_t ThreadEntry() override;

 private:
  void CloseOutput();
  // The group whose write a stop cut short, written on a newly opened output.
  long PutOutAfterStop(const uint8_t* bytes);
  std::atomic<bool> m_inWrite{false};        // a group is between the hook and the board
  std::atomic<bool> m_closedForStop{false};  // RequestStop closed the output under a write
  // Waits up to kIdleWaitMs or until woken; false on a wait failure without a stop request.
  bool IdleWait();

  CCondition m_condition;
  GroupSource m_source;
  std::atomic<int> m_rds;  // group output handle; -1 when closed
  CBaseDriver* m_driver;
  std::atomic<bool> m_enabled{false};
  DebugHook m_hook = nullptr;
  void* m_hookContext = nullptr;
};
