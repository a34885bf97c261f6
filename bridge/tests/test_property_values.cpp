// Property values without a control server: the key table, the lines each notifier renders,
// registration, and what every received key=value line does to the model. The link is a
// recorder standing in for the control server (the link itself is tested with the double).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/UECP_DecoderZK.h"
#include "bridge/UECP_PropertyTable.h"
#include "bridge/tests/property_rig_util.h"
#include "bridge/tests/property_v4l2rds_util.h"
#include "rds/RDSDataSet.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"

using namespace propertytest;

namespace {

using Rig = CRig<CRecordingDecoderZK>;

// Walks UECP_PropertyTable up to the first row whose m_mec is 0 and splits each row's m_keys on
// '|', so a row such as "A|B" yields "A" then "B". For the last piece find returns npos, and
// substr clamps the oversized count to the rest of the text. The keys come out in table order,
// which is also the order registration sends them in.
std::vector<std::string> AllKeys() {
  std::vector<std::string> keys;
  for (const UECP_PropertyInfo* row = UECP_PropertyTable; row->m_mec != 0; ++row) {
    std::string text = row->m_keys;
    size_t start = 0;
    for (;;) {
      const size_t bar = text.find('|', start);
      keys.push_back(text.substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  return keys;
}

// Copies the AF bytes up to and including the first 0, and at most kAFLength + 1 bytes.
// Comparisons therefore cover the terminator but ignore whatever lies after it: {226, 1, 5, 205,
// 0, junk} gives five bytes.
std::vector<uint8_t> AFBytes(const CRDSProgramme& p) {
  std::vector<uint8_t> out;
  for (int i = 0; i <= CRDSProgramme::kAFLength; ++i) {
    out.push_back(p.m_af[i]);
    if (p.m_af[i] == 0) break;
  }
  return out;
}

// A tuned programme with every forwarded value set to something other than its default.
void FillModel(Rig& rig) {
  CRDSProgramme& p = rig.Tuned();
  p.m_pi = 0xC201;
  // A carriage return and a line feed in the PS: kFilledLines expects each to be sent as a blank,
  // and the echo test checks that the model keeps them.
  CRDSProgramme::CopyText(p.m_ps, 8, "AB\rCD\nEF");
  // 0x05 sets bits 0 and 2, which kFilledLines expects as DI_Stereo=1 and DI_Cmp=1, with ArtHead
  // and DynPTY at 0.
  p.SetDI(0x05);
  p.SetFlag(CRDSProgramme::kFlagTA, true);
  p.SetFlag(CRDSProgramme::kFlagMS, true);
  p.m_pty = 10;
  auto rt = std::make_unique<CRDS_RTMessage>();
  rt->SetText("Hello radio\r");
  p.m_radiotext.push_back(std::move(rt));
  // The header is 224 plus the count, so 0xE3 means three entries. Codes 1, 5 and 204 render as
  // 87.6, 88.0 and 107.9 (87.5 + code / 10).
  const uint8_t af[] = {0xE3, 1, 5, 204, 0};
  std::memcpy(p.m_af, af, sizeof(af));
  rig.m_config.m_enable = true;
  rig.m_config.m_refInputs[0].m_phase = 12.3;
  p.m_psWideMode = true;
  CRDSProgramme::CopyText(p.m_psWide, 32, "Wide label");
  p.m_timeMainPS = 4.5f;
  p.m_mainRepeat = 3;
  p.m_charScrollCount = 2;
  // Modes 1 and 2 here render as the texts "By Fitting Words" and "Right align" in kFilledLines.
  p.m_scrollWordCharMode = 1;
  p.m_wordAlign = 2;
  p.m_wordCanCharScroll = false;
  p.m_concateMode = true;
  CRDSProgramme::CopyText(p.m_concateLabels, 4, "CAT");
  p.m_psUseStaticMode = true;
  // Only labels 0 and 2 are set; the eight labels render joined by colons, empty ones included, as
  // "ONE::THREE:::::".
  CRDSProgramme::CopyText(p.m_staticLabels[0], 32, "ONE");
  CRDSProgramme::CopyText(p.m_staticLabels[2], 32, "THREE");
  p.m_psUseDynamicMode = true;
  CRDSProgramme::CopyText(p.m_dynamicLabels[7], 32, "LAST");
  p.m_rtStrategy = 10;
}

// The exact output of NotifyAllProperties for FillModel: 32 lines in table order. There is no
// MPX.RdsLevel line because the rig has no reference values, and TP=0 because only TA was set.
// PS_AltTm, PS_ChrTm and PS_WrdTime come from the rig's defaults.
const std::vector<std::string> kFilledLines = {
    "RDS.PI=C201",
    "RDS.PS=AB CD EF",
    "RDS.DI_Stereo=1",
    "RDS.DI_ArtHead=0",
    "RDS.DI_Cmp=1",
    "RDS.DI_DynPTY=0",
    "RDS.TA=1",
    "RDS.TP=0",
    "RDS.MS=1",
    "RDS.PTY=10",
    "RDS.RT=Hello radio ",
    "RDS.AF=87.6;88.0;107.9;",
    "RDS.On=1",
    "RDS.Phase=12.3",
    "RDS.PS_UseWide=1",
    "RDS.PS_Wide=Wide label",
    "RDS.PS_MainTm=4.5",
    "RDS.PS_AltTm=2.0",
    "RDS.PS_ChrTm=0.5",
    "RDS.PS_WrdTime=1.0",
    "RDS.PS_RptMode=3",
    "RDS.PS_ChrCnt=2",
    "RDS.PS_SclMd=By Fitting Words",
    "RDS.PS_WrdAl=Right align",
    "RDS.PS_WrdScl=0",
    "RDS.PS_CatOn=1",
    "RDS.PS_Cat=CAT",
    "RDS.PS_UseStic=1",
    "RDS.PS_Statics=ONE::THREE:::::",
    "RDS.PS_UseDyn=1",
    "RDS.PS_DynCfg=:::::::LAST",
    "RDS.RT_Strategy=10",
};

// 33 rows then a sentinel with null pointers; the 39 keys exceed the row count because some rows
// carry several '|'-separated keys, for example the four DI keys at positions 2 to 5.
TEST(PropertyTable, RowsAndKeysInOrder) {
  InitUECP_PropertyTable();
  int rows = 0;
  while (UECP_PropertyTable[rows].m_mec != 0) ++rows;
  EXPECT_EQ(rows, 33);
  const UECP_PropertyInfo& end = UECP_PropertyTable[33];
  EXPECT_EQ(end.m_keys, nullptr);
  EXPECT_EQ(end.m_notify, nullptr);
  EXPECT_EQ(end.m_apply, nullptr);
  const std::vector<std::string> keys = AllKeys();
  ASSERT_EQ(keys.size(), 39u);
  EXPECT_EQ(keys.front(), "RDS.PI");
  EXPECT_EQ(keys[2], "RDS.DI_Stereo");
  EXPECT_EQ(keys[6], "RDS.TA");
  EXPECT_EQ(keys[14], "MPX.TX1Ref");
  EXPECT_EQ(keys[16], "MPX.RdsLevel");
  EXPECT_EQ(keys.back(), "RDS.VornRDS.VornRDS_PS_DynUpdate");
  // The last four rows only apply.
  for (int i = 0; i < 33; ++i) {
    // Rows 29 to 32 have no notifier, while every row has an applier.
    EXPECT_EQ(UECP_PropertyTable[i].m_notify == nullptr, i >= 29) << i;
    EXPECT_NE(UECP_PropertyTable[i].m_apply, nullptr) << i;
  }
}

// m_lockViolations counts lines sent while the decoder or configuration lock was held, so it must
// stay 0 for a full push.
TEST(PropertyNotify, EveryNotifierInTableOrder) {
  Rig rig;
  FillModel(rig);
  rig.m_decoder.NotifyAllProperties();
  std::vector<std::string> expected = kFilledLines;
  EXPECT_EQ(rig.m_decoder.Lines(), expected);
  EXPECT_EQ(rig.m_decoder.m_lockViolations, 0);
}

// A fresh programme has an empty AF list, which still renders as "RDS.AF=". It has no radiotext
// message, and NotifyRT returns true without sending a line.
TEST(PropertyNotify, EmptyListsAndMissingRadiotext) {
  Rig rig;
  rig.m_decoder.NotifyAF();
  EXPECT_TRUE(rig.m_decoder.NotifyRT());  // no message: nothing to send, not a failure
  EXPECT_EQ(rig.m_decoder.Lines(), std::vector<std::string>{"RDS.AF="});
}

TEST(PropertyNotify, LevelNeedsTheReferenceValues) {
  Rig rig;
  CLogCapture log;
  // Without the transmitter references the level cannot be converted: the notifier fails and logs
  // the error.
  EXPECT_FALSE(rig.m_decoder.NotifyRdsLevel());
  EXPECT_TRUE(
      log.Contains("Error: RDS Level changed, but have no info to convert units for CRV advise !"));
  // A transmitter level of 0 converts nothing either.
  rig.m_config.m_tx1RefdBu = 6.0;
  rig.m_config.m_txLevelkHz = 0.0;
  EXPECT_FALSE(rig.m_decoder.NotifyRdsLevel());
  EXPECT_TRUE(rig.m_decoder.Lines().empty());

  rig.m_config.m_txLevelkHz = 75.0;
  // Choosing the level as DeviationToLevel(4.0) makes the rendered deviation read back as exactly
  // "4.0".
  rig.m_config.m_refInputs[0].m_level =
      rig.m_config.DeviationToLevel(4.0);  // the level that makes 4 kHz
  EXPECT_TRUE(rig.m_decoder.NotifyRdsLevel());
  EXPECT_EQ(rig.m_decoder.Lines(), std::vector<std::string>{"MPX.RdsLevel=4.0"});
}

TEST(PropertyNotify, MissingTunedProgrammeSendsNothing) {
  struct Case {
    const char* name;
    void (*setup)(Rig&);
    const char* message;
  };
  // Three ways to lack a tuned programme, each with its own log text: an empty programme list, a
  // PSN of 0, and a DSN of 17, outside the data-set range.
  const Case cases[] = {
      {"no programme", [](Rig& r) { r.DataSet().m_programmes.clear(); },
       "PSN 0 in DSN 1 not found"},
      {"bad PSN", [](Rig& r) { r.Tuned().m_psn = 0; }, "Bad PSN 0 in DSN 1"},
      {"bad DSN", [](Rig& r) { r.m_config.m_currentDataSet = 17; }, "Bad DSN 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    CLogCapture log;
    EXPECT_FALSE(rig.m_decoder.NotifyPS());
    EXPECT_FALSE(rig.m_decoder.NotifyDI());
    EXPECT_TRUE(log.Contains(c.message));
    EXPECT_TRUE(rig.m_decoder.Lines().empty());
    // Appliers change nothing and still report the line as handled.
    EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.PS=NEWS"));
    EXPECT_EQ(rig.m_config.Changes(), 0);
  }
}

TEST(PropertySend, FailuresAreLoggedOnlyWithAConnectedLink) {
  Rig rig;
  CLogCapture log;
  // With m_connected false, SendCommand and the notifiers fail, record no line and log nothing.
  rig.m_decoder.m_connected = false;
  EXPECT_FALSE(rig.m_decoder.SendCommand("RDS.PI=%04X", 0x1234));
  EXPECT_FALSE(rig.m_decoder.NotifyPI());
  EXPECT_TRUE(rig.m_decoder.Lines().empty());
  EXPECT_EQ(log.Text(), "");

  rig.m_decoder.m_connected = true;
  // Once connected, both an empty answer and an answer starting with '*' count as failures and are
  // logged. A line with no answer set, such as RDS.MS=1, succeeds in the recorder.
  rig.m_decoder.SetAnswer("RDS.PI=1234", "");
  rig.m_decoder.SetAnswer("RDS.PI=C0DE", "*refused");
  EXPECT_FALSE(rig.m_decoder.SendCommand("RDS.PI=%04X", 0x1234));
  EXPECT_TRUE(log.Contains("CRV failed cmd : RDS.PI=1234"));
  EXPECT_FALSE(rig.m_decoder.NotifyPI());
  EXPECT_TRUE(log.Contains("CRV failed cmd : RDS.PI=C0DE answer *refused"));
  EXPECT_TRUE(rig.m_decoder.SendCommand("RDS.MS=%d", 1));
}

TEST(PropertySend, LinesOfOneValueStopAtTheFirstFailure) {
  Rig rig;
  CLogCapture log;
  // NotifyDI stops at the refused ArtHead line, so DI_Cmp and DI_DynPTY are never sent. Likewise a
  // refused TA stops TP, leaving exactly three recorded lines.
  rig.m_decoder.SetAnswer("RDS.DI_ArtHead=0", "*no");
  EXPECT_FALSE(rig.m_decoder.NotifyDI());
  rig.m_decoder.SetAnswer("RDS.TA=0", "*no");
  EXPECT_FALSE(rig.m_decoder.NotifyTA_TP());
  EXPECT_EQ(rig.m_decoder.Lines(),
            (std::vector<std::string>{"RDS.DI_Stereo=0", "RDS.DI_ArtHead=0", "RDS.TA=0"}));
}

// Registration sends each key followed by '!' in table order. A refusal makes the result false but
// does not stop the remaining keys, so the second run records the same 39 lines.
TEST(PropertyRegister, EveryKeyOnceEvenAfterARefusal) {
  Rig rig;
  EXPECT_TRUE(rig.m_decoder.RegisterCommands());
  std::vector<std::string> expected;
  for (const std::string& key : AllKeys()) expected.push_back(key + "!");
  EXPECT_EQ(rig.m_decoder.Lines(), expected);
  EXPECT_EQ(expected.front(), "RDS.PI!");
  EXPECT_EQ(expected.back(), "RDS.VornRDS.VornRDS_PS_DynUpdate!");

  rig.m_decoder.ClearLines();
  rig.m_decoder.SetAnswer("RDS.PTY!", "*unknown");
  CLogCapture log;
  EXPECT_FALSE(rig.m_decoder.RegisterCommands());
  EXPECT_EQ(rig.m_decoder.Lines(), expected);
  EXPECT_TRUE(log.Contains("CRV failed cmd : RDS.PTY! answer *unknown"));
}

// ---- Received lines ----

struct ApplyCase {
  const char* line;
  bool handled;
  // Reads the value the line should have set, as text.
  std::string (*read)(Rig&);
  const char* expected;
  int changes;  // change notifications (global + current programme)
};

// Numbers go through std::to_string, so floats compare with six decimals (7.25 becomes
// "7.250000"), and PI compares in decimal (0xC201 is 49665).
std::string ReadPS(Rig& r) { return r.Tuned().m_ps; }
std::string ReadPI(Rig& r) { return std::to_string(r.Tuned().m_pi); }
std::string ReadDI(Rig& r) { return std::to_string(r.Tuned().GetDI()); }
std::string ReadTA(Rig& r) { return std::to_string(r.Tuned().GetTA()); }
std::string ReadTP(Rig& r) { return std::to_string(r.Tuned().GetTP()); }
std::string ReadPTY(Rig& r) { return std::to_string(r.Tuned().m_pty); }
std::string ReadOn(Rig& r) { return std::to_string(r.m_config.m_enable); }
std::string ReadScroll(Rig& r) { return std::to_string(r.Tuned().m_scrollWordCharMode); }
std::string ReadAlign(Rig& r) { return std::to_string(r.Tuned().m_wordAlign); }
std::string ReadMainTm(Rig& r) { return std::to_string(r.Tuned().m_timeMainPS); }
std::string ReadPhase(Rig& r) { return std::to_string(r.m_config.m_refInputs[0].m_phase); }
std::string ReadCat(Rig& r) { return r.Tuned().m_concateLabels; }
std::string ReadDynOn(Rig& r) { return std::to_string(r.Tuned().m_dynPSOn); }
std::string ReadActive(Rig& r) { return std::to_string(r.Tuned().m_dynPSActiveTime); }

TEST(PropertyApply, LinesChangeTheModel) {
  // The rig starts with PS "OLD PS  ", so an equal value counts no change. The leading '!' is
  // optional, PS keeps its first 8 characters, and keys are case sensitive. A line without '=' or
  // with an unknown key is not handled. PI is read as hex with trailing junk ignored, and
  // unreadable text gives 0, which still counts as a change.
  const ApplyCase cases[] = {
      {"!RDS.PS=NEWS", true, ReadPS, "NEWS", 1},
      {"RDS.PS=NEWS", true, ReadPS, "NEWS", 1},
      {"RDS.PS=NEWS    and more", true, ReadPS, "NEWS    ", 1},
      {"RDS.PS=OLD PS  ", true, ReadPS, "OLD PS  ", 0},
      {"RDS.PS", false, ReadPS, "OLD PS  ", 0},
      {"!RDS.PS", false, ReadPS, "OLD PS  ", 0},
      {"rds.ps=NEWS", false, ReadPS, "OLD PS  ", 0},
      {"RDS.Unknown=1", false, ReadPS, "OLD PS  ", 0},
      {"RDS.PI=C201", true, ReadPI, "49665", 1},
      {"RDS.PI=c201x", true, ReadPI, "49665", 1},
      {"RDS.PI=zz", true, ReadPI, "0", 1},
      {"RDS.DI_Stereo=1", true, ReadDI, "1", 1},
      {"RDS.DI_DynPTY=1", true, ReadDI, "8", 1},
      {"RDS.DI_Cmp=2", true, ReadDI, "0", 0},
      {"RDS.DI_Stereo=0", true, ReadDI, "0", 0},
      {"RDS.TA=1", true, ReadTA, "1", 1},
      {"RDS.TA=0", true, ReadTA, "0", 0},
      // 2 differs from both 0 and 1: a change, storing its lowest bit.
      {"RDS.TA=2", true, ReadTA, "0", 1},
      {"RDS.TP=3", true, ReadTP, "1", 1},
      {"RDS.PTY=31", true, ReadPTY, "31", 1},
      {"RDS.PTY=32", true, ReadPTY, "0", 0},
      {"RDS.PTY=-1", true, ReadPTY, "0", 0},
      {"RDS.On=5", true, ReadOn, "1", 1},
      {"RDS.On=x", true, ReadOn, "0", 0},
      {"RDS.PS_SclMd=By Fitting Words", true, ReadScroll, "1", 0},
      {"RDS.PS_SclMd=2", true, ReadScroll, "2", 0},
      {"RDS.PS_SclMd=By Single Word", true, ReadScroll, "2", 0},
      {"RDS.PS_SclMd=by char", true, ReadScroll, "0", 0},
      {"RDS.PS_WrdAl=Center", true, ReadAlign, "1", 0},
      {"RDS.PS_WrdAl=Right align", true, ReadAlign, "2", 0},
      {"RDS.PS_MainTm=7.25", true, ReadMainTm, "7.250000", 0},
      {"RDS.PS_MainTm=nan", true, ReadMainTm, "3.000000", 0},
      {"RDS.PS_MainTm=inf", true, ReadMainTm, "3.000000", 0},
      {"RDS.PS_MainTm=1e39", true, ReadMainTm, "3.000000", 0},
      {"RDS.Phase=45.5", true, ReadPhase, "45.500000", 1},
      {"RDS.Phase=-nan", true, ReadPhase, "90.000000", 0},
      {"RDS.PS_Cat=ABCDEFG", true, ReadCat, "ABCD", 0},
      {"RDS.VornRDS.VornRDS_PS_DynOn=7", true, ReadDynOn, "1", 0},
      {"RDS.VornRDS.VornRDS_PS_ActiveTime=120", true, ReadActive, "120", 0},
      {"RDS.VornRDS.VornRDS_PS_ActiveTime=a=b", true, ReadActive, "0", 0},
  };
  // Each case gets a fresh rig so it starts from the defaults; OnPropertyReceived must never send
  // a line back.
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.line);
    Rig rig;
    CLogCapture log;
    EXPECT_EQ(rig.m_decoder.OnPropertyReceived(c.line), c.handled);
    EXPECT_EQ(c.read(rig), c.expected);
    EXPECT_EQ(rig.m_config.Changes(), c.changes);
    EXPECT_TRUE(rig.m_decoder.Lines().empty());  // applying sends nothing
  }
}

// Refused values are logged with the key and the value. m_tx1RefdBu stays NaN, its unset state,
// and the model is not marked modified.
TEST(PropertyApply, RefusedNumbersAreLogged) {
  Rig rig;
  CLogCapture log;
  rig.m_decoder.OnPropertyReceived("RDS.PTY=40");
  EXPECT_TRUE(log.Contains("CRV property RDS.PTY: 40 is not a programme type (0..31), ignored"));
  rig.m_decoder.OnPropertyReceived("RDS.PS_AltTm=nan");
  EXPECT_TRUE(log.Contains("CRV property RDS.PS_AltTm: \"nan\" is not a finite number, ignored"));
  rig.m_decoder.OnPropertyReceived("MPX.TX1Ref=inf");
  EXPECT_TRUE(log.Contains("CRV property MPX.TX1Ref: \"inf\" is not a finite number, ignored"));
  EXPECT_TRUE(std::isnan(rig.m_config.m_tx1RefdBu));
  EXPECT_FALSE(rig.m_config.TakeModified());
}

// Settings such as PS_ChrCnt count no change notification and mark the model modified instead.
// TakeModified reads and clears the flag, so repeating the same value leaves it clear.
TEST(PropertyApply, SettingsOnlyMarkTheModelModified) {
  Rig rig;
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.PS_ChrCnt=4"));
  EXPECT_EQ(rig.Tuned().m_charScrollCount, 4u);
  EXPECT_EQ(rig.m_config.Changes(), 0);
  EXPECT_TRUE(rig.m_config.TakeModified());
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.PS_ChrCnt=4"));
  EXPECT_FALSE(rig.m_config.TakeModified());
}

TEST(PropertyApply, AFList) {
  struct Case {
    const char* value;
    std::vector<uint8_t> bytes;
    bool refusalLogged;
  };
  // The start list, 0xE3 with codes 64 and 65, is what a refused or empty result leaves in place.
  const std::vector<uint8_t> unchanged = {0xE3, 64, 65, 0};
  // 26 frequencies with codes 10 to 35 are offered, but only 25 fit (header 224 + 25). The 26th is
  // refused and logged; std::to_string renders each one as, for example, "88.500000".
  std::vector<uint8_t> max = {224 + 25};
  std::string maxValue;
  for (int i = 0; i < 26; ++i) {
    if (i < 25) max.push_back(static_cast<uint8_t>(10 + i));
    maxValue += std::to_string(87.5 + (10 + i) / 10.0) + ";";
  }
  max.push_back(0);
  // Empty pieces between semicolons are skipped. 87.5, 108.0, negative, nan, inf and non-numeric
  // pieces are refused and logged, while the valid pieces are still taken. When no valid piece
  // remains, the list is unchanged, but an empty value gives the list {224, 205, 0}.
  const Case cases[] = {
      {"87.6;88.0;", {226, 1, 5, 205, 0}, false},
      {"87.6;", {225, 1, 0}, false},
      {"87.6;;88.0", {226, 1, 5, 205, 0}, false},
      {"87.6;87.5;108.0;", {225, 1, 0}, true},
      {"87.6;-3;nan;inf;abc;88.0", {226, 1, 5, 205, 0}, true},
      {"87.5;", unchanged, true},
      {"108.0;1e30", unchanged, true},
      {"", {224, 205, 0}, false},
      {maxValue.c_str(), max, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Rig rig;
    const uint8_t start[] = {0xE3, 64, 65, 0};
    std::memcpy(rig.Tuned().m_af, start, sizeof(start));
    CLogCapture log;
    EXPECT_TRUE(rig.m_decoder.OnPropertyReceived(std::string("RDS.AF=") + c.value));
    EXPECT_EQ(AFBytes(rig.Tuned()), c.bytes);
    EXPECT_EQ(log.Contains("CRV property RDS.AF"), c.refusalLogged);
    // A programme change is counted exactly when the stored list differs from the start list.
    EXPECT_EQ(rig.m_config.CurrentProgramme(), c.bytes == unchanged ? 0 : 1);
  }
}

TEST(PropertyApply, StaticLabels) {
  Rig rig;
  CRDSProgramme& p = rig.Tuned();
  for (int i = 0; i < 8; ++i) {
    CRDSProgramme::CopyText(p.m_staticLabels[i], 32, ("L" + std::to_string(i + 1)).c_str());
  }
  // Colon-separated pieces replace labels from the first one onward; labels past the last piece
  // keep their values, so ":" empties only labels 0 and 1.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.PS_Statics=A:B"));
  EXPECT_STREQ(p.m_staticLabels[0], "A");
  EXPECT_STREQ(p.m_staticLabels[1], "B");
  for (int i = 2; i < 8; ++i) EXPECT_EQ(p.m_staticLabels[i], "L" + std::to_string(i + 1));
  EXPECT_TRUE(rig.m_config.TakeModified());

  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.PS_Statics=:"));
  EXPECT_STREQ(p.m_staticLabels[0], "");
  EXPECT_STREQ(p.m_staticLabels[1], "");
  EXPECT_STREQ(p.m_staticLabels[2], "L3");

  // Pieces beyond the eighth are ignored; a label is cut at 32 characters.
  const std::string long40(40, 'x');
  // The ninth piece is ignored, and the 40-character eighth piece is cut to 32.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.PS_DynCfg=1:2:3:4:5:6:7:" + long40 + ":9"));
  EXPECT_EQ(std::string(p.m_dynamicLabels[7]), std::string(32, 'x'));
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.VornRDS.VornRDS_PS_Dyn=D1::D3"));
  EXPECT_STREQ(p.m_dynPS[0], "D1");
  EXPECT_STREQ(p.m_dynPS[2], "D3");
}

TEST(PropertyApply, LevelAndItsReferences) {
  Rig rig;
  CLogCapture log;
  const double before = rig.m_config.m_refInputs[0].m_level;
  // Without the references the level is refused and logged, and m_refInputs[0].m_level keeps its
  // value.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("MPX.RdsLevel=4.0"));
  EXPECT_TRUE(
      log.Contains("Error: RDS Level changed from CRV, but have no info to convert units !"));
  EXPECT_EQ(rig.m_config.m_refInputs[0].m_level, before);

  // The references are stored, but the model is not marked modified.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("!MPX.TX1Ref=6.0"));
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("!MPX.TXLevel=0"));
  EXPECT_EQ(rig.m_config.m_tx1RefdBu, 6.0);
  EXPECT_FALSE(rig.m_config.TakeModified());
  EXPECT_EQ(rig.m_config.Changes(), 0);
  // A transmitter level of 0 converts nothing.
  log.Clear();
  // Resetting the log's fold state lets the identical error be written again, so the capture
  // contains it after the Clear.
  LogResetFoldState();
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("MPX.RdsLevel=4.0"));
  EXPECT_TRUE(
      log.Contains("Error: RDS Level changed from CRV, but have no info to convert units !"));
  EXPECT_EQ(rig.m_config.m_refInputs[0].m_level, before);

  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("MPX.TXLevel=75"));
  // With both references set, 4.0 kHz is stored as DeviationToLevel(4.0) and counted as one global
  // change. nan is then refused, leaving the count at 1.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("MPX.RdsLevel=4.0"));
  EXPECT_NEAR(rig.m_config.m_refInputs[0].m_level, rig.m_config.DeviationToLevel(4.0), 1e-12);
  EXPECT_EQ(rig.m_config.Global(), 1);
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("MPX.RdsLevel=nan"));
  EXPECT_EQ(rig.m_config.Global(), 1);
}

TEST(PropertyApply, Radiotext) {
  {
    // No message yet: one is appended holding the text.
    Rig rig;
    // With no message, one is appended holding the text and the programme change is counted. An
    // empty text appends nothing.
    EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.RT=First text"));
    ASSERT_EQ(rig.Tuned().m_radiotext.size(), 1u);
    EXPECT_STREQ(rig.Tuned().m_radiotext[0]->GetText(), "First text");
    EXPECT_EQ(rig.m_config.CurrentProgramme(), 1);
    // An empty text does not make an empty message.
    Rig empty;
    EXPECT_TRUE(empty.m_decoder.OnPropertyReceived("RDS.RT="));
    EXPECT_TRUE(empty.Tuned().m_radiotext.empty());
  }
  Rig rig;
  auto message = std::make_unique<CRDS_RTMessage>();
  message->SetText("Old text");
  rig.Tuned().m_radiotext.push_back(std::move(message));
  rig.Tuned().m_radiotext.push_back(std::make_unique<CRDS_RTMessage>());
  const CRDS_RTMessage& first = *rig.Tuned().m_radiotext[0];
  // A new text replaces the first message and flips its A/B flag. The second message is left
  // alone, as the final size of 2 shows.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.RT=New text"));
  EXPECT_STREQ(first.GetText(), "New text");
  EXPECT_TRUE(first.GetToggleAB());
  EXPECT_EQ(rig.m_config.CurrentProgramme(), 1);
  // The same text again changes nothing, the flag included.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.RT=New text"));
  EXPECT_TRUE(first.GetToggleAB());
  EXPECT_EQ(rig.m_config.CurrentProgramme(), 1);
  // At most 64 characters are taken.
  EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("RDS.RT=" + std::string(70, 'r')));
  EXPECT_EQ(std::string(first.GetText()), std::string(64, 'r'));
  EXPECT_EQ(rig.Tuned().m_radiotext.size(), 2u);
}

// The control server echoes what it is sent: every line the notifiers render, read back,
// changes nothing (no text rewritten without its carriage returns, no A/B toggle, no level
// rounded).
TEST(PropertyApply, EchoOfEverySentLineChangesNothing) {
  Rig rig;
  FillModel(rig);
  // The references make the RdsLevel line render, one more than kFilledLines. The level 1.23456
  // and the alt time 2.25 are values whose rendered text is rounded, and reading it back must not
  // overwrite them.
  rig.m_config.m_tx1RefdBu = 6.0;
  rig.m_config.m_txLevelkHz = 75.0;
  rig.m_config.m_refInputs[0].m_level = 1.23456;
  rig.Tuned().m_timeAltPS = 2.25f;
  rig.m_decoder.NotifyAllProperties();
  const std::vector<std::string> sent = rig.m_decoder.Lines();
  ASSERT_EQ(sent.size(), kFilledLines.size() + 1);
  // Clears the flag left pending before the loop, so each echo's own effect is checked.
  rig.m_config.TakeModified();
  const std::string before = SaveModel(rig.m_config);
  const bool toggle = rig.Tuned().m_radiotext[0]->GetToggleAB();
  for (const std::string& line : sent) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(rig.m_decoder.OnPropertyReceived("!" + line));
    EXPECT_EQ(rig.m_config.Changes(), 0);
    EXPECT_FALSE(rig.m_config.TakeModified());
  }
  EXPECT_EQ(SaveModel(rig.m_config), before);
  EXPECT_EQ(rig.Tuned().m_radiotext[0]->GetToggleAB(), toggle);
  // The echoed PS line carried blanks, yet the model keeps its carriage return and line feed.
  EXPECT_STREQ(rig.Tuned().m_ps, "AB\rCD\nEF");
}

// Values applied from the control server reach the air and the board file.
TEST(PropertyApply, AppliedValuesAreBroadcastAndSaved) {
  Rig rig;
  // Echo-style lines with '!' go through the same appliers. DecodeGroups then reads 400 generated
  // groups back from the generator, and the AF frequencies come out in Hz.
  for (const char* line : {"!RDS.PI=C201", "!RDS.PS=NEWS 24 ", "!RDS.PTY=10",
                           "!RDS.RT=Zorvik radiotext", "!RDS.AF=87.6;88.0;"}) {
    EXPECT_TRUE(rig.m_decoder.OnPropertyReceived(line)) << line;
  }
  rig.Tuned().m_rtStrategy = 10;  // a carriage return ends the text on the air
  const CDecodedRDS decoded = DecodeGroups(rig.m_generator, 400);
  EXPECT_EQ(decoded.pi, 0xC201);
  EXPECT_EQ(decoded.ps, "NEWS 24 ");
  EXPECT_EQ(decoded.pty, 10);
  EXPECT_EQ(decoded.rt.substr(0, 16), "Zorvik radiotext");
  EXPECT_EQ(decoded.af, (std::vector<uint32_t>{87600000u, 88000000u}));

  // A save followed by a load into a fresh configuration shows that the applied values are part of
  // the board file.
  CRDSEncoderConfig loaded(nullptr, nullptr);
  ASSERT_TRUE(LoadModel(SaveModel(rig.m_config), loaded));
  const CRDSProgramme& p = *loaded.m_dataSets[0].m_programmes[0];
  EXPECT_EQ(p.m_pi, 0xC201);
  EXPECT_STREQ(p.m_ps, "NEWS 24 ");
  EXPECT_EQ(p.m_pty, 10);
  ASSERT_EQ(p.m_radiotext.size(), 1u);
  EXPECT_STREQ(p.m_radiotext[0]->GetText(), "Zorvik radiotext");
  EXPECT_EQ(AFBytes(p), (std::vector<uint8_t>{226, 1, 5, 205, 0}));
}

}  // namespace
