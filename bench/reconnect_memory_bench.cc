// The heap of a client that lives for days, and of the instrument it talks
// to: the updater keeps one client for its whole life and connects again after
// every drop of the instrument, and an instrument serves for days. This
// connects the application's clients to the simulated instrument program (a
// process of its own, so that each heap is counted apart) over and over,
// along each road by which the application's connections end, and prints for
// each the heap the clients kept per reconnect beside the heap a connected
// client holds, the heap the instrument kept per connection ended beside the
// heap it holds per connected client (its process's own count, which it
// writes when signalled: --heap-report), all measured in the same run, and
// the clients' threads and open descriptors at the start and the end of the
// count:
//   - closed: the owner's Close(), then Connect();
//   - instrument restarted: the instrument says it quits, which closes the
//     client, and stays away for longer than the transport's drop watch takes
//     to see the closed client's connections drop (they stay open until the
//     next Connect, and are connected anew meanwhile); once it is back the
//     client connects again;
//   - instrument silent: the instrument's process is stopped (SIGSTOP), its
//     connections left open; nothing drops, and the client closes itself
//     after three heartbeats missed, without unregistering (a client closed
//     on its own thread sends no Remove, so no paused heartbeat could let one
//     through either); the instrument goes on (SIGCONT) and the client
//     connects again;
//   - connect failing: the instrument has gone away for good, and each
//     Connect fails at the deadline of its first call (no instrument's heap
//     to count).
// The last three run several clients at once (--clients), so that one
// restart or silence serves them all, with the application's deadlines.
// Each road takes minutes (the silent one about twelve, some thirty in all
// on a loaded machine); --benchmark_filter=Silent runs one alone. Run by hand:
//   reconnect_memory_bench [--reconnects=N (default 2000)] [--clients=N (default 10)]
//                          [--program=PATH] [--benchmark_filter=REGEX]
// PATH is another build of simulated-instrument (one that knows --heap-report).
// At its peak it holds up to about 100 open descriptors per client: it
// raises its soft open-file limit to the hard one, or says before it starts
// what it needs and stops (exit status 2). Its clients share the process's
// ZeroMQ context, which makes at most 1023 sockets: it measures at the start
// what a client holds (33 connected, in this build), holds each connect back
// until the sockets in use leave room for every client to add a
// connection's at once, and stops likewise when --clients is more than fit
// (16 here). A road that fails (an exception, on any thread) is reported and
// the exit status is 1; so does one whose instrument's process ends under
// it, which is noticed within a wait's poll or a connect's deadline. Each
// road's instrument and its folder are gone at its end however it ended:
// SIGINT or SIGTERM ends the road under way as a failure ends it (within a
// connect's deadline, a few seconds), runs no other, and then ends the bench
// by the same signal.
//
// Heap in use is glibc's own count over all arenas (mallinfo2: allocated
// chunks and mapped blocks). What fills once is left out: before the count
// every client closes and connects 200 times, and each road then makes 200
// reconnects of its own kind. Caches and pools of ZeroMQ, protobuf and the
// allocator fill meanwhile; among them ZeroMQ's queue between two sockets,
// which keeps a second 16 KB block once 256 frames have gone through it. The
// queues of the sockets that live as long as a client (its transport's, to
// its workers and to the threads that call it) get theirs over its first
// tens of reconnects, and clients that reconnect in step get theirs at once:
// ten clients' 164 KB in one round, which without the first 200 per client
// showed as 200 to 400 bytes per reconnect in the first half of a road. The
// instrument's own bounds fill meanwhile too (Limits in
// tools/simulated-instrument/instrument_services.h: the registrations of
// clients that never unregistered, 64, are filled by the silent road's 200).
#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "API/ZmqContext.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "bench_report.h"
#include "instrument_program.h"
#include "support/temporary_folder.h"

namespace {

using Orrery::CommonProduct::CommonProductClient;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 200;
constexpr int kConnectedSamples = 25;
// The application's deadlines for a connect and the calls after it.
constexpr int kDefaultDeadlineMs = 1000;
constexpr int kLongDeadlineMs = 4000;
// Longer than the drop watch's read of an idle connection (every second).
constexpr int kRestartMs = 1500;
// Away for longer than any run.
constexpr int kGoneMs = 3600000;
// Attempts of one client to connect once the instrument is back.
constexpr int kConnectAttempts = 5;
constexpr std::chrono::seconds kWaitBound{30};
// Open descriptors at the peak, which comes while the clients reconnect at
// once and the sockets of their connections just closed are not all gone
// yet: a connected client holds some 40, and the peaks measured in all
// roads came to 70 to 100 per client (146 for 2 clients, 431 to 512 for 5,
// 642 to 719 for 10); and the process's own besides.
constexpr int kDescriptorsPerClient = 100;
constexpr int kDescriptorsBase = 40;

int g_reconnects = 2000;
int g_clients = 10;
std::string g_program = SIMULATED_INSTRUMENT_PROGRAM;

// The first SIGINT or SIGTERM that came (0: none), set by the thread that
// takes them (TakeStopSignals).
std::atomic<int> g_stopSignal{0};

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Thrown by a road's waits and loops once a stop signal came: the road ends
// as a failed one does, and is not counted as failed.
class Stopped : public std::runtime_error {
public:
  Stopped() : std::runtime_error(std::string("stopped by ") + SignalName(g_stopSignal.load())) {}
};

// The check that the road under way may go on: throws when a stop signal
// came or its instrument's process ended.
void RoadGoesOn();

double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Entries of a folder of /proc/self, its "." and ".." left out.
int CountEntries(const char* folder) {
  DIR* listing = opendir(folder);
  if (listing == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(listing))
    if (entry->d_name[0] != '.') ++count;
  closedir(listing);
  return count;
}

// Throws what RoadGoesOn throws, so that no wait outlasts a stop or the
// instrument.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  while (!done()) {
    RoadGoesOn();
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class Instrument;
// The instrument of the road under way, which RoadGoesOn watches: set and
// cleared by the road's own thread; the other threads that read it are the
// road's clients', which end before it does.
std::atomic<Instrument*> g_roadInstrument{nullptr};

//==============================================================================
// The simulated instrument program of a road, which reports its heap in use
// (the count HeapInUse() makes here) to a file when signalled.
class Instrument {
public:
  explicit Instrument(std::vector<std::string> options = {})
      : report_((storage_.path() / "heap").string()),
        program_(g_program, (storage_.path() / "instrument").string(), WithReport(std::move(options))) {
    if (Started()) g_roadInstrument = this;
  }
  ~Instrument() {
    Instrument* self = this;
    g_roadInstrument.compare_exchange_strong(self, nullptr);
  }
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  Orrery::Bench::InstrumentProgram& Program() { return program_; }
  bool Started() const { return program_.port != 0; }

  // Throws when the program has ended, saying how: no road goes on against
  // an instrument that is gone.
  void ThrowIfEnded() {
    if (const std::optional<std::string> how = program_.Ended())
      throw std::runtime_error("the simulated instrument (pid " + std::to_string(program_.pid) +
                               ") ended during the road: " + *how);
  }

  // -1 when no report came within the bound (the program is stopped).
  double Heap() {
    std::remove(report_.c_str());
    if (!program_.Signal(SIGUSR1)) return -1;
    double bytes = -1;
    WaitFor(
        [&] {
          std::ifstream file(report_);
          return static_cast<bool>(file >> bytes);
        },
        std::chrono::seconds(10));
    return bytes;
  }

private:
  std::vector<std::string> WithReport(std::vector<std::string> options) const {
    options.insert(options.end(), {"--heap-report", report_});
    return options;
  }

  Orrery::Test::TemporaryFolder storage_;
  std::string report_;
  Orrery::Bench::InstrumentProgram program_;
};

void RoadGoesOn() {
  if (g_stopSignal.load() != 0) throw Stopped();
  if (Instrument* instrument = g_roadInstrument.load()) instrument->ThrowIfEnded();
}

// The heap, threads and open descriptors of the process, and the
// instrument's heap, once ZeroMQ's own threads on both sides have freed the
// sockets closed last, which they do shortly after the close.
struct Snapshot {
  double heap = 0;
  int threads = 0;
  int descriptors = 0;
  double instrumentHeap = -1;  // -1: not read
};

Snapshot Settled(Instrument* instrument) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Snapshot taken;
  taken.threads = CountEntries("/proc/self/task");
  // The listing's own descriptor is left out.
  taken.descriptors = CountEntries("/proc/self/fd") - 1;
  taken.heap = HeapInUse();
  if (instrument != nullptr) taken.instrumentHeap = instrument->Heap();
  return taken;
}

void SetApplicationDeadlines(CommonProductClient& client) {
  client.SetDefaultDeadline(kDefaultDeadlineMs);
  client.SetLongDeadline(kLongDeadlineMs);
}

// True when something listens on the port of the loopback.
bool Listening(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return accepted;
}

//==============================================================================
// The process's ZeroMQ sockets, of which the shared context makes at most
// its limit (max_sockets, core/API/ZmqContext.cc); past it a Connect throws
// "Too many open files". Each socket has a mailbox, an eventfd on Linux, and
// the context has three of its own (its own, its reaper's and its I/O
// thread's): the eventfds counted with the context made and no client are
// the base. A closed socket is freed on ZeroMQ's own threads a little later,
// so a client's Connect makes its new connection's sockets while those of
// the one it replaced may still be there: clients reconnecting in a tight
// loop on a slow machine pile up more. Each connect here first waits until
// the sockets in use leave room for every client of the road to add a
// connection's at once, so that no road runs out however late they are freed.
struct SocketCosts {
  int base = 0;       // eventfds besides the sockets
  int limit = 0;      // the context's max_sockets
  int client = 0;     // held by a client made and not connected
  int connected = 0;  // held by a connected client
  // What a client's Connect may add before the sockets it closed are freed.
  int Connection() const { return connected - client; }
  // The most a road of `clients` holds: each client connected, and a new
  // connection's made before the old one's are freed.
  int Peak(int clients) const { return clients * (connected + Connection()); }
};
SocketCosts g_sockets;
// Left free besides the peak, for sockets made outside a Connect.
constexpr int kSocketsSpare = 32;
// Connects that waited for room (SocketRoom).
std::atomic<int> g_socketWaits{0};

int EventDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return -1;
  int count = 0;
  char path[288];  // "/proc/self/fd/" and a name
  char target[64];
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::strcmp(target, "anon_inode:[eventfd]") == 0) ++count;
  }
  closedir(listing);
  return count;
}

int SocketsInUse() { return EventDescriptors() - g_sockets.base; }

// Waits until the sockets in use leave room for `clients` connects at once
// (each client waits before each of its connects); throws when they stay
// above that for kWaitBound, as sockets that are never freed would.
void SocketRoom(int clients) {
  const int most = g_sockets.limit - kSocketsSpare - clients * g_sockets.Connection();
  if (SocketsInUse() <= most) return;
  ++g_socketWaits;
  if (!WaitFor([&] { return SocketsInUse() <= most; }, kWaitBound))
    throw std::runtime_error("the process's ZeroMQ sockets stayed above " + std::to_string(most) + " for " +
                             std::to_string(kWaitBound.count()) + " s (" + std::to_string(SocketsInUse()) +
                             " in use): they are not freed");
}

//==============================================================================
// The clients of a road, each with a thread of its own that lives as long as
// the road, so that all of them connect at once (a failing connect waits for
// its deadline) and no thread is made per reconnect.
class Fleet {
public:
  explicit Fleet(int count) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<CommonProductClient>());
      SetApplicationDeadlines(*clients_.back());
    }
    try {
      for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { Serve(i); });
    } catch (...) {
      // No destructor runs for a constructor that throws.
      End();
      throw;
    }
  }

  ~Fleet() { End(); }

  int Size() const { return static_cast<int>(clients_.size()); }
  CommonProductClient& Client(int i) { return *clients_[i]; }

  // Runs `work` with every client on its own thread at once; returns when
  // all have done. What one of them threw (a client's Connect throws
  // zmq::error_t when it cannot open a socket) is thrown here, once every
  // client has done.
  void Run(const std::function<void(CommonProductClient&)>& work) {
    std::exception_ptr failure;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ = &work;
      running_ = Size();
      ++round_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return running_ == 0; });
      work_ = nullptr;
      std::swap(failure, failure_);
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Every client closes and connects kWarmUp times (see the top); the
  // attempts that failed are counted.
  void WarmUp(int port, std::atomic<int>& failed) {
    Run([&](CommonProductClient& client) {
      for (int i = 0; i < kWarmUp; ++i) {
        RoadGoesOn();
        SocketRoom(Size());
        if (client.Connect("reconnect bench", "127.0.0.1", port, "") != 0) ++failed;
      }
    });
  }

  // Each client connects, trying again a few times as the application does;
  // the attempts that failed are counted.
  void ConnectAll(int port, std::atomic<int>& failed) {
    Run([&](CommonProductClient& client) {
      for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        RoadGoesOn();
        SocketRoom(Size());
        if (client.Connect("reconnect bench", "127.0.0.1", port, "") == 0) return;
        ++failed;
      }
    });
  }

  bool AllClosed() const {
    return std::all_of(clients_.begin(), clients_.end(),
                       [](const auto& client) { return client->IsClosed(); });
  }

private:
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  void Serve(int i) {
    std::uint64_t done = 0;
    for (;;) {
      const std::function<void(CommonProductClient&)>* work = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ending_ || round_ != done; });
        if (ending_) return;
        done = round_;
        work = work_;
      }
      std::exception_ptr failure;
      try {
        (*work)(*clients_[i]);
      } catch (...) {
        // Handed to Run's caller: thrown out of a thread it would end the
        // process, leaving the instrument and its folder behind.
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure && !failure_) failure_ = failure;
      if (--running_ == 0) changed_.notify_all();
    }
  }

  std::vector<std::unique_ptr<CommonProductClient>> clients_;
  std::vector<std::thread> threads_;
  // Guards the round, its work and its failure; nothing else is taken under it.
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void(CommonProductClient&)>* work_ = nullptr;
  std::exception_ptr failure_;  // the first of the round's
  std::uint64_t round_ = 0;
  int running_ = 0;
  bool ending_ = false;
};

//==============================================================================
// The references of a road, sampled through its run: the heap one connected
// client holds and the heap the instrument holds per connected client, each
// counted from before the road's clients were made.
class Connected {
public:
  // `instrument` null: the instrument's heap is not sampled.
  Connected(Instrument* instrument, int clients)
      : instrument_(instrument),
        clients_(clients),
        clientsUnmade_(HeapInUse()),
        instrumentUnmade_(instrument != nullptr ? instrument->Heap() : -1) {}

  // Samples every so many cycles, with every client connected.
  void Sample(int cycle) {
    const int every = std::max(1, g_reconnects / clients_ / kConnectedSamples);
    if (cycle % every != 0) return;
    client_.push_back((HeapInUse() - clientsUnmade_) / clients_);
    if (instrument_ == nullptr) return;
    const double heap = instrument_->Heap();
    if (heap >= 0 && instrumentUnmade_ >= 0)
      instrumentSamples_.push_back((heap - instrumentUnmade_) / clients_);
  }
  // Once, in a state where it stands for every cycle.
  void SampleClientOnce() { client_.push_back((HeapInUse() - clientsUnmade_) / clients_); }

  double ClientBytes() const { return Orrery::Bench::Median(client_); }
  double InstrumentBytes() const { return Orrery::Bench::Median(instrumentSamples_); }

private:
  Instrument* instrument_;
  int clients_;
  double clientsUnmade_;
  double instrumentUnmade_;
  std::vector<double> client_;
  std::vector<double> instrumentSamples_;
};

// Counts a road: `cycle` reconnects every client of the fleet once and leaves
// the fleet as it found it; the heaps are read in that same state after the
// warm-up, half-way and at the end. `instrument` null: the instrument's heap
// is not counted.
void CountCycles(benchmark::State& state, int clients, const std::function<void()>& cycle,
                 const Connected& connected, const std::atomic<int>& failed, Instrument* instrument) {
  const int warmUpCycles = (kWarmUp + clients - 1) / clients;
  const int cycles = std::max(2, (g_reconnects + clients - 1) / clients);
  for (int i = 0; i < warmUpCycles; ++i) {
    RoadGoesOn();
    cycle();
  }
  const Snapshot before = Settled(instrument);
  Snapshot middle = before;
  for (int i = 0; i < cycles; ++i) {
    RoadGoesOn();
    if (i == cycles / 2) middle = Settled(instrument);
    cycle();
  }
  const Snapshot after = Settled(instrument);
  const double firstHalf = static_cast<double>(cycles / 2) * clients;
  const double secondHalf = static_cast<double>(cycles - cycles / 2) * clients;
  state.counters["bytes_per_reconnect"] = (after.heap - before.heap) / (firstHalf + secondHalf);
  // A one-off fill shows in the first half only; what every reconnect keeps
  // shows in both alike.
  state.counters["first_half"] = (middle.heap - before.heap) / firstHalf;
  state.counters["second_half"] = (after.heap - middle.heap) / secondHalf;
  state.counters["connected_client_bytes"] = connected.ClientBytes();
  state.counters["reconnects"] = firstHalf + secondHalf;
  state.counters["clients"] = clients;
  state.counters["threads_start"] = before.threads;
  state.counters["threads_end"] = after.threads;
  state.counters["fds_start"] = before.descriptors;
  state.counters["fds_end"] = after.descriptors;
  state.counters["failed_connects"] = failed.load();
  if (instrument == nullptr) return;
  if (before.instrumentHeap < 0 || middle.instrumentHeap < 0 || after.instrumentHeap < 0) {
    state.counters["instrument_unread"] = 1;
    return;
  }
  // Every reconnect ends one connection.
  state.counters["instrument_bytes_per_ended"] =
      (after.instrumentHeap - before.instrumentHeap) / (firstHalf + secondHalf);
  state.counters["instrument_first_half"] = (middle.instrumentHeap - before.instrumentHeap) / firstHalf;
  state.counters["instrument_second_half"] = (after.instrumentHeap - middle.instrumentHeap) / secondHalf;
  state.counters["instrument_connected_bytes"] = connected.InstrumentBytes();
}

//==============================================================================
// The roads that failed, each with what went wrong, for the summary and the
// exit status.
std::vector<std::string> g_failures;

// Runs a road's `body`: what it throws fails the road (reported, not fatal),
// once its clients and its instrument, with the instrument's folder, are gone.
// A stop ends it likewise, unreported; after a stop no road starts.
void Guarded(benchmark::State& state, const char* road, const std::function<void()>& body) {
  std::string failure;
  try {
    RoadGoesOn();
    body();
    return;
  } catch (const Stopped& stopped) {
    state.SkipWithError(stopped.what());
    return;
  } catch (const zmq::error_t& error) {
    failure = std::string("ZeroMQ: ") + error.what();
    // ZeroMQ says so too when its context has made all the sockets it may.
    if (error.num() == EMFILE)
      failure += " (the open-file limit, or ZeroMQ's sockets per context: 1023 by default)";
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an exception of unknown type";
  }
  g_failures.push_back(std::string(road) + ": " + failure);
  state.SkipWithError(failure.c_str());
}

void StartedOrThrow(const Instrument& instrument) {
  if (!instrument.Started()) throw std::runtime_error("the simulated instrument did not start");
}

void BM_Closed(benchmark::State& state) {
  Guarded(state, "Closed by the owner", [&] {
    Instrument instrument;
    StartedOrThrow(instrument);
    const int port = instrument.Program().port;
    Connected connected(&instrument, 1);
    CommonProductClient client;
    SetApplicationDeadlines(client);
    std::atomic<int> failed{0};
    int cycle = 0;
    for (auto _ : state) {
      CountCycles(
          state, 1,
          [&] {
            SocketRoom(1);
            if (client.Connect("reconnect bench", "127.0.0.1", port, "") != 0) ++failed;
            // The references: what the connected client and the instrument
            // hold for it, sampled through the same run.
            connected.Sample(cycle++);
            client.Close();
          },
          connected, failed, &instrument);
    }
  });
}

// A road on which the instrument ends every client's connection: `drop`
// does it (counting in `lost` what did not happen in time), then the fleet
// connects again. The references are sampled before each drop.
void RunDroppedRoad(benchmark::State& state, const char* road, std::vector<std::string> options,
                    const std::function<void(Orrery::Bench::InstrumentProgram&, Fleet&, int& lost)>& drop) {
  Guarded(state, road, [&] {
    Instrument instrument(std::move(options));
    StartedOrThrow(instrument);
    Orrery::Bench::InstrumentProgram& program = instrument.Program();
    Connected connected(&instrument, g_clients);
    Fleet fleet(g_clients);
    std::atomic<int> failed{0};
    int cycle = 0;
    int lost = 0;
    fleet.WarmUp(program.port, failed);
    for (auto _ : state) {
      CountCycles(
          state, fleet.Size(),
          [&] {
            connected.Sample(cycle++);
            drop(program, fleet, lost);
            fleet.ConnectAll(program.port, failed);
          },
          connected, failed, &instrument);
    }
    state.counters["lost_cycles"] = lost;
  });
}

void BM_InstrumentRestarted(benchmark::State& state) {
  RunDroppedRoad(state, "Instrument restarted", {"--restart-ms", std::to_string(kRestartMs)},
                 [](Orrery::Bench::InstrumentProgram& program, Fleet& fleet, int& lost) {
                   program.Signal(SIGHUP);
                   // Its quitting notice closes the clients; their connections drop
                   // when it goes, and it comes back once the drop watch has seen that.
                   if (!WaitFor([&] { return fleet.AllClosed(); }, kWaitBound)) ++lost;
                   WaitFor([&] { return !Listening(program.port); }, std::chrono::milliseconds(kRestartMs));
                   if (!WaitFor([&] { return Listening(program.port); }, kWaitBound)) ++lost;
                 });
}

void BM_InstrumentSilent(benchmark::State& state) {
  RunDroppedRoad(state, "Instrument silent", {},
                 [](Orrery::Bench::InstrumentProgram& program, Fleet& fleet, int& lost) {
                   program.Signal(SIGSTOP);
                   if (!WaitFor([&] { return fleet.AllClosed(); }, kWaitBound)) ++lost;
                   program.Signal(SIGCONT);
                 });
}

// The instrument is gone here: only the clients' heap is counted.
void BM_ConnectFailing(benchmark::State& state) {
  Guarded(state, "Connect failing", [&] {
    Instrument instrument({"--restart-ms", std::to_string(kGoneMs)});
    StartedOrThrow(instrument);
    Orrery::Bench::InstrumentProgram& program = instrument.Program();
    Connected connected(nullptr, g_clients);
    Fleet fleet(g_clients);
    std::atomic<int> failed{0};
    // The reference, while the instrument is there.
    fleet.WarmUp(program.port, failed);
    connected.SampleClientOnce();
    program.Signal(SIGHUP);
    int lost = 0;
    if (!WaitFor([&] { return fleet.AllClosed(); }, kWaitBound)) ++lost;
    // Here every connect is meant to fail: those that did not are counted.
    std::atomic<int> connects{0};
    for (auto _ : state) {
      CountCycles(
          state, fleet.Size(),
          [&] {
            fleet.Run([&](CommonProductClient& client) {
              SocketRoom(fleet.Size());
              if (client.Connect("reconnect bench", "127.0.0.1", program.port, "") == 0) ++connects;
            });
          },
          connected, connects, nullptr);
    }
    state.counters["lost_cycles"] = lost;
  });
}

BENCHMARK(BM_Closed)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_InstrumentRestarted)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_InstrumentSilent)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ConnectFailing)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void PrintRoad(const Orrery::Bench::Figures& figures, const char* benchmark, const char* road,
               const char* failures) {
  const auto figure = [&](const char* counter) { return figures.Counter(benchmark, counter); };
  const double reconnects = figure("reconnects");
  if (reconnects == 0) return;  // not run
  const double perReconnect = figure("bytes_per_reconnect");
  const double connected = figure("connected_client_bytes");
  if (figure("clients") > 1)
    std::printf(
        "\n%s: %.0f reconnects of %.0f clients, after %d per client closed by the owner and %d of\n"
        "the road's own to warm up\n",
        road, reconnects, figure("clients"), kWarmUp, kWarmUp);
  else
    std::printf("\n%s: %.0f reconnects after %d to warm up\n", road, reconnects, kWarmUp);
  // What is kept per ended connection, by halves, beside what a live one holds.
  const auto printKept = [](const char* kept, double perEnded, double firstHalf, double secondHalf,
                            const char* heldBy, double held, const char* ratio) {
    std::printf("  %-44s %12.1f bytes\n", kept, perEnded);
    std::printf("  %-44s %12.1f bytes\n", "  in the first half", firstHalf);
    std::printf("  %-44s %12.1f bytes\n", "  in the second half", secondHalf);
    std::printf("  %-44s %12.1f bytes (reference)\n", heldBy, held);
    std::printf("  %-44s %12.5f\n", ratio, Orrery::Bench::Ratio(perEnded, held));
  };
  printKept("clients: kept per reconnect", perReconnect, figure("first_half"), figure("second_half"),
            "clients: held by a connected one (median)", connected,
            "ratio (0: nothing kept of closed connections)");
  std::printf("  %-44s %5.0f at the start, %5.0f at the end\n", "threads", figure("threads_start"),
              figure("threads_end"));
  std::printf("  %-44s %5.0f at the start, %5.0f at the end\n", "open descriptors", figure("fds_start"),
              figure("fds_end"));
  if (figure("instrument_connected_bytes") > 0) {
    printKept("instrument: kept per connection ended", figure("instrument_bytes_per_ended"),
              figure("instrument_first_half"), figure("instrument_second_half"),
              "instrument: held per connected client (median)", figure("instrument_connected_bytes"),
              "ratio (0: nothing kept of ended connections)");
  }
  if (figure("instrument_unread") > 0)
    std::printf("  the instrument's heap could not be read (no report within 10 s)\n");
  if (figure("failed_connects") > 0) std::printf("  %.0f %s\n", figure("failed_connects"), failures);
  if (figure("lost_cycles") > 0)
    std::printf("  %.0f rounds where the clients did not close or the instrument did not come back in time\n",
                figure("lost_cycles"));
}

void Summary(const Orrery::Bench::Figures& figures) {
  std::printf(
      "\nHeap kept by the clients per reconnect and by the instrument per connection ended\n"
      "(load average %s)\n",
      Orrery::Bench::LoadAverage().c_str());
  PrintRoad(figures, "BM_Closed", "Closed by the owner", "connects failed");
  PrintRoad(figures, "BM_InstrumentRestarted", "Instrument restarted",
            "connects failed and were tried again");
  PrintRoad(figures, "BM_InstrumentSilent", "Instrument silent", "connects failed and were tried again");
  PrintRoad(figures, "BM_ConnectFailing", "Connect failing", "connects succeeded where they should fail");
  std::printf(
      "\nZeroMQ sockets: a client holds %d, connected %d; each connect waited while more than %d of the\n"
      "context's %d were in use (so that every client could add a connection's at once): %d waited\n",
      g_sockets.client, g_sockets.connected,
      g_sockets.limit - kSocketsSpare - g_clients * g_sockets.Connection(), g_sockets.limit,
      g_socketWaits.load());
  if (!g_failures.empty()) std::printf("\nFailed roads (their figures are not given):\n");
  for (const std::string& failure : g_failures) std::printf("  %s\n", failure.c_str());
}

// Descriptors open at the peak of a run with `clients` clients.
int DescriptorsNeeded(int clients) { return kDescriptorsBase + kDescriptorsPerClient * clients; }

// Raises the soft limit on open descriptors as far as needed, up to the hard
// limit; false, with the reason printed, when the hard limit is too low.
bool EnoughDescriptors() {
  const int needed = DescriptorsNeeded(g_clients);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // nothing known: try
  const auto wanted = static_cast<rlim_t>(needed);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
    // To the hard limit, for room beside the estimate; the instrument's
    // process inherits it too.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      std::fprintf(stderr, "reconnect_memory_bench: open-file limit raised from %llu to %llu\n",
                   static_cast<unsigned long long>(limit.rlim_cur),
                   static_cast<unsigned long long>(raised.rlim_cur));
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return true;
  const int fits = (static_cast<int>(limit.rlim_cur) - kDescriptorsBase) / kDescriptorsPerClient;
  std::fprintf(stderr,
               "reconnect_memory_bench: not started: with --clients=%d it needs up to about %d open\n"
               "descriptors at its peak (%d per client and %d besides), but the open-file limit is %llu\n"
               "(hard limit %llu). Raise the hard limit (as root: ulimit -Hn %d in the shell that runs\n"
               "it, or prlimit --nofile=%d:%d --pid PID)",
               g_clients, needed, kDescriptorsPerClient, kDescriptorsBase,
               static_cast<unsigned long long>(limit.rlim_cur),
               static_cast<unsigned long long>(limit.rlim_max), needed, needed, needed);
  if (fits >= 1)
    std::fprintf(stderr, ", or run fewer clients (--clients=%d fits).\n", fits);
  else
    std::fprintf(stderr, ".\n");
  return false;
}

// Measures what a client holds of the context's sockets (g_sockets), with
// the application's client against an instrument of its own; false, with
// the reason printed, when the road's clients would not fit at their peak or
// nothing could be measured.
bool EnoughSockets() {
  zmq::context_t& context = *Orrery::API::GetZeroMQContext();
  g_sockets.limit = context.get(zmq::ctxopt::max_sockets);
  {
    // The context starts its threads with its first socket.
    const zmq::socket_t first(context, zmq::socket_type::pair);
    g_sockets.base = EventDescriptors() - 1;
  }
  {
    Instrument instrument;
    if (!instrument.Started()) {
      std::fprintf(stderr,
                   "reconnect_memory_bench: not started: the simulated instrument (%s) did not start\n",
                   g_program.c_str());
      return false;
    }
    CommonProductClient client;
    SetApplicationDeadlines(client);
    g_sockets.client = SocketsInUse();
    if (client.Connect("reconnect bench", "127.0.0.1", instrument.Program().port, "") != 0) {
      std::fprintf(stderr,
                   "reconnect_memory_bench: not started: a client could not connect to the instrument\n");
      return false;
    }
    g_sockets.connected = SocketsInUse();
  }
  if (g_sockets.Connection() <= 0) {
    // ZeroMQ built without eventfd: nothing is held back.
    std::fprintf(stderr,
                 "reconnect_memory_bench: the process's ZeroMQ sockets cannot be counted here; connects "
                 "are not held back to fit them\n");
    return true;
  }
  const int needed = g_sockets.Peak(g_clients) + kSocketsSpare;
  if (needed <= g_sockets.limit) return true;
  const int fits = (g_sockets.limit - kSocketsSpare) / g_sockets.Peak(1);
  std::fprintf(
      stderr,
      "reconnect_memory_bench: not started: with --clients=%d it holds up to about %d ZeroMQ sockets\n"
      "at once (a connected client holds %d, and its next connect makes %d more before those it closed\n"
      "are freed; %d spare), but the process's ZeroMQ context makes at most %d. Run --clients=%d or fewer.\n",
      g_clients, needed, g_sockets.connected, g_sockets.Connection(), kSocketsSpare, g_sockets.limit, fits);
  return false;
}

// SIGINT and SIGTERM are taken by a thread of their own and blocked on every
// other, which inherits the mask from here: a handler would interrupt the
// blocking calls of ZeroMQ's and the transport's threads, and the default
// action would leave the instrument running and its folder behind. One
// ignored from the start (a shell's background job, nohup) stays ignored.
// Called before any thread is made.
void TakeStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      int none = 0;
      if (g_stopSignal.compare_exchange_strong(none, signal))
        std::fprintf(stderr,
                     "reconnect_memory_bench: %s: ending the road under way, its instrument and its folder\n",
                     SignalName(signal));
      else
        std::fprintf(stderr, "reconnect_memory_bench: %s: already stopping\n", SignalName(signal));
    }
  }).detach();
}

// Ends the process by `signal`, as it would have ended had it not been taken,
// so that its parent sees which ended it.
[[noreturn]] void EndBy(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  TakeStopSignals();
  ::signal(SIGPIPE, SIG_IGN);
  // Our own options first; the rest go to Google Benchmark.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reconnects=", 13) == 0)
      g_reconnects = std::max(1, std::atoi(argv[i] + 13));
    else if (std::strncmp(argv[i], "--clients=", 10) == 0)
      g_clients = std::max(1, std::atoi(argv[i] + 10));
    else if (std::strncmp(argv[i], "--program=", 10) == 0)
      g_program = argv[i] + 10;
    else
      rest.push_back(argv[i]);
  }
  if (!EnoughDescriptors() || !EnoughSockets()) return 2;
  int count = static_cast<int>(rest.size());
  int status = Orrery::Bench::RunBenchmarks(count, rest.data(), Summary);
  if (const int signal = g_stopSignal.load()) {
    std::fprintf(stderr, "reconnect_memory_bench: stopped by %s; the instrument and its folder are gone\n",
                 SignalName(signal));
    EndBy(signal);
  }
  if (status == 0 && !g_failures.empty()) status = 1;
  return status;
}
