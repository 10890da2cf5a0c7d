// How long the client takes to hear a burst of 20 notices (info notices of
// an id no object has, which need no read) while a read is owed and the
// instrument does not answer object digests: a held leaf was moved while
// its digest went unanswered, so its refresh is owed. Reference, in the same
// run and interleaved with it round by round: the same burst with nothing
// owed. At deadlines of 200 ms and 1,000 ms; the summary prints the median
// of each side and their ratio. Served on 127.0.0.1 by a generated tree
// (support/object_tree_server.h). ORRERY_BENCH_ROUNDS sets the rounds (3).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/ServerMessageListener.h"
#include "Object/Object.h"
#include "bench_report.h"
#include "support/object_tree_server.h"

namespace {

namespace VPM = VeskProtocolMessage;
using Clock = std::chrono::steady_clock;
using Orrery::Test::ObjectTreeServer;
using namespace std::chrono_literals;

constexpr int kBurst = 20;
constexpr std::int64_t kMarkerId = 424242;  // no object's
// Far past every deadline here: an instrument that does not answer.
constexpr std::chrono::milliseconds kNoAnswer = 10min;
// Bounds of the waits, far past what a burst takes even with a read owed.
constexpr std::chrono::milliseconds kBound = 300s;

int Rounds() {
  if (const char* rounds = std::getenv("ORRERY_BENCH_ROUNDS")) return std::max(1, std::atoi(rounds));
  return 3;
}

// Counts the marker's notices as the client thread hands them over, and
// when the last one came.
class Marker : public Orrery::ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++heard_;
    last_ = Clock::now();
    changed_.notify_all();
  }
  // Waits until `count` have been heard in all; when the last came, or
  // nothing after `bound`.
  bool WaitHeard(int count, std::chrono::milliseconds bound, Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return heard_ >= count; })) return false;
    *at = last_;
    return true;
  }

private:
  std::mutex mutex_;  // guards the two below; a leaf lock
  std::condition_variable changed_;
  int heard_ = 0;
  Clock::time_point last_;
};

struct Line {
  double owedMs = 0, referenceMs = 0;
  int rounds = 0;
};
std::map<int, Line>& Lines() {
  static std::map<int, Line> lines;
  return lines;
}

void BM_BurstWhileAReadIsOwed(benchmark::State& state) {
  const int deadlineMs = static_cast<int>(state.range(0));
  ObjectTreeServer server({4, 1, 2});
  Orrery::Client client;
  client.SetSoundLibraryFactory(nullptr);
  if (client.Connect("owed reads bench", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0 ||
      !server.WaitForSubscribers(1, 10s)) {
    state.SkipWithError("cannot connect to the tree server");
    return;
  }
  Marker marker;
  client.AddServerMessageListener(kMarkerId, &marker);
  VPM::ServerPublishMessage notice;
  notice.set_object_id(kMarkerId);
  notice.mutable_object_info_changed();
  int published = 0;
  const auto publish = [&](int count) {
    for (int i = 0; i < count; ++i) published += server.Publish(notice) ? 1 : 0;
  };
  // Heard by the marker once the client thread has come to it; when the
  // last came.
  Clock::time_point at;
  const auto heardAll = [&] { return marker.WaitHeard(published, kBound, &at); };
  // The publisher has the subscription: what is published now reaches it.
  publish(1);
  const std::int64_t leaf = server.LeafId(2);
  const boost::intrusive_ptr<Orrery::Object> held = client.GetObjectInternal(static_cast<uint64_t>(leaf));
  if (!heardAll() || !held) {
    state.SkipWithError("the client does not hear the tree server");
    client.RemoveServerMessageListener(kMarkerId, &marker);
    return;
  }
  // Where the instrument has the leaf now, and whether the client has it there.
  const auto placed = [&] {
    std::string name, path;
    return server.Describe(leaf, &name, &path) && held->GetFullPath() == path;
  };
  std::vector<double> owedMs, referenceMs;
  bool belowChain = false;
  const char* error = nullptr;
  for (auto _ : state) {
    Orrery::Bench::InterleaveRounds(2, Rounds(), [&](int side, bool timed) {
      if (error != nullptr) return;
      const bool owed = side == 0;
      client.SetDefaultDeadline(deadlineMs);
      if (owed) {
        // The leaf moves while digests go unanswered: its refresh is owed.
        server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
        belowChain = !belowChain;
        if (!server.PublishMoved(leaf, belowChain ? server.ChainId(0, 1) : ObjectTreeServer::kRootId, 0)) {
          error = "cannot move the leaf";
          return;
        }
        publish(1);
        if (!heardAll() || placed()) {
          error = "no read was owed";
          return;
        }
      }
      const Clock::time_point start = Clock::now();
      publish(kBurst);
      if (!heardAll()) {
        error = "the burst was not heard";
        return;
      }
      const double ms = std::chrono::duration<double, std::milli>(at - start).count();
      if (timed) (owed ? owedMs : referenceMs).push_back(ms);
      if (owed) {
        // The instrument answers again, and the owed read is made.
        client.SetDefaultDeadline(5000);
        server.DelayReplies("ObjectService", "GetDigest", 0ms);
        const Clock::time_point until = Clock::now() + kBound;
        while (!placed() && Clock::now() < until) std::this_thread::sleep_for(5ms);
        if (!placed()) error = "the owed read was not made once the instrument answered";
      }
    });
  }
  client.RemoveServerMessageListener(kMarkerId, &marker);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  Line& line = Lines()[deadlineMs];
  line.owedMs = Orrery::Bench::Median(owedMs);
  line.referenceMs = Orrery::Bench::Median(referenceMs);
  line.rounds = static_cast<int>(owedMs.size());
  state.counters["owed_ms"] = line.owedMs;
  state.counters["reference_ms"] = line.referenceMs;
}
BENCHMARK(BM_BurstWhileAReadIsOwed)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void Summary(const Orrery::Bench::Figures&) {
  std::printf(
      "\nA burst of %d notices heard while a read is owed and the instrument does not answer, "
      "median ms (load average %s)\n",
      kBurst, Orrery::Bench::LoadAverage().c_str());
  for (const auto& [deadlineMs, line] : Lines()) {
    std::printf(
        "  deadline %5d ms, %d rounds: nothing owed (reference) %9.1f   a read owed %9.1f  (ratio %.1f)\n",
        deadlineMs, line.rounds, line.referenceMs, line.owedMs,
        Orrery::Bench::Ratio(line.owedMs, line.referenceMs));
  }
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
