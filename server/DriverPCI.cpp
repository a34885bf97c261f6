/*
 * Maps the PCI family's register regions onto fixed bus addresses and builds its board operations
 * on the CDriverOS access layer. Each region accessor adds a base to the caller's offset and goes
 * through ReadHard or WriteHard. The bit helpers use the region's set and clear mirrors when
 * InitBoardFeatures found hardware support, and a read-modify-write otherwise. Reset, serial and
 * name logic read fixed registers, and the static probes open a board on a temporary driver.
 */
#include "server/DriverPCI.h"

#include <cstring>

#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/Thread.h"

namespace {

// Region bases on the board bus; each region accessor adds the caller's offset to its base.
constexpr uint32_t kMemBase = 0x7F000000;
constexpr uint32_t kInfoBase = 0x7F000100;
constexpr uint32_t kLocalBase = 0x7F000300;
constexpr uint32_t kCtrlBase = 0x7F000500;
constexpr uint32_t kAuxBase = 0x7F000800;
// Set and clear registers mirror the register regions 0x01000000 and 0x02000000 lower.
constexpr uint32_t kSetOffset = 0x01000000;
// For the control region at 0x7F000500, the set register sits at 0x7E000500 and the clear register
// at 0x7D000500.
constexpr uint32_t kClearOffset = 0x02000000;

// Paged accesses put the page in the top byte above this base; see PagedAddress.
constexpr uint32_t kPagedBase = 0x40000000;
constexpr uint32_t kFeatures = 0x7F000400;
// The serial is read here first, and at kSerialFallback when this value is 0 or all ones.
constexpr uint32_t kSerial = 0x7F0001FC;
constexpr uint32_t kSerialFallback = 0x7F000188;
constexpr uint32_t kName = 0x7F0001C0;
constexpr int kNameBytes = 32;
// kResetRunning is the bit ResetBoard toggles and WaitEndReset checks in this register.
constexpr uint32_t kReset = 0x7F000354;
constexpr uint32_t kResetRunning = 0x04;
// A 16-bit register; WaitEndReset widens it to the 32 bits WaitResetPhases tests.
constexpr uint32_t kStatus = 0x7F000502;
constexpr uint32_t kPicoResetMask = 0x0100;
constexpr uint32_t kReadyLimitMs = 4000;
constexpr uint32_t kResetPauseMs = 100;

// 0 and all ones count as an unset serial.
bool ValidSerial(uint32_t value) { return value != 0 && value != 0xFFFFFFFF; }

}  // namespace

CDriverPCI::CDriverPCI(bool trace) : CDriverOS(kFamilyPCI, trace) {}

CDriverPCI::~CDriverPCI() = default;

// Returns a new driver for board boardIndex, owned by the caller. Its base constructor finds the
// tables already listed, and Attach reads the new board's features.
CBaseDriver* CDriverPCI::CreateForBoard(int boardIndex) {
  auto* driver = new CDriverPCI(m_trace);
  driver->Attach(*this, boardIndex);
  return driver;
}

// Page 2 with offset 0x33 gives 0x42000033; an offset keeps only its low 24 bits, so 0x1000033
// becomes 0x000033 within the page.
uint32_t CDriverPCI::PagedAddress(uint32_t page, uint32_t offset) {
  return kPagedBase | (page << 24) | (offset & 0xFFFFFF);
}

bool CDriverPCI::ReadMem(uint32_t offset, void* buffer, int size) {
  return ReadHard(kMemBase + offset, buffer, size);
}
bool CDriverPCI::WriteMem(uint32_t offset, const void* buffer, int size) {
  return WriteHard(kMemBase + offset, buffer, size);
}
bool CDriverPCI::ReadCtrl(uint32_t offset, void* buffer, int size) {
  return ReadHard(kCtrlBase + offset, buffer, size);
}
bool CDriverPCI::WriteCtrl(uint32_t offset, const void* buffer, int size) {
  return WriteHard(kCtrlBase + offset, buffer, size);
}
// Offset 4 sets bits through 0x7E000504 with hardware support, or by read-modify-write of
// 0x7F000504 without it.
bool CDriverPCI::SetCtrlBits(uint32_t offset, const void* mask, int size) {
  return ChangeBits(kCtrlBase + offset, kCtrlBase - kSetOffset + offset, mask, size, true);
}
bool CDriverPCI::ClearCtrlBits(uint32_t offset, const void* mask, int size) {
  return ChangeBits(kCtrlBase + offset, kCtrlBase - kClearOffset + offset, mask, size, false);
}
bool CDriverPCI::ReadAux(uint32_t offset, void* buffer, int size) {
  return ReadHard(kAuxBase + offset, buffer, size);
}
bool CDriverPCI::WriteAux(uint32_t offset, const void* buffer, int size) {
  return WriteHard(kAuxBase + offset, buffer, size);
}
bool CDriverPCI::ReadAbs(uint32_t address, void* buffer, int size) {
  return ReadHard(address, buffer, size);
}
bool CDriverPCI::WriteAbs(uint32_t address, const void* buffer, int size) {
  return WriteHard(address, buffer, size);
}
bool CDriverPCI::WritePaged(uint32_t page, uint32_t offset, const void* buffer, int size) {
  return WriteHard(PagedAddress(page, offset), buffer, size);
}
bool CDriverPCI::ReadPaged(uint32_t page, uint32_t offset, void* buffer, int size) {
  return ReadHard(PagedAddress(page, offset), buffer, size);
}

bool CDriverPCI::ReadInfo(uint32_t offset, void* buffer, int size) {
  return ReadHard(kInfoBase + offset, buffer, size);
}
bool CDriverPCI::ReadLocal(uint32_t offset, void* buffer, int size) {
  return ReadHard(kLocalBase + offset, buffer, size);
}
bool CDriverPCI::WriteLocal(uint32_t offset, const void* buffer, int size) {
  return WriteHard(kLocalBase + offset, buffer, size);
}
bool CDriverPCI::SetLocalBits(uint32_t offset, const void* mask, int size) {
  return ChangeBits(kLocalBase + offset, kLocalBase - kSetOffset + offset, mask, size, true);
}
bool CDriverPCI::ClearLocalBits(uint32_t offset, const void* mask, int size) {
  return ChangeBits(kLocalBase + offset, kLocalBase - kClearOffset + offset, mask, size, false);
}

// A feature byte above 1 selects the hardware set and clear registers. A failed read counts as 0,
// so the bit helpers fall back to read-modify-write; the result is always true.
bool CDriverPCI::InitBoardFeatures() {
  uint8_t features = 0;
  if (!ReadU8(kFeatures, &features)) features = 0;
  m_hardware = features > 1;
  return true;
}

// 0 means no serial: a failed read at either address, or 0 or all ones at both.
uint32_t CDriverPCI::GetSerialNumber() {
  uint32_t value;
  if (!ReadU32(kSerial, &value)) return 0;
  if (ValidSerial(value)) return value;
  if (!ReadU32(kSerialFallback, &value)) return 0;
  return ValidSerial(value) ? value : 0;
}

// A name whose first byte is 0 or 0x7F counts as absent and is replaced by the serial in three
// fields: 0x0C0B0123 gives S/N 12.11.0291. An unreadable name gives an empty string.
std::string CDriverPCI::GetBoardName() {
  char name[kNameBytes + 1] = {};
  if (!ReadHard(kName, name, kNameBytes)) return std::string();
  // Terminates a name that fills all 32 bytes.
  name[kNameBytes] = 0;
  if (name[0] != 0x7F && name[0] != 0) return std::string(name);
  const uint32_t serial = GetSerialNumber();
  return StrFormat("S/N %02d.%02d.%04d", static_cast<int>(serial >> 24),
                   static_cast<int>((serial >> 16) & 0xFF), static_cast<int>(serial & 0xFFFF));
}

// Fails at once when the run bit is clear, logging that the board is in reset. Otherwise it polls
// the 16-bit status through WaitResetPhases with a 4000 ms ready limit.
bool CDriverPCI::WaitEndReset() {
  uint8_t flag;
  if (!ReadU8(kReset, &flag)) {
    LogError("WaitEndReset: Error reading reset flag");
    return false;
  }
  if ((flag & kResetRunning) == 0) {
    LogError("WaitEndReset: Error board is in reset");
    return false;
  }
  auto readStatus = [this](uint32_t* status) {
    uint16_t value;
    if (!ReadU16(kStatus, &value)) return false;
    *status = value;
    return true;
  };
  return WaitResetPhases(readStatus, kReadyLimitMs);
}

// CheckLiveness runs only after WaitEndReset succeeded, so a board still in reset or not ready is
// never probed.
bool CDriverPCI::IsBoardAlive() {
  if (!WaitEndReset()) return false;
  return CheckLiveness();
}

// Clears the run bit and, unless hold is set, waits 100 ms, sets the bit again and waits another
// 100 ms. A failure of the second step leaves the board held in reset.
bool CDriverPCI::ResetBoard(bool hold) {
  // Bit 0x04 of the reset register is the board's run bit: clear holds it in reset.
  auto step = [this](bool run) {
    CCritSecLock guard(m_lock);
    // With hardware registers, the run bit goes to the set or clear mirror of the reset register;
    // otherwise one locked read-modify-write of the register itself.
    if (m_hardware)
      return WriteU32(run ? kReset - kSetOffset : kReset - kClearOffset, kResetRunning);
    return ModifyU32(kReset, run ? kResetRunning : 0, run ? 0 : kResetRunning);
  };
  if (!step(false)) return false;
  if (hold) return true;
  CThread::Sleep(kResetPauseMs);
  if (!step(true)) return false;
  CThread::Sleep(kResetPauseMs);
  return true;
}

// The 16-bit mask 0x0100 is passed low byte first, {0x00, 0x01}, to control word 0. Clearing
// follows setting with no pause, and hold leaves the bit set.
bool CDriverPCI::ResetPico(bool hold) {
  const uint8_t mask[2] = {static_cast<uint8_t>(kPicoResetMask),
                           static_cast<uint8_t>(kPicoResetMask >> 8)};
  if (!SetCtrlBits(0, mask, sizeof mask)) return false;
  if (hold) return true;
  return ClearCtrlBits(0, mask, sizeof mask);
}

// The temporary driver stores boardIndex as its own index and is closed before the return, so the
// probe keeps no device open; its constructor lists the boards if no driver has done so yet.
uint32_t CDriverPCI::ProbeBoard(int boardIndex) {
  CDriverPCI driver(false);
  uint32_t serial = 0;
  if (driver.Open(boardIndex)) serial = driver.GetSerialNumber();
  driver.Close();
  return serial;
}

// Same temporary-driver steps as ProbeBoard, returning the text of GetBoardName.
std::string CDriverPCI::GetBoardDescription(int boardIndex) {
  CDriverPCI driver(false);
  std::string text;
  if (driver.Open(boardIndex)) text = driver.GetBoardName();
  driver.Close();
  return text;
}
