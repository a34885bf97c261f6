// CBuffer_Queue throughput: one pusher thread and one popper thread moving messages of a
// given size through a ring, as the log writer, socket receivers and answer queues do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "zklib/BufferBase.h"
#include "zklib/Buffer_Queue.h"

namespace {

// Args: message size in bytes, ring size in bytes. The benchmark thread pushes (waiting when
// full); a second thread pops (waiting when empty) the same number of messages.
void BM_QueuePushPopTwoThreads(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  const auto ring = static_cast<uint32_t>(state.range(1));
  constexpr int64_t kBatch = 1000;
  std::vector<unsigned char> message(size, 0x5A);
  int64_t batches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CBuffer_Queue queue(ring, 0);
    std::thread popper([&queue] {
      CBufferBase<unsigned char> out(0x10000);
      for (int64_t i = 0; i < kBatch; ++i) {
        if (!queue.PopBuffer(out, true)) return;
        benchmark::DoNotOptimize(out.GetData());
      }
    });
    state.ResumeTiming();
    for (int64_t i = 0; i < kBatch; ++i) {
      if (!queue.PushBuffer(message.data(), size, false, true)) {
        state.SkipWithError("push failed");
        break;
      }
    }
    popper.join();
    ++batches;
  }
  state.SetItemsProcessed(batches * kBatch);
  state.SetBytesProcessed(batches * kBatch * size);
}
BENCHMARK(BM_QueuePushPopTwoThreads)
    ->Args({16, 16384})
    ->Args({128, 16384})
    ->Args({1024, 16384})
    ->Args({8192, 65536})
    ->Args({128, 2048})
    ->UseRealTime();

// The same traffic on one thread (push then pop): the cost of the locks and copies alone.
void BM_QueuePushPopOneThread(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  CBuffer_Queue queue(16384, 0);
  CBufferBase<unsigned char> out(0x10000);
  std::vector<unsigned char> message(size, 0x5A);
  for (auto _ : state) {
    queue.PushBuffer(message.data(), size, false, false);
    queue.PopBuffer(out, false);
    benchmark::DoNotOptimize(out.GetData());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_QueuePushPopOneThread)->Arg(16)->Arg(128)->Arg(1024)->Arg(8192);

}  // namespace
