/*
 * Implements the in-place XML update helpers on tinyxml2: a cursor that reuses, appends and trims
 * same-named children in order, helpers that find or remove children, text helpers that write
 * CDATA sections and read text back, and number formatting and parsing that always use a '.'
 * decimal point through to_chars/from_chars. A save walks each model list by calling
 * CXmlChildCursor::Next once per item and then Finish, so surplus children go away. The attribute
 * readers return whether the attribute exists and never write the output when it is absent.
 */
#include "zklib/XmlUpdate.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "zklib/Log.h"
#include "zklib/XmlUtils.h"

using tinyxml2::XMLElement;
using tinyxml2::XMLNode;
using tinyxml2::XMLText;

CXmlChildCursor::CXmlChildCursor(XMLElement* parent, const char* name)
    : m_parent(parent), m_name(name ? name : "") {}

// Each call continues from m_last, so existing children of the name are reused in document order,
// and a new element is created only after they run out. Example: with <a/><b/><a/>, the third call
// creates an <a> placed right after the second <a>, not at the parent's end.
XMLElement* CXmlChildCursor::Next() {
  if (!m_parent) return nullptr;
  XMLElement* next = m_last ? m_last->NextSiblingElement(m_name.c_str())
                            : m_parent->FirstChildElement(m_name.c_str());
  if (!next) {
    next = m_parent->GetDocument()->NewElement(m_name.c_str());
    // Keep the list together: a new child goes after the last one of its name.
    XMLElement* lastOfName = m_last;
    if (!lastOfName) lastOfName = m_parent->LastChildElement(m_name.c_str());
    // With no child of the name yet, the new one is appended after all other children.
    if (lastOfName)
      m_parent->InsertAfterChild(lastOfName, next);
    else
      m_parent->InsertEndChild(next);
  }
  m_last = next;
  ++m_count;
  return next;
}

// When nothing was handed out, m_last is null and the scan starts at the first child of the name,
// so an empty model list deletes every such child.
void CXmlChildCursor::Finish() {
  if (!m_parent) return;
  XMLElement* surplus = m_last ? m_last->NextSiblingElement(m_name.c_str())
                               : m_parent->FirstChildElement(m_name.c_str());
  while (surplus) {
    // The next sibling is taken before DeleteChild, because deleting frees the node.
    XMLElement* following = surplus->NextSiblingElement(m_name.c_str());
    m_parent->DeleteChild(surplus);
    surplus = following;
  }
}

XMLElement* XmlObtainChild(XMLElement* parent, const char* name) {
  if (!parent) return nullptr;
  XMLElement* child = parent->FirstChildElement(name);
  if (!child) {
    child = parent->GetDocument()->NewElement(name);
    parent->InsertEndChild(child);
  }
  return child;
}

void XmlRemoveChildren(XMLElement* parent, const char* name) {
  if (!parent) return;
  XMLElement* child = parent->FirstChildElement(name);
  while (child) {
    XMLElement* following = child->NextSiblingElement(name);
    parent->DeleteChild(child);
    child = following;
  }
}

// Only text nodes (plain and CDATA) are removed; child elements and other nodes stay where they
// are.
void XmlSetCDataText(XMLElement* element, const std::string& text) {
  if (!element) return;
  // Existing text nodes are replaced wholesale; a single unchanged section still prints
  // the same bytes.
  for (XMLNode* node = element->FirstChild(); node;) {
    XMLNode* following = node->NextSibling();
    if (node->ToText()) element->DeleteChild(node);
    node = following;
  }
  if (text.empty()) return;
  XMLNode* after = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t split = text.find("]]>", start);
    // "]]" stays in this section, ">" opens the next one.
    size_t end = split == std::string::npos ? text.size() : split + 2;
    XMLText* section = element->GetDocument()->NewText(text.substr(start, end - start).c_str());
    section->SetCData(true);
    // The first section goes before every remaining child, and later ones follow it in order, so
    // the text comes first in the element.
    if (after)
      element->InsertAfterChild(after, section);
    else
      element->InsertFirstChild(section);
    after = section;
    start = end;
  }
}

const char* XmlFirstCData(const XMLElement* element) {
  if (!element) return nullptr;
  for (const XMLNode* node = element->FirstChild(); node; node = node->NextSibling()) {
    const XMLText* text = node->ToText();
    if (text && text->CData()) return text->Value();
  }
  return nullptr;
}

// Only the very first child node is checked, so a leading plain-text node (for instance
// whitespace) makes this return null.
const char* XmlFirstChildCData(const XMLElement* element) {
  if (!element) return nullptr;
  const XMLNode* node = element->FirstChild();
  const XMLText* text = node ? node->ToText() : nullptr;
  return (text && text->CData()) ? text->Value() : nullptr;
}

std::string XmlAllText(const XMLElement* element) {
  std::string out;
  if (!element) return out;
  for (const XMLNode* node = element->FirstChild(); node; node = node->NextSibling()) {
    const XMLText* text = node->ToText();
    if (text && text->Value()) out += text->Value();
  }
  return out;
}

// to_chars in general format gives the shortest text that reads back to the same double; the
// 64-byte buffer exceeds its longest output.
std::string XmlFormatDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general);
  if (result.ec != std::errc()) return "0";
  return std::string(buffer, result.ptr);
}

// Only the characters of text are lowered, so word must be given in lower case; the match may
// start anywhere in text, which lets "1.#INF" match "#inf".
static bool ContainsNoCase(const char* text, const char* word) {
  size_t n = std::strlen(word);
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (i < n && p[i] &&
           std::tolower(static_cast<unsigned char>(p[i])) == static_cast<unsigned char>(word[i]))
      ++i;
    if (i == n) return true;
  }
  return false;
}

double XmlParseDouble(const char* text) {
  if (!text) return 0.0;
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\f' ||
         *text == '\v')
    ++text;
  // The sign is noted before it is stripped, because from_chars rejects a leading '+' and the sign
  // is applied by hand at the end.
  bool negative = *text == '-';
  // Texts that other C libraries print for special values.
  if (ContainsNoCase(text, "#inf")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (ContainsNoCase(text, "nan") || ContainsNoCase(text, "#ind"))
    return std::numeric_limits<double>::quiet_NaN();
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  double value = 0.0;
  auto result = std::from_chars(p, p + std::strlen(p), value, std::chars_format::general);
  // Example: "1e999" has no '-' after its 'e' and gives HUGE_VAL; "1e-999" gives 0.0; the saved
  // sign is applied afterwards.
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; atof gives infinity or zero.
    const char* e = p;
    while (*e && *e != 'e' && *e != 'E') ++e;
    bool tiny = *e && (e[1] == '-');
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (result.ec != std::errc()) {
    return 0.0;
  }
  return negative ? -value : value;
}

void XmlSetAttrDouble(XMLElement* element, const char* name, double value) {
  if (element) element->SetAttribute(name, XmlFormatDouble(value).c_str());
}

void XmlSetAttrBool(XMLElement* element, const char* name, bool value) {
  if (element) element->SetAttribute(name, value ? "true" : "false");
}

bool XmlReadDouble(const XMLElement* element, const char* name, double* out) {
  const char* text = element ? element->Attribute(name) : nullptr;
  if (!text) return false;
  if (out) *out = XmlParseDouble(text);
  return true;
}

bool XmlReadBool(const XMLElement* element, const char* name, bool* out) {
  const char* text = element ? element->Attribute(name) : nullptr;
  if (!text) return false;
  // Comparison is on a lower-cased copy; unrecognised text still returns true with *out false.
  if (out) {
    std::string lower;
    for (const char* p = text; *p; ++p)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    *out = lower == "true" || lower == "1" || lower == "yes";
  }
  return true;
}

bool XmlReadInt(const XMLElement* element, const char* name, int* out) {
  const char* text = element ? element->Attribute(name) : nullptr;
  if (!text) return false;
  if (out) {
    // strtoll saturates at the long long range, and the two clamps narrow that to int; text with
    // no digits gives 0.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
  }
  return true;
}

bool XmlReadUInt(const XMLElement* element, const char* name, unsigned* out) {
  const char* text = element ? element->Attribute(name) : nullptr;
  if (!text) return false;
  if (out) {
    errno = 0;
    unsigned long long v = std::strtoull(text, nullptr, 10);
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    // Example: "-1" goes through strtoll to -1, which converts to UINT_MAX, matching strtoul's
    // wrap.
    if (*p == '-') {
      // strtoul wraps a negative text into the unsigned range.
      long long s = std::strtoll(text, nullptr, 10);
      *out = static_cast<unsigned>(s);
    } else {
      *out = v > UINT_MAX ? UINT_MAX : static_cast<unsigned>(v);
    }
  }
  return true;
}

// Blanks and tabs are trimmed at both ends and a '+' is skipped, since from_chars accepts neither;
// the whole trimmed text must be consumed. Example: "12abc" stops before "abc", so result.ptr !=
// end and the read fails.
bool XmlReadRange(const XMLElement* element, const char* name, int64_t minValue,
                  int64_t maxValue, int64_t* out) {
  const char* text = element ? element->Attribute(name) : nullptr;
  if (!text) return false;
  const char* begin = text;
  while (*begin == ' ' || *begin == '\t') ++begin;
  const char* end = begin + std::strlen(begin);
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
  if (begin < end && *begin == '+') ++begin;
  int64_t value = 0;
  const std::from_chars_result result = std::from_chars(begin, end, value);
  if (begin == end || result.ec != std::errc() || result.ptr != end || value < minValue ||
      value > maxValue) {
    // %.40s caps how much of a long attribute value reaches the log.
    LogWarning("xml attribute %s=\"%.40s\" of %s out of range %lld..%lld: default kept", name,
               text, XmlGetElementPath(element).c_str(), static_cast<long long>(minValue),
               static_cast<long long>(maxValue));
    return false;
  }
  if (out) *out = value;
  return true;
}
