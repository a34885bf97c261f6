// Handlers of the clock and signal elements.
// Placeholders until the family is written: the element is answered as received but not
// acted on (14), a request for it is refused (9).
#include "uecp/UECP_Decoder.h"

bool CUECP_Decoder::OnRealTimeClock(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "RealTimeClock");
}

bool CUECP_Decoder::AnswerRealTimeClock(CUECP_PortConn* conn, const CUECP_Element&,
                                        const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "RealTimeClock");
}

bool CUECP_Decoder::OnRealTimeClockCorrection(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "RealTimeClockCorrection");
}

bool CUECP_Decoder::AnswerRealTimeClockCorrection(CUECP_PortConn* conn, const CUECP_Element&,
                                                  const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "RealTimeClockCorrection");
}

bool CUECP_Decoder::OnCTOnOff(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "CTOnOff");
}

bool CUECP_Decoder::AnswerCTOnOff(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "CTOnOff");
}

bool CUECP_Decoder::OnRDSOnOff(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "RDSOnOff");
}

bool CUECP_Decoder::AnswerRDSOnOff(CUECP_PortConn* conn, const CUECP_Element&,
                                   const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "RDSOnOff");
}

bool CUECP_Decoder::OnRDSPhase(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "RDSPhase");
}

bool CUECP_Decoder::AnswerRDSPhase(CUECP_PortConn* conn, const CUECP_Element&,
                                   const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "RDSPhase");
}

bool CUECP_Decoder::OnRDSLevel(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "RDSLevel");
}

bool CUECP_Decoder::AnswerRDSLevel(CUECP_PortConn* conn, const CUECP_Element&,
                                   const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "RDSLevel");
}

bool CUECP_Decoder::OnReferenceInputSelect(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ReferenceInputSelect");
}

bool CUECP_Decoder::AnswerReferenceInputSelect(CUECP_PortConn* conn, const CUECP_Element&,
                                               const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ReferenceInputSelect");
}
