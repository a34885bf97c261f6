// Serial ports "\\.\COMn" with overlapped I/O: reads and writes never block past a wait that
// the cancel event ends.
#include "zklib/platform/PlatformSerial.h"
#include "zklib/platform/PlatformEventWin32.h"
#include "zklib/platform/PlatformWin32.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace zkplat {

namespace {

// Per-port state, reached through the int descriptor that Ports() hands out. One WaitCommEvent at
// a time is tracked in waitOv, waitPending and eventMask. It can stay outstanding across calls, so
// a later SerialWaitReadable resumes that wait instead of issuing another on the same OVERLAPPED;
// readLock keeps two threads from using it at once.
struct Port {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::mutex readLock;
  OVERLAPPED waitOv{};  // the line-event wait
  bool waitPending = false;
  // The system writes the event bits here when the pending wait completes, so this field must
  // outlive that wait.
  DWORD eventMask = 0;
  // Runs when the last shared pointer to the port goes away. CancelIoEx ends the outstanding I/O,
  // and the blocking GetOverlappedResult then waits until the system is done with waitOv and
  // eventMask before the handle is closed and the memory freed.
  ~Port() {
    if (h != INVALID_HANDLE_VALUE) {
      ::CancelIoEx(h, nullptr);
      if (waitPending) {
        DWORD n = 0;
        ::GetOverlappedResult(h, &waitOv, &n, TRUE);
      }
      ::CloseHandle(h);
    }
    // hEvent can be null when CreateEventW failed during SerialOpen.
    if (waitOv.hEvent) ::CloseHandle(waitOv.hEvent);
  }
};

win::HandleTable<Port>& Ports() {
  static win::HandleTable<Port> table;
  return table;
}

win::HandleTable<win::Handle>& CancelEvents() {
  static win::HandleTable<win::Handle> table;
  return table;
}

int SystemError() { return win::SetSystemError(); }

// Upper-cases only the ASCII letters of a and compares them with b, which must be upper case. Only
// a.size() characters are compared: a b that is shorter fails, and extra characters in b are not
// checked. For example, ("com", "COM") is true.
bool CaseEqual(std::string_view a, const char* b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (!b[i]) return false;
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != b[i]) return false;
  }
  return true;
}

// Raw line: binary, no flow control of any kind, no character replacement.
void MakeRaw(DCB& dcb) {
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  // DTR and RTS are held on, and CTS and DSR are ignored. With fAbortOnError off, a line error
  // does not stop reads and writes until ClearCommError.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
}

// Gives nullptr for an unknown descriptor, so the waits run without a cancel event.
HANDLE CancelHandle(int cancelFd) {
  auto e = CancelEvents().Get(cancelFd);
  return e ? e->h : nullptr;
}

}  // namespace

// Parses the name as the POSIX version does, but returns the device-namespace form. For example,
// "com3" gives "\\.\COM3" and "COM012" gives "\\.\COM12", since the number is rebuilt from its
// digits.
std::string SerialDevicePath(const std::string& name) {
  std::string_view rest = name;
  if (rest.starts_with("\\\\.\\")) rest.remove_prefix(4);
  if (rest.size() < 4 || rest.size() > 8 || !CaseEqual(rest.substr(0, 3), "COM")) return name;
  unsigned number = 0;
  for (const char c : rest.substr(3)) {
    if (c < '0' || c > '9') return name;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number == 0) return name;
  // The device namespace form reaches COM10 and above too.
  return "\\\\.\\COM" + std::to_string(number);
}

// The rates that the platform names with CBR_ constants.
bool SerialRateHasConstant(uint32_t rate) {
  switch (rate) {
    case 110: case 300: case 600: case 1200: case 2400: case 4800: case 9600: case 14400:
    case 19200: case 38400: case 56000: case 57600: case 115200: case 128000: case 256000:
      return true;
    default:
      return false;
  }
}

// A null path becomes an empty name, which CreateFileW refuses. After this call the Port owns h,
// so each early return below closes the handle when port goes out of scope.
int SerialOpen(const char* path, int& error) {
  // No sharing: a second opener is refused by the system.
  HANDLE h = ::CreateFileW(win::Wide(path ? path : "").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = SystemError();
    return -1;
  }
  auto port = std::make_shared<Port>();
  port->h = h;
  // A manual-reset event, initially clear, that WaitCommEvent signals.
  port->waitOv.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!port->waitOv.hEvent || !::GetCommState(h, &dcb)) {
    error = SystemError();
    return -1;
  }
  MakeRaw(dcb);
  // Reads return at once with what the line holds; the waits below do the blocking.
  COMMTIMEOUTS timeouts{};
  // ReadIntervalTimeout of MAXDWORD with zero total timeouts makes ReadFile return at once with
  // the bytes already received, possibly none. The zero write timeouts let a write run until the
  // driver has taken every byte.
  timeouts.ReadIntervalTimeout = MAXDWORD;
  if (!::SetCommState(h, &dcb) || !::SetCommTimeouts(h, &timeouts) ||
      !::SetCommMask(h, EV_RXCHAR | EV_ERR)) {
    error = SystemError();
    return -1;
  }
  ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
  return Ports().Add(std::move(port));
}

bool SerialGetLine(int fd, SerialLineSettings& out, int& error) {
  auto port = Ports().Get(fd);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!port) {
    error = EBADF;
    return false;
  }
  if (!::GetCommState(port->h, &dcb)) {
    error = SystemError();
    return false;
  }
  out.baudRate = dcb.BaudRate;
  out.dataBits = dcb.ByteSize;
  // Mark and space parity are reported as -1, and one and a half stop bits as 1.
  out.parity = dcb.Parity == EVENPARITY ? 0 : dcb.Parity == ODDPARITY ? 1 : -1;
  out.stopBits = dcb.StopBits == TWOSTOPBITS ? 2 : 1;
  return true;
}

bool SerialSetLine(int fd, const SerialLineSettings& settings, int& error) {
  auto port = Ports().Get(fd);
  if (!port) {
    error = EBADF;
    return false;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(port->h, &dcb)) {
    error = SystemError();
    return false;
  }
  MakeRaw(dcb);
  // No tolerance check here: SetCommState either takes the rate or fails with a system error.
  dcb.BaudRate = settings.baudRate;
  dcb.ByteSize = static_cast<BYTE>(settings.dataBits);
  dcb.Parity = settings.parity == 0 ? EVENPARITY : settings.parity == 1 ? ODDPARITY : NOPARITY;
  dcb.fParity = settings.parity == -1 ? FALSE : TRUE;
  dcb.StopBits = settings.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  // Output already queued leaves at the old settings first.
  ::FlushFileBuffers(port->h);
  if (!::SetCommState(port->h, &dcb)) {
    error = SystemError();
    return false;
  }
  return true;
}

// The DCB takes any rate as a number, so the rate goes through the same SetLine path with the
// other settings read back unchanged.
bool SerialSetRateAny(int fd, uint32_t rate, int& error) {
  SerialLineSettings s;
  if (!SerialGetLine(fd, s, error)) return false;
  s.baudRate = rate;
  return SerialSetLine(fd, s, error);
}

bool SerialGetRateAny(int fd, uint32_t& rate, int& error) {
  SerialLineSettings s;
  if (!SerialGetLine(fd, s, error)) return false;
  rate = s.baudRate;
  return true;
}

// The Port's destructor, which ends a pending line wait, runs once the last reference is gone.
void SerialClose(int fd) {
  if (fd >= 0) Ports().Take(fd);
}

int SerialCreateCancelEvent(int& error) {
  // A manual-reset event: once set, it stays signalled for every later wait, as the header
  // requires.
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) {
    error = SystemError();
    return -1;
  }
  return CancelEvents().Add(std::make_shared<win::Handle>(h));
}

void SerialSetCancelEvent(int eventFd) {
  HANDLE h = CancelHandle(eventFd);
  if (h) ::SetEvent(h);
}

void SerialCloseCancelEvent(int eventFd) {
  if (eventFd >= 0) CancelEvents().Take(eventFd);
}

SerialWait SerialWaitReadable(int fd, int cancelFd, int timeoutMs, int& error) {
  return SerialWaitReadable(fd, cancelFd, -1, timeoutMs, error);
}

// Each pass first polls cancel and wake without waiting, so they win even when bytes are queued.
// ClearCommError then reports the input queue, and queued bytes end the wait. Otherwise a
// line-event wait is started, or the pending one is reused, and the pass blocks on it together
// with cancel and wake. When the line event fires, the loop goes round to check the queue again.
SerialWait SerialWaitReadable(int fd, int cancelFd, int wakeFd, int timeoutMs, int& error) {
  auto port = Ports().Get(fd);
  if (!port) {
    error = EBADF;
    return SerialWait::kError;
  }
  HANDLE cancel = CancelHandle(cancelFd);
  HANDLE wake = wakeFd >= 0 ? lsock::EventWaitHandle(wakeFd) : nullptr;
  std::lock_guard<std::mutex> g(port->readLock);
  for (;;) {
    if (cancel && ::WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) return SerialWait::kCancelled;
    if (wake && ::WaitForSingleObject(wake, 0) == WAIT_OBJECT_0) return SerialWait::kWoken;
    COMSTAT stat{};
    DWORD errors = 0;
    if (!::ClearCommError(port->h, &errors, &stat)) {
      error = SystemError();
      return SerialWait::kError;
    }
    if (stat.cbInQue > 0) return SerialWait::kReady;
    if (!port->waitPending) {
      ::ResetEvent(port->waitOv.hEvent);
      // TRUE means an event already happened without waiting, so the loop goes round to look at
      // the queue.
      if (::WaitCommEvent(port->h, &port->eventMask, &port->waitOv)) continue;
      DWORD e = ::GetLastError();
      if (e != ERROR_IO_PENDING) {
        error = win::SetSystemError(e);
        return SerialWait::kError;
      }
      // Stays set across returns: after a time-out or cancel, the next call waits on the same
      // outstanding request.
      port->waitPending = true;
    }
    // The line event is always at index 0; cancel comes next, then wake. With only wake set, wake
    // is at 1; with both set, cancel is at 1 and wake at 2.
    HANDLE hs[3] = {port->waitOv.hEvent, nullptr, nullptr};
    DWORD count = 1;
    DWORD cancelAt = MAXDWORD;
    DWORD wakeAt = MAXDWORD;
    if (cancel) {
      cancelAt = count;
      hs[count++] = cancel;
    }
    if (wake) {
      wakeAt = count;
      hs[count++] = wake;
    }
    DWORD r = ::WaitForMultipleObjects(count, hs, FALSE,
                                       timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_TIMEOUT) return SerialWait::kTimeout;
    if (cancel && r == WAIT_OBJECT_0 + cancelAt) return SerialWait::kCancelled;
    if (wake && r == WAIT_OBJECT_0 + wakeAt) return SerialWait::kWoken;
    if (r != WAIT_OBJECT_0) {
      error = SystemError();
      return SerialWait::kError;
    }
    DWORD n = 0;
    // Cleared before the result is read, so a failed wait is not kept as pending.
    port->waitPending = false;
    if (!::GetOverlappedResult(port->h, &port->waitOv, &n, FALSE)) {
      error = SystemError();
      return SerialWait::kError;
    }
  }
}

SerialWait SerialWaitWritable(int fd, int cancelFd, int& error) {
  auto port = Ports().Get(fd);
  if (!port) {
    error = EBADF;
    return SerialWait::kError;
  }
  // Writes are waited for in SerialWriteSome; the line always takes the next one.
  HANDLE cancel = CancelHandle(cancelFd);
  // Only the cancel event is checked; a write that waits is done in Transfer.
  if (cancel && ::WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) return SerialWait::kCancelled;
  return SerialWait::kReady;
}

namespace {

// One overlapped transfer, waited for: the line's time-outs make a read return at once with
// what is there; a write returns when the driver took the bytes.
long Transfer(int fd, void* buffer, size_t length, bool write, int& error) {
  // Each call uses its own event, so transfers do not share the line-event OVERLAPPED. A read that
  // finds nothing returns 0.
  auto port = Ports().Get(fd);
  if (!port) {
    error = EBADF;
    return -1;
  }
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  BOOL ok = write ? ::WriteFile(port->h, buffer, static_cast<DWORD>(length), &n, &ov)
                  : ::ReadFile(port->h, buffer, static_cast<DWORD>(length), &n, &ov);
  // When pending, the transfer is waited for until it completes.
  if (!ok && ::GetLastError() == ERROR_IO_PENDING) ok = ::GetOverlappedResult(port->h, &ov, &n, TRUE);
  if (!ok) error = SystemError();
  ::CloseHandle(ov.hEvent);
  return ok ? static_cast<long>(n) : -1;
}

}  // namespace

long SerialReadSome(int fd, void* buffer, size_t length, int& error) {
  return Transfer(fd, buffer, length, false, error);
}

long SerialWriteSome(int fd, const void* data, size_t length, int& error) {
  // The buffer is only read when write is true; the cast just lets both directions share Transfer.
  return Transfer(fd, const_cast<void*>(data), length, true, error);
}

bool OpenPty(int& /*master*/, std::string& /*slavePath*/, int& error) {
  // Windows has no pseudo-terminals.
  error = ENOSYS;
  return false;
}

bool PtyWrite(int, const void*, size_t) { return false; }
long PtyRead(int, void*, size_t, int) { return -1; }
void PtyClose(int) {}

}  // namespace zkplat
