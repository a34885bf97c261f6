// Scheduling half of the group generator: the RDS clock, the order of decisions per group,
// the burst bookkeeping and the relative-priority list. The builders live in
// RDSGroupBuilders.cpp.
#include "rds/RDSGroupGenerator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "rds/RDSEncoderConfig.h"
#include "zklib/CriticalSection.h"
#include "zklib/Log.h"
#include "zklib/TimeUtils.h"

namespace {

// Two calls closer than this never both send clock time, and a 1B repetition waits this
// long after the last 1A or 1B.
constexpr long double kRepeatGapS = 0.5L;
// How close to a whole second the clock must be for the minute edge to count.
constexpr long double kMinuteEdgeToleranceS = 0.1L;
// Positions of the relative-priority list are counted in a byte.
constexpr uint32_t kMaxPriorityEntries = 255;

bool IsOdaCapable(uint32_t code) { return code >= kFirstOdaGroupType && code <= kLastOdaGroupType; }

// fmod(r, 60) == 0 for a whole number of seconds r; in integers where r fits, which gives the
// same answer without the cost of fmod on every other group.
bool IsWholeMinute(double r) {
  constexpr double kIntegerRange = 9.0e18;
  if (std::fabs(r) < kIntegerRange) return static_cast<int64_t>(r) % 60 == 0;
  return std::fmod(r, 60.0) == 0.0;
}

}  // namespace

void CRDSGroup::ToBytes(uint8_t out[8]) const {
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = static_cast<uint8_t>(m_block[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(m_block[i] >> 8);
  }
}

std::string CRDSGroup::ToHex() const {
  char text[24];
  std::snprintf(text, sizeof(text), "%04X %04X %04X %04X", m_block[0], m_block[1], m_block[2],
                m_block[3]);
  return text;
}

bool CRDSGroup::operator==(const CRDSGroup& other) const {
  return m_block[0] == other.m_block[0] && m_block[1] == other.m_block[1] &&
         m_block[2] == other.m_block[2] && m_block[3] == other.m_block[3];
}

uint64_t CRDSSystemClock::GetTickMs() const { return ::GetTickMs(); }

int64_t CRDSSystemClock::GetUnixTimeUs() const { return ::GetUnixTimeUs(); }

const CRDSSystemClock& CRDSSystemClock::Get() {
  static const CRDSSystemClock clock;
  return clock;
}

CRDSGroupGenerator::CRDSGroupGenerator(CRDSEncoderConfig* config, const CRDSClockSource* clock)
    : m_config(config),
      m_clock(clock ? clock : &CRDSSystemClock::Get()),
      m_configLock(&config->GetLock()) {
  RebuildSequence();
}

CRDSGroupGenerator::CWalkScope::CWalkScope(CRDSGroupGenerator& generator)
    : m_generator(generator),
      m_wasInWalk(generator.m_inWalk),
      m_dataSet(generator.m_walkDataSet),
      m_tuned(generator.m_walkTuned) {
  // Kept only when the lookup would succeed without a word; otherwise each builder looks
  // again and logs what is wrong, as it always has.
  CRDSEncoderConfig& config = *generator.m_config;
  CRDSDataSet* dataSet = config.GetDataSet(config.m_currentDataSet);
  CRDSProgramme* tuned = dataSet ? dataSet->GetFirstProgramme() : nullptr;
  if (!tuned || tuned->m_psn < kFirstPSN || tuned->m_psn > kLastPSN) {
    dataSet = nullptr;
    tuned = nullptr;
  }
  generator.m_inWalk = true;
  generator.m_walkDataSet = dataSet;
  generator.m_walkTuned = tuned;
}

CRDSGroupGenerator::CWalkScope::~CWalkScope() {
  m_generator.m_inWalk = m_wasInWalk;
  m_generator.m_walkDataSet = m_dataSet;
  m_generator.m_walkTuned = m_tuned;
}

long double CRDSGroupGenerator::GetClockTime() const {
  CCritSecLock lock(m_config->GetLock());
  return ReadClockTime();
}

long double CRDSGroupGenerator::ReadClockTime() const {
  // Wall time, not the tick count, is the base: "RTCDiffTime" is written from Unix time by
  // the clock handler, so the clock means the same after a reboot, and a clock never set
  // carries the computer's UTC.
  const long double wall = static_cast<long double>(m_clock->GetUnixTimeUs()) / 1000000.0L;
  return wall - m_config->m_rtcDiffTime + m_config->m_rtcCorr + m_config->m_groupClockOffset;
}

void CRDSGroupGenerator::ResetCounters() {
  m_sequencePosition = 0;
  m_psSegment = 0;
  m_15BSegment = 0;
  m_afIndex = 0;
  m_1AVariantPosition = 0;
  m_pagingInterval = 0;
  m_pagingPhase = 0;
  m_rtMessage = 0;
  m_rtOffset = 0;
  m_rtRepetition = 0;
  m_ptynSegment = 0;
  m_ptynAB = 1;
  m_14AProgramme = 0;
  m_14AVariantPosition = 0;
  m_14BProgramme = 0;
  m_index5A = -1;
  m_index5B = -1;
  m_index9A = 0;
  m_index6A = -1;
  m_index6B = -1;
  m_index8A = 0;
  m_3APosition = 0;
  m_lastCTor1A = 0;
  m_last4A = 0;
  m_last1Aor1B = 0;
  m_pending1BCount = 0;
}

void CRDSGroupGenerator::ResetSendPosition(EMessageKind kind) {
  // The same starting values as a new generator's.
  switch (kind) {
    case eKIND_TDC_A:
      m_index5A = -1;
      break;
    case eKIND_TDC_B:
      m_index5B = -1;
      break;
    case eKIND_EWS:
      m_index9A = 0;
      break;
    case eKIND_IH_A:
      m_index6A = -1;
      break;
    case eKIND_IH_B:
      m_index6B = -1;
      break;
    case eKIND_TMC:
      m_index8A = 0;
      break;
  }
}

void CRDSGroupGenerator::Restart() {
  CCritSecLock switchLock(m_config->GetDataSetSwitchLock());
  CCritSecLock lock(m_config->GetLock());
  ResetCounters();
  RebuildSequence();
}

void CRDSGroupGenerator::RebuildSequence() {
  CCritSecLock lock(m_config->GetLock());
  // Whoever set a spacing counter by hand is counted on from here.
  m_unsaturatedBursts = 0;
  for (uint32_t i = 0; i < kGroupTypeCount; ++i) {
    if (m_config->m_burst[i].m_spacingCounter < 255) m_unsaturatedBursts |= 1u << i;
  }
  const std::vector<uint8_t>& source = m_config->m_relativePriority;
  CBufferBase<unsigned char> list;
  bool ok = true;
  bool seen[kGroupTypeCount] = {};
  for (uint8_t code : source) {
    if (code >= kGroupTypeCount) continue;
    ok = ok && list.Add(code);
    seen[code] = true;
  }
  if (!seen[kGroupType15B]) ok = ok && list.Add(kGroupType15B);
  if (!seen[kGroupType14B]) ok = ok && list.Add(kGroupType14B);
  for (uint8_t code = kFirstOdaGroupType; code <= kLastOdaGroupType; ++code) {
    if (!seen[code]) ok = ok && list.Add(code);
  }
  // A failed growth has been logged by the buffer; the list in use stays as it was.
  if (!ok) return;
  m_priority = std::move(list);
  m_prioritySource = source;
  m_priorityOdaCodes = 0;
  m_priorityBurstCodes = 0;
  const uint32_t entries = std::min(m_priority.GetCount(), kMaxPriorityEntries);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t code = m_priority[i];
    if (IsOdaCapable(code)) {
      m_priorityOdaCodes |= 1u << code;
    } else if (code < kGroupTypeCount) {
      m_priorityBurstCodes |= 1u << code;
    }
  }
}

bool CRDSGroupGenerator::PriorityMayBuild() const {
  for (uint32_t codes = m_priorityBurstCodes; codes != 0; codes &= codes - 1) {
    if (m_config->m_burst[static_cast<uint32_t>(__builtin_ctz(codes))].m_burstRemaining != 0)
      return true;
  }
  for (uint32_t codes = m_priorityOdaCodes; codes != 0; codes &= codes - 1) {
    if (!m_config->m_groupRecords[static_cast<uint32_t>(__builtin_ctz(codes))].m_pending.empty())
      return true;
  }
  return false;
}

bool CRDSGroupGenerator::PriorityListChanged() const {
  return m_prioritySource != m_config->m_relativePriority;
}

void CRDSGroupGenerator::OnTrafficFlagsChanged(uint32_t dsn, uint32_t psn) {
  CCritSecLock lock(m_config->GetLock());
  const uint32_t current = m_config->m_currentDataSet;
  const uint32_t number = dsn == 0 ? current : dsn;
  if (number < 1 || number > kDataSetCount) {
    LogError("Bad DSN %d", static_cast<int>(number));
    LogError("Bad DSN");
    return;
  }
  CRDSDataSet& dataSet = m_config->m_dataSets[number - 1];
  CRDSProgramme* programme = nullptr;
  int index = -1;
  if (psn == 0) {
    programme = dataSet.GetValidFirstProgramme();
    index = 0;
    if (!programme) return;
  } else if (psn > kLastPSN) {
    LogError("Bad PSN %d in DSN %d", static_cast<int>(psn), static_cast<int>(number));
    return;
  } else {
    programme = dataSet.FindProgramme(psn, &index);
    if (!programme) {
      LogError("PSN %d in DSN %d not found", static_cast<int>(psn), static_cast<int>(number));
      return;
    }
  }
  if (number != current) return;
  if (index == 0) {
    CRDSBurstRecord& burst = m_config->m_burst[kGroupType15B];
    burst.m_burstRemaining = programme->GetTA() ? burst.m_onCount : burst.m_offCount;
    return;
  }
  if (!programme->GetTP()) return;
  m_14BProgramme = index;
  CRDSBurstRecord& burst = m_config->m_burst[kGroupType14B];
  burst.m_burstRemaining = programme->GetTA() ? burst.m_onCount : burst.m_offCount;
}

bool CRDSGroupGenerator::BuildGroup(uint32_t code, CRDSGroup& group, bool& countsForBurst) {
  CCritSecLock lock(m_config->GetLock());
  m_now = ReadClockTime();
  CWalkScope walk(*this);
  return Dispatch(code, group, countsForBurst);
}

bool CRDSGroupGenerator::TryCode(uint32_t code, CRDSGroup& group, bool& countsForBurst) {
  countsForBurst = false;
  if (code >= kGroupTypeCount) return false;
  if (BuildFreeFormatGroup(code, group)) return true;
  return Dispatch(code, group, countsForBurst);
}

bool CRDSGroupGenerator::WalkSequence(CRDSDataSet& dataSet, CRDSGroup& group, uint8_t& code,
                                      bool& countsForBurst) {
  const CRDSDataSet::GroupList& sequence = dataSet.m_groupSequence;
  const int32_t count = static_cast<int32_t>(std::min<size_t>(sequence.size(), INT32_MAX));
  for (int32_t tries = 0; tries < count; ++tries) {
    if (m_sequencePosition < 0 || m_sequencePosition >= count) m_sequencePosition = 0;
    const uint8_t entry = sequence[static_cast<size_t>(m_sequencePosition)];
    ++m_sequencePosition;
    if (TryCode(entry, group, countsForBurst)) {
      code = entry;
      return true;
    }
    if (entry >= kGroupTypeCount) continue;
    const std::vector<CRDSDataSet::GroupList>& alternatives = dataSet.m_alternatives[entry];
    if (alternatives.empty()) continue;
    const uint32_t altCount = static_cast<uint32_t>(alternatives.size());
    uint32_t& rotation = dataSet.m_alternativeIndex[entry];
    if (rotation >= altCount) rotation = 0;
    for (uint32_t alt = 0; alt < altCount; ++alt) {
      for (uint8_t candidate : alternatives[rotation]) {
        if (TryCode(candidate, group, countsForBurst)) {
          ++rotation;  // the next use wraps it
          code = candidate;
          return true;
        }
      }
      rotation = (rotation + 1) % altCount;
    }
    if (TryCode(kCode0A, group, countsForBurst)) {
      code = kCode0A;
      return true;
    }
  }
  return false;
}

void CRDSGroupGenerator::AfterBurst(uint8_t code, bool countsForBurst) {
  // Every record but the one that counts for its burst ages by one group, up to 255. Only
  // the records below 255 are visited: mostly the few types just sent.
  uint32_t sent = 0;
  if (countsForBurst && code < kGroupTypeCount) {
    CRDSBurstRecord& burst = m_config->m_burst[code];
    burst.m_spacingCounter = 0;
    if (burst.m_burstRemaining > 0) --burst.m_burstRemaining;
    sent = 1u << code;
  }
  uint32_t ageing = m_unsaturatedBursts & ~sent;
  uint32_t unsaturated = sent;
  while (ageing != 0) {
    const int i = __builtin_ctz(ageing);
    ageing &= ageing - 1;
    CRDSBurstRecord& burst = m_config->m_burst[static_cast<uint32_t>(i)];
    if (burst.m_spacingCounter < 255) ++burst.m_spacingCounter;
    if (burst.m_spacingCounter < 255) unsaturated |= 1u << i;
  }
  m_unsaturatedBursts = unsaturated;
}

bool CRDSGroupGenerator::GetNextGroup(CRDSGroup& group, uint8_t* codeOut) {
  if (codeOut) *codeOut = kCodeNone;
  group.Clear();
  CCritSecLock switchLock(m_config->GetDataSetSwitchLock());
  const uint32_t dsn = m_config->m_currentDataSet;
  if (dsn < 1 || dsn > kDataSetCount) {
    LogError("Bad DSN %d", static_cast<int>(dsn));
    return false;
  }
  CRDSDataSet& dataSet = m_config->m_dataSets[dsn - 1];
  CCritSecLock dataSetLock(dataSet.GetLock());
  CCritSecLock lock(m_config->GetLock());
  const long double now = ReadClockTime();
  m_now = now;
  CWalkScope walk(*this);

  // The clock was set back: stamps from the future would hold everything back.
  if (m_lastCTor1A > now) m_lastCTor1A = 0;
  if (m_last4A > now) m_last4A = 0;
  if (m_last1Aor1B > now) m_last1Aor1B = 0;

  if (PriorityListChanged()) RebuildSequence();

  bool built = false;
  bool countsForBurst = false;
  uint8_t code = kCodeNone;

  // Clock time goes out once at each minute edge; only the last CT holds the next one back.
  if (m_config->m_rtcOn) {
    const double d = static_cast<double>(now);
    const double r = std::copysign(std::floor(std::fabs(d) + 0.5), d);
    if (std::fabs(now - static_cast<long double>(r)) < kMinuteEdgeToleranceS &&
        (m_last4A == 0 || now - m_last4A > kRepeatGapS)) {
      if (IsWholeMinute(r) && Build4A(group, now)) {
        built = true;
        code = kCode4A;
      }
    }
  }

  if (!built && PriorityMayBuild()) {
    const uint32_t entries = std::min(m_priority.GetCount(), kMaxPriorityEntries);
    for (uint32_t i = 0; i < entries && !built; ++i) {
      const uint8_t entry = m_priority[i];
      if (IsOdaCapable(entry)) {
        if (m_config->m_groupRecords[entry].m_pending.empty()) continue;
        built = BuildODAGroup(entry, group, countsForBurst);
      } else {
        if (entry >= kGroupTypeCount) continue;
        const CRDSBurstRecord& burst = m_config->m_burst[entry];
        if (burst.m_burstRemaining == 0 || burst.m_spacingCounter < burst.m_spacingMin) continue;
        built = TryCode(entry, group, countsForBurst);
        // Whatever goes out for a priority entry is part of that entry's burst; otherwise
        // an armed burst would never run down and starve the sequence.
        if (built) countsForBurst = true;
      }
      if (built) code = entry;
    }
  }

  if (!built && m_pending1BCount >= 1 && (m_last1Aor1B == 0 || now - m_last1Aor1B >= kRepeatGapS)) {
    countsForBurst = false;
    if (BuildFreeFormatGroup(kCode1B, group)) {
      built = true;
    } else {
      group.Clear();
      m_groupStarted = false;
      built = Build1B(group) && m_groupStarted;
    }
    if (built) code = kCode1B;
  }

  if (!built) built = WalkSequence(dataSet, group, code, countsForBurst);

  if (!built) {
    built = TryCode(kCode0A, group, countsForBurst);
    if (built) code = kCode0A;
  }
  if (!built) {
    group.Clear();
    return false;
  }

  AfterBurst(code, countsForBurst);
  if (code == kCode1A) {
    if (m_pending1BCount > 0) --m_pending1BCount;
    m_lastCTor1A = now;
    m_last1Aor1B = now;
  } else if (code == kCode1B) {
    if (m_pending1BCount > 0) --m_pending1BCount;
    m_last1Aor1B = now;
  } else if (code == kCode4A) {
    m_lastCTor1A = now;
    m_last4A = now;
  }
  if (codeOut) *codeOut = code;
  return true;
}
