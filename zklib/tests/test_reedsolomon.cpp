#include <gtest/gtest.h>

#include <vector>

#include "zklib/Logger.h"
#include "zklib/ReedSolomon.h"

namespace {

// GF(16) with x^4 + x + 1, done here by hand so that the check does not lean on the codec.
uint8_t GfMul16(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 4; ++i) {
    if (b & (1 << i)) r ^= static_cast<uint8_t>(a << i);
  }
  for (int bit = 7; bit >= 4; --bit) {
    if (r & (1 << bit)) r ^= static_cast<uint8_t>(0x13 << (bit - 4));
  }
  return r & 0x0F;
}

uint8_t GfPow16(uint8_t a, int n) {
  uint8_t r = 1;
  for (int i = 0; i < n; ++i) r = GfMul16(r, a);
  return r;
}

CBufferBase<unsigned char> Bytes(std::initializer_list<unsigned char> list) {
  CBufferBase<unsigned char> b;
  for (unsigned char c : list) b.Add(c);
  return b;
}

TEST(ReedSolomonRaw, EveryCodewordVanishesAtTheGeneratorRoots) {
  CReedSolomonRaw& rs = CReedSolomonRaw::PortCodec();
  const uint8_t alpha = 2;  // x, the primitive element
  for (int value = 0; value < 256; ++value) {
    CBufferBase<unsigned char> block = Bytes({static_cast<unsigned char>(value)});
    ASSERT_TRUE(rs.ComputeFEC(block));
    ASSERT_EQ(block.GetCount(), 2u);
    EXPECT_EQ(block[0], value);  // systematic: the data byte travels unchanged
    // Bit stream LSB first: symbols d0 d1 p0 p1 are the coefficients of x^3 .. x^0.
    const uint8_t sym[4] = {
        static_cast<uint8_t>(block[0] & 0x0F), static_cast<uint8_t>(block[0] >> 4),
        static_cast<uint8_t>(block[1] & 0x0F), static_cast<uint8_t>(block[1] >> 4)};
    for (int root = 1; root <= 2; ++root) {  // first consecutive root 1, two roots
      const uint8_t x = GfPow16(alpha, root);
      uint8_t sum = 0;
      for (int k = 0; k < 4; ++k) sum ^= GfMul16(sym[k], GfPow16(x, 3 - k));
      EXPECT_EQ(sum, 0) << "value " << value << " root " << root;
    }
  }
}

TEST(ReedSolomonRaw, EverySingleNibbleErrorIsCorrected) {
  CReedSolomonRaw& rs = CReedSolomonRaw::PortCodec();
  for (int value = 0; value < 256; ++value) {
    CBufferBase<unsigned char> good = Bytes({static_cast<unsigned char>(value)});
    ASSERT_TRUE(rs.ComputeFEC(good));
    for (int nibble = 0; nibble < 4; ++nibble) {
      for (int error = 1; error < 16; ++error) {
        CBufferBase<unsigned char> bad(good);
        bad[nibble / 2] ^= static_cast<unsigned char>(error << (4 * (nibble % 2)));
        uint32_t corrected = 0;
        ASSERT_TRUE(rs.ExtractData(bad, &corrected)) << value << "/" << nibble << "/" << error;
        ASSERT_EQ(bad.GetCount(), 1u);
        EXPECT_EQ(bad[0], value);
        EXPECT_EQ(corrected, 1u);
      }
    }
    // Undamaged: nothing to correct.
    CBufferBase<unsigned char> same(good);
    uint32_t corrected = 9;
    ASSERT_TRUE(rs.ExtractData(same, &corrected));
    EXPECT_EQ(corrected, 0u);
  }
}

TEST(ReedSolomonRaw, TwoDamagedNibblesNeverCrash) {
  CReedSolomonRaw& rs = CReedSolomonRaw::PortCodec();
  int refused = 0;
  for (int value = 0; value < 256; value += 7) {
    CBufferBase<unsigned char> good = Bytes({static_cast<unsigned char>(value)});
    ASSERT_TRUE(rs.ComputeFEC(good));
    for (int e = 1; e < 256; ++e) {
      CBufferBase<unsigned char> bad(good);
      bad[0] ^= static_cast<unsigned char>(e);
      bad[1] ^= static_cast<unsigned char>(e * 7);
      CBufferBase<unsigned char> before(bad);
      if (!rs.ExtractData(bad)) {
        ++refused;
        // A refused block is left as it was.
        ASSERT_EQ(bad.GetCount(), 2u);
        EXPECT_EQ(bad[0], before[0]);
        EXPECT_EQ(bad[1], before[1]);
      }
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(ReedSolomonRaw, ErrorLocatedInPaddingIsUncorrectable) {
  // A codeword of the unshortened (15, 13) code whose only non-zero data symbol lies in the
  // part a shortened block leaves out: seen through the shortened code, the block is a single
  // error inside the padding, which must be refused, not "corrected" outside the block.
  RsCodec* full = RsInit(4, 0x13, 1, 1, 2, 0);
  ASSERT_NE(full, nullptr);
  for (int position = 0; position < 11; ++position) {
    unsigned char data[13] = {};
    data[position] = 5;
    unsigned char parity[2];
    ASSERT_TRUE(RsEncode(full, data, parity));
    unsigned char block[4] = {data[11], data[12], parity[0], parity[1]};
    EXPECT_EQ(RsDecode(full, block, nullptr, 0, 11), -1) << position;
    // The same through the port codec's bit packing.
    CBufferBase<unsigned char> packed =
        Bytes({static_cast<unsigned char>(block[0] | (block[1] << 4)),
               static_cast<unsigned char>(block[2] | (block[3] << 4))});
    EXPECT_FALSE(CReedSolomonRaw::PortCodec().ExtractData(packed)) << position;
  }
  RsFree(full);
}

TEST(ReedSolomonRaw, ConstructorAndSizeChecks) {
  CLogCapture log;
  CReedSolomonRaw badRoots(4, 8, 6);
  EXPECT_FALSE(badRoots.IsValid());
  EXPECT_TRUE(log.Contains("CReedSolomonRaw::CReedSolomonRaw bad roots size"));
  CReedSolomonRaw badSymbol(9, 8, 8);
  EXPECT_FALSE(badSymbol.IsValid());
  EXPECT_TRUE(log.Contains("CReedSolomonRaw::CReedSolomonRaw bad symbol size"));
  CReedSolomonRaw tooBig(2, 6, 2);  // 8 bits > 2 x 3
  EXPECT_FALSE(tooBig.IsValid());
  EXPECT_TRUE(log.Contains("Bad data+root bit size !"));

  CBufferBase<unsigned char> two = Bytes({1, 2});
  EXPECT_FALSE(CReedSolomonRaw::PortCodec().ComputeFEC(two));
  EXPECT_TRUE(log.Contains("CReedSolomonRaw::ComputeFEC bad buffer size"));
  CBufferBase<unsigned char> one = Bytes({1});
  EXPECT_FALSE(CReedSolomonRaw::PortCodec().ExtractData(one));
  EXPECT_TRUE(log.Contains("CReedSolomonRaw::ExtractData bad buffer size"));
  EXPECT_FALSE(badRoots.ComputeFEC(one));
}

TEST(ReedSolomonRaw, OddGeometries) {
  // Table of geometries with a short last data symbol: every single-symbol error is fixed.
  struct Case {
    uint32_t m, data, parity;
  };
  const Case cases[] = {{3, 7, 6}, {5, 12, 10}, {8, 20, 16}, {6, 9, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "/" << c.data << "/" << c.parity);
    CReedSolomonRaw rs(c.m, c.data, c.parity);
    ASSERT_TRUE(rs.IsValid());
    CBufferBase<unsigned char> good;
    for (uint32_t i = 0; i < rs.GetDataByteCount(); ++i)
      good.Add(static_cast<unsigned char>(0xA5 + 31 * i));
    if (c.data % 8)
      good[rs.GetDataByteCount() - 1] &= static_cast<unsigned char>((1u << (c.data % 8)) - 1);
    CBufferBase<unsigned char> expect(good);
    ASSERT_TRUE(rs.ComputeFEC(good));
    ASSERT_EQ(good.GetCount(), rs.GetBlockByteCount());
    for (uint32_t bit = 0; bit < c.data + c.parity; ++bit) {
      CBufferBase<unsigned char> bad(good);
      bad[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      ASSERT_TRUE(rs.ExtractData(bad)) << bit;
      ASSERT_EQ(bad.GetCount(), expect.GetCount());
      for (uint32_t i = 0; i < expect.GetCount(); ++i) EXPECT_EQ(bad[i], expect[i]);
    }
  }
}

TEST(ReedSolomon, SizesAndConfig) {
  CReedSolomon rs(0.20);
  EXPECT_EQ(rs.GetFECSize(1000), 200u);
  EXPECT_EQ(rs.GetEncodedSize(1000), 1200u);
  EXPECT_EQ(rs.GetMaxCorrectable(1000), 100u);
  CReedSolomon::BlockPlan plan;
  ASSERT_TRUE(CReedSolomon::PlanBlocks(1000, 200, &plan));
  EXPECT_EQ(plan.blocks, 5u);
  EXPECT_EQ(plan.rootsPerBlock, 40u);
  EXPECT_EQ(plan.dataPerBlock, 200u);

  // Percentages read back as they were set.
  for (unsigned p : {1u, 20u, 29u, 57u, 58u, 100u, 255u}) {
    CBufferBase<unsigned char> cfg = Bytes({static_cast<unsigned char>(p)});
    CReedSolomon r(cfg);
    CBufferBase<unsigned char> out = Bytes({0});
    ASSERT_TRUE(r.GetConfig(out));
    EXPECT_EQ(out[0], p);
  }
  EXPECT_EQ(CReedSolomon(100, 29).GetPercent(), 29u);
  EXPECT_EQ(CReedSolomon(0.57).GetPercent(), 57u);

  CLogCapture log;
  CBufferBase<unsigned char> two = Bytes({1, 2});
  EXPECT_FALSE(rs.GetConfig(two));
  EXPECT_TRUE(log.Contains("CReedSolomon::GetConfig bad size"));
  EXPECT_FALSE(rs.SetConfig(two));
  EXPECT_TRUE(log.Contains("CReedSolomon::SetConfig bad size"));
  EXPECT_EQ(CReedSolomon::GetCodec(254), nullptr);
  EXPECT_TRUE(log.Contains("Bad Root count for reed-solomon"));
  EXPECT_NE(CReedSolomon::GetCodec(253), nullptr);

  // No data part, or no redundancy: not ready, and no division by zero anywhere.
  CReedSolomon none(0, 5);
  EXPECT_FALSE(none.IsReady());
  EXPECT_EQ(none.GetFECSize(1000), 0u);
  CBufferBase<unsigned char> data = Bytes({1, 2, 3});
  EXPECT_FALSE(none.ComputeFEC(data));
  EXPECT_TRUE(log.Contains("CReedSolomon::ComputeFEC not initialized"));
  EXPECT_FALSE(none.ExtractData(data, nullptr));
  CBufferBase<unsigned char> empty;
  EXPECT_FALSE(rs.ComputeFEC(empty));
  EXPECT_TRUE(log.Contains("CReedSolomon::ComputeFEC buffer is empty"));
  EXPECT_FALSE(rs.ExtractData(empty, nullptr));
}

// A coder built from a ratio keeps it as given: floor(n x ratio) parity bytes, with products
// that are whole numbers in decimal (0.29 x 100) not lost to the binary representation.
TEST(ReedSolomon, RatioKeptAsGiven) {
  struct Case {
    double ratio;
    uint32_t n;
    uint32_t fec;
  };
  const Case cases[] = {
      {0.125, 1000, 125}, {0.125, 999, 124},   {0.125, 1008, 126}, {0.125, 8, 1},
      {0.125, 7, 0},      {0.29, 100, 29},     {0.29, 99, 28},     {0.29, 1000, 290},
      {0.2, 1000, 200},   {0.2, 5, 1},         {0.2, 4, 0},        {0.57, 100, 57},
      {0.58, 100, 58},    {0.333, 1000, 333},  {0.333, 3, 0},      {0.005, 1000, 5},
      {0.005, 199, 0},    {0.005, 200, 1},     {0.015, 200, 3},    {0.015, 1000, 15},
      {1.0 / 3, 3, 1},    {1.0 / 3, 300, 100}, {1.0 / 3, 2, 0},    {0.995, 200, 199},
      {1.5, 2, 3},        {2.55, 100, 255},    {2.55, 1, 2},
  };
  for (const Case& c : cases) {
    CReedSolomon rs(c.ratio);
    ASSERT_TRUE(rs.IsReady()) << c.ratio;
    EXPECT_EQ(rs.GetFECSize(c.n), c.fec) << c.ratio << " x " << c.n;
    EXPECT_EQ(rs.GetEncodedSize(c.n), c.n + c.fec) << c.ratio << " x " << c.n;
    EXPECT_EQ(rs.GetMaxCorrectable(c.n), c.fec / 2) << c.ratio << " x " << c.n;
    // The size inversion of ExtractData uses the same ratio.
    CBufferBase<unsigned char> buf;
    for (uint32_t i = 0; i < c.n; ++i) buf.Add(static_cast<unsigned char>(i * 13 + 5));
    const CBufferBase<unsigned char> expect(buf);
    ASSERT_TRUE(rs.ComputeFEC(buf)) << c.ratio << " x " << c.n;
    ASSERT_EQ(buf.GetCount(), c.n + c.fec);
    // One damaged byte in the first block, when its roots can correct one.
    CReedSolomon::BlockPlan plan;
    ASSERT_TRUE(CReedSolomon::PlanBlocks(c.n, c.fec, &plan));
    const bool damage = (plan.blocks == 1 ? plan.lastRoots : plan.rootsPerBlock) >= 2;
    if (damage) buf[0] ^= 0x81;
    int corrected = -1;
    ASSERT_TRUE(rs.ExtractData(buf, &corrected)) << c.ratio << " x " << c.n;
    EXPECT_EQ(corrected, damage ? 1 : 0);
    ASSERT_EQ(buf.GetCount(), c.n);
    for (uint32_t i = 0; i < c.n; ++i) ASSERT_EQ(buf[i], expect[i]);
  }
  // Every data size comes back from its encoded size, and only those sizes are accepted.
  for (double ratio : {0.125, 0.29, 0.005, 1.0 / 3, 1.5}) {
    CReedSolomon rs(ratio);
    std::vector<bool> encodes(700, false);
    for (uint32_t n = 1; n < 400; ++n) {
      const uint32_t total = rs.GetEncodedSize(n);
      if (total < encodes.size()) encodes[total] = true;
      CBufferBase<unsigned char> buf;
      for (uint32_t i = 0; i < n; ++i) buf.Add(static_cast<unsigned char>(i));
      ASSERT_TRUE(rs.ComputeFEC(buf)) << ratio << " " << n;
      ASSERT_TRUE(rs.ExtractData(buf, nullptr)) << ratio << " " << n;
      ASSERT_EQ(buf.GetCount(), n) << ratio;
    }
    CLogCapture log;
    for (uint32_t total = 1; total < 400; ++total) {
      if (encodes[total]) continue;
      CBufferBase<unsigned char> buf;
      for (uint32_t i = 0; i < total; ++i) buf.Add(0);
      EXPECT_FALSE(rs.ExtractData(buf, nullptr)) << ratio << " " << total;
    }
  }
}

// The configuration byte is the ratio in whole percent (rounded down): read back exactly as
// set, and 100 data bytes get exactly that many parity bytes.
TEST(ReedSolomon, PercentReadBackExactly) {
  for (unsigned p = 1; p <= 255; ++p) {
    CBufferBase<unsigned char> cfg = Bytes({static_cast<unsigned char>(p)});
    CReedSolomon fromConfig(cfg);
    CReedSolomon fromRatio(p / 100.0);
    CReedSolomon fromParts(1000, static_cast<int>(p * 10));
    for (const CReedSolomon* rs : {&fromConfig, &fromRatio, &fromParts}) {
      CBufferBase<unsigned char> out = Bytes({0});
      ASSERT_TRUE(rs->GetConfig(out));
      EXPECT_EQ(out[0], p);
      EXPECT_EQ(rs->GetPercent(), p);
      EXPECT_EQ(rs->GetFECSize(100), p) << p;
      EXPECT_EQ(rs->GetFECSize(12345), 12345u * p / 100) << p;
    }
  }
  EXPECT_EQ(CReedSolomon(0.125).GetPercent(), 12u);
  EXPECT_EQ(CReedSolomon(0.129).GetPercent(), 12u);
  EXPECT_EQ(CReedSolomon(1.0 / 3).GetPercent(), 33u);
  // A ratio beyond what the configuration byte can carry is held at 255 %.
  EXPECT_EQ(CReedSolomon(3.0).GetPercent(), 255u);
  EXPECT_EQ(CReedSolomon(3.0).GetFECSize(100), 255u);
  for (double bad : {0.0, -0.5}) EXPECT_FALSE(CReedSolomon(bad).IsReady()) << bad;
}

TEST(ReedSolomon, BlockSplitStaysWithinTheCode) {
  // Sizes where dividing evenly by ceil(total / 255) would leave a last block over 255 symbols.
  for (uint32_t percent : {1u, 7u, 20u, 33u, 100u, 255u}) {
    for (uint32_t n = 1; n < 3000; n += 13) {
      const uint32_t f = static_cast<uint32_t>(static_cast<uint64_t>(n) * percent / 100);
      CReedSolomon::BlockPlan p;
      ASSERT_TRUE(CReedSolomon::PlanBlocks(n, f, &p)) << n << " " << percent;
      if (p.blocks > 1) {
        EXPECT_LE(p.dataPerBlock + p.rootsPerBlock, 255u);
      }
      EXPECT_LE(p.lastData + p.lastRoots, 255u);
      EXPECT_LE(p.lastRoots, 253u);
      EXPECT_GE(p.lastData, 1u);
    }
  }
  CReedSolomon::BlockPlan p;
  ASSERT_TRUE(CReedSolomon::PlanBlocks(425, 85, &p));
  EXPECT_LE(p.lastData + p.lastRoots, 255u);
}

TEST(ReedSolomon, CorrectsUpToItsLimitAndRefusesMore) {
  CReedSolomon rs(100, 20);
  std::vector<unsigned char> original(1000);
  for (size_t i = 0; i < original.size(); ++i)
    original[i] = static_cast<unsigned char>(i * 37 + 11);
  CBufferBase<unsigned char> encoded;
  encoded.CopyFrom(original.data(), 1000, 0);
  ASSERT_TRUE(rs.ComputeFEC(encoded));
  ASSERT_EQ(encoded.GetCount(), 1200u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(encoded[static_cast<uint32_t>(i)], original[i]);

  // Block b holds data [200b, 200b + 200) and parity [1000 + 40b, 1040 + 40b): 40 roots each,
  // so 20 damaged bytes per block are corrected.
  auto damage = [](CBufferBase<unsigned char>& buf, uint32_t block, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t at = i % 2 ? 1000 + 40 * block + i / 2 : 200 * block + 9 * i;
      buf[at] ^= static_cast<unsigned char>(0x5A + i);
    }
  };
  CBufferBase<unsigned char> atLimit(encoded);
  for (uint32_t b = 0; b < 5; ++b) damage(atLimit, b, 20);
  int corrected = 0;
  ASSERT_TRUE(rs.ExtractData(atLimit, &corrected));
  EXPECT_EQ(corrected, 100);
  ASSERT_EQ(atLimit.GetCount(), 1000u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(atLimit[static_cast<uint32_t>(i)], original[i]);

  CBufferBase<unsigned char> beyond(encoded);
  damage(beyond, 2, 21);
  EXPECT_FALSE(rs.ExtractData(beyond, &corrected));

  // A length that no data size encodes to is refused.
  CBufferBase<unsigned char> odd(encoded);
  odd.SetCount(1199);  // 999 data bytes would give 1198
  EXPECT_FALSE(rs.ExtractData(odd, nullptr));
}

TEST(ReedSolomon, ManySizesRoundTrip) {
  for (uint32_t percent : {3u, 20u, 57u, 150u}) {
    CReedSolomon rs(static_cast<double>(percent) / 100.0);
    for (uint32_t n : {1u, 2u, 9u, 100u, 212u, 255u, 425u, 600u, 2049u}) {
      CBufferBase<unsigned char> buf;
      for (uint32_t i = 0; i < n; ++i) buf.Add(static_cast<unsigned char>(i ^ 0x3C));
      CBufferBase<unsigned char> expect(buf);
      ASSERT_TRUE(rs.ComputeFEC(buf)) << n;
      if (rs.GetFECSize(n) >= 2) buf[0] ^= 0xFF;  // one error is within reach of two roots
      int corrected = -1;
      ASSERT_TRUE(rs.ExtractData(buf, &corrected)) << percent << " " << n;
      ASSERT_EQ(buf.GetCount(), n);
      for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], expect[i]);
    }
  }
}

}  // namespace
