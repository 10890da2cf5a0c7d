// How long the client takes to hear a burst of 20 notices (info notices of
// an id no object has, which need no read) while reads are owed and the
// instrument does not answer object digests: four held leaves were moved
// while their digests went unanswered, so their refreshes are owed. The
// notices are published one by one over sixteen deadlines, so that they meet
// the client thread in every phase of its retries of what is owed (a try
// that waits out the deadline, the pause after it); each notice's wait, from
// its publication until the client thread hands it over, is averaged.
// Reference, in the same run and interleaved with it round by round: the
// same burst with nothing owed. At deadlines of 200 ms and 1,000 ms; the
// summary prints the median of each side's averages and their ratio. Served
// on 127.0.0.1 by a generated tree (support/object_tree_server.h).
// ORRERY_BENCH_ROUNDS sets the rounds (3).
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
// The burst is spread over this many deadlines.
constexpr int kBurstDeadlines = 16;
// Leaves whose refreshes are owed.
constexpr int kOwed = 4;
constexpr std::int64_t kMarkerId = 424242;  // no object's
// Far past every deadline here: an instrument that does not answer.
constexpr std::chrono::milliseconds kNoAnswer = 10min;
// Bounds of the waits, far past what a burst takes even with a read owed.
constexpr std::chrono::milliseconds kBound = 300s;

int Rounds() {
  if (const char* rounds = std::getenv("ORRERY_BENCH_ROUNDS")) return std::max(1, std::atoi(rounds));
  return 3;
}

// Notes when the client thread hands each of the marker's notices over.
class Marker : public Orrery::ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(Clock::now());
    changed_.notify_all();
  }
  // Waits until `count` have been heard in all; false after `bound`.
  bool WaitHeard(int count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return static_cast<int>(heard_.size()) >= count; });
  }
  // When notice `index` (counted from 0 over the run) was heard.
  Clock::time_point HeardAt(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_.at(static_cast<std::size_t>(index));
  }

private:
  std::mutex mutex_;  // guards heard_; a leaf lock
  std::condition_variable changed_;
  std::vector<Clock::time_point> heard_;
};

struct Line {
  double owedMs = 0, referenceMs = 0;
  int rounds = 0;
};
std::map<int, Line>& Lines() {
  static std::map<int, Line> lines;
  return lines;
}

void BM_BurstWhileReadsAreOwed(benchmark::State& state) {
  const int deadlineMs = static_cast<int>(state.range(0));
  ObjectTreeServer server({2 + kOwed, 1, 2});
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
  // Heard by the marker once the client thread has come to it.
  const auto heardAll = [&] { return marker.WaitHeard(published, kBound); };
  // The publisher has the subscription: what is published now reaches it.
  publish(1);
  std::vector<boost::intrusive_ptr<Orrery::Object>> held;
  for (int i = 0; i < kOwed; ++i) {
    held.push_back(client.GetObjectInternal(static_cast<uint64_t>(server.LeafId(2 + i))));
    if (!held.back()) held.clear();
  }
  if (!heardAll() || held.empty()) {
    state.SkipWithError("the client does not hear the tree server");
    client.RemoveServerMessageListener(kMarkerId, &marker);
    return;
  }
  // Whether the client has every leaf where the instrument has it now (all),
  // or none of them there.
  const auto placed = [&](bool all) {
    for (const boost::intrusive_ptr<Orrery::Object>& leaf : held) {
      std::string name, path;
      const bool there = server.Describe(static_cast<std::int64_t>(leaf->GetObjectID()), &name, &path) &&
                         leaf->GetFullPath() == path;
      if (there != all) return false;
    }
    return true;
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
        // The leaves move while digests go unanswered: their refreshes are
        // owed.
        server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
        belowChain = !belowChain;
        for (const boost::intrusive_ptr<Orrery::Object>& leaf : held) {
          if (!server.PublishMoved(static_cast<std::int64_t>(leaf->GetObjectID()),
                                   belowChain ? server.ChainId(0, 1) : ObjectTreeServer::kRootId, 0)) {
            error = "cannot move a leaf";
            return;
          }
        }
        publish(1);
        if (!heardAll() || !placed(false)) {
          error = "no read was owed";
          return;
        }
      }
      const int first = published;
      std::vector<Clock::time_point> sent;
      const auto spacing = std::chrono::milliseconds(deadlineMs) * kBurstDeadlines / kBurst;
      for (int i = 0; i < kBurst; ++i) {
        if (i > 0) std::this_thread::sleep_until(sent.front() + i * spacing);
        sent.push_back(Clock::now());
        publish(1);
      }
      if (!heardAll()) {
        error = "the burst was not heard";
        return;
      }
      double waited = 0;
      for (int i = 0; i < kBurst; ++i)
        waited += std::chrono::duration<double, std::milli>(marker.HeardAt(first + i) - sent[i]).count();
      if (timed) (owed ? owedMs : referenceMs).push_back(waited / kBurst);
      if (owed) {
        // The instrument answers again, and the owed reads are made.
        client.SetDefaultDeadline(5000);
        server.DelayReplies("ObjectService", "GetDigest", 0ms);
        const Clock::time_point until = Clock::now() + kBound;
        while (!placed(true) && Clock::now() < until) std::this_thread::sleep_for(5ms);
        if (!placed(true)) error = "the owed reads were not made once the instrument answered";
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
BENCHMARK(BM_BurstWhileReadsAreOwed)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void Summary(const Orrery::Bench::Figures&) {
  std::printf(
      "\nA burst of %d notices over %d deadlines heard while %d reads are owed and the instrument does "
      "not answer: each notice's wait, averaged, median ms (load average %s)\n",
      kBurst, kBurstDeadlines, kOwed, Orrery::Bench::LoadAverage().c_str());
  for (const auto& [deadlineMs, line] : Lines()) {
    std::printf(
        "  deadline %5d ms, %d rounds: nothing owed (reference) %9.2f   reads owed %9.2f  (ratio %.1f)\n",
        deadlineMs, line.rounds, line.referenceMs, line.owedMs,
        Orrery::Bench::Ratio(line.owedMs, line.referenceMs));
  }
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
