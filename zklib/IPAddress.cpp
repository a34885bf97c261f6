/*
 * Reads, writes and converts IPv4 and IPv6 endpoints for the CIPbase interface. Text reaches an
 * endpoint through ParseDottedQuad or ParseIPv6Full and then SetBytes, and ParseEndpoint picks the
 * family by counting colons. Address records keep byte-reversed addresses, so GetAddressRecord and
 * SetFromAddressRecord reverse the bytes each way. For raw sockets, FormatIPHeader builds a header
 * in front of a payload. ExtractIPHeader checks a received datagram and, through SetView, points
 * header and payload views into the datagram's own bytes instead of copying them.
 */
#include "zklib/IPAddress.h"

#include <cstring>

namespace {

// Port text: 1..5 decimal digits, at most 65535.
bool ParsePortText(const char* text, size_t length, uint16_t* port) {
  // Five digits at most keeps value at or below 99999, so the sum cannot overflow before the range
  // check. For example, "65536" is refused at the end, while "08080" is taken as 8080.
  if (length == 0 || length > 5) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value > 0xFFFF) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// IPv4 dotted quad. 255.255.255.255 is refused: address texts have always been read with a
// parser that used it as its error value, and stored configurations may rely on that.
bool ParseDottedQuad(const char* text, uint8_t out[4]) {
  uint8_t bytes[4];
  // The bytes are parsed into a local array, so out stays untouched when the text is refused.
  if (!zkplat::ParseIPv4Text(text, bytes)) return false;
  if (bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255) return false;
  memcpy(out, bytes, 4);
  return true;
}

// IPv6 text with an optional "%scope" (a number or an interface name) and an optional
// bracketed form with a port: "[addr%scope]:port".
bool ParseIPv6Full(const char* text, uint8_t addr[16], uint32_t* scope, bool* hasPort,
                   uint16_t* port) {
  *scope = 0;
  *hasPort = false;
  *port = 0;
  std::string body(text);
  // For "[fe80::1%2]:502", body becomes "fe80::1%2" and rest ":502", which gives port 502. "[::1]"
  // with nothing after ']' has no port. A bare ':' fails because an empty port text is refused.
  if (!body.empty() && body[0] == '[') {
    size_t close = body.find(']');
    if (close == std::string::npos) return false;
    std::string rest = body.substr(close + 1);
    body = body.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest[0] != ':' || !ParsePortText(rest.c_str() + 1, rest.size() - 1, port)) return false;
      *hasPort = true;
    }
  }
  // The scope starts at the first '%'. Limiting a numeric scope to 10 digits keeps std::stoull
  // within range, and the 32-bit check then refuses values such as 4294967296.
  size_t percent = body.find('%');
  if (percent != std::string::npos) {
    std::string scopeText = body.substr(percent + 1);
    body.resize(percent);
    if (scopeText.empty() || scopeText.size() > 64) return false;
    bool numeric = scopeText.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      if (scopeText.size() > 10) return false;
      uint64_t v = std::stoull(scopeText);
      if (v > 0xFFFFFFFFu) return false;
      *scope = static_cast<uint32_t>(v);
    } else {
      *scope = zkplat::InterfaceIndex(scopeText.c_str());
      // An interface name that resolves to index 0 is taken as unknown and refused.
      if (*scope == 0) return false;
    }
  }
  return zkplat::ParseIPv6Text(body.c_str(), addr);
}

// Stores the low 16 bits of v big-endian, the byte order used by the IP header fields.
void PutU16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

uint32_t GetU16(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Attaches `view` to `length` bytes of `datagram` from `offset`.
void SetView(CBufferBase<unsigned char>* view, CBufferBase<unsigned char>& datagram,
             uint32_t offset, uint32_t length) {
  if (!view) return;
  // A zero length attaches null instead of a pointer at offset, so an empty payload at the
  // datagram's end never addresses bytes past the data.
  if (length == 0) {
    view->Attach(nullptr, 0, 0);
    return;
  }
  view->Attach(datagram.GetData() + offset, length, length);
}

}  // namespace

// ---- record

void CIPAddressRecord::ToBytes(uint8_t out[kSize]) const {
  // The kind is written byte by byte, so the record is little-endian whatever the host order is.
  // FromBytes reads it back the same way.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kind >> (8 * i));
  memcpy(out + 4, address, 16);
}

CIPAddressRecord CIPAddressRecord::FromBytes(const uint8_t in[kSize]) {
  CIPAddressRecord r;
  r.kind = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  memcpy(r.address, in + 4, 16);
  return r;
}

bool CIPAddressRecord::operator==(const CIPAddressRecord& other) const {
  return kind == other.kind && memcmp(address, other.address, 16) == 0;
}

CIPAddressRecord AddressRecordFromText(const std::string& text) {
  CIPAddressRecord record;
  // Without this check, "" would reach CIPv4::SetAddress, which sets the any address, and would
  // give a kind-1 record instead of an all-zero one.
  if (text.empty()) return record;
  CIPv4 v4;
  if (v4.SetAddress(text.c_str())) return v4.GetAddressRecord();
  CIPv6 v6;
  if (v6.SetAddress(text.c_str())) return v6.GetAddressRecord();
  return record;
}

std::string AddressRecordToText(const CIPAddressRecord& record) {
  // A record carries neither port nor scope, so the temporary endpoint prints only the bare
  // address.
  CIPbase* ep = CIPbase::Create(record);
  if (!ep) return std::string();
  std::string text = ep->GetAddressText();
  delete ep;
  return text;
}

// ---- CIPbase

bool CIPbase::Matches(const CIPbase& other) const {
  if (!IsSameAddress(other)) return false;
  return GetPort() == 0 || other.GetPort() == 0 || GetPort() == other.GetPort();
}

CIPbase* CIPbase::Create(const CIPAddressRecord& record) {
  if (record.kind == CIPAddressRecord::kIPv4) {
    auto* ep = new CIPv4();
    ep->SetFromAddressRecord(record);
    return ep;
  }
  if (record.kind == CIPAddressRecord::kIPv6) {
    auto* ep = new CIPv6();
    ep->SetFromAddressRecord(record);
    return ep;
  }
  return nullptr;
}

CIPbase* CIPbase::ParseEndpoint(const char* text) {
  if (!text || !*text) return nullptr;
  std::string s(text);
  // IPv4 "a.b.c.d" or "a.b.c.d:port": exactly one colon at most means IPv4.
  size_t colon = s.find(':');
  if (colon == std::string::npos || s.find(':', colon + 1) == std::string::npos) {
    // A bracketed text with a single colon, such as "[a]:5", is IPv6 syntax and is refused here
    // instead of being read as IPv4.
    if (s[0] == '[') return nullptr;
    uint16_t port = 0;
    if (colon != std::string::npos) {
      if (!ParsePortText(s.c_str() + colon + 1, s.size() - colon - 1, &port)) return nullptr;
      s.resize(colon);
    }
    uint8_t bytes[4];
    if (!ParseDottedQuad(s.c_str(), bytes)) return nullptr;
    auto* ep = new CIPv4();
    ep->SetBytes(bytes);
    ep->SetPort(port);
    return ep;
  }
  // Two or more colons go to CIPv6::SetAddress, which also takes the bracketed, scoped and port
  // forms. The text is known to be non-empty, so SetAddress cannot fall back to the any address.
  auto* ep = new CIPv6();
  if (!ep->SetAddress(text)) {
    delete ep;
    return nullptr;
  }
  return ep;
}

uint16_t CIPbase::InternetChecksum(const unsigned char* data, uint32_t length, uint16_t previous) {
  // Continuing a checksum starts from the sum the previous result was the complement of.
  uint64_t sum = previous != 0 ? static_cast<uint16_t>(~previous) : 0;
  uint32_t i = 0;
  for (; i + 1 < length; i += 2) sum += GetU16(data + i);
  // An odd trailing byte counts as the high byte of a word padded with zero.
  if (i < length) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t CIPbase::InternetChecksum(const CBufferBase<unsigned char>& data, uint16_t previous) {
  return InternetChecksum(data.GetData(), data.GetCount(), previous);
}

// ---- CIPv4

bool CIPv4::IsSameAddress(const CIPbase& other) const {
  // The family is checked first, so the static_cast below only ever sees a CIPv4. Ports are not
  // compared.
  if (other.GetFamily() != kFamilyIPv4) return false;
  return memcmp(m_addr, static_cast<const CIPv4&>(other).m_addr, 4) == 0;
}

const char* CIPv4::GetFormatHelp() const {
  return "'a.b.c.d' where a,b,c and d are numbers between 0 and 255";
}

bool CIPv4::SetAddress(const char* text) {
  // Null or "" sets the any address and leaves the port as it was.
  if (!text || !*text) return SetAny();
  uint8_t bytes[4];
  if (!ParseDottedQuad(text, bytes)) return false;
  SetBytes(bytes);
  return true;
}

void CIPv4::SetLoopback() {
  const uint8_t lo[4] = {127, 0, 0, 1};
  SetBytes(lo);
}

bool CIPv4::SetAny() {
  memset(m_addr, 0, 4);
  return true;
}

std::string CIPv4::GetAddressText() const { return zkplat::IPv4ToText(m_addr); }

bool CIPv4::SetPort(uint16_t port) {
  // The port is stored even when it is 0. The result only says whether it is non-zero.
  m_port = port;
  return port != 0;
}

zkplat::SockAddr CIPv4::GetSockAddr() const {
  zkplat::SockAddr a;
  a.family = kFamilyIPv4;
  a.port = m_port;
  memcpy(a.addr, m_addr, 4);
  return a;
}

bool CIPv4::SetSockAddr(const zkplat::SockAddr& address) {
  if (address.family != kFamilyIPv4) return false;
  memcpy(m_addr, address.addr, 4);
  m_port = address.port;
  return true;
}

void CIPv4::SetBytes(const uint8_t bytes[4]) { memcpy(m_addr, bytes, 4); }

bool CIPv4::FormatIPHeader(const CBufferBase<unsigned char>& payload, uint32_t protocolNumber,
                           CBufferBase<unsigned char>& header, const CIPbase& source,
                           const CIPbase& destination) const {
  if (source.GetFamily() != kFamilyIPv4 || destination.GetFamily() != kFamilyIPv4) return false;
  const uint32_t total = payload.GetCount() + 20;
  // Payloads of 65515 bytes or fewer keep total, payload plus 20 header bytes, within the 16-bit
  // length field. For example, 8 bytes give 28 (0x001C).
  if (payload.GetCount() > 0xFFFF - 20) return false;
  if (!header.SetCount(20)) return false;
  unsigned char* h = header.GetData();
  h[0] = 0x45;  // version 4, 5 header words
  h[1] = 0x38;  // TOS
  PutU16(h + 2, total);
  PutU16(h + 4, 0);       // identification
  PutU16(h + 6, 0x4000);  // don't fragment
  h[8] = 255;             // TTL
  h[9] = static_cast<unsigned char>(protocolNumber);
  // The checksum field must be zero while the header is summed at the end.
  PutU16(h + 10, 0);
  memcpy(h + 12, static_cast<const CIPv4&>(source).m_addr, 4);
  memcpy(h + 16, static_cast<const CIPv4&>(destination).m_addr, 4);
  PutU16(h + 10, InternetChecksum(h, 20, 0));  // RFC 791 header checksum
  return true;
}

bool CIPv4::ExtractIPHeader(CBufferBase<unsigned char>& datagram,
                            CBufferBase<unsigned char>* header, CBufferBase<unsigned char>* payload,
                            CIPbase* source, uint32_t* protocol) const {
  const uint32_t count = datagram.GetCount();
  if (count < 20) return false;
  const unsigned char* d = datagram.GetData();
  if ((d[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: 0x45 gives 20, and 0x46 gives 24, with the options
  // included in the header view.
  const uint32_t headerLength = (d[0] & 0x0F) * 4u;
  if (headerLength < 20 || headerLength > count) return false;
  // The sum over the whole header, checksum word included, folds to 0xFFFF when it is right.
  if (InternetChecksum(d, headerLength, 0) != 0) return false;
  // Every check comes before any output is written, so a refused datagram leaves source, protocol
  // and the views untouched.
  if (source && source->GetFamily() != kFamilyIPv4) return false;
  if (source) static_cast<CIPv4*>(source)->SetBytes(d + 12);
  if (protocol) *protocol = d[9];
  SetView(header, datagram, 0, headerLength);
  // The payload runs to the end of the received bytes. The header's total-length field is not
  // read.
  SetView(payload, datagram, headerLength, count - headerLength);
  return true;
}

bool CIPv4::SetFromAddressRecord(const CIPAddressRecord& record) {
  if (record.kind != CIPAddressRecord::kIPv4) return false;
  const uint8_t bytes[4] = {record.address[15], record.address[14], record.address[13],
                            record.address[12]};
  SetBytes(bytes);
  return true;
}

CIPAddressRecord CIPv4::GetAddressRecord() const {
  CIPAddressRecord r;
  r.kind = CIPAddressRecord::kIPv4;
  for (int i = 0; i < 4; ++i) r.address[12 + i] = m_addr[3 - i];
  return r;
}

bool CIPv4::CopyFrom(const CIPbase& other) {
  if (other.GetFamily() != kFamilyIPv4) return false;
  *this = static_cast<const CIPv4&>(other);
  return true;
}

// ---- CIPv6

bool CIPv6::IsSameAddress(const CIPbase& other) const {
  if (other.GetFamily() != kFamilyIPv6) return false;
  // Only the 16 address bytes are compared, so fe80::1%2 and fe80::1%3 count as the same address.
  return memcmp(m_addr, static_cast<const CIPv6&>(other).m_addr, 16) == 0;
}

const char* CIPv6::GetFormatHelp() const {
  return "'a:b:c:d:e:f:g:h' where a,b,c,d,e,f,g and h are hexadecimal numbers between 0000 and "
         "FFFF";
}

bool CIPv6::SetAddress(const char* text) {
  if (!text || !*text) return SetAny();
  uint8_t bytes[16];
  uint32_t scope = 0;
  bool hasPort = false;
  uint16_t port = 0;
  // Parsing goes into locals, so the endpoint stays unchanged on failure. On success the scope is
  // always replaced, with 0 when none was given, but the port changes only when the bracketed form
  // carried one.
  if (!ParseIPv6Full(text, bytes, &scope, &hasPort, &port)) return false;
  SetBytes(bytes);
  m_scopeId = scope;
  if (hasPort) m_port = port;
  return true;
}

void CIPv6::SetLoopback() {
  // The address becomes ::1. The scope is cleared and the port kept.
  memset(m_addr, 0, 16);
  m_addr[15] = 1;
  m_scopeId = 0;
}

bool CIPv6::SetAny() {
  memset(m_addr, 0, 16);
  m_scopeId = 0;
  return true;
}

std::string CIPv6::GetAddressText() const {
  std::string text = zkplat::IPv6ToText(m_addr);
  // The scope is always printed as a number, even when it was parsed from an interface name. The
  // bracketed form with a port parses back through SetAddress.
  if (m_scopeId != 0) text += "%" + std::to_string(m_scopeId);
  if (m_port != 0) text = "[" + text + "]:" + std::to_string(m_port);
  return text;
}

bool CIPv6::SetPort(uint16_t port) {
  m_port = port;
  return port != 0;
}

zkplat::SockAddr CIPv6::GetSockAddr() const {
  zkplat::SockAddr a;
  a.family = kFamilyIPv6;
  a.port = m_port;
  memcpy(a.addr, m_addr, 16);
  a.flowInfo = m_flowInfo;
  a.scopeId = m_scopeId;
  return a;
}

bool CIPv6::SetSockAddr(const zkplat::SockAddr& address) {
  if (address.family != kFamilyIPv6) return false;
  memcpy(m_addr, address.addr, 16);
  m_port = address.port;
  m_flowInfo = address.flowInfo;
  m_scopeId = address.scopeId;
  return true;
}

void CIPv6::SetBytes(const uint8_t bytes[16]) { memcpy(m_addr, bytes, 16); }

bool CIPv6::FormatIPHeader(const CBufferBase<unsigned char>& payload, uint32_t protocolNumber,
                           CBufferBase<unsigned char>& header, const CIPbase& source,
                           const CIPbase& destination) const {
  if (source.GetFamily() != kFamilyIPv6 || destination.GetFamily() != kFamilyIPv6) return false;
  // The IPv6 length field counts only the payload, so the limit is 65535 rather than 65535 minus
  // the header.
  if (payload.GetCount() > 0xFFFF) return false;
  if (!header.SetCount(40)) return false;
  const auto& src = static_cast<const CIPv6&>(source);
  const auto& dst = static_cast<const CIPv6&>(destination);
  unsigned char* h = header.GetData();
  // Only the low 20 bits of the source's flow information are written, and the traffic class stays
  // 0. For example, 0x12345 gives bytes 0x60, 0x01, 0x23, 0x45.
  const uint32_t flow = src.m_flowInfo & 0xFFFFF;
  h[0] = 0x60;
  h[1] = static_cast<unsigned char>(flow >> 16);
  h[2] = static_cast<unsigned char>(flow >> 8);
  h[3] = static_cast<unsigned char>(flow);
  PutU16(h + 4, payload.GetCount());
  // The protocol number goes straight into the next-header field. No extension headers and no
  // checksum are written.
  h[6] = static_cast<unsigned char>(protocolNumber);
  h[7] = 255;  // hop limit
  memcpy(h + 8, src.m_addr, 16);
  memcpy(h + 24, dst.m_addr, 16);
  return true;
}

bool CIPv6::ExtractIPHeader(CBufferBase<unsigned char>& datagram,
                            CBufferBase<unsigned char>* header, CBufferBase<unsigned char>* payload,
                            CIPbase* source, uint32_t* protocol) const {
  const uint32_t count = datagram.GetCount();
  if (count < 40) return false;
  const unsigned char* d = datagram.GetData();
  if ((d[0] >> 4) != 6) return false;
  if (source && source->GetFamily() != kFamilyIPv6) return false;
  uint32_t next = d[6];
  uint32_t offset = 40;
  bool empty = false;
  // Skip the extension headers RFC 8200 defines lengths for; every length is checked against
  // what was received before it is used.
  for (;;) {
    if (next == 0 || next == 43 || next == 60) {
      if (count - offset < 8) return false;
      // The length byte counts 8-byte units after the first 8: a value of 0 means 8 bytes, and 1
      // means 16. The check below keeps offset at or below count, so count - offset cannot wrap.
      const uint32_t length = (static_cast<uint32_t>(d[offset + 1]) + 1) * 8;
      if (length > count - offset) return false;
      next = d[offset];
      offset += length;
    } else if (next == 44) {
      if (count - offset < 8) return false;
      next = d[offset];
      offset += 8;
    } else if (next == 59) {
      // Next header 59 means nothing follows. The payload view is then empty, and protocol reports
      // 59.
      empty = true;
      break;
    } else {
      break;
    }
  }
  if (source) static_cast<CIPv6*>(source)->SetBytes(d + 8);
  // The upper-layer protocol is what a raw receiver filters on.
  if (protocol) *protocol = next;
  // The header view takes in every extension header that was skipped.
  SetView(header, datagram, 0, offset);
  SetView(payload, datagram, offset, empty ? 0 : count - offset);
  return true;
}

bool CIPv6::SetFromAddressRecord(const CIPAddressRecord& record) {
  if (record.kind != CIPAddressRecord::kIPv6) return false;
  // Record bytes are reversed, so record.address[15] becomes the first address byte. The scope is
  // cleared, while the port and flow information are kept.
  for (int i = 0; i < 16; ++i) m_addr[i] = record.address[15 - i];
  m_scopeId = 0;
  return true;
}

CIPAddressRecord CIPv6::GetAddressRecord() const {
  CIPAddressRecord r;
  r.kind = CIPAddressRecord::kIPv6;
  for (int i = 0; i < 16; ++i) r.address[i] = m_addr[15 - i];
  return r;
}

bool CIPv6::CopyFrom(const CIPbase& other) {
  if (other.GetFamily() != kFamilyIPv6) return false;
  *this = static_cast<const CIPv6&>(other);
  return true;
}
