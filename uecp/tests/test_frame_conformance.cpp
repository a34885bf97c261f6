// Whole UECP exchanges as exact bytes on the wire (IEC 62106 UECP frame format: FE, address,
// SQC, MFL, message field, CRC, FF, with FD stuffing). Every frame here is written out byte by
// byte, CRC included; the CRCs were worked out apart from the code under test, and a CRC written
// as polynomial long division over the augmented message re-checks them below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;

// CRC-16 as the remainder of (message * x^16) divided by x^16 + x^12 + x^5 + 1, with the
// preset 0xFFFF applied to the first 16 message bits and the remainder inverted.
uint16_t DivisionCrc(const Bytes& message) {
  Bytes bits;
  for (unsigned char b : message) {
    for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
  }
  for (size_t i = 0; i < 16 && i < bits.size(); ++i) bits[i] ^= 1;
  bits.insert(bits.end(), 16, 0);
  static const int kPoly[17] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (size_t i = 0; i + 16 < bits.size(); ++i) {
    if (bits[i] == 0) continue;
    for (int k = 0; k < 17; ++k) bits[i + k] ^= kPoly[k];
  }
  uint16_t crc = 0;
  for (size_t i = bits.size() - 16; i < bits.size(); ++i) crc = uint16_t((crc << 1) | bits[i]);
  // A message shorter than 16 bits would need the preset beyond it; none is used here.
  return static_cast<uint16_t>(~crc);
}

// The frame between its start and end bytes, stuffing removed.
Bytes Unstuffed(const Bytes& wire) {
  Bytes body;
  for (size_t i = 1; i + 1 < wire.size(); ++i) {
    if (wire[i] == 0xFD) {
      body.push_back(static_cast<unsigned char>(0xFD + wire[++i]));
    } else {
      body.push_back(wire[i]);
    }
  }
  return body;
}

}  // namespace

// The literal frames of this file carry the CRC the standard defines: over address, SQC, MFL
// and message field before stuffing, high byte first.
TEST(UecpFrameConformance, LiteralFramesCarryTheStandardCrc) {
  EXPECT_EQ(DivisionCrc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xD64E);
  const char* frames[] = {
      "FE 00 41 01 05 01 00 00 12 34 14 79 FF",
      "FE 00 41 01 02 18 00 D8 D8 FF",
      "FE 00 00 10 0B 02 FD 02 FD 02 52 41 44 49 4F 20 31 20 22 AD FF",
      "FE FD 02 FD 02 03 02 18 00 80 99 FF",
      "FE 00 00 FD 01 05 01 00 00 12 34 00 0B FF",
      "FE 00 00 19 05 01 00 00 0D C4 FD 00 FD 01 FF",
      "FE 00 00 19 02 18 00 FD 00 85 FF",
      "FE 00 00 2A 03 18 06 2A 1E BB FF",
      ("FE 00 00 05 22 01 00 00 12 34 26 03 05 FD 02 FD 01 18 05 07 0C 01 02 03 04 01 02 05 18 00 "
       "02 00 00 52 41 44 49 4F 20 31 20 7A 93 FF"),  // one frame on two lines
      "FE 00 00 05 09 18 00 18 0E 05 04 01 02 07 ED 94 FF",
      "FE 00 00 0A 03 18 06 09 02 0E FF",
      "FE 00 00 00 03 18 01 00 4C 1E FF",
  };
  for (const char* text : frames) {
    SCOPED_TRACE(text);
    const Bytes body = Unstuffed(Hex(text));
    ASSERT_GE(body.size(), 6u);
    ASSERT_EQ(body[3] + 6u, body.size());
    const Bytes covered(body.begin(), body.end() - 2);
    const uint16_t crc = static_cast<uint16_t>((body[body.size() - 2] << 8) | body.back());
    EXPECT_EQ(DivisionCrc(covered), crc);
    EXPECT_EQ(CUECP_PortConn::ComputeCRC(covered.data(), uint32_t(covered.size())), crc);
  }
}

// Received frame -> the exact bytes the encoder writes back (communication mode 2).
TEST(UecpFrameConformance, ExactExchanges) {
  struct Case {
    const char* name;
    std::vector<uint16_t> sites;
    std::vector<uint8_t> encoders;
    uint32_t mode;
    uint32_t options;
    const char* in;
    const char* out;  // "" = nothing written
    Strings seen;     // elements that reached the recording handlers
  } cases[] = {
      {"site 1 encoder 1: the answer carries the frame's address and SQC",
       {1},
       {1},
       2,
       0x29,
       "FE 00 41 01 05 01 00 00 12 34 14 79 FF",
       "FE 00 41 01 02 18 00 D8 D8 FF",
       {"01 00 00 12 34"}},
      {"every encoder of site 1",
       {1},
       {},
       2,
       0x29,
       "FE 00 40 02 05 01 00 00 12 34 8B 28 FF",
       "FE 00 40 02 02 18 00 E9 55 FF",
       {"01 00 00 12 34"}},
      {"encoder 5 of every site",
       {},
       {5},
       2,
       0x29,
       "FE 00 05 04 05 01 00 00 12 34 94 63 FF",
       "FE 00 05 04 02 18 00 FC F3 FF",
       {"01 00 00 12 34"}},
      {"another encoder of the site: silence",
       {1},
       {1},
       2,
       0x29,
       "FE 00 42 01 05 01 00 00 12 34 DC 0C FF",
       "",
       {}},
      {"address FFFF stuffed both ways",
       {1023},
       {63},
       2,
       0x29,
       "FE FD 02 FD 02 03 05 01 00 00 12 34 DD EB FF",
       "FE FD 02 FD 02 03 02 18 00 80 99 FF",
       {"01 00 00 12 34"}},
      {"broadcast, DSN and PSN 255 stuffed",
       {7},
       {9},
       2,
       0x29,
       "FE 00 00 10 0B 02 FD 02 FD 02 52 41 44 49 4F 20 31 20 22 AD FF",
       "FE 00 00 10 02 18 00 0E F2 FF",
       {"02 FF FF 52 41 44 49 4F 20 31 20"}},
      {"SQC FE stuffed both ways",
       {},
       {},
       2,
       0x29,
       "FE 00 00 FD 01 05 01 00 00 12 34 00 0B FF",
       "FE 00 00 FD 01 02 18 00 28 42 FF",
       {"01 00 00 12 34"}},
      {"both CRC bytes stuffed in, one stuffed out",
       {},
       {},
       2,
       0x29,
       "FE 00 00 19 05 01 00 00 0D C4 FD 00 FD 01 FF",
       "FE 00 00 19 02 18 00 FD 00 85 FF",
       {"01 00 00 0D C4"}},
      {"refused element: code and the frame's SQC",
       {},
       {},
       2,
       0x29,
       "FE 00 00 2A 04 07 00 00 05 F5 45 FF",
       "FE 00 00 2A 03 18 06 2A 1E BB FF",
       {"07 00 00 05"}},
      // PI; TDC with MEL 3 whose data FF FE is stuffed on the wire but counted once; a
      // three-byte acknowledgment from the peer; a paging call (no DSN/PSN, fixed length, not
      // interpreted); DI (answers); a two-byte acknowledgment; PS.
      {"seven elements in one message field",
       {},
       {},
       2,
       0x29,
       "FE 00 00 05 22 01 00 00 12 34 26 03 05 FD 02 FD 01 18 05 07 0C 01 02 03 04 01 02 05 18 00 "
       "02 00 00 52 41 44 49 4F 20 31 20 7A 93 FF",
       "FE 00 00 05 09 18 00 18 0E 05 04 01 02 07 ED 94 FF",
       {"01 00 00 12 34", "26 03 05 FF FE", "04 01 02 05", "02 00 00 52 41 44 49 4F 20 31 20"}},
      {"MFL counted over the stuffed bytes",
       {},
       {},
       2,
       0x29,
       "FE 00 00 01 07 26 03 05 FD 02 FD 01 98 B8 FF",
       "FE 00 00 00 03 18 0D 00 09 73 FF",
       {}},
      {"CRC computed over the stuffed bytes",
       {},
       {},
       2,
       0x29,
       "FE 00 00 01 05 26 03 05 FD 02 FD 01 17 1E FF",
       "FE 00 00 00 03 18 01 00 4C 1E FF",
       {}},
      {"CRC sent low byte first",
       {},
       {},
       2,
       0x29,
       "FE 00 00 01 05 01 00 00 12 34 7A A5 FF",
       "FE 00 00 00 03 18 01 00 4C 1E FF",
       {}},
      {"CRC not inverted",
       {},
       {},
       2,
       0x29,
       "FE 00 00 01 05 01 00 00 12 34 5A 85 FF",
       "FE 00 00 00 03 18 01 00 4C 1E FF",
       {}},
      {"a bad CRC after SQC 7: code 1 for no sequence, in a frame numbered 7",
       {},
       {},
       2,
       0x29,
       "FE 00 00 07 05 01 00 00 12 34 04 5F FF FE 00 00 08 05 01 00 00 12 34 12 34 FF",
       "FE 00 00 07 02 18 00 44 78 FF FE 00 00 07 03 18 01 00 2B CA FF",
       {"01 00 00 12 34"}},
      {"SQC 3 then 5: code 2 for 4 before the acknowledgment",
       {},
       {},
       2,
       0x29,
       "FE 00 00 03 05 01 00 00 12 34 C5 99 FF FE 00 00 05 05 01 00 00 12 34 64 BC FF",
       "FE 00 00 03 02 18 00 8E 89 FF FE 00 00 05 05 18 02 04 18 00 60 2E FF",
       {"01 00 00 12 34", "01 00 00 12 34"}},
      {"without SqcAsRequest the answer carries SQC 0",
       {},
       {},
       2,
       0x28,
       "FE 00 00 07 05 01 00 00 12 34 04 5F FF",
       "FE 00 00 00 02 18 00 15 55 FF",
       {"01 00 00 12 34"}},
      {"mode 1: the refusal is kept until a request for MEC 18",
       {},
       {},
       1,
       0x29,
       "FE 00 00 09 04 07 00 00 05 0E AD FF FE 00 00 0A 03 17 01 18 B5 B8 FF",
       "FE 00 00 0A 03 18 06 09 02 0E FF",
       {"07 00 00 05"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFakeBoard board;
    board.m_config.m_siteAddresses = c.sites;
    board.m_config.m_encoderAddresses = c.encoders;
    board.m_port.m_config.SetComMode(c.mode);
    board.m_port.m_config.SetOptions(c.options);
    CLogCapture log;
    board.m_conn.Feed(Hex(c.in));
    EXPECT_EQ(ToHex(board.m_conn.TakeWritten()), ToHex(Hex(c.out)));
    EXPECT_EQ(board.m_decoder.m_seen, c.seen);
  }
}

// The longest frame the wire can carry: every byte between FE and FF stuffed (address FFFF,
// SQC FF, MFL FF, 255 message bytes from FD to FF, CRC FFFF), 524 bytes in all. It is taken
// as a frame; its message field is one element of the unknown MEC FF.
TEST(UecpFrameConformance, LongestPossibleFrameIsTakenWhole) {
  Bytes field = Hex("FF FE FE FD FF FF FF FF FF FE FF");
  field.resize(255, 0xFF);
  Bytes wire = Hex("FE FD 02 FD 02 FD 02 FD 02");
  for (unsigned char b : field) {
    wire.push_back(0xFD);
    wire.push_back(static_cast<unsigned char>(b - 0xFD));
  }
  const Bytes crcAndEnd = Hex("FD 02 FD 02 FF");  // CRC FFFF
  wire.insert(wire.end(), crcAndEnd.begin(), crcAndEnd.end());
  ASSERT_EQ(wire.size(), 524u);
  Bytes covered = Hex("FF FF FF FF");
  covered.insert(covered.end(), field.begin(), field.end());
  ASSERT_EQ(DivisionCrc(covered), 0xFFFF);

  CFakeBoard board;
  board.m_config.m_siteAddresses = {1023};
  board.m_config.m_encoderAddresses = {63};
  CLogCapture log;
  board.m_conn.Feed(wire);
  EXPECT_EQ(ToHex(board.m_conn.TakeWritten()),
            ToHex(Hex("FE FD 02 FD 02 FD 02 03 18 0E FD 02 E9 B1 FF")));
  EXPECT_TRUE(log.Contains("the MEC FF is not supported")) << log.Text();
}

// Each element in the layout of the standard's element table (MEC, DSN, PSN, MEL, data),
// followed by a PI element in the same message field: the cut falls exactly after it.
TEST(UecpFrameConformance, ElementBoundariesOfEveryMec) {
  const char* elements[] = {
      "01 00 00 D3 1A",                          // PI
      "02 01 02 48 41 4C 4C 4F 20 20 20",        // PS
      "06 00 00 0A 5B",                          // PIN
      "04 00 00 09",                             // DI
      "03 00 00 03",                             // TA/TP
      "05 00 00 01",                             // MS
      "07 00 00 0A",                             // PTY
      "3E 00 00 46 4F 4F 54 42 41 4C 4C",        // PTYN
      "0A 00 00 05 01 48 41 4C 4C",              // RT, MEL 5
      "0A 00 00 00",                             // RT, MEL 0
      "13 00 00 04 E2 10 20 30",                 // AF
      "14 00 00 05 D3 1B E1 10 20",              // EON AF
      "1A 00 80 01",                             // slow labelling codes
      "2E 00 00 12 34",                          // linkage
      "40 CD 46 0B 00 00 00 00",                 // ODA configuration
      "41 00 02 CD 46",                          // ODA identification group usage
      "42 0B 00 01 02 03 04 05",                 // ODA free-format group
      "43 02 0B 16",                             // ODA relative priority
      "44 0B 01",                                // ODA burst mode
      "45 0B 01 02 03",                          // ODA spinning wheel
      "46 05 CD 46 01 02 03",                    // ODA data command
      "47 CD 46 01 01",                          // ODA data command access right
      "26 02 01 41",                             // TDC
      "2B 01 02 03 04 05",                       // EWS
      "25 06 01 02 03 04 05",                    // in-house
      "30 01 00",                                // TMC
      "24 10 01 02 03 04 05",                    // free format
      "0C 01 02 03",                             // paging without message
      "08 01 02 03 04 05 06 07 08",              // paging, 10 digits
      "20 01 02 03 04 05 06 07 08 09 0A 0B 0C",  // paging, 18 digits
      "1B 04 01 02 03 04",                       // paging, alphanumeric
      "11 01 02 03 04 05 06 07 08 09 0A 0B 0C",  // international paging, 15 digits
      "10 01 02 03 04 05 06 07 08",              // international paging, functions
      "12 00 05",                                // transmitter network group
      "31 00 01 02 03 04 05",                    // EPP transmitter information
      "32 01 02 03 04",                          // EPP call
      "33 05 01 02 03 04 05",                    // EPP alphanumeric
      "34 05 01 02 03 04 05",                    // EPP numeric
      "35 05 01 02 03 04 05",                    // EPP functions
      "0D 18 06 15 0C 1E 00 00 02",              // real-time clock
      "09 00 64",                                // real-time clock correction
      "19 01",                                   // CT on/off
      "1E 01",                                   // RDS on/off
      "22 00 10",                                // RDS phase
      "0E 00 10",                                // RDS level
      "23 01 00 01",                             // site address
      "27 01 01",                                // encoder address
      "28 00 02 01 02",                          // make PSN list
      "0B 00 02 01 01",                          // PSN enable/disable
      "3F 00 00 01",                             // EON elements, one byte
      "3F 00 00 81 01",                          // EON elements, two bytes
      "2C 02",                                   // communication mode
      "2A 01 00",                                // TA control
      "15 01 00",                                // EON TA control
      "1D 00",                                   // reference input select
      "1C 01",                                   // data set select
      "16 00 03 00 04 16",                       // group sequence
      "38 00 02 00 04",                          // extended group sequence
      "29 00 02 00 01",                          // group variant code sequence
      "3A 01 01 01",                             // encoder access right
      "3B 01 02",                                // port mode
      "3C 01 06",                                // port speed
      "3D 01 05",                                // port time-out
      "18 00",                                   // acknowledgment, positive
      "18 05 07",                                // acknowledgment with its SQC
      "17 03 01 00 00",                          // request
  };
  const Bytes pi = Hex("01 00 00 12 34");
  for (const char* text : elements) {
    SCOPED_TRACE(text);
    CFakeBoard board;
    Bytes field = Hex(text);
    const auto length = static_cast<int32_t>(field.size());
    field.insert(field.end(), pi.begin(), pi.end());
    EXPECT_EQ(board.m_decoder.GetElementLength(&board.m_conn, field.data(), int32_t(field.size())),
              length);
    CBufferBase<unsigned char> queued;
    EXPECT_FALSE(board.m_conn.GetAnswerQueue().PopBuffer(queued, false));
  }
}
