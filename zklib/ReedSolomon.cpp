#include "zklib/ReedSolomon.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "zklib/Log.h"

// Field tables and generator polynomial of one code. Symbols are kept in two forms: the
// polynomial form (the symbol's bits) and the index form (its discrete logarithm to the
// primitive element; kA0 = NN stands for log 0).
struct RsCodec {
  int mm = 0;                // bits per symbol
  int nn = 0;                // symbols per block, 2^mm - 1
  int fcr = 0;               // first consecutive root, index form
  int prim = 0;              // primitive element used to generate the roots, index form
  int iprim = 0;             // prim-th root of 1, index form
  int nroots = 0;            // parity symbols
  int pad = 0;               // leading symbols of a shortened code taken as zero
  std::vector<int> alphaTo;  // index -> polynomial form
  std::vector<int> indexOf;  // polynomial -> index form
  std::vector<int> genPoly;  // generator polynomial, index form

  int Mod(int x) const {
    while (x >= nn) {
      x -= nn;
      x = (x >> mm) + (x & nn);
    }
    return x;
  }
  int A0() const { return nn; }
};

RsCodec* RsInit(int symbolSize, int gfPoly, int fcr, int prim, int nroots, int pad) {
  if (symbolSize < 1 || symbolSize > 8) return nullptr;
  const int nn = (1 << symbolSize) - 1;
  if (fcr < 0 || fcr > nn) return nullptr;
  if (prim < 1 || prim > nn) return nullptr;
  if (nroots < 0 || nroots > nn) return nullptr;
  if (pad < 0 || pad >= nn - nroots) return nullptr;

  auto* rs = new (std::nothrow) RsCodec();
  if (!rs) return nullptr;
  rs->mm = symbolSize;
  rs->nn = nn;
  rs->fcr = fcr;
  rs->prim = prim;
  rs->nroots = nroots;
  rs->pad = pad;
  rs->alphaTo.assign(nn + 1, 0);
  rs->indexOf.assign(nn + 1, 0);

  // Field tables: successive powers of x modulo the field polynomial.
  rs->indexOf[0] = nn;  // log 0 is "minus infinity"
  rs->alphaTo[nn] = 0;
  int sr = 1;
  for (int i = 0; i < nn; ++i) {
    rs->indexOf[sr] = i;
    rs->alphaTo[i] = sr;
    sr <<= 1;
    if (sr & (1 << symbolSize)) sr ^= gfPoly;
    sr &= nn;
  }
  if (sr != 1) {  // the powers did not cycle through every non-zero element
    delete rs;
    return nullptr;
  }

  // iprim: the multiplier that undoes prim in the exponent (iprim * prim = 1 mod nn).
  int iprim = 1;
  while (iprim % prim != 0) iprim += nn;
  rs->iprim = iprim / prim;

  // Generator polynomial: product of (x - alpha^((fcr + i) * prim)) for i < nroots.
  rs->genPoly.assign(nroots + 1, 0);
  std::vector<int>& g = rs->genPoly;
  g[0] = 1;
  for (int i = 0, root = fcr * prim; i < nroots; ++i, root += prim) {
    g[i + 1] = 1;
    for (int j = i; j > 0; --j) {
      if (g[j] != 0)
        g[j] = g[j - 1] ^ rs->alphaTo[rs->Mod(rs->indexOf[g[j]] + root)];
      else
        g[j] = g[j - 1];
    }
    g[0] = rs->alphaTo[rs->Mod(rs->indexOf[g[0]] + root)];
  }
  for (int i = 0; i <= nroots; ++i) g[i] = rs->indexOf[g[i]];
  return rs;
}

void RsFree(RsCodec* codec) { delete codec; }

int RsBlockLength(const RsCodec* codec) { return codec ? codec->nn : 0; }
int RsRootCount(const RsCodec* codec) { return codec ? codec->nroots : 0; }
int RsPadding(const RsCodec* codec) { return codec ? codec->pad : 0; }

bool RsEncode(const RsCodec* rs, const unsigned char* data, unsigned char* parity, int pad) {
  if (!rs) return false;
  if (pad < 0) pad = rs->pad;
  const int nroots = rs->nroots;
  if (pad >= rs->nn - nroots) return false;
  if (nroots == 0) return true;
  const int a0 = rs->A0();
  std::memset(parity, 0, static_cast<size_t>(nroots));
  // Division of data(x) * x^nroots by the generator in a shift register.
  for (int i = 0; i < rs->nn - nroots - pad; ++i) {
    const int feedback = rs->indexOf[(data[i] ^ parity[0]) & rs->nn];
    if (feedback != a0) {
      for (int j = 1; j < nroots; ++j)
        parity[j] ^=
            static_cast<unsigned char>(rs->alphaTo[rs->Mod(feedback + rs->genPoly[nroots - j])]);
    }
    std::memmove(parity, parity + 1, static_cast<size_t>(nroots - 1));
    parity[nroots - 1] =
        feedback != a0 ? static_cast<unsigned char>(rs->alphaTo[rs->Mod(feedback + rs->genPoly[0])])
                       : 0;
  }
  return true;
}

int RsDecode(const RsCodec* rs, unsigned char* block, const int* erasures, int erasureCount,
             int pad) {
  if (!rs) return -1;
  if (pad < 0) pad = rs->pad;
  const int nn = rs->nn;
  const int nroots = rs->nroots;
  const int a0 = rs->A0();
  if (pad >= nn - nroots) return -1;
  if (nroots == 0) return 0;
  if (erasureCount < 0 || erasureCount > nroots) return -1;
  const int length = nn - pad;
  for (int i = 0; i < erasureCount; ++i) {
    if (erasures[i] < 0 || erasures[i] >= length) return -1;
  }

  // Syndromes: the block evaluated at each root of the generator (Horner's rule).
  std::vector<int> s(nroots);
  for (int i = 0; i < nroots; ++i) s[i] = block[0] & nn;
  for (int j = 1; j < length; ++j) {
    const int sym = block[j] & nn;
    for (int i = 0; i < nroots; ++i) {
      if (s[i] == 0)
        s[i] = sym;
      else
        s[i] = sym ^ rs->alphaTo[rs->Mod(rs->indexOf[s[i]] + (rs->fcr + i) * rs->prim)];
    }
  }
  bool allZero = true;
  for (int i = 0; i < nroots; ++i) {
    if (s[i] != 0) allZero = false;
    s[i] = rs->indexOf[s[i]];
  }
  if (allZero) return 0;

  // Error locator, seeded with the erasure locator.
  std::vector<int> lambda(nroots + 1, 0), b(nroots + 1), t(nroots + 1);
  lambda[0] = 1;
  for (int i = 0; i < erasureCount; ++i) {
    const int u = rs->Mod(rs->prim * (nn - 1 - (erasures[i] + pad)));
    for (int j = i + 1; j > 0; --j) {
      const int tmp = rs->indexOf[lambda[j - 1]];
      if (tmp != a0) lambda[j] ^= rs->alphaTo[rs->Mod(u + tmp)];
    }
  }
  for (int i = 0; i <= nroots; ++i) b[i] = rs->indexOf[lambda[i]];

  // Berlekamp-Massey.
  int r = erasureCount;
  int el = erasureCount;
  while (++r <= nroots) {
    int discr = 0;
    for (int i = 0; i < r; ++i) {
      if (lambda[i] != 0 && s[r - i - 1] != a0)
        discr ^= rs->alphaTo[rs->Mod(rs->indexOf[lambda[i]] + s[r - i - 1])];
    }
    discr = rs->indexOf[discr];
    if (discr == a0) {
      std::memmove(&b[1], &b[0], static_cast<size_t>(nroots) * sizeof(int));
      b[0] = a0;
      continue;
    }
    t[0] = lambda[0];
    for (int i = 0; i < nroots; ++i) {
      t[i + 1] = b[i] != a0 ? lambda[i + 1] ^ rs->alphaTo[rs->Mod(discr + b[i])] : lambda[i + 1];
    }
    if (2 * el <= r + erasureCount - 1) {
      el = r + erasureCount - el;
      for (int i = 0; i <= nroots; ++i)
        b[i] = lambda[i] == 0 ? a0 : rs->Mod(rs->indexOf[lambda[i]] - discr + nn);
    } else {
      std::memmove(&b[1], &b[0], static_cast<size_t>(nroots) * sizeof(int));
      b[0] = a0;
    }
    lambda = t;
  }

  int degLambda = 0;
  for (int i = 0; i <= nroots; ++i) {
    lambda[i] = rs->indexOf[lambda[i]];
    if (lambda[i] != a0) degLambda = i;
  }
  if (degLambda == 0) return -1;
  // nroots parity symbols locate at most (nroots - erasures) / 2 errors besides the erasures.
  // A longer locator can still have all its roots in the block, and "correcting" them would
  // hand back another codeword, not the one that was sent.
  if (2 * degLambda - erasureCount > nroots) return -1;

  // Chien search: the roots of the locator name the error positions.
  std::vector<int> reg(lambda), root(nroots), loc(nroots);
  int count = 0;
  for (int i = 1, k = rs->iprim - 1; i <= nn; ++i, k = rs->Mod(k + rs->iprim)) {
    int q = 1;
    for (int j = degLambda; j > 0; --j) {
      if (reg[j] != a0) {
        reg[j] = rs->Mod(reg[j] + j);
        q ^= rs->alphaTo[reg[j]];
      }
    }
    if (q != 0) continue;
    root[count] = i;
    loc[count] = k;
    if (++count == degLambda) break;
  }
  if (count != degLambda) return -1;
  // A shortened code's padding is known to be zero: an "error" there means the block is
  // beyond repair, not that a symbol we do not have should change.
  for (int j = 0; j < count; ++j) {
    if (loc[j] < pad) return -1;
  }

  // Error evaluator omega(x) = s(x) * lambda(x) mod x^nroots, index form.
  const int degOmega = degLambda - 1;
  std::vector<int> omega(nroots + 1, a0);
  for (int i = 0; i <= degOmega; ++i) {
    int tmp = 0;
    for (int j = i; j >= 0; --j) {
      if (s[i - j] != a0 && lambda[j] != a0) tmp ^= rs->alphaTo[rs->Mod(s[i - j] + lambda[j])];
    }
    omega[i] = rs->indexOf[tmp];
  }

  // Forney: error value = X^(1 - fcr) * omega(1/X) / lambda'(1/X).
  std::vector<int> value(count, 0);
  for (int j = count - 1; j >= 0; --j) {
    int num1 = 0;
    for (int i = degOmega; i >= 0; --i) {
      if (omega[i] != a0) num1 ^= rs->alphaTo[rs->Mod(omega[i] + i * root[j])];
    }
    const int num2 = rs->alphaTo[rs->Mod(root[j] * (rs->fcr - 1) + nn)];
    int den = 0;
    for (int i = std::min(degLambda, nroots - 1) & ~1; i >= 0; i -= 2) {
      if (lambda[i + 1] != a0) den ^= rs->alphaTo[rs->Mod(lambda[i + 1] + i * root[j])];
    }
    if (den == 0) return -1;
    if (num1 != 0) {
      value[j] =
          rs->alphaTo[rs->Mod(rs->indexOf[num1] + rs->indexOf[num2] + nn - rs->indexOf[den])];
    }
  }
  // Apply only once every correction is known to be sound, so a refused block is unchanged.
  for (int j = 0; j < count; ++j) {
    block[loc[j] - pad] = static_cast<unsigned char>((block[loc[j] - pad] ^ value[j]) & nn);
  }
  return count;
}

// ---- CReedSolomonRaw

namespace {

struct RawParams {
  int poly;
  int fcr;
  int prim;
};

// Field polynomials for m = 2..8 (all primitive), first root 1, primitive element 1.
const RawParams kRawParams[9] = {{0, 0, 0},    {0, 0, 0},    {0x7, 1, 1},
                                 {0xB, 1, 1},  {0x13, 1, 1}, {0x25, 1, 1},
                                 {0x43, 1, 1}, {0x89, 1, 1}, {0x11D, 1, 1}};

}  // namespace

CReedSolomonRaw::CReedSolomonRaw(uint32_t symbolSize, uint32_t dataBits, uint32_t parityBits) {
  if (symbolSize < 2 || symbolSize > 8) {
    LogError("CReedSolomonRaw::CReedSolomonRaw bad symbol size");
    return;
  }
  if (parityBits % symbolSize != 0) {
    LogError("CReedSolomonRaw::CReedSolomonRaw bad roots size");
    return;
  }
  const uint32_t nn = (1u << symbolSize) - 1;
  if (dataBits == 0 || static_cast<uint64_t>(dataBits) + parityBits > symbolSize * nn) {
    LogError("Bad data+root bit size !");
    return;
  }
  m_symbolSize = symbolSize;
  m_dataBits = dataBits;
  m_parityBits = parityBits;
  m_dataSymbols = (dataBits + symbolSize - 1) / symbolSize;
  m_roots = parityBits / symbolSize;
  m_spareBits = m_dataSymbols * symbolSize - dataBits;
  m_dataBytes = (dataBits + 7) / 8;
  m_blockBytes = (dataBits + parityBits + 7) / 8;
  m_symbolMask = static_cast<uint8_t>(nn);
  const RawParams& p = kRawParams[symbolSize];
  const int pad =
      static_cast<int>(nn) - static_cast<int>(m_roots) - static_cast<int>(m_dataSymbols);
  m_codec =
      RsInit(static_cast<int>(symbolSize), p.poly, p.fcr, p.prim, static_cast<int>(m_roots), pad);
  if (!m_codec) {
    LogError("CReedSolomonRaw::CReedSolomonRaw bad number of roots");
    return;
  }
  m_symbols.SetCount(m_dataSymbols + m_roots);
  m_decode.SetCount(m_dataSymbols + m_roots);
}

CReedSolomonRaw::~CReedSolomonRaw() { RsFree(m_codec); }

CReedSolomonRaw& CReedSolomonRaw::PortCodec() {
  static CReedSolomonRaw codec(4, 8, 8);
  return codec;
}

// The block is one bit stream, least significant bit of byte 0 first: the data symbols (the
// last one short by the spare bits), then the parity symbols, no alignment between them.
void CReedSolomonRaw::Unpack(const unsigned char* bytes, unsigned char* symbols) const {
  uint32_t bit = 0;
  const uint32_t total = m_dataSymbols + m_roots;
  for (uint32_t s = 0; s < total; ++s) {
    const uint32_t width = (s == m_dataSymbols - 1) ? m_symbolSize - m_spareBits : m_symbolSize;
    unsigned v = 0;
    for (uint32_t b = 0; b < width; ++b, ++bit) {
      if (bytes[bit / 8] & (1u << (bit % 8))) v |= 1u << b;
    }
    symbols[s] = static_cast<unsigned char>(v);
  }
}

void CReedSolomonRaw::Pack(const unsigned char* symbols, uint32_t symbolCount,
                           unsigned char* bytes) const {
  uint32_t bit = 0;
  for (uint32_t s = 0; s < symbolCount; ++s) {
    const uint32_t width = (s == m_dataSymbols - 1) ? m_symbolSize - m_spareBits : m_symbolSize;
    for (uint32_t b = 0; b < width; ++b, ++bit) {
      const unsigned char mask = static_cast<unsigned char>(1u << (bit % 8));
      if (symbols[s] & (1u << b))
        bytes[bit / 8] |= mask;
      else
        bytes[bit / 8] &= static_cast<unsigned char>(~mask);
    }
  }
}

bool CReedSolomonRaw::ComputeFEC(CBufferBase<unsigned char>& block) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_codec || block.GetCount() != m_dataBytes)
    return LogErrorRetFalse("CReedSolomonRaw::ComputeFEC bad buffer size");
  if (!block.SetCount(m_blockBytes))
    return LogErrorRetFalse("CReedSolomonRaw::ComputeFEC buffer size can not be changed");
  unsigned char* bytes = block.GetData();
  // Bits beyond the data are rebuilt from scratch.
  std::vector<unsigned char> clean(m_blockBytes, 0);
  std::memcpy(clean.data(), bytes, m_dataBytes);
  if (m_dataBits % 8 != 0)
    clean[m_dataBytes - 1] &= static_cast<unsigned char>((1u << (m_dataBits % 8)) - 1);
  unsigned char* sym = m_symbols.GetData();
  Unpack(clean.data(), sym);
  RsEncode(m_codec, sym, sym + m_dataSymbols);
  std::memset(bytes, 0, m_blockBytes);
  Pack(sym, m_dataSymbols + m_roots, bytes);
  return true;
}

bool CReedSolomonRaw::ExtractData(CBufferBase<unsigned char>& block, uint32_t* corrected) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_codec || block.GetCount() != m_blockBytes)
    return LogErrorRetFalse("CReedSolomonRaw::ExtractData bad buffer size");
  unsigned char* sym = m_decode.GetData();
  Unpack(block.GetData(), sym);
  const int n = RsDecode(m_codec, sym);
  if (n < 0) return false;
  // A correction that needs bits the short last data symbol does not have is no codeword.
  if (m_spareBits != 0 && (sym[m_dataSymbols - 1] >> (m_symbolSize - m_spareBits)) != 0)
    return false;
  if (corrected) *corrected = static_cast<uint32_t>(n);
  std::vector<unsigned char> out(m_dataBytes + 1, 0);
  Pack(sym, m_dataSymbols, out.data());
  if (!block.SetCount(m_dataBytes)) {
    return LogErrorRetFalse("CReedSolomonRaw::ExtractData buffer size can not be changed");
  }
  std::memcpy(block.GetData(), out.data(), m_dataBytes);
  return true;
}

// ---- codec cache

namespace {

constexpr uint32_t kMaxRoots = 253;

struct CodecCache {
  std::mutex lock;
  std::atomic<RsCodec*> codecs[kMaxRoots + 1] = {};
  ~CodecCache() {
    for (auto& c : codecs) RsFree(c.exchange(nullptr));
  }
};

CodecCache& Cache() {
  static CodecCache cache;
  return cache;
}

}  // namespace

const RsCodec* CReedSolomon::GetCodec(uint32_t roots) {
  if (roots > kMaxRoots) {
    LogError("Bad Root count for reed-solomon");
    return nullptr;
  }
  CodecCache& cache = Cache();
  RsCodec* c = cache.codecs[roots].load(std::memory_order_acquire);
  if (c) return c;
  std::lock_guard<std::mutex> guard(cache.lock);
  c = cache.codecs[roots].load(std::memory_order_acquire);
  if (!c) {
    c = RsInit(8, 0x11D, 1, 1, static_cast<int>(roots), 0);
    cache.codecs[roots].store(c, std::memory_order_release);
  }
  return c;
}

// ---- CReedSolomon

CReedSolomon::CReedSolomon(const CBufferBase<unsigned char>& config) { SetConfig(config); }

namespace {

// floor(x) for a product of a ratio and a size. A ratio given in decimal (0.29) is held in
// binary a hair below its value, so a product that is a whole number in decimal (0.29 x 100)
// comes out a few units in the last place short of it: such a product counts as that whole
// number. The tolerance is far below the 1/100 steps of a percentage for any 32-bit size.
uint64_t FloorOfProduct(double x) {
  if (!(x > 0)) return 0;
  double f = std::floor(x);
  if (f + 1 - x <= x * 8 * std::numeric_limits<double>::epsilon()) f += 1;
  return static_cast<uint64_t>(f);
}

}  // namespace

CReedSolomon::CReedSolomon(double ratio) {
  if (std::isfinite(ratio) && ratio > 0) m_ratio = std::min(ratio, kMaxRatio);
}

CReedSolomon::CReedSolomon(int a, int b) {
  // No data part means no ratio, not a division by zero.
  if (a > 0 && b > 0) {
    const int64_t p = 100LL * b / a;
    m_ratio = static_cast<double>(p > 255 ? 255 : p) / 100.0;
  }
}

uint32_t CReedSolomon::GetFECSize(uint32_t dataSize) const {
  const uint64_t f = FloorOfProduct(static_cast<double>(dataSize) * m_ratio);
  return static_cast<uint32_t>(std::min<uint64_t>(f, 0xFFFFFFFFu));
}

uint32_t CReedSolomon::GetEncodedSize(uint32_t dataSize) const {
  return dataSize + GetFECSize(dataSize);
}

uint32_t CReedSolomon::GetMaxCorrectable(uint32_t dataSize) const {
  return GetFECSize(dataSize) / 2;
}

uint32_t CReedSolomon::GetPercent() const {
  return static_cast<uint32_t>(std::min<uint64_t>(FloorOfProduct(m_ratio * 100.0), 255));
}

bool CReedSolomon::GetConfig(CBufferBase<unsigned char>& config) const {
  if (config.GetCount() != 1) return LogErrorRetFalse("CReedSolomon::GetConfig bad size");
  config[0] = static_cast<unsigned char>(GetPercent());
  return true;
}

bool CReedSolomon::SetConfig(const CBufferBase<unsigned char>& config) {
  if (config.GetCount() != 1) return LogErrorRetFalse("CReedSolomon::SetConfig bad size");
  m_ratio = config[0] / 100.0;
  return IsReady();
}

bool CReedSolomon::PlanBlocks(uint32_t n, uint32_t f, BlockPlan* plan) {
  const uint64_t total = static_cast<uint64_t>(n) + f;
  if (n == 0) return false;
  // The even split into ceil(total / 255) blocks puts the remainders in the last block, which
  // can then pass 255 symbols or the codec's roots; one more block is tried until it fits.
  for (uint64_t blocks = (total + 254) / 255; blocks <= n; ++blocks) {
    BlockPlan p;
    p.blocks = static_cast<uint32_t>(blocks);
    p.dataPerBlock = static_cast<uint32_t>(n / blocks);
    p.rootsPerBlock = static_cast<uint32_t>(f / blocks);
    p.lastData = n - (p.blocks - 1) * p.dataPerBlock;
    p.lastRoots = f - (p.blocks - 1) * p.rootsPerBlock;
    const bool firstOk = p.blocks == 1 || (p.dataPerBlock >= 1 && p.rootsPerBlock <= kMaxRoots &&
                                           p.dataPerBlock + p.rootsPerBlock <= 255);
    const bool lastOk =
        p.lastData >= 1 && p.lastRoots <= kMaxRoots && p.lastData + p.lastRoots <= 255;
    if (firstOk && lastOk) {
      *plan = p;
      return true;
    }
  }
  return false;
}

bool CReedSolomon::DataSizeFromEncoded(uint32_t total, uint32_t* dataSize) const {
  // n + floor(n x ratio) grows by at least 1 with n, so at most one n encodes to total, and it
  // lies at ceil(total / (1 + ratio)); the neighbours are tried too, for the rounding of that
  // division.
  const double estimate = std::ceil(static_cast<double>(total) / (1.0 + m_ratio));
  const int64_t centre = static_cast<int64_t>(estimate);
  for (int64_t n = std::max<int64_t>(1, centre - 2); n <= centre + 2 && n <= total; ++n) {
    const uint32_t candidate = static_cast<uint32_t>(n);
    if (static_cast<uint64_t>(candidate) + GetFECSize(candidate) != total) continue;
    *dataSize = candidate;
    return true;
  }
  return false;
}

bool CReedSolomon::ComputeFEC(CBufferBase<unsigned char>& buffer) {
  if (!IsReady()) return LogErrorRetFalse("CReedSolomon::ComputeFEC not initialized");
  const uint32_t n = buffer.GetCount();
  if (n == 0) return LogErrorRetFalse("CReedSolomon::ComputeFEC buffer is empty");
  const uint32_t f = GetFECSize(n);
  if (static_cast<uint64_t>(n) + f > 0xFFFFFFFFu)
    return LogErrorRetFalse("CReedSolomon::ComputeFEC failed alloc");
  BlockPlan plan;
  if (!PlanBlocks(n, f, &plan)) return LogErrorRetFalse("Bad Root count for reed-solomon");
  if (!buffer.SetCount(n + f)) return LogErrorRetFalse("CReedSolomon::ComputeFEC failed alloc");
  unsigned char* data = buffer.GetData();
  uint32_t dataPos = 0;
  uint32_t parityPos = n;
  for (uint32_t i = 0; i < plan.blocks; ++i) {
    const bool last = i + 1 == plan.blocks;
    const uint32_t k = last ? plan.lastData : plan.dataPerBlock;
    const uint32_t r = last ? plan.lastRoots : plan.rootsPerBlock;
    if (r > 0) {
      const RsCodec* codec = GetCodec(r);
      if (!codec ||
          !RsEncode(codec, data + dataPos, data + parityPos, static_cast<int>(255 - r - k)))
        return false;
    }
    dataPos += k;
    parityPos += r;
  }
  return true;
}

bool CReedSolomon::ExtractData(CBufferBase<unsigned char>& buffer, int* corrected) {
  if (!IsReady()) return LogErrorRetFalse("CReedSolomon::ExtractData not initialized");
  const uint32_t total = buffer.GetCount();
  uint32_t n = 0;
  if (total == 0 || !DataSizeFromEncoded(total, &n))
    return LogErrorRetFalse("CReedSolomon::ExtractData bad buffer size");
  const uint32_t f = total - n;
  BlockPlan plan;
  if (!PlanBlocks(n, f, &plan)) return LogErrorRetFalse("Bad Root count for reed-solomon");
  if (!m_work.SetCount(255)) return false;
  unsigned char* data = buffer.GetData();
  unsigned char* work = m_work.GetData();
  int sum = 0;
  uint32_t dataPos = 0;
  uint32_t parityPos = n;
  for (uint32_t i = 0; i < plan.blocks; ++i) {
    const bool last = i + 1 == plan.blocks;
    const uint32_t k = last ? plan.lastData : plan.dataPerBlock;
    const uint32_t r = last ? plan.lastRoots : plan.rootsPerBlock;
    if (r > 0) {
      const RsCodec* codec = GetCodec(r);
      if (!codec) return false;
      std::memcpy(work, data + dataPos, k);
      std::memcpy(work + k, data + parityPos, r);
      const int c = RsDecode(codec, work, nullptr, 0, static_cast<int>(255 - r - k));
      if (c < 0) return false;
      sum += c;
      std::memcpy(data + dataPos, work, k);
    }
    dataPos += k;
    parityPos += r;
  }
  buffer.SetCount(n);
  if (corrected) *corrected = sum;
  return true;
}
