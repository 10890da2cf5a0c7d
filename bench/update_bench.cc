// The network update's write loop and its memory.
//
// Transfer: the updater package's stepwise sending (128 KiB per remote write,
// one write at a time) through the client SDK and the transport to the
// simulated instrument on 127.0.0.1. Its references, measured in the same run
// in interleaved rounds: a raw cppzmq DEALER/ROUTER ping-pong of 128 KiB
// messages answered by a small reply (target: 70% of its figure), and the
// same ping-pong with the server writing each chunk to a file, the honest
// limit of a one-chunk-at-a-time protocol. Sides in between (bare request
// frames to the instrument, its vrpc channel, the SDK's WriteFile, the
// package read alone) break the updater's time per chunk down.
//
// Memory: validating and sending a package of about 1 GiB, built in a
// temporary file and read through the same memory-backed path as the embedded
// package (the file mapped, not read into the heap): the process's anonymous
// memory (RssAnon) must stay under 64 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <juce_core/juce_core.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "API/Message/FileSystemMessages.pb.h"
#include "API/RemoteFileSystem.h"
#include "API/ZmqContext.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "UpdaterPackage.h"
#include "bench_report.h"
#include "package_builder.h"
#include "simulated_instrument.h"
#include "support/temporary_folder.h"
#include "vrpc/application.h"
#include "vrpc/proto/vrpc.pb.h"
#include "vrpc/rpc_channel.h"

namespace {

using Orrery::Bench::Median;
using Orrery::Common::UpdaterPackage;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kStep = UpdaterPackage::StepBytes;

// The transfer's package: four entries of 4 MiB, each written from its start.
constexpr int kEntries = 4;
constexpr std::size_t kEntryBytes = 4 << 20;
constexpr std::size_t kChunksPerEntry = kEntryBytes / kStep;
constexpr std::size_t kChunksPerPackage = kEntries * kChunksPerEntry;
constexpr int kRounds = 25;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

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

  // As the application's transfer thread writes a chunk.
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
// Answers every message with a small reply, as the instrument answers a
// write. Given a folder, it first writes the message there as the instrument
// writes the package (chunk after chunk into four files, each cut to nothing
// when written from its start again) and times each write.
class AckServer {
public:
  explicit AckServer(const std::filesystem::path& folder = {})
      : context_(1), router_(context_, zmq::socket_type::router) {
    if (!folder.empty()) {
      for (int i = 0; i < kEntries; ++i) {
        const std::string file = (folder / ("part" + std::to_string(i) + ".bin")).string();
        files_.push_back(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (files_.back() < 0) std::abort();
      }
      writeMicros_.reserve(1 << 16);
    }
    router_.set(zmq::sockopt::linger, 0);
    router_.bind("tcp://127.0.0.1:*");
    endpoint_ = router_.get(zmq::sockopt::last_endpoint);
    thread_ = std::thread([this] { Run(); });
  }
  ~AckServer() {
    stop_ = true;
    thread_.join();
    for (int fd : files_) ::close(fd);
  }
  const std::string& Endpoint() const { return endpoint_; }

  // The time of each file write so far, in microseconds.
  std::vector<double> WriteMicros() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeMicros_;
  }

private:
  void Run() {
    zmq::message_t identity, body;
    std::size_t chunks = 0;
    while (!stop_) {
      zmq_pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 50) <= 0) continue;
      (void)router_.recv(identity, zmq::recv_flags::none);
      (void)router_.recv(body, zmq::recv_flags::none);
      if (!files_.empty()) Write(body, chunks++);
      router_.send(identity, zmq::send_flags::sndmore);
      router_.send(zmq::message_t("ok", 2), zmq::send_flags::none);
    }
  }

  void Write(const zmq::message_t& body, std::size_t chunk) {
    const int fd = files_[(chunk / kChunksPerEntry) % kEntries];
    const off_t offset = static_cast<off_t>((chunk % kChunksPerEntry) * kStep);
    const Clock::time_point start = Clock::now();
    if (offset == 0 && ::ftruncate(fd, 0) != 0) std::abort();
    if (::pwrite(fd, body.data(), body.size(), offset) != static_cast<ssize_t>(body.size())) std::abort();
    const double micros = Micros(Clock::now() - start);
    std::lock_guard<std::mutex> lock(mutex_);
    writeMicros_.push_back(micros);
  }

  zmq::context_t context_;
  zmq::socket_t router_;
  std::string endpoint_;
  std::vector<int> files_;
  mutable std::mutex mutex_;
  std::vector<double> writeMicros_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

//==============================================================================
// A 128 KiB ping-pong with a DEALER: the request, then the small reply.
struct PingPong {
  explicit PingPong(const std::string& endpoint) : dealer(context, zmq::socket_type::dealer) {
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);
  }
  bool Send(const std::string& payload) {
    dealer.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
    return dealer.recv(reply, zmq::recv_flags::none).has_value();
  }
  zmq::context_t context{1};
  zmq::socket_t dealer;
  zmq::message_t reply;
};

// WriteFile requests to the instrument as bare frames from a DEALER, with no
// SDK or transport: the instrument's own cost on top of the raw exchange.
struct BareFrames {
  explicit BareFrames(const std::string& endpoint) : dealer(context, zmq::socket_type::dealer) {
    dealer.set(zmq::sockopt::linger, 0);
    dealer.connect(endpoint);
    header.set_service("FileSystemService");
    header.set_method("WriteFile");
  }
  bool Send(const VeskProtocolMessage::WriteFileRequest& request) {
    header.set_event_id(static_cast<std::int64_t>(++id));
    const std::string payload = request.SerializeAsString();
    dealer.send(zmq::message_t(), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(&id, sizeof id), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(header.SerializeAsString()), zmq::send_flags::sndmore);
    dealer.send(zmq::message_t(payload.data(), payload.size()), zmq::send_flags::none);
    reply.clear();
    if (!zmq::recv_multipart(dealer, std::back_inserter(reply)) || reply.size() != 4) return false;
    VeskProtocolMessage::WriteFileResponse response;
    return response.ParseFromArray(reply[3].data(), static_cast<int>(reply[3].size())) &&
           response.result() == VeskProtocolMessage::RESULT_OK;
  }
  zmq::context_t context{1};
  zmq::socket_t dealer;
  vrpc::rpc_request_header header;
  std::uint64_t id = 0;
  std::vector<zmq::message_t> reply;
};

// The same requests through a vrpc channel, without the SDK's front-end and
// stub: an application made as the client makes its own, on the same context.
struct ChannelCalls {
  explicit ChannelCalls(const std::string& endpoint)
      : application([] {
          vrpc::application::options options;
          options.connection_manager_threads = 3;
          options.zeromq_context = Orrery::API::GetZeroMQContext();
          options.zeromq_io_threads = 1;
          return options;
        }()),
        channel(application.create_rpc_channel(endpoint)) {}
  bool Send(const VeskProtocolMessage::WriteFileRequest& request) {
    vrpc::rpc call;
    channel->call_method0("FileSystemService", "WriteFile", request.SerializeAsString(), &response, &call,
                          nullptr);
    call.wait();
    VeskProtocolMessage::WriteFileResponse parsed;
    return call.get_status() == vrpc::rpc_response_header::OK && parsed.ParseFromString(response) &&
           parsed.result() == VeskProtocolMessage::RESULT_OK;
  }
  vrpc::application application;
  std::unique_ptr<vrpc::rpc_channel> channel;
  std::string response;
};

double Mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

//==============================================================================
// One side of the transfer: a block sends one package's worth of chunks and
// returns the bytes sent, or 0 when a write failed. Its figure is the median
// over the timed blocks, which a burst of load on the machine moves least.
struct Side {
  const char* label;
  std::function<std::size_t()> block;
  std::vector<double> microsPerChunk{};  // one per timed block

  double MicrosPerChunk() const { return Median(microsPerChunk); }
  double MBps() const { return MicrosPerChunk() > 0 ? kStep / MicrosPerChunk() : 0; }
};

// Sends the package's chunks in its order: entry by entry, each from offset 0.
std::size_t SendChunks(const std::function<bool(int entry, std::uint64_t offset)>& send) {
  for (std::size_t chunk = 0; chunk < kChunksPerPackage; ++chunk) {
    if (!send(static_cast<int>(chunk / kChunksPerEntry), (chunk % kChunksPerEntry) * kStep)) return 0;
  }
  return kChunksPerPackage * kStep;
}

std::string FilePath(const char* side, int entry) {
  return std::string("/Updater/CurrentUpdater/") + side + "part" + std::to_string(entry) + ".bin";
}

struct TransferFigures {
  std::vector<Side> sides;
  std::vector<double> fileWriteMicros;
  std::string loadBefore, loadAfter;
};
TransferFigures& Transfer() {
  static TransferFigures figures;
  return figures;
}

enum SideIndex { kRaw, kRawWrite, kInstrument, kChannel, kSdk, kUpdater, kReadOnly, kSides };

void BM_Transfer(benchmark::State& state) {
  // Everything is made before the first round, so that all sides run with
  // the same allocator state.
  Orrery::UpdateTest::PackageBuilder builder("1.0.6");
  std::mt19937 random(7);
  for (int i = 0; i < kEntries; ++i) {
    std::string bytes(kEntryBytes, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    builder.Add("1.0.6/part" + std::to_string(i) + ".bin", bytes);
  }
  const juce::MemoryBlock zip = builder.Build();
  UpdaterPackage package(zip.getData(), zip.getSize());
  if (package.ReadDescription().failed()) std::abort();

  Connection connection;
  Orrery::Test::TemporaryFolder files;
  AckServer ackServer, writeServer(files.path());
  PingPong raw(ackServer.Endpoint()), rawWrite(writeServer.Endpoint());
  BareFrames frames(connection.instrument->RpcEndpoint());
  ChannelCalls channel(connection.instrument->RpcEndpoint());
  Orrery::RemoteFileSystem& fileSystem = *connection.client->GetFileSystem();
  const std::string payload(kStep, 'p');
  VeskProtocolMessage::WriteFileRequest request;
  request.set_buffer(payload);
  const auto sendRequest = [&request](const char* side, auto& client) {
    return SendChunks([&](int entry, std::uint64_t offset) {
      request.set_file_path(FilePath(side, entry));
      request.set_file_offset_bytes(offset);
      return client.Send(request);
    });
  };
  std::vector<Poco::Path> sdkPaths;
  for (int i = 0; i < kEntries; ++i) sdkPaths.emplace_back(FilePath("sdk", i), Poco::Path::PATH_UNIX);
  // What the updater's pass costs without the remote write: the package read
  // and the writer's copy and path.
  std::string readChunk;
  const UpdaterPackage::Writer readOnly = [&readChunk](const juce::String& destination, std::uint64_t,
                                                       const char* data, size_t size) {
    readChunk.assign(data, size);
    return !Poco::Path(destination.toStdString(), Poco::Path::PATH_UNIX).getFileName().empty();
  };
  const auto pass = [&package](const UpdaterPackage::Writer& writer) -> std::size_t {
    return package.WriteFiles(writer, Quiet()) == UpdaterPackage::Outcome::Done ? package.GetTotalBytes() : 0;
  };
  const UpdaterPackage::Writer updaterWriter = connection.Writer();

  std::vector<Side> sides(kSides);
  sides[kRaw] = {"raw ping-pong",
                 [&] { return SendChunks([&](int, std::uint64_t) { return raw.Send(payload); }); }};
  sides[kRawWrite] = {"ping-pong, server writes a file",
                      [&] { return SendChunks([&](int, std::uint64_t) { return rawWrite.Send(payload); }); }};
  sides[kInstrument] = {"instrument, bare frames", [&] { return sendRequest("frames", frames); }};
  sides[kChannel] = {"vrpc channel", [&] { return sendRequest("channel", channel); }};
  sides[kSdk] = {"SDK WriteFile", [&] {
                   return SendChunks([&](int entry, std::uint64_t offset) {
                     return fileSystem.WriteFile(sdkPaths[static_cast<std::size_t>(entry)], offset, payload);
                   });
                 }};
  sides[kUpdater] = {"updater write loop", [&] { return pass(updaterWriter); }};
  sides[kReadOnly] = {"package read, no remote write", [&] { return pass(readOnly); }};

  for (auto _ : state) {
    Transfer().loadBefore = Orrery::Bench::LoadAverage();
    bool failed = false;
    Orrery::Bench::InterleaveRounds(kSides, kRounds, [&](int index, bool timed) {
      Side& side = sides[static_cast<std::size_t>(index)];
      const Clock::time_point start = Clock::now();
      const std::size_t bytes = side.block();
      if (bytes == 0) failed = true;
      if (timed && bytes > 0)
        side.microsPerChunk.push_back(Micros(Clock::now() - start) * kStep / static_cast<double>(bytes));
    });
    Transfer().loadAfter = Orrery::Bench::LoadAverage();
    if (failed) {
      state.SkipWithError("a write failed");
      return;
    }
  }
  Transfer().sides = sides;
  Transfer().fileWriteMicros = writeServer.WriteMicros();
  state.counters["updater_MBps"] = sides[kUpdater].MBps();
  state.counters["raw_MBps"] = sides[kRaw].MBps();
  state.counters["raw_write_MBps"] = sides[kRawWrite].MBps();
}

BENCHMARK(BM_Transfer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
void PrintTransfer() {
  const TransferFigures& figures = Transfer();
  if (figures.sides.empty()) return;
  const auto& sides = figures.sides;
  const auto perChunk = [&sides](int index) {
    return sides[static_cast<std::size_t>(index)].MicrosPerChunk();
  };
  std::printf(
      "\nTransfer, 16 MiB package in 128 KiB chunks, one write at a time: %d sides interleaved, %d rounds\n",
      kSides, kRounds);
  std::printf("  load average before %s, after %s\n", figures.loadBefore.c_str(), figures.loadAfter.c_str());
  std::printf("  %-34s %10s %10s   (medians of the rounds)\n", "", "us/chunk", "MB/s");
  for (const Side& side : sides)
    std::printf("  %-34s %10.1f %10.1f\n", side.label, side.MicrosPerChunk(), side.MBps());
  // The speed ratio of each round, the updater's block beside the reference's
  // of the same round: the median and the middle half of the rounds.
  const auto ratio = [&sides](int reference, const char* label, const char* note) {
    const std::vector<double>& ours = sides[kUpdater].microsPerChunk;
    const std::vector<double>& theirs = sides[static_cast<std::size_t>(reference)].microsPerChunk;
    std::vector<double> rounds;
    for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
      rounds.push_back(theirs[i] / ours[i]);
    std::sort(rounds.begin(), rounds.end());
    if (rounds.empty()) return;
    std::printf("  updater / %-30s ratio %.2f (rounds' middle half %.2f to %.2f) %s\n", label, Median(rounds),
                rounds[rounds.size() / 4], rounds[rounds.size() * 3 / 4], note);
  };
  ratio(kRaw, "raw ping-pong", "(target 0.70)");
  ratio(kRawWrite, "ping-pong writing each chunk", "(the limit of one write at a time)");

  // Each step is the difference of two neighbouring sides above.
  std::printf("The updater's time per chunk, us\n");
  std::printf("  %-48s %7.1f\n", "round trip (raw ping-pong)", perChunk(kRaw));
  std::printf("  %-48s %7.1f  (the write alone, timed in the server: median %.1f, mean %.1f)\n",
              "file write (writing ping-pong - raw)", perChunk(kRawWrite) - perChunk(kRaw),
              Median(figures.fileWriteMicros), Mean(figures.fileWriteMicros));
  std::printf("  %-48s %7.1f\n", "instrument's request handling (frames - writing)",
              perChunk(kInstrument) - perChunk(kRawWrite));
  std::printf("  %-48s %7.1f\n", "our channel (channel - frames)",
              perChunk(kChannel) - perChunk(kInstrument));
  std::printf("  %-48s %7.1f\n", "SDK front-end and stub (WriteFile - channel)",
              perChunk(kSdk) - perChunk(kChannel));
  std::printf("  %-48s %7.1f  (the package read alone: %.1f)\n",
              "package read and writer (updater - WriteFile)", perChunk(kUpdater) - perChunk(kSdk),
              perChunk(kReadOnly));
  std::printf("  %-48s %7.1f\n", "in all", perChunk(kUpdater));
}

void Summary(const Orrery::Bench::Figures& figures) {
  PrintTransfer();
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
