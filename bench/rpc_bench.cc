// A blocking call through a channel against a raw cppzmq DEALER/ROUTER round
// trip of the same four frames, to the same echo server, in the same run:
// latency for a 100-byte and a 128 KiB payload, and the throughput of 8
// threads calling at once. A summary with the ratios is printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "vrpc/application.h"
#include "vrpc/rpc_channel.h"

namespace {

//==============================================================================
// Echoes every request as an OK response: identity, delimiter, event id, an
// OK header (which encodes to zero bytes) and the request payload itself.
class EchoServer {
public:
  EchoServer() : context_(1), router_(context_, zmq::socket_type::router) {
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
      router_.send(frames[0], zmq::send_flags::sndmore);
      router_.send(frames[1], zmq::send_flags::sndmore);
      router_.send(frames[2], zmq::send_flags::sndmore);
      router_.send(zmq::message_t(), zmq::send_flags::sndmore);
      router_.send(frames[4], zmq::send_flags::none);
    }
  }

  zmq::context_t context_;
  zmq::socket_t router_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

EchoServer& Server() {
  static EchoServer server;
  return server;
}

vrpc::application& App() {
  static vrpc::application app([] {
    vrpc::application::options options;
    options.connection_manager_threads = 3;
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

std::string Header() {
  vrpc::rpc_request_header header;
  header.set_service("BenchService");
  header.set_method("Echo");
  return header.SerializeAsString();
}

//==============================================================================
void OneCall(const std::string& payload, std::string& response) {
  vrpc::rpc call;
  Channel().call_method0("BenchService", "Echo", payload, &response, &call, nullptr);
  call.wait();
  if (call.get_status() != vrpc::rpc_response_header::OK || response.size() != payload.size()) std::abort();
}

// The same four frames, the same copies of the payload in and out.
void OneRawCall(zmq::socket_t& dealer, const std::string& header, const std::string& payload,
                std::uint64_t id, std::string& response) {
  dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
  dealer.send(zmq::message_t(&id, sizeof id), zmq::send_flags::sndmore);
  dealer.send(zmq::message_t(header.data(), header.size()), zmq::send_flags::sndmore);
  dealer.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
  zmq::message_t frame;
  for (int i = 0; i < 4; ++i) (void)dealer.recv(frame, zmq::recv_flags::none);
  response.assign(static_cast<const char*>(frame.data()), frame.size());
  if (response.size() != payload.size()) std::abort();
}

std::unique_ptr<zmq::socket_t> RawDealer() {
  auto dealer = std::make_unique<zmq::socket_t>(RawContext(), zmq::socket_type::dealer);
  dealer->set(zmq::sockopt::linger, 0);
  dealer->connect(Server().Endpoint());
  return dealer;
}

void BM_ChannelCall(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  std::string response;
  OneCall(payload, response);  // connects this thread's socket to the manager
  for (auto _ : state) OneCall(payload, response);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_RawRoundTrip(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  const std::string header = Header();
  std::unique_ptr<zmq::socket_t> dealer = RawDealer();
  std::string response;
  std::uint64_t id = 0;
  OneRawCall(*dealer, header, payload, ++id, response);
  for (auto _ : state) OneRawCall(*dealer, header, payload, ++id, response);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

BENCHMARK(BM_RawRoundTrip)->Arg(100)->Arg(128 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelCall)->Arg(100)->Arg(128 * 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRoundTrip)->Arg(100)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelCall)->Arg(100)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

//==============================================================================
// The console table as usual, then each channel figure beside its raw
// reference and the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      Figure figure;
      figure.microseconds = run.GetAdjustedRealTime();
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) figure.per_second = items->second.value;
      figures_[run.benchmark_name()] = figure;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nvrpc channel against raw DEALER/ROUTER (same echo server, same run)\n");
    Latency("100 B", "100/real_time");
    Latency("128 KiB", "131072/real_time");
    Throughput("8 threads", "100/real_time/threads:8");
  }

private:
  struct Figure {
    double microseconds = 0;
    double per_second = 0;
  };

  // `suffix` is what follows the function's name, e.g. "100/real_time".
  bool Find(const std::string& suffix, Figure& vrpc, Figure& raw) {
    auto v = figures_.find("BM_ChannelCall/" + suffix);
    auto r = figures_.find("BM_RawRoundTrip/" + suffix);
    if (v == figures_.end() || r == figures_.end()) return false;
    vrpc = v->second;
    raw = r->second;
    return true;
  }

  void Latency(const char* label, const std::string& suffix) {
    Figure vrpc, raw;
    if (!Find(suffix, vrpc, raw)) return;
    std::printf("  latency %-9s  vrpc %9.1f us   raw %9.1f us   ratio %.2f\n", label, vrpc.microseconds,
                raw.microseconds, vrpc.microseconds / raw.microseconds);
  }

  void Throughput(const char* label, const std::string& suffix) {
    Figure vrpc, raw;
    if (!Find(suffix, vrpc, raw)) return;
    std::printf("  throughput %-9s  vrpc %9.0f calls/s   raw %9.0f calls/s   ratio %.2f\n", label,
                vrpc.per_second, raw.per_second, vrpc.per_second / raw.per_second);
  }

  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
