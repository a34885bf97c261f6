// CDriverVXB: the register map of the VXB board family (family 1).
#pragma once

#include <cstdint>
#include <string>

#include "server/DriverOS.h"
#include "zklib/BufferBase.h"

class CDriverVXB : public CDriverOS {
 public:
  // Name and DSP storage, each kept in two banks (A and B).
  static constexpr uint32_t kNameBankA = 0x360000;
  static constexpr uint32_t kNameBankB = 0x380000;
  static constexpr uint32_t kDspBankA = 0x320000;
  static constexpr uint32_t kDspBankB = 0x340000;

  explicit CDriverVXB(bool trace = false);
  ~CDriverVXB() override;

  CBaseDriver* CreateForBoard(int boardIndex) override;
  bool ReadMem(uint32_t offset, void* buffer, int size) override;
  [[nodiscard]] bool WriteMem(uint32_t offset, const void* buffer, int size) override;
  bool ReadCtrl(uint32_t offset, void* buffer, int size) override;
  [[nodiscard]] bool WriteCtrl(uint32_t offset, const void* buffer, int size) override;
  bool SetCtrlBits(uint32_t offset, const void* mask, int size) override;
  bool ClearCtrlBits(uint32_t offset, const void* mask, int size) override;
  bool ReadAux(uint32_t offset, void* buffer, int size) override;
  [[nodiscard]] bool WriteAux(uint32_t offset, const void* buffer, int size) override;
  bool ReadAbs(uint32_t address, void* buffer, int size) override;
  [[nodiscard]] bool WriteAbs(uint32_t address, const void* buffer, int size) override;
  [[nodiscard]] bool WritePaged(uint32_t page, uint32_t offset, const void* buffer, int size) override;
  bool ReadPaged(uint32_t page, uint32_t offset, void* buffer, int size) override;
  bool IsBoardAlive() override;
  // hold is not used: this family cannot be held in reset.
  bool ResetBoard(bool hold) override;
  bool ResetPico(bool hold) override;
  bool WaitEndReset() override;
  std::string GetBoardName() override;
  uint32_t GetSerialNumber() override;
  bool InitBoardFeatures() override;

  // Base of the chosen name bank; with no bank chosen, bank A when fallBackToBankA, else -1.
  int32_t GetNameBank(bool fallBackToBankA);
  // The DSP extra-information block; empty (or sized with no valid content when only the
  // block read failed) on failure.
  CBufferBase<unsigned char> GetDSPXtraInfo();
  // Resets the board for good: it stays unreachable until the computer restarts.
  bool HardReset();

  static uint32_t ProbeBoard(int boardIndex);
  // The board's name, or "[S/N %08X]" without one; empty when it cannot be opened.
  static std::string GetBoardDescription(int boardIndex);

  static uint32_t PagedAddress(uint32_t page, uint32_t offset);

 private:
  struct BankPair {
    uint32_t bankA;
    uint32_t bankB;
    uint32_t size;
    uint8_t marker;
    uint8_t firstChoice;
    uint8_t secondChoice;
  };
  // Base of the bank to use, or -1 when none qualifies or a read fails.
  int32_t SelectBank(const BankPair& banks);

  static const BankPair kNameBanks;
  static const BankPair kDspBanks;
};
