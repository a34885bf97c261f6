#include "zklib/SystemUtils.h"

#include "zklib/platform/Platform.h"

std::string GetSystemErrorText(int code) {
  std::string text = zkplat::ErrorText(code);
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool SetDcbBaudRate(uint32_t baud, SerialParams* params) {
  static constexpr uint32_t kRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                        19200, 38400, 56000, 57600, 115200, 128000, 256000};
  if (!params) return false;
  for (uint32_t rate : kRates) {
    if (rate == baud) {
      params->baudRate = baud;
      return true;
    }
  }
  return false;
}

bool SetDcbByteSize(int bits, SerialParams* params) {
  if (!params || bits < 5 || bits > 8) return false;
  params->byteSize = static_cast<uint8_t>(bits);
  return true;
}

bool SetDcbParity(int parity, SerialParams* params) {
  if (!params) return false;
  switch (parity) {
    case 0:
      params->parity = kEvenParity;
      return true;
    case 1:
      params->parity = kOddParity;
      return true;
    case -1:
      params->parity = kNoParity;
      return true;
    default:
      return false;
  }
}

bool SetDcbStopBits(int stopBits, SerialParams* params) {
  if (params) params->stopBits = stopBits == 2 ? kTwoStopBits : kOneStopBit;
  return true;
}

void RegisterInfoCallback(int /*kind*/, InfoCallback /*callback*/) {}
