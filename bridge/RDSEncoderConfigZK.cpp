/*
 * Keeps an RDS encoder model and a board's shared memory image in step, both ways. Two buffers of
 * the same layout are used: m_image, which the board and the control server see, and m_copy, which
 * holds the last contents the model and the image agreed on. Model change notifications only mark
 * parts as pending in m_pendingImage. WriteWhenFree writes them to image and copy alike, but only
 * when the block pass opens at once; otherwise FlushImage or ReadServerChanges writes them later.
 * ReadServerChanges compares image with copy field by field: an accepted server change goes into
 * the model and the copy, and a refused one is set back in the image from the copy. The model lock
 * GetLock() guards all of this, and readers take the block pass before it.
 */
#include "bridge/RDSEncoderConfigZK.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "bridge/BlockPass.h"
#include "bridge/RDS_BoardBridge.h"
#include "rds/RDSGroupGenerator.h"
#include "zklib/Log.h"
#include "zklib/SharedMemoryBuffer.h"

namespace {

// Indices into m_variantSequences for the two variant lists the data-set record carries.
constexpr uint8_t kGroupType1A = 2;
constexpr uint8_t kGroupType14A = 28;
// The four-bit DSN field of the header word writes this DSN as 0 (m_currentDataSet & 15), so a 0
// read from the image maps back to it.
constexpr uint32_t kLastDSN = kDataSetCount;
// Largest values the UECP elements that set these fields accept.
constexpr int32_t kMaxTNGD = 7;
constexpr uint16_t kMaxSlowLabelingCode = 0x0FFF;
constexpr uint8_t kMaxPTY = 31;
// The six-bit field in the header word spans -32..31 half hours, so only -32 falls outside this
// limit and is refused.
constexpr int32_t kMaxRtcOffset = 31;

// Little-endian reads and writes, whatever the host order; for example, bytes 0x34, 0x12 read as
// 0x1234, and PutU16 writes them back in the same order.
uint16_t GetU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
void PutU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
// Same as GetU16 over four bytes: bytes 0x78, 0x56, 0x34, 0x12 read as 0x12345678.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

using Cfg = CRDSEncoderConfigZK;

// Record d starts at kDataSetOffset + d * kDataSetBytes; there is no bounds check, so every caller
// keeps d below kDataSetCount (d is 0-based, DSN - 1).
uint8_t* DataSetRecord(uint8_t* image, uint32_t dataSet) {
  return image + Cfg::kDataSetOffset + dataSet * Cfg::kDataSetBytes;
}
// Programme records follow one another from kDsProgrammes inside their data-set record,
// kProgrammeBytes each.
uint8_t* ProgrammeRecord(uint8_t* dataSetRecord, uint32_t programme) {
  return dataSetRecord + Cfg::kDsProgrammes + programme * Cfg::kProgrammeBytes;
}

// A group list as the image holds it: at most `bytes` codes, then 255.
void WriteGroupList(uint8_t* field, uint32_t bytes, const std::vector<uint8_t>& list) {
  // Filling with the end mark first terminates a shorter list, and extra codes are cut off. For
  // example, bytes 4 and list {1,2} give 1,2,255,255. A list of exactly `bytes` codes has no end
  // mark.
  std::memset(field, Cfg::kNoGroup, bytes);
  const size_t count = std::min<size_t>(list.size(), bytes);
  if (count > 0) std::memcpy(field, list.data(), count);
}

// The codes of an image list, up to the first 255.
std::vector<uint8_t> ReadGroupList(const uint8_t* field, uint32_t bytes) {
  std::vector<uint8_t> list;
  // Stops at the first end mark or at `bytes`, so any code after a 255 is ignored.
  for (uint32_t i = 0; i < bytes && field[i] != Cfg::kNoGroup; ++i) list.push_back(field[i]);
  return list;
}

// An empty list passes; an end mark can never reach this check, because ReadGroupList stops before
// it.
bool AllGroupCodes(const std::vector<uint8_t>& list) {
  return std::all_of(list.begin(), list.end(), [](uint8_t c) { return c < kGroupTypeCount; });
}

// Fixed-width text of the image: the model's text, zero-filled.
void WriteText(uint8_t* field, uint32_t bytes, const char* text) {
  // A text of `bytes` characters or more fills the field with no terminator; a shorter one is
  // padded with zeros.
  std::memset(field, 0, bytes);
  const size_t length = strnlen(text, bytes);
  std::memcpy(field, text, length);
}

// Differs, Take and SetBack all address the same offset in image and copy. Take accepts the
// image's bytes into the copy; SetBack undoes a refused server change in the image.
bool Differs(const uint8_t* image, const uint8_t* copy, uint32_t offset, uint32_t bytes) {
  return std::memcmp(image + offset, copy + offset, bytes) != 0;
}
void Take(const uint8_t* image, uint8_t* copy, uint32_t offset, uint32_t bytes) {
  std::memcpy(copy + offset, image + offset, bytes);
}
void SetBack(uint8_t* image, const uint8_t* copy, uint32_t offset, uint32_t bytes) {
  std::memcpy(image + offset, copy + offset, bytes);
}

// The programme record's first word: PSN, flags, EON flags and EON extended byte.
uint32_t ProgrammeWord(const CRDSProgramme& p, uint32_t old) {
  // Bit layout: 0-7 PSN, 8 enable, 9-12 DI, 13 TP, 14 MS, 15-22 EON flags, 23-30 EON extended
  // byte. Bit 31 comes from the record's old word, and the reader never takes it into the model
  // either.
  uint32_t word = p.m_psn;
  if (p.m_enable) word |= 1u << 8;
  word |= static_cast<uint32_t>(p.GetDI()) << 9;
  if (p.GetTP()) word |= 1u << 13;
  if (p.GetMS()) word |= 1u << 14;
  word |= static_cast<uint32_t>(p.m_eonFlags) << 15;
  word |= static_cast<uint32_t>(p.m_eonExtendedByte) << 23;
  return word | (old & 0x80000000u);
}

}  // namespace

CRDSEncoderConfigZK::CRDSEncoderConfigZK(CRDS_BoardOwner* owner, CRDSGroupGenerator* generator,
                                         CUECP_Decoder* decoder, uint8_t* image, uint8_t* copy)
    : CRDSEncoderConfig(generator, decoder), m_owner(owner), m_image(image), m_copy(copy) {
  // The board's clock offset is added to the value the base class set up.
  m_groupClockOffset += kBoardClockOffset;
}

void CRDSEncoderConfigZK::SetImage(uint8_t* image, uint8_t* copy, CSharedMemoryBuffer* block) {
  // Holds the model lock, so no writer runs halfway through the swap.
  CCritSecLock lock(GetLock());
  m_image = image;
  // With no image, copy and block are dropped too, so no writer keeps pointers into the old
  // buffers. Pending parts are discarded, since they were meant for the previous image.
  m_copy = image != nullptr ? copy : nullptr;
  m_block = image != nullptr ? block : nullptr;
  m_pendingImage = SPendingImage();
  m_imagePending.store(false);
}

CSharedMemoryBuffer* CRDSEncoderConfigZK::Block() {
  // Read under the model lock because SetImage may replace the block at any time.
  CCritSecLock lock(GetLock());
  return m_block;
}

std::string CRDSEncoderConfigZK::OwnerName() const {
  // The name only labels log lines; "Dummy" stands in when there is no owner.
  return m_owner != nullptr ? m_owner->GetName() : std::string("Dummy");
}

bool CRDSEncoderConfigZK::Verbose() const { return g_LogVerbosity > 1; }

// ---- Board file --------------------------------------------------------------------------------

bool CRDSEncoderConfigZK::LoadXml(const tinyxml2::XMLElement* element) {
  // A null element goes to the base class unchanged.
  if (element == nullptr) return CRDSEncoderConfig::LoadXml(element);
  // The board has no fixed-port setting: the file's port is always taken.
  int64_t port = 0;
  // An absent attribute keeps the current port without a warning. A value that does not parse, or
  // lies outside 1..65535, also keeps it, but with a warning; for example, "70000" leaves the old
  // port.
  if (element->Attribute("CoravelPort") != nullptr) {
    if (element->QueryInt64Attribute("CoravelPort", &port) == tinyxml2::XML_SUCCESS && port >= 1 &&
        port <= 0xFFFF)
      m_coravelPort.store(static_cast<uint32_t>(port));
    else
      LogWarning("%s: CoravelPort \"%s\" is not a port number, %u kept", OwnerName().c_str(),
                 element->Attribute("CoravelPort"), m_coravelPort.load());
  }
  return CRDSEncoderConfig::LoadXml(element);
}

bool CRDSEncoderConfigZK::SaveXml(tinyxml2::XMLElement* element) {
  if (element == nullptr) return CRDSEncoderConfig::SaveXml(element);
  // Written before the base class saves its own attributes into the same element.
  element->SetAttribute("CoravelPort", m_coravelPort.load());
  return CRDSEncoderConfig::SaveXml(element);
}

// ---- Change notifications ----------------------------------------------------------------------

void CRDSEncoderConfigZK::OnGlobalChanged() {
  // The model counts as modified even when there is no image; with none, nothing is pended, and
  // the change reaches no image from here.
  SetModified();
  CCritSecLock lock(GetLock());
  if (m_image == nullptr) return;
  PendHeader();
}

void CRDSEncoderConfigZK::OnCurrentProgrammeChanged() {
  SetModified();
  CCritSecLock lock(GetLock());
  if (m_image == nullptr) return;
  // The current programme is programme 0 of the current data set; m_currentDataSet is a 1-based
  // DSN, hence the - 1.
  PendProgramme(m_currentDataSet - 1, 0);
}

void CRDSEncoderConfigZK::OnDataSetChanged(uint32_t dataSet) {
  SetModified();
  CCritSecLock lock(GetLock());
  if (m_image == nullptr || dataSet >= kDataSetCount) return;
  // Only the data-set record is pended here, not its programme records.
  PendDataSet(dataSet, false);
}

void CRDSEncoderConfigZK::OnProgrammeChanged(uint32_t dataSet, uint32_t programme) {
  SetModified();
  CCritSecLock lock(GetLock());
  if (m_image == nullptr) {
    // exchange(true) limits this warning to one per object, and only when verbose logging is on.
    if (Verbose() && !m_warnedNoMemory.exchange(true))
      LogWarning("CRDSEncoderConfigZK::OnProgrammeChanged has no memory");
    return;
  }
  if (dataSet >= kDataSetCount) return;
  PendProgramme(dataSet, programme);
}

void CRDSEncoderConfigZK::OnAllChanged() {
  SetModified();
  CCritSecLock lock(GetLock());
  if (m_image == nullptr) return;
  // Only the address tables are pended here.
  PendAddresses();
}

// ---- Pending parts of the image ----------------------------------------------------------------

void CRDSEncoderConfigZK::PendHeader() {
  // Pending flags add up across calls until WritePending clears them all at once.
  m_pendingImage.header = true;
  WriteWhenFree();
}

void CRDSEncoderConfigZK::PendAddresses() {
  m_pendingImage.addresses = true;
  WriteWhenFree();
}

void CRDSEncoderConfigZK::PendDataSet(uint32_t dataSet, bool withProgrammes) {
  // One bit per data set. With programmes, the low kMaxProgrammes bits are set: for six programmes
  // that would be 0x3F. This needs kMaxProgrammes below 32.
  m_pendingImage.dataSets |= 1u << dataSet;
  if (withProgrammes) m_pendingImage.programmes[dataSet] |= (1u << kMaxProgrammes) - 1;
  WriteWhenFree();
}

void CRDSEncoderConfigZK::PendProgramme(uint32_t dataSet, uint32_t programme) {
  // A programme with no model object is not pended; WritePending would skip it anyway.
  if (!HasProgrammeRecord(dataSet, programme)) return;
  m_pendingImage.programmes[dataSet] |= 1u << programme;
  WriteWhenFree();
}

bool CRDSEncoderConfigZK::HasProgrammeRecord(uint32_t dataSet, uint32_t programme) {
  // Tells whether a programme record can be written: the index is within the model's list and
  // within the image's records, and the object exists.
  const CRDSDataSet& ds = m_dataSets[dataSet];
  if (programme < ds.m_programmes.size() && programme < kMaxProgrammes &&
      ds.m_programmes[programme] != nullptr)
    return true;
  if (Verbose() && !m_warnedNoProgramme.exchange(true))
    LogWarning("CRDSEncoderConfigZK::UpdateMemoryProgramme has no dsn %d psn %d",
               static_cast<int>(dataSet), static_cast<int>(programme));
  return false;
}

void CRDSEncoderConfigZK::WriteWhenFree() {
  // The flag is set before the attempt: if the pass does not open, the pending parts wait for
  // FlushImage, ReadServerChanges or the holder of the block.
  m_imagePending.store(true);
  // Never a wait here: the caller may hold locks the sender and the ports need.
  const CBlockPass pass(m_block);
  if (pass.IsOpen()) WritePending();
}

void CRDSEncoderConfigZK::WritePending() {
  // Returns at once when nothing is pending. Image and copy get identical bytes, so the reader
  // finds no difference and does not take the model's own writes as changes by the server.
  if (!m_imagePending.load()) return;
  // With no image, the pending parts are simply cleared below.
  if (m_image != nullptr) {
    SPendingImage& pending = m_pendingImage;
    if (pending.header) {
      WriteHeaderWord(m_image);
      WriteHeaderWord(m_copy);
    }
    if (pending.addresses) {
      WriteAddressTables(m_image);
      WriteAddressTables(m_copy);
    }
    for (uint32_t d = 0; d < kDataSetCount; ++d) {
      if (pending.dataSets & (1u << d)) {
        WriteDataSetRecord(DataSetRecord(m_image, d), d, false);
        WriteDataSetRecord(DataSetRecord(m_copy, d), d, false);
      }
      const CRDSDataSet& ds = m_dataSets[d];
      // A programme is written only when its pending bit is set and it exists in the model, up to
      // the image's kMaxProgrammes records.
      for (uint32_t p = 0; p < kMaxProgrammes && p < ds.m_programmes.size(); ++p) {
        if ((pending.programmes[d] & (1u << p)) == 0 || ds.m_programmes[p] == nullptr) continue;
        WriteProgrammeRecord(DataSetRecord(m_image, d), d, p);
        WriteProgrammeRecord(DataSetRecord(m_copy, d), d, p);
      }
    }
  }
  // Cleared only after both buffers are written; callers hold the model lock, so no notification
  // can slip in between.
  m_pendingImage = SPendingImage();
  m_imagePending.store(false);
}

void CRDSEncoderConfigZK::FlushImage() {
  // Loops because another thread may pend new parts between one pass and the next. It gives up as
  // soon as the block is busy.
  while (m_imagePending.load()) {
    CCritSecLock lock(GetLock());
    const CBlockPass pass(m_block);
    if (!pass.IsOpen()) return;  // the holder, or the board's next pass, writes it
    WritePending();
  }
}

// ---- Writers -----------------------------------------------------------------------------------

void CRDSEncoderConfigZK::WriteHeaderWord(uint8_t* image) {
  // Bit 3 is RTC on, bits 4-9 the offset in half hours in two's complement, and bits 10-13 the
  // DSN; kHeaderWordKept keeps the rest from the old word. For example, offset -2 gives (-2 & 63)
  // = 62 in bits 4-9.
  const uint16_t old = GetU16(image + kHeaderWordOffset);
  // DSN 16 has no room in four bits: it is written as 0, and 0 is read back as 16.
  const uint32_t word = ((static_cast<uint32_t>(m_rtcLocalTimeOffset) & 63u) << 4) |
                        (m_rtcOn ? 1u << 3 : 0u) | ((m_currentDataSet & 15u) << 10) |
                        (old & kHeaderWordKept);
  PutU16(image + kHeaderWordOffset, static_cast<uint16_t>(word));
}

void CRDSEncoderConfigZK::WriteAddressTables(uint8_t* image) {
  // Entries past the end of a vector are written as 0, and entries beyond kAddressEntries are not
  // written.
  for (uint32_t i = 0; i < kAddressEntries; ++i) {
    PutU32(image + kSiteTableOffset + 4 * i, i < m_siteAddresses.size() ? m_siteAddresses[i] : 0);
    PutU32(image + kEncoderTableOffset + 4 * i,
           i < m_encoderAddresses.size() ? m_encoderAddresses[i] : 0);
  }
}

void CRDSEncoderConfigZK::WriteDataSetRecord(uint8_t* record, uint32_t dataSet,
                                             bool withProgrammes) {
  const CRDSDataSet& ds = m_dataSets[dataSet];
  // The image holds the 1-based DSN, so data set 0 is written as DSN 1.
  record[kDsDSN] = static_cast<uint8_t>(dataSet + 1);
  record[kDsTNGD] = static_cast<uint8_t>(ds.m_tngd);
  // Never more programmes than the image has records for.
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(ds.m_programmes.size(), kMaxProgrammes));
  record[kDsProgrCount] = static_cast<uint8_t>(count);
  // Eight slow labeling codes of two bytes each, little-endian.
  for (uint32_t v = 0; v < 8; ++v) PutU16(record + kDsSlowLabeling + 2 * v, ds.m_slowLabelingCodes[v]);
  WriteGroupList(record + kDsSequence, kSequenceBytes, ds.m_groupSequence);
  for (uint32_t set = 0; set < kAlternativeSets; ++set) {
    for (uint32_t alt = 0; alt < kAlternativesPerSet; ++alt) {
      // Alternatives are laid out set by set: field (set * kAlternativesPerSet + alt).
      // Alternatives the model lacks are filled with end marks, and so they read back as empty
      // lists.
      uint8_t* field = record + kDsAlternatives + (set * kAlternativesPerSet + alt) * kAlternativeBytes;
      if (alt < ds.m_alternatives[set].size())
        WriteGroupList(field, kAlternativeBytes, ds.m_alternatives[set][alt]);
      else
        std::memset(field, kNoGroup, kAlternativeBytes);
    }
  }
  WriteGroupList(record + kDsVariant1A, kSequenceBytes, ds.m_variantSequences[kGroupType1A]);
  WriteGroupList(record + kDsVariant14A, kSequenceBytes, ds.m_variantSequences[kGroupType14A]);
  WriteGroupList(record + kDsOda3A, kSequenceBytes, ds.m_oda3aSequence);
  // With programmes, only the first `count` records are written, the same count stored in
  // kDsProgrCount.
  if (withProgrammes)
    for (uint32_t p = 0; p < count; ++p) WriteProgrammeRecord(record, dataSet, p);
}

void CRDSEncoderConfigZK::WriteProgrammeRecord(uint8_t* dataSetRecord, uint32_t dataSet,
                                               uint32_t programme) {
  // A null record only warns; no programme is written.
  if (dataSetRecord == nullptr) {
    LogWarning("CRDSEncoderConfigZK::UpdateMemoryProgramme has no memory");
    return;
  }
  const CRDSDataSet& ds = m_dataSets[dataSet];
  // Skipped like in HasProgrammeRecord, with the same one-time warning.
  if (programme >= ds.m_programmes.size() || programme >= kMaxProgrammes ||
      ds.m_programmes[programme] == nullptr) {
    if (Verbose() && !m_warnedNoProgramme.exchange(true))
      LogWarning("CRDSEncoderConfigZK::UpdateMemoryProgramme has no dsn %d psn %d",
                 static_cast<int>(dataSet), static_cast<int>(programme));
    return;
  }
  const CRDSProgramme& p = *ds.m_programmes[programme];
  uint8_t* r = ProgrammeRecord(dataSetRecord, programme);
  // The old word is read so that its bit 31 survives.
  PutU32(r + kPgWord, ProgrammeWord(p, GetU32(r + kPgWord)));
  PutU16(r + kPgPI, p.m_pi);
  PutU16(r + kPgPIN, p.m_pin);
  PutU16(r + kPgLinkage, p.m_linkageInfo);
  r[kPgPTY] = p.m_pty;
  WriteText(r + kPgPS, CRDSProgramme::kPSLength, p.m_ps);
  WriteText(r + kPgPTYN, CRDSProgramme::kPSLength, p.m_ptyn);
  uint8_t* af = r + kPgAF;
  std::memset(af, 0, kAFBytes);
  // Programme 0 copies its AF bytes as they are. Other programmes hold triples in m_eonAf and the
  // image keeps only the last two bytes of each. For example, the triple {x, 0x10, 0x20} writes
  // 0x10, 0x20. The loop stops at the first triple whose first byte is 0.
  if (programme == 0) {
    std::memcpy(af, p.m_af, kAFBytes);
  } else {
    for (uint32_t k = 0; k < kEonAFPairs; ++k) {
      const uint8_t* entry = p.m_eonAf + 3 * k;
      if (3 * k + 2 >= sizeof p.m_eonAf || entry[0] == 0) break;
      af[2 * k] = entry[1];
      af[2 * k + 1] = entry[2];
    }
  }
  for (uint32_t i = 0; i < kRadiotextSlots; ++i) {
    uint8_t* slot = r + kPgRadiotext + i * kRadiotextSlotBytes;
    // The top three bits of the first byte are kept. Bit 0 takes the toggle and the bits above it
    // the repeat count; slots without a message are left with empty text.
    slot[0] &= 0xE0;
    std::memset(slot + kRadiotextTextOffset, 0, kRadiotextTextBytes);
    if (i < p.m_radiotext.size() && p.m_radiotext[i] != nullptr) {
      const CRDS_RTMessage& message = *p.m_radiotext[i];
      slot[0] = static_cast<uint8_t>(slot[0] | (message.GetToggleAB() ? 1 : 0) |
                                     (message.GetRepeat() << 1));
      WriteText(slot + kRadiotextTextOffset, kRadiotextTextBytes, message.GetText());
    }
  }
}

void CRDSEncoderConfigZK::UpdateMemory() {
  CCritSecLock lock(GetLock());
  if (m_image == nullptr) return;
  // Pends the header, every data set and every programme bit; the address tables are not included.
  // It is written only if the pass opens at once.
  m_pendingImage.header = true;
  for (uint32_t d = 0; d < kDataSetCount; ++d) {
    m_pendingImage.dataSets |= 1u << d;
    m_pendingImage.programmes[d] = (1u << kMaxProgrammes) - 1;
  }
  WriteWhenFree();
}

void CRDSEncoderConfigZK::UpdateMemory(uint8_t* image) {
  // Writes straight into the given buffer, without block pass, copy or pending state; the header
  // and every data set are written with their programmes.
  if (image == nullptr) return;
  CCritSecLock lock(GetLock());
  WriteHeaderWord(image);
  for (uint32_t d = 0; d < kDataSetCount; ++d) WriteDataSetRecord(DataSetRecord(image, d), d, true);
}

void CRDSEncoderConfigZK::UpdateMemoryDataSet(uint8_t* record, uint32_t dataSet,
                                              bool withProgrammes) {
  if (record == nullptr || dataSet >= kDataSetCount) return;
  CCritSecLock lock(GetLock());
  WriteDataSetRecord(record, dataSet, withProgrammes);
}

void CRDSEncoderConfigZK::UpdateMemoryProgramme(uint8_t* record, uint32_t dataSet,
                                                uint32_t programme) {
  if (dataSet >= kDataSetCount) return;
  CCritSecLock lock(GetLock());
  WriteProgrammeRecord(record, dataSet, programme);
}

void CRDSEncoderConfigZK::UpdateMemoryProgramme(uint8_t* image) {
  if (image == nullptr) return;
  CCritSecLock lock(GetLock());
  // Writes programme 0 of the current data set; this relies on m_currentDataSet being at least 1.
  const uint32_t dataSet = m_currentDataSet - 1;
  WriteProgrammeRecord(DataSetRecord(image, dataSet), dataSet, 0);
}

void CRDSEncoderConfigZK::UpdateMemoryHeader(uint8_t* image) {
  if (image == nullptr) return;
  CCritSecLock lock(GetLock());
  WriteHeaderWord(image);
}

void CRDSEncoderConfigZK::UpdateMemoryAddresses(uint8_t* image) {
  if (image == nullptr) return;
  CCritSecLock lock(GetLock());
  WriteAddressTables(image);
}

void CRDSEncoderConfigZK::WriteProgrammeIndex(uint8_t* header, uint32_t dataSet,
                                              uint32_t programme) {
  if (header == nullptr || dataSet >= kDataSetCount || programme >= kMaxProgrammes) return;
  CCritSecLock lock(GetLock());
  const CRDSDataSet& ds = m_dataSets[dataSet];
  if (programme >= ds.m_programmes.size() || ds.m_programmes[programme] == nullptr) return;
  // Status byte: (programme + 1) << 3, a content bit, and current for programme 0 or other for the
  // rest. For example, programme 2 with content gives 24 | kStatusContent | kStatusOther.
  uint8_t status = static_cast<uint8_t>((programme + 1) << 3);
  if (ds.m_programmes[programme]->HasContent()) status |= kStatusContent;
  status |= programme == 0 ? kStatusCurrent : kStatusOther;
  header[kStatusOffset + dataSet * kStatusDataSetBytes + kStatusProgrammeOffset + 4 * programme] =
      status;
}

void CRDSEncoderConfigZK::WriteDataSetIndex(uint8_t* header, uint32_t dataSet,
                                            bool withProgrammes) {
  if (header == nullptr || dataSet >= kDataSetCount) return;
  CCritSecLock lock(GetLock());
  const CRDSDataSet& ds = m_dataSets[dataSet];
  uint8_t status = static_cast<uint8_t>((dataSet + 1) << 3);
  if (ds.HasContent()) status |= kStatusContent;
  // m_currentDataSet is 1-based, so data set d is current when d + 1 equals it.
  status |= dataSet + 1 == m_currentDataSet ? kStatusCurrent : kStatusOther;
  header[kStatusOffset + dataSet * kStatusDataSetBytes] = status;
  if (withProgrammes)
    for (uint32_t p = 0; p < kMaxProgrammes && p < ds.m_programmes.size(); ++p)
      WriteProgrammeIndex(header, dataSet, p);
}

void CRDSEncoderConfigZK::WriteMemoryIndex(uint8_t* header, bool withStatus) {
  if (header == nullptr) return;
  // Waits for the block pass before taking the model lock, the order ReadServerChanges keeps too.
  const CBlockPass pass(Block(), kBlockLockWaitMs, OwnerName());
  CCritSecLock lock(GetLock());
  // Table 1 gets 0..n-1 and table 2 gets n..2n-1, where n is kIndexTableBytes.
  for (uint32_t i = 0; i < kIndexTableBytes; ++i) {
    header[kIndexTable1Offset + i] = static_cast<uint8_t>(i);
    header[kIndexTable2Offset + i] = static_cast<uint8_t>(kIndexTableBytes + i);
  }
  if (withStatus)
    for (uint32_t d = 0; d < kDataSetCount; ++d) WriteDataSetIndex(header, d, true);
}

// ---- Reader ------------------------------------------------------------------------------------

bool CRDSEncoderConfigZK::ReadServerChanges(uint8_t* image, uint8_t* copy, bool withDataSets) {
  // Both buffers are needed, because every check compares one with the other.
  if (image == nullptr || copy == nullptr) return false;
  const std::string name = OwnerName();
  bool changed = false;
  // The one wait for the block's mutex comes before any lock of the model is taken.
  const CBlockPass pass(Block(), kBlockLockWaitMs, name);

  // A new current data set is switched as the UECP data-set select does it: the generator
  // walks the current data set under these three locks, in this order.
  uint32_t newDSN = 0;
  {
    // A first look under the model lock alone: the switch locks below are taken only when the DSN
    // bits differ.
    CCritSecLock lock(GetLock());
    // What the model's writers left for the image goes in first: it is not a change of the
    // control server.
    WritePending();
    const uint32_t word = GetU16(image + kHeaderWordOffset);
    const uint32_t copyWord = GetU16(copy + kHeaderWordOffset);
    // For example, DSN bits 3 in the image and 1 in the copy give newDSN 3, while bits 0 in the
    // image give kLastDSN.
    if (((word ^ copyWord) >> 10 & 15u) != 0) {
      newDSN = (word >> 10) & 15u;
      if (newDSN == 0) newDSN = kLastDSN;
    }
  }
  if (newDSN != 0) {
    // The data-set switch lock, then the current data set's lock (if there is one), then the model
    // lock. The current data set may be null, and then its lock is skipped.
    CCritSecLock switchLock(GetDataSetSwitchLock());
    CRDSDataSet* current = GetCurrentDataSet();
    std::unique_lock<CCriticalSection> dataSetLock;
    if (current != nullptr) dataSetLock = std::unique_lock<CCriticalSection>(current->GetLock());
    CCritSecLock lock(GetLock());
    WritePending();
    // Read again: a UECP select may have come in between.
    const uint32_t word = GetU16(image + kHeaderWordOffset);
    const uint32_t copyWord = GetU16(copy + kHeaderWordOffset);
    if (((word ^ copyWord) >> 10 & 15u) != 0) {
      uint32_t dsn = (word >> 10) & 15u;
      if (dsn == 0) dsn = kLastDSN;
      // Only the DSN bits of the copy are taken here; ReadHeaderChanges handles the other bits.
      PutU16(copy + kHeaderWordOffset,
             static_cast<uint16_t>((copyWord & ~(15u << 10)) | (word & (15u << 10))));
      // When the image names the data set already current, only the copy is updated: no restart,
      // no change reported.
      if (dsn != m_currentDataSet) {
        m_currentDataSet = dsn;
        LogTrace("%s: seen changes from server on CurrentDataset", name.c_str());
        CRDSGroupGenerator* generator = m_generator;
        // Restarted so that the generator walks the new current data set.
        if (generator != nullptr) generator->Restart();
        changed = true;
      }
    }
  }

  // Model writes made while the locks above were released are written first, so they do not read
  // as server changes.
  CCritSecLock lock(GetLock());
  WritePending();
  if (ReadHeaderChanges(image, copy)) changed = true;
  if (withDataSets) {
    for (uint32_t d = 0; d < kDataSetCount; ++d) {
      // Most cycles nothing changed: one pass over what the reader would look at says so
      // (the records of programmes the data set does not have are never read).
      const uint32_t programmes =
          static_cast<uint32_t>(std::min<size_t>(m_dataSets[d].m_programmes.size(), kMaxProgrammes));
      if (!Differs(DataSetRecord(image, d), DataSetRecord(copy, d), 0,
                   kDsProgrammes + programmes * kProgrammeBytes))
        continue;
      // The returned flag reports changes of any part of the data set, its programmes included.
      if (ReadDataSetChanges(DataSetRecord(image, d), DataSetRecord(copy, d), d)) {
        LogTrace("%s: seen changes from server on dataset %d", name.c_str(), static_cast<int>(d));
        changed = true;
      }
    }
  }
  return changed;
}

// Only bit 3 and bits 4-9 are looked at here. Other differing bits are neither taken nor set back,
// and the copy is written back even when nothing changed.
bool CRDSEncoderConfigZK::ReadHeaderChanges(uint8_t* image, uint8_t* copy) {
  const std::string name = OwnerName();
  bool changed = false;
  const uint32_t word = GetU16(image + kHeaderWordOffset);
  uint32_t copyWord = GetU16(copy + kHeaderWordOffset);
  if (((word ^ copyWord) & (1u << 3)) != 0) {
    m_rtcOn = (word & (1u << 3)) != 0;
    copyWord = (copyWord & ~(1u << 3)) | (word & (1u << 3));
    LogTrace("%s: seen changes from server on RTCOn", name.c_str());
    changed = true;
  }
  if (((word ^ copyWord) & (63u << 4)) != 0) {
    // Six bits of a signed number of half hours.
    int32_t offset = static_cast<int32_t>((word >> 4) & 63u);
    // For example, field 62 gives -2 half hours, and 32 gives -32, which the check below refuses.
    if (offset >= 32) offset -= 64;
    if (offset < -kMaxRtcOffset || offset > kMaxRtcOffset) {
      LogWarning("%s: RTC local time offset %d from the control server refused", name.c_str(),
                 offset);
      // A refusal sets back only the offset bits in the image, so an RTC-on change taken above
      // stays.
      PutU16(image + kHeaderWordOffset,
             static_cast<uint16_t>((word & ~(63u << 4)) | (copyWord & (63u << 4))));
    } else {
      m_rtcLocalTimeOffset = offset;
      copyWord = (copyWord & ~(63u << 4)) | (word & (63u << 4));
      LogTrace("%s: seen changes from server on RTC_LocalTimeOffset", name.c_str());
      changed = true;
    }
  }
  PutU16(copy + kHeaderWordOffset, static_cast<uint16_t>(copyWord));
  return changed;
}

bool CRDSEncoderConfigZK::ReadDataSetChanges(uint8_t* record, uint8_t* copy, uint32_t dataSet) {
  const std::string name = OwnerName();
  const int dsn = static_cast<int>(dataSet);
  CRDSDataSet& ds = m_dataSets[dataSet];
  bool changed = false;
  auto trace = [&](const char* what) {
    LogTrace("%s DSN %d: seen changes from server on %s", name.c_str(), dsn, what);
    changed = true;
  };
  auto refuse = [&](const char* what, uint32_t offset, uint32_t bytes) {
    LogWarning("%s DSN %d: %s from the control server refused", name.c_str(), dsn, what);
    SetBack(record, copy, offset, bytes);
  };

  // The server may not set the DSN byte: it is put back at once, without a warning and without
  // counting as a change.
  if (record[kDsDSN] != copy[kDsDSN]) record[kDsDSN] = copy[kDsDSN];  // not the server's to set
  if (Differs(record, copy, kDsTNGD, 1)) {
    // For example, a TNGD of 9 is set back from the copy.
    if (record[kDsTNGD] > kMaxTNGD) {
      refuse("TransmitterNetworkGroupDesignation", kDsTNGD, 1);
    } else {
      ds.m_tngd = record[kDsTNGD];
      Take(record, copy, kDsTNGD, 1);
      trace("TransmitterNetworkGroupDesignation");
    }
  }
  for (uint32_t v = 0; v < 8; ++v) {
    const uint32_t offset = kDsSlowLabeling + 2 * v;
    if (!Differs(record, copy, offset, 2)) continue;
    const uint16_t code = GetU16(record + offset);
    // For example, 0x1000 is refused and only that code is set back; the other codes are still
    // read.
    if (code > kMaxSlowLabelingCode) {
      refuse("SlowLabelingCodes", offset, 2);
      continue;
    }
    ds.m_slowLabelingCodes[v] = code;
    Take(record, copy, offset, 2);
    LogTrace("%s DSN %d: seen changes from server on SlowLabelingCodes %u", name.c_str(), dsn, v);
    changed = true;
  }

  // A group list the server rewrote replaces the model's; one with a code beyond 15B is refused.
  auto readList = [&](uint32_t offset, uint32_t bytes, std::vector<uint8_t>& list,
                      const char* what) {
    // An accepted list is written back in canonical form to both buffers: a server's 3,255,7
    // becomes 3,255,255, and the model gets {3}.
    if (!Differs(record, copy, offset, bytes)) return;
    std::vector<uint8_t> codes = ReadGroupList(record + offset, bytes);
    if (!AllGroupCodes(codes)) {
      refuse(what, offset, bytes);
      return;
    }
    // One trace line for each index that differs, plus one more when the list got shorter.
    for (size_t i = 0; i < codes.size(); ++i)
      if (i >= list.size() || list[i] != codes[i])
        LogTrace("%s DSN %d: seen changes from server on %s %u", name.c_str(), dsn, what,
                 static_cast<unsigned>(i));
    if (list.size() > codes.size())
      LogTrace("%s DSN %d: seen changes from server on %s %u", name.c_str(), dsn, what,
               static_cast<unsigned>(codes.size()));
    list = codes;
    WriteGroupList(copy + offset, bytes, list);
    WriteGroupList(record + offset, bytes, list);
    changed = true;
  };
  readList(kDsSequence, kSequenceBytes, ds.m_groupSequence, "GroupSequence");
  for (uint32_t set = 0; set < kAlternativeSets; ++set) {
    const uint32_t setOffset = kDsAlternatives + set * kAlternativesPerSet * kAlternativeBytes;
    // The whole set is refused if any of its alternatives holds a code that is not a group code.
    if (!Differs(record, copy, setOffset, kAlternativesPerSet * kAlternativeBytes)) continue;
    bool valid = true;
    for (uint32_t alt = 0; alt < kAlternativesPerSet; ++alt)
      if (!AllGroupCodes(ReadGroupList(record + setOffset + alt * kAlternativeBytes,
                                       kAlternativeBytes)))
        valid = false;
    if (!valid) {
      refuse("GroupSequenceAlternatives", setOffset, kAlternativesPerSet * kAlternativeBytes);
      continue;
    }
    std::vector<CRDSDataSet::GroupList>& alternatives = ds.m_alternatives[set];
    for (uint32_t alt = 0; alt < kAlternativesPerSet; ++alt) {
      const uint32_t offset = setOffset + alt * kAlternativeBytes;
      if (!Differs(record, copy, offset, kAlternativeBytes)) continue;
      std::vector<uint8_t> codes = ReadGroupList(record + offset, kAlternativeBytes);
      if (alt < alternatives.size()) {
        // An emptied last alternative ends the list; one inside it stays as an empty entry.
        alternatives[alt] = codes;
      } else if (!codes.empty()) {
        // Growing the list fills any gap with empty alternatives; for example, with one
        // alternative in the model and alt 3 written, entries 1 and 2 are empty.
        alternatives.resize(alt + 1);
        alternatives[alt] = codes;
      }
      Take(record, copy, offset, kAlternativeBytes);
    }
    // Trailing empty alternatives are dropped, but only while the list is no longer than the image
    // can show.
    while (!alternatives.empty() && alternatives.back().empty() &&
           alternatives.size() <= kAlternativesPerSet)
      alternatives.pop_back();
    trace("GroupSequenceAlternatives");
  }
  readList(kDsVariant1A, kSequenceBytes, ds.m_variantSequences[kGroupType1A],
           "GroupVariantCodeSeq_1A");
  // Variant codes are not group codes: any byte but the end mark is taken.
  readList(kDsVariant14A, kSequenceBytes, ds.m_variantSequences[kGroupType14A],
           "GroupVariantCodeSeq_14A");
  readList(kDsOda3A, kSequenceBytes, ds.m_oda3aSequence, "ODA3AGroupSequence");

  // The count goes first, so that a programme the server just added exists before its record is
  // read.
  if (ReadProgrammeCount(record, copy, dataSet)) changed = true;
  for (uint32_t p = 0; p < kMaxProgrammes; ++p)
    if (ReadProgrammeChanges(record, copy, dataSet, p)) changed = true;
  return changed;
}

bool CRDSEncoderConfigZK::ReadProgrammeCount(uint8_t* record, uint8_t* copy, uint32_t dataSet) {
  if (!Differs(record, copy, kDsProgrCount, 1)) return false;
  const std::string name = OwnerName();
  const int dsn = static_cast<int>(dataSet);
  CRDSDataSet& ds = m_dataSets[dataSet];
  const uint32_t count = record[kDsProgrCount];
  const uint32_t shown = copy[kDsProgrCount];
  // For a refused count, the image's count is set back from the copy and nothing else changes.
  if (count == 0 || (count > shown && count >= kMaxProgrammes)) {
    LogWarning("%s DSN %d: ProgrCount %u from the control server refused", name.c_str(), dsn,
               count);
    record[kDsProgrCount] = copy[kDsProgrCount];
    return false;
  }
  if (count > shown) {
    while (ds.m_programmes.size() < count && ds.m_programmes.size() < kMaxProgrammes) {
      const uint32_t index = static_cast<uint32_t>(ds.m_programmes.size());
      // The new programme's PSN is the low byte of its record word; 0 gives index + 1. For
      // example, index 2 gives PSN 3, or the smallest free PSN if 3 is taken.
      uint32_t psn = ProgrammeRecord(record, index)[kPgWord];
      if (psn == 0) psn = index + 1;
      // A PSN must be unique in its data set and 1..253: else the smallest free one.
      if (psn < kFirstPSN || psn > kLastPSN || ds.FindProgramme(psn) != nullptr) {
        psn = kFirstPSN;
        while (psn <= kLastPSN && ds.FindProgramme(psn) != nullptr) ++psn;
      }
      ds.m_programmes.push_back(std::make_unique<CRDSProgramme>(static_cast<uint8_t>(psn)));
      // The control server wrote the new programme's record before it raised the count: the
      // record is left as it wrote it, and the copy shows the programme as it was just made, so
      // that the programme reader below takes every field of the record that differs.
      WriteProgrammeRecord(copy, dataSet, index);
    }
  } else {
    // The programmes from the image's count on go; those the image never showed go with them.
    ds.m_programmes.resize(count);
  }
  // Both buffers get the count as the model now has it, capped at kMaxProgrammes.
  record[kDsProgrCount] = static_cast<uint8_t>(std::min<size_t>(ds.m_programmes.size(), kMaxProgrammes));
  copy[kDsProgrCount] = record[kDsProgrCount];
  LogTrace("%s DSN %d: seen changes from server on ProgrCount", name.c_str(), dsn);
  return true;
}

bool CRDSEncoderConfigZK::ReadProgrammeChanges(uint8_t* dsRecord, uint8_t* dsCopy,
                                               uint32_t dataSet, uint32_t programme) {
  CRDSDataSet& ds = m_dataSets[dataSet];
  // A programme with no model object is not read.
  if (programme >= ds.m_programmes.size() || ds.m_programmes[programme] == nullptr) return false;
  uint8_t* record = ProgrammeRecord(dsRecord, programme);
  uint8_t* copy = ProgrammeRecord(dsCopy, programme);
  // One compare of the whole record skips a programme with no change.
  if (!Differs(record, copy, 0, kProgrammeBytes)) return false;

  CRDSProgramme& p = *ds.m_programmes[programme];
  const std::string name = OwnerName();
  const int dsn = static_cast<int>(dataSet);
  const int psnIndex = static_cast<int>(programme);
  bool changed = false;
  auto trace = [&](const char* what) {
    LogTrace("%s DSN %d PSN %d: seen changes from server on %s", name.c_str(), dsn, psnIndex, what);
    changed = true;
  };
  auto refuse = [&](const char* what) {
    LogWarning("%s DSN %d PSN %d: %s from the control server refused", name.c_str(), dsn,
               psnIndex, what);
  };

  // Every field of the word is compared bit by bit; each accepted field is taken into copyWord,
  // and copyWord is stored once at the end.
  if (Differs(record, copy, kPgWord, 4)) {
    const uint32_t word = GetU32(record + kPgWord);
    uint32_t copyWord = GetU32(copy + kPgWord);
    auto take = [&](uint32_t mask) { copyWord = (copyWord & ~mask) | (word & mask); };
    auto bits = [](uint32_t w, int shift, uint32_t width) { return (w >> shift) & ((1u << width) - 1); };
    bool refused = false;
    if ((word ^ copyWord) & 0xFFu) {
      const uint32_t psn = word & 0xFFu;
      const CRDSProgramme* other = ds.FindProgramme(psn);
      // A PSN outside kFirstPSN..kLastPSN, or one another programme of this data set already uses,
      // is refused.
      if (psn < kFirstPSN || psn > kLastPSN || (other != nullptr && other != &p)) {
        refuse("PSN");
        refused = true;
      } else {
        p.m_psn = static_cast<uint8_t>(psn);
        take(0xFFu);
        trace("PSN");
      }
    }
    if ((word ^ copyWord) & (1u << 8)) {
      p.m_enable = (word & (1u << 8)) != 0;
      take(1u << 8);
      trace("EONEnable");
    }
    if ((word ^ copyWord) & (15u << 9)) {
      p.SetDI(static_cast<uint8_t>(bits(word, 9, 4)));
      take(15u << 9);
      trace("DI");
      Notify(kNotifyDI);
    }
    if ((word ^ copyWord) & (1u << 13)) {
      p.SetFlag(CRDSProgramme::kFlagTP, (word & (1u << 13)) != 0);
      take(1u << 13);
      trace("TP");
      Notify(kNotifyTP);
    }
    if ((word ^ copyWord) & (1u << 14)) {
      p.SetFlag(CRDSProgramme::kFlagMS, (word & (1u << 14)) != 0);
      take(1u << 14);
      trace("MS");
      Notify(kNotifyMS);
    }
    static constexpr struct {
      uint8_t flag;
      const char* what;
    } kEonFlags[] = {{CRDSProgramme::kEonPSOn, "EON_PSon"},
                     {CRDSProgramme::kEonAFOn, "EON_AFon"},
                     {CRDSProgramme::kEonLinkageOn, "EON_LinkageOn"},
                     {CRDSProgramme::kEonPTYOn, "EON_PTYon"},
                     {CRDSProgramme::kEonPINOn, "EON_PINon"},
                     {CRDSProgramme::kEonBroadcasterUseOn, "EON_BroadcasterUseOn"},
                     {CRDSProgramme::kEonBurstSignallingOn, "EON_BurstSignallingOn"},
                     {CRDSProgramme::kEonExtended, "EON_Extended"}};
    for (int i = 0; i < 8; ++i) {
      const uint32_t mask = 1u << (15 + i);
      if (((word ^ copyWord) & mask) == 0) continue;
      p.SetEonFlag(kEonFlags[i].flag, (word & mask) != 0);
      take(mask);
      trace(kEonFlags[i].what);
    }
    if ((word ^ copyWord) & (0xFFu << 23)) {
      p.m_eonExtendedByte = static_cast<uint8_t>(bits(word, 23, 8));
      take(0xFFu << 23);
      trace("EON_ExtendedByte");
    }
    // Bit 31 is taken without a check, so a difference there never counts as a change.
    take(1u << 31);  // not ours
    PutU32(copy + kPgWord, copyWord);
    // After a refused PSN, the whole image word gets copyWord; since every accepted field is
    // already in it, only the PSN bits change back.
    if (refused) PutU32(record + kPgWord, copyWord);
  }
  // PI, PIN and linkage information take any 16-bit value; there is no range check.
  auto takeWord = [&](uint32_t offset, uint16_t& field, const char* what) {
    if (!Differs(record, copy, offset, 2)) return false;
    field = GetU16(record + offset);
    Take(record, copy, offset, 2);
    trace(what);
    return true;
  };
  if (takeWord(kPgPI, p.m_pi, "PI")) Notify(kNotifyPI);
  takeWord(kPgPIN, p.m_pin, "PIN");
  takeWord(kPgLinkage, p.m_linkageInfo, "LinkageInformation");
  if (Differs(record, copy, kPgPTY, 1)) {
    // For example, a PTY of 32 is refused and set back from the copy.
    if (record[kPgPTY] > kMaxPTY) {
      refuse("PTY");
      SetBack(record, copy, kPgPTY, 1);
    } else {
      p.m_pty = record[kPgPTY];
      Take(record, copy, kPgPTY, 1);
      trace("PTY");
      Notify(kNotifyPTY);
    }
  }
  // Eight characters with no terminator in the image; the model's field keeps one.
  auto takeLabel = [&](uint32_t offset, char (&field)[CRDSProgramme::kPSLength + 1],
                       const char* what) {
    if (!Differs(record, copy, offset, CRDSProgramme::kPSLength)) return false;
    // The model's field is cleared first, so the eight copied characters are always followed by a
    // terminator.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, record + offset, CRDSProgramme::kPSLength);
    Take(record, copy, offset, CRDSProgramme::kPSLength);
    trace(what);
    return true;
  };
  if (takeLabel(kPgPS, p.m_ps, "PS")) Notify(kNotifyPS);
  takeLabel(kPgPTYN, p.m_ptyn, "PTYN");
  if (Differs(record, copy, kPgAF, kAFBytes)) {
    // The AF bytes are taken into the copy whether the programme is 0 or not.
    Take(record, copy, kPgAF, kAFBytes);
    if (programme == 0) {
      // The first 64 bytes of the list; the rest of a longer list stays.
      std::memcpy(p.m_af, record + kPgAF, kAFBytes);
      trace("AF");
      Notify(kNotifyAF);
    } else {
      std::memset(p.m_eonAf, 0, sizeof p.m_eonAf);
      const uint8_t* pairs = record + kPgAF;
      uint8_t variants[kEonAFPairs] = {};
      for (uint32_t k = 0; k < kEonAFPairs && 3 * k < sizeof p.m_eonAf; ++k)
        variants[k] = p.m_eonAf[3 * k];
      uint32_t k = 0;
      // Pairs are read until the first one whose first byte is 0; a zero second byte is replaced
      // by a fixed value.
      for (; k < kEonAFPairs && pairs[2 * k] != 0; ++k) {
        p.m_eonAf[3 * k] = variants[k] != 0 ? variants[k] : 4;
        p.m_eonAf[3 * k + 1] = pairs[2 * k];
        p.m_eonAf[3 * k + 2] = pairs[2 * k + 1] != 0 ? pairs[2 * k + 1] : 205;
      }
      trace("AF (EON)");
    }
  }
  if (ReadRadiotextChanges(dsRecord, dsCopy, dataSet, programme)) changed = true;
  return changed;
}

bool CRDSEncoderConfigZK::ReadRadiotextChanges(uint8_t* dsRecord, uint8_t* dsCopy,
                                               uint32_t dataSet, uint32_t programme) {
  CRDSProgramme& p = *m_dataSets[dataSet].m_programmes[programme];
  uint8_t* record = ProgrammeRecord(dsRecord, programme);
  uint8_t* copy = ProgrammeRecord(dsCopy, programme);
  // One compare over all radiotext slots skips a programme whose radiotext did not change.
  if (!Differs(record, copy, kPgRadiotext, kRadiotextSlots * kRadiotextSlotBytes)) return false;
  const std::string name = OwnerName();
  const int dsn = static_cast<int>(dataSet);
  const int psnIndex = static_cast<int>(programme);
  bool changed = false;
  auto trace = [&](const char* what) {
    LogTrace("%s DSN %d PSN %d: seen changes from server on %s", name.c_str(), dsn, psnIndex, what);
    changed = true;
  };
  for (uint32_t i = 0; i < kRadiotextSlots; ++i) {
    const uint32_t offset = kPgRadiotext + i * kRadiotextSlotBytes;
    // Only a slot the server rewrote counts: an empty message the board wrote stays.
    if (!Differs(record, copy, offset, kRadiotextSlotBytes)) continue;
    // The slot is taken into the copy before it is looked at, so it does not count again in later
    // cycles.
    Take(record, copy, offset, kRadiotextSlotBytes);
    const uint8_t* slot = record + offset;
    // A first text byte of 0 marks the slot as empty. The model's list is cut at this slot, and
    // the later slots are cleared in image and copy alike. If the model had no message here,
    // nothing changes, but the loop still ends.
    if (slot[kRadiotextTextOffset] == 0) {
      // An emptied slot ends the list there.
      if (p.m_radiotext.size() > i) {
        LogTrace("%s DSN %d PSN %d: seen changes from server on RT (remove %d /%d)", name.c_str(),
                 dsn, psnIndex, static_cast<int>(i), static_cast<int>(p.m_radiotext.size()));
        p.m_radiotext.resize(i);
        changed = true;
        Notify(kNotifyRT);
        // The slots after it now show nothing, in the image as in the copy.
        for (uint32_t j = i + 1; j < kRadiotextSlots; ++j) {
          uint8_t* later = record + kPgRadiotext + j * kRadiotextSlotBytes;
          later[0] &= 0xE0;
          std::memset(later + kRadiotextTextOffset, 0, kRadiotextTextBytes);
          Take(record, copy, kPgRadiotext + j * kRadiotextSlotBytes, kRadiotextSlotBytes);
        }
      }
      break;
    }
    // The model's list grows with empty messages until slot i has one.
    while (p.m_radiotext.size() < i + 1) {
      p.m_radiotext.push_back(std::make_unique<CRDS_RTMessage>());
      trace("RT (1 more)");
    }
    CRDS_RTMessage& message = *p.m_radiotext[i];
    const bool toggle = (slot[0] & 1) != 0;
    if (toggle != message.GetToggleAB()) {
      message.SetToggleAB(toggle);
      trace("RT (toggle)");
    }
    // Bits 1-4 of the slot's first byte hold the repeat count.
    const uint8_t repeat = static_cast<uint8_t>((slot[0] >> 1) & 15);
    if (repeat != message.GetRepeat()) {
      message.SetRepeat(repeat);
      trace("RT (repeat)");
    }
    // The buffer has one byte more than the text field, so the text is always terminated; its
    // length ends at the first zero.
    char text[kRadiotextTextBytes + 1] = {};
    std::memcpy(text, slot + kRadiotextTextOffset, kRadiotextTextBytes);
    if (std::strncmp(text, message.GetText(), kRadiotextTextBytes) != 0) {
      message.SetText(text, static_cast<int>(strnlen(text, kRadiotextTextBytes)));
      trace("RT (content)");
      Notify(kNotifyRT);
    }
  }
  return changed;
}
