// The boards and their kernel driver, as board folders: <root>/pci/<id>/ and <root>/vxb/<id>/.
// Each folder holds "Driver" (the register image, addressed with an unsigned 32-bit address),
// "rds" (the group output), "zkVersion" (the driver's version text) and "Log".
//
// A folder whose "rds" is a regular file or missing is a simulated board: this layer plays the
// board's side of the group output. A FIFO or a character device as "rds" is written as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkplat {

inline constexpr int kInvalidBoardHandle = -1;

// Where the board folders live: $ZORVIK_BOARD_ROOT, else /run/zorvik/boards.
std::string BoardRoot();

// Full paths of the board folders under <root>/<family> in name order (byte order of the
// names). A missing family folder is no error: *paths is empty and true is returned. False
// when the folder exists but cannot be read.
bool ListBoardFolders(const std::string& root, const char* family, std::vector<std::string>* paths);

// ---- register image ("Driver")

// Opens the register image for reading and writing: a descriptor or kInvalidBoardHandle.
int BoardOpenRegisters(const std::string& folder);
// One positioned transfer at the 32-bit address (EINTR retried): bytes moved (fewer than
// asked past the end of the image), or -1 with the error in LastError().
long BoardReadAt(int handle, uint32_t address, void* buffer, size_t size);
[[nodiscard]] long BoardWriteAt(int handle, uint32_t address, const void* data, size_t size);

// ---- group output ("rds")

// One group as the board takes it: blocks A, B, C, D, each low byte first.
inline constexpr size_t kBoardGroupBytes = 8;
// Groups a simulated board holds ahead of the one on air.
inline constexpr uint32_t kSimBoardQueueGroups = 4;
// 104 bits at 1187.5 bit/s.
inline constexpr uint32_t kSimBoardPeriodUs = 87579;
// Longest pacing period sim.conf may set: a writer must be able to stop within a second.
inline constexpr uint32_t kSimBoardMaxPeriodUs = 1000000;
// A simulated board's "rds.out" grows by one 20-byte line per group (about 20 MB a day at the
// real rate): past this size it is renamed "rds.out.1" (replacing the one before) and a new
// one is started, so at most twice this stays on disk.
inline constexpr uint64_t kSimBoardOutMaxBytes = 64ull * 1024 * 1024;
// Longest wait of a write into a FIFO or device that does not take the group.
inline constexpr uint32_t kBoardRdsWriteWaitMs = 1000;

// Opens the folder's group output: kInvalidBoardHandle on failure (a FIFO without a reader
// fails too). A simulated board reads "period_us=N" from its "sim.conf" and appends to
// "rds.out", created with mode 0640 (the groups are the station's programme data).
int BoardRdsOpen(const std::string& folder);
// Writes whole groups (size a multiple of 8 is taken group by group; a remainder below 8 bytes
// is refused, so the board never holds part of a group). Blocks while the board has no room.
// Bytes taken, or -1 with the error in LastError() (EINVAL for less than one group,
// ETIMEDOUT when a FIFO or device took nothing within kBoardRdsWriteWaitMs).
[[nodiscard]] long BoardRdsWrite(int handle, const void* data, size_t size);
// Closes the output; a handle is never given out again. A write waiting for room on a
// simulated board ends at once (EBADF when it took nothing).
bool BoardRdsClose(int handle);
// The pacing period of an open simulated output; 0 for other outputs or unknown handles.
uint32_t BoardRdsPeriodUs(int handle);

// A hold on every simulated board, for tests that must see a writer go on while its board has
// no room: while the hold lasts no simulated board takes a group, and a write waits until its
// output is closed or the hold is let go. Boards nobody holds pay one atomic load a group.
void HoldSimBoards(bool hold);
// How many simulated writes wait under the hold now.
uint32_t SimBoardWritesHeld();

// The pacing period a simulated board folder's "sim.conf" sets ("period_us=N", 1 us to
// kSimBoardMaxPeriodUs); kSimBoardPeriodUs without a valid one.
uint32_t ReadSimBoardPeriod(const std::string& folder);

// Makes the folder's "rds" a FIFO (an existing regular "rds" is replaced), so that another
// program can take the groups as a live stream.
bool BoardMakeRdsFifo(const std::string& folder);

// ---- simulated board folders

// What zorvik-simboard creates. The register image holds everything the drivers read for
// the family: identity, serial number, name, project name, features, reset and status
// registers, liveness pattern, name and DSP banks.
struct SimBoardSettings {
  std::string root;       // board root; empty = BoardRoot()
  std::string family;     // "pci" or "vxb"
  uint32_t serial = 0;    // the board's serial number
  std::string project;    // project name, 1..12 bytes ("FM_RDS")
  std::string name;       // board name, 0..32 bytes; empty = no name stored
  uint32_t periodUs = 0;  // group period for sim.conf; 0 = the real rate (no sim.conf line)
  std::string version = "zorvik-sim 1.0";  // zkVersion text, at most 20 bytes
};

// Size of a register image: every 32-bit address is inside it (sparse).
inline constexpr uint64_t kBoardImageBytes = 0x100000000ull;

// Creates <root>/<family>/<serial as %08X>/ with Driver, rds, zkVersion, Log and (with a
// period) sim.conf. Refuses an existing board folder. On success *folder (may be null) gets
// the folder's path; on failure *error gets a one-line reason.
bool CreateSimBoard(const SimBoardSettings& settings, std::string* folder, std::string* error);

// Parses a serial number text: 1..8 hexadecimal digits, an optional "0x" before them.
bool ParseSimBoardSerial(const std::string& text, uint32_t* serial);

}  // namespace zkplat
