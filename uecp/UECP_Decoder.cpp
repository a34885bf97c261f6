/*
 * Cuts message elements out of a frame's message field, checks them and sends them to the handlers
 * named in UECP_MECTable; also handles RequestMessage, builds acknowledgments and answers, and
 * gives handlers their view of the data sets and programmes. The frame layer first calls
 * GetElementLength to find where each element ends, then DecodeElement for each one. DecodeElement
 * holds the decoder lock, looks up the MEC's row, checks the port's rights byte, runs CheckElement
 * and calls the row's SET member pointer. Every answer builder refills the one m_answer buffer
 * under the same lock and pushes it onto the asking connection's answer queue, so answers from
 * different connections never mix in the buffer.
 */
#include "uecp/UECP_Decoder.h"

#include <algorithm>

#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_PortConn.h"
#include "zklib/Buffer_Queue.h"
#include "zklib/Log.h"
#include "zklib/String.h"

namespace {

// First byte of every acknowledgment SendAcknowledgment builds; LengthOfMessageAcknowledgment
// measures the same element when a peer sends one.
constexpr uint8_t kMECMessageAcknowledgment = 0x18;
// A DSN byte that addresses no data set, for iterators over too-short elements.
constexpr uint32_t kNoDataSet = 17;

// Both bounds count: 17 and 253 are invalid, while 16 and 254 pass this test.
bool IsInvalidDSN(uint8_t dsn) {
  return dsn >= CUECP_Decoder::kFirstInvalidDSN && dsn <= CUECP_Decoder::kLastInvalidDSN;
}

// Linear search; the site and encoder lists stay short, and duplicates do no harm because only
// presence is tested.
bool Contains(const std::vector<uint16_t>& list, uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool Contains(const std::vector<uint8_t>& list, uint8_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

CUECP_Decoder::CUECP_Decoder(CRDSEncoderConfig* config, CRDSGroupGenerator* generator)
    : m_config(config), m_generator(generator) {
  // Capacity stays 0 when this fails; the answers then grow the buffer as they need.
  m_answer.Realloc(kAnswerBufferBytes);
}

// The port table owns its ports, so they are deleted before the decoder's own fields, including
// its locks, go away.
CUECP_Decoder::~CUECP_Decoder() { DeleteAllPorts(); }

// ---- Dispatch ----

int32_t CUECP_Decoder::GetElementLength(CUECP_PortConn* conn, const unsigned char* element,
                                        int32_t left) {
  // Returning -1 after a reply tells the caller to stop cutting this field.
  if (element == nullptr || left < 1) {
    LogError("UECP: insufficient message len (%d)", left);
    conn->Reply(kAckElementLength, "Empty message element", -1, false);
    return -1;
  }
  const UECP_MECInfo* row = FindMEC(element[0]);
  // An unknown MEC takes the rest of the field; it is answered once, by DecodeElement.
  if (row == nullptr) return left;
  // Rows whose length depends on their content measure themselves and make their own reply when
  // the element is too short.
  if (row->m_length != nullptr) return (this->*row->m_length)(conn, element, left);

  const int32_t header = static_cast<int32_t>(row->HeaderSize());
  // Byte 1 is read only when the field holds at least the whole header, which includes the DSN
  // byte.
  if (row->m_hasDSN && left > header - 1 && IsInvalidDSN(element[1])) {
    conn->Reply(kAckDSNError, "Invalid DSN", -1, false);
    return -1;
  }
  // A fixed-length element is not compared with `left` here; CheckElement rejects a shortfall when
  // the element is decoded.
  if (!row->IsVariable()) return header + static_cast<int32_t>(row->m_minLength);
  if (left < header + 1) {
    LogError("UECP: insufficient message len (%d) for MEC %s", left, row->m_name);
    conn->Reply(kAckElementLength,
                StrFormat("Not enough data for MEC %02X (%s)", row->m_mec, row->m_name).c_str(), -1,
                false);
    return -1;
  }
  // Example: a header of 2 bytes followed by MEL 5 gives 2 + 1 + 5 = 8 bytes.
  return header + 1 + element[header];
}

int32_t CUECP_Decoder::LengthOfMessageAcknowledgment(CUECP_PortConn* conn,
                                                     const unsigned char* element, int32_t left) {
  // Code 0 carries no sequence byte: 18 00 is 2 bytes, while 18 03 nn is 3. SendAcknowledgment
  // writes the same two forms.
  if (left > 1) return element[1] == 0 ? 2 : 3;
  LogError("UECP: insufficient message len (%d) for MEC 18: MessageAcknowledgment", left);
  conn->Reply(kAckElementLength, "insufficient message len for MEC 18: MessageAcknowledgment", -1,
              false);
  return -1;
}

int32_t CUECP_Decoder::LengthOfEONelementsEnableDisable(CUECP_PortConn* conn,
                                                        const unsigned char* element,
                                                        int32_t left) {
  // Byte 3 must be present; when its bit 7 is set the element carries one more byte, 5 bytes
  // instead of 4.
  if (left > 3) return (element[3] & 0x80) != 0 ? 5 : 4;
  LogError("UECP: insufficient message len (%d) for MEC 3F: EON elements Enable Disable", left);
  conn->Reply(kAckElementLength, "EON elements Enable/Disable: insufficient message len", -1,
              false);
  return -1;
}

bool CUECP_Decoder::IsAddressedToUs(uint16_t address) {
  // Example: 0x0041 splits into site 1 and encoder 1; 0x0040 is site 1 with encoder 0, which is
  // accepted by every encoder of site 1.
  const uint16_t site = static_cast<uint16_t>(address >> 6);
  const uint8_t encoder = static_cast<uint8_t>(address & 0x3F);
  // Taken because the Add/Remove address members change these lists under the same lock.
  CCritSecLock lock(m_config->GetLock());
  if (site != 0 && !Contains(m_config->m_siteAddresses, site)) return false;
  return encoder == 0 || Contains(m_config->m_encoderAddresses, encoder);
}

bool CUECP_Decoder::CheckElement(CUECP_PortConn* conn, const UECP_MECInfo* row,
                                 const CUECP_Element& element) {
  const uint32_t count = element.GetCount();
  const uint32_t header = row->HeaderSize();
  // Repeated here because DecodeElement may receive an element that did not pass through
  // GetElementLength; count > 1 ensures byte 1 exists.
  if (row->m_hasDSN && count > 1 && IsInvalidDSN(element[1])) {
    conn->Reply(kAckDSNError, "Invalid DSN", -1, false);
    return false;
  }
  uint32_t expected = 0;
  if (row->m_length != nullptr) {
    const int32_t length =
        (this->*row->m_length)(conn, element.GetData(), static_cast<int32_t>(count));
    // The length function has already replied, so only the result is passed on.
    if (length < 0) return false;  // already answered
    expected = static_cast<uint32_t>(length);
  } else if (!row->IsVariable()) {
    expected = header + row->m_minLength;
  } else {
    if (count < header + 1) {
      // Too short to hold its MEL: this expected value can never equal count, so the length reply
      // below is sent.
      expected = header + 1;
    } else {
      const uint32_t mel = element[header];
      // Handlers compute with the MEL; one outside the row's range never reaches them.
      if (mel < row->m_minLength || mel > row->m_maxLength) {
        LogError("UECP: MEL %u outside %u..%u for MEC %s", mel, row->m_minLength, row->m_maxLength,
                 row->m_name);
        conn->Reply(kAckElementLength,
                    StrFormat("MEL %u out of range for MEC %02X (%s)", mel, row->m_mec, row->m_name)
                        .c_str(),
                    -1, false);
        return false;
      }
      expected = header + 1 + mel;
    }
  }
  // Exact match: an element longer than its row allows is also rejected, with the same text.
  if (count != expected) {
    LogError("UECP: insufficient message len (%u) for MEC %s", count, row->m_name);
    conn->Reply(kAckElementLength,
                StrFormat("Not enough data for MEC %02X (%s)", row->m_mec, row->m_name).c_str(), -1,
                false);
    return false;
  }
  return true;
}

bool CUECP_Decoder::DecodeElement(CUECP_PortConn* conn, const CUECP_Element& element) {
  // Held until the handler returns, so handlers and the answer builders they call share m_answer
  // one element at a time.
  CCritSecLock lock(m_lock);
  if (element.IsEmpty()) {
    conn->Reply(kAckElementLength, "Empty message element", -1, false);
    return false;
  }
  const uint8_t mec = element[0];
  // Recorded before any check, so it is already set when any reply below is made.
  conn->SetCurrentMEC(mec);
  const UECP_MECInfo* row = FindMEC(mec);
  // A row that has no SET handler is answered exactly like an unknown MEC.
  if (row == nullptr || row->m_set == nullptr) {
    LogError("UECP: the MEC %02X is not supported !", mec);
    conn->Reply(kAckNotInterpreted, StrFormat("MEC %02X", mec).c_str(), -1, false);
    return false;
  }
  CRDSPortConfig* portConfig = conn->GetConfig();
  bool allowed;
  {
    // Held only for the read and released before the handler runs, since a handler may take the
    // port-table lock, which comes before a port configuration's lock in the lock order.
    CCritSecLock portLock(portConfig->GetLock());
    allowed = (portConfig->GetRight(mec) & 1) != 0;
  }
  if (!allowed) {
    conn->Reply(kAckNotAcceptable, StrFormat("MEC %02X refused for this port", mec).c_str(), -1,
                false);
    return false;
  }
  // Rights come before length, so a refused MEC is answered "not acceptable" even when it is
  // malformed.
  if (!CheckElement(conn, row, element)) return false;
  LogDebug("Parsing MEC %02X : %s", mec, row->m_name);
  return (this->*row->m_set)(conn, element);
}

// ---- Requests ----

bool CUECP_Decoder::OnRequestMessage(CUECP_PortConn* conn, const CUECP_Element& element) {
  // Mode 0 sends no answers, so the request is dropped without a reply.
  if (conn->GetConfig()->GetComMode() == 0) {
    LogInfo("RequestMessage in unidirectional port mode !\n");
    return false;
  }
  const uint8_t requested = element.At(2);
  // The MEL must cover exactly the bytes after it: an element of 5 bytes needs MEL 3.
  if (element.GetCount() < 3 || element[1] != element.GetCount() - 2) {
    LogError("UECP: invalid MEL for MEC 17:%02X", requested);
    conn->Reply(kAckElementLength, StrFormat("Invalid MEL for MEC 17:%02X", requested).c_str(), -1,
                false);
    return false;
  }
  // Recorded before the lookup, so it is already set when the replies below are made.
  conn->SetRequestedMEC(requested);
  const UECP_MECInfo* row = FindMEC(requested);
  if (row == nullptr || row->m_request == nullptr) {
    LogError("UECP: the MEC %02X is not supported (RequestMessage)", requested);
    conn->Reply(kAckNotInterpreted, StrFormat("Request of MEC %02X", requested).c_str(), -1, false);
    return false;
  }
  CRDSPortConfig* portConfig = conn->GetConfig();
  bool allowed;
  {
    CCritSecLock portLock(portConfig->GetLock());
    allowed = (portConfig->GetRight(requested) & 1) != 0;
  }
  if (!allowed) {
    conn->Reply(kAckNotAcceptable,
                StrFormat("Request of MEC %02X refused for this port", requested).c_str(), -1,
                false);
    return false;
  }
  // The requested element is the request's own bytes from the requested MEC on: handlers
  // see exactly what the request carried.
  return (this->*row->m_request)(conn, element.From(2), row);
}

bool CUECP_Decoder::AnswerRequestMessage(CUECP_PortConn* conn, const CUECP_Element&,
                                         const UECP_MECInfo*) {
  // The request handler of RequestMessage itself always refuses.
  conn->Reply(kAckNotAcceptable, "RequestMessage is not allowed", -1, false);
  return false;
}

bool CUECP_Decoder::CheckRequestLength(CUECP_PortConn* conn, const CUECP_Element& request,
                                       uint32_t count) {
  // Example: a request for an element addressed by DSN and PSN needs 3 bytes: MEC, DSN, PSN.
  if (request.Has(count)) return true;
  const uint8_t mec = request.At(0);
  LogError("UECP: request of MEC %02X too short (%u bytes)", mec, request.GetCount());
  conn->Reply(kAckElementLength, StrFormat("Request of MEC %02X too short", mec).c_str(), -1,
              false);
  return false;
}

// ---- Acknowledgments and answers ----

void CUECP_Decoder::SendAcknowledgment(CUECP_PortConn* conn, int code, int32_t sequence,
                                       bool sendNow) {
  // Only the low byte of sequence is sent: 300 becomes 44.
  const unsigned char ack[3] = {kMECMessageAcknowledgment, static_cast<unsigned char>(code),
                                static_cast<unsigned char>(sequence)};
  // Code 0 drops the sequence byte, the same 2-byte form LengthOfMessageAcknowledgment expects.
  const uint32_t length = code == 0 ? 2 : 3;
  if (sendNow) {
    // Not retried: a failed write means the peer is going, and its receiving side ends it.
    (void)conn->Send(ack, length);
  } else if (!conn->GetAnswerQueue().PushBuffer(ack, length, true, true)) {
    LogError("UECP: acknowledgment %02X could not be queued", code);
  }
}

bool CUECP_Decoder::QueueAnswer(CUECP_PortConn* conn) {
  if (conn->GetAnswerQueue().PushBuffer(m_answer, true, true)) return true;
  LogError("UECP: answer of %u bytes could not be queued", m_answer.GetCount());
  return false;
}

bool CUECP_Decoder::SendAnswerBuffer(CUECP_PortConn* conn, const unsigned char* data,
                                     uint32_t length) {
  CCritSecLock lock(m_lock);
  // Cleared first so that nothing from an earlier answer remains; with length 0 an empty answer is
  // queued.
  m_answer.Clear();
  if (length != 0) m_answer.CopyFrom(data, length, 0);
  return QueueAnswer(conn);
}

bool CUECP_Decoder::SendAnswer(CUECP_PortConn* conn, uint8_t mec, const void* data,
                               int32_t length) {
  // When called from a handler, DecodeElement already holds this re-entrant lock on the same
  // thread.
  CCritSecLock lock(m_lock);
  m_answer.Clear();
  m_answer.Add(mec);
  m_answer.Append(static_cast<const unsigned char*>(data), length);
  return QueueAnswer(conn);
}

bool CUECP_Decoder::SendAnswerDSN(CUECP_PortConn* conn, uint8_t mec,
                                  const CRDSEncoderConfig::DSNIterator& dataSet, const void* data,
                                  int32_t length) {
  CCritSecLock lock(m_lock);
  m_answer.Clear();
  m_answer.Add(mec);
  // Example: an iterator at position 2 gives the answer MEC, 02, then data.
  m_answer.Add(static_cast<unsigned char>(dataSet.GetPosition()));
  m_answer.Append(static_cast<const unsigned char*>(data), length);
  return QueueAnswer(conn);
}

bool CUECP_Decoder::SendAnswerDSNPSN(CUECP_PortConn* conn, uint8_t mec,
                                     const CRDSEncoderConfig::PSNIterator& programme,
                                     const void* data, int32_t length) {
  CCritSecLock lock(m_lock);
  m_answer.Clear();
  m_answer.Add(mec);
  // The DSN comes from the data-set iterator inside the programme iterator, and the PSN comes
  // next.
  m_answer.Add(static_cast<unsigned char>(programme.GetDataSets().GetPosition()));
  m_answer.Add(static_cast<unsigned char>(programme.GetPosition()));
  m_answer.Append(static_cast<const unsigned char*>(data), length);
  return QueueAnswer(conn);
}

// ---- Model access ----

CRDSEncoderConfig::DSNIterator CUECP_Decoder::GetDataSets(const CUECP_Element& element) {
  // An element {0x01} has no DSN byte, so 17 is used and the iterator addresses nothing.
  return m_config->GetDataSets(element.Has(2) ? element[1] : kNoDataSet);
}

CRDSEncoderConfig::PSNIterator CUECP_Decoder::GetProgrammes(const CUECP_Element& element) {
  // Both the DSN and PSN bytes are needed; otherwise the walk uses data set 17 and PSN 0 and finds
  // nothing.
  if (!element.Has(3)) return m_config->GetProgrammes(kNoDataSet, 0);
  return m_config->GetProgrammes(element[1], element[2]);
}

bool CUECP_Decoder::ReplyNotFound(CUECP_PortConn* conn,
                                  const CRDSEncoderConfig::PSNIterator& programmes) {
  // A walk that found nothing has run its data-set position to the end, so the requested DSN
  // decides: one that names no data set is a DSN error, otherwise the PSN is missing.
  if (m_config->GetDataSets(programmes.GetDataSets().GetRequested()).AtEnd()) {
    conn->Reply(kAckDSNError, "DSN not found", -1, false);
  } else {
    conn->Reply(kAckPSNError, "PSN not found", -1, false);
  }
  return false;
}

bool CUECP_Decoder::ReplyNotInterpreted(CUECP_PortConn* conn, const char* text) {
  conn->Reply(kAckNotInterpreted, text, -1, false);
  return false;
}

bool CUECP_Decoder::ReplyNotAllowed(CUECP_PortConn* conn, const char* name) {
  conn->Reply(kAckNotAcceptable, StrFormat("%s is not allowed", name).c_str(), -1, false);
  return false;
}
