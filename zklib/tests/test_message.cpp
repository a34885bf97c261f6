/*
 * Tests of the message encoding. Buffers are compared as vectors through BytesOf and built from
 * vectors through MessageOf. A message's first byte packs a five-bit kind above three flag bits:
 * reply 0x04, request 0x02 and flag0 0x01. Replies, client messages and property messages all
 * build on that byte. Internal messages keep a sender pointer and the message bytes in one raw
 * buffer and hand out attached views that cannot grow. Property items are tag-prefixed and read
 * back through an iterator that turns null rather than read past the message end; refusals are
 * checked through the text CLogCapture collects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zklib/Log.h"
#include "zklib/Logger.h"
#include "zklib/Message.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the buffer's bytes into a vector so whole contents compare with EXPECT_EQ and print on
// failure.
Bytes BytesOf(const CBufferBase<unsigned char>& b) { return Bytes(b.begin(), b.end()); }

// Builds a message from the vector's bytes, with the count narrowed to 32 bits; an empty vector
// gives a message with no data.
CMessage MessageOf(const Bytes& b) { return CMessage(b.data(), static_cast<uint32_t>(b.size())); }

// --- headers -----------------------------------------------------------------------------------

struct HeaderCase {
  // Only the first byte is decoded, so {0x0C, 0x01} reads the same as {0x0C}.
  Bytes bytes;
  // Top five bits of the first byte: 0x5A >> 3 = 11.
  uint8_t kind;
  // Bit 0x02.
  bool request;
  // Bit 0x04.
  bool reply;
  // Bit 0x01.
  bool flag0;
};

// An empty message reads as kind 0 with no flags and HasData false, while 0xFF gives kind 31 with
// all three flags set.
TEST(MessageHeader, FieldsOfFirstByte) {
  const HeaderCase cases[] = {
      {{}, 0, false, false, false},     {{0x5A}, 11, true, false, false},
      {{0x62}, 12, true, false, false}, {{0x0C, 0x01}, 1, false, true, false},
      {{0x0F}, 1, true, true, true},    {{0xFF, 0x00}, 31, true, true, true},
  };
  for (const auto& c : cases) {
    CMessage m = MessageOf(c.bytes);
    // Labels failures with the case's bytes, since one test runs every case.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(m.GetKind(), c.kind);
    EXPECT_EQ(m.IsRequest(), c.request);
    EXPECT_EQ(m.IsReply(), c.reply);
    EXPECT_EQ(m.GetFlag0(), c.flag0);
    // HasData is true for any non-empty message, whatever its header says.
    EXPECT_EQ(m.HasData(), !c.bytes.empty());
  }
}

// SetHeader replaces the whole message with one header byte: the three bytes set before it are
// gone afterwards.
TEST(MessageHeader, SetHeaderModesAndMasking) {
  struct Case {
    uint8_t kind;
    // kModeRequest sets 0x02 and kModeReply sets 0x04.
    int mode;
    // ORed into the low three bits next to the flag from mode, so 2 over kind 12 gives 0x60 | 0x02
    // = 0x62.
    uint8_t low;
    uint8_t expected;
  } cases[] = {
      {11, CMessage::kModeRequest, 0, 0x5A},
      {1, CMessage::kModeReply, 0, 0x0C},
      {12, 7, 0, 0x60},  // another mode sets neither flag
      {12, 7, 2, 0x62},
      {3, CMessage::kModeRequest, 0xF9, 0x1B},  // low bits keep 3 bits: 0xF9 -> 1
      {0x25, 7, 0, 0x28},                       // kind keeps 5 bits: 0x25 -> 5
  };
  for (const auto& c : cases) {
    CMessage m = MessageOf({1, 2, 3});
    m.SetHeader(c.kind, c.mode, c.low);
    EXPECT_EQ(BytesOf(m), Bytes{c.expected}) << int(c.kind) << "/" << c.mode;
  }
  // SetHeaderBits takes the three flags and the kind directly: kind 12 gives 0x60, and the two
  // true flags add 0x05, making 0x65.
  CMessage m;
  m.SetHeaderBits(true, false, true, 12);
  EXPECT_EQ(BytesOf(m), Bytes{0x65});
}

// A message attached to zero-sized outside storage cannot grow to hold a header byte, so SetHeader
// leaves it empty and the buffer logs the refused Realloc.
TEST(MessageHeader, AttachedEmptyBufferCannotTakeHeader) {
  CLogCapture capture;
  CMessage m;
  unsigned char storage[1] = {0};
  m.Attach(storage, 0, 0);
  m.SetHeader(11, CMessage::kModeRequest);
  EXPECT_EQ(m.GetCount(), 0u);
  EXPECT_TRUE(capture.Contains("CBufferBase<T>::Realloc called with attached buffer"));
}

// --- replies -----------------------------------------------------------------------------------

TEST(MessageReply, MakeAndParse) {
  // Reply layout, traced on the first case. The header is kind 1 with the reply bit (0x0C), plus
  // the request and flag0 bits copied from the request's first byte; 0x5A has the request bit,
  // giving 0x0E. The code follows low byte first (0x02, 0x01), then every request byte.
  struct Case {
    Bytes request;
    uint16_t code;
    Bytes reply;
  } cases[] = {
      {{0x5A, 0x0E}, 0x0102, {0x0E, 0x02, 0x01, 0x5A, 0x0E}},
      {{}, 1, {0x0C, 0x01, 0x00}},
      {{0x5B, 0x15, 0x07}, 1, {0x0F, 0x01, 0x00, 0x5B, 0x15, 0x07}},
      {{0x62}, 0xFFFF, {0x0E, 0xFF, 0xFF, 0x62}},
      {{0x61}, 2, {0x0D, 0x02, 0x00, 0x61}},
  };
  for (const auto& c : cases) {
    CMessage request = MessageOf(c.request);
    // The test takes ownership of the returned message and frees it through unique_ptr.
    std::unique_ptr<CMessage> reply(request.MakeReply(c.code));
    ASSERT_TRUE(reply);
    EXPECT_EQ(BytesOf(*reply), c.reply);
    uint16_t code = 0;
    // back starts with unrelated bytes to show that ParseReply replaces its content with the
    // embedded request.
    CMessage back = MessageOf({9, 9, 9, 9});
    ASSERT_TRUE(reply->ParseReply(code, &back));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(BytesOf(back), c.request);
    // A null target is accepted, and only the code is read.
    EXPECT_TRUE(reply->ParseReply(code, nullptr));
  }
}

// The refused inputs are an empty message, a reply header with a one-byte code, and two headers
// without the reply bit. Each leaves code at its earlier 7.
TEST(MessageReply, ParseRefusesNonReplies) {
  for (const Bytes& b : {Bytes{}, Bytes{0x0C, 0x01}, Bytes{0x5A, 0x01, 0x00}, Bytes{0x10, 1, 2}}) {
    uint16_t code = 7;
    EXPECT_FALSE(MessageOf(b).ParseReply(code, nullptr)) << testing::PrintToString(b);
    EXPECT_EQ(code, 7);
  }
}

// --- client messages ---------------------------------------------------------------------------

TEST(MessageClient, SubCodesAndPayloads) {
  // A client message is a kind-11 request header (0x5A) followed by a sub-code byte; the default
  // sub-code is 0.
  EXPECT_EQ(BytesOf(CMessageClient(19)), (Bytes{0x5A, 0x13}));
  EXPECT_EQ(BytesOf(CMessageClient()), (Bytes{0x5A, 0x00}));

  CMessageClient m(12);
  const Bytes payload = {1, 2, 3, 0, 5};
  // The payload follows the two-byte prefix unchanged, embedded zero included.
  ASSERT_TRUE(m.SetPayload(payload.data(), static_cast<uint32_t>(payload.size())));
  EXPECT_EQ(BytesOf(m), (Bytes{0x5A, 12, 1, 2, 3, 0, 5}));
  CBufferBase<unsigned char> out;
  // Copies every byte after the sub-code into out.
  m.GetPayload(out);
  EXPECT_EQ(BytesOf(out), payload);
  EXPECT_EQ(m.GetSubCode(), 12);

  m.SetSubCode(26);  // drops the payload
  EXPECT_EQ(BytesOf(m), (Bytes{0x5A, 26}));
  out.Clear();
  out.Add(0xEE);
  m.GetPayload(out);  // no payload: out is left alone
  EXPECT_EQ(BytesOf(out), Bytes{0xEE});

  CBufferBase<unsigned char> empty;
  m.SetPayload(payload.data(), 5);
  // An empty payload truncates the message back to its prefix, removing the five bytes set just
  // before.
  m.SetPayload(empty);
  EXPECT_EQ(BytesOf(m), (Bytes{0x5A, 26}));
}

// A one-byte message reads as sub-code 0, and SetSubCode grows it to two bytes; after Clear,
// SetSubCode also writes the 0x5A header.
TEST(MessageClient, ReadsShortAndForeignMessages) {
  CMessageClient m;
  m.Assign(MessageOf({0x5A}));
  EXPECT_EQ(m.GetSubCode(), 0);
  m.SetSubCode(4);
  EXPECT_EQ(BytesOf(m), (Bytes{0x5A, 4}));
  m.Clear();
  m.SetSubCode(5);
  EXPECT_EQ(BytesOf(m), (Bytes{0x5A, 5}));
}

TEST(MessageClient, GenericKind) {
  // With no arguments the generic form is the single byte 0x00. Kind 3 with sub-code 0x44 gives (3
  // << 3) | 0x02 = 0x1A, followed by 0x44.
  EXPECT_EQ(BytesOf(CMessage_Client()), Bytes{0x00});
  CMessage_Client m(3, 0x44);
  EXPECT_EQ(BytesOf(m), (Bytes{0x1A, 0x44}));
  CBufferBase<unsigned char> out;
  // out holds a byte first to show that this GetPayload empties it, unlike CMessageClient, which
  // leaves out alone when there is no payload.
  out.Add(1);
  m.GetPayload(out);  // shorter than 3 bytes: empty payload
  EXPECT_EQ(out.GetCount(), 0u);
  CBufferBase<unsigned char> p;
  p.Add(7);
  p.Add(8);
  m.SetPayload(p);
  EXPECT_EQ(BytesOf(m), (Bytes{0x1A, 0x44, 7, 8}));
  m.GetPayload(out);
  EXPECT_EQ(BytesOf(out), (Bytes{7, 8}));
  // Keeps the header and cuts the payload.
  m.SetSubCode(1);
  EXPECT_EQ(BytesOf(m), (Bytes{0x1A, 1}));
  EXPECT_EQ(m.GetSubCode(), 1);
}

// --- internal messages -------------------------------------------------------------------------

TEST(MessageInternal, CarriesSenderAndBytesThroughRawForm) {
  // A made-up address that is only stored and compared, never dereferenced.
  auto* sender = reinterpret_cast<CServerPipeConnection*>(uintptr_t{0x1234567890ABCDEFull});
  CMessageClient request(15);
  CMessage_Internal in(request, sender);
  // The raw form is ten bytes: eight for the sender pointer plus the two message bytes.
  EXPECT_EQ(in.GetRaw().GetCount(), 10u);
  EXPECT_EQ(in.GetSender(), sender);
  EXPECT_EQ(BytesOf(in.GetMessage()), (Bytes{0x5A, 15}));

  // Rebuilding from a copy of the raw bytes recovers both the sender and the message;
  // GetProperties shows the same bytes.
  CBufferBase<unsigned char> raw = in.GetRaw();
  CMessage_Internal out(raw);
  EXPECT_EQ(out.GetSender(), sender);
  EXPECT_EQ(out.GetMessage().GetKind(), 11);
  EXPECT_EQ(BytesOf(out.GetMessage()), (Bytes{0x5A, 15}));
  EXPECT_EQ(BytesOf(out.GetProperties()), (Bytes{0x5A, 15}));
  out.SetSender(nullptr);
  EXPECT_EQ(out.GetSender(), nullptr);
}

TEST(MessageInternal, ClosedNoticeAndEmptyMessage) {
  CMessage notice;
  // kKindClosed over mode 7 and low bits 2 gives 0x62, kind 12, which passes unchanged through the
  // raw form.
  notice.SetHeader(CMessage::kKindClosed, 7, 2);
  auto* sender = reinterpret_cast<CServerPipeConnection*>(uintptr_t{8});
  CMessage_Internal in(notice, sender);
  CMessage_Internal out(in.GetRaw());
  EXPECT_EQ(out.GetMessage().GetKind(), 12);
  EXPECT_EQ(BytesOf(out.GetMessage()), Bytes{0x62});

  // A message with no bytes still keeps its sender.
  CMessage_Internal none(CMessage(), sender);
  EXPECT_FALSE(none.GetMessage().HasData());
  EXPECT_EQ(none.GetSender(), sender);
}

// Raw buffers shorter than the eight sender bytes, all 0xFF, give no sender and an empty message
// of kind 0, not a partial pointer.
TEST(MessageInternal, RawShorterThanSenderIsEmptyWithoutSender) {
  for (uint32_t n : {0u, 1u, 7u}) {
    CBufferBase<unsigned char> raw;
    for (uint32_t i = 0; i < n; ++i) raw.Add(0xFF);
    CMessage_Internal m(raw);
    EXPECT_EQ(m.GetSender(), nullptr) << n;
    EXPECT_EQ(m.GetMessage().GetCount(), 0u) << n;
    EXPECT_EQ(m.GetMessage().GetKind(), 0) << n;
  }
}

// Adding through either attached view fails because Realloc is refused, and the message stays
// {0x5A, 1}.
TEST(MessageInternal, ViewsCannotGrow) {
  CLogCapture capture;
  CMessage_Internal m(CMessageClient(1), nullptr);
  EXPECT_FALSE(m.GetMessage().Add(0x33));
  EXPECT_FALSE(m.GetProperties().AddBool(true));
  EXPECT_EQ(BytesOf(m.GetMessage()), (Bytes{0x5A, 1}));
  EXPECT_TRUE(capture.Contains("CBufferBase<T>::Realloc called with attached buffer"));
}

// --- property items ----------------------------------------------------------------------------

TEST(MessageProperty, WrittenBytes) {
  // Items start with a tag byte. A key (1) is two bytes, high byte first. A name (2) and text (26)
  // end with NUL. A list (5) is NUL-terminated strings closed by a zero byte. Marks are 3 and 4,
  // and end is 0. Numbers (20 to 25) are little-endian. AppendU16 writes two little-endian bytes
  // with no tag.
  struct Case {
    const char* what;
    void (*write)(CMessage_Property&);
    Bytes after;  // bytes after the header
  } cases[] = {
      {"key", [](CMessage_Property& p) { p.AddKey(0x1234); }, {0x01, 0x12, 0x34}},
      {"name", [](CMessage_Property& p) { p.AddName("PS"); }, {0x02, 'P', 'S', 0}},
      {"marks",
       [](CMessage_Property& p) {
         p.AddMark3();
         p.AddMark4();
         p.AddEnd();
       },
       {3, 4, 0}},
      {"empty list", [](CMessage_Property& p) { p.AddListStart(0); }, {0x05, 0x00}},
      {"list",
       [](CMessage_Property& p) {
         p.AddListStart();
         p.AppendText("a");
         p.AppendText("bc");
         p.AppendByte(0);
       },
       {0x05, 'a', 0, 'b', 'c', 0, 0}},
      {"bool", [](CMessage_Property& p) { p.AddBool(true); }, {20, 1}},
      {"int32", [](CMessage_Property& p) { p.AddInt32(-2); }, {21, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"uint32", [](CMessage_Property& p) { p.AddUInt32(0x01020304); }, {22, 4, 3, 2, 1}},
      {"int64",
       [](CMessage_Property& p) { p.AddInt64(-1); },
       {23, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint64",
       [](CMessage_Property& p) { p.AddUInt64(0x0102030405060708ull); },
       {24, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"double",
       [](CMessage_Property& p) { p.AddDouble(1.0); },
       {25, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"text", [](CMessage_Property& p) { p.AddText(""); }, {26, 0}},
      {"u16", [](CMessage_Property& p) { p.AppendU16(0xBEEF); }, {0xEF, 0xBE}},
  };
  for (const auto& c : cases) {
    CMessage_Property p;
    // Kind 5 with the request bit gives header (5 << 3) | 0x02 = 0x2A.
    p.SetHeader(5, CMessage::kModeRequest);
    c.write(p);
    Bytes expected = {0x2A};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(BytesOf(p), expected) << c.what;
  }
}

// Writes every item kind, then reads them back in order with one iterator. The Is calls only test
// the tag at the iterator; the Read calls move it past what they read.
TEST(MessageProperty, ReadsBackEveryItem) {
  CMessage_Property p;
  p.SetHeader(5, CMessage::kModeRequest);
  p.AddKey(0xA55A);
  p.AddName("Board");
  p.AddListStart();
  p.AppendText("x");
  p.AppendText("yz");
  p.AppendByte(0);
  p.AddBool(true);
  p.AddInt32(-123456);
  p.AddUInt32(0xFFFFFFF0u);
  p.AddInt64(-5000000000ll);
  p.AddUInt64(0xF000000000000001ull);
  p.AddDouble(-2.5);
  p.AddText("hello");
  p.AddMark3();
  p.AddEnd();

  auto it = p.Begin();
  ASSERT_TRUE(p.IsKey(it));
  EXPECT_EQ(p.ReadKey(it), 0xA55A);
  ASSERT_TRUE(p.IsName(it));
  EXPECT_STREQ(p.ReadName(it), "Board");
  ASSERT_TRUE(p.IsList(it));
  // Moves past the list's strings and its closing zero byte, so the iterator lands on the bool
  // tag.
  p.SkipList(it);
  ASSERT_TRUE(p.IsValue(it));
  // Values take two steps: ReadTag consumes and returns the tag, then the typed reader consumes
  // the value.
  EXPECT_EQ(p.ReadTag(it), CMessage_Property::eTAG_BOOL);
  EXPECT_TRUE(p.ReadBool(it));
  EXPECT_EQ(p.ReadTag(it), CMessage_Property::eTAG_INT32);
  EXPECT_EQ(p.ReadInt32(it), -123456);
  EXPECT_EQ(p.ReadTag(it), CMessage_Property::eTAG_UINT32);
  EXPECT_EQ(p.ReadUInt32(it), 0xFFFFFFF0u);
  EXPECT_EQ(p.ReadTag(it), CMessage_Property::eTAG_INT64);
  EXPECT_EQ(p.ReadInt64(it), -5000000000ll);
  EXPECT_EQ(p.ReadTag(it), CMessage_Property::eTAG_UINT64);
  EXPECT_EQ(p.ReadUInt64(it), 0xF000000000000001ull);
  EXPECT_EQ(p.ReadTag(it), CMessage_Property::eTAG_DOUBLE);
  EXPECT_EQ(p.ReadDouble(it), -2.5);
  EXPECT_EQ(p.ReadTag(it), CMessage_Property::eTAG_TEXT);
  EXPECT_STREQ(p.ReadText(it), "hello");
  // The mark tests do not consume the tag, so a ReadTag is needed to step onto the end tag.
  EXPECT_TRUE(p.IsMark3(it));
  EXPECT_FALSE(p.IsMark4(it));
  EXPECT_FALSE(p.IsEnd(it));
  p.ReadTag(it);
  EXPECT_TRUE(p.IsEnd(it));
  // At the end tag the iterator is still non-null.
  ASSERT_NE(it, nullptr);
}

TEST(MessageProperty, NullAndShortIterators) {
  CLogCapture capture;
  CMessage_Property p;
  p.SetHeader(5, CMessage::kModeRequest);
  // With only the header there are no items, so Begin returns null.
  EXPECT_EQ(p.Begin(), nullptr);  // header alone
  CMessage_Property::Iterator it = nullptr;
  // A null iterator counts as the end and matches no item kind; readers return false, 0 or nullptr
  // and log.
  EXPECT_TRUE(p.IsEnd(it));
  EXPECT_FALSE(p.IsKey(it));
  EXPECT_FALSE(p.IsValue(it));
  EXPECT_FALSE(p.ReadBool(it));
  EXPECT_EQ(p.ReadInt32(it), 0);
  EXPECT_EQ(p.ReadText(it), nullptr);
  // The logged text names ReadBool, and every truncated reader below is checked for that same
  // text.
  EXPECT_TRUE(capture.Contains("CMessage_Property::ReadBool bad iterator"));

  // A value cut short by the end of the message is not read past it.
  struct Case {
    Bytes after;
    int reader;  // 0 int32, 1 int64, 2 double, 3 text, 4 key, 5 list, 6 name
  } cases[] = {
      {{21, 1, 2, 3}, 0}, {{23, 1, 2, 3, 4, 5, 6, 7}, 1}, {{25, 1}, 2},  {{26, 'a', 'b'}, 3},
      {{1, 0x12}, 4},     {{5, 'a', 0, 'b'}, 5},          {{2, 'n'}, 6},
  };
  for (const auto& c : cases) {
    capture.Clear();
    // Both the capture and the log's fold state are reset so each case checks anew for the same
    // text.
    LogResetFoldState();
    CMessage_Property q;
    q.SetHeader(5, CMessage::kModeRequest);
    q.Append(c.after.data(), static_cast<int>(c.after.size()));
    // Bytes beyond the message that a reader must not touch.
    ASSERT_TRUE(q.Realloc(q.GetCount() + 16));
    std::memset(q.GetData() + q.GetCount(), 'Z', 16);
    auto i = q.Begin();
    switch (c.reader) {
      case 0:
        q.ReadTag(i);
        q.ReadInt32(i);
        break;
      case 1:
        q.ReadTag(i);
        q.ReadInt64(i);
        break;
      case 2:
        q.ReadTag(i);
        q.ReadDouble(i);
        break;
      case 3:
        q.ReadTag(i);
        EXPECT_EQ(q.ReadText(i), nullptr);
        break;
      case 4:
        EXPECT_EQ(q.ReadKey(i), 0);
        break;
      case 5:
        q.SkipList(i);
        break;
      case 6:
        EXPECT_EQ(q.ReadName(i), nullptr);
        break;
    }
    // Each truncated read leaves the iterator null, which IsEnd reports as the end.
    EXPECT_EQ(i, nullptr) << c.reader;
    EXPECT_TRUE(q.IsEnd(i));
    EXPECT_TRUE(capture.Contains("CMessage_Property::ReadBool bad iterator")) << c.reader;
  }
}

}  // namespace
