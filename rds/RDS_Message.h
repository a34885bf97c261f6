// The small message records that arrive as a stream (radiotext, transparent data, TMC,
// emergency warning, in-house and free-format groups). Lists own their messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rds/RDSTypes.h"

class CRDS_Message {
 public:
  virtual ~CRDS_Message() = default;

 protected:
  CRDS_Message() = default;
};

// One radiotext message of a programme.
class CRDS_RTMessage : public CRDS_Message {
 public:
  static constexpr int kMaxText = 64;
  static constexpr uint8_t kRepeatMask = 0x0F;
  static constexpr uint8_t kToggleAB = 0x10;

  CRDS_RTMessage() = default;
  // Copies at most 64 characters; a negative length takes the text's own length.
  void SetText(const char* text, int length = -1);
  const char* GetText() const { return m_text; }
  int GetLength() const;
  // Padding modes used for transmission: 1 NULs up to 64; 10 a carriage return, then blanks
  // up to the next multiple of 4; 11 blanks and 12 NULs up to the next multiple of 4; any
  // other mode blanks up to 64.
  std::string GetPaddedText(uint32_t mode) const;
  // The same into out (kMaxText bytes, not terminated); returns the padded length.
  int GetPaddedText(uint32_t mode, char out[kMaxText]) const;

  uint8_t GetRepeat() const { return m_flags & kRepeatMask; }
  bool GetToggleAB() const { return (m_flags & kToggleAB) != 0; }
  void SetRepeat(uint8_t repeat) { m_flags = (m_flags & ~kRepeatMask) | (repeat & kRepeatMask); }
  void SetToggleAB(bool ab) { m_flags = ab ? (m_flags | kToggleAB) : (m_flags & ~kToggleAB); }

  char m_text[kMaxText + 1] = {};
  uint32_t m_counter = 0;  // group builder's state
  uint8_t m_flags = 0;     // bits 0..3 repeat count, bit 4 toggle A/B
};

// Transparent data channel message (groups 5A/5B).
class CRDS_TDCmsg : public CRDS_Message {
 public:
  uint8_t GetChannel() const { return m_channel & 0x1F; }
  void SetChannel(uint8_t channel) { m_channel = (m_channel & ~0x1F) | (channel & 0x1F); }

  uint8_t m_channel = 0;  // bits 0..4
  std::vector<uint8_t> m_data;
  uint32_t m_sendingCounter = 0;
};

// Traffic message channel message (group 8A). Each value is one group payload: bits 36..32
// block B's five bits, bits 31..16 block C, bits 15..0 block D.
class CRDS_TMCmsg : public CRDS_Message {
 public:
  uint8_t GetRepeat() const { return m_repeat & 0x0F; }
  void SetRepeat(uint8_t repeat) { m_repeat = (m_repeat & ~0x0F) | (repeat & 0x0F); }

  uint8_t m_repeat = 0;  // bits 0..3
  std::vector<uint64_t> m_values;
  uint32_t m_sendingCounter = 0;
  uint32_t m_repetitionCounter = 0;
};

// Block B's five low bits and blocks C and D: the shape of EWS, in-house and free-format
// messages.
class CRDS_BlockMsg : public CRDS_Message {
 public:
  uint8_t GetBlockB() const { return m_blockB & 0x1F; }
  void SetBlockB(uint8_t bits) { m_blockB = (m_blockB & ~0x1F) | (bits & 0x1F); }

  uint8_t m_blockB = 0;  // bits 0..4
  uint16_t m_blockC = 0;
  uint16_t m_blockD = 0;
};

class CRDS_EWSmsg : public CRDS_BlockMsg {};
class CRDS_IHmsg : public CRDS_BlockMsg {};
class CRDS_FreeFormatMsg : public CRDS_BlockMsg {};

// Free-format group of an open data application.
class CRDS_ODAFreeFormatMsg : public CRDS_Message {
 public:
  uint8_t GetBlockB() const { return m_blockB & 0x1F; }
  void SetBlockB(uint8_t bits) { m_blockB = (m_blockB & ~0x1F) | (bits & 0x1F); }

  uint32_t m_mode = 0;  // 0 at once, 1 burst-governed, 2 timed
  uint8_t m_blockB = 0;
  uint16_t m_blockC = 0;
  uint16_t m_blockD = 0;
  uint32_t m_sendingCounter = 0;
};

// The free-format groups of one group type code.
class CRDS_FreeFormatGroupMsgs {
 public:
  CRDSOwnedList<CRDS_FreeFormatMsg> m_once;
  CRDSOwnedList<CRDS_FreeFormatMsg> m_cyclic;
  uint32_t m_rotationIndex = 0;
};

// Limits of the UECP handlers that add messages.
inline constexpr size_t kMaxOnceMessages = 8;
inline constexpr size_t kMaxCyclicMessages = 64;
