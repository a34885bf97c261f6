// One of the sixteen data sets: its programmes and the group scheduling settings.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "rds/RDSProgramme.h"
#include "zklib/CriticalSection.h"

namespace tinyxml2 {
class XMLElement;
}

class CRDSDataSet {
 public:
  using GroupList = std::vector<uint8_t>;  // group type codes

  explicit CRDSDataSet(uint32_t dsn = 0);
  CRDSDataSet(const CRDSDataSet&) = delete;
  CRDSDataSet& operator=(const CRDSDataSet&) = delete;

  // One programme with PSN 1; group sequence 0A, 2A; for 2A one alternative [0A]; the rest
  // empty or 0.
  void Reset();
  // One "dataset" element; false only when it is missing.
  bool LoadXml(const tinyxml2::XMLElement* element);
  bool SaveXml(tinyxml2::XMLElement* element) const;
  // Whether the data set differs from an emptied state.
  bool HasContent() const;

  // The data set's own lock: taken by the group generator after the configuration's
  // data-set-switch lock and before the configuration lock.
  CCriticalSection& GetLock() { return m_lock; }

  // First programme with that PSN in list order, or null; its index when index is given.
  CRDSProgramme* FindProgramme(uint32_t psn, int* index = nullptr) const;
  // The first programme (the tuned service), or null.
  CRDSProgramme* GetFirstProgramme() const {
    return m_programmes.empty() ? nullptr : m_programmes.front().get();
  }
  // The first programme when there is one and its PSN is 1..253; otherwise null, the reason
  // logged.
  CRDSProgramme* GetValidFirstProgramme() const;

  uint32_t m_dsn;
  CRDSOwnedList<CRDSProgramme> m_programmes;
  uint16_t m_slowLabelingCodes[8] = {};  // index = variant, 12-bit codes
  int32_t m_tngd = 0;                    // TransmitterNetworkGroupDesignation
  GroupList m_groupSequence;
  // Per main group type code: its alternative sequences.
  std::array<std::vector<GroupList>, kGroupTypeCount> m_alternatives;
  // Per group type code: the variant codes (the generator uses those of 1A and 14A).
  std::array<std::vector<uint8_t>, kGroupTypeCount> m_variantSequences;
  GroupList m_oda3aSequence;

  // Run-time state of the group generator: the rotation index per main code through its
  // alternatives. Not stored.
  std::array<uint32_t, kGroupTypeCount> m_alternativeIndex = {};

 private:
  CCriticalSection m_lock;
};
