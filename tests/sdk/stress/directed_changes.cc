// Changes directed at a look-up that the instrument's thread has in flight
// through a client of its own (the probe), each compared with what the
// instrument holds as soon as the look-up returns: a state the look-up got
// wrong would be overwritten by the random changes before a quiet check saw
// it, and what a look-up costs shows only while it is under way.
//   changed while looked up     whole-state changes while the look-up's
//                               answer is kept back: the proxy has them all
//   moved under another parent  a leaf whose parent the probe asked (and
//                               which holds it) moves below a head the
//                               root's slot holds: once let go of, nothing
//                               of them is left (LeakSanitizer, after the
//                               probe's end)
//   look-ups under a burst      child-changed notices every 200 us while a
//                               look-up below that child, then one of the
//                               root, is in flight: each returns while they
//                               go on and asks a bounded number of digests
//   past the notices kept       more notices than a look-up keeps, in each
//                               attempt it makes, from an instrument of its
//                               own: it hands the object out (on a thread
//                               of its own, RunFlood)
//   a level moved               a chain's level moves with the one below
//                               it, which the probe holds alone, with the
//                               moved one, or looks up meanwhile: it is
//                               where the instrument has it, still the
//                               proxy of its id, and its old path names
//                               nothing
// The others take turns, one at a time between the random changes; those
// short of their minimum first.

#include <functional>
#include <future>
#include <thread>

#include "API/Message/ObjectMessages.pb.h"
#include "instrument.h"
#include "quiet_check.h"

namespace Orrery::StressTest {

namespace {

// Ids no object has: the probe's look-up of the first tells the server which
// connection its look-ups come through; the flood's notices are about the
// second.
constexpr std::int64_t kProbeTagId = 434343;
constexpr std::int64_t kFloodId = 434344;
static_assert(kProbeTagId != kMarkerId && kFloodId != kMarkerId &&
                  kProbeTagId != ObjectTreeServer::kSequenceId && kFloodId != ObjectTreeServer::kSequenceId,
              "the probe's ids are no notice's of the run");

constexpr auto kDirectedEvery = std::chrono::milliseconds(750);
constexpr auto kCatchUpEvery = std::chrono::milliseconds(100);
// The look-up past the notices kept moves some 70 MiB to its client, which
// takes seconds in a sanitizer build on a busy machine: once in a run of
// the default length, and none that would end past it (nor under
// ThreadSanitizer, ReadSettings).
constexpr auto kFloodEvery = std::chrono::seconds(30);
// A look-up asks for its digest, and the probe hears a marker, within this;
// else the change is left out.
constexpr auto kAnswerBound = std::chrono::seconds(20);
// A burst: a notice this often, from kBurstLead notices before the look-up
// until it returns, for kBurstBound at most, which a look-up that has not
// returned then fails. A look-up reads its object a few times whatever
// comes (asks once more, reads itself again once, is read again once by
// the client thread), far below kBurstDigests.
constexpr auto kBurstGap = std::chrono::microseconds(200);
constexpr std::uint64_t kBurstLead = 50;
constexpr auto kBurstBound = std::chrono::seconds(20);
constexpr std::uint64_t kBurstDigests = 32;
// More than a look-up keeps (32 MiB) in each attempt, however it is
// counted, in notices large enough to be few: each costs every client
// allocations, which AddressSanitizer's unwinding makes slow.
constexpr int kFloodNotices = 576;
constexpr std::size_t kFloodBytes = 64 * 1024;
// The leaves of the flood's own instrument, one of which is looked up.
constexpr int kFloodLeaves = 4;

using Proxy = boost::intrusive_ptr<Object>;

bool On(Instrument& in, std::size_t kind) {
  return in.stress.On(("probe: " + std::string(DirectedName(static_cast<Directed>(kind)))).c_str());
}

// One directed change of `kind`, when its turn has come: the kinds take
// turns (those left out by name, and the flood while it is not due, pass
// theirs on), one every kDirectedEvery, and none while a quiet check
// settles, which soon waits (within a bound) for the instrument to stop.
// Says what it compared or left out, and how long it took.
class Directing {
public:
  Directing(Instrument& in, Directed kind)
      : in(in), kind(kind), due(!in.stress.settling && Due(in, kind)), start(Clock::now()) {}
  ~Directing() {
    if (!due) return;
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    std::atomic<std::uint64_t>& longest = in.stress.directed.longestMs[Index()];
    longest = std::max(longest.load(), ms);
    in.nextDirected = Clock::now() + kDirectedEvery;
    in.directedTurn = (in.directedTurn + 1) % DirectedCounts::kKinds;
  }
  Directing(const Directing&) = delete;
  Directing& operator=(const Directing&) = delete;
  explicit operator bool() const { return due; }
  void Compared() { ++in.stress.directed.compared[Index()]; }
  void LeftOut(const char* why) {
    Log(why, static_cast<long long>(kind));
    ++in.stress.directed.leftOut[Index()];
  }

private:
  static bool Due(Instrument& in, Directed kind) {
    // From the run's start, while any kind is short of its minimum, only
    // those take turns, more often: on a loaded machine what is compared
    // first does not wait for the time the run has left, and past its
    // length nothing else begins. Then each kind in turn. The flood has a
    // thread of its own (RunFlood).
    const bool catchingUp = !in.stress.DirectedTurnsReached();
    const auto now = Clock::now();
    const auto end = gRun.start + std::chrono::seconds(in.stress.settings.seconds);
    if (now < (catchingUp ? in.nextDirected - kDirectedEvery + kCatchUpEvery : in.nextDirected)) return false;
    if ((!catchingUp && now >= end) || OutOfTime()) return false;
    constexpr auto kFlood = static_cast<std::size_t>(Directed::kPastTheNoticesKept);
    for (std::size_t passed = 0; passed < DirectedCounts::kKinds; ++passed) {
      if (in.directedTurn != kFlood &&
          (catchingUp ? in.stress.DirectedShort(in.directedTurn) : On(in, in.directedTurn)))
        return in.directedTurn == static_cast<std::size_t>(kind);
      in.directedTurn = (in.directedTurn + 1) % DirectedCounts::kKinds;
    }
    return false;
  }
  std::size_t Index() const { return static_cast<std::size_t>(kind); }
  Instrument& in;
  const Directed kind;
  const bool due;
  const Clock::time_point start;
};

// Polls until `done` holds, within `bound` and the run's time.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  for (const auto end = Clock::now() + Within(bound); !done();) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The deadline of a client whose look-ups' answers are kept back: as long
// as a change takes, within the run's time.
int LongDeadline() {
  return static_cast<int>(std::max(Within(std::chrono::seconds(120)), std::chrono::milliseconds(1)).count());
}

bool Done(const std::future<Proxy>& lookUp) {
  return lookUp.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::string Kind(Directed kind, const std::string& what) {
  return std::string("the probe (") + DirectedName(kind) + "): " + what;
}

}  // namespace

const char* DirectedName(Directed kind) {
  switch (kind) {
    case Directed::kChangedWhileLookedUp:
      return "changed while looked up";
    case Directed::kMovedUnderAnotherParent:
      return "moved under another parent";
    case Directed::kBurst:
      return "look-ups under a burst";
    case Directed::kPastTheNoticesKept:
      return "past the notices kept";
    case Directed::kLevelMoved:
      return "a level moved";
    case Directed::kCount:
      break;
  }
  return "?";
}

//==============================================================================
Probe::Probe(Stress& stress) : stress(stress), lastLeakCheck(Clock::now()) {}

Probe::~Probe() { End(); }

bool Probe::Ready() {
  if (client && !client->IsClosed() && !identity.empty()) {
    client->SetDefaultDeadline(LongDeadline());
    // Only the directed change's own notices reach what it looks up: one an
    // earlier change published (an object changed inside), heard after a
    // look-up, has the client forget what it files below that object, a
    // proxy made or read again from a newer digest included.
    return Drain();
  }
  End();
  client = std::make_unique<Client>();
  client->SetSoundLibraryFactory(nullptr);
  // A look-up whose answer is kept back waits as long as the change takes,
  // within the run's time.
  client->SetDefaultDeadline(LongDeadline());
  ObjectTreeServer& server = stress.server;
  if (client->Connect("Probe " + std::to_string(++made), server.RpcEndpoint(), server.PublishEndpoint(),
                      "") != 0 ||
      !HearMarker(stress, *client, server, marker, Within(kAnswerBound)))
    return false;
  (void)client->GetObjectInternal(static_cast<std::uint64_t>(kProbeTagId));
  identity = server.LastAskerOf(kProbeTagId);
  return !identity.empty();
}

bool Probe::Drain() { return client && StressTest::Drain(MakeSide(), marker); }

void Probe::End() {
  if (!client) return;
  client.reset();
  identity.clear();
  // Not more often than every few seconds: each check stops the process.
  if (Clock::now() - lastLeakCheck > std::chrono::seconds(3)) {
    lastLeakCheck = Clock::now();
    stress.LookForLeaks("after the probe's end");
  }
}

Side Probe::MakeSide() { return Side{stress, *client, stress.server, "the probe", stress.tracker}; }

//==============================================================================
void ChangedWhileLookedUp(Instrument& in, const Draw& d) {
  Directing directing(in, Directed::kChangedWhileLookedUp);
  if (!directing) return;
  ObjectTreeServer& server = in.server;
  // Mostly a leaf, whose value changes too.
  const std::int64_t id = d.r[1] % 4 != 0 ? in.SomeLeaf(d.r[2]) : in.SomeObject(d.r[2]);
  VPM::GetDigestResponse before;
  if (id == 0 || !server.DigestOf(id, &before)) return;
  const bool alias = id == server.CurrentIdOf(server.LeafId(0));
  if (before.has_value() && !KnownDescriptor(before.value_descriptor_id())) {
    // No proxy of it could be had: it is given one the client knows first.
    if (alias) return;
    server.PublishDescriptorReassigned(id, ObjectTreeServer::kLeafDescriptorId);
  }
  Probe& probe = in.probe;
  if (!probe.Ready()) return directing.LeftOut("probe: not connected");
  server.Watch(probe.Identity(), id, true);
  Client& client = probe.Own();
  std::future<Proxy> lookUp = std::async(
      std::launch::async, [&client, id] { return client.GetObjectInternal(static_cast<std::uint64_t>(id)); });
  const bool asked = WaitFor([&] { return server.WatchedDigests(id) > 0 || Done(lookUp); }, kAnswerBound) &&
                     server.WatchedDigests(id) > 0;
  if (asked) {
    // Every state a notice carries; the value after the reassignment, which
    // lets go of its text.
    const std::string tag = std::to_string(++in.names);
    if (before.has_value() && !alias) {
      server.PublishDescriptorReassigned(id, d.r[3] % 2 == 0 ? ObjectTreeServer::kLeafDescriptorId
                                                             : ObjectTreeServer::kOtherLeafDescriptorId);
      server.PublishValueChanged(id, static_cast<int>(d.r[4] % 128));
      server.PublishValueChanged(id, static_cast<int>(d.r[4] / 128 % 128));
    }
    server.PublishEnablementChanged(id, !before.enabled());
    VPM::ObjectInfo info;
    info.set_name("Changed while looked up " + tag);
    info.set_rating(d.r[3] % 6);
    server.PublishInfoChanged(id, info);
    server.PublishDatabaseIdChanged(id, 1 + static_cast<std::int64_t>(d.r[2] % 100000),
                                    d.r[3] % 3 == 0 ? 1 + static_cast<std::int64_t>(d.r[3] % 5000) : 0);
  }
  const bool heard = asked && probe.Drain();
  server.Unwatch();
  const Proxy made = lookUp.get();
  if (!heard || client.IsClosed()) return directing.LeftOut("probe: no answer, or not heard");
  directing.Compared();
  VPM::GetDigestResponse digest;
  if (!server.DigestOf(id, &digest)) return;
  auto* proxy = dynamic_cast<RemoteObject*>(made.get());
  if (proxy == nullptr) {
    in.stress.Problem(
        Kind(Directed::kChangedWhileLookedUp, "a look-up of an object the instrument has handed out nothing"),
        "object " + std::to_string(id) + " \"" + digest.full_path() + "\"");
    return;
  }
  QuietCounts counts;
  for (const Finding& finding : CompareStates(probe.MakeSide(), id, *proxy, digest, counts, true))
    in.stress.Problem(
        Kind(Directed::kChangedWhileLookedUp,
             std::string("the proxy made while its object changed differs from the instrument's "
                         "once its look-up returned: ") +
                 QuietStateName(finding.state)),
        finding.detail);
}

//==============================================================================
void MovedUnderAnotherParent(Instrument& in, const Draw& d) {
  Directing directing(in, Directed::kMovedUnderAnotherParent);
  if (!directing) return;
  ObjectTreeServer& server = in.server;
  int at = in.MovableLeafIndex(d.r[1]);
  if (at < 0 && !in.moved.empty()) {
    // All moved below chains: one comes back first.
    const Instrument::Moved back = in.moved.front();
    if (!server.PublishMoved(back.id, ObjectTreeServer::kRootId, 0)) return;
    in.moved.erase(in.moved.begin());
    in.rootChildren.insert(in.rootChildren.begin(), {back.original, back.id, -1});
    at = 0;
  }
  // Below a chain's head: the one kept whole when the chain chosen is gone.
  int chain = static_cast<int>(d.r[2] % (kChains - 1));
  if (in.ChainLevel(chain, 0) == 0) chain = Instrument::kWholeChain;
  const std::int64_t head = in.ChainLevel(chain, 0);
  if (at < 0 || head == 0) return;
  const std::int64_t leaf = in.rootChildren[static_cast<std::size_t>(at)].current;
  VPM::GetDigestResponse before;
  if (!server.DigestOf(leaf, &before)) return;
  // No proxy of it could be had: it is given a descriptor the client knows.
  if (before.has_value() && !KnownDescriptor(before.value_descriptor_id()))
    server.PublishDescriptorReassigned(leaf, ObjectTreeServer::kLeafDescriptorId);
  Probe& probe = in.probe;
  if (!probe.Ready()) return directing.LeftOut("probe: not connected");
  Client& client = probe.Own();
  // The leaf by id and its parent asked of it: the root, found by id, which
  // the leaf holds; the head, which the root's slot holds. Held here while
  // they are looked at, which holds nothing of theirs.
  Proxy child = client.GetObjectInternal(static_cast<std::uint64_t>(leaf));
  Proxy root = child ? Hold(child->GetParentObject()) : Proxy();
  Proxy host;
  for (int i = 0; root && !host && i < root->GetNumChildObjects(); ++i) {
    if (static_cast<RemoteObject&>(*root).GetChildObjectId(i) == static_cast<std::uint64_t>(head))
      host = Hold(root->GetMutableChildObject(i));
  }
  if (!host) return directing.LeftOut("probe: no proxy of the leaf, its parent or the head");
  if (!server.PublishMoved(leaf, head, 1)) return;
  in.LeafMoved(at, chain, 0);
  Log("moved below a head the probe holds", leaf, head);
  if (!probe.Drain()) return directing.LeftOut("probe: not heard");
  directing.Compared();
  // Where the instrument has it, and the head's slot (which takes it from
  // its parent), never its parent again: that would let go of the root too.
  VPM::GetDigestResponse digest;
  if (!server.DigestOf(leaf, &digest)) return;
  const auto& moved = static_cast<const RemoteObject&>(*child);
  const std::vector<std::uint64_t> parents = moved.GetParentIds();
  if (moved.GetFullPath() != digest.full_path() ||
      !std::equal(parents.begin(), parents.end(), digest.parent_id().begin(), digest.parent_id().end()))
    in.stress.Problem(
        Kind(Directed::kMovedUnderAnotherParent, "the moved leaf is not where the instrument has it"),
        "object " + std::to_string(leaf) + " \"" + moved.GetFullPath() + "\", the instrument's \"" +
            digest.full_path() + "\"");
  const auto& below = static_cast<const RemoteObject&>(*host);
  int slot = -1;
  for (int i = 0; i < below.GetNumChildObjects(); ++i) {
    if (below.GetChildObjectId(i) == static_cast<std::uint64_t>(leaf)) slot = i;
  }
  if (slot < 0 || host->GetMutableChildObject(slot) != child.get())
    in.stress.Problem(
        Kind(Directed::kMovedUnderAnotherParent, "the new parent's slot is not the leaf's proxy"),
        "object " + std::to_string(leaf) + " below " + std::to_string(head) + ", slot " +
            std::to_string(slot));
  // Let go of, all three go with the probe's end: a child that kept the
  // parent it had would keep all three, holding each other.
  child.reset();
  root.reset();
  host.reset();
  probe.End();
}

//==============================================================================
void LookUpsUnderABurst(Instrument& in, const Draw& d) {
  Directing directing(in, Directed::kBurst);
  if (!directing) return;
  ObjectTreeServer& server = in.server;
  // A chain with a level below its head; the one kept whole (which has
  // one, unless one of its levels is away) last, since the burst lets what
  // is filed below its head go.
  int chain = -1;
  for (int c = 0; c < kChains - 1 && chain < 0; ++c) {
    const int candidate = c == kChains - 2
                              ? Instrument::kWholeChain
                              : 1 + (static_cast<int>(d.r[1] % (kChains - 2)) + c) % (kChains - 2);
    if (in.HeadIndex(candidate) >= 0 && in.chainDepth[candidate] >= 2 &&
        !(in.away && in.away->chain == candidate))
      chain = candidate;
  }
  if (chain < 0) return;
  const int head = in.HeadIndex(chain);
  Probe& probe = in.probe;
  if (!probe.Ready()) return directing.LeftOut("probe: not connected");
  Client& client = probe.Own();
  // "The head changed inside", which makes a client read again what it
  // files at and below the head.
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> published{0};
  std::thread burst([&] {
    for (const auto end = Clock::now() + Within(kBurstBound); !stop;) {
      if (Clock::now() >= end) {
        ended = true;
        break;
      }
      server.PublishChildRefreshed(ObjectTreeServer::kRootId, head);
      ++published;
      std::this_thread::sleep_for(kBurstGap);
    }
  });
  if (!WaitFor([&] { return published >= kBurstLead; }, kAnswerBound)) {
    stop = true;
    burst.join();
    return directing.LeftOut("probe: no burst");
  }
  // The chain's last level, below the head, then the root, whose list the
  // notices are about. The root is made without a look at its children: a
  // digest of the head asked before it is filed is one per notice replayed.
  const std::int64_t headId = in.rootChildren[static_cast<std::size_t>(head)].current;
  bool failed = false;
  for (const std::int64_t id : {server.ChainId(chain, in.chainDepth[chain] - 1), ObjectTreeServer::kRootId}) {
    server.Watch(probe.Identity(), id, false);
    const auto start = Clock::now();
    std::future<Proxy> lookUp = std::async(std::launch::async, [&client, id] {
      return client.GetObjectInternal(static_cast<std::uint64_t>(id));
    });
    std::uint64_t children = 0;
    const auto childrenAsked = [&] {
      if (id != ObjectTreeServer::kRootId) return false;
      // Read before whether it is filed: asked before it was, then.
      const std::uint64_t asked = server.WatchedDigests(headId);
      if (asked > 0 && client.GetObjectWithoutCreating(static_cast<std::uint64_t>(id)) == nullptr)
        children = asked;
      return children > 0;
    };
    WaitFor(
        [&] { return Done(lookUp) || ended || server.WatchedDigests(id) > kBurstDigests || childrenAsked(); },
        kBurstBound + kAnswerBound);
    const bool returned = Done(lookUp) && !ended;
    const std::uint64_t digests = server.WatchedDigests(id);
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    const std::string detail = "object " + std::to_string(id) + ": " + std::to_string(digests) +
                               " digests in " + std::to_string(ms) + " ms, " +
                               std::to_string(published.load()) + " notices published";
    Log("look-up under a burst", id, static_cast<long long>(digests));
    // Told at once: a look-up that stalls may take long to end after the
    // notices do. One the run's time cut short tells nothing.
    const bool cut = !returned && OutOfTime();
    failed = digests > kBurstDigests || children > 0 || !returned;
    if (digests > kBurstDigests) {
      in.stress.Problem(Kind(Directed::kBurst, "a look-up asked more digests of its object than it may (" +
                                                   std::to_string(kBurstDigests) + ")"),
                        detail);
    } else if (children > 0) {
      in.stress.Problem(
          Kind(Directed::kBurst, "a look-up of the root asked for a child's digest before it was filed"),
          detail + ", " + std::to_string(children) + " of the head");
    } else if (!returned && !client.IsClosed() && !cut) {
      in.stress.Problem(Kind(Directed::kBurst, "a look-up did not return while notices about it came"),
                        detail);
    }
    if (failed) stop = true;
    const Proxy made = lookUp.get();
    server.Unwatch();
    if (client.IsClosed() || cut) {
      directing.LeftOut(cut ? "probe: the run's time was up" : "probe: closed under the burst");
      break;
    }
    directing.Compared();
    in.stress.directed.burstDigests = std::max(in.stress.directed.burstDigests.load(), digests);
    in.stress.directed.burstMs = std::max(in.stress.directed.burstMs.load(), ms);
    if (!failed && (!made || made->GetObjectID() != static_cast<std::uint64_t>(id)))
      in.stress.Problem(
          Kind(Directed::kBurst, "a look-up of an object the instrument has handed out another"), detail);
    if (failed) break;
  }
  stop = true;
  burst.join();
  Log("burst ended", failed, static_cast<long long>(published.load()));
}

//==============================================================================
namespace {

// One look-up past the notices kept: compared (true), left out (false,
// with why).
bool LookUpPastTheNoticesKept(Stress& stress, std::uint32_t pick, const char** why) {
  // An instrument and a client of their own: the flood costs the client it
  // is aimed at alone, rather than every client of the run, which a loaded
  // sanitizer build would leave tens of seconds behind the instrument.
  ObjectTreeServer server({kFloodLeaves, 0, 1, false});
  const std::int64_t id = server.LeafId(static_cast<int>(pick % kFloodLeaves));
  MarkerWatcher marker;
  Client client;
  client.SetSoundLibraryFactory(nullptr);
  // Its look-up's answer is kept back while the flood goes out.
  client.SetDefaultDeadline(LongDeadline());
  if (client.Connect("Flooded", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0 ||
      !HearMarker(stress, client, server, marker, Within(kAnswerBound))) {
    *why = "probe: the flood's client not connected";
    return false;
  }
  (void)client.GetObjectInternal(static_cast<std::uint64_t>(kProbeTagId));
  server.Watch(server.LastAskerOf(kProbeTagId), id, true);
  const Side side{stress, client, server, "the flood's client", stress.tracker};
  std::future<Proxy> lookUp = std::async(
      std::launch::async, [&client, id] { return client.GetObjectInternal(static_cast<std::uint64_t>(id)); });
  VPM::ServerPublishMessage flood;
  flood.set_object_id(kFloodId);
  flood.mutable_object_info_changed()->mutable_info()->set_name(std::string(kFloodBytes, 'x'));
  int floods = 0;
  bool heard = true;
  // Each attempt of the look-up, its answer kept back meanwhile; none once
  // the run stops.
  for (std::uint64_t attempt = 1; heard && attempt <= 3 && !stress.stopping; ++attempt) {
    if (!WaitFor([&] { return server.WatchedDigests(id) >= attempt || Done(lookUp); }, kAnswerBound) ||
        Done(lookUp))
      break;
    for (int i = 0; i < kFloodNotices; ++i) server.Publish(flood);
    ++floods;
    heard = Drain(side, marker);
    server.ReleaseParked();
  }
  server.Unwatch();
  const Proxy made = lookUp.get();
  Log("look-up past the notices kept", floods, made != nullptr);
  if (!heard || floods < 2 || client.IsClosed()) {
    *why = "probe: not flooded twice, or not heard";
    return false;
  }
  if (!made || made->GetObjectID() != static_cast<std::uint64_t>(id) || !made->IsInitialized())
    stress.Problem(Kind(Directed::kPastTheNoticesKept,
                        "a look-up of an object the instrument has did not hand it out after more notices "
                        "came than it keeps"),
                   "object " + std::to_string(id) + ": " + (made ? "another, or an invalid one" : "nothing"));
  return true;
}

}  // namespace

void RunFlood(Stress& stress) {
  BeginLog("the flood");
  constexpr auto kind = static_cast<std::size_t>(Directed::kPastTheNoticesKept);
  if (!stress.On(("probe: " + std::string(DirectedName(Directed::kPastTheNoticesKept))).c_str())) return;
  const auto end = gRun.start + std::chrono::seconds(stress.settings.seconds);
  Choices choices(Mix(stress.settings.seed ^ 0xF100Dull));
  // At once, again while short of its minimum, and then every kFloodEvery
  // while one would end within the run's length; none that would not end
  // within the run's time, as long as the longest took.
  for (auto next = Clock::now(); !stress.stopping;) {
    const auto now = Clock::now();
    const auto took = std::chrono::milliseconds(stress.directed.longestMs[kind].load());
    if (now < next || (!stress.DirectedShort(kind) && now + kFloodEvery > end) ||
        now + took >= Deadline(Part::kRun)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const char* why = nullptr;
    const bool compared = LookUpPastTheNoticesKept(stress, choices.Next(), &why);
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - now).count());
    std::atomic<std::uint64_t>& longest = stress.directed.longestMs[kind];
    longest = std::max(longest.load(), ms);
    if (compared) {
      ++stress.directed.compared[kind];
      next = Clock::now() + kFloodEvery;
    } else {
      Log(why);
      ++stress.directed.leftOut[kind];
      next = Clock::now() + kCatchUpEvery;
    }
  }
}

//==============================================================================
void LevelMovedWithWhatIsBelow(Instrument& in, const Draw& d) {
  Directing directing(in, Directed::kLevelMoved);
  if (!directing) return;
  ObjectTreeServer& server = in.server;
  // A chain's first level moves with the one below it (the one kept whole
  // has both), the level away first coming back.
  if (!in.MoveLevelBack()) return;
  int chain = static_cast<int>(d.r[1] % (kChains - 1));
  if (in.chainDepth[chain] < 3 || in.ChainLevel(chain, 0) == 0) chain = Instrument::kWholeChain;
  const std::int64_t moved = server.ChainId(chain, 1);
  const std::int64_t below = server.ChainId(chain, 2);
  std::string before;
  VPM::GetDigestResponse state;
  if (!server.Describe(below, nullptr, &before) || !server.DigestOf(below, &state)) return;
  // No proxy of it could be had: it is given a descriptor the client knows.
  if (state.has_value() && !KnownDescriptor(state.value_descriptor_id()))
    server.PublishDescriptorReassigned(below, ObjectTreeServer::kLeafDescriptorId);
  Probe& probe = in.probe;
  if (!probe.Ready()) return directing.LeftOut("probe: not connected");
  Client& client = probe.Own();
  // What is below held alone, or with the moved level, or looked up while
  // the move is heard (its answer kept back meanwhile).
  const std::uint32_t way = d.r[2] % 3;
  Proxy movedProxy = way == 1 ? client.GetObjectInternal(static_cast<std::uint64_t>(moved)) : Proxy();
  Proxy held;
  std::future<Proxy> lookUp;
  if (way == 2) {
    server.Watch(probe.Identity(), below, true);
    lookUp = std::async(std::launch::async, [&client, below] {
      return client.GetObjectInternal(static_cast<std::uint64_t>(below));
    });
    WaitFor([&] { return server.WatchedDigests(below) > 0 || Done(lookUp); }, kAnswerBound);
  } else {
    held = client.GetObjectInternal(static_cast<std::uint64_t>(below));
  }
  const bool away = in.MoveLevelAway(chain, 1, d.r[3]);
  const bool heard = away && probe.Drain();
  if (way == 2) {
    server.Unwatch();
    held = lookUp.get();
  }
  if (!away) return;
  if (!heard || !held || client.IsClosed()) return directing.LeftOut("probe: not heard, or no proxy");
  directing.Compared();
  // Where the instrument has it, the one proxy of its id; its old path
  // names nothing there now.
  VPM::GetDigestResponse digest;
  if (!server.DigestOf(below, &digest)) return;
  const auto& proxy = static_cast<const RemoteObject&>(*held);
  const std::vector<std::uint64_t> parents = proxy.GetParentIds();
  const std::string detail = "object " + std::to_string(below) + " \"" + proxy.GetFullPath() + "\" parents " +
                             std::to_string(parents.size()) + ", the instrument's \"" + digest.full_path() +
                             "\" parents " + std::to_string(digest.parent_id_size()) + ", as held " +
                             (way == 0   ? "alone"
                              : way == 1 ? "with the moved level"
                                         : "while the move was heard");
  if (proxy.GetFullPath() != digest.full_path() ||
      !std::equal(parents.begin(), parents.end(), digest.parent_id().begin(), digest.parent_id().end()))
    in.stress.Problem(
        Kind(Directed::kLevelMoved, "what is below a moved level is not where the instrument has it"),
        detail);
  if (client.GetObjectInternal(static_cast<std::uint64_t>(below)) != held)
    in.stress.Problem(
        Kind(Directed::kLevelMoved, "what is below a moved level is no longer the proxy of its id"), detail);
  const std::int64_t there = server.IdAt(before);
  const Proxy expected = there != 0 ? client.GetObjectInternal(static_cast<std::uint64_t>(there)) : Proxy();
  if (client.GetObjectInternal(before) != expected)
    in.stress.Problem(Kind(Directed::kLevelMoved, "a path had before the move hands out another"),
                      "\"" + before + "\": " + detail);
  if (movedProxy) {
    VPM::GetDigestResponse level;
    if (server.DigestOf(moved, &level) && movedProxy->GetFullPath() != level.full_path())
      in.stress.Problem(Kind(Directed::kLevelMoved, "the moved level is not where the instrument has it"),
                        "object " + std::to_string(moved) + " \"" + movedProxy->GetFullPath() +
                            "\", the instrument's \"" + level.full_path() + "\"");
  }
}

}  // namespace Orrery::StressTest
