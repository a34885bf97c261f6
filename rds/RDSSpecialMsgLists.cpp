/*
 * Reads and writes the cyclic special-message lists of one board as child elements of the given
 * element. Each load helper empties its list, then adds one message per matching child in document
 * order. Each save helper walks the same children with a CXmlChildCursor, so a reload yields the
 * same list. The send-once lists and m_tmcWork are never loaded or saved. Clear is the only code
 * here that empties them.
 */
#include "rds/RDSSpecialMsgLists.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <tinyxml2.h>

#include "rds/RDSXmlHelpers.h"
#include "zklib/XmlUpdate.h"

using tinyxml2::XMLElement;

void CRDSSpecialMsgLists::Clear() {
  m_tdcAOnce.clear();
  m_tdcACyclic.clear();
  m_tdcBOnce.clear();
  m_tdcBCyclic.clear();
  m_ewsOnce.clear();
  m_ewsCyclic.clear();
  m_ihAOnce.clear();
  m_ihACyclic.clear();
  m_ihBOnce.clear();
  m_ihBCyclic.clear();
  m_tmcOnce.clear();
  m_tmcCyclic.clear();
  m_tmcWork.clear();
}

// A "Channel" above 31 keeps only its five low bits through SetChannel, so 37 becomes 5. A missing
// or unreadable channel leaves 0.
static void LoadTDC(const XMLElement* parent, const char* name, CRDSOwnedList<CRDS_TDCmsg>& list) {
  list.clear();
  for (const XMLElement* e = parent->FirstChildElement(name); e; e = e->NextSiblingElement(name)) {
    auto msg = std::make_unique<CRDS_TDCmsg>();
    uint8_t channel = 0;
    if (RdsReadU8(e, "Channel", &channel)) msg->SetChannel(channel);
    // Data only from an even-length CDATA text of hexadecimal pairs; anything else gives a
    // message without data.
    std::string data;
    if (const char* text = XmlFirstChildCData(e); text && RdsHexToBytes(text, &data))
      msg->m_data.assign(data.begin(), data.end());
    list.push_back(std::move(msg));
  }
}

// bloc_B is cut to its five low bits by SetBlockB. bloc_C and bloc_D go straight into the fields
// only when RdsReadU16 accepts them. Otherwise they stay 0.
template <class T>
static void LoadBlocks(const XMLElement* parent, const char* name, CRDSOwnedList<T>& list) {
  list.clear();
  for (const XMLElement* e = parent->FirstChildElement(name); e; e = e->NextSiblingElement(name)) {
    auto msg = std::make_unique<T>();
    uint8_t b = 0;
    if (RdsReadU8(e, "bloc_B", &b)) msg->SetBlockB(b);
    RdsReadU16(e, "bloc_C", &msg->m_blockC);
    RdsReadU16(e, "bloc_D", &msg->m_blockD);
    list.push_back(std::move(msg));
  }
}

// The CDATA text is a colon-separated list of decimal group payloads. For example, "1::x:300"
// gives the values 1 and 300, because the empty piece and the non-digit piece are skipped. A piece
// such as "12ab" still yields 12, since strtoull stops at the first non-digit.
static void LoadTMC(const XMLElement* parent, CRDSOwnedList<CRDS_TMCmsg>& list) {
  list.clear();
  for (const XMLElement* e = parent->FirstChildElement("tmcmsgs"); e;
       e = e->NextSiblingElement("tmcmsgs")) {
    auto msg = std::make_unique<CRDS_TMCmsg>();
    uint8_t repeat = 0;
    if (XmlReadRange(e, "Repeat", &repeat, 0, 15)) msg->SetRepeat(repeat);
    const char* text = XmlFirstChildCData(e);
    if (text) {
      std::string all(text);
      size_t start = 0;
      while (true) {
        size_t colon = all.find(':', start);
        std::string piece =
            all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // A piece that is not a number is skipped rather than stored as garbage.
        if (!piece.empty() && piece[0] >= '0' && piece[0] <= '9') {
          // strtoull sets errno only on failure, so it is cleared first. Without this, a stale
          // errno would drop a good value. An out-of-range number sets ERANGE and is not stored.
          errno = 0;
          unsigned long long v = std::strtoull(piece.c_str(), nullptr, 10);
          if (errno == 0) msg->m_values.push_back(v);
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
    list.push_back(std::move(msg));
  }
}

// Each cyclic list is replaced, so a kind with no children in the element ends up empty, not
// unchanged.
bool CRDSSpecialMsgLists::LoadXml(const XMLElement* element) {
  if (!element) return false;
  LoadTDC(element, "tdcmsgs_a", m_tdcACyclic);
  LoadTDC(element, "tdcmsgs_b", m_tdcBCyclic);
  LoadBlocks(element, "ewsmsgs", m_ewsCyclic);
  LoadBlocks(element, "ihmsgs_a", m_ihACyclic);
  LoadBlocks(element, "ihmsgs_b", m_ihBCyclic);
  LoadTMC(element, m_tmcCyclic);
  return true;
}

// Data goes out as upper-case hex pairs, which LoadTDC reads back unchanged. Empty data writes
// empty text, which loads as a message without data.
static void SaveTDC(XMLElement* parent, const char* name, const CRDSOwnedList<CRDS_TDCmsg>& list) {
  CXmlChildCursor cursor(parent, name);
  for (const auto& msg : list) {
    XMLElement* e = cursor.Next();
    e->SetAttribute("Channel", msg->GetChannel());
    XmlSetCDataText(e, RdsBytesToHex(msg->m_data.data(), msg->m_data.size()));
  }
  cursor.Finish();
}

template <class T>
static void SaveBlocks(XMLElement* parent, const char* name, const CRDSOwnedList<T>& list) {
  CXmlChildCursor cursor(parent, name);
  for (const auto& msg : list) {
    XMLElement* e = cursor.Next();
    e->SetAttribute("bloc_B", msg->GetBlockB());
    e->SetAttribute("bloc_C", msg->m_blockC);
    e->SetAttribute("bloc_D", msg->m_blockD);
  }
  cursor.Finish();
}

bool CRDSSpecialMsgLists::SaveXml(XMLElement* element) const {
  if (!element) return false;
  // Surplus children are removed: a list cleared over UECP must stay cleared after a restart.
  SaveTDC(element, "tdcmsgs_a", m_tdcACyclic);
  SaveTDC(element, "tdcmsgs_b", m_tdcBCyclic);
  SaveBlocks(element, "ewsmsgs", m_ewsCyclic);
  SaveBlocks(element, "ihmsgs_a", m_ihACyclic);
  SaveBlocks(element, "ihmsgs_b", m_ihBCyclic);
  // The TMC values are joined in decimal with ':', the inverse of LoadTMC. For example, the values
  // 1 and 300 give "1:300".
  CXmlChildCursor cursor(element, "tmcmsgs");
  for (const auto& msg : m_tmcCyclic) {
    XMLElement* e = cursor.Next();
    e->SetAttribute("Repeat", msg->GetRepeat());
    std::string text;
    for (size_t i = 0; i < msg->m_values.size(); ++i) {
      if (i) text += ':';
      text += std::to_string(msg->m_values[i]);
    }
    XmlSetCDataText(e, text);
  }
  cursor.Finish();
  return true;
}
