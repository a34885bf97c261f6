// The encoder data model of one board: sixteen data sets with their programmes, addresses,
// reference inputs, clock settings, burst settings, ODA applications, group-type records
// and message lists, read from and written to the "rdsencoder" element of the board file.
//
// Locking: callers hold the configuration lock (GetLock) while they use a data set, a
// programme or any list of the model; the iterators and lookups do not lock. Writers that
// take more than one lock take them in this order: GetDataSetSwitchLock, the current data
// set's GetLock, GetLock. The modified-flag locks are innermost.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rds/RDSDataSet.h"
#include "rds/RDSGroupSlots.h"
#include "rds/RDSSpecialMsgLists.h"
#include "zklib/CriticalSection.h"

namespace tinyxml2 {
class XMLElement;
}

class CRDSGroupGenerator;
class CUECP_Decoder;

struct CRDSRefInput {
  double m_level = 0.0;
  double m_phase = 90.0;
};

struct CRDSBurstRecord {
  uint8_t m_spacingMin = 5;
  uint8_t m_onCount = 4;
  uint8_t m_offCount = 4;
  // Run-time state of the group generator.
  uint8_t m_spacingCounter = 255;  // groups since this type was last sent, saturating
  uint8_t m_burstRemaining = 0;
};

class CRDSEncoderConfig {
 public:
  static constexpr uint32_t kRefInputCount = 6;

  // Addresses data sets the way UECP does: 0 the current one, 1..16 that one, 254 every one
  // but the current one, 255 every one; 17..253 nothing.
  class DSNIterator {
   public:
    DSNIterator() = default;
    DSNIterator(CRDSEncoderConfig* config, uint32_t requested);
    // Advances and returns a copy of the advanced iterator.
    DSNIterator Next();
    bool AtEnd() const { return m_position < 0; }
    // The data set of the position (0 = the current one), or null.
    CRDSDataSet* GetDataSet() const;
    // DSN 1..16 of the position (the current one resolved), or -1 at the end.
    int32_t GetDSN() const;
    int32_t GetPosition() const { return m_position; }
    uint32_t GetRequested() const { return m_requested; }

   private:
    bool IsSingle() const { return m_requested <= kDataSetCount; }
    CRDSEncoderConfig* m_config = nullptr;
    uint32_t m_requested = 0;
    int32_t m_position = -1;  // DSN 1..16, 0 = the current data set, -1 = end
  };

  // Addresses programmes within the data sets of a DSNIterator: PSN 0 the first programme,
  // 1..253 that one, 254 every one but the first, 255 every one (walking the programme
  // list, so gaps in the PSNs are passed over).
  class PSNIterator {
   public:
    PSNIterator() = default;
    PSNIterator(CRDSEncoderConfig* config, uint32_t dsn, uint32_t psn);
    PSNIterator Next();
    bool AtEnd() const { return m_position < 0; }
    CRDSProgramme* GetProgramme() const;
    CRDSDataSet* GetDataSet() const { return m_dataSets.GetDataSet(); }
    const DSNIterator& GetDataSets() const { return m_dataSets; }
    // PSN of the position (0 = the first programme), -1 at the end.
    int32_t GetPosition() const { return m_position; }
    // Index of the programme in its data set's list, -1 at the end.
    int32_t GetProgrammeIndex() const { return m_index; }
    uint32_t GetRequested() const { return m_requested; }

   private:
    bool IsWalk() const {
      return m_requested == kAddressAll || m_requested == kAddressAllButCurrent;
    }
    // Positions on the first match in the current data set; false when there is none.
    bool Enter(const CRDSDataSet* dataSet, int startIndex);
    void Settle(bool advanceDataSet);
    CRDSEncoderConfig* m_config = nullptr;
    DSNIterator m_dataSets;
    uint32_t m_requested = 0;
    int32_t m_position = -1;  // PSN 1..253, 0 = the first programme, -1 = end
    int32_t m_index = -1;
  };

  CRDSEncoderConfig(CRDSGroupGenerator* generator, CUECP_Decoder* decoder);
  virtual ~CRDSEncoderConfig();
  CRDSEncoderConfig(const CRDSEncoderConfig&) = delete;
  CRDSEncoderConfig& operator=(const CRDSEncoderConfig&) = delete;

  // The "rdsencoder" element; false only when it is missing. LoadXml takes the
  // data-set-switch lock and then the configuration lock (so never call it holding only the
  // configuration lock); SaveXml takes the configuration lock. Loading calls no change
  // notification (the board calls OnAllChanged).
  virtual bool LoadXml(const tinyxml2::XMLElement* element);
  virtual bool SaveXml(tinyxml2::XMLElement* element);

  // Change notifications, called by every writer of the model after a change. The base
  // only marks the model modified. Callers pass the data set and programme as they address
  // them (the bridge's variant documents its own reading).
  virtual void OnGlobalChanged();
  virtual void OnCurrentProgrammeChanged();
  virtual void OnDataSetChanged(uint32_t dataSet);
  virtual void OnProgrammeChanged(uint32_t dataSet, uint32_t programme);
  virtual void OnAllChanged();

  void SetModified();
  bool TakeModified();
  void SetPortsModified();
  bool TakePortsModified();

  CCriticalSection& GetLock() { return m_lock; }
  CCriticalSection& GetDataSetSwitchLock() { return m_dataSetSwitchLock; }

  // "%d%c": 3B -> 7, 14B -> 29; any letter but 'B' counts as A; kBadGroupType when the text
  // does not begin with a number followed by a letter.
  static uint32_t GroupTypeFromText(const char* text);
  static std::string GroupTypeToText(uint32_t code);

  // RDS level <-> deviation in kHz through TX1Ref_dBu and TXLevel_kHz; NaN while either is
  // unset (NaN) or TXLevel_kHz is 0.
  double LevelToDeviation(double level) const;
  double DeviationToLevel(double deviation) const;

  DSNIterator GetDataSets(uint32_t dsn) { return DSNIterator(this, dsn); }
  PSNIterator GetProgrammes(uint32_t dsn, uint32_t psn) { return PSNIterator(this, dsn, psn); }
  // Data set by number 1..16, or null.
  CRDSDataSet* GetDataSet(uint32_t dsn);
  CRDSDataSet* GetCurrentDataSet() { return GetDataSet(m_currentDataSet); }

  // ODA applications and group-type records.
  CRDSODAApplication* FindApplication(uint16_t aid) const;
  // The application assigned to a group type code, or null.
  CRDSODAApplication* GetGroupRecord(uint8_t code) const;
  // The application of that AID, created (Init) when missing.
  CRDSODAApplication* ObtainApplication(uint16_t aid);
  // Moves an application to a group type: the record that pointed to it is cleared and the
  // new record points to it (code 0, no data group, leaves every record clear). False
  // (nothing changed) for 4A, 10A or a code above 31.
  bool AssignApplicationGroup(CRDSODAApplication* application, uint32_t code);
  // Deletes an application; every record that pointed to it is cleared.
  bool DeleteApplication(uint16_t aid);
  void ClearApplications();
  // The "opendataapplications" element; false only when it is missing.
  bool LoadGroupsXml(const tinyxml2::XMLElement* element);
  bool SaveGroupsXml(tinyxml2::XMLElement* element) const;

  std::array<CRDSDataSet, kDataSetCount> m_dataSets;  // DSN 1..16 in order
  uint32_t m_currentDataSet = 1;
  std::vector<uint16_t> m_siteAddresses;    // 10-bit UECP site addresses
  std::vector<uint8_t> m_encoderAddresses;  // 6-bit UECP encoder addresses
  bool m_enable = false;
  std::array<CRDSRefInput, kRefInputCount> m_refInputs;
  uint32_t m_selectedRefInput = 0;  // 0..5
  bool m_rtcOn = false;
  bool m_rtcZero = false;
  int32_t m_rtcLocalTimeOffset = 0;  // half hours
  long double m_rtcDiffTime = 0;
  long double m_rtcCorr = 0;
  long double m_groupClockOffset = 0;  // seconds; not stored
  std::array<CRDSBurstRecord, kGroupTypeCount> m_burst;
  bool m_saveTD = true;
  bool m_saveODA = true;
  bool m_savePaging = true;
  CRDSSpecialMsgLists m_specialMsgs;
  std::array<CRDS_FreeFormatGroupMsgs, kGroupTypeCount> m_freeFormatGroups;
  std::map<uint16_t, std::unique_ptr<CRDSODAApplication>> m_applications;  // by AID
  std::array<CRDSGroupRecord, kGroupTypeCount> m_groupRecords;
  std::vector<uint8_t> m_relativePriority;  // group type codes
  CRDSGroupGenerator* m_generator;          // not owned
  CUECP_Decoder* m_decoder;                 // not owned
  double m_tx1RefdBu;                       // NaN = unset
  double m_txLevelkHz;                      // NaN = unset

 private:
  CCriticalSection m_lock;
  CCriticalSection m_dataSetSwitchLock;
  CCriticalSection m_modifiedLock;
  CCriticalSection m_portsModifiedLock;
  bool m_modified = false;
  bool m_portsModified = false;
};
