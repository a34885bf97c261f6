/*
 * Lists the board folders of the two board families into process-wide tables, and gives each
 * driver object locked, retried register access to one board of its family. InitDriver fills a
 * family's table once per process, or again after ResetBoardTables, under g_tableLock, and every
 * constructor lists both families. ResolveBoard then maps an index, or the stored one, to a folder
 * for Open, OpenRds and OpenLog. ReadHard and WriteHard open the stored board on demand and carry
 * the little-endian accessors, the read-modify-write helpers and the reset polling used by the
 * family classes. Per-object state (handle, path, stored index) sits behind m_lock, which these
 * helpers take again beneath one another.
 */
#include "server/DriverOS.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "zklib/Log.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformFile.h"

// Board folders of the PCI family in listing order; the slots below g_BoardCountPCI are filled and
// distinct. Written by InitDriver and ResetBoardTables under g_tableLock, and read under it by the
// driver methods.
std::string g_BoardPathsPCI[kMaxBoardsPerFamily];
int g_BoardCountPCI = 0;
std::string g_BoardPathsVXB[kMaxBoardsPerFamily];
int g_BoardCountVXB = 0;
// Version text read from the folder of the family's first listed board; stays empty when the
// family has no board or the file cannot be opened.
std::string g_DriverVersionPCI;
std::string g_DriverVersionVXB;

namespace {

// Guards the tables, counts, version texts and listed flags, and is held for a family's whole
// listing, including the version file read.
std::mutex g_tableLock;
// Indexed directly by the family value, so only the two family values fit. Set before listing
// starts, so a family whose listing failed is not listed again until ResetBoardTables.
bool g_familyListed[2] = {false, false};

// In these helpers any family value other than kFamilyPCI selects the VXB name, folder and tables;
// callers range-check the family before using them.
const char* FamilyName(uint32_t family) {
  return family == CBaseDriver::kFamilyPCI ? "PCI" : "VXB";
}
const char* FamilyFolder(uint32_t family) {
  return family == CBaseDriver::kFamilyPCI ? "pci" : "vxb";
}

std::string* FamilyPaths(uint32_t family) {
  return family == CBaseDriver::kFamilyPCI ? g_BoardPathsPCI : g_BoardPathsVXB;
}
int* FamilyCount(uint32_t family) {
  return family == CBaseDriver::kFamilyPCI ? &g_BoardCountPCI : &g_BoardCountVXB;
}
std::string* FamilyVersion(uint32_t family) {
  return family == CBaseDriver::kFamilyPCI ? &g_DriverVersionPCI : &g_DriverVersionVXB;
}

// The version file is the driver's; only its first bytes up to a terminator or line end count.
std::string ReadVersionFile(const std::string& folder, bool trace) {
  const std::string path = folder + zkplat::kPathSeparatorText + "zkVersion";
  const int fd = zkplat::OpenRead(path);
  if (fd < 0) {
    LogDebug("No version info in driver!");
    return std::string();
  }
  // The extra zeroed byte leaves room for the terminator after a full read of kMaxVersionBytes.
  char text[CDriverOS::kMaxVersionBytes + 1] = {};
  int64_t n = zkplat::ReadSome(fd, text, CDriverOS::kMaxVersionBytes);
  zkplat::CloseFile(fd);
  // A read error counts as an empty file, so the result is an empty string rather than a failure.
  if (n < 0) n = 0;
  text[n] = 0;
  // strlen stops at an embedded NUL, then trailing CR and LF are trimmed: a file of 1.2.3 followed
  // by CR LF reads 7 bytes and yields 1.2.3.
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  std::string version(text, length);
  if (trace)
    LogTrace("Read version file %p (size %d): %s",
             reinterpret_cast<void*>(static_cast<intptr_t>(fd)), static_cast<int>(n),
             version.c_str());
  return version;
}

}  // namespace

void CDriverOS::InitDriver(uint32_t family, bool trace) {
  std::lock_guard<std::mutex> guard(g_tableLock);
  // Only the first call per family lists its boards. Later calls return here under the lock, so a
  // concurrent constructor waits until the listing is finished.
  if (g_familyListed[family]) return;
  g_familyListed[family] = true;
  const char* name = FamilyName(family);
  if (trace) LogTrace("parsing ZORVIK %s boards", name);

  std::vector<std::string> folders;
  if (!zkplat::ListBoardFolders(zkplat::BoardRoot(), FamilyFolder(family), &folders)) {
    LogError(" CDriverOS::InitDriver : SetupDiGetClassDevs for %s FAILED", name);
    LogError(" CDriverWinInit::OnInit EnumExisting Devices failed");
    if (trace) LogTrace("**** CDriverWinInit::OnInit FAILED ****");
    return;
  }
  if (trace) LogTrace("SetupDiGetClassDevs for %s OK, parsing interfaces...", name);

  std::string* paths = FamilyPaths(family);
  int* count = FamilyCount(family);
  // Folders are kept in the order ListBoardFolders returns them, so a board's index is its
  // position among the distinct folders kept.
  for (size_t member = 0; member < folders.size(); ++member) {
    const std::string& path = folders[member];
    if (trace) {
      LogTrace("SetupDiEnumDeviceInterfaces for %s: getting details for #%lu", name,
               static_cast<unsigned long>(member));
      LogTrace("Path to board %s/%d= %s", name, static_cast<int>(member), path.c_str());
    }
    bool known = false;
    // A path already in the table is skipped, so a repeated folder never takes a second slot.
    for (int i = 0; i < *count; ++i) known = known || paths[i] == path;
    if (known) continue;
    // Past kMaxBoardsPerFamily boards, each further folder is logged and dropped, so the count
    // never exceeds the array size.
    if (*count >= kMaxBoardsPerFamily) {
      LogWarning("More than %d %s boards: %s ignored", kMaxBoardsPerFamily, name, path.c_str());
      continue;
    }
    paths[(*count)++] = path;
  }
  LogDebug("Found %d %s boards", *count, name);

  // The version comes from board 0 alone; a family with no board keeps an empty version.
  if (*count > 0) *FamilyVersion(family) = ReadVersionFile(paths[0], trace);
  if (trace) LogTrace("CDriverWinInit::OnInit OK");
}

// Clears every slot of both tables, both counts, both versions and the listed flags under the
// table lock, so the next InitDriver call for each family lists its boards again.
void CDriverOS::ResetBoardTables() {
  std::lock_guard<std::mutex> guard(g_tableLock);
  for (int i = 0; i < kMaxBoardsPerFamily; ++i) {
    g_BoardPathsPCI[i].clear();
    g_BoardPathsVXB[i].clear();
  }
  g_BoardCountPCI = g_BoardCountVXB = 0;
  g_DriverVersionPCI.clear();
  g_DriverVersionVXB.clear();
  g_familyListed[0] = g_familyListed[1] = false;
}

// Both families are listed whatever this object's family is, so the board counts of either family
// are ready once any driver has been constructed.
CDriverOS::CDriverOS(uint32_t family, bool trace) : CBaseDriver(family), m_trace(trace) {
  InitDriver(kFamilyPCI, trace);
  InitDriver(kFamilyVXB, trace);
}

// Close releases only the register device; descriptors returned by OpenRds and OpenLog belong to
// their callers.
CDriverOS::~CDriverOS() { Close(); }

// Stores boardIndex without opening the board. InitBoardFeatures then reads the feature register,
// and through ReadHard that first access opens the stored board.
void CDriverOS::Attach(const CDriverOS& source, int boardIndex) {
  m_boardIndex = boardIndex;
  m_family = source.m_family;
  InitBoardFeatures();
}

// Families above kFamilyVXB have no table and report 0 boards without taking the lock.
int CDriverOS::GetBoardCount() const {
  if (m_family > kFamilyVXB) return 0;
  std::lock_guard<std::mutex> guard(g_tableLock);
  return *FamilyCount(m_family);
}

// kStoredBoard reads the stored index, a non-negative index becomes the stored one, and any other
// negative index fails the range check. Example: with 3 boards listed, index 3 logs and returns
// false.
bool CDriverOS::ResolveBoard(int boardIndex, std::string* path) {
  if (m_family > kFamilyVXB) return false;
  int index = boardIndex;
  if (boardIndex == kStoredBoard) {
    index = m_boardIndex;
  } else if (boardIndex >= 0) {
    m_boardIndex = boardIndex;
  }
  std::lock_guard<std::mutex> guard(g_tableLock);
  if (index < 0 || index >= *FamilyCount(m_family)) {
    LogError("No board found, or driver not installed. Can not continue.");
    return false;
  }
  *path = FamilyPaths(m_family)[index];
  return true;
}

bool CDriverOS::Open(int boardIndex) {
  if (m_trace) LogTrace("CDriverOS::Open(%d)", boardIndex);
  // Resolving before Close means an index that fails leaves an already open device untouched.
  CCritSecLock guard(m_lock);
  std::string path;
  if (!ResolveBoard(boardIndex, &path)) return false;
  // A second Open must not leak the device already open.
  Close();
  // On failure the old device is already closed, so the object ends up closed with an empty path.
  m_handle = zkplat::BoardOpenRegisters(path);
  if (m_handle == kInvalidHandle) return false;
  m_path = path;
  return true;
}

// Returns a new descriptor owned by the caller; m_handle and m_path stay as they are, though a
// non-negative index still becomes the stored one.
int CDriverOS::OpenRds(int boardIndex) {
  if (m_trace) LogTrace("CDriverOS::OpenRds(%d)", boardIndex);
  CCritSecLock guard(m_lock);
  std::string path;
  if (!ResolveBoard(boardIndex, &path)) return kInvalidHandle;
  return zkplat::BoardRdsOpen(path);
}

// Once the handle is invalid a further call changes nothing; the result is always true.
bool CDriverOS::Close() {
  CCritSecLock guard(m_lock);
  if (m_handle != kInvalidHandle) {
    zkplat::CloseFile(m_handle);
    m_handle = kInvalidHandle;
    m_path.clear();
  }
  return true;
}

bool CDriverOS::IsOpen() const { return m_handle != kInvalidHandle; }

// Opens the stored board on first use, then tries the transfer up to kTransferAttempts times with
// kRetryPauseMs between tries, so a failing read costs three tries and about 20 ms of pauses. Open
// takes m_lock again while it is held here.
bool CDriverOS::ReadHard(uint32_t address, void* buffer, int size) {
  if (size < 1 || buffer == nullptr) return false;
  CCritSecLock guard(m_lock);
  if (!IsOpen() && !Open(kStoredBoard)) return false;
  for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
    if (attempt > 0) CThread::Sleep(kRetryPauseMs);
    // The error slot is cleared before each try, so the logged code belongs to that try alone.
    zkplat::SetLastError(0);
    const long n = zkplat::BoardReadAt(m_handle, address, buffer, static_cast<size_t>(size));
    const int error = zkplat::LastError();
    if (n == size) return true;
    if (n < 0) {
      LogError("### ReadHard failed (%d)", error);
    } else {
      // The logged pointer is where the transfer stopped: 2 of 4 bytes at 0x7F000400 logs
      // 7f000402.
      LogError(
          "### Read %lu bytes instead of %d (ptr is %lx for adr %x) (%lu)",
          static_cast<unsigned long>(n), size,
          static_cast<unsigned long>(static_cast<uint64_t>(address) + static_cast<uint64_t>(n)),
          address, static_cast<unsigned long>(error));
    }
  }
  return false;
}

// Same open-on-demand and retry rule as ReadHard; a short write is tried again from the start of
// the buffer.
bool CDriverOS::WriteHard(uint32_t address, const void* buffer, int size) {
  if (size < 1 || buffer == nullptr) return false;
  CCritSecLock guard(m_lock);
  if (!IsOpen() && !Open(kStoredBoard)) return false;
  for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
    if (attempt > 0) CThread::Sleep(kRetryPauseMs);
    zkplat::SetLastError(0);
    const long n = zkplat::BoardWriteAt(m_handle, address, buffer, static_cast<size_t>(size));
    const int error = zkplat::LastError();
    if (n == size) return true;
    if (n < 0) {
      LogError("### WriteFile failed (%lu)", static_cast<unsigned long>(error));
    } else {
      LogError(
          "### Wrote %lu bytes instead of %d (ptr is %lx for adr %x) (%lu)",
          static_cast<unsigned long>(n), size,
          static_cast<unsigned long>(static_cast<uint64_t>(address) + static_cast<uint64_t>(n)),
          address, static_cast<unsigned long>(error));
    }
  }
  return false;
}

// Only the PCI family is checked; other families return false. The four bytes at address 0 hold
// two little-endian 16-bit idents, and an unreadable or unknown ident counts as new.
bool CDriverOS::IsNewBoard() {
  if (m_trace) LogTrace("CDriverOS::IsNewBoard");
  if (m_family != kFamilyPCI) return false;
  uint8_t ident[4];
  if (!ReadHard(0, ident, sizeof ident)) {
    LogError("Can not read PCI ident");
    return true;
  }
  const uint32_t vendor = static_cast<uint32_t>(ident[0] | ident[1] << 8);
  const uint32_t device = static_cast<uint32_t>(ident[2] | ident[3] << 8);
  // Of the two ident pairs accepted, this is the only case that returns false.
  if (vendor == 0x10B5 && device == 0x3164) return false;
  if (vendor == 0x10B5 && device == 0x9030) return true;
  LogError("Bad PCI ident for board (VenId=%04X DevId=%04X)", vendor, device);
  return true;
}

// Returns a copy taken under the table lock, so InitDriver cannot change the text while it is
// copied.
std::string CDriverOS::GetDriverVersion(uint32_t family) {
  if (family > kFamilyVXB) return std::string();
  std::lock_guard<std::mutex> guard(g_tableLock);
  return *FamilyVersion(family);
}

// Empty whenever no device is open, since the path is reported only while m_handle is valid.
std::string CDriverOS::GetBoardPath() {
  CCritSecLock guard(m_lock);
  return m_handle == kInvalidHandle ? std::string() : m_path;
}

// m_lock is held only to resolve the stored index. The log file in that board folder is opened
// outside it and stays open independently of the register device.
int CDriverOS::OpenLog() {
  std::string path;
  {
    CCritSecLock guard(m_lock);
    if (!ResolveBoard(kStoredBoard, &path)) return kInvalidHandle;
  }
  const int fd = zkplat::OpenRead(path + zkplat::kPathSeparatorText + "Log");
  // A failing open maps to kInvalidHandle, so callers test one value.
  return fd < 0 ? kInvalidHandle : fd;
}

void CDriverOS::CloseLog(int handle) {
  if (handle != kInvalidHandle) zkplat::CloseFile(handle);
}

bool CDriverOS::ReadU8(uint32_t address, uint8_t* value) { return ReadHard(address, value, 1); }

// Bytes come low first: b = {0x34, 0x12} gives 0x1234. On failure *value is left unchanged.
bool CDriverOS::ReadU16(uint32_t address, uint16_t* value) {
  uint8_t b[2];
  if (!ReadHard(address, b, sizeof b)) return false;
  *value = static_cast<uint16_t>(b[0] | b[1] << 8);
  return true;
}

// Four bytes low first: {0x78, 0x56, 0x34, 0x12} gives 0x12345678.
bool CDriverOS::ReadU32(uint32_t address, uint32_t* value) {
  uint8_t b[4];
  if (!ReadHard(address, b, sizeof b)) return false;
  *value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

// Splits value low byte first, matching ReadU32, and sends all four bytes in one transfer.
bool CDriverOS::WriteU32(uint32_t address, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return WriteHard(address, b, sizeof b);
}

// m_lock is held across the read and the write, so no other call on this object lands between
// them. clear is applied after set: 0x0F with set 0x100 and clear 0x01 writes 0x10E, and a bit in
// both masks ends cleared.
bool CDriverOS::ModifyU32(uint32_t address, uint32_t set, uint32_t clear) {
  CCritSecLock guard(m_lock);
  uint32_t value;
  if (!ReadU32(address, &value)) return false;
  return WriteU32(address, (value | set) & ~clear);
}

// With m_hardware, only the mask goes to the caller's set or clear register and the current value
// is never read. Otherwise every byte is read, ORed with the mask to set or ANDed with its inverse
// to clear, and written back as one block: 0x05 with mask 0x02 becomes 0x07 when setting, and 0x07
// becomes 0x05 when clearing.
bool CDriverOS::ChangeBits(uint32_t address, uint32_t hardwareAddress, const void* mask, int size,
                           bool set) {
  if (size < 1 || mask == nullptr) return false;
  CCritSecLock guard(m_lock);
  if (m_hardware) return WriteHard(hardwareAddress, mask, size);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!ReadHard(address, bytes.data(), size)) return false;
  const auto* m = static_cast<const uint8_t*>(mask);
  for (int i = 0; i < size; ++i) {
    bytes[i] = set ? static_cast<uint8_t>(bytes[i] | m[i]) : static_cast<uint8_t>(bytes[i] & ~m[i]);
  }
  return WriteHard(address, bytes.data(), size);
}

// Phases run in order and share one start time, so each limit counts from that start: if board
// reset ends after 800 ms, pico reset has 1200 ms left. A phase already met passes on its first
// read without sleeping.
bool CDriverOS::WaitResetPhases(const std::function<bool(uint32_t*)>& readStatus,
                                uint32_t readyLimitMs) {
  struct Phase {
    uint32_t bit;
    bool waitForSet;  // false: wait while the bit is set
    uint32_t limitMs;
    const char* timeoutText;
  };
  const Phase phases[] = {
      {0x1000, false, 1000, "WaitEndReset: Timeout waiting board reset"},
      {0x2000, false, 2000, "WaitEndReset: Timeout waiting pico reset"},
      {0x0002, true, readyLimitMs, "WaitEndReset: Timeout waiting pico ready"},
  };
  constexpr uint32_t kPollMs = 100;
  const uint64_t start = GetTickMs();
  for (const Phase& phase : phases) {
    for (;;) {
      uint32_t status = 0;
      // A failed status read ends the wait at once and is not retried.
      if (!readStatus(&status)) {
        LogError("WaitEndReset: Error reading status");
        return false;
      }
      const bool set = (status & phase.bit) != 0;
      if (set == phase.waitForSet) break;
      if (GetTickMs() - start >= phase.limitMs) {
        LogError("%s", phase.timeoutText);
        return false;
      }
      // The phases together may last several seconds; a thread asked to stop must not sit
      // them out, and a board still in reset counts as not ready.
      if (CThread::IsCurrentStopRequested()) {
        LogWarning("WaitEndReset: Stop requested while waiting for the board");
        return false;
      }
      CThread::Sleep(kPollMs);
    }
  }
  return true;
}

// ReadPaged is the family's own paged read, so one check serves both families: the bytes must run
// 0x33 up to 0x3D. A failed read pauses 500 ms before returning false; a wrong byte returns at
// once.
bool CDriverOS::CheckLiveness() {
  constexpr uint32_t kOffset = 0x33;
  uint8_t bytes[11];
  if (!ReadPaged(0, kOffset, bytes, sizeof bytes)) {
    CThread::Sleep(500);
    return false;
  }
  for (uint32_t i = 0; i < sizeof bytes; ++i) {
    if (bytes[i] != kOffset + i) return false;
  }
  return true;
}
