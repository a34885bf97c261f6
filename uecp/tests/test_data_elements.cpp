// The transparent data, emergency warning, in-house, TMC and free-format elements end to end:
// frames over a loopback TCP port (communication mode 2) to a board made of a real
// configuration, group generator (with a test clock) and decoder; the exact bytes that come
// back; the groups the generator then sends, as hex and read back by an independent RDS decoder
// (libv4l2rds). Element layouts: IEC 62106 UECP message elements 24, 25, 26, 2B and 30; group
// layouts: IEC 62106 groups 5A/5B, 6A/6B, 8A (ISO 14819-1 single-group message) and 9A.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "rds/tests/model_dump_util.h"
#include "rds/tests/v4l2rds_util.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_TCP.h"
#include "uecp/tests/uecp_client_util.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;

constexpr uint32_t kDeadlineMs = 10000;

// Group type codes of the sequences used here.
constexpr uint8_t k5A = 10, k5B = 11, k6A = 12, k6B = 13, k7A = 14, k8A = 16, k9A = 18;

template <typename Pred>
bool WaitUntil(Pred pred, uint32_t timeoutMs = kDeadlineMs) {
  const uint64_t end = GetTickMs() + timeoutMs;
  while (!pred()) {
    if (GetTickMs() > end) return false;
    CThread::Sleep(2);
  }
  return true;
}

class CTestClock : public CRDSClockSource {
 public:
  uint64_t GetTickMs() const override { return 10000000; }
  int64_t GetUnixTimeUs() const override { return 1796806800LL * 1000000; }
};

using CClient = CUecpClient;

// A board as the server wires it, with its TCP port listening on a loopback port of its own.
// The tuned programme has PI 1234, PTY 10 and TP on.
class CBoard {
 public:
  CBoard() {
    m_config.m_generator = &m_generator;
    m_config.m_decoder = &m_decoder;
    m_config.m_rtcOn = false;
    CRDSProgramme& tuned = *m_config.m_dataSets[0].m_programmes[0];
    tuned.m_pi = 0x1234;
    tuned.m_pty = 10;
    tuned.SetFlag(CRDSProgramme::kFlagTP, true);
    m_portConfig.SetComMode(2);
    m_portConfig.SetAddress(LoopbackAddress(0));
    m_tcp = new CUECP_TCP(&m_portConfig, &m_decoder);
    m_decoder.SetPort(0, m_tcp);
    m_decoder.StartPorts();
    EXPECT_TRUE(WaitUntil([&] { return m_tcp->GetBoundPort() != 0; })) << "not listening";
  }
  ~CBoard() { m_decoder.DeleteAllPorts(); }
  CBoard(const CBoard&) = delete;
  CBoard& operator=(const CBoard&) = delete;

  // Literal frames, each on a connection of its own so that its sequence counter counts as new.
  std::string ExchangeLiteral(const std::string& frame) {
    CClient client(m_tcp->GetBoundPort());
    if (!client.Connect()) return "no connection";
    return ToHex(client.Exchange(Hex(frame)));
  }
  // One frame with these elements on the board's standing connection (SQC 0); the message
  // fields that come back.
  Strings Send(const std::string& elements) { return SendFrame(0, Hex(elements)); }
  Strings SendFrame(uint8_t sqc, const Bytes& field) {
    if (!m_client) {
      m_client = std::make_unique<CClient>(m_tcp->GetBoundPort());
      if (!m_client->Connect()) return {"no connection"};
    }
    return FieldsHex(m_client->Exchange(BuildFrame(0, sqc, field)));
  }

  void SetSequence(std::vector<uint8_t> codes) {
    CCritSecLock lock(m_config.GetLock());
    m_config.m_dataSets[0].m_groupSequence = std::move(codes);
  }
  CRDSGroup NextGroup() {
    CRDSGroup group;
    EXPECT_TRUE(m_generator.GetNextGroup(group));
    return group;
  }
  Strings Groups(int count) {
    Strings out;
    for (int i = 0; i < count; ++i) out.push_back(NextGroup().ToHex());
    return out;
  }
  CRDSSpecialMsgLists& Lists() { return m_config.m_specialMsgs; }

  CTestClock m_clock;
  CRDSEncoderConfig m_config{nullptr, nullptr};
  CRDSGroupGenerator m_generator{&m_config, &m_clock};
  CUECP_Decoder m_decoder{&m_config, &m_generator};
  CRDSPortConfig m_portConfig;
  CUECP_TCP* m_tcp = nullptr;  // owned by the decoder's port table
  std::unique_ptr<CClient> m_client;
};

const Strings kOk = {"18 00"};
Strings Refused(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "18 %02X 00", code);
  return {text};
}

// The model dump of the model tests plus what it leaves out: the send-once lists, the TMC
// list that goes first and the free-format lists.
std::string FullDump(CRDSEncoderConfig& config) {
  CCritSecLock lock(config.GetLock());
  std::ostringstream o;
  o << DumpModel(config);
  const CRDSSpecialMsgLists& m = config.m_specialMsgs;
  for (const auto* list : {&m.m_tdcAOnce, &m.m_tdcBOnce}) {
    o << "tdc once\n";
    for (const auto& t : *list) o << " " << int(t->m_channel) << " " << t->m_data.size() << "\n";
  }
  auto blocks = [&o](const auto& list) {
    o << "block once\n";
    for (const auto& b : list)
      o << " " << int(b->m_blockB) << " " << b->m_blockC << " " << b->m_blockD << "\n";
  };
  blocks(m.m_ewsOnce);
  blocks(m.m_ihAOnce);
  blocks(m.m_ihBOnce);
  for (const auto* list : {&m.m_tmcOnce, &m.m_tmcWork}) {
    o << "tmc once\n";
    for (const auto& t : *list) {
      o << " " << int(t->m_repeat);
      for (uint64_t v : t->m_values) o << " " << v;
      o << "\n";
    }
  }
  for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
    const CRDS_FreeFormatGroupMsgs& f = config.m_freeFormatGroups[code];
    for (const auto* list : {&f.m_once, &f.m_cyclic}) {
      for (const auto& b : *list)
        o << "ff " << code << " " << int(b->m_blockB) << " " << b->m_blockC << " " << b->m_blockD
          << "\n";
    }
  }
  return o.str();
}

}  // namespace

// ---- Transparent data ----

TEST(UecpDataElements, TdcFramesOnTheWireAndTheGroupsTheyMake) {
  CBoard board;
  board.SetSequence({k5A});
  // 5A, cyclic, channel 1, four data bytes.
  EXPECT_EQ(board.ExchangeLiteral("FE 00 00 01 08 26 06 00 41 01 02 03 04 D1 00 FF"),
            "FE 00 00 01 02 18 00 63 E1 FF");
  EXPECT_EQ(board.Groups(3),
            (Strings{"1234 5541 0102 0304", "1234 5541 0102 0304", "1234 5541 0102 0304"}));
  // Three data bytes do not fill a 5A group.
  const std::string before = FullDump(board.m_config);
  EXPECT_EQ(board.ExchangeLiteral("FE 00 00 01 07 26 05 00 41 01 02 03 F2 00 FF"),
            "FE 00 00 01 03 18 06 01 6F F9 FF");
  EXPECT_EQ(FullDump(board.m_config), before);

  // Version B carries two bytes a group and PI in block C.
  EXPECT_EQ(board.Send("26 04 01 42 AA BB"), kOk);
  board.SetSequence({k5B});
  EXPECT_EQ(board.Groups(2), (Strings{"1234 5D42 1234 AABB", "1234 5D42 1234 AABB"}));
  CV4l2RdsDecoder rds;
  for (int i = 0; i < 3; ++i) rds.Feed(board.NextGroup());
  // The decoder takes a PI once it has come twice.
  EXPECT_EQ(rds.Get().pi, 0x1234);
  EXPECT_EQ(rds.Get().rds_statistics.group_type_cnt[5], 3u);
}

// A message of 8 bytes goes out in two 5A groups; a send-once message goes before the cyclic
// ones and only once; a message of 6 bytes in 5B groups of 2.
TEST(UecpDataElements, TdcMessagesGoOutInOrder) {
  CBoard board;
  board.SetSequence({k5A});
  EXPECT_EQ(board.Send("26 0A 00 41 01 02 03 04 05 06 07 08"), kOk);
  EXPECT_EQ(board.Send("26 06 00 07 A1 A2 A3 A4"), kOk);  // send once, channel 7
  EXPECT_EQ(board.Groups(4), (Strings{"1234 5547 A1A2 A3A4", "1234 5541 0102 0304",
                                      "1234 5541 0506 0708", "1234 5541 0102 0304"}));
  EXPECT_TRUE(board.Lists().m_tdcAOnce.empty());
  board.SetSequence({k5B});
  EXPECT_EQ(board.Send("26 08 01 5F 01 02 03 04 05 06"), kOk);
  EXPECT_EQ(board.Groups(4), (Strings{"1234 5D5F 1234 0102", "1234 5D5F 1234 0304",
                                      "1234 5D5F 1234 0506", "1234 5D5F 1234 0102"}));
}

// Buffer configuration 1 removes one channel's messages from both lists of its version only.
TEST(UecpDataElements, TdcChannelRemovalKeepsTheOtherChannels) {
  CBoard board;
  for (const char* element :
       {"26 06 00 41 01 01 01 01", "26 06 00 43 03 03 03 03", "26 06 00 03 33 33 33 33",
        "26 06 00 42 02 02 02 02", "26 04 01 43 3B 3B"}) {
    EXPECT_EQ(board.Send(element), kOk) << element;
  }
  board.m_config.TakeModified();
  EXPECT_EQ(board.Send("26 02 00 23"), kOk);
  EXPECT_TRUE(board.m_config.TakeModified());
  EXPECT_TRUE(board.Lists().m_tdcAOnce.empty());
  ASSERT_EQ(board.Lists().m_tdcACyclic.size(), 2u);
  board.SetSequence({k5A});
  EXPECT_EQ(board.Groups(3),
            (Strings{"1234 5541 0101 0101", "1234 5542 0202 0202", "1234 5541 0101 0101"}));
  board.SetSequence({k5B});
  EXPECT_EQ(board.Groups(1), Strings{"1234 5D43 1234 3B3B"});
}

// The ninth send-once message finds its list full: 11, and the frame's other elements are still
// handled (no positive acknowledgment is added to a frame that carries a refusal).
TEST(UecpDataElements, NinthSendOnceTdcMessageOverflows) {
  CBoard board;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(board.Send("26 06 00 05 01 02 03 04"), kOk);
  CClient client(board.m_tcp->GetBoundPort());
  ASSERT_TRUE(client.Connect());
  CLogCapture log;
  const Bytes frame =
      BuildFrame(0, 1, Hex("26 06 00 05 09 09 09 09  2B 41 AB CD 12 34  26 06 01 02 0A 0B 0C 0D"));
  EXPECT_EQ(ToHex(client.Exchange(frame)), "FE 00 00 01 03 18 0B 01 19 A5 FF");
  EXPECT_TRUE(log.Contains("0B Buffer overflow: TDC")) << log.Text();
  EXPECT_EQ(board.Lists().m_tdcAOnce.size(), 8u);
  EXPECT_EQ(board.Lists().m_ewsCyclic.size(), 1u);
  EXPECT_EQ(board.Lists().m_tdcBOnce.size(), 1u);
}

// An add without data bytes is refused and nothing else is said about it, even on a port that
// acknowledges before its answers.
TEST(UecpDataElements, TdcWithoutDataIsRefusedWithoutAPositiveAcknowledgment) {
  CBoard board;
  board.m_portConfig.SetOptions(board.m_portConfig.GetOptions() | UECP_PortOption::AckBeforeAnswer);
  CLogCapture log;
  EXPECT_EQ(board.Send("26 02 00 01"), Refused(9));
  EXPECT_EQ(board.Send("26 02 01 41"), Refused(9));
  EXPECT_TRUE(log.Contains("Bad TDC len")) << log.Text();
  EXPECT_TRUE(log.Contains("Bad TDC Len")) << log.Text();
  EXPECT_TRUE(board.Lists().m_tdcAOnce.empty());
  EXPECT_TRUE(board.Lists().m_tdcBCyclic.empty());
}

// ---- TMC ----

TEST(UecpDataElements, TmcFrameOnTheWireAndItsGroups) {
  CBoard board;
  board.SetSequence({k8A});
  // Cyclic, two repetitions, single-group message: event 101, extent 1, location 0x1234.
  EXPECT_EQ(board.ExchangeLiteral("FE 00 00 01 08 30 06 44 08 08 65 12 34 52 47 FF"),
            "FE 00 00 01 02 18 00 63 E1 FF");
  ASSERT_EQ(board.Lists().m_tmcCyclic.size(), 1u);
  EXPECT_EQ(board.Lists().m_tmcCyclic[0]->m_values, std::vector<uint64_t>{0x0808651234ULL});
  CV4l2RdsDecoder rds;
  Strings groups;
  for (int i = 0; i < 2; ++i) {
    const CRDSGroup group = board.NextGroup();
    groups.push_back(group.ToHex());
    rds.Feed(group);
  }
  EXPECT_EQ(groups, (Strings{"1234 8548 0865 1234", "1234 8548 0865 1234"}));
  // The decoder takes a TMC group once it has seen it twice in a row. Its location field takes
  // its low byte from block C, so the location is checked in the hex groups above.
  EXPECT_NE(rds.Get().valid_fields & V4L2_RDS_TMC_SG, 0u);
  EXPECT_EQ(rds.Get().tmc.tmc_msg.event, 101);
  EXPECT_EQ(rds.Get().tmc.tmc_msg.extent, 1);
}

// The value is assembled in 64 bits: bytes with their top bits set keep to their blocks.
TEST(UecpDataElements, TmcValueKeepsEveryBlockApart) {
  CBoard board;
  board.SetSequence({k8A});
  EXPECT_EQ(board.Send("30 06 42 FF FE DC BA 98"), kOk);
  ASSERT_EQ(board.Lists().m_tmcCyclic.size(), 1u);
  EXPECT_EQ(board.Lists().m_tmcCyclic[0]->m_values, std::vector<uint64_t>{0x1FFEDCBA98ULL});
  EXPECT_EQ(board.Groups(1), Strings{"1234 855F FEDC BA98"});
}

// MEL 11 carries two messages; a message of bit 7 goes before the others; send-once messages
// go as often as their repetitions ask, then are gone.
TEST(UecpDataElements, TmcSeveralMessagesAndTheListThatGoesFirst) {
  CBoard board;
  board.SetSequence({k8A});
  EXPECT_EQ(board.Send("30 0B 02 08 00 01 00 01 08 00 02 00 02"), kOk);
  EXPECT_EQ(board.Lists().m_tmcOnce.size(), 2u);
  EXPECT_EQ(board.Send("30 0A 02 08 00 01 00 01 08 00 02 00"), Refused(6));
  EXPECT_EQ(board.Send("30 06 82 08 00 09 00 09"), kOk);
  EXPECT_EQ(board.Lists().m_tmcWork.size(), 1u);
  EXPECT_EQ(board.Groups(3),
            (Strings{"1234 8548 0009 0009", "1234 8548 0001 0001", "1234 8548 0002 0002"}));
  EXPECT_EQ(board.Groups(1)[0].substr(5, 1), "0") << "only 0A is left to send";
  EXPECT_TRUE(board.Lists().m_tmcOnce.empty());
  EXPECT_TRUE(board.Lists().m_tmcWork.empty());
}

// ---- Emergency warning, in-house data, free format ----

TEST(UecpDataElements, EwsInHouseAndFreeFormatGroups) {
  CBoard board;
  struct Case {
    const char* element;
    uint8_t code;
    const char* group;
  } cases[] = {
      {"2B 43 AB CD 12 34", k9A, "1234 9543 ABCD 1234"},
      {"25 00 45 11 22 33 44", k6A, "1234 6545 1122 3344"},
      {"25 01 46 11 22 33 44", k6B, "1234 6D46 1234 3344"},
      {"24 0E 47 55 66 77 88", k7A, "1234 7547 5566 7788"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(board.Send(c.element), kOk);
    board.SetSequence({c.code});
    EXPECT_EQ(board.Groups(2), (Strings{c.group, c.group}));
  }
  CLogCapture log;
  EXPECT_EQ(board.Send("24 20 47 55 66 77 88"), Refused(9));
  EXPECT_TRUE(log.Contains("FreeFormat Bad group")) << log.Text();
}

TEST(UecpDataElements, InHouseCapacities) {
  CBoard board;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(board.Send("25 00 01 00 00 00 00"), kOk) << i;
  EXPECT_EQ(board.Lists().m_ihAOnce.size(), 64u);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(board.Send("25 00 41 00 00 00 00"), kOk) << i;
  CLogCapture log;
  EXPECT_EQ(board.Send("25 00 41 00 00 00 00"), Refused(11));
  EXPECT_TRUE(log.Contains("0B Buffer overflow: IH")) << log.Text();
  EXPECT_EQ(board.Send("25 00 01 00 00 00 00"), Refused(11));
  EXPECT_EQ(board.Lists().m_ihAOnce.size(), 64u);
  EXPECT_EQ(board.Lists().m_ihACyclic.size(), 8u);
  // Version B has lists of its own.
  EXPECT_EQ(board.Send("25 01 41 00 00 00 00"), kOk);
}

// ---- Delete all ----

// Delete-all empties both lists of its kind and nothing else; the rotation starts again, so the
// next message added is the next one sent, from its first bytes.
TEST(UecpDataElements, DeleteAllEmptiesAKindAndRestartsItsRotation) {
  struct Case {
    const char* kind;
    uint8_t code;
    std::vector<const char*> before;  // elements: a send-once one and two cyclic ones
    const char* deleteAll;
    std::vector<const char*> after;
    const char* firstAfter;
  } cases[] = {
      {"TDC A",
       k5A,
       {"26 06 00 01 0F 0F 0F 0F", "26 06 00 41 01 01 01 01", "26 06 00 41 02 02 02 02"},
       "26 02 00 60",
       {"26 0A 00 41 03 03 03 03 04 04 04 04", "26 06 00 41 05 05 05 05"},
       "1234 5541 0303 0303"},
      {"TDC B",
       k5B,
       {"26 04 01 01 0F 0F", "26 04 01 41 01 01", "26 04 01 41 02 02"},
       "26 02 01 60",
       {"26 04 01 41 03 03", "26 04 01 41 05 05"},
       "1234 5D41 1234 0303"},
      {"EWS",
       k9A,
       {"2B 01 0F 0F 0F 0F", "2B 41 01 01 01 01", "2B 41 02 02 02 02"},
       "2B 60 00 00 00 00",
       {"2B 41 03 03 03 03", "2B 41 05 05 05 05"},
       "1234 9541 0303 0303"},
      {"IH A",
       k6A,
       {"25 00 01 0F 0F 0F 0F", "25 00 41 01 01 01 01", "25 00 41 02 02 02 02"},
       "25 00 60 00 00 00 00",
       {"25 00 41 03 03 03 03", "25 00 41 05 05 05 05"},
       "1234 6541 0303 0303"},
      {"IH B",
       k6B,
       {"25 01 01 0F 0F 0F 0F", "25 01 41 01 01 01 01", "25 01 41 02 02 02 02"},
       "25 01 60 00 00 00 00",
       {"25 01 41 03 03 03 03", "25 01 41 05 05 05 05"},
       "1234 6D41 1234 0303"},
      {"TMC",
       k8A,
       {"30 06 82 08 0F 0F 0F 0F", "30 06 42 08 01 01 01 01", "30 06 42 08 02 02 02 02"},
       "30 01 60",
       {"30 06 42 08 03 03 03 03", "30 06 42 08 05 05 05 05"},
       "1234 8548 0303 0303"},
      {"free format 7A",
       k7A,
       {"24 0E 01 0F 0F 0F 0F", "24 0E 41 01 01 01 01", "24 0E 41 02 02 02 02"},
       "24 0E 60 00 00 00 00",
       {"24 0E 41 03 03 03 03", "24 0E 41 05 05 05 05"},
       "1234 7541 0303 0303"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CBoard board;
    board.SetSequence({c.code});
    // A message of another kind that the delete must not touch.
    EXPECT_EQ(board.Send("2B 5F 77 77 77 77"), kOk);
    for (const char* element : c.before) EXPECT_EQ(board.Send(element), kOk) << element;
    // The send-once message, then the first cyclic one: the rotation now points past it.
    board.Groups(2);
    board.m_config.TakeModified();
    EXPECT_EQ(board.Send(c.deleteAll), kOk);
    EXPECT_TRUE(board.m_config.TakeModified());
    // Only 0A is left to send.
    EXPECT_EQ(board.Groups(1)[0].substr(5, 1), "0") << "something of the kind left";
    EXPECT_EQ(board.Lists().m_ewsCyclic.empty(), std::string(c.kind) == "EWS");
    for (const char* element : c.after) EXPECT_EQ(board.Send(element), kOk) << element;
    EXPECT_EQ(board.Groups(1), Strings{c.firstAfter});
  }
}

// ---- Requests ----

TEST(UecpDataElements, RequestsAnswerTheCyclicMessagesInTheirOwnLayout) {
  CBoard board;
  CLogCapture log;
  struct Empty {
    const char* request;
    const char* text;
  } empties[] = {{"17 01 26", "No TDC to answer"},
                 {"17 01 2B", "No EWS to answer"},
                 {"17 01 25", "No IH to answer"},
                 {"17 01 30", "No TMC to answer"},
                 {"17 01 24", "No FreeFormat to answer"}};
  for (const Empty& e : empties) {
    EXPECT_EQ(board.Send(e.request), Refused(9)) << e.request;
    EXPECT_TRUE(log.Contains(e.text)) << e.text;
  }
  // Send-once messages (and the TMC list that goes first) are not answered.
  for (const char* element :
       {"26 06 00 41 01 02 03 04", "26 06 00 05 09 09 09 09", "26 04 01 42 AA BB",
        "2B 43 AB CD 12 34", "2B 03 00 00 00 00", "25 01 46 11 22 33 44", "25 00 45 55 66 77 88",
        "30 0B 44 08 08 65 12 34 08 08 66 12 35", "30 06 82 08 00 09 00 09", "24 0E 47 55 66 77 88",
        "24 1F 41 01 02 03 04", "24 03 01 01 02 03 04"}) {
    EXPECT_EQ(board.Send(element), kOk) << element;
  }
  EXPECT_EQ(board.Send("17 01 26"), Strings{"26 06 00 41 01 02 03 04 26 04 01 42 AA BB"});
  EXPECT_EQ(board.Send("17 01 2B"), Strings{"2B 43 AB CD 12 34"});
  EXPECT_EQ(board.Send("17 01 25"), Strings{"25 00 45 55 66 77 88 25 01 46 11 22 33 44"});
  EXPECT_EQ(board.Send("17 01 30"), Strings{"30 06 44 08 08 65 12 34 30 06 44 08 08 66 12 35"});
  EXPECT_EQ(board.Send("17 01 24"), Strings{"24 0E 47 55 66 77 88 24 1F 41 01 02 03 04"});

  // Answers that do not fit one message field.
  EXPECT_EQ(board.Send("26 FA 00 41 " + ToHex(Bytes(248, 0x5A))), kOk);
  EXPECT_EQ(board.Send("17 01 26"), Refused(9));
  EXPECT_TRUE(log.Contains("TDC too big to answer"));
  for (int i = 0; i < 42; ++i) ASSERT_EQ(board.Send("2B 41 00 00 00 00"), kOk);
  EXPECT_EQ(board.Send("17 01 2B"), Refused(9));
  EXPECT_TRUE(log.Contains("EWS too big to answer"));
}

// A TMC message read from a file may hold several group values: its answer carries them all.
TEST(UecpDataElements, TmcAnswerHasOneElementPerStoredMessage) {
  CBoard board;
  {
    CCritSecLock lock(board.m_config.GetLock());
    auto message = std::make_unique<CRDS_TMCmsg>();
    message->SetRepeat(3);
    message->m_values = {0x0400010002ULL, 0x0000030004ULL};
    board.Lists().m_tmcCyclic.push_back(std::move(message));
  }
  EXPECT_EQ(board.Send("17 01 30"), Strings{"30 0B 46 04 00 01 00 02 00 00 03 00 04"});
}

// ---- Refusals ----

// Every refusal leaves the model as it was: lists, stored or not, and every other setting.
TEST(UecpDataElements, RefusalsLeaveTheModelUnchanged) {
  CBoard board;
  // Lists one short of full, so a refusal that added anything would show; the send-once TDC
  // list of version A, the EWS send-once list and the TMC first list full.
  {
    CCritSecLock lock(board.m_config.GetLock());
    CRDSSpecialMsgLists& m = board.Lists();
    for (int i = 0; i < 8; ++i) {
      auto t = std::make_unique<CRDS_TDCmsg>();
      t->m_data = {1, 2, 3, 4};
      m.m_tdcAOnce.push_back(std::move(t));
      m.m_ewsOnce.push_back(std::make_unique<CRDS_EWSmsg>());
      board.m_config.m_freeFormatGroups[3].m_once.push_back(std::make_unique<CRDS_FreeFormatMsg>());
    }
    for (int i = 0; i < 63; ++i) {
      auto t = std::make_unique<CRDS_TMCmsg>();
      t->m_values = {uint64_t(i)};
      m.m_tmcCyclic.push_back(std::move(t));
    }
    for (int i = 0; i < 7; ++i) {
      auto t = std::make_unique<CRDS_TMCmsg>();
      t->m_values = {uint64_t(i)};
      m.m_tmcOnce.push_back(std::move(t));
    }
    for (int i = 0; i < 4; ++i) m.m_tmcWork.push_back(std::make_unique<CRDS_TMCmsg>());
    for (int i = 0; i < 64; ++i) m.m_ihBOnce.push_back(std::make_unique<CRDS_IHmsg>());
    for (int i = 0; i < 8; ++i) m.m_ihACyclic.push_back(std::make_unique<CRDS_IHmsg>());
    for (int i = 0; i < 64; ++i) m.m_tdcBCyclic.push_back(std::make_unique<CRDS_TDCmsg>());
  }
  board.m_config.TakeModified();

  struct Case {
    const char* element;
    int code;
    const char* logged;
  } cases[] = {
      {"26 05 00 41 01 02 03", 6, "Bad TDC Datalen"},
      {"26 09 00 41 01 02 03 04 05 06 07", 6, "Bad TDC Datalen"},
      {"26 05 01 41 01 02 03", 6, "Bad TDC Datalen"},
      {"26 02 00 01", 9, "Bad TDC len"},
      {"26 02 00 41", 9, "Bad TDC Len"},
      {"26 06 00 01 01 02 03 04", 11, "TDC"},
      {"26 04 01 41 01 02", 11, "TDC"},
      {"26 01 00", 7, "MEL 1 out of range"},
      {"2B 21 00 00 00 00", 9, "EWS bad buffer configuration"},
      {"2B 01 00 00 00 00", 11, "EWS"},
      {"25 00 21 00 00 00 00", 9, "IH bad buffer configuration"},
      {"25 01 01 00 00 00 00", 11, "IH"},
      {"25 00 41 00 00 00 00", 11, "IH"},
      {"30 06 22 08 00 01 00 01", 9, "TMC bad buffer configuration"},
      {"30 0A 42 08 00 01 00 01 08 00 02 00", 6, "TMC bad message size"},
      {"30 01 02", 6, "TMC bad message size"},
      {"30 01 42", 6, "TMC bad message size"},
      {"30 03 60 00 00", 6, "TMC bad message size"},
      {"30 0B 42 08 00 01 00 01 08 00 02 00 02", 11, "TMC"},
      {"30 0B 02 08 00 01 00 01 08 00 02 00 02", 11, "TMC"},
      {"30 06 82 08 00 01 00 01", 11, "TMC"},
      {"30 00", 7, "MEL 0 out of range"},
      {"24 03 21 00 00 00 00", 9, "FreeFormat bad buffer config"},
      {"24 20 41 00 00 00 00", 9, "FreeFormat Bad group"},
      {"24 FF 60 00 00 00 00", 9, "FreeFormat Bad group"},
      {"24 03 01 00 00 00 00", 11, "FreeFormat"},
      {"17 01 2B", 9, "No EWS to answer"},
      {"17 01 30", 9, "TMC too big to answer"},
      {"17 01 26", 9, "TDC too big to answer"},
  };
  const std::string before = FullDump(board.m_config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    CLogCapture log;
    EXPECT_EQ(board.Send(c.element), Refused(c.code));
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    EXPECT_EQ(FullDump(board.m_config), before);
    EXPECT_FALSE(board.m_config.TakeModified());
  }
}
