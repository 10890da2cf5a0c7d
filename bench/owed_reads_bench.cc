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
// Then three figures of notices that need a read (a child changed inside,
// whose proxy is held and read again):
// - a stream of them, 10 a second for 3 s, each followed by a marker
//   notice, while the instrument does not answer object digests: each
//   marker's wait, averaged; reference, interleaved: the same stream while
//   the instrument answers at once. At deadlines of 200 ms and 1,000 ms.
// - the same stream of child-changed notices to the held root, none of whose
//   children is held (a leaf replaced, then a leaf changed inside, in turn),
//   silent against answering, with a fresh client for each side.
// - a round of 100 owed reads, each answered 100 ms late, while a marker
//   comes every 50 ms: the longest marker wait until every read is made;
//   reference, interleaved: the same markers with nothing owed.
// - 1,000 owed reads made once the instrument answers again at once: the
//   time until all are made; reference, interleaved: the same 1,000 digests
//   read one after another by look-ups of another client.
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
#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/ServerMessageListener.h"
#include "Object/Object.h"
#include "Object/RemoteObject.h"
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
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(heard_.size());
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

//==============================================================================
// A client holding a proxy of each of the root's `children` children.
struct Held {
  explicit Held(int children) : server({children, 1, 2}) {
    client.SetSoundLibraryFactory(nullptr);
    if (client.Connect("owed reads bench", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0 ||
        !server.WaitForSubscribers(1, 10s))
      return;
    client.AddServerMessageListener(kMarkerId, &marker);
    marker_notice.set_object_id(kMarkerId);
    marker_notice.mutable_object_info_changed();
    PublishMarker();
    if (!marker.WaitHeard(published, kBound)) return;
    // The leaves come first among the root's children.
    for (int i = 0; i < children; ++i) {
      proxies.push_back(client.GetObjectInternal(static_cast<uint64_t>(server.LeafId(i))));
      if (!proxies.back()) return;
    }
    ready = static_cast<int>(proxies.size()) >= children;
  }
  ~Held() { client.RemoveServerMessageListener(kMarkerId, &marker); }
  Clock::time_point PublishMarker() {
    const Clock::time_point sent = Clock::now();
    published += server.Publish(marker_notice) ? 1 : 0;
    return sent;
  }
  bool ChangeInside(int child) {
    return server.PublishChildRefreshed(ObjectTreeServer::kRootId, child % static_cast<int>(proxies.size()));
  }
  bool HeardAll() { return marker.WaitHeard(published, kBound); }
  // Owes a read of every child's proxy, the instrument silent.
  bool OweEveryChild() {
    server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
    client.SetDefaultDeadline(20);
    for (std::size_t i = 0; i < proxies.size(); ++i)
      if (!ChangeInside(static_cast<int>(i))) return false;
    PublishMarker();
    return HeardAll();
  }
  // Waits until `count` digests have been read since `since`.
  bool WaitDigests(std::uint64_t since, std::size_t count) {
    const Clock::time_point until = Clock::now() + kBound;
    while (server.DigestCalls() < since + count && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return server.DigestCalls() >= since + count;
  }

  ObjectTreeServer server;
  Orrery::Client client;
  Marker marker;
  VPM::ServerPublishMessage marker_notice;
  int published = 0;
  std::vector<boost::intrusive_ptr<Orrery::Object>> proxies;
  bool ready = false;
};

struct StreamLine {
  double silentMs = 0, answeringMs = 0;
  int rounds = 0;
};
std::map<int, StreamLine>& StreamLines() {
  static std::map<int, StreamLine> lines;
  return lines;
}
// Keeps a stream's medians, or says why it has none.
void KeepStreamLine(benchmark::State& state, const char* error, StreamLine& line,
                    const std::vector<double>& silentMs, const std::vector<double>& answeringMs) {
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  line.silentMs = Orrery::Bench::Median(silentMs);
  line.answeringMs = Orrery::Bench::Median(answeringMs);
  line.rounds = static_cast<int>(silentMs.size());
}
void PrintStreamLines(const std::map<int, StreamLine>& lines) {
  for (const auto& [deadlineMs, line] : lines) {
    std::printf(
        "  deadline %5d ms, %d rounds: instrument answers (reference) %9.2f   silent %9.2f  (ratio %.1f)\n",
        deadlineMs, line.rounds, line.answeringMs, line.silentMs,
        Orrery::Bench::Ratio(line.silentMs, line.answeringMs));
  }
}
constexpr int kStreamNotices = 30;
constexpr auto kStreamSpacing = 100ms;

void BM_StreamOfNoticesThatNeedARead(benchmark::State& state) {
  const int deadlineMs = static_cast<int>(state.range(0));
  Held held(16);
  if (!held.ready) {
    state.SkipWithError("cannot hold the tree server's children");
    return;
  }
  std::vector<double> silentMs, answeringMs;
  const char* error = nullptr;
  for (auto _ : state) {
    Orrery::Bench::InterleaveRounds(2, Rounds(), [&](int side, bool timed) {
      if (error != nullptr) return;
      const bool silent = side == 0;
      held.client.SetDefaultDeadline(deadlineMs);
      held.server.DelayReplies("ObjectService", "GetDigest", silent ? kNoAnswer : 0ms);
      const int first = held.published;
      std::vector<Clock::time_point> sent;
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kStreamNotices; ++i) {
        std::this_thread::sleep_until(start + i * kStreamSpacing);
        if (!held.ChangeInside(i)) error = "cannot publish";
        sent.push_back(held.PublishMarker());
      }
      if (!held.HeardAll()) {
        error = "the stream was not heard";
        return;
      }
      double waited = 0;
      for (int i = 0; i < kStreamNotices; ++i)
        waited += std::chrono::duration<double, std::milli>(held.marker.HeardAt(first + i) - sent[i]).count();
      if (timed) (silent ? silentMs : answeringMs).push_back(waited / kStreamNotices);
      // Whatever is owed is made before the next side.
      held.client.SetDefaultDeadline(5000);
      held.server.DelayReplies("ObjectService", "GetDigest", 0ms);
      const std::uint64_t since = held.server.DigestCalls();
      if (silent && !held.WaitDigests(since, held.proxies.size() / 2))
        error = "the owed reads were not made once the instrument answered";
    });
  }
  KeepStreamLine(state, error, StreamLines()[deadlineMs], silentMs, answeringMs);
}
BENCHMARK(BM_StreamOfNoticesThatNeedARead)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same stream of child-changed notices to the held root, none of whose
// children is held: a new id for a leaf (its replacement), then the same id
// for a leaf changed inside, in turn. A fresh client for each side, so that
// what one side left the client knowing of the instrument does not reach
// the other.
std::map<int, StreamLine>& ChildStreamLines() {
  static std::map<int, StreamLine> lines;
  return lines;
}
constexpr int kChildStreamLeaves = 8;

void BM_StreamOfChildChangedNotices(benchmark::State& state) {
  const int deadlineMs = static_cast<int>(state.range(0));
  ObjectTreeServer server({kChildStreamLeaves, 1, 2});
  std::vector<double> silentMs, answeringMs;
  const char* error = nullptr;
  for (auto _ : state) {
    Orrery::Bench::InterleaveRounds(2, Rounds(), [&](int side, bool timed) {
      if (error != nullptr) return;
      const bool silent = side == 0;
      server.DelayReplies("ObjectService", "GetDigest", 0ms);
      Orrery::Client client;
      client.SetSoundLibraryFactory(nullptr);
      Marker marker;
      VPM::ServerPublishMessage notice;
      notice.set_object_id(kMarkerId);
      notice.mutable_object_info_changed();
      int published = 0;
      const auto publishMarker = [&] {
        const Clock::time_point sent = Clock::now();
        published += server.Publish(notice) ? 1 : 0;
        return sent;
      };
      if (client.Connect("owed reads bench", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0) {
        error = "cannot connect to the tree server";
        return;
      }
      client.AddServerMessageListener(kMarkerId, &marker);
      const boost::intrusive_ptr<Orrery::Object> root = client.GetObjectInternal(std::string("|"));
      // Published until heard: the subscription may not have reached the
      // publisher yet.
      bool heard = false;
      for (int i = 0; i < 100 && !heard && root; ++i) {
        publishMarker();
        heard = marker.WaitHeard(1, 100ms);
      }
      if (!heard) {
        client.RemoveServerMessageListener(kMarkerId, &marker);
        error = "the client does not hear the tree server";
        return;
      }
      // Those published before the subscription are lost: counted from the
      // ones heard, once any late one is in.
      std::this_thread::sleep_for(200ms);
      published = marker.Count();
      client.SetDefaultDeadline(deadlineMs);
      server.DelayReplies("ObjectService", "GetDigest", silent ? kNoAnswer : 0ms);
      const int first = published;
      std::vector<Clock::time_point> sent;
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kStreamNotices && error == nullptr; ++i) {
        std::this_thread::sleep_until(start + i * kStreamSpacing);
        const int leaf = (i / 2) % kChildStreamLeaves;
        const bool changed = i % 2 == 0 ? server.PublishChildReplaced(ObjectTreeServer::kRootId, leaf) != 0
                                        : server.PublishChildRefreshed(ObjectTreeServer::kRootId, leaf);
        if (!changed) error = "cannot publish";
        sent.push_back(publishMarker());
      }
      if (error == nullptr && !marker.WaitHeard(published, kBound)) error = "the stream was not heard";
      client.RemoveServerMessageListener(kMarkerId, &marker);
      server.DelayReplies("ObjectService", "GetDigest", 0ms);
      if (error != nullptr) return;
      double waited = 0;
      for (int i = 0; i < kStreamNotices; ++i)
        waited += std::chrono::duration<double, std::milli>(marker.HeardAt(first + i) - sent[i]).count();
      if (timed) (silent ? silentMs : answeringMs).push_back(waited / kStreamNotices);
    });
  }
  KeepStreamLine(state, error, ChildStreamLines()[deadlineMs], silentMs, answeringMs);
}
BENCHMARK(BM_StreamOfChildChangedNotices)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

struct PairLine {
  double oursMs = 0, referenceMs = 0;
  int rounds = 0;
};
PairLine& SlowRoundLine() {
  static PairLine line;
  return line;
}
constexpr int kSlowReads = 100;
constexpr auto kSlowAnswer = 100ms;

void BM_SlowRoundLongestNoticeWait(benchmark::State& state) {
  Held held(kSlowReads);
  if (!held.ready) {
    state.SkipWithError("cannot hold the tree server's children");
    return;
  }
  std::vector<double> oursMs, referenceMs;
  const char* error = nullptr;
  for (auto _ : state) {
    Orrery::Bench::InterleaveRounds(2, Rounds(), [&](int side, bool timed) {
      if (error != nullptr) return;
      const bool owed = side == 0;
      if (owed && !held.OweEveryChild()) {
        error = "cannot owe the reads";
        return;
      }
      held.client.SetDefaultDeadline(5000);
      const std::uint64_t since = held.server.DigestCalls();
      held.server.DelayReplies("ObjectService", "GetDigest", owed ? kSlowAnswer : 0ms);
      // The round runs after its pause; markers from then until it is done
      // (for the reference, as long as the round took last).
      const Clock::time_point start = Clock::now();
      const auto lasts = [&] {
        return owed ? held.server.DigestCalls() < since + kSlowReads
                    : Clock::now() < start + kSlowReads * kSlowAnswer + 2s;
      };
      const int first = held.published;
      std::vector<Clock::time_point> sent;
      while (lasts() && Clock::now() < start + kBound) {
        sent.push_back(held.PublishMarker());
        std::this_thread::sleep_for(50ms);
      }
      if (!held.HeardAll() || (owed && !held.WaitDigests(since, kSlowReads))) {
        error = "the markers or the reads were not made";
        return;
      }
      double longest = 0;
      for (std::size_t i = 0; i < sent.size(); ++i)
        longest = std::max(longest, std::chrono::duration<double, std::milli>(
                                        held.marker.HeardAt(first + static_cast<int>(i)) - sent[i])
                                        .count());
      held.server.DelayReplies("ObjectService", "GetDigest", 0ms);
      if (timed) (owed ? oursMs : referenceMs).push_back(longest);
    });
  }
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  PairLine& line = SlowRoundLine();
  line.oursMs = Orrery::Bench::Median(oursMs);
  line.referenceMs = Orrery::Bench::Median(referenceMs);
  line.rounds = static_cast<int>(oursMs.size());
}
BENCHMARK(BM_SlowRoundLongestNoticeWait)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

PairLine& CatchUpLine() {
  static PairLine line;
  return line;
}
constexpr int kManyReads = 1000;

void BM_ManyOwedReadsMadeOnceAnswered(benchmark::State& state) {
  Held held(kManyReads);
  if (!held.ready) {
    state.SkipWithError("cannot hold the tree server's children");
    return;
  }
  std::vector<double> oursMs, referenceMs;
  const char* error = nullptr;
  for (auto _ : state) {
    Orrery::Bench::InterleaveRounds(2, Rounds(), [&](int side, bool timed) {
      if (error != nullptr) return;
      if (side == 0) {
        if (!held.OweEveryChild()) {
          error = "cannot owe the reads";
          return;
        }
        held.client.SetDefaultDeadline(5000);
        const std::uint64_t since = held.server.DigestCalls();
        const Clock::time_point start = Clock::now();
        held.server.DelayReplies("ObjectService", "GetDigest", 0ms);
        // From the first read: the round's pause is not what is measured.
        while (held.server.DigestCalls() == since && Clock::now() < start + kBound)
          std::this_thread::sleep_for(100us);
        const Clock::time_point began = Clock::now();
        if (!held.WaitDigests(since, kManyReads)) {
          error = "the owed reads were not made";
          return;
        }
        if (timed) oursMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      } else {
        // The same digests, read by look-ups one after another.
        Orrery::Client other;
        other.SetSoundLibraryFactory(nullptr);
        if (other.Connect("owed reads reference", held.server.RpcEndpoint(), held.server.PublishEndpoint(),
                          "") != 0) {
          error = "cannot connect the reference client";
          return;
        }
        const Clock::time_point began = Clock::now();
        for (const boost::intrusive_ptr<Orrery::Object>& proxy : held.proxies) {
          if (!other.GetObjectInternal(proxy->GetObjectID())) error = "a reference look-up failed";
        }
        if (timed)
          referenceMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      }
    });
  }
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  PairLine& line = CatchUpLine();
  line.oursMs = Orrery::Bench::Median(oursMs);
  line.referenceMs = Orrery::Bench::Median(referenceMs);
  line.rounds = static_cast<int>(oursMs.size());
}
BENCHMARK(BM_ManyOwedReadsMadeOnceAnswered)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

//==============================================================================
// A fresh client of a fresh tree with values, hearing a marker.
struct Fresh {
  explicit Fresh(ObjectTreeServer::Shape shape) : server(shape) {
    client.SetSoundLibraryFactory(nullptr);
    if (client.Connect("owed reads bench", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0) return;
    client.AddServerMessageListener(kMarkerId, &marker);
    notice.set_object_id(kMarkerId);
    notice.mutable_object_info_changed();
    // Published until heard: the subscription may not have reached the
    // publisher yet; those lost before it are not counted.
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
      server.Publish(notice);
      heard = marker.WaitHeard(1, 100ms);
    }
    if (!heard) return;
    std::this_thread::sleep_for(200ms);
    published = marker.Count();
    ready = true;
  }
  ~Fresh() { client.RemoveServerMessageListener(kMarkerId, &marker); }
  Clock::time_point PublishMarker() {
    const Clock::time_point sent = Clock::now();
    published += server.Publish(notice) ? 1 : 0;
    return sent;
  }
  bool HeardAll() { return marker.WaitHeard(published, kBound); }
  // The last marker published, heard: how long after `sent`, in ms.
  double WaitOfLast(Clock::time_point sent) {
    return std::chrono::duration<double, std::milli>(marker.HeardAt(published - 1) - sent).count();
  }

  ObjectTreeServer server;
  Orrery::Client client;
  Marker marker;
  VPM::ServerPublishMessage notice;
  int published = 0;
  bool ready = false;
};

// A held leaf moved below a chain's last level while the instrument answers,
// the chain's head then replaced at the root: the directory forgets the
// leaf, which is still held and still hears its notices. Then object and
// descriptor digests go unanswered (one read unanswered first, so the client
// knows), and 10 reassignments of the leaf's value come, then a marker: the
// marker's wait. Reference, interleaved: the same steps without the
// replacement, the leaf still filed.
constexpr int kForgottenNotices = 10;
std::map<int, PairLine>& ForgottenLines() {
  static std::map<int, PairLine> lines;
  return lines;
}

void BM_NoticesToAForgottenProxyWhileSilent(benchmark::State& state) {
  const int deadlineMs = static_cast<int>(state.range(0));
  std::vector<double> forgottenMs, filedMs;
  const char* error = nullptr;
  const auto silence = [](ObjectTreeServer& server, std::chrono::milliseconds delay) {
    server.DelayReplies("ObjectService", "GetDigest", delay);
    server.DelayReplies("ParameterDescriptorService", "GetDigest", delay);
    server.DelayReplies("ParameterDescriptorService", "GetMultipleDigests", delay);
  };
  for (auto _ : state) {
    Orrery::Bench::InterleaveRounds(2, Rounds(), [&](int side, bool timed) {
      if (error != nullptr) return;
      const bool forgotten = side == 0;
      Fresh fresh({4, 2, 3, true});
      ObjectTreeServer& server = fresh.server;
      if (!fresh.ready) {
        error = "cannot connect to the tree server";
        return;
      }
      const std::int64_t leafId = server.LeafId(2);
      const boost::intrusive_ptr<Orrery::Object> leaf =
          fresh.client.GetObjectInternal(static_cast<uint64_t>(leafId));
      const boost::intrusive_ptr<Orrery::Object> other =
          fresh.client.GetObjectInternal(static_cast<uint64_t>(server.LeafId(3)));
      if (!leaf || !other || !server.PublishMoved(leafId, server.ChainId(0, 2), 0)) {
        error = "cannot hold and move the leaf";
        return;
      }
      fresh.PublishMarker();
      if (!fresh.HeardAll()) {
        error = "the move was not heard";
        return;
      }
      // Its refresh on the move is made by the client thread before the marker.
      if (forgotten) {
        VPM::GetDigestResponse root;
        int head = -1;
        if (server.DigestOf(ObjectTreeServer::kRootId, &root)) {
          for (int i = 0; i < root.child_id_size(); ++i)
            if (root.child_id(i) == server.ChainId(0, 0)) head = i;
        }
        if (head < 0 || server.PublishChildReplaced(ObjectTreeServer::kRootId, head) == 0) {
          error = "cannot replace the chain's head";
          return;
        }
        fresh.PublishMarker();
        if (!fresh.HeardAll() || static_cast<Orrery::Object*>(fresh.client.GetObjectWithoutCreating(
                                     static_cast<uint64_t>(leafId))) == leaf.get()) {
          error = "the leaf was not forgotten";
          return;
        }
      }
      silence(server, kNoAnswer);
      fresh.client.SetDefaultDeadline(deadlineMs);
      if (!server.PublishMoved(server.LeafId(3), server.ChainId(1, 1), 0))
        error = "cannot move the other leaf";
      fresh.PublishMarker();
      if (error != nullptr || !fresh.HeardAll()) {
        error = "the silence was not heard";
        return;
      }
      for (int i = 0; i < kForgottenNotices; ++i)
        server.PublishDescriptorReassigned(leafId, i % 2 == 0 ? ObjectTreeServer::kOtherLeafDescriptorId
                                                              : ObjectTreeServer::kSpareDescriptorId);
      const Clock::time_point sent = fresh.PublishMarker();
      if (!fresh.HeardAll()) {
        error = "the marker was not heard";
        return;
      }
      if (timed) (forgotten ? forgottenMs : filedMs).push_back(fresh.WaitOfLast(sent));
      silence(server, 0ms);
    });
  }
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  PairLine& line = ForgottenLines()[deadlineMs];
  line.oursMs = Orrery::Bench::Median(forgottenMs);
  line.referenceMs = Orrery::Bench::Median(filedMs);
  line.rounds = static_cast<int>(forgottenMs.size());
}
BENCHMARK(BM_NoticesToAForgottenProxyWhileSilent)
    ->Arg(200)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// 60 (and 180) child-changed notices to the root, 10 a second, each naming a
// new undo manager for one held leaf, a marker after each, at a deadline of a
// second; only the undo status goes unanswered. The share of the stream (from
// the first notice until the last marker is heard) taken by the status reads
// that got no answer (counted at the server, a deadline each; the first is
// the first notice's own, made before the client knows), and the markers'
// mean wait. Reference, interleaved: the same stream with the status
// answered.
constexpr int kUndoStreamDeadlineMs = 1000;
struct UndoStreamLine {
  double silentMs = 0, answeringMs = 0, share = 0, reads = 0;
  int rounds = 0;
};
std::map<int, UndoStreamLine>& UndoStreamLines() {
  static std::map<int, UndoStreamLine> lines;
  return lines;
}

void BM_StreamNamingNewUndoManagersStatusUnanswered(benchmark::State& state) {
  const int kUndoStreamNotices = static_cast<int>(state.range(0));
  std::vector<double> silentMs, answeringMs, shares, reads;
  const char* error = nullptr;
  for (auto _ : state) {
    Orrery::Bench::InterleaveRounds(2, Rounds(), [&](int side, bool timed) {
      if (error != nullptr) return;
      const bool silent = side == 0;
      Fresh fresh({4, 1, 2, true});
      ObjectTreeServer& server = fresh.server;
      const boost::intrusive_ptr<Orrery::Object> leaf =
          fresh.ready ? fresh.client.GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)))
                      : boost::intrusive_ptr<Orrery::Object>();
      if (!leaf) {
        error = "cannot hold a leaf";
        return;
      }
      VPM::GetDigestResponse root;
      int index = -1;
      if (server.DigestOf(ObjectTreeServer::kRootId, &root)) {
        for (int i = 0; i < root.child_id_size(); ++i)
          if (root.child_id(i) == server.LeafId(1)) index = i;
      }
      if (index < 0) {
        error = "the leaf is not below the root";
        return;
      }
      fresh.client.SetDefaultDeadline(kUndoStreamDeadlineMs);
      if (silent) server.DelayReplies("UndoService", "GetStatus", kNoAnswer);
      const std::uint64_t statusBefore = server.StatusCalls();
      const int first = fresh.published;
      std::vector<Clock::time_point> sent;
      const Clock::time_point start = Clock::now();
      std::int64_t manager = ObjectTreeServer::kFirstUndoManagerId + 1000;
      for (int i = 0; i < kUndoStreamNotices; ++i) {
        std::this_thread::sleep_until(start + i * kStreamSpacing);
        if (!server.PublishChildRefreshed(ObjectTreeServer::kRootId, index, ++manager))
          error = "cannot publish";
        sent.push_back(fresh.PublishMarker());
      }
      if (error != nullptr || !fresh.HeardAll()) {
        error = "the stream was not heard";
        return;
      }
      const double lasted =
          std::chrono::duration<double, std::milli>(fresh.marker.HeardAt(fresh.published - 1) - start)
              .count();
      const std::uint64_t statusReads = server.StatusCalls() - statusBefore;
      server.DelayReplies("UndoService", "GetStatus", 0ms);
      double waited = 0;
      for (int i = 0; i < kUndoStreamNotices; ++i)
        waited +=
            std::chrono::duration<double, std::milli>(fresh.marker.HeardAt(first + i) - sent[i]).count();
      if (!timed) return;
      (silent ? silentMs : answeringMs).push_back(waited / kUndoStreamNotices);
      if (silent) {
        shares.push_back(static_cast<double>(statusReads) * kUndoStreamDeadlineMs / lasted);
        reads.push_back(static_cast<double>(statusReads));
      }
    });
  }
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  UndoStreamLine& line = UndoStreamLines()[kUndoStreamNotices];
  line.silentMs = Orrery::Bench::Median(silentMs);
  line.answeringMs = Orrery::Bench::Median(answeringMs);
  line.share = Orrery::Bench::Median(shares);
  line.reads = Orrery::Bench::Median(reads);
  line.rounds = static_cast<int>(silentMs.size());
}
BENCHMARK(BM_StreamNamingNewUndoManagersStatusUnanswered)
    ->Arg(60)
    ->Arg(180)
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
  std::printf(
      "\nA stream of %d notices that each need a read, one each %lld ms, each followed by a marker: the "
      "markers' wait, averaged, median ms\n",
      kStreamNotices, static_cast<long long>(kStreamSpacing.count()));
  PrintStreamLines(StreamLines());
  std::printf(
      "\nA stream of %d child-changed notices to the held root (a new id for a leaf, then the same id "
      "for a leaf none holds, in turn), one each %lld ms, each followed by a marker: the markers' wait, "
      "averaged, median ms\n",
      kStreamNotices, static_cast<long long>(kStreamSpacing.count()));
  PrintStreamLines(ChildStreamLines());
  const PairLine& slow = SlowRoundLine();
  std::printf(
      "\n%d owed reads answered %lld ms late each, a marker every 50 ms: the longest marker wait, median "
      "ms, %d rounds: nothing owed (reference) %9.2f   reads owed %9.2f  (ratio %.1f)\n",
      kSlowReads, static_cast<long long>(kSlowAnswer.count()), slow.rounds, slow.referenceMs, slow.oursMs,
      Orrery::Bench::Ratio(slow.oursMs, slow.referenceMs));
  const PairLine& many = CatchUpLine();
  std::printf(
      "\n%d owed reads made once the instrument answers, median ms, %d rounds: the same digests looked up "
      "one after another (reference) %9.2f   owed reads %9.2f  (ratio %.2f)\n",
      kManyReads, many.rounds, many.referenceMs, many.oursMs,
      Orrery::Bench::Ratio(many.oursMs, many.referenceMs));
  std::printf(
      "\n%d reassignments of a held leaf's value while the instrument does not answer, then a marker: the "
      "marker's wait, median ms\n",
      kForgottenNotices);
  for (const auto& [deadlineMs, line] : ForgottenLines()) {
    std::printf(
        "  deadline %5d ms, %d rounds: the leaf filed (reference) %9.2f   forgotten below a replaced "
        "head %9.2f  (ratio %.1f)\n",
        deadlineMs, line.rounds, line.referenceMs, line.oursMs,
        Orrery::Bench::Ratio(line.oursMs, line.referenceMs));
  }
  std::printf(
      "\nA stream of child-changed notices, one each %lld ms, each naming a new undo manager for a held "
      "leaf and followed by a marker, deadline %d ms: the markers' wait, averaged, median ms; the status "
      "reads unanswered (the first notice's included) and their share of the stream, median (owed reads "
      "are bound to a third)\n",
      static_cast<long long>(kStreamSpacing.count()), kUndoStreamDeadlineMs);
  for (const auto& [notices, line] : UndoStreamLines()) {
    std::printf(
        "  %3d notices, %d rounds: status answered (reference) %9.2f   status unanswered %9.2f  (ratio "
        "%.1f); %.0f status reads unanswered, %.0f%% of the stream\n",
        notices, line.rounds, line.answeringMs, line.silentMs,
        Orrery::Bench::Ratio(line.silentMs, line.answeringMs), line.reads, line.share * 100);
  }
  std::printf("(load average %s)\n", Orrery::Bench::LoadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
