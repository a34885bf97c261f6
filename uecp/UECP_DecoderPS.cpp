// Handlers of the programme service elements: PI, PS, PIN, DI, TA/TP, MS, PTY, PTYN, radiotext,
// AF and EON AF lists, slow labelling codes and linkage information (IEC 62106, UECP message
// elements 01-07, 0A, 13, 14, 1A, 2E, 3E).
//
// A SET handler walks the programmes (or data sets) its DSN and PSN address and, under the
// configuration lock, stores the new value where it differs, then tells the configuration which
// programme changed and, for the tuned programme, nudges the group generator. A REQUEST handler
// answers one element per addressed programme. The configuration lock is left around every
// reply and answer, so queueing them never happens under it.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "rds/RDSProgramme.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"

namespace {

using Lock = std::unique_lock<CCriticalSection>;
using PSNIterator = CRDSEncoderConfig::PSNIterator;
using DSNIterator = CRDSEncoderConfig::DSNIterator;

// Radiotext configuration byte (UECP MEC 0A): bit 0 A/B toggle, bits 1-4 number of
// transmissions, bits 5-6 buffer configuration (00 = flush the buffer first).
constexpr uint8_t kRTToggle = 0x01;
constexpr uint8_t kRTBufferMask = 0x60;
constexpr uint8_t kRTAddToBuffer = 0x40;
// AF and EON AF elements: the position that means "after the last stored byte".
constexpr uint16_t kAppendPosition = 0xFFFF;
// An AF answer is MEC, DSN, PSN, MEL, position (2), bytes: a message field holds 255 bytes, so
// at most 249 list bytes go into one answer.
constexpr uint32_t kMaxAFAnswerBytes = 249;

uint32_t DataSetIndex(const DSNIterator& dataSets) {
  const int32_t dsn = dataSets.GetDSN();
  return dsn > 0 ? static_cast<uint32_t>(dsn - 1) : 0;
}

uint32_t ProgrammeIndex(const PSNIterator& it) {
  return it.GetProgrammeIndex() > 0 ? static_cast<uint32_t>(it.GetProgrammeIndex()) : 0;
}

void NotifyProgramme(CRDSEncoderConfig* config, const PSNIterator& it) {
  config->OnProgrammeChanged(DataSetIndex(it.GetDataSets()), ProgrammeIndex(it));
}

bool InCurrentDataSet(const CRDSEncoderConfig* config, const PSNIterator& it) {
  return it.GetDataSets().GetDSN() == static_cast<int32_t>(config->m_currentDataSet);
}

// The programme the receivers are tuned to: the first programme of the current data set.
bool IsTuned(const CRDSEncoderConfig* config, const PSNIterator& it) {
  return InCurrentDataSet(config, it) && it.GetProgrammeIndex() == 0;
}

// Calls apply(programme, iterator, lock) for every programme the element addresses, under the
// configuration lock; apply stores, notifies and may leave the lock for a reply (it must hold
// it again when it returns). Nothing addressed: 4 or 5, false.
template <class Apply>
bool WalkProgrammes(CUECP_Decoder* decoder, CUECP_PortConn* conn, const CUECP_Element& element,
                    Apply apply) {
  CRDSEncoderConfig* config = decoder->GetConfig();
  Lock lock(config->GetLock());
  PSNIterator it = decoder->GetProgrammes(element);
  if (it.AtEnd()) {
    lock.unlock();
    return decoder->ReplyNotFound(conn, it);
  }
  for (; !it.AtEnd(); it.Next()) {
    CRDSProgramme* programme = it.GetProgramme();
    if (programme != nullptr) apply(*programme, it, lock);
  }
  return true;
}

// The same over data sets (elements without a PSN); nothing addressed: 4, false.
template <class Apply>
bool WalkDataSets(CUECP_Decoder* decoder, CUECP_PortConn* conn, const CUECP_Element& element,
                  Apply apply) {
  CRDSEncoderConfig* config = decoder->GetConfig();
  Lock lock(config->GetLock());
  DSNIterator it = decoder->GetDataSets(element);
  if (it.AtEnd()) {
    lock.unlock();
    conn->Reply(kAckDSNError, "DSN not found", -1, false);
    return false;
  }
  for (; !it.AtEnd(); it.Next()) {
    CRDSDataSet* dataSet = it.GetDataSet();
    if (dataSet != nullptr) apply(*dataSet, it);
  }
  return true;
}

// Answers one element per addressed programme: read(programme, data) fills the answer's data
// (after DSN and PSN) under the configuration lock; when it returns false the programme is
// answered with 11 and refusalText instead. The request must hold `needed` bytes.
template <class Read>
bool AnswerProgrammes(CUECP_Decoder* decoder, CUECP_PortConn* conn, const CUECP_Element& request,
                      uint32_t needed, const char* refusalText, Read read) {
  if (!decoder->CheckRequestLength(conn, request, needed)) return false;
  const uint8_t mec = request[0];
  Lock lock(decoder->GetConfig()->GetLock());
  PSNIterator it = decoder->GetProgrammes(request);
  if (it.AtEnd()) {
    lock.unlock();
    return decoder->ReplyNotFound(conn, it);
  }
  std::vector<unsigned char> data;
  for (; !it.AtEnd(); it.Next()) {
    const CRDSProgramme* programme = it.GetProgramme();
    if (programme == nullptr) continue;
    data.clear();
    const bool ok = read(*programme, data);
    lock.unlock();
    if (ok) {
      // An answer the queue cannot take is logged there; the other programmes still answer.
      (void)decoder->SendAnswerDSNPSN(conn, mec, it, data.data(),
                                      static_cast<int32_t>(data.size()));
    } else {
      conn->Reply(kAckBufferOverflow, refusalText, -1, false);
    }
    lock.lock();
  }
  return true;
}

void AppendU16(std::vector<unsigned char>& data, uint16_t value) {
  data.push_back(static_cast<unsigned char>(value >> 8));
  data.push_back(static_cast<unsigned char>(value & 0xFF));
}

// An 8-character label as carried by PS and PTYN: the text ends at the first NUL.
bool LabelEquals(const char* stored, const unsigned char* label) {
  return std::strncmp(stored, reinterpret_cast<const char*>(label), CRDSProgramme::kPSLength) == 0;
}

// The label bytes of a PS or PTYN element (after MEC, DSN and PSN).
struct CLabel {
  explicit CLabel(const CUECP_Element& element) {
    for (int i = 0; i < CRDSProgramme::kPSLength; ++i) m_bytes[i] = element.At(3 + i);
  }
  unsigned char m_bytes[CRDSProgramme::kPSLength];
};

void StoreLabel(char* stored, const unsigned char* label) {
  // strncpy's NUL filling is what keeps a shorter label from showing the old one's tail.
  std::strncpy(stored, reinterpret_cast<const char*>(label), CRDSProgramme::kPSLength);
  stored[CRDSProgramme::kPSLength] = 0;
}

// Writes count bytes into an AF-style list of `usable` bytes and a terminating byte, from
// `position` or, for kAppendPosition, from the list's end. Returns the bytes stored; overflow is
// set when any byte found no room. The terminating byte stays 0: only a final 0 may land there.
uint32_t StoreListBytes(uint8_t* list, uint32_t usable, uint16_t position,
                        const unsigned char* bytes, uint32_t count, bool& overflow) {
  uint32_t start = position;
  if (position == kAppendPosition) {
    start = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(list), usable));
  }
  if (start >= usable) {
    overflow = true;
    return 0;
  }
  uint32_t stored = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = start + i;
    if (index < usable) {
      list[index] = bytes[i];
    } else if (index == usable && i + 1 == count && bytes[i] == 0) {
      list[index] = 0;
    } else {
      overflow = true;
      break;
    }
    ++stored;
  }
  return stored;
}

// The list bytes of an AF or EON AF element: MEL - 2 of them after the position, and never
// more than the element holds.
CUECP_Element ListBytes(const CUECP_Element& element) {
  const uint8_t mel = element.At(3);
  const CUECP_Element rest = element.From(6);
  const uint32_t count = mel > 2 ? mel - 2u : 0;
  return CUECP_Element(rest.GetData(), count < rest.GetCount() ? count : rest.GetCount());
}

// The answer data of an AF-style list from `position`: MEL, position, the bytes to the list's
// end and a terminating 0; a longer rest is cut to what one answer holds, without the 0.
bool ReadListBytes(const uint8_t* list, uint32_t usable, uint16_t position,
                   std::vector<unsigned char>& data) {
  const uint32_t count =
      static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(list), usable));
  if (position > count) return false;
  const uint32_t rest = count - position;
  const bool cut = rest >= kMaxAFAnswerBytes;
  const uint32_t sent = cut ? kMaxAFAnswerBytes : rest;
  data.push_back(static_cast<unsigned char>(sent + (cut ? 2 : 3)));
  AppendU16(data, position);
  data.insert(data.end(), list + position, list + position + sent);
  if (!cut) data.push_back(0);
  return true;
}

}  // namespace

// ---- PI, PIN, linkage information: 16-bit values taken whole ----

bool CUECP_Decoder::OnPI(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint16_t pi = element.U16(3);
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (p.m_pi == pi) return;
    p.m_pi = pi;
    NotifyProgramme(m_config, it);
  });
}

bool CUECP_Decoder::AnswerPI(CUECP_PortConn* conn, const CUECP_Element& request,
                             const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            AppendU16(data, p.m_pi);
                            return true;
                          });
}

bool CUECP_Decoder::OnPIN(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint16_t pin = element.U16(3);
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (p.m_pin == pin) return;
    p.m_pin = pin;
    NotifyProgramme(m_config, it);
    // Receivers learn a new PIN only from type-1 groups: send a few at once.
    if (m_generator != nullptr && IsTuned(m_config, it)) m_generator->SetPending1BCount(4);
  });
}

bool CUECP_Decoder::AnswerPIN(CUECP_PortConn* conn, const CUECP_Element& request,
                              const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            AppendU16(data, p.m_pin);
                            return true;
                          });
}

bool CUECP_Decoder::OnLinkageInformation(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint16_t linkage = element.U16(3);
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (p.m_linkageInfo == linkage) return;
    p.m_linkageInfo = linkage;
    NotifyProgramme(m_config, it);
  });
}

bool CUECP_Decoder::AnswerLinkageInformation(CUECP_PortConn* conn, const CUECP_Element& request,
                                             const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            AppendU16(data, p.m_linkageInfo);
                            return true;
                          });
}

// ---- PS and PTYN: 8-character labels ----

bool CUECP_Decoder::OnPS(CUECP_PortConn* conn, const CUECP_Element& element) {
  const CLabel label(element);
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (LabelEquals(p.m_ps, label.m_bytes)) return;
    StoreLabel(p.m_ps, label.m_bytes);
    NotifyProgramme(m_config, it);
  });
}

bool CUECP_Decoder::AnswerPS(CUECP_PortConn* conn, const CUECP_Element& request,
                             const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            data.assign(p.m_ps, p.m_ps + CRDSProgramme::kPSLength);
                            return true;
                          });
}

bool CUECP_Decoder::OnPTYN(CUECP_PortConn* conn, const CUECP_Element& element) {
  const CLabel label(element);
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (LabelEquals(p.m_ptyn, label.m_bytes)) return;
    StoreLabel(p.m_ptyn, label.m_bytes);
    NotifyProgramme(m_config, it);
    // A new name starts at its first segment with the other A/B flag, so receivers drop the
    // old one instead of mixing the two (IEC 62106, group 10A).
    if (m_generator != nullptr && IsTuned(m_config, it)) m_generator->OnPTYNChanged();
  });
}

bool CUECP_Decoder::AnswerPTYN(CUECP_PortConn* conn, const CUECP_Element& request,
                               const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            data.assign(p.m_ptyn, p.m_ptyn + CRDSProgramme::kPSLength);
                            return true;
                          });
}

// ---- DI, TA/TP, MS, PTY: bits of one data byte ----

bool CUECP_Decoder::OnDI(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint8_t di = element.At(3) & CRDSProgramme::kDIMask;
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (p.GetDI() == di) return;
    p.SetDI(di);
    NotifyProgramme(m_config, it);
  });
}

bool CUECP_Decoder::AnswerDI(CUECP_PortConn* conn, const CUECP_Element& request,
                             const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            data.push_back(p.GetDI());
                            return true;
                          });
}

bool CUECP_Decoder::OnTA_TP(CUECP_PortConn* conn, const CUECP_Element& element) {
  const bool ta = (element.At(3) & 0x01) != 0;
  const bool tp = (element.At(3) & 0x02) != 0;
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    const bool taChanged = p.GetTA() != ta;
    if (!taChanged && p.GetTP() == tp) return;
    p.SetFlag(CRDSProgramme::kFlagTA, ta);
    p.SetFlag(CRDSProgramme::kFlagTP, tp);
    NotifyProgramme(m_config, it);
    // A traffic announcement that starts or ends is signalled in a burst of 15B (tuned
    // programme) or 14B (other networks) groups.
    if (taChanged && m_generator != nullptr && InCurrentDataSet(m_config, it)) {
      m_generator->OnTrafficFlagsChanged(static_cast<uint32_t>(it.GetDataSets().GetPosition()),
                                         static_cast<uint32_t>(it.GetPosition()));
    }
  });
}

bool CUECP_Decoder::AnswerTA_TP(CUECP_PortConn* conn, const CUECP_Element& request,
                                const UECP_MECInfo*) {
  return AnswerProgrammes(
      this, conn, request, 3, nullptr,
      [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
        data.push_back(static_cast<unsigned char>((p.GetTP() ? 2 : 0) | (p.GetTA() ? 1 : 0)));
        return true;
      });
}

bool CUECP_Decoder::OnMS(CUECP_PortConn* conn, const CUECP_Element& element) {
  const bool ms = (element.At(3) & 0x01) != 0;
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (p.GetMS() == ms) return;
    p.SetFlag(CRDSProgramme::kFlagMS, ms);
    NotifyProgramme(m_config, it);
  });
}

bool CUECP_Decoder::AnswerMS(CUECP_PortConn* conn, const CUECP_Element& request,
                             const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            data.push_back(p.GetMS() ? 1 : 0);
                            return true;
                          });
}

bool CUECP_Decoder::OnPTY(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint8_t pty = element.At(3) & 0x1F;
  return WalkProgrammes(this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock&) {
    if (p.m_pty == pty) return;
    p.m_pty = pty;
    NotifyProgramme(m_config, it);
  });
}

bool CUECP_Decoder::AnswerPTY(CUECP_PortConn* conn, const CUECP_Element& request,
                              const UECP_MECInfo*) {
  return AnswerProgrammes(this, conn, request, 3, nullptr,
                          [](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            data.push_back(p.m_pty);
                            return true;
                          });
}

// ---- Radiotext ----

bool CUECP_Decoder::OnRT(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint8_t mel = element.At(3);
  const uint8_t config = mel > 0 ? element.At(4) : 0;
  const bool flush = mel == 0 || (config & kRTBufferMask) == 0;
  // The text is what the MEL announces, and never more than the element holds.
  const CUECP_Element text = element.From(5);
  int textLength = mel > 0 ? mel - 1 : 0;
  if (static_cast<uint32_t>(textLength) > text.GetCount()) {
    textLength = static_cast<int>(text.GetCount());
  }
  const uint8_t flags =
      static_cast<uint8_t>(((config & kRTToggle) ? CRDS_RTMessage::kToggleAB : 0) |
                           ((config >> 1) & CRDS_RTMessage::kRepeatMask));
  return WalkProgrammes(
      this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock& lock) {
        if (flush) p.ClearRadiotext();
        bool full = false;
        int32_t appended = -1;
        if (textLength > 0) {
          if (p.m_radiotext.size() >= CRDSProgramme::kMaxRadiotext) {
            full = true;
          } else {
            auto message = std::make_unique<CRDS_RTMessage>();
            message->SetText(reinterpret_cast<const char*>(text.GetData()), textLength);
            message->m_flags = flags;
            p.m_radiotext.push_back(std::move(message));
            appended = static_cast<int32_t>(p.m_radiotext.size()) - 1;
          }
        }
        if (m_generator != nullptr && IsTuned(m_config, it) && (flush || appended >= 0)) {
          m_generator->OnRadiotextChanged(flush, appended);
        }
        NotifyProgramme(m_config, it);
        if (full) {
          lock.unlock();
          conn->Reply(kAckBufferOverflow, "Radio Text", -1, false);
          lock.lock();
        }
      });
}

bool CUECP_Decoder::AnswerRT(CUECP_PortConn* conn, const CUECP_Element& request,
                             const UECP_MECInfo*) {
  // A request without a message index asks for the first message.
  const uint8_t index = request.At(3, 0);
  return AnswerProgrammes(
      this, conn, request, 3, nullptr,
      [index](const CRDSProgramme& p, std::vector<unsigned char>& data) {
        const CRDS_RTMessage* message =
            index < p.m_radiotext.size() ? p.m_radiotext[index].get() : nullptr;
        const int length = message != nullptr ? message->GetLength() : 0;
        if (length == 0) {
          data.push_back(0);
          return true;
        }
        data.push_back(static_cast<unsigned char>(length + 1));
        data.push_back(static_cast<unsigned char>((message->GetRepeat() << 1) |
                                                  (message->GetToggleAB() ? kRTToggle : 0) |
                                                  (index != 0 ? kRTAddToBuffer : 0)));
        data.insert(data.end(), message->GetText(), message->GetText() + length);
        return true;
      });
}

// ---- AF and EON AF lists ----

bool CUECP_Decoder::OnAF(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint16_t position = element.U16(4);
  const CUECP_Element bytes = ListBytes(element);
  return WalkProgrammes(
      this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock& lock) {
        bool overflow = false;
        const uint32_t stored = StoreListBytes(p.m_af, CRDSProgramme::kAFLength, position,
                                               bytes.GetData(), bytes.GetCount(), overflow);
        if (stored > 0) NotifyProgramme(m_config, it);
        if (overflow) {
          lock.unlock();
          conn->Reply(kAckBufferOverflow, "Alternate Frequencies", -1, false);
          lock.lock();
        }
      });
}

bool CUECP_Decoder::AnswerAF(CUECP_PortConn* conn, const CUECP_Element& request,
                             const UECP_MECInfo*) {
  // MEC, DSN, PSN and the 16-bit position: a request without the position is incomplete.
  const uint16_t position = request.U16(3);
  return AnswerProgrammes(this, conn, request, 5, "Alternate Frequencies",
                          [position](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            return ReadListBytes(p.m_af, CRDSProgramme::kAFLength, position, data);
                          });
}

bool CUECP_Decoder::OnEON_AF(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint16_t position = element.U16(4);
  const CUECP_Element bytes = ListBytes(element);
  return WalkProgrammes(
      this, conn, element, [&](CRDSProgramme& p, const PSNIterator& it, Lock& lock) {
        bool overflow = false;
        const uint32_t stored = StoreListBytes(p.m_eonAf, CRDSProgramme::kEonAFLength, position,
                                               bytes.GetData(), bytes.GetCount(), overflow);
        if (stored > 0) NotifyProgramme(m_config, it);
        if (overflow) {
          lock.unlock();
          conn->Reply(kAckBufferOverflow, "EON Alternate Frequencies", -1, false);
          lock.lock();
        }
      });
}

bool CUECP_Decoder::AnswerEON_AF(CUECP_PortConn* conn, const CUECP_Element& request,
                                 const UECP_MECInfo*) {
  const uint16_t position = request.U16(3);
  return AnswerProgrammes(this, conn, request, 5, "EON Alternate Frequencies",
                          [position](const CRDSProgramme& p, std::vector<unsigned char>& data) {
                            return ReadListBytes(p.m_eonAf, CRDSProgramme::kEonAFLength, position,
                                                 data);
                          });
}

// ---- Slow labelling codes (per data set) ----

bool CUECP_Decoder::OnSlowLabelingCodes(CUECP_PortConn* conn, const CUECP_Element& element) {
  // First data byte: bit 7 unused, bits 4-6 variant, bits 0-3 the code's high bits
  // (IEC 62106, group 1A block C).
  const uint8_t high = element.At(2);
  const uint32_t variant = (high >> 4) & 0x07;
  const uint16_t code = static_cast<uint16_t>(((high & 0x0F) << 8) | element.At(3));
  const bool result = WalkDataSets(this, conn, element, [&](CRDSDataSet& d, const DSNIterator& it) {
    if (d.m_slowLabelingCodes[variant] == code) return;
    d.m_slowLabelingCodes[variant] = code;
    m_config->OnDataSetChanged(DataSetIndex(it));
  });
  if (result) m_config->SetModified();
  return result;
}

bool CUECP_Decoder::AnswerSlowLabelingCodes(CUECP_PortConn* conn, const CUECP_Element& request,
                                            const UECP_MECInfo*) {
  // MEC, DSN and the variant asked for: a request without the variant is incomplete.
  if (!CheckRequestLength(conn, request, 3)) return false;
  const uint8_t mec = request[0];
  const uint32_t variant = request[2] & 0x07;
  Lock lock(m_config->GetLock());
  DSNIterator it = GetDataSets(request);
  if (it.AtEnd()) {
    lock.unlock();
    conn->Reply(kAckDSNError, "DSN not found", -1, false);
    return false;
  }
  for (; !it.AtEnd(); it.Next()) {
    const CRDSDataSet* dataSet = it.GetDataSet();
    if (dataSet == nullptr) continue;
    const uint16_t code = dataSet->m_slowLabelingCodes[variant];
    const unsigned char data[2] = {
        static_cast<unsigned char>((variant << 4) | ((code >> 8) & 0x0F)),
        static_cast<unsigned char>(code & 0xFF)};
    lock.unlock();
    // An answer the queue cannot take is logged there; the other data sets still answer.
    (void)SendAnswerDSN(conn, mec, it, data, 2);
    lock.lock();
  }
  return true;
}
