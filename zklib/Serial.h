// A serial line opened by device name: raw bytes, line settings, reads that wait with a
// time-out and that Cancel (from any thread) ends at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "zklib/WakeEvent.h"

class CSerial {
 public:
  CSerial();
  virtual ~CSerial();
  CSerial(const CSerial&) = delete;
  CSerial& operator=(const CSerial&) = delete;

  // Closes any open line first. "COMn" (also "\\.\COMn", any case) names the platform's n-th
  // serial device; any other text is a device path. The line is opened exclusively and in
  // raw mode; the owner calls ApplySettings next. An open failure is logged once until an
  // open succeeds again.
  virtual bool OpenPort(const char* device);
  // Cancels every wait and closes the line. Called while another thread reads or writes, it
  // only cancels; the descriptors are closed when the last of them has left. A later
  // OpenPort waits for that.
  virtual void Close();

  // Store a value for the next ApplySettings. While the line is open a bad value is refused
  // with false and not stored; on a closed line any value is stored (ApplySettings refuses it).
  bool SetBaudRate(uint32_t rate);
  bool SetDataBits(uint32_t bits);     // 5..8
  bool SetParity(int32_t parity);      // -1 none, 0 even, 1 odd
  bool SetStopBits(int32_t stopBits);  // 1 or 2

  // Puts the stored values on the open line; output already queued leaves at the old speed.
  bool ApplySettings();

  // Waits up to timeoutMs (negative: no limit) for bytes and reads what is there, at most
  // length. False on time-out, cancel, a closed line or a failure; a line that hung up or
  // failed is closed. Bytes not yet read stay with the line: nothing is read into the buffer
  // after Read has returned. A set wake event ends the wait too: true with no bytes, *woken
  // set, the event left for its owner to clear.
  bool Read(void* buffer, uint32_t length, uint32_t* read, int timeoutMs,
            const CWakeEvent* wake = nullptr, bool* woken = nullptr);
  // Writes all bytes, waiting for room without limit (Cancel ends the wait). True only when
  // every byte went out; written holds the count in either case.
  [[nodiscard]] bool Write(const void* data, uint32_t length, uint32_t* written);
  // Ends every wait at once; later reads and writes fail until the next OpenPort.
  void Cancel();

  bool IsOpen() const;
  bool IsCancelled() const;
  uint32_t GetBaudRate() const;
  uint32_t GetDataBits() const;
  int32_t GetParity() const;
  int32_t GetStopBits() const;
  std::string GetDeviceName() const;  // as given to OpenPort
  // The speed the open line runs at now, read back from the line.
  bool GetLineBaudRate(uint32_t* rate) const;

  static bool IsValidBaudRate(uint32_t rate);
  static std::string DevicePathFromName(const std::string& name);

 private:
  // A reader, writer or settings call in progress keeps the descriptors alive.
  bool BeginUse(int& fd, int& cancelFd) const;
  void EndUse() const;
  void CloseLocked(std::unique_lock<std::mutex>& lock);
  void ReleaseLocked() const;

  mutable std::mutex m_lock;
  mutable std::condition_variable m_idle;
  mutable int m_fd = -1;
  mutable int m_cancelFd = -1;
  mutable int m_users = 0;
  mutable bool m_closing = false;  // descriptors go when the last user leaves
  bool m_cancelled = false;        // set by Cancel and Close, cleared by OpenPort
  uint32_t m_baudRate = 9600;
  uint32_t m_dataBits = 8;
  int32_t m_parity = -1;
  int32_t m_stopBits = 1;
  std::string m_deviceName;
  bool m_openErrorReported = false;
};
