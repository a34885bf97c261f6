// Handlers of the transparent data, emergency warning, in-house, TMC and free-format elements
// (IEC 62106, UECP message elements 24, 25, 26, 2B and 30).
//
// A SET handler turns its element into a message and queues it on one of the model's message
// lists, from which the group generator sends groups 5A/5B, 9A, 6A/6B, 8A and the free-format
// groups, or it empties those lists. Every size rule is checked before a message is built, so
// a refused element leaves the lists as they were. Lists change under the configuration lock;
// replies and answers are queued after it is left. A REQUEST handler answers the cyclic
// messages of its kind, one element per message in the element's own layout.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"
#include "zklib/String.h"

namespace {

using Lock = std::unique_lock<CCriticalSection>;
using Bytes = std::vector<unsigned char>;
using EKind = CRDSGroupGenerator::EMessageKind;

constexpr uint8_t kMECFreeFormat = 0x24;
constexpr uint8_t kMECIH = 0x25;
constexpr uint8_t kMECTDC = 0x26;
constexpr uint8_t kMECEWS = 0x2B;
constexpr uint8_t kMECTMC = 0x30;

// Configuration byte of these elements: bits 5-6 choose the list.
constexpr uint8_t kBufferShift = 5;
constexpr uint8_t kBufferMask = 0x03;
// 0: the send-once list.
constexpr uint8_t kBufferInvalid = 1;  // TDC: remove one channel; refused by the others
constexpr uint8_t kBufferCyclic = 2;
constexpr uint8_t kBufferDeleteAll = 3;
// Bits 0-4: block B's five type-specific bits (EWS, IH, free format) or the TDC channel.
constexpr uint8_t kLowBits = 0x1F;
// TMC configuration: bits 1-4 the repetitions, bit 7 the send-once messages that go first.
constexpr uint8_t kTMCRepeatShift = 1;
constexpr uint8_t kTMCRepeatMask = 0x0F;
constexpr uint8_t kTMCFirst = 0x80;
constexpr uint32_t kTMCMessageBytes = 5;

// In-house data keeps many send-once messages and few cyclic ones, the reverse of the others.
constexpr size_t kIHOnceMessages = 64;
constexpr size_t kIHCyclicMessages = 8;
constexpr size_t kTMCFirstMessages = 4;

// Answers must fit one message field.
constexpr size_t kMaxAnswerBytes = 255;

uint8_t BufferConfig(uint8_t config) { return (config >> kBufferShift) & kBufferMask; }

// The configuration byte an answered message carries: the cyclic list.
uint8_t CyclicConfig(uint8_t low) {
  return static_cast<uint8_t>((kBufferCyclic << kBufferShift) | low);
}

void AppendU16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value & 0xFF));
}

bool Refuse(CUECP_PortConn* conn, int code, const char* text) {
  conn->Reply(code, text, -1, false);
  return false;
}

// A list counts as full at or above its capacity, so a longer list read from a file takes no
// more; `count` messages must all fit.
template <class T>
bool HasRoom(const CRDSOwnedList<T>& list, size_t capacity, size_t count) {
  return list.size() < capacity && capacity - list.size() >= count;
}

// The send-once and cyclic list of one kind.
template <class T>
struct CListPair {
  CRDSOwnedList<T>& m_once;
  size_t m_onceCapacity;
  CRDSOwnedList<T>& m_cyclic;
  size_t m_cyclicCapacity;
  const char* m_name;           // the kind's text in a code-11 reply
  std::optional<EKind> m_kind;  // the generator's rotation of the kind, when it keeps one
  uint32_t* m_rotation;         // else the lists' own rotation index
};

// Once messages were deleted the kind's rotation starts again at the first message, so the
// next message added goes out from its start. Under the configuration lock.
void ResetPosition(CUECP_Decoder* decoder, std::optional<EKind> kind, uint32_t* rotation) {
  if (kind && decoder->GetGenerator() != nullptr) decoder->GetGenerator()->ResetSendPosition(*kind);
  if (rotation != nullptr) *rotation = 0;
}

template <class T>
bool DeleteAll(CUECP_Decoder* decoder, const CListPair<T>& lists) {
  CRDSEncoderConfig* config = decoder->GetConfig();
  CCritSecLock lock(config->GetLock());
  lists.m_once.clear();
  lists.m_cyclic.clear();
  config->OnGlobalChanged();
  ResetPosition(decoder, lists.m_kind, lists.m_rotation);
  return true;
}

// Appends the messages to the chosen list when all of them fit; otherwise none is added and
// the overflow is answered with 11 and the kind's text, the element still counting as handled.
template <class T>
bool AddMessages(CUECP_Decoder* decoder, CUECP_PortConn* conn,
                 std::vector<std::unique_ptr<T>> messages, CRDSOwnedList<T>& list, size_t capacity,
                 bool cyclic, const char* name) {
  CRDSEncoderConfig* config = decoder->GetConfig();
  {
    CCritSecLock lock(config->GetLock());
    if (HasRoom(list, capacity, messages.size())) {
      for (auto& message : messages) list.push_back(std::move(message));
      // Only the cyclic lists are stored.
      if (cyclic) config->OnGlobalChanged();
      return true;
    }
  }
  conn->Reply(kAckBufferOverflow, name, -1, false);
  return true;
}

template <class T>
bool AddMessage(CUECP_Decoder* decoder, CUECP_PortConn* conn, std::unique_ptr<T> message,
                const CListPair<T>& lists, bool cyclic) {
  std::vector<std::unique_ptr<T>> messages;
  messages.push_back(std::move(message));
  return cyclic ? AddMessages(decoder, conn, std::move(messages), lists.m_cyclic,
                              lists.m_cyclicCapacity, true, lists.m_name)
                : AddMessages(decoder, conn, std::move(messages), lists.m_once,
                              lists.m_onceCapacity, false, lists.m_name);
}

// EWS, IH and free format: block B's bits from the configuration byte, blocks C and D. The
// caller has refused buffer configuration 1.
template <class T>
bool ApplyBlockElement(CUECP_Decoder* decoder, CUECP_PortConn* conn, uint8_t config,
                       uint16_t blockC, uint16_t blockD, const CListPair<T>& lists) {
  const uint8_t buffer = BufferConfig(config);
  if (buffer == kBufferDeleteAll) return DeleteAll(decoder, lists);
  auto message = std::make_unique<T>();
  message->SetBlockB(config & kLowBits);
  message->m_blockC = blockC;
  message->m_blockD = blockD;
  return AddMessage(decoder, conn, std::move(message), lists, buffer == kBufferCyclic);
}

// One answered element of a block message: MEC, the leading bytes, configuration, C, D.
template <class T>
void AppendBlockAnswer(Bytes& out, uint8_t mec, const Bytes& leading, const T& message) {
  out.push_back(mec);
  out.insert(out.end(), leading.begin(), leading.end());
  out.push_back(CyclicConfig(message.GetBlockB()));
  AppendU16(out, message.m_blockC);
  AppendU16(out, message.m_blockD);
}

// Answers what `fill` writes under the configuration lock: 9 "No <kind> to answer" when it
// writes nothing, 9 "<kind> too big to answer" when it does not fit one message field.
template <class Fill>
bool AnswerCyclic(CUECP_Decoder* decoder, CUECP_PortConn* conn, const char* name, Fill fill) {
  Bytes answer;
  {
    CRDSEncoderConfig* config = decoder->GetConfig();
    CCritSecLock lock(config->GetLock());
    fill(*config, answer);
  }
  if (answer.empty())
    return Refuse(conn, kAckNotAcceptable, StrFormat("No %s to answer", name).c_str());
  if (answer.size() > kMaxAnswerBytes)
    return Refuse(conn, kAckNotAcceptable, StrFormat("%s too big to answer", name).c_str());
  return decoder->SendAnswerBuffer(conn, answer.data(), static_cast<uint32_t>(answer.size()));
}

}  // namespace

// ---- Transparent data channels (5A / 5B) ----

bool CUECP_Decoder::OnTDC(CUECP_PortConn* conn, const CUECP_Element& element) {
  // MEC, MEL, version, configuration, MEL - 2 data bytes (the row keeps MEL in 2..253).
  const uint32_t mel = element.At(1);
  const bool versionB = element.At(2) != 0;
  const uint8_t config = element.At(3);
  const uint32_t dataBytes = mel >= 2 ? mel - 2 : 0;
  // A 5A group carries 4 bytes, a 5B group 2: a message of other lengths could not be sent
  // whole.
  if (dataBytes % (versionB ? 2 : 4) != 0) return Refuse(conn, kAckOutOfRange, "Bad TDC Datalen");

  CRDSSpecialMsgLists& all = m_config->m_specialMsgs;
  const CListPair<CRDS_TDCmsg> lists{versionB ? all.m_tdcBOnce : all.m_tdcAOnce,
                                     kMaxOnceMessages,
                                     versionB ? all.m_tdcBCyclic : all.m_tdcACyclic,
                                     kMaxCyclicMessages,
                                     "TDC",
                                     versionB ? EKind::eKIND_TDC_B : EKind::eKIND_TDC_A,
                                     nullptr};
  const uint8_t channel = config & kLowBits;
  switch (BufferConfig(config)) {
    case kBufferDeleteAll:
      return DeleteAll(this, lists);
    case kBufferInvalid: {
      CCritSecLock lock(m_config->GetLock());
      for (CRDSOwnedList<CRDS_TDCmsg>* list : {&lists.m_once, &lists.m_cyclic}) {
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [channel](const std::unique_ptr<CRDS_TDCmsg>& message) {
                                     return message->GetChannel() == channel;
                                   }),
                    list->end());
      }
      m_config->OnGlobalChanged();
      ResetPosition(this, lists.m_kind, nullptr);
      return true;
    }
    default:
      break;
  }
  const bool cyclic = BufferConfig(config) == kBufferCyclic;
  // A message without data would never go on air; it is refused, not acknowledged.
  if (dataBytes == 0)
    return Refuse(conn, kAckNotAcceptable, cyclic ? "Bad TDC Len" : "Bad TDC len");
  auto message = std::make_unique<CRDS_TDCmsg>();
  message->SetChannel(channel);
  const CUECP_Element data = element.From(4);
  for (uint32_t i = 0; i < dataBytes; ++i) message->m_data.push_back(data.At(i));
  return AddMessage(this, conn, std::move(message), lists, cyclic);
}

bool CUECP_Decoder::AnswerTDC(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return AnswerCyclic(this, conn, "TDC", [](CRDSEncoderConfig& config, Bytes& out) {
    const CRDSSpecialMsgLists& all = config.m_specialMsgs;
    for (const bool versionB : {false, true}) {
      for (const auto& message : versionB ? all.m_tdcBCyclic : all.m_tdcACyclic) {
        // A message longer than an element can carry makes the answer too big anyway.
        out.push_back(kMECTDC);
        out.push_back(static_cast<unsigned char>(message->m_data.size() + 2));
        out.push_back(versionB ? 1 : 0);
        out.push_back(CyclicConfig(message->GetChannel()));
        out.insert(out.end(), message->m_data.begin(), message->m_data.end());
      }
    }
  });
}

// ---- Emergency warning (9A) ----

bool CUECP_Decoder::OnEWS(CUECP_PortConn* conn, const CUECP_Element& element) {
  // MEC, configuration, block C, block D.
  const uint8_t config = element.At(1);
  if (BufferConfig(config) == kBufferInvalid)
    return Refuse(conn, kAckNotAcceptable, "EWS bad buffer configuration");
  CRDSSpecialMsgLists& all = m_config->m_specialMsgs;
  const CListPair<CRDS_EWSmsg> lists{
      all.m_ewsOnce, kMaxOnceMessages, all.m_ewsCyclic, kMaxCyclicMessages,
      "EWS",         EKind::eKIND_EWS, nullptr};
  return ApplyBlockElement(this, conn, config, element.U16(2), element.U16(4), lists);
}

bool CUECP_Decoder::AnswerEWS(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return AnswerCyclic(this, conn, "EWS", [](CRDSEncoderConfig& config, Bytes& out) {
    for (const auto& message : config.m_specialMsgs.m_ewsCyclic)
      AppendBlockAnswer(out, kMECEWS, {}, *message);
  });
}

// ---- In-house data (6A / 6B) ----

bool CUECP_Decoder::OnIH(CUECP_PortConn* conn, const CUECP_Element& element) {
  // MEC, version, configuration, block C, block D.
  const bool versionB = element.At(1) != 0;
  const uint8_t config = element.At(2);
  if (BufferConfig(config) == kBufferInvalid)
    return Refuse(conn, kAckNotAcceptable, "IH bad buffer configuration");
  CRDSSpecialMsgLists& all = m_config->m_specialMsgs;
  const CListPair<CRDS_IHmsg> lists{versionB ? all.m_ihBOnce : all.m_ihAOnce,
                                    kIHOnceMessages,
                                    versionB ? all.m_ihBCyclic : all.m_ihACyclic,
                                    kIHCyclicMessages,
                                    "IH",
                                    versionB ? EKind::eKIND_IH_B : EKind::eKIND_IH_A,
                                    nullptr};
  return ApplyBlockElement(this, conn, config, element.U16(3), element.U16(5), lists);
}

bool CUECP_Decoder::AnswerIH(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  return AnswerCyclic(this, conn, "IH", [](CRDSEncoderConfig& config, Bytes& out) {
    const CRDSSpecialMsgLists& all = config.m_specialMsgs;
    for (const auto& message : all.m_ihACyclic) AppendBlockAnswer(out, kMECIH, {0}, *message);
    for (const auto& message : all.m_ihBCyclic) AppendBlockAnswer(out, kMECIH, {1}, *message);
  });
}

// ---- Traffic message channel (8A) ----

bool CUECP_Decoder::OnTMC(CUECP_PortConn* conn, const CUECP_Element& element) {
  // MEC, MEL, configuration, (MEL - 1) / 5 messages of 5 bytes (the row keeps MEL in 1..251).
  const uint32_t mel = element.At(1);
  const uint8_t config = element.At(2);
  const uint8_t buffer = BufferConfig(config);
  if (buffer == kBufferInvalid)
    return Refuse(conn, kAckNotAcceptable, "TMC bad buffer configuration");
  const uint32_t bytes = mel >= 1 ? mel - 1 : 0;
  // Adding needs at least one message; deleting needs none.
  if (bytes % kTMCMessageBytes != 0 || (bytes == 0 && buffer != kBufferDeleteAll))
    return Refuse(conn, kAckOutOfRange, "TMC bad message size");

  CRDSSpecialMsgLists& all = m_config->m_specialMsgs;
  if (buffer == kBufferDeleteAll) {
    CCritSecLock lock(m_config->GetLock());
    all.m_tmcOnce.clear();
    all.m_tmcCyclic.clear();
    all.m_tmcWork.clear();
    m_config->OnGlobalChanged();
    ResetPosition(this, EKind::eKIND_TMC, nullptr);
    return true;
  }

  const uint8_t repeat = (config >> kTMCRepeatShift) & kTMCRepeatMask;
  std::vector<std::unique_ptr<CRDS_TMCmsg>> messages;
  const CUECP_Element data = element.From(3);
  for (uint32_t at = 0; at + kTMCMessageBytes <= bytes; at += kTMCMessageBytes) {
    // Block B's five bits in bits 36-32, block C in 31-16, block D in 15-0; in 64 bits, as an
    // int would overflow at the shift by 24 and cannot shift by 32 at all.
    const uint64_t value = static_cast<uint64_t>(data.At(at) & kLowBits) << 32 |
                           static_cast<uint64_t>(data.At(at + 1)) << 24 |
                           static_cast<uint64_t>(data.At(at + 2)) << 16 |
                           static_cast<uint64_t>(data.At(at + 3)) << 8 |
                           static_cast<uint64_t>(data.At(at + 4));
    auto message = std::make_unique<CRDS_TMCmsg>();
    message->SetRepeat(repeat);
    message->m_values.push_back(value);
    messages.push_back(std::move(message));
  }
  // The element goes in whole or not at all: a cut multi-group message must not go on air.
  if (buffer == kBufferCyclic)
    return AddMessages(this, conn, std::move(messages), all.m_tmcCyclic, kMaxCyclicMessages, true,
                       "TMC");
  if ((config & kTMCFirst) != 0)
    return AddMessages(this, conn, std::move(messages), all.m_tmcWork, kTMCFirstMessages, false,
                       "TMC");
  return AddMessages(this, conn, std::move(messages), all.m_tmcOnce, kMaxOnceMessages, false,
                     "TMC");
}

bool CUECP_Decoder::AnswerTMC(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  // One element per stored message, carrying all of its group values.
  return AnswerCyclic(this, conn, "TMC", [](CRDSEncoderConfig& config, Bytes& out) {
    for (const auto& message : config.m_specialMsgs.m_tmcCyclic) {
      out.push_back(kMECTMC);
      out.push_back(static_cast<unsigned char>(1 + kTMCMessageBytes * message->m_values.size()));
      out.push_back(static_cast<unsigned char>((kBufferCyclic << kBufferShift) |
                                               message->GetRepeat() << kTMCRepeatShift));
      for (const uint64_t value : message->m_values) {
        out.push_back(static_cast<unsigned char>((value >> 32) & kLowBits));
        out.push_back(static_cast<unsigned char>((value >> 24) & 0xFF));
        out.push_back(static_cast<unsigned char>((value >> 16) & 0xFF));
        out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
        out.push_back(static_cast<unsigned char>(value & 0xFF));
      }
    }
  });
}

// ---- Free-format groups ----

bool CUECP_Decoder::OnFreeFormat(CUECP_PortConn* conn, const CUECP_Element& element) {
  // MEC, group type code, configuration, block C, block D.
  const uint8_t code = element.At(1);
  const uint8_t config = element.At(2);
  if (BufferConfig(config) == kBufferInvalid)
    return Refuse(conn, kAckNotAcceptable, "FreeFormat bad buffer config");
  if (code >= kGroupTypeCount) return Refuse(conn, kAckNotAcceptable, "FreeFormat Bad group");
  CRDS_FreeFormatGroupMsgs& group = m_config->m_freeFormatGroups[code];
  const CListPair<CRDS_FreeFormatMsg> lists{group.m_once,          kMaxOnceMessages, group.m_cyclic,
                                            kMaxCyclicMessages,    "FreeFormat",     std::nullopt,
                                            &group.m_rotationIndex};
  return ApplyBlockElement(this, conn, config, element.U16(3), element.U16(5), lists);
}

bool CUECP_Decoder::AnswerFreeFormat(CUECP_PortConn* conn, const CUECP_Element&,
                                     const UECP_MECInfo*) {
  return AnswerCyclic(this, conn, "FreeFormat", [](CRDSEncoderConfig& config, Bytes& out) {
    for (uint32_t code = 0; code < kGroupTypeCount; ++code) {
      for (const auto& message : config.m_freeFormatGroups[code].m_cyclic)
        AppendBlockAnswer(out, kMECFreeFormat, {static_cast<unsigned char>(code)}, *message);
    }
  });
}
