// The arbitrary-rate terminal interface. Its kernel header defines its own termios and so
// cannot share a source file with the C library's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "zklib/platform/PlatformSerial.h"

namespace zkplat {

bool SerialSetRateAny(int fd, uint32_t rate, int& error) {
  error = 0;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) {
    error = errno;
    return false;
  }
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = rate;
  t.c_ospeed = rate;
  // The draining form: bytes already queued leave at the old speed.
  if (ioctl(fd, TCSETSW2, &t) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool SerialGetRateAny(int fd, uint32_t& rate, int& error) {
  error = 0;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) {
    error = errno;
    return false;
  }
  rate = t.c_ospeed;
  return true;
}

}  // namespace zkplat
