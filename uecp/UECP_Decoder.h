// The board's UECP decoder: turns one message element, cut out of a frame by the frame layer
// (CUECP_PortConn), into a change of the encoder data model or into an answer for a request.
// It owns the dispatch through UECP_MECTable, the element-length rules, the address filter,
// the acknowledgment and answer builders every handler uses, and the board's table of ports.
//
// Element handlers: each row of UECP_MECTable names a pair of virtual members, On<name> (the
// element itself) and Answer<name> (a RequestMessage asking for it). A handler returns true
// when it accepted its element; otherwise it has called conn->Reply(code, text, -1, false) and
// returns false. Answers are whole elements built with the SendAnswer* members, which queue
// them on the asking connection; the frame layer sends them after the frame's last element.
// The handler bodies live in one file per family (UECP_DecoderPS.cpp and its siblings), so a
// family is filled in by defining its members there; a subclass may override any of them.
//
// Locking: DecodeElement holds the decoder lock (GetLock) for the whole of one element, so
// the elements of all connections of a board are handled one at a time. Inside a handler the
// order is: decoder lock, port-table lock, a port configuration's lock, the encoder
// configuration's locks (data-set switch, data set, configuration).
#pragma once

#include <cstdint>

#include "rds/RDSEncoderConfig.h"
#include "uecp/UECP_MECTable.h"
#include "zklib/BufferBase.h"
#include "zklib/CriticalSection.h"

namespace tinyxml2 {
class XMLElement;
}

class CRDSGroupGenerator;
class CUECP_Port;
class CUECP_PortConn;

class CUECP_Decoder {
 public:
  static constexpr uint32_t kPortCount = 15;
  static constexpr uint32_t kAnswerBufferBytes = 256;
  // Data-set bytes 17..253 address nothing.
  static constexpr uint8_t kFirstInvalidDSN = 17;
  static constexpr uint8_t kLastInvalidDSN = 253;

  // Neither pointer is owned; both outlive the decoder.
  CUECP_Decoder(CRDSEncoderConfig* config, CRDSGroupGenerator* generator);
  virtual ~CUECP_Decoder();
  CUECP_Decoder(const CUECP_Decoder&) = delete;
  CUECP_Decoder& operator=(const CUECP_Decoder&) = delete;

  // ---- Element handlers, one pair per UECP_MECTable row, then four pairs no row names. ----
  // On<name>(conn, element): the element as the frame carried it, its length and MEL already
  // checked against the row. Answer<name>(conn, request, row): the requested element as the
  // RequestMessage carried it (requested MEC, then its DSN, PSN and further bytes), only as
  // long as the request made it: check it (CheckRequestLength) before reading.
  // Programme service elements (UECP_DecoderPS.cpp).
  virtual bool OnPI(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerPI(CUECP_PortConn* conn, const CUECP_Element& request,
                        const UECP_MECInfo* row);
  virtual bool OnPS(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerPS(CUECP_PortConn* conn, const CUECP_Element& request,
                        const UECP_MECInfo* row);
  virtual bool OnPIN(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerPIN(CUECP_PortConn* conn, const CUECP_Element& request,
                         const UECP_MECInfo* row);
  virtual bool OnDI(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerDI(CUECP_PortConn* conn, const CUECP_Element& request,
                        const UECP_MECInfo* row);
  virtual bool OnTA_TP(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerTA_TP(CUECP_PortConn* conn, const CUECP_Element& request,
                           const UECP_MECInfo* row);
  virtual bool OnMS(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerMS(CUECP_PortConn* conn, const CUECP_Element& request,
                        const UECP_MECInfo* row);
  virtual bool OnPTY(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerPTY(CUECP_PortConn* conn, const CUECP_Element& request,
                         const UECP_MECInfo* row);
  virtual bool OnPTYN(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerPTYN(CUECP_PortConn* conn, const CUECP_Element& request,
                          const UECP_MECInfo* row);
  virtual bool OnRT(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerRT(CUECP_PortConn* conn, const CUECP_Element& request,
                        const UECP_MECInfo* row);
  virtual bool OnAF(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerAF(CUECP_PortConn* conn, const CUECP_Element& request,
                        const UECP_MECInfo* row);
  virtual bool OnEON_AF(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEON_AF(CUECP_PortConn* conn, const CUECP_Element& request,
                            const UECP_MECInfo* row);
  virtual bool OnSlowLabelingCodes(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerSlowLabelingCodes(CUECP_PortConn* conn, const CUECP_Element& request,
                                       const UECP_MECInfo* row);
  virtual bool OnLinkageInformation(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerLinkageInformation(CUECP_PortConn* conn, const CUECP_Element& request,
                                        const UECP_MECInfo* row);

  // Open data application elements (UECP_DecoderODA.cpp).
  virtual bool OnODA_ConfigAndShortMessageCommand(CUECP_PortConn* conn,
                                                  const CUECP_Element& element);
  virtual bool AnswerODA_ConfigAndShortMessageCommand(CUECP_PortConn* conn,
                                                      const CUECP_Element& request,
                                                      const UECP_MECInfo* row);
  virtual bool OnODA_IdentificationGroupUsage(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerODA_IdentificationGroupUsage(CUECP_PortConn* conn,
                                                  const CUECP_Element& request,
                                                  const UECP_MECInfo* row);
  virtual bool OnODA_FreeFormatGroup_MessageBits(CUECP_PortConn* conn,
                                                 const CUECP_Element& element);
  virtual bool AnswerODA_FreeFormatGroup_MessageBits(CUECP_PortConn* conn,
                                                     const CUECP_Element& request,
                                                     const UECP_MECInfo* row);
  virtual bool OnODA_RelativePriorityGroupSequence(CUECP_PortConn* conn,
                                                   const CUECP_Element& element);
  virtual bool AnswerODA_RelativePriorityGroupSequence(CUECP_PortConn* conn,
                                                       const CUECP_Element& request,
                                                       const UECP_MECInfo* row);
  virtual bool OnODA_BurstModeControl(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerODA_BurstModeControl(CUECP_PortConn* conn, const CUECP_Element& request,
                                          const UECP_MECInfo* row);
  virtual bool OnODA_SpinningWheelTimingControl(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerODA_SpinningWheelTimingControl(CUECP_PortConn* conn,
                                                    const CUECP_Element& request,
                                                    const UECP_MECInfo* row);
  virtual bool OnODA_DataCommand(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerODA_DataCommand(CUECP_PortConn* conn, const CUECP_Element& request,
                                     const UECP_MECInfo* row);
  virtual bool OnODA_DataCommandAccessRight(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerODA_DataCommandAccessRight(CUECP_PortConn* conn, const CUECP_Element& request,
                                                const UECP_MECInfo* row);

  // Transparent data, emergency warning, in-house, TMC and free-format elements
  // (UECP_DecoderData.cpp).
  virtual bool OnTDC(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerTDC(CUECP_PortConn* conn, const CUECP_Element& request,
                         const UECP_MECInfo* row);
  virtual bool OnEWS(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEWS(CUECP_PortConn* conn, const CUECP_Element& request,
                         const UECP_MECInfo* row);
  virtual bool OnIH(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerIH(CUECP_PortConn* conn, const CUECP_Element& request,
                        const UECP_MECInfo* row);
  virtual bool OnTMC(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerTMC(CUECP_PortConn* conn, const CUECP_Element& request,
                         const UECP_MECInfo* row);
  virtual bool OnFreeFormat(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerFreeFormat(CUECP_PortConn* conn, const CUECP_Element& request,
                                const UECP_MECInfo* row);

  // Paging, EPP and transmitter network elements, acknowledged without action
  // (UECP_DecoderNoAction.cpp).
  virtual bool OnPagingCallWithoutMessage(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerPagingCallWithoutMessage(CUECP_PortConn* conn, const CUECP_Element& request,
                                              const UECP_MECInfo* row);
  virtual bool OnPagingCallWithNumericMessage10digits(CUECP_PortConn* conn,
                                                      const CUECP_Element& element);
  virtual bool AnswerPagingCallWithNumericMessage10digits(CUECP_PortConn* conn,
                                                          const CUECP_Element& request,
                                                          const UECP_MECInfo* row);
  virtual bool OnPagingCallWithNumericMessage18digits(CUECP_PortConn* conn,
                                                      const CUECP_Element& element);
  virtual bool AnswerPagingCallWithNumericMessage18digits(CUECP_PortConn* conn,
                                                          const CUECP_Element& request,
                                                          const UECP_MECInfo* row);
  virtual bool OnPagingCallWithAlphanumericMessage80characters(CUECP_PortConn* conn,
                                                               const CUECP_Element& element);
  virtual bool AnswerPagingCallWithAlphanumericMessage80characters(CUECP_PortConn* conn,
                                                                   const CUECP_Element& request,
                                                                   const UECP_MECInfo* row);
  virtual bool OnInternationalPagingCallWithNumericMessage15digits(CUECP_PortConn* conn,
                                                                   const CUECP_Element& element);
  virtual bool AnswerInternationalPagingCallWithNumericMessage15digits(CUECP_PortConn* conn,
                                                                       const CUECP_Element& request,
                                                                       const UECP_MECInfo* row);
  virtual bool OnInternationalPagingWithFunctionsMessage(CUECP_PortConn* conn,
                                                         const CUECP_Element& element);
  virtual bool AnswerInternationalPagingWithFunctionsMessage(CUECP_PortConn* conn,
                                                             const CUECP_Element& request,
                                                             const UECP_MECInfo* row);
  virtual bool OnTransmitterNetworkGroupDesignation(CUECP_PortConn* conn,
                                                    const CUECP_Element& element);
  virtual bool AnswerTransmitterNetworkGroupDesignation(CUECP_PortConn* conn,
                                                        const CUECP_Element& request,
                                                        const UECP_MECInfo* row);
  virtual bool OnEPPTransmitterInformation(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEPPTransmitterInformation(CUECP_PortConn* conn, const CUECP_Element& request,
                                               const UECP_MECInfo* row);
  virtual bool OnEPPCallWithoutAdditionalMessage(CUECP_PortConn* conn,
                                                 const CUECP_Element& element);
  virtual bool AnswerEPPCallWithoutAdditionalMessage(CUECP_PortConn* conn,
                                                     const CUECP_Element& request,
                                                     const UECP_MECInfo* row);
  virtual bool OnEPPNationalAndInternationalCallWithAlphanumericMessage(
      CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEPPNationalAndInternationalCallWithAlphanumericMessage(
      CUECP_PortConn* conn, const CUECP_Element& request, const UECP_MECInfo* row);
  virtual bool OnEPPNationalAndInternationalCallWithVariableLengthNumericMessage(
      CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEPPNationalAndInternationalCallWithVariableLengthNumericMessage(
      CUECP_PortConn* conn, const CUECP_Element& request, const UECP_MECInfo* row);
  virtual bool OnEPPNationalAndInternationalCallWithVariableLengthFunctionsMessage(
      CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEPPNationalAndInternationalCallWithVariableLengthFunctionsMessage(
      CUECP_PortConn* conn, const CUECP_Element& request, const UECP_MECInfo* row);
  virtual bool OnManufacturerTransmissionOperatorSpecificCommand(CUECP_PortConn* conn,
                                                                 const CUECP_Element& element);
  virtual bool AnswerManufacturerTransmissionOperatorSpecificCommand(CUECP_PortConn* conn,
                                                                     const CUECP_Element& request,
                                                                     const UECP_MECInfo* row);
  virtual bool OnDAB_DynamicLabelMessage(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerDAB_DynamicLabelMessage(CUECP_PortConn* conn, const CUECP_Element& request,
                                             const UECP_MECInfo* row);
  virtual bool OnDAB_DynamicLabelCommand(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerDAB_DynamicLabelCommand(CUECP_PortConn* conn, const CUECP_Element& request,
                                             const UECP_MECInfo* row);
  virtual bool OnDVBS_RassRadioScreenShow(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerDVBS_RassRadioScreenShow(CUECP_PortConn* conn, const CUECP_Element& request,
                                              const UECP_MECInfo* row);

  // Clock and signal elements (UECP_DecoderClock.cpp).
  virtual bool OnRealTimeClock(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerRealTimeClock(CUECP_PortConn* conn, const CUECP_Element& request,
                                   const UECP_MECInfo* row);
  virtual bool OnRealTimeClockCorrection(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerRealTimeClockCorrection(CUECP_PortConn* conn, const CUECP_Element& request,
                                             const UECP_MECInfo* row);
  virtual bool OnCTOnOff(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerCTOnOff(CUECP_PortConn* conn, const CUECP_Element& request,
                             const UECP_MECInfo* row);
  virtual bool OnRDSOnOff(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerRDSOnOff(CUECP_PortConn* conn, const CUECP_Element& request,
                              const UECP_MECInfo* row);
  virtual bool OnRDSPhase(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerRDSPhase(CUECP_PortConn* conn, const CUECP_Element& request,
                              const UECP_MECInfo* row);
  virtual bool OnRDSLevel(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerRDSLevel(CUECP_PortConn* conn, const CUECP_Element& request,
                              const UECP_MECInfo* row);
  virtual bool OnReferenceInputSelect(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerReferenceInputSelect(CUECP_PortConn* conn, const CUECP_Element& request,
                                          const UECP_MECInfo* row);

  // Data-set, address and sequence control elements (UECP_DecoderControl.cpp).
  virtual bool OnSiteAddress(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerSiteAddress(CUECP_PortConn* conn, const CUECP_Element& request,
                                 const UECP_MECInfo* row);
  virtual bool OnEncoderAddress(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEncoderAddress(CUECP_PortConn* conn, const CUECP_Element& request,
                                    const UECP_MECInfo* row);
  virtual bool OnMakePSNList(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerMakePSNList(CUECP_PortConn* conn, const CUECP_Element& request,
                                 const UECP_MECInfo* row);
  virtual bool OnPSNEnableDisable(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerPSNEnableDisable(CUECP_PortConn* conn, const CUECP_Element& request,
                                      const UECP_MECInfo* row);
  virtual bool OnEONelementsEnableDisable(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEONelementsEnableDisable(CUECP_PortConn* conn, const CUECP_Element& request,
                                              const UECP_MECInfo* row);
  virtual bool OnCommunicationMode(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerCommunicationMode(CUECP_PortConn* conn, const CUECP_Element& request,
                                       const UECP_MECInfo* row);
  virtual bool OnTAControl(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerTAControl(CUECP_PortConn* conn, const CUECP_Element& request,
                               const UECP_MECInfo* row);
  virtual bool OnEONTAControl(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEONTAControl(CUECP_PortConn* conn, const CUECP_Element& request,
                                  const UECP_MECInfo* row);
  virtual bool OnDataSetSelect(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerDataSetSelect(CUECP_PortConn* conn, const CUECP_Element& request,
                                   const UECP_MECInfo* row);
  virtual bool OnGroupSequence(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerGroupSequence(CUECP_PortConn* conn, const CUECP_Element& request,
                                   const UECP_MECInfo* row);
  virtual bool OnExtendedGroupSequence(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerExtendedGroupSequence(CUECP_PortConn* conn, const CUECP_Element& request,
                                           const UECP_MECInfo* row);
  virtual bool OnGroupVariantCodeSequence(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerGroupVariantCodeSequence(CUECP_PortConn* conn, const CUECP_Element& request,
                                              const UECP_MECInfo* row);
  // -- Address lists of the filter (UECP_DecoderControl.cpp); each takes the configuration
  // lock. Add: 0 is ignored and a listed address is not added twice; true when the list
  // grew. Remove: every entry of the address goes; true when there was one. --
  bool AddSiteAddress(uint16_t address);
  bool RemoveSiteAddress(uint16_t address);
  bool AddEncoderAddress(uint8_t address);
  bool RemoveEncoderAddress(uint8_t address);

  // Port commands and acknowledgments from the peer (UECP_DecoderPorts.cpp).
  virtual bool OnEncoderAccessRight(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerEncoderAccessRight(CUECP_PortConn* conn, const CUECP_Element& request,
                                        const UECP_MECInfo* row);
  virtual bool OnCommunicationsPortConfigurationMode(CUECP_PortConn* conn,
                                                     const CUECP_Element& element);
  virtual bool AnswerCommunicationsPortConfigurationMode(CUECP_PortConn* conn,
                                                         const CUECP_Element& request,
                                                         const UECP_MECInfo* row);
  virtual bool OnCommunicationsPortConfigurationSpeed(CUECP_PortConn* conn,
                                                      const CUECP_Element& element);
  virtual bool AnswerCommunicationsPortConfigurationSpeed(CUECP_PortConn* conn,
                                                          const CUECP_Element& request,
                                                          const UECP_MECInfo* row);
  virtual bool OnCommunicationsPortConfigurationTimeout(CUECP_PortConn* conn,
                                                        const CUECP_Element& element);
  virtual bool AnswerCommunicationsPortConfigurationTimeout(CUECP_PortConn* conn,
                                                            const CUECP_Element& request,
                                                            const UECP_MECInfo* row);
  virtual bool OnMessageAcknowledgment(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerMessageAcknowledgment(CUECP_PortConn* conn, const CUECP_Element& request,
                                           const UECP_MECInfo* row);

  // Requests (UECP_Decoder.cpp).
  virtual bool OnRequestMessage(CUECP_PortConn* conn, const CUECP_Element& element);
  virtual bool AnswerRequestMessage(CUECP_PortConn* conn, const CUECP_Element& request,
                                    const UECP_MECInfo* row);
  // ---- Dispatch (called by the frame layer). ----

  // Checks the element against its row (known MEC, the port's rights, DSN, MEL within the
  // row's range, whole length) and calls its SET handler under the decoder lock. True when
  // the element was accepted. Virtual so that a subclass can act once the decoder lock is
  // left (work that must not stall the other ports of the board).
  virtual bool DecodeElement(CUECP_PortConn* conn, const CUECP_Element& element);
  // Length in bytes of the element starting at `element`, `left` bytes being left in the
  // message field; -1 after a reply (DSN 17..253, too short to hold its MEL). An unknown MEC
  // takes the rest of the field (DecodeElement then answers it).
  int32_t GetElementLength(CUECP_PortConn* conn, const unsigned char* element, int32_t left);
  // Site address in the high 10 bits, encoder address in the low 6; 0 in either part means
  // every site / every encoder.
  bool IsAddressedToUs(uint16_t address);

  static const UECP_MECInfo* FindMEC(uint8_t mec) { return UECP_FindMEC(mec); }
  static const char* GetAckText(int code) { return UECP_AckText(code); }

  // Length functions of the rows whose length depends on their content.
  int32_t LengthOfEONelementsEnableDisable(CUECP_PortConn* conn, const unsigned char* element,
                                           int32_t left);
  int32_t LengthOfMessageAcknowledgment(CUECP_PortConn* conn, const unsigned char* element,
                                        int32_t left);

  // ---- Acknowledgments and answers. ----

  // The Message Acknowledgment element 0x18, code, sequence (0x18, 0x00 for code 0): written
  // at once with sendNow, else queued with the frame's answers.
  void SendAcknowledgment(CUECP_PortConn* conn, int code, int32_t sequence, bool sendNow);
  // Answer builders: queue one answer on the connection. `length` -1 means a NUL-terminated
  // text (without its NUL). False when the answer could not be queued.
  bool SendAnswerBuffer(CUECP_PortConn* conn, const unsigned char* data, uint32_t length);
  bool SendAnswerBuffer(CUECP_PortConn* conn, const CBufferBase<unsigned char>& buffer) {
    return SendAnswerBuffer(conn, buffer.GetData(), buffer.GetCount());
  }
  // MEC, data.
  bool SendAnswer(CUECP_PortConn* conn, uint8_t mec, const void* data, int32_t length);
  // MEC, the DSN of the iterator's position, data.
  bool SendAnswerDSN(CUECP_PortConn* conn, uint8_t mec,
                     const CRDSEncoderConfig::DSNIterator& dataSet, const void* data,
                     int32_t length);
  // MEC, the DSN and PSN of the iterator's position, data.
  bool SendAnswerDSNPSN(CUECP_PortConn* conn, uint8_t mec,
                        const CRDSEncoderConfig::PSNIterator& programme, const void* data,
                        int32_t length);

  // ---- Model access for the handlers. ----

  // The data sets the element's DSN byte (byte 1) addresses; none when the element is too
  // short.
  CRDSEncoderConfig::DSNIterator GetDataSets(const CUECP_Element& element);
  // The programmes its DSN and PSN bytes (bytes 1 and 2) address; none when too short.
  CRDSEncoderConfig::PSNIterator GetProgrammes(const CUECP_Element& element);
  // After a programme walk found nothing: 4 "DSN not found" when the requested DSN names no
  // data set, else 5 "PSN not found". Returns false.
  bool ReplyNotFound(CUECP_PortConn* conn, const CRDSEncoderConfig::PSNIterator& programmes);
  static uint8_t ElementDSN(const CUECP_Element& element) { return element.At(1); }
  static uint8_t ElementPSN(const CUECP_Element& element) { return element.At(2); }
  static uint8_t ElementFirstData(const CUECP_Element& element) { return element.At(3); }

  // Reply helpers for handlers; each returns false.
  // 14 with the text (an element received but not acted on).
  bool ReplyNotInterpreted(CUECP_PortConn* conn, const char* text);
  // 9 "<name> is not allowed" (a request for an element that is never answered).
  bool ReplyNotAllowed(CUECP_PortConn* conn, const char* name);
  // A request must carry at least `count` bytes (requested MEC included); otherwise 7
  // "Request of MEC %02X too short" and false.
  bool CheckRequestLength(CUECP_PortConn* conn, const CUECP_Element& request, uint32_t count);

  // ---- Port table (15 owned ports; UECP port byte 1..15 = slot 0..14). ----

  bool SetPort(uint32_t index, CUECP_Port* port);
  CUECP_Port* GetPort(uint32_t index);
  void ClearPort(uint32_t index);
  uint32_t CountPorts();
  void DeleteAllPorts();
  void StartPorts();
  void StopPorts();
  void LoadPortConfig(uint32_t index, const tinyxml2::XMLElement* element);
  void SavePortConfigs(tinyxml2::XMLElement* parent);

  CRDSEncoderConfig* GetConfig() const { return m_config; }
  CRDSGroupGenerator* GetGenerator() const { return m_generator; }
  CCriticalSection& GetLock() { return m_lock; }
  CCriticalSection& GetPortTableLock() { return m_portTableLock; }

 protected:
  // Pushes the answer buffer to the connection's queue.
  bool QueueAnswer(CUECP_PortConn* conn);
  // The whole-length and MEL checks of DecodeElement; false after a reply.
  bool CheckElement(CUECP_PortConn* conn, const UECP_MECInfo* row, const CUECP_Element& element);

  CRDSEncoderConfig* m_config;
  CRDSGroupGenerator* m_generator;
  CCriticalSection m_lock;
  CBufferBase<unsigned char> m_answer;  // reused by every answer, under m_lock
  CUECP_Port* m_ports[kPortCount] = {};
  CCriticalSection m_portTableLock;
};
