// UECP frame layer throughput: whole frames fed byte by byte through ReceiveBuffer, cut into
// elements, dispatched by the decoder, acknowledged (communication mode 2, default options)
// and written to a transport that only counts bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_PortConn.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Accepts PS and RT elements without touching the model, so the figure is the frame layer's
// and the dispatcher's.
class CBenchDecoder : public CUECP_Decoder {
 public:
  explicit CBenchDecoder(CRDSEncoderConfig* config) : CUECP_Decoder(config, nullptr) {}
  bool OnPS(CUECP_PortConn*, const CUECP_Element& element) override {
    benchmark::DoNotOptimize(element.GetData());
    return true;
  }
  bool OnRT(CUECP_PortConn*, const CUECP_Element& element) override {
    benchmark::DoNotOptimize(element.GetData());
    return true;
  }
};

// A TCP port in communication mode 2 that hands out the benchmark decoder; the baud-rate calls do
// nothing because no serial line is involved.
class CBenchPort : public CUECP_PortOwner {
 public:
  explicit CBenchPort(CUECP_Decoder* decoder) : m_decoder(decoder) {
    m_config.SetKind(CRDSPortConfig::kKindTCP);
    m_config.SetComMode(2);
  }
  CRDSPortConfig* GetConfig() override { return &m_config; }
  CUECP_Decoder* GetDecoder() override { return m_decoder; }
  std::string GetDescription() override { return m_config.GetDescription(); }
  void ConfirmBaudrate() override {}
  void ChangeBaudrate() override {}

 private:
  CRDSPortConfig m_config;
  CUECP_Decoder* m_decoder;
};

// Its thread entry returns at once, so frames reach the connection only through the direct
// ReceiveBuffer calls below. Every byte written back, the acknowledgments, is only added to
// m_written.
class CBenchConn : public CUECP_PortConn {
 public:
  explicit CBenchConn(CUECP_PortOwner* port) : CUECP_PortConn(port, 3) {}
  // StopAndWait runs here, while this class's overrides are still in place, rather than being left
  // to the base destructor.
  ~CBenchConn() override { StopAndWait(); }
  bool WriteRaw(const unsigned char*, uint32_t length) override {
    m_written += length;
    return true;
  }
  uint64_t m_written = 0;

 protected:
  uint32_t ThreadEntry() override { return 0; }
};

// Builds a complete frame from four header bytes (the third is the sequence counter, the fourth
// the field length), the field, and a CRC over all of these, high byte first. Every byte of 0xFD
// or above is then escaped as 0xFD followed by its difference from 0xFD, between the 0xFE start
// and the 0xFF end. For example, a CRC byte 0xFE goes out as 0xFD 0x01.
Bytes BuildFrame(uint8_t sqc, const Bytes& field) {
  // The length fits one byte only for fields up to 255 bytes; both fields used here (11 and 180
  // bytes) do.
  Bytes body = {0x00, 0x00, sqc, static_cast<unsigned char>(field.size())};
  body.insert(body.end(), field.begin(), field.end());
  const uint16_t crc = CUECP_PortConn::ComputeCRC(body.data(), uint32_t(body.size()));
  body.push_back(static_cast<unsigned char>(crc >> 8));
  body.push_back(static_cast<unsigned char>(crc & 0xFF));
  Bytes frame = {0xFE};
  for (unsigned char b : body) {
    if (b >= 0xFD) {
      frame.push_back(0xFD);
      frame.push_back(static_cast<unsigned char>(b - 0xFD));
    } else {
      frame.push_back(b);
    }
  }
  frame.push_back(0xFF);
  return frame;
}

Bytes PSField() { return {0x02, 0x00, 0x00, 'R', 'A', 'D', 'I', 'O', ' ', '1', ' '}; }

// Four elements of 5 header bytes and 40 letters each, 180 bytes in all. Each element's letters
// start one letter further along than the last, wrapping after Z.
Bytes RTField() {
  Bytes field;
  for (int i = 0; i < 4; ++i) {
    const Bytes rt = {0x0A, 0x00, 0x00, 41, 0x06};  // MEL 41: configuration byte + 40 chars
    field.insert(field.end(), rt.begin(), rt.end());
    for (int c = 0; c < 40; ++c) field.push_back(static_cast<unsigned char>('A' + (c + i) % 26));
  }
  return field;
}

// Frames with SQC 1..255 in turn, so every frame is in order.
void RunFrames(benchmark::State& state, const Bytes& field) {
  CRDSEncoderConfig config(nullptr, nullptr);
  CBenchDecoder decoder(&config);
  CBenchPort port(&decoder);
  CBenchConn conn(&port);
  std::vector<Bytes> frames;
  // SQC 0 is left out; the 255 frames are built once, before timing, and taken in turn, wrapping
  // from 255 back to 1.
  for (int sqc = 1; sqc <= 255; ++sqc) frames.push_back(BuildFrame(uint8_t(sqc), field));
  size_t next = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const Bytes& frame = frames[next];
    next = next + 1 == frames.size() ? 0 : next + 1;
    // The whole frame goes in one call, so a single call covers receiving, cutting into elements,
    // dispatching and acknowledging.
    if (!conn.ReceiveBuffer(frame.data(), uint32_t(frame.size()))) {
      state.SkipWithError("frame refused");
      break;
    }
    bytes += frame.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  // Acknowledgment bytes per frame, from what WriteRaw counted; taking the max with 1 keeps an
  // empty run from dividing by zero.
  state.counters["written_per_frame"] =
      benchmark::Counter(double(conn.m_written) / double(std::max<int64_t>(1, state.iterations())));
}

void BM_UecpPSFrame(benchmark::State& state) { RunFrames(state, PSField()); }
void BM_UecpFourRadiotextFrame(benchmark::State& state) { RunFrames(state, RTField()); }

}  // namespace

BENCHMARK(BM_UecpPSFrame);
BENCHMARK(BM_UecpFourRadiotextFrame);
