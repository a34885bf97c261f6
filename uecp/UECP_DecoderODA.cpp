// Handlers of the open data application elements.
// Placeholders until the family is written: the element is answered as received but not
// acted on (14), a request for it is refused (9).
#include "uecp/UECP_Decoder.h"

bool CUECP_Decoder::OnODA_ConfigAndShortMessageCommand(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_ConfigAndShortMessageCommand");
}

bool CUECP_Decoder::AnswerODA_ConfigAndShortMessageCommand(CUECP_PortConn* conn,
                                                           const CUECP_Element&,
                                                           const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_ConfigAndShortMessageCommand");
}

bool CUECP_Decoder::OnODA_IdentificationGroupUsage(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_IdentificationGroupUsage");
}

bool CUECP_Decoder::AnswerODA_IdentificationGroupUsage(CUECP_PortConn* conn, const CUECP_Element&,
                                                       const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_IdentificationGroupUsage");
}

bool CUECP_Decoder::OnODA_FreeFormatGroup_MessageBits(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_FreeFormatGroup_MessageBits");
}

bool CUECP_Decoder::AnswerODA_FreeFormatGroup_MessageBits(CUECP_PortConn* conn,
                                                          const CUECP_Element&,
                                                          const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_FreeFormatGroup_MessageBits");
}

bool CUECP_Decoder::OnODA_RelativePriorityGroupSequence(CUECP_PortConn* conn,
                                                        const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_RelativePriorityGroupSequence");
}

bool CUECP_Decoder::AnswerODA_RelativePriorityGroupSequence(CUECP_PortConn* conn,
                                                            const CUECP_Element&,
                                                            const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_RelativePriorityGroupSequence");
}

bool CUECP_Decoder::OnODA_BurstModeControl(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_BurstModeControl");
}

bool CUECP_Decoder::AnswerODA_BurstModeControl(CUECP_PortConn* conn, const CUECP_Element&,
                                               const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_BurstModeControl");
}

bool CUECP_Decoder::OnODA_SpinningWheelTimingControl(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_SpinningWheelTimingControl");
}

bool CUECP_Decoder::AnswerODA_SpinningWheelTimingControl(CUECP_PortConn* conn, const CUECP_Element&,
                                                         const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_SpinningWheelTimingControl");
}

bool CUECP_Decoder::OnODA_DataCommand(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_DataCommand");
}

bool CUECP_Decoder::AnswerODA_DataCommand(CUECP_PortConn* conn, const CUECP_Element&,
                                          const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_DataCommand");
}

bool CUECP_Decoder::OnODA_DataCommandAccessRight(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ODA_DataCommandAccessRight");
}

bool CUECP_Decoder::AnswerODA_DataCommandAccessRight(CUECP_PortConn* conn, const CUECP_Element&,
                                                     const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ODA_DataCommandAccessRight");
}
