// How long the window stops answering while the application connects, after
// discovery, to an instrument that is announced but never answers its
// identify request: five tries, each waiting its 1000 ms deadline, then the
// "Connection Error" alert (closed here as soon as it is up). The figure is
// the longest lateness of a 50 ms timer on the message thread, from the
// instrument's new announcement until that alert has been closed. Beside it,
// in the same run, the same timer over as long a wait in which nothing is
// announced (the message thread's own floor), and over as long a wait in
// which only the same alert is shown and closed (what the alert itself
// costs). The sides take turns in rounds. The instrument program runs on its own host of a private network
// and is found by the application's DNS-SD discovery; needs root and prints
// why otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "UpdaterApplication.h"
#include "update/update_fixture.h"
#include "window_stall.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRounds = 4;
// An attempt takes five tries of 1 s and the alert; this is far more.
constexpr milliseconds kAttemptLimit{30000};

void BM_WindowStallWhileConnecting(benchmark::State& state) {
  Orrery::Bench::StallSides sides;
  Orrery::Bench::LatenessProbe alertAlone;
  Orrery::Test::AlertWatcher alerts;  // closes every alert once it is up
  const auto attemptEnded = [&](std::size_t before) {
    return [&alerts, before] { return alerts.alerts.size() > before && !alerts.Open(); };
  };
  for (auto _ : state) {
    auto app = std::make_unique<Orrery::Corvalent::UpdaterApplication>();
    app->initialise({});
    // The instrument was announced before the start: its first attempt is
    // not measured.
    if (!Orrery::Test::RunMessageLoopUntil(attemptEnded(0), kAttemptLimit)) {
      state.SkipWithError("the announced instrument was not tried");
      break;
    }
    for (int round = 0; round < kRounds; ++round) {
      // Withdrawn and announced again: discovery reports it, and the
      // application tries it once more.
      const std::size_t before = alerts.alerts.size();
      if (!Orrery::Test::DesktopSide::RestartInstrument()) {
        state.SkipWithError("cannot restart the instrument");
        break;
      }
      const Clock::time_point start = Clock::now();
      sides.measured.Measure(kAttemptLimit, attemptEnded(before));
      if (alerts.alerts.size() == before) {
        state.SkipWithError("the instrument was not tried again");
        break;
      }
      const auto roundTime = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      sides.floor.Measure(roundTime);
      const std::size_t shown = alerts.alerts.size();
      juce::MessageManager::callAsync([] {
        juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon, "Connection Error",
                                          "Unable to connect to the device", "Ok");
      });
      const Clock::time_point alertStart = Clock::now();
      alertAlone.Measure(roundTime, attemptEnded(shown));
      alertAlone.Measure(std::max(
          milliseconds(0), roundTime - std::chrono::duration_cast<milliseconds>(Clock::now() - alertStart)));
    }
    app->shutdown();
    app.reset();
  }
  sides.Report(state, "connecting_worst_ms");
  state.counters["alert_alone_worst_ms"] = alertAlone.worstMs;
}
BENCHMARK(BM_WindowStallWhileConnecting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Summary(const Orrery::Bench::Figures& figures) {
  const std::string heading =
      "Window stall while connecting after discovery to an instrument that does not answer (" +
      std::to_string(kRounds) + " rounds, five tries of 1 s, then the alert)";
  Orrery::Bench::PrintStallSummary(figures, "BM_WindowStallWhileConnecting", "connecting_worst_ms", heading,
                                   "as long a wait with nothing announced");
  std::printf("  the alert alone, shown and closed in as long a wait: %.1f ms\n",
              figures.Counter("BM_WindowStallWhileConnecting", "alert_alone_worst_ms"));
}

}  // namespace

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;
  options.instrument_program = SIMULATED_INSTRUMENT_PROGRAM;
  options.instrument_args = {"--serial", "STALL-1", "--restart-ms", "300", "--fault", "IdentifyServer=drop"};
  return Orrery::Bench::RunWindowBenchmarks(argc, argv, options, Summary);
}
