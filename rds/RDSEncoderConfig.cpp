/*
 * Holds the encoder-wide settings and the data sets, and turns UECP data set and programme
 * addresses into model objects. Change notifications only set a modified flag, which readers take
 * and clear under their own locks; the ports have a separate flag. DSNIterator walks data set
 * numbers, including the current-set, all and all-but-current values; PSNIterator walks programmes
 * on top of it and looks up the programme again each time it is read. LoadXml holds the
 * data-set-switch lock and then the configuration lock; SaveXml releases the configuration lock
 * between data sets so the group sender is not kept waiting.
 */
#include "rds/RDSEncoderConfig.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <tinyxml2.h>

#include "rds/RDSXmlHelpers.h"
#include "zklib/Log.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"
#include "zklib/XmlUpdate.h"

using tinyxml2::XMLElement;

// Burst records stored in the file: the ODA-capable codes 3B..13B first (the order older
// readers expect), then 14B and 15B, whose bursts the traffic announcement controls.
static constexpr uint8_t kStoredBurstCodes[] = {7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                19, 20, 21, 22, 23, 24, 25, 26, 27, 29, 31};
// The count of stored codes: 21 codes from 7 to 27, plus 29 and 31, giving 23; sizeof gives the
// count because the elements are bytes.
static constexpr uint32_t kStoredBurstCount = sizeof(kStoredBurstCodes);

// ---------------------------------------------------------------------------------------------
// Construction

CRDSEncoderConfig::CRDSEncoderConfig(CRDSGroupGenerator* generator, CUECP_Decoder* decoder)
    : m_generator(generator),
      m_decoder(decoder),
      m_tx1RefdBu(std::numeric_limits<double>::quiet_NaN()),
      m_txLevelkHz(std::numeric_limits<double>::quiet_NaN()) {
  // Data set i+1 sits at index i, replacing the default number 0 that each data set was built
  // with.
  for (uint32_t i = 0; i < kDataSetCount; ++i) m_dataSets[i].m_dsn = i + 1;
  // Kept in 1800ths of GetLocalTimeOffset, truncated toward zero, the same unit that LoadXml
  // bounds to -31..31.
  m_rtcLocalTimeOffset = static_cast<int32_t>(GetLocalTimeOffset() / 1800);
}

CRDSEncoderConfig::~CRDSEncoderConfig() {
  // The applications and the special messages are released before the members are destroyed.
  ClearApplications();
  m_specialMsgs.Clear();
}

// ---------------------------------------------------------------------------------------------
// Change notifications and modified flags

void CRDSEncoderConfig::OnGlobalChanged() { SetModified(); }
void CRDSEncoderConfig::OnCurrentProgrammeChanged() { SetModified(); }
void CRDSEncoderConfig::OnDataSetChanged(uint32_t) { SetModified(); }
void CRDSEncoderConfig::OnProgrammeChanged(uint32_t, uint32_t) { SetModified(); }
void CRDSEncoderConfig::OnAllChanged() { SetModified(); }

void CRDSEncoderConfig::SetModified() {
  CCritSecLock lock(m_modifiedLock);
  m_modified = true;
}

// The flag is read and cleared under one lock, so a SetModified cannot fall between the two steps;
// after one change, two calls return true and then false.
bool CRDSEncoderConfig::TakeModified() {
  CCritSecLock lock(m_modifiedLock);
  bool was = m_modified;
  m_modified = false;
  return was;
}

void CRDSEncoderConfig::SetPortsModified() {
  CCritSecLock lock(m_portsModifiedLock);
  m_portsModified = true;
}

// The same read and clear as TakeModified, but on the ports flag and its own lock, so the two
// flags are taken independently.
bool CRDSEncoderConfig::TakePortsModified() {
  CCritSecLock lock(m_portsModifiedLock);
  bool was = m_portsModified;
  m_portsModified = false;
  return was;
}

// ---------------------------------------------------------------------------------------------
// Conversions

uint32_t CRDSEncoderConfig::GroupTypeFromText(const char* text) {
  if (!text) return kBadGroupType;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  char* end = nullptr;
  errno = 0;
  long long number = std::strtoll(p, &end, 10);
  // Refused when there is no number, when the number overflows, or when nothing follows the
  // digits: "2" alone is bad, "2A" is accepted.
  if (end == p || errno != 0 || !*end) return kBadGroupType;
  // Only group numbers that fit the result can mean anything; larger ones are refused.
  if (number < 0 || number > 0x7FFFFFFE) return kBadGroupType;
  // Example: "2A" gives 4 and " 15B" gives 31; the bound above keeps number*2+1 within 32 bits,
  // with 0xFFFFFFFD as the largest result.
  return static_cast<uint32_t>(number * 2 + (*end == 'B' ? 1 : 0));
}

std::string CRDSEncoderConfig::GroupTypeToText(uint32_t code) {
  // The inverse of GroupTypeFromText: 31 gives "15B" and 4 gives "2A".
  return std::to_string(code / 2) + static_cast<char>('A' + (code & 1));
}

// k = TXLevel_kHz / 75 * 2.192 * 10^(TX1Ref_dBu / 20); 0 or unset reference values give NaN.
static double LevelFactor(double refdBu, double levelkHz) {
  if (!std::isfinite(refdBu) || !std::isfinite(levelkHz) || levelkHz == 0.0)
    return std::numeric_limits<double>::quiet_NaN();
  // Example: 0 dBu and 75 kHz give k = 2.192.
  double k = levelkHz / 75.0 * 2.192 * std::pow(10.0, refdBu / 20.0);
  return (std::isfinite(k) && k != 0.0) ? k : std::numeric_limits<double>::quiet_NaN();
}

double CRDSEncoderConfig::LevelToDeviation(double level) const {
  double k = LevelFactor(m_tx1RefdBu, m_txLevelkHz);
  // With k = 2.192, a level of 2.192 gives 75; an unset reference gives NaN, which passes through
  // to the caller.
  return std::isnan(k) ? k : level / k * 75.0;
}

double CRDSEncoderConfig::DeviationToLevel(double deviation) const {
  double k = LevelFactor(m_tx1RefdBu, m_txLevelkHz);
  // With k = 2.192, a deviation of 37.5 gives a level of 1.096.
  return std::isnan(k) ? k : k * (deviation / 75.0);
}

// ---------------------------------------------------------------------------------------------
// Addressing

CRDSDataSet* CRDSEncoderConfig::GetDataSet(uint32_t dsn) {
  // Only the numbers 1..kDataSetCount resolve; 0 (the current data set) and the walk values give
  // null here.
  return (dsn >= 1 && dsn <= kDataSetCount) ? &m_dataSets[dsn - 1] : nullptr;
}

CRDSEncoderConfig::DSNIterator::DSNIterator(CRDSEncoderConfig* config, uint32_t requested)
    : m_config(config), m_requested(requested) {
  // A number up to kDataSetCount addresses one data set; 0 becomes position 0, which GetDSN turns
  // into the current data set when it is read.
  if (requested <= kDataSetCount) {
    m_position = static_cast<int32_t>(requested);
  } else if (requested == kAddressAll) {
    m_position = 1;
  } else if (requested == kAddressAllButCurrent) {
    m_position = 1;
    // All-but-current starts at 1 unless 1 is the current data set, in which case it starts at 2.
    if (m_config && static_cast<uint32_t>(m_position) == m_config->m_currentDataSet) ++m_position;
  } else {
    // Any other value starts at the end, so the walk visits nothing.
    m_position = -1;
  }
}

CRDSEncoderConfig::DSNIterator CRDSEncoderConfig::DSNIterator::Next() {
  // An iterator that has ended, or one for which IsSingle holds, ends here (-1).
  if (m_position < 0 || IsSingle()) {
    m_position = -1;
    return *this;
  }
  ++m_position;
  // One step over the current data set is enough because only one data set is current: with 5
  // current, 4 moves to 6.
  if (m_requested == kAddressAllButCurrent && m_config &&
      static_cast<uint32_t>(m_position) == m_config->m_currentDataSet)
    ++m_position;
  // Going past the last data set ends the walk.
  if (m_position > static_cast<int32_t>(kDataSetCount)) m_position = -1;
  return *this;
}

int32_t CRDSEncoderConfig::DSNIterator::GetDSN() const {
  if (m_position < 0 || !m_config) return -1;
  // Position 0 follows m_currentDataSet at the time of reading, so a change of data set is seen
  // right away.
  return m_position == 0 ? static_cast<int32_t>(m_config->m_currentDataSet) : m_position;
}

CRDSDataSet* CRDSEncoderConfig::DSNIterator::GetDataSet() const {
  if (m_position < 0 || !m_config) return nullptr;  // the end of the walk
  int32_t dsn = GetDSN();
  // Only position 0 can land here, when the current data set number is out of range.
  if (dsn < 1 || dsn > static_cast<int32_t>(kDataSetCount)) {
    LogError("Bad DSN %d", dsn);
    return nullptr;
  }
  return &m_config->m_dataSets[dsn - 1];
}

CRDSEncoderConfig::PSNIterator::PSNIterator(CRDSEncoderConfig* config, uint32_t dsn, uint32_t psn)
    : m_config(config), m_dataSets(config, dsn), m_requested(psn) {
  // Moves to the first data set that gives a programme, so a new iterator is either on a match or
  // at the end.
  Settle(false);
}

// Finds the first match at or after startIndex in the data set.
bool CRDSEncoderConfig::PSNIterator::Enter(const CRDSDataSet* dataSet, int startIndex) {
  const auto& list = dataSet->m_programmes;
  const int dsn = static_cast<int>(dataSet->m_dsn);
  // PSN 0 means the first programme; position 0 makes GetProgramme look it up again when read.
  if (m_requested == 0) {
    if (!dataSet->GetValidFirstProgramme()) return false;
    m_position = 0;
    m_index = 0;
    return true;
  }
  if (m_requested >= kFirstPSN && m_requested <= kLastPSN) {
    int index = -1;
    // A data set without the PSN fails here; Settle then tries the next data set.
    if (!dataSet->FindProgramme(m_requested, &index)) {
      LogError("PSN %d in DSN %d not found", static_cast<int>(m_requested), dsn);
      return false;
    }
    m_position = static_cast<int32_t>(m_requested);
    m_index = index;
    return true;
  }
  if (IsWalk()) {
    // Every programme in list order; 254 leaves out the first one (the tuned service).
    int first = startIndex;
    // Index 0 is skipped only when the walk starts at the front; a later startIndex is used as
    // given.
    if (m_requested == kAddressAllButCurrent && first < 1) first = 1;
    for (int i = first; i < static_cast<int>(list.size()); ++i) {
      uint8_t psn = list[i]->m_psn;
      // A programme with a PSN out of range is logged and skipped, and the walk goes on with the
      // next one.
      if (psn < kFirstPSN || psn > kLastPSN) {
        LogError("Bad PSN %d in DSN %d", psn, dsn);
        continue;
      }
      m_position = psn;
      m_index = i;
      return true;
    }
    return false;
  }
  // Values that are neither 0, a PSN nor a walk value give no programme in any data set.
  LogError("Bad PSN %d in DSN %d", static_cast<int>(m_requested), dsn);
  return false;
}

void CRDSEncoderConfig::PSNIterator::Settle(bool advanceDataSet) {
  if (advanceDataSet) m_dataSets.Next();
  // Data sets that give no match are skipped: with PSN 7 over all data sets, only the ones that
  // hold PSN 7 are visited.
  while (!m_dataSets.AtEnd()) {
    if (const CRDSDataSet* dataSet = m_dataSets.GetDataSet())
      if (Enter(dataSet, 0)) return;
    m_dataSets.Next();
  }
  m_position = -1;
  m_index = -1;
}

CRDSEncoderConfig::PSNIterator CRDSEncoderConfig::PSNIterator::Next() {
  if (m_position < 0) return *this;
  // A walk goes on in the same data set after the last index; when that data set has no more,
  // Settle moves on to the next one.
  if (IsWalk()) {
    if (const CRDSDataSet* dataSet = m_dataSets.GetDataSet())
      if (Enter(dataSet, m_index + 1)) return *this;
  }
  // A single PSN gives at most one match per data set, so the next match has to be in another data
  // set.
  Settle(true);
  return *this;
}

CRDSProgramme* CRDSEncoderConfig::PSNIterator::GetProgramme() const {
  if (m_position < 0 || !m_config) return nullptr;
  int32_t dsn = m_dataSets.GetDSN();
  if (dsn < 1 || dsn > static_cast<int32_t>(kDataSetCount)) {
    LogError("Bad DSN %d", dsn);
    LogError("Bad DSN");
    return nullptr;
  }
  const CRDSDataSet& dataSet = m_config->m_dataSets[dsn - 1];
  const auto& list = dataSet.m_programmes;
  // The model may have changed since the walk stepped here; resolve again.
  if (m_position == 0) return dataSet.GetValidFirstProgramme();
  if (m_position > static_cast<int32_t>(kLastPSN)) {
    LogError("Bad PSN %d in DSN %d", m_position, dsn);
    return nullptr;
  }
  // The stored index is used while it still holds the same PSN; otherwise the PSN is looked up
  // again, and the first one that matches is returned.
  if (IsWalk() && m_index >= 0 && m_index < static_cast<int32_t>(list.size()) &&
      list[m_index]->m_psn == m_position)
    return list[m_index].get();
  CRDSProgramme* programme = dataSet.FindProgramme(static_cast<uint32_t>(m_position));
  if (!programme) LogError("PSN %d in DSN %d not found", m_position, dsn);
  return programme;
}

// ---------------------------------------------------------------------------------------------
// XML

bool CRDSEncoderConfig::LoadXml(const XMLElement* element) {
  if (!element) return false;
  // Loading may change the current data set, which the generator reads under the switch lock.
  CCritSecLock switchLock(m_dataSetSwitchLock);
  // The switch lock comes first, the same order the generator uses, so this load and the generator
  // cannot each hold the lock the other waits for.
  CCritSecLock lock(m_lock);

  XmlReadBool(element, "Enable", &m_enable);
  XmlReadBool(element, "SaveTD", &m_saveTD);
  XmlReadBool(element, "SaveODA", &m_saveODA);
  XmlReadBool(element, "SavePaging", &m_savePaging);

  // The element name has to match the one SaveXml writes, or the addresses do not come back after
  // a save.
  if (const XMLElement* addresses = element->FirstChildElement("adresses")) {
    // Both address lists are replaced only when the element is present; an address out of range is
    // dropped, not cut to fit.
    m_siteAddresses.clear();
    for (const XMLElement* e = addresses->FirstChildElement("site"); e;
         e = e->NextSiblingElement("site")) {
      uint16_t address = 0;
      // UECP site addresses have 10 bits.
      if (XmlReadRange(e, "Address", &address, 0, 0x3FF)) m_siteAddresses.push_back(address);
    }
    m_encoderAddresses.clear();
    for (const XMLElement* e = addresses->FirstChildElement("encoder"); e;
         e = e->NextSiblingElement("encoder")) {
      uint8_t address = 0;
      // UECP encoder addresses have 6 bits.
      if (XmlReadRange(e, "Address", &address, 0, 0x3F)) m_encoderAddresses.push_back(address);
    }
  }

  if (const XMLElement* dataSets = element->FirstChildElement("datasets")) {
    uint32_t current = 0;
    // A CurrentDataSet outside 1..kDataSetCount leaves the current data set unchanged.
    if (XmlReadRange(dataSets, "CurrentDataSet", &current, 1, kDataSetCount))
      m_currentDataSet = current;
    // Every data set is reset first, so one the file does not list goes back to its defaults
    // instead of keeping its old content.
    for (auto& dataSet : m_dataSets) dataSet.Reset();
    uint32_t n = 0;
    for (const XMLElement* e = dataSets->FirstChildElement("dataset"); e && n < kDataSetCount;
         e = e->NextSiblingElement("dataset"), ++n) {
      uint32_t dsn = 0;
      uint32_t index = n;
      // Placed by DSN when it reads, otherwise by position; a second element with the same DSN is
      // loaded over the first.
      if (XmlReadRange(e, "DSN", &dsn, 1, kDataSetCount)) index = dsn - 1;
      m_dataSets[index].LoadXml(e);
    }
  }

  if (const XMLElement* refs = element->FirstChildElement("refinputs")) {
    int selected = 0;
    // The users index the six inputs with it; other values are ignored.
    if (XmlReadRange(refs, "SelectRefInput", &selected, 1, kRefInputCount))
      m_selectedRefInput = static_cast<uint32_t>(selected - 1);
    XmlReadDouble(refs, "TX1Ref_dBu", &m_tx1RefdBu);
    XmlReadDouble(refs, "TXLevel_kHz", &m_txLevelkHz);
    uint32_t n = 0;
    for (const XMLElement* e = refs->FirstChildElement("refinput"); e && n < kRefInputCount;
         e = e->NextSiblingElement("refinput"), ++n) {
      int index = 0;
      uint32_t slot = n;
      // Index places the record, as DSN does for data sets; without it the position is used.
      if (XmlReadRange(e, "Index", &index, 1, kRefInputCount))
        slot = static_cast<uint32_t>(index - 1);
      XmlReadDouble(e, "Level", &m_refInputs[slot].m_level);
      XmlReadDouble(e, "Phase", &m_refInputs[slot].m_phase);
    }
  }

  if (const XMLElement* rtc = element->FirstChildElement("realtimeclock")) {
    XmlReadBool(rtc, "RTCOn", &m_rtcOn);
    XmlReadBool(rtc, "RTCZero", &m_rtcZero);
    // Half hours, carried with a sign and five bits.
    XmlReadRange(rtc, "RTCLocalTimeOffset", &m_rtcLocalTimeOffset, -31, 31);
    double value = 0;
    // Read into a double first; the fields are stored as another type, and SaveXml converts them
    // back to double.
    if (XmlReadDouble(rtc, "RTCDiffTime", &value)) m_rtcDiffTime = value;
    if (XmlReadDouble(rtc, "RTCCorr", &value)) m_rtcCorr = value;
  }

  if (const XMLElement* bursts = element->FirstChildElement("burstmodes")) {
    uint32_t n = 0;
    for (const XMLElement* e = bursts->FirstChildElement("burst"); e && n < kStoredBurstCount;
         e = e->NextSiblingElement("burst"), ++n) {
      uint32_t code = RdsReadGroup(e);
      // A Group that does not read falls back to the stored code at this position, so a file
      // written in the stored order still loads.
      if (code >= kGroupTypeCount) code = kStoredBurstCodes[n];
      // A record the save does not write would not survive it: only the stored codes load.
      bool stored = false;
      // Example: 2A (code 4) is skipped and 14B (code 29) is loaded.
      for (uint8_t c : kStoredBurstCodes) stored |= c == code;
      if (!stored) continue;
      CRDSBurstRecord& record = m_burst[code];
      XmlReadRange(e, "Spacing_min", &record.m_spacingMin);
      XmlReadRange(e, "On_count", &record.m_onCount);
      XmlReadRange(e, "Off_count", &record.m_offCount);
    }
  }

  // The flags read at the top of this method decide whether these sections load, so the file's own
  // SaveTD and SaveODA apply.
  if (m_saveTD) m_specialMsgs.LoadXml(element->FirstChildElement("transparentdata"));
  if (m_saveODA) LoadGroupsXml(element->FirstChildElement("opendataapplications"));
  // Radio paging has no settings; the element is only looked up.
  if (m_savePaging) (void)element->FirstChildElement("radiopaging");
  return true;
}

bool CRDSEncoderConfig::SaveXml(XMLElement* element) {
  if (!element) return false;
  // The group sender takes this lock for every group: a whole model written in one hold of it
  // would leave the board without groups for as long. The lock is let go between the data
  // sets, long enough for a waiting sender to take it (a lock given back and taken again at
  // once stays with its holder), so the sender waits for one data set's writing at most. A
  // change made meanwhile marks the model modified again and is in the next save.
  std::unique_lock<CCriticalSection> lock(m_lock);

  XmlSetAttrBool(element, "Enable", m_enable);
  XmlSetAttrBool(element, "SaveTD", m_saveTD);
  XmlSetAttrBool(element, "SaveODA", m_saveODA);
  XmlSetAttrBool(element, "SavePaging", m_savePaging);

  XMLElement* addresses = XmlObtainChild(element, "adresses");
  CXmlChildCursor sites(addresses, "site");
  for (uint16_t address : m_siteAddresses) sites.Next()->SetAttribute("Address", address);
  sites.Finish();
  CXmlChildCursor encoders(addresses, "encoder");
  for (uint8_t address : m_encoderAddresses) encoders.Next()->SetAttribute("Address", address);
  encoders.Finish();

  XMLElement* dataSets = XmlObtainChild(element, "datasets");
  dataSets->SetAttribute("CurrentDataSet", m_currentDataSet);
  CXmlChildCursor dataSetCursor(dataSets, "dataset");
  // Every data set is written with its DSN, whatever it holds, so the DSN-based load restores each
  // one in place.
  for (uint32_t i = 0; i < kDataSetCount; ++i) {
    XMLElement* e = dataSetCursor.Next();
    e->SetAttribute("DSN", i + 1);
    m_dataSets[i].SaveXml(e);
    // The sleep is what lets a waiting sender take the lock; without it the unlock would be taken
    // back at once.
    lock.unlock();
    CThread::Sleep(1);
    lock.lock();
  }

  XMLElement* refs = XmlObtainChild(element, "refinputs");
  // Written back in the file's 1-based form.
  refs->SetAttribute("SelectRefInput", m_selectedRefInput + 1);
  XmlSetAttrDouble(refs, "TX1Ref_dBu", m_tx1RefdBu);
  XmlSetAttrDouble(refs, "TXLevel_kHz", m_txLevelkHz);
  CXmlChildCursor refCursor(refs, "refinput");
  for (uint32_t i = 0; i < kRefInputCount; ++i) {
    XMLElement* e = refCursor.Next();
    e->SetAttribute("Index", i + 1);
    XmlSetAttrDouble(e, "Level", m_refInputs[i].m_level);
    XmlSetAttrDouble(e, "Phase", m_refInputs[i].m_phase);
  }
  refCursor.Finish();

  XMLElement* rtc = XmlObtainChild(element, "realtimeclock");
  XmlSetAttrBool(rtc, "RTCOn", m_rtcOn);
  XmlSetAttrBool(rtc, "RTCZero", m_rtcZero);
  rtc->SetAttribute("RTCLocalTimeOffset", m_rtcLocalTimeOffset);
  XmlSetAttrDouble(rtc, "RTCDiffTime", static_cast<double>(m_rtcDiffTime));
  XmlSetAttrDouble(rtc, "RTCCorr", static_cast<double>(m_rtcCorr));

  CXmlChildCursor bursts(XmlObtainChild(element, "burstmodes"), "burst");
  // All 23 stored records are written with their Group text, e.g. 29 as "14B", in the order that
  // LoadXml's positional fallback expects.
  for (uint8_t code : kStoredBurstCodes) {
    XMLElement* e = bursts.Next();
    e->SetAttribute("Group", GroupTypeToText(code).c_str());
    e->SetAttribute("Spacing_min", m_burst[code].m_spacingMin);
    e->SetAttribute("On_count", m_burst[code].m_onCount);
    e->SetAttribute("Off_count", m_burst[code].m_offCount);
  }

  // With a flag clear, the section is not touched, so an element already in the document stays as
  // it was.
  if (m_saveTD) m_specialMsgs.SaveXml(XmlObtainChild(element, "transparentdata"));
  if (m_saveODA) SaveGroupsXml(XmlObtainChild(element, "opendataapplications"));
  if (m_savePaging) XmlObtainChild(element, "radiopaging");
  return true;
}
