// A child-added notification of 200,000 ids reaching a remote object with no
// children: the object's handling (parse included) beside parsing the same
// bytes alone, interleaved round by round. The former rule, each id checked
// against every slot before it and inserted on its own, is run once on the
// same ids for the figure it used to cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "Object/RemoteObject.h"
#include "bench_report.h"

namespace {

namespace VPM = VeskProtocolMessage;
using Clock = std::chrono::steady_clock;

constexpr int kIds = 200000;

// Fresh ids, every thousandth followed by a repeat of an earlier one.
std::string NotificationBytes() {
  VPM::ServerPublishMessage message;
  message.set_object_id(1);
  auto* added = message.mutable_object_child_added();
  added->set_start_index(0);
  for (std::int64_t i = 0; added->child_object_id_size() < kIds; ++i) {
    added->add_child_object_id(1000000 + i);
    if (i % 1000 == 999) added->add_child_object_id(1000000 + i - 500);
  }
  return message.SerializeAsString();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ChildAdded(benchmark::State& state) {
  const std::string bytes = NotificationBytes();
  Orrery::Client client;
  double parseOnly = 0, handled = 0;
  for (auto _ : state) {
    // Reference: the parse every notification costs anyway.
    auto start = Clock::now();
    {
      VPM::ServerPublishMessage message;
      message.ParseFromString(bytes);
      benchmark::DoNotOptimize(message.object_child_added().child_object_id_size());
    }
    parseOnly += Seconds(Clock::now() - start);

    start = Clock::now();
    {
      VPM::ServerPublishMessage message;
      message.ParseFromString(bytes);
      auto object = std::make_unique<Orrery::RemoteObject>(&client);
      object->ServerMessageReceived(message);
      benchmark::DoNotOptimize(object->GetNumChildObjects());
    }
    handled += Seconds(Clock::now() - start);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["parse_ms"] = parseOnly / rounds * 1e3;
  state.counters["handled_ms"] = handled / rounds * 1e3;
}
BENCHMARK(BM_ChildAdded)->Iterations(20)->Unit(benchmark::kMillisecond);

// The rule the object followed before: a scan of all slots per id, and an
// insertion of its own.
void BM_FormerRule(benchmark::State& state) {
  VPM::ServerPublishMessage message;
  message.ParseFromString(NotificationBytes());
  const auto& ids = message.object_child_added().child_object_id();
  for (auto _ : state) {
    struct Slot {
      void* object;
      std::uint64_t id;
    };
    std::vector<Slot> slots;
    const int start = message.object_child_added().start_index();
    for (int i = 0; i < ids.size(); ++i) {
      const auto id = static_cast<std::uint64_t>(ids.Get(i));
      bool present = false;
      for (const Slot& slot : slots) present = present || slot.id == id;
      if (present) continue;
      const int index = start + i;
      if (index >= 0 && index < static_cast<int>(slots.size()))
        slots.insert(slots.begin() + index, Slot{nullptr, id});
      else
        slots.push_back(Slot{nullptr, id});
    }
    benchmark::DoNotOptimize(slots.data());
  }
}
BENCHMARK(BM_FormerRule)->Iterations(1)->Unit(benchmark::kMillisecond);

void Summary(const Orrery::Bench::Figures& figures) {
  const double parse = figures.Counter("BM_ChildAdded", "parse_ms");
  const double handled = figures.Counter("BM_ChildAdded", "handled_ms");
  const double former = figures.RealTimeNs("BM_FormerRule") / 1e6;
  std::printf("\nchild-added notification of %d ids, ms (load average %s)\n", kIds,
              Orrery::Bench::LoadAverage().c_str());
  std::printf("  parse alone (reference)   %10.2f\n", parse);
  std::printf("  parse and handle          %10.2f  (ratio %.2f)\n", handled,
              Orrery::Bench::Ratio(handled, parse));
  std::printf("  former rule, handling     %10.2f  (ratio %.1f)\n", former,
              Orrery::Bench::Ratio(former, parse));
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
