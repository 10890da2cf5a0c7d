// The SDK as a whole under load: several threads of an application call its
// public operations at random, each within what the headers promise, while
// the object-tree server renames objects, adds, removes, replaces and
// rearranges them, reassigns descriptors and undo managers, changes
// descriptors and now and then says goodbye, and a second client in the
// same process comes and goes. The listeners act from inside their calls as
// an application's do: they read what they are told about, let go of
// references, close the client and connect again. A single case finds one
// instance of a fault; this is where the next of its class should show
// first: something handed out or called freed under its user
// (AddressSanitizer), rewritten while another thread reads it
// (ThreadSanitizer), left behind at a client's end (LeakSanitizer), two
// things handed out for one id, a client's view that differs from the
// instrument's once the run is quiet, or a user's last write lost (the
// test's own checks: each user thread writes a leaf that only it writes).
// The instrument also sends notices that do not fit the lists they are
// about, and moves objects, as a faulty or hurried one may.
//
// Environment, for local runs:
//   ORRERY_STRESS_SEED     replays a run: every thread makes the same choices
//                          (the interleavings differ, as they must)
//   ORRERY_STRESS_SECONDS  how long the threads run (30); past it they go
//                          on until the minimums below are reached, up to
//                          half the limit the test has (ctest's, 120 s, or
//                          four times a longer length)
//   ORRERY_STRESS_THREADS  user threads (5)
//   ORRERY_STRESS_SKIP     operations, changes and listener behaviours left
//                          out, by name, comma-separated, to look past a
//                          fault already known (the names are printed at
//                          the start)
// The seed is printed at the start and, with each thread's last operations,
// again on a failure: a check, a sanitizer's report, a crash or a hang.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "identity.h"
#include "quiet_check.h"
#include "second_client.h"
#include "stress.h"
#include "support/deadlock_watchdog.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// ctest's limit for the test (tests/CMakeLists.txt).
#ifndef ORRERY_TEST_TIMEOUT_SECONDS
#define ORRERY_TEST_TIMEOUT_SECONDS 120
#endif

namespace Orrery::StressTest {

// A quiet check this long after the last one ended, none while directed
// changes are short of their minimum, and once more at the end. Before it
// the run settles a while: no closes, so that the user threads take many
// proxies of one connection.
constexpr auto kQuietEvery = 6s;
constexpr auto kSettle = 400ms;
// A settle waits this long at most for the closes and connects under way,
// and for its own connect's turn at the gate.
constexpr auto kSettleBound = 15s;
// The threads stop for a quiet check within this, or the attempt fails.
constexpr auto kPauseBound = 30s;
// A quiet check that heard no marker back or saw the connection change
// settles and tries again; one that never could fails the run.
constexpr int kQuietAttempts = 3;
// What each quiet check compares of the client's proxies that lived through
// the instrument's changes: the settle looks up every object and holds it,
// and every proxy it holds that no notice since could take from the
// directory must still be the directory's. The root and the chain never
// changed are always among them, whatever the load (which only changes how
// many others the instrument replaced or the client forgot meanwhile). And
// in each check the values of the leaves among the proxies it compared.
constexpr std::uint64_t kStableObjects = 1 + kDepth;
constexpr std::uint64_t kMinimumValues = 4;
// What the identity checks must have compared over the run: pairs of one id
// that one thread was handed at two times, and meetings of two threads
// handed one id at once. Counts, which load makes slower to reach but
// cannot shrink: past its length the run goes on until they are reached,
// up to half the test's limit from the program's start (kGoOnShare). Plain
// 30 s runs, 24 at once on 8 cores (load 80-125), go on for up to 6 s;
// under AddressSanitizer, 8 at once (load 50-80), for up to 40 s. With 16
// at once (load 40-100) they would need 40-70 s, more than the limit leaves
// them: up to half end short of a minimum, which fails them with their
// seed (the README says at what load the test holds).
constexpr std::uint64_t kMinimumPairsCompared = 200;
constexpr std::uint64_t kMinimumMeetingsCompared = 100;
// Look-ups of paths that objects had on the quiet checks' connections and
// lost (renamed, moved, deleted) while the settles held their proxies.
constexpr std::uint64_t kMinimumPathsHad = 8;
// The user threads' last operations on their own leaves compared with what
// the instrument holds (own_leaves.cc): by the quiet checks, once per user
// thread (each thread that steps during a settle sets its leaf once on the
// check's connection at least), and by the threads themselves right after
// each run of operations on it and one in seven or so of the others.
constexpr std::uint64_t kMinimumLastWritesPerThread = 1;
constexpr std::uint64_t kMinimumLastWritesAtOnce = 20;
// Changes directed at a look-up of the probe that compared what it handed
// out, of each kind (Directed) not left out by name: a burst compares two
// look-ups.
constexpr std::array<std::uint64_t, DirectedCounts::kKinds> kMinimumDirected = {1, 1, 2, 1, 1};

// The test's time (Part), from the program's start to ctest's limit
// (Settings::limitSeconds): the last quiet check begins by half of it
// (kGoOnShare) however short the run is of its minimums; the run ends by
// what the parts after it leave, kAfterRunTime for the reconnect and the
// client's end, kEndTime for the clients' end and the last leak check, and
// kExitTime for what follows the test: LeakSanitizer's own check at the
// program's exit, and its end. With 16 runs under AddressSanitizer at once
// on 8 cores (load 40-100) they took up to 6 s, 7 s and 3 s (9 s once).
constexpr int kGoOnShare = 2;
constexpr auto kAfterRunTime = 10s;
constexpr auto kEndTime = 10s;
constexpr auto kExitTime = 10s;
// The threads' last operations, within the run's time.
constexpr int kFinishShare = 8;  // an eighth of the limit
// The watchdog ends a run that has not ended kWatchdogMargin before ctest
// would, so that its seed, what it waited for and the logs are printed.
// A leak check stops the whole program, the watchdog too: none of the run's
// begins that the longest one so far would carry past the run's time, and
// the last one has the end's.
constexpr auto kWatchdogMargin = 5s;
// A leak check during the run stops the whole program, for longer the
// busier the machine (0.2 s to 12 s each with 16 runs at once): one begins
// only once the run has gone on this many times as long as the last one
// took, so that they stop it a tenth of its time at most, and none while
// the run goes on past its length to reach its minimums. The last check
// at the end finds whatever they would have: what nothing reaches stays so.
constexpr int kLeakCheckSpacing = 9;
// What the reconnect after the run may wait: for a listener call begun
// before the run stopped to end (one may close the client), and for each
// call of its Connect, which a loaded machine can make slower than the
// client's default deadline.
constexpr auto kListenersEndBound = 10s;
constexpr auto kAfterRunDeadline = 30s;

//==============================================================================
// Settings from the environment.

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

namespace {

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
  settings.limitSeconds = std::max(ORRERY_TEST_TIMEOUT_SECONDS, 4 * settings.seconds);
#if defined(__SANITIZE_THREAD__)
  // It moves some 70 MiB to its client, whose fresh pages and their shadow
  // take ThreadSanitizer tens of seconds on a busy machine; the other
  // passes make it.
  settings.skipped.insert("probe: past the notices kept");
#endif
  return settings;
}

}  // namespace

//==============================================================================
// What each thread did last, printed on a failure. A thread's own log is
// written only by that thread; the lists below are read by whichever thread
// reports.

RunInfo gRun;

int MillisecondsIntoRun() {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gRun.start).count());
}

Clock::time_point Deadline(Part part) {
  auto left = kExitTime;
  if (part != Part::kEnd) left += kEndTime;
  if (part == Part::kRun) left += kAfterRunTime;
  return gRun.origin + std::chrono::seconds(gRun.limitSeconds) - left;
}

std::chrono::milliseconds Within(std::chrono::milliseconds bound) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline(gRun.part) - Clock::now());
  return std::clamp(left, 0ms, bound);
}

bool OutOfTime() { return Clock::now() >= Deadline(gRun.part); }

std::string TimeNote() {
  if (!OutOfTime()) return std::string();
  static const char* const kNames[] = {"the run", "what follows the run", "the end"};
  const Part part = gRun.part;
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(Deadline(part) - gRun.origin).count();
  return std::string(" (the time for ") + kNames[static_cast<int>(part)] + " was up " + std::to_string(at) +
         " s after the program's start)";
}

namespace {

// When the program started, on the steady clock: ctest's limit counts from
// there, and a loaded machine takes seconds to reach the test (up to 9 s
// with 16 runs under AddressSanitizer at once on 8 cores). The program's
// age is the boot clock's now less the start the kernel keeps for it.
Clock::time_point ProgramStart() {
  const auto now = Clock::now();
  char text[1024] = {};
  if (std::FILE* stat = std::fopen("/proc/self/stat", "r")) {
    const std::size_t read = std::fread(text, 1, sizeof text - 1, stat);
    text[read] = '\0';
    std::fclose(stat);
  }
  // The fields after the name, which may hold spaces, from the third on:
  // the start is the 22nd, in clock ticks since boot.
  const char* field = std::strrchr(text, ')');
  unsigned long long ticks = 0;
  for (int at = 2; field != nullptr && at < 22; ++at) field = std::strchr(field + 1, ' ');
  timespec boot{};
  if (field == nullptr || std::sscanf(field + 1, "%llu", &ticks) != 1 ||
      clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return now;
  const double age = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9 -
                     static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::chrono::duration<double> taken(std::clamp(age, 0.0, 60.0));
  return now - std::chrono::duration_cast<Clock::duration>(taken);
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
// The threads of the test itself (user threads, the instrument, the second
// client, the main thread); any other thread that calls a listener is one
// of the SDK's.
thread_local bool tOurThread = false;

class Logs {
public:
  // Never destroyed: the SDK's threads may log while the program ends.
  static Logs& Get() {
    static Logs* const logs = new Logs;
    return *logs;
  }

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

}  // namespace

void Log(const char* what, long long a, long long b) { Logs::Get().Mine().Add(what, a, b); }
void BeginLog(std::string name) { Logs::Get().Begin(std::move(name)); }
bool OnTestThread() { return tOurThread; }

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

namespace {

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

// What the watchdog of a run that has not ended by itself at `at` prints:
// the seed, what the main thread waits for and every thread's last
// operations. It ends the program before ctest would, which would print
// none of it.
std::function<void()> ReportOfARunNotEndedBy(Clock::time_point at) {
  return [at] {
    // A leak check stops the watchdog with the rest of the program.
    const auto late = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - at).count();
    std::string woke;
    if (late > 0) woke = " (the watchdog woke " + std::to_string(late) + " s late)";
    std::fprintf(
        stderr,
        "[ stress   ] the run has not ended %lld s after the program's start, %lld s before "
        "ctest's limit; the main thread waits for %s%s\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(at - gRun.origin).count()),
        static_cast<long long>(kWatchdogMargin.count()), gRun.waitingFor.load(), woke.c_str());
    PrintFailure("the run did not end within its limit");
  };
}

}  // namespace

//==============================================================================
int Features::Add(const std::string& name, bool on) {
  if (const auto found = indexes.find(name); found != indexes.end()) return found->second;
  const int index = static_cast<int>(names.size());
  names.push_back(name);
  enabled.push_back(on ? 1 : 0);
  done.emplace_back(0);
  indexes.emplace(name, index);
  return index;
}

int Features::Find(const std::string& name) const {
  const auto found = indexes.find(name);
  return found == indexes.end() ? -1 : found->second;
}

//==============================================================================
thread_local int FrontEndGate::depth[2] = {0, 0};

bool FrontEndGate::Enter(Side side, std::chrono::milliseconds bound) {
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

void FrontEndGate::Leave(Side side) {
  if (--depth[side] > 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    --inside[side];
  }
  changed.notify_all();
}

//==============================================================================
namespace {

template <typename T>
void PutInto(std::mutex& mutex, std::vector<T>& list, T item) {
  T overflow;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (list.size() < DropBox::kCapacity) {
      list.push_back(std::move(item));
      return;
    }
    overflow = std::move(list.front());
    list.front() = std::move(item);
  }
  // `overflow` goes here, after the lock.
}

template <typename T>
void TakeOut(std::vector<T>& list, std::uint32_t pick, T& into) {
  if (list.empty()) return;
  const std::size_t at = (pick / 3) % list.size();
  into = std::move(list[at]);
  list[at] = std::move(list.back());
  list.pop_back();
}

}  // namespace

void DropBox::Put(boost::intrusive_ptr<Object> item) { PutInto(mutex, objects, std::move(item)); }
void DropBox::Put(boost::shared_ptr<RemoteParameterDescriptor> item) {
  PutInto(mutex, descriptors, std::move(item));
}
void DropBox::Put(boost::shared_ptr<RemoteUndoManager> item) { PutInto(mutex, managers, std::move(item)); }

void DropBox::DropOne(std::uint32_t pick) {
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

void DropBox::Clear() {
  std::vector<boost::intrusive_ptr<Object>> o;
  std::vector<boost::shared_ptr<RemoteParameterDescriptor>> d;
  std::vector<boost::shared_ptr<RemoteUndoManager>> m;
  std::lock_guard<std::mutex> lock(mutex);
  o.swap(objects);
  d.swap(descriptors);
  m.swap(managers);
  // Let go of after the lock: declared before it.
}

//==============================================================================
std::uint64_t OpenConnection(const Client& client) {
  // The count first: a reconnect between the two reads shows as a changed
  // count at the next.
  const std::uint64_t count = client.GetConnectionCount();
  return client.IsClosed() ? 0 : count;
}

//==============================================================================
namespace {

// One call's record: its completion must run once, and the log string it
// writes lives here until then.
struct RemapCall {
  std::string log;
  std::atomic<int> runs{0};
};

}  // namespace

void Remaps::Start(Stress& stress, RemoteSoundLibrary& library, std::uint32_t pick) {
  auto call = std::make_shared<RemapCall>();
  std::map<Poco::UUID, std::string> sources;
  sources.emplace(Poco::UUID("00000001-0000-4000-8000-00000000000" + std::to_string(pick % 10)), "A bank");
  ++started;
  std::string* log = &call->log;
  library.RemapAllMultiSampleReferencesAsync(sources, {"Bank " + std::to_string(pick % 3)}, log,
                                             [this, &stress, call](bool succeeded, std::string*) {
                                               if (++call->runs != 1)
                                                 stress.Problem("a remap's completion ran more than once");
                                               Log("remap completed", succeeded, call->runs.load());
                                               {
                                                 std::lock_guard<std::mutex> lock(mutex);
                                                 ++completed;
                                               }
                                               changed.notify_all();
                                             });
  Log("remap started", static_cast<long long>(started.load()), static_cast<long long>(completed.load()));
}

bool Remaps::WaitForAll(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, bound, [&] { return completed.load() >= started.load(); });
}

//==============================================================================
void Pause::Point() {
  if (!requested.load()) return;
  std::unique_lock<std::mutex> lock(mutex);
  if (!requested) return;
  ++stopped;
  changed.notify_all();
  changed.wait(lock, [&] { return !requested.load(); });
  --stopped;
}

bool Pause::Hold(int threads, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex);
  requested = true;
  return changed.wait_for(lock, bound, [&] { return stopped == threads; });
}

void Pause::Resume() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    requested = false;
  }
  changed.notify_all();
}

//==============================================================================
Stress::Stress(const Settings& settings)
    : settings(settings),
      tracker(*this, "the client"),
      secondTracker(*this, "the second client"),
      server({kLeaves, kChains, kDepth, true, settings.threads}),
      otherServer({kOtherLeaves, kOtherChains, kDepth, true}),
      meetings(std::make_unique<MeetingPoint>()),
      ownedClient(std::make_unique<Client>()),
      client(*ownedClient) {
  // Each server tells both trackers of its digests; each looks only at the
  // server its client is connected to.
  for (ObjectTreeServer* instrument : {&server, &otherServer}) {
    instrument->WatchChildNotices(
        [this, instrument](const VPM::GetDigestResponse& digest, std::uint64_t published) {
          tracker.DigestServed(instrument, digest, published);
          secondTracker.DigestServed(instrument, digest, published);
        });
  }
  const auto add = [this](const std::string& name) {
    return features.Add(name, this->settings.skipped.count(name) == 0);
  };
  for (const auto& operation : UserOperations()) add(operation.name);
  descriptorDeleted = add("descriptor deleted");
  closeInListener = add("close in listener");
  connectInListener = add("connect in listener");
  dropInListener = add("drop in listener");
  for (const auto& operation : InstrumentChanges()) add(operation.name);
  for (const auto& operation : SecondClientOperations()) add(operation.name);
  add("probe: past the notices kept");
  add("second client");
  add("leak checks");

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

Stress::~Stress() {
  ReleaseEverything();
  second.reset();
  // Descriptors let go of since are deleted by the client's close, while the
  // keepers and watchers they tell still exist.
  if (ownedClient) ownedClient->Close();
}

std::string Stress::ClientName(std::uint32_t pick) {
  // Of many lengths, most too long for a string's own buffer, so that a
  // rename of the client moves its text.
  return "Stress client " + std::to_string(connectNames.fetch_add(1)) + " " +
         std::string(pick % 48, static_cast<char>('a' + pick % 26));
}

int Stress::Connect(std::uint32_t pick, bool whole) {
  std::uint64_t made = 0;
  const int result = ConnectTracked(
      *this, client, server, tracker,
      [&] {
        const std::uint64_t before = client.GetConnectionCount();
        const int connected =
            client.Connect(ClientName(pick), server.RpcEndpoint(), server.PublishEndpoint(), "");
        // This Connect's own connection, unless another one came meanwhile:
        // Connect lets every caller's calls through before it returns.
        if (connected == 0 && OpenConnection(client) == before + 1) made = before + 1;
        return connected;
      },
      whole);
  for (std::uint64_t ready = readyConnection; made > ready;) {
    if (readyConnection.compare_exchange_weak(ready, made)) break;
  }
  if (result == 0) {
    lifetimeMs = static_cast<int>(Mix(pick) % 400);
    lifetimeSteps = Mix(pick) / 400 % kLifetimeSteps;
    connectedAtMs = MillisecondsIntoRun();
    connectedAtStep = userSteps.load();
  }
  return result;
}

//==============================================================================
ChangeHold::Change::Change(ChangeHold* hold) : hold(hold) {
  if (hold == nullptr) return;
  std::unique_lock<std::mutex> lock(hold->mutex);
  hold->changed.wait(lock, [&] { return hold->holds == 0; });
  hold->changing = true;
}

ChangeHold::Change::~Change() {
  if (hold == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(hold->mutex);
    hold->changing = false;
  }
  hold->changed.notify_all();
}

void ChangeHold::Hold() {
  std::unique_lock<std::mutex> lock(mutex);
  ++holds;
  changed.wait(lock, [&] { return !changing; });
}

void ChangeHold::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    --holds;
  }
  changed.notify_all();
}

namespace {

// How long a connect waits for the notices of earlier changes to go out,
// and then for its client to hear a marker; a client that hears nothing
// closes itself within three heartbeats.
constexpr auto kPublishedBound = 10s;
constexpr auto kHearingBound = 10s;
// A marker sent before the subscription reached the publisher is lost:
// another follows this often until one is heard.
constexpr auto kMarkerEvery = 5ms;

}  // namespace

int ConnectTracked(Stress& stress, Client& client, ObjectTreeServer& server, NoticeTracker& tracker,
                   const std::function<int()>& connect, bool whole) {
  std::optional<ChangesHeld> held;
  if (whole) held.emplace(stress.changes);
  // Read first: what was published up to here goes out to the subscribers
  // there are before the new one is made.
  const std::uint64_t before = server.ChildNotices();
  if (!server.WaitUntilPublished(Within(kPublishedBound))) Log("connect: earlier notices still queued");
  const int result = connect();
  if (result != 0) return result;
  tracker.Connected(client, server, before);
  if (!whole) return result;
  // A watcher of its own: a removal made inside a listener call does not
  // wait for a call of it under way.
  if (MarkerWatcher* const watcher = stress.NewHearingWatcher())
    Log("connect: heard the instrument", HearMarker(stress, client, server, *watcher, Within(kHearingBound)));
  return result;
}

bool HearMarker(Stress& stress, Client& client, ObjectTreeServer& server, MarkerWatcher& watcher,
                std::chrono::milliseconds bound) {
  const std::uint64_t connection = OpenConnection(client);
  if (connection == 0) return false;
  client.AddServerMessageListener(kMarkerId, &watcher);
  // Any marker from the first on: one published later by another thread
  // was published after this call began too.
  const std::int64_t first = ++stress.markers;
  std::int64_t number = first;
  bool heard = false;
  for (const auto end = Clock::now() + bound;;) {
    PublishMarker(server, number);
    heard = watcher.WaitFor(first, kMarkerEvery);
    if (heard || Clock::now() >= end || OpenConnection(client) != connection) break;
    number = ++stress.markers;
  }
  client.RemoveServerMessageListener(kMarkerId, &watcher);
  return heard && OpenConnection(client) == connection;
}

void Stress::Problem(const std::string& kind, const std::string& detail) {
  Log("PROBLEM");
  const int ms = MillisecondsIntoRun();
  std::lock_guard<std::mutex> lock(arenaMutex);
  const auto found = std::find_if(problems.begin(), problems.end(),
                                  [&](const ProblemKind& known) { return known.kind == kind; });
  if (found != problems.end()) {
    ++found->count;
    return;
  }
  problems.push_back({kind, 1, ms, detail});
}

std::vector<Stress::ProblemKind> Stress::Problems() {
  std::lock_guard<std::mutex> lock(arenaMutex);
  return problems;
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

MarkerWatcher* Stress::NewHearingWatcher() {
  std::lock_guard<std::mutex> lock(arenaMutex);
  if (hearingWatchers.size() >= 20000) return nullptr;
  return &hearingWatchers.emplace_back();
}

void Stress::RenamedByUser(const Object* object) {
  std::lock_guard<std::mutex> lock(arenaMutex);
  renamedByUser.insert(object);
}

bool Stress::WasRenamedByUser(const Object* object) {
  std::lock_guard<std::mutex> lock(arenaMutex);
  return renamedByUser.count(object) != 0;
}

void Stress::MadeUnreadable(std::int64_t id) {
  std::lock_guard<std::mutex> lock(arenaMutex);
  madeUnreadable.insert(id);
}

bool Stress::WasMadeUnreadable(std::int64_t id) {
  std::lock_guard<std::mutex> lock(arenaMutex);
  return madeUnreadable.count(id) != 0;
}

void Stress::ReleaseEverything() {
  stopping = true;
  for (auto& user : users) {
    if (ownedClient) client.RemoveConnectionListener(&user->connectionWatcher);
    user->Release();
  }
  dropBox.Clear();
}

void Stress::EndClient() {
  ReleaseEverything();
  if (second) second->End();
  const std::uint64_t left = remaps.Started() - remaps.Completed();
  tracker.Forget(client);
  ownedClient.reset();
  std::printf("[ stress   ] the client's end: %llu remaps on their way, %llu of %llu completed after it\n",
              static_cast<unsigned long long>(left), static_cast<unsigned long long>(remaps.Completed()),
              static_cast<unsigned long long>(remaps.Started()));
  if (!remaps.WaitForAll(Within(15s)))
    Problem("a remap of the client never completed after the client's end" + TimeNote());
}

void Stress::LookForLeaks(const char* when) {
#if defined(__SANITIZE_ADDRESS__)
  // What the clients made and nothing reaches any more, found while the run
  // goes on (once: what is left stays so): two proxies that hold only each
  // other once a close has emptied the directory, or those of a second
  // client after its end.
  static const int feature = features.Find("leak checks");
  if (!On(feature) || leaksFound) return;
  // One under way stops this thread too, and looks for the same.
  std::unique_lock<std::mutex> lock(leakCheckMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto start = Clock::now();
  if (goingOn || start < leakChecks.next || start + leakChecks.longest >= Deadline(Part::kRun)) {
    ++leakChecks.leftOut;
    return;
  }
  Log("leak check");
  features.Count(feature);
  const bool found = __lsan_do_recoverable_leak_check() != 0;
  const auto end = Clock::now();
  const auto took = end - start;
  ++leakChecks.made;
  leakChecks.total += took;
  leakChecks.longest = std::max(leakChecks.longest, took);
  leakChecks.next = end + kLeakCheckSpacing * took;
  lock.unlock();
  if (found) {
    leaksFound = true;
    Problem("LeakSanitizer found what nothing reaches while the run goes on (above)", when);
  }
#else
  (void)when;
#endif
}

Stress::LeakChecks Stress::LeakCheckCounts() {
  std::lock_guard<std::mutex> lock(leakCheckMutex);
  return leakChecks;
}

void Stress::Settle(std::vector<HeldObject>& watched) {
  // No close, connect or goodbye begins from here on, and those decided
  // before end first: the instrument's change under way, and the closes and
  // connects inside the gate.
  WaitingFor("a settle: the instrument's change under way");
  {
    const ChangesHeld held(changes);
    settling = true;
  }
  WaitingFor("a settle: the closes and connects under way");
  if (!GateHold(gate, FrontEndGate::kUse, Within(kSettleBound))) Log("settle: a close or connect goes on");
  // Then a connection is made that hears every notice of the changes after
  // it began, and the threads go on for a while on it, while every object's
  // proxy is held here (looked up while the instrument changes).
  {
    const NoticeTracker::Looking looking(&tracker);
    GateHold hold(gate, FrontEndGate::kCloseOrConnect, Within(kSettleBound));
    NoticeTracker::Looking::Again();
    pathsLostBefore = server.PathsLost();
    WaitingFor("a settle: its connect and look-ups");
    if (hold) Log("settle: connect", Connect(0, true));
    const Side side = MainSide(*this);
    for (const std::int64_t id : server.ObjectIds()) {
      // Fewer than the check needs leave it to fail, saying why.
      if (OutOfTime()) break;
      HeldObject proxy = LookUp(side, static_cast<std::uint64_t>(id));
      if (proxy.object) watched.push_back(std::move(proxy));
    }
  }
  Log("settle: watched", static_cast<long long>(watched.size()));
  std::this_thread::sleep_for(kSettle);
}

bool Stress::DirectedShort(std::size_t kind) const {
  return On(("probe: " + std::string(DirectedName(static_cast<Directed>(kind)))).c_str()) &&
         directed.compared[kind] < kMinimumDirected[kind];
}

bool Stress::QuietMinimumsReached() const {
  return quietSummary.main.compared[static_cast<std::size_t>(QuietState::kPathsHad)] >= kMinimumPathsHad &&
         (!LastWritesOn() || lastWrites.compared >= MinimumLastWrites());
}

bool Stress::DirectedReached() const {
  return DirectedTurnsReached() && !DirectedShort(static_cast<std::size_t>(Directed::kPastTheNoticesKept));
}

bool Stress::DirectedTurnsReached() const {
  for (std::size_t kind = 0; kind < DirectedCounts::kKinds; ++kind) {
    if (kind != static_cast<std::size_t>(Directed::kPastTheNoticesKept) && DirectedShort(kind)) return false;
  }
  return true;
}

bool Stress::MinimumsReached() const { return Short().empty(); }

bool Stress::MeetingsShort() const { return identity.meetingsCompared < kMinimumMeetingsCompared; }

std::uint64_t Stress::MinimumLastWrites() const {
  return kMinimumLastWritesPerThread * static_cast<std::uint64_t>(settings.threads);
}

std::string Stress::Short() const {
  std::string text;
  const auto add = [&](const std::string& what, std::uint64_t count, std::uint64_t minimum) {
    if (count < minimum)
      text +=
          (text.empty() ? "" : ", ") + what + " " + std::to_string(count) + " of " + std::to_string(minimum);
  };
  for (std::size_t kind = 0; kind < DirectedCounts::kKinds; ++kind) {
    if (DirectedShort(kind))
      add(DirectedName(static_cast<Directed>(kind)), directed.compared[kind], kMinimumDirected[kind]);
  }
  add("pairs", identity.compared, kMinimumPairsCompared);
  add("meetings", identity.meetingsCompared, kMinimumMeetingsCompared);
  add("paths had", quietSummary.main.compared[static_cast<std::size_t>(QuietState::kPathsHad)],
      kMinimumPathsHad);
  if (LastWritesOn()) {
    add("last writes", lastWrites.compared, MinimumLastWrites());
    add("last writes at once", lastWrites.comparedAtOnce, kMinimumLastWritesAtOnce);
  }
  return text;
}

bool Stress::QuietCheck(const char* when, const std::vector<HeldObject>& watched, std::string* why) {
  const Side side = MainSide(*this);
  const NoticeTracker::Looking looking(&tracker);
  // The values the users' calls set are published after their answers: the
  // marker is to follow them.
  WaitingFor("a quiet check: the instrument to carry out the calls made before");
  if (const std::uint64_t open = OpenConnection(client); open == 0 || !TakenEveryCall(*this, open)) {
    *why = client.IsClosed()
               ? "the client was closed"
               : "the instrument did not answer a call made once the threads stopped" + TimeNote();
    return false;
  }
  WaitingFor("a quiet check: the client to handle the notices up to its marker");
  if (!Drain(side, marker)) {
    *why = client.IsClosed() ? "the client was closed"
                             : "no marker came back, or the connection changed" + TimeNote();
    return false;
  }
  WaitingFor("a quiet check: its comparisons");
  // The proxies the settle held that nothing could take from the directory
  // since: its look-up's connection open still, their objects there with
  // the same id, neither moved nor below a child changed since each
  // look-up began. Each is still the directory's. The root and the chain
  // never changed are always among them, so that a check compares that
  // many proxies that lived through the changes whatever the load; a
  // settle whose connection has gone (the client closed itself on
  // silence) leaves none, and the check is made again.
  const std::uint64_t connection = OpenConnection(client);
  std::uint64_t kept = 0;
  for (const HeldObject& one : watched) {
    auto* remote = dynamic_cast<RemoteObject*>(one.object.get());
    if (remote == nullptr || one.connection != connection || connection == 0 || !remote->IsInitialized())
      continue;
    const auto id = static_cast<std::int64_t>(remote->GetObjectID());
    if (!server.Describe(id, nullptr, nullptr) || server.NamedSince(one.since, server.AncestorIdsEver(id)) ||
        server.MovedSince(one.since, id))
      continue;
    ++kept;
    if (client.GetObjectWithoutCreating(static_cast<std::uint64_t>(id)) != remote)
      Problem("a proxy held through the changes is no longer the directory's, though nothing took it away",
              "object " + std::to_string(id) + " \"" + remote->GetFullPath() + "\"");
  }
  if (kept < kStableObjects) {
    *why = "the settle's proxies were of another connection (" + std::to_string(kept) + " kept)" + TimeNote();
    return false;
  }
  std::vector<HeldObject*> held;
  for (const auto& user : users) {
    for (HeldObject& object : user->objects) held.push_back(&object);
    for (HeldObject& target : user->targets) held.push_back(&target);
  }
  QuietCounts counts;
  if (!CompareWithTheInstrument(side, marker, held, counts, why, pathsLostBefore)) return false;
  quietSummary.main.Add(counts);
  quietSummary.kept += kept;
  // Fewer than this means the check saw too little to prove anything.
  if (counts[QuietState::kValue] < kMinimumValues)
    Problem("a quiet check compared fewer values than its minimum",
            std::to_string(counts[QuietState::kValue]) + " values (at least " +
                std::to_string(kMinimumValues) + "), of " + std::to_string(counts.objects) + " objects");
  WaitingFor("a quiet check: the users' last writes");
  CompareLastWrites(*this, "at a quiet check");

  // The second client's view, when it has one; no minimum, it comes and goes.
  std::string secondWhy;
  if (second && second->CurrentClient() != nullptr && second->Instrument() != nullptr) {
    const Side other = second->MakeSide();
    QuietCounts secondCounts;
    std::vector<HeldObject*> secondHeld;
    for (HeldObject& object : second->objects) secondHeld.push_back(&object);
    const NoticeTracker::Looking secondLooking(&secondTracker);
    // Made anew, as the settle makes the client's: one made while the
    // instrument changed may have missed a notice for good. Its thread is
    // stopped, and the instrument too.
    if (second->Connect(true) == 0 && Drain(other, second->marker) &&
        CompareWithTheInstrument(other, second->marker, secondHeld, secondCounts, &secondWhy)) {
      quietSummary.second.Add(secondCounts);
      ++quietSummary.secondChecks;
    }
  }
  LookForLeaks("at a quiet check");
  Log("quiet check", static_cast<long long>(counts.lived), static_cast<long long>(counts.made));
  std::printf(
      "[ stress   ] quiet check %s, %.3f s into the run: %llu objects, %llu proxies that lived through the "
      "changes and %llu made by the check compared; %llu child lists read again after a raced digest, %llu "
      "held proxies replaced by the directory's\n",
      when, MillisecondsIntoRun() / 1000.0, static_cast<unsigned long long>(counts.objects),
      static_cast<unsigned long long>(counts.lived), static_cast<unsigned long long>(counts.made),
      static_cast<unsigned long long>(counts.healed), static_cast<unsigned long long>(counts.pickedUp));
  std::fflush(stdout);
  return true;
}

void Stress::Run() {
  for (int i = 0; i < settings.threads; ++i) users.push_back(std::make_unique<UserThread>(*this, i));
  if (On("second client")) second = std::make_unique<SecondClient>(*this);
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
    RunInstrument(*this);
    finish();
  });
  if (second) {
    threads.emplace_back([&] {
      second->Run();
      finish();
    });
  }
  const int count = static_cast<int>(threads.size());
  // Not one of those a quiet check stops: it uses no client or instrument
  // of the run.
  std::thread flood([&] { RunFlood(*this); });
  const auto end = gRun.start + std::chrono::seconds(settings.seconds);
  // Quiet checks while the run goes on, and the last one at its end; past
  // its length it goes on, checks and all, until it has compared what
  // CheckMinimums asks, up to its share of the test's limit: the last check
  // begins by then, and a check that ends past it is the last unless the
  // run's time has room for one more as long as the longest so far, twice
  // over. Every wait of the checks ends by the run's time (Part::kRun).
  const auto latest = gRun.origin + std::chrono::seconds(settings.limitSeconds) / kGoOnShare;
  Clock::duration longestCheck{};
  bool wentOn = false;
  // The next check comes kQuietEvery after the last one ended: on a loaded
  // machine a check takes seconds, and checks one after the other would
  // leave the threads (and the directed changes, none of which begins while
  // a check settles) little time to run. Past its length the run looks
  // every second whether it has reached its minimums.
  for (auto next = Clock::now() + kQuietEvery;;) {
    WaitingFor("the run's length, or its minimums");
    {
      // The run's length, not a synchronisation: nothing is waited for here.
      std::unique_lock<std::mutex> lock(finishedMutex);
      const auto now = Clock::now();
      finishedChanged.wait_until(lock, std::min(next, now < end ? end : now + 1s),
                                 [&] { return finished == count; });
      if (finished == count) break;
    }
    const auto now = Clock::now();
    const bool last = now >= end && (MinimumsReached() || now >= latest);
    if (!wentOn && !last && now >= end) {
      wentOn = true;
      goingOn = true;
      std::printf("[ stress   ] at its length, %.1f s into the run, short of: %s\n",
                  MillisecondsIntoRun() / 1000.0, Short().c_str());
      std::fflush(stdout);
    }
    if (!last && now < next) continue;
    // No quiet check during the run holds back what is short of its
    // minimum: none while directed changes are, in the first half of the
    // run's length (a kind that stays short leaves the checks the rest), and
    // past it none once the checks have compared their own.
    const bool directedFirst = !DirectedTurnsReached() && now < gRun.start + (end - gRun.start) / 2;
    if (!last && (directedFirst || (wentOn && QuietMinimumsReached()))) {
      next = now + 1s;
      continue;
    }
    bool done = false;
    std::string why;
    bool ending = last;
    const auto checkStart = Clock::now();
    for (int attempt = 1; !done && attempt <= kQuietAttempts; ++attempt) {
      if (OutOfTime()) {
        why += (why.empty() ? "" : "; then ") + std::string("no time was left for an attempt") + TimeNote();
        stopping = true;
        break;
      }
      std::vector<HeldObject> watched;
      Settle(watched);
      quiet = true;
      WaitingFor("the threads to stop for a quiet check");
      const auto bound = Within(kPauseBound);
      bool stopped = pause.Hold(count, bound);
      if (stopped) {
        ++quietSummary.attempts;
        done = QuietCheck(last ? "at the end" : "during the run", watched, &why);
      } else {
        // A thread stuck in an operation: its log says where.
        why = "the threads did not stop";
        Problem("the threads did not stop for a quiet check within " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) + " s" +
                TimeNote());
        PrintFailure("the threads did not stop for a quiet check");
      }
      if (!done) Log("quiet check attempt failed", attempt);
      watched.clear();
      quiet = false;
      settling = false;
      const auto checked = Clock::now();
      longestCheck = std::max(longestCheck, checked - checkStart);
      ending = ending || (checked >= latest && checked + 2 * longestCheck > Deadline(Part::kRun));
      if (ending && (done || attempt == kQuietAttempts)) stopping = true;
      pause.Resume();
      if (!stopped) break;
    }
    ++quietSummary.checks;
    if (!done)
      Problem("a quiet check compared nothing in " + std::to_string(kQuietAttempts) + " attempts", why);
    if (ending || stopping) break;
    next = Clock::now() + kQuietEvery;
  }
  stopping = true;
  checksEnded = Clock::now();
  Log("stopping");
  if (wentOn)
    std::printf("[ stress   ] the run went on %.1f s past its length to reach its minimums\n",
                std::chrono::duration<double>(Clock::now() - end).count());
  WaitingFor("the threads' last operations");
  {
    std::unique_lock<std::mutex> lock(finishedMutex);
    if (!finishedChanged.wait_for(lock, Within(std::chrono::seconds(settings.limitSeconds) / kFinishShare),
                                  [&] { return finished == count; })) {
      lock.unlock();
      // The watchdog ends the process if the joins below never return.
      PrintFailure("the threads did not finish their last operations");
    }
  }
  WaitingFor("the threads to end");
  for (std::thread& thread : threads) thread.join();
  flood.join();
  // A thread's step begun before it saw the run stop comes after the last
  // check: compared too.
  WaitingFor("the users' last writes after the threads ended");
  CompareLastWrites(*this, "after the threads ended");
}

}  // namespace Orrery::StressTest

//==============================================================================
// Hooks the sanitizers' runtimes look up by name.
#if defined(__SANITIZE_ADDRESS__)
// Frees made inside libstdc++ (a string's assignment) are traced on to the
// SDK's code that made them, which the fast unwinder stops short of.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// UndefinedBehaviorSanitizer, built in with AddressSanitizer, ends the run
// without the death callback; aborting instead reaches the signal handler.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
// A leak check while a thread starts can find the few bytes the sanitizer's
// own start of it holds for a moment (the thread's attributes, read to
// find its stack), which nothing of ours made.
extern "C" const char* __lsan_default_suppressions() { return "leak:GetThreadStackTopAndBottom\n"; }
#endif

// Called after each report of ThreadSanitizer's: the logs then keep the
// operations around the first one.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_on_report(void*) {
  using namespace Orrery::StressTest;
  if (!gSanitizerReported.exchange(true)) gFirstReportMs = MillisecondsIntoRun();
  gLogsFrozen = true;
}
#endif

namespace Orrery::StressTest {
namespace {

unsigned long long U(std::uint64_t value) { return static_cast<unsigned long long>(value); }

std::string States(const QuietCounts& counts) {
  std::string text;
  for (std::size_t i = 0; i < counts.compared.size(); ++i)
    text += (i == 0 ? "" : ", ") + std::string(QuietStateName(static_cast<QuietState>(i))) + " " +
            std::to_string(counts.compared[i]);
  return text;
}

// What the checks compared and left out, and what the instrument sent.
void PrintSummary(Stress& stress) {
  const QuietSummary& quiet = stress.quietSummary;
  const IdentityCounts& identity = stress.identity;
  std::printf(
      "[ stress   ] quiet checks: %llu (%llu attempts), %llu proxies that lived through the changes and %llu "
      "made by the checks compared, of %llu objects (of them %llu held by the settles that no notice could "
      "take from the directory, each still the directory's); compared by state: %s; %llu child lists read "
      "again after a raced digest, %llu held proxies replaced, %llu slots keeping a proxy that turned "
      "invalid\n",
      U(quiet.checks), U(quiet.attempts), U(quiet.main.lived), U(quiet.main.made), U(quiet.main.objects),
      U(quiet.kept), States(quiet.main).c_str(), U(quiet.main.healed), U(quiet.main.pickedUp),
      U(quiet.main.keptInvalid));
  std::printf(
      "[ stress   ] the second client's quiet checks: %llu, %llu proxies compared (%llu made); by state: %s; "
      "%llu child lists read again\n",
      U(quiet.secondChecks), U(quiet.second.lived + quiet.second.made), U(quiet.second.made),
      States(quiet.second).c_str(), U(quiet.second.healed));
  for (const NoticeTracker* tracker : {&stress.tracker, &stress.secondTracker}) {
    std::printf(
        "[ stress   ] %s: %llu digests modelled; child lists compared right after a notice %llu, of them "
        "%llu the model's and not the instrument's (a repeat, or ahead), %llu left out after a sequence "
        "notice missed; %llu sequence notices missed, %llu candidate lists forgotten (too many, or too far "
        "behind)\n",
        tracker == &stress.tracker ? "the client" : "the second client", U(tracker->DigestsModelled()),
        U(tracker->ListsCompared()), U(tracker->ListsModelled()), U(tracker->ListsLeftOut()),
        U(tracker->Gaps()), U(tracker->CandidatesForgotten()));
  }
  std::printf("[ stress   ] child notices: %llu published\n", U(stress.server.ChildNotices()));
  const LastWriteCounts& writes = stress.lastWrites;
  const std::uint64_t received = stress.server.OwnedWrites();
  std::printf(
      "[ stress   ] the users' last writes: by the quiet checks %llu compared with the instrument's values, "
      "%llu left out (the last operation not made on the check's connection, or failed), %llu checks whose "
      "calls went unanswered; right after an operation %llu compared, %llu left out; the threads wrote their "
      "leaves %llu times, and the instrument received %llu of those writes\n",
      U(writes.compared), U(writes.leftOut), U(writes.checksLeftOut), U(writes.comparedAtOnce),
      U(writes.atOnceLeftOut), U(writes.writes), U(received));
  std::printf(
      "[ stress   ] paths objects had and lost while the settles held their proxies: %llu looked up, %llu of "
      "them naming nothing now; %llu left out (no proxy of the object there now could be had)\n",
      U(quiet.main[QuietState::kPathsHad]), U(quiet.main.pathsNowNone), U(quiet.main.pathsHadLeftOut));
  std::string directed;
  for (std::size_t kind = 0; kind < DirectedCounts::kKinds; ++kind)
    directed += std::string(kind == 0 ? "" : "; ") + DirectedName(static_cast<Directed>(kind)) + " " +
                std::to_string(stress.directed.compared[kind]) + " compared, " +
                std::to_string(stress.directed.leftOut[kind]) + " left out, the longest " +
                std::to_string(stress.directed.longestMs[kind]) + " ms";
  std::printf(
      "[ stress   ] changes directed at the probe's look-ups: %s; under a burst a look-up asked %llu digests "
      "of "
      "its object and took %llu ms at most\n",
      directed.c_str(), U(stress.directed.burstDigests), U(stress.directed.burstMs));
  std::printf(
      "[ stress   ] identity: %llu pairs of one id offered, %llu compared; left out: %llu of another "
      "connection, %llu turned invalid, %llu a change above them, %llu the child moved; meetings: %llu, %llu "
      "compared, %llu the other gave up, %llu nobody came\n",
      U(identity.offered), U(identity.compared), U(identity.anotherConnection), U(identity.turnedInvalid),
      U(identity.changeAbove), U(identity.childMoved), U(identity.meetings), U(identity.meetingsCompared),
      U(identity.meetingsLeft), U(identity.meetingsAlone));
}

// A run whose checks compared too little proves nothing.
void CheckMinimums(Stress& stress) {
  const IdentityCounts& identity = stress.identity;
  EXPECT_GE(identity.compared.load(), kMinimumPairsCompared)
      << "the identity checks compared " << identity.compared << " of the " << identity.offered
      << " pairs of one id they were offered";
  EXPECT_GE(identity.meetingsCompared.load(), kMinimumMeetingsCompared)
      << "of " << identity.meetings + identity.meetingsAlone << " meetings, " << identity.meetingsCompared
      << " compared what the two threads were handed";
  EXPECT_GE(stress.quietSummary.checks, 1u);
  EXPECT_GE(stress.quietSummary.main.compared[static_cast<std::size_t>(QuietState::kPathsHad)],
            kMinimumPathsHad)
      << "the quiet checks looked up too few paths that objects had and lost";
  if (stress.LastWritesOn()) {
    EXPECT_GE(stress.lastWrites.compared, stress.MinimumLastWrites())
        << "the quiet checks compared too few of the users' last writes with the instrument's values ("
        << stress.lastWrites.leftOut << " left out)";
    EXPECT_GE(stress.lastWrites.comparedAtOnce.load(), kMinimumLastWritesAtOnce)
        << "the user threads compared too few of their last writes right after them ("
        << stress.lastWrites.atOnceLeftOut << " left out)";
  }
  for (std::size_t kind = 0; kind < DirectedCounts::kKinds; ++kind) {
    const std::string name = DirectedName(static_cast<Directed>(kind));
    if (stress.On(("probe: " + name).c_str())) {
      EXPECT_GE(stress.directed.compared[kind].load(), kMinimumDirected[kind])
          << "the changes directed at the probe's look-ups (" << name << ") compared too few";
    }
  }
}

// Afterwards: nothing held, the listeners quiet, and the client still
// connects and reads the tree. A listener call begun before the run stopped
// may still close the client, which would end the Connect; and a loaded
// machine can keep a call of it past the default deadline.
void ReconnectAfterTheRun(Stress& stress) {
  stress.ReleaseEverything();
  WaitingFor("the listener calls begun before the run stopped");
  const auto listenersBound = Within(kListenersEndBound);
  if (!stress.WaitForListenersActing(listenersBound))
    ADD_FAILURE() << "a listener call begun before the run stopped still acts after "
                  << std::chrono::duration_cast<std::chrono::seconds>(listenersBound).count() << " s"
                  << TimeNote();
  stress.client.Close();
  WaitingFor("the reconnect after the run");
  stress.client.SetDefaultDeadline(static_cast<int>(std::max(Within(kAfterRunDeadline), 1ms).count()));
  ASSERT_EQ(stress.Connect(1), 0) << TimeNote();
  const boost::intrusive_ptr<Object> root = stress.client.GetObjectInternal(std::string("|"));
  ASSERT_TRUE(root) << TimeNote();
  EXPECT_GT(root->GetNumChildObjects(), 0);
  std::string path;
  ASSERT_TRUE(stress.server.Describe(stress.server.ChainId(kStableChain, 1), nullptr, &path));
  const boost::intrusive_ptr<Object> stable = stress.client.GetObjectInternal(path);
  ASSERT_TRUE(stable) << TimeNote();
  EXPECT_STRNE(stable->GetName(), "");
  EXPECT_EQ(stable->GetFullPath(), path);
}

double SecondsSince(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

double SecondsFromStart(Clock::time_point at) {
  return std::chrono::duration<double>(at - gRun.origin).count();
}

TEST(SdkStressTest, PublicOperationsAtRandomOnSeveralThreadsAgainstAChangingTree) {
  const Settings settings = ReadSettings();
  gRun.seed = settings.seed;
  gRun.start = Clock::now();
  gRun.origin = ProgramStart();
  gRun.limitSeconds = settings.limitSeconds;
  ReportFailuresOfTheProcess();
  BeginLog("main");
  PrintSeed(stdout, "starting");

  const Clock::time_point watchdogAt =
      gRun.origin + std::chrono::seconds(settings.limitSeconds) - kWatchdogMargin;
  const Orrery::Test::DeadlockWatchdog watchdog(watchdogAt, ReportOfARunNotEndedBy(watchdogAt));
  auto stress = std::make_unique<Stress>(settings);
  std::string skipped;
  for (const std::string& name : settings.skipped) {
    skipped +=
        (skipped.empty() ? "" : ", ") + name + (stress->features.Find(name) >= 0 ? "" : " (no such name)");
  }
  std::string names;
  for (const std::string& name : stress->features.Names()) names += (names.empty() ? "" : ", ") + name;
  std::printf(
      "[ stress   ] %d s, going on to %d s at most, within a limit of %d s from the program's start (%.1f s "
      "ago); %d user threads; left out: %s\n[ stress   ] names: %s\n",
      settings.seconds, settings.limitSeconds / kGoOnShare, settings.limitSeconds, SecondsSince(gRun.origin),
      settings.threads, skipped.empty() ? "nothing" : skipped.c_str(), names.c_str());
  std::fflush(stdout);

  ASSERT_EQ(stress->Connect(0), 0);
  stress->Run();
  // When each part of the run's end came, printed at the end.
  const auto checksEnded = stress->checksEnded;
  const auto threadsEnded = Clock::now();

  gRun.part = Part::kAfterRun;
  ReconnectAfterTheRun(*stress);
  const auto reconnected = Clock::now();
  stress->client.Close();
  WaitingFor("the client's end");
  stress->EndClient();
  const auto clientEnded = Clock::now();

  std::string counts;
  for (int f = 0; f < static_cast<int>(stress->features.Names().size()); ++f)
    counts += (counts.empty() ? "" : ", ") + stress->features.Names()[static_cast<std::size_t>(f)] + " " +
              std::to_string(stress->features.Done(f));
  std::printf("[ stress   ] done: %s; %llu listener calls, %llu user steps\n", counts.c_str(),
              static_cast<unsigned long long>(stress->listenerCalls.load()),
              static_cast<unsigned long long>(stress->userSteps.load()));
  PrintSummary(*stress);
  CheckMinimums(*stress);
  // Each kind of problem once, with when it first came.
  for (const Stress::ProblemKind& problem : stress->Problems())
    ADD_FAILURE() << problem.kind << ": " << problem.count << " times, first " << problem.firstMs / 1000.0
                  << " s into the run (" << problem.firstDetail << ")";
  if (gSanitizerReported) ADD_FAILURE() << "ThreadSanitizer reported (above)";
  if (HasFailure()) PrintFailure("a check failed");
  [[maybe_unused]] const Stress::LeakChecks leakChecks = stress->LeakCheckCounts();
  gRun.part = Part::kEnd;
  WaitingFor("the clients' end");
  stress.reset();
  const auto clientsEnded = Clock::now();

#if defined(__SANITIZE_ADDRESS__)
  // Nothing of the clients outlives them: what they made and nothing
  // reaches now was left behind (two proxies that hold only each other).
  // Whatever the time: the watchdog ends the program if it cannot be had.
  WaitingFor("the last leak check");
  const auto lastCheck = Clock::now();
  if (settings.skipped.count("leak checks") == 0 && __lsan_do_recoverable_leak_check() != 0) {
    ADD_FAILURE() << "LeakSanitizer: what the clients made outlived their end (above)";
    PrintFailure("LeakSanitizer found what the clients left behind");
  }
  std::printf(
      "[ stress   ] leak checks during the run: %llu (the longest %.1f s, %.1f s in all), %llu left out for "
      "the time they take; the last one took %.1f s\n",
      U(leakChecks.made), std::chrono::duration<double>(leakChecks.longest).count(),
      std::chrono::duration<double>(leakChecks.total).count(), U(leakChecks.leftOut),
      SecondsSince(lastCheck));
#endif
  double load = 0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  std::printf(
      "[ stress   ] seconds from the program's start: the checks ended at %.1f, the threads %.1f, the "
      "reconnect %.1f, the client's end %.1f, the clients' end %.1f, the test %.1f of %d; load %.1f\n",
      SecondsFromStart(checksEnded), SecondsFromStart(threadsEnded), SecondsFromStart(reconnected),
      SecondsFromStart(clientEnded), SecondsFromStart(clientsEnded), SecondsSince(gRun.origin),
      settings.limitSeconds, load);
  PrintSeed(stdout, "ended");
}

}  // namespace
}  // namespace Orrery::StressTest
