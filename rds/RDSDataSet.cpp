/*
 * Resets, loads, saves and searches one data set: its programme list, slow labelling codes,
 * network designation and group scheduling lists. Reset sets the defaults. LoadXml lays a
 * "dataset" element over the current state: programme objects are reused by position and the list
 * is cut to the loaded count, and each list section replaces its field only when the element has
 * that section. SaveXml writes every part each time, with explicit Variant and Group attributes,
 * so LoadXml can map the parts back. ReadGroupList, WriteGroupList and MainGroupType convert group
 * codes to the configuration's text form and back; the alternative rotation index is neither
 * loaded nor saved.
 */
#include "rds/RDSDataSet.h"

#include <tinyxml2.h>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSXmlHelpers.h"
#include "zklib/Log.h"
#include "zklib/XmlUpdate.h"

using tinyxml2::XMLElement;

// Reset fills in the defaults, so a new data set already has programme PSN 1 and the 0A, 2A
// sequence; the configuration then renumbers m_dsn.
CRDSDataSet::CRDSDataSet(uint32_t dsn) : m_dsn(dsn) { Reset(); }

void CRDSDataSet::Reset() {
  // The list is emptied before the fresh programme goes in, so every earlier programme object is
  // dropped.
  m_programmes.clear();
  m_programmes.push_back(std::make_unique<CRDSProgramme>(1));
  for (auto& code : m_slowLabelingCodes) code = 0;
  m_tngd = 0;
  // Codes are number*2, plus 1 for B: 0 is 0A and 4 is 2A.
  m_groupSequence = {0, 4};  // 0A, 2A
  for (auto& alternatives : m_alternatives) alternatives.clear();
  // Index 4 is main code 2A; its single alternative sequence holds code 0, which is 0A.
  m_alternatives[4].push_back(GroupList{0});  // 2A may give way to 0A
  for (auto& variants : m_variantSequences) variants.clear();
  m_oda3aSequence.clear();
  // Each main code's rotation starts again at its first alternative.
  m_alternativeIndex.fill(0);
}

// A linear scan, so when PSNs repeat the earliest programme wins; index is left as it was when
// nothing matches.
CRDSProgramme* CRDSDataSet::FindProgramme(uint32_t psn, int* index) const {
  for (size_t i = 0; i < m_programmes.size(); ++i) {
    if (m_programmes[i]->m_psn == psn) {
      if (index) *index = static_cast<int>(i);
      return m_programmes[i].get();
    }
  }
  return nullptr;
}

CRDSProgramme* CRDSDataSet::GetValidFirstProgramme() const {
  const int dsn = static_cast<int>(m_dsn);
  CRDSProgramme* programme = GetFirstProgramme();
  if (!programme) {
    // There is no programme at all, so PSN 0 is logged as the one looked for.
    LogError("PSN %d in DSN %d not found", 0, dsn);
    return nullptr;
  }
  // A first programme whose PSN lies outside kFirstPSN..kLastPSN is refused, not repaired.
  if (programme->m_psn < kFirstPSN || programme->m_psn > kLastPSN) {
    LogError("Bad PSN %d in DSN %d", programme->m_psn, dsn);
    return nullptr;
  }
  return programme;
}

bool CRDSDataSet::HasContent() const {
  // A single programme that is numbered other than 1 already differs from the emptied state.
  if (!m_programmes.empty() && m_programmes.front()->m_psn != 1) return true;
  if (m_programmes.size() > 1) return true;
  // A data set just after Reset counts as having content, because Reset leaves the 0A, 2A sequence
  // and the [0A] alternative for 2A.
  if (!m_groupSequence.empty()) return true;
  for (uint32_t code = 0; code < kGroupTypeCount; ++code)
    if (!m_alternatives[code].empty() || !m_variantSequences[code].empty()) return true;
  for (auto code : m_slowLabelingCodes)
    if (code != 0) return true;
  if (m_tngd != 0) return true;
  // Each programme's own check comes last, after the cheaper checks on the data set's fields.
  for (const auto& programme : m_programmes)
    if (programme->HasContent()) return true;
  return !m_oda3aSequence.empty();
}

// The codes of the "group"/"alt" children: an absent "Group" means 0A; a text that does not
// read, or a code beyond 15B, is skipped because no builder or burst record exists for it.
static void ReadGroupList(const XMLElement* parent, const char* name,
                          CRDSDataSet::GroupList& list) {
  // Clearing first makes the file's list replace the model's list instead of adding to it.
  list.clear();
  for (const XMLElement* e = parent->FirstChildElement(name); e; e = e->NextSiblingElement(name)) {
    // Example: no Group attribute gives 0 (0A), "3B" gives 7 and is kept, "16A" gives 32 and is
    // skipped.
    uint32_t code = e->Attribute("Group") ? RdsReadGroup(e) : 0;
    if (code < kGroupTypeCount) list.push_back(static_cast<uint8_t>(code));
  }
}

static void WriteGroupList(XMLElement* parent, const char* name,
                           const CRDSDataSet::GroupList& list) {
  // One child per code in list order, each with its text; code 5 is written as "2B".
  CXmlChildCursor cursor(parent, name);
  for (uint8_t code : list)
    cursor.Next()->SetAttribute("Group", CRDSEncoderConfig::GroupTypeToText(code).c_str());
  cursor.Finish();
}

// Group type of the n-th "main": its "Group" when that reads below 32, else its position.
static uint32_t MainGroupType(const XMLElement* main, uint32_t n) {
  // Example: the third "main" with a Group that does not read is taken as code 2, which is 1A.
  uint32_t code = RdsReadGroup(main);
  return code < kGroupTypeCount ? code : n;
}

bool CRDSDataSet::LoadXml(const XMLElement* element) {
  if (!element) return false;

  // Counts the programme elements read, at most kLastPSN of them; the count also becomes each
  // programme's default PSN.
  size_t count = 0;
  if (const XMLElement* programmes = element->FirstChildElement("programmes")) {
    for (const XMLElement* e = programmes->FirstChildElement("programme"); e && count < kLastPSN;
         e = e->NextSiblingElement("programme"), ++count) {
      // The list only grows as needed: a programme already at this position is loaded into, not
      // replaced.
      if (m_programmes.size() < count + 1)
        m_programmes.push_back(std::make_unique<CRDSProgramme>(static_cast<uint8_t>(count + 1)));
      // Without a usable "PSN" the programme is numbered by its position.
      m_programmes[count]->m_psn = static_cast<uint8_t>(count + 1);
      m_programmes[count]->LoadXml(e);
    }
  }
  // With no programme element the existing first programme stays as it is (or one with PSN 1 is
  // made), and the resize below keeps only that one.
  if (count == 0) {
    if (m_programmes.empty()) m_programmes.push_back(std::make_unique<CRDSProgramme>(1));
    count = 1;
  }
  // Programmes beyond the loaded count are dropped: a model with 4 programmes that loads a file
  // listing 2 ends with 2.
  m_programmes.resize(count);

  if (const XMLElement* slcs = element->FirstChildElement("slowlabelingcodes")) {
    uint32_t n = 0;
    for (const XMLElement* e = slcs->FirstChildElement("slc"); e && n < 8;
         e = e->NextSiblingElement("slc"), ++n) {
      uint32_t variant = n;
      // A Variant that is missing or outside 0..7 falls back to the position; two elements with
      // the same Variant write the same slot, so the later one wins.
      if (!XmlReadRange(e, "Variant", &variant, 0, 7)) variant = n;
      // Twelve bits of block C of group 1A.
      XmlReadRange(e, "Code", &m_slowLabelingCodes[variant], 0, 0x0FFF);
    }
  }

  XmlReadRange(element, "TransmitterNetworkGroupDesignation", &m_tngd);

  // A missing "groupsequence" keeps the current sequence, so the reset default 0A, 2A stays.
  if (const XMLElement* seq = element->FirstChildElement("groupsequence"))
    ReadGroupList(seq, "group", m_groupSequence);

  // Only the main types named in the file are touched; the others keep their current alternatives,
  // and at most kGroupTypeCount mains are read.
  if (const XMLElement* alts = element->FirstChildElement("groupsequencealternatives")) {
    uint32_t n = 0;
    for (const XMLElement* main = alts->FirstChildElement("main"); main && n < kGroupTypeCount;
         main = main->NextSiblingElement("main"), ++n) {
      auto& alternatives = m_alternatives[MainGroupType(main, n)];
      size_t k = 0;
      for (const XMLElement* s = main->FirstChildElement("seq"); s;
           s = s->NextSiblingElement("seq"), ++k) {
        // Existing sequence lists are reused; ReadGroupList clears each one before it fills it.
        if (alternatives.size() < k + 1) alternatives.emplace_back();
        ReadGroupList(s, "alt", alternatives[k]);
      }
      // A "main" lists all alternatives of its type: one removed before the save must not
      // come back from the reset state.
      alternatives.resize(k);
    }
  }

  if (const XMLElement* vars = element->FirstChildElement("groupvariantcodesequence")) {
    uint32_t n = 0;
    for (const XMLElement* main = vars->FirstChildElement("main"); main && n < kGroupTypeCount;
         main = main->NextSiblingElement("main"), ++n) {
      // Each main named here replaces its type's variant list; a Variant that does not read as a
      // byte is skipped.
      auto& variants = m_variantSequences[MainGroupType(main, n)];
      variants.clear();
      for (const XMLElement* a = main->FirstChildElement("alt"); a;
           a = a->NextSiblingElement("alt")) {
        uint8_t variant = 0;
        if (RdsReadU8(a, "Variant", &variant)) variants.push_back(variant);
      }
    }
  }

  // Replaced only when the element is present, like the main group sequence.
  if (const XMLElement* oda = element->FirstChildElement("groupsequenceoda3a"))
    ReadGroupList(oda, "group", m_oda3aSequence);
  // Returns true even when the element had no known children.
  return true;
}

bool CRDSDataSet::SaveXml(XMLElement* element) const {
  if (!element) return false;
  // Written whether or not HasContent holds: a data set emptied on purpose would otherwise
  // come back with its old content (or its defaults) at the next load.
  CXmlChildCursor programmes(XmlObtainChild(element, "programmes"), "programme");
  // Each programme fills the next "programme" child in list order, so the saved order is the order
  // LoadXml numbers them by.
  for (const auto& programme : m_programmes) programme->SaveXml(programmes.Next());
  programmes.Finish();

  CXmlChildCursor slcs(XmlObtainChild(element, "slowlabelingcodes"), "slc");
  // All eight slots are written with their Variant, including zero codes, so LoadXml puts each one
  // back at its own index.
  for (int variant = 0; variant < 8; ++variant) {
    XMLElement* e = slcs.Next();
    e->SetAttribute("Variant", variant);
    e->SetAttribute("Code", m_slowLabelingCodes[variant]);
  }
  slcs.Finish();

  element->SetAttribute("TransmitterNetworkGroupDesignation", m_tngd);

  WriteGroupList(XmlObtainChild(element, "groupsequence"), "group", m_groupSequence);

  CXmlChildCursor alts(XmlObtainChild(element, "groupsequencealternatives"), "main");
  // A "main" is written for every code, even one with no alternatives, so a type whose
  // alternatives were all removed loads back with none (LoadXml resizes it to zero).
  for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
    XMLElement* main = alts.Next();
    main->SetAttribute("Group", CRDSEncoderConfig::GroupTypeToText(code).c_str());
    CXmlChildCursor seqs(main, "seq");
    for (const auto& alternative : m_alternatives[code])
      WriteGroupList(seqs.Next(), "alt", alternative);
    seqs.Finish();
  }
  alts.Finish();

  CXmlChildCursor vars(XmlObtainChild(element, "groupvariantcodesequence"), "main");
  // As with the alternatives, every code gets a "main", here carrying its variant numbers as "alt"
  // children.
  for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
    XMLElement* main = vars.Next();
    main->SetAttribute("Group", CRDSEncoderConfig::GroupTypeToText(code).c_str());
    CXmlChildCursor alt(main, "alt");
    for (uint8_t variant : m_variantSequences[code]) alt.Next()->SetAttribute("Variant", variant);
    alt.Finish();
  }
  vars.Finish();

  WriteGroupList(XmlObtainChild(element, "groupsequenceoda3a"), "group", m_oda3aSequence);
  return true;
}
