// The board's encoder model as the control-server bridge sees it: every change notification
// also writes the changed part into the image of the model in the board's shared-memory block,
// and ReadServerChanges takes over what the control server wrote there. It also carries the
// board's control-server port ("CoravelPort") in the board file.
//
// Each write goes to the image and to the board's local copy of it. The copy is what the board
// last wrote or took over: a field of the image counts as changed by the control server only
// where it differs from the copy, so what the image cannot show (a 17th programme, a longer
// sequence, a fifth radiotext message) is never cut because it is missing from the image.
//
// Locks: the block's named mutex is waited for only before any lock of the model is taken, and
// then for a bounded time (a peer that holds it too long costs a log line, not a stalled
// encoder): the group sender and the UECP ports never wait behind that wait. The change
// notifications, which run under the model's locks, render what changed into the copy and the
// image only when the mutex is free at once; otherwise they leave it pending, and the board's
// next pass over the block writes it before it reads anything (so the board's own writes are
// never taken for the control server's). The reader never calls out while it holds a lock: the
// properties it changed are collected (TakePendingNotifications) and sent by the caller
// afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "rds/RDSEncoderConfig.h"

class CRDS_BoardOwner;
class CSharedMemoryBuffer;

class CRDSEncoderConfigZK : public CRDSEncoderConfig {
 public:
  static constexpr uint32_t kDefaultCoravelPort = 3003;
  // Added to the group generator's clock offset: the board's output path delays each group.
  static constexpr long double kBoardClockOffset = 0.175157894L;
  // How long a writer waits for the block's mutex before it writes anyway.
  static constexpr uint32_t kBlockLockWaitMs = 200;

  // ---- Layout of the header page ----
  static constexpr uint32_t kIndexTable1Offset = 12;
  static constexpr uint32_t kIndexTable2Offset = 28;
  static constexpr uint32_t kIndexTableBytes = 16;
  static constexpr uint32_t kStatusOffset = 44;
  static constexpr uint32_t kStatusDataSetBytes = 68;
  static constexpr uint32_t kStatusProgrammeOffset = 4;
  static constexpr uint8_t kStatusContent = 0x01;
  static constexpr uint8_t kStatusCurrent = 0x02;
  static constexpr uint8_t kStatusOther = 0x04;

  // ---- Layout of the image ----
  static constexpr uint32_t kImageUsedBytes = 145800;
  static constexpr uint32_t kHeaderWordOffset = 4;
  static constexpr uint16_t kHeaderWordKept = 0xC007;  // save flags and the two top bits
  static constexpr uint32_t kSiteTableOffset = 968;
  static constexpr uint32_t kEncoderTableOffset = 1032;
  static constexpr uint32_t kAddressEntries = 16;
  static constexpr uint32_t kDataSetOffset = 1096;
  static constexpr uint32_t kDataSetBytes = 9044;
  // Data-set record.
  static constexpr uint32_t kDsDSN = 0;
  static constexpr uint32_t kDsTNGD = 1;
  static constexpr uint32_t kDsProgrCount = 2;
  static constexpr uint32_t kDsSlowLabeling = 4;
  static constexpr uint32_t kDsSequence = 20;
  static constexpr uint32_t kDsAlternatives = 52;
  static constexpr uint32_t kDsVariant1A = 3124;
  static constexpr uint32_t kDsVariant14A = 3156;
  static constexpr uint32_t kDsOda3A = 3188;
  static constexpr uint32_t kDsProgrammes = 3220;
  static constexpr uint32_t kSequenceBytes = 32;
  static constexpr uint32_t kAlternativeSets = 32;
  static constexpr uint32_t kAlternativesPerSet = 8;
  static constexpr uint32_t kAlternativeBytes = 12;
  static constexpr uint8_t kNoGroup = 255;
  // Programme record.
  static constexpr uint32_t kProgrammeBytes = 364;
  static constexpr uint32_t kMaxProgrammes = 16;
  static constexpr uint32_t kPgWord = 0;
  static constexpr uint32_t kPgPI = 4;
  static constexpr uint32_t kPgPIN = 6;
  static constexpr uint32_t kPgLinkage = 8;
  static constexpr uint32_t kPgPTY = 10;
  static constexpr uint32_t kPgPS = 12;
  static constexpr uint32_t kPgPTYN = 20;
  static constexpr uint32_t kPgAF = 28;
  static constexpr uint32_t kAFBytes = 64;
  static constexpr uint32_t kEonAFPairs = 32;
  static constexpr uint32_t kPgRadiotext = 92;
  static constexpr uint32_t kRadiotextSlotBytes = 68;
  static constexpr uint32_t kRadiotextSlots = 4;
  static constexpr uint32_t kRadiotextTextOffset = 4;
  static constexpr uint32_t kRadiotextTextBytes = 64;

  // Properties ReadServerChanges changed, to be sent to the control server once no lock is held.
  static constexpr uint32_t kNotifyDI = 0x01;
  static constexpr uint32_t kNotifyTP = 0x02;
  static constexpr uint32_t kNotifyMS = 0x04;
  static constexpr uint32_t kNotifyPI = 0x08;
  static constexpr uint32_t kNotifyPTY = 0x10;
  static constexpr uint32_t kNotifyPS = 0x20;
  static constexpr uint32_t kNotifyAF = 0x40;
  static constexpr uint32_t kNotifyRT = 0x80;

  // owner may be null (trace lines then name "Dummy"); image and copy may be null until the
  // board has its block.
  CRDSEncoderConfigZK(CRDS_BoardOwner* owner, CRDSGroupGenerator* generator,
                      CUECP_Decoder* decoder, uint8_t* image = nullptr, uint8_t* copy = nullptr);

  // Hands over the image (kImageUsedBytes at least) and the local copy, or null for both;
  // block, when given, is the one whose mutex guards the image. Takes the configuration lock.
  void SetImage(uint8_t* image, uint8_t* copy, CSharedMemoryBuffer* block = nullptr);

  bool LoadXml(const tinyxml2::XMLElement* element) override;
  bool SaveXml(tinyxml2::XMLElement* element) override;

  void OnGlobalChanged() override;
  void OnCurrentProgrammeChanged() override;
  void OnDataSetChanged(uint32_t dataSet) override;
  void OnProgrammeChanged(uint32_t dataSet, uint32_t programme) override;
  void OnAllChanged() override;

  uint32_t GetCoravelPort() const { return m_coravelPort.load(); }
  void SetCoravelPort(uint32_t port) { m_coravelPort.store(port); }

  // ---- Writers ----
  // The header word and every data set with its programmes, into the image and the copy.
  void UpdateMemory();
  // The same into one given image (the copy is not touched).
  void UpdateMemory(uint8_t* image);
  // One data-set record (record points at it); with programmes also its programme records.
  void UpdateMemoryDataSet(uint8_t* record, uint32_t dataSet, bool withProgrammes);
  // One programme record of the data-set record it belongs to (record points at the data-set
  // record).
  void UpdateMemoryProgramme(uint8_t* record, uint32_t dataSet, uint32_t programme);
  // The first programme of the current data set into its record of a given image.
  void UpdateMemoryProgramme(uint8_t* image);
  // The header word alone into a given image.
  void UpdateMemoryHeader(uint8_t* image);
  // The site and encoder address tables into a given image.
  void UpdateMemoryAddresses(uint8_t* image);
  // Index tables of the header page and, with status, every status byte.
  void WriteMemoryIndex(uint8_t* header, bool withStatus);
  // The status byte of one data set (with programmes: also those of its programmes).
  void WriteDataSetIndex(uint8_t* header, uint32_t dataSet, bool withProgrammes);
  void WriteProgrammeIndex(uint8_t* header, uint32_t dataSet, uint32_t programme);

  // Writes what the change notifications left pending for the block, when its mutex is free
  // now (or this thread is in a pass over the block); never waits. Any thread, no lock held.
  void FlushImage();

  // ---- Reader ----
  // Takes over what the control server changed in the image (compared with the copy): true
  // when the model changed. Refused values are logged and set back in the image. Must be called
  // with no lock of the model held: a new current data set is switched in the lock order of the
  // UECP data-set select.
  // It waits for the block's mutex first (bounded), unless its thread is in a pass already.
  bool ReadServerChanges(uint8_t* image, uint8_t* copy, bool withDataSets);
  bool ReadServerChanges() { return ReadServerChanges(m_image, m_copy, true); }
  // The properties changed by the reader since the last call (kNotify* bits).
  uint32_t TakePendingNotifications() { return m_pendingNotify.exchange(0); }

 private:
  // The parts of the image the change notifications changed and that are not written yet;
  // under the configuration lock.
  struct SPendingImage {
    bool header = false;
    bool addresses = false;
    uint32_t dataSets = 0;                    // one bit per data-set record
    uint32_t programmes[kDataSetCount] = {};  // one bit per programme record
  };

  std::string OwnerName() const;
  CSharedMemoryBuffer* Block();
  // Notes a change for the image and writes it when the block can be had now. Under the lock.
  void PendHeader();
  void PendAddresses();
  void PendDataSet(uint32_t dataSet, bool withProgrammes);
  void PendProgramme(uint32_t dataSet, uint32_t programme);
  void WriteWhenFree();
  // Writes every pending part into the image and the copy; in a pass, under the lock.
  void WritePending();
  // False (warned once) for a programme the image has no record for.
  bool HasProgrammeRecord(uint32_t dataSet, uint32_t programme);
  bool Verbose() const;
  void WriteHeaderWord(uint8_t* image);
  void WriteAddressTables(uint8_t* image);
  void WriteDataSetRecord(uint8_t* record, uint32_t dataSet, bool withProgrammes);
  void WriteProgrammeRecord(uint8_t* record, uint32_t dataSet, uint32_t programme);
  bool ReadHeaderChanges(uint8_t* image, uint8_t* copy);
  bool ReadDataSetChanges(uint8_t* record, uint8_t* copy, uint32_t dataSet);
  bool ReadProgrammeCount(uint8_t* record, uint8_t* copy, uint32_t dataSet);
  bool ReadProgrammeChanges(uint8_t* record, uint8_t* copy, uint32_t dataSet, uint32_t programme);
  bool ReadRadiotextChanges(uint8_t* record, uint8_t* copy, uint32_t dataSet, uint32_t programme);
  void Notify(uint32_t bits) { m_pendingNotify.fetch_or(bits); }

  std::atomic<uint32_t> m_coravelPort{kDefaultCoravelPort};
  CRDS_BoardOwner* m_owner;
  uint8_t* m_image;  // under the configuration lock
  uint8_t* m_copy;
  CSharedMemoryBuffer* m_block = nullptr;
  SPendingImage m_pendingImage;
  std::atomic<bool> m_imagePending{false};
  std::atomic<uint32_t> m_pendingNotify{0};
  std::atomic<bool> m_warnedNoMemory{false};
  std::atomic<bool> m_warnedNoProgramme{false};
};
