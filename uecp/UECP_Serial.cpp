#include "uecp/UECP_Serial.h"

#include "uecp/RDSPortConfig.h"
#include "zklib/Log.h"

// ---- Connection ----

CUECP_SerialConn::CUECP_SerialConn(CUECP_Serial* port)
    : CUECP_PortConn(port, CThread::eSTACK_128K), m_serialPort(port) {}

CUECP_SerialConn::~CUECP_SerialConn() { StopAndWait(); }

bool CUECP_SerialConn::WriteRaw(const unsigned char* data, uint32_t length) {
  return m_serialPort->Write(data, length);
}

// ---- Port ----

CUECP_Serial::CUECP_Serial(CRDSPortConfig* config, CUECP_Decoder* decoder)
    : CUECP_Port(config, decoder, CThread::eSTACK_128K) {
  config->SetKind(CRDSPortConfig::kKindSerial);
  m_serial.SetDataBits(8);
  m_serial.SetParity(-1);
  m_serial.SetStopBits(1);
  m_serial.SetBaudRate(kDefaultBaudRate);
}

CUECP_Serial::~CUECP_Serial() { StopAndWait(); }

bool CUECP_Serial::Start() {
  if (IsRunning()) return true;
  Wait();  // drops the connection of an earlier run
  auto* connection = static_cast<CUECP_SerialConn*>(CreateConnection());
  m_connection = connection;
  // A line is one connection, whatever MaxConnections says (0 included).
  LinkConnection(connection);
  return CUECP_Port::Start();
}

uint32_t CUECP_Serial::RequestStop() {
  const uint32_t previous = CUECP_Port::RequestStop();
  m_serial.Cancel();
  return previous;
}

void CUECP_Serial::Wait() {
  CUECP_Port::Wait();
  m_connection = nullptr;
  m_serial.Close();
}

CUECP_PortConn* CUECP_Serial::CreateConnection() {
  auto* connection = new CUECP_SerialConn(this);
  PrepareConnection(connection);
  return connection;
}

bool CUECP_Serial::IsBaudrateSupported(uint32_t rate) const {
  return CSerial::IsValidBaudRate(rate);
}

bool CUECP_Serial::SetBaudrate(uint32_t rate) {
  if (!CSerial::IsValidBaudRate(rate)) return false;
  if (!m_serial.SetBaudRate(rate)) return false;
  // Output still queued leaves at the old speed before the new one is set.
  return !m_serial.IsOpen() || m_serial.ApplySettings();
}

bool CUECP_Serial::Write(const unsigned char* data, uint32_t length) {
  uint32_t written = 0;
  return m_serial.Write(data, length, &written);
}

uint32_t CUECP_Serial::ThreadEntry() {
  LogDebug("RDS Serial Start...");
  bool openFailed = false;
  bool configureFailed = false;
  unsigned char buffer[kReadBytes];
  while (!IsStopRequested()) {
    CheckTimeouts();
    // A speed asked for through another port: this line has no answers pending now.
    ChangeBaudrate();
    if (!m_serial.IsOpen()) {
      const std::string device = GetConfig()->GetDevice();
      if (!m_serial.OpenPort(device.c_str())) {
        if (!openFailed) LogError("Can not open serial port %s", device.c_str());
        openFailed = true;
        SleepUnlessStopped(kRetryMs);
        continue;
      }
      if (!m_serial.ApplySettings()) {
        if (!configureFailed) LogError("Can not configure serial port %s", device.c_str());
        configureFailed = true;
        m_serial.Close();
        SleepUnlessStopped(kRetryMs);
        continue;
      }
      if (openFailed) LogInfo("Serial port %s opened", device.c_str());
      if (configureFailed) LogInfo("Serial port %s configured", device.c_str());
      openFailed = false;
      configureFailed = false;
    }
    // No polling: the wait ends with bytes, the next deadline of the port, or the wake event
    // (a stop, a speed asked for through another port, a connection to look at).
    uint32_t count = 0;
    bool woken = false;
    const bool ok =
        m_serial.Read(buffer, sizeof(buffer), &count, NextWaitMs(), &GetWakeEvent(), &woken);
    if (woken) ClearWake();  // before the next round looks at why
    if (!ok) continue;
    if (count != 0 && m_connection != nullptr) m_connection->ReceiveBuffer(buffer, count);
  }
  LogDebug("RDS Serial exiting...");
  return 0;
}
