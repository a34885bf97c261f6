/*
 * Wraps one serial line that several threads can read and write at once. Each I/O call brackets
 * its work with BeginUse and EndUse, which count users under m_lock and copy the line and cancel
 * handles out. Close sets the cancel event and marks the line closing, and the last EndUse
 * releases the handles, so the descriptors are never closed under a running call. Line settings
 * are stored under the lock and pushed to the device by ApplySettings.
 */
#include "zklib/Serial.h"

#include "zklib/Log.h"
#include "zklib/platform/PlatformSerial.h"

namespace {

// Only these rates pass IsValidBaudRate; any other rate is refused by SetBaudRate on an open port
// and by ApplySettings.
constexpr uint32_t kBaudRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                   19200, 38400, 56000, 57600, 115200, 128000, 256000};

bool IsValidDataBits(uint32_t bits) { return bits >= 5 && bits <= 8; }
bool IsValidParity(int32_t parity) { return parity >= -1 && parity <= 1; }
bool IsValidStopBits(int32_t stopBits) { return stopBits == 1 || stopBits == 2; }

// A hang-up has no error code of its own; the line reports EIO to writers in that state.
constexpr int kHangupError = 5;

}  // namespace

CSerial::CSerial() = default;

CSerial::~CSerial() {
  std::unique_lock<std::mutex> lock(m_lock);
  CloseLocked(lock);
  // Nobody may still be inside a call while the object goes away; the cancel ends them.
  m_idle.wait(lock, [this] { return m_users == 0; });
  ReleaseLocked();
}

bool CSerial::IsValidBaudRate(uint32_t rate) {
  for (const uint32_t r : kBaudRates) {
    if (r == rate) return true;
  }
  return false;
}

std::string CSerial::DevicePathFromName(const std::string& name) {
  return zkplat::SerialDevicePath(name);
}

bool CSerial::OpenPort(const char* device) {
  std::unique_lock<std::mutex> lock(m_lock);
  // Close, wait for users, then release: if the last EndUse already released the handles,
  // ReleaseLocked finds m_fd below 0 and does nothing.
  CloseLocked(lock);
  // A reader or writer of the previous line may still be leaving; the cancel sends it out.
  m_idle.wait(lock, [this] { return m_users == 0; });
  ReleaseLocked();

  int error = 0;
  // The cancel event is created before the device and closed again if the open fails, so a failed
  // open leaves both handles at -1.
  m_cancelFd = zkplat::SerialCreateCancelEvent(error);
  if (m_cancelFd < 0) {
    LogSystemError(error, "Serial: OpenPort failed, can not create the cancel event");
    return false;
  }
  m_deviceName = device != nullptr ? device : "";
  const std::string path = DevicePathFromName(m_deviceName);
  m_fd = zkplat::SerialOpen(path.c_str(), error);
  if (m_fd < 0) {
    zkplat::SerialCloseCancelEvent(m_cancelFd);
    m_cancelFd = -1;
    // A failing open is logged only once until a later open succeeds, so a caller retrying in a
    // loop does not flood the log.
    if (!m_openErrorReported) {
      LogSystemError(error, "Serial: OpenPort failed, CreateFile error Failed to open device %s",
                     path.c_str());
      m_openErrorReported = true;
    }
    return false;
  }
  m_closing = false;
  m_cancelled = false;
  m_openErrorReported = false;
  return true;
}

void CSerial::Close() {
  std::unique_lock<std::mutex> lock(m_lock);
  CloseLocked(lock);
}

// The lock parameter only shows that the caller holds m_lock. With users inside, release waits for
// the last EndUse, and the cancel event ends their waits.
void CSerial::CloseLocked(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (m_fd < 0) return;
  zkplat::SerialSetCancelEvent(m_cancelFd);
  m_cancelled = true;
  m_closing = true;
  if (m_users == 0) ReleaseLocked();
}

void CSerial::ReleaseLocked() const {
  if (m_fd < 0) return;
  zkplat::SerialClose(m_fd);
  zkplat::SerialCloseCancelEvent(m_cancelFd);
  // Both handles become -1, so a second call returns at once.
  m_fd = -1;
  m_cancelFd = -1;
  m_closing = false;
}

bool CSerial::BeginUse(int& fd, int& cancelFd) const {
  std::lock_guard<std::mutex> lock(m_lock);
  // A closing line refuses new users, so no call can start after Close. The handles are copied so
  // the caller can use them without holding the lock.
  if (m_fd < 0 || m_closing) return false;
  ++m_users;
  fd = m_fd;
  cancelFd = m_cancelFd;
  return true;
}

void CSerial::EndUse() const {
  std::lock_guard<std::mutex> lock(m_lock);
  // The last user out releases a closing line and wakes the destructor or OpenPort waiting on
  // m_idle.
  if (--m_users == 0) {
    if (m_closing) ReleaseLocked();
    m_idle.notify_all();
  }
}

// Cancel leaves the line open; m_cancelled becomes true only when a line is open, and it is
// cleared by the next successful OpenPort.
void CSerial::Cancel() {
  std::lock_guard<std::mutex> lock(m_lock);
  zkplat::SerialSetCancelEvent(m_cancelFd);
  m_cancelled = m_fd >= 0;
}

bool CSerial::IsCancelled() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_cancelled;
}

bool CSerial::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_fd >= 0 && !m_closing;
}

bool CSerial::SetBaudRate(uint32_t rate) {
  std::lock_guard<std::mutex> lock(m_lock);
  // While the port is closed any value is stored unchecked. For example, SetBaudRate(12345)
  // returns true, and ApplySettings later fails on it.
  if (m_fd >= 0 && !IsValidBaudRate(rate)) return false;
  m_baudRate = rate;
  return true;
}

bool CSerial::SetDataBits(uint32_t bits) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd >= 0 && !IsValidDataBits(bits)) return false;
  m_dataBits = bits;
  return true;
}

bool CSerial::SetParity(int32_t parity) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd >= 0 && !IsValidParity(parity)) return false;
  m_parity = parity;
  return true;
}

bool CSerial::SetStopBits(int32_t stopBits) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fd >= 0 && !IsValidStopBits(stopBits)) return false;
  m_stopBits = stopBits;
  return true;
}

uint32_t CSerial::GetBaudRate() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_baudRate;
}

uint32_t CSerial::GetDataBits() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_dataBits;
}

int32_t CSerial::GetParity() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_parity;
}

int32_t CSerial::GetStopBits() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_stopBits;
}

std::string CSerial::GetDeviceName() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_deviceName;
}

bool CSerial::ApplySettings() {
  int fd = -1;
  int cancelFd = -1;
  if (!BeginUse(fd, cancelFd))
    return LogErrorRetFalse("Serial: ApplySettings failed, device not opened");
  zkplat::SerialLineSettings settings;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    settings.baudRate = m_baudRate;
    settings.dataBits = m_dataBits;
    settings.parity = m_parity;
    // Any stop-bit value other than 2 is sent as 1, so stop bits are never rejected here.
    settings.stopBits = m_stopBits == 2 ? 2 : 1;
  }
  bool ok = false;
  int error = 0;
  zkplat::SerialLineSettings current;
  // Reading the current state first makes a line that no longer answers fail before any value is
  // checked.
  if (!zkplat::SerialGetLine(fd, current, error)) {
    LogSystemError(error, "Serial: ApplySettings failed, GetCommState error");
  } else if (!IsValidBaudRate(settings.baudRate)) {
    LogError("Serial: ApplySettings failed, Invalid BaudRate value");
  } else if (!IsValidDataBits(settings.dataBits)) {
    LogError("Serial: ApplySettings failed, Invalid Databits value");
  } else if (!IsValidParity(settings.parity)) {
    LogError("Serial: ApplySettings failed, Invalid Parity value");
  } else if (!zkplat::SerialSetLine(fd, settings, error)) {
    LogSystemError(error, "Serial: ApplySettings failed, SetCommState error");
  } else {
    ok = true;
  }
  EndUse();
  return ok;
}

bool CSerial::GetLineBaudRate(uint32_t* rate) const {
  int fd = -1;
  int cancelFd = -1;
  // On failure *rate keeps its previous value.
  if (rate == nullptr || !BeginUse(fd, cancelFd)) return false;
  int error = 0;
  zkplat::SerialLineSettings current;
  const bool ok = zkplat::SerialGetLine(fd, current, error);
  if (ok) *rate = current.baudRate;
  EndUse();
  return ok;
}

bool CSerial::Read(void* buffer, uint32_t length, uint32_t* read, int timeoutMs,
                   const CWakeEvent* wake, bool* woken) {
  if (read != nullptr) *read = 0;
  if (woken != nullptr) *woken = false;
  int fd = -1;
  int cancelFd = -1;
  if (!BeginUse(fd, cancelFd)) return LogErrorRetFalse("Serial: Read failed, device not opened");
  // A zero length succeeds at once without waiting on the line.
  if (length == 0) {
    EndUse();
    return true;
  }
  if (buffer == nullptr) {
    EndUse();
    return LogErrorRetFalse("Serial: Read failed, no buffer");
  }
  bool ok = false;
  bool lineLost = false;
  int error = 0;
  const int wakeFd = wake != nullptr ? wake->GetHandle() : -1;
  switch (zkplat::SerialWaitReadable(fd, cancelFd, wakeFd, timeoutMs, error)) {
    case zkplat::SerialWait::kReady: {
      const long n = zkplat::SerialReadSome(fd, buffer, length, error);
      if (n >= 0) {
        // 0 is a spurious wake-up: a success without bytes.
        if (read != nullptr) *read = static_cast<uint32_t>(n);
        ok = true;
      } else {
        lineLost = true;
      }
      break;
    }
    // A wake on the caller's event counts as success with *read 0 and *woken true.
    case zkplat::SerialWait::kWoken:
      if (woken != nullptr) *woken = true;
      ok = true;
      break;
    // A timeout or cancel returns false but leaves the line open.
    case zkplat::SerialWait::kTimeout:
    case zkplat::SerialWait::kCancelled:
      break;
    case zkplat::SerialWait::kHangup:
    case zkplat::SerialWait::kError:
      lineLost = true;
      break;
  }
  if (lineLost) {
    // Waiting again would return at once, forever: close, so the owner reopens the line.
    LogSystemError(error != 0 ? error : kHangupError, "Serial: Read failed, ReadFile error");
    std::unique_lock<std::mutex> lock(m_lock);
    zkplat::SerialSetCancelEvent(m_cancelFd);
    // The handles are not released here: the EndUse below releases them if this is the last user,
    // and BeginUse and IsOpen already treat the line as closed.
    m_closing = true;
  }
  EndUse();
  return ok;
}

bool CSerial::Write(const void* data, uint32_t length, uint32_t* written) {
  if (written != nullptr) *written = 0;
  int fd = -1;
  int cancelFd = -1;
  if (!BeginUse(fd, cancelFd)) return LogErrorRetFalse("Serial: Write failed, device not opened");
  if (data == nullptr && length > 0) {
    EndUse();
    return LogErrorRetFalse("Serial: Write failed, no data");
  }
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t done = 0;
  // A cancelled port sends nothing more, even when the line has room.
  bool failed = IsCancelled();
  while (done < length && !failed) {
    int error = 0;
    // A positive n advances the position, a negative n is a line error, and 0 means the output is
    // full, so the loop waits until the line is writable.
    const long n = zkplat::SerialWriteSome(fd, p + done, length - done, error);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0) {
      LogSystemError(error != 0 ? error : kHangupError, "Serial: Write failed, WriteFile error");
      failed = true;
      break;
    }
    switch (zkplat::SerialWaitWritable(fd, cancelFd, error)) {
      case zkplat::SerialWait::kReady:
        break;
      case zkplat::SerialWait::kError:
        LogSystemError(error, "Serial: Write failed, GetOverlappedResult error");
        failed = true;
        break;
      default:  // cancelled, or the line hung up: the reader closes it
        failed = true;
        break;
    }
  }
  if (written != nullptr) *written = done;
  EndUse();
  // A partial write returns false, but *written still reports the bytes actually sent.
  return !failed && done == length;
}
