// Handlers of the data-set, address and sequence control elements.
// Placeholders until the family is written: the element is answered as received but not
// acted on (14), a request for it is refused (9).
#include "uecp/UECP_Decoder.h"

bool CUECP_Decoder::OnSiteAddress(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "SiteAddress");
}

bool CUECP_Decoder::AnswerSiteAddress(CUECP_PortConn* conn, const CUECP_Element&,
                                      const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "SiteAddress");
}

bool CUECP_Decoder::OnEncoderAddress(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EncoderAddress");
}

bool CUECP_Decoder::AnswerEncoderAddress(CUECP_PortConn* conn, const CUECP_Element&,
                                         const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EncoderAddress");
}

bool CUECP_Decoder::OnMakePSNList(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "MakePSNList");
}

bool CUECP_Decoder::AnswerMakePSNList(CUECP_PortConn* conn, const CUECP_Element&,
                                      const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "MakePSNList");
}

bool CUECP_Decoder::OnPSNEnableDisable(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "PSNEnableDisable");
}

bool CUECP_Decoder::AnswerPSNEnableDisable(CUECP_PortConn* conn, const CUECP_Element&,
                                           const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "PSNEnableDisable");
}

bool CUECP_Decoder::OnEONelementsEnableDisable(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EONelementsEnableDisable");
}

bool CUECP_Decoder::AnswerEONelementsEnableDisable(CUECP_PortConn* conn, const CUECP_Element&,
                                                   const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EONelementsEnableDisable");
}

bool CUECP_Decoder::OnCommunicationMode(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "CommunicationMode");
}

bool CUECP_Decoder::AnswerCommunicationMode(CUECP_PortConn* conn, const CUECP_Element&,
                                            const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "CommunicationMode");
}

bool CUECP_Decoder::OnTAControl(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "TAControl");
}

bool CUECP_Decoder::AnswerTAControl(CUECP_PortConn* conn, const CUECP_Element&,
                                    const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "TAControl");
}

bool CUECP_Decoder::OnEONTAControl(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "EONTAControl");
}

bool CUECP_Decoder::AnswerEONTAControl(CUECP_PortConn* conn, const CUECP_Element&,
                                       const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "EONTAControl");
}

bool CUECP_Decoder::OnDataSetSelect(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "DataSetSelect");
}

bool CUECP_Decoder::AnswerDataSetSelect(CUECP_PortConn* conn, const CUECP_Element&,
                                        const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "DataSetSelect");
}

bool CUECP_Decoder::OnGroupSequence(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "GroupSequence");
}

bool CUECP_Decoder::AnswerGroupSequence(CUECP_PortConn* conn, const CUECP_Element&,
                                        const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "GroupSequence");
}

bool CUECP_Decoder::OnExtendedGroupSequence(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "ExtendedGroupSequence");
}

bool CUECP_Decoder::AnswerExtendedGroupSequence(CUECP_PortConn* conn, const CUECP_Element&,
                                                const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "ExtendedGroupSequence");
}

bool CUECP_Decoder::OnGroupVariantCodeSequence(CUECP_PortConn* conn, const CUECP_Element&) {
  return ReplyNotInterpreted(conn, "GroupVariantCodeSequence");
}

bool CUECP_Decoder::AnswerGroupVariantCodeSequence(CUECP_PortConn* conn, const CUECP_Element&,
                                                   const UECP_MECInfo*) {
  return ReplyNotAllowed(conn, "GroupVariantCodeSequence");
}
