// Helpers for writing a model back into an XML document that was loaded from disk: the
// document is updated in place so that elements and attributes this program does not know
// survive a save, and numbers are written and read the same way whatever the process
// locale is.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include <tinyxml2.h>

// Walks the child elements of one name under a parent in document order. Next() hands out
// the next existing child, or appends a new one when the existing ones are used up; Finish()
// removes the children that were not handed out, so data that was removed from the model
// does not come back at the next load.
class CXmlChildCursor {
 public:
  CXmlChildCursor(tinyxml2::XMLElement* parent, const char* name);
  CXmlChildCursor(const CXmlChildCursor&) = delete;
  CXmlChildCursor& operator=(const CXmlChildCursor&) = delete;

  tinyxml2::XMLElement* Next();
  // Removes every child of the name after the last one handed out.
  void Finish();
  // Number of children handed out so far.
  int Count() const { return m_count; }

 private:
  tinyxml2::XMLElement* m_parent;
  std::string m_name;
  tinyxml2::XMLElement* m_last = nullptr;  // last child handed out
  int m_count = 0;
};

// The first child element of that name, appended when there is none.
tinyxml2::XMLElement* XmlObtainChild(tinyxml2::XMLElement* parent, const char* name);
// Removes every child element of that name.
void XmlRemoveChildren(tinyxml2::XMLElement* parent, const char* name);

// Replaces the element's text (plain and CDATA children) by the text in CDATA form. An empty
// text leaves the element without text. A "]]>" inside the text is split over two sections,
// because one section cannot hold it.
void XmlSetCDataText(tinyxml2::XMLElement* element, const std::string& text);
// The text of the first CDATA section among the element's children, plain text skipped;
// null when there is none.
const char* XmlFirstCData(const tinyxml2::XMLElement* element);
// The text of the element's first child node when that node is a CDATA section, else null.
const char* XmlFirstChildCData(const tinyxml2::XMLElement* element);
// All text children of the element, plain and CDATA, joined in document order.
std::string XmlAllText(const tinyxml2::XMLElement* element);

// Numbers in the C locale. A double is written in the shortest "%g"-style form that reads
// back to the same value; NaN as "nan", infinities as "inf"/"-inf".
std::string XmlFormatDouble(double value);
// Reads a double as atof would (leading blanks skipped, trailing text ignored, 0 for no
// number) but always with a '.' decimal point. NaN texts of other platforms ("nan",
// "-nan(ind)", "1.#QNAN", "1.#IND") read as NaN; "inf" and "1.#INF" as infinity.
double XmlParseDouble(const char* text);

void XmlSetAttrDouble(tinyxml2::XMLElement* element, const char* name, double value);
void XmlSetAttrBool(tinyxml2::XMLElement* element, const char* name, bool value);
// Reads the attribute when present; returns whether it was. Booleans are true for "true",
// "1" or "yes" in any case and false for any other text.
bool XmlReadDouble(const tinyxml2::XMLElement* element, const char* name, double* out);
bool XmlReadBool(const tinyxml2::XMLElement* element, const char* name, bool* out);
// Signed as atoi, unsigned as strtoul base 10 (a negative text wraps as strtoul does); a
// value beyond the range saturates instead of being undefined.
bool XmlReadInt(const tinyxml2::XMLElement* element, const char* name, int* out);
bool XmlReadUInt(const tinyxml2::XMLElement* element, const char* name, unsigned* out);

// A whole decimal number (blanks around it allowed) within minValue..maxValue: *out set and
// true. A value that is no such number, or out of range, would not come back the same from a
// save and the next load: it leaves *out unchanged (the field keeps its default), gives false
// and logs a warning naming the attribute. An absent attribute gives false, silently.
bool XmlReadRange(const tinyxml2::XMLElement* element, const char* name, int64_t minValue,
                  int64_t maxValue, int64_t* out);
// The same into a field of type T, by default over T's whole range.
template <typename T>
bool XmlReadRange(const tinyxml2::XMLElement* element, const char* name, T* out,
                  int64_t minValue = static_cast<int64_t>(std::numeric_limits<T>::min()),
                  int64_t maxValue = static_cast<int64_t>(std::numeric_limits<T>::max())) {
  int64_t value = 0;
  if (!XmlReadRange(element, name, minValue, maxValue, &value)) return false;
  *out = static_cast<T>(value);
  return true;
}
