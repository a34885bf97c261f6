/*
 * Holds one programme (service) of a data set: identity, flags, AF and EON data, radiotext and the
 * rotating-PS settings. Reset sets the start values, and HasContent reports whether any field
 * differs from a fixed set of values. LoadXml resets first and then applies whatever attributes
 * and children the element has. SaveXml updates an existing element in place, removing the
 * "radiotext", "af" and "eon_af" children when their lists are empty. Text fields are fixed char
 * arrays written through CopyText, so each stays zero-terminated.
 */
#include "rds/RDSProgramme.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include <tinyxml2.h>

#include "rds/RDSXmlHelpers.h"
#include "zklib/XmlUpdate.h"

using tinyxml2::XMLElement;

CRDSProgramme::CRDSProgramme(uint8_t psn) : m_psn(psn) { Reset(); }

// The field must hold fieldLength + 1 bytes: all are zeroed, then at most fieldLength bytes are
// copied, so the terminator always survives. Example: "ABC" into an 8-character field gives A, B,
// C and six zeros. Null text leaves an empty field.
void CRDSProgramme::CopyText(char* field, int fieldLength, const char* text) {
  std::memset(field, 0, static_cast<size_t>(fieldLength) + 1);
  if (text) std::memcpy(field, text, strnlen(text, static_cast<size_t>(fieldLength)));
}

// m_psn and the radiotext list are not touched here: the PSN stays the one given at construction,
// and LoadXml clears radiotext on its own.
void CRDSProgramme::Reset() {
  m_enable = false;
  m_pi = 0;
  CopyText(m_ps, kPSLength, "        ");
  m_pin = 0;
  m_flags = 0;
  m_pty = 0;
  CopyText(m_ptyn, kPSLength, "        ");
  std::memset(m_af, 0, sizeof(m_af));
  m_linkageInfo = 0;
  std::memset(m_eonAf, 0, sizeof(m_eonAf));
  m_eonFlags = 0;
  m_eonExtendedByte = 0;
  m_psWideMode = false;
  std::memset(m_psWide, 0, sizeof(m_psWide));
  m_timeMainPS = 3.0f;
  m_timeAltPS = 2.0f;
  m_charScrollSpeed = 0.5f;
  m_wordScrollSpeed = 1.0f;
  m_charScrollCount = 1;
  m_wordCanCharScroll = true;
  m_mainRepeat = 0;
  m_scrollWordCharMode = 0;
  m_wordAlign = 0;
  m_concateMode = false;
  std::memset(m_concateLabels, 0, sizeof(m_concateLabels));
  m_psUseStaticMode = false;
  std::memset(m_staticLabels, 0, sizeof(m_staticLabels));
  m_psUseDynamicMode = false;
  std::memset(m_dynamicLabels, 0, sizeof(m_dynamicLabels));
  m_rtStrategy = 0;
  std::memset(m_dynPS, 0, sizeof(m_dynPS));
  m_dynPSActiveTime = 0;
  m_dynPSOn = false;
  m_dynPSUpdate = false;
  m_scrollState.Clear();
  m_eonAfPosition = 0;
}

void CRDSProgramme::ClearRadiotext() { m_radiotext.clear(); }

// The AF list ends at its first zero byte, so the count is the bytes before it, never more than
// kAFLength.
int CRDSProgramme::GetAFCount() const {
  return static_cast<int>(strnlen(reinterpret_cast<const char*>(m_af), kAFLength));
}

int CRDSProgramme::GetEonAFCount() const {
  return static_cast<int>(strnlen(reinterpret_cast<const char*>(m_eonAf), kEonAFLength));
}

// Any listed field away from the value it is compared with makes this true. PSN counts unless it
// is 1, and the scroll timings count unless exactly 3.0, 2.0, 0.5 and 1.0 seconds.
bool CRDSProgramme::HasContent() const {
  if (m_psn != 1 || m_pi != 0 || m_ps[0] != 0) return true;
  if (m_enable) return true;
  if ((m_flags & 0x7F) != 0 || m_pty != 0 || m_ptyn[0] != 0) return true;
  if (!m_radiotext.empty()) return true;
  if (m_af[0] != 0 || m_eonAf[0] != 0) return true;
  if (m_pin != 0 || m_linkageInfo != 0) return true;
  if (m_eonFlags != 0 || m_eonExtendedByte != 0) return true;
  for (int i = 0; i < kLabelCount; ++i)
    if (m_staticLabels[i][0] != 0 || m_dynamicLabels[i][0] != 0) return true;
  if (m_timeMainPS != 3.0f || m_timeAltPS != 2.0f || m_charScrollSpeed != 0.5f ||
      m_wordScrollSpeed != 1.0f)
    return true;
  if (m_charScrollCount != 1 || !m_wordCanCharScroll) return true;
  if (m_mainRepeat != 0 || m_scrollWordCharMode != 0 || m_wordAlign != 0 || m_concateMode ||
      m_concateLabels[0] != 0 || m_psWideMode || m_psWide[0] != 0 || m_psUseStaticMode ||
      m_psUseDynamicMode)
    return true;
  // The fields the control server sets count too, so a file keeps them.
  if (m_rtStrategy != 0 || m_dynPSActiveTime != 0 || m_dynPSOn || m_dynPSUpdate) return true;
  for (int i = 0; i < kLabelCount; ++i)
    if (m_dynPS[i][0] != 0) return true;
  return false;
}

// The attribute must read as 0 or 1, otherwise the flags stay untouched and false is returned.
// Only the given bit changes. Example: flags 0x05, bit 0x04, value 0 gives 0x01.
static bool ReadBit0(const XMLElement* e, const char* name, uint8_t* flags, uint8_t bit) {
  int v = 0;
  if (!XmlReadRange(e, name, &v, 0, 1)) return false;
  *flags = v != 0 ? (*flags | bit) : (*flags & ~bit);
  return true;
}

// The file stores whole tenths of a second: 25 gives 2.5 seconds. An absent or unreadable
// attribute keeps the current value.
static void ReadTenths(const XMLElement* e, const char* name, float* seconds) {
  uint32_t tenths = 0;
  if (XmlReadRange(e, name, &tenths)) *seconds = static_cast<float>(tenths / 10.0);
}

// Rounds to the nearest tenth: 0.26 s gives 3.1, truncated to 3. NaN fails the v >= 0 test, and
// like negatives gives 0. Values at or past the 32-bit maximum are clamped to it.
static unsigned ToTenths(float seconds) {
  double v = static_cast<double>(seconds) * 10.0 + 0.5;
  if (!(v >= 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<unsigned>(v);
}

// Labels from "static"/"dyncfg"/"dynps" children, plain or CDATA text; the slots after the
// last child are emptied.
static void ReadLabels(const XMLElement* parent, const char* name,
                       char (*labels)[CRDSProgramme::kLabelLength + 1]) {
  int n = 0;
  // At most kLabelCount children are read, each cut to kLabelLength characters.
  for (const XMLElement* e = parent->FirstChildElement(name); e && n < CRDSProgramme::kLabelCount;
       e = e->NextSiblingElement(name), ++n)
    CRDSProgramme::CopyText(labels[n], CRDSProgramme::kLabelLength,
                            RdsReadElementText(e, CRDSProgramme::kLabelLength).c_str());
  // Emptying the remaining slots keeps labels from before the load from surviving past a shorter
  // list.
  for (; n < CRDSProgramme::kLabelCount; ++n)
    CRDSProgramme::CopyText(labels[n], CRDSProgramme::kLabelLength, "");
}

// Always writes kLabelCount elements, empty labels included, so positions survive a save and load.
// strnlen is bounded by the array size, so a label without a terminator is still cut.
static void WriteLabels(XMLElement* parent, const char* name,
                        const char (*labels)[CRDSProgramme::kLabelLength + 1]) {
  CXmlChildCursor cursor(parent, name);
  for (int i = 0; i < CRDSProgramme::kLabelCount; ++i)
    RdsWriteElementText(cursor.Next(),
                        std::string(labels[i], strnlen(labels[i], sizeof(labels[i]))));
  cursor.Finish();
}

bool CRDSProgramme::LoadXml(const XMLElement* element) {
  if (!element) return false;
  // Resetting first makes every attribute missing from the element take its start value rather
  // than the previous one.
  Reset();
  XmlReadBool(element, "Enable", &m_enable);
  // A PSN outside 1..253 cannot be addressed; the programme keeps the one it was given.
  XmlReadRange(element, "PSN", &m_psn, 1, 253);
  // Only exactly four hex digits are accepted; anything else leaves the PI at 0 from Reset.
  // Example: "1A2B" gives 0x1A2B.
  if (const char* pi = element->Attribute("PI")) {
    if (std::strlen(pi) == 4) {
      unsigned v = 0;
      bool ok = true;
      for (int i = 0; i < 4 && ok; ++i) {
        int d = RdsHexDigit(pi[i]);
        ok = d >= 0;
        v = v << 4 | static_cast<unsigned>(d < 0 ? 0 : d);
      }
      if (ok) m_pi = static_cast<uint16_t>(v);
    }
  }
  RdsReadText(element, "PS", m_ps, kPSLength);
  RdsReadU16(element, "PIN", &m_pin);
  uint8_t di = 0;
  // Only a DI of 0..15 is applied.
  if (XmlReadRange(element, "DI", &di, 0, 15)) SetDI(di);
  ReadBit0(element, "TP", &m_flags, kFlagTP);
  ReadBit0(element, "MS", &m_flags, kFlagMS);
  XmlReadRange(element, "PTY", &m_pty, 0, 31);
  RdsReadText(element, "PTYN", m_ptyn, kPSLength);
  XmlReadRange(element, "RTStrategy", &m_rtStrategy);

  // Reset keeps radiotext, so it is cleared here. Messages are then read only while fewer than
  // kMaxRadiotext are held. Repeat (0..15) and ToggleAB (0..1) apply only when readable.
  m_radiotext.clear();
  if (const XMLElement* rt = element->FirstChildElement("radiotext")) {
    for (const XMLElement* e = rt->FirstChildElement("message");
         e && static_cast<int>(m_radiotext.size()) < kMaxRadiotext;
         e = e->NextSiblingElement("message")) {
      auto msg = std::make_unique<CRDS_RTMessage>();
      uint8_t repeat = 0, toggle = 0;
      if (XmlReadRange(e, "Repeat", &repeat, 0, 15)) msg->SetRepeat(repeat);
      if (XmlReadRange(e, "ToggleAB", &toggle, 0, 1)) msg->SetToggleAB(toggle);
      const std::string text = RdsReadElementText(e, CRDS_RTMessage::kMaxText);
      msg->SetText(text.data(), static_cast<int>(text.size()));
      m_radiotext.push_back(std::move(msg));
    }
  }

  // Without an "af" child the list stays all zero from Reset, so GetAFCount gives 0.
  if (const XMLElement* af = element->FirstChildElement("af"))
    RdsHexToAFList(XmlFirstCData(af), m_af, kAFLength);

  // Each EON flag is read into its own bit, so one unreadable attribute leaves only that bit at
  // its reset value.
  if (const XMLElement* eon = element->FirstChildElement("eon")) {
    RdsReadU16(eon, "LinkageInfo", &m_linkageInfo);
    ReadBit0(eon, "EON_PSon", &m_eonFlags, kEonPSOn);
    ReadBit0(eon, "EON_AFon", &m_eonFlags, kEonAFOn);
    ReadBit0(eon, "EON_LinkageOn", &m_eonFlags, kEonLinkageOn);
    ReadBit0(eon, "EON_PTYon", &m_eonFlags, kEonPTYOn);
    ReadBit0(eon, "EON_PINon", &m_eonFlags, kEonPINOn);
    ReadBit0(eon, "EON_BroadcasterUseOn", &m_eonFlags, kEonBroadcasterUseOn);
    ReadBit0(eon, "EON_BurstSignallingOn", &m_eonFlags, kEonBurstSignallingOn);
    ReadBit0(eon, "EON_Extended", &m_eonFlags, kEonExtended);
    RdsReadU8(eon, "EON_ExtendedByte", &m_eonExtendedByte);
    if (const XMLElement* eonAf = eon->FirstChildElement("eon_af"))
      RdsHexToAFList(XmlFirstCData(eonAf), m_eonAf, kEonAFLength);
  }

  if (const XMLElement* rot = element->FirstChildElement("rotating")) {
    RdsReadText(rot, "PSWide", m_psWide, kLabelLength);
    XmlReadBool(rot, "PSWideMode", &m_psWideMode);
    if (const XMLElement* st = rot->FirstChildElement("static_labels")) {
      XmlReadBool(st, "PSUseStaticMode", &m_psUseStaticMode);
      ReadLabels(st, "static", m_staticLabels);
    }
    if (const XMLElement* dyn = rot->FirstChildElement("dyncfg_labels")) {
      XmlReadBool(dyn, "PSUseDynamicMode", &m_psUseDynamicMode);
      ReadLabels(dyn, "dyncfg", m_dynamicLabels);
    }
    if (const XMLElement* dps = rot->FirstChildElement("dynamic_ps")) {
      XmlReadBool(dps, "PSDynOn", &m_dynPSOn);
      XmlReadBool(dps, "PSDynUpdate", &m_dynPSUpdate);
      XmlReadRange(dps, "PSDynActiveTime", &m_dynPSActiveTime);
      ReadLabels(dps, "dynps", m_dynPS);
    }
    // The four timings keep their Reset values when the attribute is missing.
    ReadTenths(rot, "TimeMainPS", &m_timeMainPS);
    ReadTenths(rot, "TimeAltPS", &m_timeAltPS);
    ReadTenths(rot, "CharScrollSpeed", &m_charScrollSpeed);
    ReadTenths(rot, "WordScrollSpeed", &m_wordScrollSpeed);
    XmlReadRange(rot, "MainRepeat", &m_mainRepeat);
    XmlReadRange(rot, "CharScrollCount", &m_charScrollCount);
    XmlReadRange(rot, "ScrollWordCharMode", &m_scrollWordCharMode);
    XmlReadRange(rot, "WordAlign", &m_wordAlign);
    XmlReadBool(rot, "WordCanCharScroll", &m_wordCanCharScroll);
    XmlReadBool(rot, "ConcateMode", &m_concateMode);
    RdsReadText(rot, "ConcateLabelsString", m_concateLabels, kConcateLength);
  }
  return true;
}

static void WriteAF(XMLElement* parent, const char* name, const uint8_t* list, int count) {
  // An empty list removes the child rather than writing empty text, so a reload keeps the list
  // zero.
  if (count == 0) {
    XmlRemoveChildren(parent, name);
    return;
  }
  XmlSetCDataText(XmlObtainChild(parent, name), RdsBytesToHex(list, static_cast<size_t>(count)));
}

bool CRDSProgramme::SaveXml(XMLElement* element) const {
  if (!element) return false;
  XmlSetAttrBool(element, "Enable", m_enable);
  element->SetAttribute("PSN", m_psn);
  char pi[8];
  // Four upper-case hex digits, the only form LoadXml accepts: 0x1A2B gives "1A2B".
  std::snprintf(pi, sizeof(pi), "%04X", m_pi);
  element->SetAttribute("PI", pi);
  RdsWriteText(element, "PS", m_ps);
  element->SetAttribute("PIN", m_pin);
  element->SetAttribute("TP", GetTP() ? 1 : 0);
  element->SetAttribute("DI", GetDI());
  element->SetAttribute("MS", GetMS() ? 1 : 0);
  element->SetAttribute("PTY", m_pty);
  RdsWriteText(element, "PTYN", m_ptyn);
  element->SetAttribute("RTStrategy", m_rtStrategy);

  // An empty list removes the "radiotext" child, so a reload leaves radiotext empty.
  if (m_radiotext.empty()) {
    XmlRemoveChildren(element, "radiotext");
  } else {
    CXmlChildCursor cursor(XmlObtainChild(element, "radiotext"), "message");
    for (const auto& msg : m_radiotext) {
      XMLElement* e = cursor.Next();
      e->SetAttribute("Repeat", msg->GetRepeat());
      e->SetAttribute("ToggleAB", msg->GetToggleAB() ? 1 : 0);
      // The text length comes from GetLength, not from a terminator.
      RdsWriteElementText(e, std::string(msg->GetText(), static_cast<size_t>(msg->GetLength())));
    }
    cursor.Finish();
  }

  WriteAF(element, "af", m_af, GetAFCount());

  // The "eon" and "rotating" children are always written, even when every value is at its start
  // value.
  XMLElement* eon = XmlObtainChild(element, "eon");
  eon->SetAttribute("LinkageInfo", m_linkageInfo);
  eon->SetAttribute("EON_PSon", GetEonFlag(kEonPSOn) ? 1 : 0);
  eon->SetAttribute("EON_AFon", GetEonFlag(kEonAFOn) ? 1 : 0);
  eon->SetAttribute("EON_LinkageOn", GetEonFlag(kEonLinkageOn) ? 1 : 0);
  eon->SetAttribute("EON_PTYon", GetEonFlag(kEonPTYOn) ? 1 : 0);
  eon->SetAttribute("EON_PINon", GetEonFlag(kEonPINOn) ? 1 : 0);
  eon->SetAttribute("EON_BroadcasterUseOn", GetEonFlag(kEonBroadcasterUseOn) ? 1 : 0);
  eon->SetAttribute("EON_BurstSignallingOn", GetEonFlag(kEonBurstSignallingOn) ? 1 : 0);
  eon->SetAttribute("EON_Extended", GetEonFlag(kEonExtended) ? 1 : 0);
  eon->SetAttribute("EON_ExtendedByte", m_eonExtendedByte);
  WriteAF(eon, "eon_af", m_eonAf, GetEonAFCount());

  XMLElement* rot = XmlObtainChild(element, "rotating");
  RdsWriteText(rot, "PSWide", m_psWide);
  XmlSetAttrBool(rot, "PSWideMode", m_psWideMode);
  // Stored as tenths, the inverse of ReadTenths: 0.5 seconds is written as 5.
  rot->SetAttribute("TimeMainPS", ToTenths(m_timeMainPS));
  rot->SetAttribute("TimeAltPS", ToTenths(m_timeAltPS));
  rot->SetAttribute("CharScrollSpeed", ToTenths(m_charScrollSpeed));
  rot->SetAttribute("WordScrollSpeed", ToTenths(m_wordScrollSpeed));
  rot->SetAttribute("MainRepeat", m_mainRepeat);
  rot->SetAttribute("CharScrollCount", m_charScrollCount);
  rot->SetAttribute("ScrollWordCharMode", m_scrollWordCharMode);
  rot->SetAttribute("WordAlign", m_wordAlign);
  XmlSetAttrBool(rot, "WordCanCharScroll", m_wordCanCharScroll);
  XmlSetAttrBool(rot, "ConcateMode", m_concateMode);
  RdsWriteText(rot, "ConcateLabelsString", m_concateLabels);
  XMLElement* st = XmlObtainChild(rot, "static_labels");
  XmlSetAttrBool(st, "PSUseStaticMode", m_psUseStaticMode);
  WriteLabels(st, "static", m_staticLabels);
  XMLElement* dyn = XmlObtainChild(rot, "dyncfg_labels");
  XmlSetAttrBool(dyn, "PSUseDynamicMode", m_psUseDynamicMode);
  WriteLabels(dyn, "dyncfg", m_dynamicLabels);
  XMLElement* dps = XmlObtainChild(rot, "dynamic_ps");
  XmlSetAttrBool(dps, "PSDynOn", m_dynPSOn);
  XmlSetAttrBool(dps, "PSDynUpdate", m_dynPSUpdate);
  dps->SetAttribute("PSDynActiveTime", m_dynPSActiveTime);
  WriteLabels(dps, "dynps", m_dynPS);
  return true;
}
