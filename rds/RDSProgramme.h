// One programme (PSN) of a data set: the programme-related RDS data.
#pragma once

#include <cstdint>

#include "rds/RDS_Message.h"

namespace tinyxml2 {
class XMLElement;
}

// Run-time state of the scrolling PS builder; never stored.
struct CRDSScrollingPSState {
  int32_t m_label = 0;
  int32_t m_offset = 0;
  int32_t m_repeat = 0;
  uint64_t m_stepTimeMs = 0;
  void Clear() { *this = CRDSScrollingPSState(); }
};

class CRDSProgramme {
 public:
  static constexpr int kPSLength = 8;
  static constexpr int kLabelLength = 32;
  static constexpr int kLabelCount = 8;
  static constexpr int kConcateLength = 4;
  static constexpr int kAFLength = 1024;
  static constexpr int kEonAFLength = 1536;
  static constexpr int kMaxRadiotext = 16;

  // Flags byte.
  static constexpr uint8_t kDIMask = 0x0F;
  static constexpr uint8_t kFlagTA = 0x10;
  static constexpr uint8_t kFlagTP = 0x20;
  static constexpr uint8_t kFlagMS = 0x40;

  // EON flags byte.
  static constexpr uint8_t kEonPSOn = 0x01;
  static constexpr uint8_t kEonAFOn = 0x02;
  static constexpr uint8_t kEonLinkageOn = 0x04;
  static constexpr uint8_t kEonPTYOn = 0x08;
  static constexpr uint8_t kEonPINOn = 0x10;
  static constexpr uint8_t kEonBroadcasterUseOn = 0x20;
  static constexpr uint8_t kEonBurstSignallingOn = 0x40;
  static constexpr uint8_t kEonExtended = 0x80;

  explicit CRDSProgramme(uint8_t psn = 1);
  CRDSProgramme(const CRDSProgramme&) = delete;
  CRDSProgramme& operator=(const CRDSProgramme&) = delete;

  // Every field to its default; the PSN and the radiotext list stay.
  void Reset();
  void ClearRadiotext();
  // Reads one "programme" element (reset first); a missing element changes nothing.
  bool LoadXml(const tinyxml2::XMLElement* element);
  bool SaveXml(tinyxml2::XMLElement* element) const;
  // Whether the programme differs from an untouched default. A freshly reset programme
  // (PS and PTYN of blanks) counts as having content.
  bool HasContent() const;

  uint8_t GetDI() const { return m_flags & kDIMask; }
  bool GetTA() const { return (m_flags & kFlagTA) != 0; }
  bool GetTP() const { return (m_flags & kFlagTP) != 0; }
  bool GetMS() const { return (m_flags & kFlagMS) != 0; }
  void SetDI(uint8_t di) { m_flags = (m_flags & ~kDIMask) | (di & kDIMask); }
  void SetFlag(uint8_t flag, bool on) { m_flags = on ? (m_flags | flag) : (m_flags & ~flag); }
  bool GetEonFlag(uint8_t flag) const { return (m_eonFlags & flag) != 0; }
  void SetEonFlag(uint8_t flag, bool on) {
    m_eonFlags = on ? (m_eonFlags | flag) : (m_eonFlags & ~flag);
  }
  // Length of the AF (EON AF) list: the bytes before the first 0.
  int GetAFCount() const;
  int GetEonAFCount() const;
  // Copies at most the field's length and terminates.
  static void CopyText(char* field, int fieldLength, const char* text);

  uint8_t m_psn;
  bool m_enable = false;
  uint16_t m_pi = 0;
  char m_ps[kPSLength + 1] = {};
  uint16_t m_pin = 0;
  uint8_t m_flags = 0;  // DI bits 0..3, TA bit 4, TP bit 5, MS bit 6
  uint8_t m_pty = 0;    // 0..31
  char m_ptyn[kPSLength + 1] = {};
  CRDSOwnedList<CRDS_RTMessage> m_radiotext;
  uint8_t m_af[kAFLength + 1] = {};  // RDS AF codes, ended by the first 0
  uint16_t m_linkageInfo = 0;
  uint8_t m_eonAf[kEonAFLength + 1] = {};  // triplets variant, byte, byte; ended by 0
  uint8_t m_eonFlags = 0;
  uint8_t m_eonExtendedByte = 0;
  bool m_psWideMode = false;
  char m_psWide[kLabelLength + 1] = {};
  float m_timeMainPS = 3.0f;  // seconds
  float m_timeAltPS = 2.0f;
  float m_charScrollSpeed = 0.5f;  // seconds per step
  float m_wordScrollSpeed = 1.0f;
  uint32_t m_charScrollCount = 1;
  bool m_wordCanCharScroll = true;
  uint32_t m_mainRepeat = 0;
  uint32_t m_scrollWordCharMode = 0;
  uint32_t m_wordAlign = 0;
  bool m_concateMode = false;
  char m_concateLabels[kConcateLength + 1] = {};
  bool m_psUseStaticMode = false;
  char m_staticLabels[kLabelCount][kLabelLength + 1] = {};
  bool m_psUseDynamicMode = false;
  char m_dynamicLabels[kLabelCount][kLabelLength + 1] = {};
  // Fields the control server sets: the radiotext padding mode of the 2A/2B builders
  // (CRDS_RTMessage::GetPaddedText) and the dynamic PS.
  uint32_t m_rtStrategy = 0;
  char m_dynPS[kLabelCount][kLabelLength + 1] = {};
  uint32_t m_dynPSActiveTime = 0;
  bool m_dynPSOn = false;
  bool m_dynPSUpdate = false;

  // Run-time state of the group builders; never stored.
  CRDSScrollingPSState m_scrollState;
  uint32_t m_eonAfPosition = 0;  // 14A: position in the EON AF triplets
};
