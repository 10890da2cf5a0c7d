// The heap of a client that lives for days: the updater keeps one client for
// its whole life and connects again after every drop of the instrument. This
// connects the application's client to the simulated instrument program (a
// process of its own, so that only the client's heap is counted) and closes
// it again, over and over, and prints the heap it keeps per reconnect,
// beside the heap the connected client holds, measured in the same run.
// Run by hand:
//   reconnect_memory_bench [--reconnects=N (default 1000)] [--program=PATH]
// PATH is another build of simulated-instrument.
//
// Heap in use is glibc's own count over all arenas (mallinfo2: allocated
// chunks and mapped blocks). The first 200 reconnects are left out: caches
// and pools of ZeroMQ, protobuf and the allocator fill during them.
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Products/Common/MainLib/CommonProductClient.h"
#include "bench_report.h"
#include "instrument_program.h"
#include "support/temporary_folder.h"

namespace {

constexpr int kWarmUp = 200;
constexpr int kConnectedSamples = 25;

double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// The same once ZeroMQ's own threads have freed the sockets closed last,
// which they do shortly after the close.
double SettledHeapInUse() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return HeapInUse();
}

int g_reconnects = 1000;
std::string g_program = SIMULATED_INSTRUMENT_PROGRAM;

void BM_ReconnectHeap(benchmark::State& state) {
  Orrery::Test::TemporaryFolder storage;
  Orrery::Bench::InstrumentProgram program(g_program, (storage.path() / "instrument").string());
  if (program.port == 0) {
    state.SkipWithError("the simulated instrument did not start");
    return;
  }
  const double unmade = HeapInUse();
  Orrery::CommonProduct::CommonProductClient client;
  int failed = 0;
  const auto reconnect = [&] {
    if (client.Connect("reconnect bench", "127.0.0.1", program.port, "") != 0) ++failed;
    client.Close();
  };
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp; ++i) reconnect();
    const double before = SettledHeapInUse();
    // The reference: what the connected client holds, counted from before
    // it was made, sampled through the same run.
    std::vector<double> connected;
    const int every = std::max(1, g_reconnects / kConnectedSamples);
    double middle = before;
    for (int i = 0; i < g_reconnects; ++i) {
      if (i == g_reconnects / 2) middle = SettledHeapInUse();
      if (i % every != 0) {
        reconnect();
        continue;
      }
      if (client.Connect("reconnect bench", "127.0.0.1", program.port, "") != 0) ++failed;
      connected.push_back(HeapInUse() - unmade);
      client.Close();
    }
    const double after = SettledHeapInUse();
    const int half = g_reconnects / 2;
    state.counters["bytes_per_reconnect"] = (after - before) / g_reconnects;
    // A one-off fill shows in the first half only; what every reconnect
    // keeps shows in both alike.
    state.counters["first_half"] = half > 0 ? (middle - before) / half : 0;
    state.counters["second_half"] = (after - middle) / (g_reconnects - half);
    state.counters["connected_client_bytes"] = Orrery::Bench::Median(connected);
    state.counters["reconnects"] = g_reconnects;
    state.counters["failed_connects"] = failed;
  }
}

BENCHMARK(BM_ReconnectHeap)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void Summary(const Orrery::Bench::Figures& figures) {
  const double perReconnect = figures.Counter("BM_ReconnectHeap", "bytes_per_reconnect");
  const double connected = figures.Counter("BM_ReconnectHeap", "connected_client_bytes");
  std::printf("\nHeap kept by the client, %d reconnects after %d to warm up (load average %s)\n",
              g_reconnects, kWarmUp, Orrery::Bench::LoadAverage().c_str());
  std::printf("  %-44s %12.1f bytes\n", "kept per reconnect", perReconnect);
  std::printf("  %-44s %12.1f bytes\n", "  in the first half",
              figures.Counter("BM_ReconnectHeap", "first_half"));
  std::printf("  %-44s %12.1f bytes\n", "  in the second half",
              figures.Counter("BM_ReconnectHeap", "second_half"));
  std::printf("  %-44s %12.1f bytes (reference)\n", "held by the connected client (median)", connected);
  std::printf("  %-44s %12.5f\n", "ratio (0: nothing kept of closed connections)",
              Orrery::Bench::Ratio(perReconnect, connected));
  if (figures.Counter("BM_ReconnectHeap", "failed_connects") > 0)
    std::printf("  %.0f connects failed\n", figures.Counter("BM_ReconnectHeap", "failed_connects"));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Our own options first; the rest go to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reconnects=", 13) == 0)
      g_reconnects = std::max(1, std::atoi(argv[i] + 13));
    else if (std::strncmp(argv[i], "--program=", 10) == 0)
      g_program = argv[i] + 10;
    else
      rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  return Orrery::Bench::RunBenchmarks(count, rest.data(), Summary);
}
