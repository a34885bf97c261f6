// Board files damaged in every way a hand edit, a half-written disk or a hostile tool can
// damage them: elements deleted, duplicated, moved and nested deeply, attributes set to huge,
// negative, non-numeric and endless values, texts and CDATA sections far beyond their fields.
// The model that loads must stay within the ranges the group builders rely on, the groups
// must build, and what is saved must load back to the same model. Cases come from a
// fixed-seed generator, so a failure repeats.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "group_test_util.h"
#include "model_dump_util.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

namespace {

// The undamaged board file in the test data directory set by the build. Each test parses a fresh
// copy of it for every case.
const std::string kFixture = std::string(ZORVIK_TEST_DATA_DIR) + "/rds_config.xml";

// Wraps mt19937 so that one seed gives the same order of draws on every run. Below(n) returns
// 0..n−1 by modulo, and returns 0 for n = 0 so that no division by zero occurs. Chance(p) is true
// when a draw from 0..99 falls below p, about p times in 100.
class CRng {
 public:
  explicit CRng(uint32_t seed) : m_engine(seed) {}
  uint32_t Next() { return static_cast<uint32_t>(m_engine()); }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(static_cast<uint32_t>(v.size()))];
  }

 private:
  std::mt19937 m_engine;
};

// The encoder element sits under a "config" root in some files and at the top level in others. The
// result is null when neither holds it.
XMLElement* Encoder(XMLDocument& doc) {
  XMLElement* root = doc.FirstChildElement("config");
  return root ? root->FirstChildElement("rdsencoder") : doc.FirstChildElement("rdsencoder");
}

// Appends the root and every element below it exactly once. Popping from the back visits later
// siblings before earlier ones, and callers only scan the list or pick from it at random.
void CollectElements(XMLElement* e, std::vector<XMLElement*>& out) {
  // Iterative: the documents below can be deep.
  std::vector<XMLElement*> stack{e};
  while (!stack.empty()) {
    XMLElement* top = stack.back();
    stack.pop_back();
    out.push_back(top);
    for (XMLElement* c = top->FirstChildElement(); c; c = c->NextSiblingElement())
      stack.push_back(c);
  }
}

// The distinct attribute names found anywhere in the fixture, in first-seen order. Mutate uses
// them to put real attribute names on elements that do not normally carry them.
std::vector<std::string> AttributeNames(XMLElement* root) {
  std::vector<XMLElement*> all;
  CollectElements(root, all);
  std::vector<std::string> names;
  for (XMLElement* e : all)
    for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next())
      if (std::find(names.begin(), names.end(), a->Name()) == names.end())
        names.push_back(a->Name());
  return names;
}

// A random length from 0 to maxLength, filled with hex digits of both cases mixed with characters
// that are not hex digits.
std::string HexText(CRng& rng, uint32_t maxLength) {
  static const char kHex[] = "0123456789ABCDEFabcdefXG ";
  std::string out(rng.Below(maxLength + 1), '0');
  for (char& c : out) c = kHex[rng.Below(sizeof(kHex) - 1)];
  return out;
}

// Case 0 (one draw in five) gives a run of one repeated letter, 1 to 400 characters long. Case 1
// (one in five) gives hex-like text of up to 40 characters. The other three in five pick a fixed
// value: integers just inside and just outside the 8, 16 and 32-bit limits, float specials,
// group-type texts, booleans and words.
std::string GarbageValue(CRng& rng) {
  static const std::vector<std::string> kValues = {"",
                                                   "-1",
                                                   "-0",
                                                   "0",
                                                   "1",
                                                   "2",
                                                   "7",
                                                   "8",
                                                   "16",
                                                   "17",
                                                   "31",
                                                   "32",
                                                   "63",
                                                   "64",
                                                   "253",
                                                   "254",
                                                   "255",
                                                   "256",
                                                   "1023",
                                                   "1024",
                                                   "65535",
                                                   "65536",
                                                   "2147483647",
                                                   "2147483648",
                                                   "-2147483648",
                                                   "-2147483649",
                                                   "4294967295",
                                                   "4294967296",
                                                   "99999999999999999999999",
                                                   "-99999999999999999",
                                                   "nan",
                                                   "-nan",
                                                   "inf",
                                                   "-inf",
                                                   "1e308",
                                                   "-1e308",
                                                   "1e-320",
                                                   "1.#QNAN",
                                                   "0x1F",
                                                   "true",
                                                   "false",
                                                   "yes",
                                                   "garbage",
                                                   " 12 ",
                                                   "3B",
                                                   "15B",
                                                   "16A",
                                                   "31B",
                                                   "-1A",
                                                   "0",
                                                   "99999999999A",
                                                   "A",
                                                   "B",
                                                   "1.5",
                                                   "FFFF",
                                                   "ZZZZ",
                                                   "D3C",
                                                   "D3C2X",
                                                   "abcd"};
  switch (rng.Below(5)) {
    case 0:
      return std::string(1 + rng.Below(400), static_cast<char>('A' + rng.Below(26)));
    case 1:
      return HexText(rng, 40);
    default:
      return rng.Pick(kValues);
  }
}

// One random damage to the document below `root`.
void Mutate(CRng& rng, XMLDocument& doc, XMLElement* root, const std::vector<std::string>& names) {
  // Collected again on each call, because earlier mutations have already changed the tree.
  std::vector<XMLElement*> all;
  CollectElements(root, all);
  // The target may be the root. The cases below check for that where acting on it would lose the
  // document's encoder element.
  XMLElement* e = all[rng.Below(static_cast<uint32_t>(all.size()))];
  // Nine kinds of damage: cases 0..7 plus the default, which handles 8.
  switch (rng.Below(9)) {
    case 0:  // delete
      // The root is never deleted, so Encoder still finds it and later mutations have a tree to
      // work on.
      if (e != root) e->Parent()->DeleteChild(e);
      break;
    case 1: {  // duplicate, sometimes many times
      if (e == root) break;
      // In one draw in five, 1 to 40 copies are made; otherwise one. Each copy is inserted
      // directly after the original.
      const uint32_t copies = rng.Chance(20) ? 1 + rng.Below(40) : 1;
      for (uint32_t i = 0; i < copies; ++i) e->Parent()->InsertAfterChild(e, e->DeepClone(&doc));
      break;
    }
    case 2:  // an attribute of this element, or one it does not usually have
      // In 60% of draws, an attribute the element already has gets a garbage value. Otherwise an
      // attribute name seen elsewhere in the fixture is set.
      if (rng.Chance(60) && e->FirstAttribute()) {
        std::vector<std::string> own;
        for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next())
          own.push_back(a->Name());
        e->SetAttribute(rng.Pick(own).c_str(), GarbageValue(rng).c_str());
      } else {
        e->SetAttribute(rng.Pick(names).c_str(), GarbageValue(rng).c_str());
      }
      break;
    case 3: {  // text content: overlong, odd hex, CDATA or plain, "]]>" inside
      // Existing children are removed first, so the element holds only the new text.
      e->DeleteChildren();
      std::string text = rng.Chance(50) ? HexText(rng, 3000) : GarbageValue(rng);
      // One draw in ten puts "]]>" inside text that may be written as CDATA. Exercise skips any
      // document that no longer parses after printing.
      if (rng.Chance(10)) text += "]]>" + text;
      tinyxml2::XMLText* node = doc.NewText(text.c_str());
      node->SetCData(rng.Chance(70));
      e->InsertEndChild(node);
      // In 30% of draws a second text node is added after the first.
      if (rng.Chance(30)) e->InsertEndChild(doc.NewText(HexText(rng, 30).c_str()));
      break;
    }
    case 4: {  // deep nesting of copies of the element's own name
      XMLElement* at = e;
      // A chain 1 to 150 elements deep. Each element takes the target's own name or, half the
      // time, a name taken from the attribute-name list.
      const uint32_t depth = 1 + rng.Below(150);
      for (uint32_t i = 0; i < depth; ++i) {
        XMLElement* child = doc.NewElement(rng.Chance(50) ? e->Name() : rng.Pick(names).c_str());
        at->InsertEndChild(child);
        at = child;
      }
      break;
    }
    case 5: {  // move under another element
      // The destination is drawn from the same snapshot, so it may be the target itself or one of
      // its descendants.
      XMLElement* to = all[rng.Below(static_cast<uint32_t>(all.size()))];
      if (e == root || to == e) break;
      bool inside = false;  // never under its own subtree
      // Walks up from the destination through its parents. If the target is found on the way, the
      // move would put it inside itself, so it is skipped.
      for (const XMLNode* p = to; p; p = p->Parent()) inside |= p == e;
      if (!inside) to->InsertEndChild(e);
      break;
    }
    case 6:  // rename
      if (e != root) {
        std::vector<XMLElement*> others;
        CollectElements(root, others);
        // The new name is one that already occurs in the document, so the renamed element is
        // something the loader recognises, only in the wrong place.
        const std::string name = others[rng.Below(static_cast<uint32_t>(others.size()))]->Name();
        e->SetName(name.c_str());
      }
      break;
    case 7:  // many children of a list element
      // Adds 1 to 60 children with names the loader knows, placed under any element. Half of them
      // also get a random attribute.
      for (uint32_t i = 0, n = 1 + rng.Below(60); i < n; ++i) {
        XMLElement* child = doc.NewElement(
            rng.Pick(std::vector<std::string>{"programme",  "message",      "group",    "alt",
                                              "seq",        "main",         "slc",      "site",
                                              "encoder",    "tdcmsgs_a",    "tmcmsgs",  "app",
                                              "freeformat", "shortmessage", "priority", "burst",
                                              "refinput",   "dataset",      "static",   "dynps"})
                .c_str());
        if (rng.Chance(50)) child->SetAttribute(rng.Pick(names).c_str(), GarbageValue(rng).c_str());
        e->InsertEndChild(child);
      }
      break;
    default:  // every attribute of the element at once
      // Every attribute value is replaced. The const_cast is needed because FirstAttribute only
      // hands out const pointers.
      for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next())
        const_cast<tinyxml2::XMLAttribute*>(a)->SetAttribute(GarbageValue(rng).c_str());
      break;
  }
}

// True when a NUL appears within the field's size, so the buffer can be read as a C string without
// running past its end.
bool Terminated(const char* field, size_t size) { return strnlen(field, size) < size; }

// The ranges the group builders and the UECP answers rely on.
void CheckModel(const CRDSEncoderConfig& c, const std::string& where) {
  // Tags every failure with the case text. An ASSERT in this helper returns only from CheckModel,
  // and the test loop checks HasFatalFailure to stop.
  SCOPED_TRACE(where);
  // The current data set must lie in 1..kDataSetCount. DSN addressing maps this value to the index
  // minus one.
  ASSERT_GE(c.m_currentDataSet, 1u);
  ASSERT_LE(c.m_currentDataSet, kDataSetCount);
  ASSERT_LT(c.m_selectedRefInput, CRDSEncoderConfig::kRefInputCount);
  for (const CRDSDataSet& ds : c.m_dataSets) {
    // Each data set keeps at least one programme and at most kLastPSN programmes. Each PSN must
    // lie within kFirstPSN..kLastPSN.
    ASSERT_FALSE(ds.m_programmes.empty());
    ASSERT_LE(ds.m_programmes.size(), kLastPSN);
    for (const auto& p : ds.m_programmes) {
      ASSERT_GE(p->m_psn, kFirstPSN);
      ASSERT_LE(p->m_psn, kLastPSN);
      ASSERT_LE(p->m_pty, 31);
      ASSERT_TRUE(Terminated(p->m_ps, sizeof(p->m_ps)));
      ASSERT_TRUE(Terminated(p->m_ptyn, sizeof(p->m_ptyn)));
      ASSERT_TRUE(Terminated(p->m_psWide, sizeof(p->m_psWide)));
      ASSERT_TRUE(Terminated(p->m_concateLabels, sizeof(p->m_concateLabels)));
      for (int i = 0; i < CRDSProgramme::kLabelCount; ++i) {
        ASSERT_TRUE(Terminated(p->m_staticLabels[i], sizeof(p->m_staticLabels[i])));
        ASSERT_TRUE(Terminated(p->m_dynamicLabels[i], sizeof(p->m_dynamicLabels[i])));
        ASSERT_TRUE(Terminated(p->m_dynPS[i], sizeof(p->m_dynPS[i])));
      }
      // The byte after the last AF slot must stay 0, so the list always ends inside the array.
      ASSERT_EQ(p->m_af[CRDSProgramme::kAFLength], 0);
      ASSERT_EQ(p->m_eonAf[CRDSProgramme::kEonAFLength], 0);
      ASSERT_LE(p->m_radiotext.size(), static_cast<size_t>(CRDSProgramme::kMaxRadiotext));
      for (const auto& rt : p->m_radiotext) {
        ASSERT_TRUE(Terminated(rt->m_text, sizeof(rt->m_text)));
        ASSERT_LE(rt->GetLength(), CRDS_RTMessage::kMaxText);
      }
    }
    // Every code stored in sequences, alternatives and the priority list must be below
    // kGroupTypeCount, because the generator indexes per-code tables with these values.
    for (uint8_t code : ds.m_groupSequence) ASSERT_LT(code, kGroupTypeCount);
    for (uint8_t code : ds.m_oda3aSequence) ASSERT_LT(code, kGroupTypeCount);
    for (const auto& alternatives : ds.m_alternatives)
      for (const auto& list : alternatives)
        for (uint8_t code : list) ASSERT_LT(code, kGroupTypeCount);
    // Slow labelling codes must fit in twelve bits.
    for (uint16_t slc : ds.m_slowLabelingCodes) ASSERT_LE(slc, 0x0FFF);
  }
  for (uint8_t code : c.m_relativePriority) ASSERT_LT(code, kGroupTypeCount);
  for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
    const CRDSGroupRecord& record = c.m_groupRecords[code];
    // A group-type record tied to an application must use a code allowed for ODA. It must match
    // that application's group type and be the same object that FindApplication returns for its
    // AID.
    if (record.m_application) {
      ASSERT_TRUE(IsOdaGroupTypeAllowed(code));
      ASSERT_EQ(record.m_application->m_groupType, code);
      ASSERT_EQ(c.FindApplication(record.m_application->m_aid), record.m_application);
    }
  }
  for (const auto& entry : c.m_applications) {
    // Each map key must equal the AID of its application.
    ASSERT_EQ(entry.first, entry.second->m_aid);
    ASSERT_LT(entry.second->m_groupType, kGroupTypeCount);
  }
  const CRDSSpecialMsgLists& lists = c.m_specialMsgs;
  // TDC channels must stay below 32.
  for (const auto& m : lists.m_tdcACyclic) ASSERT_LT(m->m_channel, 32);
  for (const auto& m : lists.m_tdcBCyclic) ASSERT_LT(m->m_channel, 32);
}

std::string Print(const XMLDocument& doc) {
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// Loads, checks, builds every group type, saves twice (into the damaged document and into a
// fresh one) and loads again; both saved forms must give back the same model.
// The first line where two model dumps differ, with its neighbours.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t line = 0, pos = 0;
  while (pos < a.size() && pos < b.size()) {
    size_t ea = a.find('\n', pos), eb = b.find('\n', pos);
    // Lines that hold the same text but end at different offsets also count as a difference.
    if (a.compare(pos, ea - pos, b, pos, eb - pos) != 0 || ea != eb)
      return "line " + std::to_string(line) + ": [" + a.substr(pos, ea - pos) + "] vs [" +
             b.substr(pos, eb - pos) + "]";
    pos = ea + 1;
    ++line;
  }
  // When every line both dumps share is equal, they differ only if one is longer.
  return a.size() == b.size()
             ? ""
             : "lengths " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
}

void Exercise(XMLDocument& damaged, const std::string& where) {
  // The damage as a file would hold it: a document the parser refuses (too deep) never
  // reaches the model.
  XMLDocument doc;
  // Printing and parsing again gives the document exactly as a file would hold it. A damaged tree
  // that cannot survive this round trip is skipped rather than failed.
  if (doc.Parse(Print(damaged).c_str()) != tinyxml2::XML_SUCCESS) return;
  CGeneratorRig rig;
  // The clock is switched on so that clock-time data takes part in the build.
  rig.m_config.m_rtcOn = true;
  // Loading must succeed for every document that parses, however damaged it is.
  ASSERT_TRUE(rig.m_config.LoadXml(Encoder(doc)));
  CheckModel(rig.m_config, where + " (loaded)");
  // Builds every group type directly, whatever the sequence would choose, so that each builder
  // meets the loaded values.
  for (uint32_t code = 0; code < kGroupTypeCount; ++code) rig.Build(code);
  {
    // Clock time is built only at a minute edge; build it directly.
    CCritSecLock lock(rig.m_config.GetLock());
    CRDSGroup group;
    rig.m_generator.Build4A(group, rig.m_generator.GetClockTime());
  }
  // Twenty groups through the normal scheduling path, after the direct builds.
  rig.Run(20);
  // The model must still be within range after the groups are built.
  CheckModel(rig.m_config, where + " (after the groups)");

  // A second configuration loads the same document. It saves into the damaged element, rewriting
  // its existing children, and also into a new empty element.
  CRDSEncoderConfig first(nullptr, nullptr);
  ASSERT_TRUE(first.LoadXml(Encoder(doc)));
  ASSERT_TRUE(first.SaveXml(Encoder(doc)));
  XMLDocument fresh;
  XMLElement* freshRoot = fresh.NewElement("rdsencoder");
  fresh.InsertEndChild(freshRoot);
  ASSERT_TRUE(first.SaveXml(freshRoot));

  // Group-type records of codes outside 3B..13B load but are not saved (left as they are:
  // callers rely on loading them); they are left out of the comparison.
  auto comparable = [](CRDSEncoderConfig& c) {
    for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
      if (code >= kFirstOdaGroupType && code <= kLastOdaGroupType) continue;
      c.m_groupRecords[code].m_slots = 1;
      c.m_groupRecords[code].m_window = 0;
      c.m_groupRecords[code].m_delay = 0;
    }
    return DumpModel(c);
  };
  const std::string dump = comparable(first);
  // Both saved forms must parse again, pass the range checks and dump line for line the same as
  // the first model.
  for (XMLDocument* saved : {&doc, &fresh}) {
    XMLDocument reread;
    ASSERT_EQ(reread.Parse(Print(*saved).c_str()), tinyxml2::XML_SUCCESS) << where;
    CRDSEncoderConfig second(nullptr, nullptr);
    ASSERT_TRUE(second.LoadXml(Encoder(reread)));
    CheckModel(second, where + " (reloaded)");
    EXPECT_EQ(FirstDifference(dump, comparable(second)), "") << where;
  }
}

// 150 cases. Each one parses a fresh copy of the fixture and applies 1 to 8 random mutations.
TEST(RobustConfigXml, MutatedFixturesLoadSaveAndBuild) {
  const std::string fixture = LoadText(kFixture);
  ASSERT_FALSE(fixture.empty());
  // A fixed seed gives the same 150 cases in the same order on every run.
  CRng rng(0xB0A4D);
  for (int i = 0; i < 150; ++i) {
    XMLDocument doc;
    ASSERT_EQ(doc.Parse(fixture.c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* root = Encoder(doc);
    // Attribute names are collected from the intact fixture, before any damage is done.
    const std::vector<std::string> names = AttributeNames(root);
    const uint32_t mutations = 1 + rng.Below(8);
    for (uint32_t m = 0; m < mutations; ++m) Mutate(rng, doc, root, names);
    Exercise(doc, "case " + std::to_string(i));
    // A fatal failure inside Exercise or CheckModel returns only from that helper. Stopping here
    // keeps the remaining cases from piling up failures after the first one.
    if (HasFatalFailure()) return;
  }
}

// Each case sets one attribute to a boundary or special value, in two runs. In the first run only
// the first element at each path step is changed; in the second, every matching element along the
// path is changed.
TEST(RobustConfigXml, CraftedExtremes) {
  const std::string fixture = LoadText(kFixture);
  // Attribute texts that go straight into model fields.
  struct Case {
    const char* path;  // element names from "rdsencoder", '/'-separated
    const char* attribute;
    const char* value;
  };
  const Case kCases[] = {
      {"realtimeclock", "RTCLocalTimeOffset", "-2147483648"},
      {"realtimeclock", "RTCLocalTimeOffset", "2147483647"},
      {"realtimeclock", "RTCLocalTimeOffset", "-99999999999"},
      {"realtimeclock", "RTCDiffTime", "nan"},
      {"realtimeclock", "RTCDiffTime", "1e308"},
      {"realtimeclock", "RTCDiffTime", "-inf"},
      {"realtimeclock", "RTCCorr", "inf"},
      {"refinputs", "TXLevel_kHz", "0"},
      {"refinputs", "TX1Ref_dBu", "1e308"},
      {"refinputs", "SelectRefInput", "0"},
      {"refinputs", "SelectRefInput", "-2147483648"},
      {"datasets", "CurrentDataSet", "0"},
      {"datasets", "CurrentDataSet", "4294967295"},
      {"datasets/dataset", "DSN", "-1"},
      {"datasets/dataset", "TransmitterNetworkGroupDesignation", "-2147483648"},
      {"datasets/dataset/programmes/programme", "PSN", "0"},
      {"datasets/dataset/programmes/programme", "PSN", "254"},
      {"datasets/dataset/programmes/programme", "PTY", "32"},
      {"datasets/dataset/programmes/programme", "PTY", "-1"},
      {"datasets/dataset/programmes/programme", "DI", "4294967295"},
      {"datasets/dataset/programmes/programme", "PI", "-1"},
      {"datasets/dataset/programmes/programme", "PI", "FFFFF"},
      {"datasets/dataset/programmes/programme/rotating", "TimeMainPS", "4294967295"},
      {"datasets/dataset/programmes/programme/rotating", "CharScrollSpeed", "0"},
      {"datasets/dataset/programmes/programme/rotating", "WordScrollSpeed", "0"},
      {"datasets/dataset/programmes/programme/rotating", "CharScrollCount", "0"},
      {"datasets/dataset/programmes/programme/rotating", "CharScrollCount", "4294967295"},
      {"datasets/dataset/programmes/programme/rotating", "MainRepeat", "4294967295"},
      {"datasets/dataset/programmes/programme/rotating", "WordAlign", "4294967295"},
      {"datasets/dataset/programmes/programme/rotating", "ScrollWordCharMode", "4294967295"},
      {"datasets/dataset/programmes/programme", "RTStrategy", "4294967295"},
      {"datasets/dataset/groupvariantcodesequence/main/alt", "Variant", "255"},
      {"datasets/dataset/groupsequencealternatives/main", "Group", "99999999999B"},
      {"burstmodes/burst", "Group", "-1A"},
      {"burstmodes/burst", "Group", "3A"},
      {"burstmodes/burst", "On_count", "-5"},
      {"burstmodes/burst", "Spacing_min", "99999"},
      {"opendataapplications/groups/group", "Group", "4A"},
      {"opendataapplications/groups/group", "Slots", "0"},
      {"opendataapplications/applications/app", "GroupType", "10A"},
      {"opendataapplications/applications/app", "AID", "4294967295"},
      {"opendataapplications/applications/app/freeformat", "Mode", "4294967295"},
      {"transparentdata/tdcmsgs_a", "Channel", "255"},
      {"transparentdata/tmcmsgs", "Repeat", "-1"},
  };
  for (const Case& c : kCases) {
    for (int all = 0; all < 2; ++all) {
      XMLDocument doc;
      ASSERT_EQ(doc.Parse(fixture.c_str()), tinyxml2::XML_SUCCESS);
      // The first element of the path, or every element along it (all = 1).
      std::vector<XMLElement*> level{Encoder(doc)};
      std::string path = c.path;
      size_t start = 0;
      // Splits the path at '/' and descends one name per step. With all = 0, the loop takes only
      // the first matching child of each element.
      while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string name =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        std::vector<XMLElement*> next;
        for (XMLElement* e : level)
          for (XMLElement* ch = e->FirstChildElement(name.c_str()); ch;
               ch = all ? ch->NextSiblingElement(name.c_str()) : nullptr)
            next.push_back(ch);
        level = next;
        // The last segment has no slash after it. It ends the walk, with level holding the
        // elements to change.
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      // The path must exist in the fixture; otherwise the case would change nothing and still
      // pass.
      ASSERT_FALSE(level.empty()) << c.path;
      for (XMLElement* e : level) e->SetAttribute(c.attribute, c.value);
      Exercise(doc, std::string(c.path) + " " + c.attribute + "=" + c.value);
    }
  }
}

// Every AF, EON AF, TDC and TMC list gets the same hex text as CDATA. The texts include an empty
// one, odd digit counts, non-hex characters, inner spaces, lower case and lengths of 5000 and
// 5001. Messages and labels get 100000 characters, and so do the PS and PTYN attributes.
TEST(RobustConfigXml, OverlongTextsAndOddHex) {
  const std::string fixture = LoadText(kFixture);
  const std::string longText(100000, 'x');
  const char* const kHex[] = {"",
                              "E",
                              "E2C",
                              "E2CDZZ",
                              "0000",
                              "00E2",
                              "FFFFFFFF",
                              "zz",
                              "E2 CD",
                              "e2cd",
                              "E2CDD4E2CDD4E2CDD4E2CDD4E2CDD4"};
  std::vector<std::string> hexTexts(std::begin(kHex), std::end(kHex));
  hexTexts.push_back(std::string(5000, 'A'));
  hexTexts.push_back(std::string(5001, 'F'));
  for (const std::string& hex : hexTexts) {
    XMLDocument doc;
    ASSERT_EQ(doc.Parse(fixture.c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* root = Encoder(doc);
    std::vector<XMLElement*> all;
    CollectElements(root, all);
    for (XMLElement* e : all) {
      const std::string name = e->Name();
      if (name == "af" || name == "eon_af" || name == "tdcmsgs_a" || name == "tdcmsgs_b" ||
          name == "tmcmsgs") {
        e->DeleteChildren();
        tinyxml2::XMLText* t = doc.NewText(hex.c_str());
        t->SetCData(true);
        e->InsertEndChild(t);
      }
      if (name == "message" || name == "static" || name == "dynps" || name == "dyncfg") {
        e->DeleteChildren();
        tinyxml2::XMLText* t = doc.NewText(longText.c_str());
        // Plain or CDATA depending on whether the hex length is even, so both forms of long text
        // are covered across the cases.
        t->SetCData(hex.size() % 2 == 0);
        e->InsertEndChild(t);
      }
      if (name == "programme") {
        e->SetAttribute("PS", longText.c_str());
        e->SetAttribute("PTYN", longText.c_str());
      }
    }
    Exercise(doc, "hex '" + hex.substr(0, 40) + "'");
  }
  // A TMC list of numbers beyond 64 bits and of separators only.
  for (const char* tmc :
       {"99999999999999999999999:1", ":::::", "1:2:", ":1", "-1:2", "18446744073709551615"}) {
    XMLDocument doc;
    ASSERT_EQ(doc.Parse(fixture.c_str()), tinyxml2::XML_SUCCESS);
    XMLElement* e =
        Encoder(doc)->FirstChildElement("transparentdata")->FirstChildElement("tmcmsgs");
    e->DeleteChildren();
    tinyxml2::XMLText* t = doc.NewText(tmc);
    t->SetCData(true);
    e->InsertEndChild(t);
    // Each TMC text replaces the whole list, including numbers too large for 64 bits and texts
    // that hold only separators.
    Exercise(doc, std::string("tmc ") + tmc);
  }
}

}  // namespace
