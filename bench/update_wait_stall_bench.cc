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
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "ApplicationContext.h"
#include "SystemUpdateComponent.h"
#include "UpdaterApplication.h"
#include "UpdaterMainComponent.h"
#include "app/support/gui_test.h"
#include "bench_report.h"
#include "support/dnssd_network.h"
#include "support/temporary_folder.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRounds = 6;
constexpr milliseconds kRoundTime{5000};
constexpr int kTickMs = 50;

juce::JUCEApplicationBase* NoApplication() { return nullptr; }

// The longest delay of a 50 ms timer's callbacks beyond their interval.
class LatenessProbe : private juce::Timer {
public:
  void Measure(milliseconds time) {
    last = Clock::now();
    startTimer(kTickMs);
    Orrery::Test::RunMessageLoopFor(time);
    stopTimer();
  }
  double worstMs = 0;

private:
  void timerCallback() override {
    const Clock::time_point now = Clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - last).count();
    worstMs = std::max(worstMs, gap - kTickMs);
    last = now;
  }
  Clock::time_point last;
};

void BM_WindowStallWhileWaiting(benchmark::State& state) {
  Orrery::Test::TemporaryFolder home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  LatenessProbe away;
  LatenessProbe floor;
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
      away.Measure(kRoundTime);
      context->connectedHostTarget = {};
      floor.Measure(kRoundTime);
    }
    app->shutdown();
    app.reset();
  }
  state.counters["away_worst_ms"] = away.worstMs;
  state.counters["floor_worst_ms"] = floor.worstMs;
}
BENCHMARK(BM_WindowStallWhileWaiting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void Summary(const Orrery::Bench::Figures& figures) {
  const std::string name = "BM_WindowStallWhileWaiting";
  const double away = figures.Counter(name, "away_worst_ms");
  const double floor = figures.Counter(name, "floor_worst_ms");
  std::printf(
      "\nWindow stall while the page waits for an instrument that stays away (%d s, a try every 5 s):\n"
      "  longest lateness of a 50 ms timer: %.1f ms\n"
      "  reference, the same wait with no host to try: %.1f ms\n"
      "  ratio: %.1f\n"
      "  load average: %s\n",
      kRounds * static_cast<int>(kRoundTime.count() / 1000), away, floor, Orrery::Bench::Ratio(away, floor),
      Orrery::Bench::LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;  // no instrument: nothing serves
  return Orrery::Test::RunOnDesktopSide(argc, argv, options, [&] {
    Orrery::Test::VirtualDisplay display;
    juce::JUCEApplicationBase::createInstance = &NoApplication;
    juce::ScopedJuceInitialiser_GUI gui;
    return Orrery::Bench::RunBenchmarks(argc, argv, Summary);
  });
}
