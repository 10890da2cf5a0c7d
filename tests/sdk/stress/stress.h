// What every part of the stress run shares: its settings and record, the
// random choices, the tables' shape, the listeners, what the user threads
// hold and the state of the run. Each role has a file of its own:
//   stress_test.cc          the run and its record (settings, seed, logs,
//                           watchdog, quiet checks, the test itself)
//   user_operations.cc      the user threads' operations, one table
//   listeners.cc            the listeners and what they do in their calls
//   instrument_changes.cc   the instrument's changes, one table
//   directed_changes.cc     changes directed at a look-up of the probe, a
//                           client of the instrument's thread, each
//                           compared with the instrument at once
//   second_client.cc        a second client in the process, one table
//   identity.cc             what two look-ups of one id must hand out
//   notice_tracker.cc       how far a client has come through the
//                           instrument's child notices, and the child lists
//                           it may hold
//   quiet_check.cc          once the run is quiet: the client's view against
//                           the instrument's, state by state
//   own_leaves.cc           the leaf each user thread alone writes, and the
//                           check that its last write is never lost
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemotePerformanceMixerFeedback.h"
#include "API/RemoteSoundLibrary.h"
#include "API/RemoteUndoManager.h"
#include "API/SoundLibraryBase.h"
#include "Object/RemoteObject.h"
#include "Parameter/ParameterControlTaper.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/object_tree_server.h"

namespace Orrery::StressTest {

namespace VPM = VeskProtocolMessage;
using Test::ObjectTreeServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The tree: leaves with values, and chains whose last one is never deleted,
// replaced or refreshed, so that a child pointer taken from its objects
// stays in its parent's slot while the parent is held.
constexpr int kLeaves = 24;
constexpr int kChains = 4;
constexpr int kDepth = 3;
constexpr int kStableChain = kChains - 1;
// The last few leaves are moved below the other chains' levels and back now
// and then; a proxy made while one was there is filed below that chain, so
// the fewer are moved, the fewer look-ups a change above a chain leaves out.
constexpr int kMovableLeaves = 4;
// The second instrument's tree, smaller, with the same ids at its start.
constexpr int kOtherLeaves = 8;
constexpr int kOtherChains = 2;
// Undo managers that object digests name (the server is told one of these),
// and managers that only the user threads make, so that a user's reference
// is often the last.
constexpr std::int64_t kFirstNamedUndoManager = ObjectTreeServer::kFirstUndoManagerId;
constexpr int kNamedUndoManagers = 4;
constexpr std::int64_t kFirstOwnUndoManager = 70;
constexpr int kOwnUndoManagers = 2;
// A descriptor id the server does not know: an object reassigned to it has
// no descriptor on the client.
constexpr std::int64_t kUnknownDescriptorId = 99;
// The sound library's and the mixer feedback's notifications.
constexpr std::int64_t kFrontEndObjectId = 1;
// The notice a quiet check publishes to learn that the client has handled
// every notice before it; no object has this id.
constexpr std::int64_t kMarkerId = 424242;
static_assert(kMarkerId != ObjectTreeServer::kSequenceId, "the marker and the sequence notices are apart");

// A thread that waits for the other side of the front-end gate gives up
// after this and skips what it meant to do: a close or a connect waits for
// uses of the front-ends, which are short; a use waits less for closes and
// connects, which come often.
constexpr auto kGateBound = 1000ms;
// A connection of the client lives up to 400 ms, and up to this many of the
// user threads' steps, before they and the listeners may close it (Aged).
constexpr std::uint64_t kLifetimeSteps = 400;
constexpr auto kUseGateBound = 50ms;

//==============================================================================
// Settings from the environment (see stress_test.cc).
struct Settings {
  std::uint64_t seed = 0;
  int seconds = 30;
  int threads = 5;
  std::set<std::string> skipped;
  // What the whole test may take: ctest's limit for it, or four times a
  // longer length asked for by hand. The run's bounds are parts of it.
  int limitSeconds = 120;
};

std::uint64_t Mix(std::uint64_t x);

// The test's time runs from the program's start, as ctest counts its limit,
// in parts that end one after the other; the run ends its last quiet check
// and its threads within the first, and so on. From the run's length on,
// each wait of the test is bounded by what is left of the part it is in as
// well as by its own bound, so that bounds made for a normal machine cannot
// add up past the limit on a loaded one.
enum class Part {
  kRun,       // the run, its last quiet check and its threads' last operations
  kAfterRun,  // the reconnect after the run and the client's end
  kEnd,       // the clients' end and the last leak check
};

struct RunInfo {
  std::uint64_t seed = 0;
  Clock::time_point start;
  // The program's start, and ctest's limit from there (Settings).
  Clock::time_point origin;
  int limitSeconds = 120;
  // Moved on by the main thread only.
  std::atomic<Part> part{Part::kRun};
  // What the main thread waits for, for the watchdog (a literal).
  std::atomic<const char*> waitingFor{"the run's start"};
};
// Written before any thread of the run starts.
extern RunInfo gRun;
int MillisecondsIntoRun();

// Logs what the calling thread does, for the record printed on a failure.
void Log(const char* what, long long a = 0, long long b = 0);
// Names the calling thread's log; each thread of the test calls it first.
void BeginLog(std::string name);
// Whether the calling thread is one of the test's own (not the SDK's).
bool OnTestThread();
// Prints the seed and every thread's last operations, once per run.
void PrintFailure(const char* why);

// When `part` must have ended.
Clock::time_point Deadline(Part part);
// `bound`, or what is left of the part the test is in when that is less.
std::chrono::milliseconds Within(std::chrono::milliseconds bound);
// Whether the part the test is in has used up its time.
bool OutOfTime();
// Says so once the part's time is up, for a message of a wait cut short.
std::string TimeNote();
// Names what the main thread waits for from here on, in its log too.
inline void WaitingFor(const char* what) {
  gRun.waitingFor = what;
  Log(what);
}

//==============================================================================
// Random choices. A thread's choices come from the seed alone: each step
// draws the same numbers whatever happened, so that a replay makes the same
// choices in the same order.
class Choices {
public:
  explicit Choices(std::uint64_t seed) : engine(seed) {}
  std::uint32_t Next() { return static_cast<std::uint32_t>(engine() >> 32); }

private:
  std::mt19937_64 engine;
};

struct Draw {
  std::array<std::uint32_t, 5> r{};
  std::uint32_t Below(int i, std::uint32_t n) const { return n == 0 ? 0 : r[i] % n; }
  bool PerMille(int i, std::uint32_t share) const { return r[i] % 1000 < share; }
  float Position(int i) const { return static_cast<float>(r[i] % 1001) / 1000.0f; }
};

inline Draw NextDraw(Choices& choices) {
  Draw draw;
  for (std::uint32_t& value : draw.r) value = choices.Next();
  return draw;
}

// The choices of listener calls: the thread a listener is called on varies
// with the interleaving, so they are seeded from the run's seed but not
// replayed.
std::mt19937& ListenerRandom();

//==============================================================================
// A table of operations: each row a name (which ORRERY_STRESS_SKIP can
// leave out), a weight (how often it is picked, against the sum of them
// all) and what it does. Adding an operation adds a row.
template <typename Actor>
struct Operation {
  const char* name;
  int weight;
  void (*step)(Actor&, const Draw&);
};

template <typename Actor>
std::uint32_t TotalWeight(const std::vector<Operation<Actor>>& table) {
  std::uint32_t total = 0;
  for (const Operation<Actor>& operation : table) total += static_cast<std::uint32_t>(operation.weight);
  return total;
}

// The row picked by `pick`, below the weights' sum.
template <typename Actor>
std::size_t PickByWeight(const std::vector<Operation<Actor>>& table, std::uint32_t pick) {
  std::uint32_t at = 0;
  std::size_t chosen = 0;
  while (at + static_cast<std::uint32_t>(table[chosen].weight) <= pick)
    at += static_cast<std::uint32_t>(table[chosen++].weight);
  return chosen;
}

// Every name ORRERY_STRESS_SKIP can leave out, with whether it is left out
// and how often it was done. Filled before the run starts; only the counts
// change later.
class Features {
public:
  // The index of `name`, added when new.
  int Add(const std::string& name, bool enabled);
  // -1 when there is no such name.
  int Find(const std::string& name) const;
  bool Enabled(int index) const { return index < 0 || enabled[static_cast<std::size_t>(index)]; }
  void Count(int index) {
    if (index >= 0) ++done[static_cast<std::size_t>(index)];
  }
  const std::vector<std::string>& Names() const { return names; }
  std::uint64_t Done(int index) const { return done[static_cast<std::size_t>(index)].load(); }

private:
  std::vector<std::string> names;
  std::vector<char> enabled;
  std::deque<std::atomic<std::uint64_t>> done;
  std::unordered_map<std::string, int> indexes;
};

//==============================================================================
// Keeps the owner's closes and connects apart from uses of what they end:
// the mixer feedback and the sound library handed out stay valid only until
// the owner's next Close or Connect (a close by the client thread itself
// leaves them). Each side may be in use by many threads at once, and entered
// again by a thread already in it; a thread in one side never enters the
// other. Every wait is bounded: a thread that cannot enter skips what it
// meant to do.
class FrontEndGate {
public:
  enum Side { kUse = 0, kCloseOrConnect = 1 };
  bool Enter(Side side, std::chrono::milliseconds bound);
  void Leave(Side side);

private:
  static thread_local int depth[2];
  std::mutex mutex;  // guards `inside`; a leaf
  std::condition_variable changed;
  int inside[2] = {0, 0};
};

class GateHold {
public:
  GateHold(FrontEndGate& gate, FrontEndGate::Side side, std::chrono::milliseconds bound)
      : gate(gate), side(side), entered(gate.Enter(side, bound)) {}
  ~GateHold() {
    if (entered) gate.Leave(side);
  }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  explicit operator bool() const { return entered; }

private:
  FrontEndGate& gate;
  const FrontEndGate::Side side;
  const bool entered;
};

//==============================================================================
// References the user threads hand to the listeners, which let go of them
// inside their calls.
class DropBox {
public:
  static constexpr std::size_t kCapacity = 64;

  void Put(boost::intrusive_ptr<Object> item);
  void Put(boost::shared_ptr<RemoteParameterDescriptor> item);
  void Put(boost::shared_ptr<RemoteUndoManager> item);
  // Takes one out, by `pick`, and lets go of it after the lock.
  void DropOne(std::uint32_t pick);
  void Clear();

private:
  // Guards the three lists; nothing is let go of and no SDK call is made
  // while it is held.
  std::mutex mutex;
  std::vector<boost::intrusive_ptr<Object>> objects;
  std::vector<boost::shared_ptr<RemoteParameterDescriptor>> descriptors;
  std::vector<boost::shared_ptr<RemoteUndoManager>> managers;
};

//==============================================================================
// What the user threads and the second client hold, with the connection it
// was looked up on: the client's connection count while it was open from
// before the look-up to after it, or 0 when it was not (a look-up that met a
// close or a reconnect). Two proxies, descriptors or undo managers of one id
// looked up on one connection must be one while that connection is open;
// for proxies, unless a child-changed notice about an object above them was
// published meanwhile (the client forgets its proxies below that child by
// design, from the moment it handles it): `since` is how far the client had
// come through the child notices when the look-up began
// (NoticeTracker::Handled).
struct HeldObject {
  boost::intrusive_ptr<Object> object;
  std::uint64_t connection = 0;
  std::uint64_t since = 0;
};
struct HeldDescriptor {
  boost::shared_ptr<RemoteParameterDescriptor> descriptor;
  std::uint64_t connection = 0;
};
struct HeldManager {
  boost::shared_ptr<RemoteUndoManager> manager;
  std::uint64_t connection = 0;
};

// The client's connection count when it is open, else 0: read before and
// after a look-up, equal and not 0 when the look-up ran on that connection
// alone.
std::uint64_t OpenConnection(const Client& client);

class Stress;
class MeetingPoint;

//==============================================================================
// How far a client has come through the instrument's child notices (child
// added, removed, rearranged, changed), told by the sequence notices the
// server publishes right after each (ObjectTreeServer::WatchChildNotices),
// and which child lists a correct client may hold for each object.
//
// The SDK keeps one inexactness: a proxy whose list comes from a digest
// answered while notices about that list were still on their way to the
// client applies them once more when they come (a removal or rearrangement
// of the right shape cannot be told from a new one without sequence
// numbers), and later notices, applied by index, then act on a list in
// another order. Of the ways to tell that apart from a dropped or misapplied
// notice (excusing only a list that looks like one repeat, healing each
// difference at once with a notice that does not fit, or keeping such
// digests from the server), this one models the client exactly, since the
// other two either fail a correct client once a repeat cascades or excuse
// a dropped notice whenever a digest raced, and the race is what the test
// is for. The tracker learns each digest the server answers (DigestServed)
// and the notices as the client handles them, and keeps, per object, every
// list a client may hold that made its proxy from one of those digests: the
// digest's list with the notices about it applied, as the client applies
// them (a notice that does not fit kills that candidate: the client reads
// the list again, which is a digest of its own), from any point the client
// may have started at, between what it had handled when the look-up that
// asked began (Looking) and what the digest already had; on a connection
// whose first sequence notice has not been heard here yet, up to that one,
// since the client begins to hear the notices only once its subscription
// has reached the publisher (ConnectTracked). A list the client holds that
// is the instrument's after a notice is a candidate too: from there on the
// client applies each notice to it once, also one that fits the list but
// tells of nothing the instrument did, which the instrument's own list does
// not follow. Each child list of the directory's proxy compared right after
// a notice, or once the run is quiet, must be the instrument's or one of
// those; a dropped notice or one applied to another list gives none of
// them.
class NoticeTracker : public ServerMessageListener {
public:
  NoticeTracker(Stress& stress, const char* who) : stress(stress), who(who) {}
  // After a Connect of `client` to `server` succeeded; `before` is the
  // server's ChildNotices() from before the Connect began, all that the
  // client is taken to have handled until it hears otherwise (it hears none
  // of those, and of the later ones all from some point on). Registers for
  // the sequence notices of that connection.
  void Connected(Client& client, const ObjectTreeServer& server, std::uint64_t before);
  // On the client thread: a sequence notice.
  void ServerMessageReceived(const VPM::ServerPublishMessage& message) override;
  // On the server's thread (its digest watcher), before the answer goes:
  // `server` answered `digest` once it had published `published` child
  // notices.
  void DigestServed(const ObjectTreeServer* server, const VPM::GetDigestResponse& digest,
                    std::uint64_t published);
  // The number of the last child notice the client has handled.
  std::uint64_t Handled() const;
  // Whether a correct client may hold `held` as the child list of `id` now,
  // by the model above (the instrument's list aside).
  bool MayHold(std::int64_t id, const std::vector<std::int64_t>& held) const;
  // Before `client` ends: its connection is no longer read.
  void Forget(const Client& client);

  // Held by a thread of the test while it may look up objects of the
  // tracker's client (each operation of a user thread, a quiet check): a
  // proxy made meanwhile may apply the notices the client handles from then
  // on to the digest it was made from.
  // After a long wait inside such an operation (a gate, a meeting, a
  // Connect), where nothing is being made, the thread calls Again: what it
  // looks up from then on began no earlier than now.
  class Looking {
  public:
    explicit Looking(NoticeTracker* tracker);
    ~Looking();
    Looking(const Looking&) = delete;
    Looking& operator=(const Looking&) = delete;
    static void Again();

  private:
    NoticeTracker* const tracker;
    Looking* const outer;
    std::multiset<std::uint64_t>::iterator at;
  };

  // For the summary: jumps in the sequence notices heard (notices the
  // transport dropped), digests modelled, child lists compared right after a
  // notice, those that were one of the model's and not the instrument's (a
  // repeat, or a proxy ahead of the notices handled), those left out while
  // a notice the client may have missed was about them, and candidate lists
  // forgotten past the bounds (too many of an object, or a digest too far
  // behind the notices to model).
  std::uint64_t Gaps() const;
  std::uint64_t DigestsModelled() const;
  std::uint64_t ListsCompared() const;
  std::uint64_t ListsModelled() const;
  std::uint64_t ListsLeftOut() const;
  std::uint64_t CandidatesForgotten() const;

private:
  // A child list the client may hold for an object: what a digest listed,
  // with the notices about it applied as the client handles them from the
  // first one after some point in [low, high] on. A notice within the range
  // splits it in two: one that applies it, and one that does not.
  struct Candidate {
    std::vector<std::int64_t> list;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint64_t served = 0;  // the digest's `published`, which orders them
    // Made before the first sequence notice of its connection was heard
    // here: the client may have begun to hear the notices only later
    // (ConnectTracked), up to that one, which ends the range then.
    bool open = false;
  };
  // Under `mutex`. Applies `notice` to `candidate` as the client may,
  // adding one more to `split` where it may or may not apply; false when
  // the candidate dies (the client would read the list again).
  static bool Step(Candidate& candidate, const ObjectTreeServer::ChildNotice& notice,
                   std::vector<Candidate>* split);
  bool MayHoldLocked(std::int64_t id, const std::vector<std::int64_t>& held) const;
  void Handle(const ObjectTreeServer::ChildNotice& notice);
  void Add(std::int64_t id, Candidate candidate);
  // Merges candidates that will stay the same, and forgets the oldest past
  // the bound.
  void Tidy(std::int64_t id, std::vector<Candidate>& lists);
  // On the client thread, after child notice `notice`.
  void CompareList(const ObjectTreeServer::ChildNotice& notice);

  Stress& stress;
  const char* const who;
  // Guards what follows; a leaf. Nothing is called while it is held.
  mutable std::mutex mutex;
  const Client* client = nullptr;
  const ObjectTreeServer* server = nullptr;
  std::uint64_t connection = 0;
  std::uint64_t handled = 0;
  // ChildNotices() when the current connection's Connect began: its client
  // heard nothing published before.
  std::uint64_t floor = 0;
  bool heard = false;  // a sequence notice on this connection
  // What the threads that may look up had handled when they began.
  std::multiset<std::uint64_t> looking;
  std::map<std::int64_t, std::vector<Candidate>> candidates;
  // Objects a notice the client may have missed was about (a gap), or
  // whose candidates were forgotten, until their list agrees with the
  // instrument's again once no notice up to the number kept can still be
  // applied twice.
  std::map<std::int64_t, std::uint64_t> uncertain;
  std::uint64_t gaps = 0;
  std::uint64_t digestsModelled = 0;
  std::uint64_t listsCompared = 0;
  std::uint64_t listsModelled = 0;
  std::uint64_t listsLeftOut = 0;
  std::uint64_t candidatesForgotten = 0;
};

// What the identity checks offered and what they compared: a pair of one id
// is left out (and counted) when it is not of one open connection, when a
// proxy of it turned invalid, when a change above it was published
// meanwhile, or (a parent pointer) when the child moved meanwhile; a
// meeting, when nobody came or the other thread gave up.
struct IdentityCounts {
  std::atomic<std::uint64_t> offered{0};
  std::atomic<std::uint64_t> compared{0};
  std::atomic<std::uint64_t> anotherConnection{0};
  std::atomic<std::uint64_t> turnedInvalid{0};
  std::atomic<std::uint64_t> changeAbove{0};
  std::atomic<std::uint64_t> childMoved{0};
  std::atomic<std::uint64_t> meetings{0};
  std::atomic<std::uint64_t> meetingsAlone{0};
  std::atomic<std::uint64_t> meetingsLeft{0};
  std::atomic<std::uint64_t> meetingsCompared{0};
};

//==============================================================================
// Listeners. Each reads what it is told about, and most then act as
// Stress::Heard says; they live as long as the client may call them.

class ConnectionWatcher : public Client::ConnectionListener {
public:
  explicit ConnectionWatcher(Stress& stress) : stress(stress) {}
  void ConnectedToServer(Client* client) override;
  void DisconnectedFromServer(Client* client) override;
  void ClientClosed(Client* client) override;

private:
  Stress& stress;
};

class MessageWatcher : public ServerMessageListener {
public:
  explicit MessageWatcher(Stress& stress) : stress(stress) {}
  void ServerMessageReceived(const VPM::ServerPublishMessage& message) override;

private:
  Stress& stress;
};

class ObjectWatcher : public Object::Listener {
public:
  explicit ObjectWatcher(Stress& stress) : stress(stress) {}
  void ObjectDeleted(Object* object) override;
  void ObjectEnablementChanged(Object* object) override;
  void ObjectRenamed(Object* object) override;
  void ObjectValueChanged(Object* object) override;
  void ObjectValueDescriptorReassigned(Object* object) override;
  void ObjectInfoChanged(Object* object) override;
  void ObjectDatabaseIdChanged(Object* object) override;
  void ChildChanged(Object* object, int index, Object* child) override;
  void ChildAdded(Object* object, int start, int count) override;
  void ChildRemoved(Object* object, int start, int count) override;
  void ChildRearranged(Object* object, const std::vector<int>& order) override;

private:
  Stress& stress;
};

class DescriptorWatcher : public ParameterDescriptor::Listener {
public:
  explicit DescriptorWatcher(Stress& stress) : stress(stress) {}
  void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) override;
  void ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) override;

private:
  Stress& stress;
};

// Keeps the name a descriptor handed out before it was let go of, and reads
// it and the descriptor when told of its deletion. Added to one descriptor
// only, once.
class NameKeeper : public ParameterDescriptor::Listener {
public:
  explicit NameKeeper(Stress& stress) : stress(stress) {}
  // Before it is added: the list's lock orders these writes before its calls.
  void Keep(const ParameterDescriptor* descriptor) {
    name = descriptor->GetName();
    copy = name;
  }
  void ParameterDescriptorChanged(const ParameterDescriptor*) override {}
  void ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) override;

private:
  Stress& stress;
  const char* name = "";
  std::string copy;
};

class UndoWatcher : public ChangeListener {
public:
  explicit UndoWatcher(Stress& stress) : stress(stress) {}
  void ChangeListenerCallback(ChangeBroadcaster* source) override;

private:
  Stress& stress;
};

class FeedbackWatcher : public RemotePerformanceMixerFeedback::Listener {
public:
  explicit FeedbackWatcher(Stress& stress) : stress(stress) {}
  void PerformanceMixerFeedbackReceived(const std::vector<uint64_t>& objectIds) override;

private:
  Stress& stress;
};

// `fresh`: the listener that the sound-library factory adds to each library
// it makes; on its first calls it asks the library and closes the client
// more often, so that closes come while a connection is being made.
class LibraryWatcher : public SoundLibraryBase::Listener {
public:
  LibraryWatcher(Stress& stress, bool fresh) : stress(stress), fresh(fresh) {}
  void SoundLibraryCollectionsAdded(SoundLibraryBase* library,
                                    const std::map<Poco::UUID, std::string>&) override;
  void SoundLibraryCollectionsRemoved(SoundLibraryBase* library,
                                      const std::map<Poco::UUID, std::string>&) override;
  void SoundLibrarySoundsAdded(SoundLibraryBase* library, const SparseSet<long long>&) override;
  void SoundLibrarySoundsRemoved(SoundLibraryBase* library, const SparseSet<long long>&) override;
  void SoundLibrarySoundsChanged(SoundLibraryBase* library, const SparseSet<long long>&) override;
  void SoundLibraryCollectionPreloadChanged(SoundLibraryBase* library, const Poco::UUID&, bool) override;
  void SoundLibraryDeleted(SoundLibraryBase* library) override;

private:
  void Heard(SoundLibraryBase* library, const char* what);
  Stress& stress;
  const bool fresh;
  std::atomic<int> calls{0};
};

// Publishes marker `number`, which the client hands to the listeners of
// kMarkerId.
void PublishMarker(ObjectTreeServer& server, std::int64_t number);

// Told the marker notices that a quiet check and a connect publish.
class MarkerWatcher : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage& message) override;
  // Waits, within `bound`, for a marker numbered `number` or later.
  bool WaitFor(std::int64_t number, std::chrono::milliseconds bound);

private:
  std::mutex mutex;  // guards `heard`; a leaf
  std::condition_variable changed;
  std::int64_t heard = 0;
};

// Publishes markers until `client`, through `watcher` (added meanwhile),
// hears one published after the call began, within `bound`: a subscriber
// hears nothing before its subscription has reached the publisher. False
// when none was heard, or the connection changed meanwhile.
bool HearMarker(Stress& stress, Client& client, ObjectTreeServer& server, MarkerWatcher& watcher,
                std::chrono::milliseconds bound);

// What a descriptor hands out, read and used at once.
void ReadDescriptor(Stress& stress, const ParameterDescriptor& descriptor, std::uint32_t pick);
void ReadClientStrings(Stress& stress, const Client& client);

//==============================================================================
// Asynchronous remaps of the sound library: each completion must run once,
// and every one a client started must have run by the end of that client.
class Remaps {
public:
  // Starts one through `library` of `client`; false when none could start.
  void Start(Stress& stress, RemoteSoundLibrary& library, std::uint32_t pick);
  std::uint64_t Started() const { return started.load(); }
  std::uint64_t Completed() const { return completed.load(); }
  // Waits, within `bound`, for every completion started to have run.
  bool WaitForAll(std::chrono::milliseconds bound);

private:
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> completed{0};
  std::mutex mutex;  // for WaitForAll; a leaf
  std::condition_variable changed;
};

//==============================================================================
// What a user thread keeps of what the SDK handed out, with what keeps it
// valid, to read again later.
struct Kept {
  enum class Kind { kText, kTypes, kTaper, kDescriptor, kUndoManager, kSource, kClientString };
  Kind kind = Kind::kText;
  const char* getter = "";
  // What it came from, held for as long as it is kept.
  boost::intrusive_ptr<Object> object;
  boost::shared_ptr<RemoteParameterDescriptor> descriptor;
  const char* text = nullptr;
  std::string textCopy;
  const int32_t* types = nullptr;
  std::vector<int32_t> typesCopy;
  const ParameterControlTaper* taper = nullptr;
  const ParameterDescriptor* objectDescriptor = nullptr;
  UndoManagerBase* undoManager = nullptr;
  Object* source = nullptr;
  const std::string* clientString = nullptr;
};

//==============================================================================
// The leaf a user thread alone writes (ObjectTreeServer::Shape::owned, whose
// values nothing else changes), what the thread holds of it and what it did
// to it (own_leaves.cc): once the threads have stopped, the instrument must
// hold the outcome of the thread's last operation on it.
struct OwnLeaf {
  // One operation on it.
  struct Done {
    const char* what = "";
    const char* through = "";  // the proxy or the form used
    int asked = 0;             // the value, row or steps asked for
    // What the instrument is to hold after it: the value clipped; for a
    // step, what the instrument made of it (byStep).
    int expected = 0;
    bool setsValue = true;  // false: a suggestion, which the instrument leaves
    bool byStep = false;
    // The connection it ran on from start to end, when that had been made
    // when it began (Stress::readyConnection); else 0.
    std::uint64_t connection = 0;
    // False when its call said it failed: it may or may not have been
    // carried out.
    bool answered = true;
    int ms = 0;
    // Its number among the thread's operations on the leaf, from 1.
    std::uint64_t number = 0;
  };
  std::int64_t id = 0;
  std::int64_t holder = 0;  // its parent, which holds it alone
  HeldObject proxy;         // the proxy written through
  HeldObject kept;          // one of an earlier connection
  std::vector<std::string> buffers;
  // The last operations, oldest first, and the last that set its value.
  std::deque<Done> last;
  std::optional<Done> decisive;
  std::uint64_t made = 0;
  // The number of the last operation compared, which a later check leaves.
  std::uint64_t compared = 0;
  // Within a run of operations, compared at its end only.
  bool inRun = false;
};

// What the checks of the users' last writes compared and left out (the main
// thread's), and the writes the threads made.
struct LastWriteCounts {
  std::atomic<std::uint64_t> writes{0};
  // By the quiet checks (the main thread's).
  std::uint64_t compared = 0;
  // The last operation not made on the quiet check's connection, or failed.
  std::uint64_t leftOut = 0;
  // Checks whose calls the instrument did not answer.
  std::uint64_t checksLeftOut = 0;
  // By the user threads right after an operation, and those they could not
  // make (the connection changed or the instrument did not answer).
  std::atomic<std::uint64_t> comparedAtOnce{0};
  std::atomic<std::uint64_t> atOnceLeftOut{0};
};

class UserThread;

// The rows of the user threads' table that act on the thread's own leaf.
const std::vector<Operation<UserThread>>& OwnLeafOperations();
// During a settle, one of those that set the value, unless the thread has
// set it on the connection open now already: each quiet check has the last
// write of every thread that goes on meanwhile to compare.
void OwnLeafOnCheckConnection(UserThread& user, const Draw& d);
// Whether the instrument has carried out every call made before on
// `connection`, which is the client's open one: a call of it answered says so.
bool TakenEveryCall(Stress& stress, std::uint64_t connection);
// With the threads stopped: each thread's leaf against the outcome of its
// last operation on it, when that was made on the connection open now.
void CompareLastWrites(Stress& stress, const char* when);

//==============================================================================
// A user thread: picks operations at random from its table
// (user_operations.cc) and keeps some of what it is handed for later reads.
class UserThread {
public:
  UserThread(Stress& stress, int index);
  void Run();
  // Lets go of everything it holds (the thread has ended).
  void Release();

  // Its listeners, which live as long as the run.
  ConnectionWatcher connectionWatcher;
  MessageWatcher messageWatcher;
  ObjectWatcher objectWatcher;
  DescriptorWatcher descriptorWatcher;
  UndoWatcher undoWatcher;
  FeedbackWatcher feedbackWatcher;
  LibraryWatcher libraryWatcher;

  Stress& stress;
  Client& client;
  const int index;
  Choices choices;
  std::array<HeldObject, 6> objects;
  std::array<HeldDescriptor, 4> descriptors;
  std::array<HeldManager, 4> managers;
  // The last modulation targets collected.
  std::vector<HeldObject> targets;
  std::vector<Kept> kept;
  // Descriptors with a name keeper added, held until the slot is reused.
  std::array<boost::shared_ptr<RemoteParameterDescriptor>, 3> keeperHolds;
  std::array<NameKeeper*, 3> keeperOf{};
  OwnLeaf own;
};

const std::vector<Operation<UserThread>>& UserOperations();
// The instrument's changes (instrument_changes.cc), made by one thread.
struct Instrument;
const std::vector<Operation<Instrument>>& InstrumentChanges();
void RunInstrument(Stress& stress);
// The look-up past the notices kept, on a thread of its own: it needs no
// client or instrument of the run (directed_changes.cc).
void RunFlood(Stress& stress);
// The second client (second_client.cc), driven by one thread.
class SecondClient;
const std::vector<Operation<SecondClient>>& SecondClientOperations();

//==============================================================================
// What the quiet checks compared, state by state (quiet_check.cc); the main
// thread's own.
enum class QuietState {
  kName,
  kPath,
  kDeleted,
  kEnablement,
  kValue,
  kValueText,
  kInfo,
  kDatabase,
  kChildren,
  kChildSlots,
  kDescriptor,
  kUndoManager,
  kParent,
  kLookUps,
  kPathsHad,
  kCount
};
const char* QuietStateName(QuietState state);

struct QuietCounts {
  std::array<std::uint64_t, static_cast<std::size_t>(QuietState::kCount)> compared{};
  std::uint64_t objects = 0;          // the instrument had
  std::uint64_t lived = 0;            // proxies compared that were filed before the check
  std::uint64_t made = 0;             // proxies the check made (an object no one held)
  std::uint64_t healed = 0;           // child lists that differed after a raced digest, read again
  std::uint64_t pickedUp = 0;         // held proxies no longer the directory's, replaced by its
  std::uint64_t keptInvalid = 0;      // slots keeping a proxy that turned invalid (MadeUnreadable)
  std::uint64_t pathsNowNone = 0;     // paths had before that name nothing now
  std::uint64_t pathsHadLeftOut = 0;  // paths had before of an object no proxy could be had of
  std::uint64_t& operator[](QuietState state) { return compared[static_cast<std::size_t>(state)]; }
  std::uint64_t operator[](QuietState state) const { return compared[static_cast<std::size_t>(state)]; }
  void Add(const QuietCounts& other);
};

struct QuietSummary {
  QuietCounts main;
  QuietCounts second;
  std::uint64_t checks = 0;
  std::uint64_t attempts = 0;
  std::uint64_t secondChecks = 0;
  // Proxies the settles held of objects that no notice since could take
  // from the directory, each found still the directory's by its check.
  std::uint64_t kept = 0;
};

//==============================================================================
// The changes directed at a look-up of the probe (directed_changes.cc): how
// many compared what the look-up handed out, and how many were left out
// (the probe could not look, or the instrument did not answer in time).
enum class Directed {
  kChangedWhileLookedUp,
  kMovedUnderAnotherParent,
  kBurst,
  kPastTheNoticesKept,
  kLevelMoved,
  kCount
};
const char* DirectedName(Directed kind);
struct DirectedCounts {
  static constexpr std::size_t kKinds = static_cast<std::size_t>(Directed::kCount);
  std::array<std::atomic<std::uint64_t>, kKinds> compared{};
  std::array<std::atomic<std::uint64_t>, kKinds> leftOut{};
  // The longest one of each kind took, in milliseconds.
  std::array<std::atomic<std::uint64_t>, kKinds> longestMs{};
  // Under a burst: the most digests one look-up asked, and the longest one
  // took.
  std::atomic<std::uint64_t> burstDigests{0};
  std::atomic<std::uint64_t> burstMs{0};
};

//==============================================================================
// Keeps the instrument's changes away from a client's Connect until the
// client hears the instrument's notices (ConnectTracked, for the
// connections that quiet checks compare), and from a settle's start: the
// instrument waits between changes while any thread holds them. A holder
// waits only for the change under way, which waits for no holder.
class ChangeHold {
public:
  // The instrument, around each change and what it publishes with it.
  class Change {
  public:
    explicit Change(ChangeHold* hold);
    ~Change();
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

  private:
    ChangeHold* const hold;
  };
  // Returns once no change is under way; none begins until Release.
  void Hold();
  void Release();

private:
  std::mutex mutex;  // guards `holds` and `changing`; a leaf
  std::condition_variable changed;
  int holds = 0;
  bool changing = false;
};

class ChangesHeld {
public:
  explicit ChangesHeld(ChangeHold& hold) : hold(hold) { hold.Hold(); }
  ~ChangesHeld() { hold.Release(); }
  ChangesHeld(const ChangesHeld&) = delete;
  ChangesHeld& operator=(const ChangesHeld&) = delete;

private:
  ChangeHold& hold;
};

//==============================================================================
// Lets the main thread stop every thread of the run between operations for
// a quiet check, and go on afterwards.
class Pause {
public:
  // Called by the threads of the run between operations.
  void Point();
  // Asks the `threads` threads of the run to stop at their next Point and
  // waits, within `bound`, until they all have; false otherwise (they go
  // on, and a Resume is still due).
  bool Hold(int threads, std::chrono::milliseconds bound);
  void Resume();

private:
  std::atomic<bool> requested{false};
  std::mutex mutex;  // guards `stopped`; a leaf
  std::condition_variable changed;
  int stopped = 0;
};

//==============================================================================
// The state every thread of the run shares. Declared in the order of its
// lifetime: the clients last, so that they go first, while the servers and
// every listener they may still call exist.
class Stress {
public:
  explicit Stress(const Settings& settings);
  ~Stress();

  // Runs the user threads, the instrument and the second client for the
  // time set, with a quiet check every few seconds and at the end, then
  // stops and joins them.
  void Run();
  // Lets go of everything the threads and the listeners hold, removes the
  // connection listeners and ends the listeners' own actions.
  void ReleaseEverything();
  // Ends the client (the client's end), then checks that every remap it
  // started has completed.
  void EndClient();

  bool On(int feature) const { return features.Enabled(feature); }
  bool On(const char* name) const { return features.Enabled(features.Find(name)); }
  // Whether the directed changes of `kind` (Directed) have compared fewer
  // than CheckMinimums asks.
  bool DirectedShort(std::size_t kind) const;
  // Whether no kind is short; of them, those that take turns on the
  // instrument's thread (all but the flood, RunFlood).
  bool DirectedReached() const;
  bool DirectedTurnsReached() const;
  std::string ClientName(std::uint32_t pick);
  // The client's Connect (ConnectTracked; `whole` for a quiet check's).
  int Connect(std::uint32_t pick, bool whole = false);
  // Whether the connection has lived the time chosen for it when it was
  // made: the owner's closes wait for that, so that connections last up to
  // some hundred milliseconds however fast the build runs.
  bool Aged() const {
    return !goingOn && MillisecondsIntoRun() - connectedAtMs.load() >= lifetimeMs.load() &&
           userSteps.load() - connectedAtStep.load() >= lifetimeSteps.load();
  }
  // Whether the listeners may act (close, connect, let go of things): not
  // while the run stops or a quiet check settles or looks.
  bool ListenersMayAct() const { return !stopping && !quiet && !settling; }
  // Whether the user threads and the instrument may close the connection:
  // not while a quiet check settles, so that the proxies it looks at are
  // many and of one connection. Asked again inside the front-end gate
  // before a close or connect, and by the instrument inside a change, so
  // that none begins once a settle has set it between changes and passed
  // the gate.
  bool MayClose() const { return !settling; }
  // A listener's call: logs it and, unless the run is stopping or quiet, now
  // and then lets go of a reference from the drop box or closes the client
  // (once the connection has lived a while, unless `early`).
  void Heard(const char* what, int closePerMille, bool early = false);
  // Connects again from inside a ClientClosed call.
  void ConnectFromListener();
  // Closes from inside a listener call, as the gate allows on a user thread.
  void CloseFromListener(const char* what);
  // Waits, within `bound`, until no listener call acts on the client any
  // more: once `stopping` is set, none begins to.
  bool WaitForListenersActing(std::chrono::milliseconds bound);
  // Something handed out read otherwise than it did when handed out, two
  // things handed out for one id, a view that differs from the
  // instrument's: of a kind (how it is reported), with its details.
  void Problem(const std::string& kind, const std::string& detail = std::string());
  // Each kind reported: how often, when first and its first details.
  struct ProblemKind {
    std::string kind;
    std::uint64_t count = 0;
    int firstMs = 0;
    std::string firstDetail;
  };
  std::vector<ProblemKind> Problems();
  NameKeeper* NewKeeper();
  LibraryWatcher* NewLibraryWatcher();
  // A watcher of the markers a connect publishes to learn that its client
  // hears the instrument; it lives as long as the run, since a removal made
  // inside a listener call does not wait for a call of it under way.
  MarkerWatcher* NewHearingWatcher();
  // A proxy a user renamed on this computer (Object::SetName): its name may
  // differ from the instrument's from then on.
  void RenamedByUser(const Object* object);
  bool WasRenamedByUser(const Object* object);
  // An object the instrument gave a descriptor the client cannot load: a
  // proxy of it refreshed then turns invalid for good, and a parent's slot
  // may keep that one beside the valid proxy a later look-up makes.
  void MadeUnreadable(std::int64_t id);
  bool WasMadeUnreadable(std::int64_t id);

  const Settings settings;
  Features features;
  // Listener behaviours, by index in `features`.
  int descriptorDeleted = -1;
  int closeInListener = -1;
  int connectInListener = -1;
  int dropInListener = -1;
  // How far each client has come through the child notices: before the
  // servers, whose threads tell them of the digests they answer.
  NoticeTracker tracker;
  NoticeTracker secondTracker;
  ObjectTreeServer server;
  // The second instrument, which the second client connects to at times.
  ObjectTreeServer otherServer;
  FrontEndGate gate;
  DropBox dropBox;
  Pause pause;
  ChangeHold changes;
  MarkerWatcher marker;
  std::unique_ptr<MeetingPoint> meetings;
  std::atomic<std::int64_t> markers{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> quiet{false};
  std::atomic<bool> settling{false};
  // Past the run's length, going on to reach the minimums: no connection
  // grows old (Aged) and the instrument says no goodbye, so that the time
  // left is not spent on look-ups of connections gone.
  std::atomic<bool> goingOn{false};
  // When our last Connect succeeded, and how long that connection is to
  // live at least (see Aged).
  std::atomic<int> connectedAtMs{0};
  std::atomic<int> lifetimeMs{0};
  // The same in the user threads' steps: on a loaded machine a connection
  // that lived its time alone would have served few of them, and the
  // identity checks would compare little but proxies of connections gone.
  std::atomic<std::uint64_t> userSteps{0};
  std::atomic<std::uint64_t> connectedAtStep{0};
  std::atomic<std::uint64_t> lifetimeSteps{0};
  std::atomic<std::uint64_t> listenerCalls{0};
  // Listener calls that may act (Heard, ConnectFromListener), counted
  // before they ask ListenersMayAct.
  std::atomic<int> listenersActing{0};
  std::atomic<std::uint64_t> connectNames{0};
  // Identity checks made and left out, for the summary and the minimum.
  IdentityCounts identity;
  // The latest connection of the client that a Connect has made, from when
  // that Connect has returned: it has let every caller's calls through
  // since (a connection on its way lets only its connecting thread's), so
  // that a user's call made on it from start to end reached the instrument
  // unless the connection closed.
  std::atomic<std::uint64_t> readyConnection{0};
  LastWriteCounts lastWrites;
  DirectedCounts directed;
  // The quiet checks (the main thread's own).
  QuietSummary quietSummary;
  std::atomic<bool> leaksFound{false};
  // The remaps of the main client.
  Remaps remaps;
  // PathsLost() of the instrument when the settle's connect began: the
  // paths lost since, which the quiet check looks up (the main thread's).
  std::uint64_t pathsLostBefore = 0;
  // When the last quiet check ended (the main thread's).
  Clock::time_point checksEnded;

  std::vector<std::unique_ptr<UserThread>> users;
  std::unique_ptr<SecondClient> second;

  // Looks for what the clients made and nothing reaches, under
  // LeakSanitizer; `when` says where in the run. Left out while another is
  // under way, or while the run cannot spare the time (stress_test.cc).
  void LookForLeaks(const char* when);
  // The leak checks made during the run and those left out, with the
  // longest and all the time they took (for the summary).
  struct LeakChecks {
    std::uint64_t made = 0;
    std::uint64_t leftOut = 0;
    Clock::duration longest{};
    Clock::duration total{};
    // None begins before this (kLeakCheckSpacing).
    Clock::time_point next{};
  };
  LeakChecks LeakCheckCounts();

private:
  // Lets the threads run a while without closes before a quiet check,
  // holding the directory's proxy of every object meanwhile (`watched`), so
  // that the check finds many that lived through the instrument's changes.
  void Settle(std::vector<HeldObject>& watched);
  // Compares the client's view with the instrument's once the threads have
  // stopped; false when it could not (no marker came back, or the
  // connection changed, also since the settle took `watched`), with why in
  // `why`.
  bool QuietCheck(const char* when, const std::vector<HeldObject>& watched, std::string* why);
  // Whether the run has compared what CheckMinimums asks; of it, what only
  // the quiet checks compare.
  bool MinimumsReached() const;
  bool QuietMinimumsReached() const;
  // What is short of its minimum, with the counts; empty when nothing.
  std::string Short() const;

public:
  // Whether the meetings compared are short of their minimum.
  bool MeetingsShort() const;
  // Whether any row that sets an own leaf's value is left on, and so the
  // users' last writes have a minimum; the quiet checks' minimum.
  bool LastWritesOn() const;
  std::uint64_t MinimumLastWrites() const;

private:
  // Guards the three arenas, the problems and the renamed set; a leaf.
  std::mutex arenaMutex;
  std::deque<NameKeeper> keepers;
  std::deque<LibraryWatcher> libraryWatchers;
  std::deque<MarkerWatcher> hearingWatchers;
  std::vector<ProblemKind> problems;
  std::set<const Object*> renamedByUser;
  std::set<std::int64_t> madeUnreadable;
  // Guards `leakChecks`, and is held through a check: one at a time; a leaf.
  std::mutex leakCheckMutex;
  LeakChecks leakChecks;

  // Last, see above.
  std::unique_ptr<Client> ownedClient;

public:
  Client& client;
};

// Connects `client` to `server` through `connect` (0 on success), and has
// `tracker` learn of the connection. A subscriber hears what its publisher
// sends once its subscription has reached it, which a loaded machine can
// put tens of milliseconds after Connect has returned and after the
// client's first look-ups, and no client can tell a notice it never heard.
// What was published before the Connect began goes out first to the
// subscribers there are, so that the client hears none of it; of what is
// published later it hears all from some point on (NoticeTracker models
// that point). With `whole`, the instrument makes no change (ChangeHold)
// until the client has heard a marker published after its Connect began,
// so that no notice of a change is lost to it: the connections the quiet
// checks compare are made so, since a proxy that missed a notice would
// stay stale.
int ConnectTracked(Stress& stress, Client& client, ObjectTreeServer& server, NoticeTracker& tracker,
                   const std::function<int()>& connect, bool whole);

//==============================================================================
// Draws `actor`'s operations (a user thread's, the second client's, the
// instrument's changes) from `table` by weight, with `choices`, until
// the run stops; `rest` is given each draw after its step, to pause as the
// actor does. Each step of an actor that looks up objects of a client holds
// `tracker`'s Looking; each of the instrument's, with its rest, is a change
// of `changes`.
template <typename Actor, typename Rest>
void RunOperations(Stress& stress, Actor& actor, Choices& choices, const std::vector<Operation<Actor>>& table,
                   NoticeTracker* tracker, Rest rest, ChangeHold* changes = nullptr) {
  std::vector<int> features;
  for (const Operation<Actor>& operation : table) features.push_back(stress.features.Find(operation.name));
  const std::uint32_t total = TotalWeight(table);
  while (!stress.stopping) {
    stress.pause.Point();
    const std::uint32_t pick = choices.Next() % total;
    const Draw draw = NextDraw(choices);
    const std::size_t chosen = PickByWeight(table, pick);
    const ChangeHold::Change change(changes);
    if (stress.On(features[chosen])) {
      Log(table[chosen].name, draw.r[0] % 1000, draw.r[1] % 1000);
      const NoticeTracker::Looking looking(tracker);
      table[chosen].step(actor, draw);
      stress.features.Count(features[chosen]);
    }
    rest(draw);
  }
}

}  // namespace Orrery::StressTest
