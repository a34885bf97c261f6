// Byte messages exchanged over the local pipe and queued inside the server: plain byte strings
// whose first byte is a header (bits 7..3 kind, bit 2 reply, bit 1 request, bit 0 a flag that a
// reply copies from its request).
#pragma once

#include <cstdint>

#include "zklib/BufferBase.h"

class CServerPipeConnection;

class CMessage : public CBufferBase<unsigned char> {
 public:
  // Kinds used by the server.
  static constexpr uint8_t kKindReply = 1;
  static constexpr uint8_t kKindClient = 11;
  static constexpr uint8_t kKindClosed = 12;
  // Header bits.
  static constexpr uint8_t kFlag0 = 0x01;
  static constexpr uint8_t kRequestFlag = 0x02;
  static constexpr uint8_t kReplyFlag = 0x04;
  // SetHeader modes.
  static constexpr int kModeRequest = 0;
  static constexpr int kModeReply = 1;

  CMessage() = default;
  CMessage(const unsigned char* data, uint32_t size);
  explicit CMessage(const CBufferBase<unsigned char>& bytes);
  CMessage(const CMessage& other) = default;
  CMessage& operator=(const CMessage& other) = default;
  virtual ~CMessage();

  virtual bool HasData() const { return GetCount() != 0; }

  // Replaces the bytes with a copy of `bytes`.
  bool Assign(const CBufferBase<unsigned char>& bytes);
  bool Assign(const unsigned char* data, uint32_t size);

  // The message becomes the header byte alone: kind << 3 | lowBits, plus the request flag for
  // mode 0 or the reply flag for mode 1. Kind keeps 5 bits and lowBits 3.
  void SetHeader(uint8_t kind, int mode, uint8_t lowBits = 0);
  void SetHeaderBits(bool flag0, bool request, bool reply, uint8_t kind);

  // Header fields; 0/false for an empty message.
  uint8_t GetKind() const;
  bool IsRequest() const;
  bool IsReply() const;
  bool GetFlag0() const;

  // A new reply (owned by the caller): kind 1 with the reply flag, the request's request flag
  // and flag 0, the 16-bit code little-endian, then this whole message.
  CMessage* MakeReply(uint16_t code) const;
  // For a reply of at least 3 bytes: the code, and when request is given the bytes after it.
  bool ParseReply(uint16_t& code, CMessage* request) const;
};

// The pipe's client request and answer: 0x5A (kind 11, request flag), sub-code, payload.
class CMessageClient : public CMessage {
 public:
  static constexpr uint8_t kHeader = (kKindClient << 3) | kRequestFlag;

  CMessageClient() : CMessageClient(0) {}
  explicit CMessageClient(uint8_t subCode);
  ~CMessageClient() override;

  // Byte 1; 0 when the message has none.
  uint8_t GetSubCode() const;
  // Sets byte 1 and cuts the message back to its two header bytes.
  void SetSubCode(uint8_t subCode);
  // Copies bytes 2.. into out; out is left alone when there are none.
  void GetPayload(CBufferBase<unsigned char>& out) const;
  // The message becomes its two header bytes followed by the payload.
  bool SetPayload(const CBufferBase<unsigned char>& payload);
  bool SetPayload(const unsigned char* data, uint32_t size);
};

// The same header-plus-sub-code layout for any kind (a library facility).
class CMessage_Client : public CMessage {
 public:
  CMessage_Client();  // the single byte 0
  CMessage_Client(uint8_t kind, uint8_t subCode);
  ~CMessage_Client() override;

  uint8_t GetSubCode() const;
  void SetSubCode(uint8_t subCode);
  // Bytes 2.. into out; out is emptied for a message shorter than 3 bytes.
  void GetPayload(CBufferBase<unsigned char>& out) const;
  bool SetPayload(const CBufferBase<unsigned char>& payload);
};

// A message body of type-tagged items after the header byte. Numbers are little-endian unless
// said otherwise; texts are zero-terminated.
class CMessage_Property : public CMessage {
 public:
  enum ETag : uint8_t {
    eTAG_END = 0,
    eTAG_KEY = 1,  // 16-bit, big-endian
    eTAG_NAME = 2,
    eTAG_MARK3 = 3,
    eTAG_MARK4 = 4,
    eTAG_LIST = 5,  // texts closed by an empty text
    eTAG_BOOL = 20,
    eTAG_INT32 = 21,
    eTAG_UINT32 = 22,
    eTAG_INT64 = 23,
    eTAG_UINT64 = 24,
    eTAG_DOUBLE = 25,
    eTAG_TEXT = 26,
  };
  // Points at the next byte to read; null when there is nothing (reads as the end).
  using Iterator = const unsigned char*;

  CMessage_Property() = default;
  ~CMessage_Property() override;

  // Writers: one per tag.
  bool AddEnd();
  bool AddKey(uint16_t key);
  bool AddName(const char* name);
  bool AddMark3();
  bool AddMark4();
  // Tag 5 alone, or tag 5 and a first byte (0 makes the list empty at once).
  bool AddListStart();
  bool AddListStart(uint8_t first);
  bool AddBool(bool value);
  bool AddInt32(int32_t value);
  bool AddUInt32(uint32_t value);
  bool AddInt64(int64_t value);
  bool AddUInt64(uint64_t value);
  bool AddDouble(double value);
  bool AddText(const char* text);
  // Untagged appenders, to continue a list or close it with byte 0.
  bool AppendU16(uint16_t value);
  bool AppendText(const char* text);
  bool AppendByte(uint8_t value);

  // Readers. Every read is bounded by the message: a value that would run past its end (or a
  // text without its terminator inside the message) is not read, and the iterator becomes null.
  Iterator Begin() const;  // after the header; null below 2 bytes
  bool IsEnd(Iterator it) const;
  bool IsKey(Iterator it) const;
  bool IsName(Iterator it) const;
  bool IsMark3(Iterator it) const;
  bool IsMark4(Iterator it) const;
  bool IsList(Iterator it) const;
  bool IsValue(Iterator it) const;  // tags 20..29

  uint8_t ReadTag(Iterator& it) const;
  uint16_t ReadKey(Iterator& it) const;      // tag 1 and its value
  const char* ReadName(Iterator& it) const;  // tag 2 and its text
  void SkipList(Iterator& it) const;         // tag 5 and its texts, closing one included

  // Value readers, after ReadTag.
  bool ReadBool(Iterator& it) const;
  int32_t ReadInt32(Iterator& it) const;
  uint32_t ReadUInt32(Iterator& it) const;
  int64_t ReadInt64(Iterator& it) const;
  uint64_t ReadUInt64(Iterator& it) const;
  double ReadDouble(Iterator& it) const;
  const char* ReadText(Iterator& it) const;
  // Untagged readers (list content).
  uint8_t ReadByte(Iterator& it) const;
  uint16_t ReadU16(Iterator& it) const;

 private:
  bool AddTagged(uint8_t tag, const unsigned char* value, uint32_t size);
  // True when `size` bytes can be read at it; otherwise logs and clears it.
  bool Take(Iterator& it, uint32_t size) const;
  uint64_t ReadLE(Iterator& it, uint32_t size) const;
  bool TagIs(Iterator it, uint8_t tag) const;
  bool Inside(Iterator it) const;
};

// A received message on its way through the server's queue, with the connection it came from:
// raw = 8 bytes of sender pointer (native order), then the message bytes. The two views look at
// the bytes after the sender and cannot grow.
class CMessage_Internal {
 public:
  static constexpr uint32_t kSenderBytes = 8;

  CMessage_Internal(const CMessage& message, CServerPipeConnection* sender);
  // Raw bytes popped from a queue. Fewer than 8 bytes give an empty message without sender.
  explicit CMessage_Internal(const CBufferBase<unsigned char>& raw);
  virtual ~CMessage_Internal();
  CMessage_Internal(const CMessage_Internal&) = delete;
  CMessage_Internal& operator=(const CMessage_Internal&) = delete;

  CMessage& GetMessage() { return m_message; }
  CMessage_Property& GetProperties() { return m_properties; }
  CServerPipeConnection* GetSender() const;
  void SetSender(CServerPipeConnection* sender);
  // The form to push on a queue.
  const CBufferBase<unsigned char>& GetRaw() const { return m_raw; }

 private:
  void AttachViews();

  CBufferBase<unsigned char> m_raw;
  CMessage m_message;
  CMessage_Property m_properties;
};
