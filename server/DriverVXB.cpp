/*
 * Maps the VXB family's registers onto bus addresses and builds its board operations on the
 * CDriverOS access layer. Region accessors add fixed bases to offsets. The bit helpers work on the
 * shared block at 0x7F000500 with its set and clear mirrors, while the control, status and
 * firmware words live at 0x7F010000. The name and the extra DSP data sit in one of two banks that
 * SelectBank picks from each bank's first and last byte, and a serial is read only after a
 * four-byte magic check. ResetBoard chooses a board reset or a hard reset by firmware version.
 */
#include "server/DriverVXB.h"

#include <cstring>

#include "zklib/Log.h"
#include "zklib/String.h"

namespace {

// Region bases on the board bus; each region accessor adds the caller's offset to its base.
constexpr uint32_t kMemBase = 0x7F000000;
constexpr uint32_t kCtrlBase = 0x7F010000;
// The bit operations work on the shared control register block of both families, with its set
// and clear registers 0x01000000 and 0x02000000 lower.
constexpr uint32_t kBitsBase = 0x7F000500;
constexpr uint32_t kSetOffset = 0x01000000;
constexpr uint32_t kClearOffset = 0x02000000;
constexpr uint32_t kAuxBase = 0x7F000800;
// Paged accesses set bit 31, with a 3-bit page below it; see PagedAddress.
constexpr uint32_t kPagedBase = 0x80000000;
constexpr uint32_t kFeatures = 0x7F000400;

// Absolute addresses, read without a region base.
constexpr uint32_t kMagic = 0x19FFFC;
constexpr uint32_t kSerial = 0x19FFE8;
// Returned for a board that carries the magic but no usable serial, so such a board still reports
// a non-zero serial.
constexpr uint32_t kSerialWithoutNumber = 0x01010001;
constexpr uint32_t kNameOffset = 0x4000;
constexpr int kNameBytes = 32;
// Offset, within the selected DSP bank, of the 4-byte locator that GetDSPXtraInfo reads.
constexpr uint32_t kDspLocatorOffset = 0x34;

// Control word (ReadCtrl offset 0), status (offset 4) and firmware version (offset 0x80).
constexpr uint32_t kControlOffset = 0x00;
constexpr uint32_t kStatusOffset = 0x04;
constexpr uint32_t kFirmwareOffset = 0x80;
// Bits of the control word: ResetPico pulses kPicoReset, HardReset sets kHardReset and ResetBoard
// sets kBoardReset.
constexpr uint32_t kPicoReset = 0x100;
constexpr uint32_t kHardReset = 0x10000;
constexpr uint32_t kBoardReset = 0x20000;
// The ready phase may end up to 15000 ms after WaitEndReset starts, against 4000 ms for the PCI
// family.
constexpr uint32_t kReadyLimitMs = 15000;

bool ValidSerial(uint32_t value) { return value != 0 && value != 0xFFFFFFFF; }

}  // namespace

// Bank descriptions for SelectBank: the two bank addresses, a bank size of 0x20000, and the state
// and marker bytes it compares.
const CDriverVXB::BankPair CDriverVXB::kNameBanks = {kNameBankA, kNameBankB, 0x20000,
                                                     0x5E,       0xE5,       0x05};
const CDriverVXB::BankPair CDriverVXB::kDspBanks = {kDspBankA, kDspBankB, 0x20000,
                                                    0xBE,      0xEB,      0x0B};

CDriverVXB::CDriverVXB(bool trace) : CDriverOS(kFamilyVXB, trace) {}

CDriverVXB::~CDriverVXB() = default;

CBaseDriver* CDriverVXB::CreateForBoard(int boardIndex) {
  auto* driver = new CDriverVXB(m_trace);
  driver->Attach(*this, boardIndex);
  return driver;
}

// The page keeps 3 bits at bits 28 to 30 and the offset keeps 28 bits: page 3 with offset 0x33
// gives 0xB0000033, and page 9 wraps to page 1.
uint32_t CDriverVXB::PagedAddress(uint32_t page, uint32_t offset) {
  return kPagedBase | ((page << 28) & 0x70000000) | (offset & 0x0FFFFFFF);
}

bool CDriverVXB::ReadMem(uint32_t offset, void* buffer, int size) {
  return ReadHard(kMemBase + offset, buffer, size);
}
bool CDriverVXB::WriteMem(uint32_t offset, const void* buffer, int size) {
  return WriteHard(kMemBase + offset, buffer, size);
}
bool CDriverVXB::ReadCtrl(uint32_t offset, void* buffer, int size) {
  return ReadHard(kCtrlBase + offset, buffer, size);
}
bool CDriverVXB::WriteCtrl(uint32_t offset, const void* buffer, int size) {
  return WriteHard(kCtrlBase + offset, buffer, size);
}
// Bits go to the shared block, not to kCtrlBase: offset 0 sets through 0x7E000500, or by
// read-modify-write of 0x7F000500.
bool CDriverVXB::SetCtrlBits(uint32_t offset, const void* mask, int size) {
  return ChangeBits(kBitsBase + offset, kBitsBase - kSetOffset + offset, mask, size, true);
}
bool CDriverVXB::ClearCtrlBits(uint32_t offset, const void* mask, int size) {
  return ChangeBits(kBitsBase + offset, kBitsBase - kClearOffset + offset, mask, size, false);
}
bool CDriverVXB::ReadAux(uint32_t offset, void* buffer, int size) {
  return ReadHard(kAuxBase + offset, buffer, size);
}
bool CDriverVXB::WriteAux(uint32_t offset, const void* buffer, int size) {
  return WriteHard(kAuxBase + offset, buffer, size);
}
bool CDriverVXB::ReadAbs(uint32_t address, void* buffer, int size) {
  return ReadHard(address, buffer, size);
}
bool CDriverVXB::WriteAbs(uint32_t address, const void* buffer, int size) {
  return WriteHard(address, buffer, size);
}
bool CDriverVXB::WritePaged(uint32_t page, uint32_t offset, const void* buffer, int size) {
  return WriteHard(PagedAddress(page, offset), buffer, size);
}
bool CDriverVXB::ReadPaged(uint32_t page, uint32_t offset, void* buffer, int size) {
  return ReadHard(PagedAddress(page, offset), buffer, size);
}

// Same feature rule as the PCI family, and also sets m_family to the VXB value whatever Attach
// copied.
bool CDriverVXB::InitBoardFeatures() {
  uint8_t features = 0;
  if (!ReadU8(kFeatures, &features)) features = 0;
  m_hardware = features > 1;
  m_family = kFamilyVXB;
  return true;
}

// Returns 0 only when the magic bytes are unreadable or differ from ZRVK. A marked board yields
// its serial, or kSerialWithoutNumber when that read fails or gives 0 or all ones.
uint32_t CDriverVXB::GetSerialNumber() {
  char magic[4];
  if (!ReadAbs(kMagic, magic, sizeof magic) || std::memcmp(magic, "ZRVK", 4) != 0) return 0;
  uint32_t value;
  if (ReadU32(kSerial, &value) && ValidSerial(value)) return value;
  return kSerialWithoutNumber;
}

// Reads each bank's first byte as its state and its last byte (bank + size - 1) as its marker; a
// bank with a different marker counts as state 0. The first choice wins in bank A, then bank B,
// then the second choice in the same order; no match or any failed read gives -1.
int32_t CDriverVXB::SelectBank(const BankPair& banks) {
  uint8_t stateA, stateB, markerA, markerB;
  if (!ReadAbs(banks.bankA, &stateA, 1) || !ReadAbs(banks.bankB, &stateB, 1) ||
      !ReadAbs(banks.bankA + banks.size - 1, &markerA, 1) ||
      !ReadAbs(banks.bankB + banks.size - 1, &markerB, 1))
    return -1;
  if (markerA != banks.marker) stateA = 0;
  if (markerB != banks.marker) stateB = 0;
  if (stateA == banks.firstChoice) return static_cast<int32_t>(banks.bankA);
  if (stateB == banks.firstChoice) return static_cast<int32_t>(banks.bankB);
  if (stateA == banks.secondChoice) return static_cast<int32_t>(banks.bankA);
  if (stateB == banks.secondChoice) return static_cast<int32_t>(banks.bankB);
  return -1;
}

// With the fallback, a failed selection yields bank A, so callers passing true never see -1.
int32_t CDriverVXB::GetNameBank(bool fallBackToBankA) {
  const int32_t bank = SelectBank(kNameBanks);
  if (bank >= 0) return bank;
  return fallBackToBankA ? static_cast<int32_t>(kNameBankA) : -1;
}

// Reads 32 bytes at 0x4000 into the chosen bank. A failed read zeroes the buffer, so the serial
// form is used: 0x01010001 gives [S/N 01010001].
std::string CDriverVXB::GetBoardName() {
  const uint32_t bank = static_cast<uint32_t>(GetNameBank(true));
  char name[kNameBytes + 1] = {};
  if (!ReadAbs(bank + kNameOffset, name, kNameBytes)) std::memset(name, 0, sizeof name);
  name[kNameBytes] = 0;
  if (name[0] != 0x7F && name[0] != 0) return std::string(name);
  return StrFormat("[S/N %08X]", GetSerialNumber());
}

// fail logs and returns result as it stands, which is empty for every exit before the buffer is
// sized.
CBufferBase<unsigned char> CDriverVXB::GetDSPXtraInfo() {
  CBufferBase<unsigned char> result;
  auto fail = [&result]() -> CBufferBase<unsigned char>& {
    LogDebug("CDriverVXB::GetDSPXtraInfo failed");
    return result;
  };
  const int32_t bank = SelectBank(kDspBanks);
  if (bank < 0) return fail();
  uint8_t locator[4];
  if (!ReadAbs(static_cast<uint32_t>(bank) + kDspLocatorOffset, locator, sizeof locator))
    return fail();
  // The locator is big-endian: the 256-byte-aligned area in the upper 24 bits, the end of the
  // block within that area in the low byte; the data begin 16 bytes into the area.
  const uint32_t e = static_cast<uint32_t>(locator[0]) << 24 |
                     static_cast<uint32_t>(locator[1]) << 16 |
                     static_cast<uint32_t>(locator[2]) << 8 | locator[3];
  // The low byte must exceed the 16 bytes skipped at the area start: locator bytes 00 12 34 50
  // give 64 bytes read from 0x00123410.
  if ((e & 0xFF) <= 0x10) return fail();
  const uint32_t length = (e & 0xFF) - 16;
  const uint32_t start = (e & 0xFFFFFF00) + 16;
  // On allocation failure the buffer is replaced by an empty one before failing.
  if (!result.Realloc(length) || !result.SetCount(length)) {
    result = CBufferBase<unsigned char>();
    return fail();
  }
  if (!ReadAbs(start, result.GetData(), static_cast<int>(length))) return fail();
  return result;
}

// Sets the hard reset bit by read-modify-write of the control word; as the warning says, no
// further access to the board follows until the PC reboots.
bool CDriverVXB::HardReset() {
  if (!ModifyU32(kCtrlBase + kControlOffset, kHardReset, 0)) return false;
  LogWarning("VXB1: Real ResetBoard, no more access until PC reboot !");
  return true;
}

// hold is ignored here. Firmware above 0x10066 other than the two excluded values gets the board
// reset bit, for example 0x10067. An unreadable version, 0x10066 or below, or an excluded value
// falls through to HardReset.
bool CDriverVXB::ResetBoard(bool /*hold*/) {
  uint32_t version;
  if (ReadU32(kCtrlBase + kFirmwareOffset, &version) && version > 0x10066 &&
      version != 0x0101001E && version != 0x0101001F)
    return ModifyU32(kCtrlBase + kControlOffset, kBoardReset, 0);
  // Older firmware knows only the hard reset.
  return HardReset();
}

// Pulses the pico reset bit with two read-modify-writes of the control word and no pause between
// them; hold leaves the bit set.
bool CDriverVXB::ResetPico(bool hold) {
  if (!ModifyU32(kCtrlBase + kControlOffset, kPicoReset, 0)) return false;
  if (hold) return true;
  return ModifyU32(kCtrlBase + kControlOffset, 0, kPicoReset);
}

// Unlike the PCI family there is no run-bit check first; the 32-bit status at kCtrlBase + 4 is
// polled at once.
bool CDriverVXB::WaitEndReset() {
  auto readStatus = [this](uint32_t* status) { return ReadU32(kCtrlBase + kStatusOffset, status); };
  return WaitResetPhases(readStatus, kReadyLimitMs);
}

// The liveness pattern is read only after every reset phase has ended.
bool CDriverVXB::IsBoardAlive() {
  if (!WaitEndReset()) return false;
  return CheckLiveness();
}

// Same temporary-driver steps as the PCI probe: the serial, or 0 when the board cannot be opened.
uint32_t CDriverVXB::ProbeBoard(int boardIndex) {
  CDriverVXB driver(false);
  uint32_t serial = 0;
  if (driver.Open(boardIndex)) serial = driver.GetSerialNumber();
  driver.Close();
  return serial;
}

std::string CDriverVXB::GetBoardDescription(int boardIndex) {
  CDriverVXB driver(false);
  std::string text;
  if (driver.Open(boardIndex)) text = driver.GetBoardName();
  driver.Close();
  return text;
}
