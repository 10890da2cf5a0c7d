// Time from the simulated instrument's announcement to the application's
// client connected to it: the instrument program announced on its own host of
// a private network (support/dnssd_network.h), found by the application's
// discovery (DNS-SD browse, resolve, the 100 ms coalescing timer) and
// connected as the application connects (identification, registration,
// notification subscription). Target: under 300 ms. Beside it, in the same
// run, the part up to the discovery's report to the application.
// Each iteration restarts the instrument; the announcement is timed at the
// instrument's confirmation of its registration (its log line).
// Needs root; prints why otherwise.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <juce_events/juce_events.h>

#include "NetworkDiscovery.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "Threading/DeletedAtShutdown.h"
#include "bench_report.h"
#include "support/dnssd_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connects as the application does when one instrument is found.
class Connector : public Orrery::NetworkDiscovery::Delegate {
public:
  void HandleAvailableHostsChanged(const std::vector<Bonjour::Service*>& hosts,
                                   int unresolvedCount) override {
    if (unresolvedCount != 0 || hosts.size() != 1 || !client.IsClosed()) return;
    reportedAt = Clock::now();
    client.SetDefaultDeadline(1000);
    client.SetLongDeadline(4000);
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (client.Connect("corvalent Updater 1.0.6", hosts[0]->GetHost(), 50000, "") == 0) {
        connectedAt = Clock::now();
        return;
      }
    }
  }

  Orrery::CommonProduct::CommonProductClient client;
  Clock::time_point reportedAt;
  Clock::time_point connectedAt;
};

struct Totals {
  double connectedMs = 0;
  double reportedMs = 0;
  int count = 0;
} sTotals;

bool RunLoopUntil(const std::function<bool()>& done, milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done() && Clock::now() < until) juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
  return done();
}

void BM_AnnouncementToConnected(benchmark::State& state) {
  Connector connector;
  auto discovery = std::make_unique<Orrery::NetworkDiscovery>("Vesk corvalent");
  discovery->SetDelegate(&connector);
  std::size_t nextLine = 0;
  Orrery::Test::DesktopSide::WaitForInstrumentLine(Orrery::Test::kAnnouncementConfirmed, 0,
                                                   milliseconds(10000), &nextLine);
  if (!RunLoopUntil([&] { return !connector.client.IsClosed(); }, milliseconds(10000))) {
    state.SkipWithError("the first announcement was not connected");
    return;
  }
  for (auto _ : state) {
    // The instrument goes (the client closes on its quitting notice) and
    // announces itself again.
    if (!Orrery::Test::DesktopSide::RestartInstrument()) {
      state.SkipWithError("cannot restart the instrument");
      break;
    }
    const Clock::time_point before = connector.connectedAt;
    const auto confirmed = Orrery::Test::DesktopSide::WaitForInstrumentLine(
        Orrery::Test::kAnnouncementConfirmed, nextLine, milliseconds(15000), &nextLine);
    if (!confirmed || !RunLoopUntil([&] { return connector.connectedAt != before; }, milliseconds(10000))) {
      state.SkipWithError("the instrument was not found and connected again");
      break;
    }
    const double seconds = std::chrono::duration<double>(connector.connectedAt - *confirmed).count();
    state.SetIterationTime(seconds);
    sTotals.connectedMs += seconds * 1000;
    sTotals.reportedMs +=
        std::chrono::duration<double, std::milli>(connector.reportedAt - *confirmed).count();
    ++sTotals.count;
  }
  discovery.reset();
  connector.client.Close();
}
BENCHMARK(BM_AnnouncementToConnected)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

int RunBenchmarks(int argc, char** argv) {
  juce::MessageManager::getInstance();
  const int status = Orrery::Bench::RunBenchmarks(argc, argv, [](const Orrery::Bench::Figures&) {
    if (sTotals.count == 0) return;
    const double connected = sTotals.connectedMs / sTotals.count;
    const double reported = sTotals.reportedMs / sTotals.count;
    std::printf("\nannouncement to client connected, mean of %d\n", sTotals.count);
    std::printf("  connected %7.1f ms (target under 300 ms: %s)\n", connected,
                connected < 300 ? "met" : "MISSED");
    std::printf(
        "  of which to the discovery's report (browse, resolve, 100 ms timer) %7.1f ms, connecting %7.1f "
        "ms\n",
        reported, connected - reported);
  });
  juce::MessageManager::deleteInstance();
  Orrery::DeletedAtShutdown::DeleteAllInstances();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;
  options.instrument_program = SIMULATED_INSTRUMENT_PROGRAM;
  options.instrument_args = {"--serial", "BENCH-2", "--restart-ms", "300"};
  return Orrery::Test::RunOnDesktopSide(argc, argv, options, [&] { return RunBenchmarks(argc, argv); });
}
