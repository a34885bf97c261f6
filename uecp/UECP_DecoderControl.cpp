// Handlers of the data-set, address and sequence control elements: site and encoder
// addresses, programme lists, EON element switches, the asking port's communication mode,
// the 15B/14B burst settings, the current data set and the group sequences of a data set.
#include <algorithm>
#include <memory>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"
#include "zklib/Log.h"
#include "zklib/String.h"

namespace {

// Element codes (MEC) handled here; each answer function passes its handler's code back as the
// code of the reply element.
constexpr uint8_t kMECSiteAddress = 0x23;
constexpr uint8_t kMECEncoderAddress = 0x27;
constexpr uint8_t kMECMakePSNList = 0x28;
constexpr uint8_t kMECPSNEnableDisable = 0x0B;
constexpr uint8_t kMECEONelementsEnableDisable = 0x3F;
constexpr uint8_t kMECCommunicationMode = 0x2C;
constexpr uint8_t kMECTAControl = 0x2A;
constexpr uint8_t kMECEONTAControl = 0x15;
constexpr uint8_t kMECDataSetSelect = 0x1C;
constexpr uint8_t kMECGroupSequence = 0x16;
constexpr uint8_t kMECExtendedGroupSequence = 0x38;
constexpr uint8_t kMECGroupVariantCodeSequence = 0x29;

// Action bits of the address elements (IEC 62106 UECP, MEC 23 and 27).
constexpr uint8_t kActionRemove = 0;
// Besides meaning "add" in a request, this value is written as the action byte of every element
// AddressAnswer builds, so an answer reads as a series of add commands.
constexpr uint8_t kActionAdd = 1;
// The handlers mask the action to two bits, so 3 is the only other value that can arrive; it falls
// to the default branch of ApplyAddressAction and is refused.
constexpr uint8_t kActionRemoveAll = 2;

// Upper bounds for an add. Zero is also refused, because AddUnique rejects any value below 1.
constexpr uint16_t kMaxSiteAddress = 1023;  // 10 bits
constexpr uint8_t kMaxEncoderAddress = 63;  // 6 bits
// Checked against the MEL byte before any PSN is read. A list of 17 is refused with a
// buffer-overflow acknowledgement.
constexpr uint32_t kMaxPSNListCount = 16;
// A stored burst count of 255 is sent as 15, the 4-bit "continuous" value.
constexpr uint8_t kBurstCountContinuous = 15;
// Traced through the two helpers below: wire nibble 15 is stored as 255, and stored 255 goes back
// out as 15. Stored 7 stays 7 both ways. Any stored value above 15 is sent as 15.
constexpr uint8_t kBurstCountStored = 255;

// Offsets inside an element with DSN and MEL: MEC, DSN, MEL, data.
constexpr uint32_t kMELOffset = 2;
// For an element MEC, DSN, 3, a, b, c: element[2] is 3 and a, b, c are at offsets 3 to 5. The MEL
// byte is also the count of data bytes the handlers read.
constexpr uint32_t kDataOffset = 3;

// Returns false and leaves the list untouched when the value is zero or already present. Otherwise
// it appends at the end, so the list keeps the order in which addresses were added.
template <typename T>
bool AddUnique(std::vector<T>& list, T value) {
  if (value < 1 || std::find(list.begin(), list.end(), value) != list.end()) return false;
  list.push_back(value);
  return true;
}

// std::remove shifts the kept entries forward in their order and returns the new logical end. If
// that end equals list.end(), nothing matched and false is returned. Otherwise erase trims the
// tail, dropping every copy of the value.
template <typename T>
bool RemoveAll(std::vector<T>& list, T value) {
  const auto end = std::remove(list.begin(), list.end(), value);
  if (end == list.end()) return false;
  list.erase(end, list.end());
  return true;
}

// An answer has to fit one frame's message field; a longer one would go out with a wrapped
// length byte or not at all, so it is refused instead.
bool ReplyTooBig(CUECP_PortConn* conn, const char* name) {
  // Sends a not-acceptable acknowledgement naming the item. It returns false so callers can return
  // its result directly.
  conn->Reply(kAckNotAcceptable, StrFormat("%s too big to answer", name).c_str(), -1, false);
  return false;
}

// Short-circuits: it is true when the size fits, and otherwise the refusal is sent and false
// results. Callers pass the size of the whole message field, e.g. 2 + data.size() for MEC, DSN and
// the built bytes.
bool FitsOneField(CUECP_PortConn* conn, size_t bytes, const char* name) {
  return bytes <= CUECP_PortConn::kMaxMessageField || ReplyTooBig(conn, name);
}

// Returns false after the DSN error, so handlers can write "return ReplyNoDataSet(conn)".
bool ReplyNoDataSet(CUECP_PortConn* conn) {
  conn->Reply(kAckDSNError, "DSN not found", -1, false);
  return false;
}

// Zero-based index of the data set the iterator stands on (the current one for DSN 0).
uint32_t DataSetIndex(const CRDSEncoderConfig::DSNIterator& dataSets) {
  // Converts the one-based DSN to the index the change notifications take: DSN 3 gives index 2.
  return static_cast<uint32_t>(dataSets.GetDSN() - 1);
}

// The two address lists of the filter differ only in width, range and texts.
struct AddressList {
  // mec becomes the element code of every answer element. max is the inclusive upper bound for an
  // add. The text fields are used only in replies.
  uint8_t mec;
  uint16_t max;
  const char* notFound;   // remove of an address not in the list
  const char* bad;        // add of an address out of range
  const char* badAction;  // action bits 3
  const char* none;       // request with the list empty
  const char* name;       // in "... too big to answer"
};
// Site addresses are 16-bit values capped at 1023 and answered with two address bytes.
constexpr AddressList kSiteAddressList = {
    kMECSiteAddress,       kMaxSiteAddress,           "Site address not found",
    "Bad site address",    "Bad config for SiteAddress", "No SiteAddress to answer",
    "SiteAddress"};
// Encoder addresses are single bytes capped at 63 and answered with one address byte.
constexpr AddressList kEncoderAddressList = {
    kMECEncoderAddress,    kMaxEncoderAddress,         "Encoder Address not found",
    "Bad Encoder Address", "Encoder Address bad config", "No Encoder Address to answer",
    "Encoder Address"};

// Applies an address element's action to its list; the caller holds the configuration lock.
template <typename T>
void ApplyAddressAction(CUECP_PortConn* conn, std::vector<T>& list, uint8_t action,
                        uint32_t address, const AddressList& texts) {
  // No branch returns a status: a failure only sends a reply, and the caller accepts the element
  // anyway. Adding an address that is already listed changes nothing and sends no reply, because
  // AddUnique's result is not checked.
  switch (action) {
    case kActionRemove:
      // Removes every copy of the address. An address that is not in the list is answered as out
      // of range.
      if (!RemoveAll(list, static_cast<T>(address)))
        conn->Reply(kAckOutOfRange, texts.notFound, -1, false);
      break;
    case kActionAdd:
      // The range is checked on the 32-bit value before it is narrowed to T. An encoder address of
      // 64 is therefore refused as "Bad Encoder Address" instead of being stored.
      if (address >= 1 && address <= texts.max) {
        AddUnique(list, static_cast<T>(address));
      } else {
        conn->Reply(kAckOutOfRange, texts.bad, -1, false);
      }
      break;
    case kActionRemoveAll:
      list.clear();
      break;
    default:
      conn->Reply(kAckNotAcceptable, texts.badAction, -1, false);
      break;
  }
}

// One "add" element per listed address: a site address takes two bytes, an encoder address one.
template <typename T>
std::vector<unsigned char> AddressAnswer(const std::vector<T>& list, const AddressList& texts) {
  // A site list {5, 300} gives MEC, 1, 0x00, 0x05, MEC, 1, 0x01, 0x2C, which is 8 bytes. An
  // encoder list {5} gives MEC, 1, 5.
  std::vector<unsigned char> answer;
  for (const T address : list) {
    answer.insert(answer.end(), {texts.mec, kActionAdd});
    // Only the 16-bit site list writes a high byte. It goes first, before the low byte.
    if constexpr (sizeof(T) > 1) answer.push_back(static_cast<unsigned char>(address >> 8));
    answer.push_back(static_cast<unsigned char>(address & 0xFF));
  }
  return answer;
}

bool CanAnswerAddresses(CUECP_PortConn* conn, const std::vector<unsigned char>& answer,
                        const AddressList& texts) {
  // An empty list would give an empty answer, so it is refused with a reply of its own.
  if (answer.empty()) {
    conn->Reply(kAckNotAcceptable, texts.none, -1, false);
    return false;
  }
  // The check covers the whole concatenated answer: 4 bytes per site address, 3 per encoder
  // address.
  return FitsOneField(conn, answer.size(), texts.name);
}

uint8_t BurstCountToWire(uint8_t stored) {
  // Clamps any stored count above 15 to the 4-bit continuous value, so it fits its nibble in
  // ReadBurst.
  return stored > kBurstCountContinuous ? kBurstCountContinuous : stored;
}

uint8_t BurstCountFromWire(uint8_t nibble) {
  // Only the continuous value is widened to 255; nibbles 0 to 14 are stored as they are.
  return nibble == kBurstCountContinuous ? kBurstCountStored : nibble;
}

}  // namespace

// ---- Address lists ----

bool CUECP_Decoder::AddSiteAddress(uint16_t address) {
  // These direct calls take the configuration lock like the element handlers. Unlike the handlers,
  // they do not call OnAllChanged and they report success through their return value.
  CCritSecLock lock(m_config->GetLock());
  return AddUnique(m_config->m_siteAddresses, address);
}

bool CUECP_Decoder::RemoveSiteAddress(uint16_t address) {
  CCritSecLock lock(m_config->GetLock());
  return RemoveAll(m_config->m_siteAddresses, address);
}

bool CUECP_Decoder::AddEncoderAddress(uint8_t address) {
  CCritSecLock lock(m_config->GetLock());
  return AddUnique(m_config->m_encoderAddresses, address);
}

bool CUECP_Decoder::RemoveEncoderAddress(uint8_t address) {
  CCritSecLock lock(m_config->GetLock());
  return RemoveAll(m_config->m_encoderAddresses, address);
}

// Both address elements report a refusal and are still accepted, so the rest of the frame
// goes on.
bool CUECP_Decoder::OnSiteAddress(CUECP_PortConn* conn, const CUECP_Element& element) {
  {
    // The action is the low two bits of the byte after the MEC. The address comes from the two
    // bytes starting at offset 2.
    CCritSecLock lock(m_config->GetLock());
    ApplyAddressAction(conn, m_config->m_siteAddresses, element[1] & 0x03, element.U16(2),
                       kSiteAddressList);
  }
  // Called after the lock is released, and called even when the action was refused.
  m_config->OnAllChanged();
  return true;
}

bool CUECP_Decoder::AnswerSiteAddress(CUECP_PortConn* conn, const CUECP_Element&,
                                      const UECP_MECInfo*) {
  std::vector<unsigned char> answer;
  {
    // The answer is copied out under the lock. The checks and the send run after the lock is
    // released.
    CCritSecLock lock(m_config->GetLock());
    answer = AddressAnswer(m_config->m_siteAddresses, kSiteAddressList);
  }
  if (!CanAnswerAddresses(conn, answer, kSiteAddressList)) return false;
  // All the elements go out in one buffer, one after another.
  return SendAnswerBuffer(conn, answer.data(), static_cast<uint32_t>(answer.size()));
}

bool CUECP_Decoder::OnEncoderAddress(CUECP_PortConn* conn, const CUECP_Element& element) {
  {
    CCritSecLock lock(m_config->GetLock());
    // The encoder address is the single byte at offset 2.
    ApplyAddressAction(conn, m_config->m_encoderAddresses, element[1] & 0x03, element[2],
                       kEncoderAddressList);
  }
  m_config->OnAllChanged();
  return true;
}

bool CUECP_Decoder::AnswerEncoderAddress(CUECP_PortConn* conn, const CUECP_Element&,
                                         const UECP_MECInfo*) {
  std::vector<unsigned char> answer;
  {
    CCritSecLock lock(m_config->GetLock());
    answer = AddressAnswer(m_config->m_encoderAddresses, kEncoderAddressList);
  }
  if (!CanAnswerAddresses(conn, answer, kEncoderAddressList)) return false;
  return SendAnswerBuffer(conn, answer.data(), static_cast<uint32_t>(answer.size()));
}

// ---- Programme lists ----

bool CUECP_Decoder::OnMakePSNList(CUECP_PortConn* conn, const CUECP_Element& element) {
  // The MEL byte is the number of PSNs that follow.
  const uint32_t count = element[kMELOffset];
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(element);
  // The DSN is checked before the count, so a bad DSN is reported even when the count is also too
  // large.
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  if (count > kMaxPSNListCount) {
    conn->Reply(kAckBufferOverflow, "Make PSN List: too many programs", -1, false);
    return false;
  }
  // PSN 0 would leave a data set whose first programme nobody can address, and a PSN given
  // twice a programme nobody can reach: the whole list is refused before anything changes.
  bool seen[256] = {};
  // seen has 256 entries, so any byte value can index it. Example: PSNs 2, 7, 2 fail at the third
  // byte with "PSN 2 given twice".
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t psn = element[kDataOffset + i];
    if (psn < kFirstPSN || psn > kLastPSN) {
      conn->Reply(kAckPSNError, StrFormat("Make PSN List: bad PSN %u", psn).c_str(), -1, false);
      return false;
    }
    if (seen[psn]) {
      conn->Reply(kAckPSNError, StrFormat("Make PSN List: PSN %u given twice", psn).c_str(), -1,
                  false);
      return false;
    }
    seen[psn] = true;
  }
  // The lock is taken separately for each data set.
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    bool active = false;
    {
      CCritSecLock lock(m_config->GetLock());
      CRDSDataSet* dataSet = dataSets.GetDataSet();
      if (dataSet == nullptr) continue;
      // If a selected data set is the current one, the loop stops there with a refusal. Data sets
      // handled before it keep their new lists.
      active = static_cast<uint32_t>(dataSets.GetDSN()) == m_config->m_currentDataSet;
      if (!active) {
        const uint32_t index = DataSetIndex(dataSets);
        // The old programme objects are destroyed with the list. Each new one is built from its
        // PSN alone, in the order the element gives.
        dataSet->m_programmes.clear();
        for (uint32_t i = 0; i < count; ++i) {
          dataSet->m_programmes.push_back(
              std::make_unique<CRDSProgramme>(element[kDataOffset + i]));
          // Each new position gets its own notification, then the data set gets one at the end.
          m_config->OnProgrammeChanged(index, i);
        }
        m_config->OnDataSetChanged(index);
      }
    }
    // The refusal is sent after the lock is released.
    if (active) {
      conn->Reply(kAckNotAcceptable, "Make PSN List: not allowed on active DSN", -1, false);
      return false;
    }
  }
  return true;
}

bool CUECP_Decoder::AnswerMakePSNList(CUECP_PortConn* conn, const CUECP_Element& request,
                                      const UECP_MECInfo*) {
  // One answer element is sent for each data set the DSN selects.
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(request);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  bool ok = true;
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    std::vector<unsigned char> data;
    {
      CCritSecLock lock(m_config->GetLock());
      const CRDSDataSet* dataSet = dataSets.GetDataSet();
      if (dataSet == nullptr) continue;
      // Placeholder for the MEL byte, filled in once the size is known and checked.
      data.push_back(0);
      for (const auto& programme : dataSet->m_programmes) data.push_back(programme->m_psn);
    }
    // MEC, DSN, MEL and the PSNs.
    if (!FitsOneField(conn, 2 + data.size(), "MakePSNList")) return false;
    // Programmes 1, 5 and 9 give data {3, 1, 5, 9}, with a checked field size of 2 + 4 = 6.
    data[0] = static_cast<unsigned char>(data.size() - 1);
    // The send is evaluated before "&& ok", so every data set is still answered after a failed
    // send. ok turns false once any send fails.
    ok = SendAnswerDSN(conn, kMECMakePSNList, dataSets, data.data(),
                       static_cast<int32_t>(data.size())) &&
         ok;
  }
  return ok;
}

bool CUECP_Decoder::OnPSNEnableDisable(CUECP_PortConn* conn, const CUECP_Element& element) {
  // Each pair is a flag byte and a PSN. An odd MEL leaves its last byte unread: MEL 5 gives 2
  // pairs.
  const uint32_t pairs = element[kMELOffset] / 2;
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(element);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    // The lock is held for the whole data set, including the refusal for the current data set.
    CCritSecLock lock(m_config->GetLock());
    CRDSDataSet* dataSet = dataSets.GetDataSet();
    if (dataSet == nullptr) continue;
    const int dsn = dataSets.GetDSN();
    // Returns at the first current data set. Data sets earlier in the iteration keep their
    // changes.
    if (static_cast<uint32_t>(dsn) == m_config->m_currentDataSet) {
      conn->Reply(kAckNotAcceptable, "PSN Enable/Disable: not allowed on active DSN", -1, false);
      return false;
    }
    const uint32_t index = DataSetIndex(dataSets);
    // The first programme is the main one. It and PSN 0 are refused pair by pair, and the
    // remaining pairs are still applied.
    const CRDSProgramme* main = dataSet->GetFirstProgramme();
    for (uint32_t i = 0; i < pairs; ++i) {
      const uint8_t flags = element[kDataOffset + 2 * i];
      const uint8_t psn = element[kDataOffset + 2 * i + 1];
      if (psn == 0 || (main != nullptr && psn == main->m_psn)) {
        conn->Reply(kAckNotAcceptable, "PSN Enable/Disable: Can not disable main PSN", -1, false);
        continue;
      }
      // PSNs above the range and PSNs that are not found are only logged; the peer gets no reply
      // for them.
      if (psn > kLastPSN) {
        LogError("Bad PSN %d in DSN %d", psn, dsn);
        continue;
      }
      int programmeIndex = -1;
      CRDSProgramme* programme = dataSet->FindProgramme(psn, &programmeIndex);
      if (programme == nullptr) {
        LogError("PSN %d in DSN %d not found", psn, dsn);
        continue;
      }
      // Only bit 0 of the flag byte is used.
      programme->m_enable = (flags & 0x01) != 0;
      m_config->OnProgrammeChanged(index, static_cast<uint32_t>(programmeIndex));
    }
    // The data set is notified even when every pair was skipped.
    m_config->OnDataSetChanged(index);
  }
  return true;
}

bool CUECP_Decoder::AnswerPSNEnableDisable(CUECP_PortConn* conn, const CUECP_Element& request,
                                           const UECP_MECInfo*) {
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(request);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  bool ok = true;
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    std::vector<unsigned char> data;
    {
      CCritSecLock lock(m_config->GetLock());
      const CRDSDataSet* dataSet = dataSets.GetDataSet();
      if (dataSet == nullptr) continue;
      data.push_back(0);
      // The same layout as the request: enabled programme 1 and disabled programme 4 give {4, 1,
      // 1, 0, 4}.
      for (const auto& programme : dataSet->m_programmes) {
        data.push_back(programme->m_enable ? 1 : 0);
        data.push_back(programme->m_psn);
      }
    }
    if (!FitsOneField(conn, 2 + data.size(), "PSNEnableDisable")) return false;
    data[0] = static_cast<unsigned char>(data.size() - 1);
    ok = SendAnswerDSN(conn, kMECPSNEnableDisable, dataSets, data.data(),
                       static_cast<int32_t>(data.size())) &&
         ok;
  }
  return ok;
}

bool CUECP_Decoder::OnEONelementsEnableDisable(CUECP_PortConn* conn, const CUECP_Element& element) {
  // The byte after MEC, DSN and PSN.
  const uint8_t flags = element[3];
  // The length function made the element 5 bytes long exactly when bit 7 is set.
  const uint8_t extended =
      (flags & CRDSProgramme::kEonExtended) != 0 ? element.At(4) : static_cast<uint8_t>(0);
  // The programme iterator selects by DSN and PSN. When nothing matches, ReplyNotFound answers the
  // peer.
  CRDSEncoderConfig::PSNIterator programmes = GetProgrammes(element);
  if (programmes.AtEnd()) return ReplyNotFound(conn, programmes);
  for (; !programmes.AtEnd(); programmes.Next()) {
    CCritSecLock lock(m_config->GetLock());
    CRDSProgramme* programme = programmes.GetProgramme();
    if (programme == nullptr) continue;
    // Every selected programme gets the same flags. Without bit 7 the extended byte is reset to 0,
    // not kept from an earlier element.
    programme->m_eonFlags = flags;
    programme->m_eonExtendedByte = extended;
    // The data-set index comes from the data-set iterator inside the programme iterator.
    m_config->OnProgrammeChanged(DataSetIndex(programmes.GetDataSets()),
                                 static_cast<uint32_t>(programmes.GetProgrammeIndex()));
  }
  return true;
}

bool CUECP_Decoder::AnswerEONelementsEnableDisable(CUECP_PortConn* conn,
                                                   const CUECP_Element& request,
                                                   const UECP_MECInfo*) {
  CRDSEncoderConfig::PSNIterator programmes = GetProgrammes(request);
  if (programmes.AtEnd()) return ReplyNotFound(conn, programmes);
  bool ok = true;
  for (; !programmes.AtEnd(); programmes.Next()) {
    unsigned char data[2] = {};
    int32_t length = 1;
    {
      CCritSecLock lock(m_config->GetLock());
      const CRDSProgramme* programme = programmes.GetProgramme();
      if (programme == nullptr) continue;
      data[0] = programme->m_eonFlags;
      // Mirrors the request: the answer is 2 bytes when bit 7 of the stored flags is set, and 1
      // byte otherwise.
      if ((data[0] & CRDSProgramme::kEonExtended) != 0) {
        data[1] = programme->m_eonExtendedByte;
        length = 2;
      }
    }
    ok = SendAnswerDSNPSN(conn, kMECEONelementsEnableDisable, programmes, data, length) && ok;
  }
  return ok;
}

// ---- Port and burst settings ----

bool CUECP_Decoder::OnCommunicationMode(CUECP_PortConn* conn, const CUECP_Element& element) {
  // The mode byte follows the MEC. Only 0, 1 and 2 are accepted.
  const uint8_t mode = element[1];
  if (mode > 2) {
    conn->Reply(kAckOutOfRange, "Communication Mode: bad mode", -1, false);
    return false;
  }
  {
    CRDSPortConfig* portConfig = conn->GetConfig();
    // The mode belongs to this connection's port configuration, so the port's lock is used and not
    // the encoder configuration lock.
    CCritSecLock portLock(portConfig->GetLock());
    portConfig->SetComMode(mode);
    // The peer starts counting afresh in the new mode.
    conn->ResetSequence();
  }
  // Marked after the port lock is released.
  m_config->SetPortsModified();
  return true;
}

bool CUECP_Decoder::AnswerCommunicationMode(CUECP_PortConn* conn, const CUECP_Element&,
                                            const UECP_MECInfo*) {
  const uint32_t mode = conn->GetConfig()->GetComMode();
  // Any stored mode other than 1 or 2 is answered as 0.
  const unsigned char data = (mode == 1 || mode == 2) ? static_cast<unsigned char>(mode) : 0;
  return SendAnswer(conn, kMECCommunicationMode, &data, 1);
}

namespace {

// Spacing byte, then On_count in the high and Off_count in the low nibble (IEC 62106 UECP,
// MEC 2A and 15).
void StoreBurst(CRDSEncoderConfig* config, uint32_t code, const CUECP_Element& element) {
  // Byte 1 holds the spacing and byte 2 holds the counts. Byte 0xF3 stores On_count 255
  // (continuous) and Off_count 3.
  CCritSecLock lock(config->GetLock());
  // The burst records are indexed by group type code.
  CRDSBurstRecord& burst = config->m_burst[code];
  burst.m_spacingMin = element[1];
  burst.m_onCount = BurstCountFromWire(static_cast<uint8_t>(element[2] >> 4));
  burst.m_offCount = BurstCountFromWire(static_cast<uint8_t>(element[2] & 0x0F));
}

void ReadBurst(CRDSEncoderConfig* config, uint32_t code, unsigned char data[2]) {
  CCritSecLock lock(config->GetLock());
  const CRDSBurstRecord& burst = config->m_burst[code];
  data[0] = burst.m_spacingMin;
  // Reverses StoreBurst: On_count 255 and Off_count 3 give 0xF3 again.
  data[1] = static_cast<unsigned char>(BurstCountToWire(burst.m_onCount) << 4 |
                                       BurstCountToWire(burst.m_offCount));
}

}  // namespace

bool CUECP_Decoder::OnTAControl(CUECP_PortConn*, const CUECP_Element& element) {
  // Fills the 15B slot and marks the configuration modified, without the per-item change calls.
  StoreBurst(m_config, kGroupType15B, element);
  m_config->SetModified();
  return true;
}

bool CUECP_Decoder::AnswerTAControl(CUECP_PortConn* conn, const CUECP_Element&,
                                    const UECP_MECInfo*) {
  unsigned char data[2];
  ReadBurst(m_config, kGroupType15B, data);
  return SendAnswer(conn, kMECTAControl, data, 2);
}

bool CUECP_Decoder::OnEONTAControl(CUECP_PortConn*, const CUECP_Element& element) {
  // The same as the TA control, but for the 14B slot.
  StoreBurst(m_config, kGroupType14B, element);
  m_config->SetModified();
  return true;
}

bool CUECP_Decoder::AnswerEONTAControl(CUECP_PortConn* conn, const CUECP_Element&,
                                       const UECP_MECInfo*) {
  unsigned char data[2];
  ReadBurst(m_config, kGroupType14B, data);
  return SendAnswer(conn, kMECEONTAControl, data, 2);
}

// ---- Current data set ----

bool CUECP_Decoder::OnDataSetSelect(CUECP_PortConn* conn, const CUECP_Element& element) {
  // DSN 0 and any DSN above kDataSetCount are refused here.
  const uint8_t dsn = element[1];
  if (dsn < 1 || dsn > kDataSetCount) {
    conn->Reply(kAckOutOfRange, "DataSet Select", -1, false);
    return false;
  }
  // The group generator walks the current data set under these three locks, in this order.
  CCritSecLock switchLock(m_config->GetDataSetSwitchLock());
  CRDSDataSet* current = m_config->GetCurrentDataSet();
  std::unique_lock<CCriticalSection> dataSetLock;
  // The data-set lock is taken only when there is a current data set. A default unique_lock owns
  // nothing and releases nothing. The three locks are released in reverse order on return.
  if (current != nullptr) dataSetLock = std::unique_lock<CCriticalSection>(current->GetLock());
  CCritSecLock lock(m_config->GetLock());
  // Selecting the data set that is already current returns without a notification or a generator
  // restart.
  if (m_config->m_currentDataSet == dsn) return true;
  m_config->m_currentDataSet = dsn;
  m_config->OnGlobalChanged();
  // The decoder's own generator is preferred over the configuration's. Restart runs with all three
  // locks held.
  CRDSGroupGenerator* generator = m_generator != nullptr ? m_generator : m_config->m_generator;
  if (generator != nullptr) generator->Restart();
  return true;
}

bool CUECP_Decoder::AnswerDataSetSelect(CUECP_PortConn* conn, const CUECP_Element&,
                                        const UECP_MECInfo*) {
  unsigned char data;
  {
    CCritSecLock lock(m_config->GetLock());
    // The current DSN is narrowed to the single byte of the answer.
    data = static_cast<unsigned char>(m_config->m_currentDataSet);
  }
  return SendAnswer(conn, kMECDataSetSelect, &data, 1);
}

// ---- Group sequences ----

bool CUECP_Decoder::OnGroupSequence(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint32_t count = element[kMELOffset];
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(element);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  // A code beyond 15B names no group; the whole sequence is refused before anything changes.
  for (uint32_t i = 0; i < count; ++i) {
    // Codes are checked against kGroupTypeCount, so a sequence 0, 4, 16 is refused at 16 and no
    // data set changes.
    if (element[kDataOffset + i] >= kGroupTypeCount) {
      conn->Reply(kAckOutOfRange, "Group Sequence: bad group number", -1, false);
      return false;
    }
  }
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    CCritSecLock lock(m_config->GetLock());
    CRDSDataSet* dataSet = dataSets.GetDataSet();
    if (dataSet == nullptr) continue;
    // The stored sequence is replaced by the element's count bytes. MEL 0 leaves it empty.
    dataSet->m_groupSequence.assign(element.GetData() + kDataOffset,
                                    element.GetData() + kDataOffset + count);
    m_config->OnDataSetChanged(DataSetIndex(dataSets));
  }
  return true;
}

bool CUECP_Decoder::AnswerGroupSequence(CUECP_PortConn* conn, const CUECP_Element& request,
                                        const UECP_MECInfo*) {
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(request);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  bool ok = true;
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    std::vector<unsigned char> data;
    {
      CCritSecLock lock(m_config->GetLock());
      const CRDSDataSet* dataSet = dataSets.GetDataSet();
      if (dataSet == nullptr) continue;
      data.push_back(0);
      // A stored sequence 0, 4, 2 gives data {3, 0, 4, 2}.
      data.insert(data.end(), dataSet->m_groupSequence.begin(), dataSet->m_groupSequence.end());
    }
    if (!FitsOneField(conn, 2 + data.size(), "GroupSequence")) return false;
    data[0] = static_cast<unsigned char>(data.size() - 1);
    ok = SendAnswerDSN(conn, kMECGroupSequence, dataSets, data.data(),
                       static_cast<int32_t>(data.size())) &&
         ok;
  }
  return ok;
}

// Entries: group type code, length n, n group type codes (IEC 62106 UECP, MEC 38).
bool CUECP_Decoder::OnExtendedGroupSequence(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint32_t mel = element[kMELOffset];
  const unsigned char* data = element.GetData() + kDataOffset;
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(element);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  // The whole element is checked first, so a refused element leaves every sequence as it was.
  for (uint32_t i = 0; i < mel;) {
    // Example: MEL 7 with data {2, 3, 0, 1, 2, 5, 0}. At i = 0: code 2, length 3, 0 + 2 + 3 = 5 ≤
    // 7, and codes 0, 1, 2 pass, so i becomes 5. At i = 5: code 5, length 0, 7 ≤ 7, so i becomes 7
    // and the check ends.
    const char* fault = nullptr;
    if (data[i] >= kGroupTypeCount) {
      fault = "Extended Group Sequence: bad group number";
    } else if (i + 1 >= mel) {
      // The entry's length byte would lie beyond MEL.
      fault = "Extended Group Sequence: mismatch sequence count/sizes";
    } else if (i + 2 + data[i + 1] > mel) {
      // The declared length runs past MEL.
      fault = "Extended Group Sequence: incomplete sequence ?";
    } else {
      // A code beyond 15B in a sequence names no group and could not be stored either.
      for (uint32_t k = i + 2; k < i + 2 + data[i + 1] && fault == nullptr; ++k) {
        if (data[k] >= kGroupTypeCount) fault = "Extended Group Sequence: bad group number";
      }
    }
    if (fault != nullptr) {
      conn->Reply(kAckOutOfRange, fault, -1, false);
      return false;
    }
    // Jumps over the code byte, the length byte and the codes of this entry.
    i += 2 + data[i + 1];
  }
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    CCritSecLock lock(m_config->GetLock());
    CRDSDataSet* dataSet = dataSets.GetDataSet();
    if (dataSet == nullptr) continue;
    // Consecutive entries of one code add alternatives; a new code replaces that code's list.
    int32_t previous = -1;
    for (uint32_t i = 0; i < mel;) {
      const uint8_t code = data[i];
      const uint8_t length = data[i + 1];
      std::vector<CRDSDataSet::GroupList>& alternatives = dataSet->m_alternatives[code];
      // Entries 2{a}, 2{b}, 3{c} leave code 2 with the alternatives {a}, {b} and code 3 with {c}.
      // Entries 2, 3, 2 clear code 2 a second time. Codes the element does not name keep their
      // alternatives.
      if (code != previous) alternatives.clear();
      // A length of 0 adds an empty alternative.
      alternatives.emplace_back(data + i + 2, data + i + 2 + length);
      previous = code;
      i += 2u + length;
    }
    m_config->OnDataSetChanged(DataSetIndex(dataSets));
  }
  return true;
}

bool CUECP_Decoder::AnswerExtendedGroupSequence(CUECP_PortConn* conn, const CUECP_Element& request,
                                                const UECP_MECInfo*) {
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(request);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  bool ok = true;
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    std::vector<unsigned char> data;
    bool fits = true;
    {
      CCritSecLock lock(m_config->GetLock());
      const CRDSDataSet* dataSet = dataSets.GetDataSet();
      if (dataSet == nullptr) continue;
      data.push_back(0);
      // Codes go in ascending order, with each alternative as its own entry. Consecutive entries
      // of one code therefore rebuild the same alternatives when the answer is sent back as a
      // request.
      for (uint32_t code = 0; code < kGroupTypeCount && fits; ++code) {
        for (const CRDSDataSet::GroupList& list : dataSet->m_alternatives[code]) {
          // MEC, DSN, then what is built so far and this entry: a length byte never wraps.
          if (2 + data.size() + 2 + list.size() > CUECP_PortConn::kMaxMessageField) {
            fits = false;
            break;
          }
          data.push_back(static_cast<unsigned char>(code));
          data.push_back(static_cast<unsigned char>(list.size()));
          data.insert(data.end(), list.begin(), list.end());
        }
      }
    }
    // Returns at once, so data sets earlier in the iteration have already been answered.
    if (!fits) return ReplyTooBig(conn, "ExtendedGroupSequence");
    data[0] = static_cast<unsigned char>(data.size() - 1);
    ok = SendAnswerDSN(conn, kMECExtendedGroupSequence, dataSets, data.data(),
                       static_cast<int32_t>(data.size())) &&
         ok;
  }
  return ok;
}

bool CUECP_Decoder::OnGroupVariantCodeSequence(CUECP_PortConn* conn, const CUECP_Element& element) {
  // The MEL counts the group code plus the variant bytes that follow it.
  const uint32_t mel = element[kMELOffset];
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(element);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  const uint8_t code = element[kDataOffset];
  if (code >= kGroupTypeCount) {
    conn->Reply(kAckOutOfRange, "Group Variant Code Sequence: bad group", -1, false);
    return false;
  }
  const unsigned char* variants = element.GetData() + kDataOffset + 1;
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    CCritSecLock lock(m_config->GetLock());
    CRDSDataSet* dataSet = dataSets.GetDataSet();
    if (dataSet == nullptr) continue;
    // Only this code's variant sequence is replaced. It gets the MEL - 1 bytes after the code.
    dataSet->m_variantSequences[code].assign(variants, variants + (mel - 1));
    m_config->OnDataSetChanged(DataSetIndex(dataSets));
  }
  return true;
}

bool CUECP_Decoder::AnswerGroupVariantCodeSequence(CUECP_PortConn* conn,
                                                   const CUECP_Element& request,
                                                   const UECP_MECInfo*) {
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(request);
  if (dataSets.AtEnd()) return ReplyNoDataSet(conn);
  // The requested MEC, the DSN and the group type code.
  if (!CheckRequestLength(conn, request, 3)) return false;
  const uint8_t code = request[2];
  if (code >= kGroupTypeCount) {
    conn->Reply(kAckOutOfRange, "Group Variant Code Sequence: bad group", -1, false);
    return false;
  }
  bool ok = true;
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    std::vector<unsigned char> data;
    {
      CCritSecLock lock(m_config->GetLock());
      const CRDSDataSet* dataSet = dataSets.GetDataSet();
      if (dataSet == nullptr) continue;
      const std::vector<uint8_t>& variants = dataSet->m_variantSequences[code];
      data.push_back(0);
      // The answer field is the MEL, the code and the stored variants. An empty sequence gives {1,
      // code}.
      data.push_back(code);
      data.insert(data.end(), variants.begin(), variants.end());
    }
    if (!FitsOneField(conn, 2 + data.size(), "GroupVariantCodeSequence")) return false;
    data[0] = static_cast<unsigned char>(data.size() - 1);
    ok = SendAnswerDSN(conn, kMECGroupVariantCodeSequence, dataSets, data.data(),
                       static_cast<int32_t>(data.size())) &&
         ok;
  }
  return ok;
}
