// Row-id sets: building a set from n disjoint ranges added in ascending order,
// and reading the same n ranges out of a sound-added notification, each beside
// a plain copy of the same 2n boundaries into storage made once, for
// n = 10,000, 100,000 and 1,000,000. Both set operations run on a new set, as
// a caller makes them, and on a set cleared with its storage kept, which
// allocates nothing as the copy does: the difference is what the new set's
// memory costs. All sides take turns in interleaved rounds. Both operations
// must grow linearly: the summary prints the time per range at each size,
// which stays flat, and the ratio to the copy.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "API/Message/ServerMessages.pb.h"
#include "Util/ProtobufUtil.h"
#include "Util/SparseSet.h"
#include "bench_report.h"

namespace {

using Set = Orrery::SparseSet<long long>;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 25;
// Each block handles about this many ranges, however large one set is.
constexpr std::int64_t kRangesPerBlock = 1000000;

// Range i is [3i, 3i + 2): disjoint and not touching.
long long Begin(std::int64_t i) { return 3 * i; }

VeskProtocolMessage::ServerPublishMessage Notification(std::int64_t ranges) {
  VeskProtocolMessage::ServerPublishMessage message;
  message.set_object_id(1);
  auto* ids = message.mutable_sound_library_sound_added()->mutable_id_range();
  ids->Reserve(static_cast<int>(2 * ranges));
  for (std::int64_t i = 0; i < ranges; ++i) {
    ids->Add(Begin(i));
    ids->Add(Begin(i) + 2);
  }
  return message;
}

// Minor page faults of this thread so far: a fresh page costs 12-30 us here.
long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

enum SideIndex { kCopy, kAdd, kRead, kAddKept, kReadKept, kSides };

// Nanoseconds per range of each side at one size: medians of the rounds.
struct SizeFigures {
  double ns[kSides] = {};
  double faultsPerSet[kSides] = {};  // minor page faults, the same way
  std::string load;
};
std::map<std::int64_t, SizeFigures>& Figures() {
  static std::map<std::int64_t, SizeFigures> figures;
  return figures;
}

void BM_SparseSets(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::int64_t repeats = std::max<std::int64_t>(1, kRangesPerBlock / n);
  const VeskProtocolMessage::ServerPublishMessage message = Notification(n);
  // The reference writes where nothing has to be allocated, so that it
  // measures the copy and not the page faults of fresh memory.
  std::vector<long long> copy(static_cast<std::size_t>(2 * n));
  Set kept;
  kept.boundaries.reserve(copy.size());
  const auto fill = [&](Set& set, bool add) {
    if (add)
      for (std::int64_t i = 0; i < n; ++i) set.AddRange({Begin(i), Begin(i) + 2});
    else
      Orrery::ProtobufUtil::ReadSparseSet(message.sound_library_sound_added().id_range(), &set);
    benchmark::DoNotOptimize(set.boundaries.data());
  };
  const auto block = [&](int side) {
    for (std::int64_t r = 0; r < repeats; ++r) {
      if (side == kCopy) {
        long long* out = copy.data();
        for (std::int64_t i = 0; i < n; ++i) {
          *out++ = Begin(i);
          *out++ = Begin(i) + 2;
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
      } else if (side == kAdd || side == kRead) {
        Set set;
        fill(set, side == kAdd);
      } else {
        kept.Clear();
        fill(kept, side == kAddKept);
      }
    }
  };
  for (auto _ : state) {
    std::vector<double> ns[kSides], faults[kSides];
    Orrery::Bench::InterleaveRounds(kSides, kRounds, [&](int side, bool timed) {
      const long faultsBefore = MinorFaults();
      const Clock::time_point start = Clock::now();
      block(side);
      const std::chrono::duration<double, std::nano> time = Clock::now() - start;
      if (!timed) return;
      ns[side].push_back(time.count() / static_cast<double>(repeats * n));
      faults[side].push_back(static_cast<double>(MinorFaults() - faultsBefore) /
                             static_cast<double>(repeats));
    });
    SizeFigures& figures = Figures()[n];
    for (int side = 0; side < kSides; ++side) {
      figures.ns[side] = Orrery::Bench::Median(ns[side]);
      figures.faultsPerSet[side] = Orrery::Bench::Median(faults[side]);
    }
    figures.load = Orrery::Bench::LoadAverage();
    state.counters["copy_ns"] = figures.ns[kCopy];
    state.counters["add_ns"] = figures.ns[kAdd];
    state.counters["read_ns"] = figures.ns[kRead];
  }
}

BENCHMARK(BM_SparseSets)->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

//==============================================================================
// After the console table, for each size the time per range of both set
// operations beside the plain copy, and the ratio.
void Summary(const Orrery::Bench::Figures&) {
  using Orrery::Bench::Ratio;
  std::printf("\nrow-id sets against a plain copy of the boundaries into storage made once\n");
  std::printf("(interleaved, %d rounds, medians), ns per range, ratio to the copy in brackets\n", kRounds);
  std::printf("  %8s %7s   %-30s   %-30s   %s\n", "ranges", "copy", "add: new set / storage kept",
              "read: new set / storage kept", "load");
  for (const auto& [n, f] : Figures()) {
    const double copy = f.ns[kCopy];
    std::printf("  %8lld %7.2f   %6.2f (%6.1f) / %6.2f (%5.1f)   %6.2f (%6.1f) / %6.2f (%5.1f)   %s\n",
                static_cast<long long>(n), copy, f.ns[kAdd], Ratio(f.ns[kAdd], copy), f.ns[kAddKept],
                Ratio(f.ns[kAddKept], copy), f.ns[kRead], Ratio(f.ns[kRead], copy), f.ns[kReadKept],
                Ratio(f.ns[kReadKept], copy), f.load.c_str());
  }
  // The new set's extra time spread over its extra faults: near the cost of a
  // fresh page if the faults explain the difference.
  std::printf("minor page faults per set (per copy), and the new set's extra time per extra fault\n");
  std::printf("  %8s %7s   %-26s   %s\n", "ranges", "copy", "add: new / kept, us/fault",
              "read: new / kept, us/fault");
  for (const auto& [n, f] : Figures()) {
    const auto perFault = [&](int fresh, int kept) {
      const double extra = f.faultsPerSet[fresh] - f.faultsPerSet[kept];
      return extra > 0 ? (f.ns[fresh] - f.ns[kept]) * static_cast<double>(n) / 1000.0 / extra : 0.0;
    };
    std::printf("  %8lld %7.0f   %6.0f / %4.0f, %5.1f          %6.0f / %4.0f, %5.1f\n",
                static_cast<long long>(n), f.faultsPerSet[kCopy], f.faultsPerSet[kAdd],
                f.faultsPerSet[kAddKept], perFault(kAdd, kAddKept), f.faultsPerSet[kRead],
                f.faultsPerSet[kReadKept], perFault(kRead, kReadKept));
  }
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
