// An independent decoder (libv4l2rds) reads the generated stream of a rich configuration
// back: what it reports must be what the model holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "rds/tests/group_test_util.h"
#include "rds/tests/v4l2rds_util.h"

namespace {

constexpr long double kEdge0900 = 1796806800.0L;  // 2026-12-09 09:00:00 UTC

using CDecoder = CV4l2RdsDecoder;

std::string Text(const uint8_t* text) { return reinterpret_cast<const char*>(text); }

TEST(GeneratorDecoder, LibV4l2RdsReadsBackTheModel) {
  setenv("TZ", "UTC", 1);
  tzset();
  CGeneratorRig rig;
  CRDSEncoderConfig& config = rig.m_config;
  config.m_rtcOn = true;
  config.m_rtcLocalTimeOffset = 3;  // +1.5 h
  CRDSProgramme& tuned = rig.Tuned();
  tuned.m_af[0] = 0xE2;  // two AFs: 93.9 and 94.0 MHz
  tuned.m_af[1] = 0x40;
  tuned.m_af[2] = 0x41;
  tuned.m_af[3] = 0;
  tuned.m_rtStrategy = 10;
  AddRadiotext(tuned, "Zorvik test radiotext", 1, true);
  CRDSProgramme::CopyText(tuned.m_ptyn, CRDSProgramme::kPSLength, "Football");

  CRDSProgramme& other = rig.AddProgramme(2, 0x5678, "OTHER 1 ");
  other.m_pty = 3;
  other.SetFlag(CRDSProgramme::kFlagTP, true);
  other.SetEonFlag(CRDSProgramme::kEonPSOn, true);
  other.SetEonFlag(CRDSProgramme::kEonPTYOn, true);

  CRDSDataSet& dataSet = rig.DataSet();
  dataSet.m_slowLabelingCodes[0] = 0x0E1;  // ECC E1
  dataSet.m_variantSequences[2] = {0};
  dataSet.m_variantSequences[28] = {0, 1, 2, 3, 13};
  dataSet.m_groupSequence = {0, 4, 0, 20, 0, 28, 0, 6, 0, 2, 0, 4};

  CRDSODAApplication* app = config.ObtainApplication(0x4BD7);  // RT+
  ASSERT_TRUE(config.AssignApplicationGroup(app, 22));         // 11A
  app->m_shortMessages = {0x0000};
  app->m_activityTimeMs = rig.m_clock.m_tickMs;

  rig.m_clock.SetUnixSeconds(kEdge0900 - 1.0L);
  CDecoder decoder;
  int groups = 0;
  for (; groups < 1500; ++groups) {
    // Halfway through, a traffic announcement starts on the other network.
    if (groups == 700) {
      CCritSecLock lock(config.GetLock());
      other.SetFlag(CRDSProgramme::kFlagTA, true);
      rig.m_generator.OnTrafficFlagsChanged(0, 2);
    }
    CRDSGroup group;
    ASSERT_TRUE(rig.m_generator.GetNextGroup(group));
    decoder.Feed(group);
    rig.m_clock.AdvanceUs(kGroupPeriodUs);
  }
  const v4l2_rds& rds = decoder.Get();
  EXPECT_EQ(rds.pi, 0x1234);
  EXPECT_EQ(Text(rds.ps), "ABCDEFGH");
  EXPECT_EQ(rds.pty, 10);
  EXPECT_TRUE(rds.tp);
  EXPECT_FALSE(rds.ta);
  EXPECT_TRUE(rds.ms);
  EXPECT_EQ(rds.di, 9);
  EXPECT_EQ(rds.ecc, 0xE1);
  ASSERT_EQ(rds.rds_af.announced_af, 2);
  ASSERT_EQ(rds.rds_af.size, 2);
  EXPECT_EQ(rds.rds_af.af[0], 93900000u);
  EXPECT_EQ(rds.rds_af.af[1], 94000000u);
  EXPECT_EQ(Text(rds.rt).substr(0, 21), "Zorvik test radiotext");
  EXPECT_TRUE(rds.rt_ab_flag);
  EXPECT_EQ(Text(rds.ptyn), "Football");
  EXPECT_TRUE(rds.ptyn_ab_flag);

  // Clock time: the last CT was at 09:02 UTC (1500 groups = 131 s after 08:59:59). The
  // decoder reports local time, UTC + 1.5 h, through mktime (hence TZ=UTC above). It leaves
  // the DST field of its broken-down time unset, so mktime may also take it for summer time
  // and report an hour less; either way the half hour shows that the offset arrived.
  EXPECT_TRUE(rds.valid_fields & V4L2_RDS_TIME);
  const int64_t local = 1796806800 + 120 + 5400;
  const int64_t reported = static_cast<int64_t>(rds.time);
  EXPECT_TRUE(reported == local || reported == local - 3600) << reported;

  ASSERT_EQ(rds.rds_oda.size, 1);
  EXPECT_EQ(rds.rds_oda.oda[0].aid, 0x4BD7);
  EXPECT_EQ(rds.rds_oda.oda[0].group_id, 11);
  EXPECT_EQ(rds.rds_oda.oda[0].group_version, 'A');

  ASSERT_GE(rds.rds_eon.size, 1);
  const v4l2_rds_eon& eon = rds.rds_eon.eon[0];
  EXPECT_EQ(eon.pi, 0x5678);
  EXPECT_EQ(Text(eon.ps), "OTHER 1 ");
  // libv4l2rds takes only TA from variant 13, not the other network's PTY; the PTY bits of
  // that variant are checked in the builder table.
  EXPECT_TRUE(eon.tp);
  EXPECT_TRUE(eon.ta);
}

}  // namespace
