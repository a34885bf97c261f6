/*
 * Checks the XmlUtils helpers against one small parsed configuration. SetUp parses a document once
 * per test and stores the `v` element, which carries attributes for every getter case. Each test
 * reads from that shared document. The cases cover clamping of integer text, the boolean spellings
 * that are accepted, absent attributes and null arguments, child lookup by attribute value,
 * inherited attributes, and the path strings built from an element's ancestors.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <tinyxml2.h>

#include "zklib/XmlUtils.h"

namespace {

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_EQ inside SetUp only returns from SetUp, so if parsing fails m_v stays null and each
    // test body still runs against it.
    ASSERT_EQ(m_doc.Parse(R"(<config _zk_file_path_="/cfg/rds_config.xml" mode="outer">
      <rdsencoder name="enc">
        <dataset dsn="1"/><dataset dsn="2" mode="inner"/>
        <v i="-42" big="99999999999" neg="-99999999999" u="4000000000" ubig="4294967296"
           uneg="-1" junk="abc" d="12.5" b1="TRUE" b2="1" b3="Yes" b4="no" b5="on"/>
      </rdsencoder>
    </config>)"),
              tinyxml2::XML_SUCCESS);
    m_v = m_doc.RootElement()->FirstChildElement("rdsencoder")->FirstChildElement("v");
  }
  tinyxml2::XMLDocument m_doc;
  const tinyxml2::XMLElement* m_v = nullptr;
};

TEST_F(XmlTest, IntegerGettersClamp) {
  struct IntCase {
    const char* name;
    int expected;
  };
  // Out-of-range text clamps to INT_MIN or INT_MAX, and non-numeric text such as "abc" yields 0
  // rather than leaving the starting 7.
  for (const IntCase& c : {IntCase{"i", -42}, IntCase{"big", INT_MAX}, IntCase{"neg", INT_MIN},
                           IntCase{"u", INT_MAX}, IntCase{"junk", 0}}) {
    int value = 7;
    EXPECT_NE(XmlAttrInt(m_v, c.name, &value), nullptr) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
  struct UIntCase {
    const char* name;
    unsigned expected;
  };
  // "ubig" is 2^32 and "big" is larger, so both clamp to UINT_MAX, while the in-range negative -42
  // wraps to 2^32 - 42 = 4294967254.
  for (const UIntCase& c :
       {UIntCase{"u", 4000000000u}, UIntCase{"ubig", UINT_MAX}, UIntCase{"big", UINT_MAX},
        UIntCase{"uneg", UINT_MAX}, UIntCase{"i", 4294967254u}, UIntCase{"junk", 0}}) {
    unsigned value = 7;
    EXPECT_NE(XmlAttrUInt(m_v, c.name, &value), nullptr) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }
}

TEST_F(XmlTest, AbsentAttributeLeavesValueUnchanged) {
  int i = 7;
  unsigned u = 8;
  double d = 9.5;
  bool b = true;
  std::string s = "keep";
  EXPECT_EQ(XmlAttrInt(m_v, "none", &i), nullptr);
  EXPECT_EQ(XmlAttrUInt(m_v, "none", &u), nullptr);
  EXPECT_EQ(XmlAttrDouble(m_v, "none", &d), nullptr);
  EXPECT_EQ(XmlAttrBool(m_v, "none", &b), nullptr);
  EXPECT_EQ(XmlAttrString(m_v, "none", &s), nullptr);
  // A null element also returns nullptr, so the value checks below cover that case too.
  EXPECT_EQ(XmlAttrInt(nullptr, "i", &i), nullptr);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 8u);
  EXPECT_EQ(d, 9.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "keep");

  EXPECT_STREQ(XmlAttrString(m_v, "junk", &s), "abc");
  EXPECT_EQ(s, "abc");
  EXPECT_STREQ(XmlAttrDouble(m_v, "d", &d), "12.5");
  EXPECT_EQ(d, 12.5);
  // A null target still returns the attribute text, so callers can test for presence without
  // reading the value.
  EXPECT_STREQ(XmlAttrInt(m_v, "i", nullptr), "-42");  // text without a target
}

TEST_F(XmlTest, BoolGetter) {
  struct Case {
    const char* name;
    bool expected;
  };
  // Only "TRUE", "1" and "Yes" count as true, while "on" and "-42" read as false; each value
  // starts as the opposite of its expected result so an untouched value fails.
  for (const Case& c : {Case{"b1", true}, Case{"b2", true}, Case{"b3", true}, Case{"b4", false},
                        Case{"b5", false}, Case{"i", false}}) {
    bool value = !c.expected;
    EXPECT_NE(XmlAttrBool(m_v, c.name, &value), nullptr);
    EXPECT_EQ(value, c.expected) << c.name;
  }
}

TEST_F(XmlTest, ElementLookups) {
  const tinyxml2::XMLElement* enc = m_doc.RootElement()->FirstChildElement("rdsencoder");
  const tinyxml2::XMLElement* ds2 = XmlFindChild(enc, "dataset", "dsn", "2");
  ASSERT_NE(ds2, nullptr);
  EXPECT_STREQ(ds2->Attribute("mode"), "inner");
  // With an empty attribute name and null value, the lookup returns the first child with the tag.
  EXPECT_EQ(XmlFindChild(enc, "dataset", "", nullptr), enc->FirstChildElement("dataset"));
  EXPECT_EQ(XmlFindChild(enc, "dataset", "dsn", "3"), nullptr);

  const tinyxml2::XMLElement* ds1 = XmlFindChild(enc, "dataset", "dsn", "1");
  EXPECT_EQ(XmlGetInheritedAttribute(ds2, "mode", "dflt", true), "inner");
  // When the flag is true, ds1 has no mode, so the value is taken from the root's `mode`
  // attribute; when it is false, the default is returned.
  EXPECT_EQ(XmlGetInheritedAttribute(ds1, "mode", "dflt", true), "outer");
  EXPECT_EQ(XmlGetInheritedAttribute(ds1, "mode", "dflt", false), "dflt");
  // A null default yields an empty string.
  EXPECT_EQ(XmlGetInheritedAttribute(ds1, "none", nullptr, true), "");
}

TEST_F(XmlTest, ElementPath) {
  EXPECT_EQ(XmlGetElementPath(m_v), "/cfg/rds_config.xml->rdsencoder->v");
  // The root's `_zk_file_path_` value appears in place of its tag name.
  EXPECT_EQ(XmlGetElementPath(m_doc.RootElement()), "/cfg/rds_config.xml");

  tinyxml2::XMLDocument plain;
  ASSERT_EQ(plain.Parse("<a><b>text</b></a>"), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* b = plain.RootElement()->FirstChildElement("b");
  EXPECT_EQ(XmlGetElementPath(b), "a->b");
  // A non-element node adds the fixed "(not an element)" segment after its parent's path.
  EXPECT_EQ(XmlGetElementPath(b->FirstChild()), "a->b->(not an element)");
  EXPECT_EQ(XmlGetElementPath(nullptr), "");
}

}  // namespace
