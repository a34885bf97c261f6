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

// Where a station text goes in the file: an attribute value, whose tabs and line ends a parser
// turns into blanks, or the text of an element, which keeps them (but not a carriage return).
enum class TextPlace { kAttribute, kElement };

static bool IsCarriedAsIs(char c, TextPlace place) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte <= 0x7F) return true;
  return place == TextPlace::kElement && (byte == '\t' || byte == '\n');
}

static bool NeedsHex(const std::string& text, TextPlace place) {
  for (char c : text)
    if (!IsCarriedAsIs(c, place)) return true;
  return false;
}

static std::string VisibleText(const std::string& text, TextPlace place) {
  std::string out = text;
  for (char& c : out)
    if (!IsCarriedAsIs(c, place)) c = '?';
  return out;
}

// Radiotexts were once written with their raw bytes as text and a "Hex" form only when they
// held a carriage return: the parser hands such a text back with line feeds in its place.
static std::string ParsedLineEnds(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The bytes of the hexadecimal form when it reads, holds at most maxBytes bytes and still
// matches the text as the file shows it; else the text, which was then changed by hand.
static std::string TextFromFile(const std::string& text, const char* hex, size_t maxBytes,
                                TextPlace place) {
  if (hex == nullptr || std::strlen(hex) > 2 * maxBytes) return text;
  std::string bytes;
  if (!RdsHexToBytes(hex, &bytes)) return text;
  if (VisibleText(bytes, place) == text || ParsedLineEnds(bytes) == text) return bytes;
  return text;
}

static std::string HexOf(const std::string& text) {
  return RdsBytesToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

static constexpr const char* kHexSuffix = "Hex";

void RdsWriteText(tinyxml2::XMLElement* element, const char* name, const char* text) {
  const std::string hexName = std::string(name) + kHexSuffix;
  const std::string value = text ? text : "";
  if (!NeedsHex(value, TextPlace::kAttribute)) {
    element->SetAttribute(name, value.c_str());
    element->DeleteAttribute(hexName.c_str());
    return;
  }
  element->SetAttribute(name, VisibleText(value, TextPlace::kAttribute).c_str());
  element->SetAttribute(hexName.c_str(), HexOf(value).c_str());
}

bool RdsReadText(const tinyxml2::XMLElement* element, const char* name, std::string* out,
                 size_t maxBytes) {
  const char* text = element ? element->Attribute(name) : nullptr;
  if (!text) return false;
  const std::string hexName = std::string(name) + kHexSuffix;
  *out = TextFromFile(text, element->Attribute(hexName.c_str()), maxBytes, TextPlace::kAttribute);
  return true;
}

bool RdsReadText(const tinyxml2::XMLElement* element, const char* name, char* field,
                 int fieldLength) {
  std::string value;
  if (!RdsReadText(element, name, &value, static_cast<size_t>(fieldLength))) return false;
  CRDSProgramme::CopyText(field, fieldLength, value.c_str());
  return true;
}

void RdsWriteElementText(tinyxml2::XMLElement* element, const std::string& text) {
  if (!NeedsHex(text, TextPlace::kElement)) {
    XmlSetCDataText(element, text);
    element->DeleteAttribute(kHexSuffix);
    return;
  }
  XmlSetCDataText(element, VisibleText(text, TextPlace::kElement));
  element->SetAttribute(kHexSuffix, HexOf(text).c_str());
}

std::string RdsReadElementText(const tinyxml2::XMLElement* element, size_t maxBytes) {
  return TextFromFile(XmlAllText(element), element->Attribute(kHexSuffix), maxBytes,
                      TextPlace::kElement);
}

uint32_t RdsReadGroup(const tinyxml2::XMLElement* element) {
  const char* text = element ? element->Attribute("Group") : nullptr;
  if (!text) return kBadGroupType;
  return CRDSEncoderConfig::GroupTypeFromText(text);
}
