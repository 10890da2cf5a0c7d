// The network update's write loop and its memory.
//
// Transfer: the updater package's stepwise sending (128 KiB per remote write)
// through the client SDK and the transport to the simulated instrument on
// 127.0.0.1, against a raw cppzmq DEALER/ROUTER ping-pong of 128 KiB messages
// answered by a small reply, in the same run. Target: 70% of the raw figure.
//
// Memory: validating and sending a package of about 1 GiB, built in a
// temporary file and read through the same memory-backed path as the embedded
// package (the file mapped, not read into the heap): the process's anonymous
// memory (RssAnon) must stay under 64 MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <juce_core/juce_core.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "API/Message/FileSystemMessages.pb.h"
#include "API/RemoteFileSystem.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "UpdaterPackage.h"
#include "bench_report.h"
#include "package_builder.h"
#include "simulated_instrument.h"
#include "support/temporary_folder.h"
#include "vrpc/proto/vrpc.pb.h"

namespace {

using Orrery::Common::UpdaterPackage;
constexpr std::size_t kStep = UpdaterPackage::StepBytes;

//==============================================================================
// The process's anonymous resident memory in KiB (RssAnon of /proc/self/status).
long RssAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A simulated instrument on a free port and a product client connected to it.
struct Connection {
  Connection() {
    Orrery::Simulator::Settings settings;
    settings.port = 0;
    settings.root = (storage.path() / "instrument").string();
    // A busy machine may hold the port above a free one; try a few pairs.
    for (int attempt = 0; instrument == nullptr; ++attempt) {
      try {
        instrument = std::make_unique<Orrery::Simulator::SimulatedInstrument>(settings);
      } catch (const zmq::error_t&) {
        if (attempt == 20) throw;
      }
    }
    client = std::make_unique<Orrery::CommonProduct::CommonProductClient>();
    client->SetLongDeadline(4000);
    if (client->Connect("update bench", instrument->RpcEndpoint(), instrument->PublishEndpoint(), "") != 0)
      std::abort();
  }
  ~Connection() { client->Close(); }

  UpdaterPackage::Writer Writer() {
    return [this](const juce::String& destination, std::uint64_t offset, const char* data, size_t size) {
      chunk.assign(data, size);
      return client->GetFileSystem()->WriteFile(Poco::Path(destination.toStdString(), Poco::Path::PATH_UNIX),
                                                offset, chunk);
    };
  }

  Orrery::Test::TemporaryFolder storage;
  std::unique_ptr<Orrery::Simulator::SimulatedInstrument> instrument;
  std::unique_ptr<Orrery::CommonProduct::CommonProductClient> client;
  std::string chunk;
};

UpdaterPackage::Hooks Quiet() {
  return {[] { return false; }, [](juce::uint64) {}, [] {}};
}

//==============================================================================
// Answers every message with a small reply, as the instrument answers a write.
class AckServer {
public:
  AckServer() : context_(1), router_(context_, zmq::socket_type::router) {
    router_.set(zmq::sockopt::linger, 0);
    router_.bind("tcp://127.0.0.1:*");
    endpoint_ = router_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~AckServer() {
    stop_ = true;
    thread_.join();
  }
  const std::string& Endpoint() const { return endpoint_; }

private:
  void Run() {
    zmq::message_t identity, body;
    while (!stop_) {
      zmq_pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 50) <= 0) continue;
      (void)router_.recv(identity, zmq::recv_flags::none);
      (void)router_.recv(body, zmq::recv_flags::none);
      router_.send(identity, zmq::send_flags::sndmore);
      router_.send(zmq::message_t("ok", 2), zmq::send_flags::none);
    }
  }

  zmq::context_t context_;
  zmq::socket_t router_;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_RawTransfer(benchmark::State& state) {
  AckServer server;
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect(server.Endpoint());
  const std::string payload(kStep, 'p');
  zmq::message_t reply;
  for (auto _ : state) {
    dealer.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
    (void)dealer.recv(reply, zmq::recv_flags::none);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStep));
}

// One pass sends a 16 MiB package (four stored entries) to the instrument.
void BM_UpdaterTransfer(benchmark::State& state) {
  Orrery::UpdateTest::PackageBuilder builder("1.0.6");
  std::mt19937 random(7);
  for (int i = 0; i < 4; ++i) {
    std::string bytes(4 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    builder.Add("1.0.6/part" + std::to_string(i) + ".bin", bytes);
  }
  const juce::MemoryBlock zip = builder.Build();
  UpdaterPackage package(zip.getData(), zip.getSize());
  if (package.ReadDescription().failed()) std::abort();
  Connection connection;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    if (package.WriteFiles(connection.Writer(), Quiet()) != UpdaterPackage::Outcome::Done) {
      state.SkipWithError("a write failed");
      break;
    }
    bytes += static_cast<std::int64_t>(package.GetTotalBytes());
  }
  state.SetBytesProcessed(bytes);
}

// The same remote writes without the package around them: what the SDK, the
// transport and the instrument cost by themselves.
void BM_SdkWriteFile(benchmark::State& state) {
  Connection connection;
  const std::string chunk(kStep, 'w');
  const Poco::Path path("/Updater/CurrentUpdater/bench.bin", Poco::Path::PATH_UNIX);
  std::uint64_t offset = 0;
  for (auto _ : state) {
    if (!connection.client->GetFileSystem()->WriteFile(path, offset, chunk)) {
      state.SkipWithError("a write failed");
      break;
    }
    offset = (offset + kStep) % (16 << 20);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStep));
}

// The same writes sent as bare request frames from a DEALER straight to the
// instrument, with no SDK or transport: the instrument's own cost (parsing,
// the confined path walk, the file write) on top of the raw exchange.
void BM_InstrumentWriteFile(benchmark::State& state) {
  Connection connection;
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect(connection.instrument->RpcEndpoint());
  vrpc::rpc_request_header header;
  header.set_service("FileSystemService");
  header.set_method("WriteFile");
  VeskProtocolMessage::WriteFileRequest request;
  request.set_file_path("/Updater/CurrentUpdater/raw.bin");
  request.set_buffer(std::string(kStep, 'r'));
  std::uint64_t id = 0, offset = 0;
  std::vector<zmq::message_t> reply;
  for (auto _ : state) {
    request.set_file_offset_bytes(offset);
    header.set_event_id(static_cast<std::int64_t>(++id));
    const std::string payload = request.SerializeAsString();
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(&id, sizeof id), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(header.SerializeAsString()), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
    reply.clear();
    if (!zmq::recv_multipart(dealer, std::back_inserter(reply)) || reply.size() != 4) {
      state.SkipWithError("no reply");
      break;
    }
    VeskProtocolMessage::WriteFileResponse response;
    if (!response.ParseFromArray(reply[3].data(), static_cast<int>(reply[3].size())) ||
        response.result() != VeskProtocolMessage::RESULT_OK) {
      state.SkipWithError("a write failed");
      break;
    }
    offset = (offset + kStep) % (16 << 20);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStep));
}

BENCHMARK(BM_RawTransfer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkWriteFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstrumentWriteFile)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdaterTransfer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

//==============================================================================
// Pseudo-random bytes made as they are read, so that building the package
// takes no memory of its size.
class NoiseStream : public juce::InputStream {
public:
  NoiseStream(juce::int64 size, unsigned seed) : size_(size), random_(seed) {}
  juce::int64 getTotalLength() override { return size_; }
  bool isExhausted() override { return position_ >= size_; }
  juce::int64 getPosition() override { return position_; }
  bool setPosition(juce::int64) override { return false; }
  int read(void* destination, int bytes) override {
    const int n = static_cast<int>(std::min<juce::int64>(bytes, size_ - position_));
    auto* out = static_cast<unsigned char*>(destination);
    for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(random_() >> 24);
    position_ += n;
    return n;
  }

private:
  juce::int64 size_;
  juce::int64 position_ = 0;
  std::minstd_rand random_;
};

std::string DigestOf(juce::int64 size, unsigned seed) {
  NoiseStream stream(size, seed);
  return Orrery::UpdateTest::Md5Hex(stream);
}

void BM_LargePackageMemory(benchmark::State& state) {
  constexpr int kEntries = 32;
  constexpr juce::int64 kEntrySize = 32 << 20;  // 1 GiB in all
  Orrery::Test::TemporaryFolder folder;
  const juce::File file(juce::String((folder.path() / "large.zip").string()));
  {
    juce::String info = "VERSION 9.9.9\nTIME_EST 5 Minutes\n";
    for (int i = 0; i < kEntries; ++i)
      info << "part" << i << ".bin " << DigestOf(kEntrySize, static_cast<unsigned>(i + 1)) << "\n";
    juce::ZipFile::Builder builder;
    builder.addEntry(new juce::MemoryInputStream(info.toRawUTF8(), info.getNumBytesAsUTF8(), true), 0,
                     "9.9.9/install.info", juce::Time());
    for (int i = 0; i < kEntries; ++i)
      builder.addEntry(new NoiseStream(kEntrySize, static_cast<unsigned>(i + 1)), 0,
                       "9.9.9/part" + juce::String(i) + ".bin", juce::Time());
    juce::FileOutputStream out(file);
    if (!builder.writeToStream(out, nullptr)) std::abort();
  }
  malloc_trim(0);

  juce::MemoryMappedFile mapped(file, juce::MemoryMappedFile::readOnly);
  if (mapped.getData() == nullptr) std::abort();
  Connection connection;
  const long before = RssAnonKiB();
  long peak = before;
  auto sample = [&peak](juce::uint64 done) {
    if (done % (8 * kStep) == 0) peak = std::max(peak, RssAnonKiB());
  };
  for (auto _ : state) {
    UpdaterPackage package(mapped.getData(), mapped.getSize());
    if (package.ReadDescription().failed()) std::abort();
    juce::String reason;
    UpdaterPackage::Hooks hooks{[] { return false; }, sample, [] {}};
    if (package.CheckDigests(hooks, reason) != UpdaterPackage::Outcome::Done) {
      state.SkipWithError(reason.toRawUTF8());
      break;
    }
    if (package.WriteFiles(connection.Writer(), hooks) != UpdaterPackage::Outcome::Done) {
      state.SkipWithError("a write failed");
      break;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(package.GetTotalBytes()) * 2);
  }
  state.counters["rss_anon_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_anon_peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["limit_MiB"] = 64;
}

BENCHMARK(BM_LargePackageMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

//==============================================================================
void Summary(const Orrery::Bench::Figures& figures) {
  using Orrery::Bench::Ratio;
  const double raw = figures.Counter("BM_RawTransfer", "bytes_per_second") / 1e6;
  const double updater = figures.Counter("BM_UpdaterTransfer", "bytes_per_second") / 1e6;
  std::printf("\nTransfer, 128 KiB per message (same run)\n");
  std::printf("  updater write loop %8.1f MB/s   raw DEALER/ROUTER %8.1f MB/s   ratio %.2f (target 0.70)\n",
              updater, raw, Ratio(updater, raw));
  const double sdk = figures.Counter("BM_SdkWriteFile", "bytes_per_second") / 1e6;
  std::printf("  bare WriteFile calls %8.1f MB/s (the SDK, transport and instrument alone; ratio %.2f)\n",
              sdk, Ratio(sdk, raw));
  const double instrument = figures.Counter("BM_InstrumentWriteFile", "bytes_per_second") / 1e6;
  std::printf(
      "  the instrument alone %8.1f MB/s (bare request frames from a DEALER, no SDK or transport;"
      " ratio %.2f)\n",
      instrument, Ratio(instrument, raw));
  const double peak = figures.Counter("BM_LargePackageMemory", "rss_anon_peak_MiB");
  if (peak > 0) {
    std::printf("Memory, 1 GiB package validated and sent\n");
    std::printf("  RssAnon peak %.1f MiB (before %.1f MiB)   limit 64 MiB   %s\n", peak,
                figures.Counter("BM_LargePackageMemory", "rss_anon_before_MiB"),
                peak < 64 ? "within" : "OVER");
  }
}

}  // namespace

int main(int argc, char** argv) { return Orrery::Bench::RunBenchmarks(argc, argv, Summary); }
