// Handlers of the paging, EPP and transmitter network elements, and the handler pairs no table row
// names. The encoder takes these elements off the wire (so a frame holding them is parsed to its
// end) but does not act on them: each is answered as received but not interpreted (14), and a
// request for it is refused (9). The transmitter network group designation is the exception: it
// is stored per data set and goes out in the 1A groups.
#include <mutex>

#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"

// Each paging handler reads nothing from the element, which is left unnamed. It passes its own
// name as the reply text, so a reply shows which element it was about.
bool CUECP_Decoder::OnPagingCallWithoutMessage(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PagingCallWithoutMessage");
}

// A request for a paging element is passed to ReplyNotAllowed under the element's name; the
// request bytes and the MEC information are not read.
bool CUECP_Decoder::AnswerPagingCallWithoutMessage(CUECP_PortConn* conn, const CUECP_Element&,
                                                   const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PagingCallWithoutMessage");
}

bool CUECP_Decoder::OnPagingCallWithNumericMessage10digits(CUECP_PortConn* conn,
                                                           const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PagingCallWithNumericMessage10digits");
}

bool CUECP_Decoder::AnswerPagingCallWithNumericMessage10digits(CUECP_PortConn* conn,
                                                               const CUECP_Element&,
                                                               const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PagingCallWithNumericMessage10digits");
}

// The 18-digit form follows the 10-digit one exactly: only the reply text differs.
bool CUECP_Decoder::OnPagingCallWithNumericMessage18digits(CUECP_PortConn* conn,
                                                           const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PagingCallWithNumericMessage18digits");
}

bool CUECP_Decoder::AnswerPagingCallWithNumericMessage18digits(CUECP_PortConn* conn,
                                                               const CUECP_Element&,
                                                               const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PagingCallWithNumericMessage18digits");
}

// The 80-character alphanumeric paging element is not parsed either, so its text is never checked
// or stored.
bool CUECP_Decoder::OnPagingCallWithAlphanumericMessage80characters(CUECP_PortConn* conn,
                                                                    const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PagingCallWithAlphanumericMessage80characters");
}

bool CUECP_Decoder::AnswerPagingCallWithAlphanumericMessage80characters(CUECP_PortConn* conn,
                                                                        const CUECP_Element&,
                                                                        const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PagingCallWithAlphanumericMessage80characters");
}

// The international paging forms are handled like the national ones above: neither the numeric nor
// the functions message is read.
bool CUECP_Decoder::OnInternationalPagingCallWithNumericMessage15digits(CUECP_PortConn* conn,
                                                                        const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "InternationalPagingCallWithNumericMessage15digits");
}

bool CUECP_Decoder::AnswerInternationalPagingCallWithNumericMessage15digits(CUECP_PortConn* conn,
                                                                            const CUECP_Element&,
                                                                            const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "InternationalPagingCallWithNumericMessage15digits");
}

bool CUECP_Decoder::OnInternationalPagingWithFunctionsMessage(CUECP_PortConn* conn,
                                                              const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "InternationalPagingWithFunctionsMessage");
}

bool CUECP_Decoder::AnswerInternationalPagingWithFunctionsMessage(CUECP_PortConn* conn,
                                                                  const CUECP_Element&,
                                                                  const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "InternationalPagingWithFunctionsMessage");
}

// Only byte 2 is read; for example, a byte of 0x2D keeps 0x05 after the mask. The configuration
// lock is held from the data-set lookup through every write, so the data sets found and the values
// stored belong to one hold. Only the refusal path leaves the lock early.
bool CUECP_Decoder::OnTransmitterNetworkGroupDesignation(CUECP_PortConn* conn,
                                                         const CUECP_Element& element) {
  // Three bits in group 1A block B (IEC 62106, radio paging): the rest of the byte has no place
  // in the group stream.
  const int32_t tngd = element.At(2) & 0x07;
  // A unique_lock is used rather than a scoped one so that the refusal below can release it before
  // replying.
  std::unique_lock<CCriticalSection> lock(m_config->GetLock());
  CRDSEncoderConfig::DSNIterator it = GetDataSets(element);
  if (it.AtEnd()) {
    // The reply is queued outside the configuration lock, as the other handlers do with their
    // replies. After this unlock the lock's destructor has nothing left to release.
    lock.unlock();
    conn->Reply(kAckDSNError, "DSN not found", -1, false);
    // When no data set matches, the handler returns false after replying. No data set has been
    // touched at this point.
    return false;
  }
  // Every data set the element addresses gets the same three bits; a DSN naming several data sets
  // changes each of them in turn.
  for (; !it.AtEnd(); it.Next()) {
    CRDSDataSet* dataSet = it.GetDataSet();
    // Null entries are skipped, and so are data sets already holding the value. A repeated element
    // with the same value therefore raises no change notice.
    if (dataSet == nullptr || dataSet->m_tngd == tngd) continue;
    dataSet->m_tngd = tngd;
    // The change is reported by an index one below the DSN: data set 1 reports index 0.
    m_config->OnDataSetChanged(static_cast<uint32_t>(it.GetDSN() - 1));
  }
  // True is returned even when every addressed data set was null or already held the value.
  return true;
}

// The value is stored per data set, yet a request for it is refused; no answer is built from
// m_tngd.
bool CUECP_Decoder::AnswerTransmitterNetworkGroupDesignation(CUECP_PortConn* conn,
                                                             const CUECP_Element&,
                                                             const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "TransmitterNetworkGroupDesignation");
}

// The EPP elements below are taken off the wire and named in the reply, but their contents are
// never stored.
bool CUECP_Decoder::OnEPPTransmitterInformation(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EPPTransmitterInformation");
}

bool CUECP_Decoder::AnswerEPPTransmitterInformation(CUECP_PortConn* conn, const CUECP_Element&,
                                                    const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EPPTransmitterInformation");
}

// The same pattern holds for the call forms: the element is unnamed, and only the handler's own
// text reaches the reply.
bool CUECP_Decoder::OnEPPCallWithoutAdditionalMessage(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EPPCallWithoutAdditionalMessage");
}

bool CUECP_Decoder::AnswerEPPCallWithoutAdditionalMessage(CUECP_PortConn* conn,
                                                          const CUECP_Element&,
                                                          const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EPPCallWithoutAdditionalMessage");
}

bool CUECP_Decoder::OnEPPNationalAndInternationalCallWithAlphanumericMessage(CUECP_PortConn* conn,
                                                                             const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EPPNationalAndInternationalCallWithAlphanumericMessage");
}

bool CUECP_Decoder::AnswerEPPNationalAndInternationalCallWithAlphanumericMessage(
    CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EPPNationalAndInternationalCallWithAlphanumericMessage");
}

bool CUECP_Decoder::OnEPPNationalAndInternationalCallWithVariableLengthNumericMessage(
    CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn,
                             "EPPNationalAndInternationalCallWithVariableLengthNumericMessage");
}

bool CUECP_Decoder::AnswerEPPNationalAndInternationalCallWithVariableLengthNumericMessage(
    CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EPPNationalAndInternationalCallWithVariableLengthNumericMessage");
}

bool CUECP_Decoder::OnEPPNationalAndInternationalCallWithVariableLengthFunctionsMessage(
    CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn,
                             "EPPNationalAndInternationalCallWithVariableLengthFunctionsMessage");
}

bool CUECP_Decoder::AnswerEPPNationalAndInternationalCallWithVariableLengthFunctionsMessage(
    CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EPPNationalAndInternationalCallWithVariableLengthFunctionsMessage");
}

// A manufacturer or operator specific command is not interpreted; its bytes are never inspected,
// whatever their layout.
bool CUECP_Decoder::OnManufacturerTransmissionOperatorSpecificCommand(CUECP_PortConn* conn,
                                                                      const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ManufacturerTransmissionOperatorSpecificCommand");
}

bool CUECP_Decoder::AnswerManufacturerTransmissionOperatorSpecificCommand(CUECP_PortConn* conn,
                                                                          const CUECP_Element&,
                                                                          const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ManufacturerTransmissionOperatorSpecificCommand");
}

bool CUECP_Decoder::OnDAB_DynamicLabelMessage(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "DAB_DynamicLabelMessage");
}

// Unlike the paging and EPP requests, a request for this element goes through ReplyNotInterpreted.
// Its text ends in " request", so the reply can be told apart from the one for the SET element.
bool CUECP_Decoder::AnswerDAB_DynamicLabelMessage(CUECP_PortConn* conn, const CUECP_Element&,
                                                  const UECP_MECInfo*) {
  return ReplyNotInterpreted(conn, "DAB_DynamicLabelMessage request");
}

bool CUECP_Decoder::OnDAB_DynamicLabelCommand(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "DAB_DynamicLabelCommand");
}

// Same as the dynamic label message: the request is answered as not interpreted, with " request"
// appended to the name.
bool CUECP_Decoder::AnswerDAB_DynamicLabelCommand(CUECP_PortConn* conn, const CUECP_Element&,
                                                  const UECP_MECInfo*) {
  return ReplyNotInterpreted(conn, "DAB_DynamicLabelCommand request");
}

bool CUECP_Decoder::OnDVBS_RassRadioScreenShow(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "DVBS_RassRadioScreenShow");
}

// The screen show request follows the two DAB requests above, not the paging ones, and carries the
// " request" suffix.
bool CUECP_Decoder::AnswerDVBS_RassRadioScreenShow(CUECP_PortConn* conn, const CUECP_Element&,
                                                   const UECP_MECInfo*) {
  return ReplyNotInterpreted(conn, "DVBS_RassRadioScreenShow request");
}
