/*
 * Wraps the platform layer for error texts and heap frees, keeps the process-wide service argument
 * vector, and validates the setters of SerialParams. SetServiceArgs and FreeServiceArgs share
 * g_ServiceArgc and g_ServiceArgv. Each set frees the previous vector first. The array comes from
 * calloc and each word from malloc, so FreeServiceArgs releases all of them with free.
 */
#include "zklib/SystemUtils.h"

#include <cstdlib>
#include <cstring>

#include "zklib/platform/Platform.h"
#include "zklib/platform/PlatformSystem.h"

int g_ServiceArgc = 0;
char** g_ServiceArgv = nullptr;

std::string GetSystemErrorText(int code) {
  std::string text = zkplat::ErrorText(code);
  // Only the first line is kept: "Access denied.\r\nMore" becomes "Access denied.".
  size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

void HeapFreeIfSet(void* block) {
  if (block != nullptr) zkplat::ProcessHeapFree(block);
}

void FreeIfSet(void* block) {
  if (block != nullptr) std::free(block);
}

SAccessList* BuildAuthenticatedUsersDescriptor(SSecurityDescriptor* descriptor) {
  if (descriptor == nullptr) return nullptr;
  // The descriptor's byte array must have exactly the size the platform layer expects; this is
  // checked at compile time.
  static_assert(sizeof descriptor->bytes == zkplat::kSecurityDescriptorBytes);
  return static_cast<SAccessList*>(
      zkplat::BuildAuthenticatedUsersDescriptor(descriptor->bytes, sizeof descriptor->bytes));
}

void SetServiceArgs(const std::vector<std::string>& words) {
  FreeServiceArgs();
  // calloc zeroes every slot, so the slot after the last copied word is null. The vector stays
  // null-terminated even when a word copy fails.
  auto** argv = static_cast<char**>(std::calloc(words.size() + 1, sizeof(char*)));
  // If the array cannot be allocated, the globals stay at 0 and null, as FreeServiceArgs left
  // them.
  if (argv == nullptr) return;
  int argc = 0;
  for (const std::string& word : words) {
    char* copy = static_cast<char*>(std::malloc(word.size() + 1));
    // A failed copy ends the loop: argc counts only the words copied so far, and the rest are
    // dropped.
    if (copy == nullptr) break;
    std::memcpy(copy, word.c_str(), word.size() + 1);
    argv[argc++] = copy;
  }
  g_ServiceArgv = argv;
  g_ServiceArgc = argc;
}

void FreeServiceArgs() {
  if (g_ServiceArgv != nullptr) {
    for (int i = 0; i < g_ServiceArgc; ++i) FreeIfSet(g_ServiceArgv[i]);
    std::free(static_cast<void*>(g_ServiceArgv));
  }
  g_ServiceArgv = nullptr;
  g_ServiceArgc = 0;
}

bool SetDcbBaudRate(uint32_t baud, SerialParams* params) {
  static constexpr uint32_t kRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                        19200, 38400, 56000, 57600, 115200, 128000, 256000};
  if (!params) return false;
  // Only exact members of kRates pass; 9601 returns false and leaves baudRate as it was.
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
  // A null params still gets true, with nothing stored.
  if (params) params->stopBits = stopBits == 2 ? kTwoStopBits : kOneStopBit;
  return true;
}

// Both arguments are accepted and discarded.
void RegisterInfoCallback(int /*kind*/, InfoCallback /*callback*/) {}
