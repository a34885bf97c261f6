/*
 * Tests the transport-protocol objects: the factories that map names and type numbers to CIPProto
 * subclasses, and the Raw and UDP-Lite frame formats as they are added on send and stripped on
 * receive. They also cover how GetSocketFor hands out sockets in shared and private mode. Text and
 * Endpoint build a payload buffer and a loopback IPv4 endpoint with a chosen port, which the frame
 * and socket tests use.
 */
#include <gtest/gtest.h>

#include <memory>

#include "zklib/IPProto.h"
#include "zklib/Logger.h"
#include "zklib/Socket.h"

namespace {

// Append with -1 takes the length up to the terminating zero without copying it, as the sizes
// below show: "payload" gives 7 bytes.
CBufferBase<unsigned char> Text(const char* s) {
  CBufferBase<unsigned char> b;
  b.Append(s, -1);
  return b;
}

CIPv4 Endpoint(uint16_t port) {
  CIPv4 ep;
  ep.SetLoopback();
  ep.SetPort(port);
  return ep;
}

TEST(IPProto, FactoriesAndNames) {
  struct Case {
    const char* name;
    uint8_t type;
    const char* protoName;
    uint32_t number;
  };
  // Names match regardless of case, and the type numbers run 1 to 5. Both Raw variants report the
  // name 'Raw' but carry different protocol numbers.
  const Case cases[] = {{"UDP", 1, "UDP", 17},
                        {"tcp", 2, "TCP", 6},
                        {"udplite", 3, "UDP-Lite", 136},
                        {"RAW", 4, "Raw", 253},
                        {"raw2", 5, "Raw", 254}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CIPProto::TypeFromName(c.name), c.type);
    std::unique_ptr<CIPProto> p(CIPProto::Create(c.name));
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->GetName(), c.protoName);
    EXPECT_EQ(p->GetProtocolNumber(), c.number);
    std::unique_ptr<CIPProto> q(CIPProto::Create(c.type));
    ASSERT_TRUE(q);
    EXPECT_STREQ(q->GetName(), c.protoName);
  }
  // An unknown name, a null name and type 0 give 0 or null rather than failing.
  EXPECT_EQ(CIPProto::TypeFromName("SCTP"), 0);
  EXPECT_EQ(CIPProto::TypeFromName(nullptr), 0);
  EXPECT_EQ(CIPProto::Create("SCTP"), nullptr);
  EXPECT_EQ(CIPProto::Create(static_cast<uint8_t>(0)), nullptr);
  // TypeName spells UDP-Lite without the hyphen, unlike GetName, and is empty for an unknown type.
  EXPECT_EQ(CIPProto::TypeName(3), "UDPLite");
  EXPECT_EQ(CIPProto::TypeName(9), "");

  CIPProto_Raw raw;
  CIPProto_TCP tcp;
  EXPECT_TRUE(raw.IsRaw());
  // Raw ports fit in four bits, hence the maximum of 15.
  EXPECT_EQ(raw.GetMaxPort(), 15u);
  EXPECT_EQ(raw.GetSocketMode(), CIPProto::eSHARED);
  EXPECT_TRUE(tcp.IsStream());
  EXPECT_EQ(tcp.GetSocketMode(), CIPProto::ePRIVATE);
  EXPECT_EQ(tcp.GetHeaderSize(), 20u);
}

TEST(IPProto, RawPortsTable) {
  CIPProto_Raw raw;
  struct Case {
    uint16_t src, dst;
    unsigned char byte0;
  };
  // byte0 packs the destination port into the high nibble and the source port into the low one, so
  // 3 and 12 give 0xC3.
  const Case cases[] = {{3, 12, 0xC3}, {0, 0, 0x00}, {15, 15, 0xFF}, {1, 0, 0x01}, {0, 1, 0x10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst);
    CIPv4 src = Endpoint(c.src), dst = Endpoint(c.dst);
    CBufferBase<unsigned char> frame = Text("payload");
    ASSERT_TRUE(raw.FormatFrame(frame, &src, &dst));
    // Formatting adds two bytes after the seven payload bytes; byte 7 is the first of them.
    ASSERT_EQ(frame.GetCount(), 9u);
    EXPECT_EQ(frame[7], c.byte0);
    // Intact, and with any one nibble of the trailer changed on the way.
    for (int nibble = -1; nibble < 4; ++nibble) {
      CBufferBase<unsigned char> got(frame);
      // Nibble -1 leaves the frame intact. Nibbles 0 to 3 XOR 0x9 into the low or high nibble of
      // byte 7 or 8, and each such frame must still yield the original ports and lose both added
      // bytes.
      if (nibble >= 0) got[7 + nibble / 2] ^= static_cast<unsigned char>(0x9 << (4 * (nibble % 2)));
      CIPv4 s, d;
      ASSERT_TRUE(raw.ExtractFrame(got, &s, &d)) << nibble;
      EXPECT_EQ(s.GetPort(), c.src);
      EXPECT_EQ(d.GetPort(), c.dst);
      EXPECT_EQ(got.GetCount(), 7u);
    }
  }
  // CLogCapture collects what is logged while it lives, so the message check sees the refusal of
  // port 16, which does not fit in four bits.
  CLogCapture log;
  CIPv4 src = Endpoint(3), dst = Endpoint(16);
  CBufferBase<unsigned char> frame = Text("x");
  EXPECT_FALSE(raw.FormatFrame(frame, &src, &dst));
  EXPECT_TRUE(log.Contains("RAW Protocol: ports must be between 0-15"));
  CBufferBase<unsigned char> tiny = Text("x");
  // A one-byte frame is shorter than the two added bytes and is refused.
  EXPECT_FALSE(raw.ExtractFrame(tiny, nullptr, nullptr));
}

TEST(IPProto, UdpLiteFrame) {
  CIPProto_UDPLite lite;
  CIPv4 src = Endpoint(0x1234), dst = Endpoint(0x5678);
  CBufferBase<unsigned char> frame = Text("hello");
  ASSERT_TRUE(lite.FormatFrame(frame, &src, &dst));
  // Eight header bytes come before the five payload bytes: source port, destination port, a
  // coverage of 8, then the checksum.
  ASSERT_EQ(frame.GetCount(), 13u);
  const unsigned char head[6] = {0x12, 0x34, 0x56, 0x78, 0x00, 0x08};
  EXPECT_EQ(memcmp(frame.GetData(), head, 6), 0);
  // The checksum covers the header alone: the sum of 1234 + 5678 + 0008 = 68B4, complemented.
  EXPECT_EQ(frame[6], 0x97);
  EXPECT_EQ(frame[7], 0x4B);

  struct Case {
    int offset;  // byte to change, -1 none
    bool ok;
  };
  // With coverage 8 only bytes 0-7 are checked. Changes at offsets 8 and 12, in the payload, pass,
  // while changes in a port or the checksum fail.
  const Case cases[] = {{-1, true}, {8, true}, {12, true}, {0, false}, {3, false}, {6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    CBufferBase<unsigned char> got(frame);
    // XOR with 0x40 flips one bit, so each damaged row differs from the frame in exactly one byte.
    if (c.offset >= 0) got[static_cast<uint32_t>(c.offset)] ^= 0x40;
    CIPv4 s, d;
    ASSERT_EQ(lite.ExtractFrame(got, &s, &d), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.GetCount(), 5u);
    EXPECT_EQ(s.GetPort(), 0x1234);
    EXPECT_EQ(d.GetPort(), 0x5678);
  }
  // Frames under 8 bytes are refused before anything is read.
  for (uint32_t n = 0; n < 8; ++n) {
    CBufferBase<unsigned char> cut;
    cut.CopyFrom(frame.GetData(), n, 0);
    EXPECT_FALSE(lite.ExtractFrame(cut, nullptr, nullptr)) << n;
  }
  // An empty payload makes an 8-byte frame.
  CBufferBase<unsigned char> empty;
  ASSERT_TRUE(lite.FormatFrame(empty, &src, &dst));
  EXPECT_EQ(empty.GetCount(), 8u);
  EXPECT_TRUE(lite.ExtractFrame(empty, nullptr, nullptr));
}

TEST(IPProto, UdpLiteZeroChecksumTravelsAsFFFF) {
  // Ports FFF7 and 0000 with coverage 8 sum to FFFF: the checksum is 0 and is sent as FFFF.
  CIPProto_UDPLite lite;
  CIPv4 src = Endpoint(0xFFF7), dst = Endpoint(0);
  CBufferBase<unsigned char> frame = Text("abc");
  ASSERT_TRUE(lite.FormatFrame(frame, &src, &dst));
  EXPECT_EQ(frame[6], 0xFF);
  EXPECT_EQ(frame[7], 0xFF);
  CIPv4 s;
  // ExtractFrame accepts the 0xFFFF form and strips the 8 header bytes, leaving the three payload
  // bytes.
  ASSERT_TRUE(lite.ExtractFrame(frame, &s, nullptr));
  EXPECT_EQ(s.GetPort(), 0xFFF7);
  EXPECT_EQ(frame.GetCount(), 3u);
}

// UDP in shared mode, to test the shared socket list on a transport every sandbox has.
class CSharedUDP : public CIPProto_UDP {
 public:
  // Only the mode changes. GetSocketFor then hands the same socket to every request for the same
  // local address instead of making one per call.
  int GetSocketMode() const override { return eSHARED; }
};

TEST(IPProto, GetSocketForSharedAndPrivate) {
  CIPv4 local = Endpoint(0);
  CSharedUDP shared;
  CSocket* a = nullptr;
  CSocket* b = nullptr;
  ASSERT_TRUE(shared.GetSocketFor(&local, &a));
  ASSERT_TRUE(shared.GetSocketFor(&local, &b));
  // In shared mode, two requests for the same endpoint get the same socket.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(shared.ReleaseSocket(a));
  EXPECT_TRUE(a->IsValid());  // the protocol keeps it
  // A closed shared socket is replaced, never handed out again.
  a->Close();
  CSocket* c = nullptr;
  ASSERT_TRUE(shared.GetSocketFor(&local, &c));
  EXPECT_NE(c, a);
  EXPECT_TRUE(c->IsValid());

  CIPProto_UDP priv;
  CSocket* p1 = nullptr;
  CSocket* p2 = nullptr;
  ASSERT_TRUE(priv.GetSocketFor(&local, &p1));
  ASSERT_TRUE(priv.GetSocketFor(&local, &p2));
  // Private mode makes a new socket on each call, and each one is released separately.
  EXPECT_NE(p1, p2);
  EXPECT_TRUE(priv.ReleaseSocket(p1));
  EXPECT_TRUE(priv.ReleaseSocket(p2));
}

// The socket keeps its own copy of the endpoint it was made for: a shared one serves later
// users of the address after the first caller's endpoint is gone.
TEST(IPProto, SharedSocketKeepsItsOwnEndpoint) {
  CSharedUDP shared;
  CSocket* a = nullptr;
  {
    CIPv4 local = Endpoint(0);
    ASSERT_TRUE(shared.GetSocketFor(&local, &a));
    EXPECT_NE(a->GetEndpoint(), &local);
  }
  CIPv4 again = Endpoint(0);
  CSocket* b = nullptr;
  ASSERT_TRUE(shared.GetSocketFor(&again, &b));
  EXPECT_EQ(a, b);
  // The second caller passes an equal address in a different object, so the lookup finds socket a
  // by address, not by pointer.
  EXPECT_TRUE(b->GetEndpoint()->IsSameAddress(again));
  EXPECT_TRUE(shared.ReleaseSocket(b));
}

TEST(IPProto, GetSocketForBindFailure) {
  CIPProto_TCP tcp;
  CIPv4 local = Endpoint(0);
  CSocket* listener = nullptr;
  ASSERT_TRUE(tcp.GetSocketFor(&local, &listener));
  ASSERT_TRUE(listener->Listen());
  // The listener was bound to port 0, so GetBoundPort gives the port the system chose. Binding
  // another TCP socket to that port fails while the listener holds it.
  CIPv4 taken = Endpoint(listener->GetBoundPort());
  CLogCapture log;
  CSocket* s = nullptr;
  EXPECT_FALSE(tcp.GetSocketFor(&taken, &s));
  EXPECT_TRUE(log.Contains("CIPProto::GetSocketFor failed to bind !"));
  // ReleaseSocket gives the listener back; its result is not checked here.
  tcp.ReleaseSocket(listener);
}

}  // namespace
