// The board's UECP decoder when the board is linked to the control server: after every accepted
// UECP element that changes a forwarded value it sends the new value as a key=value line, and it
// applies the key=value lines the control server sends. Forwarded values belong to the encoder
// configuration as a whole or to the tuned programme (the first programme of the current data
// set); other programmes and data sets are neither sent nor received.
//
// Sending: every notifier copies its value(s) under the configuration lock and sends after
// leaving it. Inside an element handler the decoder lock is held, and it serialises every port
// of the board, so a wait for the control server's answer there would stall them all: lines an
// element causes are collected and sent once DecodeElement has left the decoder lock, in the
// order the elements were handled. Outside a handler (push after login, registration) a
// notifier sends at once.
//
// Text values: a carriage return or line feed in a value would end the line early and send the
// rest as a command of its own, so each goes out as a blank; the model keeps its text, and an
// applier compares a received text with the model's text as it would be sent, so the control
// server echoing a value back changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bridge/UECP_PropertyTable.h"
#include "uecp/UECP_Decoder.h"
#include "zklib/CriticalSection.h"
#include "zklib/Log.h"

class CCoravelNotify;
class CRDSProgramme;

class CUECP_DecoderZK : public CUECP_Decoder {
 public:
  // Neither pointer is owned. The link may be null (then nothing is sent) and set later.
  CUECP_DecoderZK(CRDSEncoderConfig* config, CRDSGroupGenerator* generator,
                  CCoravelNotify* link = nullptr);
  // Stops the ports first: their connections call into this object until they are joined.
  ~CUECP_DecoderZK() override;

  void SetLink(CCoravelNotify* link) { m_link.store(link); }
  CCoravelNotify* GetLink() const { return m_link.load(); }

  // The base dispatch, then the lines the element caused are sent with no lock of the UECP
  // path held.
  bool DecodeElement(CUECP_PortConn* conn, const CUECP_Element& element) override;

  // Handlers of forwarded values: the base handler, then, when it accepted the element, the
  // notifier of the value (for the programme handlers only when the element addressed the
  // tuned programme).
  bool OnPI(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnPS(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnDI(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnTA_TP(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnMS(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnPTY(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnRT(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnAF(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnRDSOnOff(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnRDSPhase(CUECP_PortConn* conn, const CUECP_Element& element) override;
  bool OnRDSLevel(CUECP_PortConn* conn, const CUECP_Element& element) override;
  // A new current data set: every notifier, so the control server shows the new tuned
  // programme.
  bool OnDataSetSelect(CUECP_PortConn* conn, const CUECP_Element& element) override;

  // Formats one line and sends it, waiting for the answer. False without a word when there is
  // no link or it is not connected; false with "CRV failed cmd : %s" when no answer came, and
  // with "CRV failed cmd : %s answer %s" when the answer was a refusal ('*').
  bool SendCommand(const char* format, ...) ZK_PRINTF(2, 3);
  // Every notifier in table order; results ignored. Called after each login.
  void NotifyAllProperties();
  // "key!" for every key of the table, all of them even after a failure; true when every one
  // was accepted.
  bool RegisterCommands();
  // One line of the control server: an optional leading '!', then key=value. Calls the
  // applier of every row naming the key; true when one was called.
  bool OnPropertyReceived(const std::string& line);

  // ---- Notifiers: the value's line(s); false when nothing could be sent. ----
  bool NotifyPI();
  bool NotifyPS();
  bool NotifyDI();
  bool NotifyTA_TP();
  bool NotifyMS();
  bool NotifyPTY();
  bool NotifyRT();
  bool NotifyAF();
  bool NotifyRDSOn();
  bool NotifyRDSPhase();
  bool NotifyRdsLevel();
  bool NotifyPS_UseWide();
  bool NotifyPS_Wide();
  bool NotifyPS_MainTm();
  bool NotifyPS_AltTm();
  bool NotifyPS_ChrTm();
  bool NotifyPS_WrdTime();
  bool NotifyPS_RptMode();
  bool NotifyPS_ChrCnt();
  bool NotifyPS_SclMd();
  bool NotifyPS_WrdAl();
  bool NotifyPS_WrdScl();
  bool NotifyPS_CatOn();
  bool NotifyPS_Cat();
  bool NotifyPS_UseStic();
  bool NotifyPS_Statics();
  bool NotifyPS_UseDyn();
  bool NotifyPS_DynCfg();
  bool NotifyRT_Strategy();

  // ---- Appliers: parse the value and store it when it differs; always true. ----
  bool ApplyPI(const char* key, const char* value);
  bool ApplyPS(const char* key, const char* value);
  bool ApplyDI(const char* key, const char* value);
  bool ApplyTA_TP(const char* key, const char* value);
  bool ApplyMS(const char* key, const char* value);
  bool ApplyPTY(const char* key, const char* value);
  bool ApplyRT(const char* key, const char* value);
  bool ApplyAF(const char* key, const char* value);
  bool ApplyRDSOn(const char* key, const char* value);
  bool ApplyRDSPhase(const char* key, const char* value);
  bool ApplyRdsLevel(const char* key, const char* value);
  bool ApplyPS_UseWide(const char* key, const char* value);
  bool ApplyPS_Wide(const char* key, const char* value);
  bool ApplyPS_MainTm(const char* key, const char* value);
  bool ApplyPS_AltTm(const char* key, const char* value);
  bool ApplyPS_ChrTm(const char* key, const char* value);
  bool ApplyPS_WrdTime(const char* key, const char* value);
  bool ApplyPS_RptMode(const char* key, const char* value);
  bool ApplyPS_ChrCnt(const char* key, const char* value);
  bool ApplyPS_SclMd(const char* key, const char* value);
  bool ApplyPS_WrdAl(const char* key, const char* value);
  bool ApplyPS_WrdScl(const char* key, const char* value);
  bool ApplyPS_CatOn(const char* key, const char* value);
  bool ApplyPS_Cat(const char* key, const char* value);
  bool ApplyPS_UseStic(const char* key, const char* value);
  bool ApplyPS_Statics(const char* key, const char* value);
  bool ApplyPS_UseDyn(const char* key, const char* value);
  bool ApplyPS_DynCfg(const char* key, const char* value);
  bool ApplyRT_Strategy(const char* key, const char* value);
  bool ApplyVornRDS_PS_Dyn(const char* key, const char* value);
  bool ApplyVornRDS_PS_ActiveTime(const char* key, const char* value);
  bool ApplyVornRDS_PS_DynOn(const char* key, const char* value);
  bool ApplyVornRDS_PS_DynUpdate(const char* key, const char* value);

  // The most AF codes one RDS.AF line may set: a count byte 224 + n says at most 25.
  static constexpr int kMaxAFCodes = 25;

 protected:
  // The link's two operations, kept apart so the decoder can be tested without one.
  // Whether the link's client has a socket.
  virtual bool LinkConnected();
  // CCoravelNotify::SendCommand: 1 when an answer arrived (in reply), 0 otherwise.
  virtual int LinkSendCommand(const char* command, std::string* reply);

 private:
  enum class Change { kCurrentProgramme, kGlobal, kModified };
  using Lines = std::vector<std::string>;

  // The tuned programme, with the configuration lock held by the caller; null after logging
  // "Bad DSN %d", "Bad PSN %d in DSN %d" or "PSN %d in DSN %d not found".
  CRDSProgramme* FindFirstProgramme();
  // Calls read(programme) under the configuration lock; false when there is no tuned
  // programme.
  template <class Read>
  bool ReadFirstProgramme(Read read);
  // Calls change(programme) under the configuration lock; when it returns true, the change
  // notification. Always true.
  template <class Apply>
  bool ApplyToFirstProgramme(Change kind, Apply change);
  void Notify(Change kind);
  // Whether the element's DSN and PSN bytes address the tuned programme.
  bool AddressesFirstProgramme(const CUECP_Element& element);
  // Sends the lines in order, stopping at the first failure; inside a handler they are
  // collected instead (and true is returned).
  bool Forward(Lines lines);
  bool SendLines(const Lines& lines);
  // Sends what the handlers collected, in the order they were handled. One thread sends at a
  // time; a thread that finds another one sending leaves its lines to it.
  void FlushPending();

  std::atomic<CCoravelNotify*> m_link{nullptr};
  CCriticalSection m_pendingLock;
  std::deque<Lines> m_pending;  // under m_pendingLock
  bool m_flushing = false;      // under m_pendingLock
};
