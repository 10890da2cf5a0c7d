// The client's object directory: visiting N objects (every one a new proxy,
// registered), letting them all go and closing the client, for N = 1,000,
// 10,000 and 100,000 in two shapes served on 127.0.0.1 by a generated tree
// (support/object_tree_server.h):
//   - wide: N leaves under the root;
//   - deep: chains 100 levels deep under the root, N / 100 of them.
// A chain's digests carry every ancestor id and the full path, so the work
// per object grows with its depth on the wire already; the depth is held
// fixed and the number of chains grows with N.
// Reference, interleaved with the visit in rounds (who goes first
// alternates): the same digests asked one by one through the client's own
// object-service stub, the round trips a visit cannot do without. The
// summary prints microseconds per object for both and their ratio, which
// must stay flat as N grows. ORRERY_BENCH_ROUNDS caps the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "API/Client.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/StubCall.h"
#include "Object/Object.h"
#include "bench_report.h"
#include "support/object_tree_server.h"

namespace {

namespace VPM = VeskProtocolMessage;
using Clock = std::chrono::steady_clock;
using Orrery::Test::ObjectTreeServer;

constexpr int kChainDepth = 100;

struct Line {
  double visitUs = 0, releaseUs = 0, referenceUs = 0;
  int rounds = 0;
};
std::map<std::string, Line>& Lines() {
  static std::map<std::string, Line> lines;
  return lines;
}

int Rounds(int objects) {
  // About 20,000 objects a side at every size, and never less than one round.
  int rounds = std::max(1, 20000 / objects);
  if (const char* cap = std::getenv("ORRERY_BENCH_ROUNDS"))
    rounds = std::max(1, std::min(rounds, std::atoi(cap)));
  return rounds;
}

double Micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// Every object below `root`, each made by asking its parent for it.
int VisitAll(Orrery::Object* root) {
  int visited = 0;
  std::vector<Orrery::Object*> pending{root};
  while (!pending.empty()) {
    Orrery::Object* object = pending.back();
    pending.pop_back();
    for (int i = 0, n = object->GetNumChildObjects(); i < n; ++i) {
      if (Orrery::Object* child = object->GetMutableChildObject(i)) {
        pending.push_back(child);
        ++visited;
      }
    }
  }
  return visited;
}

bool Connect(Orrery::Client& client, const ObjectTreeServer& server) {
  return client.Connect("directory bench", server.RpcEndpoint(), server.PublishEndpoint(), "") == 0;
}

void Run(benchmark::State& state, bool deep) {
  const int objects = static_cast<int>(state.range(0));
  ObjectTreeServer::Shape shape;
  if (deep) {
    shape.chains = objects / kChainDepth;
    shape.depth = kChainDepth;
  } else {
    shape.wide = objects;
  }
  ObjectTreeServer server(shape);
  std::vector<std::int64_t> ids{ObjectTreeServer::kRootId};
  for (int i = 0; i < shape.wide; ++i) ids.push_back(server.LeafId(i));
  for (int c = 0; c < shape.chains; ++c) {
    for (int l = 0; l < shape.depth; ++l) ids.push_back(server.ChainId(c, l));
  }

  Orrery::Client client;
  client.SetSoundLibraryFactory(nullptr);
  const int rounds = Rounds(objects);
  Clock::duration visit{}, release{}, reference{};
  for (auto _ : state) {
    // An extra first round warms both sides up where there are several.
    const int first = rounds > 1 ? 0 : 1;
    for (int round = first; round <= rounds; ++round) {
      const bool warm = round > 0;
      if (!Connect(client, server)) {
        state.SkipWithError("cannot connect to the tree server");
        return;
      }
      for (const bool visitFirst : {round % 2 == 0, round % 2 != 0}) {
        if (visitFirst) {
          const Clock::time_point start = Clock::now();
          boost::intrusive_ptr<Orrery::Object> root = client.GetObjectInternal("|");
          const int visited = root ? VisitAll(root.get()) : 0;
          const Clock::time_point visitedAt = Clock::now();
          root.reset();
          client.Close();
          const Clock::time_point closedAt = Clock::now();
          if (visited != objects) {
            state.SkipWithError("the visit did not reach every object");
            return;
          }
          if (warm) {
            visit += visitedAt - start;
            release += closedAt - visitedAt;
          }
        } else {
          const Clock::time_point start = Clock::now();
          for (const std::int64_t id : ids) {
            VPM::GetDigestRequest request;
            request.mutable_object_path()->set_id(id);
            VPM::GetDigestResponse response;
            Orrery::CallStubOk(client.GetObjectService(), &VPM::ObjectService_Stub::GetDigest, request,
                               &response, client.GetDefaultDeadline());
          }
          if (warm) reference += Clock::now() - start;
        }
        // The visit closes; the reference needs the connection.
        if (client.IsClosed() && !Connect(client, server)) {
          state.SkipWithError("cannot connect to the tree server");
          return;
        }
      }
      client.Close();
    }
  }
  const double per = static_cast<double>(objects) * rounds;
  Line& line = Lines()[std::string(deep ? "deep" : "wide") + " " + std::to_string(objects)];
  line = Line{Micros(visit) / per, Micros(release) / per, Micros(reference) / per, rounds};
  state.counters["us_per_object"] = line.visitUs + line.releaseUs;
  state.counters["reference_us"] = line.referenceUs;
}

void BM_Wide(benchmark::State& state) { Run(state, false); }
void BM_Deep(benchmark::State& state) { Run(state, true); }

#define SIZES Arg(1000)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Wide)->SIZES;
BENCHMARK(BM_Deep)->SIZES;
#undef SIZES

void Summary(const Orrery::Bench::Figures&) {
  std::printf("\nobject directory: visit N objects, release them and close, against N digest calls\n");
  std::printf("(same run, rounds interleaved; deep = chains of %d levels; load average %s)\n", kChainDepth,
              Orrery::Bench::LoadAverage().c_str());
  std::printf("  %-12s %6s %12s %14s %12s %12s %8s\n", "", "rounds", "visit us", "release+close", "total us",
              "digest us", "ratio");
  for (const auto& [name, line] : Lines()) {
    const double total = line.visitUs + line.releaseUs;
    std::printf("  %-12s %6d %12.1f %14.1f %12.1f %12.1f %8.2f\n", name.c_str(), line.rounds, line.visitUs,
                line.releaseUs, total, line.referenceUs, Orrery::Bench::Ratio(total, line.referenceUs));
  }
  std::printf("  (microseconds per object; flat from 1,000 to 100,000 means linear)\n");
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
