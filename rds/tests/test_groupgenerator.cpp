// Scheduling of the group generator on a clock the test drives: clock time at minute
// edges, bursts, 1B repetitions, priorities, sequences with alternatives, data-set switches.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "rds/tests/group_test_util.h"

namespace {

using Codes = std::vector<uint8_t>;

constexpr long double kEdge0900 = 1796806800.0L;  // 2026-12-09 09:00:00 UTC
constexpr long double kEdge2359 = 1798761540.0L;  // 2026-12-31 23:59:00 UTC

std::vector<size_t> IndexesOf(const Codes& codes, uint8_t code) {
  std::vector<size_t> at;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == code) at.push_back(i);
  }
  return at;
}

TEST(GroupGenerator, ClockIsWallTimeMinusDiffPlusCorrectionAndOffset) {
  CGeneratorRig rig;
  rig.m_clock.SetUnixSeconds(1000.0L);
  EXPECT_NEAR(static_cast<double>(rig.m_generator.GetClockTime()), 1000.0, 1e-6);
  // The clock handler sets "RTCDiffTime" = Unix time - clock value.
  rig.m_config.m_rtcDiffTime = 1000.0L - 5000.0L;
  rig.m_config.m_rtcCorr = 2.0L;
  rig.m_config.m_groupClockOffset = 0.175157894L;
  EXPECT_NEAR(static_cast<double>(rig.m_generator.GetClockTime()), 5002.175157894, 1e-6);
}

TEST(GroupGenerator, ReferenceProgrammeGives0AGroupsOnly) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence.clear();  // nothing pending, no sequence: 0A only
  Codes codes;
  const std::vector<std::string> groups = rig.Run(4, &codes);
  const std::vector<std::string> expected = {"1234 054C E340 4142", "1234 0549 41CD 4344",
                                             "1234 054A E340 4546", "1234 054F 41CD 4748"};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(codes, Codes(4, 0));
}

// One CT per minute edge, whatever the rhythm of the calls around it.
struct CClockCase {
  const char* name;
  long double edge;                     // a minute edge the run crosses
  int32_t offset;                       // half hours
  std::vector<std::string> expectedCT;  // the 4A groups in order
};

class ClockTimeAtMinuteEdge : public ::testing::TestWithParam<CClockCase> {};

TEST_P(ClockTimeAtMinuteEdge, ExactlyOnePerMinute) {
  const CClockCase& c = GetParam();
  CGeneratorRig rig;
  rig.m_config.m_rtcOn = true;
  rig.m_config.m_rtcLocalTimeOffset = c.offset;
  rig.m_clock.SetUnixSeconds(c.edge - 1.0L);
  // Three minutes of groups at the on-air rate.
  const int count = static_cast<int>(181.0 * 1000000 / kGroupPeriodUs);
  Codes codes;
  const std::vector<std::string> groups = rig.Run(count, &codes);
  std::vector<std::string> ct;
  for (size_t i : IndexesOf(codes, 8)) ct.push_back(groups[i]);
  EXPECT_EQ(ct, c.expectedCT);
}

// 09:00, 09:01, 09:02 on 2026-12-09 (MJD 61383 = 0xEFC7, see the builder test). Block D:
// hour 9 << 12 | minute << 6 | sign | |offset|.
// Across midnight: 2026-12-31 23:59 is MJD 61405 (0xEFDD: C = 0xDFBB with hour bit 4 = 1),
// 2027-01-01 00:00 and 00:01 are MJD 61406 (0xEFDE: C = 0xDFBC); offset -10 half hours
// sets the sign (0x20) and 10 (0x0A).
INSTANTIATE_TEST_SUITE_P(Edges, ClockTimeAtMinuteEdge,
                         ::testing::Values(CClockCase{"Morning",
                                                      kEdge0900,
                                                      2,
                                                      {"1234 4541 DF8E 9002", "1234 4541 DF8E 9042",
                                                       "1234 4541 DF8E 9082"}},
                                           CClockCase{"MidnightNegativeOffset",
                                                      kEdge2359,
                                                      -10,
                                                      {"1234 4541 DFBB 7EEA", "1234 4541 DFBC 002A",
                                                       "1234 4541 DFBC 006A"}}),
                         [](const ::testing::TestParamInfo<CClockCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(GroupGenerator, ClockSetBackSendsTheNextMinuteAtOnce) {
  CGeneratorRig rig;
  rig.m_config.m_rtcOn = true;
  rig.m_clock.SetUnixSeconds(kEdge0900 - 0.05L);
  uint8_t code = 0;
  rig.Next(&code);
  ASSERT_EQ(code, 8);
  // The clock handler sets the clock two minutes back, just before 08:58:00.
  rig.m_config.m_rtcDiffTime = 120.0L;
  rig.Next(&code);
  EXPECT_EQ(code, 8);
}

TEST(GroupGenerator, ClockTimeIsNotHeldBackByA1AJustBeforeTheEdge) {
  CGeneratorRig rig;
  rig.m_config.m_rtcOn = true;
  rig.DataSet().m_groupSequence = {2};
  rig.DataSet().m_variantSequences[2] = {0};
  rig.m_clock.SetUnixSeconds(kEdge0900 - 0.35L);
  Codes codes;
  rig.Run(6, &codes);
  EXPECT_EQ(codes[0], 2);
  EXPECT_EQ(IndexesOf(codes, 8).size(), 1u);
}

TEST(GroupGenerator, FourSpacedRepeatsOf1BAfterAPINChange) {
  CGeneratorRig rig;
  rig.Tuned().m_pin = 0xC36D;
  rig.DataSet().m_groupSequence = {0};
  rig.m_generator.SetPending1BCount(4);  // as the PIN handler does
  Codes codes;
  const std::vector<std::string> groups = rig.Run(40, &codes);
  // A 1B needs 0.5 s since the last one: six group periods (525 ms).
  const std::vector<size_t> expected = {0, 6, 12, 18};
  EXPECT_EQ(IndexesOf(codes, 3), expected);
  EXPECT_EQ(groups[0], "1234 1D40 1234 C36D");
  EXPECT_EQ(rig.m_generator.GetPending1BCount(), 0);
}

TEST(GroupGenerator, A1AInTheSequenceCountsAsOneOfTheRepeats) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  rig.DataSet().m_variantSequences[2] = {0};
  rig.m_generator.SetPending1BCount(4);
  Codes codes;
  rig.Run(40, &codes);
  // 1B at 0 (the 1B step comes before the sequence); the 1A at 1 counts as the second; 1B
  // at 7 (0.525 s after that 1A); the 1A at 12 is the fourth. No 1B after that.
  EXPECT_EQ(IndexesOf(codes, 3), (std::vector<size_t>{0, 7}));
  EXPECT_EQ(IndexesOf(codes, 2)[0], 1u);
  EXPECT_EQ(rig.m_generator.GetPending1BCount(), 0);
}

TEST(GroupGenerator, TAChangeOfTheTunedServiceArmsA15BBurst) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {0};
  rig.Tuned().SetFlag(CRDSProgramme::kFlagTA, true);
  rig.m_generator.OnTrafficFlagsChanged(0, 0);
  Codes codes;
  const std::vector<std::string> groups = rig.Run(40, &codes);
  // On_count 4, Spacing_min 5: a 15B, then at least five other groups in between.
  const std::vector<size_t> expected = {0, 6, 12, 18};
  EXPECT_EQ(IndexesOf(codes, 31), expected);
  EXPECT_EQ(groups[0], "1234 FD5C 1234 FD5C");
  // 0A keeps its own segments meanwhile: groups 1..4 are segments 0..3.
  EXPECT_EQ(groups[1], "1234 055C E340 4142");
  EXPECT_EQ(groups[4], "1234 055F 41CD 4748");
}

TEST(GroupGenerator, A15BBurstWithOnCountZeroSendsNothing) {
  CGeneratorRig rig;
  rig.m_config.m_burst[31].m_onCount = 0;
  rig.Tuned().SetFlag(CRDSProgramme::kFlagTA, true);
  rig.m_generator.OnTrafficFlagsChanged(0, 0);
  Codes codes;
  rig.Run(20, &codes);
  EXPECT_TRUE(IndexesOf(codes, 31).empty());
}

TEST(GroupGenerator, TAOfAnOtherNetworkArmsA14BBurstOnlyWithTP) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {0};
  CRDSProgramme& other = rig.AddProgramme(2, 0x5678, "OTHER 1 ");
  other.SetFlag(CRDSProgramme::kFlagTA, true);
  rig.m_generator.OnTrafficFlagsChanged(0, 2);  // no TP: nothing
  Codes codes;
  rig.Run(10, &codes);
  EXPECT_TRUE(IndexesOf(codes, 29).empty());

  other.SetFlag(CRDSProgramme::kFlagTP, true);
  rig.m_config.m_burst[29].m_spacingMin = 3;
  rig.m_generator.OnTrafficFlagsChanged(1, 2);
  codes.clear();
  const std::vector<std::string> groups = rig.Run(20, &codes);
  const std::vector<size_t> expected = {0, 4, 8, 12};
  EXPECT_EQ(IndexesOf(codes, 29), expected);
  EXPECT_EQ(groups[0], "1234 ED58 1234 5678");
  // Another data set than the current one changes nothing.
  rig.m_generator.OnTrafficFlagsChanged(2, 1);
  EXPECT_EQ(rig.m_config.m_burst[29].m_burstRemaining, 0);
}

TEST(GroupGenerator, RelativePriorityList) {
  CGeneratorRig rig;
  std::vector<uint8_t> expected = {31, 29};
  for (uint8_t c = 7; c <= 27; ++c) expected.push_back(c);
  const CBufferBase<unsigned char>& list = rig.m_generator.GetPriorityList();
  EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.end()), expected);

  // [29, 5] gives 29, 5, 31, 7..27; a code above 31 is dropped. The change takes effect
  // with the next group, not at the next data-set switch.
  rig.m_config.m_relativePriority = {29, 5, 40};
  rig.Next();
  expected = {29, 5, 31};
  for (uint8_t c = 7; c <= 27; ++c) expected.push_back(c);
  EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.end()), expected);
}

TEST(GroupGenerator, PriorityFreeFormatGroupCountsAgainstItsBurst) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {0};
  rig.m_config.m_relativePriority = {28};  // 14A: a code outside the ODA range
  CRDSBurstRecord& burst = rig.m_config.m_burst[28];
  burst.m_burstRemaining = 2;
  burst.m_spacingMin = 1;
  auto message = std::make_unique<CRDS_FreeFormatMsg>();
  message->m_blockC = 0x1111;
  rig.m_config.m_freeFormatGroups[28].m_cyclic.push_back(std::move(message));
  Codes codes;
  rig.Run(10, &codes);
  const std::vector<size_t> expected = {0, 2};
  EXPECT_EQ(IndexesOf(codes, 28), expected);
}

TEST(GroupGenerator, PendingODAMessagesGoFirstButNeverIn4AOr10A) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {0};
  auto pending = [](uint32_t mode, uint16_t c) {
    auto m = std::make_unique<CRDS_ODAFreeFormatMsg>();
    m->m_mode = mode;
    m->SetBlockB(2);
    m->m_blockC = c;
    m->m_blockD = 0x4444;
    return m;
  };
  rig.m_config.m_groupRecords[8].m_pending.push_back(pending(0, 0x0808));
  rig.m_config.m_groupRecords[20].m_pending.push_back(pending(0, 0x2020));
  rig.m_config.m_groupRecords[22].m_pending.push_back(pending(0, 0x2222));
  rig.m_config.m_groupRecords[23].m_pending.push_back(pending(0, 0x2323));
  Codes codes;
  const std::vector<std::string> groups = rig.Run(4, &codes);
  // 11A with its block C, then 11B with PI in block C, then 0A.
  EXPECT_EQ(groups[0], "1234 B542 2222 4444");
  EXPECT_EQ(groups[1], "1234 BD42 1234 4444");
  EXPECT_EQ((Codes{codes[2], codes[3]}), (Codes{0, 0}));
}

TEST(GroupGenerator, BurstGovernedODAMessages) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {0};
  CRDSBurstRecord& burst = rig.m_config.m_burst[22];
  burst.m_onCount = 3;
  burst.m_spacingMin = 2;
  auto m = std::make_unique<CRDS_ODAFreeFormatMsg>();
  m->m_mode = 1;
  rig.m_config.m_groupRecords[22].m_pending.push_back(std::move(m));
  Codes codes;
  rig.Run(12, &codes);
  const std::vector<size_t> expected = {0, 3, 6};
  EXPECT_EQ(IndexesOf(codes, 22), expected);
  EXPECT_TRUE(rig.m_config.m_groupRecords[22].m_pending.empty());
}

TEST(GroupGenerator, TimedODAMessagesFollowTheMinuteWithoutClockTime) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {0};
  rig.m_config.m_rtcOn = false;
  CRDSGroupRecord& record = rig.m_config.m_groupRecords[22];
  record.m_slots = 2;    // every 30 s
  record.m_window = 20;  // open for the first 10 s of each slot
  auto m = std::make_unique<CRDS_ODAFreeFormatMsg>();
  m->m_mode = 2;
  record.m_pending.push_back(std::move(m));
  rig.m_clock.SetUnixSeconds(kEdge0900 + 15.0L);
  uint8_t code = 0;
  rig.Next(&code);
  EXPECT_EQ(code, 0);
  rig.m_clock.SetUnixSeconds(kEdge0900 + 31.0L);
  rig.Next(&code);
  EXPECT_EQ(code, 22);
}

TEST(GroupGenerator, SequenceWithAlternativesRotates) {
  CGeneratorRig rig;
  CRDSDataSet& dataSet = rig.DataSet();
  dataSet.m_groupSequence = {10};  // 5A, which has nothing to send
  for (auto& alternatives : dataSet.m_alternatives) alternatives.clear();
  dataSet.m_alternatives[10] = {{4}, {1}};  // 2A, then 0B
  AddRadiotext(rig.Tuned(), "RT", 1, false);
  Codes codes;
  rig.Run(5, &codes);
  EXPECT_EQ(codes, (Codes{4, 1, 4, 1, 4}));

  // When every alternative fails, 0A stands in.
  rig.Tuned().ClearRadiotext();
  dataSet.m_alternatives[10] = {{4}, {5}};
  codes.clear();
  rig.Run(2, &codes);
  EXPECT_EQ(codes, (Codes{0, 0}));
}

TEST(GroupGenerator, FailedEntriesPassToTheNext) {
  CGeneratorRig rig;
  CRDSDataSet& dataSet = rig.DataSet();
  for (auto& alternatives : dataSet.m_alternatives) alternatives.clear();
  // 4A in a sequence, a code above 31, 2A without text: all failed tries.
  dataSet.m_groupSequence = {8, 99, 4, 1};
  Codes codes;
  rig.Run(3, &codes);
  EXPECT_EQ(codes, (Codes{1, 1, 1}));
}

TEST(GroupGenerator, DataSetSwitchRestartsTheSequence) {
  CGeneratorRig rig;
  rig.DataSet(1).m_groupSequence = {0, 0, 1};
  CRDSDataSet& second = rig.DataSet(2);
  SetReferenceProgramme(*second.m_programmes[0]);
  second.m_programmes[0]->m_pi = 0xBEEF;
  second.m_groupSequence = {1, 0, 0};
  Codes codes;
  rig.Run(2, &codes);
  {
    // As the data-set select handler does it.
    CCritSecLock switchLock(rig.m_config.GetDataSetSwitchLock());
    CCritSecLock lock(rig.m_config.GetLock());
    rig.m_config.m_currentDataSet = 2;
    rig.m_generator.Restart();
  }
  uint8_t code = 0;
  const std::string group = rig.Next(&code);
  EXPECT_EQ(code, 1);  // entry 0 of the new sequence, PS from segment 0
  EXPECT_EQ(group, "BEEF 0D4C BEEF 4142");
}

TEST(GroupGenerator, ZeroAAnd15BAlternatingStillCoverEveryPSSegment) {
  CGeneratorRig rig;
  rig.DataSet().m_groupSequence = {0, 31};
  const std::vector<std::string> groups = rig.Run(8);
  const std::vector<std::string> expected = {
      "1234 054C E340 4142", "1234 FD4C 1234 FD4C", "1234 0549 41CD 4344", "1234 FD49 1234 FD49",
      "1234 054A E340 4546", "1234 FD4A 1234 FD4A", "1234 054F 41CD 4748", "1234 FD4F 1234 FD4F"};
  EXPECT_EQ(groups, expected);
}

TEST(GroupGenerator, WritersOnOtherThreadsKeepTheLockOrder) {
  CGeneratorRig rig;
  SetReferenceProgramme(*rig.DataSet(2).m_programmes[0]);
  rig.DataSet(1).m_groupSequence = {0, 4, 20, 3, 31};
  AddRadiotext(rig.Tuned(), "RT", 1, false);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      {
        // A UECP handler changing flags: configuration lock only.
        CCritSecLock lock(rig.m_config.GetLock());
        rig.Tuned().SetFlag(CRDSProgramme::kFlagTA, (i & 1) != 0);
        rig.m_generator.OnTrafficFlagsChanged(0, 0);
        rig.m_generator.SetPending1BCount(4);
        rig.m_generator.OnPTYNChanged();
        rig.m_config.m_relativePriority = {static_cast<uint8_t>(i % 32)};
      }
      if (i % 100 == 0) {
        // A data-set switch: switch lock, then configuration lock.
        CCritSecLock switchLock(rig.m_config.GetDataSetSwitchLock());
        CCritSecLock lock(rig.m_config.GetLock());
        rig.m_config.m_currentDataSet = rig.m_config.m_currentDataSet == 1 ? 2 : 1;
        rig.m_generator.Restart();
      }
    }
    done = true;
  });
  CTestClock& clock = rig.m_clock;
  int built = 0;
  do {
    CRDSGroup group;
    if (rig.m_generator.GetNextGroup(group)) ++built;
    // The clock belongs to this thread; the generator reads it only here.
    clock.AdvanceUs(kGroupPeriodUs);
  } while (!done);
  writer.join();
  EXPECT_GT(built, 0);
}

}  // namespace
