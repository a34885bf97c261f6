// The register image of a simulated board: what a freshly started board of each family shows
// its driver, and the hold tests put on the boards' group writes. Built only with the file calls
// of this layer and the standard library, so any platform can share it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformBoardSim.h"
#include "zklib/platform/PlatformFile.h"

namespace zkplat {

namespace {

// PCI family registers.
constexpr uint32_t kPciIdent = 0x00000000;           // vendor (low 16 bits), device (high 16)
constexpr uint32_t kPciIdentValue = 0x903010B5;      // PLX 9030 bridge
constexpr uint32_t kPciProjectPointer = 0x00000083;  // 3 bytes: address bits 23..8, then 0x10
constexpr uint32_t kPciProjectName = 0x00001000;
constexpr uint32_t kPciName = 0x7F0001C0;
constexpr uint32_t kPciSerial = 0x7F0001FC;
constexpr uint32_t kPciReset = 0x7F000354;
constexpr uint32_t kPciStatus = 0x7F000502;
// Base to which the liveness pattern's offset is added for this family.
constexpr uint32_t kPciPagedBase = 0x40000000;

// VXB family registers.
constexpr uint32_t kVxbSerial = 0x0019FFE8;
constexpr uint32_t kVxbMagic = 0x0019FFFC;
constexpr uint32_t kVxbDspBankA = 0x00320000;
constexpr uint32_t kVxbDspBankSize = 0x20000;
constexpr uint32_t kVxbDspArea = 0x00338000;
constexpr uint8_t kVxbDspEnd = 0x50;  // block end within its 256-byte area: 64 data bytes
constexpr uint32_t kVxbNameBankA = 0x00360000;
constexpr uint32_t kVxbNameBankSize = 0x20000;
constexpr uint32_t kVxbProjectName = 0x003E0000;
constexpr uint32_t kVxbControl = 0x7F010000;
constexpr uint32_t kVxbStatus = 0x7F010004;
constexpr uint32_t kVxbFirmware = 0x7F010080;
constexpr uint32_t kVxbFirmwareValue = 0x00010100;
constexpr uint32_t kVxbPagedBase = 0x80000000;

// Both families.
constexpr uint32_t kLivenessOffset = 0x33;
constexpr uint32_t kLivenessLength = 11;
constexpr uint32_t kStatusPicoReady = 0x0002;
constexpr uint32_t kResetRunning = 0x04;

// Writes values into an open register image through BoardWriteAt; multi-byte helpers store the low
// byte first.
class CImageWriter {
 public:
  explicit CImageWriter(int fd) : m_fd(fd) {}
  // After the first failed or short write every later call is skipped, so Ok reports that failure
  // and its error number is still the last one when CreateSimBoard reads it.
  void Bytes(uint32_t address, const void* data, size_t size) {
    if (m_ok && BoardWriteAt(m_fd, address, data, size) != static_cast<long>(size)) m_ok = false;
  }
  void U8(uint32_t address, uint8_t value) { Bytes(address, &value, 1); }
  void U16(uint32_t address, uint16_t value) {
    uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    Bytes(address, b, 2);
  }
  // 0x00010100 is written as the bytes 00 01 01 00.
  void U32(uint32_t address, uint32_t value) {
    uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    Bytes(address, b, 4);
  }
  // A text in a zero-filled field of `size` bytes.
  void Text(uint32_t address, const std::string& text, size_t size) {
    char field[64] = {};
    std::memcpy(field, text.data(), std::min(text.size(), size));
    Bytes(address, field, size);
  }
  bool Ok() const { return m_ok; }

 private:
  int m_fd;
  bool m_ok = true;
};

// Each pattern byte holds its own offset, so the bytes at pagedBase + 0x33 through pagedBase +
// 0x3D read 0x33 through 0x3D.
void WriteLiveness(CImageWriter& image, uint32_t pagedBase) {
  uint8_t pattern[kLivenessLength];
  for (uint32_t i = 0; i < kLivenessLength; ++i)
    pattern[i] = static_cast<uint8_t>(kLivenessOffset + i);
  image.Bytes(pagedBase + kLivenessOffset, pattern, sizeof pattern);
}

void WritePciImage(CImageWriter& image, const SimBoardSettings& settings) {
  image.U32(kPciIdent, kPciIdentValue);
  // For kPciProjectName 0x1000 the three bytes are 0x00, 0x10, 0x10.
  const uint8_t pointer[3] = {static_cast<uint8_t>(kPciProjectName >> 16),
                              static_cast<uint8_t>(kPciProjectName >> 8), 0x10};
  image.Bytes(kPciProjectPointer, pointer, sizeof pointer);
  image.Text(kPciProjectName, settings.project, 12);
  // An empty name leaves the field as the sparse image's zeros.
  if (!settings.name.empty()) image.Text(kPciName, settings.name, 32);
  image.U32(kPciSerial, settings.serial);
  image.U32(kPciReset, kResetRunning);
  image.U16(kPciStatus, kStatusPicoReady);
  WriteLiveness(image, kPciPagedBase);
}

void WriteVxbImage(CImageWriter& image, const SimBoardSettings& settings) {
  image.U32(kVxbSerial, settings.serial);
  image.Bytes(kVxbMagic, "ZRVK", 4);
  // Bank A valid in its first-choice state, bank B left blank.
  image.U8(kVxbNameBankA, 0xE5);
  // The second marker sits on the bank's last byte, 0x360000 + 0x1FFFF = 0x37FFFF.
  image.U8(kVxbNameBankA + kVxbNameBankSize - 1, 0x5E);
  // The name goes at 0x364000, inside bank A.
  if (!settings.name.empty()) image.Text(kVxbNameBankA + 0x4000, settings.name, 32);
  image.U8(kVxbDspBankA, 0xEB);
  image.U8(kVxbDspBankA + kVxbDspBankSize - 1, 0xBE);
  const uint32_t locator = kVxbDspArea | kVxbDspEnd;
  // The locator 0x00338050 is stored high byte first, 00 33 80 50, unlike the little-endian U16
  // and U32 helpers.
  const uint8_t be[4] = {static_cast<uint8_t>(locator >> 24), static_cast<uint8_t>(locator >> 16),
                         static_cast<uint8_t>(locator >> 8), static_cast<uint8_t>(locator)};
  image.Bytes(kVxbDspBankA + 0x34, be, sizeof be);
  // The field spans area + 16 up to the block end at area + 0x50, 64 bytes, zero-filled after the
  // 20-character text.
  image.Text(kVxbDspArea + 16, "ZORVIK SIMULATED DSP", kVxbDspEnd - 16);
  image.Text(kVxbProjectName, settings.project, 12);
  image.U32(kVxbControl, 0);
  image.U32(kVxbStatus, kStatusPicoReady);
  image.U32(kVxbFirmware, kVxbFirmwareValue);
  WriteLiveness(image, kVxbPagedBase);
}

// False when the open, a short write or the close fails; the file is closed even after a short
// write.
bool WriteSmallFile(const std::string& path, const std::string& content) {
  int fd = OpenWriteNew(path);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content.data(), content.size()) == content.size();
  return CloseFile(fd) && ok;
}

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// An existing path succeeds only when it is a directory; a regular file in the way fails without a
// creation attempt.
bool MakeFolder(const std::string& path) {
  FileInfo info;
  if (GetFileInfo(path, &info)) return info.isDirectory;
  return MakeDirectory(path);
}

// Read relaxed for each group through SimBoardsHeld, but with the default ordering in the wait
// predicate, which runs under the output's lock.
std::atomic<bool> g_simBoardsHeld{false};
// Raised and lowered only around the actual wait, so it counts writes blocked right now.
std::atomic<uint32_t> g_simWritesHeld{0};
// The writes waiting under the hold, each by its output's lock and wake-up, so that letting the
// hold go can wake them. Never taken while a write holds its output's lock.
std::mutex g_heldWritesLock;
std::vector<std::pair<std::mutex*, std::condition_variable*>> g_heldWrites;

// Entries are matched by the pair of pointers; removal erases the first equal pair.
void ListHeldWrite(std::mutex* lock, std::condition_variable* closing, bool add) {
  std::lock_guard<std::mutex> guard(g_heldWritesLock);
  const auto entry = std::make_pair(lock, closing);
  if (add)
    g_heldWrites.push_back(entry);
  else
    g_heldWrites.erase(std::find(g_heldWrites.begin(), g_heldWrites.end(), entry));
}

}  // namespace

void HoldSimBoards(bool hold) {
  // Setting the hold only stores the flag: each write sees it before its next group. Letting it go
  // must also wake the writes already waiting.
  g_simBoardsHeld.store(hold);
  if (hold) return;
  // Each under its output's lock, so that a write about to wait cannot miss it.
  std::lock_guard<std::mutex> guard(g_heldWritesLock);
  for (const auto& [lock, closing] : g_heldWrites) {
    std::lock_guard<std::mutex> output(*lock);
    closing->notify_all();
  }
}

uint32_t SimBoardWritesHeld() { return g_simWritesHeld.load(); }

bool SimBoardsHeld() { return g_simBoardsHeld.load(std::memory_order_relaxed); }

void WaitOutSimBoardHold(std::condition_variable& closing, std::unique_lock<std::mutex>& guard,
                         const bool& closed) {
  if (closed || !SimBoardsHeld()) return;
  // Listed with the output's lock let go, in the order HoldSimBoards takes the two locks.
  std::mutex* const lock = guard.mutex();
  guard.unlock();
  ListHeldWrite(lock, &closing, true);
  guard.lock();
  g_simWritesHeld.fetch_add(1);
  // The predicate is tested with the output's lock held before blocking, so a release that came
  // while the write was being listed is seen at once; closed is read by reference, so
  // BoardRdsClose setting it under the same lock ends the wait too.
  closing.wait(guard, [&closed] { return closed || !g_simBoardsHeld.load(); });
  g_simWritesHeld.fetch_sub(1);
  guard.unlock();
  ListHeldWrite(lock, &closing, false);
  // The caller gets the output's lock back, as it had it on entry.
  guard.lock();
}

uint32_t ReadSimBoardPeriod(const std::string& folder) {
  int fd = OpenRead(folder + kPathSeparatorText + "sim.conf");
  if (fd < 0) return kSimBoardPeriodUs;
  char text[4096];
  // One byte is kept for the terminator; anything past 4095 bytes of sim.conf is not read.
  int64_t n = ReadSome(fd, text, sizeof text - 1);
  CloseFile(fd);
  if (n <= 0) return kSimBoardPeriodUs;
  text[n] = 0;
  uint32_t period = kSimBoardPeriodUs;
  const char* key = "period_us=";
  for (char* line = text; line && *line;) {
    char* next = std::strchr(line, '\n');
    // Lines are split in place; leading spaces and tabs are skipped and trailing spaces, tabs and
    // a carriage return are allowed after the number.
    if (next) *next++ = 0;
    while (*line == ' ' || *line == '\t') ++line;
    if (std::strncmp(line, key, std::strlen(key)) == 0) {
      char* end = nullptr;
      errno = 0;
      unsigned long value = std::strtoul(line + std::strlen(key), &end, 10);
      while (end && (*end == ' ' || *end == '\t' || *end == '\r')) ++end;
      // A later valid line overrides an earlier one; "period_us=0", "period_us=12ms" and values
      // out of range (strtoul's ERANGE included) leave the period as it was, e.g.
      // "period_us=50000\r" gives 50000.
      if (errno == 0 && end && *end == 0 && value >= 1 && value <= kSimBoardMaxPeriodUs)
        period = static_cast<uint32_t>(value);
    }
    line = next;
  }
  return period;
}

bool ParseSimBoardSerial(const std::string& text, uint32_t* serial) {
  // The prefix is only taken when digits follow, so "0x" alone is read as two digits and fails on
  // the x.
  size_t start = (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 2 : 0;
  const size_t digits = text.size() - start;
  if (digits < 1 || digits > 8) return false;
  uint32_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    // At most eight digits, so shifting never drops a bit; "0x1A2B" gives 0x1A2B, and nine digits
    // are refused earlier.
    value = value << 4 | d;
  }
  // A null serial turns the call into a validity check.
  if (serial) *serial = value;
  return true;
}

bool CreateSimBoard(const SimBoardSettings& settings, std::string* folder, std::string* error) {
  const bool pci = settings.family == "pci";
  // Every setting is checked before anything is created on disk, so a refused setting leaves the
  // board root untouched.
  if (!pci && settings.family != "vxb") return Fail(error, "family must be pci or vxb");
  if (settings.project.empty() || settings.project.size() > 12)
    return Fail(error, "project name must have 1 to 12 characters");
  if (settings.project.find('\0') != std::string::npos) return Fail(error, "bad project name");
  if (settings.name.size() > 32) return Fail(error, "board name must have at most 32 characters");
  if (!settings.name.empty() &&
      (settings.name[0] == 0x7F || settings.name.find('\0') != std::string::npos))
    return Fail(error, "bad board name");
  // Zero passes, meaning no sim.conf line; the upper bound matches what ReadSimBoardPeriod
  // accepts.
  if (settings.periodUs > kSimBoardMaxPeriodUs)
    return Fail(error, "period must be 1 to " + std::to_string(kSimBoardMaxPeriodUs) + " us");
  if (settings.version.size() > 20)
    return Fail(error, "version text must have at most 20 characters");

  const std::string root = settings.root.empty() ? BoardRoot() : settings.root;
  char id[16];
  // The folder name is the serial in eight upper-case hex digits: 0x1A2B gives "00001A2B".
  std::snprintf(id, sizeof id, "%08X", settings.serial);
  const std::string familyDir = root + kPathSeparatorText + settings.family;
  const std::string dir = familyDir + kPathSeparatorText + id;
  if (!MakeFolder(root) || !MakeFolder(familyDir))
    return Fail(error, "can not create " + familyDir + ": " + ErrorText(LastError()));
  // The board folder itself is created without the MakeFolder tolerance, so an existing folder
  // comes back as EEXIST and is refused.
  if (!MakeDirectory(dir)) {
    if (LastError() == EEXIST) return Fail(error, "board folder " + dir + " exists already");
    return Fail(error, "can not create " + dir + ": " + ErrorText(LastError()));
  }

  const std::string driver = dir + kPathSeparatorText + "Driver";
  int fd = OpenWriteNew(driver);
  if (fd < 0) return Fail(error, "can not create " + driver + ": " + ErrorText(LastError()));
  // The image is sized to kBoardImageBytes so every 32-bit address lies inside it before any
  // register is written.
  bool ok = TruncateFile(fd, static_cast<int64_t>(kBoardImageBytes));
  if (ok) {
    CImageWriter image(fd);
    if (pci)
      WritePciImage(image, settings);
    else
      WriteVxbImage(image, settings);
    ok = image.Ok();
  }
  // Taken before CloseFile, which could set a different error number.
  const int writeError = LastError();
  if (!CloseFile(fd)) ok = false;
  if (!ok) return Fail(error, "can not write " + driver + ": " + ErrorText(writeError));

  const std::string sep = kPathSeparatorText;
  // An empty regular "rds" marks the folder as a simulated board; sim.conf is written only for a
  // nonzero period, otherwise the real rate applies.
  if (!WriteSmallFile(dir + sep + "zkVersion", settings.version) ||
      !WriteSmallFile(dir + sep + "Log", std::string()) ||
      !WriteSmallFile(dir + sep + "rds", std::string()) ||
      (settings.periodUs > 0 &&
       !WriteSmallFile(dir + sep + "sim.conf",
                       "period_us=" + std::to_string(settings.periodUs) + "\n")))
    return Fail(error, "can not write the files of " + dir + ": " + ErrorText(LastError()));
  if (folder) *folder = dir;
  return true;
}

}  // namespace zkplat
