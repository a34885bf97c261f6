// CRDSGroupGenerator turns one board's encoder data model into the RDS group stream: each
// GetNextGroup call decides which group type goes next (clock time at the minute edge, the
// priority list with its bursts, the 1B repetitions after a PIN change, the data set's group
// sequence with its alternatives, 0A as the last resort) and has one builder fill the group.
//
// Locking: GetNextGroup takes the configuration's data-set-switch lock, the current data
// set's lock and the configuration lock, in that order, for the whole walk. The builders may
// be called on their own only under the configuration lock; they use the clock captured by
// the last GetNextGroup or BuildGroup call. The fields other threads write (pending 1B count,
// PTYN segment and flag, 14B programme) are written under the configuration lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rds/RDSTypes.h"
#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"

class CRDSEncoderConfig;
class CRDSDataSet;
class CRDSProgramme;
class CRDS_ODAFreeFormatMsg;
class CRDSODAApplication;

// One RDS group: blocks A (PI), B, C, D. The checkwords are the board's business.
struct CRDSGroup {
  static constexpr int kA = 0;
  static constexpr int kB = 1;
  static constexpr int kC = 2;
  static constexpr int kD = 3;

  uint16_t m_block[4] = {};

  void Clear() { m_block[0] = m_block[1] = m_block[2] = m_block[3] = 0; }
  // The 8 bytes the board takes: each block low byte first.
  void ToBytes(uint8_t out[8]) const;
  // "AAAA BBBB CCCC DDDD", upper-case hexadecimal (the RDS Spy line form).
  std::string ToHex() const;
  bool operator==(const CRDSGroup& other) const;
};

// Where the generator reads time. The default reads the process clocks; tests pass their own.
class CRDSClockSource {
 public:
  virtual ~CRDSClockSource() = default;
  // Monotonic milliseconds: the base of the ODA activity times.
  virtual uint64_t GetTickMs() const = 0;
  // Unix wall time in microseconds: the base of the RDS clock.
  virtual int64_t GetUnixTimeUs() const = 0;
};

class CRDSSystemClock : public CRDSClockSource {
 public:
  uint64_t GetTickMs() const override;
  int64_t GetUnixTimeUs() const override;
  static const CRDSSystemClock& Get();
};

class CRDSGroupGenerator {
 public:
  // Group type codes the scheduler itself knows.
  static constexpr uint8_t kCode0A = 0;
  static constexpr uint8_t kCode1A = 2;
  static constexpr uint8_t kCode1B = 3;
  static constexpr uint8_t kCode4A = 8;
  static constexpr uint8_t kCodeNone = 0xFF;

  // The configuration is not owned. A null clock means the process clocks; a given clock
  // must outlive the generator.
  explicit CRDSGroupGenerator(CRDSEncoderConfig* config, const CRDSClockSource* clock = nullptr);
  CRDSGroupGenerator(const CRDSGroupGenerator&) = delete;
  CRDSGroupGenerator& operator=(const CRDSGroupGenerator&) = delete;

  // Fills the next group; false when nothing could be built (the sender then writes
  // nothing). Called only by the board's sender thread. `code` (optional) receives the
  // group type code sent, kCodeNone on false.
  bool GetNextGroup(CRDSGroup& group, uint8_t* code = nullptr);

  // The current data set changed: every counter and stamp back to its start.
  void Restart();
  // Rebuilds the relative-priority list from the configuration's list. GetNextGroup also
  // rebuilds it whenever the configuration's list has changed.
  void RebuildSequence();
  // A programme's TA or TP changed (dsn 0 = current data set, psn 0 = its first programme):
  // arms the 15B burst for the tuned programme or the 14B burst for another network.
  void OnTrafficFlagsChanged(uint32_t dsn, uint32_t psn);

  // The RDS clock in seconds since 1970-01-01 UTC: wall time - RTCDiffTime + RTCCorr + the
  // group clock offset.
  long double GetClockTime() const;
  // The clock the generator reads (ODA activity times are taken from it too).
  const CRDSClockSource* GetClock() const { return m_clock; }

  // Fields others write under the configuration lock.
  void SetPending1BCount(int32_t count) { m_pending1BCount = count; }
  int32_t GetPending1BCount() const { return m_pending1BCount; }
  // The tuned programme's PTYN changed: restart at segment 0 and toggle the A/B flag.
  void OnPTYNChanged() {
    m_ptynSegment = 0;
    m_ptynAB = (m_ptynAB + 1) % 2;
  }
  int32_t GetPTYNFlag() const { return m_ptynAB; }
  // The tuned programme's radiotext list changed: after a flush the transmission starts over
  // with the first message; when a message was appended at the index being sent, that message
  // starts from its first segment.
  void OnRadiotextChanged(bool flushed, int32_t appendedIndex) {
    if (flushed) m_rtMessage = 0;
    if (flushed || appendedIndex == m_rtMessage) {
      m_rtOffset = 0;
      m_rtRepetition = 0;
    }
  }

  // Kinds of stored messages whose rotation the generator keeps.
  enum EMessageKind : uint8_t {
    eKIND_TDC_A,
    eKIND_TDC_B,
    eKIND_EWS,
    eKIND_IH_A,
    eKIND_IH_B,
    eKIND_TMC,
  };
  // Messages of a kind were deleted: its rotation starts again at the first message, so no
  // index points past the end or skips a message added later. Called under the configuration
  // lock.
  void ResetSendPosition(EMessageKind kind);

  // The relative-priority list in use.
  const CBufferBase<unsigned char>& GetPriorityList() const { return m_priority; }

  // The dispatcher: builds one group of `code` (0..31) from the model. Takes the
  // configuration lock and reads the clock. `countsForBurst` is set when the group counts
  // against its type's burst.
  bool BuildGroup(uint32_t code, CRDSGroup& group, bool& countsForBurst);

  // The group builders; true when a group was built. Callers hold the configuration lock.
  bool Build0A(CRDSGroup& group);
  bool Build0B(CRDSGroup& group);
  bool Build1A(CRDSGroup& group);
  bool Build1B(CRDSGroup& group);
  bool Build2A(CRDSGroup& group);
  bool Build2B(CRDSGroup& group);
  bool Build3A(CRDSGroup& group);
  // Clock time of the given RDS clock value.
  bool Build4A(CRDSGroup& group, long double clock);
  bool Build5A(CRDSGroup& group);
  bool Build5B(CRDSGroup& group);
  bool Build6A(CRDSGroup& group);
  bool Build6B(CRDSGroup& group);
  bool Build7A(CRDSGroup& group);
  bool Build8A(CRDSGroup& group);
  bool Build9A(CRDSGroup& group);
  bool Build10A(CRDSGroup& group);
  bool Build13A(CRDSGroup& group);
  bool Build14A(CRDSGroup& group);
  bool Build14B(CRDSGroup& group);
  bool Build15B(CRDSGroup& group);
  // The application assigned to an ODA-capable code: its data and free-format messages.
  bool BuildApplicationGroup(uint32_t code, CRDSGroup& group, bool& countsForBurst);
  // The pending messages of an ODA-capable code's group-type record (priority phase).
  bool BuildODAGroup(uint32_t code, CRDSGroup& group, bool& countsForBurst);
  // The code's free-format groups: one-shot messages first, then the cyclic ones.
  bool BuildFreeFormatGroup(uint32_t code, CRDSGroup& group);

  // Start a group from the tuned programme: block A = PI, block B = group number, TP, PTY
  // (InitGroupB also sets the version bit and puts PI into block C). False (logged) when
  // the current data set has no usable first programme.
  bool InitGroupA(uint32_t number, CRDSGroup& group);
  bool InitGroupB(uint32_t number, CRDSGroup& group);
  // Starts the group as the version that `code` names (odd = B).
  bool InitGroupForCode(uint32_t code, CRDSGroup& group);
  // PS character 0..7 of the tuned programme, a blank for bytes outside 0x20..0xFE.
  uint8_t GetPSChar(int index);

 private:
  // The configuration lock as the builders and helpers take it: a group in progress in
  // GetNextGroup or BuildGroup holds it already for the whole group, so it is taken again
  // only by calls from outside a walk. Taking a re-entrant lock a dozen times per group cost
  // more than building the group.
  class CModelLock {
   public:
    explicit CModelLock(const CRDSGroupGenerator& generator)
        : m_lock(generator.m_inWalk ? nullptr : generator.m_configLock) {
      if (m_lock) m_lock->Enter();
    }
    ~CModelLock() {
      if (m_lock) m_lock->Leave();
    }
    CModelLock(const CModelLock&) = delete;
    CModelLock& operator=(const CModelLock&) = delete;

   private:
    CCriticalSection* m_lock;
  };
  // Marks one group in progress under the configuration lock and keeps the tuned programme
  // of the current data set for it, so the builders need not look it up again and again.
  class CWalkScope {
   public:
    explicit CWalkScope(CRDSGroupGenerator& generator);
    ~CWalkScope();
    CWalkScope(const CWalkScope&) = delete;
    CWalkScope& operator=(const CWalkScope&) = delete;

   private:
    CRDSGroupGenerator& m_generator;
    bool m_wasInWalk;
    CRDSDataSet* m_dataSet;
    CRDSProgramme* m_tuned;
  };

  // GetClockTime for callers that hold the configuration lock.
  long double ReadClockTime() const;
  // What the walk sees of the tuned service; null when the data set has no usable one.
  CRDSProgramme* GetTunedProgramme(CRDSDataSet** dataSet = nullptr);
  // The dispatcher without locking or clock refresh.
  bool Dispatch(uint32_t code, CRDSGroup& group, bool& countsForBurst);
  // Free-format, then the builder, of one sequence entry.
  bool TryCode(uint32_t code, CRDSGroup& group, bool& countsForBurst);
  bool WalkSequence(CRDSDataSet& dataSet, CRDSGroup& group, uint8_t& code, bool& countsForBurst);
  // Whether an ODA message may go now; arms the burst of mode-1 messages.
  bool MayMessageGo(uint32_t code, CRDS_ODAFreeFormatMsg& message);
  bool TimedSlotOpen(uint32_t code) const;
  bool IsApplicationExpired(const CRDSODAApplication& application) const;
  void FillODAMessage(uint32_t code, const CRDS_ODAFreeFormatMsg& message, CRDSGroup& group);
  bool BuildRadiotext(CRDSGroup& group, bool versionB);
  void AfterBurst(uint8_t code, bool countsForBurst);
  void ResetCounters();
  bool PriorityListChanged() const;
  // False when no entry of the relative-priority list can build now (no burst armed, no ODA
  // message pending): the common case, answered without walking the list.
  bool PriorityMayBuild() const;

  CRDSEncoderConfig* m_config;
  const CRDSClockSource* m_clock;
  int32_t m_sequencePosition = 0;
  int32_t m_psSegment = 0;   // 0A and 0B
  int32_t m_15BSegment = 0;  // 15B keeps its own, so 0A/15B alternating still covers PS
  int32_t m_afIndex = 0;
  int32_t m_1AVariantPosition = 0;
  int32_t m_pagingInterval = 0;
  int32_t m_pagingPhase = 0;
  int32_t m_rtMessage = 0;
  int32_t m_rtOffset = 0;
  int32_t m_rtRepetition = 0;
  int32_t m_ptynSegment = 0;
  int32_t m_ptynAB = 1;
  int32_t m_14AProgramme = 0;
  int32_t m_14AVariantPosition = 0;
  int32_t m_14BProgramme = 0;
  int32_t m_index5A = -1;
  int32_t m_index5B = -1;
  int32_t m_index9A = 0;
  int32_t m_index6A = -1;
  int32_t m_index6B = -1;
  int32_t m_index8A = 0;
  int32_t m_3APosition = 0;
  long double m_lastCTor1A = 0;
  long double m_last4A = 0;
  long double m_last1Aor1B = 0;
  int32_t m_pending1BCount = 0;
  CBufferBase<unsigned char> m_priority;
  std::vector<uint8_t> m_prioritySource;  // the configuration's list m_priority was built from
  long double m_now = 0;                  // clock of the call in progress
  bool m_groupStarted = false;            // an Init ran for the group being built
  CCriticalSection* m_configLock;         // the configuration's lock
  // A group in progress (CWalkScope): written only under the configuration lock.
  bool m_inWalk = false;
  CRDSDataSet* m_walkDataSet = nullptr;   // the current data set while its tuned programme
  CRDSProgramme* m_walkTuned = nullptr;   // is usable, else both null
  // Burst records whose spacing counter may still be below 255: only these need counting
  // after a group. The counters are the generator's own state; a record outside the mask
  // holds 255.
  uint32_t m_unsaturatedBursts = 0xFFFFFFFF;
  // The codes of m_priority: the ODA-capable ones (pending messages) and the others (bursts).
  uint32_t m_priorityOdaCodes = 0;
  uint32_t m_priorityBurstCodes = 0;
};
