// The per-group-type timing records and the open data applications (ODA) assigned to them.
#pragma once

#include <cstdint>
#include <vector>

#include "rds/RDS_Message.h"

class CRDSODAApplication {
 public:
  CRDSODAApplication() { Init(); }
  // Empty lists, AID, group type, timeout and sending state 0, activity time now.
  void Init();
  // Deletes every message of every list.
  void Clear();

  uint16_t m_aid = 0;
  uint8_t m_groupType = 0;                       // group type code 0..31
  std::vector<uint16_t> m_pendingShortMessages;  // sent once each by the 3A builder
  std::vector<uint16_t> m_shortMessages;         // "shortmessage"
  uint8_t m_timeout = 0;                         // minutes
  CRDSOwnedList<CRDS_ODAFreeFormatMsg> m_dataMessages1;
  CRDSOwnedList<CRDS_ODAFreeFormatMsg> m_dataMessages2;
  CRDSOwnedList<CRDS_ODAFreeFormatMsg> m_freeFormat;  // "freeformat"
  uint64_t m_activityTimeMs = 0;  // tick count of creation or the last data command
  // Sending state of the group builders: the rotation indexes of the short messages and of
  // the free-format messages.
  uint32_t m_shortMessageIndex = 0;
  uint32_t m_freeFormatIndex = 0;
};

// One record per group type code.
class CRDSGroupRecord {
 public:
  CRDSODAApplication* m_application = nullptr;  // owned by the configuration's map
  uint8_t m_slots = 1;                          // groups per minute
  uint8_t m_window = 0;
  uint8_t m_delay = 0;
  CRDSOwnedList<CRDS_ODAFreeFormatMsg> m_pending;
};

// ODA cannot be carried in the clock-time group (4A) or the PTYN group (10A).
inline bool IsOdaGroupTypeAllowed(uint32_t code) {
  return code < kGroupTypeCount && code != kGroupType4A && code != kGroupType10A;
}
