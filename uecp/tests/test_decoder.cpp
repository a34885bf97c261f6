// The MEC table and the decoder's dispatch, element lengths, address filter and answer
// builders, called directly with a connection that captures what it writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rds/RDSProgramme.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"

using namespace uecptest;

namespace {

// The queued answers of a connection, each as hex, taking them off the queue.
std::vector<std::string> Queued(CFakeConn& conn) {
  // Pops with the non-blocking flag until the queue reports nothing left. A second call right
  // after therefore returns an empty list, so each check sees only what the step under test
  // queued.
  std::vector<std::string> out;
  CBufferBase<unsigned char> message;
  while (conn.GetAnswerQueue().PopBuffer(message, false)) {
    out.push_back(ToHex(Bytes(message.begin(), message.end())));
  }
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(UecpMECTable, RowsAsSpecifiedAndFoundByCode) {
  // MEC, DSN, PSN, min, max of every row in order (IEC 62106 message element codes).
  struct Row {
    uint8_t mec;
    const char* name;
    uint8_t dsn, psn;
    uint32_t min, max;
  } rows[] = {
      {0x01, "PI", 1, 1, 2, 2},
      {0x02, "PS", 1, 1, 8, 8},
      {0x06, "PIN", 1, 1, 2, 2},
      {0x04, "DI", 1, 1, 1, 1},
      {0x03, "TA_TP", 1, 1, 1, 1},
      {0x05, "MS", 1, 1, 1, 1},
      {0x07, "PTY", 1, 1, 1, 1},
      {0x3E, "PTYN", 1, 1, 8, 8},
      {0x0A, "RT", 1, 1, 0, 65},
      {0x13, "AF", 1, 1, 3, 251},
      {0x14, "EON_AF", 1, 1, 4, 251},
      {0x1A, "SlowLabelingCodes", 1, 0, 2, 2},
      {0x2E, "LinkageInformation", 1, 1, 2, 2},
      {0x40, "ODA_ConfigAndShortMessageCommand", 0, 0, 7, 7},
      {0x41, "ODA_IdentificationGroupUsage", 1, 0, 0, 252},
      {0x42, "ODA_FreeFormatGroup_MessageBits", 0, 0, 7, 7},
      {0x43, "ODA_RelativePriorityGroupSequence", 0, 0, 0, 253},
      {0x44, "ODA_BurstModeControl", 0, 0, 2, 2},
      {0x45, "ODA_SpinningWheelTimingControl", 0, 0, 4, 4},
      {0x46, "ODA_DataCommand", 0, 0, 5, 8},
      {0x47, "ODA_DataCommandAccessRight", 0, 0, 4, 4},
      {0x26, "TDC", 0, 0, 2, 253},
      {0x2B, "EWS", 0, 0, 5, 5},
      {0x25, "IH", 0, 0, 6, 6},
      {0x30, "TMC", 0, 0, 1, 251},
      {0x24, "FreeFormat", 0, 0, 6, 6},
      {0x0C, "PagingCallWithoutMessage", 0, 0, 3, 3},
      {0x08, "PagingCallWithNumericMessage10digits", 0, 0, 8, 8},
      {0x20, "PagingCallWithNumericMessage18digits", 0, 0, 12, 12},
      {0x1B, "PagingCallWithAlphanumericMessage80characters", 0, 0, 4, 83},
      {0x11, "InternationalPagingCallWithNumericMessage15digits", 0, 0, 12, 12},
      {0x10, "InternationalPagingWithFunctionsMessage", 0, 0, 8, 8},
      {0x12, "TransmitterNetworkGroupDesignation", 1, 0, 1, 1},
      {0x31, "EPPTransmitterInformation", 1, 0, 5, 5},
      {0x32, "EPPCallWithoutAdditionalMessage", 0, 0, 4, 4},
      {0x33, "EPPNationalAndInternationalCallWithAlphanumericMessage", 0, 0, 5, 253},
      {0x34, "EPPNationalAndInternationalCallWithVariableLengthNumericMessage", 0, 0, 5, 253},
      {0x35, "EPPNationalAndInternationalCallWithVariableLengthFunctionsMessage", 0, 0, 5, 255},
      {0x0D, "RealTimeClock", 0, 0, 8, 8},
      {0x09, "RealTimeClockCorrection", 0, 0, 2, 2},
      {0x19, "CTOnOff", 0, 0, 1, 1},
      {0x1E, "RDSOnOff", 0, 0, 1, 1},
      {0x22, "RDSPhase", 0, 0, 2, 2},
      {0x0E, "RDSLevel", 0, 0, 2, 2},
      {0x23, "SiteAddress", 0, 0, 3, 3},
      {0x27, "EncoderAddress", 0, 0, 2, 2},
      {0x28, "MakePSNList", 1, 0, 1, 252},
      {0x0B, "PSNEnableDisable", 1, 0, 2, 252},
      {0x3F, "EONelementsEnableDisable", 1, 1, 1, 1},
      {0x2C, "CommunicationMode", 0, 0, 1, 1},
      {0x2A, "TAControl", 0, 0, 2, 2},
      {0x15, "EONTAControl", 0, 0, 2, 2},
      {0x1D, "ReferenceInputSelect", 0, 0, 1, 1},
      {0x1C, "DataSetSelect", 0, 0, 1, 1},
      {0x16, "GroupSequence", 1, 0, 0, 252},
      {0x38, "ExtendedGroupSequence", 1, 0, 2, 252},
      {0x29, "GroupVariantCodeSequence", 1, 0, 2, 252},
      {0x3A, "EncoderAccessRight", 0, 0, 3, 3},
      {0x3B, "CommunicationsPortConfigurationMode", 0, 0, 2, 2},
      {0x3C, "CommunicationsPortConfigurationSpeed", 0, 0, 2, 2},
      {0x3D, "CommunicationsPortConfigurationTimeout", 0, 0, 2, 2},
      {0x18, "MessageAcknowledgment", 0, 0, 2, 2},
      {0x17, "RequestMessage", 0, 0, 1, 253},
  };
  // The expected rows are compared by index, so order counts as well as content. The size check
  // ties the list to kUECP_MECCount, which is 63 rows: a row added to the table needs a row here
  // in the same place.
  ASSERT_EQ(std::size(rows), kUECP_MECCount);
  std::set<uint8_t> mecs;
  for (uint32_t i = 0; i < kUECP_MECCount; ++i) {
    const UECP_MECInfo& row = UECP_MECTable[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(row.m_mec, rows[i].mec);
    EXPECT_STREQ(row.m_name, rows[i].name);
    EXPECT_EQ(row.m_hasDSN, rows[i].dsn);
    EXPECT_EQ(row.m_hasPSN, rows[i].psn);
    EXPECT_EQ(row.m_minLength, rows[i].min);
    EXPECT_EQ(row.m_maxLength, rows[i].max);
    EXPECT_NE(row.m_set, nullptr);
    EXPECT_NE(row.m_request, nullptr);
    // Only rows 48 (MEC 3F, EONelementsEnableDisable) and 61 (MEC 18, MessageAcknowledgment) carry
    // a length function. Every other row's element length follows from its DSN and PSN flags and
    // its min and max, as the ElementLengths cases show.
    EXPECT_EQ(row.m_length != nullptr, i == 48 || i == 61);
    // FindMEC must return the address of the table row itself, not a copy, so callers can compare
    // row pointers.
    EXPECT_EQ(CUECP_Decoder::FindMEC(row.m_mec), &row);
    mecs.insert(row.m_mec);
  }
  // The set holding as many codes as there are rows proves that no MEC appears twice.
  EXPECT_EQ(mecs.size(), kUECP_MECCount);
  // One terminator row follows the last real row, with MEC 0 and a null name. Because of it,
  // FindMEC(0) has nothing to find.
  EXPECT_EQ(UECP_MECTable[kUECP_MECCount].m_mec, 0);
  EXPECT_EQ(UECP_MECTable[kUECP_MECCount].m_name, nullptr);
  EXPECT_EQ(UECP_MECTable[48].m_length, &CUECP_Decoder::LengthOfEONelementsEnableDisable);
  EXPECT_EQ(UECP_MECTable[61].m_length, &CUECP_Decoder::LengthOfMessageAcknowledgment);
  EXPECT_EQ(UECP_MECTable[0].m_set, &CUECP_Decoder::OnPI);
  EXPECT_EQ(UECP_MECTable[62].m_request, &CUECP_Decoder::AnswerRequestMessage);
  // Codes absent from every row, including 0x00 and 0xFF, give null rather than a neighbouring
  // row.
  for (int mec : {0x00, 0x21, 0x50, 0xFF}) EXPECT_EQ(CUECP_Decoder::FindMEC(mec), nullptr);
}

// The start-up preparation of the table has run before the test body, may run again from
// several threads at once, and leaves every row found at its place.
TEST(UecpMECTable, InitUECP_MECTableIsReadyAndMayRunAgain) {
  EXPECT_TRUE(InitUECP_MECTable());
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  // Four threads call the preparation at the same moment. Each call must report true, so running
  // it concurrently neither fails nor reports a half-built table.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&ready] { ready += InitUECP_MECTable() ? 1 : 0; });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ready.load(), 4);
  // After the concurrent runs, every row is still found at its own index, so a repeated
  // preparation has not reordered or duplicated anything.
  for (uint32_t i = 0; i < kUECP_MECCount; ++i)
    EXPECT_EQ(UECP_FindMEC(UECP_MECTable[i].m_mec), &UECP_MECTable[i]) << i;
  EXPECT_EQ(UECP_FindMEC(0x00), nullptr);
}

TEST(UecpMECTable, AckTexts) {
  const char* texts[] = {
      "Message received OK",
      "CRC error has occurred: Message is wrong",
      "Message was not received (derived from the sequence counter)",
      "Message unknown",
      "DSN error",
      "PSN error",
      "Parameter out of range",
      "Message element length error",
      "Message field length error",
      "Message not acceptable",
      "End message (0xFF) missing",
      "Buffer overflow",
      "Bad stuffing, after 0xFD a number outside the range 00 to 02 has been received",
      "Unexpected end of message (0xFF) received",
      "Message received OK, but not interpreted",
  };
  // Codes 0 to 14 index the texts in order. Both 15 and -1 lie just outside that range and fall
  // back to "Undefined".
  for (int code = 0; code < 15; ++code) EXPECT_STREQ(CUECP_Decoder::GetAckText(code), texts[code]);
  EXPECT_STREQ(CUECP_Decoder::GetAckText(15), "Undefined");
  EXPECT_STREQ(CUECP_Decoder::GetAckText(-1), "Undefined");
}

TEST(UecpDecoder, ElementLengths) {
  struct Case {
    const char* element;
    int32_t length;
    const char* queued;  // the acknowledgment a refused length queues, or null
  } cases[] = {
      {"01 05 00 12 34", 5, nullptr},
      {"0A 00 00 03 C1 41 42", 7, nullptr},
      {"26 02 01 02", 4, nullptr},
      {"18 00", 2, nullptr},
      {"18 05 07", 3, nullptr},
      {"18", -1, "18 07 00"},
      {"3F 00 00 81 01", 5, nullptr},
      {"3F 00 00 01", 4, nullptr},
      {"3F 00 00", -1, "18 07 00"},
      {"02 11 00", -1, "18 04 00"},
      {"02 FD 00", -1, "18 04 00"},
      {"02 10 00", 11, nullptr},
      {"02 FE 00", 11, nullptr},
      {"02", 11, nullptr},        // DSN not there yet: the length alone decides
      {"0A 00", -1, "18 07 00"},  // no MEL
      {"0A 11 00 05", -1, "18 04 00"},
      {"50 01 02", 3, nullptr},  // unknown: the rest of the field, answered by the dispatch
      {"17 02 01 00", 4, nullptr},
  };
  // Lengths traced from the table. PI (01) has DSN, PSN and 2 data bytes: 1+1+1+2 = 5. RT (0A) has
  // DSN, PSN, a MEL of 3 and 3 data bytes: 7. TDC (26) has only MEL 2: 1+1+2 = 4. EON 3F with
  // first data byte 81 takes one byte more than with 01. PS given as the bare MEC 02 is 1+1+1+8 =
  // 11, from the table alone. DSN 17 (11) and 253 (FD) are refused with code 4; 16 (10) and 254
  // (FE) pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    CFakeBoard board;
    const Bytes e = Hex(c.element);
    // The result is either the element's full byte count or -1. A -1 has already queued a refusal
    // acknowledgment (code 7 for a short element, 4 for a bad DSN), and the caller only stops.
    EXPECT_EQ(board.m_decoder.GetElementLength(&board.m_conn, e.data(), int32_t(e.size())),
              c.length);
    // Accepted lengths queue nothing. The unknown MEC 50 also queues nothing here, because its
    // refusal is left to the dispatch.
    EXPECT_EQ(Queued(board.m_conn), c.queued ? Strings{c.queued} : Strings{});
  }
}

// An address holds the site in its top 10 bits and the encoder in its low 6. The cases follow one
// rule: the site is 0 or listed, and the encoder is 0 or listed. Address 0 always passes.
TEST(UecpDecoder, AddressFilter) {
  CRDSEncoderConfig config(nullptr, nullptr);
  CUECP_Decoder decoder(&config, nullptr);
  EXPECT_TRUE(decoder.IsAddressedToUs(0x0000));
  // 0x0041 is site 1, encoder 1. Neither list holds anything, so it is refused.
  EXPECT_FALSE(decoder.IsAddressedToUs(0x0041));  // the site list is empty
  EXPECT_FALSE(decoder.IsAddressedToUs(0x0005));
  config.m_siteAddresses = {1, 1023};
  config.m_encoderAddresses = {5};
  // 0x0040 is site 1 with encoder 0, so it reaches every encoder of that site once site 1 is
  // listed.
  EXPECT_TRUE(decoder.IsAddressedToUs(0x0040));  // every encoder of site 1
  EXPECT_TRUE(decoder.IsAddressedToUs(0x0045));
  EXPECT_FALSE(decoder.IsAddressedToUs(0x0041));
  // 0x0005 is site 0 with encoder 5. Site 0 passes for any list, and encoder 5 is listed.
  EXPECT_TRUE(decoder.IsAddressedToUs(0x0005));   // encoder 5 of every site
  EXPECT_FALSE(decoder.IsAddressedToUs(0x0085));  // site 2
  // 0xFFC5 shifted right by 6 gives site 1023, and its low bits give encoder 5. Both are listed.
  EXPECT_TRUE(decoder.IsAddressedToUs(0xFFC5));   // site 1023
}

// The dispatcher's checks all come before the handler.
TEST(UecpDecoder, DecodeElementChecks) {
  struct Case {
    const char* element;
    bool accepted;
    const char* queued;
  } cases[] = {
      {"26 02 05 06", true, nullptr},
      {"26 01 05", false, "18 07 00"},        // MEL below the minimum
      {"26 03 05 06", false, "18 07 00"},     // MEL beyond the element
      {"26 02 05 06 07", false, "18 07 00"},  // bytes beyond the MEL
      {"02 00 00 41", false, "18 07 00"},     // fixed length not there
      {"26", false, "18 07 00"},
      {"", false, "18 07 00"},
      {"50 00", false, "18 0E 00"},
      {"02 11 00 41 41 41 41 41 41 41 41", false, "18 04 00"},
      {"3F 14 00 01", false, "18 04 00"},
      {"3F 00 00", false, "18 07 00"},
      {"18 05", false, "18 07 00"},  // code without its sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    CFakeBoard board;
    const Bytes e = Hex(c.element);
    // Every refusal must come before the handler runs. Each refusal queues exactly one
    // acknowledgment, carrying SQC 00.
    EXPECT_EQ(
        board.m_decoder.DecodeElement(&board.m_conn, CUECP_Element(e.data(), uint32_t(e.size()))),
        c.accepted);
    // m_seen records one entry per element that reached its handler. An empty m_seen on every
    // refused case proves the checks ran first.
    EXPECT_EQ(board.m_decoder.m_seen.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(Queued(board.m_conn), c.queued ? Strings{c.queued} : Strings{});
  }
}

TEST(UecpDecoder, AnswerBuilders) {
  CFakeBoard board;
  // Only two programmes exist afterwards, DSN 1 PSN 7 and DSN 3 PSN 9, so the data-set and
  // programme answers below take their numbers from them.
  board.ClearProgrammes();
  board.AddProgramme(1, 7);
  board.AddProgramme(3, 9);
  CUECP_Decoder& d = board.m_decoder;
  CFakeConn* conn = &board.m_conn;
  // With length -1 the string's bytes are sent after the MEC. A null with length 0 sends the bare
  // MEC, as queued[1] shows.
  EXPECT_TRUE(d.SendAnswer(conn, 0x0A, "AB", -1));
  EXPECT_TRUE(d.SendAnswer(conn, 0x19, nullptr, 0));
  const unsigned char raw[] = {0x3A, 0x01, 0x02, 0x03};
  EXPECT_TRUE(d.SendAnswerBuffer(conn, raw, 4));
  // 300 bytes exceed what the earlier answers used, so the answer buffer has to grow. queued[3]
  // must still come back byte for byte.
  Bytes big(300, 0x41);  // grows the answer buffer
  EXPECT_TRUE(d.SendAnswerBuffer(conn, big.data(), uint32_t(big.size())));
  const unsigned char one = 0x05;
  // The DSN written is the one the iterator was asked for: 0 gives "12 00 05", and 3 gives "12 03
  // 05".
  EXPECT_TRUE(d.SendAnswerDSN(conn, 0x12, board.m_config.GetDataSets(0), &one, 1));
  EXPECT_TRUE(d.SendAnswerDSN(conn, 0x12, board.m_config.GetDataSets(3), &one, 1));
  // DSN and PSN go in front of the data in the order they were asked for: (0,0) gives 07 00 00 05,
  // and (3,9) gives 07 03 09 05.
  EXPECT_TRUE(d.SendAnswerDSNPSN(conn, 0x07, board.m_config.GetProgrammes(0, 0), &one, 1));
  EXPECT_TRUE(d.SendAnswerDSNPSN(conn, 0x07, board.m_config.GetProgrammes(3, 9), &one, 1));
  const Strings queued = Queued(*conn);
  ASSERT_EQ(queued.size(), 8u);
  EXPECT_EQ(queued[0], "0A 41 42");
  EXPECT_EQ(queued[1], "19");
  EXPECT_EQ(queued[2], "3A 01 02 03");
  EXPECT_EQ(Hex(queued[3]), big);
  EXPECT_EQ(queued[4], "12 00 05");
  EXPECT_EQ(queued[5], "12 03 05");
  EXPECT_EQ(queued[6], "07 00 00 05");
  EXPECT_EQ(queued[7], "07 03 09 05");
}

TEST(UecpDecoder, AcknowledgmentNowOrQueued) {
  CFakeBoard board;
  // With the last argument false, the acknowledgment is only queued and nothing is written. Code 0
  // leaves out the SQC byte, giving "18 00", while code 5 keeps it: "18 05 03".
  board.m_decoder.SendAcknowledgment(&board.m_conn, 5, 3, false);
  board.m_decoder.SendAcknowledgment(&board.m_conn, 0, 3, false);
  EXPECT_EQ(Queued(board.m_conn), (Strings{"18 05 03", "18 00"}));
  EXPECT_TRUE(board.m_conn.m_writes.empty());
  // With true, the acknowledgment goes out at once as a whole frame, with address 0 and SQC 0.
  // Code 12 becomes the byte 0C.
  board.m_decoder.SendAcknowledgment(&board.m_conn, 12, 0, true);
  EXPECT_EQ(board.m_conn.TakeWritten(), BuildFrame(0, 0, Hex("18 0C 00")));
}

TEST(UecpDecoder, ModelAccessAndNotFound) {
  CFakeBoard board;
  board.ClearProgrammes();
  board.AddProgramme(2, 4);
  CUECP_Decoder& d = board.m_decoder;
  const Bytes shortElement = Hex("01");
  // A one-byte element has no DSN or PSN byte, so both lookups start already at their end.
  EXPECT_TRUE(d.GetDataSets(CUECP_Element(shortElement.data(), 1)).AtEnd());
  EXPECT_TRUE(d.GetProgrammes(CUECP_Element(shortElement.data(), 1)).AtEnd());
  // This is a PI element with DSN 2, PSN 4 and data 12 34, matching the only programme added.
  const Bytes e = Hex("01 02 04 12 34");
  const CUECP_Element element(e.data(), uint32_t(e.size()));
  EXPECT_EQ(d.GetDataSets(element).GetDSN(), 2);
  EXPECT_EQ(d.GetProgrammes(element).GetProgramme()->m_psn, 4);
  EXPECT_EQ(CUECP_Decoder::ElementDSN(element), 2);
  EXPECT_EQ(CUECP_Decoder::ElementPSN(element), 4);
  EXPECT_EQ(CUECP_Decoder::ElementFirstData(element), 0x12);

  struct Case {
    uint32_t dsn, psn;
    const char* queued;
  } cases[] = {{2, 5, "18 05 00"}, {0, 1, "18 05 00"}, {17, 1, "18 04 00"}, {200, 0, "18 04 00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    // ReplyNotFound always returns false here. It queues exactly one acknowledgment, with SQC 00.
    EXPECT_FALSE(d.ReplyNotFound(&board.m_conn, board.m_config.GetProgrammes(c.dsn, c.psn)));
    EXPECT_EQ(Queued(board.m_conn), Strings{c.queued});
  }
}

TEST(UecpDecoder, ElementView) {
  const Bytes e = Hex("0A 01 02 03");
  const CUECP_Element element(e.data(), 4);
  // U16 reads big-endian: bytes 01 02 at offset 1 give 0x0102.
  EXPECT_EQ(element.U16(1), 0x0102);
  // Offset 3 has only one byte left, so U16 gives 0 instead of reading past the end.
  EXPECT_EQ(element.U16(3), 0);  // not wholly inside
  // At falls back to the default it is given (0x55) for an index past the end.
  EXPECT_EQ(element.At(9, 0x55), 0x55);
  EXPECT_EQ(element.From(2).GetCount(), 2u);
  EXPECT_TRUE(element.From(4).IsEmpty());
  // From past the end gives an empty view rather than a negative count.
  EXPECT_TRUE(element.From(9).IsEmpty());
  // A null data pointer counts as empty whatever the count, here 5.
  EXPECT_TRUE(CUECP_Element(nullptr, 5).IsEmpty());
}

// The placeholders of families not yet written: received but not acted on; requests refused.
TEST(UecpDecoder, PlaceholderHandlers) {
  CFakeBoard board;
  CLogCapture log;
  const Bytes e = Hex("0C 01 02 03");
  // The paging call reaches its placeholder, which reports failure. The acknowledgment it queues
  // is code 0E, with SQC 00.
  EXPECT_FALSE(board.m_decoder.DecodeElement(&board.m_conn, CUECP_Element(e.data(), 4)));
  EXPECT_EQ(Queued(board.m_conn), Strings{"18 0E 00"});
  // The log line joins the code, its text from GetAckText, and the row's name.
  EXPECT_TRUE(
      log.Contains("0E Message received OK, but not interpreted: PagingCallWithoutMessage"));
}
