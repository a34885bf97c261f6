// The clock and signal elements, sent as whole frames (communication mode 2) to a board made
// of a real configuration, group generator and decoder, with the wall clock driven by the
// test. Clock time goes all the way to an independent RDS decoder (libv4l2rds).
#include <gtest/gtest.h>
#include <libv4l2rds.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "rds/RDSGroupGenerator.h"
#include "rds/tests/v4l2rds_util.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/String.h"
#include "zklib/platform/Platform.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;

constexpr int64_t kUsPerSecond = 1000000;
constexpr int64_t kGroupPeriodUs = 87579;  // 104 bits at 1187.5 bit/s
// 2026-03-15 10:20:30 UTC: the computer's clock; the clock elements set other times.
constexpr int64_t kWallStart = 1773570030;
// 2025-07-04 14:00:00 UTC.
constexpr int64_t kEdge1400 = 1751637600;

// The process wall clock, moved by the test; restored when the test ends.
class CWallClock {
 public:
  explicit CWallClock(int64_t seconds) : m_us(seconds * kUsPerSecond) {
    zkplat::SetWallClockOverride([this] { return m_us.load(); });
  }
  ~CWallClock() { zkplat::SetWallClockOverride({}); }
  void AdvanceUs(int64_t us) { m_us += us; }

 private:
  std::atomic<int64_t> m_us;
};

struct CBoard {
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CRDSGroupGenerator m_generator{&m_config};
  CUECP_Decoder m_decoder{&m_config, &m_generator};
  CFakePort m_port{&m_decoder};
  CFakeConn m_conn{&m_port};

  CBoard() {
    m_config.m_generator = &m_generator;
    m_config.m_decoder = &m_decoder;
    m_config.m_dataSets[0].m_programmes[0]->m_pi = 0x1234;
  }
  Strings Send(const std::string& elements) {
    m_conn.Feed(BuildFrame(0, 0, Hex(elements)));
    return FieldsHex(m_conn.TakeWritten());
  }
  // Group type codes of `count` groups, the wall clock moving one group period after each.
  std::vector<uint8_t> Run(CWallClock& wall, int count, std::vector<CRDSGroup>* groups = nullptr) {
    std::vector<uint8_t> codes;
    for (int i = 0; i < count; ++i) {
      CRDSGroup group;
      uint8_t code = CRDSGroupGenerator::kCodeNone;
      EXPECT_TRUE(m_generator.GetNextGroup(group, &code));
      codes.push_back(code);
      if (groups != nullptr) groups->push_back(group);
      wall.AdvanceUs(kGroupPeriodUs);
    }
    return codes;
  }
};

const Strings kOk = {"18 00"};
const Strings kRefused6 = {"18 06 00"};

// Log lines of level 7 are printed while it lives.
class CVerbose {
 public:
  CVerbose() : m_saved(g_LogVerbosity) { g_LogVerbosity = 9; }
  ~CVerbose() { g_LogVerbosity = m_saved; }

 private:
  int m_saved;
};

bool Has4A(const std::vector<uint8_t>& codes) {
  for (uint8_t code : codes)
    if (code == CRDSGroupGenerator::kCode4A) return true;
  return false;
}

}  // namespace

// The exchange of the acceptance list, byte for byte: CT on, SQC 1, acknowledged with 0.
TEST(UecpClockElements, CTOnAcknowledgedInMode2) {
  CBoard board;
  board.m_conn.Feed(Hex("FE 00 00 01 02 19 01 40 F1 FF"));
  EXPECT_EQ(ToHex(board.m_conn.TakeWritten()), "FE 00 00 01 02 18 00 63 E1 FF");
  EXPECT_TRUE(board.m_config.m_rtcOn);
}

TEST(UecpClockElements, CTSwitchDecidesWhether4AGoesOut) {
  CWallClock wall(kWallStart);
  CBoard board;
  // Two minute edges in each state.
  const int groups = static_cast<int>(125 * kUsPerSecond / kGroupPeriodUs);
  struct Step {
    const char* element;
    bool on;
  } steps[] = {{"19 01", true}, {"19 00", false}, {"19 03", true}, {"19 FE", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.element);
    EXPECT_EQ(board.Send(step.element), kOk);
    EXPECT_EQ(board.Send("17 01 19"), Strings{step.on ? "19 01" : "19 00"});
    EXPECT_EQ(Has4A(board.Run(wall, groups)), step.on);
  }
}

TEST(UecpClockElements, RealTimeClockSetAndRequested) {
  CWallClock wall(kWallStart);
  CBoard board;
  CVerbose verbose;
  board.m_config.m_rtcZero = true;
  EXPECT_EQ(board.Send("17 01 0D"), Strings{"0D 00 00 00 00 00 00 00 00"});

  // 2025-07-04 13:59:50.25, two half hours west of Greenwich.
  CLogCapture log;
  EXPECT_EQ(board.Send("0D 19 07 04 0D 3B 32 19 22"), kOk);
  EXPECT_TRUE(log.Contains("UECP RealTimeClock received: 2025.07.04 13:59:50.25 local:-1.0"))
      << log.Text();
  const long double difference = kWallStart - (kEdge1400 - 9.75L);
  EXPECT_TRUE(
      log.Contains(StrFormat("UECP RealTimeClock received: diff time to local UTC is %.0f sec",
                             static_cast<double>(difference))))
      << log.Text();
  EXPECT_FALSE(board.m_config.m_rtcZero);
  EXPECT_EQ(board.m_config.m_rtcLocalTimeOffset, -2);
  EXPECT_EQ(board.m_config.m_rtcDiffTime, difference);
  EXPECT_EQ(board.m_generator.GetClockTime(), kEdge1400 - 9.75L);

  // 1.5 s later the encoder's clock reads 13:59:51.75.
  wall.AdvanceUs(1500000);
  EXPECT_EQ(board.Send("17 01 0D"), Strings{"0D 19 07 04 0D 3B 33 4B 22"});

  // Without an offset (64 and above) the stored one stays; a leap second counts as 59.
  EXPECT_EQ(board.Send("0D 19 07 04 0D 3B 3C 00 40"), kOk);
  EXPECT_EQ(board.m_config.m_rtcLocalTimeOffset, -2);
  EXPECT_EQ(board.m_generator.GetClockTime(), kEdge1400 - 1.0L);
  EXPECT_EQ(board.Send("0D 19 07 04 0D 3B 00 00 05"), kOk);
  EXPECT_EQ(board.m_config.m_rtcLocalTimeOffset, 5);
  EXPECT_EQ(board.Send("17 01 0D"), Strings{"0D 19 07 04 0D 3B 00 00 05"});
}

// A field out of range or a date that does not exist changes nothing.
TEST(UecpClockElements, RealTimeClockRefusesImpossibleTimes) {
  CWallClock wall(kWallStart);
  CBoard board;
  board.m_config.m_rtcZero = true;
  board.m_config.m_rtcDiffTime = 12.5L;
  board.m_config.m_rtcLocalTimeOffset = 3;
  const char* elements[] = {
      "0D 19 00 04 0D 3B 32 19 22",  // month 0
      "0D 19 0D 04 0D 3B 32 19 22",  // month 13
      "0D 19 02 1D 0D 3B 32 19 22",  // 29 February 2025
      "0D 19 04 1F 0D 3B 32 19 22",  // 31 April
      "0D 19 07 00 0D 3B 32 19 22",  // day 0
      "0D 19 07 04 18 3B 32 19 22",  // hour 24
      "0D 19 07 04 0D 3C 32 19 22",  // minute 60
      "0D 19 07 04 0D 3B 3D 19 22",  // second 61
      "0D 19 07 04 0D 3B 32 64 22",  // 100 centiseconds
      "0D 64 07 04 0D 3B 32 19 22",  // year 100
  };
  for (const char* element : elements) {
    SCOPED_TRACE(element);
    CLogCapture log;
    EXPECT_EQ(board.Send(element), kRefused6);
    EXPECT_TRUE(log.Contains("Real Time Clock: bad date or time")) << log.Text();
  }
  EXPECT_TRUE(board.m_config.m_rtcZero);
  EXPECT_EQ(board.m_config.m_rtcDiffTime, 12.5L);
  EXPECT_EQ(board.m_config.m_rtcLocalTimeOffset, 3);
  // 29 February of a leap year exists.
  EXPECT_EQ(board.Send("0D 18 02 1D 00 00 00 00 40"), kOk);
}

TEST(UecpClockElements, RealTimeClockCorrection) {
  CWallClock wall(kWallStart);
  CBoard board;
  struct Case {
    const char* element;
    long double seconds;
  } cases[] = {{"09 FF 9C", -0.1L}, {"09 01 F4", 0.5L}, {"09 80 00", -32.768L}, {"09 00 00", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(board.Send(c.element), kOk);
    EXPECT_NEAR(static_cast<double>(board.m_config.m_rtcCorr), static_cast<double>(c.seconds),
                1e-9);
    // Answered rounded to the millisecond it came as.
    const std::string request = std::string(c.element);
    EXPECT_EQ(board.Send("17 01 09"), Strings{request});
  }
  board.m_config.m_rtcCorr = 0.0996L;  // stored by other means: rounds to 100 ms
  EXPECT_EQ(board.Send("17 01 09"), Strings{"09 00 64"});
}

// RDS off is kept and saved; the groups keep coming (muting is the board's business).
TEST(UecpClockElements, RDSOnOffStoredSavedAndAnswered) {
  CWallClock wall(kWallStart);
  CBoard board;
  struct Step {
    const char* element;
    Strings answer;
    const char* saved;
  } steps[] = {{"1E 02", kRefused6, nullptr}, {"1E 01", kOk, "true"}, {"1E 00", kOk, "false"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.element);
    board.m_config.TakeModified();
    EXPECT_EQ(board.Send(step.element), step.answer);
    EXPECT_EQ(board.m_config.TakeModified(), step.saved != nullptr);
    if (step.saved == nullptr) continue;
    EXPECT_EQ(board.Send("17 01 1E"), Strings{std::string("1E 0") + step.element[4]});
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = document.NewElement("rdsencoder");
    document.InsertEndChild(element);
    ASSERT_TRUE(board.m_config.SaveXml(element));
    ASSERT_NE(element->Attribute("Enable"), nullptr);
    EXPECT_STREQ(element->Attribute("Enable"), step.saved);
    EXPECT_EQ(board.Run(wall, 10).size(), 10u);
  }
}

TEST(UecpClockElements, PhaseLevelAndReferenceInputs) {
  CWallClock wall(kWallStart);
  CBoard board;
  struct Step {
    const char* elements;
    Strings answer;
  } steps[] = {
      // Every input, then input 1 at 360.0 degrees, input 2 at level 0.5.
      {"22 00 5A", kOk},
      {"22 2E 10", kOk},
      {"0E 1F FF", kOk},
      {"0E 41 F4", kOk},
      {"17 02 22 01", {"22 2E 10"}},
      {"17 02 22 00", {"22 2E 10 22 40 5A 22 60 5A 22 80 5A 22 A0 5A 22 C0 5A"}},
      {"17 02 0E 02", {"0E 41 F4"}},
      {"17 02 0E 00", {"0E 3F FF 0E 41 F4 0E 7F FF 0E 9F FF 0E BF FF 0E DF FF"}},
      // Input 7 is the selected one.
      {"1D 03", kOk},
      {"17 01 1D", {"1D 03"}},
      {"22 E0 64", kOk},
      {"0E E0 0A", kOk},
      {"17 02 22 07", {"22 60 64"}},
      {"17 02 0E 07", {"0E 60 0A"}},
      {"1D 00", kRefused6},
      {"1D 07", kRefused6},
      {"17 01 1D", {"1D 03"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.elements);
    EXPECT_EQ(board.Send(step.elements), step.answer);
  }
  const auto& inputs = board.m_config.m_refInputs;
  EXPECT_DOUBLE_EQ(inputs[0].m_phase, 360.0);
  EXPECT_DOUBLE_EQ(inputs[1].m_phase, 9.0);
  EXPECT_DOUBLE_EQ(inputs[2].m_phase, 10.0);
  EXPECT_DOUBLE_EQ(inputs[0].m_level, 8.191);
  EXPECT_DOUBLE_EQ(inputs[1].m_level, 0.5);
  EXPECT_DOUBLE_EQ(inputs[2].m_level, 0.01);
  EXPECT_EQ(board.m_config.m_selectedRefInput, 2u);
}

// The whole chain: a clock element with a local offset, CT on, and the 4A groups at the next
// minute edges: the first one's fields (IEC 62106, 3.1.5.6) hold the date, time and offset
// sent; libv4l2rds, which takes a date only once it came twice, reads the second one back.
TEST(UecpClockElements, ClockTimeReachesAnIndependentDecoder) {
  setenv("TZ", "UTC", 1);
  tzset();
  constexpr int64_t kMJD19700101 = 40587;
  // libv4l2rds subtracts a negative offset's half hour from the minute in an unsigned byte,
  // so a negative offset is read back here only in whole hours; the first group's own bits
  // show the half hours of the -3.5 h case.
  struct Case {
    uint8_t offsetByte;
    int64_t offsetSeconds;
    bool decodable;
  } cases[] = {{0x05, 9000, true}, {0x26, -10800, true}, {0x00, 0, true}, {0x27, -12600, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offsetByte);
    CWallClock wall(kWallStart);
    CBoard board;
    // 2025-07-04 13:59:50.00 UTC, then CT on.
    EXPECT_EQ(board.Send(StrFormat("0D 19 07 04 0D 3B 32 00 %02X 19 01", c.offsetByte)), kOk);
    std::vector<CRDSGroup> groups;
    const std::vector<uint8_t> codes = board.Run(wall, 900, &groups);
    v4l2_rds* decoder = v4l2_rds_create(false);
    std::vector<size_t> clockGroups;
    for (size_t n = 0; n < groups.size() && clockGroups.size() < 2; ++n) {
      FeedRdsDecoder(decoder, groups[n]);
      if (codes[n] == CRDSGroupGenerator::kCode4A) clockGroups.push_back(n);
    }
    ASSERT_EQ(clockGroups.size(), 2u) << "no clock-time groups";
    // 10 s of groups after 13:59:50: the edge of 14:00.
    EXPECT_NEAR(static_cast<double>(clockGroups[0] * kGroupPeriodUs) / kUsPerSecond, 10.0, 0.1);
    const CRDSGroup& first = groups[clockGroups[0]];
    const uint32_t mjd =
        (first.m_block[CRDSGroup::kB] & 0x03) << 15 | first.m_block[CRDSGroup::kC] >> 1;
    EXPECT_EQ(mjd, kMJD19700101 + kEdge1400 / 86400);
    EXPECT_EQ((first.m_block[CRDSGroup::kC] & 1) << 4 | first.m_block[CRDSGroup::kD] >> 12, 14);
    EXPECT_EQ((first.m_block[CRDSGroup::kD] >> 6) & 0x3F, 0);
    EXPECT_EQ(first.m_block[CRDSGroup::kD] & 0x3F, c.offsetByte);

    EXPECT_TRUE(decoder->valid_fields & V4L2_RDS_TIME);
    // libv4l2rds reports local time through mktime (TZ=UTC here) and leaves the DST field
    // unset, so mktime may also take it for summer time and report an hour less.
    const int64_t local = kEdge1400 + 60 + c.offsetSeconds;
    const int64_t reported = static_cast<int64_t>(decoder->time);
    if (c.decodable) {
      EXPECT_TRUE(reported == local || reported == local - 3600) << reported << " vs " << local;
    }
    v4l2_rds_destroy(decoder);
  }
}
