// Blocking calls through a vrpc channel against a raw cppzmq DEALER sending
// the same four frames, both to one echo server on 127.0.0.1, in the same run.
//
// Every figure comes from a fixed number of calls. The channel and the raw
// client take turns in blocks (who goes first alternates by round), so that a
// change of load on the machine hits both alike. Figures:
//   - latency of one call, 100 B and 128 KiB echoed: median and p99;
//   - one call in flight, 128 KiB uploads answered by an empty reply: MB/s;
//   - 8 threads calling at once, 100 B echoed: calls per second (the channel
//     shared by the 8 threads, the raw client one DEALER per thread).
// Each channel figure is printed beside the raw one with the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "bench_report.h"
#include "vrpc/application.h"
#include "vrpc/rpc_channel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr std::size_t kSmall = 100;
constexpr std::size_t kLarge = 128 * 1024;
constexpr int kThreads = 8;

std::string Header(const char* method) {
  vrpc::rpc_request_header header;
  header.set_service("BenchService");
  header.set_method(method);
  return header.SerializeAsString();
}

//==============================================================================
// Answers every request as an OK response: identity, delimiter, event id, an
// OK header (which encodes to zero bytes), then the request payload itself,
// or nothing for the method "Upload".
class EchoServer {
public:
  EchoServer() : context_(1), router_(context_, zmq::socket_type::router), upload_(Header("Upload")) {
    router_.set(zmq::sockopt::linger, 0);
    router_.set(zmq::sockopt::sndhwm, 0);
    router_.set(zmq::sockopt::rcvhwm, 0);
    router_.bind("tcp://127.0.0.1:*");
    endpoint_ = router_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& Endpoint() const { return endpoint_; }

private:
  void Run() {
    std::vector<zmq::message_t> frames;
    while (!stop_) {
      zmq_pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 50) <= 0) continue;
      frames.clear();
      do {
        frames.emplace_back();
        (void)router_.recv(frames.back(), zmq::recv_flags::none);
      } while (frames.back().more());
      if (frames.size() != 5) continue;  // identity, delimiter, id, header, payload
      const bool upload = frames[3].to_string_view() == upload_;
      router_.send(frames[0], zmq::send_flags::sndmore);
      router_.send(frames[1], zmq::send_flags::sndmore);
      router_.send(frames[2], zmq::send_flags::sndmore);
      router_.send(zmq::message_t(), zmq::send_flags::sndmore);
      router_.send(upload ? zmq::message_t() : std::move(frames[4]), zmq::send_flags::none);
    }
  }

  zmq::context_t context_;
  zmq::socket_t router_;
  const std::string upload_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

EchoServer& Server() {
  static EchoServer server;
  return server;
}

// As the client of the instrument makes it: 3 workers, 1 I/O thread.
vrpc::application& App() {
  static vrpc::application app([] {
    vrpc::application::options options;
    options.connection_manager_threads = 3;
    options.zeromq_io_threads = 1;
    return options;
  }());
  return app;
}

vrpc::rpc_channel& Channel() {
  static std::unique_ptr<vrpc::rpc_channel> channel(App().create_rpc_channel(Server().Endpoint()));
  return *channel;
}

zmq::context_t& RawContext() {
  static zmq::context_t context(1);
  return context;
}

//==============================================================================
// One client of each kind; Call makes one blocking call and checks its answer.
struct ChannelClient {
  void Call(const char* method, const std::string& payload, std::size_t expected) {
    vrpc::rpc call;
    Channel().call_method0("BenchService", method, payload, &response, &call, nullptr);
    call.wait();
    if (call.get_status() != vrpc::rpc_response_header::OK || response.size() != expected) std::abort();
  }
  std::string response;
};

// The same four frames and the same copies of the payload in and out.
struct RawClient {
  RawClient() : dealer(RawContext(), zmq::socket_type::dealer) {
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(Server().Endpoint());
  }
  void Call(const char* method, const std::string& payload, std::size_t expected) {
    const std::string& header = method[0] == 'U' ? upload_header : echo_header;
    ++id;
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(&id, sizeof id), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(header.data(), header.size()), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
    zmq::message_t frame;
    for (int i = 0; i < 4; ++i) (void)dealer.recv(frame, zmq::recv_flags::none);
    response.assign(static_cast<const char*>(frame.data()), frame.size());
    if (response.size() != expected) std::abort();
  }
  zmq::socket_t dealer;
  const std::string echo_header = Header("Echo");
  const std::string upload_header = Header("Upload");
  std::uint64_t id = 0;
  std::string response;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()));
  return values[index];
}

//==============================================================================
// The summary printed after Google Benchmark's own table.
struct Line {
  std::string label;
  std::string unit;
  double channel;
  double raw;
};
std::vector<Line>& Summary() {
  static std::vector<Line> lines;
  return lines;
}

void Report(benchmark::State& state, const std::string& label, const char* key, const char* unit,
            double channel, double raw) {
  state.counters[std::string("chan_") + key] = channel;
  state.counters[std::string("raw_") + key] = raw;
  state.counters[std::string("ratio_") + key] = channel / raw;
  Summary().push_back(Line{label, unit, channel, raw});
}

// Runs `block(is_channel)` kRounds times for each side, alternating which
// side goes first, after one warm-up block each.
void Interleave(const std::function<void(bool)>& block) {
  block(true);
  block(false);
  for (int round = 0; round < kRounds; ++round) {
    const bool channel_first = round % 2 == 0;
    block(channel_first);
    block(!channel_first);
  }
}

//==============================================================================
void Latency(benchmark::State& state, std::size_t size, int calls_per_block, const std::string& label) {
  const std::string payload(size, 'p');
  ChannelClient channel;
  RawClient raw;
  for (auto _ : state) {
    std::vector<double> channel_us, raw_us;
    bool warm = false;
    int blocks = 0;
    Interleave([&](bool is_channel) {
      std::vector<double>& times = is_channel ? channel_us : raw_us;
      for (int i = 0; i < calls_per_block; ++i) {
        const Clock::time_point start = Clock::now();
        if (is_channel)
          channel.Call("Echo", payload, size);
        else
          raw.Call("Echo", payload, size);
        if (warm) times.push_back(Micros(Clock::now() - start));
      }
      if (++blocks == 2) warm = true;
    });
    Report(state, label + " median", "median_us", "us", Percentile(channel_us, 0.5), Percentile(raw_us, 0.5));
    Report(state, label + " p99", "p99_us", "us", Percentile(channel_us, 0.99), Percentile(raw_us, 0.99));
  }
}

void BM_Latency100B(benchmark::State& state) { Latency(state, kSmall, 400, "100 B"); }
void BM_Latency128KiB(benchmark::State& state) { Latency(state, kLarge, 200, "128 KiB"); }

void BM_Upload128KiB(benchmark::State& state) {
  constexpr int kCalls = 200;
  const std::string payload(kLarge, 'u');
  ChannelClient channel;
  RawClient raw;
  for (auto _ : state) {
    Clock::duration channel_time{}, raw_time{};
    int blocks = 0;
    Interleave([&](bool is_channel) {
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kCalls; ++i) {
        if (is_channel)
          channel.Call("Upload", payload, 0);
        else
          raw.Call("Upload", payload, 0);
      }
      if (blocks++ >= 2) (is_channel ? channel_time : raw_time) += Clock::now() - start;
    });
    const double bytes = static_cast<double>(kLarge) * kCalls * kRounds;
    Report(state, "upload 128 KiB, 1 in flight", "MBps", "MB/s", bytes / Micros(channel_time),
           bytes / Micros(raw_time));
  }
}

// Releases all parties at once, any number of times.
class Barrier {
public:
  explicit Barrier(int parties) : parties_(parties) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int generation = generation_;
    if (++waiting_ == parties_) {
      waiting_ = 0;
      ++generation_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return generation_ != generation; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int parties_;
  int waiting_ = 0;
  int generation_ = 0;
};

void BM_EightThreads100B(benchmark::State& state) {
  constexpr int kCallsPerThread = 300;
  const std::string payload(kSmall, 't');
  for (auto _ : state) {
    // The main thread times each block between two barriers; the callers
    // keep their sockets for the whole run.
    Barrier start(kThreads + 1), end(kThreads + 1);
    std::atomic<bool> block_is_channel{true};
    std::atomic<bool> quit{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&] {
        ChannelClient channel;
        RawClient raw;
        for (;;) {
          start.Wait();
          if (quit) return;
          const bool is_channel = block_is_channel;
          for (int i = 0; i < kCallsPerThread; ++i) {
            if (is_channel)
              channel.Call("Echo", payload, kSmall);
            else
              raw.Call("Echo", payload, kSmall);
          }
          end.Wait();
        }
      });
    }
    Clock::duration channel_time{}, raw_time{};
    int blocks = 0;
    Interleave([&](bool is_channel) {
      block_is_channel = is_channel;
      const Clock::time_point begin = Clock::now();
      start.Wait();
      end.Wait();
      if (blocks++ >= 2) (is_channel ? channel_time : raw_time) += Clock::now() - begin;
    });
    quit = true;
    start.Wait();
    for (std::thread& caller : callers) caller.join();
    const double calls = static_cast<double>(kThreads) * kCallsPerThread * kRounds;
    Report(state, "8 threads, 100 B", "calls_per_s", "calls/s", calls / (Micros(channel_time) / 1e6),
           calls / (Micros(raw_time) / 1e6));
  }
}

BENCHMARK(BM_Latency100B)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency128KiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload128KiB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EightThreads100B)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintSummary() {
  std::printf("\nvrpc channel against raw DEALER: one echo server, blocks interleaved, %d rounds\n", kRounds);
  std::printf("  %-30s %14s %14s %8s\n", "", "channel", "raw", "ratio");
  for (const Line& line : Summary()) {
    char channel[32], raw[32];
    std::snprintf(channel, sizeof channel, "%.1f %s", line.channel, line.unit.c_str());
    std::snprintf(raw, sizeof raw, "%.1f %s", line.raw, line.unit.c_str());
    std::printf("  %-30s %14s %14s %8.2f\n", line.label.c_str(), channel, raw, line.channel / line.raw);
  }
  std::printf("  (latency: lower is better; MB/s and calls/s: higher is better)\n");
}

}  // namespace

int main(int argc, char** argv) {
  return Orrery::Bench::RunBenchmarks(argc, argv, [](const Orrery::Bench::Figures&) { PrintSummary(); });
}
