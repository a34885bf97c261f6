// Text forms shared by the XML readers and writers of the encoder data model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

// Value of one hexadecimal digit (either case), or -1.
int RdsHexDigit(char c);
// Two upper-case hexadecimal digits per byte, no separators.
std::string RdsBytesToHex(const uint8_t* bytes, size_t count);
// The whole text as pairs of hexadecimal digits; false, with out left alone, when its length
// is odd or a digit does not read.
bool RdsHexToBytes(const char* text, std::string* out);
// Reads an AF-style list: pairs of hexadecimal digits, at most maxBytes bytes; a pair that
// does not read ends the list. The field is zeroed first and keeps a terminating 0.
void RdsHexToAFList(const char* text, uint8_t* field, size_t maxBytes);
// Unsigned attribute of a byte or a 16-bit field, read only when present and in that range.
bool RdsReadU8(const tinyxml2::XMLElement* element, const char* name, uint8_t* out);
bool RdsReadU16(const tinyxml2::XMLElement* element, const char* name, uint16_t* out);

// Station texts (PS, PTYN, labels, radiotext) are RDS characters, not UTF-8, and may hold
// control characters: a byte outside 0x20..0x7F may not appear in the UTF-8 file at all, or a
// parser hands it back as another byte (a carriage return as a line feed, a tab or line end in
// an attribute as a blank). A text without such bytes is written as it is. A text with them is
// written with '?' in their places and, beside it, its exact bytes as hexadecimal: in the
// attribute "<name>Hex" for a text attribute, in "Hex" on an element that holds the text. The
// reader takes those bytes while the text still matches them; a text changed by hand after the
// save wins.
//
// Text attribute copied into a fixed field of fieldLength characters (plus NUL), and written.
bool RdsReadText(const tinyxml2::XMLElement* element, const char* name, char* field,
                 int fieldLength);
// The same for a text of any length; a hexadecimal form of more than maxBytes bytes is not taken.
bool RdsReadText(const tinyxml2::XMLElement* element, const char* name, std::string* out,
                 size_t maxBytes);
void RdsWriteText(tinyxml2::XMLElement* element, const char* name, const char* text);
// The element's text (plain and CDATA; a hexadecimal form of more than maxBytes bytes is not
// taken), and the text written as a CDATA section.
std::string RdsReadElementText(const tinyxml2::XMLElement* element, size_t maxBytes);
void RdsWriteElementText(tinyxml2::XMLElement* element, const std::string& text);

// Group type code from a "Group" attribute: kBadGroupType when absent or unreadable.
uint32_t RdsReadGroup(const tinyxml2::XMLElement* element);
