// A UECP port on a serial line: one connection, fed by the port thread. The line is opened
// (and reopened after a failure) by the thread; a changed speed is put on the line after the
// answers of the frame that asked for it have left at the old speed.
#pragma once

#include <cstdint>

#include "uecp/UECP_Port.h"
#include "zklib/Serial.h"

class CUECP_Serial;

class CUECP_SerialConn : public CUECP_PortConn {
 public:
  explicit CUECP_SerialConn(CUECP_Serial* port);
  ~CUECP_SerialConn() override;
  [[nodiscard]] bool WriteRaw(const unsigned char* data, uint32_t length) override;

 protected:
  // The port thread feeds this connection; its own thread has nothing to do.
  uint32_t ThreadEntry() override { return 0; }

 private:
  CUECP_Serial* m_serialPort;
};

class CUECP_Serial : public CUECP_Port {
 public:
  static constexpr uint32_t kReadBytes = 64;
  static constexpr uint32_t kRetryMs = 1000;

  CUECP_Serial(CRDSPortConfig* config, CUECP_Decoder* decoder);
  ~CUECP_Serial() override;

  // Drops an old connection, makes the single new one, then starts as every port does.
  bool Start() override;
  // Also cancels a pending read.
  uint32_t RequestStop() override;
  // Also closes the line.
  void Wait() override;
  CUECP_PortConn* CreateConnection() override;
  // Stores the rate and, on an open line, applies it (queued output leaves first).
  bool SetBaudrate(uint32_t rate) override;
  bool IsBaudrateSupported(uint32_t rate) const override;

  // Writes a whole frame to the line.
  [[nodiscard]] virtual bool Write(const unsigned char* data, uint32_t length);

  // The speed the open line runs at now (tests, status).
  bool GetLineBaudRate(uint32_t* rate) const { return m_serial.GetLineBaudRate(rate); }
  bool IsLineOpen() const { return m_serial.IsOpen(); }

 protected:
  uint32_t ThreadEntry() override;

 private:
  CSerial m_serial;
  CUECP_SerialConn* m_connection = nullptr;  // set while stopped, read by the thread
};
