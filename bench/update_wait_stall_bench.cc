// How long the window stops answering while the update page waits for an
// instrument that stays away after starting its update: the lateness of a
// 50 ms timer on the message thread, the longest one over 30 s of waiting in
// which the page tries the instrument's host again every 5 s (nothing serves
// there). Beside it, in the same run, the same timer while the page waits
// with no host to try (the message thread's own floor). The two sides take
// turns in rounds of 5 s, each round of the measured side holding one try.
// Runs the real application window on a virtual display, inside a private
// network of its own (so that nothing serves the instrument's port on
// 127.0.0.1); needs root and prints why otherwise.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ApplicationContext.h"
#include "SystemUpdateComponent.h"
#include "UpdaterApplication.h"
#include "UpdaterMainComponent.h"
#include "window_stall.h"

namespace {

using std::chrono::milliseconds;

constexpr int kRounds = 6;
constexpr milliseconds kRoundTime{5000};

void BM_WindowStallWhileWaiting(benchmark::State& state) {
  Orrery::Bench::StallSides sides;
  for (auto _ : state) {
    auto app = std::make_unique<Orrery::Corvalent::UpdaterApplication>();
    app->initialise({});
    Orrery::Test::RunMessageLoopFor(milliseconds(300));
    auto* context = app->GetContext();
    auto* main = dynamic_cast<Orrery::Common::UpdaterMainComponent*>(app->GetMainClientWindowComponent());
    Orrery::Common::SystemUpdateComponent& page = *main->GetSystemUpdateComponent();
    // As after the start request, with the instrument gone: the page waits
    // (90 s estimated) and keeps the host it had.
    context->connectedServiceName = "Vesk corvalent T-1";
    page.installTimeEstimate = 90;
    page.SetPendingState(Orrery::Common::Installing);
    Orrery::Test::RunMessageLoopUntil([&] { return page.GetCurrentState() == Orrery::Common::Installing; });
    for (int round = 0; round < kRounds; ++round) {
      context->connectedHostTarget = "127.0.0.1";
      sides.measured.Measure(kRoundTime);
      context->connectedHostTarget = {};
      sides.floor.Measure(kRoundTime);
    }
    app->shutdown();
    app.reset();
  }
  sides.Report(state, "away_worst_ms");
}
BENCHMARK(BM_WindowStallWhileWaiting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Summary(const Orrery::Bench::Figures& figures) {
  Orrery::Bench::PrintStallSummary(figures, "BM_WindowStallWhileWaiting", "away_worst_ms",
                                   "Window stall while the page waits for an instrument that stays away (" +
                                       std::to_string(kRounds * static_cast<int>(kRoundTime.count() / 1000)) +
                                       " s, a try every 5 s)",
                                   "the same wait with no host to try");
}

}  // namespace

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;  // no instrument: nothing serves
  return Orrery::Bench::RunWindowBenchmarks(argc, argv, options, Summary);
}
