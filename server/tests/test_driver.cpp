// Board drivers against simulated board folders: discovery, identity, register map, bank
// selection, bit operations, resets, and the zorvik-simboard command line.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/DriverOS.h"
#include "server/DriverPCI.h"
#include "server/DriverVXB.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Thread.h"
#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformBoard.h"
#include "zklib/platform/PlatformFile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Packs a value in little-endian order, so U32(0x11223344) gives the bytes 44 33 22 11, the layout
// Poke writes into the register file.
Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// Returns exactly size bytes: the text is cut at size, and the rest is zero-filled. Text("Studio
// A", 32) gives 8 letters and 24 zeros, while a 40-letter text keeps only its first 32 letters and
// has no terminating zero.
Bytes Text(const std::string& s, size_t size) {
  Bytes b(size, 0);
  // The std::min bound keeps the copy inside b when s is longer than size. The cast to long makes
  // the iterator offset a signed type.
  std::copy(s.begin(), s.begin() + static_cast<long>(std::min(s.size(), size)), b.begin());
  return b;
}

// Each test gets a fresh board root under the temporary directory, passed to the drivers through
// ZORVIK_BOARD_ROOT. The log is set so that every line can be counted, and TearDown undoes all of
// it.
class DriverTest : public testing::Test {
 protected:
  void SetUp() override {
    // Static, so each test in this process gets a new suffix; the process id keeps parallel test
    // processes apart.
    static int counter = 0;
    m_root = fs::temp_directory_path() / ("zdrv_" + std::to_string(zkplat::CurrentProcessId()) +
                                          "_" + std::to_string(++counter));
    // Clears anything left in a folder of the same name, so the family tables see only this test's
    // boards.
    fs::remove_all(m_root);
    fs::create_directories(m_root);
    setenv("ZORVIK_BOARD_ROOT", m_root.c_str(), 1);
    // Board paths found by an earlier test would otherwise still be listed, pointing at folders
    // already deleted.
    CDriverOS::ResetBoardTables();
    // Every attempt of a retried transfer and the debug-level failure lines are counted.
    m_verbosity = g_LogVerbosity;
    m_fold = g_LogFoldRepeats;
    g_LogVerbosity = 8;
    g_LogFoldRepeats = false;
  }
  void TearDown() override {
    // Restores the saved log settings first, so later tests in the binary log as before.
    g_LogVerbosity = m_verbosity;
    g_LogFoldRepeats = m_fold;
    CDriverOS::ResetBoardTables();
    // Clears the clock override here too, so a test that fails before its own reset leaves no fast
    // clock behind.
    zkplat::SetMonotonicClockOverride({});
    unsetenv("ZORVIK_BOARD_ROOT");
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing it out of TearDown.
    fs::remove_all(m_root, ec);
  }

  // Creates one simulated board folder and returns its path. An empty name makes the description
  // fall back to the serial-number text.
  std::string MakeBoard(const char* family, uint32_t serial, const std::string& name = "",
                        const std::string& project = "FM_RDS") {
    zkplat::SimBoardSettings settings;
    settings.root = m_root.string();
    settings.family = family;
    settings.serial = serial;
    settings.name = name;
    settings.project = project;
    std::string folder, error;
    // EXPECT rather than ASSERT: gtest's ASSERT macros only compile in functions that return void.
    EXPECT_TRUE(zkplat::CreateSimBoard(settings, &folder, &error)) << error;
    return folder;
  }
  // Writes bytes straight into the board's register file, bypassing the driver, to set up the
  // state the driver is then asked about.
  static void Poke(const std::string& folder, uint32_t address, const Bytes& bytes) {
    const int fd = zkplat::BoardOpenRegisters(folder);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zkplat::BoardWriteAt(fd, address, bytes.data(), bytes.size()),
              static_cast<long>(bytes.size()));
    zkplat::CloseFile(fd);
  }
  static Bytes Peek(const std::string& folder, uint32_t address, size_t size) {
    // Prefilled with 0xEE, so bytes that a short read did not fill stand out in a failed
    // comparison.
    Bytes b(size, 0xEE);
    const int fd = zkplat::BoardOpenRegisters(folder);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(zkplat::BoardReadAt(fd, address, b.data(), size), static_cast<long>(size));
    zkplat::CloseFile(fd);
    return b;
  }
  static uint32_t PeekU32(const std::string& folder, uint32_t address) {
    const Bytes b = Peek(folder, address, 4);
    // b[3] is widened to uint32_t before the shift by 24, because shifting the int-promoted byte
    // 0xFF by 24 would overflow int.
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
  }

  fs::path m_root;
  int m_verbosity = 4;
  bool m_fold = true;
};

// The project name as the board thread reads it: PCI through the pointer at 0x83, VXB at
// 0x3E0000.
std::string ReadProject(CBaseDriver& driver) {
  // Thirteen bytes hold a 12-byte name plus a terminating zero, so the returned string always
  // ends.
  char name[13] = {};
  if (driver.GetFamily() == CBaseDriver::kFamilyVXB) {
    if (!driver.ReadAbs(0x3E0000, name, 12)) return "?";
    return name;
  }
  uint8_t p[3];
  // The three bytes at 0x83 are accepted only when the third is 0x10; otherwise the result is "?".
  if (!driver.ReadAbs(0x83, p, 3) || p[2] != 0x10) return "?";
  // The first two bytes give the top of the address: p = {0x12, 0x34, 0x10} reads the name at
  // (0x12 * 256 + 0x34) * 256 = 0x123400.
  if (!driver.ReadAbs(static_cast<uint32_t>((p[0] * 256 + p[1]) * 256), name, 12)) return "?";
  return name;
}

int RunTool(const std::string& args) {
  // All of the tool's output is discarded; only its exit code is checked.
  const std::string command =
      std::string(ZORVIK_BINARY_DIR "/tools/zorvik-simboard ") + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return (status >> 8) & 0xFF;  // the POSIX wait status holds the exit code in bits 8..15
}

// Boards made by the command-line tool must be found, probed, described and opened by both driver
// families.
TEST_F(DriverTest, ToolMakesBoardsTheDriversOpenAndIdentify) {
  const std::string root = " --root " + m_root.string();
  EXPECT_EQ(RunTool("create" + root + " --family pci --serial 0A0B0C0D --project FM_RDS"), 0);
  EXPECT_EQ(RunTool("create" + root +
                    " --family vxb --serial 0x11223344 --project FM_RDS "
                    "--name Tower --period-us 2000"),
            0);
  // Refusals: an existing board and bad command lines.
  struct Case {
    const char* args;
    int exitCode;
  } cases[] = {
      {" --family pci --serial 0A0B0C0D --project FM_RDS", 1},
      {" --family isa --serial 1 --project FM_RDS", 2},
      {" --family pci --serial 123456789 --project FM_RDS", 2},
      {" --family pci --serial 12G --project FM_RDS", 2},
      {" --family pci --serial 1 --project ABCDEFGHIJKLM", 1},
      {" --family pci --serial 2 --project FM --period-us 0", 2},
      {" --family pci --serial 2 --project FM --period-us 1000001", 2},
      {" --family pci --serial 2", 2},
      {" --family pci --serial 2 --project", 2},
  };
  // Exit code 1 is for a refusal of a well-formed request: a board that already exists, or a
  // 13-letter project. Exit code 2 is for a bad command line: an unknown family, a serial of 9 hex
  // digits, a non-hex serial, a period of 0 or above 1000000, or a missing project.
  for (const Case& c : cases)
    EXPECT_EQ(RunTool(std::string("create") + root + c.args), c.exitCode) << c.args;
  // destroy is run without --family and --serial, and a nonzero exit is expected.
  EXPECT_NE(RunTool("destroy" + root), 0);

  CDriverPCI pci;
  CDriverVXB vxb;
  ASSERT_EQ(pci.GetBoardCount(), 1);
  ASSERT_EQ(vxb.GetBoardCount(), 1);
  EXPECT_EQ(CDriverPCI::ProbeBoard(0), 0x0A0B0C0Du);
  EXPECT_EQ(CDriverVXB::ProbeBoard(0), 0x11223344u);
  // With no name given, the PCI description is built from the serial: 10, 11 and 3085 are 0x0A,
  // 0x0B and 0x0C0D written in decimal.
  EXPECT_EQ(CDriverPCI::GetBoardDescription(0), "S/N 10.11.3085");
  EXPECT_EQ(CDriverVXB::GetBoardDescription(0), "Tower");
  EXPECT_EQ(CDriverOS::GetDriverVersion(CBaseDriver::kFamilyPCI), "zorvik-sim 1.0");
  // An unknown family number gives an empty version text.
  EXPECT_EQ(CDriverOS::GetDriverVersion(7), "");

  // Runs the same checks through the CDriverOS interface for one board of each family. Only the
  // PCI board reports IsNewBoard.
  for (CDriverOS* family : {static_cast<CDriverOS*>(&pci), static_cast<CDriverOS*>(&vxb)}) {
    std::unique_ptr<CBaseDriver> board(family->CreateForBoard(0));
    EXPECT_EQ(board->GetFamily(), family->GetFamily());
    EXPECT_FALSE(board->HasHardwareBits());
    ASSERT_TRUE(board->IsOpen());
    EXPECT_EQ(ReadProject(*board), "FM_RDS");
    EXPECT_TRUE(board->WaitEndReset());
    EXPECT_TRUE(board->IsBoardAlive());
    EXPECT_EQ(board->IsNewBoard(), board->GetFamily() == CBaseDriver::kFamilyPCI);
    // The board comes back as a CBaseDriver, so it is cast back to reach the CDriverOS path
    // accessor.
    EXPECT_FALSE(static_cast<CDriverOS*>(board.get())->GetBoardPath().empty());
    EXPECT_TRUE(board->Close());
    EXPECT_FALSE(board->IsOpen());
    // After Close the path is empty, just as IsOpen is false.
    EXPECT_TRUE(static_cast<CDriverOS*>(board.get())->GetBoardPath().empty());
  }
  CDriverVXB board;
  ASSERT_TRUE(board.Open(0));
  const CBufferBase<unsigned char> dsp = board.GetDSPXtraInfo();
  ASSERT_EQ(dsp.GetCount(), 64u);
  // The 64-byte block begins with a zero-terminated text, so it can be read as a C string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dsp.GetData())), "ZORVIK SIMULATED DSP");
}

TEST_F(DriverTest, PciSerialNumberRules) {
  const std::string folder = MakeBoard("pci", 0);
  struct Case {
    uint32_t first, second, expected;
  } cases[] = {
      {0x12345678, 0x9ABCDEF0, 0x12345678}, {0xFFFFFFFF, 0x12345678, 0x12345678},
      {0x00000000, 0x12345678, 0x12345678}, {0xFFFFFFFF, 0xFFFFFFFF, 0},
      {0x00000000, 0x00000000, 0},          {0xFFFFFFFF, 0x00000000, 0},
  };
  CDriverPCI driver;
  ASSERT_TRUE(driver.Open(0));
  // The word at 0x7F0001FC wins unless it is 0 or 0xFFFFFFFF; then the word at 0x7F000188 is used
  // under the same rule. When both are 0 or all ones, the result is 0.
  for (const Case& c : cases) {
    Poke(folder, 0x7F0001FC, U32(c.first));
    Poke(folder, 0x7F000188, U32(c.second));
    EXPECT_EQ(driver.GetSerialNumber(), c.expected) << std::hex << c.first << " " << c.second;
  }
}

TEST_F(DriverTest, VxbSerialNumberNeedsTheMagic) {
  const std::string folder = MakeBoard("vxb", 0);
  struct Case {
    const char* magic;
    uint32_t serial, expected;
  } cases[] = {
      {"ZRVK", 0x11223344, 0x11223344}, {"ZRVK", 0, 0x01010001}, {"ZRVK", 0xFFFFFFFF, 0x01010001},
      {"KVRZ", 0x11223344, 0},          {"ZRVk", 0x11223344, 0}, {"\0\0\0\0", 0x11223344, 0},
  };
  CDriverVXB driver;
  ASSERT_TRUE(driver.Open(0));
  // Without the exact magic "ZRVK" at 0x19FFFC the serial is 0, and the match is case-sensitive,
  // so "ZRVk" fails. With the magic present, a stored 0 or 0xFFFFFFFF reads as 0x01010001.
  for (const Case& c : cases) {
    Poke(folder, 0x19FFFC, Bytes(c.magic, c.magic + 4));
    Poke(folder, 0x19FFE8, U32(c.serial));
    EXPECT_EQ(driver.GetSerialNumber(), c.expected) << c.magic << " " << std::hex << c.serial;
  }
}

TEST_F(DriverTest, BoardDescriptionTexts) {
  const std::string pci = MakeBoard("pci", 0x0A0B0C0D);
  const std::string vxb = MakeBoard("vxb", 0);
  const std::string longName(40, 'N');
  struct Case {
    bool vxbBoard;
    Bytes name;
    const char* magic;
    std::string expected;
  } cases[] = {
      {false, Text("Studio A", 32), "", "Studio A"},
      {false, Text(longName, 32), "", std::string(32, 'N')},
      {false, Text("", 32), "", "S/N 10.11.3085"},
      {false, Text("\x7FName", 32), "", "S/N 10.11.3085"},
      {true, Text("Tower", 32), "ZRVK", "Tower"},
      {true, Text(longName, 32), "ZRVK", std::string(32, 'N')},
      {true, Text("", 32), "ZRVK", "[S/N 01010001]"},
      {true, Text("\x7F", 32), "ZRVK", "[S/N 01010001]"},
      {true, Text("", 32), "ZRVX", "[S/N 00000000]"},
  };
  // Only printable names are used, cut at 32 characters. An empty name, or one starting with 0x7F,
  // falls back to a serial text. PCI uses the dotted form, and VXB uses bracketed hex whose serial
  // follows the magic rule above.
  for (const Case& c : cases) {
    if (c.vxbBoard) {
      Poke(vxb, 0x364000, c.name);
      Poke(vxb, 0x19FFFC, Bytes(c.magic, c.magic + 4));
      EXPECT_EQ(CDriverVXB::GetBoardDescription(0), c.expected);
    } else {
      Poke(pci, 0x7F0001C0, c.name);
      EXPECT_EQ(CDriverPCI::GetBoardDescription(0), c.expected);
    }
  }
  // Boards that cannot be opened have no description and no serial number.
  EXPECT_EQ(CDriverPCI::GetBoardDescription(3), "");
  // Index 1 has no VXB board, so probing it yields 0.
  EXPECT_EQ(CDriverVXB::ProbeBoard(1), 0u);
}

TEST_F(DriverTest, BankSelectionByStateAndMarker) {
  const std::string folder = MakeBoard("vxb", 0x01020304, "BankA");
  Poke(folder, 0x384000, Text("BankB", 32));
  CDriverVXB driver;
  ASSERT_TRUE(driver.Open(0));
  struct Case {
    uint8_t stateA, markerA, stateB, markerB;
    int32_t withFallback, without;
    const char* name;
  } names[] = {
      {0x05, 0x5E, 0xE5, 0x5E, 0x380000, 0x380000, "BankB"},
      {0xE5, 0x5E, 0xE5, 0x5E, 0x360000, 0x360000, "BankA"},
      {0xE5, 0x00, 0x05, 0x5E, 0x380000, 0x380000, "BankB"},
      {0x05, 0x5E, 0x05, 0x5E, 0x360000, 0x360000, "BankA"},
      {0x05, 0x5E, 0xE5, 0x5F, 0x360000, 0x360000, "BankA"},
      {0x00, 0x5E, 0x00, 0x5E, 0x360000, -1, "BankA"},
      {0xE5, 0xBE, 0xE5, 0xBE, 0x360000, -1, "BankA"},
  };
  // Each bank has a state byte at its start and a marker byte at its last address. The expected
  // bank follows from both bytes together. In the last two rows no bank qualifies:
  // GetNameBank(false) gives -1, while GetNameBank(true) falls back to the first bank, 0x360000.
  // The name is then read 0x4000 into the chosen bank.
  for (const Case& c : names) {
    Poke(folder, 0x360000, {c.stateA});
    Poke(folder, 0x37FFFF, {c.markerA});
    Poke(folder, 0x380000, {c.stateB});
    Poke(folder, 0x39FFFF, {c.markerB});
    EXPECT_EQ(driver.GetNameBank(true), c.withFallback);
    EXPECT_EQ(driver.GetNameBank(false), c.without);
    EXPECT_EQ(driver.GetBoardName(), c.name);
  }

  // DSP banks: the locator of the chosen bank points to the block.
  Poke(folder, 0x338010, Bytes(64, 0xA5));
  Poke(folder, 0x358010, Bytes(32, 0x5A));
  struct DspCase {
    uint8_t stateA, markerA, stateB, markerB;
    Bytes locatorA, locatorB;
    uint32_t length;
    uint8_t content;
  } dsp[] = {
      {0xEB, 0xBE, 0x00, 0x00, {0x00, 0x33, 0x80, 0x50}, {}, 64, 0xA5},
      {0x0B, 0xBE, 0xEB, 0xBE, {0x00, 0x33, 0x80, 0x50}, {0x00, 0x35, 0x80, 0x30}, 32, 0x5A},
      {0xEB, 0xBE, 0x00, 0x00, {0x00, 0x33, 0x80, 0x10}, {}, 0, 0},
      {0xEB, 0xBE, 0x00, 0x00, {0x00, 0x33, 0x80, 0x05}, {}, 0, 0},
      {0xEB, 0xBF, 0xEB, 0x00, {0x00, 0x33, 0x80, 0x50}, {}, 0, 0},
  };
  // Only the chosen bank's locator decides the block. The rows whose locator ends in 0x10 or 0x05,
  // and the row whose markers do not match, give an empty block and log the failure.
  for (const DspCase& c : dsp) {
    Poke(folder, 0x320000, {c.stateA});
    Poke(folder, 0x33FFFF, {c.markerA});
    Poke(folder, 0x340000, {c.stateB});
    Poke(folder, 0x35FFFF, {c.markerB});
    Poke(folder, 0x320034, c.locatorA);
    if (!c.locatorB.empty()) Poke(folder, 0x340034, c.locatorB);
    CLogCapture log;
    const CBufferBase<unsigned char> block = driver.GetDSPXtraInfo();
    ASSERT_EQ(block.GetCount(), c.length);
    for (uint32_t i = 0; i < block.GetCount(); ++i) ASSERT_EQ(block[i], c.content);
    // The failure line appears exactly when no block came back.
    EXPECT_EQ(log.Contains("CDriverVXB::GetDSPXtraInfo failed"), c.length == 0);
  }
}

TEST_F(DriverTest, SetAndClearBitsWithAndWithoutHardwareRegisters) {
  const std::string pci = MakeBoard("pci", 1);
  const std::string vxb = MakeBoard("vxb", 2);
  for (const std::string& folder : {pci, vxb}) {
    // The feature byte at 0x7F000400 decides the mode: 1 gives no hardware bit registers and 2
    // gives them. Each driver is made through CreateForBoard after the byte is written, so it
    // reads the current value.
    for (uint8_t features : {uint8_t{1}, uint8_t{2}}) {
      const bool hardware = features > 1;
      Poke(folder, 0x7F000400, {features});
      Poke(folder, 0x7F000500, {0xF0, 0x0F, 0x00, 0x00});
      Poke(folder, 0x7E000500, {0, 0, 0, 0});
      Poke(folder, 0x7D000500, {0, 0, 0, 0});
      std::unique_ptr<CDriverOS> family;
      if (folder == pci)
        family = std::make_unique<CDriverPCI>();
      else
        family = std::make_unique<CDriverVXB>();
      std::unique_ptr<CBaseDriver> driver(family->CreateForBoard(0));
      ASSERT_EQ(driver->HasHardwareBits(), hardware);
      const uint8_t set[2] = {0x0F, 0x01};
      const uint8_t clear[1] = {0x01};
      // Sets 0x0F and 0x01 at control offsets 0 and 1, then clears 0x01 at offset 2.
      ASSERT_TRUE(driver->SetCtrlBits(0, set, 2));
      ASSERT_TRUE(driver->ClearCtrlBits(2, clear, 1));
      // With hardware registers, set masks go to the copy at 0x7E000500 and clear masks to the
      // copy at 0x7D000500, each at the same offset, while the control bytes stay untouched.
      if (hardware) {
        EXPECT_EQ(Peek(folder, 0x7E000500, 2), (Bytes{0x0F, 0x01}));
        EXPECT_EQ(Peek(folder, 0x7D000502, 1), (Bytes{0x01}));
        EXPECT_EQ(Peek(folder, 0x7F000500, 3), (Bytes{0xF0, 0x0F, 0x00}));
      } else {
        EXPECT_EQ(Peek(folder, 0x7F000500, 3), (Bytes{0xFF, 0x0F, 0x00}));
        // Offset 2 is raised to 0xFF first, so the clear visibly drops only bit 0, giving 0xFE.
        Poke(folder, 0x7F000502, {0xFF});
        ASSERT_TRUE(driver->ClearCtrlBits(2, clear, 1));
        EXPECT_EQ(Peek(folder, 0x7F000502, 1), (Bytes{0xFE}));
        EXPECT_EQ(Peek(folder, 0x7E000500, 4), (Bytes{0, 0, 0, 0}));
      }
      // A zero-length mask is refused in either mode.
      EXPECT_FALSE(driver->SetCtrlBits(0, set, 0));
    }
  }
  // The PCI local region has the same pair at 0x300.
  Poke(pci, 0x7F000400, {1});
  CDriverPCI driver;
  ASSERT_TRUE(driver.Open(0));
  // Local offset 4 maps to 0x7F000304, and clearing the same 0x81 mask reads back 0.
  driver.InitBoardFeatures();
  const uint8_t mask[1] = {0x81};
  ASSERT_TRUE(driver.SetLocalBits(4, mask, 1));
  EXPECT_EQ(Peek(pci, 0x7F000304, 1), (Bytes{0x81}));
  ASSERT_TRUE(driver.ClearLocalBits(4, mask, 1));
  uint8_t value = 0xEE;
  ASSERT_TRUE(driver.ReadLocal(4, &value, 1));
  EXPECT_EQ(value, 0);
}

TEST_F(DriverTest, RegisterRegionsAndPagedAddresses) {
  struct Case {
    bool vxb;
    uint32_t page, offset, address;
  } paged[] = {
      {false, 0, 0x33, 0x40000033},        {false, 2, 0x1234567, 0x42234567},
      {false, 0x3F, 0xFFFFFF, 0x7FFFFFFF}, {true, 0, 0x33, 0x80000033},
      {true, 3, 0x1FFFFFFF, 0xBFFFFFFF},   {true, 9, 5, 0x90000005},
      {true, 8, 0x10, 0x80000010},
  };
  // The table fits PCI addresses of 0x40000000 | page << 24 | (offset & 0xFFFFFF), as in page 2
  // with 0x1234567 giving 0x42234567. VXB fits 0x80000000 | page << 28 | (offset & 0x0FFFFFFF),
  // where page 8 coincides with page 0 and page 9 gives 0x90000005.
  for (const Case& c : paged) {
    EXPECT_EQ(c.vxb ? CDriverVXB::PagedAddress(c.page, c.offset)
                    : CDriverPCI::PagedAddress(c.page, c.offset),
              c.address);
  }
  const std::string pci = MakeBoard("pci", 1);
  const std::string vxb = MakeBoard("vxb", 2);
  CDriverPCI p;
  CDriverVXB v;
  ASSERT_TRUE(p.Open(0));
  ASSERT_TRUE(v.Open(0));
  const uint8_t b = 0x5C;
  struct Region {
    CBaseDriver* driver;
    const std::string* folder;
    std::function<bool(CBaseDriver&)> write;
    uint32_t address;
  } regions[] = {
      {&p, &pci, [&](CBaseDriver& d) { return d.WriteMem(0x10, &b, 1); }, 0x7F000010},
      {&p, &pci, [&](CBaseDriver& d) { return d.WriteCtrl(0x10, &b, 1); }, 0x7F000510},
      {&p, &pci, [&](CBaseDriver& d) { return d.WriteAux(0x10, &b, 1); }, 0x7F000810},
      {&p, &pci, [&](CBaseDriver& d) { return d.WriteAbs(0x123456, &b, 1); }, 0x123456},
      {&p, &pci, [&](CBaseDriver& d) { return d.WritePaged(2, 0x77, &b, 1); }, 0x42000077},
      {&v, &vxb, [&](CBaseDriver& d) { return d.WriteMem(0x10, &b, 1); }, 0x7F000010},
      {&v, &vxb, [&](CBaseDriver& d) { return d.WriteCtrl(0x10, &b, 1); }, 0x7F010010},
      {&v, &vxb, [&](CBaseDriver& d) { return d.WriteAux(0x10, &b, 1); }, 0x7F000810},
      {&v, &vxb, [&](CBaseDriver& d) { return d.WritePaged(2, 0x77, &b, 1); }, 0xA0000077},
      {&v, &vxb, [&](CBaseDriver& d) { return d.WriteAbs(0xFFFFFFFF, &b, 1); }, 0xFFFFFFFF},
  };
  // Each write goes through the driver, and the byte is then found at the expected file address.
  // For example, control offset 0x10 lands at 0x7F000510 on PCI and at 0x7F010010 on VXB.
  for (const Region& r : regions) {
    ASSERT_TRUE(r.write(*r.driver)) << std::hex << r.address;
    EXPECT_EQ(Peek(*r.folder, r.address, 1), Bytes{b}) << std::hex << r.address;
  }
  uint8_t info = 0;
  // The info region starts at 0x7F000100, so info offset 4 reads 0x7F000104.
  Poke(pci, 0x7F000104, {0x42});
  ASSERT_TRUE(p.ReadInfo(4, &info, 1));
  EXPECT_EQ(info, 0x42);
}

TEST_F(DriverTest, OpenChecksTheIndex) {
  MakeBoard("pci", 0x200);
  MakeBoard("pci", 0x100);
  CDriverPCI driver;
  ASSERT_EQ(driver.GetBoardCount(), 2);
  // Folders are listed in name order.
  EXPECT_EQ(CDriverPCI::ProbeBoard(0), 0x100u);
  EXPECT_EQ(CDriverPCI::ProbeBoard(1), 0x200u);
  // Indexes past the end and negative indexes both fail, leave the driver closed, log the same
  // line and give no RDS handle.
  for (int index : {2, 5, -2, -100}) {
    CLogCapture log;
    EXPECT_FALSE(driver.Open(index)) << index;
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_TRUE(log.Contains("No board found, or driver not installed. Can not continue."));
    EXPECT_EQ(driver.OpenRds(index), CBaseDriver::kInvalidHandle);
  }
  ASSERT_TRUE(driver.Open(1));
  // kStoredBoard reopens index 1, the one stored by the last successful Open.
  ASSERT_TRUE(driver.Open(CBaseDriver::kStoredBoard));
  EXPECT_EQ(driver.GetSerialNumber(), 0x200u);
  EXPECT_EQ(driver.GetBoardIndex(), 1);
  const int rds = driver.OpenRds(CBaseDriver::kStoredBoard);
  EXPECT_NE(rds, CBaseDriver::kInvalidHandle);
  CBaseDriver::RdsClose(rds);
  // No VXB folders exist, so that family counts none.
  EXPECT_EQ(CDriverVXB().GetBoardCount(), 0);
}

TEST_F(DriverTest, FamilyTableHoldsAtMost128Boards) {
  // Makes three folders more than the table holds; names of the form B000 to B130 sort in creation
  // order.
  for (int i = 0; i < kMaxBoardsPerFamily + 3; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "B%03d", i);
    fs::create_directories(m_root / "pci" / id);
  }
  // A plain file among the folders is not counted and not logged as ignored.
  std::ofstream(m_root / "pci" / "not-a-folder") << "x";
  CLogCapture log;
  CDriverPCI driver;
  EXPECT_EQ(driver.GetBoardCount(), kMaxBoardsPerFamily);
  EXPECT_EQ(g_BoardPathsPCI[0], (m_root / "pci" / "B000").string());
  // One log line for each of the three folders past the limit, the last being B130.
  EXPECT_EQ(log.Count("boards: "), 3u);
  EXPECT_TRUE(log.Contains("B130 ignored"));
}

TEST_F(DriverTest, ShortTransfersAreRetriedThenFail) {
  const std::string folder = MakeBoard("pci", 1);
  // Cuts the register file to 16 bytes, so any transfer that crosses offset 16 comes back short.
  fs::resize_file(fs::path(folder) / "Driver", 16);
  CDriverPCI driver;
  ASSERT_TRUE(driver.Open(0));
  CLogCapture log;
  uint8_t buffer[8];
  EXPECT_FALSE(driver.ReadAbs(12, buffer, 8));
  // Reading 8 bytes at 12 gets only 4. The transfer is tried three times, and each attempt is
  // logged in hex: 0x10 is the file end and 0xc is the address.
  EXPECT_EQ(log.Count("### Read 4 bytes instead of 8 (ptr is 10 for adr c)"), 3u);
  EXPECT_TRUE(driver.ReadAbs(8, buffer, 8));
  // A read that ends exactly at the file end works; a zero-length read is refused.
  EXPECT_FALSE(driver.ReadAbs(8, buffer, 0));
}

TEST_F(DriverTest, ResetPicoHoldsOrPulsesTheBit) {
  const std::string pci = MakeBoard("pci", 1);
  const std::string vxb = MakeBoard("vxb", 2);
  CDriverPCI p;
  CDriverVXB v;
  ASSERT_TRUE(p.Open(0));
  ASSERT_TRUE(v.Open(0));
  // The other bits are preset, so the checks show that the pico bit alone changes: 0x01 of the
  // second PCI byte, and 0x100 of the VXB word.
  Poke(pci, 0x7F000500, {0x01, 0x80});
  Poke(vxb, 0x7F010000, U32(0x80000001));
  EXPECT_TRUE(p.ResetPico(true));
  EXPECT_TRUE(v.ResetPico(true));
  EXPECT_EQ(Peek(pci, 0x7F000500, 2), (Bytes{0x01, 0x81}));
  EXPECT_EQ(PeekU32(vxb, 0x7F010000), 0x80000101u);
  EXPECT_TRUE(p.ResetPico(false));
  EXPECT_TRUE(v.ResetPico(false));
  EXPECT_EQ(Peek(pci, 0x7F000500, 2), (Bytes{0x01, 0x80}));
  EXPECT_EQ(PeekU32(vxb, 0x7F010000), 0x80000001u);
}

TEST_F(DriverTest, BoardResets) {
  const std::string vxb = MakeBoard("vxb", 2);
  const std::string pci = MakeBoard("pci", 1);
  CDriverVXB v;
  ASSERT_TRUE(v.Open(0));
  struct Case {
    uint32_t firmware, bit;
  } cases[] = {{0x0101001E, 0x10000}, {0x0101001F, 0x10000}, {0x10066, 0x10000},
               {0x10067, 0x20000},    {0x0101001D, 0x20000}, {0, 0x10000}};
  // The firmware word at 0x7F010080 picks the reset bit written into 0x7F010000. Only the rows
  // that set 0x10000 log the real reset message, and bit 0x1 stays set in every row.
  for (const Case& c : cases) {
    Poke(vxb, 0x7F010080, U32(c.firmware));
    Poke(vxb, 0x7F010000, U32(0x1));
    CLogCapture log;
    EXPECT_TRUE(v.ResetBoard(false));
    EXPECT_EQ(PeekU32(vxb, 0x7F010000), 0x1u | c.bit) << std::hex << c.firmware;
    EXPECT_EQ(log.Contains("VXB1: Real ResetBoard, no more access until PC reboot !"),
              c.bit == 0x10000);
  }

  CDriverPCI family;
  // With feature byte 2 the reset goes through the clear register at 0x7D000354, and 0x7E000354
  // stays 0. With feature byte 1 the driver clears bit 0x4 in place, turning 0x104 into 0x100, and
  // sets it again on release.
  for (uint8_t features : {uint8_t{1}, uint8_t{2}}) {
    Poke(pci, 0x7F000400, {features});
    Poke(pci, 0x7F000354, U32(0x104));
    Poke(pci, 0x7D000354, U32(0));
    Poke(pci, 0x7E000354, U32(0));
    std::unique_ptr<CBaseDriver> p(family.CreateForBoard(0));
    EXPECT_TRUE(p->ResetBoard(true));
    if (features > 1) {
      EXPECT_EQ(PeekU32(pci, 0x7D000354), 0x4u);
      EXPECT_EQ(PeekU32(pci, 0x7E000354), 0u);
      continue;
    }
    // While bit 0x4 is clear, WaitEndReset reports the board as in reset.
    EXPECT_EQ(PeekU32(pci, 0x7F000354), 0x100u);
    CLogCapture log;
    EXPECT_FALSE(p->WaitEndReset());
    EXPECT_TRUE(log.Contains("WaitEndReset: Error board is in reset"));
    EXPECT_TRUE(p->ResetBoard(false));
    EXPECT_EQ(PeekU32(pci, 0x7F000354), 0x104u);
    EXPECT_TRUE(p->WaitEndReset());
  }
}

TEST_F(DriverTest, WaitEndResetPhasesAndLiveness) {
  const std::string pci = MakeBoard("pci", 1);
  const std::string vxb = MakeBoard("vxb", 2);
  // Each reading of the clock moves it on by 16 s, so every limit passes at once.
  std::atomic<uint64_t> now{1000000};
  // fetch_add returns the old value, so the first reading is 1 s and each later one is 16 s on.
  zkplat::SetMonotonicClockOverride([&now] { return now.fetch_add(16000000); });
  struct Case {
    uint32_t status;
    const char* message;  // null: the reset has ended
  } cases[] = {
      {0x0002, nullptr},
      {0x1002, "WaitEndReset: Timeout waiting board reset"},
      {0x2002, "WaitEndReset: Timeout waiting pico reset"},
      {0x0000, "WaitEndReset: Timeout waiting pico ready"},
  };
  CDriverPCI p;
  CDriverVXB v;
  for (const Case& c : cases) {
    // The same status is written to both boards: PCI as two bytes at 0x7F000502, and VXB as a word
    // at 0x7F010004.
    Poke(pci, 0x7F000502, {static_cast<uint8_t>(c.status), static_cast<uint8_t>(c.status >> 8)});
    Poke(vxb, 0x7F010004, U32(c.status));
    for (CBaseDriver* d : {static_cast<CBaseDriver*>(&p), static_cast<CBaseDriver*>(&v)}) {
      CLogCapture log;
      EXPECT_EQ(d->WaitEndReset(), c.message == nullptr) << c.status;
      if (c.message) {
        EXPECT_TRUE(log.Contains(c.message)) << c.message;
      }
      // Liveness follows the same status: only the status that ends the reset counts as alive.
      EXPECT_EQ(d->IsBoardAlive(), c.message == nullptr);
    }
  }
  zkplat::SetMonotonicClockOverride({});
  // A broken liveness pattern.
  Poke(pci, 0x7F000502, {0x02, 0x00});
  EXPECT_TRUE(p.IsBoardAlive());
  // 0x40000038 is PCI page 0, offset 0x38. Zeroing that byte alone makes the board not alive,
  // although the status still shows the reset ended.
  Poke(pci, 0x40000038, {0x00});
  EXPECT_FALSE(p.IsBoardAlive());
}

// A board whose pico never gets ready keeps WaitEndReset polling for seconds (4 s PCI, 15 s
// VXB); a stop request to the thread that polls ends the wait at the next round instead.
class ResetWaiter : public CThread {
 public:
  explicit ResetWaiter(CBaseDriver* driver) : m_driver(driver) {}
  // Stops and joins the thread before m_driver can go out of scope.
  ~ResetWaiter() override { StopAndWait(); }
  // Stays -1 until the thread finishes the wait, then holds 1 for success and 0 for failure.
  std::atomic<int> result{-1};

 protected:
  uint32_t ThreadEntry() override {
    // Runs on the new thread, so the driver's wait loop can see a stop request made on this
    // thread.
    result = m_driver->WaitEndReset() ? 1 : 0;
    return 0;
  }

 private:
  CBaseDriver* m_driver;
};

TEST_F(DriverTest, ResetWaitEndsOnStopRequest) {
  const std::string pci = MakeBoard("pci", 1);
  const std::string vxb = MakeBoard("vxb", 2);
  Poke(pci, 0x7F000502, {0x00, 0x00});
  Poke(vxb, 0x7F010004, U32(0));
  CDriverPCI p;
  CDriverVXB v;
  for (CBaseDriver* d : {static_cast<CBaseDriver*>(&p), static_cast<CBaseDriver*>(&v)}) {
    CLogCapture log;
    ResetWaiter waiter(d);
    ASSERT_EQ(waiter.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    // Asked at once, so the wait ends through the stop request long before the 4 s or 15 s limit.
    waiter.RequestStop();
    waiter.Wait();
    EXPECT_EQ(waiter.result.load(), 0) << d->GetFamily();
    EXPECT_TRUE(log.Contains("WaitEndReset: Stop requested while waiting for the board"));
    EXPECT_FALSE(log.Contains("WaitEndReset: Timeout waiting pico ready"));
  }
}

TEST_F(DriverTest, DriverVersionTextIsBounded) {
  const std::string folder = MakeBoard("vxb", 2);
  // The version file holds 100 letters, and only the first 20 are returned.
  std::ofstream(fs::path(folder) / "zkVersion", std::ios::trunc) << std::string(100, 'v') << "\n";
  CDriverVXB driver;
  EXPECT_EQ(CDriverOS::GetDriverVersion(CBaseDriver::kFamilyVXB), std::string(20, 'v'));
  // No PCI board exists in this test, so the PCI version is empty.
  EXPECT_EQ(CDriverOS::GetDriverVersion(CBaseDriver::kFamilyPCI), "");
}

}  // namespace
