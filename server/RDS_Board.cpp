#include "server/RDS_Board.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "server/BaseDriver.h"
#include "server/ProgramMain.h"
#include "server/RDS_Server.h"
#include "uecp/UECP_Port.h"
#include "uecp/UECP_PortFactory.h"
#include "zklib/FileUtils.h"
#include "zklib/IPAddress.h"
#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformFile.h"
#include "zklib/platform/PlatformProcess.h"

namespace {

// Where the PCI family keeps the address of its project name: 3 bytes, the address bits 23..8
// and a marker.
constexpr uint32_t kPciProjectPointer = 0x83;
constexpr uint8_t kPciProjectMarker = 0x10;
constexpr uint32_t kVxbProjectName = 0x3E0000;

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

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A text read from a board or a block, made safe to put in a log line.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) c = '?';
  }
  return out;
}

// "device|label" of a serial-device setting.
std::string DevicePath(const std::string& entry) { return entry.substr(0, entry.find('|')); }
std::string DeviceLabel(const std::string& entry) {
  const size_t bar = entry.find('|');
  return bar == std::string::npos ? std::string() : entry.substr(bar + 1);
}

// A pipe, socket or device: opening it, or copying it, may block until a peer shows up.
bool IsSpecialFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return false;
  return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_directory(status);
}

std::string BoundedText(const uint8_t* data, size_t size) {
  const void* end = std::memchr(data, 0, size);
  const size_t length = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - data) : size;
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Takes a table of 16 addresses the control server changed; a value above maxValue refuses the
// whole table (the image gets the board's copy back).
template <typename T>
bool TakeAddressTable(uint8_t* image, uint8_t* copy, uint32_t maxValue, std::vector<T>& list,
                      const char* what, const std::string& board) {
  constexpr uint32_t kEntries = CRDS_Board::kAddressTableEntries;
  if (std::memcmp(image, copy, kEntries * 4) == 0) return false;
  uint32_t values[kEntries];
  for (uint32_t i = 0; i < kEntries; ++i) values[i] = GetU32(image + 4 * i);
  for (uint32_t i = 0; i < kEntries; ++i) {
    if (values[i] > maxValue) {
      LogWarning("%s: %s address %u from the control server refused", board.c_str(), what,
                 values[i]);
      std::memcpy(image, copy, kEntries * 4);
      return false;
    }
  }
  for (uint32_t i = 0; i < kEntries; ++i) PutU32(copy + 4 * i, values[i]);
  uint32_t length = 0;
  for (uint32_t i = 0; i < kEntries; ++i)
    if (values[i] != 0) length = i + 1;
  list.clear();
  for (uint32_t i = 0; i < length; ++i) list.push_back(static_cast<T>(values[i]));
  return true;
}

// The parser stops quietly at an end tag that closes nothing, keeping what it read after the
// root element; printed again, that text makes a document the parser refuses. Removes every
// node after the root element; the count removed.
int DropNodesAfterRoot(tinyxml2::XMLDocument& document) {
  tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr) return 0;
  int dropped = 0;
  while (tinyxml2::XMLNode* next = root->NextSibling()) {
    document.DeleteNode(next);
    ++dropped;
  }
  return dropped;
}

// A copy that a load would take: it parses, its root "config" holds "ports" and "rdsencoder",
// and nothing follows the root element.
bool IsLoadableCopy(const std::string& file) {
  tinyxml2::XMLDocument document;
  if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = document.RootElement();
  return root != nullptr && std::strcmp(root->Name(), "config") == 0 &&
         root->FirstChildElement("ports") != nullptr &&
         root->FirstChildElement("rdsencoder") != nullptr && root->NextSibling() == nullptr;
}

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

CRDS_Board::CRDS_Board(CRDS_Server* server, const std::string& configFolder,
                       CBaseDriver* familyDriver, int boardIndex, const char* loadFile,
                       const std::vector<std::string>& serialDevices, CRDS_BoardFactory* factory)
    : CThread(eSTACK_128K),
      m_server(server),
      m_configFolder(configFolder),
      m_factory(factory != nullptr ? factory : CRDS_BoardFactory::GetDefault()),
      m_boardIndex(boardIndex),
      m_loadFile(loadFile != nullptr ? loadFile : ""),
      m_serialDevices(serialDevices) {
  m_config = m_factory->CreateConfig(this);
  m_generator = std::make_unique<CRDSGroupGenerator>(m_config.get());
  m_config->m_generator = m_generator.get();
  m_sender = std::make_unique<CRDS_Sender>(m_generator.get(), familyDriver, boardIndex);
  m_decoder = m_factory->CreateDecoder(this, m_config.get(), m_generator.get());
  m_config->m_decoder = m_decoder.get();
  m_driver = familyDriver->CreateForBoard(boardIndex);
  m_serial = m_driver != nullptr ? m_driver->GetSerialNumber() : 0;
  m_name = StrFormat("Board %08X", m_serial);
  m_bridge = m_factory->CreateBridge(this, m_config.get(), m_decoder.get());
  if (!m_bridge) m_bridge = std::make_unique<CRDS_BoardBridge>();
  LogDetail("%s created", m_name.c_str());
}

CRDS_Board::~CRDS_Board() {
  LogTrace("+++++++ CRDS_Board::~CRDS_Board +++++");
  // The body runs the exit sequence before it returns.
  StopAndWait();
  DeleteAllPorts();
  DeleteBlock();
  m_bridge.reset();
  m_sender.reset();
  m_decoder.reset();
  if (m_config) {
    m_config->m_decoder = nullptr;
    m_config->m_generator = nullptr;
  }
  m_generator.reset();
  m_config.reset();
  delete m_driver;
  m_driver = nullptr;
}

uint32_t CRDS_Board::RequestStop() {
  LogTrace("+++++++ CRDS_Board::RequestStop +++++");
  m_sender->RequestStop();
  m_bridge->RequestStopLink();
  m_decoder->StopPorts();
  const uint32_t previous = CThread::RequestStop();
  CMutex* mutex = m_condition.GetMutex();
  mutex->Lock();
  m_condition.Broadcast();
  mutex->Unlock();
  return previous;
}

void CRDS_Board::Wake() {
  CMutex* mutex = m_condition.GetMutex();
  mutex->Lock();
  m_wakePending = true;
  m_condition.Broadcast();
  mutex->Unlock();
}

// ---- Names and paths ---------------------------------------------------------------------------

std::string CRDS_Board::GetSerialText() const { return StrFormat("SN%08X", m_serial); }

std::string CRDS_Board::GetSerialHex() const { return StrFormat("%08X", m_serial); }

std::string CRDS_Board::GetBoardFolder() const {
  // An empty folder setting keeps the board folder relative instead of at the root.
  std::string folder = m_configFolder;
  if (!folder.empty() && folder.back() != zkplat::kPathSeparator && folder.back() != '\\')
    folder += zkplat::kPathSeparator;
  return folder + GetSerialHex() + zkplat::kPathSeparator;
}

std::string CRDS_Board::GetConfigPath() const { return GetBoardFolder() + kConfigFileName; }

std::string CRDS_Board::GetBlockName() const { return StrFormat("ZORVIKVORNRDS_%08X", m_serial); }

bool CRDS_Board::SetDisabled(bool /*disabled*/) { return true; }

CRDSPortConfigZK* CRDS_Board::GetPortConfig(uint32_t index) {
  return index < kPortCount ? &m_portConfigs[index] : nullptr;
}

bool CRDS_Board::GetBlockInfo(uint32_t* size, std::string* name) {
  CCritSecLock lock(m_blockLock);
  if (m_block == nullptr) return false;
  if (size != nullptr) *size = m_block->GetSize();
  if (name != nullptr) *name = m_block->GetName();
  return true;
}

void CRDS_Board::SendBoardDebugFrame(uint32_t timeMs, const uint16_t group[4], void* context) {
  auto* board = static_cast<CRDS_Board*>(context);
  if (board != nullptr && board->m_server != nullptr)
    board->m_server->PushDebugFrame(timeMs, board->m_serial, group);
}

void CRDS_Board::OnServerMessage(const std::string& line) {
  if (m_bridge->OnPropertyReceived(line)) return;
  if (StartsWith(line, "!LOGOUT")) {
    LogError("Disconnect received from CRV");
    m_bridge->DisconnectLink();
    return;
  }
  LogError("Unhandled received CRV: %s", line.c_str());
}

uint64_t CRDS_Board::Now() const {
  return GetTickMs() + static_cast<uint64_t>(m_clockOffsetMs.load());
}

bool CRDS_Board::TakeChanges() {
  const bool model = m_config->TakeModified();
  const bool ports = m_config->TakePortsModified();
  return model || ports;
}

// ---- The thread --------------------------------------------------------------------------------

uint32_t CRDS_Board::ThreadEntry() {
  bool warnProject = true;
  bool loadFailed = false;
  uint64_t saveDeadline = 0;
  uint64_t saveDue = 0;
  uint32_t result = 0;
  CMutex* mutex = m_condition.GetMutex();
  for (;;) {
    if (IsStopRequested()) break;
    const uint64_t now = Now();
    bool opened = m_opened.load();
    if (!opened) opened = TryOpen(&warnProject, &loadFailed);
    if (opened) {
      m_bridge->MaintainLink(loadFailed);
      ServeBlock();
      if (TakeChanges()) {
        if (saveDeadline == 0) saveDeadline = now + kSaveDeadlineMs;
        saveDue = std::min(now + kSaveDelayMs, saveDeadline);
      }
    }
    if (saveDue > 0 && now > saveDue) {
      if (SaveConfig()) {
        saveDue = 0;
        saveDeadline = 0;
      } else {
        // The change is still not on the disk (a full or failing disk): the save stays due,
        // tried again a save delay later and at the stop, whatever changes come meanwhile.
        saveDeadline = now + kSaveDelayMs;
        saveDue = saveDeadline;
      }
    }
    m_sender->SetEnabled(opened);
    m_cycles.fetch_add(1);

    int waited = CCondition::kSignalled;
    mutex->Lock();
    if (!IsStopRequested() && !m_wakePending) waited = m_condition.WaitTimeout(kCycleMs);
    m_wakePending = false;
    mutex->Unlock();
    if (waited != CCondition::kSignalled && waited != CCondition::kTimeout) {
      if (!IsStopRequested()) {
        LogErrorV2("Vorn Rds Server : Wait Error !");
        result = static_cast<uint32_t>(-1);
      }
      break;
    }
  }
  // Every way out stops what the board started and saves what is not saved yet.
  ExitSequence(saveDue > 0);
  return result;
}

bool CRDS_Board::TryOpen(bool* warnProject, bool* loadFailed) {
  m_bridge->WaitLink();
  if (m_driver == nullptr) return false;
  if (!m_driver->IsOpen() && !m_driver->Open(CBaseDriver::kStoredBoard)) return false;

  const std::string project = ReadProjectName();
  const std::string serialText = GetSerialText();
  if (project.empty()) {
    if (*warnProject) LogWarning("%s: bad project, no rds available", serialText.c_str());
    m_driver->Close();
    *warnProject = false;
    return false;
  }
  if (!StartsWith(project, "FM") && !StartsWith(project, "KESTA")) {
    if (*warnProject)
      LogWarning("%s: project is not FM (%s), no rds available", serialText.c_str(),
                 Printable(project).c_str());
    m_driver->Close();
    *warnProject = false;
    return false;
  }

  CreateBlock();
  const std::string folder = GetBoardFolder();
  if (!CreateDirectoryTree(folder, false))
    LogError("%s: Can not create directory %s...", serialText.c_str(), folder.c_str());
  const bool ok = LoadConfig(false);
  m_bridge->UpdateMemory();
  m_decoder->StartPorts();
  if (m_server != nullptr) m_sender->SetDebugHook(&CRDS_Board::SendBoardDebugFrame, this);
  m_sender->Start();
  m_opened.store(true);
  *loadFailed = *loadFailed || !ok;
  return true;
}

std::string CRDS_Board::ReadProjectName() {
  uint8_t name[kProjectBytes] = {};
  const std::string serialText = GetSerialText();
  if (m_driver->GetFamily() == CBaseDriver::kFamilyVXB) {
    if (!m_driver->ReadAbs(kVxbProjectName, name, sizeof name)) {
      LogWarning("%s: failed to read project !", serialText.c_str());
      return std::string();
    }
  } else {
    uint8_t pointer[3] = {};
    if (!m_driver->ReadAbs(kPciProjectPointer, pointer, sizeof pointer)) {
      LogWarning("%s: failed to read project [1]!", serialText.c_str());
      return std::string();
    }
    if (pointer[2] != kPciProjectMarker) {
      LogWarning("%s: failed to read project [2] %02X %02X %02X!", serialText.c_str(), pointer[2],
                 pointer[1], pointer[0]);
      return std::string();
    }
    const uint32_t address = ((static_cast<uint32_t>(pointer[0]) << 8) | pointer[1]) << 8;
    if (!m_driver->ReadAbs(address, name, sizeof name)) {
      LogWarning("%s: failed to read project [3]!", serialText.c_str());
      return std::string();
    }
  }
  // The board's field holds 12 bytes with no terminator when full.
  return BoundedText(name, sizeof name);
}

// ---- Shared-memory block -----------------------------------------------------------------------

uint8_t* CRDS_Board::ImageField(uint32_t offset) const {
  return m_image != nullptr ? m_image + offset : nullptr;
}

uint8_t* CRDS_Board::CopyField(uint32_t offset) { return m_imageCopy.data() + offset; }

CBlockPass CRDS_Board::LockBlock() const { return CBlockPass(m_block, kBlockLockWaitMs, m_name); }

void CRDS_Board::ServeBlock() {
  if (m_image == nullptr) return;
  std::vector<TakenRecord> taken;
  bool changed = false;
  bool portChanged = false;
  {
    // The cycle's one wait for the block's mutex, with no lock held: a peer that keeps the
    // mutex delays this cycle by the bound at most, and holds up neither the groups nor the
    // ports. Everything the cycle reads from the block or writes into it happens in this pass.
    const CBlockPass pass = LockBlock();
    taken = TakePortRecords();
    changed = TakeBoardFields(&portChanged);
    if (m_bridge->ReadServerChanges()) changed = true;
    if (m_header != nullptr) m_bridge->WriteMemoryIndex(m_header);
    WritePortStatus();
  }
  // Changes of the model that came in while the pass held the mutex.
  m_bridge->FlushImage();
  ApplyPortRecords(taken);
  AfterServerChanges(changed, portChanged);
}

bool CRDS_Board::CreateBlock() {
  DeleteBlock();
  const std::string name = GetBlockName();
  auto* block = new CSharedMemoryBuffer(
      name.c_str(),
      CSharedMemoryBuffer::kRead | CSharedMemoryBuffer::kWrite | CSharedMemoryBuffer::kCreate,
      kBlockBytes);
  if (!block->IsOk() || block->GetPtr() == nullptr || block->GetSize() < kBlockBytes) {
    LogError("%s: Can not create shared memory %s", GetSerialText().c_str(), name.c_str());
    delete block;
    return false;
  }
  LogTrace("Created shared memory %s", name.c_str());
  auto* base = static_cast<uint8_t*>(block->GetPtr());
  std::memset(base, 0, kHeaderBytes);
  std::snprintf(reinterpret_cast<char*>(base), kVersionTextBytes, "%d.%d.%d", kVersionMajor,
                kVersionMinor, kVersionBuild);
  std::memset(base + kHeaderBytes, 0, kImageBytes);
  m_imageCopy.assign(kImageUsedBytes, 0);
  {
    CCritSecLock lock(m_blockLock);
    m_block = block;
    m_header = base;
    m_image = base + kHeaderBytes;
  }
  m_bridge->AttachImage(m_block, m_image, m_imageCopy.data());
  for (uint32_t i = 0; i < kPortCount; ++i) {
    const uint32_t offset = kPortRecordOffset + i * kPortRecordBytes;
    m_portConfigs[i].SetStatusRecords(m_image + offset, CopyField(offset));
  }
  return true;
}

void CRDS_Board::DeleteBlock() {
  if (m_block == nullptr) return;
  for (CRDSPortConfigZK& config : m_portConfigs) config.SetStatusRecords(nullptr, nullptr);
  if (m_bridge) m_bridge->DetachImage();
  CSharedMemoryBuffer* block = nullptr;
  {
    CCritSecLock lock(m_blockLock);
    block = m_block;
    m_block = nullptr;
    m_header = nullptr;
    m_image = nullptr;
  }
  block->Close();
  delete block;
}

void CRDS_Board::WritePortStatus() {
  if (m_header == nullptr) return;
  // The entries are put together first and written in one pass over the block.
  std::array<std::pair<uint8_t, std::string>, kPortCount> entries;
  auto write = [&entries](uint32_t entry, uint8_t flags, const std::string& label) {
    entries[entry] = {flags, label};
  };
  // A slot that a serial device of the settings reserves takes that device, when its port
  // runs on a serial line. A port of another kind keeps its transport: turning its kind into
  // serial would make the next load open a line in place of the configured endpoint.
  auto assign = [this](uint32_t slot, const std::string& path) {
    CCritSecLock table(m_decoder->GetPortTableLock());
    if (m_decoder->GetPort(slot) == nullptr) return;
    CRDSPortConfigZK& config = m_portConfigs[slot];
    if (config.GetKind() == CRDSPortConfig::kKindSerial) {
      if (config.GetDevice() != path) config.SetDevice(path);
    } else if ((m_reservedSlotWarned & (1u << slot)) == 0) {
      m_reservedSlotWarned |= 1u << slot;
      LogWarning("%s: UECP port %u is reserved for serial device %s, kept as %s",
                 GetSerialText().c_str(), slot + 1, path.c_str(), config.GetKindName().c_str());
    }
  };

  const size_t devices = m_serialDevices.size();
  uint32_t entry = 0;
  if (devices > 0) {
    const std::string path = DevicePath(m_serialDevices[0]);
    write(0, static_cast<uint8_t>(kStatusDevice | (FileExists(path) ? kStatusInUse : 0)),
          DeviceLabel(m_serialDevices[0]));
    assign(0, path);
    entry = 1;
  }
  for (; entry < 10; ++entry) {
    std::string label = "Off";
    if (m_decoder->GetPort(entry) != nullptr) {
      const CRDSPortConfigZK& config = m_portConfigs[entry];
      switch (config.GetKind()) {
        case CRDSPortConfig::kKindNone:
          break;
        case CRDSPortConfig::kKindSerial:
          label = StrFormat("Serial %s", config.GetDevice().c_str());
          break;
        case CRDSPortConfig::kKindUDP:
          label = StrFormat("UDP %d", static_cast<int>(config.GetAddress().GetPort()));
          break;
        case CRDSPortConfig::kKindTCP:
          label = StrFormat("TCP %d", static_cast<int>(config.GetAddress().GetPort()));
          break;
        default:
          label.clear();
          break;
      }
    }
    write(entry, kStatusInUse, label);
  }
  size_t next = 1;
  for (entry = 10; entry < kPortCount; ++entry) {
    if (next < devices) {
      const std::string path = DevicePath(m_serialDevices[next]);
      write(entry, static_cast<uint8_t>(kStatusDevice | (FileExists(path) ? kStatusInUse : 0)),
            DeviceLabel(m_serialDevices[next]));
      assign(entry, path);
      ++next;
    } else {
      write(entry, kStatusDevice, "Disable");
    }
  }
  const CBlockPass pass = LockBlock();
  for (uint32_t i = 0; i < kPortCount; ++i) {
    uint8_t* p = m_header + kPortStatusOffset + i * kPortStatusBytes;
    const auto& [flags, label] = entries[i];
    p[0] = flags;
    std::memset(p + kPortStatusLabelOffset, 0, kPortStatusLabelBytes);
    std::memcpy(p + kPortStatusLabelOffset, label.data(),
                std::min<size_t>(label.size(), kPortStatusLabelBytes));
  }
}

// ---- Ports -------------------------------------------------------------------------------------

void CRDS_Board::FillPortRecord(uint32_t index, bool inUse) {
  if (m_image == nullptr || index >= kPortCount) return;
  uint8_t record[kPortRecordBytes] = {};
  const CRDSPortConfigZK& config = m_portConfigs[index];
  const CBlockPass pass = LockBlock();
  // Held over the writes too: the port's thread writes a confirmed rate into both.
  CCritSecLock lock(config.GetLock());
  if (inUse) {
    PutU32(record + kRecordKind, config.GetKind());
    const std::string device = config.GetDevice();
    std::memcpy(record + kRecordDevice, device.data(),
                std::min<size_t>(device.size(), kRecordDeviceBytes));
    const CIPv4 address = config.GetAddress();
    address.GetAddressRecord().ToBytes(record + kRecordAddress);
    PutU32(record + kRecordPort, address.GetPort());
    PutU32(record + kRecordBaudRate, config.GetBaudRate());
  }
  const uint32_t offset = kPortRecordOffset + index * kPortRecordBytes;
  std::memcpy(m_image + offset, record, kPortRecordBytes);
  std::memcpy(CopyField(offset), record, kPortRecordBytes);
}

bool CRDS_Board::CheckPortRecord(uint32_t index, const uint8_t* record) {
  const uint32_t kind = GetU32(record + kRecordKind);
  const uint32_t port = GetU32(record + kRecordPort);
  const uint32_t baud = GetU32(record + kRecordBaudRate);
  const std::string board = GetSerialText();
  if (kind > CRDSPortConfig::kKindTCP) {
    LogError("Unknown Port type %u", kind);
    return false;
  }
  if (baud > kMaxBaudRate || (kind == CRDSPortConfig::kKindSerial && baud == 0)) {
    LogWarning("%s: UECP port %u: baud rate %u from the control server refused", board.c_str(),
               index + 1, baud);
    return false;
  }
  if (kind == CRDSPortConfig::kKindSerial &&
      BoundedText(record + kRecordDevice, kRecordDeviceBytes).empty()) {
    LogWarning("%s: UECP port %u: serial port without device refused", board.c_str(), index + 1);
    return false;
  }
  if (kind == CRDSPortConfig::kKindUDP || kind == CRDSPortConfig::kKindTCP) {
    if (port > 0xFFFF) {
      LogWarning("%s: UECP port %u: port number %u from the control server refused", board.c_str(),
                 index + 1, port);
      return false;
    }
    CIPv4 address;
    if (!address.SetFromAddressRecord(CIPAddressRecord::FromBytes(record + kRecordAddress))) {
      LogWarning("%s: UECP port %u: address from the control server refused", board.c_str(),
                 index + 1);
      return false;
    }
  }
  return true;
}

void CRDS_Board::LoadPortSlot(uint32_t index, tinyxml2::XMLElement* element,
                              std::vector<CUECP_Port*>* removed) {
  if (CUECP_Port* old = m_decoder->GetPort(index)) {
    m_decoder->ClearPort(index);
    removed->push_back(old);
  }
  CRDSPortConfigZK& config = m_portConfigs[index];
  const char* kind = element->Attribute("Kind");
  if (kind == nullptr) {
    config.SetKind(CRDSPortConfig::kKindNone);
    FillPortRecord(index, false);
    return;
  }
  CUECP_Port* port = CUECP_PortFactory::CreateFromKindName(kind, &config, m_decoder.get());
  if (port == nullptr) {
    LogError("Unknown Port type %.32s", Printable(kind).c_str());
    m_decoder->SetPort(index, nullptr);
    config.SetKind(CRDSPortConfig::kKindNone);
    FillPortRecord(index, false);
    return;
  }
  m_decoder->SetPort(index, port);
  m_decoder->LoadPortConfig(index, element);
  FillPortRecord(index, true);
  port->SetRequestedBaudrate(config.GetBaudRate());
  port->ChangeBaudrate();
  // A network port has no line speed, so its current rate is still the default here:
  // confirming it would replace the stored rate.
  if (config.GetKind() == CRDSPortConfig::kKindSerial) port->ConfirmBaudrate();
}

void CRDS_Board::SetupPorts() {
  if (m_image == nullptr) return;
  std::vector<TakenRecord> taken;
  {
    const CBlockPass pass = LockBlock();
    taken = TakePortRecords();
  }
  ApplyPortRecords(taken);
}

std::vector<CRDS_Board::TakenRecord> CRDS_Board::TakePortRecords() {
  std::vector<TakenRecord> taken;
  if (m_image == nullptr) return taken;
  {
    CCritSecLock table(m_decoder->GetPortTableLock());
    {
      // A port's thread writes a confirmed baud rate into its record and into the copy under
      // its configuration's lock; a pair caught half-written would pass for a control-server
      // change and re-create the port. All of them are held while the records are read.
      std::array<std::unique_lock<CCriticalSection>, kPortCount> portLocks;
      for (uint32_t i = 0; i < kPortCount; ++i)
        portLocks[i] = std::unique_lock<CCriticalSection>(m_portConfigs[i].GetLock());
      for (uint32_t i = 0; i < kPortCount; ++i) {
        const uint32_t offset = kPortRecordOffset + i * kPortRecordBytes;
        std::array<uint8_t, kPortRecordBytes> record;
        std::memcpy(record.data(), m_image + offset, kPortRecordBytes);
        if (std::memcmp(record.data(), CopyField(offset), kPortRecordBytes) == 0) continue;
        if (!CheckPortRecord(i, record.data())) {
          // Refused: the control server sees the port as it still is.
          std::memcpy(m_image + offset, CopyField(offset), kPortRecordBytes);
          continue;
        }
        std::memcpy(CopyField(offset), record.data(), kPortRecordBytes);
        taken.emplace_back(i, record);
      }
    }
  }
  return taken;
}

void CRDS_Board::ApplyPortRecords(const std::vector<TakenRecord>& taken) {
  if (taken.empty()) return;
  std::vector<CUECP_Port*> removed;
  {
    CCritSecLock table(m_decoder->GetPortTableLock());
    for (const auto& entry : taken) {
      if (CUECP_Port* old = m_decoder->GetPort(entry.first)) {
        m_decoder->ClearPort(entry.first);
        removed.push_back(old);
      }
    }
  }
  // Replaced ports are joined outside the table lock (their connections may be waiting for
  // it), and before their configuration changes: a running port writes the rate it confirms
  // into it.
  for (CUECP_Port* port : removed) {
    port->RequestStop();
    port->Wait();
    delete port;
  }
  {
    CCritSecLock table(m_decoder->GetPortTableLock());
    for (const auto& [i, kept] : taken) {
      const uint8_t* record = kept.data();
      CRDSPortConfigZK& config = m_portConfigs[i];
      const uint32_t kind = GetU32(record + kRecordKind);
      if (kind == CRDSPortConfig::kKindNone) {
        config.SetKind(CRDSPortConfig::kKindNone);
        m_decoder->SetPort(i, nullptr);
        continue;
      }
      CUECP_Port* port = CUECP_PortFactory::CreateFromKind(kind, &config, m_decoder.get());
      if (port == nullptr) {
        LogError("Unknown Port type %u", kind);
        continue;
      }
      config.SetDevice(BoundedText(record + kRecordDevice, kRecordDeviceBytes));
      if (kind != CRDSPortConfig::kKindSerial) {
        CIPv4 address;
        if (address.SetFromAddressRecord(CIPAddressRecord::FromBytes(record + kRecordAddress))) {
          address.SetPort(static_cast<uint16_t>(GetU32(record + kRecordPort)));
          config.SetAddress(address);
        }
      }
      const uint32_t baud = GetU32(record + kRecordBaudRate);
      if (baud != 0) config.SetBaudRate(baud);
      port->SetRequestedBaudrate(config.GetBaudRate());
      port->ChangeBaudrate();
      // As on load: the rate the control server gave a network port stays.
      if (kind == CRDSPortConfig::kKindSerial) port->ConfirmBaudrate();
      m_decoder->SetPort(i, port);
    }
  }
  m_config->SetModified();
  m_decoder->StartPorts();
}

void CRDS_Board::JoinPorts() {
  for (uint32_t i = 0; i < kPortCount; ++i) {
    if (CUECP_Port* port = m_decoder->GetPort(i)) {
      port->RequestStop();
      port->Wait();
    }
  }
}

void CRDS_Board::DeleteAllPorts() {
  if (!m_decoder) return;
  for (uint32_t i = 0; i < kPortCount; ++i) {
    CUECP_Port* port = nullptr;
    {
      CCritSecLock table(m_decoder->GetPortTableLock());
      port = m_decoder->GetPort(i);
      if (port != nullptr) m_decoder->ClearPort(i);
    }
    if (port != nullptr) {
      port->RequestStop();
      port->Wait();
      delete port;
    }
  }
}

void CRDS_Board::ReadServerChanges() {
  if (m_image == nullptr) return;
  bool changed = false;
  bool portChanged = false;
  {
    const CBlockPass pass = LockBlock();
    changed = TakeBoardFields(&portChanged);
    if (m_bridge->ReadServerChanges()) changed = true;
  }
  m_bridge->FlushImage();
  AfterServerChanges(changed, portChanged);
}

bool CRDS_Board::TakeBoardFields(bool* portChanged) {
  if (m_image == nullptr) return false;
  bool changed = false;
  const std::string board = GetSerialText();
  {
    CCritSecLock lock(m_config->GetLock());
    const uint32_t port = GetU32(m_image + kControlPortOffset);
    const uint32_t copyPort = GetU32(CopyField(kControlPortOffset));
    if (port != copyPort) {
      if (port >= 1 && port <= 0xFFFF) {
        PutU32(CopyField(kControlPortOffset), port);
        m_bridge->SetControlServerPort(port);
        *portChanged = true;
        changed = true;
      } else {
        LogWarning("%s: control-server port %u from the control server refused", board.c_str(),
                   port);
        PutU32(m_image + kControlPortOffset, copyPort);
      }
    }

    constexpr uint8_t kFlagMask = kFlagSaveTD | kFlagSaveODA | kFlagSavePaging;
    const uint8_t flags = m_image[kFlagsOffset] & kFlagMask;
    uint8_t& copyFlags = *CopyField(kFlagsOffset);
    if (flags != (copyFlags & kFlagMask)) {
      copyFlags = static_cast<uint8_t>((copyFlags & ~kFlagMask) | flags);
      m_config->m_saveTD = (flags & kFlagSaveTD) != 0;
      m_config->m_saveODA = (flags & kFlagSaveODA) != 0;
      m_config->m_savePaging = (flags & kFlagSavePaging) != 0;
      changed = true;
    }

    if (TakeAddressTable(m_image + kSiteTableOffset, CopyField(kSiteTableOffset), kMaxSiteAddress,
                         m_config->m_siteAddresses, "site", board))
      changed = true;
    if (TakeAddressTable(m_image + kEncoderTableOffset, CopyField(kEncoderTableOffset),
                         kMaxEncoderAddress, m_config->m_encoderAddresses, "encoder", board))
      changed = true;
  }
  return changed;
}

void CRDS_Board::AfterServerChanges(bool changed, bool portChanged) {
  // The link is dropped, not joined (a joined reader would never run again): the next cycle
  // connects on the new port.
  if (portChanged) m_bridge->DisconnectLink();
  m_bridge->SendChangedProperties();
  if (changed) m_config->SetModified();
}

// ---- Configuration file ------------------------------------------------------------------------

void CRDS_Board::BackupBrokenFile(const std::string& file, bool parsed) {
  const std::string backup = file + "-" + GetTimeStampText() + ".failed.xml";
  const char* what =
      parsed ? "Failed to reload xml config file" : "Failed to reload existing xml config file";
  int error = 0;
  if (FileCopy_NoCache(file, backup, &error)) {
    LogWarning("%s: %s %s (backup in %s)", GetSerialHex().c_str(), what, file.c_str(),
               backup.c_str());
    return;
  }
  // A backup that could not be made is named as missing, so nobody goes looking for it.
  const std::string why = error != 0 ? zkplat::ErrorText(error) : std::string("the file is empty");
  LogWarning("%s: %s %s (no backup: it could not be copied to %s: %s)", GetSerialHex().c_str(),
             what, file.c_str(), backup.c_str(), why.c_str());
}

// "<digits>" from text[*at], advancing *at; false when there is none.
static bool TakeDigits(const std::string& text, size_t* at, int64_t* value) {
  const size_t start = *at;
  int64_t v = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && *at - start < 12)
    v = v * 10 + (text[(*at)++] - '0');
  *value = v;
  return *at > start;
}

// A time stamp as GetTimeStampText writes it ("<d>-<d>-<d>_<d>-<d>-<d>") from text[*at].
static bool TakeTimeStamp(const std::string& text, size_t* at) {
  int64_t value = 0;
  for (const char separator : {'-', '-', '_', '-', '-'}) {
    if (!TakeDigits(text, at, &value) || *at >= text.size() || text[(*at)++] != separator)
      return false;
  }
  return TakeDigits(text, at, &value);
}

// Whether text from at on is all of ".tmp<pid>-<n>", the end a file written beside its target
// gets until it is whole; the pid of its writer in *pid.
static bool IsTempEnd(const std::string& text, size_t at, int64_t* pid) {
  if (text.compare(at, 4, ".tmp") != 0) return false;
  at += 4;
  int64_t count = 0;
  return TakeDigits(text, &at, pid) && at < text.size() && text[at++] == '-' &&
         TakeDigits(text, &at, &count) && at == text.size();
}

// Whether name is the temporary file of a backup of the file named base
// ("<base>-<time stamp>.failed.xml.tmp<pid>-<n>"); the pid of its writer in *pid.
static bool IsBackupTemp(const std::string& name, const std::string& base, int64_t* pid) {
  static const std::string kFailed = ".failed.xml";
  if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '-')
    return false;
  size_t at = base.size() + 1;
  if (!TakeTimeStamp(name, &at) || name.compare(at, kFailed.size(), kFailed) != 0) return false;
  return IsTempEnd(name, at + kFailed.size(), pid);
}

void CRDS_Board::RemoveStaleTempCopies() {
  const std::string hex = GetSerialHex();
  // Only a pid a process can have names a writer; one that no process has any more has ended.
  const auto ended = [](int64_t pid) {
    return pid > 0 && pid <= INT32_MAX && !zkplat::proc::ProcessExists(static_cast<int>(pid));
  };
  const auto remove = [&hex](const std::string& folder, const std::string& name, const char* of) {
    if (zkplat::RemoveFile(folder + name))
      LogNotice("%s: temporary copy %s of an ended %s removed", hex.c_str(), name.c_str(), of);
  };
  const std::string folder = GetBoardFolder();
  std::vector<zkplat::DirEntry> entries;
  if (zkplat::ListDirectory(folder, &entries)) {
    const std::string prefix = std::string(kConfigFileName) + ".";
    for (const zkplat::DirEntry& entry : entries) {
      const std::string& name = entry.name;
      if (entry.isDirectory || name.compare(0, prefix.size(), prefix) != 0) continue;
      size_t at = prefix.size();
      int64_t index = 0;
      int64_t pid = 0;
      if (!TakeDigits(name, &at, &index)) continue;
      if (IsTempEnd(name, at, &pid)) {
        // This board's own saves hold the document lock, so one of this process is over too.
        if (pid == zkplat::CurrentProcessId() || ended(pid)) remove(folder, name, "save");
      } else if (IsBackupTemp(name, name.substr(0, at), &pid) && ended(pid)) {
        // A backup is over only when its process has ended: the load file is every board's,
        // so one of this process may be copying it now.
        remove(folder, name, "backup");
      }
    }
  }
  // The backups of a load file are made beside it.
  if (m_loadFile.empty()) return;
  std::string loadFolder;
  std::string loadName;
  if (!SplitPath(m_loadFile, &loadFolder, &loadName)) {
    loadFolder = ".";
  } else if (loadFolder.empty()) {
    loadFolder = std::string(1, zkplat::kPathSeparator);
  }
  if (loadName.empty() || !zkplat::ListDirectory(loadFolder, &entries)) return;
  if (loadFolder.back() != zkplat::kPathSeparator) loadFolder += zkplat::kPathSeparator;
  for (const zkplat::DirEntry& entry : entries) {
    int64_t pid = 0;
    if (!entry.isDirectory && IsBackupTemp(entry.name, loadName, &pid) && ended(pid))
      remove(loadFolder, entry.name, "backup");
  }
}

bool CRDS_Board::LoadConfig(bool portsOnly) {
  const std::string path = GetConfigPath();
  const std::string hex = GetSerialHex();
  {
    CCritSecLock documentLock(m_documentLock);
    RemoveStaleTempCopies();
  }
  int index = 0;
  if (m_loadFile.empty()) {
    index = GetNewestFileIndex(path, kFileCopies);
    if (index == 0) {
      LogWarning("%s: *** NO WAY TO RELOAD A CONFIG !", hex.c_str());
      return false;
    }
  }
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    std::vector<CUECP_Port*> removed;
    bool loaded = false;
    {
      CCritSecLock documentLock(m_documentLock);
      const std::string file = m_loadFile.empty() ? path + "." + std::to_string(index) : m_loadFile;
      if (IsSpecialFile(file)) {
        // Passed by unread: the board thread must never hang on a copy.
        LogWarning("%s: xml config file %s is not a regular file", hex.c_str(), file.c_str());
      } else if (m_document.LoadFile(file.c_str()) == tinyxml2::XML_SUCCESS) {
        // Never carried into the next save, which the next load would then refuse.
        if (const int dropped = DropNodesAfterRoot(m_document))
          LogWarning("%s: xml config file %s: %d nodes after the root element dropped",
                     hex.c_str(), file.c_str(), dropped);
        tinyxml2::XMLElement* root = m_document.RootElement();
        // Only a "config" root is ours: anything else is broken, never saved into.
        tinyxml2::XMLElement* ports = nullptr;
        tinyxml2::XMLElement* encoder = nullptr;
        if (root != nullptr && std::strcmp(root->Name(), "config") == 0) {
          ports = root->FirstChildElement("ports");
          encoder = root->FirstChildElement("rdsencoder");
        }
        // Checked before anything is taken, so a broken file changes nothing.
        if (ports == nullptr || (!portsOnly && encoder == nullptr)) {
          BackupBrokenFile(file, true);
        } else {
          {
            // The ports' records go into the block: its mutex is waited for before the port
            // table is locked.
            const CBlockPass pass = LockBlock();
            CCritSecLock table(m_decoder->GetPortTableLock());
            tinyxml2::XMLElement* element = ports->FirstChildElement("port");
            for (uint32_t i = 0; i < kPortCount; ++i) {
              if (element == nullptr) {
                element = m_document.NewElement("port");
                ports->InsertEndChild(element);
              }
              LoadPortSlot(i, element, &removed);
              element = element->NextSiblingElement("port");
            }
          }
          if (!portsOnly) {
            m_config->LoadXml(encoder);
            if (m_image != nullptr) {
              const CBlockPass pass = LockBlock();
              CCritSecLock lock(m_config->GetLock());
              const uint32_t port = m_bridge->GetControlServerPort();
              PutU32(m_image + kControlPortOffset, port);
              PutU32(CopyField(kControlPortOffset), port);
              const uint8_t flags =
                  static_cast<uint8_t>((m_config->m_saveTD ? kFlagSaveTD : 0) |
                                       (m_config->m_saveODA ? kFlagSaveODA : 0) |
                                       (m_config->m_savePaging ? kFlagSavePaging : 0));
              constexpr uint8_t kFlagMask = kFlagSaveTD | kFlagSaveODA | kFlagSavePaging;
              m_image[kFlagsOffset] =
                  static_cast<uint8_t>((m_image[kFlagsOffset] & ~kFlagMask) | flags);
              *CopyField(kFlagsOffset) =
                  static_cast<uint8_t>((*CopyField(kFlagsOffset) & ~kFlagMask) | flags);
            }
            m_config->OnAllChanged();
          }
          LogDebug("%s: Using xml config file %s", hex.c_str(), file.c_str());
          loaded = true;
        }
      } else if (FileExists(file)) {
        BackupBrokenFile(file, false);
        LogDebug("LoadConfig Xml parse error: %s", m_document.ErrorStr());
      } else {
        LogWarning("%s: xml config file %s does not exists", hex.c_str(), file.c_str());
      }
      // What a broken file left in the document must not become the base of the next save.
      if (!loaded) m_document.Clear();
    }
    m_bridge->FlushImage();
    for (CUECP_Port* port : removed) {
      port->RequestStop();
      port->Wait();
      delete port;
    }
    if (loaded) return true;
    index = index - 1;
    if (index < 1) index = kFileCopies;
  }
  m_loadFailedAll.store(true);
  LogWarning("%s: *** NO WAY TO RELOAD A CONFIG !", hex.c_str());
  return true;
}

void CRDS_Board::MakeNewestCopy(const std::string& base, int index) {
  int64_t times[kFileCopies] = {};
  GetRotatingFileTimes(base, kFileCopies, times);
  int64_t newestOther = 0;
  for (int i = 0; i < kFileCopies; ++i)
    if (i != index - 1) newestOther = std::max(newestOther, times[i]);
  const std::string file = base + "." + std::to_string(index);
  // Steps wide enough for the coarsest stamps a file system keeps (2 s).
  static constexpr int64_t kSteps[] = {1, 1000000, 1000000000, 2000000000};
  for (int64_t step : kSteps) {
    zkplat::FileInfo info;
    if (!zkplat::GetFileInfo(file, &info)) return;
    if (info.modTimeNs > newestOther) return;
    zkplat::SetFileTimesNs(file, newestOther + step, newestOther + step);
  }
  zkplat::FileInfo info;
  if (zkplat::GetFileInfo(file, &info) && info.modTimeNs <= newestOther)
    LogWarning("%s: copy %s could not be made the newest", GetSerialHex().c_str(), file.c_str());
}

void CRDS_Board::SaveFailed(const std::string& kind, const std::string& line) {
  m_saveFailure = kind;
  // A save that stays due is tried again every few seconds: each kind of failure is logged
  // once, until a save succeeds or the failure changes.
  if (kind == m_saveFailureLogged) return;
  m_saveFailureLogged = kind;
  LogWarning("%s", line.c_str());
}

void CRDS_Board::SetSaveHook(std::function<void()> hook) {
  CCritSecLock documentLock(m_documentLock);
  m_saveHook = std::move(hook);
}

std::string CRDS_Board::GetSaveFailure() {
  CCritSecLock documentLock(m_documentLock);
  return m_saveFailure;
}

bool CRDS_Board::SaveConfig() {
  CCritSecLock documentLock(m_documentLock);
  const std::string path = GetConfigPath();
  const std::string hex = GetSerialHex();
  tinyxml2::XMLElement* root = m_document.RootElement();
  if (root == nullptr || std::strcmp(root->Name(), "config") != 0) {
    m_document.Clear();
    m_document.InsertEndChild(
        m_document.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\""));
    root = m_document.NewElement("config");
    m_document.InsertEndChild(root);
  }
  tinyxml2::XMLElement* ports = root->FirstChildElement("ports");
  if (ports == nullptr) ports = root->InsertNewChildElement("ports");
  m_decoder->SavePortConfigs(ports);
  tinyxml2::XMLElement* encoder = root->FirstChildElement("rdsencoder");
  if (encoder == nullptr) encoder = root->InsertNewChildElement("rdsencoder");
  if (!m_config->SaveXml(encoder)) {
    SaveFailed("the model could not be written", hex + ": Failed to save xml config !");
    return false;
  }
  LogTrace("%s: Changes detected, saving xml config !", hex.c_str());
  int index = GetOldestFileIndex(path, kFileCopies);
  if (index == 0) {
    SaveFailed("no file index", hex + ": *** XML CONFIG SAVE NO FILE INDEX !");
    return false;
  }
  tinyxml2::XMLPrinter printer;
  m_document.Print(&printer);
  const char* text = printer.CStr();
  const size_t size = printer.CStrSize() > 0 ? static_cast<size_t>(printer.CStrSize() - 1) : 0;
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    const std::string file = path + "." + std::to_string(index);
    // Written beside the copy and renamed over it: a failed write costs this save only.
    // Read back before it takes the copy's place: a copy the loader would refuse must never
    // become the newest one.
    int error = 0;
    const auto check = [this](const std::string& written) {
      if (m_saveHook) m_saveHook();
      return IsLoadableCopy(written);
    };
    if (FileWriteAtomicChecked(file, text, size, check, &error)) {
      MakeNewestCopy(path, index);
      LogDebug("%s: Saved xml config file %s", hex.c_str(), file.c_str());
      if (!m_saveFailureLogged.empty())
        LogNotice("%s: Saved xml config file %s after failed saves", hex.c_str(), file.c_str());
      m_saveFailure.clear();
      m_saveFailureLogged.clear();
      m_loadFailedAll.store(false);
      return true;
    }
    const std::string reason =
        error != 0 ? zkplat::ErrorText(error) : std::string("the written copy does not load back");
    SaveFailed(reason, StrFormat("%s: Failed to save xml config to %s ! (%s)", hex.c_str(),
                                 file.c_str(), reason.c_str()));
    index = index + 1;
    if (index > kFileCopies) index = 1;
  }
  return false;
}

// ---- Exit --------------------------------------------------------------------------------------

void CRDS_Board::ExitSequence(bool saveDue) {
  // The ports are joined first, so that a change they accepted before the stop is saved.
  m_decoder->StopPorts();
  JoinPorts();
  const bool changed = TakeChanges();
  if ((saveDue || changed) && !SaveConfig())
    LogError("%s: Failed to save xml config at the stop (%s), changes not saved",
             GetSerialHex().c_str(), GetSaveFailure().c_str());
  m_sender->Stop();
  LogTrace("+++++++ CRDS_Board::ThreadEntry CRV STOP +++++");
  m_bridge->DisconnectLink();
  LogTrace("+++++++ CRDS_Board::ThreadEntry PORT FILE NOTIFY STOP +++++");
  DeleteBlock();
  LogTrace("+++++++ CRDS_Board::ThreadEntry CLOSE DRIVER +++++");
  if (m_driver != nullptr) m_driver->Close();
  m_opened.store(false);
  LogTrace("+++++++ CRDS_Board::ThreadEntry EXIT+++++");
}
