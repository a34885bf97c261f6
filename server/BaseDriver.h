// CBaseDriver: the register and group-output access to one board. The two board families
// (PCI and VXB) map the same operations onto different register addresses; every board thread
// and every sender owns its own driver object, made from a family driver by CreateForBoard.
#pragma once

#include <cstdint>
#include <string>

#include "zklib/CriticalSection.h"
#include "zklib/Thread.h"

class CBaseDriver : public CObject {
 public:
  static constexpr uint32_t kFamilyPCI = 0;
  static constexpr uint32_t kFamilyVXB = 1;
  // Board index meaning "the index stored by the last Open".
  static constexpr int kStoredBoard = -1;
  // A closed device or group output. Descriptor 0 is a valid one.
  static constexpr int kInvalidHandle = -1;

  explicit CBaseDriver(uint32_t family);
  ~CBaseDriver() override;
  CBaseDriver(const CBaseDriver&) = delete;
  CBaseDriver& operator=(const CBaseDriver&) = delete;

  // A new driver of the same class for `boardIndex`, its features read; the caller owns it.
  virtual CBaseDriver* CreateForBoard(int boardIndex) = 0;
  // Boards of this object's family.
  virtual int GetBoardCount() const = 0;
  virtual bool IsNewBoard() = 0;
  // Opens the board's register image; -1 reopens the stored board.
  virtual bool Open(int boardIndex) = 0;
  // Opens the board's group output: a handle for RdsWrite / RdsClose, or kInvalidHandle.
  virtual int OpenRds(int boardIndex) = 0;
  virtual bool Close() = 0;
  virtual bool IsOpen() const = 0;
  // Raw register access at a 32-bit address; three attempts, each failure logged.
  virtual bool ReadHard(uint32_t address, void* buffer, int size) = 0;
  [[nodiscard]] virtual bool WriteHard(uint32_t address, const void* buffer, int size) = 0;
  virtual bool ReadMem(uint32_t offset, void* buffer, int size) = 0;
  [[nodiscard]] virtual bool WriteMem(uint32_t offset, const void* buffer, int size) = 0;
  virtual bool ReadCtrl(uint32_t offset, void* buffer, int size) = 0;
  [[nodiscard]] virtual bool WriteCtrl(uint32_t offset, const void* buffer, int size) = 0;
  // Sets / clears the mask bits (size bytes) of the control register at offset.
  virtual bool SetCtrlBits(uint32_t offset, const void* mask, int size) = 0;
  virtual bool ClearCtrlBits(uint32_t offset, const void* mask, int size) = 0;
  virtual bool ReadAux(uint32_t offset, void* buffer, int size) = 0;
  [[nodiscard]] virtual bool WriteAux(uint32_t offset, const void* buffer, int size) = 0;
  virtual bool ReadAbs(uint32_t address, void* buffer, int size) = 0;
  [[nodiscard]] virtual bool WriteAbs(uint32_t address, const void* buffer, int size) = 0;
  [[nodiscard]] virtual bool WritePaged(uint32_t page, uint32_t offset, const void* buffer, int size) = 0;
  virtual bool ReadPaged(uint32_t page, uint32_t offset, void* buffer, int size) = 0;
  virtual bool IsBoardAlive() = 0;
  virtual bool ResetBoard(bool hold) = 0;
  virtual bool ResetPico(bool hold) = 0;
  virtual bool WaitEndReset() = 0;
  virtual std::string GetBoardName() = 0;
  // 0 when the board has no valid serial number or it cannot be read.
  virtual uint32_t GetSerialNumber() = 0;
  virtual bool InitBoardFeatures() = 0;

  // Group output of a handle from OpenRds: bytes the board took, or -1 (error in the thread's
  // last error). Blocks until the board has room; only whole 8-byte groups are taken.
  [[nodiscard]] static long RdsWrite(int handle, const void* data, uint32_t size);
  static void RdsClose(int handle);

  int GetBoardIndex() const { return m_boardIndex; }
  uint32_t GetFamily() const { return m_family; }
  // The board has hardware set and clear registers (from InitBoardFeatures).
  bool HasHardwareBits() const { return m_hardware; }

 protected:
  int m_boardIndex = 0;
  CCriticalSection m_lock;  // serialises transfers and read-modify-writes
  uint32_t m_family;
  bool m_hardware = false;
};
