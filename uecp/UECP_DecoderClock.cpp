// Handlers of the clock and signal elements: real-time clock and its correction, clock-time
// switch, RDS output switch, phase and level per reference input, the selected input.
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"
#include "zklib/Log.h"
#include "zklib/String.h"
#include "zklib/TimeUtils.h"

namespace {

constexpr uint8_t kMECRealTimeClock = 0x0D;
constexpr uint8_t kMECRealTimeClockCorrection = 0x09;
constexpr uint8_t kMECCTOnOff = 0x19;
constexpr uint8_t kMECRDSOnOff = 0x1E;
constexpr uint8_t kMECRDSPhase = 0x22;
constexpr uint8_t kMECRDSLevel = 0x0E;
constexpr uint8_t kMECReferenceInputSelect = 0x1D;

// Local time offset byte of MEC 0D (IEC 62106 UECP): half hours in bits 0-4, bit 5 set for
// west of Greenwich; 64 and above means the element carries no offset.
constexpr uint8_t kOffsetHalfHours = 0x1F;
constexpr uint8_t kOffsetNegative = 0x20;
constexpr uint8_t kOffsetAbsent = 64;

// Reference input numbers of MEC 22 and 0E: 0 every input, 1..6 that one, 7 the selected one.
constexpr uint32_t kInputAll = 0;
constexpr uint32_t kInputSelected = 7;

// Phase in tenths of a degree over 12 bits, level in thousandths over 13 bits.
constexpr uint32_t kPhaseBits = 12;
constexpr uint32_t kLevelBits = 13;
constexpr double kPhaseScale = 10.0;
constexpr double kLevelScale = 1000.0;

// Indexes of the inputs an input number names (none for a selection that is out of range).
std::vector<uint32_t> InputsOf(const CRDSEncoderConfig& config, uint32_t number) {
  std::vector<uint32_t> inputs;
  if (number == kInputAll) {
    for (uint32_t i = 0; i < CRDSEncoderConfig::kRefInputCount; ++i) inputs.push_back(i);
  } else if (number == kInputSelected) {
    if (config.m_selectedRefInput < CRDSEncoderConfig::kRefInputCount)
      inputs.push_back(config.m_selectedRefInput);
  } else if (number <= CRDSEncoderConfig::kRefInputCount) {
    inputs.push_back(number - 1);
  }
  return inputs;
}

// round(value * scale) held inside the field's bits, so a stored value out of range gives
// the nearest one the element can carry instead of a wrapped one.
uint32_t ToField(double value, double scale, uint32_t bits) {
  const double max = static_cast<double>((1u << bits) - 1);
  const double scaled = std::floor(value * scale + 0.5);
  if (!(scaled > 0.0)) return 0;  // also NaN
  return scaled >= max ? static_cast<uint32_t>(max) : static_cast<uint32_t>(scaled);
}

}  // namespace

// ---- Real-time clock ----

bool CUECP_Decoder::OnRealTimeClock(CUECP_PortConn* conn, const CUECP_Element& element) {
  const int year = element[1];
  const int month = element[2];
  const int day = element[3];
  const int hour = element[4];
  const int minute = element[5];
  const int second = element[6];
  const int centiseconds = element[7];
  const uint8_t offsetByte = element[8];

  // TmToUnixTime checks the calendar (30 February, month 13, hour 24 ...) and takes second 60
  // as 59; a year of the element never gives time 0, so 0 means a refused field.
  struct tm received;
  std::memset(&received, 0, sizeof(received));
  received.tm_year = 100 + year;
  received.tm_mon = month - 1;
  received.tm_mday = day;
  received.tm_hour = hour;
  received.tm_min = minute;
  received.tm_sec = second;
  const int64_t seconds = year <= 99 ? TmToUnixTime(received) : 0;
  if (seconds == 0 || centiseconds > 99) {
    conn->Reply(kAckOutOfRange,
                StrFormat("Real Time Clock: bad date or time %02d.%02d.%02d %02d:%02d:%02d.%02d",
                          year, month, day, hour, minute, second, centiseconds)
                    .c_str(),
                -1, false);
    return false;
  }
  const long double t = static_cast<long double>(seconds) + centiseconds / 100.0L;
  // Against Unix time, the base the group generator reads its clock from.
  const long double difference = static_cast<long double>(GetUnixTimeMs()) / 1000.0L - t;

  int32_t offset;
  {
    CCritSecLock lock(m_config->GetLock());
    if (offsetByte < kOffsetAbsent) {
      const int32_t halfHours = offsetByte & kOffsetHalfHours;
      m_config->m_rtcLocalTimeOffset = (offsetByte & kOffsetNegative) != 0 ? -halfHours : halfHours;
    }
    offset = m_config->m_rtcLocalTimeOffset;
    m_config->m_rtcZero = false;
    m_config->m_rtcDiffTime = difference;
    m_config->OnGlobalChanged();
  }
  LogDetail("UECP RealTimeClock received: %04d.%02d.%02d %02d:%02d:%02d.%02d local:%+2.1f",
            2000 + year, month, day, hour, minute, second, centiseconds, offset * 0.5);
  LogDetail("UECP RealTimeClock received: diff time to local UTC is %.0f sec",
            static_cast<double>(difference));
  return true;
}

bool CUECP_Decoder::AnswerRealTimeClock(CUECP_PortConn* conn, const CUECP_Element&,
                                        const UECP_MECInfo*) {
  unsigned char data[8] = {};
  bool zero;
  long double difference;
  int32_t offset;
  {
    CCritSecLock lock(m_config->GetLock());
    zero = m_config->m_rtcZero;
    difference = m_config->m_rtcDiffTime;
    offset = m_config->m_rtcLocalTimeOffset;
  }
  if (!zero) {
    const long double now = static_cast<long double>(GetUnixTimeMs()) / 1000.0L - difference;
    const long double whole = std::floor(now);
    struct tm utc;
    std::memset(&utc, 0, sizeof(utc));
    if (std::isfinite(static_cast<double>(whole)) && std::fabs(static_cast<double>(whole)) < 1e15)
      SafeGmTime(static_cast<int64_t>(whole), &utc);
    // A clock too far off to break down is answered as no clock at all.
    if (utc.tm_mday != 0) {
      int centiseconds = static_cast<int>((now - whole) * 100.0L);
      if (centiseconds > 99) centiseconds = 99;
      const int32_t magnitude = offset < 0 ? -offset : offset;
      data[0] = static_cast<unsigned char>(((utc.tm_year + 1900) % 100 + 100) % 100);
      data[1] = static_cast<unsigned char>(utc.tm_mon + 1);
      data[2] = static_cast<unsigned char>(utc.tm_mday);
      data[3] = static_cast<unsigned char>(utc.tm_hour);
      data[4] = static_cast<unsigned char>(utc.tm_min);
      data[5] = static_cast<unsigned char>(utc.tm_sec);
      data[6] = static_cast<unsigned char>(centiseconds < 0 ? 0 : centiseconds);
      data[7] =
          static_cast<unsigned char>((magnitude > kOffsetHalfHours ? kOffsetHalfHours : magnitude) |
                                     (offset < 0 ? kOffsetNegative : 0));
    }
  }
  return SendAnswer(conn, kMECRealTimeClock, data, sizeof(data));
}

bool CUECP_Decoder::OnRealTimeClockCorrection(CUECP_PortConn*, const CUECP_Element& element) {
  const int16_t milliseconds = static_cast<int16_t>(element.U16(1));
  CCritSecLock lock(m_config->GetLock());
  m_config->m_rtcCorr = milliseconds / 1000.0L;
  m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerRealTimeClockCorrection(CUECP_PortConn* conn, const CUECP_Element&,
                                                  const UECP_MECInfo*) {
  long double correction;
  {
    CCritSecLock lock(m_config->GetLock());
    correction = m_config->m_rtcCorr;
  }
  // Rounded: a stored -0.1 s is -100 ms, which truncation of its binary value would miss.
  double milliseconds = std::floor(static_cast<double>(correction * 1000.0L) + 0.5);
  if (!(milliseconds >= INT16_MIN)) milliseconds = INT16_MIN;  // also NaN
  if (milliseconds > INT16_MAX) milliseconds = INT16_MAX;
  const uint16_t wire = static_cast<uint16_t>(static_cast<int16_t>(milliseconds));
  const unsigned char data[2] = {static_cast<unsigned char>(wire >> 8),
                                 static_cast<unsigned char>(wire & 0xFF)};
  return SendAnswer(conn, kMECRealTimeClockCorrection, data, 2);
}

// ---- Switches ----

bool CUECP_Decoder::OnCTOnOff(CUECP_PortConn*, const CUECP_Element& element) {
  CCritSecLock lock(m_config->GetLock());
  m_config->m_rtcOn = (element[1] & 0x01) != 0;
  m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerCTOnOff(CUECP_PortConn* conn, const CUECP_Element&, const UECP_MECInfo*) {
  unsigned char data;
  {
    CCritSecLock lock(m_config->GetLock());
    data = m_config->m_rtcOn ? 1 : 0;
  }
  return SendAnswer(conn, kMECCTOnOff, &data, 1);
}

bool CUECP_Decoder::OnRDSOnOff(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint8_t value = element[1];
  if (value > 1) {
    conn->Reply(kAckOutOfRange, "RDS On/Off: bad value", -1, false);
    return false;
  }
  CCritSecLock lock(m_config->GetLock());
  if (m_config->m_enable != (value == 1)) {
    m_config->m_enable = value == 1;
    m_config->OnGlobalChanged();
  }
  return true;
}

bool CUECP_Decoder::AnswerRDSOnOff(CUECP_PortConn* conn, const CUECP_Element&,
                                   const UECP_MECInfo*) {
  unsigned char data;
  {
    CCritSecLock lock(m_config->GetLock());
    data = m_config->m_enable ? 1 : 0;
  }
  return SendAnswer(conn, kMECRDSOnOff, &data, 1);
}

// ---- Reference inputs ----

// Input number in bits 5-7 of the first byte; the value's high bits below it, its low 8
// bits in the second byte (IEC 62106 UECP, MEC 22 and 0E).
bool CUECP_Decoder::OnRDSPhase(CUECP_PortConn*, const CUECP_Element& element) {
  const uint32_t number = element[1] >> 5;
  const double value = static_cast<double>((element[1] & 0x0F) << 8 | element[2]) / kPhaseScale;
  CCritSecLock lock(m_config->GetLock());
  for (uint32_t input : InputsOf(*m_config, number)) m_config->m_refInputs[input].m_phase = value;
  m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::OnRDSLevel(CUECP_PortConn*, const CUECP_Element& element) {
  const uint32_t number = element[1] >> 5;
  const double value = static_cast<double>((element[1] & 0x1F) << 8 | element[2]) / kLevelScale;
  CCritSecLock lock(m_config->GetLock());
  for (uint32_t input : InputsOf(*m_config, number)) m_config->m_refInputs[input].m_level = value;
  m_config->OnGlobalChanged();
  return true;
}

namespace {

// One answer element per input the request's byte names (bits 0-2; a request without it
// asks for every input), each carrying the input's own number.
std::vector<unsigned char> AnswerInputs(CRDSEncoderConfig& config, const CUECP_Element& request,
                                        uint8_t mec, bool phase) {
  std::vector<unsigned char> answer;
  CCritSecLock lock(config.GetLock());
  for (uint32_t input : InputsOf(config, request.At(1, 0) & 0x07)) {
    const CRDSRefInput& ref = config.m_refInputs[input];
    const uint32_t field = phase ? ToField(ref.m_phase, kPhaseScale, kPhaseBits)
                                 : ToField(ref.m_level, kLevelScale, kLevelBits);
    answer.push_back(mec);
    answer.push_back(static_cast<unsigned char>((input + 1) << 5 | field >> 8));
    answer.push_back(static_cast<unsigned char>(field & 0xFF));
  }
  return answer;
}

}  // namespace

bool CUECP_Decoder::AnswerRDSPhase(CUECP_PortConn* conn, const CUECP_Element& request,
                                   const UECP_MECInfo*) {
  const std::vector<unsigned char> answer = AnswerInputs(*m_config, request, kMECRDSPhase, true);
  if (answer.empty()) {
    conn->Reply(kAckOutOfRange, "RDS Phase: no selected reference input", -1, false);
    return false;
  }
  return SendAnswerBuffer(conn, answer.data(), static_cast<uint32_t>(answer.size()));
}

bool CUECP_Decoder::AnswerRDSLevel(CUECP_PortConn* conn, const CUECP_Element& request,
                                   const UECP_MECInfo*) {
  const std::vector<unsigned char> answer = AnswerInputs(*m_config, request, kMECRDSLevel, false);
  if (answer.empty()) {
    conn->Reply(kAckOutOfRange, "RDS Level: no selected reference input", -1, false);
    return false;
  }
  return SendAnswerBuffer(conn, answer.data(), static_cast<uint32_t>(answer.size()));
}

bool CUECP_Decoder::OnReferenceInputSelect(CUECP_PortConn* conn, const CUECP_Element& element) {
  const uint8_t number = element[1];
  if (number < 1 || number > CRDSEncoderConfig::kRefInputCount) {
    conn->Reply(kAckOutOfRange, "Reference Input Select", -1, false);
    return false;
  }
  CCritSecLock lock(m_config->GetLock());
  m_config->m_selectedRefInput = number - 1u;
  m_config->OnGlobalChanged();
  return true;
}

bool CUECP_Decoder::AnswerReferenceInputSelect(CUECP_PortConn* conn, const CUECP_Element&,
                                               const UECP_MECInfo*) {
  unsigned char data;
  {
    CCritSecLock lock(m_config->GetLock());
    data = static_cast<unsigned char>(m_config->m_selectedRefInput + 1);
  }
  return SendAnswer(conn, kMECReferenceInputSelect, &data, 1);
}
