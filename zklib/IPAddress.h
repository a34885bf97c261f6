// Network endpoints: an IP address with a port. CIPbase is the interface; CIPv4 and CIPv6
// implement it. Besides text forms and matching, an endpoint writes and parses the IP header
// of a raw datagram and converts itself to and from the 20-byte address record in which port
// configurations keep addresses.
#pragma once

#include <cstdint>
#include <string>

#include "zklib/BufferBase.h"
#include "zklib/platform/PlatformSocket.h"

// The 20-byte address record: a u32 kind, then 16 address bytes. IPv4 keeps its address as a
// little-endian host-order number in bytes 16..19 ("a.b.c.d" -> d, c, b, a); IPv6 keeps the
// 128-bit address as a little-endian number (the address bytes reversed).
struct CIPAddressRecord {
  static constexpr uint32_t kNone = 0;
  static constexpr uint32_t kIPv4 = 1;
  static constexpr uint32_t kIPv6 = 2;
  static constexpr uint32_t kSize = 20;

  uint32_t kind = kNone;
  uint8_t address[16] = {};  // record bytes 4..19

  // The record's byte form, kind little-endian.
  void ToBytes(uint8_t out[kSize]) const;
  static CIPAddressRecord FromBytes(const uint8_t in[kSize]);
  bool operator==(const CIPAddressRecord& other) const;
};
static_assert(sizeof(CIPAddressRecord) == CIPAddressRecord::kSize);

class CIPbase {
 public:
  static constexpr int kFamilyIPv4 = zkplat::kFamilyIPv4;  // 2
  static constexpr int kFamilyIPv6 = zkplat::kFamilyIPv6;  // 23

  virtual ~CIPbase() = default;

  virtual const char* GetFamilyName() const = 0;
  virtual bool IsIPv6() const = 0;
  bool IsSameFamily(const CIPbase& other) const { return GetFamily() == other.GetFamily(); }
  // Same address, and equal ports or either port 0.
  virtual bool Matches(const CIPbase& other) const;
  virtual bool IsSameAddress(const CIPbase& other) const = 0;
  bool IsIPv4() const { return !IsIPv6(); }
  // A new endpoint of the same kind; the caller owns it.
  virtual CIPbase* Clone() const = 0;
  virtual const char* GetFormatHelp() const = 0;
  // Address text; null or "" sets the any address. False (endpoint unchanged) when the text
  // does not parse.
  virtual bool SetAddress(const char* text) = 0;
  virtual void SetLoopback() = 0;
  virtual bool SetAny() = 0;
  virtual std::string GetAddressText() const = 0;
  // Stores the port; false when it is 0 (stored anyway).
  virtual bool SetPort(uint16_t port) = 0;
  virtual uint16_t GetPort() const = 0;
  // The endpoint in the form the platform socket calls take, and back (false on a family
  // mismatch).
  virtual zkplat::SockAddr GetSockAddr() const = 0;
  virtual bool SetSockAddr(const zkplat::SockAddr& address) = 0;
  virtual uint32_t GetSockAddrLen() const = 0;
  virtual int GetFamily() const = 0;
  // Writes the IP header for a raw datagram carrying `payload` from source to destination.
  virtual bool FormatIPHeader(const CBufferBase<unsigned char>& payload, uint32_t protocolNumber,
                              CBufferBase<unsigned char>& header, const CIPbase& source,
                              const CIPbase& destination) const = 0;
  // Parses a received raw datagram. header and payload (either may be null) become views
  // attached to the datagram's storage; source (may be null) takes the sender's address, its
  // port left alone; protocol (may be null) the upper-layer protocol number.
  virtual bool ExtractIPHeader(CBufferBase<unsigned char>& datagram,
                               CBufferBase<unsigned char>* header,
                               CBufferBase<unsigned char>* payload, CIPbase* source,
                               uint32_t* protocol) const = 0;
  virtual bool SetFromAddressRecord(const CIPAddressRecord& record) = 0;
  virtual CIPAddressRecord GetAddressRecord() const = 0;
  // Copies address and port from an endpoint of the same family; false (unchanged) otherwise.
  virtual bool CopyFrom(const CIPbase& other) = 0;

  // Endpoint text with an optional port: "a.b.c.d", "a.b.c.d:port", an IPv6 text with an
  // optional "%scope", or "[ipv6%scope]:port". The caller owns the result; null when the text
  // does not parse.
  static CIPbase* ParseEndpoint(const char* text);
  // A new endpoint for a record (kind 1 or 2), null for any other kind.
  static CIPbase* Create(const CIPAddressRecord& record);
  // RFC 1071 checksum of the data's big-endian 16-bit words; a non-zero `previous` continues
  // an earlier checksum.
  static uint16_t InternetChecksum(const CBufferBase<unsigned char>& data, uint16_t previous);
  static uint16_t InternetChecksum(const unsigned char* data, uint32_t length, uint16_t previous);
};

class CIPv4 : public CIPbase {
 public:
  CIPv4() = default;
  CIPv4(const CIPv4& other) = default;
  CIPv4& operator=(const CIPv4& other) = default;

  const char* GetFamilyName() const override { return "IPv4"; }
  bool IsIPv6() const override { return false; }
  bool IsSameAddress(const CIPbase& other) const override;
  CIPbase* Clone() const override { return new CIPv4(*this); }
  const char* GetFormatHelp() const override;
  bool SetAddress(const char* text) override;
  void SetLoopback() override;
  bool SetAny() override;
  std::string GetAddressText() const override;
  bool SetPort(uint16_t port) override;
  uint16_t GetPort() const override { return m_port; }
  zkplat::SockAddr GetSockAddr() const override;
  bool SetSockAddr(const zkplat::SockAddr& address) override;
  uint32_t GetSockAddrLen() const override { return 16; }
  int GetFamily() const override { return kFamilyIPv4; }
  bool FormatIPHeader(const CBufferBase<unsigned char>& payload, uint32_t protocolNumber,
                      CBufferBase<unsigned char>& header, const CIPbase& source,
                      const CIPbase& destination) const override;
  bool ExtractIPHeader(CBufferBase<unsigned char>& datagram, CBufferBase<unsigned char>* header,
                       CBufferBase<unsigned char>* payload, CIPbase* source,
                       uint32_t* protocol) const override;
  bool SetFromAddressRecord(const CIPAddressRecord& record) override;
  CIPAddressRecord GetAddressRecord() const override;
  bool CopyFrom(const CIPbase& other) override;

  // The four address bytes in network order.
  const uint8_t* GetBytes() const { return m_addr; }
  void SetBytes(const uint8_t bytes[4]);

 private:
  uint8_t m_addr[4] = {};
  uint16_t m_port = 0;
};

class CIPv6 : public CIPbase {
 public:
  CIPv6() = default;
  CIPv6(const CIPv6& other) = default;
  CIPv6& operator=(const CIPv6& other) = default;

  const char* GetFamilyName() const override { return "IPv6"; }
  bool IsIPv6() const override { return true; }
  bool IsSameAddress(const CIPbase& other) const override;
  CIPbase* Clone() const override { return new CIPv6(*this); }
  const char* GetFormatHelp() const override;
  // Also takes "addr%scope" and "[addr%scope]:port" (the port is then set too).
  bool SetAddress(const char* text) override;
  void SetLoopback() override;
  bool SetAny() override;
  // "addr", "addr%scope", or "[addr%scope]:port" when a port is set.
  std::string GetAddressText() const override;
  bool SetPort(uint16_t port) override;
  uint16_t GetPort() const override { return m_port; }
  zkplat::SockAddr GetSockAddr() const override;
  bool SetSockAddr(const zkplat::SockAddr& address) override;
  uint32_t GetSockAddrLen() const override { return 28; }
  int GetFamily() const override { return kFamilyIPv6; }
  bool FormatIPHeader(const CBufferBase<unsigned char>& payload, uint32_t protocolNumber,
                      CBufferBase<unsigned char>& header, const CIPbase& source,
                      const CIPbase& destination) const override;
  bool ExtractIPHeader(CBufferBase<unsigned char>& datagram, CBufferBase<unsigned char>* header,
                       CBufferBase<unsigned char>* payload, CIPbase* source,
                       uint32_t* protocol) const override;
  bool SetFromAddressRecord(const CIPAddressRecord& record) override;
  CIPAddressRecord GetAddressRecord() const override;
  bool CopyFrom(const CIPbase& other) override;

  const uint8_t* GetBytes() const { return m_addr; }
  void SetBytes(const uint8_t bytes[16]);
  uint32_t GetScopeId() const { return m_scopeId; }
  void SetScopeId(uint32_t scopeId) { m_scopeId = scopeId; }
  uint32_t GetFlowInfo() const { return m_flowInfo; }
  void SetFlowInfo(uint32_t flowInfo) { m_flowInfo = flowInfo; }

 private:
  uint8_t m_addr[16] = {};
  uint16_t m_port = 0;
  uint32_t m_flowInfo = 0;
  uint32_t m_scopeId = 0;
};

// Record <-> text: "" gives an all-zero record, a dotted IPv4 text kind 1, an IPv6 text kind 2,
// anything else an all-zero record. An unknown kind gives "".
CIPAddressRecord AddressRecordFromText(const std::string& text);
std::string AddressRecordToText(const CIPAddressRecord& record);
