// Serial lines (ttys) behind names of our own: exclusive raw open, line settings, waits that a
// cancel event ends, and pseudo-terminal pairs for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zkplat {

// Parity: -1 none, 0 even, 1 odd. Stop bits: 2 means two, any other value one.
struct SerialLineSettings {
  uint32_t baudRate = 9600;
  uint32_t dataBits = 8;
  int parity = -1;
  int stopBits = 1;
};

// The device path of a stored port name: a Windows port name "COMn" (n >= 1, any case, also
// in its device-namespace form \\.\COMn) is the platform's n-th serial device ("COM1" is
// /dev/ttyS0); any other text is taken as a device path.
std::string SerialDevicePath(const std::string& name);

// True when the platform has a fixed speed constant for the rate; other rates need the
// arbitrary-rate interface.
bool SerialRateHasConstant(uint32_t rate);

// Opens the line for reading and writing, non-blocking, never as controlling terminal, and
// refuses a second opener (exclusive tty mode plus an advisory lock, which also holds for
// privileged users). The line is put into raw mode with the receiver on, modem control lines
// ignored and no flow control, so that every byte passes unchanged. Returns the descriptor,
// or -1 with the error code in error.
int SerialOpen(const char* path, int& error);

// The line's current settings (speed as a plain number). False with error on failure.
bool SerialGetLine(int fd, SerialLineSettings& out, int& error);

// Applies the settings on top of the raw mode; output already queued leaves at the old
// settings first. The caller has validated the values. False with error on failure.
bool SerialSetLine(int fd, const SerialLineSettings& settings, int& error);

// Speed through the arbitrary-rate interface (kept apart: its kernel header clashes with the
// C library's terminal header). SetRate drains queued output first.
bool SerialSetRateAny(int fd, uint32_t rate, int& error);
bool SerialGetRateAny(int fd, uint32_t& rate, int& error);

void SerialClose(int fd);

// A cancel event: stays signalled once set, until closed. -1 with error on failure.
int SerialCreateCancelEvent(int& error);
void SerialSetCancelEvent(int eventFd);
void SerialCloseCancelEvent(int eventFd);

enum class SerialWait { kReady, kTimeout, kCancelled, kHangup, kError, kWoken };

// Waits until the line has bytes (or has hung up), the cancel event is set, or timeoutMs
// passed (negative: no limit). A pending hang-up is reported only once no byte is left.
SerialWait SerialWaitReadable(int fd, int cancelFd, int timeoutMs, int& error);
// The same, also ended (kWoken) by the event descriptor wakeFd of PlatformLocalSocket.h
// (-1: none), which is left set for its owner to clear.
SerialWait SerialWaitReadable(int fd, int cancelFd, int wakeFd, int timeoutMs, int& error);
// Waits until the line takes more output, or the cancel event is set.
SerialWait SerialWaitWritable(int fd, int cancelFd, int& error);

// Non-blocking transfer: bytes moved (> 0); 0 when the line has nothing to give or no room
// right now; -1 on failure or end of line (error 0 for a hang-up).
long SerialReadSome(int fd, void* buffer, size_t length, int& error);
long SerialWriteSome(int fd, const void* data, size_t length, int& error);

// A pseudo-terminal pair for tests: the master descriptor and the path of the slave, whose
// own descriptor is closed again so that the slave can be opened exclusively by path.
bool OpenPty(int& master, std::string& slavePath, int& error);
// Master side helpers: write all bytes; read what arrives within timeoutMs (returns the count,
// 0 on time-out, -1 on failure); close.
bool PtyWrite(int master, const void* data, size_t length);
long PtyRead(int master, void* buffer, size_t length, int timeoutMs);
void PtyClose(int master);

}  // namespace zkplat
