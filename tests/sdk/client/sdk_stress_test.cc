// The SDK as a whole under load: several threads of an application call its
// public operations at random, each within what the headers promise, while
// the object-tree server renames objects, reassigns descriptors and undo
// managers, changes descriptors, deletes and replaces objects and now and
// then says goodbye. The listeners act from inside their calls as an
// application's do: they read what they are told about, let go of
// references, close the client and connect again. A single case finds one
// instance of a fault; this is where the next of its class should show
// first: something handed out or called freed under its user
// (AddressSanitizer), or rewritten while another thread reads it
// (ThreadSanitizer).
//
// Environment, for local runs:
//   ORRERY_STRESS_SEED     replays a run: every thread makes the same choices
//                          (the interleavings differ, as they must)
//   ORRERY_STRESS_SECONDS  how long the threads run (30)
//   ORRERY_STRESS_THREADS  user threads (5)
//   ORRERY_STRESS_SKIP     operations and listener behaviours left out, by
//                          name, comma-separated, to look past a fault
//                          already known (the names are printed at the start)
// The seed is printed at the start and, with each thread's last operations,
// again on a failure: a check, a sanitizer's report, a crash or a hang.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemotePerformanceMixerFeedback.h"
#include "API/RemoteSoundLibrary.h"
#include "API/RemoteUndoManager.h"
#include "API/SoundLibraryBase.h"
#include "Object/ListenerList.h"
#include "Object/RemoteObject.h"
#include "Parameter/ParameterControlTaper.h"
#include "Parameter/ParameterDescriptorStorage.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/deadlock_watchdog.h"
#include "support/object_tree_server.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace Orrery {
namespace {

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

// A thread that waits for the other side of the front-end gate gives up
// after this and skips what it meant to do: a close or a connect waits for
// uses of the front-ends, which are short; a use waits less for closes and
// connects, which come often.
constexpr auto kGateBound = 1000ms;
constexpr auto kUseGateBound = 50ms;
// After the run, the threads' last operations end within this, or the run
// counts as hung.
constexpr auto kFinishBound = 60s;

//==============================================================================
// Settings from the environment.

struct Settings {
  std::uint64_t seed = 0;
  int seconds = 30;
  int threads = 5;
  std::set<std::string> skipped;
};

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

Settings ReadSettings() {
  Settings settings;
  const char* seed = std::getenv("ORRERY_STRESS_SEED");
  if (seed != nullptr && *seed != '\0') {
    settings.seed = std::strtoull(seed, nullptr, 0);
  } else {
    std::random_device device;
    settings.seed = (std::uint64_t{device()} << 32) ^ device();
  }
  if (const char* seconds = std::getenv("ORRERY_STRESS_SECONDS"); seconds != nullptr && *seconds != '\0')
    settings.seconds = std::max(1, std::atoi(seconds));
  if (const char* threads = std::getenv("ORRERY_STRESS_THREADS"); threads != nullptr && *threads != '\0')
    settings.threads = std::clamp(std::atoi(threads), 1, 16);
  if (const char* skip = std::getenv("ORRERY_STRESS_SKIP"); skip != nullptr) {
    std::string name;
    for (const char* c = skip;; ++c) {
      if (*c == ',' || *c == '\0') {
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (!name.empty()) settings.skipped.insert(name);
        name.clear();
        if (*c == '\0') break;
      } else if (*c != ' ' || !name.empty()) {
        name += *c;
      }
    }
  }
  return settings;
}

//==============================================================================
// What each thread did last, printed on a failure. A thread's own log is
// written only by that thread; the lists below are read by whichever thread
// reports.

struct RunInfo {
  std::uint64_t seed = 0;
  Clock::time_point start;
};
// Written before any thread of the run starts.
RunInfo gRun;

int MillisecondsIntoRun() {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gRun.start).count());
}

// Set on the first sanitizer report, so that the logs keep the operations
// around it rather than those of the rest of the run.
std::atomic<bool> gLogsFrozen{false};

class OpLog {
public:
  explicit OpLog(std::string name) : name(std::move(name)) {}

  void Add(const char* what, long long a, long long b) {
    if (gLogsFrozen.load(std::memory_order_relaxed)) return;
    const int ms = MillisecondsIntoRun();
    std::lock_guard<std::mutex> lock(mutex);
    entries[count % kSize] = {ms, what, a, b};
    ++count;
    lastMs.store(ms, std::memory_order_relaxed);
  }

  // Best effort: a thread that crashed while writing its log leaves the lock
  // held, and the entries are printed as they are.
  void Print(std::FILE* out) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    for (int attempt = 0; !lock.owns_lock() && attempt < 20; ++attempt) {
      std::this_thread::sleep_for(5ms);
      lock.try_lock();
    }
    std::fprintf(out, "  %s, %llu operations, the last ones:\n", name.c_str(),
                 static_cast<unsigned long long>(count));
    const std::uint64_t first = count > kSize ? count - kSize : 0;
    for (std::uint64_t i = first; i < count; ++i) {
      const Entry& entry = entries[i % kSize];
      std::fprintf(out, "    %8.3f s  %s (%lld, %lld)\n", entry.ms / 1000.0, entry.what, entry.a, entry.b);
    }
  }

  int LastMs() const { return lastMs.load(std::memory_order_relaxed); }
  const std::string name;

private:
  struct Entry {
    int ms;
    const char* what;
    long long a, b;
  };
  static constexpr std::size_t kSize = 40;
  std::mutex mutex;  // guards entries and count; a leaf
  std::array<Entry, kSize> entries{};
  std::uint64_t count = 0;
  std::atomic<int> lastMs{-1};
};

thread_local OpLog* tLog = nullptr;
// The threads of the test itself (user threads, the chaos thread, the main
// thread); any other thread that calls a listener is one of the SDK's.
thread_local bool tOurThread = false;

class Logs {
public:
  // Never destroyed: the SDK's threads may log while the program ends.
  static Logs& Get() {
    static Logs* const logs = new Logs;
    return *logs;
  }

  // Names the calling thread's log; a thread of the test calls it first.
  void Begin(std::string name) {
    tOurThread = true;
    tLog = Make(std::move(name));
  }

  OpLog& Mine() {
    if (tLog == nullptr) tLog = Make("SDK thread " + std::to_string(sdkThreads.fetch_add(1) + 1));
    return *tLog;
  }

  // The logs of the test's threads, then the four SDK threads' that logged
  // last (the client thread among them).
  void Print(std::FILE* out) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    for (int attempt = 0; !lock.owns_lock() && attempt < 20; ++attempt) {
      std::this_thread::sleep_for(5ms);
      lock.try_lock();
    }
    if (!lock.owns_lock()) return;
    // Nothing allocated: this may run in a signal handler.
    std::array<OpLog*, 4> sdk{};
    for (const auto& log : all) {
      if (log->LastMs() < 0) continue;
      if (log->name.compare(0, 4, "SDK ") != 0) {
        log->Print(out);
        continue;
      }
      // Keeps the four that logged last, the latest first.
      OpLog* candidate = log.get();
      for (OpLog*& kept : sdk) {
        if (kept == nullptr || candidate->LastMs() > kept->LastMs()) std::swap(kept, candidate);
        if (candidate == nullptr) break;
      }
    }
    for (OpLog* log : sdk) {
      if (log != nullptr) log->Print(out);
    }
  }

private:
  OpLog* Make(std::string name) {
    std::lock_guard<std::mutex> lock(mutex);
    all.push_back(std::make_unique<OpLog>(std::move(name)));
    return all.back().get();
  }

  std::mutex mutex;  // guards `all`; a leaf
  std::deque<std::unique_ptr<OpLog>> all;
  std::atomic<int> sdkThreads{0};
};

void Log(const char* what, long long a = 0, long long b = 0) { Logs::Get().Mine().Add(what, a, b); }

void PrintSeed(std::FILE* out, const char* why) {
  std::fprintf(
      out, "[ stress   ] %s: seed %llu (ORRERY_STRESS_SEED=%llu replays the choices), %.3f s into the run\n",
      why, static_cast<unsigned long long>(gRun.seed), static_cast<unsigned long long>(gRun.seed),
      MillisecondsIntoRun() / 1000.0);
}

std::atomic<bool> gFailurePrinted{false};
std::atomic<bool> gSanitizerReported{false};
// When ThreadSanitizer first reported, in milliseconds into the run.
std::atomic<int> gFirstReportMs{-1};

// The seed and the logs, once per run.
void PrintFailure(const char* why) {
  if (gFailurePrinted.exchange(true)) return;
  gLogsFrozen = true;
  PrintSeed(stderr, why);
  if (const int first = gFirstReportMs.load(); first >= 0)
    std::fprintf(stderr, "[ stress   ] ThreadSanitizer first reported %.3f s into the run\n", first / 1000.0);
  Logs::Get().Print(stderr);
  PrintSeed(stderr, why);
  std::fflush(stderr);
}

extern "C" void OnSanitizerDeath() { PrintFailure("a sanitizer ended the run"); }

void OnFatalSignal(int signal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's report under way on another thread (the same fault met
  // twice) ends the run itself once printed; an abort here would cut it off.
  std::this_thread::sleep_for(3s);
#endif
  // The thread that met it, by the name of its log.
  if (tLog != nullptr) std::fprintf(stderr, "[ stress   ] signal %d on %s\n", signal, tLog->name.c_str());
  PrintFailure(signal == SIGABRT ? "the run aborted" : "the run crashed");
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Prints the seed and the logs when the run dies: a sanitizer's report that
// ends it, an abort ("pure virtual method called") or, without sanitizers,
// a crash. The sanitizers handle crashes themselves and then die through
// the callback.
void ReportFailuresOfTheProcess() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_set_death_callback(&OnSanitizerDeath);
  std::signal(SIGABRT, &OnFatalSignal);
#else
  for (const int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) std::signal(signal, &OnFatalSignal);
#endif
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

Draw NextDraw(Choices& choices) {
  Draw draw;
  for (std::uint32_t& value : draw.r) value = choices.Next();
  return draw;
}

// Picks an operation from a table by weight: `pick` below the weights' sum.
template <typename Operation>
std::uint32_t TotalWeight(const std::vector<Operation>& table) {
  std::uint32_t total = 0;
  for (const Operation& operation : table) total += static_cast<std::uint32_t>(operation.weight);
  return total;
}

template <typename Operation>
const Operation& PickByWeight(const std::vector<Operation>& table, std::uint32_t pick) {
  std::uint32_t at = 0;
  std::size_t chosen = 0;
  while (at + static_cast<std::uint32_t>(table[chosen].weight) <= pick)
    at += static_cast<std::uint32_t>(table[chosen++].weight);
  return table[chosen];
}

// The choices of listener calls: the thread a listener is called on varies
// with the interleaving, so they are seeded from the run's seed but not
// replayed.
std::mt19937& ListenerRandom() {
  static std::atomic<std::uint64_t> threads{0};
  thread_local std::mt19937 random(static_cast<std::uint32_t>(Mix(gRun.seed ^ Mix(++threads))));
  return random;
}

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

  bool Enter(Side side, std::chrono::milliseconds bound) {
    if (depth[side] > 0) {
      ++depth[side];
      return true;
    }
    if (depth[1 - side] > 0) return false;
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, bound, [&] { return inside[1 - side] == 0; })) return false;
    ++inside[side];
    ++depth[side];
    return true;
  }

  void Leave(Side side) {
    if (--depth[side] > 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      --inside[side];
    }
    changed.notify_all();
  }

private:
  static thread_local int depth[2];
  std::mutex mutex;  // guards `inside`; a leaf
  std::condition_variable changed;
  int inside[2] = {0, 0};
};
thread_local int FrontEndGate::depth[2] = {0, 0};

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

  template <typename T>
  void Put(T item) {
    T overflow;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto& list = List<T>();
      if (list.size() < kCapacity) {
        list.push_back(std::move(item));
        return;
      }
      overflow = std::move(list.front());
      list.front() = std::move(item);
    }
    // `overflow` goes here, after the lock.
  }

  // Takes one out, by `pick`, and lets go of it after the lock.
  void DropOne(std::uint32_t pick) {
    boost::intrusive_ptr<Object> object;
    boost::shared_ptr<RemoteParameterDescriptor> descriptor;
    boost::shared_ptr<RemoteUndoManager> manager;
    {
      std::lock_guard<std::mutex> lock(mutex);
      switch (pick % 3) {
        case 0:
          TakeOut(objects, pick, object);
          break;
        case 1:
          TakeOut(descriptors, pick, descriptor);
          break;
        default:
          TakeOut(managers, pick, manager);
          break;
      }
    }
    Log("drop in listener call", static_cast<long long>(pick % 3), object || descriptor || manager);
  }

  void Clear() {
    std::vector<boost::intrusive_ptr<Object>> o;
    std::vector<boost::shared_ptr<RemoteParameterDescriptor>> d;
    std::vector<boost::shared_ptr<RemoteUndoManager>> m;
    std::lock_guard<std::mutex> lock(mutex);
    o.swap(objects);
    d.swap(descriptors);
    m.swap(managers);
    // Let go of after the lock: declared before it.
  }

private:
  template <typename T>
  static void TakeOut(std::vector<T>& list, std::uint32_t pick, T& into) {
    if (list.empty()) return;
    const std::size_t at = (pick / 3) % list.size();
    into = std::move(list[at]);
    list[at] = std::move(list.back());
    list.pop_back();
  }
  template <typename T>
  std::vector<T>& List();

  // Guards the three lists; nothing is let go of and no SDK call is made
  // while it is held.
  std::mutex mutex;
  std::vector<boost::intrusive_ptr<Object>> objects;
  std::vector<boost::shared_ptr<RemoteParameterDescriptor>> descriptors;
  std::vector<boost::shared_ptr<RemoteUndoManager>> managers;
};
template <>
std::vector<boost::intrusive_ptr<Object>>& DropBox::List() {
  return objects;
}
template <>
std::vector<boost::shared_ptr<RemoteParameterDescriptor>>& DropBox::List() {
  return descriptors;
}
template <>
std::vector<boost::shared_ptr<RemoteUndoManager>>& DropBox::List() {
  return managers;
}

//==============================================================================
// The names of the user threads' operations and of the listeners' behaviours,
// each of which ORRERY_STRESS_SKIP can leave out.
enum Feature {
  kConnect,
  kClose,
  kClientStrings,
  kConnectionListener,
  kMessageListener,
  kTakeObject,
  kTakeChild,
  kDropObject,
  kReadObject,
  kObjectListener,
  kResolveAlias,
  kSetValue,
  kObjectDescriptor,
  kObjectUndoManager,
  kTakeDescriptor,
  kDropDescriptor,
  kReadDescriptor,
  kValueGroups,
  kTaper,
  kConvert,
  kModulationSource,
  kDescriptorListener,
  kNameKeeper,
  kLocalDescriptor,
  kTakeUndoManager,
  kDropUndoManager,
  kReadUndoManager,
  kChangeListener,
  kMixerFeedback,
  kSoundLibrary,
  kRereadKept,
  kHandToListeners,
  kLocalNotification,
  // Listener behaviours.
  kDescriptorDeleted,  // a descriptor's listener reads it in ParameterDescriptorDeleted
  kCloseInListener,
  kConnectInListener,
  kDropInListener,
  // The server's changes.
  kRename,
  kRenameDescriptor,
  kDescriptorChanged,
  kReassignDescriptor,
  kReassignUndoManager,
  kRefreshChild,
  kReplaceChild,
  kDeleteObject,
  kDeleteChildren,
  kChangeModulationSource,
  kValueChanged,
  kInfoChanged,
  kUndoNotice,
  kSoundNotice,
  kFeedbackNotice,
  kGoodbye,
  kFeatureCount
};

const char* const kFeatureNames[kFeatureCount] = {
    "connect",
    "close",
    "client strings",
    "connection listener",
    "server-message listener",
    "take object",
    "take child",
    "drop object",
    "read object",
    "object listener",
    "resolve alias",
    "set value",
    "object descriptor",
    "object undo manager",
    "take descriptor",
    "drop descriptor",
    "read descriptor",
    "value groups",
    "taper",
    "convert",
    "modulation source",
    "descriptor listener",
    "name keeper",
    "local descriptor",
    "take undo manager",
    "drop undo manager",
    "read undo manager",
    "change listener",
    "mixer feedback",
    "sound library",
    "reread kept",
    "hand to listeners",
    "local notification",
    "descriptor deleted",
    "close in listener",
    "connect in listener",
    "drop in listener",
    "rename",
    "rename descriptor",
    "descriptor changed",
    "reassign descriptor",
    "reassign undo manager",
    "refresh child",
    "replace child",
    "delete object",
    "delete children",
    "change modulation source",
    "value changed",
    "info changed",
    "undo notice",
    "sound notice",
    "feedback notice",
    "goodbye",
};

class Stress;
class UserThread;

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
  void ObjectRenamed(Object* object) override;
  void ObjectValueChanged(Object* object) override;
  void ObjectValueDescriptorReassigned(Object* object) override;
  void ObjectInfoChanged(Object* object) override;
  void ChildChanged(Object* object, int index, Object* child) override;
  void ChildRemoved(Object* object, int start, int count) override;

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
                                    const std::map<Poco::UUID, std::string>&) override {
    Heard(library, "collections added");
  }
  void SoundLibraryCollectionsRemoved(SoundLibraryBase* library,
                                      const std::map<Poco::UUID, std::string>&) override {
    Heard(library, "collections removed");
  }
  void SoundLibrarySoundsAdded(SoundLibraryBase* library, const SparseSet<long long>&) override {
    Heard(library, "sounds added");
  }
  void SoundLibrarySoundsRemoved(SoundLibraryBase* library, const SparseSet<long long>&) override {
    Heard(library, "sounds removed");
  }
  void SoundLibrarySoundsChanged(SoundLibraryBase* library, const SparseSet<long long>&) override {
    Heard(library, "sounds changed");
  }
  void SoundLibraryCollectionPreloadChanged(SoundLibraryBase* library, const Poco::UUID&, bool) override {
    Heard(library, "preload changed");
  }
  void SoundLibraryDeleted(SoundLibraryBase* library) override;

private:
  void Heard(SoundLibraryBase* library, const char* what);
  Stress& stress;
  const bool fresh;
  std::atomic<int> calls{0};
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
// The state every thread of the run shares. Declared in the order of its
// lifetime: the client last, so that it goes first, while the server and
// every listener it may still call exist.
class Stress {
public:
  explicit Stress(const Settings& settings);
  ~Stress();

  // Runs the user threads and the chaos thread for the time set, then
  // stops and joins them.
  void Run();
  // Lets go of everything the threads and the listeners hold, removes the
  // connection listeners and ends the listeners' own actions.
  void ReleaseEverything();

  bool Enabled(Feature feature) const { return enabled[feature]; }
  std::string ClientName(std::uint32_t pick);
  int Connect(std::uint32_t pick);
  // Whether the connection has lived the time chosen for it when it was
  // made: the owner's closes wait for that, so that connections last up to
  // some hundred milliseconds however fast the build runs.
  bool Aged() const { return MillisecondsIntoRun() - connectedAtMs.load() >= lifetimeMs.load(); }
  // A listener's call: logs it and, unless the run is stopping, now and then
  // lets go of a reference from the drop box or closes the client (once the
  // connection has lived a while, unless `early`).
  void Heard(const char* what, int closePerMille, bool early = false);
  // Connects again from inside a ClientClosed call.
  void ConnectFromListener();
  // Closes from inside a listener call, as the gate allows on a user thread.
  void CloseFromListener(const char* what);
  // Something handed out read otherwise than it did when handed out.
  void Problem(const std::string& what);
  std::vector<std::string> Problems();
  NameKeeper* NewKeeper();
  LibraryWatcher* NewLibraryWatcher();

  const Settings settings;
  std::array<bool, kFeatureCount> enabled{};
  ObjectTreeServer server;
  FrontEndGate gate;
  DropBox dropBox;
  std::atomic<bool> stopping{false};
  // When our last Connect succeeded, and how long that connection is to
  // live at least (see Aged).
  std::atomic<int> connectedAtMs{0};
  std::atomic<int> lifetimeMs{0};
  std::atomic<std::uint64_t> listenerCalls{0};
  std::atomic<std::uint64_t> connectNames{0};
  std::array<std::atomic<std::uint64_t>, kFeatureCount> done{};

private:
  friend class UserThread;
  // Guards the two arenas and the problems; a leaf.
  std::mutex arenaMutex;
  std::deque<NameKeeper> keepers;
  std::deque<LibraryWatcher> libraryWatchers;
  std::vector<std::string> problems;
  std::uint64_t problemCount = 0;

  std::vector<std::unique_ptr<UserThread>> users;

public:
  // Last, see above.
  Client client;
};

Stress::Stress(const Settings& settings) : settings(settings), server({kLeaves, kChains, kDepth, true}) {
  for (int f = 0; f < kFeatureCount; ++f) enabled[f] = settings.skipped.count(kFeatureNames[f]) == 0;
  client.SetSoundLibraryFactory([this](Client* owner) -> std::shared_ptr<SoundLibraryBase> {
    auto library = std::make_shared<RemoteSoundLibrary>(owner);
    if (LibraryWatcher* watcher = NewLibraryWatcher()) library->AddListener(watcher);
    // A first look at the library before it is handed over, as an
    // application's factory may take: the connection may close meanwhile.
    std::vector<std::string> names;
    library->GetCollectionNames({}, names);
    return library;
  });
}

std::string Stress::ClientName(std::uint32_t pick) {
  // Of many lengths, most too long for a string's own buffer, so that a
  // rename of the client moves its text.
  return "Stress client " + std::to_string(connectNames.fetch_add(1)) + " " +
         std::string(pick % 48, static_cast<char>('a' + pick % 26));
}

int Stress::Connect(std::uint32_t pick) {
  const int result = client.Connect(ClientName(pick), server.RpcEndpoint(), server.PublishEndpoint(), "");
  if (result == 0) {
    lifetimeMs = static_cast<int>(Mix(pick) % 400);
    connectedAtMs = MillisecondsIntoRun();
  }
  return result;
}

void Stress::Heard(const char* what, int closePerMille, bool early) {
  Log(what);
  ++listenerCalls;
  if (stopping) return;
  std::mt19937& random = ListenerRandom();
  if (Enabled(kDropInListener) && random() % 4 == 0) {
    dropBox.DropOne(random());
    ++done[kDropInListener];
  }
  if (closePerMille > 0 && Enabled(kCloseInListener) && static_cast<int>(random() % 1000) < closePerMille &&
      (early || Aged()))
    CloseFromListener(what);
}

void Stress::CloseFromListener(const char* what) {
  if (!tOurThread) {
    // The client thread: its own close, which leaves the front-ends in place.
    Log("close in listener call on the SDK's thread");
    client.Close();
    ++done[kCloseInListener];
    return;
  }
  GateHold hold(gate, FrontEndGate::kCloseOrConnect, 0ms);
  if (!hold) return Log("close in listener call: front-ends in use");
  Log("close in listener call", static_cast<long long>(std::strlen(what)));
  client.Close();
  ++done[kCloseInListener];
}

void Stress::ConnectFromListener() {
  if (!Enabled(kConnectInListener) || stopping) return;
  if (!tOurThread) {
    // Fails on the client thread, at once.
    Log("connect in ClientClosed on the SDK's thread", Connect(ListenerRandom()()));
    return;
  }
  GateHold hold(gate, FrontEndGate::kCloseOrConnect, 0ms);
  if (!hold) return Log("connect in ClientClosed: front-ends in use");
  Log("connect in ClientClosed", Connect(ListenerRandom()()));
  ++done[kConnectInListener];
}

void Stress::Problem(const std::string& what) {
  Log("PROBLEM");
  std::lock_guard<std::mutex> lock(arenaMutex);
  if (problems.size() < 20) problems.push_back(what);
  ++problemCount;
}

std::vector<std::string> Stress::Problems() {
  std::lock_guard<std::mutex> lock(arenaMutex);
  std::vector<std::string> all = problems;
  if (problemCount > problems.size())
    all.push_back("... " + std::to_string(problemCount - problems.size()) + " more");
  return all;
}

NameKeeper* Stress::NewKeeper() {
  // Each is told of one deletion only; a bound keeps long runs' lists short.
  std::lock_guard<std::mutex> lock(arenaMutex);
  if (keepers.size() >= 4000) return nullptr;
  keepers.emplace_back(*this);
  return &keepers.back();
}

LibraryWatcher* Stress::NewLibraryWatcher() {
  std::lock_guard<std::mutex> lock(arenaMutex);
  if (libraryWatchers.size() >= 20000) return nullptr;
  libraryWatchers.emplace_back(*this, true);
  return &libraryWatchers.back();
}

//==============================================================================
// Listener bodies.

void ReadClientStrings(Stress& stress, const Client& client) {
  if (!stress.Enabled(kClientStrings)) return;
  const std::string all = client.GetName() + "/" + client.GetProductName() + "/" +
                          client.GetProductNameCode() + "/" + client.GetProductVersion() + "/" +
                          client.GetRpcEndpoint();
  Log("client strings read", static_cast<long long>(all.size()));
}

void ConnectionWatcher::ConnectedToServer(Client* client) {
  ReadClientStrings(stress, *client);
  if (!stress.stopping && ListenerRandom()() % 4 == 0) {
    // A first look at the tree, let go of inside the call.
    const boost::intrusive_ptr<Object> root = client->GetObjectInternal(std::string("|"));
    Log("ConnectedToServer: root", root ? root->GetNumChildObjects() : -1);
  }
  stress.Heard("ConnectedToServer", 15, true);
}

void ConnectionWatcher::DisconnectedFromServer(Client* client) {
  ReadClientStrings(stress, *client);
  stress.Heard("DisconnectedFromServer", 0);
}

void ConnectionWatcher::ClientClosed(Client* client) {
  (void)client->IsClosed();
  stress.Heard("ClientClosed", 0);
  if (ListenerRandom()() % 100 < 30) stress.ConnectFromListener();
}

void MessageWatcher::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  Log("server message", message.object_id(), message.server_message_type_case());
  stress.Heard("server-message listener", 3);
}

void ObjectWatcher::ObjectDeleted(Object* object) {
  Log("object deleted", static_cast<long long>(object->GetObjectID()));
  stress.Heard("object listener: deleted", 0);
}

void ObjectWatcher::ObjectRenamed(Object* object) {
  const std::string name = object->GetName();
  Log("object renamed", static_cast<long long>(name.size()));
  stress.Heard("object listener: renamed", 3);
}

void ObjectWatcher::ObjectValueChanged(Object* object) {
  const ParameterValue value = object->GetValue();
  Log("object value changed", value.GetInt32());
  stress.Heard("object listener: value", 3);
}

void ObjectWatcher::ObjectValueDescriptorReassigned(Object* object) {
  // The object tells, so it and the descriptor it now holds are whole.
  const ParameterDescriptor* descriptor = object->GetParameterDescriptor();
  const std::string name = descriptor != nullptr ? descriptor->GetName() : "";
  Log("object descriptor reassigned", descriptor != nullptr ? descriptor->GetMaxValue() : -1,
      static_cast<long long>(name.size()));
  stress.Heard("object listener: reassigned", 3);
}

void ObjectWatcher::ObjectInfoChanged(Object* object) {
  const VPM::ObjectInfo* info = object->GetObjectInfo();
  Log("object info changed", info != nullptr ? static_cast<long long>(info->name().size()) : -1);
  stress.Heard("object listener: info", 3);
}

void ObjectWatcher::ChildChanged(Object*, int index, Object* child) {
  const std::string name = child != nullptr ? child->GetName() : "";
  Log("child changed", index, static_cast<long long>(name.size()));
  stress.Heard("object listener: child changed", 3);
}

void ObjectWatcher::ChildRemoved(Object* object, int start, int count) {
  Log("children removed", start, count);
  (void)object->GetNumChildObjects();
  stress.Heard("object listener: child removed", 3);
}

// What a descriptor hands out, read and used at once.
void ReadDescriptor(Stress& stress, const ParameterDescriptor& descriptor, std::uint32_t pick) {
  const std::string name = descriptor.GetName();
  const int type = descriptor.GetParameterType();
  const int32_t low = descriptor.GetMinValue();
  const int32_t high = descriptor.GetMaxValue();
  long long sum = static_cast<long long>(name.size()) + type + low + high;
  if (stress.Enabled(kValueGroups)) {
    const int32_t groups = descriptor.GetNumValueGroups();
    for (int32_t i = 0; i < groups; ++i)
      sum += static_cast<long long>(std::strlen(descriptor.GetValueGroupName(i)));
  }
  if (stress.Enabled(kTaper)) {
    if (const ParameterControlTaper* taper = descriptor.GetControlTaper()) {
      float slope = 0.0f;
      sum +=
          taper->TransformControlPositionToValue(static_cast<float>(pick % 101) / 100.0f, &slope).GetInt32();
    }
  }
  if (stress.Enabled(kConvert)) {
    sum += descriptor.TransformControlPositionToValue(static_cast<float>(pick % 101) / 100.0f, true, 1.0f)
               .GetInt32();
    sum += static_cast<long long>(
        descriptor.TransformValueToControlPosition(ParameterValue(int32_t(pick % 128))));
  }
  Log("descriptor read", sum);
}

void DescriptorWatcher::ParameterDescriptorChanged(const ParameterDescriptor* descriptor) {
  if (stress.Enabled(kReadDescriptor)) ReadDescriptor(stress, *descriptor, ListenerRandom()());
  stress.Heard("descriptor listener: changed", 3);
}

void DescriptorWatcher::ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) {
  // Told while the descriptor is whole: a listener may read any of it.
  if (stress.Enabled(kDescriptorDeleted)) ReadDescriptor(stress, *descriptor, ListenerRandom()());
  stress.Heard("descriptor listener: deleted", 0);
}

void NameKeeper::ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) {
  if (stress.Enabled(kDescriptorDeleted)) {
    // The name it handed out earlier, and what it says now.
    if (std::strcmp(name, copy.c_str()) != 0)
      stress.Problem("a descriptor's name handed out read \"" + std::string(name) + "\", not \"" + copy +
                     "\", when it was deleted");
    const std::string now = descriptor->GetName();
    Log("keeper: descriptor deleted", descriptor->GetParameterType(), static_cast<long long>(now.size()));
  }
  stress.Heard("keeper: deleted", 0);
}

void UndoWatcher::ChangeListenerCallback(ChangeBroadcaster* source) {
  if (auto* manager = dynamic_cast<UndoManagerBase*>(source)) {
    const std::string description = manager->GetUndoDescription();
    Log("undo status", manager->CanUndo(), static_cast<long long>(description.size()));
  }
  stress.Heard("change listener", 3);
}

void FeedbackWatcher::PerformanceMixerFeedbackReceived(const std::vector<uint64_t>& objectIds) {
  Log("mixer feedback", static_cast<long long>(objectIds.size()));
  stress.Heard("mixer feedback listener", 3);
}

void LibraryWatcher::Heard(SoundLibraryBase* library, const char* what) {
  const int call = ++calls;
  Log(what, static_cast<long long>(library->GetCollectionInfos().size()), call);
  stress.Heard(fresh ? "fresh library's listener" : "sound-library listener", fresh && call == 1 ? 150 : 3,
               fresh && call == 1);
  if (fresh && call <= 2 && !stress.stopping) {
    // Asks the library that tells, as a listener may, also after a close.
    std::vector<std::string> names;
    library->GetCollectionNames({}, names);
  }
}

void LibraryWatcher::SoundLibraryDeleted(SoundLibraryBase* library) {
  // Told from the library's destructor while it is whole.
  Log("sound library deleted", static_cast<long long>(library->GetCollectionInfos().size()));
  stress.Heard("sound-library listener: deleted", 0);
}

//==============================================================================
// A user thread: picks operations at random from the table and keeps some of
// what it is handed for later reads.
class UserThread {
public:
  UserThread(Stress& stress, int index)
      : connectionWatcher(stress),
        messageWatcher(stress),
        objectWatcher(stress),
        descriptorWatcher(stress),
        undoWatcher(stress),
        feedbackWatcher(stress),
        libraryWatcher(stress, false),
        stress(stress),
        client(stress.client),
        index(index),
        choices(Mix(stress.settings.seed ^ Mix(static_cast<std::uint64_t>(index) + 1))) {}

  void Run();
  void Release();

  // Its listeners, which live as long as the run.
  ConnectionWatcher connectionWatcher;
  MessageWatcher messageWatcher;
  ObjectWatcher objectWatcher;
  DescriptorWatcher descriptorWatcher;
  UndoWatcher undoWatcher;
  FeedbackWatcher feedbackWatcher;
  LibraryWatcher libraryWatcher;

private:
  using Step = void (UserThread::*)(const Draw&);
  struct Operation {
    Feature feature;
    int weight;
    Step step;
  };
  static const std::vector<Operation>& Table();

  void Connect(const Draw& d);
  void Close(const Draw& d);
  void ClientStrings(const Draw& d);
  void ToggleConnectionListener(const Draw& d);
  void ToggleMessageListener(const Draw& d);
  void TakeObject(const Draw& d);
  void TakeChild(const Draw& d);
  void DropObject(const Draw& d);
  void ReadObject(const Draw& d);
  void ToggleObjectListener(const Draw& d);
  void ResolveAlias(const Draw& d);
  void SetValue(const Draw& d);
  void ObjectDescriptor(const Draw& d);
  void ObjectUndoManager(const Draw& d);
  void TakeDescriptor(const Draw& d);
  void DropDescriptor(const Draw& d);
  void ReadDescriptorOp(const Draw& d);
  void ValueGroups(const Draw& d);
  void Taper(const Draw& d);
  void Convert(const Draw& d);
  void ModulationSource(const Draw& d);
  void ToggleDescriptorListener(const Draw& d);
  void AttachKeeper(const Draw& d);
  void LocalDescriptor(const Draw& d);
  void TakeUndoManager(const Draw& d);
  void DropUndoManager(const Draw& d);
  void ReadUndoManager(const Draw& d);
  void ToggleChangeListener(const Draw& d);
  void MixerFeedback(const Draw& d);
  void SoundLibrary(const Draw& d);
  void RereadKept(const Draw& d);
  void HandToListeners(const Draw& d);
  void LocalNotification(const Draw& d);

  void Keep(Kept kept, std::uint32_t pick);
  void KeepText(const char* getter, const char* text, std::uint32_t pick,
                const boost::intrusive_ptr<Object>& object,
                const boost::shared_ptr<RemoteParameterDescriptor>& descriptor);
  void Reread(const Kept& kept);
  boost::intrusive_ptr<Object>& SomeObject(std::uint32_t pick) { return objects[pick % objects.size()]; }
  boost::shared_ptr<RemoteParameterDescriptor>& SomeDescriptor(std::uint32_t pick) {
    return descriptors[pick % descriptors.size()];
  }
  boost::shared_ptr<RemoteUndoManager>& SomeManager(std::uint32_t pick) {
    return managers[pick % managers.size()];
  }
  // A descriptor: one held, or one that a held object holds (the object
  // then held in `holder`).
  const ParameterDescriptor* PickDescriptor(std::uint32_t pick, boost::intrusive_ptr<Object>& holder,
                                            boost::shared_ptr<RemoteParameterDescriptor>& held);

  Stress& stress;
  Client& client;
  const int index;
  Choices choices;
  std::array<boost::intrusive_ptr<Object>, 6> objects;
  std::array<boost::shared_ptr<RemoteParameterDescriptor>, 4> descriptors;
  std::array<boost::shared_ptr<RemoteUndoManager>, 4> managers;
  std::vector<Kept> kept;
  // Descriptors with a name keeper added, held until the slot is reused.
  std::array<boost::shared_ptr<RemoteParameterDescriptor>, 3> keeperHolds;
  std::array<NameKeeper*, 3> keeperOf{};
};

const std::vector<UserThread::Operation>& UserThread::Table() {
  // Weights: how often each is picked, against the sum of them all.
  static const std::vector<Operation> table = {
      {kConnect, 12, &UserThread::Connect},
      {kClose, 3, &UserThread::Close},
      {kClientStrings, 25, &UserThread::ClientStrings},
      {kConnectionListener, 6, &UserThread::ToggleConnectionListener},
      {kMessageListener, 10, &UserThread::ToggleMessageListener},
      {kTakeObject, 40, &UserThread::TakeObject},
      {kTakeChild, 10, &UserThread::TakeChild},
      {kDropObject, 15, &UserThread::DropObject},
      {kReadObject, 50, &UserThread::ReadObject},
      {kObjectListener, 15, &UserThread::ToggleObjectListener},
      {kResolveAlias, 5, &UserThread::ResolveAlias},
      {kSetValue, 5, &UserThread::SetValue},
      {kObjectDescriptor, 30, &UserThread::ObjectDescriptor},
      {kObjectUndoManager, 25, &UserThread::ObjectUndoManager},
      {kTakeDescriptor, 20, &UserThread::TakeDescriptor},
      {kDropDescriptor, 10, &UserThread::DropDescriptor},
      {kReadDescriptor, 30, &UserThread::ReadDescriptorOp},
      {kValueGroups, 25, &UserThread::ValueGroups},
      {kTaper, 25, &UserThread::Taper},
      {kConvert, 25, &UserThread::Convert},
      {kModulationSource, 20, &UserThread::ModulationSource},
      {kDescriptorListener, 15, &UserThread::ToggleDescriptorListener},
      {kNameKeeper, 8, &UserThread::AttachKeeper},
      {kLocalDescriptor, 8, &UserThread::LocalDescriptor},
      {kTakeUndoManager, 20, &UserThread::TakeUndoManager},
      {kDropUndoManager, 8, &UserThread::DropUndoManager},
      {kReadUndoManager, 20, &UserThread::ReadUndoManager},
      {kChangeListener, 15, &UserThread::ToggleChangeListener},
      {kMixerFeedback, 12, &UserThread::MixerFeedback},
      {kSoundLibrary, 12, &UserThread::SoundLibrary},
      {kRereadKept, 50, &UserThread::RereadKept},
      {kHandToListeners, 15, &UserThread::HandToListeners},
      {kLocalNotification, 20, &UserThread::LocalNotification},
  };
  return table;
}

void UserThread::Run() {
  Logs::Get().Begin("user thread " + std::to_string(index));
  const std::vector<Operation>& table = Table();
  const std::uint32_t total = TotalWeight(table);
  while (!stress.stopping) {
    const std::uint32_t pick = choices.Next() % total;
    const Draw draw = NextDraw(choices);
    const Operation& operation = PickByWeight(table, pick);
    if (stress.Enabled(operation.feature)) {
      Log(kFeatureNames[operation.feature], draw.r[0] % 1000, draw.r[1] % 1000);
      (this->*operation.step)(draw);
      ++stress.done[operation.feature];
    }
    // Short pauses vary the interleavings; nothing waits on them.
    if (draw.r[4] % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(draw.r[4] % 400));
  }
  Log("stopped");
}

void UserThread::Release() {
  for (auto& object : objects) object.reset();
  for (auto& descriptor : descriptors) descriptor.reset();
  for (auto& manager : managers) manager.reset();
  for (auto& hold : keeperHolds) hold.reset();
  kept.clear();
}

//==============================================================================
// The client.

void UserThread::Connect(const Draw& d) {
  // Mostly once the client has closed; now and then over an open connection,
  // which Connect closes first.
  if (!client.IsClosed() && !(d.PerMille(1, 100) && stress.Aged())) return;
  GateHold hold(stress.gate, FrontEndGate::kCloseOrConnect, kGateBound);
  if (!hold) return Log("connect: front-ends in use");
  Log("connect", stress.Connect(d.r[2]));
}

void UserThread::Close(const Draw& d) {
  if (!stress.Aged() || !d.PerMille(1, 500)) return;
  GateHold hold(stress.gate, FrontEndGate::kCloseOrConnect, kGateBound);
  if (!hold) return Log("close: front-ends in use");
  client.Close();
  Log("closed", client.IsClosed());
}

void UserThread::ClientStrings(const Draw& d) {
  ReadClientStrings(stress, client);
  (void)client.GetClientId();
  (void)client.GetConnectionCount();
  const std::string* strings[] = {&client.GetName(), &client.GetProductName(), &client.GetProductNameCode(),
                                  &client.GetProductVersion(), &client.GetRpcEndpoint()};
  const std::string& kept = *strings[d.Below(1, 5)];
  if (d.r[3] % 2 == 0) {
    // What it was handed: the string itself, never rewritten, and so its
    // text too, which a later Connect must leave as it was.
    KeepText("a client string's text", kept.c_str(), d.r[2], nullptr, nullptr);
    return;
  }
  Kept k;
  k.kind = Kept::Kind::kClientString;
  k.getter = "a client string";
  k.clientString = &kept;
  Keep(std::move(k), d.r[2]);
}

void UserThread::ToggleConnectionListener(const Draw& d) {
  if (d.r[1] % 2 == 0) {
    client.AddConnectionListener(&connectionWatcher);
  } else {
    client.RemoveConnectionListener(&connectionWatcher);
  }
}

void UserThread::ToggleMessageListener(const Draw& d) {
  const std::uint64_t ids[] = {
      ObjectTreeServer::kRootId,
      static_cast<std::uint64_t>(stress.server.LeafId(static_cast<int>(d.Below(2, 4)))),
      static_cast<std::uint64_t>(kFrontEndObjectId),
      static_cast<std::uint64_t>(ObjectTreeServer::kLeafDescriptorId),
      static_cast<std::uint64_t>(kFirstNamedUndoManager),
      static_cast<std::uint64_t>(kFirstOwnUndoManager + d.Below(3, kOwnUndoManagers))};
  const std::uint64_t id = ids[d.Below(1, 6)];
  if (d.r[2] % 2 == 0) {
    client.AddServerMessageListener(id, &messageWatcher);
  } else {
    client.RemoveServerMessageListener(id, &messageWatcher);
  }
}

//==============================================================================
// Objects.

std::string SomePath(const Draw& d, int i) {
  const std::uint32_t kind = d.r[i] % 10;
  if (kind == 0) return "|";
  if (kind < 6) return "|Item " + std::to_string(d.r[i + 1] % kLeaves);
  std::string path = "|Chain " + std::to_string(d.r[i + 1] % kChains);
  const int levels = static_cast<int>((d.r[i] / 10) % kDepth);
  for (int l = 1; l <= levels; ++l) path += "|Level " + std::to_string(l);
  return path;
}

void UserThread::TakeObject(const Draw& d) {
  boost::intrusive_ptr<Object> object;
  if (d.r[1] % 4 != 0) {
    object = client.GetObjectInternal(SomePath(d, 2));
  } else if (auto* held = dynamic_cast<RemoteObject*>(SomeObject(d.r[2]).get())) {
    // By id: a child's (which the server may have replaced) or a parent's.
    const int children = held->GetNumChildObjects();
    const std::vector<uint64_t> parents = held->GetParentIds();
    std::uint64_t id = 0;
    if (children > 0 && d.r[3] % 2 == 0) {
      id = held->GetChildObjectId(static_cast<int>(d.r[3] / 2 % static_cast<std::uint32_t>(children)));
    } else if (!parents.empty()) {
      id = parents[d.r[3] / 2 % parents.size()];
    }
    if (id != 0) object = client.GetObjectInternal(id);
  }
  Log("object taken", object ? static_cast<long long>(object->GetObjectID()) : 0);
  SomeObject(d.r[4]) = std::move(object);
}

void UserThread::TakeChild(const Draw& d) {
  // Below the chain the server never changes, a child pointer stays in its
  // parent's slot while the parent is held: a reference is taken at once.
  boost::intrusive_ptr<Object> parent = client.GetObjectInternal("|Chain " + std::to_string(kStableChain));
  for (std::uint32_t level = 0; parent && level < d.r[1] % kDepth; ++level) {
    boost::intrusive_ptr<Object> child(parent->GetNumChildObjects() > 0 ? parent->GetMutableChildObject(0)
                                                                        : nullptr);
    if (!child) break;
    Log("child taken", static_cast<long long>(std::strlen(child->GetName())));
    parent = std::move(child);
  }
  if (parent && d.r[2] % 2 == 0) SomeObject(d.r[3]) = std::move(parent);
}

void UserThread::DropObject(const Draw& d) { SomeObject(d.r[1]).reset(); }

void UserThread::ReadObject(const Draw& d) {
  const boost::intrusive_ptr<Object> object = SomeObject(d.r[1]);
  if (!object) return;
  const char* name = object->GetName();
  const std::string path = object->GetFullPath();
  const VPM::ObjectInfo* info = object->GetObjectInfo();
  const std::string infoName = info != nullptr ? info->name() : "";
  const ParameterValue value = object->GetValue();
  long long sum = static_cast<long long>(std::strlen(name) + path.size() + infoName.size()) +
                  value.GetInt32() + object->GetNumChildObjects() + object->HasValue() +
                  object->IsValueEditable() + object->IsInitialized();
  if (auto* remote = dynamic_cast<RemoteObject*>(object.get())) {
    if (const std::optional<std::string> text = remote->GetValueText())
      sum += static_cast<long long>(text->size());
    sum += static_cast<long long>(remote->GetParentIds().size());
  }
  if (d.r[2] % 4 == 0) sum += static_cast<long long>(object->ConvertValueToText(value).size());
  Log("object read", sum);
  switch (d.r[3] % 4) {
    case 0:
      KeepText("Object::GetName", name, d.r[4], object, nullptr);
      break;
    case 1:
      KeepText("GetStorageTypeName", object->GetStorageTypeName(), d.r[4], object, nullptr);
      break;
    case 2:
      KeepText("GetChildStorageTypeName", object->GetChildStorageTypeName(), d.r[4], object, nullptr);
      break;
    default: {
      static_assert(sizeof(int) == sizeof(int32_t), "database types are read as 32-bit integers");
      Kept k;
      k.kind = Kept::Kind::kTypes;
      k.getter = "Object::GetAssociatedDatabaseTypes";
      k.object = object;
      k.types = object->GetAssociatedDatabaseTypes();
      Keep(std::move(k), d.r[4]);
      break;
    }
  }
}

void UserThread::ToggleObjectListener(const Draw& d) {
  const boost::intrusive_ptr<Object> object = SomeObject(d.r[1]);
  if (!object) return;
  if (d.r[2] % 2 == 0) {
    object->AddListener(&objectWatcher);
  } else {
    object->RemoveListener(&objectWatcher);
  }
}

void UserThread::ResolveAlias(const Draw& d) {
  const boost::intrusive_ptr<Object> alias = client.GetObjectInternal(std::string("|Item 0"));
  if (!alias) return;
  const boost::intrusive_ptr<Object> target = alias->ResolveAlias();
  Log("alias resolved", target ? static_cast<long long>(std::strlen(target->GetName())) : -1);
  if (target && d.r[1] % 2 == 0) SomeObject(d.r[2]) = target;
}

void UserThread::SetValue(const Draw& d) {
  // The server refuses it: a call that fails, and a value left pending.
  if (const boost::intrusive_ptr<Object> object = SomeObject(d.r[1]))
    object->SetValue(ParameterValue(static_cast<int32_t>(d.r[2] % 128)), Object::CHANGED_BY_USER_ACTION);
}

void UserThread::ObjectDescriptor(const Draw& d) {
  const boost::intrusive_ptr<Object> object = SomeObject(d.r[1]);
  if (!object) return;
  // Kept while the object is held, as what a descriptor hands out is kept
  // while the descriptor lives.
  const ParameterDescriptor* descriptor = object->GetParameterDescriptor();
  if (descriptor == nullptr) return;
  Log("object's descriptor", descriptor->GetMaxValue(),
      static_cast<long long>(std::strlen(descriptor->GetName())));
  Kept k;
  k.kind = Kept::Kind::kDescriptor;
  k.getter = "GetParameterDescriptor";
  k.object = object;
  k.objectDescriptor = descriptor;
  Keep(std::move(k), d.r[2]);
}

void UserThread::ObjectUndoManager(const Draw& d) {
  const boost::intrusive_ptr<Object> object = SomeObject(d.r[1]);
  if (!object) return;
  UndoManagerBase* manager = object->GetUndoManager();
  if (manager == nullptr) return;
  const std::string description = manager->GetUndoDescription();
  Log("object's undo manager", manager->CanUndo(), static_cast<long long>(description.size()));
  if (stress.Enabled(kChangeListener) && d.r[2] % 8 == 0) {
    if (d.r[2] % 16 == 0) {
      manager->AddChangeListener(&undoWatcher);
    } else {
      manager->RemoveChangeListener(&undoWatcher);
    }
  }
  Kept k;
  k.kind = Kept::Kind::kUndoManager;
  k.getter = "GetUndoManager";
  k.object = object;
  k.undoManager = manager;
  Keep(std::move(k), d.r[3]);
}

//==============================================================================
// Descriptors.

const ParameterDescriptor* UserThread::PickDescriptor(std::uint32_t pick,
                                                      boost::intrusive_ptr<Object>& holder,
                                                      boost::shared_ptr<RemoteParameterDescriptor>& held) {
  if (pick % 2 == 0) {
    held = SomeDescriptor(pick / 2);
    return held.get();
  }
  holder = SomeObject(pick / 2);
  return holder ? holder->GetParameterDescriptor() : nullptr;
}

void UserThread::TakeDescriptor(const Draw& d) {
  const std::int64_t ids[] = {ObjectTreeServer::kLeafDescriptorId, ObjectTreeServer::kLeafDescriptorId,
                              ObjectTreeServer::kOtherLeafDescriptorId, ObjectTreeServer::kAliasDescriptorId,
                              kUnknownDescriptorId};
  boost::shared_ptr<RemoteParameterDescriptor> descriptor =
      client.GetRemoteParameterDescriptor(static_cast<std::uint64_t>(ids[d.Below(1, 5)]));
  Log("descriptor taken", descriptor ? static_cast<long long>(descriptor->GetDescriptorId()) : 0);
  SomeDescriptor(d.r[2]) = std::move(descriptor);
}

void UserThread::DropDescriptor(const Draw& d) { SomeDescriptor(d.r[1]).reset(); }

void UserThread::ReadDescriptorOp(const Draw& d) {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = SomeDescriptor(d.r[1]);
  if (!descriptor) return;
  const char* name = descriptor->GetName();
  const long long sum = static_cast<long long>(std::strlen(name)) + descriptor->GetParameterType() +
                        descriptor->GetMinValue() + descriptor->GetMaxValue() +
                        static_cast<long long>(descriptor->GetUnitText().size()) +
                        descriptor->GetMaxTextLength() + descriptor->CanModulate() + descriptor->AllowUndo() +
                        descriptor->IsLoaded() + (descriptor->GetAssociatedRootObject() != nullptr);
  Log("descriptor read", sum);
  if (d.r[2] % 2 == 0) {
    KeepText("ParameterDescriptor::GetName", name, d.r[3], nullptr, descriptor);
  } else {
    Kept k;
    k.kind = Kept::Kind::kTypes;
    k.getter = "ParameterDescriptor::GetAssociatedDatabaseTypes";
    k.descriptor = descriptor;
    k.types = descriptor->GetAssociatedDatabaseTypes();
    if (k.types != nullptr) Keep(std::move(k), d.r[3]);
  }
}

void UserThread::ValueGroups(const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(d.r[1], holder, held);
  if (descriptor == nullptr) return;
  const ParameterValue value(static_cast<int32_t>(d.r[2] % 140));
  const int32_t groups = descriptor->GetNumValueGroups();
  Log("value groups", groups,
      descriptor->GetValueGroupForParameterValue(value) + 10 * descriptor->IsValidValue(value));
  if (groups > 0) {
    const char* group =
        descriptor->GetValueGroupName(static_cast<int>(d.r[3] % static_cast<std::uint32_t>(groups)));
    KeepText("GetValueGroupName", group, d.r[4], holder, held);
  }
}

void UserThread::Taper(const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(d.r[1], holder, held);
  if (descriptor == nullptr) return;
  const ParameterControlTaper* taper = descriptor->GetControlTaper();
  if (taper == nullptr) return;
  float slope = 0.0f;
  const ParameterValue value = taper->TransformControlPositionToValue(d.Position(2), &slope);
  Log("taper", value.GetInt32(),
      static_cast<long long>(1000 * taper->TransformValueToControlPosition(value)));
  Kept k;
  k.kind = Kept::Kind::kTaper;
  k.getter = "GetControlTaper";
  k.object = holder;
  k.descriptor = held;
  k.taper = taper;
  Keep(std::move(k), d.r[3]);
}

void UserThread::Convert(const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(d.r[1], holder, held);
  if (descriptor == nullptr) return;
  const ParameterValue value =
      descriptor->TransformControlPositionToValue(d.Position(2), d.r[3] % 2 == 0, 1.0f);
  const float position = descriptor->TransformValueToControlPosition(value);
  const ParameterValue stepped =
      descriptor->GetValueWithRelativeSteps(value, static_cast<int>(d.r[3] % 7) - 3, d.r[3] % 3 == 0);
  Log("converted", value.GetInt32(), static_cast<long long>(1000 * position) + stepped.GetInt32());
  if (d.r[4] % 8 == 0) {
    // A remote conversion, which the server refuses.
    Log("converted to text", static_cast<long long>(descriptor->ConvertValueToText(value).size()));
  }
}

void UserThread::ModulationSource(const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(d.r[1], holder, held);
  if (descriptor == nullptr) return;
  Object* source = descriptor->GetModulationSourceObject(static_cast<int>(d.r[2] % 2));
  if (source == nullptr) return;
  // Kept while the descriptor (or the object that holds it) is held.
  Log("modulation source", static_cast<long long>(source->GetObjectID()),
      static_cast<long long>(std::strlen(source->GetName())));
  Kept k;
  k.kind = Kept::Kind::kSource;
  k.getter = "GetModulationSourceObject";
  k.object = holder;
  k.descriptor = held;
  k.source = source;
  Keep(std::move(k), d.r[3]);
}

void UserThread::ToggleDescriptorListener(const Draw& d) {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = SomeDescriptor(d.r[1]);
  if (!descriptor) return;
  if (d.r[2] % 2 == 0) {
    descriptor->GetListeners().Add(&descriptorWatcher);
  } else {
    descriptor->GetListeners().Remove(&descriptorWatcher);
  }
}

void UserThread::AttachKeeper(const Draw& d) {
  const std::size_t slot = d.r[1] % keeperHolds.size();
  // The slot's last descriptor: its keeper taken off first, or left on to
  // hear the deletion that letting go of it may bring.
  if (keeperHolds[slot] && d.r[2] % 2 == 0) keeperHolds[slot]->GetListeners().Remove(keeperOf[slot]);
  keeperHolds[slot].reset();
  keeperOf[slot] = nullptr;
  boost::shared_ptr<RemoteParameterDescriptor> descriptor = SomeDescriptor(d.r[3]);
  if (!descriptor) return;
  NameKeeper* keeper = stress.NewKeeper();
  if (keeper == nullptr) return Log("no keeper left");
  keeper->Keep(descriptor.get());
  descriptor->GetListeners().Add(keeper);
  keeperOf[slot] = keeper;
  keeperHolds[slot] = std::move(descriptor);
  // The thread's own reference goes too, now and then, so that the slot's
  // is the last.
  if (d.r[4] % 2 == 0) SomeDescriptor(d.r[3]).reset();
}

void UserThread::LocalDescriptor(const Draw& d) {
  VPM::ParameterDescriptor message;
  message.set_name("A descriptor of this computer's own, too long for a string's own buffer " +
                   std::to_string(d.r[1] % 100));
  message.set_type(VPM::ParameterDescriptor::NUMERIC_INT);
  message.mutable_min_value()->set_int_value(0);
  message.mutable_max_value()->set_int_value(static_cast<int32_t>(10 + d.r[2] % 200));
  message.add_value_group_name("The first group of the local descriptor");
  message.add_value_group_name("The second group of the local descriptor");
  auto* point = message.mutable_control_taper()->mutable_piecewise_linear()->add_break_point();
  point->set_control_position(0.0f);
  point->mutable_value()->set_int_value(0);
  point = message.mutable_control_taper()->mutable_piecewise_linear()->add_break_point();
  point->set_control_position(1.0f);
  point->mutable_value()->set_int_value(static_cast<int32_t>(10 + d.r[2] % 200));
  auto descriptor = std::make_unique<ParameterDescriptorStorage>();
  descriptor->Recall(message);
  descriptor->GetListeners().Add(&descriptorWatcher);
  if (NameKeeper* keeper = stress.NewKeeper()) {
    keeper->Keep(descriptor.get());
    descriptor->GetListeners().Add(keeper);
  }
  ReadDescriptor(stress, *descriptor, d.r[3]);
  // Its listeners hear of its end here, on this thread, and read it.
  descriptor.reset();
}

//==============================================================================
// Undo managers.

void UserThread::TakeUndoManager(const Draw& d) {
  const std::int64_t id = d.r[1] % 2 == 0 ? kFirstOwnUndoManager + d.Below(2, kOwnUndoManagers)
                                          : kFirstNamedUndoManager + d.Below(2, kNamedUndoManagers);
  boost::shared_ptr<RemoteUndoManager> manager = RemoteUndoManager::GetRemoteUndoManager(&client, id);
  Log("undo manager taken", id, manager ? manager->CanUndo() : -1);
  SomeManager(d.r[3]) = std::move(manager);
}

void UserThread::DropUndoManager(const Draw& d) { SomeManager(d.r[1]).reset(); }

void UserThread::ReadUndoManager(const Draw& d) {
  const boost::shared_ptr<RemoteUndoManager> manager = SomeManager(d.r[1]);
  if (!manager) return;
  const std::string description = manager->GetUndoDescription() + manager->GetRedoDescription();
  Log("undo manager read", manager->CanUndo() + 2 * manager->CanRedo() + 4 * manager->IsDirty(),
      static_cast<long long>(description.size()));
  if (d.r[2] % 16 == 0) {
    // Remote calls, which the server refuses.
    Log("undo", manager->Undo());
  }
}

void UserThread::ToggleChangeListener(const Draw& d) {
  const boost::shared_ptr<RemoteUndoManager> manager = SomeManager(d.r[1]);
  if (!manager) return;
  if (d.r[2] % 2 == 0) {
    manager->AddChangeListener(&undoWatcher);
  } else {
    manager->RemoveChangeListener(&undoWatcher);
  }
}

//==============================================================================
// Front-ends: valid until the owner's next Close or Connect, which the gate
// keeps off meanwhile.

void UserThread::MixerFeedback(const Draw& d) {
  GateHold hold(stress.gate, FrontEndGate::kUse, kUseGateBound);
  if (!hold) return Log("mixer feedback: closing or connecting");
  RemotePerformanceMixerFeedback* feedback = client.GetMixerFeedback();
  if (feedback == nullptr) return;
  if (d.r[1] % 2 == 0) {
    feedback->AddListener(&feedbackWatcher);
  } else {
    feedback->RemoveListener(&feedbackWatcher);
  }
  Log("mixer feedback ids", static_cast<long long>(feedback->GetLastFeedbackIds().size()));
}

void UserThread::SoundLibrary(const Draw& d) {
  GateHold hold(stress.gate, FrontEndGate::kUse, kUseGateBound);
  if (!hold) return Log("sound library: closing or connecting");
  SoundLibraryBase* library = client.GetSoundLibrary();
  if (library == nullptr) return;
  if (d.r[1] % 2 == 0) {
    library->AddListener(&libraryWatcher);
  } else {
    library->RemoveListener(&libraryWatcher);
  }
  Log("sound library collections", static_cast<long long>(library->GetCollectionInfos().size()));
  if (d.r[2] % 4 == 0) {
    // A remote call, which the server refuses.
    std::vector<std::string> names;
    Log("collection names", library->GetCollectionNames({}, names));
  }
}

//==============================================================================
// Kept things, read again.

void UserThread::Keep(Kept k, std::uint32_t pick) {
  if (k.kind == Kept::Kind::kText && k.text != nullptr) k.textCopy = k.text;
  if (k.kind == Kept::Kind::kTypes && k.types != nullptr) {
    for (const int32_t* t = k.types; *t != 0; ++t) k.typesCopy.push_back(*t);
  }
  constexpr std::size_t kKept = 24;
  if (kept.size() < kKept) {
    kept.push_back(std::move(k));
  } else {
    // What the slot held goes with it.
    kept[pick % kKept] = std::move(k);
  }
}

void UserThread::KeepText(const char* getter, const char* text, std::uint32_t pick,
                          const boost::intrusive_ptr<Object>& object,
                          const boost::shared_ptr<RemoteParameterDescriptor>& descriptor) {
  if (text == nullptr) return;
  Kept k;
  k.kind = Kept::Kind::kText;
  k.getter = getter;
  k.object = object;
  k.descriptor = descriptor;
  k.text = text;
  Keep(std::move(k), pick);
}

void UserThread::Reread(const Kept& k) {
  Log(k.getter);
  switch (k.kind) {
    case Kept::Kind::kText:
      if (std::strcmp(k.text, k.textCopy.c_str()) != 0)
        stress.Problem(std::string(k.getter) + " handed out \"" + k.textCopy + "\", which now reads \"" +
                       k.text + "\"");
      break;
    case Kept::Kind::kTypes: {
      std::vector<int32_t> now;
      for (const int32_t* t = k.types; *t != 0 && now.size() <= k.typesCopy.size(); ++t) now.push_back(*t);
      if (now != k.typesCopy)
        stress.Problem(std::string(k.getter) + " handed out types that now read otherwise");
      break;
    }
    case Kept::Kind::kTaper: {
      float slope = 0.0f;
      Log("kept taper", k.taper->TransformControlPositionToValue(0.5f, &slope).GetInt32(),
          static_cast<long long>(1000 *
                                 k.taper->TransformValueToControlPosition(ParameterValue(int32_t{64}))));
      break;
    }
    case Kept::Kind::kDescriptor:
      Log("kept descriptor", k.objectDescriptor->GetMaxValue() + k.objectDescriptor->GetParameterType(),
          static_cast<long long>(std::strlen(k.objectDescriptor->GetName())));
      break;
    case Kept::Kind::kUndoManager:
      Log("kept undo manager", k.undoManager->CanUndo(),
          static_cast<long long>(k.undoManager->GetUndoDescription().size()));
      break;
    case Kept::Kind::kSource:
      Log("kept modulation source", static_cast<long long>(k.source->GetObjectID()),
          static_cast<long long>(std::strlen(k.source->GetName()) + k.source->GetFullPath().size()));
      break;
    case Kept::Kind::kClientString:
      Log("kept client string", static_cast<long long>(std::string(*k.clientString).size()));
      break;
  }
}

void UserThread::RereadKept(const Draw& d) {
  if (kept.empty()) return;
  // Some of them, from a place of the draw's choosing.
  const std::size_t count = 1 + d.r[1] % kept.size();
  for (std::size_t i = 0; i < count; ++i) Reread(kept[(d.r[2] + i) % kept.size()]);
}

//==============================================================================
// References let go of inside listener calls.

void UserThread::HandToListeners(const Draw& d) {
  switch (d.r[1] % 3) {
    case 0:
      if (boost::intrusive_ptr<Object>& object = SomeObject(d.r[2])) stress.dropBox.Put(std::move(object));
      break;
    case 1:
      if (boost::shared_ptr<RemoteParameterDescriptor>& descriptor = SomeDescriptor(d.r[2]))
        stress.dropBox.Put(std::move(descriptor));
      break;
    default:
      if (boost::shared_ptr<RemoteUndoManager>& manager = SomeManager(d.r[2]))
        stress.dropBox.Put(std::move(manager));
      break;
  }
}

// A listener of an application's own list, which the SDK's rule for threads
// inside listener calls covers as well: whatever this thread asks of the SDK
// inside the call waits for no listener call elsewhere.
struct LocalListener {
  std::function<void()> heard;
};

void UserThread::LocalNotification(const Draw& d) {
  // An undo manager only this thread may hold, made anew when none is, whose
  // notices the server publishes often.
  boost::shared_ptr<RemoteUndoManager>& own = SomeManager(d.r[1]);
  if (!own)
    own =
        RemoteUndoManager::GetRemoteUndoManager(&client, kFirstOwnUndoManager + d.Below(2, kOwnUndoManagers));
  const bool closeAndConnect = d.PerMille(3, 100) && stress.Aged();
  // Held across the call, which may close and connect inside it.
  std::optional<GateHold> hold;
  if (closeAndConnect) hold.emplace(stress.gate, FrontEndGate::kCloseOrConnect, kGateBound);
  LocalListener listener;
  listener.heard = [&] {
    // Let go of inside the call: the manager's last reference, often.
    SomeManager(d.r[1]).reset();
    if (d.r[2] % 3 == 0) SomeDescriptor(d.r[2] / 3).reset();
    if (d.r[2] % 5 == 0) SomeObject(d.r[2] / 5).reset();
    if (stress.Enabled(kDropInListener) && d.r[4] % 2 == 0) stress.dropBox.DropOne(d.r[4] / 2);
    if (hold && *hold) {
      if (stress.Enabled(kCloseInListener)) {
        client.Close();
        ++stress.done[kCloseInListener];
      }
      if (stress.Enabled(kConnectInListener)) {
        Log("connect in a local listener call", stress.Connect(d.r[3]));
        ++stress.done[kConnectInListener];
      }
    }
  };
  ListenerList<LocalListener> list;
  list.Add(&listener);
  list.Notify([](LocalListener* l) { l->heard(); });
}

//==============================================================================
// The instrument: changes to the tree served and notices at random.
class Chaos {
public:
  explicit Chaos(Stress& stress)
      : stress(stress), server(stress.server), choices(Mix(stress.settings.seed ^ 0xC4A05ull)) {
    for (int i = 0; i < kLeaves; ++i) rootChildren.push_back({server.LeafId(i), server.LeafId(i), -1});
    for (int c = 0; c < kChains; ++c) rootChildren.push_back({server.ChainId(c, 0), server.ChainId(c, 0), c});
    chainDepth.assign(kChains, kDepth);
  }

  void Run();

private:
  struct RootChild {
    std::int64_t original;
    std::int64_t current;
    int chain;  // -1 for a leaf
  };
  using Step = void (Chaos::*)(const Draw&);
  struct Operation {
    Feature feature;
    int weight;
    Step step;
  };

  void Rename(const Draw& d);
  void RenameDescriptor(const Draw& d);
  void DescriptorChanged(const Draw& d);
  void ReassignDescriptor(const Draw& d);
  void ReassignUndoManager(const Draw& d);
  void RefreshChild(const Draw& d);
  void ReplaceChild(const Draw& d);
  void DeleteObject(const Draw& d);
  void DeleteChildren(const Draw& d);
  void ChangeModulationSource(const Draw& d);
  void ValueChanged(const Draw& d);
  void InfoChanged(const Draw& d);
  void UndoNotice(const Draw& d);
  void SoundNotice(const Draw& d);
  void FeedbackNotice(const Draw& d);
  void Goodbye(const Draw& d);

  // Root children the server may change: all but the stable chain's head.
  int ChangeableIndex(std::uint32_t pick) const {
    std::vector<int> indexes;
    for (std::size_t i = 0; i < rootChildren.size(); ++i)
      if (rootChildren[i].chain != kStableChain) indexes.push_back(static_cast<int>(i));
    return indexes.empty() ? -1 : indexes[pick % indexes.size()];
  }
  int LeafIndex(std::uint32_t pick) const {
    std::vector<int> indexes;
    for (std::size_t i = 0; i < rootChildren.size(); ++i)
      if (rootChildren[i].chain < 0) indexes.push_back(static_cast<int>(i));
    return indexes.empty() ? -1 : indexes[pick % indexes.size()];
  }
  int Leaves() const {
    return static_cast<int>(std::count_if(rootChildren.begin(), rootChildren.end(),
                                          [](const RootChild& c) { return c.chain < 0; }));
  }
  // Any object there now, by its current id.
  std::int64_t SomeObject(std::uint32_t pick) const {
    const RootChild& child = rootChildren[pick % rootChildren.size()];
    if (child.chain < 0 || pick / 7 % 2 == 0) return child.current;
    const int level = static_cast<int>(pick / 14 % static_cast<std::uint32_t>(chainDepth[child.chain]));
    return level == 0 ? child.current : server.ChainId(child.chain, level);
  }
  // Deletions are spread over the run, and leave a third of the leaves.
  bool MayDelete() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - gRun.start).count();
    return deletions < 1 + static_cast<int>(seconds / 2.0) && Leaves() > kLeaves / 3;
  }

  Stress& stress;
  ObjectTreeServer& server;
  Choices choices;
  std::vector<RootChild> rootChildren;  // in the server's order
  std::vector<int> chainDepth;          // levels of each chain still there
  int deletions = 0;
  Clock::time_point lastGoodbye = Clock::now();
};

void Chaos::Run() {
  Logs::Get().Begin("chaos (the server)");
  static const std::vector<Operation> table = {
      {kRename, 10, &Chaos::Rename},
      {kRenameDescriptor, 4, &Chaos::RenameDescriptor},
      {kDescriptorChanged, 8, &Chaos::DescriptorChanged},
      {kReassignDescriptor, 8, &Chaos::ReassignDescriptor},
      {kReassignUndoManager, 6, &Chaos::ReassignUndoManager},
      {kRefreshChild, 3, &Chaos::RefreshChild},
      {kReplaceChild, 4, &Chaos::ReplaceChild},
      {kDeleteObject, 3, &Chaos::DeleteObject},
      {kDeleteChildren, 2, &Chaos::DeleteChildren},
      {kChangeModulationSource, 3, &Chaos::ChangeModulationSource},
      {kValueChanged, 6, &Chaos::ValueChanged},
      {kInfoChanged, 3, &Chaos::InfoChanged},
      {kUndoNotice, 8, &Chaos::UndoNotice},
      {kSoundNotice, 10, &Chaos::SoundNotice},
      {kFeedbackNotice, 5, &Chaos::FeedbackNotice},
      {kGoodbye, 2, &Chaos::Goodbye},
  };
  const std::uint32_t total = TotalWeight(table);
  while (!stress.stopping) {
    const std::uint32_t pick = choices.Next() % total;
    const Draw draw = NextDraw(choices);
    const Operation& operation = PickByWeight(table, pick);
    if (stress.Enabled(operation.feature)) {
      Log(kFeatureNames[operation.feature], draw.r[0] % 1000, draw.r[1] % 1000);
      (this->*operation.step)(draw);
      ++stress.done[operation.feature];
    }
    // The notices of the front-ends and of the managers only the users make
    // come often, so that they meet connects, closes and last references.
    Draw extra = draw;
    std::swap(extra.r[0], extra.r[4]);
    if (draw.r[4] % 2 == 0 && stress.Enabled(kSoundNotice)) SoundNotice(extra);
    if (draw.r[4] % 3 == 0 && stress.Enabled(kUndoNotice)) {
      server.PublishUndoStatusChanged(kFirstOwnUndoManager + draw.r[4] / 3 % kOwnUndoManagers,
                                      "An own step " + std::to_string(draw.r[4] % 1000));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(draw.r[4] % 1200));
  }
  Log("stopped");
}

void Chaos::Rename(const Draw& d) {
  const std::string names[] = {"R", "Renamed", "A name too long for any string's own buffer, renamed",
                               "Item " + std::to_string(d.r[2] % kLeaves)};
  const std::int64_t id = SomeObject(d.r[1]);
  server.Publish(Test::Renamed(id, names[d.r[3] % 4]));
  Log("renamed", id);
}

void Chaos::RenameDescriptor(const Draw& d) {
  const std::string names[] = {"Leaf", "Leaf renamed",
                               "A leaf descriptor's name too long for a string's buffer"};
  server.RenameLeafDescriptor(names[d.r[1] % 3]);
  server.PublishDescriptorChanged(ObjectTreeServer::kLeafDescriptorId);
}

void Chaos::DescriptorChanged(const Draw& d) {
  const std::int64_t ids[] = {ObjectTreeServer::kLeafDescriptorId, ObjectTreeServer::kLeafDescriptorId,
                              ObjectTreeServer::kOtherLeafDescriptorId, ObjectTreeServer::kAliasDescriptorId};
  server.PublishDescriptorChanged(ids[d.r[1] % 4]);
}

void Chaos::ReassignDescriptor(const Draw& d) {
  const int at = LeafIndex(d.r[1]);
  if (at < 0) return;
  const std::int64_t ids[] = {ObjectTreeServer::kLeafDescriptorId, ObjectTreeServer::kOtherLeafDescriptorId,
                              ObjectTreeServer::kOtherLeafDescriptorId, kUnknownDescriptorId};
  const std::int64_t descriptor = ids[d.r[2] % 4];
  server.PublishDescriptorReassigned(rootChildren[static_cast<std::size_t>(at)].current, descriptor);
  Log("reassigned", rootChildren[static_cast<std::size_t>(at)].current, descriptor);
}

void Chaos::ReassignUndoManager(const Draw& d) {
  server.SetUndoManagerId(kFirstNamedUndoManager + d.r[1] % kNamedUndoManagers);
  const int at = ChangeableIndex(d.r[2]);
  if (at >= 0) server.PublishChildRefreshed(ObjectTreeServer::kRootId, at);
}

void Chaos::RefreshChild(const Draw& d) {
  const int at = ChangeableIndex(d.r[1]);
  if (at >= 0) server.PublishChildRefreshed(ObjectTreeServer::kRootId, at);
}

void Chaos::ReplaceChild(const Draw& d) {
  const int at = ChangeableIndex(d.r[1]);
  if (at < 0) return;
  const std::int64_t made = server.PublishChildReplaced(ObjectTreeServer::kRootId, at);
  if (made != 0) rootChildren[static_cast<std::size_t>(at)].current = made;
  Log("replaced", at, made);
}

void Chaos::DeleteObject(const Draw& d) {
  if (!MayDelete()) return;
  const int at = ChangeableIndex(d.r[1]);
  if (at < 0) return;
  RootChild& child = rootChildren[static_cast<std::size_t>(at)];
  if (child.chain >= 0 && d.r[2] % 2 == 0 && chainDepth[child.chain] > 1) {
    // A level below the chain's head, with what is below it.
    const int level = 1 + static_cast<int>(d.r[3] % static_cast<std::uint32_t>(chainDepth[child.chain] - 1));
    server.PublishObjectDeleted(server.ChainId(child.chain, level));
    chainDepth[child.chain] = level;
    Log("deleted a level", child.chain, level);
  } else {
    server.PublishObjectDeleted(child.current);
    Log("deleted", child.current);
    rootChildren.erase(rootChildren.begin() + at);
  }
  ++deletions;
}

void Chaos::DeleteChildren(const Draw& d) {
  if (!MayDelete()) return;
  const int leaves = Leaves();
  if (leaves < 2) return;
  const int start = static_cast<int>(d.r[1] % static_cast<std::uint32_t>(leaves - 1));
  const int count = std::min(1 + static_cast<int>(d.r[2] % 2), leaves - start);
  server.PublishChildrenDeleted(ObjectTreeServer::kRootId, start, count);
  rootChildren.erase(rootChildren.begin() + start, rootChildren.begin() + start + count);
  Log("deleted children", start, count);
  ++deletions;
}

void Chaos::ChangeModulationSource(const Draw& d) {
  const std::int64_t candidates[] = {0, SomeObject(d.r[1]), server.ChainId(kStableChain, kDepth - 1),
                                     SomeObject(d.r[2])};
  server.SetModulationSource(candidates[d.r[3] % 4]);
  // The descriptors forget their sources on their change notices.
  server.PublishDescriptorChanged(d.r[4] % 2 == 0 ? ObjectTreeServer::kLeafDescriptorId
                                                  : ObjectTreeServer::kOtherLeafDescriptorId);
}

void Chaos::ValueChanged(const Draw& d) {
  const int at = LeafIndex(d.r[1]);
  if (at < 0) return;
  VPM::ServerPublishMessage message;
  message.set_object_id(rootChildren[static_cast<std::size_t>(at)].current);
  message.mutable_object_value_changed()->mutable_value()->set_int_value(static_cast<int32_t>(d.r[2] % 128));
  message.mutable_object_value_changed()->set_value_as_text("Value " + std::to_string(d.r[2] % 128));
  server.Publish(message);
}

void Chaos::InfoChanged(const Draw& d) {
  VPM::ServerPublishMessage message;
  message.set_object_id(SomeObject(d.r[1]));
  message.mutable_object_info_changed()->mutable_info()->set_name("Info of a kind " +
                                                                  std::to_string(d.r[2] % 5));
  server.Publish(message);
}

void Chaos::UndoNotice(const Draw& d) {
  const std::int64_t id = d.r[1] % 2 == 0 ? kFirstNamedUndoManager + d.r[2] % kNamedUndoManagers
                                          : kFirstOwnUndoManager + d.r[2] % kOwnUndoManagers;
  server.PublishUndoStatusChanged(id, std::string(d.r[3] % 40, 'u'));
}

void Chaos::SoundNotice(const Draw& d) {
  VPM::ServerPublishMessage message;
  message.set_object_id(kFrontEndObjectId);
  const long long first = d.r[1] % 100;
  const std::string uuid = "0000000" + std::to_string(d.r[2] % 10) + "-0000-4000-8000-000000000001";
  switch (d.r[0] % 6) {
    case 0:
      message.mutable_sound_library_sound_added()->add_id_range(first);
      message.mutable_sound_library_sound_added()->add_id_range(first + 3);
      break;
    case 1:
      message.mutable_sound_library_sound_removed()->add_id_range(first);
      message.mutable_sound_library_sound_removed()->add_id_range(first + 1);
      break;
    case 2:
      message.mutable_sound_library_sound_changed()->add_id_range(first);
      message.mutable_sound_library_sound_changed()->add_id_range(first + 2);
      break;
    case 3:
      message.mutable_sound_library_collection_added()->add_name("Collection " + std::to_string(d.r[2] % 10));
      message.mutable_sound_library_collection_added()->add_uuid(uuid);
      break;
    case 4:
      message.mutable_sound_library_collection_removed()->add_name("Collection " +
                                                                   std::to_string(d.r[2] % 10));
      message.mutable_sound_library_collection_removed()->add_uuid(uuid);
      break;
    default:
      message.mutable_sound_library_collection_preload_changed()->set_uuid(std::string(15, '\1') +
                                                                           static_cast<char>(d.r[2] % 10));
      message.mutable_sound_library_collection_preload_changed()->set_preload(d.r[3] % 2 == 0);
      break;
  }
  server.Publish(message);
}

void Chaos::FeedbackNotice(const Draw& d) {
  VPM::ServerPublishMessage message;
  message.set_object_id(kFrontEndObjectId);
  for (std::uint32_t i = 0; i < 1 + d.r[1] % 4; ++i)
    message.mutable_performance_mixer_feedback()->add_feedback_object_id(SomeObject(d.r[2] + i));
  server.Publish(message);
}

void Chaos::Goodbye(const Draw& d) {
  // Now and then: the client then closes on its own thread.
  if (Clock::now() - lastGoodbye < std::chrono::milliseconds(1500 + d.r[1] % 3000)) return;
  lastGoodbye = Clock::now();
  server.PublishQuitting();
  Log("goodbye");
}

//==============================================================================

Stress::~Stress() {
  ReleaseEverything();
  // Descriptors let go of since are deleted by the client's close, while the
  // keepers and watchers they tell still exist.
  client.Close();
}

void Stress::ReleaseEverything() {
  stopping = true;
  for (auto& user : users) {
    client.RemoveConnectionListener(&user->connectionWatcher);
    user->Release();
  }
  dropBox.Clear();
}

void Stress::Run() {
  for (int i = 0; i < settings.threads; ++i) users.push_back(std::make_unique<UserThread>(*this, i));
  Chaos chaos(*this);
  std::mutex finishedMutex;  // guards `finished`; a leaf
  std::condition_variable finishedChanged;
  int finished = 0;
  const auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(finishedMutex);
      ++finished;
    }
    finishedChanged.notify_all();
  };
  std::vector<std::thread> threads;
  for (auto& user : users) {
    threads.emplace_back([&, user = user.get()] {
      user->Run();
      finish();
    });
  }
  threads.emplace_back([&] {
    chaos.Run();
    finish();
  });
  {
    // The run's length, not a synchronisation: nothing is waited for here.
    std::unique_lock<std::mutex> lock(finishedMutex);
    finishedChanged.wait_until(lock, gRun.start + std::chrono::seconds(settings.seconds),
                               [&] { return finished == static_cast<int>(threads.size()); });
  }
  stopping = true;
  Log("stopping");
  {
    std::unique_lock<std::mutex> lock(finishedMutex);
    if (!finishedChanged.wait_for(lock, kFinishBound,
                                  [&] { return finished == static_cast<int>(threads.size()); })) {
      lock.unlock();
      // The watchdog ends the process if the joins below never return.
      PrintFailure("the threads did not finish their last operations");
    }
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

//==============================================================================
// Hooks the sanitizers' runtimes look up by name.
#if defined(__SANITIZE_ADDRESS__)
// Frees made inside libstdc++ (a string's assignment) are traced on to the
// SDK's code that made them, which the fast unwinder stops short of.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// UndefinedBehaviorSanitizer, built in with AddressSanitizer, ends the run
// without the death callback; aborting instead reaches the signal handler.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
#endif

// Called after each report of ThreadSanitizer's: the logs then keep the
// operations around the first one.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_on_report(void*) {
  if (!gSanitizerReported.exchange(true)) gFirstReportMs = MillisecondsIntoRun();
  gLogsFrozen = true;
}
#endif

namespace {

TEST(SdkStressTest, PublicOperationsAtRandomOnSeveralThreadsAgainstAChangingTree) {
  const Settings settings = ReadSettings();
  gRun.seed = settings.seed;
  gRun.start = Clock::now();
  ReportFailuresOfTheProcess();
  Logs::Get().Begin("main");
  PrintSeed(stdout, "starting");
  std::string skipped;
  for (const std::string& name : settings.skipped) {
    const bool known =
        std::find(std::begin(kFeatureNames), std::end(kFeatureNames), name) != std::end(kFeatureNames);
    skipped += (skipped.empty() ? "" : ", ") + name + (known ? "" : " (no such name)");
  }
  std::string names;
  for (const char* name : kFeatureNames) names += std::string(names.empty() ? "" : ", ") + name;
  std::printf("[ stress   ] %d s, %d user threads; left out: %s\n[ stress   ] names: %s\n", settings.seconds,
              settings.threads, skipped.empty() ? "nothing" : skipped.c_str(), names.c_str());
  std::fflush(stdout);

  Orrery::Test::DeadlockWatchdog watchdog("the stress run (seed " + std::to_string(settings.seed) + ")",
                                          std::chrono::seconds(settings.seconds) + kFinishBound + 25s);
  Stress stress(settings);
  ASSERT_EQ(stress.Connect(0), 0);
  stress.Run();

  // Afterwards: nothing held, the listeners quiet, and the client still
  // connects and reads the tree.
  stress.ReleaseEverything();
  const std::vector<std::string> problems = stress.Problems();
  for (const std::string& problem : problems) ADD_FAILURE() << problem;
  stress.client.Close();
  ASSERT_EQ(stress.Connect(1), 0);
  {
    const boost::intrusive_ptr<Object> root = stress.client.GetObjectInternal(std::string("|"));
    ASSERT_TRUE(root);
    EXPECT_GT(root->GetNumChildObjects(), 0);
    const boost::intrusive_ptr<Object> stable =
        stress.client.GetObjectInternal("|Chain " + std::to_string(kStableChain) + "|Level 1");
    ASSERT_TRUE(stable);
    EXPECT_STRNE(stable->GetName(), "");
    EXPECT_EQ(stable->GetFullPath(), "|Chain " + std::to_string(kStableChain) + "|Level 1");
  }
  stress.client.Close();

  std::string counts;
  for (int f = 0; f < kFeatureCount; ++f)
    counts += std::string(counts.empty() ? "" : ", ") + kFeatureNames[f] + " " +
              std::to_string(stress.done[f].load());
  std::printf("[ stress   ] done: %s; %llu listener calls, %llu connections\n", counts.c_str(),
              static_cast<unsigned long long>(stress.listenerCalls.load()),
              static_cast<unsigned long long>(stress.client.GetConnectionCount()));
  if (gSanitizerReported) ADD_FAILURE() << "ThreadSanitizer reported (above)";
  if (HasFailure()) PrintFailure("a check failed");
  PrintSeed(stdout, "ended");
}

}  // namespace
}  // namespace Orrery
