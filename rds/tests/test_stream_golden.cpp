// The group stream as a whole, held against digests recorded from a known-good generator: any
// change to the walk that alters a single bit of any group, or which group goes when, shows up
// here. Each model runs 20,000 groups on a driven clock, crossing minute edges, with a traffic
// announcement (15B and 14B bursts), a PIN change (1B repeats) and a data-set switch inside.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "rds/tests/group_test_util.h"
#include "rds/tests/stream_model_util.h"

namespace {

constexpr int kGroups = 20000;
constexpr long double kStart = 1796806800.0L - 3.0L;  // three seconds before 09:00:00 UTC

struct CStreamResult {
  uint64_t digest = 0xCBF29CE484222325ULL;  // FNV-1a 64
  std::array<int, 33> perCode = {};         // [32]: calls that built nothing
  void Add(bool ok, const CRDSGroup& group, uint8_t code) {
    uint8_t bytes[10];
    group.ToBytes(bytes);
    bytes[8] = ok ? 1 : 0;
    bytes[9] = code;
    for (uint8_t b : bytes) {
      digest ^= b;
      digest *= 0x100000001B3ULL;
    }
    ++perCode[ok && code < 32 ? code : 32];
  }
};

// What the UECP handlers do, under the same locks.
void SetTA(CGeneratorRig& rig, uint32_t psn, bool on) {
  {
    std::lock_guard<CCriticalSection> lock(rig.m_config.GetLock());
    CRDSProgramme* p = rig.m_config.GetCurrentDataSet()->FindProgramme(psn);
    p->SetFlag(CRDSProgramme::kFlagTA, on);
  }
  rig.m_generator.OnTrafficFlagsChanged(0, psn == 1 ? 0 : psn);
}

void ChangePIN(CGeneratorRig& rig, uint16_t pin) {
  std::lock_guard<CCriticalSection> lock(rig.m_config.GetLock());
  rig.m_config.GetCurrentDataSet()->m_programmes[0]->m_pin = pin;
  rig.m_generator.SetPending1BCount(4);
}

void SelectDataSet(CGeneratorRig& rig, uint32_t dsn) {
  std::lock_guard<CCriticalSection> switchLock(rig.m_config.GetDataSetSwitchLock());
  std::lock_guard<CCriticalSection> dataSetLock(rig.m_config.GetCurrentDataSet()->GetLock());
  std::lock_guard<CCriticalSection> lock(rig.m_config.GetLock());
  rig.m_config.m_currentDataSet = dsn;
  rig.m_generator.Restart();
}

CStreamResult RunStream(bool otherNetworks, const std::function<void(CRDSEncoderConfig&)>& build) {
  CGeneratorRig rig;
  build(rig.m_config);
  rig.m_generator.RebuildSequence();
  rig.m_clock.SetUnixSeconds(kStart);
  CStreamResult result;
  for (int i = 0; i < kGroups; ++i) {
    switch (i) {
      case 3000:
        SetTA(rig, 1, true);
        break;
      case 3100:
        if (otherNetworks) SetTA(rig, 2, true);
        break;
      case 3400:
        SetTA(rig, 1, false);
        if (otherNetworks) SetTA(rig, 2, false);
        break;
      case 7000:
        ChangePIN(rig, 0xD001);
        break;
      case 11000:
        SelectDataSet(rig, 2);
        break;
      case 15000:
        ChangePIN(rig, 0xD002);
        break;
      default:
        break;
    }
    CRDSGroup group;
    uint8_t code = 0;
    const bool ok = rig.m_generator.GetNextGroup(group, &code);
    result.Add(ok, group, code);
    rig.m_clock.AdvanceUs(kGroupPeriodUs);
  }
  return result;
}

void ExpectEventsSeen(const CStreamResult& r, bool otherNetworks) {
  EXPECT_GT(r.perCode[8], 25) << "clock time at the minute edges";
  EXPECT_GE(r.perCode[3], 8) << "1B repeats after the PIN changes";
  EXPECT_GE(r.perCode[31], 8) << "15B bursts at the start and end of the announcement";
  if (otherNetworks) {
    EXPECT_GE(r.perCode[29], 8) << "14B bursts of the other network";
  }
  EXPECT_EQ(r.perCode[32], 0) << "every call builds a group";
}

TEST(GroupStreamGolden, RichModel) {
  const CStreamResult r = RunStream(true, [](CRDSEncoderConfig& config) {
    BuildRichModel(config);
    // Fractions of a second in the clock settings, as the clock handler leaves them.
    config.m_rtcCorr = 0.25L;
    config.m_groupClockOffset = 0.175157894L;
  });
  ExpectEventsSeen(r, true);
  EXPECT_EQ(r.digest, 0x8D504CB063D40DE8ULL) << std::hex << r.digest;
}

TEST(GroupStreamGolden, MinimalStation) {
  const CStreamResult r = RunStream(false, [](CRDSEncoderConfig& config) {
    BuildMinimalStation(config, 1, 0xD3C2, "ZORVIK  ");
    BuildMinimalStation(config, 2, 0xD3C3, "VORN FM ");
  });
  ExpectEventsSeen(r, false);
  EXPECT_EQ(r.digest, 0x0331F4543BB6FEA8ULL) << std::hex << r.digest;
}

}  // namespace
