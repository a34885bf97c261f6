// The UECP frame layer over a connection that captures what it writes, with a real decoder and
// port configuration. Frames are built here from the UECP frame format of IEC 62106 (start,
// address, SQC, MFL, message, CRC, stuffing, end) with a CRC computed bit by bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "rds/RDSProgramme.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"

using namespace uecptest;

namespace {

// The tests treat this as the board's starting options. The cases below show bit 0x01 makes
// answers carry the received SQC, 0x08 groups answers into one frame, and 0x20 answers a frame
// repeated without SQC.
constexpr uint32_t kDefaultOptions = 0x29;

// Takes everything written so far and splits it into frames. It returns each frame's message field
// as hex, so frame bytes such as the CRC don't enter the comparison.
std::vector<std::string> Fields(CFakeConn& conn) { return FieldsHex(conn.TakeWritten()); }

using Strings = std::vector<std::string>;

}  // namespace

TEST(UecpFrame, CrcCheckValueAndTableMatchBitwise) {
  const char* digits = "123456789";
  // "123456789" must give 0xD64E from both the table routine and the bitwise Crc16. An empty input
  // must give 0.
  EXPECT_EQ(CUECP_PortConn::ComputeCRC(reinterpret_cast<const unsigned char*>(digits), 9), 0xD64E);
  EXPECT_EQ(Crc16(reinterpret_cast<const unsigned char*>(digits), 9), 0xD64E);
  EXPECT_EQ(CUECP_PortConn::ComputeCRC(nullptr, 0), 0);
  // The fixed seed makes the 200 buffers, each 0 to 299 bytes long, the same on every run, so a
  // mismatch can be reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    Bytes data(random() % 300);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    EXPECT_EQ(CUECP_PortConn::ComputeCRC(data.data(), uint32_t(data.size())), Crc16(data));
  }
}

// The exchange of the acceptance list: a PS element addressed to data set 17 is refused with
// code 4 for SQC 1, in one answer frame; whether the bytes come one by one or in chunks.
TEST(UecpFrame, InvalidDataSetAnsweredWithCode4) {
  // The layout is FE, address 00 00, SQC 01, MFL 0B (11 bytes), an 11-byte PS element with DSN 11
  // (17) and PSN 00, the CRC 6B 90, then FF.
  const Bytes in = Hex("FE 00 00 01 0B 02 11 00 52 41 44 49 4F 20 31 20 6B 90 FF");
  // The answer frame has MFL 3 and holds the acknowledgment 18 04 01. That is code 4 for SQC 1,
  // and the frame's own SQC is also 1.
  const Bytes out = Hex("FE 00 00 01 03 18 04 01 09 9B FF");
  EXPECT_EQ(BuildFrame(0, 1, Hex("02 11 00 52 41 44 49 4F 20 31 20")), in);
  // The same bytes are fed one at a time, three and seven at a time, and all at once. Frame
  // assembly must not depend on where the reads split.
  for (size_t chunk : {size_t(1), size_t(3), size_t(7), in.size()}) {
    CFakeBoard board;
    bool result = false;
    for (size_t i = 0; i < in.size(); i += chunk) {
      const size_t n = std::min(chunk, in.size() - i);
      // The results are ORed, so any chunk that reported success would show up. The refused
      // element must leave every call false.
      result |= board.m_conn.ReceiveBuffer(in.data() + i, uint32_t(n));
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(ToHex(board.m_conn.TakeWritten()), ToHex(out)) << "chunk " << chunk;
    EXPECT_TRUE(board.m_decoder.m_seen.empty());
  }
}

// FD, FE and FF in every field, the CRC included: the element arrives unstuffed, and the
// answer goes back to the same address, stuffed the same way.
TEST(UecpFrame, StuffingInEveryField) {
  // A PI element whose CRC has a high byte, then a low byte, of FD..FF.
  auto piWithCrc = [](uint16_t address, bool high) {
    // Tries every PI data value until the CRC over address, SQC 1, MFL 5 and field has the chosen
    // byte at FD or above. That forces stuffing inside the CRC itself.
    for (int v = 0; v < 0x10000; ++v) {
      Bytes field = {0x01, 0x00, 0x00, static_cast<unsigned char>(v >> 8),
                     static_cast<unsigned char>(v)};
      Bytes body = {static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address),
                    1, 5};
      body.insert(body.end(), field.begin(), field.end());
      const uint16_t crc = Crc16(body);
      if ((high ? crc >> 8 : crc & 0xFF) >= 0xFD) return field;
    }
    // An empty field means no value was found. The ASSERT below would then fail, because no FD
    // appears in the frame.
    return Bytes();
  };
  // The MFL is 2+mel, so MEL 251, 252 and 253 give an MFL of FD, FE and FF. The data cycles
  // through FD FE FF.
  auto tdc = [](uint8_t mel) {
    Bytes e = {0x26, mel};
    for (int i = 0; i < mel; ++i) e.push_back(static_cast<unsigned char>(0xFD + i % 3));
    return e;
  };
  struct Case {
    const char* name;
    uint16_t address;
    uint8_t sqc;
    Bytes field;
  } cases[] = {
      {"address FD FE", 0xFDFE, 1, Hex("01 00 00 12 34")},
      {"address FF FD", 0xFFFD, 1, Hex("01 00 00 12 34")},
      {"address FE FF", 0xFEFF, 1, Hex("01 00 00 12 34")},
      {"SQC FD", 0, 0xFD, Hex("01 00 00 12 34")},
      {"SQC FE", 0, 0xFE, Hex("01 00 00 12 34")},
      {"SQC FF", 0, 0xFF, Hex("01 00 00 12 34")},
      {"MFL FD", 0, 1, tdc(251)},
      {"MFL FE", 0, 1, tdc(252)},
      {"MFL FF", 0, 1, tdc(253)},
      {"message FD FE FF", 0, 1, Hex("01 FF FE FD FF")},
      {"message 01 FF", 0x0001, 5, Hex("01 00 00 01 FF")},
      {"CRC high", 0, 1, piWithCrc(0, true)},
      {"CRC low", 0, 1, piWithCrc(0, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeBoard board;
    // These lists admit the test addresses. 0xFDFE is site 1015, encoder 0x3E. 0xFFFD is site
    // 1023, encoder 0x3D. 0xFEFF is site 1019, encoder 0x3F. 0x0001 is site 0, encoder 1.
    board.m_config.m_siteAddresses = {1015, 1023, 1019};
    board.m_config.m_encoderAddresses = {0x3E, 0x3D, 0x3F, 0x01};
    const Bytes wire = BuildFrame(c.address, c.sqc, c.field);
    // Each case must really put an FD escape on the wire. Otherwise it would not exercise stuffing
    // at all.
    ASSERT_NE(std::find(wire.begin(), wire.end(), 0xFD), wire.end())
        << "case needs no stuffing: " << ToHex(wire);
    board.m_conn.Feed(wire);
    ASSERT_EQ(board.m_decoder.m_seen.size(), 1u);
    // The decoder must see the original bytes with no escapes, whichever field carried them.
    EXPECT_EQ(board.m_decoder.m_seen[0], ToHex(c.field));
    // The positive acknowledgment carries the SQC (SqcAsRequest) and the frame's address.
    EXPECT_EQ(ToHex(board.m_conn.TakeWritten()), ToHex(BuildFrame(c.address, c.sqc, Hex("18 00"))));
  }
}

TEST(UecpFrame, SendFramesStuffsAndRefusesOverlongMessages) {
  CFakeBoard board;
  const Bytes special = Hex("FD FE FF 00 FD");
  // Send wraps the message with address 0 and SQC 0. It escapes FD, FE and FF inside, as the frame
  // built here expects.
  EXPECT_TRUE(board.m_conn.Send(special.data(), uint32_t(special.size())));
  EXPECT_EQ(board.m_conn.TakeWritten(), BuildFrame(0, 0, special));

  Bytes longest(255, 0xAA);
  EXPECT_TRUE(board.m_conn.Send(longest.data(), 255));
  const Bytes wire = board.m_conn.TakeWritten();
  EXPECT_EQ(wire, BuildFrame(0, 0, longest));
  // An MFL of 255 is itself stuffed: FF travels as FD 02 at the fifth and sixth bytes, right after
  // FE, the two address bytes and the SQC.
  EXPECT_EQ(ToHex(Bytes(wire.begin() + 4, wire.begin() + 6)), "FD 02");  // MFL 255

  CLogCapture log;
  Bytes tooLong(256, 0xAA);
  // 256 bytes cannot fit in a one-byte MFL, so Send refuses, writes nothing and logs the length.
  EXPECT_FALSE(board.m_conn.Send(tooLong.data(), 256));
  EXPECT_TRUE(board.m_conn.m_writes.empty());
  EXPECT_TRUE(log.Contains("CUECP_PortConn::Send with a length of 256"));

  // Without SqcAsRequest a sent frame carries the send counter, which stays 0.
  board.m_port.m_config.SetOptions(0x28);
  // With 0x01 cleared, the answer to a frame with SQC 9 carries the send counter instead. Nothing
  // advances that counter, so it stays 0.
  board.m_conn.Feed(BuildFrame(0, 9, Hex("01 00 00 12 34")));
  EXPECT_EQ(SplitFrames(board.m_conn.TakeWritten()).at(0).sqc, 0);
  EXPECT_EQ(board.m_conn.GetSendSQC(), 0);
}

// Frame-level errors are answered at once (communication mode 2), each with its code.
TEST(UecpFrame, FrameErrorsTable) {
  const Bytes good = BuildFrame(0, 0, Hex("01 00 00 12 34"));
  const Bytes goodPI = Hex("01 00 00 12 34");
  Bytes overlong = {0xFE};
  overlong.insert(overlong.end(), 600, 0x41);
  overlong.push_back(0xFF);
  // FE, 523 bytes and FF make 525 in all, one more than the longest frame allowed. Input of that
  // length must be treated as overflow.
  Bytes exact = {0xFE};  // 525 bytes with its end byte: one past the longest frame
  exact.insert(exact.end(), 523, 0x41);
  exact.push_back(0xFF);

  struct Case {
    const char* name;
    Bytes wire;
    Strings fields;
    const char* log;
    bool piHandled;
  } cases[] = {
      {"FD 03", Hex("FE 00 00 00 01 FD 03 12 34 FF"), {"18 0C 00"}, nullptr, false},
      {"FD before FF", Hex("FE 00 00 00 00 12 34 FD FF"), {"18 0C 00"}, nullptr, false},
      {"stray FF", Hex("FF"), {"18 0D 00"}, "found end byte (0xFF) in non-running sequence", false},
      {"FE inside a frame",
       Concat({Hex("FE 00 00 01"), good}),
       {"18 0A 00", "18 00"},
       "found start byte (0xFE) in running sequence",
       true},
      {"shorter than a frame", Hex("FE 00 00 00 FF"), {"18 0D 00"}, nullptr, false},
      {"MFL too long",
       BuildRawFrame(0, 0, 6, goodPI, 0),
       {"18 0D 00"},
       "Bad frame length received",
       false},
      {"MFL too short",
       BuildRawFrame(0, 0, 4, goodPI, 0),
       {"18 0D 00"},
       "Bad frame length received",
       false},
      {"bad CRC", BuildRawFrame(0, 0, 5, goodPI, 0x1234), {"18 01 00"}, nullptr, false},
      {"overlong then good", Concat({overlong, good}), {"18 0B 00", "18 00"}, nullptr, true},
      {"one byte too long", Concat({exact, good}), {"18 0B 00", "18 00"}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeBoard board;
    CLogCapture log;
    // Each case feeds its bytes to a fresh board and expects the listed acknowledgments, written
    // at once. It also expects a log line where one is named.
    board.m_conn.Feed(c.wire);
    EXPECT_EQ(Fields(board.m_conn), c.fields);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    // Only the cases where a good frame follows an aborted one get the PI handled. The aborted
    // bytes must not swallow the next frame.
    EXPECT_EQ(board.m_decoder.m_seen.size(), c.piHandled ? 1u : 0u);
  }

  // The CRC line names the received and the computed value.
  CFakeBoard board;
  CLogCapture log;
  board.m_conn.Feed(BuildRawFrame(0, 0, 5, goodPI, 0x1234));
  const Bytes body = Hex("00 00 00 05 01 00 00 12 34");
  char expected[64];
  // The computed value is the CRC over address, SQC, MFL and message, so the log line can be
  // checked against Crc16 of the same bytes.
  std::snprintf(expected, sizeof expected, "bad CRC (1234 instead of %04X)", Crc16(body));
  EXPECT_TRUE(log.Contains(expected)) << log.Text();
}

// The collected frame never passes the longest valid frame, however long the input runs.
TEST(UecpFrame, EndlessInputIsCappedAndResynchronises) {
  CFakeBoard board;
  Bytes junk = {0xFE};
  junk.insert(junk.end(), 100000, 0x41);
  // 100000 bytes after FE must be cut off at the frame limit. They produce a single overflow
  // answer (code 0B), not one per byte.
  board.m_conn.Feed(junk);
  // After the overflow, the decoder waits for a new FE. These FF bytes get no code 0D answer,
  // which a stray FF would otherwise get.
  board.m_conn.Feed(Hex("FF FF"));  // the end of the dropped frame: ignored while waiting
  board.m_conn.Feed(BuildFrame(0, 0, Hex("01 00 00 12 34")));
  // The good frame after the junk is still found and acknowledged, so the decoder has
  // resynchronised.
  EXPECT_EQ(Fields(board.m_conn), (Strings{"18 0B 00", "18 00"}));
}

TEST(UecpFrame, EmptyMessageFieldIsAFrameWithOrWithoutStuffing) {
  CFakeBoard board;
  board.m_config.m_siteAddresses = {3};
  board.m_config.m_encoderAddresses = {0x3D};
  const Bytes plain = BuildFrame(0, 0, {});
  const Bytes stuffed = BuildFrame(0x00FD, 0, {});
  // An empty frame is FE, two address bytes, SQC, MFL 0, two CRC bytes and FF: 8 bytes. Address
  // 0x00FD needs an escape, so that frame is longer.
  ASSERT_EQ(plain.size(), 8u);
  ASSERT_GT(stuffed.size(), 8u);
  // Both empty frames are accepted and confirmed to the port. No element means no acknowledgment
  // is written.
  EXPECT_TRUE(board.m_conn.Feed(plain));
  EXPECT_TRUE(board.m_conn.Feed(stuffed));
  EXPECT_TRUE(board.m_conn.m_writes.empty());
  EXPECT_EQ(board.m_port.m_confirms, 2);
  // The reply address follows the last accepted frame, here 0x00FD (site 3, encoder 0x3D).
  EXPECT_EQ(board.m_conn.GetReplyAddress(), 0x00FD);
}

TEST(UecpFrame, AddressFilter) {
  struct Case {
    std::vector<uint16_t> sites;
    std::vector<uint8_t> encoders;
    uint16_t address;
    bool accepted;
  } cases[] = {
      {{}, {}, 0x0000, true},    {{}, {}, 0x0041, false},  {{1}, {1}, 0x0041, true},
      {{1}, {}, 0x0040, true},   {{}, {}, 0x0001, false},  {{}, {1}, 0x0001, true},
      {{1}, {1}, 0x0081, false}, {{2}, {}, 0x0041, false}, {{1023}, {63}, 0xFFFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    CFakeBoard board;
    board.m_config.m_siteAddresses = c.sites;
    board.m_config.m_encoderAddresses = c.encoders;
    // The same site-or-0 and encoder-or-0 rule as the decoder, seen through whole frames. For
    // example, {1},{1} with 0x0081 is site 2, which is not listed.
    EXPECT_EQ(board.m_conn.Feed(BuildFrame(c.address, 1, Hex("01 00 00 12 34"))), c.accepted);
    EXPECT_EQ(board.m_decoder.m_seen.size(), c.accepted ? 1u : 0u);
    const Bytes written = board.m_conn.TakeWritten();
    if (c.accepted) {
      // An accepted frame gets its acknowledgment at the address it came from, with its own SQC 1.
      EXPECT_EQ(written, BuildFrame(c.address, 1, Hex("18 00")));
    } else {
      EXPECT_TRUE(written.empty());  // another encoder's frame gets no answer at all
    }
  }
}

// One connection through the sequence-counter rules, step by step.
TEST(UecpFrame, SequenceCounterWindows) {
  CFakeBoard board;
  const Bytes pi = Hex("01 00 00 12 34");
  const Bytes pty = Hex("07 00 00 05");
  struct Step {
    const char* name;
    uint32_t options;
    uint8_t sqc;
    Bytes field;
    bool result;
    bool handled;
    int32_t lastAfter;
    Strings fields;
    const char* log;
  } steps[] = {
      {"first", kDefaultOptions, 250, pi, true, true, 250, {"18 00"}, nullptr},
      {"in order", kDefaultOptions, 251, pi, true, true, 251, {"18 00"}, nullptr},
      {"too early",
       kDefaultOptions,
       5,
       pi,
       true,
       true,
       5,
       {"18 02 FC 18 02 FD 18 02 FE 18 02 FF 18 02 01 18 02 02 18 02 03 18 02 04 18 00"},
       "UECP Frame received too early: missing frames 252 to 4"},
      {"too late",
       kDefaultOptions,
       200,
       pi,
       false,
       false,
       5,
       {},
       "UECP Frame received too late: bad seq number (200 after 5)"},
      {"resynchronise", kDefaultOptions, 120, pi, true, true, 120, {"18 00"}, nullptr},
      {"twice", kDefaultOptions, 120, pi, true, false, 120, {}, nullptr},
      {"twice, answered", kDefaultOptions | 0x02, 120, pi, true, true, 120, {"18 00"}, nullptr},
      {"no SQC after numbered frames",
       kDefaultOptions,
       0,
       pty,
       false,
       true,
       120,
       {"18 06 00"},
       nullptr},
      {"resynchronise to 255", kDefaultOptions, 255, pi, true, true, 255, {"18 00"}, nullptr},
      {"255 then 1", kDefaultOptions, 1, pi, true, true, 1, {"18 00"}, nullptr},
      {"one ahead of 255 seen from 1",
       kDefaultOptions,
       3,
       pi,
       true,
       true,
       3,
       {"18 02 02 18 00"},
       "missing frames 2 to 2"},
  };
  // One board runs through all steps, so each step starts from the last SQC the previous step left
  // behind.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    board.m_port.m_config.SetOptions(s.options);
    board.m_decoder.m_seen.clear();
    CLogCapture log;
    // 5 after 251 is too early. The gap 252 to 4 skips 0, and each missing SQC gets its own code 2
    // before 5 is accepted. 200 after 5 falls in the too-late window: it is refused silently and
    // the last SQC stays 5.
    EXPECT_EQ(board.m_conn.Feed(BuildFrame(0, s.sqc, s.field)), s.result);
    EXPECT_EQ(board.m_decoder.m_seen.size(), s.handled ? 1u : 0u);
    // A frame without SQC (0) leaves the last SQC at 120. Its PTY element is refused by the
    // board's handler with code 6, which is why the result is false.
    EXPECT_EQ(board.m_conn.GetLastSQC(), s.lastAfter);
    EXPECT_EQ(Fields(board.m_conn), s.fields);
    if (s.log != nullptr) {
      EXPECT_TRUE(log.Contains(s.log)) << log.Text();
    }
  }

  // The edge case of the frame rules: from 250, SQC 5 queues code 2 for 251 .. 4.
  CFakeBoard other;
  // This board has seen only 250 before SQC 5, so the missing range starts at 251 (FB), one
  // earlier than in the stepped run.
  other.m_conn.Feed(BuildFrame(0, 250, pi));
  other.m_conn.TakeWritten();
  other.m_conn.Feed(BuildFrame(0, 5, pi));
  EXPECT_EQ(Fields(other.m_conn),
            (Strings{"18 02 FB 18 02 FC 18 02 FD 18 02 FE 18 02 FF 18 02 01 18 02 02 18 02 03 "
                     "18 02 04 18 00"}));
}

TEST(UecpFrame, RepeatedFramesWithoutSqc) {
  const Bytes frameA = BuildFrame(0, 0, Hex("01 00 00 12 34"));
  const Bytes frameB = BuildFrame(0, 0, Hex("01 00 00 56 78"));
  {
    SCOPED_TRACE("AnswerEachRepeatNoSeq set (default)");
    CFakeBoard board;
    EXPECT_TRUE(board.m_conn.Feed(frameA));
    // With 0x20 set, an identical frame with SQC 0 is handled and acknowledged every time.
    EXPECT_TRUE(board.m_conn.Feed(frameA));
    EXPECT_EQ(board.m_decoder.m_seen.size(), 2u);
    EXPECT_EQ(Fields(board.m_conn), (Strings{"18 00", "18 00"}));
  }
  {
    SCOPED_TRACE("AnswerEachRepeatNoSeq clear");
    CFakeBoard board;
    board.m_port.m_config.SetOptions(kDefaultOptions & ~0x20u);
    EXPECT_TRUE(board.m_conn.Feed(frameA));
    EXPECT_TRUE(board.m_conn.Feed(frameA));  // dropped as received twice, no answer
    // A different field ends the repeat, so frame A after B counts as new again.
    EXPECT_TRUE(board.m_conn.Feed(frameB));
    EXPECT_TRUE(board.m_conn.Feed(frameA));
    EXPECT_EQ(board.m_decoder.m_seen,
              (Strings{"01 00 00 12 34", "01 00 00 56 78", "01 00 00 12 34"}));
    EXPECT_EQ(Fields(board.m_conn), (Strings{"18 00", "18 00", "18 00"}));
    // A sequence reset forgets the previous frame too.
    board.m_conn.ResetSequence();
    // After ResetSequence, frame A is handled once more, bringing the count to four.
    EXPECT_TRUE(board.m_conn.Feed(frameA));
    EXPECT_EQ(board.m_decoder.m_seen.size(), 4u);
  }
}

// Frame PI, DI (answers), PI, PTY (refused) with SQC 7 in every mode and option set.
TEST(UecpFrame, AcknowledgmentModesAndOptions) {
  // The field holds four elements. DI produces the answer "04 00 00 07", and PTY is refused with
  // code 6 and SQC 07.
  const Bytes field = Hex("01 00 00 12 34 04 00 00 05 01 00 00 12 34 07 00 00 05");
  struct Case {
    uint32_t mode;
    uint32_t options;
    uint8_t frameSqc;
    Strings fields;
  } cases[] = {
      // Answers go out in every mode; only acknowledgments depend on it.
      {0, kDefaultOptions, 7, {"04 00 00 07"}},
      {1, kDefaultOptions, 7, {"04 00 00 07"}},
      {2, kDefaultOptions, 7, {"18 00 04 00 00 07 18 06 07"}},
      {2, 0x28, 0, {"18 00 04 00 00 07 18 06 07"}},
      {2, 0x39, 7, {"18 00 04 00 00 07 18 00 18 06 07"}},
      {2, 0x3D, 7, {"18 00 18 00 04 00 00 07 18 00 18 06 07"}},
      {2, 0x2D, 7, {"18 00 04 00 00 07 18 06 07"}},
      {2, 0x21, 7, {"18 00", "04 00 00 07", "18 06 07"}},
      {2, 0x31, 7, {"18 00", "04 00 00 07", "18 00", "18 06 07"}},
      {2, 0x35, 7, {"18 00", "18 00", "04 00 00 07", "18 00", "18 06 07"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " options " << c.options);
    CFakeBoard board;
    // Each case sets its mode and options on a fresh board before one frame with SQC 7.
    board.m_port.m_config.SetComMode(c.mode);
    board.m_port.m_config.SetOptions(c.options);
    EXPECT_FALSE(board.m_conn.Feed(BuildFrame(0, 7, field)));
    EXPECT_EQ(board.m_decoder.m_seen.size(), 4u);
    const Bytes written = board.m_conn.TakeWritten();
    // Against 0x29, 0x39 adds a positive acknowledgment for the second PI, and 0x3D one more
    // before DI's answer. 0x2D matches 0x29. Clearing 0x08 (0x21, 0x31, 0x35) sends the same
    // pieces as separate frames.
    EXPECT_EQ(FieldsHex(written), c.fields);
    // With 0x01 set every frame carries SQC 7. With 0x28 they carry the send counter, 0, even
    // though the refusal inside still names SQC 07.
    for (const Frame& f : SplitFrames(written)) EXPECT_EQ(f.sqc, c.frameSqc);
    int32_t code = -1, sqc = -1;
    board.m_conn.GetRememberedReply(&code, &sqc);
    // Only mode 1 keeps the refusal (code 6, SQC 7) for a later reply. Every other mode leaves
    // code and SQC at 0.
    EXPECT_EQ(code, c.mode == 1 ? 6 : 0);
    EXPECT_EQ(sqc, c.mode == 1 ? 7 : 0);
  }
}

TEST(UecpFrame, Mode0AnswersNothing) {
  CFakeBoard board;
  board.m_port.m_config.SetComMode(0);
  // In mode 0, PI and PTY are handled, while PS with DSN 17 fails before its handler. That is why
  // two elements are counted.
  board.m_conn.Feed(BuildFrame(0, 1, Hex("01 00 00 12 34 07 00 00 05 02 11 00")));
  board.m_conn.Feed(BuildRawFrame(0, 0, 5, Hex("01 00 00 12 34"), 0));
  // A stray FF and the bad escape FD 03 would each be answered in mode 2. Here they write nothing.
  board.m_conn.Feed(Hex("FF FE 00 FD 03 FF"));
  EXPECT_TRUE(board.m_conn.m_writes.empty());
  EXPECT_EQ(board.m_decoder.m_seen.size(), 2u);
}

// Every recorded acknowledgment goes out, also after the last answer.
TEST(UecpFrame, EveryRecordedAcknowledgmentIsSent) {
  // The field holds three PI elements. Default options send one positive acknowledgment for the
  // frame. With 0x10 each element gets its own, grouped or, under 0x31, in three frames.
  const Bytes field = Hex("01 00 00 12 34 01 00 00 12 35 01 00 00 12 36");
  struct Case {
    uint32_t options;
    Strings fields;
  } cases[] = {
      {kDefaultOptions, {"18 00"}},
      {kDefaultOptions | 0x10, {"18 00 18 00 18 00"}},
      {0x31, {"18 00", "18 00", "18 00"}},
  };
  for (const Case& c : cases) {
    CFakeBoard board;
    board.m_port.m_config.SetOptions(c.options);
    EXPECT_TRUE(board.m_conn.Feed(BuildFrame(0, 1, field)));
    EXPECT_EQ(Fields(board.m_conn), c.fields) << c.options;
  }
}

TEST(UecpFrame, GroupedAnswersAreSplitAt255Bytes) {
  const Bytes field = Hex("26 02 00 01 26 02 00 02 26 02 00 03");
  for (uint32_t options : {kDefaultOptions, kDefaultOptions & ~0x08u}) {
    CFakeBoard board;
    // Each TDC answer is 100 bytes. Three of them make 300, more than the 255 one message field
    // holds, so grouping fits two (200) and starts a new frame for the third.
    board.m_decoder.m_tdcAnswerBytes = 100;
    board.m_port.m_config.SetOptions(options);
    EXPECT_TRUE(board.m_conn.Feed(BuildFrame(0, 1, field)));
    std::vector<size_t> sizes;
    for (const Frame& f : SplitFrames(board.m_conn.TakeWritten())) sizes.push_back(f.field.size());
    if ((options & 0x08) != 0) {
      EXPECT_EQ(sizes, (std::vector<size_t>{200, 100}));
    } else {
      EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100}));
    }
  }
}

TEST(UecpFrame, ElementsAfterARefusedOneAreHandled) {
  CFakeBoard board;
  CLogCapture log;
  // A paging call (received, not acted on) before a PS element.
  EXPECT_FALSE(
      board.m_conn.Feed(BuildFrame(0, 1, Hex("0C 01 02 03 02 00 00 52 41 44 49 4F 20 31 20"))));
  // The paging call's refusal does not stop the field, so the PS element after it still reaches
  // its handler.
  EXPECT_EQ(board.m_decoder.m_seen, (Strings{"02 00 00 52 41 44 49 4F 20 31 20"}));
  // The only acknowledgment is the refusal, code 0E with SQC 01. The handled PS adds no separate
  // positive acknowledgment.
  EXPECT_EQ(Fields(board.m_conn), (Strings{"18 0E 01"}));
  EXPECT_TRUE(
      log.Contains("[SQC=1] (MEC 0C): 0E Message received OK, but not interpreted: "
                   "PagingCallWithoutMessage"))
      << log.Text();
}

TEST(UecpFrame, UnknownMecIsAnsweredOnceAndEndsTheField) {
  CFakeBoard board;
  CLogCapture log;
  // The unknown MEC 50 has no known length. The rest of the field is treated as its element, so
  // the second PI is never handled.
  EXPECT_FALSE(board.m_conn.Feed(BuildFrame(0, 1, Hex("01 00 00 12 34 50 01 02 01 00 00 12 34"))));
  EXPECT_EQ(board.m_decoder.m_seen.size(), 1u);
  // The first PI's acknowledgment and the single 0E refusal for MEC 50 share one frame.
  EXPECT_EQ(Fields(board.m_conn), (Strings{"18 00 18 0E 01"}));
  EXPECT_EQ(log.Count("<UECP REPLY ERROR>"), 1u) << log.Text();
  EXPECT_TRUE(log.Contains("UECP: the MEC 50 is not supported !"));
  EXPECT_TRUE(log.Contains("(MEC 50): 0E Message received OK, but not interpreted: MEC 50"));
}

TEST(UecpFrame, ElementLengthAndDataSetErrors) {
  Bytes rt66 = Hex("0A 00 00 42");
  // RT with MEL 0x42 (66) exceeds the row's maximum of 65 by one byte.
  rt66.insert(rt66.end(), 66, 0x41);
  struct Case {
    const char* name;
    Bytes field;
    Strings fields;
    size_t handled;
    const char* log;
  } cases[] = {
      {"element longer than the field",
       Hex("02 00 00 41 42"),
       {"18 07 01"},
       0,
       "Incompatible Message size"},
      {"MEL below the row's minimum",
       Hex("26 01 05"),
       {"18 07 01"},
       0,
       "UECP: MEL 1 outside 2..253 for MEC TDC"},
      {"MEL above the row's maximum", rt66, {"18 07 01"}, 0, "MEL 66 out of range for MEC 0A (RT)"},
      {"no MEL", Hex("0A 00 00"), {"18 07 01"}, 0, "Not enough data for MEC 0A (RT)"},
      {"only the MEC", Hex("26"), {"18 07 01"}, 0, "Not enough data for MEC 26 (TDC)"},
      {"DSN 17", Hex("02 11 00 41 41 41 41 41 41 41 41"), {"18 04 01"}, 0, "Invalid DSN"},
      {"DSN 253", Hex("02 FD 00 41 41 41 41 41 41 41 41"), {"18 04 01"}, 0, "Invalid DSN"},
      {"DSN 0", Hex("02 00 00 41 41 41 41 41 41 41 41"), {"18 00"}, 1, nullptr},
      {"DSN 16", Hex("02 10 00 41 41 41 41 41 41 41 41"), {"18 00"}, 1, nullptr},
      {"DSN 254", Hex("02 FE 00 41 41 41 41 41 41 41 41"), {"18 00"}, 1, nullptr},
      {"DSN 255", Hex("02 FF 00 41 41 41 41 41 41 41 41"), {"18 00"}, 1, nullptr},
      {"DSN 17 stops the field",
       Hex("02 11 00 41 41 41 41 41 41 41 41 01 00 00 12 34"),
       {"18 04 01"},
       0,
       nullptr},
      {"EON elements with DSN 20", Hex("3F 14 00 01"), {"18 04 01"}, 0, "Invalid DSN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeBoard board;
    CLogCapture log;
    // Feed returns true only when the element was handled. Every refusal here gives false and the
    // matching code with SQC 01.
    EXPECT_EQ(board.m_conn.Feed(BuildFrame(0, 1, c.field)), c.handled == 1);
    EXPECT_EQ(board.m_decoder.m_seen.size(), c.handled);
    EXPECT_EQ(Fields(board.m_conn), c.fields);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

TEST(UecpFrame, RightsRefusal) {
  CFakeBoard board;
  // Clearing the right for MEC 01 on this port refuses PI both when sent and when asked for by a
  // RequestMessage (17).
  board.m_port.m_config.SetRight(0x01, 0);
  CLogCapture log;
  EXPECT_FALSE(board.m_conn.Feed(BuildFrame(0, 1, Hex("01 00 00 12 34"))));
  EXPECT_FALSE(board.m_conn.Feed(BuildFrame(0, 2, Hex("17 03 01 00 00"))));
  EXPECT_TRUE(board.m_decoder.m_seen.empty());
  // Each refusal is code 9 and carries the SQC of its own frame, 1 and then 2.
  EXPECT_EQ(Fields(board.m_conn), (Strings{"18 09 01", "18 09 02"}));
  EXPECT_TRUE(
      log.Contains("[SQC=1] (MEC 01): 09 Message not acceptable: MEC 01 refused for "
                   "this port"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("[SQC=2] (MEC 17 for 01): 09 Message not acceptable: Request of MEC "
                   "01 refused for this port"));
}

TEST(UecpFrame, RequestAnswers) {
  CFakeBoard board;
  board.ClearProgrammes();
  // AddProgramme returns the programme it created, so its PS text can be filled before the
  // requests.
  std::memcpy(board.AddProgramme(1, 1)->m_ps, "RADIO 1 ", 8);
  std::memcpy(board.AddProgramme(1, 2)->m_ps, "RADIO 2 ", 8);
  struct Case {
    const char* request;
    bool result;
    Strings fields;
    const char* log;
  } cases[] = {
      {"17 03 02 01 01", true, {"02 01 01 52 41 44 49 4F 20 31 20"}, nullptr},
      {"17 03 02 01 FF",
       true,
       {"02 01 01 52 41 44 49 4F 20 31 20 02 01 02 52 41 44 49 4F 20 32 20"},
       nullptr},
      {"17 03 02 00 00", true, {"02 00 00 52 41 44 49 4F 20 31 20"}, nullptr},
      {"17 03 02 01 09", false, {"18 05 01"}, "(MEC 17 for 02): 05 PSN error: PSN not found"},
      {"17 03 02 05 01", false, {"18 05 01"}, "PSN not found"},
      {"17 03 02 11 01", false, {"18 04 01"}, "DSN not found"},
      {"17 01 02", false, {"18 07 01"}, "Request of MEC 02 too short"},
      {"17 03 01 01 01", true, {"01 01 01 12 34"}, nullptr},
      {"17 01 50", false, {"18 0E 01"}, "UECP: the MEC 50 is not supported (RequestMessage)"},
      {"17 01 17", false, {"18 09 01"}, "RequestMessage is not allowed"},
      {"17 02 31 00", false, {"18 09 01"}, "EPPTransmitterInformation is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    CLogCapture log;
    // The board is reused, so each request resets the sequence first. Otherwise SQC 1 again would
    // count as a repeated frame.
    board.m_conn.ResetSequence();
    EXPECT_EQ(board.m_conn.Feed(BuildFrame(0, 1, Hex(c.request))), c.result);
    EXPECT_EQ(Fields(board.m_conn), c.fields);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
  // A unidirectional port answers no request at all.
  board.m_port.m_config.SetComMode(0);
  board.m_conn.ResetSequence();
  // In mode 0, the request gets neither an answer nor a refusal, and Feed reports false.
  EXPECT_FALSE(board.m_conn.Feed(BuildFrame(0, 1, Hex("17 03 02 01 01"))));
  EXPECT_TRUE(board.m_conn.m_writes.empty());
}

TEST(UecpFrame, ProgrammeWalkRefusals) {
  CFakeBoard board;
  board.ClearProgrammes();
  board.AddProgramme(1, 1);
  struct Case {
    const char* element;
    Strings fields;
  } cases[] = {
      {"03 00 01 03", {"18 00"}},  // current data set, first programme
      {"03 01 01 03", {"18 00"}},    {"03 01 07 03", {"18 05 01"}}, {"03 05 01 03", {"18 05 01"}},
      {"03 FE 01 03", {"18 05 01"}},  // every other data set: none has the programme
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    board.m_conn.ResetSequence();
    // DSN 00 with PSN 01 reaches the current data set's first programme. DSN 01 PSN 07, DSN 05 and
    // DSN FE find no such programme and give code 5 for SQC 01.
    board.m_conn.Feed(BuildFrame(0, 1, Hex(c.element)));
    EXPECT_EQ(Fields(board.m_conn), c.fields);
  }
}

TEST(UecpFrame, SuppressedAcknowledgment) {
  CFakeBoard board;
  // The MS element (05) is handled but sends no acknowledgment, so nothing is written.
  EXPECT_TRUE(board.m_conn.Feed(BuildFrame(0, 1, Hex("05 00 00 01"))));
  EXPECT_TRUE(board.m_conn.m_writes.empty());
  // The next element of the same frame is acknowledged as usual.
  board.m_port.m_config.SetOptions(kDefaultOptions | 0x10);
  // Even with 0x10 asking for one per element, only PI's acknowledgment appears. MS stays silent.
  EXPECT_TRUE(board.m_conn.Feed(BuildFrame(0, 2, Hex("05 00 00 01 01 00 00 12 34"))));
  EXPECT_EQ(Fields(board.m_conn), (Strings{"18 00"}));
}

TEST(UecpFrame, CommunicationMode1KeepsTheCodeUntilMode2Replies) {
  CFakeBoard board;
  board.m_port.m_config.SetComMode(1);
  EXPECT_FALSE(board.m_conn.Feed(BuildFrame(0, 9, Hex("07 00 00 05"))));
  EXPECT_TRUE(board.m_conn.m_writes.empty());
  int32_t code = 0, sqc = 0;
  board.m_conn.GetRememberedReply(&code, &sqc);
  // Mode 1 writes nothing but keeps the refusal, code 6 with the frame's SQC 9.
  EXPECT_EQ(code, 6);
  EXPECT_EQ(sqc, 9);
  // A frame-level error outside element handling is kept with its own sequence.
  board.m_conn.Feed(Hex("FF"));
  board.m_conn.GetRememberedReply(&code, &sqc);
  // A stray FF replaces the kept reply with code 13 (0D) and SQC 0, since it belongs to no frame.
  EXPECT_EQ(code, 13);
  EXPECT_EQ(sqc, 0);
  board.m_port.m_config.SetComMode(2);
  // Back in mode 2, sending with true writes code 6 for SQC 3 at once and clears the kept code to
  // 0.
  board.m_conn.Reply(kAckOutOfRange, nullptr, 3, true);
  board.m_conn.GetRememberedReply(&code, &sqc);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Fields(board.m_conn), (Strings{"18 06 03"}));
}

TEST(UecpFrame, ReplyLogLine) {
  CFakeBoard board;
  CLogCapture log;
  // PTY is refused by the board's handler with code 6. The log line holds port name, SQC, MEC,
  // code, text and reason.
  board.m_conn.Feed(BuildFrame(0, 4, Hex("07 00 00 05")));
  EXPECT_TRUE(
      log.Contains("<UECP REPLY ERROR> for port 'TCP:0.0.0.0:3005' [SQC=4] (MEC 07): 06 "
                   "Parameter out of range: test refusal"))
      << log.Text();
  // Outside a frame: no MEC note, the last received SQC.
  log.Clear();
  // An SQC of -1 makes the log take the last received SQC, 4. A reply outside a frame has no MEC
  // note.
  board.m_conn.Reply(kAckNotAcceptable, "Max connections reached", -1, false);
  EXPECT_TRUE(
      log.Contains("<UECP REPLY ERROR> for port 'TCP:0.0.0.0:3005' [SQC=4]: 09 Message "
                   "not acceptable: Max connections reached"))
      << log.Text();
}

TEST(UecpFrame, IdleMinutesAndActivityWithInjectedClock) {
  CFakeBoard board;
  uint64_t now = 1000000;
  // The clock is counted in milliseconds here, 60000 to a minute. Reset starts the idle time from
  // 1000000.
  board.m_conn.SetClock([&now] { return now; });
  board.m_conn.Reset();
  const int confirms = board.m_port.m_confirms;
  EXPECT_TRUE(board.m_conn.CheckIdle());
  now += 59999;
  EXPECT_TRUE(board.m_conn.CheckIdle());
  now += 1;
  // At exactly 60000 ms, the first idle minute begins and CheckIdle reports false once. A call
  // within the same minute is true again.
  EXPECT_FALSE(board.m_conn.CheckIdle());
  EXPECT_TRUE(board.m_conn.CheckIdle());
  now += 60000;
  EXPECT_FALSE(board.m_conn.CheckIdle());
  // Each idle minute is reported once, as 1 and then 2.
  EXPECT_EQ(board.m_conn.m_idleCalls, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(board.m_conn.GetIdleMinutes(), 2);

  // A valid frame is activity; a refused one is not.
  now += 1000;
  // A frame with a bad CRC is not activity: idle minutes and port confirmations stay as they were.
  board.m_conn.Feed(BuildRawFrame(0, 0, 5, Hex("01 00 00 12 34"), 0));
  EXPECT_EQ(board.m_conn.GetIdleMinutes(), 2);
  EXPECT_EQ(board.m_port.m_confirms, confirms);
  // A valid frame sets idle minutes back to 0, records the clock as last activity and confirms
  // once to the port.
  board.m_conn.Feed(BuildFrame(0, 1, Hex("01 00 00 12 34")));
  EXPECT_EQ(board.m_conn.GetIdleMinutes(), 0);
  EXPECT_EQ(board.m_conn.GetLastActivity(), now);
  EXPECT_EQ(board.m_port.m_confirms, confirms + 1);
  EXPECT_TRUE(board.m_conn.CheckIdle());
  // The baud-rate change waits until the frame's answers are written.
  EXPECT_GT(board.m_port.m_changes, 0);
  // The port's baud-rate change happened only after everything the frame produced had been
  // written. The written count at the change equals the final count.
  EXPECT_EQ(board.m_port.m_writtenAtChange, board.m_conn.WrittenCount());
  EXPECT_GT(board.m_port.m_writtenAtChange, 0u);

  // A clock that went back counts as no idle time.
  now -= 500000;
  // A clock that went back 500000 ms counts as no idle time, so CheckIdle stays true instead of
  // reporting minutes.
  EXPECT_TRUE(board.m_conn.CheckIdle());
}

// A connection tells its thread how long it may sleep: until the next whole idle minute
// begins on its clock. On a clock of its own (tests) it cannot tell real time from it.
TEST(UecpFrame, NextIdleCheckFollowsTheActivity) {
  CFakeBoard board;
  board.m_conn.Reset();
  // On the real clock, the first wait is about one minute: more than 59000 ms and at most 60001.
  const int firstWait = board.m_conn.GetIdleWaitMs(500);
  EXPECT_GT(firstWait, 59000);
  EXPECT_LE(firstWait, 60001);

  uint64_t now = 1000000;
  board.m_conn.SetClock([&now] { return now; });
  board.m_conn.Reset();
  // The next check lies one minute after Reset: 1000000 + 60000.
  EXPECT_EQ(board.m_conn.GetNextIdleCheck(), 1060000u);
  // On an injected clock, the wait cannot be matched to real time, so it falls back to the 500 ms
  // it was given.
  EXPECT_EQ(board.m_conn.GetIdleWaitMs(500), 500);
  now += 60000;
  EXPECT_FALSE(board.m_conn.CheckIdle());
  // After the idle minute at 1060000, the next check moves one more minute, to 1120000.
  EXPECT_EQ(board.m_conn.GetNextIdleCheck(), 1120000u);
  now += 5000;
  board.m_conn.Feed(BuildFrame(0, 1, Hex("01 00 00 12 34")));
  // Activity at 1065000 restarts the count, so the next check lies one minute after it, at
  // 1125000.
  EXPECT_EQ(board.m_conn.GetNextIdleCheck(), 1125000u);
}

TEST(UecpFrame, StartResetsTheSequenceAndRunsTheThread) {
  CFakeBoard board;
  board.m_conn.Feed(BuildFrame(0, 5, Hex("01 00 00 12 34")));
  EXPECT_EQ(board.m_conn.GetLastSQC(), 5);
  // Start sets the last SQC from 5 back to 0 before its thread runs. A frame with an old SQC after
  // a restart is therefore not judged against the previous one.
  EXPECT_TRUE(board.m_conn.Start());
  EXPECT_EQ(board.m_conn.GetLastSQC(), 0);
  // The thread ends with exit code 0.
  EXPECT_EQ(board.m_conn.WaitForExit(), 0u);
}
