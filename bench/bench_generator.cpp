// Group generator throughput on one core: GetNextGroup calls per second for a rich board
// model (every group type in the sequence, 16 data sets, an RT+ application, cyclic TDC,
// IH, EWS and TMC data, clock time on) and for a minimal station (PI, PS, a 64-character
// radiotext, TP, sequence 0A 0A 0A 0A 2A, clock time on). One board needs 11.4 groups per
// second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

#include "rds/RDSEncoderConfig.h"
#include "rds/RDSGroupGenerator.h"
#include "rds/tests/stream_model_util.h"

namespace {

class CBenchClock : public CRDSClockSource {
 public:
  uint64_t GetTickMs() const override { return m_unixUs / 1000; }
  int64_t GetUnixTimeUs() const override { return m_unixUs; }
  int64_t m_unixUs = 1796806800LL * 1000000;
};

void RunGenerator(benchmark::State& state, const std::function<void(CRDSEncoderConfig&)>& build) {
  CBenchClock clock;
  CRDSEncoderConfig config(nullptr, nullptr);
  CRDSGroupGenerator generator(&config, &clock);
  config.m_generator = &generator;
  build(config);
  CRDSGroup group;
  uint64_t sent = 0;
  for (auto _ : state) {
    if (generator.GetNextGroup(group)) ++sent;
    benchmark::DoNotOptimize(group);
    clock.m_unixUs += 87579;  // one group at 1187.5 bit/s
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void BM_GetNextGroupRichModel(benchmark::State& state) { RunGenerator(state, BuildRichModel); }
BENCHMARK(BM_GetNextGroupRichModel);

void BM_GetNextGroupMinimalStation(benchmark::State& state) {
  RunGenerator(state, [](CRDSEncoderConfig& config) {
    BuildMinimalStation(config, 1, 0xD3C2, "ZORVIK  ");
  });
}
BENCHMARK(BM_GetNextGroupMinimalStation);

}  // namespace
