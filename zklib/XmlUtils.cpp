/*
 * Reads tinyxml2 attributes as text, double, int, unsigned or bool, finds child elements, looks up
 * attributes inherited from ancestors and builds an element path for messages. Each typed getter
 * fetches the text through AttrText, so a null element or name reads the same as an absent
 * attribute. The int and unsigned getters share ParseDecimal, which yields a sign and a 64-bit
 * magnitude that each getter then clamps or wraps into its own type. XmlGetElementPath is
 * XmlAppendElementPath run into a fresh string.
 */
#include "zklib/XmlUtils.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char* AttrText(const tinyxml2::XMLElement* element, const char* name) {
  if (!element || !name) return nullptr;
  return element->Attribute(name);
}

// Optional white space and sign, then decimal digits; the magnitude saturates at
// UINT64_MAX. Stops at the first other character, like the C library's conversions.
uint64_t ParseDecimal(const char* text, bool* negative) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  *negative = false;
  // A plus sign is consumed and leaves negative false; only a minus sets it.
  if (*p == '+' || *p == '-') *negative = *p++ == '-';
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // The test avoids overflow: for 1844674407370955161 and digit 6 the bound (UINT64_MAX - 6) /
    // 10 is 1844674407370955160, so the value saturates, while digit 5 still lands exactly on
    // UINT64_MAX; once saturated every later digit keeps it there.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  // Both texts must end together, so "tru" against "true" is false.
  return *a == *b;
}

}  // namespace

const char* XmlAttrString(const tinyxml2::XMLElement* element, const char* name, std::string* out) {
  const char* text = AttrText(element, name);
  if (text && out) *out = text;
  return text;
}

const char* XmlAttrDouble(const tinyxml2::XMLElement* element, const char* name, double* out) {
  const char* text = AttrText(element, name);
  if (text && out) *out = std::atof(text);
  return text;
}

const char* XmlAttrInt(const tinyxml2::XMLElement* element, const char* name, int* out) {
  const char* text = AttrText(element, name);
  if (text && out) {
    bool negative = false;
    const uint64_t magnitude = ParseDecimal(text, &negative);
    // A magnitude of 2147483648 cannot be negated as an int, so it and anything larger give
    // INT_MIN; "-2147483647" still goes through the negation.
    if (negative) {
      *out =
          magnitude >= static_cast<uint64_t>(INT_MAX) + 1 ? INT_MIN : -static_cast<int>(magnitude);
    } else {
      *out = magnitude > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(magnitude);
    }
  }
  return text;
}

const char* XmlAttrUInt(const tinyxml2::XMLElement* element, const char* name, unsigned* out) {
  const char* text = AttrText(element, name);
  if (text && out) {
    bool negative = false;
    const uint64_t magnitude = ParseDecimal(text, &negative);
    // The clamp comes before the sign, so "-4294967296" gives UINT_MAX, while "-1" has magnitude 1
    // and gives 0u - 1 = 4294967295.
    if (magnitude > UINT_MAX) {
      *out = UINT_MAX;
    } else {
      // A 32-bit strtoul negates a signed value modulo 2^32; files written by older
      // versions may rely on "-1" meaning all bits set.
      const unsigned value = static_cast<unsigned>(magnitude);
      *out = negative ? 0u - value : value;
    }
  }
  return text;
}

const char* XmlAttrBool(const tinyxml2::XMLElement* element, const char* name, bool* out) {
  const char* text = AttrText(element, name);
  if (text && out) {
    *out = EqualsNoCase(text, "true") || strcmp(text, "1") == 0 || EqualsNoCase(text, "yes");
  }
  return text;
}

const tinyxml2::XMLElement* XmlFindChild(const tinyxml2::XMLNode* parent, const char* elementName,
                                         const char* attrName, const char* attrValue) {
  if (!parent || !elementName) return nullptr;
  for (const tinyxml2::XMLElement* child = parent->FirstChildElement(elementName); child;
       child = child->NextSiblingElement(elementName)) {
    // Without an attribute name the first element of that name wins; with one, a null attrValue
    // never matches.
    if (!attrName || !*attrName) return child;
    const char* value = child->Attribute(attrName);
    if (value && attrValue && strcmp(value, attrValue) == 0) return child;
  }
  return nullptr;
}

tinyxml2::XMLElement* XmlFindChild(tinyxml2::XMLNode* parent, const char* elementName,
                                   const char* attrName, const char* attrValue) {
  // The element found lies in the non-const tree passed in, so casting the const search's result
  // back hands out no element that was const.
  return const_cast<tinyxml2::XMLElement*>(XmlFindChild(
      static_cast<const tinyxml2::XMLNode*>(parent), elementName, attrName, attrValue));
}

std::string XmlGetInheritedAttribute(const tinyxml2::XMLElement* element, const char* name,
                                     const char* defaultValue, bool searchParents) {
  // A null name skips the loop and yields the default.
  for (const tinyxml2::XMLElement* e = element; e && name;) {
    if (const char* value = e->Attribute(name)) return value;
    if (!searchParents) break;
    const tinyxml2::XMLNode* parent = e->Parent();
    // The climb ends at the document node, whose ToElement is null.
    e = parent ? parent->ToElement() : nullptr;
  }
  return defaultValue ? defaultValue : "";
}

void XmlAppendElementPath(const tinyxml2::XMLNode* node, std::string& out) {
  // Walked upwards without recursion: a document's depth comes from outside.
  std::vector<const char*> names;
  const char* file = nullptr;
  for (const tinyxml2::XMLNode* n = node; n;) {
    const tinyxml2::XMLElement* element = n->ToElement();
    // The element carrying the file path ends the walk and is not named itself, so the path
    // continues from the element below it.
    if (element && (file = element->Attribute(kXmlFilePathAttribute)) != nullptr) break;
    names.push_back(element ? element->Name() : "(not an element)");
    const tinyxml2::XMLNode* parent = n->Parent();
    // Only element parents continue, so "(not an element)" can only name the start node; for a
    // node "Reg" under "Board" under a root with the file path "a.xml", names holds Reg, Board and
    // the result is "a.xml->Board->Reg".
    n = parent && parent->ToElement() ? parent : nullptr;
  }
  bool first = true;
  if (file) {
    out += file;
    first = false;
  }
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!first) out += "->";
    out += *it;
    first = false;
  }
}

std::string XmlGetElementPath(const tinyxml2::XMLNode* node) {
  std::string path;
  path.reserve(256);
  XmlAppendElementPath(node, path);
  return path;
}
