// Handlers of the transparent data, emergency warning, in-house, TMC and free-format elements.
// Placeholders until the family is written: the element is answered as received but not
// acted on (14), a request for it is refused (9).
#include "uecp/UECP_Decoder.h"

bool CUECP_Decoder::OnTDC(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "TDC");
}

bool CUECP_Decoder::AnswerTDC(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "TDC");
}

bool CUECP_Decoder::OnEWS(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EWS");
}

bool CUECP_Decoder::AnswerEWS(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EWS");
}

bool CUECP_Decoder::OnIH(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "IH");
}

bool CUECP_Decoder::AnswerIH(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "IH");
}

bool CUECP_Decoder::OnTMC(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "TMC");
}

bool CUECP_Decoder::AnswerTMC(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "TMC");
}

bool CUECP_Decoder::OnFreeFormat(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "FreeFormat");
}

bool CUECP_Decoder::AnswerFreeFormat(CUECP_PortConn* conn, const CUECP_Element&,
                                     const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "FreeFormat");
}
