// Settings of one UECP port of a board: transport and where it listens or which line it
// opens, baud rate, communication mode and answer options, inactivity time-out, connection
// limit, the per-MEC rights and the per-application ODA rights; with their XML form in the
// board's configuration file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <tinyxml2.h>

#include "zklib/CriticalSection.h"
#include "zklib/IPAddress.h"

// Answer options of a port (bits of CRDSPortConfig::GetOptions); the frame layer acts on them.
struct UECP_PortOption {
  static constexpr uint32_t SqcAsRequest = 0x01;
  static constexpr uint32_t AnswerEachRepeatSeq = 0x02;
  static constexpr uint32_t AckBeforeAnswer = 0x04;
  static constexpr uint32_t GroupFrameAnswers = 0x08;
  static constexpr uint32_t AckPerElement = 0x10;
  static constexpr uint32_t AnswerEachRepeatNoSeq = 0x20;
};

class CRDSPortConfig {
 public:
  static constexpr uint32_t kKindNone = 0;
  static constexpr uint32_t kKindSerial = 1;
  static constexpr uint32_t kKindUDP = 2;
  static constexpr uint32_t kKindTCP = 3;

  static constexpr uint32_t kDefaultComMode = 1;
  static constexpr uint32_t kDefaultOptions = UECP_PortOption::SqcAsRequest |
                                              UECP_PortOption::GroupFrameAnswers |
                                              UECP_PortOption::AnswerEachRepeatNoSeq;
  static constexpr const char* kDefaultDevice = "COM1";
  // The longest device name whose hexadecimal form is read back from the file.
  static constexpr size_t kMaxDeviceBytes = 255;
  static constexpr uint32_t kDefaultBaudRate = 9600;
  // Fastest line a configuration may ask for.
  static constexpr uint32_t kMaxBaudRate = 4000000;
  static constexpr uint16_t kDefaultPort = 3005;
  static constexpr uint8_t kDefaultMaxConnections = 10;
  static constexpr size_t kRightsCount = 256;
  // The stored rights text covers MEC 0x00..0xFE, two hex digits each.
  static constexpr size_t kStoredRights = 255;

  CRDSPortConfig();
  virtual ~CRDSPortConfig();
  CRDSPortConfig(const CRDSPortConfig&) = delete;
  CRDSPortConfig& operator=(const CRDSPortConfig&) = delete;

  // Called after a confirmed baud-rate change; nothing in the base.
  virtual void OnChanged();
  // "Serial:<device>", "UDP:<address>:<port>", "TCP:<address>:<port>", else "".
  virtual std::string GetDescription() const;
  // "Serial", "UDP", "TCP", else "".
  virtual std::string GetKindName() const;

  // Reads the port's element; an absent attribute keeps its field. False only without an
  // element. The kind is not read: it comes from the port class (SetKind).
  bool LoadXml(const tinyxml2::XMLElement* element);
  // The element of the older form: the kind from "Type" ("Serial", "UDP", "TCP"; another
  // text keeps the kind, logged), then "Device", "Baudrate" and "Port", whatever the kind.
  // False only without an element.
  bool LoadXmlOld(const tinyxml2::XMLElement* element);
  // The kind-dependent part: serial device and baud rate, or IP address and port.
  bool LoadAddress(const tinyxml2::XMLElement* element);
  // Writes every field into the element, updating it in place.
  void SaveXml(tinyxml2::XMLElement* element) const;

  // Guards every field. Re-entrant, so a holder may call the accessors below.
  CCriticalSection& GetLock() const { return m_lock; }

  uint32_t GetKind() const;
  void SetKind(uint32_t kind);
  uint32_t GetComMode() const;
  bool SetComMode(uint32_t mode);  // 0..2; false (unchanged) otherwise
  uint32_t GetOptions() const;
  void SetOptions(uint32_t options);
  std::string GetDevice() const;
  void SetDevice(const std::string& device);
  uint32_t GetBaudRate() const;
  void SetBaudRate(uint32_t rate);
  CIPv4 GetAddress() const;
  void SetAddress(const CIPv4& address);
  // Inactivity limit in the unit the port compares it in; 0 = none.
  uint32_t GetTimeOut() const;
  void SetTimeOut(uint32_t timeOut);
  uint8_t GetMaxConnections() const;
  void SetMaxConnections(uint8_t count);

  // Rights byte of a MEC; bit 0 set = the element is allowed on this port.
  uint8_t GetRight(uint8_t mec) const;
  void SetRight(uint8_t mec, uint8_t value);
  bool IsMECAllowed(uint8_t mec) const;
  // The stored text: MEC 0x00..0xFE as "%02X" pairs.
  std::string GetRightsText() const;
  // Takes a stored text of even length pair by pair: the first min(length / 2, 255) bytes
  // replace the rights from MEC 0x00 on. A pair that is not two hex digits denies its MEC
  // (logged). False (nothing changed) for a text of odd length.
  bool SetRightsText(const std::string& text);

  // An AID without an entry is allowed; otherwise bit 0 of its byte decides.
  bool IsODAAllowed(uint16_t aid) const;
  void SetODARight(uint16_t aid, uint8_t value);
  std::map<uint16_t, uint8_t> GetODARights() const;

 private:
  std::string Name() const;  // for log lines

  mutable CCriticalSection m_lock;
  uint32_t m_kind = kKindNone;
  uint32_t m_comMode = kDefaultComMode;
  uint32_t m_options = kDefaultOptions;
  std::string m_device = kDefaultDevice;
  uint32_t m_baudRate = kDefaultBaudRate;
  CIPv4 m_address;
  uint32_t m_timeOut = 0;
  uint8_t m_rights[kRightsCount];
  std::map<uint16_t, uint8_t> m_odaRights;
  uint8_t m_maxConnections = kDefaultMaxConnections;
};

// The board's port configuration: also keeps the baud rate of the port's record in the
// board's shared memory (and of the board's local copy of it) current, so the control server
// sees a confirmed rate.
class CRDSPortConfigZK : public CRDSPortConfig {
 public:
  // Byte offset of the u32 baud rate in a port record.
  static constexpr size_t kRecordBaudRateOffset = 60;
  static constexpr size_t kRecordSize = 64;

  CRDSPortConfigZK() = default;
  // The port's record in shared memory and the board's copy of it (kRecordSize bytes each,
  // either may be null); owned by the board and valid until replaced.
  void SetStatusRecords(void* record, void* copy);
  void OnChanged() override;

 private:
  void* m_record = nullptr;
  void* m_copy = nullptr;
};
