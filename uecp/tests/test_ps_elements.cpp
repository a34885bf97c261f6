// The programme service elements end to end: frames in through the frame layer (communication
// mode 2), the board's model, the answers that come back, and the groups the generator then
// sends, read back with an independent RDS decoder (libv4l2rds).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "rds/tests/v4l2rds_util.h"
#include "uecp/tests/uecp_fake_util.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;
using Change = std::pair<uint32_t, uint32_t>;  // data set index, programme index

class CTestClock : public CRDSClockSource {
 public:
  uint64_t GetTickMs() const override { return m_tickMs; }
  int64_t GetUnixTimeUs() const override { return m_unixUs; }
  uint64_t m_tickMs = 10000000;
  int64_t m_unixUs = 1796806800LL * 1000000;
};

// Records the change notifications the handlers make.
class CRecordingConfig : public CRDSEncoderConfig {
 public:
  CRecordingConfig() : CRDSEncoderConfig(nullptr, nullptr) {}
  void OnProgrammeChanged(uint32_t dataSet, uint32_t programme) override {
    m_programmeChanges.emplace_back(dataSet, programme);
    CRDSEncoderConfig::OnProgrammeChanged(dataSet, programme);
  }
  void OnDataSetChanged(uint32_t dataSet) override {
    m_dataSetChanges.push_back(dataSet);
    CRDSEncoderConfig::OnDataSetChanged(dataSet);
  }
  std::vector<Change> m_programmeChanges;
  std::vector<uint32_t> m_dataSetChanges;
};

// A board as the server wires it: model, generator, the decoder with its real handlers, one
// connection in communication mode 2.
struct CBoard {
  CTestClock m_clock;
  CRecordingConfig m_config;
  CRDSGroupGenerator m_generator{&m_config, &m_clock};
  CUECP_Decoder m_decoder{&m_config, &m_generator};
  CFakePort m_port{&m_decoder};
  CFakeConn m_conn{&m_port};

  CBoard() {
    m_config.m_generator = &m_generator;
    m_config.m_decoder = &m_decoder;
    m_config.m_rtcOn = false;
  }
  CRDSProgramme& Tuned() { return *m_config.m_dataSets[0].m_programmes[0]; }
  CRDSProgramme* AddProgramme(uint32_t dsn, uint8_t psn) {
    auto programme = std::make_unique<CRDSProgramme>(psn);
    CRDSProgramme* raw = programme.get();
    m_config.m_dataSets[dsn - 1].m_programmes.push_back(std::move(programme));
    return raw;
  }
  // One frame with this message field, without a sequence counter (so acknowledgments name
  // sequence 0); the message fields written back.
  Strings Exchange(const Bytes& field) {
    m_conn.Feed(BuildFrame(0, 0, field));
    return FieldsHex(m_conn.TakeWritten());
  }
  Strings Exchange(const std::string& hex) { return Exchange(Hex(hex)); }
};

// "RADIO 1 " and friends as hex.
std::string TextHex(const std::string& text) { return ToHex(Bytes(text.begin(), text.end())); }

// libv4l2rds fed with the generator's groups.
class CRdsDecoder : public CV4l2RdsDecoder {
 public:
  void Run(CBoard& board, int groups) {
    for (int i = 0; i < groups; ++i) {
      CRDSGroup group;
      ASSERT_TRUE(board.m_generator.GetNextGroup(group));
      Feed(group);
      board.m_clock.m_unixUs += 87579;
      board.m_clock.m_tickMs += 87;
    }
  }
  std::string PS() const { return reinterpret_cast<const char*>(Get().ps); }
  std::string RT() const { return reinterpret_cast<const char*>(Get().rt); }
};

}  // namespace

// Each element set on the tuned programme, then asked for: the answer carries the stored value
// (masked where the element has spare bits), and only the first set makes a notification.
TEST(UecpProgrammeElements, SetThenRequestAnswersTheStoredValue) {
  struct Case {
    const char* set;
    const char* request;
    std::string answer;
  } cases[] = {
      {"01 00 00 D1 23", "17 03 01 00 00", "01 00 00 D1 23"},
      {"02 00 00 52 41 44 49 4F 20 31 20", "17 03 02 00 00", "02 00 00 " + TextHex("RADIO 1 ")},
      {"02 00 00 41 42 00 58 58 58 58 58", "17 03 02 00 00", "02 00 00 41 42 00 00 00 00 00 00"},
      {"06 00 00 12 34", "17 03 06 00 00", "06 00 00 12 34"},
      {"04 00 00 FD", "17 03 04 00 00", "04 00 00 0D"},
      {"03 00 00 03", "17 03 03 00 00", "03 00 00 03"},
      {"03 00 00 02", "17 03 03 00 00", "03 00 00 02"},
      {"05 00 00 FF", "17 03 05 00 00", "05 00 00 01"},
      {"07 00 00 FF", "17 03 07 00 00", "07 00 00 1F"},
      {"3E 00 01 46 6F 6F 74 62 61 6C 6C", "17 03 3E 01 01", "3E 01 01 " + TextHex("Football")},
      {"2E 00 00 AB CD", "17 03 2E 00 00", "2E 00 00 AB CD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    CBoard board;
    EXPECT_EQ(board.Exchange(c.set), Strings{"18 00"});
    EXPECT_EQ(board.m_config.m_programmeChanges, (std::vector<Change>{{0, 0}}));
    EXPECT_EQ(board.Exchange(c.set), Strings{"18 00"});  // same value: accepted, no change
    EXPECT_EQ(board.m_config.m_programmeChanges.size(), 1u);
    EXPECT_EQ(board.Exchange(c.request), Strings{c.answer});
  }
}

TEST(UecpProgrammeElements, SlowLabellingCodesPerVariant) {
  CBoard board;
  EXPECT_EQ(board.Exchange("1A 00 35 67"), Strings{"18 00"});
  EXPECT_EQ(board.m_config.m_dataSets[0].m_slowLabelingCodes[3], 0x567);
  EXPECT_EQ(board.m_config.m_dataSetChanges, std::vector<uint32_t>{0});
  EXPECT_EQ(board.Exchange("1A 00 B5 67"), Strings{"18 00"});  // bit 7 is not kept
  EXPECT_EQ(board.m_config.m_dataSetChanges.size(), 1u);
  EXPECT_EQ(board.Exchange("17 03 1A 00 03"), Strings{"1A 00 35 67"});
  EXPECT_EQ(board.Exchange("17 03 1A 01 0B"), Strings{"1A 01 35 67"});  // low 3 bits of variant
  EXPECT_EQ(board.Exchange("17 03 1A 02 01"), Strings{"1A 02 10 00"});
  EXPECT_TRUE(board.m_config.TakeModified());
}

// Requests that stop short read nothing past their end: the RT index defaults to 0, a missing
// AF position or SLC variant is a length error.
TEST(UecpProgrammeElements, ShortRequests) {
  CBoard board;
  board.Exchange("0A 00 00 03 01 41 42");
  struct Case {
    const char* request;
    const char* answer;  // null: an acknowledgment with this code
    int code;
  } cases[] = {
      {"17 03 0A 00 00", "0A 00 00 03 01 41 42", 0},
      {"17 03 13 00 00", nullptr, 7},
      {"17 04 13 00 00 00", nullptr, 7},
      {"17 03 14 00 00", nullptr, 7},
      {"17 02 1A 00", nullptr, 7},
      {"17 02 02 00", nullptr, 7},
      {"17 01 01", nullptr, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Strings out = board.Exchange(c.request);
    char ack[16];
    std::snprintf(ack, sizeof ack, "18 %02X 00", c.code);
    EXPECT_EQ(out, Strings{c.answer != nullptr ? c.answer : ack});
  }
}

TEST(UecpProgrammeElements, AddressingReachesEveryProgramme) {
  CBoard board;
  board.AddProgramme(1, 7);
  board.AddProgramme(5, 2);
  board.AddProgramme(5, 9);
  // DSN 255 / PSN 255: every programme of every data set, one notification each.
  EXPECT_EQ(board.Exchange("02 FF FF 41 4C 4C 20 20 20 20 20"), Strings{"18 00"});
  std::vector<Change> expected;
  for (uint32_t d = 0; d < 16; ++d) {
    expected.emplace_back(d, 0);
    if (d == 0) expected.emplace_back(0, 1);
    if (d == 4) expected.insert(expected.end(), {{4, 1}, {4, 2}});
  }
  EXPECT_EQ(board.m_config.m_programmeChanges, expected);
  for (const CRDSDataSet& dataSet : board.m_config.m_dataSets) {
    for (const auto& programme : dataSet.m_programmes) EXPECT_STREQ(programme->m_ps, "ALL     ");
  }
  // One answer per programme, each naming the data set and programme as addressed.
  const Strings answers = board.Exchange("17 03 01 05 FF");
  EXPECT_EQ(answers, Strings{"01 05 01 00 00 01 05 02 00 00 01 05 09 00 00"});
  // DSN 0 / PSN 0 answer as 0 / 0; PSN 254 is every programme but the first.
  board.m_config.m_programmeChanges.clear();
  EXPECT_EQ(board.Exchange("07 05 FE 09"), Strings{"18 00"});
  EXPECT_EQ(board.m_config.m_programmeChanges, (std::vector<Change>{{4, 1}, {4, 2}}));
  EXPECT_EQ(board.Exchange("17 03 07 00 00"), Strings{"07 00 00 00"});
  // Nothing addressed: a PSN that no data set holds is 5, and the element is refused.
  EXPECT_EQ(board.Exchange("01 03 09 12 34"), Strings{"18 05 00"});
  EXPECT_EQ(board.Exchange("17 03 01 03 09"), Strings{"18 05 00"});
}

TEST(UecpProgrammeElements, GeneratorHooks) {
  CBoard board;
  CRDSProgramme& tuned = board.Tuned();
  tuned.SetFlag(CRDSProgramme::kFlagTP, true);
  CRDSProgramme* other = board.AddProgramme(1, 2);
  other->SetFlag(CRDSProgramme::kFlagTP, true);
  CRDSBurstRecord& burst15B = board.m_config.m_burst[31];

  // PIN of the tuned programme: four type-1 groups are due; another programme's PIN is not.
  board.Exchange("06 00 02 11 11");
  EXPECT_EQ(board.m_generator.GetPending1BCount(), 0);
  board.Exchange("06 00 00 22 22");
  EXPECT_EQ(board.m_generator.GetPending1BCount(), 4);

  // PTYN of the tuned programme toggles the A/B flag; the same name again does not.
  const int32_t flag = board.m_generator.GetPTYNFlag();
  board.Exchange("3E 00 00 46 6F 6F 74 62 61 6C 6C");
  EXPECT_EQ(board.m_generator.GetPTYNFlag(), 1 - flag);
  board.Exchange("3E 00 00 46 6F 6F 74 62 61 6C 6C");
  EXPECT_EQ(board.m_generator.GetPTYNFlag(), 1 - flag);

  // TA on with TP kept: the 15B burst is armed once; the same element again changes nothing.
  board.m_config.m_programmeChanges.clear();
  EXPECT_EQ(board.Exchange("03 00 00 03"), Strings{"18 00"});
  EXPECT_TRUE(tuned.GetTA());
  EXPECT_EQ(burst15B.m_burstRemaining, burst15B.m_onCount);
  burst15B.m_burstRemaining = 0;
  EXPECT_EQ(board.Exchange("03 00 00 03"), Strings{"18 00"});
  EXPECT_EQ(burst15B.m_burstRemaining, 0);
  EXPECT_EQ(board.m_config.m_programmeChanges.size(), 1u);
  // TP alone changes the programme but arms nothing.
  EXPECT_EQ(board.Exchange("03 00 00 01"), Strings{"18 00"});
  EXPECT_EQ(burst15B.m_burstRemaining, 0);
  EXPECT_EQ(board.m_config.m_programmeChanges.size(), 2u);

  // Radiotext of the tuned programme: a flush starts the new text at its first segment, and
  // a message appended at the index being sent starts over as well.
  const auto nextSegment = [&board] {
    CRDSGroup group{};
    bool countsForBurst = false;
    EXPECT_TRUE(board.m_generator.BuildGroup(4, group, countsForBurst));
    return group.m_block[CRDSGroup::kB] & 0x0F;
  };
  board.Exchange("0A 00 00 0D 00 48 65 6C 6C 6F 20 57 6F 72 6C 64 21");  // "Hello World!"
  EXPECT_EQ(nextSegment(), 0);
  EXPECT_EQ(nextSegment(), 1);
  board.Exchange("0A 00 00 0D 00 53 65 63 6F 6E 64 20 74 65 78 74 21");  // flush, "Second text!"
  EXPECT_EQ(nextSegment(), 0);
  EXPECT_EQ(nextSegment(), 1);
  board.Exchange("0A 00 00 00");                 // flush, no text
  board.Exchange("0A 00 00 05 20 41 42 43 44");  // append "ABCD" at index 0
  EXPECT_EQ(nextSegment(), 0);
}

TEST(UecpProgrammeElements, RadiotextFlushAppendAndRequest) {
  CBoard board;
  CRDSProgramme& tuned = board.Tuned();
  // cfg 03: flush, one transmission, toggle B.
  EXPECT_EQ(board.Exchange("0A 00 00 04 03 41 42 43"), Strings{"18 00"});
  // cfg 44: add to the buffer, two transmissions, toggle A.
  EXPECT_EQ(board.Exchange("0A 00 00 03 44 44 45"), Strings{"18 00"});
  ASSERT_EQ(tuned.m_radiotext.size(), 2u);
  EXPECT_STREQ(tuned.m_radiotext[0]->GetText(), "ABC");
  EXPECT_EQ(tuned.m_radiotext[0]->m_flags, 0x11);
  EXPECT_STREQ(tuned.m_radiotext[1]->GetText(), "DE");
  EXPECT_EQ(tuned.m_radiotext[1]->m_flags, 0x02);
  EXPECT_EQ(board.Exchange("17 04 0A 00 00 00"), Strings{"0A 00 00 04 03 41 42 43"});
  EXPECT_EQ(board.Exchange("17 04 0A 00 00 01"), Strings{"0A 00 00 03 44 44 45"});
  EXPECT_EQ(board.Exchange("17 04 0A 00 00 02"), Strings{"0A 00 00 00"});
  // cfg 20 with "AB" adds without flushing.
  EXPECT_EQ(board.Exchange("0A 00 00 03 20 41 42"), Strings{"18 00"});
  EXPECT_EQ(tuned.m_radiotext.size(), 3u);

  // Filled to 16: the 17th is refused with 11, the element still counts as taken.
  for (int i = 3; i < 16; ++i) board.Exchange("0A 00 00 02 40 58");
  EXPECT_EQ(tuned.m_radiotext.size(), 16u);
  board.m_config.m_programmeChanges.clear();
  EXPECT_EQ(board.Exchange("0A 00 00 02 40 59"), Strings{"18 0B 00"});
  EXPECT_EQ(tuned.m_radiotext.size(), 16u);
  EXPECT_STREQ(tuned.m_radiotext[15]->GetText(), "X");
  EXPECT_EQ(board.m_config.m_programmeChanges.size(), 1u);
  // A flush with a new text replaces them all; MEL 0 empties the list.
  EXPECT_EQ(board.Exchange("0A 00 00 02 00 5A"), Strings{"18 00"});
  ASSERT_EQ(tuned.m_radiotext.size(), 1u);
  EXPECT_STREQ(tuned.m_radiotext[0]->GetText(), "Z");
  EXPECT_EQ(board.Exchange("0A 00 00 00"), Strings{"18 00"});
  EXPECT_TRUE(tuned.m_radiotext.empty());
  EXPECT_EQ(board.Exchange("17 03 0A 00 00"), Strings{"0A 00 00 00"});
  // A MEL beyond 65 never reaches the handler.
  Bytes longText = Hex("0A 00 00 42");
  longText.resize(longText.size() + 0x42, 0x41);
  EXPECT_EQ(board.Exchange(longText), Strings{"18 07 00"});
}

TEST(UecpProgrammeElements, AlternativeFrequencyLists) {
  CBoard board;
  CRDSProgramme& tuned = board.Tuned();
  // Three codes from 0, then two appended after them.
  EXPECT_EQ(board.Exchange("13 00 00 05 00 00 E3 40 41"), Strings{"18 00"});
  EXPECT_EQ(board.Exchange("13 00 00 04 FF FF 42 43"), Strings{"18 00"});
  EXPECT_EQ(tuned.GetAFCount(), 5);
  EXPECT_EQ(board.Exchange("17 05 13 00 00 00 00"), Strings{"13 00 00 08 00 00 E3 40 41 42 43 00"});
  EXPECT_EQ(board.Exchange("17 05 13 00 00 00 03"), Strings{"13 00 00 05 00 03 42 43 00"});
  EXPECT_EQ(board.Exchange("17 05 13 00 00 00 05"), Strings{"13 00 00 03 00 05 00"});
  EXPECT_EQ(board.Exchange("17 05 13 00 00 00 06"), Strings{"18 0B 00"});

  // At 1020 six codes leave four stored and 11; the terminating byte stays 0.
  std::memset(tuned.m_af, 0x50, CRDSProgramme::kAFLength);
  EXPECT_EQ(board.Exchange("13 00 00 08 03 FC 01 02 03 04 05 06"), Strings{"18 0B 00"});
  EXPECT_EQ(ToHex(Bytes(tuned.m_af + 1018, tuned.m_af + 1025)), "50 50 01 02 03 04 00");
  // A full list takes no append; a position of 1024 or more takes nothing.
  board.m_config.m_programmeChanges.clear();
  EXPECT_EQ(board.Exchange("13 00 00 03 FF FF 07"), Strings{"18 0B 00"});
  EXPECT_EQ(board.Exchange("13 00 00 03 04 00 07"), Strings{"18 0B 00"});
  EXPECT_TRUE(board.m_config.m_programmeChanges.empty());
  // A final 0 may land on the terminating byte.
  EXPECT_EQ(board.Exchange("13 00 00 04 03 FF 09 00"), Strings{"18 00"});
  EXPECT_EQ(tuned.m_af[1023], 0x09);

  // A long list is answered in pieces of 249 codes without the end mark, so every answer fits
  // a frame; the rest ends with it.
  for (uint32_t total : {248u, 249u, 300u}) {
    SCOPED_TRACE(total);
    std::memset(tuned.m_af, 0, sizeof tuned.m_af);
    std::memset(tuned.m_af, 0x60, total);
    const Strings out = board.Exchange("17 05 13 00 00 00 00");
    ASSERT_EQ(out.size(), 1u);
    const Bytes answer = Hex(out[0]);
    const uint32_t sent = total >= 249 ? 249 : total;
    EXPECT_EQ(answer.size(), 6u + sent + (total >= 249 ? 0 : 1));
    EXPECT_EQ(answer[3], total >= 249 ? 251 : total + 3);
  }

  // EON AF: the same rules over its own 1536-byte list.
  EXPECT_EQ(board.Exchange("14 00 00 06 00 00 01 02 03 04"), Strings{"18 00"});
  EXPECT_EQ(board.Exchange("14 00 00 05 FF FF 05 06 07"), Strings{"18 00"});
  EXPECT_EQ(board.Exchange("17 05 14 00 00 00 04"), Strings{"14 00 00 06 00 04 05 06 07 00"});
  EXPECT_EQ(board.Exchange("14 00 00 06 05 FE 0A 0B 0C 0D"), Strings{"18 0B 00"});
  EXPECT_EQ(ToHex(Bytes(tuned.m_eonAf + 1533, tuned.m_eonAf + 1537)), "00 0A 0B 00");
  EXPECT_EQ(board.Exchange("17 05 14 00 00 00 08"), Strings{"18 0B 00"});
}

// What the commands change is what receivers get: the generator's next groups, decoded by
// libv4l2rds, carry the new PS, radiotext, PTY and traffic flags.
TEST(UecpProgrammeElements, GeneratorSendsTheNewValues) {
  CBoard board;
  const Strings ok{"18 00"};
  EXPECT_EQ(board.Exchange("01 00 00 D1 23"), ok);
  EXPECT_EQ(board.Exchange("02 00 00 " + TextHex("ZORVIK 1")), ok);
  EXPECT_EQ(board.Exchange("07 00 00 05"), ok);
  EXPECT_EQ(board.Exchange("03 00 00 02"), ok);
  EXPECT_EQ(board.Exchange("0A 00 00 0C 03 " + TextHex("First words")), ok);
  {
    CRdsDecoder decoder;
    decoder.Run(board, 120);
    const v4l2_rds& rds = decoder.Get();
    EXPECT_EQ(rds.pi, 0xD123);
    EXPECT_EQ(decoder.PS(), "ZORVIK 1");
    EXPECT_EQ(rds.pty, 5);
    EXPECT_TRUE(rds.tp);
    EXPECT_FALSE(rds.ta);
    EXPECT_EQ(decoder.RT().substr(0, 11), "First words");
    EXPECT_TRUE(rds.rt_ab_flag);
  }
  // The same stream goes on after a second round of commands.
  EXPECT_EQ(
      board.Exchange(Concat({Hex("02 00 00 " + TextHex("NEWS 24 ")), Hex("07 00 00 03"),
                             Hex("03 00 00 03"), Hex("0A 00 00 0C 02 " + TextHex("Second text"))})),
      ok);
  CRdsDecoder decoder;
  decoder.Run(board, 120);
  const v4l2_rds& rds = decoder.Get();
  EXPECT_EQ(decoder.PS(), "NEWS 24 ");
  EXPECT_EQ(rds.pty, 3);
  EXPECT_TRUE(rds.tp);
  EXPECT_TRUE(rds.ta);
  EXPECT_EQ(decoder.RT().substr(0, 11), "Second text");
  EXPECT_FALSE(rds.rt_ab_flag);
}

// Elements arrive on a connection thread while the sender thread builds groups: the handlers
// change the model only under the configuration lock.
TEST(UecpProgrammeElements, HandlersRunBesideTheGroupSender) {
  CBoard board;
  board.AddProgramme(1, 2);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    CRDSGroup group;
    while (!stop.load()) board.m_generator.GetNextGroup(group);
  });
  const char* fields[] = {
      "02 00 FF 41 42 43 44 45 46 47 48",
      "0A 00 00 04 03 41 42 43",
      "0A 00 00 03 44 44 45",
      "03 00 FF 03",
      "03 00 FF 02",
      "06 00 00 12 34",
      "06 00 00 43 21",
      "07 00 00 05",
      "3E 00 00 46 6F 6F 74 62 61 6C 6C",
      "3E 00 00 4E 65 77 73 20 20 20 20",
      "13 00 00 05 00 00 E3 40 41",
      "0A 00 00 00",
      "01 00 00 C0 01",
  };
  for (int round = 0; round < 50; ++round) {
    for (const char* field : fields) EXPECT_EQ(board.Exchange(field), Strings{"18 00"}) << field;
  }
  stop = true;
  sender.join();
  EXPECT_EQ(board.Tuned().m_pi, 0xC001);
}

// Called directly with every shortened form of their elements, the handlers read nothing past
// the end (the sanitizer build checks) and answer every request with some reply or answer.
TEST(UecpProgrammeElements, TruncatedElementsReadNothingPastTheirEnd) {
  const char* elements[] = {
      "01 00 00 12 34",
      "02 00 00 41 42 43 44 45 46 47 48",
      "06 00 00 12 34",
      "04 00 00 01",
      "03 00 00 03",
      "05 00 00 01",
      "07 00 00 05",
      "3E 00 00 41 42 43 44 45 46 47 48",
      "0A 00 00 03 01 41 42",
      "13 00 00 04 FF FF E3 40",
      "14 00 00 05 FF FF 01 02 03",
      "1A 00 35 67",
      "2E 00 00 12 34",
      "12 00 07",
      "0C 01 02 03",
  };
  for (const char* hex : elements) {
    const Bytes full = Hex(hex);
    const UECP_MECInfo* row = CUECP_Decoder::FindMEC(full[0]);
    ASSERT_NE(row, nullptr);
    for (size_t n = 1; n <= full.size(); ++n) {
      SCOPED_TRACE(std::string(hex) + " cut to " + std::to_string(n));
      CBoard board;
      // Exact-size heap copies, so a read past the end is a sanitizer error.
      const std::unique_ptr<unsigned char[]> bytes(new unsigned char[n]);
      std::memcpy(bytes.get(), full.data(), n);
      const CUECP_Element element(bytes.get(), static_cast<uint32_t>(n));
      (board.m_decoder.*(row->m_set))(&board.m_conn, element);
      (board.m_decoder.*(row->m_request))(&board.m_conn, element, row);
      EXPECT_GE(board.m_conn.GetAnswerQueue().GetCount(), 1u);
    }
  }
}
