/*
 * Keeps the configuration's open data applications and its per-group-type records consistent, and
 * moves both to and from XML. The map of applications owns them. Each record holds at most one
 * non-owning pointer into that map. Every operation that reassigns or removes an application first
 * clears each record that points at it, so no record keeps a stale or dangling pointer. Loading
 * builds applications through ObtainApplication and AssignApplicationGroup, so file data obeys the
 * same rules as live commands. Saving reuses existing child elements in order through a cursor,
 * and Finish drops the surplus ones.
 */
#include "rds/RDSGroupSlots.h"

#include <tinyxml2.h>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSXmlHelpers.h"
#include "zklib/Log.h"
#include "zklib/TimeUtils.h"
#include "zklib/XmlUpdate.h"
#include "zklib/XmlUtils.h"

using tinyxml2::XMLElement;

// Leaves the application as a fresh one: AID and group type 0, no messages, no timeout, both
// rotation indexes at the start. The activity time is stamped with the current tick.
void CRDSODAApplication::Init() {
  m_aid = 0;
  m_groupType = 0;
  m_pendingShortMessages.clear();
  m_shortMessages.clear();
  m_timeout = 0;
  m_dataMessages1.clear();
  m_dataMessages2.clear();
  m_freeFormat.clear();
  m_activityTimeMs = GetTickMs();
  m_shortMessageIndex = 0;
  m_freeFormatIndex = 0;
}

// Unlike Init, this keeps AID, group type, timeout, activity time and rotation indexes. Only the
// two short-message vectors also give back their storage.
void CRDSODAApplication::Clear() {
  m_pendingShortMessages.clear();
  m_pendingShortMessages.shrink_to_fit();
  m_shortMessages.clear();
  m_shortMessages.shrink_to_fit();
  m_dataMessages1.clear();
  m_dataMessages2.clear();
  m_freeFormat.clear();
}

// Never creates an application; an unknown AID gives null.
CRDSODAApplication* CRDSEncoderConfig::FindApplication(uint16_t aid) const {
  auto it = m_applications.find(aid);
  return it == m_applications.end() ? nullptr : it->second.get();
}

// A code at or past kGroupTypeCount gives null instead of indexing past the records, so any byte
// may be passed, such as the group type of an unassigned application.
CRDSODAApplication* CRDSEncoderConfig::GetGroupRecord(uint8_t code) const {
  return code < kGroupTypeCount ? m_groupRecords[code].m_application : nullptr;
}

// operator[] inserts an empty slot for a new AID, which is then filled. An existing application
// comes back unchanged, so two "app" elements with the same AID update one application.
CRDSODAApplication* CRDSEncoderConfig::ObtainApplication(uint16_t aid) {
  auto& slot = m_applications[aid];
  if (!slot) {
    slot = std::make_unique<CRDSODAApplication>();
    slot->m_aid = aid;
  }
  return slot.get();
}

// Null and codes IsOdaGroupTypeAllowed rejects (4A, 10A, out of range) return false and leave the
// old assignment in place.
bool CRDSEncoderConfig::AssignApplicationGroup(CRDSODAApplication* application, uint32_t code) {
  if (!application || !IsOdaGroupTypeAllowed(code)) return false;
  // The record that pointed to the application must not keep sending it from its old type.
  for (auto& record : m_groupRecords)
    if (record.m_application == application) record.m_application = nullptr;
  // Example: moving an application from code 7 to 9 clears record 7 and points record 9 at it. An
  // application already on 9 keeps m_groupType 9, but no record points at it any more, so
  // SaveGroupsXml writes it without GroupType.
  application->m_groupType = static_cast<uint8_t>(code);
  // Code 0 means "no data group": such an application is only announced in 3A, and several
  // may be, so no record points at it.
  if (code != 0) m_groupRecords[code].m_application = application;
  return true;
}

bool CRDSEncoderConfig::DeleteApplication(uint16_t aid) {
  auto it = m_applications.find(aid);
  if (it == m_applications.end()) return false;
  // Records are cleared before erase destroys the owning pointer, so none is left pointing at
  // freed memory.
  for (auto& record : m_groupRecords)
    if (record.m_application == it->second.get()) record.m_application = nullptr;
  it->second->Clear();
  m_applications.erase(it);
  return true;
}

// The records' Slots, Window and Delay survive. Only their application pointers and pending
// messages go, together with the whole relative-priority list and its storage.
void CRDSEncoderConfig::ClearApplications() {
  for (auto& record : m_groupRecords) record.m_application = nullptr;
  for (auto& entry : m_applications) entry.second->Clear();
  m_applications.clear();
  m_relativePriority.clear();
  m_relativePriority.shrink_to_fit();
  for (size_t i = m_groupRecords.size(); i-- > 0;) m_groupRecords[i].m_pending.clear();
}

// Returns false only for a null element. A missing "groups", "applications" or "relativepriority"
// child leaves that part of the configuration as it was.
bool CRDSEncoderConfig::LoadGroupsXml(const XMLElement* element) {
  if (!element) return false;

  if (const XMLElement* groups = element->FirstChildElement("groups")) {
    uint32_t n = 0;
    // At most 21 "group" elements are read. The continue below still advances n, so ignored
    // elements count toward both the limit and the fallback code.
    for (const XMLElement* e = groups->FirstChildElement("group"); e && n < 21;
         e = e->NextSiblingElement("group"), ++n) {
      uint32_t code = RdsReadGroup(e);
      // An unreadable code falls back to the element's position. Example: the third element (n =
      // 2) becomes kFirstOdaGroupType + 2.
      if (code >= kGroupTypeCount) code = kFirstOdaGroupType + n;
      // Only the types that can carry an application are saved: a record of another type
      // would be gone after the next save and load.
      if (code < kFirstOdaGroupType || code > kLastOdaGroupType) {
        LogWarning("xml group record %s of %s ignored: not a type of 3B..13B",
                   GroupTypeToText(code).c_str(), XmlGetElementPath(e).c_str());
        continue;
      }
      CRDSGroupRecord& record = m_groupRecords[code];
      // A type with no slot would never be sent; 0 is read as one group per minute.
      if (RdsReadU8(e, "Slots", &record.m_slots) && record.m_slots == 0) record.m_slots = 1;
      RdsReadU8(e, "Window", &record.m_window);
      RdsReadU8(e, "Delay", &record.m_delay);
    }
  }

  if (const XMLElement* apps = element->FirstChildElement("applications")) {
    for (const XMLElement* e = apps->FirstChildElement("app"); e;
         e = e->NextSiblingElement("app")) {
      uint16_t aid = 0;
      // An application numbered beyond 16 bits is not the one the file names.
      if (e->Attribute("AID") != nullptr && !XmlReadRange(e, "AID", &aid)) continue;
      CRDSODAApplication* app = ObtainApplication(aid);
      if (e->Attribute("GroupType")) {
        uint32_t code = CRDSEncoderConfig::GroupTypeFromText(e->Attribute("GroupType"));
        AssignApplicationGroup(app, code);  // 4A, 10A and unreadable texts change nothing
      }
      RdsReadU8(e, "Timeout", &app->m_timeout);
      // The file's list replaces the short messages. An element whose Message is not set by
      // RdsReadU16 adds 0.
      app->m_shortMessages.clear();
      for (const XMLElement* s = e->FirstChildElement("shortmessage"); s;
           s = s->NextSiblingElement("shortmessage")) {
        uint16_t message = 0;
        RdsReadU16(s, "Message", &message);
        app->m_shortMessages.push_back(message);
      }
      // Free-format messages are matched by position: existing objects are reused, new ones
      // appended. Attributes absent from an element keep the reused message's old values.
      size_t n = 0;
      for (const XMLElement* f = e->FirstChildElement("freeformat"); f;
           f = f->NextSiblingElement("freeformat"), ++n) {
        if (app->m_freeFormat.size() < n + 1)
          app->m_freeFormat.push_back(std::make_unique<CRDS_ODAFreeFormatMsg>());
        CRDS_ODAFreeFormatMsg& msg = *app->m_freeFormat[n];
        // Mode is limited to 0..2.
        XmlReadRange(f, "Mode", &msg.m_mode, 0, 2);
        uint8_t b = 0;
        if (RdsReadU8(f, "Bloc_B", &b)) msg.SetBlockB(b);
        RdsReadU16(f, "Bloc_C", &msg.m_blockC);
        RdsReadU16(f, "Bloc_D", &msg.m_blockD);
      }
      // Drops messages beyond the last "freeformat" element.
      app->m_freeFormat.resize(n);
    }
  }

  // The list is replaced only when the element exists. An entry without a Group attribute is code
  // 0, and codes at or past kGroupTypeCount are dropped.
  if (const XMLElement* prio = element->FirstChildElement("relativepriority")) {
    m_relativePriority.clear();
    for (const XMLElement* e = prio->FirstChildElement("priority"); e;
         e = e->NextSiblingElement("priority")) {
      uint32_t code = e->Attribute("Group") ? RdsReadGroup(e) : 0;
      if (code < kGroupTypeCount) m_relativePriority.push_back(static_cast<uint8_t>(code));
    }
  }
  return true;
}

bool CRDSEncoderConfig::SaveGroupsXml(XMLElement* element) const {
  if (!element) return false;

  CXmlChildCursor groups(XmlObtainChild(element, "groups"), "group");
  // Every record of the ODA range is written in code order, including ones still at their
  // defaults.
  for (uint32_t code = kFirstOdaGroupType; code <= kLastOdaGroupType; ++code) {
    XMLElement* e = groups.Next();
    const CRDSGroupRecord& record = m_groupRecords[code];
    e->SetAttribute("Group", GroupTypeToText(code).c_str());
    e->SetAttribute("Slots", record.m_slots);
    e->SetAttribute("Window", record.m_window);
    e->SetAttribute("Delay", record.m_delay);
  }

  // Surplus "app" elements are removed so that a deleted application stays deleted.
  CXmlChildCursor apps(XmlObtainChild(element, "applications"), "app");
  for (const auto& entry : m_applications) {
    const CRDSODAApplication& app = *entry.second;
    XMLElement* e = apps.Next();
    e->SetAttribute("AID", app.m_aid);
    // Only an application its record points at has a group type; writing the default 0 of
    // an unassigned one would put it on 0A at the next load.
    if (GetGroupRecord(app.m_groupType) == &app)
      e->SetAttribute("GroupType", GroupTypeToText(app.m_groupType).c_str());
    else
      e->DeleteAttribute("GroupType");
    e->SetAttribute("Timeout", app.m_timeout);
    CXmlChildCursor shorts(e, "shortmessage");
    for (uint16_t message : app.m_shortMessages) shorts.Next()->SetAttribute("Message", message);
    // Finish drops "shortmessage" elements beyond the list, so a shortened list stays shortened on
    // reload.
    shorts.Finish();
    CXmlChildCursor frees(e, "freeformat");
    for (const auto& msg : app.m_freeFormat) {
      XMLElement* f = frees.Next();
      f->SetAttribute("Mode", msg->m_mode);
      f->SetAttribute("Bloc_B", msg->GetBlockB());
      f->SetAttribute("Bloc_C", msg->m_blockC);
      f->SetAttribute("Bloc_D", msg->m_blockD);
    }
    frees.Finish();
  }
  apps.Finish();

  CXmlChildCursor prio(XmlObtainChild(element, "relativepriority"), "priority");
  for (uint8_t code : m_relativePriority)
    prio.Next()->SetAttribute("Group", GroupTypeToText(code).c_str());
  // As with applications, surplus "priority" elements go, so an emptied list reloads empty.
  prio.Finish();
  return true;
}
