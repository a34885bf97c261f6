// Addressing, conversions and default-state tests of the encoder data model.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <functional>
#include <utility>

#include "rds/RDSEncoderConfig.h"
#include "zklib/XmlUpdate.h"

// The cases show the text-to-code rule: a group number n gives 2n for version A and 2n + 1 for
// version B, so "14B" is 29 and "15B" is 31. "3C" maps to 6, and "16A" gives 32, so the parser
// takes numbers past 15. Text with the letter first, no letter, nothing at all, a minus sign or a
// number too large for its field gives kBadGroupType.
TEST(Model, GroupTypeText) {
  struct Case {
    const char* text;
    uint32_t code;
  } cases[] = {{"0A", 0},
               {"0B", 1},
               {"3B", 7},
               {"3C", 6},
               {"14B", 29},
               {"15B", 31},
               {"16A", 32},
               {"B3", kBadGroupType},
               {"3", kBadGroupType},
               {"", kBadGroupType},
               {"-1A", kBadGroupType},
               {"99999999999A", kBadGroupType}};
  // Each case streams its text on failure, so a failing row can be found without a debugger.
  for (const auto& c : cases)
    EXPECT_EQ(CRDSEncoderConfig::GroupTypeFromText(c.text), c.code) << c.text;
  // A null pointer is a valid input and must give kBadGroupType.
  EXPECT_EQ(CRDSEncoderConfig::GroupTypeFromText(nullptr), kBadGroupType);
  // Round trip: every code below kGroupTypeCount must turn into text and back into the same code.
  // This ties GroupTypeToText to the parser for the whole range, not only the listed cases.
  for (uint32_t code = 0; code < kGroupTypeCount; ++code)
    EXPECT_EQ(
        CRDSEncoderConfig::GroupTypeFromText(CRDSEncoderConfig::GroupTypeToText(code).c_str()),
        code);
  EXPECT_EQ(CRDSEncoderConfig::GroupTypeToText(29), "14B");
  EXPECT_EQ(CRDSEncoderConfig::GroupTypeToText(7), "3B");
}

namespace {

using Address = std::pair<int, int>;  // DSN, PSN

// Collects the DSN of each data set that the iterator visits for one request. Every visited
// position must have a non-null data set.
std::vector<int> WalkDataSets(CRDSEncoderConfig& config, uint32_t dsn) {
  std::vector<int> out;
  for (auto it = config.GetDataSets(dsn); !it.AtEnd(); it.Next()) {
    EXPECT_NE(it.GetDataSet(), nullptr);
    out.push_back(it.GetDSN());
  }
  return out;
}

// Collects a (DSN, PSN) pair for each programme the iterator visits. It also checks that the
// iterator's programme index points at that same object in its data set's list. A null programme
// stops the walk, so a broken iterator ends the helper instead of looping on.
std::vector<Address> WalkProgrammes(CRDSEncoderConfig& config, uint32_t dsn, uint32_t psn) {
  std::vector<Address> out;
  for (auto it = config.GetProgrammes(dsn, psn); !it.AtEnd(); it.Next()) {
    CRDSProgramme* p = it.GetProgramme();
    EXPECT_NE(p, nullptr);
    if (!p) break;
    EXPECT_EQ(it.GetDataSet()->m_programmes[it.GetProgrammeIndex()].get(), p);
    out.emplace_back(it.GetDataSets().GetDSN(), p->m_psn);
  }
  return out;
}

// Builds the expected addresses (d, psn) for a list of DSNs. PSN 1 is the default because
// untouched data sets hold a single programme with PSN 1.
std::vector<Address> FirstOfEach(std::vector<int> dsns, int psn = 1) {
  std::vector<Address> out;
  for (int d : dsns) out.emplace_back(d, psn);
  return out;
}

}  // namespace

// With current data set 3, the cases pin the DSN rules. 0 means the current set, 1..16 means that
// one set, 254 means every set except the current one, and 255 means all 16. Values 17, 253 and
// 300 visit nothing.
TEST(Model, DataSetAddressing) {
  CRDSEncoderConfig config(nullptr, nullptr);
  config.m_currentDataSet = 3;
  std::vector<int> allButThree, all;
  for (int d = 1; d <= 16; ++d) {
    all.push_back(d);
    if (d != 3) allButThree.push_back(d);
  }
  struct Case {
    uint32_t dsn;
    std::vector<int> expected;
  } cases[] = {{0, {3}},  {5, {5}},           {16, {16}}, {17, {}},
               {253, {}}, {254, allButThree}, {255, all}, {300, {}}};
  for (const auto& c : cases) EXPECT_EQ(WalkDataSets(config, c.dsn), c.expected) << c.dsn;

  // A current-data-set request follows a switch made after the iterator was built.
  auto it = config.GetDataSets(0);
  // The iterator was built for DSN 0 while set 3 was current, yet it now returns m_dataSets[6]. So
  // DSN n lives at index n − 1, and the current set is read when the iterator is asked, not when
  // it is built.
  config.m_currentDataSet = 7;
  EXPECT_EQ(it.GetDataSet(), &config.m_dataSets[6]);
}

// Data set 3 holds only PSNs 5, 7 and 9, and data set 1 gains a second programme with PSN 2. PSN 0
// selects the first programme of each chosen set, 255 selects all of them and 254 all but the
// first. Any other value must match a PSN exactly, so 8 and 300 find nothing. Data set 2, with one
// programme, yields nothing for 254.
TEST(Model, ProgrammeAddressingWithGaps) {
  CRDSEncoderConfig config(nullptr, nullptr);
  config.m_currentDataSet = 3;
  CRDSDataSet& ds3 = config.m_dataSets[2];
  ds3.m_programmes.clear();
  for (uint8_t psn : {5, 7, 9}) ds3.m_programmes.push_back(std::make_unique<CRDSProgramme>(psn));
  config.m_dataSets[0].m_programmes.push_back(std::make_unique<CRDSProgramme>(2));

  std::vector<int> others;
  for (int d = 4; d <= 16; ++d) others.push_back(d);
  // The first programme of every data set: PSN 1 everywhere except set 3, whose first entry is PSN
  // 5.
  std::vector<Address> allFirsts = {{1, 1}, {2, 1}, {3, 5}};
  for (auto a : FirstOfEach(others)) allFirsts.push_back(a);
  // Every programme of every set except the current set 3. Set 1 contributes both of its
  // programmes.
  std::vector<Address> allButCurrentAll = {{1, 1}, {1, 2}, {2, 1}};
  for (auto a : FirstOfEach(others)) allButCurrentAll.push_back(a);

  struct Case {
    uint32_t dsn, psn;
    std::vector<Address> expected;
  } cases[] = {
      {0, 0, {{3, 5}}},
      {0, 7, {{3, 7}}},
      {0, 8, {}},
      {0, 255, {{3, 5}, {3, 7}, {3, 9}}},
      {0, 254, {{3, 7}, {3, 9}}},
      {1, 255, {{1, 1}, {1, 2}}},
      {1, 254, {{1, 2}}},
      {2, 254, {}},
      {255, 0, allFirsts},
      {255, 7, {{3, 7}}},
      {254, 255, allButCurrentAll},
      {17, 0, {}},
      {0, 300, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WalkProgrammes(config, c.dsn, c.psn), c.expected) << c.dsn << "/" << c.psn;

  // A first programme with an unusable PSN is passed over, not returned.
  config.m_dataSets[1].m_programmes[0]->m_psn = 0;
  // Set 2's only programme now has PSN 0, so a request for its first programme visits nothing.
  EXPECT_EQ(WalkProgrammes(config, 2, 0), std::vector<Address>{});
  // The iterator reports null from GetProgramme right after construction, before any Next call.
  EXPECT_EQ(config.GetProgrammes(2, 0).GetProgramme(), nullptr);
}

// The cases pin the padding modes of GetPaddedText. Mode 10 appends a carriage return and then
// spaces up to a multiple of four: "HELLO" (5 characters) becomes 5 + 1 + 2 = 8, and 60 characters
// become 60 + 1 + 3 = 64. Mode 11 pads with spaces and mode 12 with NULs to the next multiple of
// four. Modes 1 and 0 pad to 64 with NULs and with spaces. A text of exactly 64 characters gets
// nothing added in modes 10, 11 and 12.
TEST(Model, PaddedText) {
  CRDS_RTMessage hello;
  hello.SetText("HELLO");
  std::string full(64, 'x');
  CRDS_RTMessage sixtyFour;
  sixtyFour.SetText(full.c_str());
  CRDS_RTMessage sixty;
  // A length argument cuts the text: "ABCDEFGHIJ" with length 8 keeps "ABCDEFGH". That is why mode
  // 11 adds nothing, while mode 10 adds "\r" and three spaces to reach 12.
  sixty.SetText(full.c_str(), 60);
  CRDS_RTMessage eight;
  eight.SetText("ABCDEFGHIJ", 8);
  struct Case {
    const CRDS_RTMessage* message;
    uint32_t mode;
    std::string expected;
  } cases[] = {
      {&hello, 10, std::string("HELLO\r  ")},
      {&hello, 11, "HELLO   "},
      {&hello, 12, std::string("HELLO\0\0\0", 8)},
      {&hello, 1, std::string("HELLO") + std::string(59, '\0')},
      {&hello, 0, "HELLO" + std::string(59, ' ')},
      {&sixtyFour, 10, full},
      {&sixtyFour, 11, full},
      {&sixtyFour, 12, full},
      {&sixty, 10, std::string(60, 'x') + "\r   "},
      {&eight, 11, "ABCDEFGH"},
      {&eight, 10, "ABCDEFGH\r   "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.message->GetPaddedText(c.mode), c.expected)
        << c.message->GetText() << " " << c.mode;
  CRDS_RTMessage longer;
  longer.SetText((full + "yz").c_str());
  // A 66-character text is cut to 64 characters.
  EXPECT_EQ(longer.GetLength(), 64);
}

// A code beyond twelve bits would not be the code the file names: the default stays.
TEST(Model, SlowLabellingCodesKeepTwelveBits) {
  // 4660 and 65535 are both above 4095, the largest twelve-bit value, so variants 2 and 0 keep
  // their default of 0. The second case has no Variant attribute and writes variant 0. 4095 still
  // fits and is stored in variant 3. In the last case the test expects variant 1 to hold 5.
  struct Case {
    const char* slc;
    int variant;
    uint16_t code;
  } cases[] = {{"<slc Variant=\"2\" Code=\"4660\"/>", 2, 0},
               {"<slc Code=\"65535\"/>", 0, 0},
               {"<slc Variant=\"3\" Code=\"4095\"/>", 3, 0xFFF},
               {"<slc/><slc Variant=\"9\" Code=\"5\"/>", 1, 5}};
  for (const auto& c : cases) {
    CRDSDataSet ds(1);
    tinyxml2::XMLDocument doc;
    // Each snippet is wrapped in dataset/slowlabelingcodes and loaded into a fresh data set, so
    // only these entries differ from the defaults.
    doc.Parse(
        (std::string("<dataset><slowlabelingcodes>") + c.slc + "</slowlabelingcodes></dataset>")
            .c_str());
    ds.LoadXml(doc.FirstChildElement());
    EXPECT_EQ(ds.m_slowLabelingCodes[c.variant], c.code) << c.slc;
  }
}

// The cases fix the scale of the level conversion. Ten times the level together with a reference
// 20 dB higher gives the same deviation. Halving TXLevel_kHz from 75 to 37.5 doubles the deviation
// from 75 to 150. Both directions must be exact inverses to within 1e-9.
TEST(Model, LevelConversion) {
  const double nan = std::nan("");
  struct Case {
    double ref, level, x, deviation;
  } cases[] = {
      {0, 75, 2.192, 75},
      {20, 75, 21.92, 75},
      {0, 37.5, 2.192, 150},
  };
  for (const auto& c : cases) {
    CRDSEncoderConfig config(nullptr, nullptr);
    config.m_tx1RefdBu = c.ref;
    config.m_txLevelkHz = c.level;
    EXPECT_NEAR(config.LevelToDeviation(c.x), c.deviation, 1e-9);
    EXPECT_NEAR(config.DeviationToLevel(c.deviation), c.x, 1e-9);
  }
  // A NaN reference, a NaN level, or a level of zero makes both conversions return NaN, not a
  // number or an infinity.
  std::pair<double, double> unset[] = {{nan, 75}, {0, nan}, {nan, nan}, {0, 0}};
  for (auto [ref, level] : unset) {
    CRDSEncoderConfig config(nullptr, nullptr);
    config.m_tx1RefdBu = ref;
    config.m_txLevelkHz = level;
    EXPECT_TRUE(std::isnan(config.LevelToDeviation(1)));
    EXPECT_TRUE(std::isnan(config.DeviationToLevel(1)));
  }
}

namespace {

// Reset leaves PS and PTYN as blanks, which count as content (see the fresh programme below).
// Zeroing their first byte empties them.
void EmptyProgramme(CRDSProgramme& p) {
  p.Reset();
  p.m_ps[0] = 0;
  p.m_ptyn[0] = 0;
}

// A fresh data set counts as having content through its group sequence and its code-4
// alternatives, as well as its programme. All of these are cleared here.
void EmptyDataSet(CRDSDataSet& ds) {
  ds.Reset();
  EmptyProgramme(*ds.m_programmes[0]);
  ds.m_groupSequence.clear();
  ds.m_alternatives[4].clear();
}

}  // namespace

// Each lambda moves one field of an emptied programme away from its empty value. Every one of them
// must make HasContent true. n numbers the lambdas so a failure names the change that went
// unnoticed.
TEST(Model, ProgrammeHasContent) {
  CRDSProgramme fresh(1);
  EXPECT_TRUE(fresh.HasContent());  // PS and PTYN of blanks
  CRDSProgramme empty(1);
  EmptyProgramme(empty);
  EXPECT_FALSE(empty.HasContent());
  std::function<void(CRDSProgramme&)> changes[] = {
      [](CRDSProgramme& p) { p.m_psn = 2; },
      [](CRDSProgramme& p) { p.m_pi = 1; },
      [](CRDSProgramme& p) { p.m_enable = true; },
      [](CRDSProgramme& p) { p.SetDI(1); },
      [](CRDSProgramme& p) { p.m_pty = 1; },
      [](CRDSProgramme& p) { p.m_radiotext.push_back(std::make_unique<CRDS_RTMessage>()); },
      [](CRDSProgramme& p) { p.m_af[0] = 0xE2; },
      [](CRDSProgramme& p) { p.m_eonAf[0] = 4; },
      [](CRDSProgramme& p) { p.m_pin = 1; },
      [](CRDSProgramme& p) { p.m_linkageInfo = 1; },
      [](CRDSProgramme& p) { p.m_eonFlags = 1; },
      [](CRDSProgramme& p) { p.m_eonExtendedByte = 1; },
      [](CRDSProgramme& p) { p.m_staticLabels[7][0] = 'x'; },
      [](CRDSProgramme& p) { p.m_dynamicLabels[3][0] = 'x'; },
      [](CRDSProgramme& p) { p.m_timeAltPS = 2.5f; },
      [](CRDSProgramme& p) { p.m_charScrollCount = 2; },
      [](CRDSProgramme& p) { p.m_wordCanCharScroll = false; },
      [](CRDSProgramme& p) { p.m_concateMode = true; },
      [](CRDSProgramme& p) { p.m_rtStrategy = 10; },
      [](CRDSProgramme& p) { p.m_dynPS[0][0] = 'x'; },
      [](CRDSProgramme& p) { p.m_dynPSOn = true; },
  };
  int n = 0;
  for (const auto& change : changes) {
    CRDSProgramme p(1);
    EmptyProgramme(p);
    change(p);
    EXPECT_TRUE(p.HasContent()) << "change " << n++;
  }
  // TA is a bit of the flags byte, so it counts too.
  CRDSProgramme ta(1);
  EmptyProgramme(ta);
  ta.SetFlag(CRDSProgramme::kFlagTA, true);
  EXPECT_TRUE(ta.HasContent());
}

// The same scheme applies at data-set level: each lambda changes one part of an emptied data set,
// and each must count as content.
TEST(Model, DataSetHasContent) {
  CRDSDataSet fresh(1);
  EXPECT_TRUE(fresh.HasContent());  // group sequence 0A, 2A
  CRDSDataSet empty(1);
  EmptyDataSet(empty);
  EXPECT_FALSE(empty.HasContent());
  std::function<void(CRDSDataSet&)> changes[] = {
      [](CRDSDataSet& d) { d.m_programmes[0]->m_psn = 2; },
      [](CRDSDataSet& d) {
        // A second programme counts as content even though it is emptied and given the same PSN as
        // the first.
        d.m_programmes.push_back(std::make_unique<CRDSProgramme>(2));
        EmptyProgramme(*d.m_programmes[1]);
        d.m_programmes[1]->m_psn = 1;
      },
      [](CRDSDataSet& d) { d.m_groupSequence.push_back(0); },
      [](CRDSDataSet& d) { d.m_alternatives[31].push_back({0}); },
      [](CRDSDataSet& d) { d.m_variantSequences[2].push_back(0); },
      [](CRDSDataSet& d) { d.m_slowLabelingCodes[7] = 1; },
      [](CRDSDataSet& d) { d.m_tngd = 1; },
      [](CRDSDataSet& d) { d.m_programmes[0]->m_pin = 1; },
      [](CRDSDataSet& d) { d.m_oda3aSequence.push_back(22); },
  };
  int n = 0;
  for (const auto& change : changes) {
    CRDSDataSet d(1);
    EmptyDataSet(d);
    change(d);
    EXPECT_TRUE(d.HasContent()) << "change " << n++;
  }
}

// An emptied set must stay empty through save and load. Loading XML that holds no group sequence
// and no code-4 alternatives must not bring back the defaults a fresh data set has.
TEST(Model, EmptiedDataSetIsWrittenAndReadBackEmpty) {
  CRDSDataSet emptied(1);
  EmptyDataSet(emptied);
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* e = doc.NewElement("dataset");
  doc.InsertEndChild(e);
  ASSERT_TRUE(emptied.SaveXml(e));
  CRDSDataSet back(1);
  back.LoadXml(e);
  EXPECT_FALSE(back.HasContent());
  EXPECT_TRUE(back.m_groupSequence.empty());
  EXPECT_TRUE(back.m_alternatives[4].empty());
}

// Every notification sets the modified flag. TakeModified returns the flag and clears it, so a
// second call returns false. The ports flag is kept apart: SetPortsModified leaves TakeModified
// false, and only TakePortsModified reports and clears it.
TEST(Model, ModifiedFlags) {
  CRDSEncoderConfig config(nullptr, nullptr);
  EXPECT_FALSE(config.TakeModified());
  std::function<void()> notifications[] = {
      [&] { config.OnGlobalChanged(); },   [&] { config.OnCurrentProgrammeChanged(); },
      [&] { config.OnDataSetChanged(1); }, [&] { config.OnProgrammeChanged(1, 1); },
      [&] { config.OnAllChanged(); },
  };
  for (const auto& notify : notifications) {
    notify();
    EXPECT_TRUE(config.TakeModified());
    EXPECT_FALSE(config.TakeModified());
  }
  EXPECT_FALSE(config.TakePortsModified());
  config.SetPortsModified();
  EXPECT_FALSE(config.TakeModified());
  EXPECT_TRUE(config.TakePortsModified());
  EXPECT_FALSE(config.TakePortsModified());
}

// CXmlChildCursor walks the existing children with one name in document order. Next reuses the
// next match and keeps its attributes, and Finish deletes the matches that were not visited. In
// the first block the third "a" is removed. In the second block two "a" elements are reused and
// two more are added next to them, before "c". A cursor on "b" with no Next call removes every
// "b". A cursor on "d" appends a new element even without Finish.
TEST(XmlUpdate, CursorReusesAppendsAndRemoves) {
  tinyxml2::XMLDocument doc;
  doc.Parse("<p><a n=\"1\"/><b/><a n=\"2\"/><a n=\"3\"/><c/></p>");
  tinyxml2::XMLElement* p = doc.FirstChildElement();
  {
    CXmlChildCursor cursor(p, "a");
    cursor.Next()->SetAttribute("m", 1);
    cursor.Next()->SetAttribute("m", 2);
    cursor.Finish();
  }
  // The second argument selects compact output, so the string comparison has no whitespace to
  // allow for.
  tinyxml2::XMLPrinter printer(nullptr, true);
  doc.Print(&printer);
  EXPECT_STREQ(printer.CStr(), "<p><a n=\"1\" m=\"1\"/><b/><a n=\"2\" m=\"2\"/><c/></p>");
  {
    CXmlChildCursor cursor(p, "a");
    for (int i = 0; i < 4; ++i) cursor.Next();
    cursor.Finish();
    CXmlChildCursor none(p, "b");
    none.Finish();
    CXmlChildCursor fresh(p, "d");
    fresh.Next();
  }
  tinyxml2::XMLPrinter printer2(nullptr, true);
  doc.Print(&printer2);
  EXPECT_STREQ(printer2.CStr(), "<p><a n=\"1\" m=\"1\"/><a n=\"2\" m=\"2\"/><a/><a/><c/><d/></p>");
}

// XmlFormatDouble writes short texts that parse back to the same double, using exponent forms such
// as "3e-05" and "1e+21" for small and large values. XmlParseDouble accepts leading spaces, a
// leading plus and trailing junk. A text with no number gives 0. The runtime spellings "1.#INF"
// and "-nan(ind)" read as infinity and NaN.
TEST(XmlUpdate, Numbers) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.1, "0.1"},     {90, "90"},      {-2.5, "-2.5"},
               {3e-05, "3e-05"}, {1e21, "1e+21"}, {0, "0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(XmlFormatDouble(c.value), c.text);
    EXPECT_EQ(XmlParseDouble(c.text), c.value);
  }
  EXPECT_EQ(XmlParseDouble(" 12.5abc"), 12.5);
  EXPECT_EQ(XmlParseDouble("abc"), 0.0);
  EXPECT_EQ(XmlParseDouble("+4"), 4.0);
  EXPECT_TRUE(std::isinf(XmlParseDouble("1.#INF")));
  EXPECT_TRUE(std::isnan(XmlParseDouble("-nan(ind)")));
}
