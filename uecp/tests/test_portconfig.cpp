/*
 * Tests for CRDSPortConfig: loading a port element, saving it back, and the defaults, kind names
 * and access rights it starts with, plus the status records of CRDSPortConfigZK. The helpers near
 * the top build XML text, parse it with tinyxml2 and print documents back to text so that two
 * saves can be compared. Most tests set a kind, call LoadXml or LoadXmlOld on a parsed element,
 * and check the getters. Where a value should raise a warning, a CLogCapture is opened before the
 * load. Several tests then call SaveXml and load the result again to show that nothing drifts
 * between the two.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <tinyxml2.h>

#include "uecp/RDSPortConfig.h"
#include "zklib/Logger.h"

namespace {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

// 255 digit pairs, all "01" except "00" for the one MEC given.
std::string RightsAllowingAllBut(int refusedMec) {
  std::string text;
  // The text is always 255 pairs, or 510 characters. With refusedMec outside 0..254 (for example
  // 0xFF), every pair is "01".
  for (int mec = 0; mec < 255; ++mec) text += mec == refusedMec ? "00" : "01";
  return text;
}

// A parse failure is only a non-fatal expectation that prints the XML. The element returned is
// then null if no "port" element was found.
XMLElement* ParsePort(XMLDocument& doc, const std::string& xml) {
  EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
  return doc.FirstChildElement("port");
}

// Prints the whole document through tinyxml2's printer, so saves can be compared as text and
// scanned byte by byte.
std::string Print(const XMLDocument& doc) {
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

// Counts only direct children with that name. It shows that repeated saves replace elements rather
// than append them.
int CountChildren(const XMLElement* parent, const char* name) {
  int n = 0;
  for (const XMLElement* e = parent->FirstChildElement(name); e; e = e->NextSiblingElement(name))
    ++n;
  return n;
}

// Each kind's description comes from the default device or address. The unknown kind 7 gets empty
// strings, as kKindNone does.
TEST(PortConfig, FreshConfigurationDescribesItself) {
  struct Row {
    uint32_t kind;
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {CRDSPortConfig::kKindNone, "", ""},
      {CRDSPortConfig::kKindSerial, "Serial", "Serial:COM1"},
      {CRDSPortConfig::kKindUDP, "UDP", "UDP:0.0.0.0:3005"},
      {CRDSPortConfig::kKindTCP, "TCP", "TCP:0.0.0.0:3005"},
      {7, "", ""},
  };
  for (const Row& row : rows) {
    // A new object for each row, so the kind is the only difference between rows.
    CRDSPortConfig config;
    config.SetKind(row.kind);
    EXPECT_EQ(config.GetKindName(), row.name) << row.kind;
    EXPECT_EQ(config.GetDescription(), row.description) << row.kind;
  }
  CRDSPortConfig config;
  // All 256 MEC values start allowed, including 0xFF, which a rights text never stores.
  for (int mec = 0; mec < 256; ++mec) EXPECT_TRUE(config.IsMECAllowed(static_cast<uint8_t>(mec)));
  EXPECT_EQ(config.GetOptions(), 0x29u);
  EXPECT_EQ(config.GetComMode(), 1u);
  EXPECT_EQ(config.GetBaudRate(), 9600u);
  EXPECT_EQ(config.GetMaxConnections(), 10u);
  EXPECT_EQ(config.GetTimeOut(), 0u);
  // A fresh configuration has no ODA entries, and an AID without an entry counts as allowed.
  EXPECT_TRUE(config.IsODAAllowed(0x4BD7));
}

TEST(PortConfig, LoadsAStoredTcpPort) {
  XMLDocument doc;
  XMLElement* port = ParsePort(
      doc,
      "<port Kind=\"TCP\" Device=\"/dev/ttyUSB3\" IP=\"192.168.1.20\" Port=\"4001\" "
      "ComMode=\"2\" Baudrate=\"19200\" TimeOutSeconds=\"5\" MaxConnections=\"300\">"
      "<rights><![CDATA[" +
          RightsAllowingAllBut(0x0A) +
          "]]></rights>"
          "<odarights AID=\"19415\" Value=\"0\"/><odarights AID=\"52550\" Value=\"1\"/></port>");
  // LoadXml does not take the kind from the "Kind" attribute. The kind set beforehand decides
  // which address fields are read.
  CRDSPortConfig config;
  config.SetKind(CRDSPortConfig::kKindTCP);
  ASSERT_TRUE(config.LoadXml(port));
  EXPECT_EQ(config.GetDescription(), "TCP:192.168.1.20:4001");
  EXPECT_EQ(config.GetDevice(), "COM1");  // a network port keeps its device
  EXPECT_EQ(config.GetComMode(), 2u);
  EXPECT_EQ(config.GetBaudRate(), 19200u);
  EXPECT_EQ(config.GetTimeOut(), 5u);
  // 300 is 0x12C, and its low byte 0x2C is 44.
  EXPECT_EQ(config.GetMaxConnections(), 44u);  // the low 8 bits of 300
  for (int mec = 0; mec < 256; ++mec)
    EXPECT_EQ(config.IsMECAllowed(static_cast<uint8_t>(mec)), mec != 0x0A) << mec;
  EXPECT_FALSE(config.IsODAAllowed(19415));
  EXPECT_TRUE(config.IsODAAllowed(52550));
  // AID 1234 has no odarights entry, so it falls back to allowed.
  EXPECT_TRUE(config.IsODAAllowed(1234));
}

// Every number of a port element is checked against its field: a value out of range keeps
// the default with a warning naming the attribute, so a save and the next load give back
// exactly what the first load took.
TEST(PortConfig, ValuesOutOfRangeKeepTheDefaultAndRoundTripExactly) {
  // Each row gives one attribute text that the field's range rejects. The texts cover values past
  // 32 bits, past the signed range, negative, empty, and with trailing letters.
  struct Row {
    uint32_t kind;
    const char* attribute;
    const char* text;
  };
  const Row rows[] = {
      {CRDSPortConfig::kKindTCP, "TimeOutSeconds", "-1"},
      {CRDSPortConfig::kKindTCP, "TimeOutSeconds", "4294967295"},
      {CRDSPortConfig::kKindTCP, "TimeOutSeconds", "2147483648"},
      {CRDSPortConfig::kKindTCP, "ComMode", "3"},
      {CRDSPortConfig::kKindTCP, "Port", "65536"},
      {CRDSPortConfig::kKindUDP, "Port", "-1"},
      {CRDSPortConfig::kKindTCP, "Baudrate", "0"},
      {CRDSPortConfig::kKindSerial, "Baudrate", "-9600"},
      {CRDSPortConfig::kKindSerial, "Baudrate", "99999999999"},
      {CRDSPortConfig::kKindTCP, "MaxConnections", "12abc"},
      {CRDSPortConfig::kKindTCP, "TimeOutSeconds", ""},
  };
  for (const Row& row : rows) {
    const std::string what = std::string(row.attribute) + "=" + row.text;
    XMLDocument doc;
    XMLElement* port =
        ParsePort(doc, std::string("<port ") + row.attribute + "=\"" + row.text + "\"/>");
    CRDSPortConfig config;
    config.SetKind(row.kind);
    // The capture opens before LoadXml so that the load's warning is recorded. The warning must
    // contain "xml attribute <name>=".
    CLogCapture log;
    ASSERT_TRUE(config.LoadXml(port));
    EXPECT_TRUE(log.Contains(std::string("xml attribute ") + row.attribute + "=")) << what;
    // A fresh object of the same kind supplies the defaults that a rejected value must leave in
    // place.
    CRDSPortConfig fresh;
    fresh.SetKind(row.kind);
    EXPECT_EQ(config.GetTimeOut(), fresh.GetTimeOut()) << what;
    EXPECT_EQ(config.GetMaxConnections(), fresh.GetMaxConnections()) << what;
    EXPECT_EQ(config.GetComMode(), fresh.GetComMode()) << what;
    EXPECT_EQ(config.GetBaudRate(), fresh.GetBaudRate()) << what;
    EXPECT_EQ(config.GetDescription(), fresh.GetDescription()) << what;

    // Save, load again, save again. The second load must log nothing, and both printed documents
    // must be equal, so every saved value is one LoadXml accepts.
    XMLDocument saved;
    XMLElement* first = saved.NewElement("port");
    saved.InsertEndChild(first);
    config.SaveXml(first);
    CRDSPortConfig again;
    again.SetKind(row.kind);
    // Clears the first load's warnings, so only the reload's output is checked.
    log.Clear();
    ASSERT_TRUE(again.LoadXml(first));
    EXPECT_EQ(log.Text(), "") << what;
    XMLDocument resaved;
    XMLElement* second = resaved.NewElement("port");
    resaved.InsertEndChild(second);
    again.SaveXml(second);
    EXPECT_EQ(Print(resaved), Print(saved)) << what;
  }
}

TEST(PortConfig, KindDecidesWhichAddressIsRead) {
  // One element carries a device, an IP address, a port and a baud rate together, so each kind can
  // show which of them it takes.
  const char* xml =
      "<port Device=\"/dev/ttyUSB3\" IP=\"10.1.2.3\" Port=\"4001\" Baudrate=\"38400\"/>";
  XMLDocument doc;
  const XMLElement* port = ParsePort(doc, xml);
  CRDSPortConfig serial;
  serial.SetKind(CRDSPortConfig::kKindSerial);
  ASSERT_TRUE(serial.LoadXml(port));
  EXPECT_EQ(serial.GetDescription(), "Serial:/dev/ttyUSB3");
  // A serial kind leaves the network address at its default even though "IP" is present.
  EXPECT_EQ(serial.GetAddress().GetAddressText(), "0.0.0.0");
  EXPECT_EQ(serial.GetBaudRate(), 38400u);

  CRDSPortConfig udp;
  udp.SetKind(CRDSPortConfig::kKindUDP);
  ASSERT_TRUE(udp.LoadXml(port));
  EXPECT_EQ(udp.GetDescription(), "UDP:10.1.2.3:4001");
  // The baud rate is read whatever the kind, unlike the device and address fields.
  EXPECT_EQ(udp.GetBaudRate(), 38400u);  // read for every kind
}

TEST(PortConfig, MissingOrBadValuesKeepTheField) {
  // One object is reused for every row. Each row must leave the TCP defaults untouched, so a bad
  // value never applies part of itself.
  CRDSPortConfig config;
  config.SetKind(CRDSPortConfig::kKindTCP);
  // A null element returns false.
  EXPECT_FALSE(config.LoadXml(nullptr));
  // The last row holds odarights entries without "AID" or without "Value". Neither adds an entry,
  // so the ODA map stays empty.
  const char* rows[] = {
      "<port/>",
      "<port ComMode=\"3\"/>",
      "<port ComMode=\"-1\"/>",
      "<port IP=\"not.an.address\"/>",
      "<port Port=\"70000\"/>",
      "<port><odarights Value=\"0\"/><odarights AID=\"77\"/></port>",
  };
  for (const char* xml : rows) {
    XMLDocument doc;
    ASSERT_TRUE(config.LoadXml(ParsePort(doc, xml))) << xml;
    EXPECT_EQ(config.GetDescription(), "TCP:0.0.0.0:3005") << xml;
    EXPECT_EQ(config.GetComMode(), 1u) << xml;
    EXPECT_EQ(config.GetMaxConnections(), 10u) << xml;
    EXPECT_TRUE(config.GetODARights().empty()) << xml;
  }
}

TEST(PortConfig, RightsTextsThatAreIgnored) {
  // A valid text, 510 characters, refusing only MEC 0x0A. Each row spoils it in a different way.
  const std::string valid = RightsAllowingAllBut(0x0A);
  struct Row {
    const char* what;
    std::string xml;
  };
  const Row rows[] = {
      {"odd length", "<port><rights><![CDATA[" + valid.substr(0, 509) + "]]></rights></port>"},
      {"plain text", "<port><rights>" + valid + "</rights></port>"},
      {"text before the CDATA", "<port><rights>x<![CDATA[" + valid + "]]></rights></port>"},
      {"empty", "<port><rights><![CDATA[]]></rights></port>"},
  };
  for (const Row& row : rows) {
    XMLDocument doc;
    CRDSPortConfig config;
    // MEC 0x3A is denied before the load. An ignored text must leave it denied and every other MEC
    // allowed, so MEC 0x0A stays allowed.
    config.SetRight(0x3A, 0);
    ASSERT_TRUE(config.LoadXml(ParsePort(doc, row.xml))) << row.what;
    for (int mec = 0; mec < 256; ++mec)
      EXPECT_EQ(config.IsMECAllowed(static_cast<uint8_t>(mec)), mec != 0x3A)
          << row.what << " MEC " << mec;
  }
}

// A short text sets only the MECs it covers. A long text stops after 255 pairs.
TEST(PortConfig, ShortAndLongRightsTexts) {
  struct Row {
    std::string text;
    uint8_t mec0, mec1, mec2, mecFE, mecFF;
  };
  const Row rows[] = {
      {"0002", 0x00, 0x02, 0x01, 0x01, 0x01},                 // two pairs: the rest keep theirs
      {"a0Fe", 0xA0, 0xFE, 0x01, 0x01, 0x01},                 // either case of hex digits
      {std::string(520, '0'), 0x00, 0x00, 0x00, 0x00, 0x01},  // MEC 0xFF is not stored
  };
  for (const Row& row : rows) {
    XMLDocument doc;
    CRDSPortConfig config;
    ASSERT_TRUE(config.LoadXml(
        ParsePort(doc, "<port><rights><![CDATA[" + row.text + "]]></rights></port>")));
    EXPECT_EQ(config.GetRight(0x00), row.mec0) << row.text;
    EXPECT_EQ(config.GetRight(0x01), row.mec1) << row.text;
    EXPECT_EQ(config.GetRight(0x02), row.mec2) << row.text;
    EXPECT_EQ(config.GetRight(0xFE), row.mecFE) << row.text;
    EXPECT_EQ(config.GetRight(0xFF), row.mecFF) << row.text;
  }
}

// A pair that is not two hex digits denies its MEC, with a warning naming it, whatever the
// digit arithmetic of the pair would give; the text's other pairs are taken as they stand.
TEST(PortConfig, RightsPairThatIsNoHexNumberDeniesItsMEC) {
  struct Row {
    const char* pair;
    uint8_t mec;
  };
  // Each bad pair goes at a different MEC, including MEC 0x00 at the start and MEC 0xFE at the
  // last stored position.
  const Row rows[] = {
      {"0G", 0x02},    {"G1", 0x07}, {"0Z", 0x0A},    {"x1", 0x3F}, {" 1", 0x46},
      {"1 ", 0x00},    {"-1", 0x17}, {"\0011", 0xFE},  // control character 01, then '1'
      {"1\xC3", 0x40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pair);
    // Every MEC allowed with a spare bit (03), MEC 0x05 as "0b" (lower case is hex), MEC 0x0B
    // denied with "0e"; then the bad pair.
    std::string text;
    // Values 3, 0x0B and 0x0E are used instead of 1 and 0. This shows the stored value is the
    // whole byte, not just an allowed flag, and that lower-case hex is read.
    for (int mec = 0; mec < 255; ++mec) text += mec == 0x05 ? "0b" : mec == 0x0B ? "0e" : "03";
    // Pair n starts at character 2n. For example, MEC 0x3F replaces characters 126 and 127.
    text.replace(2 * row.mec, 2, row.pair);
    XMLDocument doc;
    CRDSPortConfig config;
    config.SetKind(CRDSPortConfig::kKindTCP);
    CLogCapture log;
    ASSERT_TRUE(
        config.LoadXml(ParsePort(doc, "<port><rights><![CDATA[" + text + "]]></rights></port>")));
    char named[32];
    // The warning names the MEC in two upper-case hex digits; MEC 0x0A gives "MEC 0A denied". It
    // also carries the port's description.
    std::snprintf(named, sizeof named, "MEC %02X denied", row.mec);
    EXPECT_TRUE(log.Contains(named)) << log.Text();
    EXPECT_TRUE(log.Contains("TCP:0.0.0.0:3005")) << log.Text();
    for (int mec = 0; mec < 256; ++mec) {
      const auto m = static_cast<uint8_t>(mec);
      if (mec == row.mec) {
        EXPECT_EQ(config.GetRight(m), 0) << mec;
      } else if (mec == 0x05) {
        EXPECT_EQ(config.GetRight(m), 0x0B) << mec;
      } else if (mec == 0x0B) {
        EXPECT_EQ(config.GetRight(m), 0x0E) << mec;
      } else {
        // MEC 0xFF is beyond the 255 stored pairs, so it keeps its default of 1 instead of the
        // text's 3.
        EXPECT_EQ(config.GetRight(m), mec == 0xFF ? 1 : 3) << mec;
      }
    }
  }
}

// An ODA rights entry takes the low 16 bits of "AID" and the low 8 bits of "Value": a number
// beyond them still makes (or replaces) the entry of the AID its low bits name, with a warning
// naming the attribute.
TEST(PortConfig, OdaRightsEntriesTakeTheLowBits) {
  struct Row {
    const char* aid;
    const char* value;
    uint16_t storedAid;
    uint8_t storedValue;
    const char* warned;  // the attribute a warning names, or null
  };
  // 84951 is 0x14BD7, so its low 16 bits are 0x4BD7 (19415). 257 keeps 1, -1 as an AID gives
  // 0xFFFF, and 2^32 + 1 as a Value keeps 1.
  const Row rows[] = {
      {"19415", "0", 0x4BD7, 0, nullptr},     {"84951", "0", 0x4BD7, 0, "AID"},  // 0x14BD7
      {"19415", "256", 0x4BD7, 0, "Value"},                                      // 0x100
      {"19415", "257", 0x4BD7, 1, "Value"},   {"-1", "0", 0xFFFF, 0, "AID"},
      {"52550", "-2", 0xCD46, 0xFE, "Value"}, {"4294967296", "4294967297", 0x0000, 1, "AID"},
  };
  for (const Row& row : rows) {
    const std::string xml =
        std::string("<port><odarights AID=\"7\" Value=\"1\"/><odarights AID=\"") + row.aid +
        "\" Value=\"" + row.value + "\"/></port>";
    SCOPED_TRACE(xml);
    XMLDocument doc;
    CRDSPortConfig config;
    // The value 0x55 is seeded under the same AID, so the row proves the entry replaces it rather
    // than being skipped.
    config.SetODARight(row.storedAid, 0x55);  // replaced by the entry
    CLogCapture log;
    ASSERT_TRUE(config.LoadXml(ParsePort(doc, xml)));
    std::map<uint16_t, uint8_t> expected = {{7, 1}};
    expected[row.storedAid] = row.storedValue;
    EXPECT_EQ(config.GetODARights(), expected);
    if (row.warned == nullptr) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_TRUE(log.Contains(std::string("xml attribute ") + row.warned + "=")) << log.Text();
      EXPECT_TRUE(log.Contains("odarights")) << log.Text();
    }
    // Being allowed follows bit 0 of the stored value. For example, 0xFE denies and 1 allows.
    EXPECT_EQ(config.IsODAAllowed(row.storedAid), (row.storedValue & 1) != 0);
  }
  // A save writes the entries as they were taken, and they read back without a warning.
  XMLDocument doc;
  CRDSPortConfig config;
  ASSERT_TRUE(
      config.LoadXml(ParsePort(doc, "<port><odarights AID=\"84951\" Value=\"256\"/></port>")));
  XMLDocument saved;
  XMLElement* port = saved.NewElement("port");
  saved.InsertEndChild(port);
  config.SaveXml(port);
  const XMLElement* entry = port->FirstChildElement("odarights");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->Attribute("AID"), "19415");
  EXPECT_STREQ(entry->Attribute("Value"), "0");
}

// MaxConnections is an 8-bit field: a wider number counts by its low 8 bits, with a warning,
// and the save writes what was taken.
TEST(PortConfig, MaxConnectionsTakesTheLowEightBits) {
  const struct {
    const char* text;
    unsigned stored;
    bool warned;
  } rows[] = {{"3", 3, false}, {"300", 44, true}, {"256", 0, true}, {"-1", 255, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    XMLDocument doc;
    XMLElement* port = ParsePort(doc, std::string("<port MaxConnections=\"") + row.text + "\"/>");
    CRDSPortConfig config;
    CLogCapture log;
    ASSERT_TRUE(config.LoadXml(port));
    EXPECT_EQ(config.GetMaxConnections(), row.stored);
    EXPECT_EQ(log.Contains("xml attribute MaxConnections="), row.warned) << log.Text();
    // The save overwrites the attribute in the element the value was loaded from. It must read
    // back as the reduced number, not the original text.
    config.SaveXml(port);
    EXPECT_EQ(port->UnsignedAttribute("MaxConnections"), row.stored);
  }
}

// The older element form names the kind in "Type" and carries device, baud rate and port,
// each read whatever the kind.
TEST(PortConfig, LoadXmlOldTakesTheKindFromType) {
  struct Row {
    const char* xml;
    uint32_t kind;
    const char* description;
    uint32_t baudRate;
    const char* warned;
  };
  // The type name must match exactly: "tcp" in lower case leaves kKindNone, with a warning naming
  // "Type". In the last row only the bad port is warned about. The port falls back to 3005 and the
  // baud rate 0 to 9600.
  const Row rows[] = {
      {"<port Type=\"TCP\" Device=\"/dev/ttyS3\" Baudrate=\"19200\" Port=\"4000\"/>",
       CRDSPortConfig::kKindTCP, "TCP:0.0.0.0:4000", 19200, nullptr},
      {"<port Type=\"UDP\" Port=\"4100\"/>", CRDSPortConfig::kKindUDP, "UDP:0.0.0.0:4100", 9600,
       nullptr},
      {"<port Type=\"Serial\" Device=\"/dev/ttyUSB0\" Baudrate=\"38400\" Port=\"4200\"/>",
       CRDSPortConfig::kKindSerial, "Serial:/dev/ttyUSB0", 38400, nullptr},
      // "Kind" is the newer form's attribute: not read here.
      {"<port Kind=\"TCP\" Device=\"/dev/ttyS1\"/>", CRDSPortConfig::kKindNone, "", 9600, nullptr},
      {"<port Type=\"tcp\" Port=\"4300\"/>", CRDSPortConfig::kKindNone, "", 9600, "Type"},
      {"<port Type=\"TCP\" Baudrate=\"0\" Port=\"70000\"/>", CRDSPortConfig::kKindTCP,
       "TCP:0.0.0.0:3005", 9600, "Port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.xml);
    XMLDocument doc;
    CRDSPortConfig config;
    CLogCapture log;
    ASSERT_TRUE(config.LoadXmlOld(ParsePort(doc, row.xml)));
    EXPECT_EQ(config.GetKind(), row.kind);
    EXPECT_EQ(config.GetDescription(), row.description);
    EXPECT_EQ(config.GetBaudRate(), row.baudRate);
    if (row.warned != nullptr) {
      EXPECT_TRUE(log.Contains(row.warned)) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
  XMLDocument doc;
  CRDSPortConfig config;
  // Unlike LoadXml with a TCP kind, the older form takes the device even for a network kind.
  ASSERT_TRUE(config.LoadXmlOld(ParsePort(doc, "<port Type=\"TCP\" Device=\"/dev/ttyS3\"/>")));
  EXPECT_EQ(config.GetDevice(), "/dev/ttyS3");  // read for a network port too
  // A null element returns false.
  EXPECT_FALSE(config.LoadXmlOld(nullptr));
}

TEST(PortConfig, SaveAndLoadKeepEverything) {
  // Every field is set to a non-default value, so the reload shows each one surviving.
  CRDSPortConfig saved;
  saved.SetKind(CRDSPortConfig::kKindSerial);
  saved.SetDevice("/dev/ttyUSB1");
  saved.SetBaudRate(56000);
  CIPv4 address;
  ASSERT_TRUE(address.SetAddress("172.16.5.9"));
  address.SetPort(4002);
  saved.SetAddress(address);
  saved.SetComMode(0);
  saved.SetTimeOut(12);
  saved.SetMaxConnections(3);
  saved.SetRight(0x0A, 0);     // RT refused
  saved.SetRight(0x24, 0x03);  // other bits survive too
  saved.SetRight(0xFE, 0xFF);
  saved.SetODARight(0x4BD7, 0);
  saved.SetODARight(0xCD46, 1);
  // 0x81 has bit 0 set, so it allows. The reload must keep the full byte, not just that bit.
  saved.SetODARight(0x0D45, 0x81);

  // A stored element with something of another program's, and stale entries to replace.
  XMLDocument doc;
  // The save must keep the foreign attribute and the foreign child, replace the plain-text rights,
  // and cut the four stale entries down to the three it holds.
  XMLElement* port =
      ParsePort(doc,
                "<port Kind=\"Serial\" Extra=\"keep\"><note>keep</note>"
                "<rights>plain</rights><odarights AID=\"1\" Value=\"0\"/><odarights AID=\"2\" "
                "Value=\"0\"/><odarights AID=\"3\" Value=\"0\"/><odarights AID=\"4\" Value=\"0\"/>"
                "</port>");
  saved.SaveXml(port);
  // A second save on the same element must not duplicate the rights or odarights children.
  saved.SaveXml(port);  // saving again updates in place
  EXPECT_EQ(CountChildren(port, "rights"), 1);
  EXPECT_EQ(CountChildren(port, "odarights"), 3);
  EXPECT_STREQ(port->Attribute("Extra"), "keep");
  EXPECT_NE(port->FirstChildElement("note"), nullptr);
  EXPECT_STREQ(port->Attribute("Kind"), "Serial");
  EXPECT_STREQ(port->Attribute("Device"), "/dev/ttyUSB1");
  EXPECT_STREQ(port->Attribute("IP"), "172.16.5.9");
  EXPECT_STREQ(port->Attribute("Port"), "4002");
  EXPECT_STREQ(port->Attribute("ComMode"), "0");
  EXPECT_STREQ(port->Attribute("Baudrate"), "56000");
  EXPECT_STREQ(port->Attribute("TimeOutSeconds"), "12");
  EXPECT_STREQ(port->Attribute("MaxConnections"), "3");

  const std::string text = Print(doc);
  // Two hex digits for each MEC from 0x00 to 0xFE, written inside a CDATA section.
  const std::string rights = saved.GetRightsText();
  EXPECT_EQ(rights.size(), 510u);
  EXPECT_EQ(rights.substr(0x0A * 2, 2), "00");
  EXPECT_EQ(rights.substr(0x24 * 2, 2), "03");
  EXPECT_NE(text.find("<![CDATA[" + rights + "]]>"), std::string::npos) << text;

  XMLDocument reread;
  ASSERT_EQ(reread.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  // The same saved element is loaded under two kinds. A serial kind describes itself by device and
  // a UDP kind by address, while every other field comes back the same.
  for (const uint32_t kind : {CRDSPortConfig::kKindSerial, CRDSPortConfig::kKindUDP}) {
    CRDSPortConfig loaded;
    loaded.SetKind(kind);
    ASSERT_TRUE(loaded.LoadXml(reread.FirstChildElement("port")));
    EXPECT_EQ(loaded.GetBaudRate(), 56000u);
    EXPECT_EQ(loaded.GetComMode(), 0u);
    EXPECT_EQ(loaded.GetTimeOut(), 12u);
    EXPECT_EQ(loaded.GetMaxConnections(), 3u);
    // Stops before 0xFF, which a save does not write and a load does not read.
    for (int mec = 0; mec < 0xFF; ++mec)
      EXPECT_EQ(loaded.GetRight(static_cast<uint8_t>(mec)),
                saved.GetRight(static_cast<uint8_t>(mec)))
          << mec;
    EXPECT_EQ(loaded.GetODARights(), saved.GetODARights());
    EXPECT_FALSE(loaded.IsODAAllowed(0x4BD7));
    EXPECT_TRUE(loaded.IsODAAllowed(0x0D45));
    if (kind == CRDSPortConfig::kKindSerial)
      EXPECT_EQ(loaded.GetDescription(), "Serial:/dev/ttyUSB1");
    else
      EXPECT_EQ(loaded.GetDescription(), "UDP:172.16.5.9:4002");
  }
}

// The control server may hand over a device name with any bytes: the copy stays XML a standard
// parser takes (no control byte and nothing above 0x7F in the attribute values) and the name comes
// back whole.
TEST(PortConfig, DeviceNameKeepsEveryByteInAReadableFile) {
  const std::string plain = "/dev/ttyUSB1";
  // The 10 explicit bytes include control characters, DEL and bytes above 0x7F. The XML-special
  // characters follow them.
  const std::string odd = std::string("COM\x01\r\n\t\x7F\xE9\xFF", 10) + "\"<&>";
  for (const std::string& device : {plain, odd}) {
    CRDSPortConfig saved;
    saved.SetKind(CRDSPortConfig::kKindSerial);
    saved.SetDevice(device);
    XMLDocument doc;
    saved.SaveXml(ParsePort(doc, "<port/>"));
    const std::string text = Print(doc);
    // Every printed byte must be printable ASCII or the newline the printer adds.
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE((byte >= 0x20 && byte <= 0x7F) || byte == '\n') << int{byte} << " in " << text;
    }
    // A "DeviceHex" attribute appears only for the odd name. The plain name is written directly.
    EXPECT_EQ(text.find("DeviceHex") == std::string::npos, device == plain) << text;
    XMLDocument reread;
    ASSERT_EQ(reread.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    CRDSPortConfig loaded;
    loaded.SetKind(CRDSPortConfig::kKindSerial);
    ASSERT_TRUE(loaded.LoadXml(reread.FirstChildElement("port")));
    EXPECT_EQ(loaded.GetDevice(), device);
  }
}

TEST(PortConfig, ChangedAccessRightIsNotUndoneByAStaleEntry) {
  XMLDocument doc;
  XMLElement* port = ParsePort(
      doc, "<port><odarights AID=\"5\" Value=\"1\"/><odarights AID=\"5\" Value=\"0\"/></port>");
  CRDSPortConfig config;
  ASSERT_TRUE(config.LoadXml(port));
  EXPECT_FALSE(config.IsODAAllowed(5));  // the later entry wins
  config.SetODARight(5, 1);
  // The save must drop both stale entries, or a reload would take the later Value 0 again and undo
  // the change.
  config.SaveXml(port);
  CRDSPortConfig reloaded;
  ASSERT_TRUE(reloaded.LoadXml(port));
  EXPECT_TRUE(reloaded.IsODAAllowed(5));
}

TEST(PortConfig, SlotWithoutKindWritesNoKind) {
  XMLDocument doc;
  XMLElement* port = ParsePort(doc, "<port Kind=\"TCP\"/>");
  CRDSPortConfig config;
  // A fresh object has kKindNone, and saving it removes the existing "Kind" attribute instead of
  // writing one.
  config.SaveXml(port);
  EXPECT_EQ(port->Attribute("Kind"), nullptr);
}

TEST(PortConfigZK, ConfirmedRateReachesBothStatusRecords) {
  CRDSPortConfigZK config;
  config.SetBaudRate(56000);
  // OnChanged before SetStatusRecords has no records to write and must return quietly.
  config.OnChanged();  // no records yet: nothing to do
  uint8_t record[CRDSPortConfigZK::kRecordSize] = {};
  uint8_t copy[CRDSPortConfigZK::kRecordSize] = {};
  config.SetStatusRecords(record, copy);
  config.OnChanged();
  uint32_t value = 0;
  // The rate is read back with memcpy in host byte order from the same offset in both buffers.
  std::memcpy(&value, record + CRDSPortConfigZK::kRecordBaudRateOffset, sizeof value);
  EXPECT_EQ(value, 56000u);
  std::memcpy(&value, copy + CRDSPortConfigZK::kRecordBaudRateOffset, sizeof value);
  EXPECT_EQ(value, 56000u);
  // Byte 0 of the record and byte 59 of the copy stay zero, so the write touches only the rate's
  // bytes.
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(copy[59], 0);
}

}  // namespace
