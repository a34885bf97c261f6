// CRDS_Board: one board of the machine and the thread that serves it. The board owns its
// encoder model, group generator and group sender, its UECP decoder with the port table and
// fifteen port configurations, its driver, its shared-memory block and its XML configuration
// file with the rotating copies. The thread works in cycles of a second: it opens the board and
// checks that it runs an FM project, then creates the block, loads the configuration, starts the
// ports and the sender; every later cycle it applies the port and settings changes the control
// server made in the block, publishes the port status and saves the configuration some seconds
// after it changed.
//
// The control-server link and the image of the encoder model in the block come from the
// control-server bridge (bridge/RDS_BoardBridge.h). Without a bridge the board serves UECP and
// groups alone.
//
// Locks: the board never joins a thread, nor waits, while holding the configuration lock or the
// decoder's locks; ports taken out of the port table are joined after the lock is left.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "bridge/BlockPass.h"
#include "bridge/RDS_BoardBridge.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "server/RDS_Sender.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "zklib/Condition.h"
#include "zklib/CriticalSection.h"
#include "zklib/SharedMemoryBuffer.h"
#include "zklib/Thread.h"

class CBaseDriver;
class CRDS_Board;
class CRDS_Server;
class CUECP_Port;

class CRDS_Board : public CThread, public CRDS_BoardOwner {
 public:
  static constexpr uint32_t kPortCount = CUECP_Decoder::kPortCount;
  static constexpr uint32_t kCycleMs = 1000;
  // A change is saved this long after the last change, and at the latest this long after the
  // first change not yet saved.
  static constexpr uint64_t kSaveDelayMs = 10000;
  static constexpr uint64_t kSaveDeadlineMs = 1800000;
  // Rotating copies of the configuration file.
  static constexpr int kFileCopies = 5;
  static constexpr int kLoadAttempts = 5;
  static constexpr int kSaveAttempts = 5;
  static constexpr const char* kConfigFileName = "rds_config.xml";
  static constexpr size_t kProjectBytes = 12;

  // ---- The board's shared-memory block (layout version 2) ----
  static constexpr uint32_t kLayoutVersion = 2;
  static constexpr uint32_t kBlockBytes = 0x41000;
  static constexpr uint32_t kHeaderBytes = 4096;
  static constexpr uint32_t kImageBytes = 0x40000;
  static constexpr uint32_t kImageUsedBytes = 145800;
  // Header page.
  static constexpr uint32_t kVersionTextBytes = 12;
  static constexpr uint32_t kPortStatusOffset = 1132;
  static constexpr uint32_t kPortStatusBytes = 20;
  static constexpr uint32_t kPortStatusLabelOffset = 4;
  static constexpr uint32_t kPortStatusLabelBytes = 16;
  static constexpr uint8_t kStatusInUse = 0x01;   // port in use, or the serial device exists
  static constexpr uint8_t kStatusDevice = 0x02;  // the entry describes a serial device
  // Fields of the image the board itself writes and reads back.
  static constexpr uint32_t kControlPortOffset = 0;
  static constexpr uint32_t kFlagsOffset = 4;  // bits 0-2: SaveTD, SaveODA, SavePaging
  static constexpr uint8_t kFlagSaveTD = 0x01;
  static constexpr uint8_t kFlagSaveODA = 0x02;
  static constexpr uint8_t kFlagSavePaging = 0x04;
  static constexpr uint32_t kPortRecordOffset = 8;
  static constexpr uint32_t kPortRecordBytes = 64;
  static constexpr uint32_t kRecordKind = 0;
  static constexpr uint32_t kRecordDevice = 4;
  static constexpr uint32_t kRecordDeviceBytes = 32;
  static constexpr uint32_t kRecordAddress = 36;
  static constexpr uint32_t kRecordPort = 56;
  static constexpr uint32_t kRecordBaudRate = 60;
  static constexpr uint32_t kSiteTableOffset = 968;
  static constexpr uint32_t kEncoderTableOffset = 1032;
  static constexpr uint32_t kAddressTableEntries = 16;
  // Largest values the control server may write back.
  static constexpr uint32_t kMaxSiteAddress = 0x3FF;    // 10 bits
  static constexpr uint32_t kMaxEncoderAddress = 0x3F;  // 6 bits
  static constexpr uint32_t kMaxBaudRate = 4000000;
  // How long a writer of the block waits for its mutex before it writes anyway.
  static constexpr uint32_t kBlockLockWaitMs = 200;

  // server may be null (no debug frames). familyDriver is the server's driver of the board's
  // family; the board makes its own drivers from it. loadFile: an XML file every load reads
  // instead of the rotating copies (null or empty: none). serialDevices: "device|label" entries
  // of the settings. factory null: CRDS_BoardFactory::GetDefault().
  CRDS_Board(CRDS_Server* server, const std::string& configFolder, CBaseDriver* familyDriver,
             int boardIndex, const char* loadFile, const std::vector<std::string>& serialDevices,
             CRDS_BoardFactory* factory = nullptr);
  ~CRDS_Board() override;

  // Stops the sender, the link and every UECP port, and wakes the cycle. Any thread.
  uint32_t RequestStop() override;

  // Both under the document lock; the thread loads once the board opened. LoadConfig(true)
  // takes only the ports.
  bool LoadConfig(bool portsOnly);
  [[nodiscard]] bool SaveConfig();
  // Why the last save failed; empty after a successful one.
  std::string GetSaveFailure();
  // Port records the control server changed in the block: re-creates those ports.
  void SetupPorts();
  // Control-server port, save flags and address tables the control server changed in the
  // block, then the bridge's part of the image. The cycle does both, and the rest of its work
  // on the block, within one pass over the block.
  void ReadServerChanges();
  // A "!" line of the control-server link.
  void OnServerMessage(const std::string& line) override;

  uint32_t GetSerialNumber() const { return m_serial; }
  std::string GetSerialText() const;                     // "SN%08X"
  std::string GetSerialHex() const override;             // "%08X"
  const std::string& GetName() const override { return m_name; }  // "Board %08X"
  // The configuration folder followed by the serial number as "%08X" and a separator.
  std::string GetBoardFolder() const;
  // Path of the rotating copies without the copy index.
  std::string GetConfigPath() const;
  // Disabling a board has no effect yet; true.
  bool SetDisabled(bool disabled);

  // Size and name of the board's block; false while the board has none.
  bool GetBlockInfo(uint32_t* size, std::string* name);
  // The block's name for this board: "ZORVIKVORNRDS_%08X".
  std::string GetBlockName() const;

  // The sender's debug hook; context is the board.
  static void SendBoardDebugFrame(uint32_t timeMs, const uint16_t group[4], void* context);

  CRDSEncoderConfig* GetConfig() const { return m_config.get(); }
  CRDSGroupGenerator* GetGenerator() const { return m_generator.get(); }
  CUECP_Decoder* GetDecoder() const { return m_decoder.get(); }
  CRDS_Sender* GetSender() const { return m_sender.get(); }
  CRDS_BoardBridge* GetBridge() const { return m_bridge.get(); }
  CRDSPortConfigZK* GetPortConfig(uint32_t index);
  CRDS_Server* GetServer() const { return m_server; }
  const std::vector<std::string>& GetSerialDevices() const { return m_serialDevices; }

  // The board opened: its block, configuration, ports and sender are up.
  bool IsOpened() const { return m_opened.load(); }
  // Cycles run so far (each ends with the wait of a second).
  uint64_t GetCycleCount() const { return m_cycles.load(); }
  // Runs the next cycle now instead of at the end of the wait.
  void Wake();
  // Shifts the board's millisecond clock (GetTickMs) by offsetMs, so that the save schedule
  // can be exercised without waiting for it. Any thread.
  void SetClockOffsetMs(int64_t offsetMs) { m_clockOffsetMs.store(offsetMs); }
  // Test hook (empty: none): every save calls it once its copy is written, before the copy is
  // read back and takes its place, with the document lock held and no lock a group takes; a
  // hook that holds on shows what would wait for a save. Setting it waits for a save in
  // progress.
  void SetSaveHook(std::function<void()> hook);

 protected:
  uint32_t ThreadEntry() override;

 private:
  uint64_t Now() const;
  // First-cycle steps: true once the board is opened.
  bool TryOpen(bool* warnProject, bool* loadFailed);
  // The project name (at most kProjectBytes, NUL-free); empty when it cannot be read.
  std::string ReadProjectName();
  bool CreateBlock();
  void DeleteBlock();
  void WritePortStatus();
  // A port record the control server changed: slot and record.
  using TakenRecord = std::pair<uint32_t, std::array<uint8_t, kPortRecordBytes>>;
  // The cycle's work on the block: one pass over it (the cycle's only wait for its mutex), then
  // what follows from it with the block left.
  void ServeBlock();
  // Within a pass: the records the control server changed (taken into the copy), for
  // ApplyPortRecords.
  std::vector<TakenRecord> TakePortRecords();
  // Out of any pass: re-creates the ports of the records taken.
  void ApplyPortRecords(const std::vector<TakenRecord>& taken);
  // Within a pass: the board's own fields of the image; true when the model changed, and
  // *portChanged when the control-server port did.
  bool TakeBoardFields(bool* portChanged);
  // After the pass: what the fields and the bridge's reader changed.
  void AfterServerChanges(bool changed, bool portChanged);
  void ExitSequence(bool saveDue);
  // Takes both modified flags of the model.
  bool TakeChanges();
  // Joins the UECP ports (their connections included), with no lock held.
  void JoinPorts();
  // Takes every port out of the table and deletes it.
  void DeleteAllPorts();
  // Port i from its element, under the port-table lock; ports taken out of the table go to
  // *removed, to be deleted once the lock is left.
  void LoadPortSlot(uint32_t index, tinyxml2::XMLElement* element,
                    std::vector<CUECP_Port*>* removed);
  // Image record i and its copy from port configuration i; kind 0 for an empty slot.
  void FillPortRecord(uint32_t index, bool inUse);
  // Checks a record the control server wrote; false (logged) when it cannot be applied.
  bool CheckPortRecord(uint32_t index, const uint8_t* record);
  // Removes the temporary copies that a writer killed part way left: those of saves
  // ("<file>.<index>.tmp<pid>-<n>") and those of backups of broken files
  // ("<name>-<time stamp>.failed.xml.tmp<pid>-<n>", beside the copies or the load file), once
  // the process that wrote them has ended. Under the document lock.
  void RemoveStaleTempCopies();
  // Keeps a copy of a file that could not be used beside it, named with the time.
  void BackupBrokenFile(const std::string& file, bool parsed);
  // A save failed for the reason kind: logged with line unless that kind was logged last.
  void SaveFailed(const std::string& kind, const std::string& line);
  // Makes the copy just written the newest one, whatever the file system's time resolution.
  void MakeNewestCopy(const std::string& base, int index);
  uint8_t* ImageField(uint32_t offset) const;
  uint8_t* CopyField(uint32_t offset);
  // A pass over the block (bounded wait for its mutex). Begun before any other lock is taken;
  // within another pass of this thread it is that pass and does not wait.
  CBlockPass LockBlock() const;

  CRDS_Server* m_server;
  CCondition m_condition;
  std::string m_configFolder;
  CRDS_BoardFactory* m_factory;
  std::unique_ptr<CRDSEncoderConfig> m_config;
  std::array<CRDSPortConfigZK, kPortCount> m_portConfigs;
  std::unique_ptr<CRDSGroupGenerator> m_generator;
  std::unique_ptr<CRDS_Sender> m_sender;
  std::unique_ptr<CUECP_Decoder> m_decoder;
  CBaseDriver* m_driver = nullptr;  // owned
  int m_boardIndex;

  CCriticalSection m_documentLock;
  tinyxml2::XMLDocument m_document;  // under m_documentLock
  // Reason of the last failed save and the failure kind last logged; under m_documentLock.
  std::string m_saveFailure;
  std::string m_saveFailureLogged;
  std::function<void()> m_saveHook;  // under m_documentLock
  std::atomic<bool> m_loadFailedAll{false};

  // The block; the pointer is changed only by the board thread, under m_blockLock, which the
  // server's requests take to read it.
  CCriticalSection m_blockLock;
  CSharedMemoryBuffer* m_block = nullptr;
  uint8_t* m_header = nullptr;
  uint8_t* m_image = nullptr;
  // The board's copy of the image's used part: what the board and the bridge last wrote or
  // took over, compared each cycle with the image.
  std::vector<uint8_t> m_imageCopy;

  std::string m_loadFile;
  std::vector<std::string> m_serialDevices;
  std::string m_name;
  uint32_t m_serial = 0;
  std::unique_ptr<CRDS_BoardBridge> m_bridge;

  std::atomic<bool> m_opened{false};
  bool m_wakePending = false;  // under the condition's mutex
  std::atomic<uint64_t> m_cycles{0};
  std::atomic<int64_t> m_clockOffsetMs{0};
  // Reserved-slot warnings already given (one bit per port slot).
  uint32_t m_reservedSlotWarned = 0;
};
