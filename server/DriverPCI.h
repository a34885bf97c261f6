// CDriverPCI: the register map of the PCI board family (family 0).
#pragma once

#include <cstdint>
#include <string>

#include "server/DriverOS.h"

class CDriverPCI : public CDriverOS {
 public:
  explicit CDriverPCI(bool trace = false);
  ~CDriverPCI() override;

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
  bool ResetBoard(bool hold) override;
  bool ResetPico(bool hold) override;
  bool WaitEndReset() override;
  std::string GetBoardName() override;
  uint32_t GetSerialNumber() override;
  bool InitBoardFeatures() override;

  // The identification region at 0x7F000100 (read only).
  bool ReadInfo(uint32_t offset, void* buffer, int size);
  // The local register region at 0x7F000300, with its own set and clear registers.
  bool ReadLocal(uint32_t offset, void* buffer, int size);
  [[nodiscard]] bool WriteLocal(uint32_t offset, const void* buffer, int size);
  bool SetLocalBits(uint32_t offset, const void* mask, int size);
  bool ClearLocalBits(uint32_t offset, const void* mask, int size);

  // Serial number of PCI board `boardIndex`, read on a temporary driver; 0 when it cannot be
  // opened.
  static uint32_t ProbeBoard(int boardIndex);
  // The board's name, or "S/N %02d.%02d.%04d" without one; empty when it cannot be opened.
  static std::string GetBoardDescription(int boardIndex);

  // Paged address of a page and an offset.
  static uint32_t PagedAddress(uint32_t page, uint32_t offset);
};
