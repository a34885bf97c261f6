// System error texts and the serial-line parameter record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The system's text for an error number, cut at the first line end; empty when the system
// has none.
std::string GetSystemErrorText(int code);

// Frees a block of the process heap (zkplat::ProcessHeapAlloc) / of malloc; null does nothing.
void HeapFreeIfSet(void* block);
void FreeIfSet(void* block);

// Room for a system security descriptor; only the platform layer reads it.
struct SSecurityDescriptor {
  alignas(16) unsigned char bytes[64] = {};
};
// The access list BuildAuthenticatedUsersDescriptor puts into a descriptor.
struct SAccessList;
// Fills the descriptor so that every authenticated user may open the kernel object made with
// it (generic read, write, execute and all), and returns its access list, which must outlive
// the descriptor's use and is then freed with HeapFreeIfSet. Null when a step fails, and on
// Linux, whose named objects are files guarded by their mode instead.
SAccessList* BuildAuthenticatedUsersDescriptor(SSecurityDescriptor* descriptor);

// The argument vector a service runs with: owned copies of the words, null-terminated.
extern int g_ServiceArgc;
extern char** g_ServiceArgv;
// Replaces the vector with copies of the words (the previous one is freed first).
void SetServiceArgs(const std::vector<std::string>& words);
// Frees every word and the array; count and array become 0 and null.
void FreeServiceArgs();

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
