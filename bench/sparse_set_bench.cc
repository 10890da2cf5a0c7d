// Row-id sets: building a set from n disjoint ranges added in ascending order,
// and reading the same n ranges out of a sound-added notification, each beside
// a plain copy of the same 2n boundaries into a vector, for n = 10,000,
// 100,000 and 1,000,000. Both must grow linearly: the summary prints the time
// per range at each size, which stays flat, and the ratio to the copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "API/Message/ServerMessages.pb.h"
#include "Util/ProtobufUtil.h"
#include "Util/SparseSet.h"
#include "bench_report.h"

namespace {

using Set = Orrery::SparseSet<long long>;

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

void BM_CopyBoundaries(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    std::vector<long long> copy;
    for (std::int64_t i = 0; i < n; ++i) {
      copy.push_back(Begin(i));
      copy.push_back(Begin(i) + 2);
    }
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetComplexityN(n);
}

void BM_AddRanges(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    Set set;
    for (std::int64_t i = 0; i < n; ++i) set.AddRange({Begin(i), Begin(i) + 2});
    benchmark::DoNotOptimize(set.boundaries.data());
  }
  state.SetComplexityN(n);
}

void BM_ReadNotification(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const VeskProtocolMessage::ServerPublishMessage message = Notification(n);
  for (auto _ : state) {
    Set set;
    Orrery::ProtobufUtil::ReadSparseSet(message.sound_library_sound_added().id_range(), &set);
    benchmark::DoNotOptimize(set.boundaries.data());
  }
  state.SetComplexityN(n);
}

#define SIZES Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
BENCHMARK(BM_CopyBoundaries)->SIZES;
BENCHMARK(BM_AddRanges)->SIZES;
BENCHMARK(BM_ReadNotification)->SIZES;
#undef SIZES

//==============================================================================
// After the console table, for each size the time per range of both set
// operations beside the plain copy, and the ratio.
void Summary(const Orrery::Bench::Figures& figures) {
  std::printf("\nrow-id sets against a plain copy of the boundaries (same run), ns per range\n");
  for (const char* n : {"10000", "100000", "1000000"}) {
    const double ranges = std::stod(n);
    const double copy = figures.RealTimeNs(std::string("BM_CopyBoundaries/") + n) / ranges;
    const double add = figures.RealTimeNs(std::string("BM_AddRanges/") + n) / ranges;
    const double read = figures.RealTimeNs(std::string("BM_ReadNotification/") + n) / ranges;
    std::printf("  %8s ranges  copy %6.2f   add %6.2f (ratio %5.2f)   read %6.2f (ratio %5.2f)\n", n, copy,
                add, add / copy, read, read / copy);
  }
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
