// The paging, EPP and other elements the encoder takes off the wire without acting on them, and
// the transmitter network group designation, through the frame layer in communication mode 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rds/RDSProgramme.h"
#include "uecp/tests/uecp_fake_util.h"
#include "zklib/Logger.h"

using namespace uecptest;

namespace {

using Strings = std::vector<std::string>;

class CRecordingConfig : public CRDSEncoderConfig {
 public:
  CRecordingConfig() : CRDSEncoderConfig(nullptr, nullptr) {}
  void OnDataSetChanged(uint32_t dataSet) override {
    m_dataSetChanges.push_back(dataSet);
    CRDSEncoderConfig::OnDataSetChanged(dataSet);
  }
  std::vector<uint32_t> m_dataSetChanges;
};

// The decoder with its real handlers, no generator.
struct CBoard {
  CRecordingConfig m_config;
  CUECP_Decoder m_decoder{&m_config, nullptr};
  CFakePort m_port{&m_decoder};
  CFakeConn m_conn{&m_port};

  CBoard() { m_config.m_decoder = &m_decoder; }
  // One frame without a sequence counter; the message fields written back.
  Strings Exchange(const std::string& hex) {
    m_conn.Feed(BuildFrame(0, 0, Hex(hex)));
    return FieldsHex(m_conn.TakeWritten());
  }
};

}  // namespace

// Every such element is answered 14 and refused, and a request for it 9 "<name> is not allowed".
TEST(UecpNoActionElements, AnsweredNotInterpretedAndRequestsRefused) {
  struct Case {
    const char* element;
    const char* name;
  } cases[] = {
      {"0C 01 02 03", "PagingCallWithoutMessage"},
      {"08 01 02 03 04 05 06 07 08", "PagingCallWithNumericMessage10digits"},
      {"20 01 02 03 04 05 06 07 08 09 0A 0B 0C", "PagingCallWithNumericMessage18digits"},
      {"1B 04 01 02 03 04", "PagingCallWithAlphanumericMessage80characters"},
      {"11 01 02 03 04 05 06 07 08 09 0A 0B 0C",
       "InternationalPagingCallWithNumericMessage15digits"},
      {"10 01 02 03 04 05 06 07 08", "InternationalPagingWithFunctionsMessage"},
      {"31 00 01 02 03 04 05", "EPPTransmitterInformation"},
      {"32 01 02 03 04", "EPPCallWithoutAdditionalMessage"},
      {"33 05 01 02 03 04 05", "EPPNationalAndInternationalCallWithAlphanumericMessage"},
      {"34 05 01 02 03 04 05", "EPPNationalAndInternationalCallWithVariableLengthNumericMessage"},
      {"35 05 01 02 03 04 05", "EPPNationalAndInternationalCallWithVariableLengthFunctionsMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CBoard board;
    CLogCapture log;
    EXPECT_EQ(board.Exchange(c.element), Strings{"18 0E 00"});
    EXPECT_TRUE(log.Contains(std::string("Message received OK, but not interpreted: ") + c.name))
        << log.Text();
    const std::string mec = std::string(c.element).substr(0, 2);
    EXPECT_EQ(board.Exchange("17 01 " + mec), Strings{"18 09 00"});
    EXPECT_TRUE(log.Contains(std::string(c.name) + " is not allowed")) << log.Text();
    EXPECT_FALSE(board.m_config.TakeModified());
  }
}

// A paging element between two others stops neither: the first is acknowledged, the paging
// element answered 14, and the PS after it applied.
TEST(UecpNoActionElements, PagingInTheMiddleOfAFrame) {
  CBoard board;
  EXPECT_EQ(board.Exchange("01 00 00 12 34  0C 01 02 03  02 00 00 52 41 44 49 4F 20 31 20"),
            Strings{"18 00 18 0E 00"});
  const CRDSProgramme& tuned = *board.m_config.m_dataSets[0].m_programmes[0];
  EXPECT_EQ(tuned.m_pi, 0x1234);
  EXPECT_STREQ(tuned.m_ps, "RADIO 1 ");
}

TEST(UecpNoActionElements, TransmitterNetworkGroupDesignationIsStored) {
  CBoard board;
  // DSN 255: all 16 data sets, one notification each.
  EXPECT_EQ(board.Exchange("12 FF 07"), Strings{"18 00"});
  for (const CRDSDataSet& dataSet : board.m_config.m_dataSets) EXPECT_EQ(dataSet.m_tngd, 7);
  EXPECT_EQ(board.m_config.m_dataSetChanges.size(), 16u);
  // The same value again changes nothing; a single data set changes alone. Only three bits
  // reach the 1A groups, so only three are kept.
  board.m_config.m_dataSetChanges.clear();
  EXPECT_EQ(board.Exchange("12 FF 07"), Strings{"18 00"});
  EXPECT_TRUE(board.m_config.m_dataSetChanges.empty());
  EXPECT_EQ(board.Exchange("12 03 FA"), Strings{"18 00"});
  EXPECT_EQ(board.m_config.m_dataSets[2].m_tngd, 2);
  EXPECT_EQ(board.m_config.m_dataSetChanges, std::vector<uint32_t>{2});
  // DSN 0 is the current data set.
  board.m_config.m_currentDataSet = 5;
  EXPECT_EQ(board.Exchange("12 00 01"), Strings{"18 00"});
  EXPECT_EQ(board.m_config.m_dataSets[4].m_tngd, 1);
  // It is never answered.
  EXPECT_EQ(board.Exchange("17 02 12 00"), Strings{"18 09 00"});
}

// The handler pairs no table row names: reached only by a direct call.
TEST(UecpNoActionElements, PairsWithoutTableRow) {
  CBoard board;
  const unsigned char bytes[] = {0x00};
  const CUECP_Element element(bytes, 1);
  CLogCapture log;
  EXPECT_FALSE(
      board.m_decoder.OnManufacturerTransmissionOperatorSpecificCommand(&board.m_conn, element));
  EXPECT_FALSE(board.m_decoder.AnswerManufacturerTransmissionOperatorSpecificCommand(
      &board.m_conn, element, nullptr));
  EXPECT_FALSE(board.m_decoder.OnDAB_DynamicLabelMessage(&board.m_conn, element));
  EXPECT_FALSE(board.m_decoder.AnswerDAB_DynamicLabelMessage(&board.m_conn, element, nullptr));
  EXPECT_FALSE(board.m_decoder.OnDAB_DynamicLabelCommand(&board.m_conn, element));
  EXPECT_FALSE(board.m_decoder.AnswerDAB_DynamicLabelCommand(&board.m_conn, element, nullptr));
  EXPECT_FALSE(board.m_decoder.OnDVBS_RassRadioScreenShow(&board.m_conn, element));
  EXPECT_FALSE(board.m_decoder.AnswerDVBS_RassRadioScreenShow(&board.m_conn, element, nullptr));
  for (const char* text : {"0E Message received OK, but not interpreted: "
                           "ManufacturerTransmissionOperatorSpecificCommand",
                           "09 Message not acceptable: "
                           "ManufacturerTransmissionOperatorSpecificCommand is not allowed",
                           ": DAB_DynamicLabelMessage request", ": DAB_DynamicLabelCommand request",
                           ": DVBS_RassRadioScreenShow request"}) {
    EXPECT_TRUE(log.Contains(text)) << text;
  }
  std::vector<int> codes;
  CBufferBase<unsigned char> message;
  while (board.m_conn.GetAnswerQueue().PopBuffer(message, false)) codes.push_back(message[1]);
  EXPECT_EQ(codes, (std::vector<int>{14, 9, 14, 14, 14, 14, 14, 14}));
}
