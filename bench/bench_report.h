// What every benchmark program here shares: Google Benchmark's console table,
// the figures of the runs that finished, and a summary printed after the table
// that sets each figure beside the reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Orrery::Bench {

// The figures of the finished runs, by the benchmark's function name and its
// arguments ("BM_OurMd5", "BM_AddRanges/10000"). A figure missing (the run was
// skipped, failed or not selected) reads as 0.
class Figures {
public:
  // A counter: "bytes_per_second" or one the benchmark set itself.
  double Counter(const std::string& benchmark, const std::string& counter) const {
    return Find(benchmark + " " + counter);
  }
  // The real time of one iteration, in nanoseconds.
  double RealTimeNs(const std::string& benchmark) const { return Find(benchmark + " real_time_ns"); }

  void Add(const benchmark::BenchmarkReporter::Run& run) {
    if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration || run.error_occurred ||
        run.iterations == 0)
      return;
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    values_[name + " real_time_ns"] =
        run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    for (const auto& [counter, value] : run.counters) values_[name + " " + counter] = value.value;
  }

private:
  double Find(const std::string& key) const {
    const auto found = values_.find(key);
    return found == values_.end() ? 0.0 : found->second;
  }

  std::map<std::string, double> values_;
};

// The machine's load average over 1, 5 and 15 minutes ("2.31 1.80 1.02"): the
// machine is shared, and a figure is read beside the load it was taken under.
inline std::string LoadAverage() {
  double load[3];
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// Runs `block(side, timed)` for every side, once untimed to warm up and then
// in `rounds` timed rounds, each round starting one side further on, so that a
// change of load on the machine hits all sides alike.
inline void InterleaveRounds(int sides, int rounds, const std::function<void(int side, bool timed)>& block) {
  for (int side = 0; side < sides; ++side) block(side, false);
  for (int round = 0; round < rounds; ++round)
    for (int i = 0; i < sides; ++i) block((round + i) % sides, true);
}

// The middle value (0 for none): a burst of load on the machine moves it least.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ours / reference, or 0 when there is no reference figure.
inline double Ratio(double ours, double reference) { return reference > 0 ? ours / reference : 0.0; }

// The console table as usual, then the summary with the figures.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
  explicit SummaryReporter(std::function<void(const Figures&)> summary)
      : ConsoleReporter(OO_Tabular), summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) figures_.Add(run);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (summary_) summary_(figures_);
  }

private:
  std::function<void(const Figures&)> summary_;
  Figures figures_;
};

// The body of a benchmark program's main: runs the benchmarks the command line
// selects, printing the table and then `summary`. Returns the exit status.
inline int RunBenchmarks(int argc, char** argv, std::function<void(const Figures&)> summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter(std::move(summary));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace Orrery::Bench
