// What the window-stall benchmarks share: the message thread's stalls as the
// window's user meets them (how late a 50 ms timer fires beyond its
// interval), the summary that sets them beside their reference, and a main()
// that runs the real application window on a virtual display, inside a
// private network of its own.
#pragma once

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "app/support/gui_test.h"
#include "bench_report.h"
#include "support/dnssd_network.h"
#include "support/temporary_folder.h"

namespace Orrery::Bench {

// The longest delay of a 50 ms timer's callbacks beyond their interval, over
// every measurement made with this probe.
class LatenessProbe : private juce::Timer {
public:
  static constexpr int kTickMs = 50;

  // Runs the message loop for `time`, or until `done` holds (at most `time`).
  void Measure(std::chrono::milliseconds time, const std::function<bool()>& done = {}) {
    last = Clock::now();
    startTimer(kTickMs);
    if (done)
      Orrery::Test::RunMessageLoopUntil(done, time);
    else
      Orrery::Test::RunMessageLoopFor(time);
    stopTimer();
  }
  double worstMs = 0;

private:
  using Clock = std::chrono::steady_clock;

  void timerCallback() override {
    const Clock::time_point now = Clock::now();
    const double gap = std::chrono::duration<double, std::milli>(now - last).count();
    worstMs = std::max(worstMs, gap - kTickMs);
    last = now;
  }
  Clock::time_point last;
};

// The two sides of a stall benchmark, the measured one and its reference,
// with a settings folder of their own for the application.
struct StallSides {
  StallSides() {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  }
  // The figures, as the counters `measuredCounter` and "floor_worst_ms".
  void Report(benchmark::State& state, const std::string& measuredCounter) const {
    state.counters[measuredCounter] = measured.worstMs;
    state.counters["floor_worst_ms"] = floor.worstMs;
  }

  Orrery::Test::TemporaryFolder home;
  LatenessProbe measured;
  LatenessProbe floor;
};

// Prints the worst lateness of the measured side (counter `measured`) beside
// that of the reference (counter "floor_worst_ms") of one benchmark.
inline void PrintStallSummary(const Figures& figures, const std::string& benchmark,
                              const std::string& measured, const std::string& heading,
                              const std::string& reference) {
  const double ours = figures.Counter(benchmark, measured);
  const double floor = figures.Counter(benchmark, "floor_worst_ms");
  std::printf(
      "\n%s:\n"
      "  longest lateness of a 50 ms timer: %.1f ms\n"
      "  reference, %s: %.1f ms\n"
      "  ratio: %.1f\n"
      "  load average: %s\n",
      heading.c_str(), ours, reference.c_str(), floor, Ratio(ours, floor), LoadAverage().c_str());
}

// main(): runs the benchmarks on the desktop host of a private network made
// with `options`, with JUCE's GUI on a virtual display; needs root and prints
// why otherwise.
inline int RunWindowBenchmarks(int argc, char** argv, const Orrery::Test::DnsSdNetworkOptions& options,
                               std::function<void(const Figures&)> summary) {
  return Orrery::Test::RunOnDesktopSide(argc, argv, options, [&] {
    Orrery::Test::VirtualDisplay display;
    // A benchmark has no JUCE application object of its own.
    juce::JUCEApplicationBase::createInstance = [] {
      return static_cast<juce::JUCEApplicationBase*>(nullptr);
    };
    juce::ScopedJuceInitialiser_GUI gui;
    return RunBenchmarks(argc, argv, summary);
  });
}

}  // namespace Orrery::Bench
