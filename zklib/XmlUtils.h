// Typed attribute getters and element helpers on tinyxml2.
// A getter returns the attribute's text (null when the attribute is absent) and stores the
// converted value in *out only when the attribute is present and out is given, so an absent
// attribute leaves the caller's field unchanged.
#pragma once

#include <string>

#include <tinyxml2.h>

// Attribute the file loader sets on a document's root element; XmlGetElementPath starts
// the path with its text.
inline constexpr const char* kXmlFilePathAttribute = "_zk_file_path_";

const char* XmlAttrString(const tinyxml2::XMLElement* element, const char* name, std::string* out);
// atof of the text.
const char* XmlAttrDouble(const tinyxml2::XMLElement* element, const char* name, double* out);
// Decimal integer; values beyond the int range are clamped to INT_MIN / INT_MAX; text
// without digits gives 0.
const char* XmlAttrInt(const tinyxml2::XMLElement* element, const char* name, int* out);
// Decimal, as a 32-bit strtoul: values above UINT_MAX are clamped to UINT_MAX, a leading
// minus negates modulo 2^32; text without digits gives 0.
const char* XmlAttrUInt(const tinyxml2::XMLElement* element, const char* name, unsigned* out);
// True for "true", "1" or "yes" in any case; any other text is false.
const char* XmlAttrBool(const tinyxml2::XMLElement* element, const char* name, bool* out);

// First child element named elementName and, when attrName is neither null nor empty, whose
// attribute attrName equals attrValue exactly. Null when none.
const tinyxml2::XMLElement* XmlFindChild(const tinyxml2::XMLNode* parent, const char* elementName,
                                         const char* attrName, const char* attrValue);
tinyxml2::XMLElement* XmlFindChild(tinyxml2::XMLNode* parent, const char* elementName,
                                   const char* attrName, const char* attrValue);

// The element's attribute; when absent and searchParents is set, the nearest ancestor
// element's; else defaultValue (null gives "").
std::string XmlGetInheritedAttribute(const tinyxml2::XMLElement* element, const char* name,
                                     const char* defaultValue, bool searchParents);

// Text path of a node for messages: the file path (kXmlFilePathAttribute of the nearest
// ancestor carrying it) followed by the element names below it, joined by "->"; a node
// that is no element reads "(not an element)". A null node appends nothing.
void XmlAppendElementPath(const tinyxml2::XMLNode* node, std::string& out);
std::string XmlGetElementPath(const tinyxml2::XMLNode* node);
