// Handlers of the open data application elements: applications and their group types, their
// short messages (3A) and data groups, the 3A sequence of a data set, the relative priority
// list, the burst and timing settings of the ODA group types and the ODA rights of the ports.
// Element layouts: IEC 62106 UECP message elements 40..47.
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "rds/RDSGroupGenerator.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_Port.h"
#include "uecp/UECP_PortConn.h"
#include "uecp/UECP_PortIterator.h"
#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/TimeUtils.h"

namespace {

using Answer = std::vector<unsigned char>;
using FreeFormatList = CRDSOwnedList<CRDS_ODAFreeFormatMsg>;

constexpr uint8_t kMECConfigAndShortMessage = 0x40;
constexpr uint8_t kMECIdentificationGroupUsage = 0x41;
constexpr uint8_t kMECFreeFormatGroup = 0x42;
constexpr uint8_t kMECRelativePriority = 0x43;
constexpr uint8_t kMECBurstModeControl = 0x44;
constexpr uint8_t kMECSpinningWheelTiming = 0x45;
constexpr uint8_t kMECDataCommand = 0x46;
constexpr uint8_t kMECDataCommandAccessRight = 0x47;

// Buffer configuration (bits 0-1 of the configuration byte).
constexpr uint8_t kBufferOnce = 0;
constexpr uint8_t kBufferInvalid = 1;
constexpr uint8_t kBufferCyclic = 2;
constexpr uint8_t kBufferDelete = 3;
// Bit 6 of the data command's configuration: one short message instead of a data group.
constexpr uint8_t kShortForm = 0x40;
// Repetition class (bits 2-3) and target list (bits 4-5) take the values 0..2.
constexpr uint8_t kMaxClass = 2;

// Send-once targets: 0 the application's 8-entry list, 1 its 4-entry list, 2 the 4-entry list
// of its group type's record.
constexpr uint8_t kTargetApplication8 = 0;
constexpr uint8_t kTargetApplication4 = 1;
constexpr size_t kMaxTarget4 = 4;
constexpr size_t kMaxTarget8 = 8;

// Every new AID adds an application with lists of up to 64 messages and a file entry: the
// number is bounded so that neither memory nor the board file grows without limit.
constexpr size_t kMaxApplications = 64;
constexpr size_t kMaxODARightsPerPort = 256;

constexpr uint16_t kEveryAID = 0xFFFF;
constexpr uint8_t kEveryCode = 0xFF;
constexpr uint8_t kAskingPort = 0;
constexpr uint8_t kFirstBadPort = 16;
constexpr uint8_t kLastBadPort = 253;

// MEL of a short-form data command and of the long forms of a version A and B group.
constexpr uint8_t kShortFormMEL = 5;
constexpr uint8_t kLongFormMELVersionA = 8;
constexpr uint8_t kLongFormMELVersionB = 6;

uint8_t BufferOf(uint8_t configuration) { return configuration & 0x03; }
uint8_t ClassOf(uint8_t configuration) { return (configuration >> 2) & 0x03; }
uint8_t TargetOf(uint8_t configuration) { return (configuration >> 4) & 0x03; }

bool IsOdaCode(uint32_t code) { return code >= kFirstOdaGroupType && code <= kLastOdaGroupType; }

// The codes an application may be given: 0 (no data group) or an ODA-capable code that no
// fixed feature needs (4A carries the clock time, 10A the PTYN).
bool IsApplicationCode(uint32_t code) {
  return code == 0 || (IsOdaCode(code) && IsOdaGroupTypeAllowed(code));
}

bool Refuse(CUECP_PortConn* conn, int code, const char* text) {
  conn->Reply(code, text, -1, false);
  return false;
}

void PutU16(Answer& answer, uint16_t value) {
  answer.push_back(static_cast<unsigned char>(value >> 8));
  answer.push_back(static_cast<unsigned char>(value & 0xFF));
}

// The configuration byte an answer reports for a cyclic message of that repetition class.
unsigned char CyclicConfiguration(uint32_t mode) {
  return static_cast<unsigned char>(kBufferCyclic | (mode & 0x03) << 2);
}

// The list a send-once data group goes to, with its limit; null for a bad target.
FreeFormatList* OnceList(CRDSEncoderConfig* config, CRDSODAApplication* app, uint8_t target,
                         size_t* limit) {
  switch (target) {
    case kTargetApplication8:
      *limit = kMaxTarget8;
      return &app->m_dataMessages2;
    case kTargetApplication4:
      *limit = kMaxTarget4;
      return &app->m_dataMessages1;
    default:
      if (app->m_groupType >= kGroupTypeCount) return nullptr;
      *limit = kMaxTarget4;
      return &config->m_groupRecords[app->m_groupType].m_pending;
  }
}

std::unique_ptr<CRDS_ODAFreeFormatMsg> NewMessage(uint8_t mode, uint8_t blockB, uint16_t blockC,
                                                  uint16_t blockD) {
  auto message = std::make_unique<CRDS_ODAFreeFormatMsg>();
  message->m_mode = mode;
  message->SetBlockB(blockB);
  message->m_blockC = blockC;
  message->m_blockD = blockD;
  message->m_sendingCounter = 0;
  return message;
}

// How a data group was placed.
enum class Placed { kDone, kFull, kNoList };

// Buffer configuration 0 or 2 of a data group; *cyclicChanged when it went to the stored list.
Placed PlaceMessage(CRDSEncoderConfig* config, CRDSODAApplication* app, uint8_t buffer,
                    uint8_t target, std::unique_ptr<CRDS_ODAFreeFormatMsg> message,
                    bool* cyclicChanged) {
  FreeFormatList* list = &app->m_freeFormat;
  size_t limit = kMaxCyclicMessages;
  if (buffer == kBufferOnce) {
    list = OnceList(config, app, target, &limit);
    if (list == nullptr) return Placed::kNoList;
  }
  if (list->size() >= limit) return Placed::kFull;
  list->push_back(std::move(message));
  if (buffer == kBufferCyclic) *cyclicChanged = true;
  return Placed::kDone;
}

// Buffer configuration 3 of a data group: the 8-entry list and the stored list go; true when
// the stored list held messages.
bool ClearDataGroups(CRDSODAApplication* app) {
  app->m_dataMessages2.clear();
  const bool hadCyclic = !app->m_freeFormat.empty();
  app->m_freeFormat.clear();
  app->m_freeFormatIndex = 0;
  return hadCyclic;
}

// Activity times are read from the generator's clock, which is what its timeout test reads.
uint64_t ActivityNow(CRDSGroupGenerator* generator) {
  if (generator != nullptr && generator->GetClock() != nullptr)
    return generator->GetClock()->GetTickMs();
  return GetTickMs();
}

// Queues the elements of an answer, refusing an empty one and one that does not fit a message
// field (it would go out with a wrapped length byte).
bool SendElements(CUECP_Decoder* decoder, CUECP_PortConn* conn, const Answer& answer,
                  const char* tooBig, const char* none) {
  if (answer.empty()) return Refuse(conn, kAckNotAcceptable, none);
  if (answer.size() > CUECP_PortConn::kMaxMessageField)
    return Refuse(conn, kAckNotAcceptable, tooBig);
  return decoder->SendAnswerBuffer(conn, answer.data(), static_cast<uint32_t>(answer.size()));
}

// The code a request names in its byte 1: kEveryCode when it names none.
uint8_t RequestedCode(const CUECP_Element& request) { return request.At(1, kEveryCode); }

}  // namespace

// ---- MEC 40: applications and their short messages ----

bool CUECP_Decoder::OnODA_ConfigAndShortMessageCommand(CUECP_PortConn* conn,
                                                       const CUECP_Element& element) {
  const uint8_t code = element[1];
  const uint16_t aid = element.U16(2);
  const uint8_t buffer = BufferOf(element[4]);
  const uint16_t message = element.U16(5);
  const uint8_t timeout = element[7];
  if (buffer == kBufferInvalid)
    return Refuse(conn, kAckOutOfRange, "ODA short msg bad buffer config");
  // Codes 1..6 belong to the fixed features (0B..3A): an application there would take their
  // groups, so they are refused like the codes beyond 13B.
  if (!IsApplicationCode(code)) return Refuse(conn, kAckOutOfRange, "ODA short msg Bad group");

  CRDSGroupGenerator* generator = m_generator != nullptr ? m_generator : m_config->m_generator;
  int refusal = kAckOk;
  const char* refusalText = nullptr;
  bool handled = false;  // a refusal after which the element still counts as handled
  bool changed = false;
  {
    CCritSecLock lock(m_config->GetLock());
    CRDSODAApplication* app = m_config->FindApplication(aid);
    if (buffer == kBufferDelete) {
      // Deleting an unknown AID has nothing to do; creating it first would take its group
      // type away from the application holding it.
      if (app != nullptr) {
        m_config->DeleteApplication(aid);
        changed = true;
      }
    } else {
      const CRDSODAApplication* holder = code != 0 ? m_config->GetGroupRecord(code) : nullptr;
      const std::vector<uint16_t>* list =
          app == nullptr ? nullptr
                         : (buffer == kBufferOnce ? &app->m_pendingShortMessages
                                                  : &app->m_shortMessages);
      const size_t limit = buffer == kBufferOnce ? kMaxOnceMessages : kMaxCyclicMessages;
      if (holder != nullptr && holder != app) {
        // Two applications announcing one group type would both claim its groups.
        refusal = kAckNotAcceptable;
        refusalText = "ODA short msg group in use";
      } else if (app == nullptr && m_config->m_applications.size() >= kMaxApplications) {
        refusal = kAckBufferOverflow;
        refusalText = "ODA short msg too many applications";
      } else if (list != nullptr && list->size() >= limit) {
        refusal = kAckBufferOverflow;
        refusalText = "ODA short msg";
        handled = true;
      } else {
        if (app == nullptr) {
          app = m_config->ObtainApplication(aid);
          m_config->AssignApplicationGroup(app, code);
          changed = true;
        } else if (app->m_groupType != code) {
          m_config->AssignApplicationGroup(app, code);
          changed = true;
        }
        if (app->m_timeout != timeout) {
          app->m_timeout = timeout;
          changed = true;
        }
        app->m_activityTimeMs = ActivityNow(generator);
        if (buffer == kBufferOnce) {
          app->m_pendingShortMessages.push_back(message);
        } else {
          app->m_shortMessages.push_back(message);
          changed = true;
        }
      }
    }
  }
  if (refusalText != nullptr) {
    conn->Reply(refusal, refusalText, -1, false);
    return handled;
  }
  if (changed) m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerODA_ConfigAndShortMessageCommand(CUECP_PortConn* conn,
                                                           const CUECP_Element& request,
                                                           const UECP_MECInfo*) {
  const uint8_t named = RequestedCode(request);
  Answer answer;
  {
    CCritSecLock lock(m_config->GetLock());
    bool found = named == kEveryCode;
    for (const auto& entry : m_config->m_applications) {
      const CRDSODAApplication& app = *entry.second;
      if (named != kEveryCode && app.m_groupType != named) continue;
      found = true;
      for (uint16_t message : app.m_shortMessages) {
        answer.push_back(kMECConfigAndShortMessage);
        answer.push_back(app.m_groupType);
        PutU16(answer, app.m_aid);
        answer.push_back(kBufferCyclic);
        PutU16(answer, message);
        answer.push_back(app.m_timeout);
      }
    }
    if (!found) return Refuse(conn, kAckNotAcceptable, "ODA short msg group not found");
  }
  return SendElements(this, conn, answer, "ODA short msg too big to answer",
                      "No ODA short msg to answer");
}

// ---- MEC 41: the 3A sequence of a data set ----

bool CUECP_Decoder::OnODA_IdentificationGroupUsage(CUECP_PortConn* conn,
                                                   const CUECP_Element& element) {
  constexpr uint32_t kMELOffset = 2;
  const uint32_t count = element[kMELOffset];
  const unsigned char* codes = element.GetData() + kMELOffset + 1;
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(element);
  if (dataSets.AtEnd()) return Refuse(conn, kAckDSNError, "DSN not found");
  // A code beyond 15B names no group; the whole list is refused before anything changes.
  for (uint32_t i = 0; i < count; ++i) {
    if (codes[i] >= kGroupTypeCount)
      return Refuse(conn, kAckOutOfRange, "ODA Identification Group Usage: bad group number");
  }
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    CCritSecLock lock(m_config->GetLock());
    CRDSDataSet* dataSet = dataSets.GetDataSet();
    if (dataSet == nullptr) continue;
    dataSet->m_oda3aSequence.assign(codes, codes + count);
    m_config->OnDataSetChanged(static_cast<uint32_t>(dataSets.GetDSN() - 1));
  }
  return true;
}

bool CUECP_Decoder::AnswerODA_IdentificationGroupUsage(CUECP_PortConn* conn,
                                                       const CUECP_Element& request,
                                                       const UECP_MECInfo*) {
  CRDSEncoderConfig::DSNIterator dataSets = GetDataSets(request);
  if (dataSets.AtEnd()) return Refuse(conn, kAckDSNError, "DSN not found");
  bool ok = true;
  for (; !dataSets.AtEnd(); dataSets.Next()) {
    Answer data;
    {
      CCritSecLock lock(m_config->GetLock());
      const CRDSDataSet* dataSet = dataSets.GetDataSet();
      if (dataSet == nullptr) continue;
      data.push_back(0);
      data.insert(data.end(), dataSet->m_oda3aSequence.begin(), dataSet->m_oda3aSequence.end());
    }
    // MEC, DSN, MEL and the codes.
    if (2 + data.size() > CUECP_PortConn::kMaxMessageField)
      return Refuse(conn, kAckNotAcceptable, "ODA Identification Group Usage too big to answer");
    data[0] = static_cast<unsigned char>(data.size() - 1);
    ok = SendAnswerDSN(conn, kMECIdentificationGroupUsage, dataSets, data.data(),
                       static_cast<int32_t>(data.size())) &&
         ok;
  }
  return ok;
}

// ---- MEC 42: data groups by group type ----

bool CUECP_Decoder::OnODA_FreeFormatGroup_MessageBits(CUECP_PortConn* conn,
                                                      const CUECP_Element& element) {
  const uint8_t code = element[1];
  const uint8_t configuration = element[2];
  const uint8_t buffer = BufferOf(configuration);
  const uint8_t mode = ClassOf(configuration);
  const uint8_t target = TargetOf(configuration);
  if (!IsOdaCode(code) || buffer == kBufferInvalid || mode > kMaxClass || target > kMaxClass)
    return Refuse(conn, kAckOutOfRange, "In ODA FreeFormatGroup");

  CRDSGroupGenerator* generator = m_generator != nullptr ? m_generator : m_config->m_generator;
  bool changed = false;
  Placed placed = Placed::kDone;
  {
    CCritSecLock lock(m_config->GetLock());
    CRDSODAApplication* app = m_config->GetGroupRecord(code);
    if (app == nullptr)
      return Refuse(conn, kAckNotAcceptable, "ODA FreeFormatGroup application is not configured");
    if (buffer == kBufferDelete) {
      changed = ClearDataGroups(app);
    } else {
      placed = PlaceMessage(m_config, app, buffer, target,
                            NewMessage(mode, element[3], element.U16(4), element.U16(6)),
                            &changed);
    }
    if (placed == Placed::kDone) app->m_activityTimeMs = ActivityNow(generator);
  }
  if (placed != Placed::kDone) {
    conn->Reply(kAckBufferOverflow, "ODA FreeFormatGroup", -1, false);
    return true;
  }
  if (changed) m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerODA_FreeFormatGroup_MessageBits(CUECP_PortConn* conn,
                                                          const CUECP_Element& request,
                                                          const UECP_MECInfo*) {
  const uint8_t named = RequestedCode(request);
  Answer answer;
  {
    CCritSecLock lock(m_config->GetLock());
    for (uint32_t code = kFirstOdaGroupType; code <= kLastOdaGroupType; ++code) {
      if (named != kEveryCode && named != code) continue;
      const CRDSODAApplication* app = m_config->GetGroupRecord(static_cast<uint8_t>(code));
      if (app == nullptr) continue;
      for (const auto& message : app->m_freeFormat) {
        answer.push_back(kMECFreeFormatGroup);
        answer.push_back(static_cast<unsigned char>(code));
        answer.push_back(CyclicConfiguration(message->m_mode));
        answer.push_back(message->GetBlockB());
        PutU16(answer, message->m_blockC);
        PutU16(answer, message->m_blockD);
      }
    }
  }
  return SendElements(this, conn, answer, "ODA FreeFormat too big to answer",
                      "No ODA FreeFormat to answer");
}

// ---- MEC 43: relative priority list ----

bool CUECP_Decoder::OnODA_RelativePriorityGroupSequence(CUECP_PortConn* conn,
                                                        const CUECP_Element& element) {
  const uint32_t count = element[1];
  const unsigned char* codes = element.GetData() + 2;
  for (uint32_t i = 0; i < count; ++i) {
    if (codes[i] >= kGroupTypeCount)
      return Refuse(conn, kAckOutOfRange, "ODA Relative Priority: bad group number");
  }
  {
    CCritSecLock lock(m_config->GetLock());
    m_config->m_relativePriority.assign(codes, codes + count);
  }
  m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerODA_RelativePriorityGroupSequence(CUECP_PortConn* conn,
                                                            const CUECP_Element&,
                                                            const UECP_MECInfo*) {
  Answer data;
  {
    CCritSecLock lock(m_config->GetLock());
    data.push_back(0);
    data.insert(data.end(), m_config->m_relativePriority.begin(),
                m_config->m_relativePriority.end());
  }
  // MEC, MEL and the codes.
  if (1 + data.size() > CUECP_PortConn::kMaxMessageField)
    return Refuse(conn, kAckNotAcceptable, "ODA Relative Priority too big to answer");
  data[0] = static_cast<unsigned char>(data.size() - 1);
  return SendAnswer(conn, kMECRelativePriority, data.data(), static_cast<int32_t>(data.size()));
}

// ---- MEC 44 and 45: burst and timing of a group type ----

bool CUECP_Decoder::OnODA_BurstModeControl(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint8_t code = element[1];
  const uint8_t value = element[2];
  // The high nibble is the burst count; a burst of none is no burst setting.
  if (!IsOdaCode(code) || value <= 0x0F)
    return Refuse(conn, kAckOutOfRange, "ODA Burst Mode Control");
  CRDSGroupGenerator* generator = m_generator != nullptr ? m_generator : m_config->m_generator;
  {
    CCritSecLock lock(m_config->GetLock());
    CRDSBurstRecord& burst = m_config->m_burst[code];
    burst.m_spacingMin = value & 0x0F;
    burst.m_onCount = static_cast<uint8_t>(value >> 4);
    burst.m_offCount = burst.m_onCount;
    // A group type without application keeps its setting for the one assigned later.
    if (CRDSODAApplication* app = m_config->GetGroupRecord(code))
      app->m_activityTimeMs = ActivityNow(generator);
  }
  m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerODA_BurstModeControl(CUECP_PortConn* conn, const CUECP_Element& request,
                                               const UECP_MECInfo*) {
  const uint8_t named = RequestedCode(request);
  if (named != kEveryCode && !IsOdaCode(named))
    return Refuse(conn, kAckOutOfRange, "ODA Burst Mode Control");
  Answer answer;
  {
    CCritSecLock lock(m_config->GetLock());
    for (uint32_t code = kFirstOdaGroupType; code <= kLastOdaGroupType; ++code) {
      if (named != kEveryCode && named != code) continue;
      const CRDSBurstRecord& burst = m_config->m_burst[code];
      // A count stored beyond the element's four bits goes out as the largest it can carry.
      const uint8_t count = std::min<uint8_t>(burst.m_onCount, 0x0F);
      answer.push_back(kMECBurstModeControl);
      answer.push_back(static_cast<unsigned char>(code));
      answer.push_back(static_cast<unsigned char>(count << 4 | (burst.m_spacingMin & 0x0F)));
    }
  }
  return SendElements(this, conn, answer, "ODA Burst Mode Control too big to answer",
                      "No ODA Burst Mode Control to answer");
}

bool CUECP_Decoder::OnODA_SpinningWheelTimingControl(CUECP_PortConn* conn,
                                                     const CUECP_Element& element) {
  constexpr uint8_t kMaxSlots = 60;
  constexpr uint8_t kMaxSeconds = 60;
  const uint8_t code = element[1];
  const uint8_t slots = element[2];
  const uint8_t window = element[3];
  const uint8_t delay = element[4];
  if (!IsOdaCode(code) || slots < 1 || slots > kMaxSlots || window > kMaxSeconds ||
      delay > kMaxSeconds)
    return Refuse(conn, kAckOutOfRange, "ODA Spinning Wheel Timing Control");
  CRDSGroupGenerator* generator = m_generator != nullptr ? m_generator : m_config->m_generator;
  {
    CCritSecLock lock(m_config->GetLock());
    CRDSGroupRecord& record = m_config->m_groupRecords[code];
    record.m_slots = slots;
    record.m_window = window;
    record.m_delay = delay;
    if (record.m_application != nullptr)
      record.m_application->m_activityTimeMs = ActivityNow(generator);
  }
  m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerODA_SpinningWheelTimingControl(CUECP_PortConn* conn,
                                                         const CUECP_Element& request,
                                                         const UECP_MECInfo*) {
  const uint8_t named = RequestedCode(request);
  if (named != kEveryCode && !IsOdaCode(named))
    return Refuse(conn, kAckOutOfRange, "ODA Spinning Wheel Timing Control");
  Answer answer;
  {
    CCritSecLock lock(m_config->GetLock());
    for (uint32_t code = kFirstOdaGroupType; code <= kLastOdaGroupType; ++code) {
      if (named != kEveryCode && named != code) continue;
      const CRDSGroupRecord& record = m_config->m_groupRecords[code];
      answer.insert(answer.end(), {kMECSpinningWheelTiming, static_cast<unsigned char>(code),
                                   record.m_slots, record.m_window, record.m_delay});
    }
  }
  return SendElements(this, conn, answer, "ODA Spinning Wheel Timing Control too big to answer",
                      "No ODA Spinning Wheel Timing Control to answer");
}

// ---- MEC 46: data of one application ----

bool CUECP_Decoder::OnODA_DataCommand(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint8_t mel = element[1];
  const uint16_t aid = element.U16(2);
  const uint8_t configuration = element[4];
  const uint8_t buffer = BufferOf(configuration);
  const uint8_t mode = ClassOf(configuration);
  const uint8_t target = TargetOf(configuration);
  const unsigned char* data = element.GetData() + 5;
  if (buffer == kBufferInvalid || mode > kMaxClass || target > kMaxClass)
    return Refuse(conn, kAckOutOfRange, "ODA Data Command");
  const bool shortForm = (configuration & kShortForm) != 0;
  if (shortForm && mel != kShortFormMEL)
    return Refuse(conn, kAckNotAcceptable, "ODA Data Command: bad len");
  if (!conn->GetConfig()->IsODAAllowed(aid))
    return Refuse(conn, kAckNotAcceptable,
                  "ODA Data Command: Application not allowed on this port");

  CRDSGroupGenerator* generator = m_generator != nullptr ? m_generator : m_config->m_generator;
  bool changed = false;
  bool full = false;
  {
    CCritSecLock lock(m_config->GetLock());
    CRDSODAApplication* app = m_config->FindApplication(aid);
    if (app == nullptr)
      return Refuse(conn, kAckOutOfRange, "ODA Data Command: applicationnot configured");
    if (shortForm) {
      const uint16_t message = static_cast<uint16_t>(data[0] << 8 | data[1]);
      if (buffer == kBufferDelete) {
        changed = !app->m_shortMessages.empty();
        app->m_shortMessages.clear();
        app->m_shortMessageIndex = 0;
      } else {
        std::vector<uint16_t>& list =
            buffer == kBufferOnce ? app->m_pendingShortMessages : app->m_shortMessages;
        const size_t limit = buffer == kBufferOnce ? kMaxOnceMessages : kMaxCyclicMessages;
        full = list.size() >= limit;
        if (!full) {
          list.push_back(message);
          changed = buffer == kBufferCyclic;
        }
      }
    } else {
      // Without a group type the application's groups have nowhere to go.
      if (app->m_groupType == 0)
        return Refuse(conn, kAckNotAcceptable, "ODA Data Command: application has no group");
      const bool versionB = (app->m_groupType & 1) != 0;
      if (mel != (versionB ? kLongFormMELVersionB : kLongFormMELVersionA))
        return Refuse(conn, kAckNotAcceptable, "ODA Data Command: bad length");
      if (buffer == kBufferDelete) {
        changed = ClearDataGroups(app);
      } else {
        const uint16_t blockC =
            versionB ? static_cast<uint16_t>(0) : static_cast<uint16_t>(data[1] << 8 | data[2]);
        const uint16_t blockD = versionB ? static_cast<uint16_t>(data[1] << 8 | data[2])
                                         : static_cast<uint16_t>(data[3] << 8 | data[4]);
        full = PlaceMessage(m_config, app, buffer, target,
                            NewMessage(mode, data[0], blockC, blockD), &changed) != Placed::kDone;
      }
    }
    if (!full) app->m_activityTimeMs = ActivityNow(generator);
  }
  if (full) {
    conn->Reply(kAckBufferOverflow, "ODA Data Command", -1, false);
    return true;
  }
  if (changed) m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerODA_DataCommand(CUECP_PortConn* conn, const CUECP_Element& request,
                                          const UECP_MECInfo*) {
  const uint16_t named = request.Has(3) ? request.U16(1) : kEveryAID;
  const CRDSPortConfig* port = conn->GetConfig();
  Answer answer;
  {
    CCritSecLock lock(m_config->GetLock());
    for (const auto& entry : m_config->m_applications) {
      const CRDSODAApplication& app = *entry.second;
      if (named != kEveryAID && named != app.m_aid) continue;
      if (!port->IsODAAllowed(app.m_aid)) continue;
      for (uint16_t message : app.m_shortMessages) {
        answer.insert(answer.end(), {kMECDataCommand, kShortFormMEL});
        PutU16(answer, app.m_aid);
        answer.push_back(kShortForm | kBufferCyclic);
        PutU16(answer, message);
      }
      const bool versionB = (app.m_groupType & 1) != 0;
      for (const auto& message : app.m_freeFormat) {
        answer.push_back(kMECDataCommand);
        answer.push_back(versionB ? kLongFormMELVersionB : kLongFormMELVersionA);
        PutU16(answer, app.m_aid);
        answer.push_back(CyclicConfiguration(message->m_mode));
        answer.push_back(message->GetBlockB());
        if (!versionB) PutU16(answer, message->m_blockC);
        PutU16(answer, message->m_blockD);
      }
    }
  }
  return SendElements(this, conn, answer, "ODA Data Command too big to answer",
                      "No ODA Data Command to answer");
}

// ---- MEC 47: which port may send data for which application ----

bool CUECP_Decoder::OnODA_DataCommandAccessRight(CUECP_PortConn* conn,
                                                 const CUECP_Element& element) {
  const uint16_t aid = element.U16(1);
  const uint8_t portNumber = element[3];
  const uint8_t flag = element[4] & 0x01;
  if (portNumber >= kFirstBadPort && portNumber <= kLastBadPort)
    return Refuse(conn, kAckOutOfRange, "ODA Data Command Access Right: bad port number");

  // The AIDs are copied first: the configuration lock comes after the port locks.
  std::vector<uint16_t> aids;
  if (aid == kEveryAID) {
    CCritSecLock lock(m_config->GetLock());
    for (const auto& entry : m_config->m_applications) aids.push_back(entry.first);
  } else {
    aids.push_back(aid);
  }
  {
    CCritSecLock table(GetPortTableLock());
    std::vector<CRDSPortConfig*> ports;
    if (portNumber == kAskingPort) {
      ports.push_back(conn->GetConfig());
    } else {
      CUECP_PortIterator walk(this, portNumber, conn);
      // An empty slot is no error: the right is meant for a port that is not there, so
      // nothing changes.
      for (CUECP_Port* port = walk.Next(); port != nullptr; port = walk.Next())
        ports.push_back(port->GetConfig());
    }
    // Every addressed port must have room for the AIDs it does not list yet; otherwise none
    // is changed.
    for (CRDSPortConfig* port : ports) {
      const std::map<uint16_t, uint8_t> rights = port->GetODARights();
      size_t added = 0;
      for (uint16_t a : aids) added += rights.count(a) == 0 ? 1 : 0;
      if (rights.size() + added > kMaxODARightsPerPort)
        return Refuse(conn, kAckBufferOverflow,
                      "ODA Data Command Access Right: too many applications");
    }
    for (CRDSPortConfig* port : ports) {
      CCritSecLock portLock(port->GetLock());
      for (uint16_t a : aids) port->SetODARight(a, flag);
    }
    if (ports.empty()) return true;
  }
  m_config->SetPortsModified();
  return true;
}

bool CUECP_Decoder::AnswerODA_DataCommandAccessRight(CUECP_PortConn* conn,
                                                     const CUECP_Element& request,
                                                     const UECP_MECInfo*) {
  const uint8_t portNumber = request.At(1, kEveryCode);
  if (portNumber >= kFirstBadPort && portNumber <= kLastBadPort)
    return Refuse(conn, kAckOutOfRange, "ODA Data Command Access Right: bad port number");
  if (portNumber == kAskingPort)
    return Refuse(conn, kAckOutOfRange, "ODA Data Command Access Right: not for current port");
  Answer answer;
  {
    CCritSecLock table(GetPortTableLock());
    CUECP_PortIterator walk(this, portNumber, conn);
    for (CUECP_Port* port = walk.Next(); port != nullptr; port = walk.Next()) {
      const unsigned char slot = static_cast<unsigned char>(walk.GetPosition() + 1);
      for (const auto& right : port->GetConfig()->GetODARights()) {
        answer.push_back(kMECDataCommandAccessRight);
        PutU16(answer, right.first);
        answer.push_back(slot);
        answer.push_back(right.second);
      }
    }
  }
  return SendElements(this, conn, answer, "ODA Data Command Access Right: too big to answer",
                      "No ODA Data Command Access Right to answer");
}
