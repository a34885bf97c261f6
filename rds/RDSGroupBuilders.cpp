// Group builders of CRDSGroupGenerator: each fills the four blocks of one group type from
// the encoder data model. Bit layouts follow IEC 62106 (clause and table named per builder);
// block B is always group number (15-12), version (11), TP (10), PTY (9-5) and five
// type-specific bits (IEC 62106, 6.1.5 and Figure "Group type code").
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "zklib/CriticalSection.h"
#include "zklib/Log.h"
#include "zklib/TimeUtils.h"

namespace {

constexpr uint16_t kVersionB = 0x0800;
// IEC 62106 Table 10 (AF codes): 205 is the filler, 224 says that no AF exists.
constexpr uint8_t kAFFiller = 205;
constexpr uint8_t kAFNone = 224;
// Index of the 1A variant sequence in the data set's sequences: group code 1A is group number 1
// times two plus version A (0), so 2.
constexpr uint8_t kCode1ASequence = 2;
// Index of the 14A variant sequence: group 14 times two plus version A gives 28.
constexpr uint8_t kCode14ASequence = 28;

// Inclusive range test on the group type code (number times two plus version). Dispatch's default
// branch and CanCarryOda both rest on it.
bool IsOdaCapable(uint32_t code) { return code >= kFirstOdaGroupType && code <= kLastOdaGroupType; }

// ODA never rides in clock time (4A) or the PTYN group (10A).
bool CanCarryOda(uint32_t code) {
  return IsOdaCapable(code) && code != kGroupType4A && code != kGroupType10A;
}

// High byte into bits 15-8, low byte into bits 7-0; for example 0x41 and 0x42 give 0x4142. The
// shift happens in int after promotion, so it cannot overflow before the cast.
uint16_t Pair(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8 | low); }

template <class T>
void EraseFront(CRDSOwnedList<T>& list) {
  // Every caller checks that the list is not empty before this call; erase(begin()) on an empty
  // list is undefined.
  list.erase(list.begin());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Group start

CRDSProgramme* CRDSGroupGenerator::GetTunedProgramme(CRDSDataSet** dataSetOut) {
  // A programme kept by the generator's walk is returned as is, together with its data set, with
  // no lock taken and no validity check.
  if (m_walkTuned) {
    if (dataSetOut) *dataSetOut = m_walkDataSet;
    return m_walkTuned;
  }
  // No usable programme kept (or no walk): the full lookup, which logs what is wrong.
  CModelLock lock(*this);
  // The current DSN is read under the model lock. m_dataSets holds DSN 1..16 in order, so DSN n is
  // at index n - 1.
  const uint32_t dsn = m_config->m_currentDataSet;
  if (dsn < 1 || dsn > kDataSetCount) {
    LogError("Bad DSN %d", static_cast<int>(dsn));
    LogError("Bad DSN");
    return nullptr;
  }
  CRDSDataSet& dataSet = m_config->m_dataSets[dsn - 1];
  // On failure dataSetOut is left untouched. Callers that ask for the data set initialise it to
  // null and test the returned programme, not the pointer.
  CRDSProgramme* programme = dataSet.GetValidFirstProgramme();
  if (!programme) return nullptr;
  if (dataSetOut) *dataSetOut = &dataSet;
  return programme;
}

// Starts every group: block A is PI, block B gets the group number, TP and PTY, and C and D are
// zeroed. Example: number 2, TP on, PTY 10 gives 0x2000 | 0x0400 | 0x0140 = 0x2540. Setting
// m_groupStarted is what lets Dispatch accept the group. With no programme it returns false and
// leaves group untouched.
bool CRDSGroupGenerator::InitGroupA(uint32_t number, CRDSGroup& group) {
  CModelLock lock(*this);
  const CRDSProgramme* programme = GetTunedProgramme();
  if (!programme) return false;
  group.m_block[CRDSGroup::kA] = programme->m_pi;
  group.m_block[CRDSGroup::kB] = static_cast<uint16_t>(
      (number & 0x0F) << 12 | (programme->GetTP() ? 1 : 0) << 10 | (programme->m_pty & 0x1F) << 5);
  group.m_block[CRDSGroup::kC] = 0;
  group.m_block[CRDSGroup::kD] = 0;
  m_groupStarted = true;
  return true;
}

bool CRDSGroupGenerator::InitGroupB(uint32_t number, CRDSGroup& group) {
  if (!InitGroupA(number, group)) return false;
  // Version B groups repeat PI in block C (IEC 62106, 6.1.5.1).
  group.m_block[CRDSGroup::kB] |= kVersionB;
  // Block A already holds PI here, set by InitGroupA, so copying it fills block C with PI.
  group.m_block[CRDSGroup::kC] = group.m_block[CRDSGroup::kA];
  return true;
}

bool CRDSGroupGenerator::InitGroupForCode(uint32_t code, CRDSGroup& group) {
  // The low bit of the code is the version. For example 29 is odd and builds 14B (group 14), while
  // 28 builds 14A.
  return (code & 1) ? InitGroupB(code / 2, group) : InitGroupA(code / 2, group);
}

uint8_t CRDSGroupGenerator::GetPSChar(int index) {
  const CRDSProgramme* programme = GetTunedProgramme();
  // Indexes outside the PS, and bytes below 0x20 or equal to 0xFF, go on air as a space, so
  // control bytes never reach the receiver.
  if (!programme || index < 0 || index >= CRDSProgramme::kPSLength) return ' ';
  const uint8_t c = static_cast<uint8_t>(programme->m_ps[index]);
  return (c < 0x20 || c > 0xFE) ? ' ' : c;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

bool CRDSGroupGenerator::Dispatch(uint32_t code, CRDSGroup& group, bool& countsForBurst) {
  // The group and both flags are reset before any builder runs, so a builder that fails halfway
  // leaves nothing behind. For 5A, 5B, 6A, 6B, 7A, 8A, 9A and 13A the fixed builder goes first,
  // and the application assigned to that code gets the group only when that builder produces none.
  // 14B and 15B report themselves as burst groups. Unlisted codes go to the assigned application
  // only when IsOdaCapable accepts them.
  group.Clear();
  m_groupStarted = false;
  countsForBurst = false;
  bool ok = false;
  switch (code) {
    case 0:
      ok = Build0A(group);
      break;
    case 1:
      ok = Build0B(group);
      break;
    case 2:
      ok = Build1A(group);
      break;
    case 3:
      ok = Build1B(group);
      break;
    case 4:
      ok = Build2A(group);
      break;
    case 5:
      ok = Build2B(group);
      break;
    case 6:
      ok = Build3A(group);
      break;
    // Clock time belongs to the minute edge only: from anywhere else it would be wrong.
    case 8:
      ok = false;
      break;
    case 10:
      ok = Build5A(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 11:
      ok = Build5B(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 12:
      ok = Build6A(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 13:
      ok = Build6B(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 14:
      ok = Build7A(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 16:
      ok = Build8A(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 18:
      ok = Build9A(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 20:
      ok = Build10A(group);
      break;
    case 26:
      ok = Build13A(group) || BuildApplicationGroup(code, group, countsForBurst);
      break;
    case 28:
      ok = Build14A(group);
      break;
    case 29:
      ok = Build14B(group);
      countsForBurst = ok;
      break;
    case 30:
      ok = false;
      break;  // 15A carries nothing here
    case 31:
      ok = Build15B(group);
      countsForBurst = ok;
      break;
    default:
      if (IsOdaCapable(code)) ok = BuildApplicationGroup(code, group, countsForBurst);
      break;
  }
  // A group that no builder started never goes on air.
  if (!ok || !m_groupStarted) {
    group.Clear();
    countsForBurst = false;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// 0A, 0B, 15B: basic tuning and switching information (IEC 62106, 6.1.5.1, Figures 12/13;
// 15B: 6.1.5.21)

bool CRDSGroupGenerator::Build0B(CRDSGroup& group) {
  CModelLock lock(*this);
  const CRDSProgramme* programme = GetTunedProgramme();
  if (!programme) return false;
  // An out-of-range segment restarts at 0. After segment 3 the stored value is 4, so successive
  // 0A/0B groups send segments 0, 1, 2, 3, 0, and so on. Build0A runs through here too, so 0A and
  // 0B share one segment counter.
  int32_t s = m_psSegment;
  if (s < 0 || s > 3) s = 0;
  // Segment 0 carries DI bit d3 and segment 3 carries d0. Example: with DI 0b1001, segments 0 to 3
  // send 1, 0, 0, 1.
  const int di = (programme->GetDI() >> (3 - s)) & 1;
  // m_psSegment moves on only after InitGroupB succeeds, so a failed group repeats the same
  // segment next time.
  if (!InitGroupB(0, group)) return false;
  // Block B bits: TA (4), M/S (3), DI segment bit d3..d0 (2), segment address (1-0).
  group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>(
      (programme->GetTA() ? 1 : 0) << 4 | (programme->GetMS() ? 1 : 0) << 3 | di << 2 | s);
  // Segment s carries PS characters 2s and 2s+1; for example segment 2 sends characters 4 and 5.
  group.m_block[CRDSGroup::kD] = Pair(GetPSChar(2 * s), GetPSChar(2 * s + 1));
  m_psSegment = s + 1;
  return true;
}

bool CRDSGroupGenerator::Build0A(CRDSGroup& group) {
  CModelLock lock(*this);
  // The 0A layout is built as 0B and then has its version bit cleared. Block C, which InitGroupB
  // filled with PI, is overwritten below with two AF codes.
  if (!Build0B(group)) return false;
  const CRDSProgramme* programme = GetTunedProgramme();
  if (!programme) return false;
  group.m_block[CRDSGroup::kB] &= static_cast<uint16_t>(~kVersionB);
  // Block C carries two AF codes (AF method A, IEC 62106, 6.2.1.6.2).
  const void* zero = std::memchr(programme->m_af, 0, CRDSProgramme::kAFLength);
  // The AF list length is the number of bytes before the first zero; with no zero the whole array
  // counts.
  const int32_t length =
      zero ? static_cast<int32_t>(static_cast<const uint8_t*>(zero) - programme->m_af)
           : CRDSProgramme::kAFLength;
  uint8_t first;
  uint8_t second;
  if (length == 0) {
    // An empty AF list sends the "no AF exists" code followed by the filler.
    first = kAFNone;
    second = kAFFiller;
  } else if (!zero) {
    m_afIndex = 0;
    first = programme->m_af[0];
    second = kAFFiller;
  } else {
    // Two AF codes go per group, with m_afIndex stepping by two. Example: a list a,b,c,d,e sends
    // (a,b), (c,d), then (e, filler) and restarts at 0. An index left out of range by a shorter
    // list restarts at 0.
    int32_t i = m_afIndex;
    if (i < 0 || i >= length) i = 0;
    first = programme->m_af[i];
    if (i + 1 >= length) {
      i = 0;
      second = kAFFiller;
    } else {
      second = programme->m_af[i + 1];
      i += 2;
    }
    m_afIndex = i;
  }
  group.m_block[CRDSGroup::kC] = Pair(first, second);
  return true;
}

bool CRDSGroupGenerator::Build15B(CRDSGroup& group) {
  CModelLock lock(*this);
  const CRDSProgramme* programme = GetTunedProgramme();
  if (!programme) return false;
  // 15B keeps its own segment counter, separate from the one 0A/0B use, with the same 0..3 wrap.
  int32_t s = m_15BSegment;
  if (s < 0 || s > 3) s = 0;
  // Group number 15 in version B is code 31. Unlike 0B, no PS characters are sent; block D repeats
  // block B, version and group bits included.
  if (!InitGroupB(15, group)) return false;
  const int di = (programme->GetDI() >> (3 - s)) & 1;
  group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>(
      (programme->GetTA() ? 1 : 0) << 4 | (programme->GetMS() ? 1 : 0) << 3 | di << 2 | s);
  // Blocks B and D carry the same switching information (IEC 62106, 6.1.5.21).
  group.m_block[CRDSGroup::kD] = group.m_block[CRDSGroup::kB];
  m_15BSegment = s + 1;
  return true;
}

// ---------------------------------------------------------------------------------------------
// 1A / 1B: programme item number and slow labelling codes (IEC 62106, 6.1.5.2, Figure 14)

bool CRDSGroupGenerator::Build1A(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSDataSet* dataSet = nullptr;
  const CRDSProgramme* programme = GetTunedProgramme(&dataSet);
  if (!programme) return false;
  // GetTunedProgramme always sets dataSet when it returns a programme. The 1A sequence lists the
  // variant codes to send in turn; for example [0,3] alternates variants 0 and 3.
  const std::vector<uint8_t>& variants = dataSet->m_variantSequences[kCode1ASequence];
  if (variants.empty()) return false;
  int32_t p = m_1AVariantPosition;
  if (p < 0 || static_cast<size_t>(p) >= variants.size()) p = 0;
  const uint8_t v = variants[static_cast<size_t>(p)];
  // The position moves on before the checks below, so a rejected entry is used up and the next
  // call tries the next one.
  m_1AVariantPosition = p + 1;
  // The variant code has three bits. Entries of 8 or more produce no group, but they still use up
  // their place in the sequence.
  if (v >= 8) return false;
  if (!InitGroupA(1, group)) return false;
  group.m_block[CRDSGroup::kD] = programme->m_pin;
  // Block C: linkage actuator (15), variant code (14-12), slow labelling data (11-0).
  group.m_block[CRDSGroup::kC] = static_cast<uint16_t>(
      (programme->m_linkageInfo & 0x8000) | v << 12 | (dataSet->m_slowLabelingCodes[v] & 0x0FFF));
  // Block B bits 4-2: transmitter network group designation (radio paging, IEC 62106 Annex M).
  group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>((dataSet->m_tngd & 0x07) << 2);
  // m_last4A is the time of the last clock-time group. While it is 0, no paging bits are written
  // and B bits 1-0 stay 0.
  if (m_last4A != 0) {
    // Paging interval clock: whole seconds since the last clock-time group.
    const long double e = m_now - m_last4A;
    // Elapsed time is rounded to whole seconds: e = 6.6 gives trunc(6600) + 500 = 7100, and 7100 /
    // 1000 = 7.
    const int64_t m = (static_cast<int64_t>(std::trunc(e * 1000.0L)) + 500) / 1000;
    int bits;
    // Seconds 1, 7, 13, and so on start a paging sequence. At second 1 the interval counter
    // restarts at 0; at later starts it counts up. The starting group sends bits 10.
    if (m % 6 == 1) {
      m_pagingPhase = 1;
      m_pagingInterval = (m == 1) ? 0 : m_pagingInterval + 1;
      bits = 2;
    } else {
      // Each later 1A group, not each second, advances the phase. Phase 2 sends 1 and bit 3 of the
      // interval, phases 3 to 5 send bits 2, 1 and 0, and later phases send 01. A phase of 0,
      // meaning no start yet, sends 00. Example: interval 5 (0101) sends 10, 01, 00, 01.
      if (m_pagingPhase > 0) ++m_pagingPhase;
      switch (m_pagingPhase) {
        case 0:
          bits = 0;
          break;
        case 2:
          bits = 2 | ((m_pagingInterval >> 3) & 1);
          break;
        case 3:
          bits = (m_pagingInterval >> 2) & 1;
          break;
        case 4:
          bits = (m_pagingInterval >> 1) & 1;
          break;
        case 5:
          bits = m_pagingInterval & 1;
          break;
        default:
          bits = 1;
          break;
      }
    }
    // Only B bits 1-0 are written, beneath the transmitter network group designation in bits 4-2.
    group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>(bits & 0x03);
  }
  return true;
}

bool CRDSGroupGenerator::Build1B(CRDSGroup& group) {
  CModelLock lock(*this);
  const CRDSProgramme* programme = GetTunedProgramme();
  if (!programme || !InitGroupB(1, group)) return false;
  // 1B carries only the PIN in block D. Block C is PI and the five low B bits stay 0.
  group.m_block[CRDSGroup::kD] = programme->m_pin;
  return true;
}

// ---------------------------------------------------------------------------------------------
// 2A / 2B: radiotext (IEC 62106, 6.1.5.3, Figure 15)

bool CRDSGroupGenerator::BuildRadiotext(CRDSGroup& group, bool versionB) {
  CModelLock lock(*this);
  const CRDSProgramme* programme = GetTunedProgramme();
  if (!programme) return false;
  const CRDSOwnedList<CRDS_RTMessage>& messages = programme->m_radiotext;
  const int32_t count = static_cast<int32_t>(messages.size());
  if (count == 0) return false;
  int32_t k = m_rtMessage;
  // An invalid index, or a message that has become empty, restarts the cycle at message 0 with
  // offset and repetition cleared.
  if (k < 0 || k >= count || messages[static_cast<size_t>(k)]->GetLength() == 0) {
    k = 0;
    m_rtOffset = 0;
    m_rtRepetition = 0;
  }
  const CRDS_RTMessage& message = *messages[static_cast<size_t>(k)];
  char text[CRDS_RTMessage::kMaxText];
  // The text is padded by the programme's strategy, and the returned length is what gets
  // segmented.
  int32_t length = message.GetPaddedText(programme->m_rtStrategy, text);
  const int32_t width = versionB ? 2 : 4;
  // The 2B segment address has four bits: 16 segments of 2 characters.
  if (versionB && length > 32) length = 32;
  int32_t o = m_rtOffset;
  int32_t n;
  // An offset past the text's end, for example after the text got shorter, restarts at 0. Empty
  // text yields no group, with the state unchanged.
  if (o < 0 || o >= length) {
    o = 0;
    if (length == 0) return false;
    n = std::min(width, length);
  } else {
    n = std::min(width, length - o);
  }
  // A short final segment is filled with spaces. Example: a 10-character text on 2A sends offsets
  // 0, 4 and 8, and the last group has two characters and two spaces.
  uint8_t chars[4] = {' ', ' ', ' ', ' '};
  for (int32_t i = 0; i < n; ++i) chars[i] = static_cast<uint8_t>(text[o + i]);
  // The segment address is the offset divided by the width: offset 8 gives address 2 on 2A and 4
  // on 2B.
  const int address = (versionB ? (o >> 1) : (o >> 2)) & 0x0F;
  const int ab = message.GetToggleAB() ? 1 : 0;
  // State is advanced only after the group has started, so a failed start resends the same
  // segment.
  if (versionB ? !InitGroupB(2, group) : !InitGroupA(2, group)) return false;

  o += n;
  // After the final segment the pass counts as one repetition, with a repeat of 0 read as 1. After
  // repeat passes the next message follows, or message 0 if the next one is missing or empty.
  // Example: 8 characters on 2A with repeat 3 take six groups, then the text moves on.
  if (o >= length) {
    ++m_rtRepetition;
    const int32_t repeat = message.GetRepeat() == 0 ? 1 : message.GetRepeat();
    o = 0;
    if (m_rtRepetition >= repeat) {
      m_rtRepetition = 0;
      ++k;
      if (k >= count || messages[static_cast<size_t>(k)]->GetLength() == 0) k = 0;
    }
  }
  m_rtMessage = k;
  m_rtOffset = o;

  // Block B bits: text A/B flag (4), segment address (3-0).
  group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>(address | ab << 4);
  if (versionB) {
    group.m_block[CRDSGroup::kD] = Pair(chars[0], chars[1]);
  } else {
    group.m_block[CRDSGroup::kC] = Pair(chars[0], chars[1]);
    group.m_block[CRDSGroup::kD] = Pair(chars[2], chars[3]);
  }
  return true;
}

bool CRDSGroupGenerator::Build2A(CRDSGroup& group) { return BuildRadiotext(group, false); }

bool CRDSGroupGenerator::Build2B(CRDSGroup& group) { return BuildRadiotext(group, true); }

// ---------------------------------------------------------------------------------------------
// 3A: application identification for open data (IEC 62106, 6.1.5.4, Figure 16)

bool CRDSGroupGenerator::IsApplicationExpired(const CRDSODAApplication& application) const {
  // A timeout of 0 never expires. Otherwise the timeout is in minutes; for example 5 expires
  // 300000 ms after the last activity time, measured on the clock's tick.
  if (application.m_timeout == 0) return false;
  return application.m_activityTimeMs + static_cast<uint64_t>(application.m_timeout) * 60000 <
         m_clock->GetTickMs();
}

bool CRDSGroupGenerator::Build3A(CRDSGroup& group) {
  CModelLock lock(*this);
  auto hasContent = [](const CRDSODAApplication* app) {
    return app && (!app->m_pendingShortMessages.empty() || !app->m_shortMessages.empty());
  };
  bool any = false;
  // A quick scan over all applications, so that without any short message nothing further is
  // looked up.
  for (const auto& entry : m_config->m_applications) {
    if (hasContent(entry.second.get())) {
      any = true;
      break;
    }
  }
  if (!any) return false;
  CRDSDataSet* dataSet = nullptr;
  if (!GetTunedProgramme(&dataSet)) return false;

  // Candidates by position: the data set's 3A sequence names group types, whose records
  // name the applications; without one, every application in table order.
  const CRDSDataSet::GroupList& sequence = dataSet->m_oda3aSequence;
  // The number of candidates: the length of the sequence when there is one, otherwise the number
  // of applications.
  size_t count = sequence.empty() ? m_config->m_applications.size() : sequence.size();
  auto candidate = [&](size_t index) -> CRDSODAApplication* {
    if (!sequence.empty()) {
      const uint8_t code = sequence[index];
      // Codes outside the record table, like records without an application, give null, and
      // hasContent rejects null.
      if (code >= kGroupTypeCount) return nullptr;
      return m_config->m_groupRecords[code].m_application;
    }
    auto it = m_config->m_applications.begin();
    // std::map iterates in AID order, so position n is the nth application by AID; advance walks n
    // steps.
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    return it->second.get();
  };
  // Round robin: the search runs from the saved position to the end, then again from 0, so each
  // application with content gets its turn.
  size_t start = (m_3APosition < 0) ? 0 : static_cast<size_t>(m_3APosition);
  CRDSODAApplication* chosen = nullptr;
  size_t chosenIndex = 0;
  for (size_t i = start; i < count && !chosen; ++i) {
    CRDSODAApplication* app = candidate(i);
    if (hasContent(app)) {
      chosen = app;
      chosenIndex = i;
    }
  }
  for (size_t i = 0; i < count && !chosen; ++i) {
    CRDSODAApplication* app = candidate(i);
    if (hasContent(app)) {
      chosen = app;
      chosenIndex = i;
    }
  }
  if (!chosen) {
    // With no candidate found, the next search starts at position 1.
    m_3APosition = 1;
    return false;
  }
  if (!InitGroupA(3, group)) return false;
  // The next 3A search starts just after the chosen candidate. This is stored only once the group
  // has started.
  m_3APosition = static_cast<int32_t>(chosenIndex + 1);

  uint16_t message;
  // Pending short messages go once each, first in first out, ahead of the cyclic ones. The cyclic
  // list cannot be empty here, since hasContent held and no message is pending. Its index wraps
  // modulo its size.
  if (!chosen->m_pendingShortMessages.empty()) {
    message = chosen->m_pendingShortMessages.front();
    chosen->m_pendingShortMessages.erase(chosen->m_pendingShortMessages.begin());
  } else {
    uint32_t index = chosen->m_shortMessageIndex;
    if (index >= chosen->m_shortMessages.size()) index = 0;
    message = chosen->m_shortMessages[index];
    chosen->m_shortMessageIndex =
        (index + 1) % static_cast<uint32_t>(chosen->m_shortMessages.size());
  }
  // Block B bits 4-0: the application group type code; 15B (11111) signals a temporary
  // data fault once the application has gone quiet. Block C: message bits; block D: AID.
  const uint16_t type = IsApplicationExpired(*chosen) ? 31 : (chosen->m_groupType & 0x1F);
  group.m_block[CRDSGroup::kB] |= type;
  group.m_block[CRDSGroup::kC] = message;
  group.m_block[CRDSGroup::kD] = chosen->m_aid;
  return true;
}

// ---------------------------------------------------------------------------------------------
// 4A: clock time and date (IEC 62106, 6.1.5.6, Figure 18)

bool CRDSGroupGenerator::Build4A(CRDSGroup& group, long double clock) {
  CModelLock lock(*this);
  // The clock derives from file values; one far outside any calendar (or NaN) has no
  // integer seconds to convert.
  constexpr long double kClockLimitS = 1e15L;
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (!(clock > -kClockLimitS && clock < kClockLimitS)) return false;
  // The clock plus one second is truncated; for example 119.7 becomes 120, which is 00:02:00.
  const int64_t seconds = static_cast<int64_t>(clock + 1.0L);
  struct tm utc;
  std::memset(&utc, 0, sizeof(utc));
  utc.tm_mday = 0;  // stays 0 when the conversion fails
  SafeGmTime(seconds, &utc);
  if (utc.tm_mday == 0) return false;
  if (!InitGroupA(4, group)) return false;
  // With m_rtcZero the group is still sent, but blocks C and D and the MJD bits of block B stay 0.
  if (m_config->m_rtcZero) return true;
  // Modified Julian Day: days since 1858-11-17; Unix day 0 (1970-01-01) is MJD 40587.
  // Counted from the Unix day rather than with the IEC 62106 Annex G conversion formula,
  // whose Y x 365.25 term holds only up to 2100-02-28 (it would name 2100-03-01 MJD 88129).
  constexpr int64_t kSecondsPerDay = 86400;
  // Floor division for times before 1970: seconds = -1 gives -1 / 86400 = 0, minus 1 for the
  // negative remainder, so day -1.
  const int64_t day = seconds / kSecondsPerDay - (seconds % kSecondsPerDay < 0 ? 1 : 0);
  // Example: day 20000 after 1970-01-01 is MJD 60587.
  const int64_t mjd = 40587 + day;
  const int hour = utc.tm_hour;
  const int minute = utc.tm_min;
  const int32_t offset = m_config->m_rtcLocalTimeOffset;
  // Widened first: the most negative offset a file can hold has no positive int32_t.
  const int64_t magnitude = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  // Block B bits 1-0: MJD bits 16-15; block C: MJD bits 14-0, hour bit 4; block D: hour
  // bits 3-0, minute, offset sign, offset in half hours (five bits).
  group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>((mjd >> 15) & 0x03);
  // Hour bit 4 sits in bit 0 of block C, and the mask keeps MJD bits 14-0. Example: hour 17
  // (10001) sets C bit 0 and puts 0001 in the top nibble of D.
  group.m_block[CRDSGroup::kC] = static_cast<uint16_t>((mjd << 1 | hour >> 4) & 0xFFFF);
  group.m_block[CRDSGroup::kD] = static_cast<uint16_t>(
      (hour & 0x0F) << 12 | (minute & 0x3F) << 6 | (offset < 0 ? 0x20 : 0) | (magnitude & 0x1F));
  return true;
}

// ---------------------------------------------------------------------------------------------
// 5A / 5B: transparent data channels (IEC 62106, 6.1.5.7, Figure 19)

namespace {

// The message to send next: the first send-once message, else the cyclic one at the
// rotation index. Messages too short for one group can never go: once messages of that
// kind are dropped, cyclic ones passed over.
CRDS_TDCmsg* PickTDC(CRDSOwnedList<CRDS_TDCmsg>& once, CRDSOwnedList<CRDS_TDCmsg>& cyclic,
                     int32_t& rotation, size_t width, bool& fromOnce) {
  while (!once.empty() && once.front()->m_data.size() < width) EraseFront(once);
  if (!once.empty()) {
    fromOnce = true;
    return once.front().get();
  }
  fromOnce = false;
  const int32_t count = static_cast<int32_t>(cyclic.size());
  if (count == 0) return nullptr;
  // The cyclic search starts at the stored rotation and takes the first message at least width
  // bytes long, storing its index. With width 4, a 3-byte message is passed over.
  int32_t i = rotation;
  if (i < 0 || i >= count) i = 0;
  for (int32_t tries = 0; tries < count; ++tries) {
    if (cyclic[static_cast<size_t>(i)]->m_data.size() >= width) {
      rotation = i;
      return cyclic[static_cast<size_t>(i)].get();
    }
    i = (i + 1) % count;
  }
  return nullptr;
}

}  // namespace

static bool BuildTDC(CRDSGroupGenerator& generator, CRDSOwnedList<CRDS_TDCmsg>& once,
                     CRDSOwnedList<CRDS_TDCmsg>& cyclic, int32_t& rotation, bool versionB,
                     CRDSGroup& group) {
  // Bytes per group: four for 5A (blocks C and D), two for 5B (block D only).
  const size_t width = versionB ? 2 : 4;
  bool fromOnce = false;
  CRDS_TDCmsg* message = PickTDC(once, cyclic, rotation, width, fromOnce);
  if (!message) return false;
  if (versionB ? !generator.InitGroupB(5, group) : !generator.InitGroupA(5, group)) return false;
  const int64_t total = static_cast<int64_t>(message->m_data.size());
  const int64_t w = static_cast<int64_t>(width);
  // The message's sending counter is the byte offset of the next chunk. It restarts at 0 once a
  // full chunk no longer fits. Example: a 10-byte message on 5A sends offsets 0 and 4, then starts
  // over.
  int64_t o = message->m_sendingCounter;
  if (o > total - w) o = 0;
  uint8_t bytes[4] = {};
  for (int64_t i = 0; i < w; ++i) bytes[i] = message->m_data[static_cast<size_t>(o + i)];
  const uint8_t channel = message->GetChannel();
  o += w;
  if (o > total - w) {
    o = 0;
    // A send-once message is destroyed by EraseFront. The pointer is nulled so that its counter is
    // not written through it afterwards. A cyclic message moves the rotation on instead.
    if (fromOnce) {
      EraseFront(once);
      message = nullptr;
    } else {
      rotation = (rotation + 1) % static_cast<int32_t>(cyclic.size());
    }
  }
  if (message) message->m_sendingCounter = static_cast<uint32_t>(o);
  // Block B bits 4-0: channel number; blocks C and D (5B: D) the data bytes.
  group.m_block[CRDSGroup::kB] |= channel & 0x1F;
  if (versionB) {
    group.m_block[CRDSGroup::kD] = Pair(bytes[0], bytes[1]);
  } else {
    group.m_block[CRDSGroup::kC] = Pair(bytes[0], bytes[1]);
    group.m_block[CRDSGroup::kD] = Pair(bytes[2], bytes[3]);
  }
  return true;
}

bool CRDSGroupGenerator::Build5A(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSSpecialMsgLists& lists = m_config->m_specialMsgs;
  // 5A and 5B keep separate rotation indexes over separate lists.
  return BuildTDC(*this, lists.m_tdcAOnce, lists.m_tdcACyclic, m_index5A, false, group);
}

bool CRDSGroupGenerator::Build5B(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSSpecialMsgLists& lists = m_config->m_specialMsgs;
  return BuildTDC(*this, lists.m_tdcBOnce, lists.m_tdcBCyclic, m_index5B, true, group);
}

// ---------------------------------------------------------------------------------------------
// 6A / 6B in-house data (IEC 62106, 6.1.5.8), 9A emergency warning (6.1.5.11)

namespace {

// A group of in-house or warning blocks: the first send-once message (taken off its list),
// else the cyclic one at the rotation index. Version A carries blocks C and D, version B
// only D (C repeats PI).
template <class T>
bool BuildBlockGroup(CRDSGroupGenerator& generator, uint32_t code, CRDSOwnedList<T>& once,
                     CRDSOwnedList<T>& cyclic, int32_t& rotation, CRDSGroup& group) {
  // With both lists empty no group is started, so the caller can fall through to the assigned
  // application.
  if (once.empty() && cyclic.empty()) return false;
  if (!generator.InitGroupForCode(code, group)) return false;
  const T* message = nullptr;
  if (!once.empty()) {
    message = once.front().get();
  } else {
    const int32_t count = static_cast<int32_t>(cyclic.size());
    int32_t i = rotation;
    if (i < 0 || i >= count) i = 0;
    message = cyclic[static_cast<size_t>(i)].get();
    // The rotation moves on with every cyclic group; an index left out of range by a shrunk list
    // restarts at 0.
    rotation = (i + 1) % count;
  }
  group.m_block[CRDSGroup::kB] |= message->GetBlockB();
  if (!(code & 1)) group.m_block[CRDSGroup::kC] = message->m_blockC;
  group.m_block[CRDSGroup::kD] = message->m_blockD;
  // The comparison makes sure that only a message taken from the once list is removed, once it has
  // been sent.
  if (!once.empty() && message == once.front().get()) EraseFront(once);
  return true;
}

}  // namespace

bool CRDSGroupGenerator::Build6A(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSSpecialMsgLists& lists = m_config->m_specialMsgs;
  // Code 12 is 6A, 13 is 6B and 18 is 9A. Each has its own lists and rotation index.
  return BuildBlockGroup(*this, 12, lists.m_ihAOnce, lists.m_ihACyclic, m_index6A, group);
}

bool CRDSGroupGenerator::Build6B(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSSpecialMsgLists& lists = m_config->m_specialMsgs;
  return BuildBlockGroup(*this, 13, lists.m_ihBOnce, lists.m_ihBCyclic, m_index6B, group);
}

bool CRDSGroupGenerator::Build9A(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSSpecialMsgLists& lists = m_config->m_specialMsgs;
  return BuildBlockGroup(*this, 18, lists.m_ewsOnce, lists.m_ewsCyclic, m_index9A, group);
}

// 7A (radio paging) and 13A (enhanced paging) have no builder of their own: their codes
// carry only applications here.
bool CRDSGroupGenerator::Build7A(CRDSGroup&) { return false; }

bool CRDSGroupGenerator::Build13A(CRDSGroup&) { return false; }

// ---------------------------------------------------------------------------------------------
// 8A: traffic message channel (IEC 62106, 6.1.5.10; layout of the payload: ISO 14819-1)

bool CRDSGroupGenerator::Build8A(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSSpecialMsgLists& lists = m_config->m_specialMsgs;
  // A message without values can never go: dropped from the once lists, passed over in
  // the cyclic one.
  while (!lists.m_tmcWork.empty() && lists.m_tmcWork.front()->m_values.empty())
    EraseFront(lists.m_tmcWork);
  while (!lists.m_tmcOnce.empty() && lists.m_tmcOnce.front()->m_values.empty())
    EraseFront(lists.m_tmcOnce);
  CRDSOwnedList<CRDS_TMCmsg>* source = nullptr;
  CRDS_TMCmsg* message = nullptr;
  if (!lists.m_tmcWork.empty()) {
    source = &lists.m_tmcWork;
    message = lists.m_tmcWork.front().get();
  } else if (!lists.m_tmcOnce.empty()) {
    source = &lists.m_tmcOnce;
    message = lists.m_tmcOnce.front().get();
  } else {
    const int32_t count = static_cast<int32_t>(lists.m_tmcCyclic.size());
    int32_t i = m_index8A;
    if (i < 0 || i >= count) i = 0;
    for (int32_t tries = 0; tries < count; ++tries) {
      if (!lists.m_tmcCyclic[static_cast<size_t>(i)]->m_values.empty()) {
        message = lists.m_tmcCyclic[static_cast<size_t>(i)].get();
        m_index8A = i;
        break;
      }
      i = (i + 1) % count;
    }
  }
  if (!message) return false;
  if (!InitGroupA(8, group)) return false;
  // Each group sends one value: bits 36-32 go to block B, 31-16 to C and 15-0 to D. The sending
  // counter indexes the next value.
  const size_t count = message->m_values.size();
  size_t o = message->m_sendingCounter;
  if (o >= count) o = 0;
  const uint64_t value = message->m_values[o];
  ++o;
  bool done = false;
  // After the last value one repetition is counted, with a repeat of 0 read as 1. Example: two
  // values with repeat 2 send v0, v1, v0, v1. A finished work or once message is erased; a
  // finished cyclic one moves m_index8A on.
  if (o >= count) {
    o = 0;
    ++message->m_repetitionCounter;
    const uint32_t repeat = message->GetRepeat() == 0 ? 1 : message->GetRepeat();
    if (message->m_repetitionCounter >= repeat) {
      message->m_repetitionCounter = 0;
      done = true;
    }
  }
  message->m_sendingCounter = static_cast<uint32_t>(o);
  if (done) {
    if (source) {
      EraseFront(*source);
    } else {
      m_index8A = (m_index8A + 1) % static_cast<int32_t>(lists.m_tmcCyclic.size());
    }
  }
  group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>((value >> 32) & 0x1F);
  group.m_block[CRDSGroup::kC] = static_cast<uint16_t>((value >> 16) & 0xFFFF);
  group.m_block[CRDSGroup::kD] = static_cast<uint16_t>(value & 0xFFFF);
  return true;
}

// ---------------------------------------------------------------------------------------------
// 10A: programme type name (IEC 62106, 6.1.5.13, Figure 24)

bool CRDSGroupGenerator::Build10A(CRDSGroup& group) {
  CModelLock lock(*this);
  const CRDSProgramme* programme = GetTunedProgramme();
  if (!programme || !InitGroupA(10, group)) return false;
  // Both counters are reduced to 0 or 1 even when negative: -1 gives ((-1 % 2) + 2) % 2 = 1.
  const int32_t s = ((m_ptynSegment % 2) + 2) % 2;
  const int32_t ab = ((m_ptynAB % 2) + 2) % 2;
  // Segment 0 carries PTYN characters 0-3 and segment 1 carries 4-7. The A/B flag comes from
  // m_ptynAB, which is not changed here.
  const uint8_t* ptyn = reinterpret_cast<const uint8_t*>(programme->m_ptyn) + 4 * s;
  // Block B bits: A/B flag (4), segment address (0).
  group.m_block[CRDSGroup::kB] |= static_cast<uint16_t>(s | ab << 4);
  group.m_block[CRDSGroup::kC] = Pair(ptyn[0], ptyn[1]);
  group.m_block[CRDSGroup::kD] = Pair(ptyn[2], ptyn[3]);
  m_ptynSegment = 1 - s;
  return true;
}

// ---------------------------------------------------------------------------------------------
// 14A / 14B: enhanced other networks (IEC 62106, 6.1.5.19, Figures 29/30)

bool CRDSGroupGenerator::Build14A(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSDataSet* dataSet = nullptr;
  if (!GetTunedProgramme(&dataSet)) return false;
  CRDSOwnedList<CRDSProgramme>& programmes = dataSet->m_programmes;
  const int32_t count = static_cast<int32_t>(programmes.size());
  const std::vector<uint8_t>& variants = dataSet->m_variantSequences[kCode14ASequence];
  const int32_t length = static_cast<int32_t>(variants.size());
  // Index 0 is the tuned programme, so at least one other programme and a non-empty 14A sequence
  // are needed.
  if (count < 2 || length == 0) return false;
  int32_t j = m_14AProgramme;
  int32_t p = m_14AVariantPosition;
  // The saved programme index runs from 1 to count - 1. An invalid value restarts at programme 1
  // with its EON AF position cleared.
  if (j <= 0 || j >= count) {
    j = 1;
    p = 0;
    programmes[1]->m_eonAfPosition = 0;
  }
  // Moves to the next other programme, wrapping to 1 rather than 0. It resets the sequence
  // position and that programme's AF position.
  auto moveOn = [&]() {
    p = 0;
    ++j;
    if (j >= count) j = 1;
    programmes[static_cast<size_t>(j)]->m_eonAfPosition = 0;
  };
  auto inSequence = [&](int w) {
    return std::find(variants.begin(), variants.end(), w) != variants.end();
  };

  // At most count - 1 programmes are visited per call, so each other programme is tried once.
  for (int32_t visit = 0; visit < count - 1; ++visit) {
    CRDSProgramme* other = programmes[static_cast<size_t>(j)].get();
    if (other->m_enable) {
      while (p < length) {
        const int v = variants[static_cast<size_t>(p)];
        ++p;
        bool usable = false;
        int variant = v;
        uint16_t blockC = 0;
        const int afLength = other->GetEonAFCount();
        const uint32_t pos = other->m_eonAfPosition;
        // A full AF triplet exists at pos when the AF list is on and pos < afLength - 2. For
        // example, with 6 codes, triplets start at 0 and 3.
        const bool tripletHere = other->GetEonFlag(CRDSProgramme::kEonAFOn) && afLength >= 3 &&
                                 static_cast<int64_t>(pos) < afLength - 2;
        if (v >= 0 && v <= 3) {
          if (other->GetEonFlag(CRDSProgramme::kEonPSOn)) {
            usable = true;
            // Variants 0 to 3 send the other programme's PS characters 2v and 2v+1.
            blockC = Pair(static_cast<uint8_t>(other->m_ps[2 * v]),
                          static_cast<uint8_t>(other->m_ps[2 * v + 1]));
          }
        } else if (v == 4) {
          // Variant 4 sends the two codes after a triplet marked 4. Stepping p back keeps the next
          // call on variant 4 until no such triplet remains.
          if (tripletHere && other->m_eonAf[pos] == 4) {
            usable = true;
            blockC = Pair(other->m_eonAf[pos + 1], other->m_eonAf[pos + 2]);
            other->m_eonAfPosition = pos + 3;
            --p;  // stay on AF while triplets last
          }
        } else if (v >= 5 && v <= 9) {
          // A triplet marked 5 to 9 names its own variant. It goes only when that variant is also
          // in the sequence; otherwise it is skipped with a warning. The AF position moves on
          // either way.
          if (tripletHere && other->m_eonAf[pos] >= 5 && other->m_eonAf[pos] <= 9) {
            const int w = other->m_eonAf[pos];
            other->m_eonAfPosition = pos + 3;
            if (inSequence(w)) {
              usable = true;
              variant = w;
              blockC = Pair(other->m_eonAf[pos + 1], other->m_eonAf[pos + 2]);
              --p;
            } else {
              LogWarning("Group14A variant %d not in list !", w);
            }
          }
        } else if (v == 10 || v == 11) {
          // Variants 10 and 11 go with block C left at 0.
          usable = true;
        } else if (v == 12) {
          if (other->GetEonFlag(CRDSProgramme::kEonLinkageOn)) {
            usable = true;
            blockC = other->m_linkageInfo;
          }
        } else if (v == 13) {
          if (other->GetEonFlag(CRDSProgramme::kEonPTYOn)) {
            usable = true;
            // PTY(ON) goes in bits 15-11 of block C and TA(ON) in bit 0.
            blockC = static_cast<uint16_t>((other->m_pty & 0x1F) << 11 | (other->GetTA() ? 1 : 0));
          }
        } else if (v == 14) {
          if (other->GetEonFlag(CRDSProgramme::kEonPINOn)) {
            usable = true;
            blockC = other->m_pin;
          }
        } else if (v == 15) {
          if (other->GetEonFlag(CRDSProgramme::kEonBroadcasterUseOn)) {
            usable = true;
            blockC = other->m_eonExtendedByte;
          }
        }
        if (!usable) continue;
        if (!InitGroupA(14, group)) return false;
        // When this group finishes the sequence, the next programme is selected now, so the
        // following call starts there.
        if (p >= length) moveOn();
        m_14AProgramme = j;
        m_14AVariantPosition = p;
        // Block B bits: TP(ON) (4), variant code (3-0); block D: PI(ON).
        group.m_block[CRDSGroup::kB] |=
            static_cast<uint16_t>((variant & 0x0F) | (other->GetTP() ? 1 : 0) << 4);
        group.m_block[CRDSGroup::kC] = blockC;
        group.m_block[CRDSGroup::kD] = other->m_pi;
        return true;
      }
    }
    moveOn();
  }
  // Position and programme are saved even when no group went, so the next call resumes where this
  // one stopped.
  m_14AProgramme = j;
  m_14AVariantPosition = p;
  return false;
}

bool CRDSGroupGenerator::Build14B(CRDSGroup& group) {
  CModelLock lock(*this);
  CRDSDataSet* dataSet = nullptr;
  if (!GetTunedProgramme(&dataSet)) return false;
  // m_14BProgramme is read here but not advanced; block C keeps the tuned PI set by InitGroupB.
  const int32_t index = m_14BProgramme;
  // Index 0 is the tuned service itself, which is not an other network.
  if (index < 1 || static_cast<size_t>(index) >= dataSet->m_programmes.size()) return false;
  const CRDSProgramme& other = *dataSet->m_programmes[static_cast<size_t>(index)];
  if (!other.m_enable || !InitGroupB(14, group)) return false;
  // Block B bits: TP(ON) (4), TA(ON) (3); block C: PI(TN); block D: PI(ON).
  group.m_block[CRDSGroup::kB] |=
      static_cast<uint16_t>((other.GetTP() ? 1 : 0) << 4 | (other.GetTA() ? 1 : 0) << 3);
  group.m_block[CRDSGroup::kD] = other.m_pi;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Free-format and ODA groups

bool CRDSGroupGenerator::BuildFreeFormatGroup(uint32_t code, CRDSGroup& group) {
  CModelLock lock(*this);
  // Codes past the table have no lists.
  if (code >= kGroupTypeCount) return false;
  CRDS_FreeFormatGroupMsgs& lists = m_config->m_freeFormatGroups[code];
  if (lists.m_once.empty() && lists.m_cyclic.empty()) return false;
  group.Clear();
  m_groupStarted = false;
  // An odd code is a version B group: version bit set and PI in block C, whatever the
  // message holds there.
  if (!InitGroupForCode(code, group)) return false;
  uint8_t bits;
  uint16_t blockC;
  uint16_t blockD;
  // A send-once message is erased after its single group. Cyclic messages rotate, and an index
  // left out of range restarts at 0.
  if (!lists.m_once.empty()) {
    const CRDS_FreeFormatMsg& message = *lists.m_once.front();
    bits = message.GetBlockB();
    blockC = message.m_blockC;
    blockD = message.m_blockD;
    EraseFront(lists.m_once);
  } else {
    uint32_t i = lists.m_rotationIndex;
    if (i >= lists.m_cyclic.size()) i = 0;
    const CRDS_FreeFormatMsg& message = *lists.m_cyclic[i];
    bits = message.GetBlockB();
    blockC = message.m_blockC;
    blockD = message.m_blockD;
    lists.m_rotationIndex = (i + 1) % static_cast<uint32_t>(lists.m_cyclic.size());
  }
  group.m_block[CRDSGroup::kB] |= bits;
  if (!(code & 1)) group.m_block[CRDSGroup::kC] = blockC;
  group.m_block[CRDSGroup::kD] = blockD;
  return true;
}

bool CRDSGroupGenerator::TimedSlotOpen(uint32_t code) const {
  const CRDSGroupRecord& record = m_config->m_groupRecords[code];
  // The slots are counted from the RDS clock's own minute edge, so timed messages keep
  // their rhythm with clock time switched off.
  const long double e = m_now - std::floor(m_now / 60.0L) * 60.0L;
  const long double slots = record.m_slots == 0 ? 1.0L : record.m_slots;
  const long double interval = 60.0L / slots;
  const long double window = record.m_window;
  const long double delay = record.m_delay;
  if (interval - window <= 0) return true;
  // Example: 4 slots give a 15 s interval. With a delay of 2 and a window of 3, e = 5.5 gives r =
  // 3.5, which is open, and e = 1 gives r = 14 > 12, which is closed. So the gate is shut during
  // the window seconds before each point that lies delay seconds after a slot start. A window as
  // large as the interval never shuts; 0 slots count as 1.
  long double r = std::fmod(e + interval - delay, interval);
  if (std::isnan(r)) r = std::fmod(e + interval - delay, interval);
  return r <= interval - window;
}

bool CRDSGroupGenerator::MayMessageGo(uint32_t code, CRDS_ODAFreeFormatMsg& message) {
  CRDSBurstRecord& burst = m_config->m_burst[code];
  // Mode 0 always goes, and mode 2 waits for a timed slot. Mode 1 (burst) goes at once on its
  // first send, reloading m_burstRemaining from m_onCount. Later sends need m_burstRemaining to be
  // nonzero and the spacing counter to have reached its minimum. Any other mode never goes.
  switch (message.m_mode) {
    case 0:
      return true;
    case 1:
      if (message.m_sendingCounter == 0) {
        burst.m_burstRemaining = burst.m_onCount;
        return true;
      }
      return burst.m_burstRemaining != 0 && burst.m_spacingCounter >= burst.m_spacingMin;
    case 2:
      return TimedSlotOpen(code);
    default:
      return false;
  }
}

void CRDSGroupGenerator::FillODAMessage(uint32_t code, const CRDS_ODAFreeFormatMsg& message,
                                        CRDSGroup& group) {
  // The five type-specific bits come from the message, under the group number, version, TP and PTY
  // already set.
  group.m_block[CRDSGroup::kB] |= message.GetBlockB();
  // A version B group keeps PI in block C.
  if (!(code & 1)) group.m_block[CRDSGroup::kC] = message.m_blockC;
  group.m_block[CRDSGroup::kD] = message.m_blockD;
}

bool CRDSGroupGenerator::BuildODAGroup(uint32_t code, CRDSGroup& group, bool& countsForBurst) {
  CModelLock lock(*this);
  // 4A, 10A and codes outside the ODA range are refused.
  if (!CanCarryOda(code)) return false;
  CRDSGroupRecord& record = m_config->m_groupRecords[code];
  const CRDSODAApplication* app = record.m_application;
  const bool appHasData = app && (!app->m_dataMessages1.empty() || !app->m_dataMessages2.empty() ||
                                  !app->m_freeFormat.empty());
  // The application's own lists only count toward the early return; the loop below sends only the
  // record's pending messages.
  if (record.m_pending.empty() && !appHasData) return false;
  const uint32_t onCount = m_config->m_burst[code].m_onCount;
  // The first pending message whose mode allows it wins; the rest wait.
  for (size_t i = 0; i < record.m_pending.size(); ++i) {
    CRDS_ODAFreeFormatMsg& message = *record.m_pending[i];
    if (!MayMessageGo(code, message)) continue;
    group.Clear();
    m_groupStarted = false;
    if (!InitGroupForCode(code, group)) return false;
    FillODAMessage(code, message, group);
    ++message.m_sendingCounter;
    bool remove = true;
    if (message.m_mode == 1) {
      countsForBurst = true;
      // A burst message stays pending until it has been sent m_onCount times (for example four
      // groups for 4); any other mode is removed after one group.
      remove = message.m_sendingCounter >= onCount;
    }
    if (remove) record.m_pending.erase(record.m_pending.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

bool CRDSGroupGenerator::BuildApplicationGroup(uint32_t code, CRDSGroup& group,
                                               bool& countsForBurst) {
  CModelLock lock(*this);
  if (!CanCarryOda(code)) return false;
  CRDSODAApplication* app = m_config->m_groupRecords[code].m_application;
  if (!app) return false;
  const uint32_t onCount = m_config->m_burst[code].m_onCount;

  for (CRDSOwnedList<CRDS_ODAFreeFormatMsg>* list :
       {&app->m_dataMessages1, &app->m_dataMessages2}) {
    // Data list 1 comes before data list 2. Within each list the first allowed message goes, with
    // the same removal rule as the record's pending messages.
    for (size_t i = 0; i < list->size(); ++i) {
      CRDS_ODAFreeFormatMsg& message = *(*list)[i];
      if (!MayMessageGo(code, message)) continue;
      group.Clear();
      m_groupStarted = false;
      if (!InitGroupForCode(code, group)) return false;
      FillODAMessage(code, message, group);
      ++message.m_sendingCounter;
      bool remove = true;
      if (message.m_mode == 1) {
        countsForBurst = true;
        remove = message.m_sendingCounter >= onCount;
      }
      if (remove) list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }

  CRDSOwnedList<CRDS_ODAFreeFormatMsg>& messages = app->m_freeFormat;
  const uint32_t count = static_cast<uint32_t>(messages.size());
  if (count == 0) return false;
  uint32_t i = app->m_freeFormatIndex;
  if (i >= count) i = 0;
  // Free-format messages rotate from m_freeFormatIndex. A burst message holds the index until it
  // has been sent m_onCount times. Other messages advance on every send. Advancing clears the
  // sending counter, so a burst message starts a fresh burst on its next turn.
  for (uint32_t tries = 0; tries < count; ++tries) {
    CRDS_ODAFreeFormatMsg& message = *messages[i];
    if (MayMessageGo(code, message)) {
      group.Clear();
      m_groupStarted = false;
      if (!InitGroupForCode(code, group)) return false;
      FillODAMessage(code, message, group);
      ++message.m_sendingCounter;
      bool advance = true;
      if (message.m_mode == 1) {
        countsForBurst = true;
        advance = message.m_sendingCounter >= onCount;
      }
      if (advance) {
        message.m_sendingCounter = 0;
        i = (i + 1) % count;
      }
      app->m_freeFormatIndex = i;
      return true;
    }
    i = (i + 1) % count;
  }
  // After count tries without a send, i is back where it began (0 if the stored index was out of
  // range).
  app->m_freeFormatIndex = i;
  return false;
}
