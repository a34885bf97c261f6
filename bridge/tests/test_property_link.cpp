// Property forwarding end to end: UECP frames arrive on two TCP ports of a board, the
// forwarding decoder sends the changed values over a logged-in control-server link to the test
// double, and the double's notifications change the model. The double fails the test on a
// carriage return, a line without its end, or a command sent before the previous one was
// answered; the decoder under test also checks that no line is sent while the decoder lock or
// the configuration lock is held.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/CoravelNotify.h"
#include "bridge/UECP_DecoderZK.h"
#include "bridge/tests/coravel_double_util.h"
#include "bridge/tests/property_rig_util.h"
#include "bridge/tests/property_v4l2rds_util.h"
#include "rds/RDSDataSet.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_TCP.h"
#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/String.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"

using namespace propertytest;
using coraveltest::CoravelDouble;
using coraveltest::Reply;

namespace {

constexpr uint32_t kDeadlineMs = 10000;
const Bytes kAck = Hex("18 00");

template <typename Pred>
bool WaitUntil(Pred pred, uint32_t timeoutMs = kDeadlineMs) {
  const uint64_t end = GetTickMs() + timeoutMs;
  while (!pred()) {
    if (GetTickMs() > end) return false;
    CThread::Sleep(2);
  }
  return true;
}

// The board's message handler as far as properties go: '!' lines to the decoder.
class CListener : public CObject {
 public:
  explicit CListener(CUECP_DecoderZK* decoder) : m_decoder(decoder) {}
  void OnLine(const std::string& line) {
    if (!line.empty() && line[0] == '!') m_decoder->OnPropertyReceived(line);
  }

 private:
  CUECP_DecoderZK* m_decoder;
};

class PropertyLink : public testing::Test {
 protected:
  using Rig = CRig<CRecordingDecoderZK>;

  void SetUp() override {
    CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
    CRecordingDecoderZK& decoder = m_rig.m_decoder;
    decoder.m_useLink = true;
    decoder.SetLink(&m_link);
    m_link.SetListener(&m_listener, static_cast<CCoravelNotify::ListenerFn>(&CListener::OnLine));
    ASSERT_NE(m_double.Port(), 0);
    ASSERT_EQ(m_link.Client().Connect("127.0.0.1", m_double.Port()), 0);
    ASSERT_EQ(m_link.Login("0A0B0C0D", nullptr, nullptr, false), 0);
    ASSERT_EQ(m_link.Start(CThread::ePRIO_NORMAL), CThread::kStartOk);
    for (int i = 0; i < 2; ++i) {
      CIPv4 address;
      address.SetLoopback();
      address.SetPort(0);
      m_portConfigs[i].SetAddress(address);
      m_portConfigs[i].SetComMode(2);
      m_ports[i] = new CUECP_TCP(&m_portConfigs[i], &decoder);
      decoder.SetPort(static_cast<uint32_t>(i), m_ports[i]);
    }
    decoder.StartPorts();
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(WaitUntil([&] { return m_ports[i]->GetBoundPort() != 0; }));
      ASSERT_TRUE(m_clients[i].Connect(m_ports[i]->GetBoundPort()));
    }
  }

  void TearDown() override {
    m_rig.m_decoder.DeleteAllPorts();
    m_link.StopAndWait();
    m_rig.m_decoder.SetLink(nullptr);
    EXPECT_EQ(m_rig.m_decoder.m_lockViolations, 0);
  }

  // The property lines the double received: everything after the handshake and the login.
  std::vector<std::string> Sent() const {
    std::vector<std::string> lines = m_double.Lines();
    lines.erase(lines.begin(), lines.begin() + std::min<size_t>(2, lines.size()));
    return lines;
  }
  size_t SentCount() const { return Sent().size(); }

  // Sends one frame on port A (or B) and expects its acknowledgment; returns the lines it
  // caused.
  std::vector<std::string> Frame(const std::string& field, int port = 0) {
    const size_t before = SentCount();
    EXPECT_EQ(m_clients[port].Exchange(Hex(field)), kAck) << field;
    std::vector<std::string> lines = Sent();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    return lines;
  }

  template <class Read>
  auto Model(Read read) {
    CCritSecLock lock(m_rig.m_config.GetLock());
    return read();
  }

  CoravelDouble m_double;
  Rig m_rig;
  CCoravelNotify m_link;
  CListener m_listener{&m_rig.m_decoder};
  CRDSPortConfig m_portConfigs[2];
  CUECP_TCP* m_ports[2] = {};
  CUecpClient m_clients[2];
};

TEST_F(PropertyLink, UecpElementsSendTheirLines) {
  CRDSProgramme& second = m_rig.AddProgramme(1, 2);
  (void)second;
  struct Case {
    const char* field;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"02 00 00 4E 45 57 53 20 20 20 20", {"RDS.PS=NEWS    "}},
      {"02 FF FF 41 4C 4C 20 20 20 20 20", {"RDS.PS=ALL     "}},
      {"02 01 01 46 49 52 53 54 20 20 20", {"RDS.PS=FIRST   "}},
      {"02 01 02 53 45 43 4F 4E 44 20 20", {}},  // not the first programme
      {"02 02 00 4F 54 48 45 52 20 20 20", {}},  // not the current data set
      {"02 FE 00 4F 54 48 45 52 20 20 20", {}},  // every data set but the current one
      {"02 00 FE 4F 54 48 45 52 20 20 20", {}},  // every programme but the first
      {"01 00 00 C2 01", {"RDS.PI=C201"}},
      {"04 00 00 09", {"RDS.DI_Stereo=1", "RDS.DI_ArtHead=0", "RDS.DI_Cmp=0", "RDS.DI_DynPTY=1"}},
      {"03 00 00 03", {"RDS.TA=1", "RDS.TP=1"}},
      {"05 00 00 01", {"RDS.MS=1"}},
      {"07 00 00 0A", {"RDS.PTY=10"}},
      // Radiotext ending in a carriage return: the return goes out as a blank.
      {"0A 00 00 07 00 48 45 4C 4C 4F 0D", {"RDS.RT=HELLO "}},
      {"13 00 00 05 00 00 E2 01 05", {"RDS.AF=87.6;88.0;"}},
      {"1E 00", {"RDS.On=0"}},
      {"22 00 7B", {"RDS.Phase=12.3"}},
      // Elements that forward nothing.
      {"06 00 00 12 34", {}},
      {"3E 00 00 50 54 59 4E 20 20 20 20", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(Frame(c.field), c.lines);
  }
  // The model holds what the elements said; the carriage return is kept there.
  EXPECT_STREQ(Model([&] { return std::string(m_rig.Tuned().m_radiotext[0]->GetText()); }).c_str(),
               "HELLO\r");
  EXPECT_EQ(Model([&] { return std::string(m_rig.Tuned().m_ps); }), "FIRST   ");
}

TEST_F(PropertyLink, LevelIsSentOnceTheReferencesAreKnown) {
  CLogCapture log;
  EXPECT_EQ(Frame("0E 00 64"), std::vector<std::string>{});
  EXPECT_TRUE(
      log.Contains("Error: RDS Level changed, but have no info to convert units for CRV advise !"));
  m_double.Push("!MPX.TX1Ref=6.0");
  m_double.Push("!MPX.TXLevel=75.0");
  ASSERT_TRUE(WaitUntil(
      [&] { return Model([&] { return std::isfinite(m_rig.m_config.LevelToDeviation(1.0)); }); }));
  const double deviation = Model([&] { return m_rig.m_config.LevelToDeviation(0.2); });
  const std::vector<std::string> lines = Frame("0E 00 C8");  // level 0.2
  EXPECT_EQ(lines, std::vector<std::string>{StrFormat("MPX.RdsLevel=%.1lf", deviation)});
}

TEST_F(PropertyLink, DataSetSelectSendsTheNewTunedProgramme) {
  CRDSProgramme& tuned2 = m_rig.Tuned(2);
  tuned2.m_pi = 0xD202;
  CRDSProgramme::CopyText(tuned2.m_ps, 8, "SET TWO ");
  tuned2.m_pty = 5;
  const std::vector<std::string> lines = Frame("1C 02");
  // Every notifier in table order; the level has no reference values yet and sends nothing.
  ASSERT_EQ(lines.size(), 31u);
  EXPECT_EQ(lines[0], "RDS.PI=D202");
  EXPECT_EQ(lines[1], "RDS.PS=SET TWO ");
  EXPECT_EQ(lines[9], "RDS.PTY=5");
  EXPECT_EQ(lines[10], "RDS.AF=");
  EXPECT_EQ(lines[11], "RDS.On=0");
  EXPECT_EQ(lines[12], "RDS.Phase=90.0");
  EXPECT_EQ(lines[13], "RDS.PS_UseWide=0");
  EXPECT_EQ(lines.back(), "RDS.RT_Strategy=0");
  // Selecting the data set that is already current changes nothing, but still reports it.
  EXPECT_EQ(Frame("1C 02").size(), 31u);
}

TEST_F(PropertyLink, RegistrationOverTheLink) {
  m_double.On("RDS.MS!", Reply::Line("*no such property"));
  CLogCapture log;
  EXPECT_FALSE(m_rig.m_decoder.RegisterCommands());
  const std::vector<std::string> lines = Sent();
  ASSERT_EQ(lines.size(), 39u);
  EXPECT_EQ(lines.front(), "RDS.PI!");
  EXPECT_EQ(lines[8], "RDS.MS!");
  EXPECT_EQ(lines.back(), "RDS.VornRDS.VornRDS_PS_DynUpdate!");
  EXPECT_TRUE(log.Contains("CRV failed cmd : RDS.MS! answer *no such property"));
}

TEST_F(PropertyLink, NotificationsChangeTheModel) {
  struct Case {
    const char* line;
    bool (*check)(Rig&);
  };
  const Case cases[] = {
      {"!RDS.PS=NEWS", [](Rig& r) { return std::string(r.Tuned().m_ps) == "NEWS"; }},
      {"!RDS.PI=C201", [](Rig& r) { return r.Tuned().m_pi == 0xC201; }},
      {"!RDS.AF=87.6;88.0;",
       [](Rig& r) {
         const uint8_t* af = r.Tuned().m_af;
         return af[0] == 226 && af[1] == 1 && af[2] == 5 && af[3] == 205 && af[4] == 0;
       }},
      {"!RDS.TA=2", [](Rig& r) { return !r.Tuned().GetTA() && r.m_config.CurrentProgramme() > 3; }},
      {"!RDS.RT=From the server",
       [](Rig& r) {
         return !r.Tuned().m_radiotext.empty() &&
                std::string(r.Tuned().m_radiotext[0]->GetText()) == "From the server";
       }},
      {"!RDS.PS_SclMd=By Single Word", [](Rig& r) { return r.Tuned().m_scrollWordCharMode == 2u; }},
      {"!RDS.PS_Statics=A:B",
       [](Rig& r) { return std::string(r.Tuned().m_staticLabels[1]) == "B"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(m_double.Push(c.line));
    EXPECT_TRUE(WaitUntil([&] { return Model([&] { return c.check(m_rig); }); }));
  }
  // Applying sends nothing back.
  EXPECT_TRUE(Sent().empty());
}

// The double echoes every value line as a notification before its answer: nothing changes,
// the radiotext's A/B flag included.
TEST_F(PropertyLink, EchoedLinesChangeNothing) {
  EXPECT_EQ(Frame("0A 00 00 07 00 48 45 4C 4C 4F 0D"), std::vector<std::string>{"RDS.RT=HELLO "});
  EXPECT_EQ(Frame("02 00 00 41 0D 42 0A 43 20 20 20"), std::vector<std::string>{"RDS.PS=A B C   "});
  // A first push shows what the model sends; the double then echoes exactly those lines.
  size_t sentBefore = SentCount();
  m_rig.m_decoder.NotifyAllProperties();
  std::vector<std::string> lines = Sent();
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(sentBefore));
  ASSERT_EQ(lines.size(), 32u);  // radiotext now has a message
  for (const std::string& line : lines) m_double.On(line, Reply::Lines({"!" + line, "OK"}));
  const std::string before = SaveModel(m_rig.m_config);
  const int changes = m_rig.m_config.Changes();
  sentBefore = SentCount();
  m_rig.m_decoder.NotifyAllProperties();
  EXPECT_EQ(SentCount() - sentBefore, lines.size());
  // The echo of the last line reached the listener before its answer did.
  EXPECT_EQ(SaveModel(m_rig.m_config), before);
  EXPECT_EQ(m_rig.m_config.Changes(), changes);
  EXPECT_EQ(Model([&] { return std::string(m_rig.Tuned().m_ps); }), "A\rB\nC   ");
}

// Elements of two ports handled one after the other send their lines in that order: the
// control server ends with the value the model ends with.
TEST_F(PropertyLink, LinesFollowTheOrderOfTheElements) {
  // The other port's thread may hold the decoder lock while this one sends: not a fault.
  m_rig.m_decoder.m_checkLocks = false;
  constexpr int kFrames = 40;
  std::thread other([&] {
    for (int k = 0; k < kFrames; ++k) {
      const std::string ps = StrFormat("B%02d     ", k);
      Bytes field = Hex("02 00 00");
      field.insert(field.end(), ps.begin(), ps.end());
      EXPECT_EQ(m_clients[1].Exchange(field), kAck);
    }
  });
  for (int k = 0; k < kFrames; ++k) {
    const std::string ps = StrFormat("A%02d     ", k);
    Bytes field = Hex("02 00 00");
    field.insert(field.end(), ps.begin(), ps.end());
    EXPECT_EQ(m_clients[0].Exchange(field), kAck);
  }
  other.join();
  // A connection's acknowledgment may go out before another connection has sent its lines.
  ASSERT_TRUE(WaitUntil([&] { return SentCount() == 2 * kFrames; }));
  const std::vector<std::string> lines = Sent();
  EXPECT_EQ(lines.back(), "RDS.PS=" + Model([&] { return std::string(m_rig.Tuned().m_ps); }));
  // Each port's own lines keep their order.
  int a = 0;
  int b = 0;
  for (const std::string& line : lines) {
    if (line[7] == 'A') {
      EXPECT_EQ(line, StrFormat("RDS.PS=A%02d     ", a++));
    } else {
      EXPECT_EQ(line, StrFormat("RDS.PS=B%02d     ", b++));
    }
  }
  EXPECT_EQ(a, kFrames);
  EXPECT_EQ(b, kFrames);
}

// A control server that does not answer holds up only the connection whose element is waiting
// for it: the other port's elements that forward nothing are handled and acknowledged, and the
// new PS is on the air at once. When the wait runs out the link is closed.
TEST_F(PropertyLink, SilentServerStallsOnlyTheWaitingConnection) {
  // The answer to the first PS is held until the test lets it go; the link would wait for it
  // far longer than the test takes, so port A has no answer while port B is served.
  m_link.SetReplyWaitMs(60000);
  m_double.On("RDS.PS=STALLED ", Reply::Line("OK").Held(), CoravelDouble::kAnyConnection, 1);
  CLogCapture log;
  ASSERT_TRUE(m_clients[0].Send(Hex("02 00 00 53 54 41 4C 4C 45 44 20")));
  ASSERT_TRUE(m_double.WaitForLine("RDS.PS=STALLED "));

  // Port B: programme values that are not forwarded.
  EXPECT_EQ(m_clients[1].Exchange(Hex("06 00 00 12 34")), kAck);
  EXPECT_EQ(m_clients[1].Exchange(Hex("3E 00 00 50 54 59 4E 20 20 20 20")), kAck);
  EXPECT_EQ(m_clients[1].Exchange(Hex("2E 00 00 12 34")), kAck);
  const CDecodedRDS decoded = DecodeGroups(m_rig.m_generator, 40);
  EXPECT_EQ(decoded.ps, "STALLED ");
  // Port A has had no answer yet (it waits for the control server).
  EXPECT_TRUE(m_clients[0].ReadField(0).empty());
  EXPECT_EQ(m_double.Release(), 1);
  EXPECT_EQ(m_clients[0].ReadField(kDeadlineMs), kAck);

  // A wait that runs out: the element is acknowledged after it, and the link is closed.
  constexpr uint32_t kWaitMs = 300;
  m_link.SetReplyWaitMs(kWaitMs);
  m_double.On("RDS.PS=*", Reply::Silence());
  const uint64_t start = GetTickMs();
  ASSERT_TRUE(m_clients[0].Send(Hex("02 00 00 53 49 4C 45 4E 43 45 20")));
  EXPECT_EQ(m_clients[0].ReadField(kWaitMs + kDeadlineMs), kAck);
  EXPECT_GE(GetTickMs() - start, kWaitMs);
  EXPECT_TRUE(m_double.WaitForClosed());
  EXPECT_TRUE(log.Contains("Timeout on Wait for Cmd RDS.PS=SILENCE "));
  EXPECT_TRUE(log.Contains("CRV failed cmd : RDS.PS=SILENCE "));
  // With the link closed, lines are dropped without a word.
  log.Clear();
  EXPECT_EQ(Frame("07 00 00 03"), std::vector<std::string>{});
  EXPECT_FALSE(log.Contains("CRV failed cmd"));
}

// Without a link, or with one that is not connected, notifiers fail without a word; a link
// that is connected but not logged in fails with the command logged.
TEST(PropertyLinkState, NoLinkIsSilentAndNoLoginIsLogged) {
  CThread::SetPriorityLimit(CThread::ePRIO_NORMAL);
  CRig<CUECP_DecoderZK> rig;
  CLogCapture log;
  EXPECT_FALSE(rig.m_decoder.NotifyPI());
  CCoravelNotify link;
  rig.m_decoder.SetLink(&link);
  EXPECT_FALSE(rig.m_decoder.NotifyPI());
  EXPECT_FALSE(rig.m_decoder.RegisterCommands());
  EXPECT_EQ(log.Text(), "");

  CoravelDouble server;
  ASSERT_EQ(link.Client().Connect("127.0.0.1", server.Port()), 0);
  EXPECT_FALSE(rig.m_decoder.NotifyPI());
  EXPECT_TRUE(log.Contains("CRV failed cmd : RDS.PI=C0DE"));
  EXPECT_EQ(server.Lines(), std::vector<std::string>{"FORCEREPLY"});
  rig.m_decoder.SetLink(nullptr);
  link.Client().Close();
}

}  // namespace
