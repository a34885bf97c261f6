// Every setting a UECP element changes must reach the board file and come back from it: each
// element is sent as a frame to a board made of a real configuration, generator, decoder and
// an unstarted TCP port in slot 1, the model is written into a document that is printed and
// parsed again (as the board file is), read into a fresh board, and the setting compared.
// Element layouts: IEC 62106 UECP message elements.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_TCP.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"
#include "zklib/Thread.h"

using namespace uecptest;

namespace {

// A connection of a real port; what it writes is dropped.
class CSinkConn : public CUECP_PortConn {
 public:
  // The connection is built on the port but its thread does nothing, so frames reach the decoder
  // only through Feed, on the test's own thread.
  explicit CSinkConn(CUECP_Port* port) : CUECP_PortConn(port, CThread::eSTACK_128K) {}
  // StopAndWait runs here, while the derived overrides still exist, rather than being left to the
  // base destructor.
  ~CSinkConn() override { StopAndWait(); }
  // Every answer the decoder sends is reported as written and thrown away, so requests never block
  // or fail for lack of a peer.
  bool WriteRaw(const unsigned char*, uint32_t) override { return true; }
  void Feed(const Bytes& bytes) {
    // The whole frame is handed over as one chunk; the length is narrowed to 32 bits, which the
    // short test frames always fit.
    ReceiveBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

 protected:
  // Returning at once means that, if the thread is ever started, it ends straight away and leaves
  // no reader competing with Feed.
  uint32_t ThreadEntry() override { return 0; }
};

// The members are built in declaration order, so the configuration exists before the generator and
// decoder take its address.
struct CBoard {
  // The configuration is built with two null pointers because the generator and decoder it refers
  // to are constructed after it; the constructor fills them in at once.
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CRDSGroupGenerator m_generator{&m_config};
  CUECP_Decoder m_decoder{&m_config, &m_generator};
  CRDSPortConfig m_portConfig;
  std::unique_ptr<CSinkConn> m_conn;

  CBoard() {
    m_config.m_generator = &m_generator;
    m_config.m_decoder = &m_decoder;
    // The port is allocated with new and handed to the decoder's table at index 0, which
    // DeleteAllPorts empties in the destructor.
    auto* port = new CUECP_TCP(&m_portConfig, &m_decoder);
    m_decoder.SetPort(0, port);
    m_conn = std::make_unique<CSinkConn>(port);
  }
  ~CBoard() {
    // The connection holds the port, so it is destroyed before DeleteAllPorts removes that port.
    m_conn.reset();
    m_decoder.DeleteAllPorts();
  }
  void Send(const std::string& elements) {
    // The sequence counter is static, so it is shared by every board and every test in the run. It
    // counts 1 to 255 and skips 0: after 255, the first increment gives 0 and the second gives 1.
    static uint8_t sqc = 0;
    m_conn->Feed(BuildFrame(0, ++sqc == 0 ? ++sqc : sqc, Hex(elements)));
  }
  bool TakeAnyModified() {
    // Both flags are taken into locals before being combined; writing model || ports directly
    // would skip TakePortsModified whenever the model flag was set and leave that flag standing.
    const bool model = m_config.TakeModified();
    const bool ports = m_config.TakePortsModified();
    return model || ports;
  }
  // The board file's two parts, printed.
  std::string Save() {
    tinyxml2::XMLDocument doc;
    // The skeleton gives the two parts the board file holds: port settings go into <ports> and the
    // model into <rdsencoder>.
    doc.Parse("<config><ports/><rdsencoder/></config>");
    tinyxml2::XMLElement* root = doc.RootElement();
    m_decoder.SavePortConfigs(root->FirstChildElement("ports"));
    EXPECT_TRUE(m_config.SaveXml(root->FirstChildElement("rdsencoder")));
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // Tests compare and reload this printed text rather than the tree, so what they check is what
    // a file on disk would hold.
    return printer.CStr();
  }
  void Load(const std::string& text) {
    tinyxml2::XMLDocument doc;
    // A fatal assertion in this helper returns from Load only; the test goes on, and its later
    // checks then report against an unloaded board.
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement* root = doc.RootElement();
    // Only the first <port> is read, and only into table index 0, which is the one port the board
    // has.
    m_decoder.LoadPortConfig(0, root->FirstChildElement("ports")->FirstChildElement("port"));
    ASSERT_TRUE(m_config.LoadXml(root->FirstChildElement("rdsencoder")));
  }
  // Data sets are numbered from 1, so DataSet(1) is m_dataSets[0].
  CRDSDataSet& DataSet(uint32_t dsn) { return m_config.m_dataSets[dsn - 1]; }
  CRDSProgramme& Programme(uint32_t dsn = 1, size_t index = 0) {
    return *DataSet(dsn).m_programmes[index];
  }
};

// The string is built with an explicit length, so zero bytes inside a fixed field are kept and
// padding differences show in comparisons.
std::string Text(const char* field, size_t length) { return std::string(field, length); }

// "" when both files are the same, else the first line that differs in each.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
  if (expected == actual) return "";
  size_t line = 0, a = 0, b = 0;
  for (;;) {
    const size_t ea = expected.find('\n', a), eb = actual.find('\n', b);
    // A substr length of npos takes the rest of the text, which is how the last line, with no
    // newline after it, is cut.
    const std::string la = expected.substr(a, ea == std::string::npos ? ea : ea - a);
    const std::string lb = actual.substr(b, eb == std::string::npos ? eb : eb - b);
    ++line;
    if (la != lb || ea == std::string::npos || eb == std::string::npos)
      return "line " + std::to_string(line) + ": expected [" + la + "] got [" + lb + "]";
    a = ea + 1;
    b = eb + 1;
  }
}

std::string Join(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Each value is followed by a comma, so an empty list gives "" and [0,8] gives "0,8,".
  for (uint8_t b : bytes) out += std::to_string(b) + ",";
  return out;
}

std::string Number(long double value) {
  char text[64];
  // Nine significant digits in double precision are enough to tell saved values apart, while
  // letting a float read back from text compare equal.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
  return text;
}

// The setting an element changes, read from a board as text.
using Reader = std::function<std::string(CBoard&)>;

// A name for the test, the elements as hexadecimal text for Send, and a reader that turns the
// changed setting into comparable text.
struct SettingCase {
  const char* name;
  const char* elements;
  Reader read;
};

std::string RTList(CBoard& b) {
  std::string out;
  // Flags and text for each message, separated by "|", so both the number and the order of
  // messages take part in the comparison.
  for (const auto& m : b.Programme().m_radiotext)
    out += std::to_string(m->m_flags) + ":" + Text(m->GetText(), m->GetLength()) + "|";
  return out;
}

const std::vector<SettingCase>& SettingCases() {
  // The table is built once and shared by ValuesIn and by every instantiated test.
  static const std::vector<SettingCase> cases = {
      // Programme service elements.
      {"PI", "01 00 00 12 34", [](CBoard& b) { return std::to_string(b.Programme().m_pi); }},
      {"PS", "02 00 00 52 41 44 49 4F 20 5A 21",
       [](CBoard& b) { return Text(b.Programme().m_ps, 9); }},
      {"PS shorter than 8", "02 00 00 41 42 00 00 00 00 00 00",
       [](CBoard& b) { return Text(b.Programme().m_ps, 9); }},
      {"PS in the RDS character set", "02 00 00 8E 99 B0 7B 7D 26 3C 22",
       [](CBoard& b) { return Text(b.Programme().m_ps, 9); }},
      {"PIN", "06 00 00 AB CD", [](CBoard& b) { return std::to_string(b.Programme().m_pin); }},
      {"DI", "04 00 00 0D", [](CBoard& b) { return std::to_string(b.Programme().GetDI()); }},
      {"TP", "03 00 00 02", [](CBoard& b) { return std::to_string(b.Programme().GetTP()); }},
      {"MS", "05 00 00 01", [](CBoard& b) { return std::to_string(b.Programme().GetMS()); }},
      {"PTY", "07 00 00 1F", [](CBoard& b) { return std::to_string(b.Programme().m_pty); }},
      {"PTYN", "3E 00 00 46 4F 4F 42 41 52 20 20",
       [](CBoard& b) { return Text(b.Programme().m_ptyn, 9); }},
      {"RT", "0A 00 00 06 07 48 45 4C 4C 4F", RTList},
      {"RT two messages", "0A 00 00 03 00 41 42 0A 00 00 04 4B 43 44 20", RTList},
      {"RT with end-of-text mark", "0A 00 00 05 02 48 49 0D 58", RTList},
      {"RT with line break and blanks", "0A 00 00 07 02 20 41 0A 42 0D 0A", RTList},
      {"RT with markup characters", "0A 00 00 08 02 5D 5D 3E 3C 26 22 27", RTList},
      {"AF", "13 00 00 05 FF FF E2 CD D4",
       [](CBoard& b) { return Text(reinterpret_cast<char*>(b.Programme().m_af), 8); }},
      {"EON AF", "14 00 00 05 00 00 01 02 03",
       [](CBoard& b) { return Text(reinterpret_cast<char*>(b.Programme().m_eonAf), 8); }},
      {"SlowLabelingCodes", "1A 00 35 67",
       [](CBoard& b) { return std::to_string(b.DataSet(1).m_slowLabelingCodes[3]); }},
      {"LinkageInformation", "2E 00 00 56 78",
       [](CBoard& b) { return std::to_string(b.Programme().m_linkageInfo); }},
      // Elements acknowledged without action but one.
      {"TransmitterNetworkGroupDesignation", "12 FF 05",
       [](CBoard& b) { return std::to_string(b.DataSet(1).m_tngd + 10 * b.DataSet(16).m_tngd); }},
      // Data-set, address and sequence control.
      {"SiteAddress", "23 01 00 05 23 01 03 FF",
       [](CBoard& b) {
         std::string out;
         for (auto a : b.m_config.m_siteAddresses) out += std::to_string(a) + ",";
         return out;
       }},
      {"SiteAddress removed", "23 01 00 05 23 01 00 06 23 00 00 05",
       [](CBoard& b) {
         std::string out;
         for (auto a : b.m_config.m_siteAddresses) out += std::to_string(a) + ",";
         return out;
       }},
      {"EncoderAddress", "27 01 09 27 01 3F",
       [](CBoard& b) { return Join(b.m_config.m_encoderAddresses); }},
      {"MakePSNList", "28 02 02 07 05",
       [](CBoard& b) {
         std::string out;
         for (const auto& p : b.DataSet(2).m_programmes) out += std::to_string(p->m_psn) + ",";
         return out;
       }},
      {"PSNEnableDisable", "28 02 02 05 07 0B 02 02 01 07",
       [](CBoard& b) {
         const CRDSProgramme* p = b.DataSet(2).FindProgramme(7);
         // "none" differs from every enable value, so a programme absent after loading fails
         // instead of matching.
         return p == nullptr ? std::string("none") : std::to_string(p->m_enable);
       }},
      {"EONelementsEnableDisable", "3F 00 00 85 42",
       [](CBoard& b) {
         return std::to_string(b.Programme().m_eonFlags) + "/" +
                std::to_string(b.Programme().m_eonExtendedByte);
       }},
      {"CommunicationMode", "2C 02",
       [](CBoard& b) { return std::to_string(b.m_portConfig.GetComMode()); }},
      {"TAControl", "2A 07 3F",
       [](CBoard& b) {
         // The TAControl reader looks at the 15B burst record and the EONTAControl reader at the
         // 14B record, each as spacing/on/off.
         const CRDSBurstRecord& r = b.m_config.m_burst[kGroupType15B];
         return std::to_string(r.m_spacingMin) + "/" + std::to_string(r.m_onCount) + "/" +
                std::to_string(r.m_offCount);
       }},
      {"EONTAControl", "15 09 21",
       [](CBoard& b) {
         const CRDSBurstRecord& r = b.m_config.m_burst[kGroupType14B];
         return std::to_string(r.m_spacingMin) + "/" + std::to_string(r.m_onCount) + "/" +
                std::to_string(r.m_offCount);
       }},
      {"DataSetSelect", "1C 03",
       [](CBoard& b) { return std::to_string(b.m_config.m_currentDataSet); }},
      {"GroupSequence", "16 00 03 00 08 06",
       [](CBoard& b) { return Join(b.DataSet(1).m_groupSequence); }},
      {"GroupSequence emptied by a later one", "16 00 01 06",
       [](CBoard& b) { return Join(b.DataSet(1).m_groupSequence); }},
      {"ExtendedGroupSequence", "38 00 08 06 03 00 01 02 06 01 08",
       [](CBoard& b) {
         std::string out;
         // Both alternative tables, for group index 6 and then index 4, go into one string, with
         // "|" ending each list, so lists moving between groups would show.
         for (const auto& list : b.DataSet(1).m_alternatives[6]) out += Join(list) + "|";
         for (const auto& list : b.DataSet(1).m_alternatives[4]) out += Join(list) + "|";
         return out;
       }},
      {"GroupVariantCodeSequence", "29 00 03 00 01 02",
       [](CBoard& b) { return Join(b.DataSet(1).m_variantSequences[0]); }},
      // Clock and signal elements.
      {"RealTimeClock offset", "0D 18 06 0F 0C 1E 00 32 22",
       [](CBoard& b) {
         return std::to_string(b.m_config.m_rtcLocalTimeOffset) + "/" +
                std::to_string(b.m_config.m_rtcZero);
       }},
      {"RealTimeClock difference", "0D 01 01 01 00 00 00 00 40",
       [](CBoard& b) { return Number(b.m_config.m_rtcDiffTime / 1000.0L); }},
      {"RealTimeClockCorrection", "09 FF 9C",
       [](CBoard& b) { return Number(b.m_config.m_rtcCorr); }},
      {"CTOnOff", "19 01", [](CBoard& b) { return std::to_string(b.m_config.m_rtcOn); }},
      {"RDSOnOff", "1E 01", [](CBoard& b) { return std::to_string(b.m_config.m_enable); }},
      {"RDSPhase", "22 2E 10 22 40 07",
       [](CBoard& b) {
         return Number(b.m_config.m_refInputs[0].m_phase) + "/" +
                Number(b.m_config.m_refInputs[1].m_phase);
       }},
      {"RDSLevel", "0E 05 DC 0E C0 01",
       [](CBoard& b) {
         std::string out;
         for (const auto& r : b.m_config.m_refInputs) out += Number(r.m_level) + ",";
         return out;
       }},
      {"ReferenceInputSelect", "1D 04",
       [](CBoard& b) { return std::to_string(b.m_config.m_selectedRefInput); }},
      // Port commands, on the port in slot 1.
      {"EncoderAccessRight", "3A 0A 01 00 3A 13 00 02",
       [](CBoard& b) {
         // The rights of two message codes are read so that a change reaching one code only does
         // not pass.
         return std::to_string(b.m_portConfig.GetRight(0x0A)) + "/" +
                std::to_string(b.m_portConfig.GetRight(0x13));
       }},
      {"EncoderAccessRight for every MEC", "3A FF FF 00",
       [](CBoard& b) {
         // With the wildcard element, codes at the low end, at the high end, and the access-right
         // code itself are all checked.
         return std::to_string(b.m_portConfig.GetRight(0x01)) + "/" +
                std::to_string(b.m_portConfig.GetRight(0xFE)) + "/" +
                std::to_string(b.m_portConfig.GetRight(0x3A));
       }},
      {"CommunicationsPortConfigurationMode", "3B 01 00",
       [](CBoard& b) { return std::to_string(b.m_portConfig.GetComMode()); }},
  };
  return cases;
}

// GoogleTest finds this overload for the parameter type and prints the case name in failure
// messages, instead of a byte dump of the struct.
void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

class PersistenceTest : public ::testing::TestWithParam<SettingCase> {};

// Each setting is marked modified, changes what is saved, and reads back to the same value
// in a fresh board; loading what was saved and saving again gives the same file.
TEST_P(PersistenceTest, SettingSurvivesSaveAndLoad) {
  const SettingCase& c = GetParam();
  CLogCapture log;
  CBoard sent;
  // The save and the read are taken before any element is sent, giving the baseline that the later
  // checks must differ from.
  const std::string before = sent.Save();
  const std::string defaultValue = c.read(sent);
  // Flags left by construction are cleared, so the next check sees only what the element itself
  // marked.
  sent.TakeAnyModified();
  sent.Send(c.elements);
  EXPECT_TRUE(sent.TakeAnyModified()) << "not marked modified";
  const std::string value = c.read(sent);
  EXPECT_NE(value, defaultValue) << "the element changed nothing";
  const std::string saved = sent.Save();
  EXPECT_NE(saved, before) << "the change is not written";

  // A second board starts from its own defaults, so the value can only come from the saved text.
  CBoard loaded;
  loaded.Load(saved);
  EXPECT_EQ(c.read(loaded), value);
  // Loading and saving again must give back the same text; a field that is written but not read,
  // or read differently, shows up here as the first differing line.
  EXPECT_EQ(FirstDifference(saved, loaded.Save()), "");
}

INSTANTIATE_TEST_SUITE_P(Elements, PersistenceTest, ::testing::ValuesIn(SettingCases()),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_', for example "PS shorter than 8" becomes
                           // "PS_shorter_than_8". The unsigned char cast keeps isalnum's argument
                           // in the range it requires.
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// Values kept only while the server runs: the traffic announcement flag follows the studio
// and must be clear after a restart, whatever was saved.
TEST(PersistenceLive, TrafficAnnouncementIsNotRestored) {
  CBoard sent;
  // Value 3 sets both the flags GetTA and GetTP read; after loading, only TP must come back.
  sent.Send("03 00 00 03");
  ASSERT_TRUE(sent.Programme().GetTA());
  CBoard loaded;
  loaded.Load(sent.Save());
  EXPECT_FALSE(loaded.Programme().GetTA());
  EXPECT_TRUE(loaded.Programme().GetTP());
}

// The hexadecimal copy that keeps a radiotext's carriage returns is taken only while it
// matches the element's text, so a text edited by hand is read as it stands.
TEST(PersistenceRadiotext, HexCopyOnlyWhileItMatchesTheText) {
  for (const auto& [file, expected] : std::vector<std::pair<std::string, std::string>>{
           {"<![CDATA[AB\nC]]>", "AB\rC"}, {"<![CDATA[XY]]>", "XY"}}) {
    SCOPED_TRACE(file);
    const std::string text =
        "<config><ports><port/></ports><rdsencoder><datasets><dataset><programmes><programme>"
        "<radiotext><message Hex=\"41420D43\">" +
        file +
        "</message></radiotext></programme></programmes></dataset></datasets>"
        "</rdsencoder></config>";
    CBoard board;
    board.Load(text);
    // A fatal failure here ends the whole test, not just this iteration, since indexing [0] needs
    // one message.
    ASSERT_EQ(board.Programme().m_radiotext.size(), 1u);
    EXPECT_EQ(board.Programme().m_radiotext[0]->GetText(), expected);
  }
}

// A refused element changes nothing that would be saved.
TEST(PersistenceRefused, RefusedElementChangesNothingSaved) {
  struct Case {
    const char* name;
    const char* elements;
  };
  const Case cases[] = {
      {"PI for DSN 17", "01 11 00 12 34"},
      {"PS for a missing PSN", "02 00 09 41 42 43 44 45 46 47 48"},
      {"RDSOnOff 2", "1E 02"},
      {"ReferenceInputSelect 7", "1D 07"},
      {"DataSetSelect 17", "1C 11"},
      {"MakePSNList on the current data set", "28 00 02 05 07"},
      {"MakePSNList with PSN 0", "28 02 02 05 00"},
      {"MakePSNList with a PSN twice", "28 02 02 05 05"},
      {"GroupSequence with group 32", "16 00 02 00 20"},
      {"ExtendedGroupSequence with group 32", "38 00 03 20 01 00"},
      {"ExtendedGroupSequence naming group 32 in a sequence", "38 00 06 06 01 00 06 01 40"},
      {"ExtendedGroupSequence cut short", "38 00 04 06 01 00 06"},
      {"GroupVariantCodeSequence for group 32", "29 00 02 20 01"},
      {"RealTimeClock month 13", "0D 18 0D 01 00 00 00 00 00"},
      {"RealTimeClock 30 February", "0D 18 02 1E 00 00 00 00 00"},
      {"CommunicationMode 3", "2C 03"},
      {"CommunicationsPortConfigurationMode 3", "3B 01 03"},
      {"CommunicationsPortConfigurationMode port 17", "3B 11 00"},
      {"CommunicationsPortConfigurationSpeed code 13", "3C 01 0D"},
      {"EncoderAccessRight port 17", "3A 0A 11 00"},
      {"EncoderAccessRight locking out the asking port", "3A 3A 00 00"},
      {"CommunicationsPortConfigurationTimeout", "3D 01 05"},
      {"paging", "0C 00 00 00"},
  };
  CLogCapture log;
  CBoard board;
  // Something stored in every part first, so a refusal that clears a list shows.
  board.Send(
      "02 00 00 41 42 43 44 45 46 47 48 0A 00 00 03 00 41 42 16 00 03 00 08 06 "
      "38 00 05 06 03 00 01 02 29 00 03 00 01 02 28 02 02 05 07 23 01 00 05 27 01 09 "
      "09 00 64 19 01 2C 02 3A 0A 01 00");
  std::string saved = board.Save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The board is shared by every case, so each refused element must leave the state just as the
    // previous cases left it.
    board.Send(c.elements);
    const std::string after = board.Save();
    EXPECT_EQ(FirstDifference(saved, after), "");
    // The baseline moves on, so a case that wrongly changed the file fails once, and the next case
    // is still judged against what it found.
    saved = after;  // one fault is reported once
  }
}

// A file that holds only some settings changes only those.
TEST(PersistencePartialFile, PartialElementChangesOnlyItsFields) {
  struct Case {
    const char* name;
    const char* encoder;  // the content of "rdsencoder"
    // Checks what the part changed and puts the old value back.
    std::function<void(CBoard&)> checkAndRestore;
  };
  const Case cases[] = {
      {"clock switch", "<realtimeclock RTCOn=\"false\"/>",
       [](CBoard& b) {
         EXPECT_FALSE(b.m_config.m_rtcOn);
         b.m_config.m_rtcOn = true;
       }},
      {"one reference input", "<refinputs><refinput Index=\"2\" Level=\"0.25\"/></refinputs>",
       [](CBoard& b) {
         EXPECT_EQ(b.m_config.m_refInputs[1].m_level, 0.25);
         b.m_config.m_refInputs[1].m_level = 1.5;
       }},
      {"one burst record", "<burstmodes><burst Group=\"15B\" Spacing_min=\"3\"/></burstmodes>",
       [](CBoard& b) {
         EXPECT_EQ(b.m_config.m_burst[kGroupType15B].m_spacingMin, 3);
         b.m_config.m_burst[kGroupType15B].m_spacingMin = 7;
       }},
      {"an empty element", "", [](CBoard&) {}},
  };
  CLogCapture log;
  CBoard board;
  // Non-default values are put in first, so a partial load that reset unmentioned fields to
  // defaults would change the saved text.
  board.Send("19 01 0E 05 DC 2A 07 3F 02 00 00 41 42 43 44 45 46 47 48 23 01 00 05 1E 01");
  const std::string saved = board.Save();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tinyxml2::XMLDocument doc;
    const std::string text = std::string("<rdsencoder>") + c.encoder + "</rdsencoder>";
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    // The partial part is loaded into the same board rather than a fresh one, so every field it
    // does not name must keep its value.
    ASSERT_TRUE(board.m_config.LoadXml(doc.RootElement()));
    // Each case restores the value it changed, so the following save must match the baseline
    // exactly; the empty element has nothing to restore.
    c.checkAndRestore(board);
    EXPECT_EQ(FirstDifference(saved, board.Save()), "");
  }
}

}  // namespace
