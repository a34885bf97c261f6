// Handlers of the programme service elements.
// Placeholders until the family is written: the element is answered as received but not
// acted on (14), a request for it is refused (9).
#include "uecp/UECP_Decoder.h"

bool CUECP_Decoder::OnPI(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PI");
}

bool CUECP_Decoder::AnswerPI(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PI");
}

bool CUECP_Decoder::OnPS(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PS");
}

bool CUECP_Decoder::AnswerPS(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PS");
}

bool CUECP_Decoder::OnPIN(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PIN");
}

bool CUECP_Decoder::AnswerPIN(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PIN");
}

bool CUECP_Decoder::OnDI(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "DI");
}

bool CUECP_Decoder::AnswerDI(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "DI");
}

bool CUECP_Decoder::OnTA_TP(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "TA_TP");
}

bool CUECP_Decoder::AnswerTA_TP(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "TA_TP");
}

bool CUECP_Decoder::OnMS(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "MS");
}

bool CUECP_Decoder::AnswerMS(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "MS");
}

bool CUECP_Decoder::OnPTY(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PTY");
}

bool CUECP_Decoder::AnswerPTY(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PTY");
}

bool CUECP_Decoder::OnPTYN(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PTYN");
}

bool CUECP_Decoder::AnswerPTYN(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PTYN");
}

bool CUECP_Decoder::OnRT(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "RT");
}

bool CUECP_Decoder::AnswerRT(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "RT");
}

bool CUECP_Decoder::OnAF(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "AF");
}

bool CUECP_Decoder::AnswerAF(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "AF");
}

bool CUECP_Decoder::OnEON_AF(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EON_AF");
}

bool CUECP_Decoder::AnswerEON_AF(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EON_AF");
}

bool CUECP_Decoder::OnSlowLabelingCodes(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "SlowLabelingCodes");
}

bool CUECP_Decoder::AnswerSlowLabelingCodes(CUECP_PortConn* conn, const CUECP_Element&,
                                            const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "SlowLabelingCodes");
}

bool CUECP_Decoder::OnLinkageInformation(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "LinkageInformation");
}

bool CUECP_Decoder::AnswerLinkageInformation(CUECP_PortConn* conn, const CUECP_Element&,
                                             const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "LinkageInformation");
}
