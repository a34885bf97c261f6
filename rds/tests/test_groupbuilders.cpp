// Exact groups of each builder, as "A B C D" hex words. Block B is worked out bit by bit:
// group number << 12 | version << 11 | TP << 10 | PTY << 5 | type bits; with the reference
// programme (TP on, PTY 10) that is 0x0540 + 0x1000 * group number (+ 0x0800 for B).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rds/tests/group_test_util.h"

namespace {

using Table = std::vector<std::string>;

Table BuildMany(CGeneratorRig& rig, uint32_t code, int count) {
  Table groups;
  for (int i = 0; i < count; ++i) groups.push_back(rig.Build(code));
  return groups;
}

TEST(GroupBuilders, Group0AWithAFPairs) {
  CGeneratorRig rig;
  // Block B: 0x0540 | MS (0x08) | DI bit d3..d0 of 1001 at bit 2 | segment. Block C: AF
  // method A, E3 = "3 AFs follow", then 40 41 and the filler CD (IEC 62106 Table 10).
  const Table expected = {"1234 054C E340 4142", "1234 0549 41CD 4344", "1234 054A E340 4546",
                          "1234 054F 41CD 4748", "1234 054C E340 4142"};
  EXPECT_EQ(BuildMany(rig, 0, 5), expected);
}

TEST(GroupBuilders, Group0AWithoutAFSendsNoAFCode) {
  CGeneratorRig rig;
  rig.Tuned().m_af[0] = 0;
  // 224 (E0) = "no AF exists", then the filler 205 (CD).
  EXPECT_EQ(rig.Build(0), "1234 054C E0CD 4142");
}

TEST(GroupBuilders, Group0BAnd15B) {
  CGeneratorRig rig;
  // 0B: 0x0D40 | MS | DI bit | segment, block C = PI.
  const Table expected0B = {"1234 0D4C 1234 4142", "1234 0D49 1234 4344", "1234 0D4A 1234 4546",
                            "1234 0D4F 1234 4748"};
  EXPECT_EQ(BuildMany(rig, 1, 4), expected0B);
  // 15B: 0xFD40 | the same switching bits, block C = PI, block D = block B.
  const Table expected15B = {"1234 FD4C 1234 FD4C", "1234 FD49 1234 FD49", "1234 FD4A 1234 FD4A",
                             "1234 FD4F 1234 FD4F"};
  EXPECT_EQ(BuildMany(rig, 31, 4), expected15B);
  rig.Tuned().SetFlag(CRDSProgramme::kFlagTA, true);
  EXPECT_EQ(rig.Build(31), "1234 FD5C 1234 FD5C");  // TA is bit 4
}

TEST(GroupBuilders, PTYAndTNGDAreMaskedToTheirFields) {
  CGeneratorRig rig;
  rig.Tuned().m_pty = 0xFF;  // only 5 bits fit
  rig.DataSet().m_tngd = 0xFF;
  rig.DataSet().m_variantSequences[2] = {0};
  EXPECT_EQ(rig.Build(1), "1234 0FEC 1234 4142");
  // 1A: 0x1000 | TP | PTY 31 << 5 (0x3E0) | TNGD 7 << 2.
  EXPECT_EQ(rig.Build(2), "1234 17FC 0000 0000");
}

TEST(GroupBuilders, Group1AVariantsAnd1B) {
  CGeneratorRig rig;
  CRDSProgramme& tuned = rig.Tuned();
  tuned.m_pin = 0xC36D;          // day 24, 13:45 (IEC 62106, 6.1.5.2: 5+5+6 bits)
  tuned.m_linkageInfo = 0x8000;  // linkage actuator
  rig.DataSet().m_tngd = 5;
  rig.DataSet().m_slowLabelingCodes[0] = 0x0E1;  // variant 0: paging + ECC E1
  rig.DataSet().m_slowLabelingCodes[3] = 0x0DE;  // variant 3: language code
  rig.DataSet().m_variantSequences[2] = {0, 3};
  // Block B: 0x1540 | TNGD 5 << 2 (0x14); block C: LA | variant << 12 | code; block D: PIN.
  const Table expected1A = {"1234 1554 80E1 C36D", "1234 1554 B0DE C36D", "1234 1554 80E1 C36D"};
  EXPECT_EQ(BuildMany(rig, 2, 3), expected1A);
  // 1B: 0x1D40, block C = PI, block D = PIN.
  EXPECT_EQ(rig.Build(3), "1234 1D40 1234 C36D");
}

TEST(GroupBuilders, Group1AVariantEightFailsAndTheNextCallWraps) {
  CGeneratorRig rig;
  rig.DataSet().m_variantSequences[2] = {0, 8};
  EXPECT_EQ(rig.Build(2), "1234 1540 0000 0000");
  EXPECT_EQ(rig.Build(2), "");
  EXPECT_EQ(rig.Build(2), "1234 1540 0000 0000");
  rig.DataSet().m_variantSequences[2].clear();
  EXPECT_EQ(rig.Build(2), "");
}

TEST(GroupBuilders, Group2ARadiotextWithRepeatsAndABFlag) {
  CGeneratorRig rig;
  CRDSProgramme& tuned = rig.Tuned();
  tuned.m_rtStrategy = 10;  // a carriage return, then blanks to a multiple of 4
  AddRadiotext(tuned, "HELLO", 2, true);
  AddRadiotext(tuned, "HI", 1, false);
  // "HELLO\r  ": segment 0 "HELL", segment 1 "O\r  "; A/B flag (bit 4) set; twice, then
  // "HI\r " with the flag clear, then the first message again.
  const Table expected = {"1234 2550 4845 4C4C", "1234 2551 4F0D 2020", "1234 2550 4845 4C4C",
                          "1234 2551 4F0D 2020", "1234 2540 4849 0D20", "1234 2550 4845 4C4C"};
  EXPECT_EQ(BuildMany(rig, 4, 6), expected);
}

TEST(GroupBuilders, Group2BRadiotextHasSixteenSegmentsAtMost) {
  CGeneratorRig rig;
  CRDSProgramme& tuned = rig.Tuned();
  tuned.m_rtStrategy = 10;
  AddRadiotext(tuned, "HELLO", 1, true);
  // Block B 0x2D40 | A/B | address; block C = PI; block D two characters.
  const Table expected = {"1234 2D50 1234 4845", "1234 2D51 1234 4C4C", "1234 2D52 1234 4F0D",
                          "1234 2D53 1234 2020", "1234 2D50 1234 4845"};
  EXPECT_EQ(BuildMany(rig, 5, 5), expected);

  CGeneratorRig wide;
  wide.Tuned().m_rtStrategy = 0;  // blanks to 64 characters: more than 2B can address
  AddRadiotext(wide.Tuned(), "0123456789012345678901234567890123456789", 1, false);
  const Table groups = BuildMany(wide, 5, 17);
  EXPECT_EQ(groups[0], "1234 2D40 1234 3031");
  EXPECT_EQ(groups[15], "1234 2D4F 1234 3031");  // characters 30, 31 at address 15
  EXPECT_EQ(groups[16], "1234 2D40 1234 3031");  // then from the start again
}

TEST(GroupBuilders, RadiotextBlankAndCarriageReturnStillGoOut) {
  CGeneratorRig rig;
  rig.Tuned().m_rtStrategy = 11;  // blanks to a multiple of 4 only
  AddRadiotext(rig.Tuned(), "\r", 1, false);
  EXPECT_EQ(rig.Build(4), "1234 2540 0D20 2020");
  CGeneratorRig empty;
  empty.Tuned().m_rtStrategy = 11;
  AddRadiotext(empty.Tuned(), "", 1, false);  // padded length 0: nothing to send
  EXPECT_EQ(empty.Build(4), "");
}

TEST(GroupBuilders, Group3AApplicationIdentification) {
  CGeneratorRig rig;
  CRDSODAApplication* app = rig.m_config.ObtainApplication(0x4BD7);
  ASSERT_TRUE(rig.m_config.AssignApplicationGroup(app, 22));  // 11A
  app->m_shortMessages = {0x0040, 0x0041};
  app->m_pendingShortMessages = {0xAAAA};
  app->m_activityTimeMs = rig.m_clock.m_tickMs;
  app->m_timeout = 1;
  // Block B 0x3540 | application group type code 22 (10110); block C message; block D AID.
  const Table expected = {"1234 3556 AAAA 4BD7", "1234 3556 0040 4BD7", "1234 3556 0041 4BD7",
                          "1234 3556 0040 4BD7"};
  EXPECT_EQ(BuildMany(rig, 6, 4), expected);
  rig.m_clock.m_tickMs += 60001;  // a minute and a bit without data: expired
  EXPECT_EQ(rig.Build(6), "1234 355F 0041 4BD7");
}

TEST(GroupBuilders, Group3AFollowsTheDataSetSequence) {
  CGeneratorRig rig;
  CRDSODAApplication* a = rig.m_config.ObtainApplication(0x1111);
  CRDSODAApplication* b = rig.m_config.ObtainApplication(0x2222);
  ASSERT_TRUE(rig.m_config.AssignApplicationGroup(a, 7));   // 3B
  ASSERT_TRUE(rig.m_config.AssignApplicationGroup(b, 23));  // 11B
  a->m_shortMessages = {1};
  b->m_shortMessages = {2};
  rig.DataSet().m_oda3aSequence = {23, 40, 7, 23};
  const Table expected = {"1234 3557 0002 2222", "1234 3547 0001 1111", "1234 3557 0002 2222",
                          "1234 3557 0002 2222"};
  EXPECT_EQ(BuildMany(rig, 6, 4), expected);
}

TEST(GroupBuilders, Group4AClockTime) {
  CGeneratorRig rig;
  rig.m_config.m_rtcLocalTimeOffset = -2;
  CRDSGroup group;
  // 2026-12-09 09:00:00 UTC = Unix 1796806800. MJD = 14956 + 9 + int(126 * 365.25) +
  // int(13 * 30.6001) = 61383 = 0xEFC7: bits 16-15 = 1 into block B, bits 14-0 << 1 | hour
  // bit 4 (0) = 0xDF8E in block C. Block D: hour 9 << 12 | minute 0 | sign 0x20 | 2.
  ASSERT_TRUE(rig.m_generator.Build4A(group, 1796806800.0L - 0.05L));
  EXPECT_EQ(group.ToHex(), "1234 4541 DF8E 9022");
  // Offsets keep to their five bits; +45 half hours would spill into the sign otherwise.
  rig.m_config.m_rtcLocalTimeOffset = 45;
  ASSERT_TRUE(rig.m_generator.Build4A(group, 1796806800.0L));
  EXPECT_EQ(group.ToHex(), "1234 4541 DF8E 900D");
  rig.m_config.m_rtcZero = true;
  ASSERT_TRUE(rig.m_generator.Build4A(group, 1796806800.0L));
  EXPECT_EQ(group.ToHex(), "1234 4540 0000 0000");
  // From anywhere but the minute edge a 4A is a failed try.
  EXPECT_EQ(rig.Build(8), "");
}

// Clock time across date boundaries. Expected words from IEC 62106 (clock-time group,
// Figure 18): block B bits 1-0 = MJD bits 16-15; block C = MJD bits 14-0 << 1 | hour bit 4;
// block D = hour bits 3-0 << 12 | minute << 6 | sign (0x20, negative) | half hours. MJD is
// days since 1858-11-17, counted by hand from MJD 51544 = 2000-01-01:
// - 2000-02-29 = 51544 + 31 + 28 = 51603 = 0xC993 (2000 is a leap year);
// - 2028-02-29 = 51544 + 28 * 365 + 7 leap days (2000..2024) + 59 = 61830 = 0xF186;
// - 2100-01-01 = 51544 + 100 * 365 + 25 leap days (2000..2096) = 88069; 2100 is no leap year,
//   so 2100-02-28 = 88069 + 58 = 88127 = 0x1583F and 2100-03-01 = 88128 = 0x15840.
// The Annex G conversion formula (Y x 365.25) is only valid up to 2100-02-28 and would give
// 88129 for 2100-03-01.
struct CClockTimeCase {
  long double clock;  // RDS clock, Unix seconds
  int32_t offset;     // half hours
  const char* expected;
};

TEST(GroupBuilders, Group4AClockTimeAcrossDateBoundaries) {
  const CClockTimeCase cases[] = {
      // 2000-02-29 00:00 (951782400), -0.5 h: MJD 0xC993 -> B bits 1, C 0x9326, D 0x0021.
      {951782400.0L, -1, "1234 4541 9326 0021"},
      // 2028-02-29 23:45 (1835395200 + 85500), -4.5 h: hour 23 = 1 0111, MJD 0xF186 ->
      // C (0xF186 << 1 | 1) & 0xFFFF = 0xE30D; D 7 << 12 | 45 << 6 | 0x20 | 9 = 0x7B69.
      {1835480700.0L, -9, "1234 4541 E30D 7B69"},
      // 0.05 s before 2028-03-01 00:00 the group already names 00:00 of 03-01: MJD 61831.
      {1835481600.0L - 0.05L, 0, "1234 4541 E30E 0000"},
      // 2100-02-28 12:00 (4107456000 + 43200), -12 h: MJD 0x1583F -> B bits 2, C 0xB07E,
      // D 0xC000 | 0x20 | 24 = 0xC038.
      {4107499200.0L, -24, "1234 4542 B07E C038"},
      // 2100-03-01 00:00 (4107542400), +1 h: MJD 0x15840 -> B bits 2, C 0xB080, D 0x0002.
      {4107542400.0L, 2, "1234 4542 B080 0002"},
  };
  for (const CClockTimeCase& c : cases) {
    CGeneratorRig rig;
    rig.m_config.m_rtcLocalTimeOffset = c.offset;
    CRDSGroup group;
    ASSERT_TRUE(rig.m_generator.Build4A(group, c.clock));
    EXPECT_EQ(group.ToHex(), c.expected) << static_cast<double>(c.clock);
  }
  // A clock no calendar can hold (a wild "RTCDiffTime" in the file) builds nothing.
  CGeneratorRig rig;
  CRDSGroup group;
  EXPECT_FALSE(rig.m_generator.Build4A(group, 1e300L));
  EXPECT_FALSE(rig.m_generator.Build4A(group, -1e300L));
  EXPECT_FALSE(rig.m_generator.Build4A(group, std::numeric_limits<long double>::quiet_NaN()));
}

// IEC 62106, basic tuning groups: segment address 0..3 carries DI bit d3, d2, d1, d0 (d0
// stereo, d1 artificial head, d2 compressed, d3 dynamic PTY); TA is block B bit 4, M/S
// bit 3. A single DI bit shows the order, which a symmetric DI such as 1001 cannot.
TEST(GroupBuilders, DecoderIdentificationBitsGoOutD3First) {
  struct CDICase {
    uint8_t di;
    Table expected0B;
  };
  // 0B with TA on and M/S off (speech): 0x0D40 | TA 0x10 | DI bit 0x04 | segment.
  const CDICase cases[] = {
      {0x8,
       {"1234 0D54 1234 4142", "1234 0D51 1234 4344", "1234 0D52 1234 4546",
        "1234 0D53 1234 4748"}},
      {0x4,
       {"1234 0D50 1234 4142", "1234 0D55 1234 4344", "1234 0D52 1234 4546",
        "1234 0D53 1234 4748"}},
      {0x1,
       {"1234 0D50 1234 4142", "1234 0D51 1234 4344", "1234 0D52 1234 4546",
        "1234 0D57 1234 4748"}},
  };
  for (const CDICase& c : cases) {
    CGeneratorRig rig;
    rig.Tuned().SetDI(c.di);
    rig.Tuned().SetFlag(CRDSProgramme::kFlagTA, true);
    rig.Tuned().SetFlag(CRDSProgramme::kFlagMS, false);
    EXPECT_EQ(BuildMany(rig, 1, 4), c.expected0B) << int(c.di);
  }
  // 0A and 15B with dynamic PTY only (d3): the bit rides in segment 0 alone.
  CGeneratorRig rig;
  rig.Tuned().SetDI(0x8);
  const Table expected0A = {"1234 054C E340 4142", "1234 0549 41CD 4344", "1234 054A E340 4546",
                            "1234 054B 41CD 4748"};
  EXPECT_EQ(BuildMany(rig, 0, 4), expected0A);
  const Table expected15B = {"1234 FD4C 1234 FD4C", "1234 FD49 1234 FD49", "1234 FD4A 1234 FD4A",
                             "1234 FD4B 1234 FD4B"};
  EXPECT_EQ(BuildMany(rig, 31, 4), expected15B);
}

TEST(GroupBuilders, Group5ATransparentData) {
  CGeneratorRig rig;
  auto message = std::make_unique<CRDS_TDCmsg>();
  message->SetChannel(3);
  message->m_data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  rig.m_config.m_specialMsgs.m_tdcACyclic.push_back(std::move(message));
  auto shortOnce = std::make_unique<CRDS_TDCmsg>();
  shortOnce->m_data = {0xEE, 0xEE};  // less than one 5A group: never goes
  rig.m_config.m_specialMsgs.m_tdcAOnce.push_back(std::move(shortOnce));
  // Block B 0x5540 | channel 3; four bytes a group; the ninth byte is a trailing part.
  const Table expected = {"1234 5543 0102 0304", "1234 5543 0506 0708", "1234 5543 0102 0304"};
  EXPECT_EQ(BuildMany(rig, 10, 3), expected);
  EXPECT_TRUE(rig.m_config.m_specialMsgs.m_tdcAOnce.empty());
}

TEST(GroupBuilders, Group5BTransparentDataOnce) {
  CGeneratorRig rig;
  auto message = std::make_unique<CRDS_TDCmsg>();
  message->SetChannel(31);
  message->m_data = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  rig.m_config.m_specialMsgs.m_tdcBOnce.push_back(std::move(message));
  // Block B 0x5D40 | channel 31; block C = PI; the message goes once, then nothing.
  const Table expected = {"1234 5D5F 1234 A1A2", "1234 5D5F 1234 A3A4", ""};
  EXPECT_EQ(BuildMany(rig, 11, 3), expected);
}

TEST(GroupBuilders, Groups6A6B9AFromOnceAndCyclicLists) {
  CGeneratorRig rig;
  CRDSSpecialMsgLists& lists = rig.m_config.m_specialMsgs;
  auto ih = [](uint8_t b, uint16_t c, uint16_t d) {
    auto m = std::make_unique<CRDS_IHmsg>();
    m->SetBlockB(b);
    m->m_blockC = c;
    m->m_blockD = d;
    return m;
  };
  lists.m_ihAOnce.push_back(ih(0x15, 0xAAAA, 0xBBBB));
  lists.m_ihACyclic.push_back(ih(1, 0x1111, 0x2222));
  lists.m_ihACyclic.push_back(ih(2, 0x3333, 0x4444));
  const Table expected6A = {"1234 6555 AAAA BBBB", "1234 6541 1111 2222", "1234 6542 3333 4444",
                            "1234 6541 1111 2222"};
  EXPECT_EQ(BuildMany(rig, 12, 4), expected6A);
  lists.m_ihBCyclic.push_back(ih(7, 0x5555, 0x6666));
  EXPECT_EQ(rig.Build(13), "1234 6D47 1234 6666");  // 6B: block C = PI
  auto ews = std::make_unique<CRDS_EWSmsg>();
  ews->SetBlockB(0x1F);
  ews->m_blockC = 0x0102;
  ews->m_blockD = 0x0304;
  lists.m_ewsCyclic.push_back(std::move(ews));
  EXPECT_EQ(rig.Build(18), "1234 955F 0102 0304");
}

TEST(GroupBuilders, Group8ATrafficMessages) {
  CGeneratorRig rig;
  CRDSSpecialMsgLists& lists = rig.m_config.m_specialMsgs;
  auto empty = std::make_unique<CRDS_TMCmsg>();  // no values: skipped
  lists.m_tmcOnce.push_back(std::move(empty));
  auto tmc = std::make_unique<CRDS_TMCmsg>();
  tmc->SetRepeat(2);
  tmc->m_values = {0xA12345678ULL, 0x1CAFEBABEULL};  // bits 36-32 | block C | block D
  lists.m_tmcOnce.push_back(std::move(tmc));
  const Table expected = {"1234 854A 1234 5678", "1234 8541 CAFE BABE", "1234 854A 1234 5678",
                          "1234 8541 CAFE BABE", ""};
  EXPECT_EQ(BuildMany(rig, 16, 5), expected);
  auto once = std::make_unique<CRDS_TMCmsg>();  // repeat count 0 means once
  once->m_values = {0x0000BEEFULL};
  lists.m_tmcCyclic.push_back(std::move(once));
  EXPECT_EQ(rig.Build(16), "1234 8540 0000 BEEF");
  EXPECT_EQ(rig.Build(16), "1234 8540 0000 BEEF");
}

TEST(GroupBuilders, Group10AProgrammeTypeName) {
  CGeneratorRig rig;
  CRDSProgramme::CopyText(rig.Tuned().m_ptyn, CRDSProgramme::kPSLength, "Football");
  // Block B 0xA540 | A/B flag (starts at 1) << 4 | segment.
  const Table expected = {"1234 A550 466F 6F74", "1234 A551 6261 6C6C"};
  EXPECT_EQ(BuildMany(rig, 20, 2), expected);
  rig.m_generator.OnPTYNChanged();
  EXPECT_EQ(rig.Build(20), "1234 A540 466F 6F74");
}

TEST(GroupBuilders, Group14AOtherNetworks) {
  CGeneratorRig rig;
  CRDSProgramme& one = rig.AddProgramme(2, 0x5678, "OTHER 1 ");
  one.m_pty = 3;
  one.SetFlag(CRDSProgramme::kFlagTP, true);
  one.SetFlag(CRDSProgramme::kFlagTA, true);
  one.SetEonFlag(CRDSProgramme::kEonPSOn, true);
  one.SetEonFlag(CRDSProgramme::kEonPTYOn, true);
  CRDSProgramme& two = rig.AddProgramme(3, 0x9ABC, "OTHER 2 ");
  two.m_pty = 5;
  two.SetEonFlag(CRDSProgramme::kEonPSOn, true);
  two.SetEonFlag(CRDSProgramme::kEonPTYOn, true);
  rig.DataSet().m_variantSequences[28] = {0, 1, 2, 3, 13};
  // Block B 0xE540 | TP(ON) << 4 | variant; block C PS pair or PTY << 11 | TA; D = PI(ON).
  const Table expected = {"1234 E550 4F54 5678", "1234 E551 4845 5678", "1234 E552 5220 5678",
                          "1234 E553 3120 5678", "1234 E55D 1801 5678", "1234 E540 4F54 9ABC",
                          "1234 E541 4845 9ABC", "1234 E542 5220 9ABC", "1234 E543 3220 9ABC",
                          "1234 E54D 2800 9ABC", "1234 E550 4F54 5678"};
  EXPECT_EQ(BuildMany(rig, 28, 11), expected);
}

TEST(GroupBuilders, Group14AAlternativeFrequencies) {
  CGeneratorRig rig;
  CRDSProgramme& one = rig.AddProgramme(2, 0x5678, "OTHER 1 ");
  one.SetEonFlag(CRDSProgramme::kEonPSOn, true);
  one.SetEonFlag(CRDSProgramme::kEonAFOn, true);
  one.SetEonFlag(CRDSProgramme::kEonLinkageOn, true);
  one.m_linkageInfo = 0x2345;
  const uint8_t eonAf[] = {4, 0xE2, 0x40, 4, 0x41, 0x42, 0};
  std::copy(std::begin(eonAf), std::end(eonAf), one.m_eonAf);
  rig.DataSet().m_variantSequences[28] = {0, 4, 12};
  // Variant 4 repeats while AF triplets last, then the walk goes on to 12 (linkage).
  const Table expected = {"1234 E540 4F54 5678", "1234 E544 E240 5678", "1234 E544 4142 5678",
                          "1234 E54C 2345 5678", "1234 E540 4F54 5678", "1234 E544 E240 5678"};
  EXPECT_EQ(BuildMany(rig, 28, 6), expected);
}

TEST(GroupBuilders, Group14AMappedFrequenciesAndPIN) {
  CGeneratorRig rig;
  CRDSProgramme& one = rig.AddProgramme(2, 0x5678, "OTHER 1 ");
  one.SetEonFlag(CRDSProgramme::kEonAFOn, true);
  one.SetEonFlag(CRDSProgramme::kEonPINOn, true);
  one.m_pin = 0x0B2D;  // day 1, 12:45: 00001 01100 101101
  const uint8_t eonAf[] = {5, 0x10, 0x20, 6, 0x11, 0x21, 0};
  std::copy(std::begin(eonAf), std::end(eonAf), one.m_eonAf);
  rig.DataSet().m_variantSequences[28] = {5, 6, 14};
  // IEC 62106 14A: block B bits 3-0 variant (5..8 = tuned frequency / mapped FM frequency
  // 1..4, 14 = PIN(ON)), bit 4 TP(ON) (off here); block C the pair or PIN; block D PI(ON).
  const Table expected = {"1234 E545 1020 5678", "1234 E546 1121 5678", "1234 E54E 0B2D 5678",
                          "1234 E545 1020 5678"};
  EXPECT_EQ(BuildMany(rig, 28, 4), expected);
}

TEST(GroupBuilders, Group14BNeedsAnEnabledOtherNetwork) {
  CGeneratorRig rig;
  CRDSProgramme& one = rig.AddProgramme(2, 0x5678, "OTHER 1 ");
  EXPECT_EQ(rig.Build(29), "");  // no TA/TP change armed it yet
  one.SetFlag(CRDSProgramme::kFlagTP, true);
  one.SetFlag(CRDSProgramme::kFlagTA, true);
  rig.m_generator.OnTrafficFlagsChanged(0, 2);
  // Block B 0xED40 | TP(ON) << 4 | TA(ON) << 3; block C PI(TN); block D PI(ON).
  EXPECT_EQ(rig.Build(29), "1234 ED58 1234 5678");
  one.m_enable = false;
  EXPECT_EQ(rig.Build(29), "");
}

TEST(GroupBuilders, FreeFormatGroupsKeepTheirVersion) {
  CGeneratorRig rig;
  auto message = [](uint8_t b, uint16_t c, uint16_t d) {
    auto m = std::make_unique<CRDS_FreeFormatMsg>();
    m->SetBlockB(b);
    m->m_blockC = c;
    m->m_blockD = d;
    return m;
  };
  CRDS_FreeFormatGroupMsgs& even = rig.m_config.m_freeFormatGroups[14];  // 7A
  even.m_once.push_back(message(1, 0x1111, 0x2222));
  even.m_cyclic.push_back(message(2, 0x3333, 0x4444));
  CRDSGroup group;
  ASSERT_TRUE(rig.m_generator.BuildFreeFormatGroup(14, group));
  EXPECT_EQ(group.ToHex(), "1234 7541 1111 2222");
  ASSERT_TRUE(rig.m_generator.BuildFreeFormatGroup(14, group));
  EXPECT_EQ(group.ToHex(), "1234 7542 3333 4444");
  // 7B: version bit set and PI in block C, whatever the message holds there.
  rig.m_config.m_freeFormatGroups[15].m_cyclic.push_back(message(3, 0x5555, 0x6666));
  ASSERT_TRUE(rig.m_generator.BuildFreeFormatGroup(15, group));
  EXPECT_EQ(group.ToHex(), "1234 7D43 1234 6666");
  EXPECT_FALSE(rig.m_generator.BuildFreeFormatGroup(40, group));
}

TEST(GroupBuilders, ApplicationGroupsOfBothVersions) {
  CGeneratorRig rig;
  CRDSODAApplication* app = rig.m_config.ObtainApplication(0x4BD7);
  ASSERT_TRUE(rig.m_config.AssignApplicationGroup(app, 23));  // 11B
  auto ff = std::make_unique<CRDS_ODAFreeFormatMsg>();
  ff->SetBlockB(0x0A);
  ff->m_blockC = 0x9999;
  ff->m_blockD = 0x8888;
  app->m_freeFormat.push_back(std::move(ff));
  EXPECT_EQ(rig.Build(23), "1234 BD4A 1234 8888");
  CRDSODAApplication* other = rig.m_config.ObtainApplication(0x1234);
  ASSERT_TRUE(rig.m_config.AssignApplicationGroup(other, 18));  // 9A: EWS first, then ODA
  auto data = std::make_unique<CRDS_ODAFreeFormatMsg>();
  data->SetBlockB(1);
  data->m_blockC = 0xABCD;
  data->m_blockD = 0xEF01;
  other->m_dataMessages1.push_back(std::move(data));
  EXPECT_EQ(rig.Build(18), "1234 9541 ABCD EF01");
  EXPECT_EQ(rig.Build(18), "");  // a mode-0 data message goes once
}

TEST(GroupBuilders, NoTunedProgrammeBuildsNothing) {
  CGeneratorRig rig;
  rig.DataSet().m_programmes.clear();
  for (uint32_t code = 0; code < 32; ++code) EXPECT_EQ(rig.Build(code), "") << code;
  CRDSGroup group;
  EXPECT_FALSE(rig.m_generator.GetNextGroup(group));
  rig.m_config.m_currentDataSet = 17;
  EXPECT_FALSE(rig.m_generator.GetNextGroup(group));
}

}  // namespace
