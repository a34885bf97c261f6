// System error texts and the serial-line parameter record.
#pragma once

#include <cstdint>
#include <string>

// The system's text for an error number, cut at the first line end; empty when the system
// has none.
std::string GetSystemErrorText(int code);

// Serial-line parameters as the serial port applies them. The numeric codes of parity and
// stop bits are the ones stored in port configurations.
inline constexpr uint8_t kNoParity = 0;
inline constexpr uint8_t kOddParity = 1;
inline constexpr uint8_t kEvenParity = 2;
inline constexpr uint8_t kOneStopBit = 0;
inline constexpr uint8_t kTwoStopBits = 2;

struct SerialParams {
  uint32_t baudRate = 9600;
  uint8_t byteSize = 8;
  uint8_t parity = kNoParity;
  uint8_t stopBits = kOneStopBit;
};

// Each setter validates one value and stores it; a refused value leaves params untouched.
// Rates: 110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200,
// 128000, 256000.
bool SetDcbBaudRate(uint32_t baud, SerialParams* params);
// 5..8 data bits.
bool SetDcbByteSize(int bits, SerialParams* params);
// 0 even, 1 odd, -1 none.
bool SetDcbParity(int parity, SerialParams* params);
// 2 gives two stop bits, anything else one; always true.
bool SetDcbStopBits(int stopBits, SerialParams* params);

// The program registers its version-text builder here; nothing calls it back.
using InfoCallback = std::string (*)();
void RegisterInfoCallback(int kind, InfoCallback callback);
