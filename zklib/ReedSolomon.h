// Reed-Solomon forward error correction over GF(2^m), m <= 8.
//
// The block codec (RsInit/RsEncode/RsDecode/RsFree) works on symbols held one per byte. A
// codec is read-only once built: a shortened code's padding goes with each call, so one codec
// serves several threads and several block lengths at once.
//
// CReedSolomonRaw codes one small fixed-size bit field (the raw protocol's port byte);
// CReedSolomon protects byte buffers of any length, split into code blocks of at most 255
// bytes, with a redundancy given as a ratio (parity bytes per data byte).
#pragma once

#include <cstdint>
#include <mutex>

#include "zklib/BufferBase.h"

struct RsCodec;

// Null when the parameters are out of range or the polynomial is not primitive.
RsCodec* RsInit(int symbolSize, int gfPoly, int fcr, int prim, int nroots, int pad);
void RsFree(RsCodec* codec);
// Computes the nroots parity symbols of NN - nroots - pad data symbols. pad < 0 uses the
// codec's own padding. False when pad is out of range.
bool RsEncode(const RsCodec* codec, const unsigned char* data, unsigned char* parity, int pad = -1);
// Corrects a block of NN - pad symbols (data then parity) in place. Returns the number of
// corrected symbols, or -1 when the block cannot be corrected; an error located in the
// padding counts as uncorrectable. Erasure positions index the block.
int RsDecode(const RsCodec* codec, unsigned char* block, const int* erasures = nullptr,
             int erasureCount = 0, int pad = -1);
int RsBlockLength(const RsCodec* codec);  // NN
int RsRootCount(const RsCodec* codec);
int RsPadding(const RsCodec* codec);

class CReedSolomonRaw {
 public:
  CReedSolomonRaw(uint32_t symbolSize, uint32_t dataBits, uint32_t parityBits);
  ~CReedSolomonRaw();
  CReedSolomonRaw(const CReedSolomonRaw&) = delete;
  CReedSolomonRaw& operator=(const CReedSolomonRaw&) = delete;

  bool IsValid() const { return m_codec != nullptr; }
  // The buffer holds exactly the data bytes; it grows to the block with the parity packed in.
  bool ComputeFEC(CBufferBase<unsigned char>& block);
  // The buffer holds exactly the block; on success it is corrected and cut to the data bytes.
  // An uncorrectable block gives false and stays unchanged.
  bool ExtractData(CBufferBase<unsigned char>& block, uint32_t* corrected = nullptr);

  uint32_t GetDataByteCount() const { return m_dataBytes; }
  uint32_t GetBlockByteCount() const { return m_blockBytes; }

  // The process-wide (4, 8, 8) instance that protects the raw protocol's port byte.
  static CReedSolomonRaw& PortCodec();

 private:
  void Unpack(const unsigned char* bytes, unsigned char* symbols) const;
  void Pack(const unsigned char* symbols, uint32_t symbolCount, unsigned char* bytes) const;

  RsCodec* m_codec = nullptr;
  uint32_t m_symbolSize = 0;
  uint32_t m_dataBits = 0;
  uint32_t m_parityBits = 0;
  uint32_t m_dataSymbols = 0;
  uint32_t m_roots = 0;
  uint32_t m_spareBits = 0;
  uint32_t m_dataBytes = 0;
  uint32_t m_blockBytes = 0;
  uint8_t m_symbolMask = 0;
  std::mutex m_lock;  // the symbol buffers serve one caller at a time
  CBufferBase<unsigned char> m_symbols;
  CBufferBase<unsigned char> m_decode;
};

class CBaseFEC {
 public:
  virtual ~CBaseFEC() = default;
  virtual uint32_t GetFECSize(uint32_t dataSize) const = 0;
  virtual uint32_t GetEncodedSize(uint32_t dataSize) const = 0;
  virtual uint32_t GetMaxCorrectable(uint32_t dataSize) const = 0;
  virtual bool IsReady() const = 0;
  virtual bool GetConfig(CBufferBase<unsigned char>& config) const = 0;
  virtual bool SetConfig(const CBufferBase<unsigned char>& config) = 0;
  virtual bool ComputeFEC(CBufferBase<unsigned char>& buffer) = 0;
  virtual bool ExtractData(CBufferBase<unsigned char>& buffer, int* corrected) = 0;
  // True when the coder can also place erasures (none of ours can).
  virtual bool SupportsErasures() const { return false; }
};

class CReedSolomon : public CBaseFEC {
 public:
  // The highest ratio: what the one-byte configuration can carry (255 %).
  static constexpr double kMaxRatio = 2.55;

  // The one-byte configuration holds the redundancy in percent (parity bytes per 100 data
  // bytes), 1..255.
  explicit CReedSolomon(const CBufferBase<unsigned char>& config);
  // Parity bytes per data byte, kept as given (up to kMaxRatio): n data bytes get
  // floor(n x ratio) parity bytes.
  explicit CReedSolomon(double ratio);
  // b parity bytes for every a data bytes, kept as a whole percentage (rounded down).
  CReedSolomon(int a, int b);

  uint32_t GetFECSize(uint32_t dataSize) const override;
  uint32_t GetEncodedSize(uint32_t dataSize) const override;
  uint32_t GetMaxCorrectable(uint32_t dataSize) const override;
  // False for a redundancy of 0: there is nothing to code with.
  bool IsReady() const override { return m_ratio > 0; }
  // The ratio in whole percent, rounded down (0.125 reads back as 12).
  bool GetConfig(CBufferBase<unsigned char>& config) const override;
  bool SetConfig(const CBufferBase<unsigned char>& config) override;
  // Appends the parity of the buffer's bytes: data unchanged, then the parity of each block.
  bool ComputeFEC(CBufferBase<unsigned char>& buffer) override;
  // Corrects an encoded buffer and cuts it to the data; corrected (may be null) receives the
  // number of corrected bytes.
  bool ExtractData(CBufferBase<unsigned char>& buffer, int* corrected) override;

  // The ratio in whole percent, rounded down, as GetConfig gives it.
  uint32_t GetPercent() const;
  double GetRatio() const { return m_ratio; }

  // The shared m = 8 codec with `roots` parity symbols (0..253); null and logged above.
  static const RsCodec* GetCodec(uint32_t roots);

  // How a buffer of n data and f parity bytes is cut into code blocks.
  struct BlockPlan {
    uint32_t blocks = 0;
    uint32_t dataPerBlock = 0;   // blocks 0..B-2
    uint32_t rootsPerBlock = 0;  // blocks 0..B-2
    uint32_t lastData = 0;
    uint32_t lastRoots = 0;
  };
  static bool PlanBlocks(uint32_t dataSize, uint32_t fecSize, BlockPlan* plan);

 private:
  bool DataSizeFromEncoded(uint32_t total, uint32_t* dataSize) const;

  double m_ratio = 0;  // parity bytes per data byte, 0..kMaxRatio
  CBufferBase<unsigned char> m_work;
};
