/*
 * Table-driven tests pin down how CIPv4 and CIPv6 parse and print address text, how
 * CIPbase::ParseEndpoint picks a family and a port, how endpoints match, and how addresses
 * round-trip through CIPAddressRecord bytes. Each address row feeds the same text to both
 * families, so one row states which family accepts it and what that family prints back. The header
 * tests build a datagram with FormatIPHeader, append a payload and hand it to ExtractIPHeader.
 * They then damage or shorten copies of it to show each refusal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "zklib/IPAddress.h"

namespace {

// One row per input text. The v4 and v6 columns are checked independently, and an expected text is
// compared only when its Ok flag is true, so the nullptr entries are never read.
struct AddressCase {
  const char* text;
  bool v4Ok;
  const char* v4Text;  // GetAddressText after a successful SetAddress
  bool v6Ok;
  const char* v6Text;
};

TEST(IPAddress, SetAddressTable) {
  // The empty string is the one row both families accept, each giving its all-zero form; every
  // other row is accepted by at most one family. Bracketed text with a port is taken only by CIPv6
  // and printed back with brackets and port, while a port past 65535, an empty port or a bare '%'
  // refuses the whole text.
  const AddressCase cases[] = {
      {"", true, "0.0.0.0", true, "::"},
      {"127.0.0.1", true, "127.0.0.1", false, nullptr},
      {"192.168.1.20", true, "192.168.1.20", false, nullptr},
      {"0.0.0.0", true, "0.0.0.0", false, nullptr},
      {"1.2.3", false, nullptr, false, nullptr},  // lax inet_addr form
      {"1.2.3.4.5", false, nullptr, false, nullptr},
      {"256.1.1.1", false, nullptr, false, nullptr},
      {"0x7f.0.0.1", false, nullptr, false, nullptr},
      {"255.255.255.255", false, nullptr, false, nullptr},  // the old parser's error value
      {" 1.2.3.4", false, nullptr, false, nullptr},
      {"abc", false, nullptr, false, nullptr},
      {"::1", false, nullptr, true, "::1"},
      {"fe80::1%3", false, nullptr, true, "fe80::1%3"},
      {"2001:db8::8:800:200c:417a", false, nullptr, true, "2001:db8::8:800:200c:417a"},
      {"[::1]:5000", false, nullptr, true, "[::1]:5000"},
      {"[fe80::2%7]:80", false, nullptr, true, "[fe80::2%7]:80"},
      {"[::1]:65536", false, nullptr, false, nullptr},
      {"[::1]:", false, nullptr, false, nullptr},
      {"[::1", false, nullptr, false, nullptr},
      {"::1%", false, nullptr, false, nullptr},
      {"1:2:3:4:5:6:7:8:9", false, nullptr, false, nullptr},
      {"::ffff:1.2.3.4", false, nullptr, true, "::ffff:1.2.3.4"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    CIPv4 v4;
    // Each row uses fresh objects, so a failed parse here says nothing about keeping earlier
    // state; FamiliesAndBasics checks that.
    EXPECT_EQ(v4.SetAddress(c.text), c.v4Ok);
    if (c.v4Ok) {
      EXPECT_EQ(v4.GetAddressText(), c.v4Text);
    }
    CIPv6 v6;
    EXPECT_EQ(v6.SetAddress(c.text), c.v6Ok);
    if (c.v6Ok) {
      EXPECT_EQ(v6.GetAddressText(), c.v6Text);
    }
  }
}

TEST(IPAddress, ParseEndpointTable) {
  struct Case {
    const char* text;
    bool ok;
    bool v6;
    uint16_t port;
    const char* address;
  };
  // ParseEndpoint splits an optional ':port' off dotted text itself, and the address column then
  // holds no port. Bare IPv6 text such as '::1' gets port 0, and a bracketed IPv4 text is refused.
  // An empty string gives no endpoint even though SetAddress accepts it.
  const Case cases[] = {
      {"127.0.0.1", true, false, 0, "127.0.0.1"},
      {"127.0.0.1:3005", true, false, 3005, "127.0.0.1"},
      {"10.0.0.1:65535", true, false, 65535, "10.0.0.1"},
      {"10.0.0.1:65536", false, false, 0, nullptr},
      {"10.0.0.1:", false, false, 0, nullptr},
      {"10.0.0.1:x1", false, false, 0, nullptr},
      {"1.2.3:80", false, false, 0, nullptr},
      {"::1", true, true, 0, "::1"},
      {"[::1]:8080", true, true, 8080, "[::1]:8080"},
      {"[1.2.3.4]:80", false, false, 0, nullptr},
      {"", false, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<CIPbase> ep(CIPbase::ParseEndpoint(c.text));
    // A mismatch stops the whole test; when it passes, the continue below skips the rows meant to
    // fail, so ep is never dereferenced while null.
    ASSERT_EQ(ep != nullptr, c.ok);
    if (!ep) continue;
    EXPECT_EQ(ep->IsIPv6(), c.v6);
    EXPECT_EQ(ep->GetPort(), c.port);
    // For IPv6 GetAddressText includes the bracketed port, for IPv4 it does not, which is why the
    // two families' address columns differ in form.
    EXPECT_EQ(ep->GetAddressText(), c.address);
  }
}

TEST(IPAddress, FamiliesAndBasics) {
  CIPv4 v4;
  CIPv6 v6;
  EXPECT_STREQ(v4.GetFamilyName(), "IPv4");
  EXPECT_STREQ(v6.GetFamilyName(), "IPv6");
  EXPECT_EQ(v4.GetFamily(), 2);
  EXPECT_EQ(v6.GetFamily(), 23);
  EXPECT_EQ(v4.GetSockAddrLen(), 16u);
  EXPECT_EQ(v6.GetSockAddrLen(), 28u);
  EXPECT_TRUE(v4.IsIPv4());
  EXPECT_FALSE(v6.IsIPv4());
  EXPECT_FALSE(v4.IsSameFamily(v6));
  EXPECT_STREQ(v4.GetFormatHelp(), "'a.b.c.d' where a,b,c and d are numbers between 0 and 255");
  // SetPort refuses 0 and the port stays 0; 4000 is then stored and read back.
  EXPECT_FALSE(v4.SetPort(0));
  EXPECT_EQ(v4.GetPort(), 0);
  EXPECT_TRUE(v4.SetPort(4000));
  EXPECT_EQ(v4.GetPort(), 4000);
  v4.SetLoopback();
  EXPECT_EQ(v4.GetAddressText(), "127.0.0.1");
  v6.SetLoopback();
  EXPECT_EQ(v6.GetAddressText(), "::1");
  // Clone carries both address and port: the copy is checked against the loopback address and port
  // 4000 set above.
  std::unique_ptr<CIPbase> clone(v4.Clone());
  EXPECT_EQ(clone->GetAddressText(), "127.0.0.1");
  EXPECT_EQ(clone->GetPort(), 4000);
  // A family mismatch copies nothing.
  EXPECT_FALSE(v4.CopyFrom(v6));
  EXPECT_EQ(v4.GetAddressText(), "127.0.0.1");
  // An unparsable text leaves the endpoint as it was.
  EXPECT_FALSE(v4.SetAddress("1.2.3"));
  EXPECT_EQ(v4.GetAddressText(), "127.0.0.1");
}

TEST(IPAddress, MatchesTable) {
  struct Case {
    const char* a;
    const char* b;
    bool matches;
  };
  const Case cases[] = {
      {"10.0.0.1:0", "10.0.0.1:5000", true},     {"10.0.0.1:5000", "10.0.0.1:0", true},
      {"10.0.0.1:4000", "10.0.0.1:5000", false}, {"10.0.0.1:5000", "10.0.0.1:5000", true},
      {"10.0.0.2:5000", "10.0.0.1:5000", false}, {"10.0.0.1:0", "[::1]:5000", false},
      {"[::1]:5000", "[::1]:0", true},           {"::1", "::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    std::unique_ptr<CIPbase> a(CIPbase::ParseEndpoint(c.a));
    std::unique_ptr<CIPbase> b(CIPbase::ParseEndpoint(c.b));
    // Every row must parse, so a failure here points at ParseEndpoint rather than Matches.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Matches(*b), c.matches);
  }
}

TEST(IPAddress, AddressRecordTable) {
  struct Case {
    const char* text;
    uint8_t bytes[20];
    const char* back;
  };
  const Case cases[] = {
      {"192.168.1.20",
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 1, 168, 192},
       "192.168.1.20"},
      {"127.0.0.1", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 127}, "127.0.0.1"},
      {"0.0.0.0", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0.0.0.0"},
      {"::1", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::1"},
      {"2001:db8::1",
       {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xb8, 0x0d, 0x01, 0x20},
       "2001:db8::1"},
      {"", {0}, ""},
      {"255.255.255.255", {0}, ""},
      {"not an address", {0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row is checked three ways: the record written out must equal the row's bytes, the row's
    // bytes read back must compare equal to the record, and those bytes must print as the row's
    // text. Together these make ToBytes and FromBytes exact inverses over these rows.
    CIPAddressRecord r = AddressRecordFromText(c.text);
    uint8_t bytes[20];
    r.ToBytes(bytes);
    EXPECT_EQ(memcmp(bytes, c.bytes, 20), 0);
    EXPECT_EQ(CIPAddressRecord::FromBytes(c.bytes), r);
    EXPECT_EQ(AddressRecordToText(CIPAddressRecord::FromBytes(c.bytes)), c.back);
  }
  // Each family accepts only its own kind.
  CIPv4 v4;
  CIPv6 v6;
  // SetFromAddressRecord compares the record's kind with the object's family and refuses the other
  // family.
  EXPECT_FALSE(v4.SetFromAddressRecord(AddressRecordFromText("::1")));
  EXPECT_FALSE(v6.SetFromAddressRecord(AddressRecordFromText("1.2.3.4")));
  // An unknown kind makes Create return null and prints as empty text rather than failing.
  CIPAddressRecord unknown;
  unknown.kind = 7;
  EXPECT_EQ(CIPbase::Create(unknown), nullptr);
  EXPECT_EQ(AddressRecordToText(unknown), "");
}

TEST(IPAddress, InternetChecksum) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum is its complement.
  const unsigned char rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(CIPbase::InternetChecksum(rfc, 8, 0), 0x220d);
  // Continuing over the second half gives the same as one pass.
  const uint16_t first = CIPbase::InternetChecksum(rfc, 4, 0);
  // The third argument carries the earlier result, so a checksum can be extended chunk by chunk;
  // here the split falls on a word boundary, keeping the byte pairing the same as one pass.
  EXPECT_EQ(CIPbase::InternetChecksum(rfc + 4, 4, first), 0x220d);
  // An odd last byte is the high byte of a word.
  const unsigned char odd[] = {0x12};
  EXPECT_EQ(CIPbase::InternetChecksum(odd, 1, 0), static_cast<uint16_t>(~0x1200));
  CBufferBase<unsigned char> empty;
  // Over no data, start 0 gives 0xFFFF, but the nonzero start 0x1234 comes back unchanged.
  EXPECT_EQ(CIPbase::InternetChecksum(empty, 0), 0xFFFF);
  EXPECT_EQ(CIPbase::InternetChecksum(empty, 0x1234), 0x1234);
}

TEST(IPAddress, IPv4HeaderRoundTrip) {
  CIPv4 src, dst;
  ASSERT_TRUE(src.SetAddress("10.1.2.3"));
  ASSERT_TRUE(dst.SetAddress("10.9.8.7"));
  CBufferBase<unsigned char> payload;
  payload.Append("0123456789", 10);
  CBufferBase<unsigned char> header;
  // FormatIPHeader is called on src with src and dst passed again; 253 becomes the protocol byte
  // at offset 9.
  ASSERT_TRUE(src.FormatIPHeader(payload, 253, header, src, dst));
  ASSERT_EQ(header.GetCount(), 20u);
  // 0x45 is version 4 with a five-word, 20-byte header.
  EXPECT_EQ(header[0], 0x45);
  EXPECT_EQ(header[1], 0x38);
  // Bytes 2-3 hold the total length: 20 header bytes plus 10 payload bytes gives 30. Byte 8 is the
  // time to live.
  EXPECT_EQ((header[2] << 8) | header[3], 30);
  EXPECT_EQ(header[6], 0x40);
  EXPECT_EQ(header[8], 255);
  EXPECT_EQ(header[9], 253);
  // A header that carries its own checksum sums to 0, which shows the checksum field was filled in
  // over the finished header.
  EXPECT_EQ(CIPbase::InternetChecksum(header, 0), 0);  // verifies

  // The datagram is header then payload. ExtractIPHeader must split the two back apart and take
  // the source address from the header.
  CBufferBase<unsigned char> datagram(header);
  datagram.Append(payload);
  CIPv4 from;
  // This port is checked afterwards to show ExtractIPHeader overwrites only the address of the
  // endpoint it fills.
  from.SetPort(77);
  CBufferBase<unsigned char> h, p;
  uint32_t proto = 0;
  ASSERT_TRUE(dst.ExtractIPHeader(datagram, &h, &p, &from, &proto));
  EXPECT_EQ(h.GetCount(), 20u);
  ASSERT_EQ(p.GetCount(), 10u);
  EXPECT_EQ(memcmp(p.GetData(), "0123456789", 10), 0);
  EXPECT_EQ(from.GetAddressText(), "10.1.2.3");
  EXPECT_EQ(from.GetPort(), 77);  // left alone
  EXPECT_EQ(proto, 253u);

  // Any changed header byte breaks the checksum (or the version).
  for (uint32_t i = 0; i < 20; ++i) {
    // Each pass starts from a fresh copy, so exactly one bit differs. The null outputs show the
    // checks run even when nothing is asked for.
    CBufferBase<unsigned char> bad(datagram);
    bad[i] ^= 0x01;
    EXPECT_FALSE(dst.ExtractIPHeader(bad, nullptr, nullptr, nullptr, nullptr)) << i;
  }
  // A source of the other family is refused.
  CIPv6 wrong;
  EXPECT_FALSE(dst.ExtractIPHeader(datagram, nullptr, nullptr, &wrong, nullptr));
}

TEST(IPAddress, IPv4HeaderLengthChecks) {
  CIPv4 ep;
  struct Case {
    std::vector<unsigned char> bytes;
    const char* why;
  };
  std::vector<unsigned char> ok(20, 0);
  ok[0] = 0x45;
  // Each row is either too short or has an IHL inconsistent with its length. IHL is the low nibble
  // of byte 0 counted in 4-byte words, so 5 is the least legal value and 6 asks for 24 bytes.
  const Case cases[] = {
      {{}, "empty"},
      {{0x45}, "one byte"},
      {std::vector<unsigned char>(19, 0x45), "19 bytes"},
      {[] {
         std::vector<unsigned char> v(20, 0);
         v[0] = 0x44;  // IHL 4
         return v;
       }(),
       "IHL below 5"},
      {[] {
         std::vector<unsigned char> v(20, 0);
         v[0] = 0x46;  // IHL 6 = 24 bytes, only 20 there
         return v;
       }(),
       "IHL past the data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CBufferBase<unsigned char> d;
    d.CopyFrom(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0);
    EXPECT_FALSE(ep.ExtractIPHeader(d, nullptr, nullptr, nullptr, nullptr));
  }
}

TEST(IPAddress, IPv6HeaderAndExtensions) {
  CIPv6 src, dst;
  ASSERT_TRUE(src.SetAddress("2001:db8::1"));
  ASSERT_TRUE(dst.SetAddress("2001:db8::2"));
  // 0xABCDE is a 20-bit flow label. It lands in the low nibble of byte 1 and all of bytes 2 and 3,
  // beside version 6 in the top nibble of byte 0.
  src.SetFlowInfo(0xABCDE);
  CBufferBase<unsigned char> payload;
  payload.Append("xyz", 3);
  CBufferBase<unsigned char> header;
  ASSERT_TRUE(src.FormatIPHeader(payload, 0 /* hop-by-hop follows */, header, src, dst));
  ASSERT_EQ(header.GetCount(), 40u);
  EXPECT_EQ(header[0], 0x60);
  EXPECT_EQ(header[1], 0x0A);
  EXPECT_EQ(header[2], 0xBC);
  EXPECT_EQ(header[3], 0xDE);
  // Byte 7 is the hop limit.
  EXPECT_EQ(header[7], 255);

  // Fixed header -> hop-by-hop (8 bytes) -> fragment (8 bytes) -> protocol 253.
  CBufferBase<unsigned char> d(header);
  // An extension's first byte names the next header and its second gives its length in 8-byte
  // units beyond the first. So hop points on to 44 and frag to 253, each 8 bytes long.
  const unsigned char hop[8] = {44, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char frag[8] = {253, 0, 0, 0, 0, 0, 0, 0};
  d.Append(hop, 8);
  d.Append(frag, 8);
  d.Append(payload);
  CBufferBase<unsigned char> h, p;
  CIPv6 from;
  uint32_t proto = 0;
  ASSERT_TRUE(dst.ExtractIPHeader(d, &h, &p, &from, &proto));
  // h holds the fixed header plus both extensions, 40 + 8 + 8 = 56 bytes, and proto is the last
  // next-header value in the chain, not the first.
  EXPECT_EQ(h.GetCount(), 56u);
  EXPECT_EQ(p.GetCount(), 3u);
  EXPECT_EQ(proto, 253u);
  EXPECT_EQ(from.GetAddressText(), "2001:db8::1");

  // An extension header that claims more than arrived, or is cut short, is refused.
  CBufferBase<unsigned char> longExt(header);
  const unsigned char big[8] = {59, 10, 0, 0, 0, 0, 0, 0};  // (10 + 1) * 8 bytes
  longExt.Append(big, 8);
  EXPECT_FALSE(dst.ExtractIPHeader(longExt, nullptr, nullptr, nullptr, nullptr));
  CBufferBase<unsigned char> cut(header);
  // Only four bytes of the extension arrive, fewer than its minimum of eight.
  cut.Append(hop, 4);
  EXPECT_FALSE(dst.ExtractIPHeader(cut, nullptr, nullptr, nullptr, nullptr));
  CBufferBase<unsigned char> shortFixed;
  // 39 bytes is one short of the 40-byte fixed header.
  shortFixed.CopyFrom(header.GetData(), 39, 0);
  EXPECT_FALSE(dst.ExtractIPHeader(shortFixed, nullptr, nullptr, nullptr, nullptr));
  // "No next header" means an empty payload.
  CBufferBase<unsigned char> none(header);
  // Byte 6 is the next-header field; 59 ends the chain, so the appended bytes are not reported as
  // payload.
  none[6] = 59;
  none.Append(payload);
  ASSERT_TRUE(dst.ExtractIPHeader(none, nullptr, &p, nullptr, &proto));
  EXPECT_EQ(p.GetCount(), 0u);
}

}  // namespace
