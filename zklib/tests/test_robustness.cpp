// Hostile input for the parsers and readers that take bytes and texts from outside: endpoint
// texts and address records, received IP headers, Reed-Solomon blocks, pipe messages, token
// and string helpers and XML attribute readers. Every case comes from a fixed-seed generator,
// so a failure repeats; the checks are that nothing reads or writes out of bounds (the
// sanitizers watch) and that what is accepted is consistent.
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zklib/IPAddress.h"
#include "zklib/Message.h"
#include "zklib/ReedSolomon.h"
#include "zklib/String.h"
#include "zklib/StringTokenizer.h"
#include "zklib/XmlUpdate.h"
#include "zklib/XmlUtils.h"

namespace {

// Random source for every test: a std::mt19937 seeded with a fixed value, so each run draws the
// same sequence and a failing case can be replayed.
class CRng {
 public:
  explicit CRng(uint32_t seed) : m_engine(seed) {}
  uint32_t Next() { return static_cast<uint32_t>(m_engine()); }
  // 0..n-1
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : Next() % n; }
  // Draws 0..99 and compares, so Chance(30) is true for the 30 values 0..29.
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  // Each byte is the low eight bits of one draw.
  std::vector<unsigned char> Bytes(uint32_t n) {
    std::vector<unsigned char> out(n);
    for (auto& b : out) b = static_cast<unsigned char>(Next());
    return out;
  }
  // Text of up to maxLength characters drawn from an alphabet.
  std::string Text(const std::string& alphabet, uint32_t maxLength) {
    // The length is drawn from 0..maxLength inclusive, so an empty text is possible; maxLength 48
    // gives 49 possible lengths.
    std::string out(Below(maxLength + 1), ' ');
    for (char& c : out) c = alphabet[Below(static_cast<uint32_t>(alphabet.size()))];
    return out;
  }

 private:
  std::mt19937 m_engine;
};

// Arbitrary bytes 1..255 with no NUL, because these texts go through c_str() into C-string parsers
// and an inner NUL would silently cut them short.
std::string AnyBytesText(CRng& rng, uint32_t maxLength) {
  std::string out(rng.Below(maxLength + 1), ' ');
  for (char& c : out) c = static_cast<char>(1 + rng.Below(255));  // no NUL
  return out;
}

// ---- Endpoints and address records ----------------------------------------------------------

TEST(RobustEndpoint, CraftedTextsParseOrFailCleanly) {
  // 5000 nines, appended below as a port or scope so that the number is far too large for any
  // integer the parser could hold.
  const std::string longDigits(5000, '9');
  // Probes bracket matching, ports at 0, 65535 and 65536, scope numbers at the 32-bit edge, signs,
  // spaces and leading zeros, and dotted forms that a parser may accept or refuse.
  const char* const kTexts[] = {
      "",
      ":",
      "::",
      ":::",
      "[",
      "]",
      "[]",
      "[]:",
      "[]:1",
      "[::1",
      "[::1]",
      "[::1]:",
      "[::1]:0",
      "[::1]:65535",
      "[::1]:65536",
      "[::1]:99999999999999999999",
      "[::1]x",
      "[::1]:1:2",
      "[[::1]]:1",
      "[::1%]:1",
      "[::1%lo]:1",
      "[%1]:1",
      "::1%",
      "::1%0",
      "::1%4294967295",
      "::1%4294967296",
      "::1%99999999999",
      "::1%nosuchinterface0",
      "::1%%",
      "::1%lo%lo",
      "::ffff:1.2.3.4",
      "1.2.3.4",
      "1.2.3.4:",
      "1.2.3.4:0",
      "1.2.3.4:65535",
      "1.2.3.4:65536",
      "1.2.3.4:-1",
      "1.2.3.4:+1",
      "1.2.3.4: 1",
      "1.2.3.4:1 ",
      "1.2.3.4:00001",
      "1.2.3.4:000001",
      "255.255.255.255",
      "255.255.255.255:80",
      "256.1.1.1",
      "1.2.3",
      "1.2.3.4.5",
      "-1.2.3.4",
      "1..2.3",
      " 1.2.3.4",
      "0x7f.0.0.1",
      "01.02.03.04",
      "1.2.3.4%lo",
      "[1.2.3.4]:80",
  };
  // A refused text only has to not crash; nothing here says which texts must be refused.
  for (const char* text : kTexts) {
    std::unique_ptr<CIPbase> ep(CIPbase::ParseEndpoint(text));
    if (!ep) continue;
    // What was accepted prints a text that reads back to the same endpoint.
    std::string printed = ep->GetAddressText();
    // Only an IPv4 endpoint with a nonzero port gets ":port" appended; any other endpoint is
    // reparsed from GetAddressText alone, so the port comparison below depends on what that text
    // holds.
    if (ep->IsIPv4() && ep->GetPort() != 0) printed += ":" + std::to_string(ep->GetPort());
    std::unique_ptr<CIPbase> again(CIPbase::ParseEndpoint(printed.c_str()));
    ASSERT_TRUE(again) << text << " -> " << printed;
    EXPECT_TRUE(again->IsSameAddress(*ep)) << text;
    EXPECT_EQ(again->GetPort(), ep->GetPort()) << text;
  }
  // Each over-long number must make the parse fail rather than give a wrapped or clipped value.
  std::unique_ptr<CIPbase> huge(CIPbase::ParseEndpoint(("[::1]:" + longDigits).c_str()));
  EXPECT_FALSE(huge);
  huge.reset(CIPbase::ParseEndpoint(("1.2.3.4:" + longDigits).c_str()));
  EXPECT_FALSE(huge);
  huge.reset(CIPbase::ParseEndpoint(("::1%" + longDigits).c_str()));
  EXPECT_FALSE(huge);
  // 100000 colons stress any loop over separators or groups.
  huge.reset(CIPbase::ParseEndpoint(std::string(100000, ':').c_str()));
  EXPECT_FALSE(huge);
}

TEST(RobustEndpoint, RandomTextsParseOrFailCleanly) {
  // 6000 texts: every fourth (i % 4 == 3) is arbitrary bytes up to 60 long; the rest come from the
  // alphabet, where ':' appears four times among 38 characters and so is drawn more often.
  CRng rng(0x1F00D);
  const std::string alphabet = "0123456789abcdefABCDEF.:[]%:::..x- +lo";
  int accepted = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string text = i % 4 == 3 ? AnyBytesText(rng, 60) : rng.Text(alphabet, 48);
    std::unique_ptr<CIPbase> ep(CIPbase::ParseEndpoint(text.c_str()));
    // The results of these SetAddress calls are not checked; they only have to survive the input.
    CIPv4 v4;
    CIPv6 v6;
    v4.SetAddress(text.c_str());
    v6.SetAddress(text.c_str());
    // Any text that yields a record of a known kind must give back an equal record when its own
    // printed text is parsed.
    CIPAddressRecord record = AddressRecordFromText(text);
    std::string recordText = AddressRecordToText(record);
    if (record.kind != CIPAddressRecord::kNone) {
      EXPECT_EQ(AddressRecordFromText(recordText), record) << text;
    }
    if (!ep) continue;
    ++accepted;
    std::string printed = ep->GetAddressText();
    if (ep->IsIPv4() && ep->GetPort() != 0) printed += ":" + std::to_string(ep->GetPort());
    std::unique_ptr<CIPbase> again(CIPbase::ParseEndpoint(printed.c_str()));
    ASSERT_TRUE(again) << text << " -> " << printed;
    EXPECT_TRUE(again->IsSameAddress(*ep)) << text;
    EXPECT_EQ(again->GetPort(), ep->GetPort()) << text;
  }
  // Fails if no random text was ever accepted, which would leave the round-trip checks
  // unexercised.
  EXPECT_GT(accepted, 0);
}

TEST(RobustEndpoint, RandomRecordsRoundTrip) {
  // 4000 random records of exactly kSize bytes.
  CRng rng(0xADD5);
  for (int i = 0; i < 4000; ++i) {
    std::vector<unsigned char> bytes = rng.Bytes(CIPAddressRecord::kSize);
    // In 70 of 100 cases the first byte becomes 1 or 2 and the next three become zero, so most
    // records carry a kind the code may recognize; the rest stay fully random.
    if (rng.Chance(70)) {
      bytes[0] = static_cast<unsigned char>(1 + rng.Below(2));
      bytes[1] = bytes[2] = bytes[3] = 0;
    }
    CIPAddressRecord record = CIPAddressRecord::FromBytes(bytes.data());
    uint8_t out[CIPAddressRecord::kSize];
    record.ToBytes(out);
    // FromBytes followed by ToBytes must reproduce every byte, including those of unknown kinds
    // and random filler.
    EXPECT_EQ(std::memcmp(out, bytes.data(), sizeof(out)), 0);
    std::unique_ptr<CIPbase> ep(CIPbase::Create(record));
    // Create must return an endpoint for the IPv4 and IPv6 kinds and only for them; any other kind
    // gives null and an empty text.
    const bool known =
        record.kind == CIPAddressRecord::kIPv4 || record.kind == CIPAddressRecord::kIPv6;
    ASSERT_EQ(ep != nullptr, known);
    std::string text = AddressRecordToText(record);
    if (!known) {
      EXPECT_EQ(text, "");
      continue;
    }
    // The comparison uses the record the endpoint gives back, not the random one, so only what the
    // endpoint keeps is required to survive the text.
    CIPAddressRecord back = ep->GetAddressRecord();
    CIPAddressRecord fromText = AddressRecordFromText(text);
    // 255.255.255.255 is no address text; any other address comes back through its text.
    if (text != "255.255.255.255") {
      EXPECT_EQ(fromText, back) << text;
    }
  }
}

// ---- IP headers -----------------------------------------------------------------------------

void CheckViews(const CBufferBase<unsigned char>& datagram,
                const CBufferBase<unsigned char>& header,
                const CBufferBase<unsigned char>& payload) {
  // Header and payload views must lie inside the datagram, and together must be no longer than it;
  // an empty view's pointer is not checked.
  const unsigned char* begin = datagram.GetData();
  const unsigned char* end = begin + datagram.GetCount();
  if (header.GetCount()) {
    EXPECT_GE(header.GetData(), begin);
    EXPECT_LE(header.GetData() + header.GetCount(), end);
  }
  if (payload.GetCount()) {
    EXPECT_GE(payload.GetData(), begin);
    EXPECT_LE(payload.GetData() + payload.GetCount(), end);
  }
  // The sum is taken in 64 bits so that adding the two counts cannot wrap before the comparison.
  EXPECT_LE(static_cast<uint64_t>(header.GetCount()) + payload.GetCount(), datagram.GetCount());
}

TEST(RobustIPHeader, RandomAndMutatedDatagrams) {
  // 5000 datagrams; odd i is IPv6 and even i is IPv4. Mode 0 is random bytes, 0..119 long; mode 1
  // is a well-formed header with damage; mode 2 also rewrites header fields.
  CRng rng(0x1B4D);
  CIPv4 v4;
  CIPv6 v6;
  CIPv4 src4, dst4;
  CIPv6 src6, dst6;
  src4.SetAddress("10.0.0.1");
  dst4.SetAddress("10.0.0.2");
  src6.SetAddress("fe80::1");
  dst6.SetAddress("fe80::2");
  int ok4 = 0, ok6 = 0;
  for (int i = 0; i < 5000; ++i) {
    std::vector<unsigned char> bytes;
    const bool six = i % 2 == 1;
    const uint32_t mode = rng.Below(3);
    if (mode == 0) {
      bytes = rng.Bytes(rng.Below(120));
    } else {
      // A well-formed header, then damage.
      CBufferBase<unsigned char> payload;
      std::vector<unsigned char> body = rng.Bytes(rng.Below(64));
      // An empty body is not copied, so the payload stays empty.
      if (!body.empty()) payload.CopyFrom(body.data(), static_cast<uint32_t>(body.size()), 0);
      CBufferBase<unsigned char> header;
      if (six)
        ASSERT_TRUE(v6.FormatIPHeader(payload, 17, header, src6, dst6));
      else
        ASSERT_TRUE(v4.FormatIPHeader(payload, 17, header, src4, dst4));
      // Header bytes followed by the body make the undamaged datagram.
      bytes.assign(header.begin(), header.end());
      bytes.insert(bytes.end(), body.begin(), body.end());
      if (six && mode == 2) {
        // A chain of extension headers with random lengths and next-header values.
        static const unsigned char kExt[] = {0, 43, 60, 44, 59, 17, 6};
        // Byte 6 of the 40-byte IPv6 header is its next-header field; it gets a random value from
        // the list.
        bytes[6] = kExt[rng.Below(sizeof(kExt))];
        // At every 8-byte step past the fixed header, a next-header byte and a length byte are
        // written. The length counts 8-byte units beyond the first eight; it is mostly 0..2, but
        // one time in four it is any byte, so a chain can claim to reach past the datagram.
        for (size_t p = 40; p + 1 < bytes.size(); p += 8) {
          bytes[p] = kExt[rng.Below(sizeof(kExt))];
          bytes[p + 1] = static_cast<unsigned char>(rng.Below(4) == 0 ? rng.Next() : rng.Below(3));
        }
      } else if (mode == 2) {
        // Keeps version 4 in the high nibble and randomizes the header length in 32-bit words:
        // nibble 15 claims 60 bytes, nibble 3 claims only 12, which is less than the 20-byte
        // minimum.
        bytes[0] = static_cast<unsigned char>(0x40 | rng.Below(16));
      }
      // Zero to two bytes are XORed with a random value; a value of 0 leaves that byte unchanged.
      const uint32_t flips = rng.Below(3);
      for (uint32_t f = 0; f < flips && !bytes.empty(); ++f)
        bytes[rng.Below(static_cast<uint32_t>(bytes.size()))] ^=
            static_cast<unsigned char>(rng.Next());
      // In 20 of 100 cases the datagram is cut to a random shorter length, possibly zero.
      if (rng.Chance(20) && !bytes.empty())
        bytes.resize(rng.Below(static_cast<uint32_t>(bytes.size())));
    }
    // The datagram is exactly the received bytes, so a read past them is caught.
    CBufferBase<unsigned char> datagram;
    if (!bytes.empty()) datagram.CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    CBufferBase<unsigned char> header, payload;
    uint32_t protocol = 0;
    if (six) {
      CIPv6 source;
      if (v6.ExtractIPHeader(datagram, &header, &payload, &source, &protocol)) {
        ++ok6;
        // 40 bytes is the fixed IPv6 header; an accepted header may be longer when extension
        // headers are counted in it.
        EXPECT_GE(header.GetCount(), 40u);
        CheckViews(datagram, header, payload);
      }
      CIPv4 wrong;
      // An IPv6 parse that is asked to write its source into a CIPv4 must fail, whatever the bytes
      // are.
      EXPECT_FALSE(v6.ExtractIPHeader(datagram, nullptr, nullptr, &wrong, nullptr));
    } else {
      CIPv4 source;
      if (v4.ExtractIPHeader(datagram, &header, &payload, &source, &protocol)) {
        ++ok4;
        EXPECT_GE(header.GetCount(), 20u);
        // For IPv4 the header and payload must cover the datagram exactly; the IPv6 branch only
        // requires that they fit inside it.
        EXPECT_EQ(header.GetCount() + payload.GetCount(), datagram.GetCount());
        CheckViews(datagram, header, payload);
      }
    }
    // Both parsers run on every datagram with all outputs null, which covers the paths that skip
    // writing results, and each parser also sees the other family's bytes.
    v4.ExtractIPHeader(datagram, nullptr, nullptr, nullptr, nullptr);
    v6.ExtractIPHeader(datagram, nullptr, nullptr, nullptr, nullptr);
  }
  // Each family must accept well over a hundred datagrams, so the success paths are actually
  // reached.
  EXPECT_GT(ok4, 100);
  EXPECT_GT(ok6, 100);
}

// ---- Reed-Solomon ---------------------------------------------------------------------------

// Syndrome check through the decoder itself: a codeword decodes with no correction.
bool IsCodeword(const RsCodec* codec, std::vector<unsigned char> block, int pad) {
  // The block is taken by value, so decoding the copy leaves the caller's block alone; a return of
  // 0 means the decoder found nothing to correct.
  return RsDecode(codec, block.data(), nullptr, 0, pad) == 0;
}

TEST(RobustReedSolomon, RandomBlocksNeverCorrectBeyondTheLimit) {
  CRng rng(0x5EED5);
  const int kRoots[] = {1, 2, 3, 4, 6, 8, 16, 32};
  // For each root count there are 400 blocks: half are plain random bytes, half are codewords hit
  // by more errors than roots/2.
  for (int roots : kRoots) {
    const RsCodec* codec = CReedSolomon::GetCodec(static_cast<uint32_t>(roots));
    ASSERT_NE(codec, nullptr);
    int decoded = 0;
    for (int i = 0; i < 400; ++i) {
      // Data length is 1..254-roots, and pad shortens the 255-byte code to the block; for roots 8
      // and data 100, pad is 147 and length is 108.
      const int data = 1 + static_cast<int>(rng.Below(static_cast<uint32_t>(255 - roots)));
      const int pad = 255 - roots - data;
      const int length = data + roots;
      // Exactly the block's bytes, so a write outside them is caught.
      std::vector<unsigned char> block = rng.Bytes(static_cast<uint32_t>(length));
      if (rng.Chance(50)) {
        // A codeword with more errors than the code can correct.
        ASSERT_TRUE(RsEncode(codec, block.data(), block.data() + data, pad));
        // roots/2+1 to roots/2+3 hits; for roots 8 that is 5..7. Hits may land on the same byte,
        // so the block can end up with fewer changed bytes.
        const int errors = roots / 2 + 1 + static_cast<int>(rng.Below(3));
        for (int e = 0; e < errors; ++e)
          block[rng.Below(static_cast<uint32_t>(length))] ^=
              static_cast<unsigned char>(1 + rng.Below(255));
      }
      std::vector<unsigned char> before = block;
      // A null erasure list with a count of 0 asks for error correction only.
      const int n = RsDecode(codec, block.data(), nullptr, 0, pad);
      if (n < 0) {
        // A negative return means the block was refused, and the decoder must then have written
        // nothing.
        EXPECT_EQ(block, before) << "a refused block must stay unchanged";
        continue;
      }
      ++decoded;
      // An accepted block may have at most roots/2 bytes changed (roots 16 allows 8). The result
      // need not be the codeword that was sent, but the reported count must equal the bytes
      // changed, and the result must be a codeword.
      EXPECT_LE(2 * n, roots) << "roots " << roots << " corrected " << n;
      int changed = 0;
      for (int k = 0; k < length; ++k) changed += block[k] != before[k];
      EXPECT_EQ(changed, n);
      EXPECT_TRUE(IsCodeword(codec, block, pad));
    }
    (void)decoded;
  }
}

TEST(RobustReedSolomon, OneParityByteDetectsButNeverRepairs) {
  // 1 % of 100 bytes: one parity byte, which can tell that a byte is wrong but not which.
  CBufferBase<unsigned char> config;
  config.Add(1);
  CReedSolomon coder(config);
  // Positions 0, 5, ..., 100, 21 in all; the last one is the parity byte itself.
  for (uint32_t position = 0; position < 101; position += 5) {
    CBufferBase<unsigned char> buffer;
    for (uint32_t i = 0; i < 100; ++i) buffer.Add(static_cast<unsigned char>(i * 7));
    // 100 data bytes grow by one parity byte to 101.
    ASSERT_TRUE(coder.ComputeFEC(buffer));
    ASSERT_EQ(buffer.GetCount(), 101u);
    // XOR with a nonzero constant changes exactly one byte.
    buffer[position] ^= 0x5A;
    int corrected = -1;
    // With one root, roots/2 is 0, so no error can be corrected and every damaged buffer must be
    // refused.
    EXPECT_FALSE(coder.ExtractData(buffer, &corrected)) << "byte " << position;
  }
}

TEST(RobustReedSolomon, CorrectableErrorsAreCorrected) {
  // Even root counts 2..32. The errors land at distinct positions, and there are at most roots/2
  // of them, so each case is within what the code can correct.
  CRng rng(0xC0DE);
  for (int i = 0; i < 600; ++i) {
    const int roots = 2 + 2 * static_cast<int>(rng.Below(16));
    const RsCodec* codec = CReedSolomon::GetCodec(static_cast<uint32_t>(roots));
    const int data = 1 + static_cast<int>(rng.Below(static_cast<uint32_t>(255 - roots)));
    const int pad = 255 - roots - data;
    std::vector<unsigned char> block = rng.Bytes(static_cast<uint32_t>(data + roots));
    ASSERT_TRUE(RsEncode(codec, block.data(), block.data() + data, pad));
    const std::vector<unsigned char> good = block;
    // For roots 6 this draws 0..3 errors; 0 checks that a clean codeword decodes with a count of
    // 0.
    const int errors = static_cast<int>(rng.Below(static_cast<uint32_t>(roots / 2 + 1)));
    std::vector<int> positions;
    // Positions are redrawn until they are unique, because two hits on one byte could cancel out
    // or count as one.
    while (static_cast<int>(positions.size()) < errors) {
      int p = static_cast<int>(rng.Below(static_cast<uint32_t>(data + roots)));
      if (std::find(positions.begin(), positions.end(), p) == positions.end())
        positions.push_back(p);
    }
    for (int p : positions) block[p] ^= static_cast<unsigned char>(1 + rng.Below(255));
    EXPECT_EQ(RsDecode(codec, block.data(), nullptr, 0, pad), errors);
    EXPECT_EQ(block, good);
  }
}

TEST(RobustReedSolomon, PortTrailerEveryValue) {
  // Every two-byte trailer: either refused (unchanged), or read with at most one corrected
  // nibble into a port byte whose own trailer is within one nibble of what arrived.
  CReedSolomonRaw& codec = CReedSolomonRaw::PortCodec();
  int refused = 0;
  // All 65536 two-byte inputs; in[0] is the low byte of v and in[1] the high byte.
  for (uint32_t v = 0; v < 65536; ++v) {
    const unsigned char in[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    CBufferBase<unsigned char> block;
    block.CopyFrom(in, 2, 0);
    // Preset to 99, so a success that never writes the count fails the check against 1.
    uint32_t corrected = 99;
    if (!codec.ExtractData(block, &corrected)) {
      ++refused;
      // A refused block must keep both bytes exactly as they arrived.
      ASSERT_EQ(block.GetCount(), 2u);
      ASSERT_EQ(std::memcmp(block.GetData(), in, 2), 0);
      continue;
    }
    // An accepted block shrinks to the single data byte.
    ASSERT_EQ(block.GetCount(), 1u);
    ASSERT_LE(corrected, 1u) << v;
    CBufferBase<unsigned char> again;
    again.Add(block[0]);
    // Encodes the recovered byte again and counts, over all four nibbles, how many differ from the
    // input; that count must equal the reported correction, so an input one nibble away from a
    // valid pair reports 1.
    ASSERT_TRUE(codec.ComputeFEC(again));
    int nibbles = 0;
    for (int k = 0; k < 2; ++k) {
      nibbles += ((again[k] ^ in[k]) & 0x0F) != 0;
      nibbles += ((again[k] ^ in[k]) & 0xF0) != 0;
    }
    ASSERT_EQ(static_cast<uint32_t>(nibbles), corrected) << v;
  }
  // Fails if every value was accepted, which would show that the refusal path never ran.
  EXPECT_GT(refused, 0);
}

TEST(RobustReedSolomon, BufferCoderOnDamagedAndOddSizedInput) {
  CRng rng(0xB10C);
  for (int i = 0; i < 250; ++i) {
    CBufferBase<unsigned char> config;
    // A random config byte 0..255; some configs may leave the coder not ready, and then nothing is
    // encoded.
    config.Add(static_cast<unsigned char>(rng.Below(256)));
    CReedSolomon coder(config);
    const uint32_t n = rng.Below(700);
    std::vector<unsigned char> data = rng.Bytes(n);
    CBufferBase<unsigned char> buffer;
    if (n) buffer.CopyFrom(data.data(), n, 0);
    const bool encoded = coder.IsReady() && n > 0 && coder.ComputeFEC(buffer);
    if (encoded) {
      // An encoded buffer must have exactly the size GetEncodedSize reports for the input length.
      EXPECT_EQ(buffer.GetCount(), coder.GetEncodedSize(n));
    }
    // Damage: flips, or a random length of random bytes.
    if (rng.Chance(30)) {
      std::vector<unsigned char> junk = rng.Bytes(rng.Below(900));
      buffer.Clear();
      if (!junk.empty()) buffer.CopyFrom(junk.data(), static_cast<uint32_t>(junk.size()), 0);
    } else if (buffer.GetCount()) {
      const uint32_t flips = rng.Below(8);
      for (uint32_t f = 0; f < flips; ++f)
        buffer[rng.Below(buffer.GetCount())] ^= static_cast<unsigned char>(1 + rng.Below(255));
    }
    // Exactly-sized copy so the sanitizer sees any overrun.
    std::vector<unsigned char> exact(buffer.begin(), buffer.end());
    CBufferBase<unsigned char> input;
    if (!exact.empty()) input.CopyFrom(exact.data(), static_cast<uint32_t>(exact.size()), 0);
    // Sentinel -7: a success that leaves the count unwritten fails the check for a count of at
    // least 0.
    int corrected = -7;
    if (coder.ExtractData(input, &corrected)) {
      EXPECT_GE(corrected, 0);
      // The extracted data must never be longer than what came in.
      EXPECT_LE(input.GetCount(), exact.size());
    }
  }
}

// ---- Messages -------------------------------------------------------------------------------

TEST(RobustMessage, PropertyReadersStayInsideRandomMessages) {
  // 5000 random property buffers, 0..47 bytes long.
  CRng rng(0x3E55);
  for (int i = 0; i < 5000; ++i) {
    std::vector<unsigned char> bytes = rng.Bytes(rng.Below(48));
    // Bias towards the tags so the readers get past the first byte.
    for (size_t k = 1; k < bytes.size(); ++k)
      if (rng.Chance(40)) bytes[k] = static_cast<unsigned char>(rng.Below(27));
    // The buffer is attached with size and capacity both equal to its length, so any read past it
    // is outside the allocation; an empty buffer is not attached, and Begin then runs on an
    // unattached message.
    std::vector<unsigned char> exact = bytes;
    CMessage_Property m;
    if (!exact.empty())
      m.Attach(exact.data(), static_cast<uint32_t>(exact.size()),
               static_cast<uint32_t>(exact.size()));
    const unsigned char* begin = exact.data();
    const unsigned char* end = begin + exact.size();
    CMessage_Property::Iterator it = m.Begin();
    // At most 64 steps, so a reader that never advances cannot loop forever; the walk also stops
    // when the iterator becomes null.
    for (int step = 0; step < 64 && it; ++step) {
      // After every read the iterator must stay within the buffer, where end itself, one past the
      // last byte, is allowed.
      ASSERT_GE(it, begin);
      ASSERT_LE(it, end);
      // The predicate results are ignored; the calls only have to stay in bounds.
      m.IsEnd(it);
      m.IsKey(it);
      m.IsName(it);
      m.IsList(it);
      m.IsValue(it);
      const char* text = nullptr;
      // A random reader is chosen at each step, so reads happen at positions whose tag may not
      // match them.
      switch (rng.Below(14)) {
        case 0:
          m.ReadTag(it);
          break;
        case 1:
          m.ReadKey(it);
          break;
        case 2:
          text = m.ReadName(it);
          break;
        case 3:
          m.SkipList(it);
          break;
        case 4:
          m.ReadBool(it);
          break;
        case 5:
          m.ReadInt32(it);
          break;
        case 6:
          m.ReadUInt32(it);
          break;
        case 7:
          m.ReadInt64(it);
          break;
        case 8:
          m.ReadUInt64(it);
          break;
        case 9:
          m.ReadDouble(it);
          break;
        case 10:
          text = m.ReadText(it);
          break;
        case 11:
          m.ReadByte(it);
          break;
        case 12:
          m.ReadU16(it);
          break;
        default:
          // Choice 13 ends the walk at an end marker.
          if (m.IsEnd(it)) it = nullptr;
          break;
      }
      // Returned text must start inside the buffer, and its terminating NUL must lie inside it
      // too, so the strlen scan itself stays in bounds.
      if (text) {
        ASSERT_GE(reinterpret_cast<const unsigned char*>(text), begin);
        ASSERT_LT(reinterpret_cast<const unsigned char*>(text) + std::strlen(text), end);
      }
    }
    // Detaches before exact is destroyed at the end of the iteration.
    m.Attach(nullptr, 0, 0);
  }
}

TEST(RobustMessage, HeaderReplyAndClientReadersOnRandomBytes) {
  // 4000 random buffers, 0..23 bytes long.
  CRng rng(0x4E55);
  for (int i = 0; i < 4000; ++i) {
    std::vector<unsigned char> bytes = rng.Bytes(rng.Below(24));
    if (rng.Chance(30) && !bytes.empty())
      bytes[0] = static_cast<unsigned char>(CMessage::kKindReply << 3 | rng.Below(8));
    CMessage m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The message must hold exactly the bytes it was built from.
    ASSERT_EQ(m.GetCount(), bytes.size());
    m.GetKind();
    m.IsRequest();
    m.IsReply();
    m.GetFlag0();
    uint16_t code = 0;
    CMessage request;
    if (m.ParseReply(code, &request)) {
      // A parsed reply holds the request plus three more bytes, which matches MakeReply below
      // adding three.
      EXPECT_EQ(request.GetCount() + 3, m.GetCount());
    }
    std::unique_ptr<CMessage> reply(m.MakeReply(static_cast<uint16_t>(rng.Next())));
    // MakeReply must work on any message, garbage included, and give a result three bytes longer.
    EXPECT_EQ(reply->GetCount(), m.GetCount() + 3);

    CMessageClient client;
    client.Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    CBufferBase<unsigned char> payload;
    client.GetSubCode();
    client.GetPayload(payload);
    // The payload is everything after the first two bytes; a buffer of 0, 1 or 2 bytes gives an
    // empty payload.
    EXPECT_EQ(payload.GetCount(), bytes.size() > 2 ? bytes.size() - 2 : 0);
    client.SetSubCode(static_cast<uint8_t>(rng.Next()));
    // After SetSubCode the client message is two bytes long, whatever it held before.
    EXPECT_EQ(client.GetCount(), 2u);
    CMessage_Client general;
    general.Assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
    general.GetSubCode();
    general.GetPayload(payload);

    // The queue form: fewer than eight bytes carry nothing.
    CBufferBase<unsigned char> raw;
    if (!bytes.empty()) raw.CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    CMessage_Internal internal(raw);
    internal.GetSender();
    // The inner message is what follows the first eight bytes.
    EXPECT_EQ(internal.GetMessage().GetCount(), bytes.size() >= 8 ? bytes.size() - 8 : 0);
    CMessage_Property& props = internal.GetProperties();
    CMessage_Property::Iterator it = props.Begin();
    // Up to 16 text reads on the properties that the queue form exposes.
    for (int step = 0; step < 16 && it; ++step) props.ReadText(it);
  }
}

// ---- Tokens and strings ---------------------------------------------------------------------

TEST(RobustString, TokenizerOnRandomText) {
  // 5000 texts: every fifth is arbitrary nonzero bytes, the rest come from a delimiter-heavy
  // alphabet, and 10 in 100 get a trailing NUL.
  CRng rng(0x70C3);
  const std::string alphabet = "ab ,;\t\n,,  ;x";
  for (int i = 0; i < 5000; ++i) {
    std::string text = i % 5 == 4 ? AnyBytesText(rng, 40) : rng.Text(alphabet, 30);
    if (rng.Chance(10)) text.push_back('\0');  // an embedded NUL from a binary source
    std::string delimiters = rng.Text(" ,;\t", 3);
    // The modes include negatives, 99 and INT32_MIN, to probe how out-of-range mode values are
    // handled.
    const int32_t modes[] = {-1, 0, 1, 2, 3, 4, 5, 99, INT32_MIN};
    const int32_t mode = modes[rng.Below(sizeof(modes) / sizeof(modes[0]))];
    // In 5 of 100 cases the delimiter pointer is null.
    CStringTokenizer tok(text, rng.Chance(5) ? nullptr : delimiters.c_str(), mode);
    // The count taken before reading must equal the number of tokens actually produced.
    const size_t expected = tok.CountTokens();
    size_t produced = 0;
    size_t total = 0;
    while (tok.HasMoreTokens()) {
      std::string token = tok.GetNextToken();
      total += token.size();
      // A cap of text.size()+2 stops a tokenizer that does not advance; a 10-character text may
      // yield at most 12 tokens here.
      ASSERT_LE(++produced, text.size() + 2) << "tokenizer does not advance";
    }
    EXPECT_EQ(produced, expected);
    // Taken together, the tokens never hold more characters than the text.
    EXPECT_LE(total, text.size());
    // An exhausted tokenizer must keep returning an empty token.
    EXPECT_EQ(tok.GetNextToken(), "");
    std::vector<std::string> all = TokenizeString(text, delimiters.c_str(), mode);
    EXPECT_LE(all.size(), text.size() + 2);
  }
}

TEST(RobustString, HelpersOnRandomBytes) {
  CRng rng(0x57A1);
  for (int i = 0; i < 5000; ++i) {
    // Up to 40 arbitrary nonzero bytes per case.
    CString s(AnyBytesText(rng, 40));
    const std::string original = s;
    // Encoding and then decoding must give back every byte.
    EXPECT_EQ(s.UrlEncode().UrlDecode(), original);
    s.UrlDecode();
    // The alphabet mixes '%' with hex and non-hex characters, which gives truncated or invalid
    // escapes such as "%G" or a trailing "%".
    CString(rng.Text("%0aF+zG", 8)).UrlDecode();
    CString trimmed(original);
    trimmed.Trim();
    EXPECT_LE(trimmed.size(), original.size());
    // Start 0..49 and length -10..49 on a text of at most 40 characters, so negative lengths and
    // starts past the end are exercised.
    s.Mid(rng.Below(50), static_cast<long>(rng.Below(60)) - 10);
    s.Left(rng.Below(50));
    s.BeforeFirst(',');
    s.AfterLast(',');
    s.StartsWith(rng.Text("ab", 3).c_str(), nullptr, rng.Chance(50));
    s.EndsWith(rng.Text("ab", 3).c_str(), rng.Chance(50));
    int v = 0;
    long l = 0;
    double d = 0;
    // A text built from signs, digits, exponents, dots and spaces; the converted values are not
    // checked.
    CString number(rng.Text("0123456789-+e. x", 30));
    number.ToInt(&v);
    number.ToLong(&l);
    number.ToDouble(&d);
    CString::HexValue(original.empty() ? 'z' : original[0]);
    // Any int, negatives included.
    CString::HexDigit(static_cast<int>(rng.Next()));

    // The sanitized text must be valid UTF-8 with the same byte length, so bad bytes are replaced
    // one for one, never dropped or expanded.
    const std::string sanitized = SanitizeUtf8(original);
    EXPECT_TRUE(IsValidUtf8(sanitized));
    EXPECT_EQ(sanitized.size(), original.size());
    std::wstring wide = Utf8ToWide(original);
    // A round trip is required only for valid input; invalid input only has to give valid output.
    if (IsValidUtf8(original)) {
      EXPECT_EQ(WideToUtf8(wide), original);
    }
    EXPECT_TRUE(IsValidUtf8(WideToUtf8(wide)));
    std::wstring junkWide;
    // Wide characters built from full draws, cut to wchar_t's width, which can include surrogates
    // and values past the Unicode range.
    for (int k = 0; k < 8; ++k) junkWide += static_cast<wchar_t>(rng.Next());
    EXPECT_TRUE(IsValidUtf8(WideToUtf8(junkWide)));
    // The allocation is released with delete[].
    delete[] AnsiToWideAlloc(original.c_str());
    WideToAnsi(junkWide.c_str(), rng.Below(10));
    CountedWideString counted;
    InitCountedWideString(&counted, original.c_str());
    FreeCountedWideString(&counted);

    unsigned char fixed[16];
    // A 16-byte buffer while the input can be 40 bytes, so long texts must be cut; the read back
    // must not go past 16 bytes even when no NUL is inside.
    StrToFixedBuffer(original, fixed, sizeof(fixed));
    EXPECT_LE(StrFromBuffer(fixed, sizeof(fixed)).size(), sizeof(fixed));
    BufferToHexText(original.data(), original.size());
  }
}

// ---- XML attributes -------------------------------------------------------------------------

TEST(RobustXml, AttributeReadersOnGarbage) {
  CRng rng(0x3A11);
  // Integers at the 32- and 64-bit edges, NaN and infinity spellings, exponents out of double
  // range, odd signs, and boolean spellings near "true" and "yes".
  const char* const kCrafted[] = {
      "",
      "-",
      "+",
      " ",
      "-0",
      "2147483647",
      "2147483648",
      "-2147483648",
      "-2147483649",
      "4294967295",
      "4294967296",
      "-4294967296",
      "99999999999999999999999999",
      "-99999999999999999999999",
      "18446744073709551615",
      "18446744073709551616",
      "nan",
      "-nan",
      "NaN(123)",
      "inf",
      "-inf",
      "1.#INF",
      "-1.#IND",
      "1.#QNAN",
      "1e400",
      "-1e400",
      "1e-400",
      "0x10",
      "1,5",
      "+-1",
      "--1",
      " \t 12",
      "12abc",
      "true",
      "TRUE",
      "yes",
      "YeS",
      "1",
      "0",
      "tru",
      "truex",
  };
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLElement* e = doc.NewElement("e");
  doc.InsertEndChild(e);
  const size_t crafted = sizeof(kCrafted) / sizeof(kCrafted[0]);
  // The crafted texts come first, then 4000 random ones: odd i draws from a number-like alphabet,
  // even i from arbitrary nonzero bytes.
  for (size_t i = 0; i < crafted + 4000; ++i) {
    std::string text =
        i < crafted ? kCrafted[i]
                    : (i % 2 ? rng.Text("0123456789-+ .eEnaifNAIF#xX", 30) : AnyBytesText(rng, 30));
    e->SetAttribute("v", text.c_str());
    int si = 7;
    unsigned ui = 7;
    double d = 7;
    bool b = false;
    std::string s;
    // The string reader must return exactly the stored text.
    ASSERT_NE(XmlAttrString(e, "v", &s), nullptr);
    EXPECT_EQ(s, text);
    XmlAttrInt(e, "v", &si);
    XmlAttrUInt(e, "v", &ui);
    XmlAttrDouble(e, "v", &d);
    XmlAttrBool(e, "v", &b);
    // The XmlRead functions must report true whenever the attribute exists, even when its text is
    // no valid number or boolean.
    EXPECT_TRUE(XmlReadInt(e, "v", &si));
    EXPECT_TRUE(XmlReadUInt(e, "v", &ui));
    EXPECT_TRUE(XmlReadDouble(e, "v", &d));
    EXPECT_TRUE(XmlReadBool(e, "v", &b));
    // A number that reads back is written so that it reads back the same.
    if (std::isfinite(d)) {
      EXPECT_EQ(XmlParseDouble(XmlFormatDouble(d).c_str()), d) << text;
    }
    XmlParseDouble(text.c_str());
    XmlGetInheritedAttribute(e, "v", nullptr, true);
    XmlFindChild(static_cast<tinyxml2::XMLNode*>(&doc), "e", "v", text.c_str());
    // Absent attributes leave the outputs alone.
    int untouched = 42;
    // For an absent attribute, XmlAttrInt returns null, XmlReadInt returns false, and the output
    // keeps its 42.
    EXPECT_EQ(XmlAttrInt(e, "absent", &untouched), nullptr);
    EXPECT_FALSE(XmlReadInt(e, "absent", &untouched));
    EXPECT_EQ(untouched, 42);
  }
  // Null element and name.
  int v = 0;
  // A null element or name gives null or false, and parsing a null text gives 0.0.
  EXPECT_EQ(XmlAttrInt(nullptr, "v", &v), nullptr);
  EXPECT_EQ(XmlAttrInt(e, nullptr, &v), nullptr);
  EXPECT_FALSE(XmlReadInt(nullptr, "v", &v));
  EXPECT_EQ(XmlParseDouble(nullptr), 0.0);
}

TEST(RobustXml, DeepAndWideDocumentsAndTextHelpers) {
  // A path walk on the deepest element a parse gives back stays iterative.
  std::string deep;
  // 5000 nested elements; the parser may refuse this depth, and then only the parse itself is
  // exercised.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  tinyxml2::XMLDocument doc;
  if (doc.Parse(deep.c_str()) == tinyxml2::XML_SUCCESS) {
    const tinyxml2::XMLElement* e = doc.FirstChildElement();
    while (e && e->FirstChildElement()) e = e->FirstChildElement();
    EXPECT_FALSE(XmlGetElementPath(e).empty());
  }
  CRng rng(0xCDA7);
  tinyxml2::XMLDocument texts;
  tinyxml2::XMLElement* e = texts.NewElement("t");
  texts.InsertEndChild(e);
  for (int i = 0; i < 2000; ++i) {
    // The alphabet lets "]]>" occur inside the text, which a single CDATA section cannot hold,
    // alongside '<' and '&'.
    std::string text = rng.Text("]]>abc<&", 40);
    XmlSetCDataText(e, text);
    // The text read back from the element must equal the text that was set.
    EXPECT_EQ(XmlAllText(e), text);
    tinyxml2::XMLPrinter printer;
    texts.Print(&printer);
    tinyxml2::XMLDocument reread;
    // The printed document must parse again and give the same text, for example "a]]>b".
    ASSERT_EQ(reread.Parse(printer.CStr()), tinyxml2::XML_SUCCESS) << printer.CStr();
    EXPECT_EQ(XmlAllText(reread.FirstChildElement("t")), text);
    XmlFirstCData(e);
    XmlFirstChildCData(e);
  }
}

}  // namespace
