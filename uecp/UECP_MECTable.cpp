/*
 * Defines the texts of the Message Acknowledgment response codes, the table of supported message
 * elements and a MEC-to-row index for fast lookup. Each table row gives an element's code, name,
 * DSN/PSN flags, data length range and member pointers into CUECP_Decoder for setting, answering
 * and, in two rows, measuring the element. The index is a 256-slot array built once from the table
 * in a function-local static. A namespace-scope initializer builds it during this file's dynamic
 * initialization, and UECP_FindMEC reads it afterwards without any lock.
 */
#include "uecp/UECP_MECTable.h"

#include <array>

#include "uecp/UECP_Decoder.h"

// A plain switch over the response codes; any other int, negative ones included, falls to
// "Undefined". The returned pointers are string literals, so callers may keep them for the
// program's lifetime.
const char* UECP_AckText(int code) {
  switch (code) {
    case kAckOk:
      return "Message received OK";
    case kAckCRCError:
      return "CRC error has occurred: Message is wrong";
    case kAckNotReceived:
      return "Message was not received (derived from the sequence counter)";
    case kAckUnknownMessage:
      return "Message unknown";
    case kAckDSNError:
      return "DSN error";
    case kAckPSNError:
      return "PSN error";
    case kAckOutOfRange:
      return "Parameter out of range";
    case kAckElementLength:
      return "Message element length error";
    case kAckFieldLength:
      return "Message field length error";
    case kAckNotAcceptable:
      return "Message not acceptable";
    case kAckEndMissing:
      return "End message (0xFF) missing";
    case kAckBufferOverflow:
      return "Buffer overflow";
    case kAckBadStuffing:
      return "Bad stuffing, after 0xFD a number outside the range 00 to 02 has been received";
    case kAckUnexpectedEnd:
      return "Unexpected end of message (0xFF) received";
    case kAckNotInterpreted:
      return "Message received OK, but not interpreted";
    // Codes 15 and up, and values below 0, are not response codes known to this encoder.
    default:
      return "Undefined";
  }
}

// Row order matters: row i is served by the i-th handler pair of CUECP_Decoder. Lengths are
// those of the data alone; min != max means a MEL byte announces the length.
const UECP_MECInfo UECP_MECTable[kUECP_MECCount + 1] = {
    {0x01, "PI", 1, 1, 2, 2, &CUECP_Decoder::OnPI, &CUECP_Decoder::AnswerPI, nullptr},
    {0x02, "PS", 1, 1, 8, 8, &CUECP_Decoder::OnPS, &CUECP_Decoder::AnswerPS, nullptr},
    {0x06, "PIN", 1, 1, 2, 2, &CUECP_Decoder::OnPIN, &CUECP_Decoder::AnswerPIN, nullptr},
    {0x04, "DI", 1, 1, 1, 1, &CUECP_Decoder::OnDI, &CUECP_Decoder::AnswerDI, nullptr},
    {0x03, "TA_TP", 1, 1, 1, 1, &CUECP_Decoder::OnTA_TP, &CUECP_Decoder::AnswerTA_TP, nullptr},
    {0x05, "MS", 1, 1, 1, 1, &CUECP_Decoder::OnMS, &CUECP_Decoder::AnswerMS, nullptr},
    {0x07, "PTY", 1, 1, 1, 1, &CUECP_Decoder::OnPTY, &CUECP_Decoder::AnswerPTY, nullptr},
    {0x3E, "PTYN", 1, 1, 8, 8, &CUECP_Decoder::OnPTYN, &CUECP_Decoder::AnswerPTYN, nullptr},
    {0x0A, "RT", 1, 1, 0, 65, &CUECP_Decoder::OnRT, &CUECP_Decoder::AnswerRT, nullptr},
    {0x13, "AF", 1, 1, 3, 251, &CUECP_Decoder::OnAF, &CUECP_Decoder::AnswerAF, nullptr},
    {0x14, "EON_AF", 1, 1, 4, 251, &CUECP_Decoder::OnEON_AF, &CUECP_Decoder::AnswerEON_AF, nullptr},
    {0x1A, "SlowLabelingCodes", 1, 0, 2, 2, &CUECP_Decoder::OnSlowLabelingCodes,
     &CUECP_Decoder::AnswerSlowLabelingCodes, nullptr},
    {0x2E, "LinkageInformation", 1, 1, 2, 2, &CUECP_Decoder::OnLinkageInformation,
     &CUECP_Decoder::AnswerLinkageInformation, nullptr},
    {0x40, "ODA_ConfigAndShortMessageCommand", 0, 0, 7, 7,
     &CUECP_Decoder::OnODA_ConfigAndShortMessageCommand,
     &CUECP_Decoder::AnswerODA_ConfigAndShortMessageCommand, nullptr},
    {0x41, "ODA_IdentificationGroupUsage", 1, 0, 0, 252,
     &CUECP_Decoder::OnODA_IdentificationGroupUsage,
     &CUECP_Decoder::AnswerODA_IdentificationGroupUsage, nullptr},
    {0x42, "ODA_FreeFormatGroup_MessageBits", 0, 0, 7, 7,
     &CUECP_Decoder::OnODA_FreeFormatGroup_MessageBits,
     &CUECP_Decoder::AnswerODA_FreeFormatGroup_MessageBits, nullptr},
    {0x43, "ODA_RelativePriorityGroupSequence", 0, 0, 0, 253,
     &CUECP_Decoder::OnODA_RelativePriorityGroupSequence,
     &CUECP_Decoder::AnswerODA_RelativePriorityGroupSequence, nullptr},
    {0x44, "ODA_BurstModeControl", 0, 0, 2, 2, &CUECP_Decoder::OnODA_BurstModeControl,
     &CUECP_Decoder::AnswerODA_BurstModeControl, nullptr},
    {0x45, "ODA_SpinningWheelTimingControl", 0, 0, 4, 4,
     &CUECP_Decoder::OnODA_SpinningWheelTimingControl,
     &CUECP_Decoder::AnswerODA_SpinningWheelTimingControl, nullptr},
    {0x46, "ODA_DataCommand", 0, 0, 5, 8, &CUECP_Decoder::OnODA_DataCommand,
     &CUECP_Decoder::AnswerODA_DataCommand, nullptr},
    {0x47, "ODA_DataCommandAccessRight", 0, 0, 4, 4, &CUECP_Decoder::OnODA_DataCommandAccessRight,
     &CUECP_Decoder::AnswerODA_DataCommandAccessRight, nullptr},
    {0x26, "TDC", 0, 0, 2, 253, &CUECP_Decoder::OnTDC, &CUECP_Decoder::AnswerTDC, nullptr},
    {0x2B, "EWS", 0, 0, 5, 5, &CUECP_Decoder::OnEWS, &CUECP_Decoder::AnswerEWS, nullptr},
    {0x25, "IH", 0, 0, 6, 6, &CUECP_Decoder::OnIH, &CUECP_Decoder::AnswerIH, nullptr},
    {0x30, "TMC", 0, 0, 1, 251, &CUECP_Decoder::OnTMC, &CUECP_Decoder::AnswerTMC, nullptr},
    {0x24, "FreeFormat", 0, 0, 6, 6, &CUECP_Decoder::OnFreeFormat, &CUECP_Decoder::AnswerFreeFormat,
     nullptr},
    {0x0C, "PagingCallWithoutMessage", 0, 0, 3, 3, &CUECP_Decoder::OnPagingCallWithoutMessage,
     &CUECP_Decoder::AnswerPagingCallWithoutMessage, nullptr},
    {0x08, "PagingCallWithNumericMessage10digits", 0, 0, 8, 8,
     &CUECP_Decoder::OnPagingCallWithNumericMessage10digits,
     &CUECP_Decoder::AnswerPagingCallWithNumericMessage10digits, nullptr},
    {0x20, "PagingCallWithNumericMessage18digits", 0, 0, 12, 12,
     &CUECP_Decoder::OnPagingCallWithNumericMessage18digits,
     &CUECP_Decoder::AnswerPagingCallWithNumericMessage18digits, nullptr},
    {0x1B, "PagingCallWithAlphanumericMessage80characters", 0, 0, 4, 83,
     &CUECP_Decoder::OnPagingCallWithAlphanumericMessage80characters,
     &CUECP_Decoder::AnswerPagingCallWithAlphanumericMessage80characters, nullptr},
    {0x11, "InternationalPagingCallWithNumericMessage15digits", 0, 0, 12, 12,
     &CUECP_Decoder::OnInternationalPagingCallWithNumericMessage15digits,
     &CUECP_Decoder::AnswerInternationalPagingCallWithNumericMessage15digits, nullptr},
    {0x10, "InternationalPagingWithFunctionsMessage", 0, 0, 8, 8,
     &CUECP_Decoder::OnInternationalPagingWithFunctionsMessage,
     &CUECP_Decoder::AnswerInternationalPagingWithFunctionsMessage, nullptr},
    {0x12, "TransmitterNetworkGroupDesignation", 1, 0, 1, 1,
     &CUECP_Decoder::OnTransmitterNetworkGroupDesignation,
     &CUECP_Decoder::AnswerTransmitterNetworkGroupDesignation, nullptr},
    {0x31, "EPPTransmitterInformation", 1, 0, 5, 5, &CUECP_Decoder::OnEPPTransmitterInformation,
     &CUECP_Decoder::AnswerEPPTransmitterInformation, nullptr},
    {0x32, "EPPCallWithoutAdditionalMessage", 0, 0, 4, 4,
     &CUECP_Decoder::OnEPPCallWithoutAdditionalMessage,
     &CUECP_Decoder::AnswerEPPCallWithoutAdditionalMessage, nullptr},
    {0x33, "EPPNationalAndInternationalCallWithAlphanumericMessage", 0, 0, 5, 253,
     &CUECP_Decoder::OnEPPNationalAndInternationalCallWithAlphanumericMessage,
     &CUECP_Decoder::AnswerEPPNationalAndInternationalCallWithAlphanumericMessage, nullptr},
    {0x34, "EPPNationalAndInternationalCallWithVariableLengthNumericMessage", 0, 0, 5, 253,
     &CUECP_Decoder::OnEPPNationalAndInternationalCallWithVariableLengthNumericMessage,
     &CUECP_Decoder::AnswerEPPNationalAndInternationalCallWithVariableLengthNumericMessage,
     nullptr},
    {0x35, "EPPNationalAndInternationalCallWithVariableLengthFunctionsMessage", 0, 0, 5, 255,
     &CUECP_Decoder::OnEPPNationalAndInternationalCallWithVariableLengthFunctionsMessage,
     &CUECP_Decoder::AnswerEPPNationalAndInternationalCallWithVariableLengthFunctionsMessage,
     nullptr},
    {0x0D, "RealTimeClock", 0, 0, 8, 8, &CUECP_Decoder::OnRealTimeClock,
     &CUECP_Decoder::AnswerRealTimeClock, nullptr},
    {0x09, "RealTimeClockCorrection", 0, 0, 2, 2, &CUECP_Decoder::OnRealTimeClockCorrection,
     &CUECP_Decoder::AnswerRealTimeClockCorrection, nullptr},
    {0x19, "CTOnOff", 0, 0, 1, 1, &CUECP_Decoder::OnCTOnOff, &CUECP_Decoder::AnswerCTOnOff,
     nullptr},
    {0x1E, "RDSOnOff", 0, 0, 1, 1, &CUECP_Decoder::OnRDSOnOff, &CUECP_Decoder::AnswerRDSOnOff,
     nullptr},
    {0x22, "RDSPhase", 0, 0, 2, 2, &CUECP_Decoder::OnRDSPhase, &CUECP_Decoder::AnswerRDSPhase,
     nullptr},
    {0x0E, "RDSLevel", 0, 0, 2, 2, &CUECP_Decoder::OnRDSLevel, &CUECP_Decoder::AnswerRDSLevel,
     nullptr},
    {0x23, "SiteAddress", 0, 0, 3, 3, &CUECP_Decoder::OnSiteAddress,
     &CUECP_Decoder::AnswerSiteAddress, nullptr},
    {0x27, "EncoderAddress", 0, 0, 2, 2, &CUECP_Decoder::OnEncoderAddress,
     &CUECP_Decoder::AnswerEncoderAddress, nullptr},
    {0x28, "MakePSNList", 1, 0, 1, 252, &CUECP_Decoder::OnMakePSNList,
     &CUECP_Decoder::AnswerMakePSNList, nullptr},
    {0x0B, "PSNEnableDisable", 1, 0, 2, 252, &CUECP_Decoder::OnPSNEnableDisable,
     &CUECP_Decoder::AnswerPSNEnableDisable, nullptr},
    {0x3F, "EONelementsEnableDisable", 1, 1, 1, 1, &CUECP_Decoder::OnEONelementsEnableDisable,
     &CUECP_Decoder::AnswerEONelementsEnableDisable,
     &CUECP_Decoder::LengthOfEONelementsEnableDisable},
    {0x2C, "CommunicationMode", 0, 0, 1, 1, &CUECP_Decoder::OnCommunicationMode,
     &CUECP_Decoder::AnswerCommunicationMode, nullptr},
    {0x2A, "TAControl", 0, 0, 2, 2, &CUECP_Decoder::OnTAControl, &CUECP_Decoder::AnswerTAControl,
     nullptr},
    {0x15, "EONTAControl", 0, 0, 2, 2, &CUECP_Decoder::OnEONTAControl,
     &CUECP_Decoder::AnswerEONTAControl, nullptr},
    {0x1D, "ReferenceInputSelect", 0, 0, 1, 1, &CUECP_Decoder::OnReferenceInputSelect,
     &CUECP_Decoder::AnswerReferenceInputSelect, nullptr},
    {0x1C, "DataSetSelect", 0, 0, 1, 1, &CUECP_Decoder::OnDataSetSelect,
     &CUECP_Decoder::AnswerDataSetSelect, nullptr},
    // MEL 0 empties the data set's sequence.
    {0x16, "GroupSequence", 1, 0, 0, 252, &CUECP_Decoder::OnGroupSequence,
     &CUECP_Decoder::AnswerGroupSequence, nullptr},
    {0x38, "ExtendedGroupSequence", 1, 0, 2, 252, &CUECP_Decoder::OnExtendedGroupSequence,
     &CUECP_Decoder::AnswerExtendedGroupSequence, nullptr},
    {0x29, "GroupVariantCodeSequence", 1, 0, 2, 252, &CUECP_Decoder::OnGroupVariantCodeSequence,
     &CUECP_Decoder::AnswerGroupVariantCodeSequence, nullptr},
    {0x3A, "EncoderAccessRight", 0, 0, 3, 3, &CUECP_Decoder::OnEncoderAccessRight,
     &CUECP_Decoder::AnswerEncoderAccessRight, nullptr},
    {0x3B, "CommunicationsPortConfigurationMode", 0, 0, 2, 2,
     &CUECP_Decoder::OnCommunicationsPortConfigurationMode,
     &CUECP_Decoder::AnswerCommunicationsPortConfigurationMode, nullptr},
    {0x3C, "CommunicationsPortConfigurationSpeed", 0, 0, 2, 2,
     &CUECP_Decoder::OnCommunicationsPortConfigurationSpeed,
     &CUECP_Decoder::AnswerCommunicationsPortConfigurationSpeed, nullptr},
    {0x3D, "CommunicationsPortConfigurationTimeout", 0, 0, 2, 2,
     &CUECP_Decoder::OnCommunicationsPortConfigurationTimeout,
     &CUECP_Decoder::AnswerCommunicationsPortConfigurationTimeout, nullptr},
    {0x18, "MessageAcknowledgment", 0, 0, 2, 2, &CUECP_Decoder::OnMessageAcknowledgment,
     &CUECP_Decoder::AnswerMessageAcknowledgment, &CUECP_Decoder::LengthOfMessageAcknowledgment},
    {0x17, "RequestMessage", 0, 0, 1, 253, &CUECP_Decoder::OnRequestMessage,
     &CUECP_Decoder::AnswerRequestMessage, nullptr},
    {0, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr},
};

namespace {

// MEC -> row index + 1 (0 = not in the table); the first row of a MEC wins, as a walk in
// table order would find it.
struct CMECIndex {
  // Slot per possible MEC byte, holding the row index plus one so that 0 can mean "not in the
  // table"; with 63 rows the largest stored value is 63, well inside uint8_t.
  std::array<uint8_t, 256> m_row{};
  // Walks only the kUECP_MECCount real rows, so the all-zero end row is never indexed.
  CMECIndex() {
    for (uint32_t i = 0; i < kUECP_MECCount; ++i) {
      const uint8_t mec = UECP_MECTable[i].m_mec;
      // MEC 0 is skipped and an already filled slot is kept, so the earliest row wins. For
      // example, RT (0x0A) is row 8, so m_row[0x0A] becomes 9.
      if (mec != 0 && m_row[mec] == 0) m_row[mec] = static_cast<uint8_t>(i + 1);
    }
  }
};

// The function-local static is built on first call; C++ guarantees that concurrent first callers
// wait for that one construction, so no extra lock is needed.
const CMECIndex& MECIndex() {
  // The constructor reads UECP_MECTable, which must already hold its rows at this point.
  static const CMECIndex index;
  return index;
}

// Searches never wait for the index once main runs.
[[maybe_unused]] const bool g_tableReady = InitUECP_MECTable();

}  // namespace

// Forces the index into existence and checks that the first row landed where expected. Row 0 is PI
// (0x01), so the result is true when m_row[0x01] == 1.
bool InitUECP_MECTable() {
  // Built once, whichever thread asks first; later calls find it ready.
  return MECIndex().m_row[UECP_MECTable[0].m_mec] == 1;
}

// Lookup is one array read, with no search over the rows.
const UECP_MECInfo* UECP_FindMEC(uint8_t mec) {
  // Any uint8_t is a valid subscript into the 256-slot array, so no bounds check is needed.
  const uint8_t row = MECIndex().m_row[mec];
  // Undoes the +1 offset. For 0x0A, row 9 gives &UECP_MECTable[8]; a slot of 0, such as MEC 0 or
  // an unsupported code, gives null.
  return row != 0 ? &UECP_MECTable[row - 1] : nullptr;
}
