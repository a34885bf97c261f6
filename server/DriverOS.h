// CDriverOS: board discovery and register access through the board folders of the platform
// layer. The first driver constructed in the process lists the boards of both families into
// the process-wide tables below; the family classes add the register map.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/BaseDriver.h"

// Boards kept per family; further boards are logged and ignored.
inline constexpr int kMaxBoardsPerFamily = 128;

extern std::string g_BoardPathsPCI[kMaxBoardsPerFamily];
extern int g_BoardCountPCI;
extern std::string g_BoardPathsVXB[kMaxBoardsPerFamily];
extern int g_BoardCountVXB;
extern std::string g_DriverVersionPCI;
extern std::string g_DriverVersionVXB;

class CDriverOS : public CBaseDriver {
 public:
  // Longest driver version text kept.
  static constexpr int kMaxVersionBytes = 20;
  // Attempts of one register transfer, and the pause between them.
  static constexpr int kTransferAttempts = 3;
  static constexpr uint32_t kRetryPauseMs = 10;

  CDriverOS(uint32_t family, bool trace);
  ~CDriverOS() override;

  int GetBoardCount() const override;
  bool IsNewBoard() override;
  bool Open(int boardIndex) override;
  int OpenRds(int boardIndex) override;
  bool Close() override;
  bool IsOpen() const override;
  bool ReadHard(uint32_t address, void* buffer, int size) override;
  [[nodiscard]] bool WriteHard(uint32_t address, const void* buffer, int size) override;

  // The family's driver version text (empty for an unknown family).
  static std::string GetDriverVersion(uint32_t family);
  // The board folder of the open device; empty when closed.
  std::string GetBoardPath();
  // The board's driver log, opened for reading: a descriptor for CloseLog, or kInvalidHandle.
  int OpenLog();
  static void CloseLog(int handle);
  // Forgets both families' boards, so that the next driver constructed lists them again (the
  // board root may have changed). Only while no driver object is in use.
  static void ResetBoardTables();

 protected:
  // Takes the template's family and `boardIndex`, then reads the board's features.
  void Attach(const CDriverOS& source, int boardIndex);
  // The board folder of an index of this family, checked: false (logged) for an index the
  // family does not have. -1 uses the stored index; any other valid index is stored.
  bool ResolveBoard(int boardIndex, std::string* path);

  // Registers are little-endian, as the boards' bus presents them.
  bool ReadU8(uint32_t address, uint8_t* value);
  bool ReadU16(uint32_t address, uint16_t* value);
  bool ReadU32(uint32_t address, uint32_t* value);
  [[nodiscard]] bool WriteU32(uint32_t address, uint32_t value);
  // Read-modify-write of the u32 at address: sets `set` and clears `clear`; one locked step.
  [[nodiscard]] bool ModifyU32(uint32_t address, uint32_t set, uint32_t clear);
  // Sets or clears mask bits of the register at `address`: with hardware set/clear registers
  // the mask goes to `hardwareAddress` alone, else a locked read-modify-write.
  bool ChangeBits(uint32_t address, uint32_t hardwareAddress, const void* mask, int size, bool set);
  // The three phases of the end of a reset, polled every 100 ms from one start time: board
  // reset (bit 12) gone within 1000 ms, pico reset (bit 13) gone within 2000 ms, pico ready
  // (bit 1) within readyLimitMs. `readStatus` is the family's status read. Gives up (false)
  // when the calling thread is asked to stop.
  bool WaitResetPhases(const std::function<bool(uint32_t*)>& readStatus, uint32_t readyLimitMs);
  // The liveness pattern: 11 bytes at page 0, offset 0x33, each equal to its own offset.
  bool CheckLiveness();

  int m_handle = kInvalidHandle;
  bool m_trace;

 private:
  static void InitDriver(uint32_t family, bool trace);
  std::string m_path;  // folder of the open device
};
