/*
 * Builds, reads and wraps the byte messages declared in Message.h. CMessage packs and reads the
 * header byte and builds or parses replies; CMessageClient and CMessage_Client share anonymous
 * helpers that keep a header plus a sub-code in bytes 0 and 1 and a payload from byte 2.
 * CMessage_Property appends tagged items and reads them back through a raw pointer iterator: any
 * read that would leave the message logs an error and nulls the iterator, so every later read on
 * it returns 0 or null. CMessage_Internal stores an 8-byte sender slot in front of a copy of the
 * message and attaches two views, a CMessage and a CMessage_Property, over the bytes after that
 * slot.
 */
#include "zklib/Message.h"

#include <bit>
#include <cstring>

#include "zklib/Log.h"

// --- CMessage ---------------------------------------------------------------------------------

CMessage::CMessage(const unsigned char* data, uint32_t size) { Assign(data, size); }

CMessage::CMessage(const CBufferBase<unsigned char>& bytes) { Assign(bytes); }

CMessage::~CMessage() = default;

bool CMessage::Assign(const CBufferBase<unsigned char>& bytes) {
  // Assigning a message to itself leaves it unchanged and copies nothing.
  if (&bytes == this) return true;
  return Assign(bytes.GetData(), bytes.GetCount());
}

bool CMessage::Assign(const unsigned char* data, uint32_t size) {
  // Empty input clears the message instead of passing a possibly null pointer to CopyFrom.
  if (size == 0) {
    Clear();
    return true;
  }
  return CopyFrom(data, size, 0);
}

void CMessage::SetHeader(uint8_t kind, int mode, uint8_t lowBits) {
  // Example: kind 11, mode 0, lowBits 0 gives (11 << 3) = 0x58, plus the request flag 0x02, so
  // 0x5A, which is CMessageClient::kHeader. Kind 33 is masked to 1.
  uint8_t header = static_cast<uint8_t>(((kind & 0x1F) << 3) | (lowBits & 0x07));
  if (mode == kModeRequest) header |= kRequestFlag;
  if (mode == kModeReply) header |= kReplyFlag;
  // The allocation comes before Clear, so a failed Realloc leaves the old bytes in place.
  if (!Realloc(1)) return;
  Clear();
  Add(header);
}

void CMessage::SetHeaderBits(bool flag0, bool request, bool reply, uint8_t kind) {
  uint8_t low = static_cast<uint8_t>((flag0 ? kFlag0 : 0) | (request ? kRequestFlag : 0) |
                                     (reply ? kReplyFlag : 0));
  // Mode -1 matches neither mode, so only the three bits given here are set.
  SetHeader(kind, -1, low);
}

uint8_t CMessage::GetKind() const { return GetCount() ? static_cast<uint8_t>((*this)[0] >> 3) : 0; }

bool CMessage::IsRequest() const { return GetCount() && ((*this)[0] & kRequestFlag); }

bool CMessage::IsReply() const { return GetCount() && ((*this)[0] & kReplyFlag); }

bool CMessage::GetFlag0() const { return GetCount() && ((*this)[0] & kFlag0); }

CMessage* CMessage::MakeReply(uint16_t code) const {
  auto* reply = new CMessage();
  // Example: request header 0x5B keeps 0x03. The reply header is then (1 << 3) | 0x03 | 0x04 =
  // 0x0F, followed by the code's low and high bytes, then 0x5B and the rest of the request.
  uint8_t copied = GetCount() ? static_cast<uint8_t>((*this)[0] & (kRequestFlag | kFlag0)) : 0;
  reply->SetHeader(kKindReply, kModeReply, copied);
  reply->Add(static_cast<unsigned char>(code & 0xFF));
  reply->Add(static_cast<unsigned char>(code >> 8));
  if (GetCount()) reply->Append(GetData(), static_cast<int>(GetCount()));
  return reply;
}

bool CMessage::ParseReply(uint16_t& code, CMessage* request) const {
  // Three bytes are the minimum: the header plus the two code bytes, low byte first. For example,
  // bytes 0F 02 01 give code 0x0102.
  if (GetKind() != kKindReply || GetCount() < 3) return false;
  code = static_cast<uint16_t>((*this)[1] | ((*this)[2] << 8));
  // When nothing follows the code, Assign receives size 0 and clears request.
  if (request) request->Assign(GetData() + 3, GetCount() - 3);
  return true;
}

// --- CMessageClient ---------------------------------------------------------------------------

namespace {

// Sets byte 1 of a header-plus-sub-code message and drops what follows it; a message without
// a header byte gets `header`.
void SetSubCodeOf(CMessage& m, uint8_t header, uint8_t subCode) {
  // An empty message first gets the header, so the sub-code lands at byte 1. If that Add fails,
  // the message stays empty.
  if (m.GetCount() == 0) {
    if (!m.Add(header)) return;
  }
  if (!m.Realloc(2)) return;
  // SetCount(2) either drops the payload or grows a 1-byte message to two bytes; byte 1 is then
  // overwritten.
  m.SetCount(2);
  m[1] = subCode;
}

bool SetPayloadOf(CMessage& m, uint8_t header, const unsigned char* data, uint32_t size) {
  // If SetSubCodeOf could not reach two bytes (failed allocation), the payload is refused.
  if (m.GetCount() < 2) SetSubCodeOf(m, header, 0);
  if (m.GetCount() < 2) return false;
  // Guards the 2 + size sum below against uint32 wraparound.
  if (size > UINT32_MAX - 2) return false;
  if (!m.Realloc(2 + size)) return false;
  // Cutting back to two bytes drops the old payload before the new one is copied at offset 2.
  m.SetCount(2);
  return size == 0 || m.CopyFrom(data, size, 2);
}

void GetPayloadOf(const CMessage& m, CBufferBase<unsigned char>& out) {
  out.Clear();
  // A message of two bytes or fewer leaves out empty.
  if (m.GetCount() > 2) out.Append(m.GetData() + 2, static_cast<int>(m.GetCount() - 2));
}

}  // namespace

// Bytes 0 and 1 are 0x5A and the sub-code.
CMessageClient::CMessageClient(uint8_t subCode) {
  Add(kHeader);
  Add(subCode);
}

CMessageClient::~CMessageClient() = default;

uint8_t CMessageClient::GetSubCode() const { return GetCount() >= 2 ? (*this)[1] : 0; }

void CMessageClient::SetSubCode(uint8_t subCode) { SetSubCodeOf(*this, kHeader, subCode); }

void CMessageClient::GetPayload(CBufferBase<unsigned char>& out) const {
  // Returns before GetPayloadOf can clear out, so out keeps its old contents when there is no
  // payload. CMessage_Client empties it instead.
  if (GetCount() <= 2) return;
  GetPayloadOf(*this, out);
}

bool CMessageClient::SetPayload(const CBufferBase<unsigned char>& payload) {
  // A self-copy is refused because SetPayloadOf cuts this buffer to two bytes, and may reallocate
  // it, before copying from it.
  if (&payload == this) return false;
  return SetPayloadOf(*this, kHeader, payload.GetData(), payload.GetCount());
}

bool CMessageClient::SetPayload(const unsigned char* data, uint32_t size) {
  return SetPayloadOf(*this, kHeader, data, size);
}

// --- CMessage_Client --------------------------------------------------------------------------

CMessage_Client::CMessage_Client() { Add(0); }

// SetHeader leaves only the header byte, with the request flag set; the sub-code follows at byte
// 1.
CMessage_Client::CMessage_Client(uint8_t kind, uint8_t subCode) {
  SetHeader(kind, kModeRequest);
  Add(subCode);
}

CMessage_Client::~CMessage_Client() = default;

uint8_t CMessage_Client::GetSubCode() const { return GetCount() >= 2 ? (*this)[1] : 0; }

// A message with no bytes gets header 0 before its sub-code.
void CMessage_Client::SetSubCode(uint8_t subCode) { SetSubCodeOf(*this, 0, subCode); }

void CMessage_Client::GetPayload(CBufferBase<unsigned char>& out) const {
  GetPayloadOf(*this, out);
}

bool CMessage_Client::SetPayload(const CBufferBase<unsigned char>& payload) {
  if (&payload == this) return false;
  return SetPayloadOf(*this, 0, payload.GetData(), payload.GetCount());
}

// --- CMessage_Property ------------------------------------------------------------------------

namespace {

// Logged by every bounds failure in Take and ReadText, whichever reader made the call.
constexpr const char* kBadIterator = "CMessage_Property::ReadBool bad iterator";

template <typename U>
void PutLE(unsigned char* out, U value) {
  // Example: a uint32_t 0x11223344 is written as 44 33 22 11.
  for (size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

CMessage_Property::~CMessage_Property() = default;

// size must fit the int that Append takes, and the old count plus the tag byte plus size must fit
// uint32_t.
bool CMessage_Property::AddTagged(uint8_t tag, const unsigned char* value, uint32_t size) {
  // Grow once, so that a refused write leaves the message as it was.
  if (size > INT32_MAX - 1 || GetCount() > UINT32_MAX - 1 - size || !Realloc(GetCount() + 1 + size))
    return false;
  Add(tag);
  return size == 0 || Append(value, static_cast<int>(size));
}

bool CMessage_Property::AddEnd() { return AddTagged(eTAG_END, nullptr, 0); }

bool CMessage_Property::AddKey(uint16_t key) {
  // Keys are the one big-endian value: key 0x1234 is written as 12 34.
  const unsigned char be[2] = {static_cast<unsigned char>(key >> 8),
                               static_cast<unsigned char>(key & 0xFF)};
  return AddTagged(eTAG_KEY, be, 2);
}

bool CMessage_Property::AddName(const char* name) {
  // A null name is stored as an empty text, that is, the terminator byte alone. The +1 keeps the
  // terminator.
  const char* text = name ? name : "";
  return AddTagged(eTAG_NAME, reinterpret_cast<const unsigned char*>(text),
                   static_cast<uint32_t>(std::strlen(text) + 1));
}

bool CMessage_Property::AddMark3() { return AddTagged(eTAG_MARK3, nullptr, 0); }

bool CMessage_Property::AddMark4() { return AddTagged(eTAG_MARK4, nullptr, 0); }

bool CMessage_Property::AddListStart() { return AddTagged(eTAG_LIST, nullptr, 0); }

bool CMessage_Property::AddListStart(uint8_t first) { return AddTagged(eTAG_LIST, &first, 1); }

bool CMessage_Property::AddBool(bool value) {
  const unsigned char b = value ? 1 : 0;
  return AddTagged(eTAG_BOOL, &b, 1);
}

bool CMessage_Property::AddInt32(int32_t value) {
  unsigned char b[4];
  PutLE(b, static_cast<uint32_t>(value));
  return AddTagged(eTAG_INT32, b, 4);
}

bool CMessage_Property::AddUInt32(uint32_t value) {
  unsigned char b[4];
  PutLE(b, value);
  return AddTagged(eTAG_UINT32, b, 4);
}

bool CMessage_Property::AddInt64(int64_t value) {
  unsigned char b[8];
  PutLE(b, static_cast<uint64_t>(value));
  return AddTagged(eTAG_INT64, b, 8);
}

bool CMessage_Property::AddUInt64(uint64_t value) {
  unsigned char b[8];
  PutLE(b, value);
  return AddTagged(eTAG_UINT64, b, 8);
}

bool CMessage_Property::AddDouble(double value) {
  unsigned char b[8];
  PutLE(b, std::bit_cast<uint64_t>(value));
  return AddTagged(eTAG_DOUBLE, b, 8);
}

bool CMessage_Property::AddText(const char* text) {
  const char* t = text ? text : "";
  return AddTagged(eTAG_TEXT, reinterpret_cast<const unsigned char*>(t),
                   static_cast<uint32_t>(std::strlen(t) + 1));
}

bool CMessage_Property::AppendU16(uint16_t value) {
  unsigned char b[2];
  PutLE(b, value);
  return Append(b, 2);
}

bool CMessage_Property::AppendText(const char* text) {
  const char* t = text ? text : "";
  // The terminator is written too, so AppendText("") puts the single 0 that closes a list, the
  // same as AppendByte(0).
  return Append(reinterpret_cast<const unsigned char*>(t), static_cast<int>(std::strlen(t) + 1));
}

bool CMessage_Property::AppendByte(uint8_t value) { return Add(value); }

bool CMessage_Property::Inside(Iterator it) const {
  const unsigned char* begin = GetData();
  // it must lie strictly after the header byte and before the end. A null iterator or null data
  // fails, so IsEnd reports true for them.
  return it != nullptr && begin != nullptr && it > begin && it < begin + GetCount();
}

CMessage_Property::Iterator CMessage_Property::Begin() const {
  // Skips the header byte. A message of one byte has no items.
  return GetCount() >= 2 ? GetData() + 1 : nullptr;
}

bool CMessage_Property::TagIs(Iterator it, uint8_t tag) const { return Inside(it) && *it == tag; }

bool CMessage_Property::IsEnd(Iterator it) const { return !Inside(it) || *it == eTAG_END; }

bool CMessage_Property::IsKey(Iterator it) const { return TagIs(it, eTAG_KEY); }

bool CMessage_Property::IsName(Iterator it) const { return TagIs(it, eTAG_NAME); }

bool CMessage_Property::IsMark3(Iterator it) const { return TagIs(it, eTAG_MARK3); }

bool CMessage_Property::IsMark4(Iterator it) const { return TagIs(it, eTAG_MARK4); }

bool CMessage_Property::IsList(Iterator it) const { return TagIs(it, eTAG_LIST); }

bool CMessage_Property::IsValue(Iterator it) const {
  // Accepts every tag from 20 to 29, including tags that have no writer here.
  return Inside(it) && *it >= eTAG_BOOL && *it <= 29;
}

bool CMessage_Property::Take(Iterator& it, uint32_t size) const {
  // Compares the bytes left from it to the end. Example: in a 10-byte message with it at offset 7,
  // a 4-byte read finds only 3 bytes, so it fails and it becomes null.
  if (!Inside(it) || static_cast<uint64_t>(GetData() + GetCount() - it) < size) {
    LogError("%s", kBadIterator);
    it = nullptr;
    return false;
  }
  return true;
}

uint64_t CMessage_Property::ReadLE(Iterator& it, uint32_t size) const {
  if (!Take(it, size)) return 0;
  uint64_t v = 0;
  // Builds the value little-endian, with byte i shifted by 8 * i bits.
  for (uint32_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(it[i]) << (8 * i);
  it += size;
  return v;
}

// Consumes only the tag byte, leaving it on the value for the value readers.
uint8_t CMessage_Property::ReadTag(Iterator& it) const {
  return static_cast<uint8_t>(ReadLE(it, 1));
}

uint8_t CMessage_Property::ReadByte(Iterator& it) const {
  return static_cast<uint8_t>(ReadLE(it, 1));
}

uint16_t CMessage_Property::ReadU16(Iterator& it) const {
  return static_cast<uint16_t>(ReadLE(it, 2));
}

uint16_t CMessage_Property::ReadKey(Iterator& it) const {
  // Reads the tag and two big-endian bytes: 01 12 34 gives 0x1234 and advances it by 3.
  if (!Take(it, 3)) return 0;
  uint16_t key = static_cast<uint16_t>((it[1] << 8) | it[2]);
  it += 3;
  return key;
}

const char* CMessage_Property::ReadText(Iterator& it) const {
  if (!Take(it, 1)) return nullptr;
  const unsigned char* end = GetData() + GetCount();
  // Looks for the terminator only inside the message. The returned text points into this buffer
  // and is valid only while the buffer is unchanged.
  const void* zero = std::memchr(it, 0, static_cast<size_t>(end - it));
  if (!zero) {
    // A text without its terminator would be read past the message.
    LogError("%s", kBadIterator);
    it = nullptr;
    return nullptr;
  }
  const char* text = reinterpret_cast<const char*>(it);
  it = static_cast<const unsigned char*>(zero) + 1;
  return text;
}

const char* CMessage_Property::ReadName(Iterator& it) const {
  if (!Take(it, 1)) return nullptr;
  // Steps over tag 2 so that ReadText starts at the name itself.
  ++it;
  return ReadText(it);
}

// After tag 5, reads texts until an empty one (a lone 0 byte) or a failed read, which nulls it.
void CMessage_Property::SkipList(Iterator& it) const {
  if (!Take(it, 1)) return;
  ++it;
  for (;;) {
    const char* text = ReadText(it);
    if (!text || *text == 0) return;
  }
}

// Any nonzero byte reads as true.
bool CMessage_Property::ReadBool(Iterator& it) const { return ReadLE(it, 1) != 0; }

int32_t CMessage_Property::ReadInt32(Iterator& it) const {
  // Goes through uint32_t so the sign comes from the high bit: FF FF FF FF reads as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(ReadLE(it, 4)));
}

uint32_t CMessage_Property::ReadUInt32(Iterator& it) const {
  return static_cast<uint32_t>(ReadLE(it, 4));
}

int64_t CMessage_Property::ReadInt64(Iterator& it) const {
  return static_cast<int64_t>(ReadLE(it, 8));
}

uint64_t CMessage_Property::ReadUInt64(Iterator& it) const { return ReadLE(it, 8); }

double CMessage_Property::ReadDouble(Iterator& it) const {
  // Reverses AddDouble's bit_cast, so the exact bit pattern comes back.
  return std::bit_cast<double>(ReadLE(it, 8));
}

// --- CMessage_Internal ------------------------------------------------------------------------

static_assert(sizeof(uintptr_t) <= CMessage_Internal::kSenderBytes);

CMessage_Internal::CMessage_Internal(const CMessage& message, CServerPipeConnection* sender) {
  // The full size is reserved up front. On failure m_raw stays below 8 bytes, so GetSender returns
  // null and the views are never attached.
  if (message.GetCount() > UINT32_MAX - kSenderBytes ||
      !m_raw.Realloc(kSenderBytes + message.GetCount())) {
    LogError("Alloc error");
    return;
  }
  // Setting the count to 8 first lets SetSender's size check pass before the message bytes follow.
  m_raw.SetCount(kSenderBytes);
  SetSender(sender);
  if (message.GetCount()) m_raw.Append(message.GetData(), static_cast<int>(message.GetCount()));
  AttachViews();
}

CMessage_Internal::CMessage_Internal(const CBufferBase<unsigned char>& raw) {
  // Raw data shorter than the sender slot leaves m_raw empty, the views unattached and the sender
  // null.
  if (raw.GetCount() < kSenderBytes) return;  // no room for a sender: nothing to carry
  if (!m_raw.CopyFrom(raw.GetData(), raw.GetCount(), 0)) {
    LogError("Alloc error");
    // Freeing after a failed copy keeps the count below 8, which every other member treats as "no
    // message".
    m_raw.Free();
    return;
  }
  AttachViews();
}

CMessage_Internal::~CMessage_Internal() = default;

void CMessage_Internal::AttachViews() {
  if (m_raw.GetCount() < kSenderBytes) return;
  uint32_t size = m_raw.GetCount() - kSenderBytes;
  // Both views cover the same bytes, so a change made through one shows in the other. The size is
  // passed as both count and capacity.
  m_message.Attach(m_raw.GetData() + kSenderBytes, size, size);
  m_properties.Attach(m_raw.GetData() + kSenderBytes, size, size);
}

CServerPipeConnection* CMessage_Internal::GetSender() const {
  if (m_raw.GetCount() < kSenderBytes) return nullptr;
  uintptr_t value = 0;
  // memcpy reads the pointer without any alignment requirement. The static_assert guarantees that
  // it fits in the 8-byte slot.
  std::memcpy(&value, m_raw.GetData(), sizeof value);
  return reinterpret_cast<CServerPipeConnection*>(value);
}

void CMessage_Internal::SetSender(CServerPipeConnection* sender) {
  if (m_raw.GetCount() < kSenderBytes) return;
  uintptr_t value = reinterpret_cast<uintptr_t>(sender);
  // The slot is zeroed first, so on a platform with pointers smaller than 8 bytes the unused bytes
  // are always 0.
  std::memset(m_raw.GetData(), 0, kSenderBytes);
  std::memcpy(m_raw.GetData(), &value, sizeof value);
}
