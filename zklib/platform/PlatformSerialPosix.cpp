/*
 * Drives serial lines on POSIX ttys. SerialOpen checks that the path is a tty, takes the exclusive
 * tty mode plus a flock, and puts the line into raw mode with non-blocking reads. SerialSetLine
 * and SerialGetLine turn SerialLineSettings into termios bits: rates in the fixed table go through
 * cfsetispeed and cfsetospeed, any other rate through SerialSetRateAny, and the rate the driver
 * reports is checked afterwards. Every wait goes through WaitFor, which polls the line together
 * with a cancel eventfd and an optional wake descriptor. The pty helpers give tests a line they
 * can open by path.
 */
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "zklib/platform/PlatformSerial.h"

namespace zkplat {

namespace {

// Pairs a plain baud number with the termios speed constant that stands for it.
struct RateConstant {
  uint32_t rate;
  speed_t constant;
};

// Only the rates in this table count as fixed. Any other rate, such as 250000, is set through the
// arbitrary-rate interface.
constexpr RateConstant kRateConstants[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// Linear search of the table; out is left untouched when the rate is absent.
bool RateConstantFor(uint32_t rate, speed_t& out) {
  for (const RateConstant& r : kRateConstants) {
    if (r.rate == rate) {
      out = r.constant;
      return true;
    }
  }
  return false;
}

// Uses the monotonic clock, so WaitFor's deadline does not move when the wall clock is set. For
// example, 2 s and 500000000 ns give 2500000 µs.
int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Raw mode: no input or output processing, so 0x0D, 0x11, 0x13 and 0xFF pass unchanged;
// modem lines ignored and the receiver on; neither hardware nor software flow control.
void MakeRaw(termios& t) {
  // cfmakeraw also selects 8 data bits without parity; SerialSetLine replaces those bits
  // afterwards.
  cfmakeraw(&t);
  // CLOCAL ignores the modem status lines, so carrier loss does not hang up the line. CREAD
  // switches the receiver on, without which nothing is read.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block on their own: waits go through poll with the cancel event.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
}

// When several things are ready at once, the result is chosen in this order: cancel, wake, invalid
// descriptor, data, hang-up, error. Any other outcome polls again. The deadline is absolute, so a
// retry after EINTR waits only for the time that is left.
SerialWait WaitFor(int fd, short events, int cancelFd, int wakeFd, int timeoutMs, int& error) {
  error = 0;
  const int64_t deadline = timeoutMs >= 0 ? NowUs() + int64_t{timeoutMs} * 1000 : 0;
  for (;;) {
    // A negative descriptor is skipped by poll.
    pollfd fds[3] = {{fd, events, 0}, {cancelFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int wait = -1;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - NowUs();
      // Rounds the time left up to whole milliseconds so that poll does not return just before the
      // deadline and then spin. For example, 1500 µs left waits 2 ms, and 1 µs left waits 1 ms;
      // once the deadline has passed, a 0 ms poll yields kTimeout unless something is ready.
      wait = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
    }
    const int n = poll(fds, 3, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return SerialWait::kError;
    }
    if (n == 0) return SerialWait::kTimeout;
    // The cancel event is checked before the line, so a set cancel wins even when bytes are
    // waiting.
    if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return SerialWait::kCancelled;
    if (wakeFd >= 0 && (fds[2].revents & POLLIN)) return SerialWait::kWoken;
    // POLLNVAL means fd is not an open descriptor.
    if (fds[0].revents & POLLNVAL) {
      error = EBADF;
      return SerialWait::kError;
    }
    // Bytes still queued are delivered before a hang-up counts.
    if (fds[0].revents & events) return SerialWait::kReady;
    if (fds[0].revents & POLLHUP) return SerialWait::kHangup;
    if (fds[0].revents & POLLERR) {
      error = EIO;
      return SerialWait::kError;
    }
  }
}

}  // namespace

std::string SerialDevicePath(const std::string& name) {
  std::string_view rest = name;
  if (rest.starts_with("\\\\.\\")) rest.remove_prefix(4);
  if (rest.size() < 4 || rest.size() > 8 || strncasecmp(rest.data(), "COM", 3) != 0) return name;
  unsigned number = 0;
  for (const char c : rest.substr(3)) {
    if (c < '0' || c > '9') return name;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  // COM numbering starts at 1, so "COM0" is not taken as a port.
  if (number == 0) return name;
  char text[32];
  std::snprintf(text, sizeof text, "/dev/ttyS%u", number - 1);
  return text;
}

bool SerialRateHasConstant(uint32_t rate) {
  speed_t unused;
  return RateConstantFor(rate, unused);
}

int SerialOpen(const char* path, int& error) {
  error = 0;
  // A null or empty path fails with ENOENT without calling open.
  if (path == nullptr || *path == '\0') {
    error = ENOENT;
    return -1;
  }
  // O_NONBLOCK keeps open from waiting for carrier and keeps every later read and write from
  // blocking. Each failure below closes fd before returning -1.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // A regular file or pipe is refused with ENOTTY.
  if (!isatty(fd)) {
    error = ENOTTY;
    close(fd);
    return -1;
  }
  // The exclusive tty mode does not hold against privileged openers; the advisory lock does
  // for everyone who opens the line through this code.
  if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A flock held by another opener fails with EWOULDBLOCK, which callers see as EBUSY; any other
    // errno passes through as it is.
    error = errno == EWOULDBLOCK ? EBUSY : errno;
    close(fd);
    return -1;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    error = errno;
    close(fd);
    return -1;
  }
  MakeRaw(t);
  // TCSANOW applies raw mode at once, since no output of ours is queued yet.
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

// The speed comes from the arbitrary-rate interface, so a rate without a constant is still
// reported as its number. out is not touched until that read has succeeded.
bool SerialGetLine(int fd, SerialLineSettings& out, int& error) {
  error = 0;
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    error = errno;
    return false;
  }
  uint32_t rate = 0;
  if (!SerialGetRateAny(fd, rate, error)) return false;
  out.baudRate = rate;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      out.dataBits = 5;
      break;
    case CS6:
      out.dataBits = 6;
      break;
    case CS7:
      out.dataBits = 7;
      break;
    default:
      out.dataBits = 8;
      break;
  }
  // Without PARENB the parity is none, whatever PARODD holds.
  if (!(t.c_cflag & PARENB))
    out.parity = -1;
  else
    out.parity = (t.c_cflag & PARODD) ? 1 : 0;
  out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return true;
}

// Data bits outside 5 to 7 become 8, and a parity other than 0 or 1 becomes none. The rate is
// confirmed afterwards, also for fixed rates.
bool SerialSetLine(int fd, const SerialLineSettings& settings, int& error) {
  error = 0;
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    error = errno;
    return false;
  }
  MakeRaw(t);
  // Clearing first keeps bits from earlier settings from surviving; switching from odd to none
  // must drop PARODD too.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  switch (settings.dataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  if (settings.parity == 0) {
    t.c_cflag |= PARENB;
  } else if (settings.parity == 1) {
    t.c_cflag |= PARENB | PARODD;
  }
  if (settings.stopBits == 2) t.c_cflag |= CSTOPB;
  speed_t constant;
  const bool fixed = RateConstantFor(settings.baudRate, constant);
  if (fixed) {
    cfsetispeed(&t, constant);
    cfsetospeed(&t, constant);
  }
  // TCSADRAIN waits until queued output has been sent before the new settings take effect.
  if (tcsetattr(fd, TCSADRAIN, &t) != 0) {
    error = errno;
    return false;
  }
  // Runs after tcsetattr, which applies the speed held in t as it was read at the start.
  if (!fixed && !SerialSetRateAny(fd, settings.baudRate, error)) return false;
  // A driver that cannot run at the rate picks another one and reports it: the line would
  // then talk at a speed nobody asked for, so that counts as a refusal (2 % is what UART
  // clock dividers are allowed to miss by).
  uint32_t actual = 0;
  if (!SerialGetRateAny(fd, actual, error)) return false;
  const uint32_t diff =
      actual > settings.baudRate ? actual - settings.baudRate : settings.baudRate - actual;
  // baudRate / 50 is 2 % in integer steps. For example, a request of 250000 allows 5000: 245000
  // passes, but 240000 fails with EINVAL. A request of 50 allows 1.
  if (diff > settings.baudRate / 50) {
    error = EINVAL;
    return false;
  }
  return true;
}

void SerialClose(int fd) {
  if (fd >= 0) close(fd);
}

int SerialCreateCancelEvent(int& error) {
  error = 0;
  // The counter starts at 0, so the event begins unset.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) error = errno;
  return fd;
}

void SerialSetCancelEvent(int eventFd) {
  if (eventFd < 0) return;
  // The counter is never read back, so the event stays readable for every later wait.
  const uint64_t one = 1;
  ssize_t n;
  // Retries after EINTR; any other write failure is ignored.
  do {
    n = write(eventFd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void SerialCloseCancelEvent(int eventFd) {
  if (eventFd >= 0) close(eventFd);
}

SerialWait SerialWaitReadable(int fd, int cancelFd, int timeoutMs, int& error) {
  return WaitFor(fd, POLLIN, cancelFd, -1, timeoutMs, error);
}

SerialWait SerialWaitReadable(int fd, int cancelFd, int wakeFd, int timeoutMs, int& error) {
  return WaitFor(fd, POLLIN, cancelFd, wakeFd, timeoutMs, error);
}

SerialWait SerialWaitWritable(int fd, int cancelFd, int& error) {
  return WaitFor(fd, POLLOUT, cancelFd, -1, -1, error);
}

// EINTR retries the read. EAGAIN gives 0, so the caller waits through SerialWaitReadable; any
// other failure gives -1 with errno in error.
long SerialReadSome(int fd, void* buffer, size_t length, int& error) {
  error = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer, length);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) return -1;  // end of line: the other side hung up
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = errno;
    return -1;
  }
}

// May take fewer than length bytes, so the caller writes the rest later. No room gives 0.
long SerialWriteSome(int fd, const void* data, size_t length, int& error) {
  error = 0;
  for (;;) {
    const ssize_t n = write(fd, data, length);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    error = errno;
    return -1;
  }
}

// The slave is closed here so that SerialOpen can later take it exclusively, tty mode and flock
// included, by the path in name.
bool OpenPty(int& master, std::string& slavePath, int& error) {
  error = 0;
  int slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    error = errno;
    master = -1;
    return false;
  }
  slavePath = name;
  // The fcntl result is not checked.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  close(slave);
  return true;
}

// Loops over partial writes and retries after EINTR. On any other failure it returns false, and
// some bytes may already have been sent.
bool PtyWrite(int master, const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = write(master, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Waits without a cancel or wake descriptor. A hang-up or wait error gives -1, and after a
// successful wait exactly one read follows.
long PtyRead(int master, void* buffer, size_t length, int timeoutMs) {
  int error = 0;
  switch (WaitFor(master, POLLIN, -1, -1, timeoutMs, error)) {
    case SerialWait::kReady:
      break;
    case SerialWait::kTimeout:
      return 0;
    default:
      return -1;
  }
  for (;;) {
    const ssize_t n = read(master, buffer, length);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return -1;
  }
}

void PtyClose(int master) {
  if (master >= 0) close(master);
}

}  // namespace zkplat
