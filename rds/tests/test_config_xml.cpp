// The "rdsencoder" XML form: the rich fixture round trip, partial files, cleared data and the
// readers' handling of odd values.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "model_dump_util.h"
#include "rds/RDSEncoderConfig.h"
#include "zklib/XmlUpdate.h"
#include "zklib/platform/Platform.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLPrinter;

namespace {

const std::string kFixture = std::string(ZORVIK_TEST_DATA_DIR) + "/rds_config.xml";

std::string Print(const XMLDocument& doc) {
  XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

XMLElement* Encoder(XMLDocument& doc) {
  XMLElement* root = doc.FirstChildElement("config");
  return root ? root->FirstChildElement("rdsencoder") : doc.FirstChildElement("rdsencoder");
}

// Loads a document text into a fresh document and the given configuration.
void LoadInto(CRDSEncoderConfig& config, XMLDocument& doc, const std::string& text) {
  ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
  ASSERT_TRUE(config.LoadXml(Encoder(doc)));
}

std::string Wrap(const std::string& body) { return "<rdsencoder>" + body + "</rdsencoder>"; }

}  // namespace

TEST(ConfigXml, FixtureRoundTripKeepsModelAndBytes) {
  CRDSEncoderConfig first(nullptr, nullptr);
  XMLDocument doc;
  LoadInto(first, doc, LoadText(kFixture));

  // A sample of every part of the fixture arrived in the model.
  CRDSDataSet& ds1 = first.m_dataSets[0];
  ASSERT_EQ(ds1.m_programmes.size(), 3u);
  const CRDSProgramme& p = *ds1.m_programmes[0];
  EXPECT_EQ(first.m_currentDataSet, 2u);
  EXPECT_EQ(first.m_siteAddresses, (std::vector<uint16_t>{1023, 12}));
  EXPECT_EQ(first.m_encoderAddresses, (std::vector<uint8_t>{63, 5}));
  EXPECT_EQ(p.m_pi, 0xD3C2);
  EXPECT_STREQ(p.m_ps, "ZORVIK  ");
  EXPECT_EQ(p.m_flags, 0x09 | CRDSProgramme::kFlagTP | CRDSProgramme::kFlagMS);
  EXPECT_EQ(p.m_rtStrategy, 10u);
  ASSERT_EQ(p.m_radiotext.size(), 2u);
  EXPECT_STREQ(p.m_radiotext[0]->GetText(), "Hello <world> & friends");
  EXPECT_EQ(p.m_radiotext[0]->m_flags, 0x13);
  EXPECT_STREQ(p.m_radiotext[1]->GetText(), "Plain radiotext");
  EXPECT_EQ(p.GetAFCount(), 3);
  EXPECT_EQ(p.m_eonFlags, 0xFF);
  EXPECT_EQ(p.GetEonAFCount(), 6);
  EXPECT_FLOAT_EQ(p.m_timeMainPS, 2.5f);
  EXPECT_STREQ(p.m_staticLabels[7], "Static eight");
  EXPECT_STREQ(p.m_dynamicLabels[0], "Dyn cfg one");
  EXPECT_STREQ(p.m_dynPS[1], "Next up");
  EXPECT_TRUE(p.m_dynPSOn && p.m_dynPSUpdate);
  EXPECT_EQ(p.m_dynPSActiveTime, 30u);
  EXPECT_EQ(ds1.m_programmes[2]->m_pi, 0xABCD);
  EXPECT_EQ(ds1.m_slowLabelingCodes[0], 0x234);
  EXPECT_EQ(ds1.m_alternatives[4].size(), 2u);
  EXPECT_EQ(ds1.m_variantSequences[28], (std::vector<uint8_t>{0, 1, 2, 3, 13}));
  EXPECT_EQ(first.m_dataSets[1].m_programmes[0]->m_psn, 4);
  EXPECT_EQ(first.m_selectedRefInput, 2u);
  EXPECT_DOUBLE_EQ(first.m_refInputs[4].m_level, 3e-05);
  EXPECT_EQ(first.m_rtcLocalTimeOffset, -4);
  EXPECT_EQ(first.m_burst[29].m_onCount, 10);
  EXPECT_EQ(first.m_burst[31].m_offCount, 14);
  EXPECT_EQ(first.m_specialMsgs.m_tdcACyclic[0]->m_data,
            (std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0x3D}));
  EXPECT_EQ(first.m_specialMsgs.m_tmcCyclic[0]->m_values,
            (std::vector<uint64_t>{12, 34, 68719476735ull}));
  ASSERT_NE(first.GetGroupRecord(22), nullptr);
  EXPECT_EQ(first.GetGroupRecord(22)->m_aid, 52550);
  EXPECT_EQ(first.m_groupRecords[7].m_slots, 2);
  EXPECT_EQ(first.m_relativePriority, (std::vector<uint8_t>{22, 18}));

  ASSERT_TRUE(first.SaveXml(Encoder(doc)));
  const std::string saved = Print(doc);
  // What this model does not know stays in the document.
  EXPECT_NE(saved.find("<port Kind=\"TCP\""), std::string::npos);
  EXPECT_NE(saved.find("CoravelPort=\"3003\""), std::string::npos);

  CRDSEncoderConfig second(nullptr, nullptr);
  XMLDocument doc2;
  LoadInto(second, doc2, saved);
  EXPECT_EQ(DumpModel(second), DumpModel(first));
  ASSERT_TRUE(second.SaveXml(Encoder(doc2)));
  EXPECT_EQ(Print(doc2), saved);
}

TEST(ConfigXml, PartialFileChangesOnlyItsFields) {
  CRDSEncoderConfig changed(nullptr, nullptr), expected(nullptr, nullptr);
  XMLDocument d1, d2, d3;
  LoadInto(changed, d1, LoadText(kFixture));
  LoadInto(expected, d2, LoadText(kFixture));
  LoadInto(changed, d3,
           Wrap("<realtimeclock RTCOn=\"false\"/><refinputs TXLevel_kHz=\"75\"/>"
                "<adresses><site Address=\"7\"/></adresses>"));
  expected.m_rtcOn = false;
  expected.m_txLevelkHz = 75;
  expected.m_siteAddresses = {7};
  expected.m_encoderAddresses.clear();
  EXPECT_EQ(DumpModel(changed), DumpModel(expected));
}

TEST(ConfigXml, DatasetsWithoutChildrenResetsAll) {
  CRDSEncoderConfig config(nullptr, nullptr), fresh(nullptr, nullptr);
  XMLDocument d1, d2;
  LoadInto(config, d1, LoadText(kFixture));
  LoadInto(config, d2, Wrap("<datasets/>"));
  for (uint32_t i = 0; i < kDataSetCount; ++i) {
    ASSERT_EQ(config.m_dataSets[i].m_programmes.size(), 1u);
    EXPECT_EQ(config.m_dataSets[i].m_groupSequence, (CRDSDataSet::GroupList{0, 4}));
  }
}

TEST(ConfigXml, ClearedDataStaysClearedAfterSaveAndLoad) {
  CRDSEncoderConfig config(nullptr, nullptr);
  XMLDocument doc;
  LoadInto(config, doc, LoadText(kFixture));
  CRDSDataSet& ds = config.m_dataSets[0];
  CRDSProgramme& p = *ds.m_programmes[0];
  config.m_specialMsgs.m_tmcCyclic.clear();
  config.m_specialMsgs.m_ewsCyclic.clear();
  config.m_specialMsgs.m_tdcACyclic.pop_back();
  ASSERT_TRUE(config.DeleteApplication(19415));
  config.m_applications.begin()->second->m_freeFormat.pop_back();
  config.m_relativePriority.clear();
  p.ClearRadiotext();
  p.m_af[0] = 0;
  p.m_eonAf[0] = 0;
  ds.m_alternatives[4].clear();
  ds.m_variantSequences[2].clear();
  ds.m_programmes.pop_back();
  config.m_siteAddresses.pop_back();
  config.m_encoderAddresses.clear();
  ASSERT_TRUE(config.SaveXml(Encoder(doc)));

  CRDSEncoderConfig reloaded(nullptr, nullptr);
  XMLDocument doc2;
  LoadInto(reloaded, doc2, Print(doc));
  EXPECT_EQ(DumpModel(reloaded), DumpModel(config));
  EXPECT_TRUE(reloaded.m_specialMsgs.m_tmcCyclic.empty());
  EXPECT_TRUE(reloaded.m_dataSets[0].m_alternatives[4].empty());
  EXPECT_EQ(reloaded.FindApplication(19415), nullptr);
  EXPECT_EQ(reloaded.GetGroupRecord(18), nullptr);
}

TEST(ConfigXml, BurstRecordsOfTrafficGroupsAreStoredAfterTheOthers) {
  CRDSEncoderConfig config(nullptr, nullptr);
  config.m_burst[29] = {1, 2, 3, 0, 0};
  config.m_burst[31] = {4, 5, 6, 0, 0};
  XMLDocument doc;
  XMLElement* e = doc.NewElement("rdsencoder");
  doc.InsertEndChild(e);
  ASSERT_TRUE(config.SaveXml(e));
  std::vector<std::string> groups;
  for (XMLElement* b = e->FirstChildElement("burstmodes")->FirstChildElement("burst"); b;
       b = b->NextSiblingElement("burst"))
    groups.push_back(b->Attribute("Group"));
  ASSERT_EQ(groups.size(), 23u);
  EXPECT_EQ(groups[0], "3B");
  EXPECT_EQ(groups[20], "13B");
  EXPECT_EQ(groups[21], "14B");
  EXPECT_EQ(groups[22], "15B");

  // Without "Group" the position decides: 21 ODA codes, then 14B and 15B; more are ignored.
  std::string body = "<burstmodes>";
  for (int i = 0; i < 24; ++i) body += "<burst Spacing_min=\"" + std::to_string(i + 1) + "\"/>";
  body += "</burstmodes>";
  CRDSEncoderConfig positional(nullptr, nullptr);
  XMLDocument doc2;
  LoadInto(positional, doc2, Wrap(body));
  EXPECT_EQ(positional.m_burst[7].m_spacingMin, 1);
  EXPECT_EQ(positional.m_burst[27].m_spacingMin, 21);
  EXPECT_EQ(positional.m_burst[29].m_spacingMin, 22);
  EXPECT_EQ(positional.m_burst[31].m_spacingMin, 23);
  EXPECT_EQ(positional.m_burst[0].m_spacingMin, 5);
  EXPECT_EQ(positional.m_burst[28].m_spacingMin, 5);
}

// A value out of its field's range keeps the default: taken in any other way it would change
// silently, or come back different from the next save and load.
TEST(ConfigXml, ValuesAreBroughtIntoRangeAtLoad) {
  CRDSEncoderConfig config(nullptr, nullptr);
  XMLDocument doc;
  LoadInto(
      config, doc,
      Wrap("<datasets CurrentDataSet=\"17\"><dataset DSN=\"1\"><programmes>"
           "<programme PTY=\"40\" PSN=\"0\"/><programme PSN=\"300\"/><programme PSN=\"9\"/>"
           "</programmes><groupsequence><group Group=\"16A\"/><group Group=\"XY\"/>"
           "<group/><group Group=\"15B\"/></groupsequence></dataset></datasets>"
           "<refinputs SelectRefInput=\"9\" TXLevel_kHz=\"0\" TX1Ref_dBu=\"0\"/>"
           "<burstmodes><burst Group=\"3B\" Spacing_min=\"300\" On_count=\"-4\"/></burstmodes>"
           "<opendataapplications><groups><group Group=\"3B\" Slots=\"0\"/></groups>"
           "<applications><app AID=\"70000\" GroupType=\"4A\"/><app AID=\"5\" GroupType=\"10A\"/>"
           "</applications></opendataapplications>"));
  const CRDSDataSet& ds = config.m_dataSets[0];
  EXPECT_EQ(config.m_currentDataSet, 1u);
  EXPECT_EQ(ds.m_programmes[0]->m_pty, 0);
  EXPECT_EQ(ds.m_programmes[0]->m_psn, 1);
  EXPECT_EQ(ds.m_programmes[1]->m_psn, 2);
  EXPECT_EQ(ds.m_programmes[2]->m_psn, 9);
  EXPECT_EQ(ds.m_groupSequence, (CRDSDataSet::GroupList{0, 31}));
  EXPECT_EQ(config.m_selectedRefInput, 0u);
  EXPECT_TRUE(std::isnan(config.LevelToDeviation(1.0)));
  EXPECT_TRUE(std::isnan(config.DeviationToLevel(1.0)));
  EXPECT_EQ(config.m_burst[7].m_spacingMin, 5);
  EXPECT_EQ(config.m_burst[7].m_onCount, 4);
  EXPECT_EQ(config.m_groupRecords[7].m_slots, 1);
  EXPECT_EQ(config.FindApplication(70000 & 0xFFFF), nullptr);
  EXPECT_EQ(config.GetGroupRecord(8), nullptr);
  EXPECT_EQ(config.GetGroupRecord(20), nullptr);
}

TEST(ConfigXml, PIText) {
  struct Case {
    const char* text;
    uint16_t pi;
  } cases[] = {{"12AB", 0x12AB}, {"12A", 0}, {"012AB", 0}, {"12ab", 0x12AB}, {"12G4", 0}, {"", 0}};
  for (const auto& c : cases) {
    CRDSProgramme p(1);
    XMLDocument doc;
    doc.Parse((std::string("<programme PI=\"") + c.text + "\"/>").c_str());
    p.LoadXml(doc.FirstChildElement());
    EXPECT_EQ(p.m_pi, c.pi) << c.text;
  }
  CRDSProgramme p(1);
  p.m_pi = 0x00AB;
  XMLDocument doc;
  XMLElement* e = doc.NewElement("programme");
  doc.InsertEndChild(e);
  p.SaveXml(e);
  EXPECT_STREQ(e->Attribute("PI"), "00AB");
}

TEST(ConfigXml, AFListsAreReadOnlyFromCData) {
  std::string longHex;
  for (int i = 0; i < 1100; ++i) longHex += "E1";
  struct Case {
    std::string content;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"<![CDATA[E2CDD4]]>", {0xE2, 0xCD, 0xD4}},
      {"E2CDD4", {}},
      {"<![CDATA[E2ZZD4]]>", {0xE2}},
      {"ignored<![CDATA[E3]]>", {0xE3}},
      {"<![CDATA[]]>", {}},
      {"<![CDATA[" + longHex + "]]>", std::vector<uint8_t>(1024, 0xE1)},
  };
  for (const auto& c : cases) {
    CRDSProgramme p(1);
    XMLDocument doc;
    ASSERT_EQ(doc.Parse(("<programme><af>" + c.content + "</af><eon><eon_af>" + c.content +
                         "</eon_af></eon></programme>")
                            .c_str()),
              tinyxml2::XML_SUCCESS);
    p.LoadXml(doc.FirstChildElement());
    EXPECT_EQ(std::vector<uint8_t>(p.m_af, p.m_af + p.GetAFCount()), c.bytes) << c.content;
    // The EON list has room for 1536 bytes.
    if (c.bytes.size() == 1024)
      EXPECT_EQ(p.GetEonAFCount(), 1100);
    else
      EXPECT_EQ(std::vector<uint8_t>(p.m_eonAf, p.m_eonAf + p.GetEonAFCount()), c.bytes);
  }
  CRDSProgramme p(1);
  const uint8_t af[] = {0xE2, 0xCD, 0xD4};
  std::memcpy(p.m_af, af, 3);
  XMLDocument doc;
  XMLElement* e = doc.NewElement("programme");
  doc.InsertEndChild(e);
  p.SaveXml(e);
  XMLPrinter printer;
  e->FirstChildElement("af")->Accept(&printer);
  EXPECT_STREQ(printer.CStr(), "<af><![CDATA[E2CDD4]]></af>\n");
}

TEST(ConfigXml, RadiotextAndLabelsSurviveAnyText) {
  CRDSProgramme p(1);
  XMLDocument doc;
  std::string messages;
  for (int i = 0; i < 20; ++i)
    messages += "<message Repeat=\"17\" ToggleAB=\"3\">m" + std::to_string(i) + "</message>";
  doc.Parse(("<programme><radiotext>" + messages + "</radiotext></programme>").c_str());
  p.LoadXml(doc.FirstChildElement());
  ASSERT_EQ(p.m_radiotext.size(), 16u);
  // Out of range (0..15, 0..1): the defaults stay.
  EXPECT_EQ(p.m_radiotext[0]->m_flags, CRDS_RTMessage().m_flags);

  // A text holding the CDATA end marker must not lose its tail.
  p.m_radiotext[0]->SetText("a]]>b ]]]]> end");
  CRDSProgramme::CopyText(p.m_staticLabels[0], 32, "x]]>y");
  XMLDocument out;
  XMLElement* e = out.NewElement("programme");
  out.InsertEndChild(e);
  p.SaveXml(e);
  XMLPrinter printer;
  out.Print(&printer);
  XMLDocument back;
  ASSERT_EQ(back.Parse(printer.CStr()), tinyxml2::XML_SUCCESS);
  CRDSProgramme q(1);
  q.LoadXml(back.FirstChildElement());
  EXPECT_STREQ(q.m_radiotext[0]->GetText(), "a]]>b ]]]]> end");
  EXPECT_STREQ(q.m_staticLabels[0], "x]]>y");
  EXPECT_FALSE(q.GetTA());
}

// The forms a station text takes in the file: a text that XML carries as it is stays as it is;
// a text with other bytes shows '?' in their places and keeps its bytes in hexadecimal beside
// it. Files of before (radiotexts with a "Hex" form of their raw text, raw bytes in attributes)
// read as they did, and a text changed by hand after the save wins over a stale form.
TEST(ConfigXml, StationTextForms) {
  struct Case {
    const char* what;
    std::string programme;  // attributes and children of "programme"
    std::string ps, ptyn, radiotext, psWide, concate, label;
  };
  const std::vector<Case> cases = {
      {"plain",
       "PS=\"NEWS 24 \" PTYN=\"Rock\"><radiotext><message><![CDATA[Hello]]></message>"
       "</radiotext><rotating PSWide=\"Wide\" ConcateLabelsString=\" - \"><static_labels>"
       "<static>Label</static></static_labels></rotating>",
       "NEWS 24 ", "Rock", "Hello", "Wide", " - ", "Label"},
      {"hexadecimal forms",
       "PS=\"A?B\" PSHex=\"410D42\" PTYN=\"??\" PTYNHex=\"C4FE\"><radiotext><message Hex=\"0D0A\">"
       "<![CDATA[?\n]]></message></radiotext><rotating PSWide=\"?x\" PSWideHex=\"0978\" "
       "ConcateLabelsString=\"?\" ConcateLabelsStringHex=\"1B\"><static_labels><static "
       "Hex=\"8009\"><![CDATA[?\t]]></static></static_labels></rotating>",
       "A\rB", "\xC4\xFE", "\r\n", "\tx", "\x1B", "\x80\t"},
      {"radiotext of before",
       "><radiotext><message Hex=\"410D42C4\">A\r\nB\xC4</message></radiotext>", "        ",
       "        ", "A\rB\xC4", "", "", ""},
      {"raw bytes of before", "PS=\"\xC4\x01Z\" PTYN=\"\x7F\x80\"><rotating PSWide=\"\xFE\"/>",
       "\xC4\x01Z", "\x7F\x80", "(none)", "\xFE", "", ""},
      {"edited by hand",
       "PS=\"EDITED\" PSHex=\"410D42\"><radiotext><message Hex=\"410D\">Hand"
       "</message></radiotext><rotating ConcateLabelsStringHex=\"410D\"/>",
       "EDITED", "        ", "Hand", "", "", ""},
      {"hexadecimal forms that do not read",
       "PS=\"A?\" PSHex=\"410\" PTYN=\"A?\" PTYNHex=\"41ZZ\" >"
       "<rotating PSWide=\"?\" PSWideHex=\"" +
           std::string(66, '0') + "\"/>",
       "A?", "A?", "(none)", "?", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second round reads what the first one wrote.
    std::string written;
    for (int round = 0; round < 2; ++round) {
      XMLDocument doc;
      const std::string text =
          round == 0 ? "<programme PSN=\"1\" " + c.programme + "</programme>" : written;
      ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS) << text;
      CRDSProgramme p(1);
      ASSERT_TRUE(p.LoadXml(doc.RootElement()));
      EXPECT_EQ(std::string(p.m_ps), c.ps) << round;
      EXPECT_EQ(std::string(p.m_ptyn), c.ptyn) << round;
      EXPECT_EQ(
          p.m_radiotext.empty() ? std::string("(none)") : std::string(p.m_radiotext[0]->GetText()),
          c.radiotext.empty() ? std::string("(none)") : c.radiotext)
          << round;
      EXPECT_EQ(std::string(p.m_psWide), c.psWide) << round;
      EXPECT_EQ(std::string(p.m_concateLabels), c.concate) << round;
      EXPECT_EQ(std::string(p.m_staticLabels[0]), c.label) << round;
      ASSERT_TRUE(p.SaveXml(doc.RootElement()));
      written = Print(doc);
    }
  }

  // Written: the form of each text, and a form that no longer applies removed.
  CRDSProgramme p(1);
  CRDSProgramme::CopyText(p.m_ps, 8, "A\rB");
  CRDSProgramme::CopyText(p.m_staticLabels[0], 32, "line\none\ttab");
  CRDSProgramme::CopyText(p.m_staticLabels[1], 32, "\xC4rger");
  XMLDocument doc;
  XMLElement* e = doc.NewElement("programme");
  doc.InsertEndChild(e);
  ASSERT_TRUE(p.SaveXml(e));
  EXPECT_STREQ(e->Attribute("PS"), "A?B");
  EXPECT_STREQ(e->Attribute("PSHex"), "410D42");
  EXPECT_STREQ(e->Attribute("PTYN"), "        ");
  EXPECT_EQ(e->Attribute("PTYNHex"), nullptr);
  const XMLElement* label = e->FirstChildElement("rotating")
                                ->FirstChildElement("static_labels")
                                ->FirstChildElement("static");
  EXPECT_EQ(XmlAllText(label), "line\none\ttab");
  EXPECT_EQ(label->Attribute("Hex"), nullptr);
  label = label->NextSiblingElement("static");
  EXPECT_EQ(XmlAllText(label), "?rger");
  EXPECT_STREQ(label->Attribute("Hex"), "C472676572");
  CRDSProgramme::CopyText(p.m_ps, 8, "AB");
  ASSERT_TRUE(p.SaveXml(e));
  EXPECT_STREQ(e->Attribute("PS"), "AB");
  EXPECT_EQ(e->Attribute("PSHex"), nullptr);
}

TEST(ConfigXml, TransparentDataMessages) {
  CRDSEncoderConfig config(nullptr, nullptr);
  XMLDocument doc;
  const std::string text = Wrap(
      "<transparentdata><tdcmsgs_a Channel=\"33\"><![CDATA[0A1B]]></tdcmsgs_a>"
      "<tdcmsgs_a Channel=\"2\"><![CDATA[0A1]]></tdcmsgs_a><tdcmsgs_a>0A1B</tdcmsgs_a>"
      "<tmcmsgs Repeat=\"2\"><![CDATA[12:34]]></tmcmsgs><tmcmsgs/></transparentdata>");
  LoadInto(config, doc, text);
  LoadInto(config, doc, text);  // a second load does not add to the lists
  const auto& tdc = config.m_specialMsgs.m_tdcACyclic;
  ASSERT_EQ(tdc.size(), 3u);
  EXPECT_EQ(tdc[0]->GetChannel(), 1);
  EXPECT_EQ(tdc[0]->m_data, (std::vector<uint8_t>{0x0A, 0x1B}));
  EXPECT_TRUE(tdc[1]->m_data.empty());
  EXPECT_TRUE(tdc[2]->m_data.empty());
  const auto& tmc = config.m_specialMsgs.m_tmcCyclic;
  ASSERT_EQ(tmc.size(), 2u);
  EXPECT_EQ(tmc[0]->GetRepeat(), 2);
  EXPECT_EQ(tmc[0]->m_values, (std::vector<uint64_t>{12, 34}));
  EXPECT_TRUE(tmc[1]->m_values.empty());
  ASSERT_TRUE(config.SaveXml(Encoder(doc)));
  const std::string saved = Print(doc);
  EXPECT_NE(saved.find("<tmcmsgs Repeat=\"2\"><![CDATA[12:34]]></tmcmsgs>"), std::string::npos);

  // With "SaveTD" clear the element is neither read nor written.
  CRDSEncoderConfig off(nullptr, nullptr);
  XMLDocument doc2;
  LoadInto(off, doc2, "<rdsencoder SaveTD=\"no\">" + text.substr(12));
  EXPECT_TRUE(off.m_specialMsgs.m_tdcACyclic.empty());
  off.m_specialMsgs.m_ewsCyclic.push_back(std::make_unique<CRDS_EWSmsg>());
  off.SaveXml(Encoder(doc2));
  EXPECT_EQ(Print(doc2).find("ewsmsgs"), std::string::npos);
  EXPECT_NE(Print(doc2).find("tdcmsgs_a Channel=\"33\""), std::string::npos);
}

TEST(ConfigXml, OdaApplicationsAndGroups) {
  CRDSEncoderConfig config(nullptr, nullptr);
  XMLDocument doc;
  LoadInto(config, doc,
           Wrap("<opendataapplications><groups><group Group=\"14B\" Slots=\"3\"/><group/>"
                "<group Window=\"9\"/></groups><applications>"
                "<app AID=\"100\" GroupType=\"11A\"><shortmessage Message=\"1\"/><shortmessage "
                "Message=\"2\"/></app>"
                "<app AID=\"100\" GroupType=\"12A\"><shortmessage Message=\"3\"/></app>"
                "</applications><relativepriority><priority Group=\"3B\"/></relativepriority>"
                "</opendataapplications>"));
  // 14B carries no application: its record is neither loaded nor saved.
  EXPECT_EQ(config.m_groupRecords[29].m_slots, CRDSGroupRecord().m_slots);
  EXPECT_EQ(config.m_groupRecords[9].m_window, 9);
  ASSERT_EQ(config.m_applications.size(), 1u);
  CRDSODAApplication* app = config.FindApplication(100);
  EXPECT_EQ(app->m_shortMessages, (std::vector<uint16_t>{3}));
  // Moving the application cleared the record of its old group type.
  EXPECT_EQ(config.GetGroupRecord(22), nullptr);
  EXPECT_EQ(config.GetGroupRecord(24), app);
  EXPECT_FALSE(config.AssignApplicationGroup(app, kGroupType4A));
  EXPECT_EQ(config.GetGroupRecord(24), app);

  LoadInto(config, doc, Wrap("<opendataapplications><relativepriority/></opendataapplications>"));
  EXPECT_TRUE(config.m_relativePriority.empty());
  EXPECT_TRUE(config.DeleteApplication(100));
  EXPECT_EQ(config.GetGroupRecord(24), nullptr);
}

std::filesystem::path LocaleFolder() {
  return std::filesystem::temp_directory_path() /
         ("zorvik-locale-" + std::to_string(zkplat::CurrentProcessId()));
}

// Switches the process to a locale whose decimal point is a comma. When none is installed, one
// is compiled from the system's locale sources into a folder of the test's own.
const char* SetDecimalCommaLocale() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
    if (const char* set = std::setlocale(LC_ALL, name)) return set;
  }
  const std::filesystem::path dir = LocaleFolder();
  std::filesystem::create_directories(dir);
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return nullptr;
  setenv("LOCPATH", dir.c_str(), 1);
  return std::setlocale(LC_ALL, "de_DE.UTF-8");
}

TEST(ConfigXml, NumbersIgnoreTheProcessLocale) {
  const char* set = SetDecimalCommaLocale();
  if (!set) GTEST_SKIP() << "no locale with a decimal comma can be had";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  CRDSEncoderConfig config(nullptr, nullptr);
  XMLDocument doc;
  LoadInto(config, doc, Wrap("<refinputs><refinput Index=\"1\" Level=\"1.25\"/></refinputs>"));
  EXPECT_DOUBLE_EQ(config.m_refInputs[0].m_level, 1.25);
  config.SaveXml(Encoder(doc));
  std::setlocale(LC_ALL, "C");
  std::filesystem::remove_all(LocaleFolder());
  EXPECT_NE(Print(doc).find("Level=\"1.25\""), std::string::npos);
}

TEST(ConfigXml, NaNFromOtherPlatformsReadsAsNaN) {
  for (const char* text : {"1.#QNAN", "-nan(ind)", "nan", "-1.#IND", "NaN"}) {
    CRDSEncoderConfig config(nullptr, nullptr);
    config.m_tx1RefdBu = 1;
    XMLDocument doc;
    LoadInto(config, doc, Wrap(std::string("<refinputs TX1Ref_dBu=\"") + text + "\"/>"));
    EXPECT_TRUE(std::isnan(config.m_tx1RefdBu)) << text;
  }
  CRDSEncoderConfig config(nullptr, nullptr);
  XMLDocument doc;
  LoadInto(config, doc, Wrap(""));
  config.SaveXml(Encoder(doc));
  EXPECT_STREQ(Encoder(doc)->FirstChildElement("refinputs")->Attribute("TXLevel_kHz"), "nan");
  EXPECT_FALSE(config.LoadXml(nullptr));
}

// The group sender takes the configuration lock for every group; a save lets the lock go between
// its data sets and pauses, so that a thread waiting for the lock gets in and waits for one data
// set's writing, not for the whole save. With the pause the lock is free for most of a save's
// time: another thread that tries the lock every tenth of a millisecond, and tries it at all
// while a save runs, nearly always finds that save half done (its data sets begun, its reference
// inputs not yet written). A save that gives the lock back and takes it again at once leaves it
// free for an instant only: the other thread's tries fail, bar a rare one that hits the instant.
// Only the saves the other thread tried the lock in are counted, and saves go on until there are
// kSaves of them: a busy machine may give the other thread no time during a whole save, which
// says nothing of the save. The other thread only tries the lock: a thread blocked in it is woken
// by the give-back and may take the lock by scheduling luck rather than because the save paused.
// Saves found half done of the 30 counted, 50 runs a setting, idle and beside busy loops,
// compilers and the other build's tests (the test at nice 19, or all on two cores): with the
// pause 30 idle and 29-30 loaded under AddressSanitizer, 29-30 either way under ThreadSanitizer;
// without it 0-2 under AddressSanitizer, 0-2 idle and 0-3 loaded under ThreadSanitizer.
TEST(ConfigXml, SaveLetsOthersTakeTheLockBetweenDataSets) {
  constexpr int kSaves = 30;  // saves the other thread tried the lock in
  constexpr int kMustSee = 15;
  CRDSEncoderConfig config(nullptr, nullptr);
  XMLDocument doc;
  XMLElement* saving = nullptr;  // under the configuration lock
  int current = -1;              // the save that runs; under the lock
  std::atomic<int> running{-1};  // the save inside SaveXml; -1 between saves
  std::atomic<int> tried{0};     // saves the other thread tried the lock in
  std::atomic<int> seen{0};      // of them, the saves it found half done
  std::atomic<bool> done{false};
  std::thread other([&] {
    int lastTried = -1;
    int lastSeen = -1;
    while (!done.load()) {
      const int before = running.load();
      int halfDoneSave = -1;
      if (config.GetLock().TryEnter()) {
        if (saving != nullptr && saving->FirstChildElement("datasets") != nullptr &&
            saving->FirstChildElement("refinputs") == nullptr)
          halfDoneSave = current;
        config.GetLock().Leave();
      }
      // A try counts for a save when it began and ended while that save ran, or found it half
      // done. Saves are numbered upwards, so each is counted once.
      int in = halfDoneSave;
      if (in < 0 && before >= 0 && running.load() == before) in = before;
      if (in > lastTried) {
        lastTried = in;
        ++tried;
      }
      if (halfDoneSave > lastSeen) {
        lastSeen = halfDoneSave;
        ++seen;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Only fails when the other thread got no time in saves at all.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int saves = 0;
  while (tried.load() < kSaves && std::chrono::steady_clock::now() < giveUp) {
    XMLElement* encoder = nullptr;
    {
      // Each save into an element of its own, made under the lock the other thread reads under.
      CCritSecLock lock(config.GetLock());
      encoder = doc.NewElement("rdsencoder");
      doc.InsertEndChild(encoder);
      saving = encoder;
      current = saves;
    }
    running.store(saves);
    EXPECT_TRUE(config.SaveXml(encoder));
    running.store(-1);
    ++saves;
    CCritSecLock lock(config.GetLock());
    saving = nullptr;
    doc.DeleteNode(encoder);
  }
  done.store(true);
  other.join();
  ASSERT_GE(tried.load(), kSaves) << "the other thread got no time during " << saves << " saves";
  EXPECT_GE(seen.load(), kMustSee) << "of " << tried.load() << " saves the other thread tried";
}
