#include "rds/RDSXmlHelpers.h"

#include <cstring>
#include <utility>

#include <tinyxml2.h>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "zklib/XmlUpdate.h"

int RdsHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string RdsBytesToHex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool RdsHexToBytes(const char* text, std::string* out) {
  const size_t length = text ? std::strlen(text) : 0;
  if (length % 2 != 0) return false;
  std::string bytes;
  bytes.reserve(length / 2);
  for (size_t i = 0; i < length; i += 2) {
    const int hi = RdsHexDigit(text[i]);
    const int lo = RdsHexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  *out = std::move(bytes);
  return true;
}

void RdsHexToAFList(const char* text, uint8_t* field, size_t maxBytes) {
  std::memset(field, 0, maxBytes + 1);
  if (!text) return;
  for (size_t i = 0; i < maxBytes; ++i) {
    if (!text[2 * i] || !text[2 * i + 1]) break;
    int hi = RdsHexDigit(text[2 * i]);
    int lo = RdsHexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) break;  // the 0 byte left here ends the list
    field[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

bool RdsReadU8(const tinyxml2::XMLElement* element, const char* name, uint8_t* out) {
  return XmlReadRange(element, name, out);
}

bool RdsReadU16(const tinyxml2::XMLElement* element, const char* name, uint16_t* out) {
  return XmlReadRange(element, name, out);
}

bool RdsReadText(const tinyxml2::XMLElement* element, const char* name, char* field,
                 int fieldLength) {
  const char* text = element ? element->Attribute(name) : nullptr;
  if (!text) return false;
  CRDSProgramme::CopyText(field, fieldLength, text);
  return true;
}

uint32_t RdsReadGroup(const tinyxml2::XMLElement* element) {
  const char* text = element ? element->Attribute("Group") : nullptr;
  if (!text) return kBadGroupType;
  return CRDSEncoderConfig::GroupTypeFromText(text);
}
