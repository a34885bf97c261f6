#include "uecp/RDSPortConfig.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "rds/RDSXmlHelpers.h"
#include "zklib/Log.h"
#include "zklib/XmlUpdate.h"
#include "zklib/XmlUtils.h"

namespace {

constexpr const char* kRightsElement = "rights";
constexpr const char* kODARightsElement = "odarights";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A whole number of the attribute cut to its low `bits` bits. A number wider than the field
// still makes the entry its low bits name (with a warning) rather than vanishing, which would
// leave that application allowed.
bool ReadLowBits(const tinyxml2::XMLElement* element, const char* name, unsigned bits,
                 int64_t* out) {
  int64_t value = 0;
  if (!XmlReadRange(element, name, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), &value))
    return false;
  const int64_t mask = (int64_t{1} << bits) - 1;
  const int64_t low = static_cast<int64_t>(static_cast<uint64_t>(value) & uint64_t(mask));
  if (low != value)
    LogWarning("xml attribute %s=\"%.40s\" of %s out of range 0..%lld: its low %u bits %lld taken",
               name, element->Attribute(name), XmlGetElementPath(element).c_str(),
               static_cast<long long>(mask), bits, static_cast<long long>(low));
  *out = low;
  return true;
}

// Two characters of a text for a log line; a byte that is no printable ASCII as \xNN.
std::string PrintablePair(char first, char second) {
  std::string out;
  for (const char c : {first, second}) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

CRDSPortConfig::CRDSPortConfig() {
  std::memset(m_rights, 1, sizeof m_rights);
  m_address.SetAny();
  m_address.SetPort(kDefaultPort);
}

CRDSPortConfig::~CRDSPortConfig() = default;

void CRDSPortConfig::OnChanged() {}

std::string CRDSPortConfig::GetKindName() const {
  switch (GetKind()) {
    case kKindSerial:
      return "Serial";
    case kKindUDP:
      return "UDP";
    case kKindTCP:
      return "TCP";
    default:
      return std::string();
  }
}

std::string CRDSPortConfig::Name() const {
  const std::string description = GetDescription();
  return description.empty() ? "(off)" : description;
}

std::string CRDSPortConfig::GetDescription() const {
  CCritSecLock lock(m_lock);
  switch (m_kind) {
    case kKindSerial:
      return "Serial:" + m_device;
    case kKindUDP:
    case kKindTCP:
      return GetKindName() + ":" + m_address.GetAddressText() + ":" +
             std::to_string(m_address.GetPort());
    default:
      return std::string();
  }
}

uint32_t CRDSPortConfig::GetKind() const {
  CCritSecLock lock(m_lock);
  return m_kind;
}

void CRDSPortConfig::SetKind(uint32_t kind) {
  CCritSecLock lock(m_lock);
  m_kind = kind;
}

uint32_t CRDSPortConfig::GetComMode() const {
  CCritSecLock lock(m_lock);
  return m_comMode;
}

bool CRDSPortConfig::SetComMode(uint32_t mode) {
  if (mode > 2) return false;
  CCritSecLock lock(m_lock);
  m_comMode = mode;
  return true;
}

uint32_t CRDSPortConfig::GetOptions() const {
  CCritSecLock lock(m_lock);
  return m_options;
}

void CRDSPortConfig::SetOptions(uint32_t options) {
  CCritSecLock lock(m_lock);
  m_options = options;
}

std::string CRDSPortConfig::GetDevice() const {
  CCritSecLock lock(m_lock);
  return m_device;
}

void CRDSPortConfig::SetDevice(const std::string& device) {
  CCritSecLock lock(m_lock);
  m_device = device;
}

uint32_t CRDSPortConfig::GetBaudRate() const {
  CCritSecLock lock(m_lock);
  return m_baudRate;
}

void CRDSPortConfig::SetBaudRate(uint32_t rate) {
  CCritSecLock lock(m_lock);
  m_baudRate = rate;
}

CIPv4 CRDSPortConfig::GetAddress() const {
  CCritSecLock lock(m_lock);
  return m_address;
}

void CRDSPortConfig::SetAddress(const CIPv4& address) {
  CCritSecLock lock(m_lock);
  m_address = address;
}

uint32_t CRDSPortConfig::GetTimeOut() const {
  CCritSecLock lock(m_lock);
  return m_timeOut;
}

void CRDSPortConfig::SetTimeOut(uint32_t timeOut) {
  CCritSecLock lock(m_lock);
  m_timeOut = timeOut;
}

uint8_t CRDSPortConfig::GetMaxConnections() const {
  CCritSecLock lock(m_lock);
  return m_maxConnections;
}

void CRDSPortConfig::SetMaxConnections(uint8_t count) {
  CCritSecLock lock(m_lock);
  m_maxConnections = count;
}

uint8_t CRDSPortConfig::GetRight(uint8_t mec) const {
  CCritSecLock lock(m_lock);
  return m_rights[mec];
}

void CRDSPortConfig::SetRight(uint8_t mec, uint8_t value) {
  CCritSecLock lock(m_lock);
  m_rights[mec] = value;
}

bool CRDSPortConfig::IsMECAllowed(uint8_t mec) const { return (GetRight(mec) & 1) != 0; }

std::string CRDSPortConfig::GetRightsText() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * kStoredRights);
  CCritSecLock lock(m_lock);
  for (size_t mec = 0; mec < kStoredRights; ++mec) {
    text += kDigits[m_rights[mec] >> 4];
    text += kDigits[m_rights[mec] & 0x0F];
  }
  return text;
}

bool CRDSPortConfig::SetRightsText(const std::string& text) {
  if (text.size() % 2 != 0) return false;
  const size_t count = std::min(text.size() / 2, kStoredRights);
  uint8_t parsed[kStoredRights];
  for (size_t i = 0; i < count; ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high >= 0 && low >= 0) {
      parsed[i] = static_cast<uint8_t>(high << 4 | low);
      continue;
    }
    // A pair that is no number says nothing about its MEC; denying it is the only reading
    // that never grants more than the file meant.
    parsed[i] = 0;
    LogWarning("UECP port %s: rights pair \"%s\" of MEC %02X is no hex number: MEC %02X denied",
               Name().c_str(), PrintablePair(text[2 * i], text[2 * i + 1]).c_str(),
               static_cast<unsigned>(i), static_cast<unsigned>(i));
  }
  CCritSecLock lock(m_lock);
  std::memcpy(m_rights, parsed, count);
  return true;
}

bool CRDSPortConfig::IsODAAllowed(uint16_t aid) const {
  CCritSecLock lock(m_lock);
  const auto it = m_odaRights.find(aid);
  return it == m_odaRights.end() || (it->second & 1) != 0;
}

void CRDSPortConfig::SetODARight(uint16_t aid, uint8_t value) {
  CCritSecLock lock(m_lock);
  m_odaRights[aid] = value;
}

std::map<uint16_t, uint8_t> CRDSPortConfig::GetODARights() const {
  CCritSecLock lock(m_lock);
  return m_odaRights;
}

bool CRDSPortConfig::LoadAddress(const tinyxml2::XMLElement* element) {
  if (element == nullptr) return false;
  CCritSecLock lock(m_lock);
  switch (m_kind) {
    case kKindSerial:
      RdsReadText(element, "Device", &m_device, kMaxDeviceBytes);
      XmlReadRange(element, "Baudrate", &m_baudRate, 1, kMaxBaudRate);
      break;
    case kKindUDP:
    case kKindTCP: {
      if (const char* ip = XmlAttrString(element, "IP", nullptr)) {
        if (!m_address.SetAddress(ip))
          LogWarning("UECP port %s: IP address '%s' ignored", Name().c_str(), ip);
      }
      // A port number beyond 16 bits would land on some other port; keep the old one.
      uint16_t port = 0;
      if (XmlReadRange(element, "Port", &port)) m_address.SetPort(port);
      break;
    }
    default:
      break;
  }
  return true;
}

bool CRDSPortConfig::LoadXml(const tinyxml2::XMLElement* element) {
  if (element == nullptr) return false;
  CCritSecLock lock(m_lock);
  // "Kind" names the port class, which the board has already chosen from it.
  LoadAddress(element);
  // Each value must come back the same from a save and the next load.
  XmlReadRange(element, "ComMode", &m_comMode, 0, 2);
  // Read again for every kind; a serial port warned about it already.
  if (m_kind != kKindSerial) XmlReadRange(element, "Baudrate", &m_baudRate, 1, kMaxBaudRate);
  XmlReadRange(element, "TimeOutSeconds", &m_timeOut, 0, std::numeric_limits<int32_t>::max());
  // An 8-bit field: a wider number counts by its low bits, as stored files were always read.
  int64_t maxConnections = 0;
  if (ReadLowBits(element, "MaxConnections", 8, &maxConnections))
    m_maxConnections = static_cast<uint8_t>(maxConnections);

  // Only a CDATA section is a rights text; a stray plain text is not ours.
  if (const tinyxml2::XMLElement* rights = element->FirstChildElement(kRightsElement)) {
    if (const char* text = XmlFirstChildCData(rights)) {
      if (*text != '\0' && !SetRightsText(text))
        LogWarning("UECP port %s: rights text of %zu characters ignored", Name().c_str(),
                   std::strlen(text));
    }
  }

  for (const tinyxml2::XMLElement* oda = element->FirstChildElement(kODARightsElement);
       oda != nullptr; oda = oda->NextSiblingElement(kODARightsElement)) {
    int64_t aid = 0;
    int64_t flags = 0;
    // An entry without both numbers would grant or refuse an application nobody named.
    if (!ReadLowBits(oda, "AID", 16, &aid) || !ReadLowBits(oda, "Value", 8, &flags)) continue;
    m_odaRights[static_cast<uint16_t>(aid)] = static_cast<uint8_t>(flags);
  }
  return true;
}

bool CRDSPortConfig::LoadXmlOld(const tinyxml2::XMLElement* element) {
  if (element == nullptr) return false;
  CCritSecLock lock(m_lock);
  if (const char* type = XmlAttrString(element, "Type", nullptr)) {
    if (std::strcmp(type, "Serial") == 0) {
      m_kind = kKindSerial;
    } else if (std::strcmp(type, "UDP") == 0) {
      m_kind = kKindUDP;
    } else if (std::strcmp(type, "TCP") == 0) {
      m_kind = kKindTCP;
    } else {
      LogWarning("UECP port %s: Type \"%.40s\" names no port kind: kind kept", Name().c_str(),
                 type);
    }
  }
  RdsReadText(element, "Device", &m_device, kMaxDeviceBytes);
  XmlReadRange(element, "Baudrate", &m_baudRate, 1, kMaxBaudRate);
  uint16_t port = 0;
  if (XmlReadRange(element, "Port", &port)) m_address.SetPort(port);
  return true;
}

void CRDSPortConfig::SaveXml(tinyxml2::XMLElement* element) const {
  if (element == nullptr) return;
  CCritSecLock lock(m_lock);
  const std::string kind = GetKindName();
  // A slot without a kind reads back empty, so an empty name is no attribute at all.
  if (kind.empty())
    element->DeleteAttribute("Kind");
  else
    element->SetAttribute("Kind", kind.c_str());
  RdsWriteText(element, "Device", m_device.c_str());
  element->SetAttribute("IP", m_address.GetAddressText().c_str());
  element->SetAttribute("Port", static_cast<unsigned>(m_address.GetPort()));
  element->SetAttribute("ComMode", m_comMode);
  element->SetAttribute("Baudrate", m_baudRate);
  element->SetAttribute("TimeOutSeconds", m_timeOut);
  element->SetAttribute("MaxConnections", static_cast<unsigned>(m_maxConnections));

  XmlSetCDataText(XmlObtainChild(element, kRightsElement), GetRightsText());

  CXmlChildCursor cursor(element, kODARightsElement);
  for (const auto& [aid, flags] : m_odaRights) {
    tinyxml2::XMLElement* oda = cursor.Next();
    oda->SetAttribute("AID", static_cast<unsigned>(aid));
    oda->SetAttribute("Value", static_cast<unsigned>(flags));
  }
  // A left-over entry of an AID written above would win at the next load.
  cursor.Finish();
}

void CRDSPortConfigZK::SetStatusRecords(void* record, void* copy) {
  CCritSecLock lock(GetLock());
  m_record = record;
  m_copy = copy;
}

void CRDSPortConfigZK::OnChanged() {
  CCritSecLock lock(GetLock());
  if (m_record == nullptr) return;
  const uint32_t rate = GetBaudRate();
  std::memcpy(static_cast<uint8_t*>(m_record) + kRecordBaudRateOffset, &rate, sizeof rate);
  if (m_copy != nullptr)
    std::memcpy(static_cast<uint8_t*>(m_copy) + kRecordBaudRateOffset, &rate, sizeof rate);
}
