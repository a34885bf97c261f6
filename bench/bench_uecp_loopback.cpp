// UECP over loopback TCP, end to end: a client writes one PS frame and waits for its
// acknowledgment frame; the figure is the time from the write to the acknowledgment's last
// byte, as percentiles over every exchange. One client, then 16 clients side by side, each
// on its own connection to one port (communication mode 2, default options).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "rds/RDSEncoderConfig.h"
#include "server/tests/uecp_frame_util.h"
#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Decoder.h"
#include "uecp/UECP_TCP.h"
#include "zklib/IPAddress.h"
#include "zklib/IPProto.h"
#include "zklib/Socket.h"
#include "zklib/Thread.h"
#include "zklib/TimeUtils.h"

namespace {

// Exchanges per client per iteration: 2000 latencies for one client, 32000 for sixteen.
constexpr int kExchangesPerClient = 2000;

// Port 0 lets the system pick any free port when the server binds.
CIPv4 Loopback(uint16_t port) {
  CIPv4 address;
  address.SetLoopback();
  address.SetPort(port);
  return address;
}

class CClient {
 public:
  explicit CClient(uint16_t port) : m_endpoint(Loopback(port)) {
    m_socket.SetEndpoint(&m_endpoint);
    m_socket.SetProtocol(&m_tcp);
  }
  ~CClient() { m_socket.Close(); }
  bool Connect() { return m_socket.Create() && m_socket.Connect(); }
  // Writes the frame and reads until the frame end (0xFF) of the answer; false on a failure.
  bool Exchange(const CBufferBase<unsigned char>& frame) {
    if (!m_socket.Send(frame)) return false;
    for (;;) {
      // Reads at most 512 bytes at a time and checks only the last byte of each read, so an answer
      // split over reads ends at the read that brings its 0xFF.
      const int n = m_socket.Recv(m_answer, 512);
      if (n <= 0) return false;
      if (m_answer.GetData()[n - 1] == 0xFF) return true;
    }
  }

 private:
  CIPv4 m_endpoint;
  CIPProto_TCP m_tcp;
  CSocket m_socket;
  CBufferBase<unsigned char> m_answer;
};

// Starts a UECP TCP port on a system-chosen loopback port. In its one iteration it connects
// range(0) clients, runs each client's exchanges on its own thread, and reports latency
// percentiles over every exchange.
void BM_UecpLoopbackAck(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  CRDSEncoderConfig config(nullptr, nullptr);
  CUECP_Decoder decoder(&config, nullptr);
  config.m_decoder = &decoder;
  CRDSPortConfig portConfig;
  portConfig.SetComMode(2);
  // Room for one connection more than the clients opened.
  portConfig.SetMaxConnections(static_cast<uint8_t>(clients + 1));
  portConfig.SetAddress(Loopback(0));
  // Not deleted here: it is handed to the decoder, and each later exit calls DeleteAllPorts.
  auto* tcp = new CUECP_TCP(&portConfig, &decoder);
  decoder.SetPort(0, tcp);
  decoder.StartPorts();
  // Polls up to 500 times at 2 ms, about one second, until the listening port is known.
  for (int i = 0; i < 500 && tcp->GetBoundPort() == 0; ++i) CThread::Sleep(2);
  const uint16_t port = tcp->GetBoundPort();
  if (port == 0) {
    state.SkipWithError("the port did not listen");
    decoder.DeleteAllPorts();
    return;
  }

  std::vector<CBufferBase<unsigned char>> frames(255);
  const std::vector<unsigned char> ps = {0x02, 0x00, 0x00, 'R', 'A', 'D', 'I', 'O', ' ', '1', ' '};
  // Built before timing: frame i % 255 carries SQC i % 255 + 1, so each client's 2000 exchanges
  // count 1..255 and wrap.
  for (int sqc = 1; sqc <= 255; ++sqc) {
    const std::vector<unsigned char> bytes = UecpFrame(static_cast<uint8_t>(sqc), ps);
    frames[static_cast<size_t>(sqc - 1)].CopyFrom(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  }

  std::vector<double> latenciesUs;
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::unique_ptr<CClient>> peers;
    for (int c = 0; c < clients; ++c) {
      peers.push_back(std::make_unique<CClient>(port));
      // A failed connect marks the run failed, and the loop below then starts no thread.
      if (!peers.back()->Connect()) failed = true;
    }
    std::vector<std::vector<double>> perClient(static_cast<size_t>(clients));
    std::atomic<bool> clientFailed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients && !failed; ++c) {
      // Each thread writes only its own perClient vector, so the latencies need no lock; they are
      // merged after every join.
      threads.emplace_back([&, c] {
        std::vector<double>& out = perClient[static_cast<size_t>(c)];
        out.reserve(kExchangesPerClient);
        for (int i = 0; i < kExchangesPerClient; ++i) {
          const auto start = std::chrono::steady_clock::now();
          if (!peers[static_cast<size_t>(c)]->Exchange(frames[static_cast<size_t>(i % 255)])) {
            clientFailed = true;
            return;
          }
          out.push_back(std::chrono::duration<double, std::micro>(
                            std::chrono::steady_clock::now() - start)
                            .count());
        }
      });
    }
    for (std::thread& t : threads) t.join();
    if (clientFailed) failed = true;
    for (const auto& v : perClient) latenciesUs.insert(latenciesUs.end(), v.begin(), v.end());
  }
  decoder.DeleteAllPorts();
  if (failed || latenciesUs.empty()) {
    state.SkipWithError("an exchange failed");
    return;
  }
  std::sort(latenciesUs.begin(), latenciesUs.end());
  // Picks the sample at index floor(q * n), capped at the last one. With 2000 samples, p50 is
  // index 1000 and p99 is index 1980.
  auto at = [&](double q) {
    return latenciesUs[std::min(latenciesUs.size() - 1,
                                static_cast<size_t>(q * static_cast<double>(latenciesUs.size())))];
  };
  state.counters["exchanges"] = static_cast<double>(latenciesUs.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = latenciesUs.back();
}
BENCHMARK(BM_UecpLoopbackAck)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
