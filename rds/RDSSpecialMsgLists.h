// The lists of transparent data, emergency warning, in-house and TMC messages of one board.
// Each kind has a send-once list and a cyclic list; only the cyclic lists are stored.
#pragma once

#include "rds/RDS_Message.h"

namespace tinyxml2 {
class XMLElement;
}

class CRDSSpecialMsgLists {
 public:
  // Deletes every message of every list.
  void Clear();
  // The "transparentdata" element; false only when it is missing.
  bool LoadXml(const tinyxml2::XMLElement* element);
  bool SaveXml(tinyxml2::XMLElement* element) const;

  CRDSOwnedList<CRDS_TDCmsg> m_tdcAOnce;
  CRDSOwnedList<CRDS_TDCmsg> m_tdcACyclic;  // "tdcmsgs_a"
  CRDSOwnedList<CRDS_TDCmsg> m_tdcBOnce;
  CRDSOwnedList<CRDS_TDCmsg> m_tdcBCyclic;  // "tdcmsgs_b"
  CRDSOwnedList<CRDS_EWSmsg> m_ewsOnce;
  CRDSOwnedList<CRDS_EWSmsg> m_ewsCyclic;  // "ewsmsgs"
  CRDSOwnedList<CRDS_IHmsg> m_ihAOnce;
  CRDSOwnedList<CRDS_IHmsg> m_ihACyclic;  // "ihmsgs_a"
  CRDSOwnedList<CRDS_IHmsg> m_ihBOnce;
  CRDSOwnedList<CRDS_IHmsg> m_ihBCyclic;  // "ihmsgs_b"
  CRDSOwnedList<CRDS_TMCmsg> m_tmcOnce;
  CRDSOwnedList<CRDS_TMCmsg> m_tmcCyclic;  // "tmcmsgs"
  CRDSOwnedList<CRDS_TMCmsg> m_tmcWork;    // working list of the 8A builder
};
