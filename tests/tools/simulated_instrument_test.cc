// The simulated instrument over the wire: our transport and the generated
// stubs on one side, the instrument (written on cppzmq alone) on the other,
// walking the road the updater takes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "API/Message/ClientMessages.vrpc.h"
#include "API/Message/EventMessages.vrpc.h"
#include "API/Message/FileSystemMessages.vrpc.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ParameterDescriptorMessages.vrpc.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/Message/SoundLibraryMessages.vrpc.h"
#include "API/Message/UndoMessages.vrpc.h"
#include "Products/Common/MainLib/CommonProductMessages.vrpc.h"
#include "simulated_instrument.h"
#include "support/running_instrument.h"
#include "support/temporary_folder.h"
#include "vrpc/vrpc.h"

// Runs a simulated instrument end to end over its real sockets. A fixture builds it in a temporary
// folder with a port of 0 and keeps its log lines under a mutex, then reaches it through the vrpc
// transport and the generated service stubs, while a raw cppzmq subscriber or dealer checks the
// wire format directly. Helpers follow the updater's path: MakePackage lists each part with its
// MD5 in install.info, Upload clears the updater folder and writes every file in fixed chunks, and
// StartUpdate asks for the check, after which tests wait for the restart and read the version
// back. Other tests reach limits, path confinement, malformed calls, ping timing and injected
// misbehaviour through the instrument's control methods. The last tests spawn the standalone
// program, read its merged output from a pipe until a regex matches, and take its port away with a
// listener or a connection left in TIME-WAIT.
extern char** environ;

namespace Orrery::Simulator {
namespace {

namespace VPM = VeskProtocolMessage;
namespace fs = std::filesystem;
using Header = vrpc::rpc_response_header;
using std::chrono::milliseconds;

// Deadline in milliseconds for each ordinary stub call; StartUpdate passes its own, longer one.
constexpr long kDeadline = 5000;
// How long a test waits for a notification, a restart, a stop or a raw reply before it gives up.
constexpr milliseconds kPatience{10000};
// For a line of the program: it starts, or tries a taken port 50 times
// 40 ms apart and stops, in seconds that a sanitizer on a loaded machine
// can make tens.
constexpr milliseconds kProgramPatience{60000};
// The updater's write size: a 300000-byte file goes as 131072 + 131072 + 37856 bytes at offsets 0,
// 131072 and 262144.
constexpr std::size_t kChunk = 131072;
// A path on the instrument, taken from its root; with the fixture's settings it lies at
// storage/instrument/Updater/CurrentUpdater on disk.
const char kUpdater[] = "/Updater/CurrentUpdater";

// The lowercase hex MD5 of the bytes, the form install.info gives after each name and the form the
// instrument's check compares against.
std::string Md5(const std::string& bytes) {
  Poco::MD5Engine md5;
  // The size is cast to unsigned, so each input must stay below 4 GiB; the packages here are
  // kilobytes.
  md5.update(bytes.data(), static_cast<unsigned>(bytes.size()));
  return Poco::DigestEngine::digestToHex(md5.digest());
}

// An updater package as the application carries it: "install.info" and the
// files it lists, each with its digest.
struct Package {
  std::vector<std::pair<std::string, std::string>> files;  // name, contents; install.info first
};

// The fixed seed gives the same bytes and digests for the same sizes on every call, so a spoiled
// package differs from a good one only where its case changed it. For sizes {5000, 7000} the files
// are install.info, part0.bin and part1.bin, and install.info reads "VERSION 1.0.6", "TIME_EST 90
// Seconds", then one "partN.bin <md5>" line for each part.
Package MakePackage(const std::string& version, const std::vector<std::size_t>& sizes) {
  std::mt19937 random(42);
  Package package;
  std::string info = "VERSION " + version + "\nTIME_EST 90 Seconds\n";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes(sizes[i], '\0');
    // mt19937 yields 32-bit values; the cast to char keeps only their low byte.
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string name = "part" + std::to_string(i) + ".bin";
    info += name + " " + Md5(bytes) + "\n";
    package.files.emplace_back(name, std::move(bytes));
  }
  package.files.insert(package.files.begin(), {"install.info", info});
  // install.info goes to the front only after the loop, so files[0] is always install.info and
  // files[i + 1] is always part i, which the spoiling cases index by.
  return package;
}

// Used by both the fixture and the program test, so both clients have the same transport setup.
vrpc::application::options TransportOptions() {
  vrpc::application::options options;
  options.connection_manager_threads = 3;
  return options;
}

//==============================================================================
class SimulatedInstrumentTest : public ::testing::Test {
protected:
  // Port 0 lets the instrument pick its ports, so tests must ask for RpcEndpoint and
  // PublishEndpoint rather than build them. The root sits inside the temporary folder, so tests
  // seed and read the instrument's files through storage with an "instrument/" prefix, and a short
  // restart_time keeps the restart tests quick.
  SimulatedInstrumentTest() : transport(TransportOptions()) {
    Settings settings;
    settings.port = 0;
    settings.root = (storage.path() / "instrument").string();
    settings.restart_time = milliseconds(300);
    settings.identity.serial = "T-0042";
    settings.log = [this](const std::string& line) {
      // The lock pairs with the one in Logged, so a line appended while a test searches the log is
      // never seen half-added.
      std::lock_guard<std::mutex> lock(log_mutex);
      log.push_back(line);
    };
    instrument = std::make_unique<SimulatedInstrument>(settings);
  }

  // The instrument logs without being asked to log every call.
  bool Logged(const std::string& text) {
    // Matches a fragment anywhere in any line logged so far, so tests name only the part of a
    // message they care about.
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const std::string& line : log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  template <typename Stub>
  std::unique_ptr<Stub> Make() {
    // Each stub gets a new channel to the endpoint the instrument reports at that moment, so stubs
    // never share a channel with another thread's stub.
    return std::make_unique<Stub>(transport.create_rpc_channel(instrument->RpcEndpoint()), true);
  }

  // The version as the application reads it: the object by its path, then
  // its value descriptor.
  std::string ReadVersionParameter() {
    auto objects = Make<VPM::ObjectService_Stub>();
    VPM::GetDigestRequest request;
    request.mutable_object_path()->set_path("|System Preferences|Version|Version");
    VPM::GetDigestResponse digest;
    // The digest gives both the value and the id of its value descriptor; the second call uses
    // that id to check the parameter is typed as a string.
    objects->GetDigest(request, &digest, kDeadline);
    EXPECT_EQ(digest.result(), VPM::RESULT_OK);
    EXPECT_EQ(digest.full_path(), "|System Preferences|Version|Version");
    EXPECT_TRUE(digest.has_value());

    auto descriptors = Make<VPM::ParameterDescriptorService_Stub>();
    VPM::GetParameterDescriptorDigestRequest descriptor_request;
    descriptor_request.set_value_descriptor_id(digest.value_descriptor_id());
    VPM::GetParameterDescriptorDigestResponse descriptor;
    descriptors->GetDigest(descriptor_request, &descriptor, kDeadline);
    EXPECT_EQ(descriptor.result(), VPM::RESULT_OK);
    EXPECT_EQ(descriptor.value_descriptor().type(), VPM::ParameterDescriptor::STRING);
    // For a string parameter the raw value and its text form must agree, so either read gives the
    // version.
    EXPECT_EQ(digest.value().string_value(), digest.value_as_text());
    return digest.value().string_value();
  }

  // The result code is not checked; an empty reply yields an empty version, which then fails the
  // caller's comparison.
  std::string IdentifiedVersion() {
    auto client = Make<VPM::ClientService_Stub>();
    VPM::ClientIdentifyServerResponse identity;
    client->IdentifyServer(VPM::ClientIdentifyServerRequest(), &identity, kDeadline);
    return identity.product_version();
  }

  // The updater's transfer: delete the folder, then every file in chunks of
  // 131072 bytes at consecutive offsets.
  void Upload(const Package& package) {
    auto files = Make<VPM::FileSystemService_Stub>();
    VPM::DeleteFileRequest remove;
    remove.set_file_path(kUpdater);
    remove.set_recursive(true);
    VPM::DeleteFileResponse removed;
    // A recursive delete first, so files left from an earlier upload or seeded by a test do not
    // stay beside the new package; its result is not asserted, since the first upload may find no
    // folder.
    files->DeleteFile(remove, &removed, kDeadline);
    for (const auto& [name, bytes] : package.files) {
      // An empty file would send no write at all; a file of exactly 131072 bytes sends one.
      for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        VPM::WriteFileRequest write;
        write.set_file_path(std::string(kUpdater) + "/" + name);
        write.set_file_offset_bytes(offset);
        write.set_buffer(bytes.substr(offset, kChunk));
        VPM::WriteFileResponse written;
        files->WriteFile(write, &written, kDeadline);
        // ASSERT leaves only Upload, not the calling test; the message names the file and offset
        // of the first refused chunk.
        ASSERT_EQ(written.result(), VPM::RESULT_OK) << name << " at " << offset;
      }
    }
  }

  // The 30000 ms deadline leaves room for a check that reads every file before it answers.
  VPM::StartSystemUpdateResponse StartUpdate(const std::string& folder = kUpdater) {
    auto files = Make<VPM::FileSystemService_Stub>();
    VPM::StartSystemUpdateRequest request;
    request.set_updater_path(folder);
    VPM::StartSystemUpdateResponse response;
    files->StartSystemUpdate(request, &response, 30000);
    return response;
  }

  // Members are destroyed in reverse order: the transport goes before the instrument, and the
  // folder is removed only after the instrument using it is gone.
  Orrery::Test::TemporaryFolder storage;
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::unique_ptr<SimulatedInstrument> instrument;
  vrpc::application transport;
};

// A subscriber on the notification port that has seen at least one frame, so
// that it cannot miss what is published after.
class Subscriber {
public:
  // Each subscriber owns its context; linger 0 lets closing drop unsent frames at once, and the
  // empty prefix subscribes to every notification.
  explicit Subscriber(const std::string& endpoint) : socket_(context_, zmq::socket_type::sub) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::subscribe, "");
    socket_.connect(endpoint);
  }

  // The next envelope, or none within `timeout`.
  std::optional<VPM::ServerPublishMessage> Next(milliseconds timeout) {
    std::vector<zmq::pollitem_t> items = {{socket_.handle(), 0, ZMQ_POLLIN, 0}};
    // zmq::poll returns the number of ready items, so 0 means the timeout passed with nothing to
    // read.
    if (zmq::poll(items, timeout) == 0) return std::nullopt;
    zmq::message_t frame;
    if (!socket_.recv(frame)) return std::nullopt;
    EXPECT_FALSE(frame.more()) << "a notification is one frame";
    VPM::ServerPublishMessage envelope;
    // A frame that does not parse records a failure but still returns the envelope, so WaitFor
    // goes on skipping it.
    EXPECT_TRUE(envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size())));
    return envelope;
  }

  // Waits for a notification of `kind`, skipping others.
  bool WaitFor(VPM::ServerPublishMessage::ServerMessageTypeCase kind, milliseconds timeout) {
    // Waits in 200 ms slices, so the call can run up to about 200 ms past `timeout`; other kinds
    // of notification are read and dropped.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const auto envelope = Next(milliseconds(200));
      if (envelope && envelope->server_message_type_case() == kind) return true;
    }
    return false;
  }

private:
  // Declared before socket_, so the context exists when the socket is built from it in the
  // constructor.
  zmq::context_t context_{1};
  zmq::socket_t socket_;
};

//==============================================================================
TEST_F(SimulatedInstrumentTest, IdentifiesRegistersAndServesTheVersion) {
  auto client = Make<VPM::ClientService_Stub>();
  VPM::ClientIdentifyServerResponse identity;
  client->IdentifyServer(VPM::ClientIdentifyServerRequest(), &identity, kDeadline);
  EXPECT_EQ(identity.result(), VPM::RESULT_OK);
  EXPECT_EQ(identity.api_name(), "Orrery Development");
  EXPECT_EQ(identity.api_version(), 1);
  EXPECT_EQ(identity.product_name(), "corvalent");
  EXPECT_EQ(identity.product_name_code(), "x63500");
  EXPECT_EQ(identity.product_version(), "1.0.5");

  VPM::ClientAddRequest add;
  add.set_name("corvalent Updater 1.0.6");
  VPM::ClientAddResponse added;
  client->Add(add, &added, kDeadline);
  ASSERT_EQ(added.result(), VPM::RESULT_OK);
  EXPECT_NE(added.client_id(), 0);
  // Observe().clients maps each registered id to the name it was added with.
  EXPECT_EQ(instrument->Observe().clients.at(added.client_id()), "corvalent Updater 1.0.6");

  // What the application does once connected: the root, the clock, activity.
  auto objects = Make<VPM::ObjectService_Stub>();
  VPM::GetDigestRequest root_request;
  root_request.mutable_object_path()->set_path("|");
  VPM::GetDigestResponse root;
  objects->GetDigest(root_request, &root, kDeadline);
  ASSERT_EQ(root.result(), VPM::RESULT_OK);
  EXPECT_EQ(root.full_path(), "|");
  EXPECT_EQ(root.child_id_size(), 3);  // System Preferences, corvalent, Programs

  // Only year and day are set; the month stays at 0, the first month, so the date is valid.
  VPM::SetDateTimeRequest clock;
  clock.set_year(2027);
  clock.set_day(1);
  VPM::SetDateTimeResponse clock_set;
  client->SetDateTime(clock, &clock_set, kDeadline);
  EXPECT_EQ(clock_set.result(), VPM::RESULT_OK);
  ASSERT_TRUE(instrument->Observe().clock.has_value());
  EXPECT_EQ(instrument->Observe().clock->year(), 2027u);
  clock.set_month(12);  // months count from 0
  client->SetDateTime(clock, &clock_set, kDeadline);
  EXPECT_EQ(clock_set.result(), VPM::RESULT_WRONG_PARAMETER);

  auto product = Make<VPM::CommonProduct::ProductService_Stub>();
  VPM::CommonProduct::PreventActivityResponse prevented;
  product->PreventActivity(VPM::CommonProduct::PreventActivityRequest(), &prevented, kDeadline);
  // A default request carries false, and the instrument records what it was sent rather than
  // leaving the value unset.
  EXPECT_EQ(instrument->Observe().prevent_activity, std::optional<bool>(false));

  EXPECT_EQ(ReadVersionParameter(), "1.0.5");

  // By path and by id the same object; the tree below answers too.
  VPM::GetIDRequest id_request;
  id_request.set_object_path("|System Preferences|Version|Serial Number");
  VPM::GetIDResponse id;
  // The id found by path is then used to address the same object, so both forms of object_path
  // reach one node.
  objects->GetID(id_request, &id, kDeadline);
  ASSERT_EQ(id.result(), VPM::RESULT_OK);
  VPM::GetDigestRequest by_id;
  by_id.mutable_object_path()->set_id(id.object_id());
  VPM::GetDigestResponse serial;
  objects->GetDigest(by_id, &serial, kDeadline);
  EXPECT_EQ(serial.value().string_value(), "T-0042");
  EXPECT_EQ(serial.parent_id_size(), 3);  // Version, System Preferences, the root
  id_request.set_object_path("|corvalent");
  objects->GetID(id_request, &id, kDeadline);
  EXPECT_EQ(id.result(), VPM::RESULT_OK);
  id_request.set_object_path("|No Such Object");
  objects->GetID(id_request, &id, kDeadline);
  EXPECT_EQ(id.result(), VPM::RESULT_NO_OBJECT);

  VPM::ClientRemoveRequest remove;
  remove.set_client_id(added.client_id());
  VPM::ClientRemoveResponse removed;
  // A removed id is unknown afterwards, so removing it a second time is refused as a wrong
  // parameter.
  client->Remove(remove, &removed, 500);
  EXPECT_EQ(removed.result(), VPM::RESULT_OK);
  EXPECT_TRUE(instrument->Observe().clients.empty());
  client->Remove(remove, &removed, 500);
  EXPECT_EQ(removed.result(), VPM::RESULT_WRONG_PARAMETER);
}

TEST_F(SimulatedInstrumentTest, InstallsAnUploadedPackageAndComesBackWithItsVersion) {
  // Seeded before the upload so the test can show Upload's delete clears what an earlier try left.
  storage.write("instrument/Updater/CurrentUpdater/stale.bin", "left from an earlier try");
  Subscriber notifications(instrument->PublishEndpoint());
  ASSERT_TRUE(notifications.WaitFor(VPM::ServerPublishMessage::kServerPing, kPatience));

  // 300000 bytes take three chunks, the last one short; 131072 exactly one.
  const Package package = MakePackage("1.0.6", {300000, kChunk, 1000});
  Upload(package);
  EXPECT_FALSE(fs::exists(storage.path() / "instrument/Updater/CurrentUpdater/stale.bin"));
  for (const auto& [name, bytes] : package.files) {
    EXPECT_EQ(storage.read("instrument/Updater/CurrentUpdater/" + name), bytes) << name;
  }
  // One write for install.info, three for the 300000-byte part, one each for the 131072-byte and
  // 1000-byte parts.
  EXPECT_EQ(instrument->Observe().write_calls, 1 + 3 + 1 + 1);

  const VPM::StartSystemUpdateResponse started = StartUpdate();
  EXPECT_EQ(started.result(), VPM::RESULT_OK) << started.result_string();
  // Even a successful start explains itself in result_string.
  EXPECT_FALSE(started.result_string().empty());

  // It says goodbye, goes away and comes back with the new version.
  EXPECT_TRUE(notifications.WaitFor(VPM::ServerPublishMessage::kServerQuitting, kPatience));
  // WaitUntilServing takes how many restarts the instrument must have made; this is the first.
  ASSERT_TRUE(instrument->WaitUntilServing(1, kPatience));
  EXPECT_EQ(IdentifiedVersion(), "1.0.6");
  EXPECT_EQ(ReadVersionParameter(), "1.0.6");
  // Registered clients do not survive the restart.
  EXPECT_TRUE(instrument->Observe().clients.empty());
}

TEST_F(SimulatedInstrumentTest, AFailedCheckComesBackWithTheOldVersion) {
  // A way to spoil a good package and the text the instrument's refusal must contain.
  struct Case {
    const char* what;
    std::function<void(Package*)> spoil;
    const char* reason;
  };
  // files[1] is part0.bin, so the first case flips one bit in it; pop_back drops the last part
  // while install.info still lists it; the third case erases everything up to and including the
  // first newline, which is the VERSION line.
  const std::vector<Case> cases = {
      {"changed file", [](Package* p) { p->files[1].second[7] ^= 1; }, "Checksum mismatch"},
      {"file left out", [](Package* p) { p->files.pop_back(); }, "Missing updater file"},
      {"no version line", [](Package* p) { p->files[0].second.erase(0, p->files[0].second.find('\n') + 1); },
       "Invalid install.info"},
      {"file listed twice",
       [](Package* p) {
         // Appends a copy of part0.bin's whole line, newline included, so the same name appears
         // twice with the same digest.
         std::string& info = p->files[0].second;
         const auto line = info.find("part0.bin");
         info += info.substr(line, info.find('\n', line) + 1 - line);
       },
       "Invalid install.info: it lists part0.bin twice"},
  };
  // One instrument serves all cases and each failed check still restarts it, so the expected
  // restart count grows by one per case.
  int restarts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same seed gives every case the same good package to start from.
    Package package = MakePackage("1.0.6", {5000, 7000});
    c.spoil(&package);
    // Upload deletes the folder first, so files from the previous case do not leak into this one.
    Upload(package);
    const VPM::StartSystemUpdateResponse started = StartUpdate();
    EXPECT_EQ(started.result(), VPM::RESULT_FILE_CONTENT_ERROR);
    EXPECT_NE(started.result_string().find(c.reason), std::string::npos) << started.result_string();
    ASSERT_TRUE(instrument->WaitUntilServing(++restarts, kPatience));
    EXPECT_EQ(IdentifiedVersion(), "1.0.5");
  }
}

TEST_F(SimulatedInstrumentTest, AnswersOtherClientsWhileItChecksAnUpdate) {
  // A large file (sparse) listed with a digest it does not have: the check
  // reads all of it, then fails.
  const fs::path big = storage.path() / "instrument/Updater/CurrentUpdater/rootfs.tgz";
  // The parent folder must exist before the empty file can be created in it.
  fs::create_directories(big.parent_path());
  std::ofstream(big).close();
  // 512 << 20 is 536870912 bytes; resize_file extends the file without writing data, so where the
  // file system supports holes it takes almost no disk.
  fs::resize_file(big, std::uintmax_t{512} << 20);
  // Thirty-two zeros have the form of an MD5 in hex but not the file's digest, so the check reads
  // the whole file before it fails.
  storage.write("instrument/Updater/CurrentUpdater/install.info",
                "VERSION 1.0.6\nTIME_EST 90\nrootfs.tgz " + std::string(32, '0') + "\n");

  std::atomic<bool> answered{false};
  VPM::StartSystemUpdateResponse started;
  // The update runs on its own thread with its own stub and channel; `answered` is atomic because
  // the main thread reads it while this thread may set it.
  std::thread update([&] {
    started = StartUpdate();
    answered = true;
  });
  // Waits until the instrument has begun the check, so the calls below are made while it reads the
  // large file.
  ASSERT_TRUE(Orrery::Test::WaitFor([&] { return instrument->Observe().update_starts == 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(IdentifiedVersion(), "1.0.5");
  // One check at a time: a second start is refused, not queued.
  const VPM::StartSystemUpdateResponse second = StartUpdate();
  EXPECT_EQ(second.result(), VPM::RESULT_GENERIC_FAILURE);
  EXPECT_EQ(second.result_string(), "An update is being checked already");
  EXPECT_FALSE(answered) << "the check was over before the other calls were answered";
  update.join();
  EXPECT_EQ(started.result(), VPM::RESULT_FILE_CONTENT_ERROR);
  EXPECT_EQ(started.result_string(), "Checksum mismatch for rootfs.tgz");
  // A failed check restarts the instrument, back with the old version.
  ASSERT_TRUE(instrument->WaitUntilServing(1, kPatience));
  EXPECT_EQ(IdentifiedVersion(), "1.0.5");
}

TEST_F(SimulatedInstrumentTest, ACheckThatBreaksDownLeavesTheNextUpdateFree) {
  Upload(MakePackage("1.0.6", {5000}));
  // A broken check ends the call with an rpc_error carrying the given text rather than with a
  // result code.
  instrument->SetBreakUpdateCheck("out of memory");
  try {
    StartUpdate();
    ADD_FAILURE() << "the broken check was answered as a result";
  } catch (const vrpc::rpc_error& error) {
    EXPECT_NE(error.get_error_message().find("out of memory"), std::string::npos) << error.what();
  }
  // Breaking down is not a refusal: no restart follows.
  EXPECT_EQ(instrument->Restarts(), 0);

  // The same uploaded package then installs, so the broken check has left nothing marked as
  // running.
  instrument->SetBreakUpdateCheck(std::nullopt);
  const VPM::StartSystemUpdateResponse started = StartUpdate();
  EXPECT_EQ(started.result(), VPM::RESULT_OK) << started.result_string();
  ASSERT_TRUE(instrument->WaitUntilServing(1, kPatience));
  EXPECT_EQ(IdentifiedVersion(), "1.0.6");
}

TEST_F(SimulatedInstrumentTest, KeepsWhatClientsSendWithinItsLimits) {
  auto undo = Make<VPM::UndoService_Stub>();
  // Returns only the result code, so each check reads as one comparison.
  auto begin = [&](std::int64_t manager, const std::string& name) {
    VPM::BeginNewTransactionRequest request;
    request.set_undo_manager_id(manager);
    request.set_action_name(name);
    VPM::BeginNewTransactionResponse response;
    undo->BeginNewTransaction(request, &response, kDeadline);
    return response.result();
  };
  auto status = [&](std::int64_t manager) {
    VPM::GetStatusRequest request;
    request.set_undo_manager_id(manager);
    VPM::GetStatusResponse response;
    undo->GetStatus(request, &response, kDeadline);
    EXPECT_EQ(response.result(), VPM::RESULT_OK);
    return response.status();
  };

  // A name too long is refused and changes nothing.
  const std::string longest(Limits::kUndoNameBytes, 'n');
  // A name of exactly the limit is accepted; one byte more is refused and leaves the undo
  // description as it was. The logged numbers put that limit at 1024 bytes.
  EXPECT_EQ(begin(1, longest), VPM::RESULT_OK);
  EXPECT_EQ(begin(1, longest + "n"), VPM::RESULT_WRONG_PARAMETER);
  EXPECT_EQ(status(1).undo_description(), longest);
  EXPECT_TRUE(Logged("undo action name of 1025 bytes; at most 1024"));

  // The history keeps the newest transactions.
  const int steps = static_cast<int>(Limits::kUndoTransactions) + 5;
  for (int i = 0; i < steps; ++i) ASSERT_EQ(begin(1, "step " + std::to_string(i)), VPM::RESULT_OK);
  std::size_t undone = 0;
  // Undoes until the instrument refuses, counting the successes.
  for (;; ++undone) {
    VPM::UndoRequest request;
    request.set_undo_manager_id(1);
    VPM::UndoResponse response;
    undo->Undo(request, &response, kDeadline);
    if (response.result() != VPM::RESULT_OK) break;
  }
  EXPECT_EQ(undone, Limits::kUndoTransactions);
  // After undoing all N, the oldest kept transaction, step 5, is next to redo.
  EXPECT_EQ(status(1).redo_description(), "step 5");

  // Asking about managers makes none; transactions make at most the limit.
  for (std::int64_t id = 1000; id < 1000 + 2 * static_cast<std::int64_t>(Limits::kUndoManagers); ++id)
    EXPECT_FALSE(status(id).can_undo());
  const auto managers = static_cast<std::int64_t>(Limits::kUndoManagers);
  // Manager 1 exists already, so ids 2 to the limit fill every slot and one more is refused with a
  // memory error; the logged message puts the limit at 256.
  for (std::int64_t id = 2; id <= managers; ++id) ASSERT_EQ(begin(id, "edit"), VPM::RESULT_OK) << id;
  EXPECT_EQ(begin(managers + 1, "edit"), VPM::RESULT_MEMORY_ERROR);
  EXPECT_TRUE(Logged("already 256 undo managers; at most 256"));
  VPM::ClearUndoHistoryRequest clear;
  clear.set_undo_manager_id(2);
  VPM::ClearUndoHistoryResponse cleared;
  undo->ClearUndoHistory(clear, &cleared, kDeadline);
  // Clearing manager 2's history frees its slot, so the manager refused before is now made.
  EXPECT_EQ(begin(managers + 1, "edit"), VPM::RESULT_OK);

  // |Programs takes children up to the limit, at its front as anywhere.
  auto objects = Make<VPM::ObjectService_Stub>();
  // start_index 0 inserts at the front of |Programs, where the limit must hold as it does at the
  // end.
  auto create = [&](int count) {
    VPM::CreateChildRequest request;
    request.mutable_object_path()->set_path("|Programs");
    request.set_start_index(0);
    request.set_num_objects(count);
    VPM::CreateChildResponse response;
    objects->CreateChildObject(request, &response, kDeadline);
    return response.result();
  };
  std::size_t children = 0;
  while (children <= Limits::kChildren && create(64) == VPM::RESULT_OK) children += 64;
  EXPECT_EQ(children, Limits::kChildren / 64 * 64);
  EXPECT_EQ(create(static_cast<int>(Limits::kChildren - children)), VPM::RESULT_OK);
  EXPECT_EQ(create(1), VPM::RESULT_MEMORY_ERROR);
  EXPECT_TRUE(Logged("|Programs already has 10000 children; at most 10000"));
  VPM::GetNumChildrenRequest count;
  count.mutable_object_path()->set_path("|Programs");
  VPM::GetNumChildrenResponse counted;
  objects->GetNumChildren(count, &counted, kDeadline);
  EXPECT_EQ(counted.num_children(), static_cast<int>(Limits::kChildren));

  // A client that closes itself (the instrument quit or fell silent) never
  // unregisters: past the limit, the oldest registration goes.
  auto client = Make<VPM::ClientService_Stub>();
  // Returns the whole response, since the tests need the new id as well as the result.
  auto add = [&](const std::string& name) {
    VPM::ClientAddRequest request;
    request.set_name(name);
    VPM::ClientAddResponse response;
    client->Add(request, &response, kDeadline);
    return response;
  };
  auto remove = [&](int id) {
    VPM::ClientRemoveRequest request;
    request.set_client_id(id);
    VPM::ClientRemoveResponse response;
    client->Remove(request, &response, kDeadline);
    return response.result();
  };
  std::vector<int> ids;
  // Three adds past the limit: the three oldest registrations, ids[0] to ids[2], are dropped in
  // turn.
  for (std::size_t i = 0; i < Limits::kClients + 3; ++i) {
    const VPM::ClientAddResponse added = add("client " + std::to_string(i));
    ASSERT_EQ(added.result(), VPM::RESULT_OK);
    ids.push_back(added.client_id());
  }
  // A copy, so the checks below read one consistent state.
  const auto clients = instrument->Observe().clients;
  ASSERT_EQ(clients.size(), Limits::kClients);
  // The map is ordered by id and ids grow with each add, so its first entry is the oldest
  // registration kept.
  EXPECT_EQ(clients.begin()->first, ids[3]);
  EXPECT_EQ(clients.rbegin()->second, "client " + std::to_string(Limits::kClients + 2));
  EXPECT_TRUE(Logged("forgot client " + std::to_string(ids[2]) + " (\"client 2\")"));
  EXPECT_EQ(remove(ids[2]), VPM::RESULT_WRONG_PARAMETER);
  EXPECT_EQ(remove(ids[3]), VPM::RESULT_OK);
  // A name one byte over its limit is refused and registers nothing, so the count stays one below
  // the limit after the removal above.
  EXPECT_EQ(add(std::string(Limits::kClientNameBytes + 1, 'c')).result(), VPM::RESULT_WRONG_PARAMETER);
  EXPECT_EQ(instrument->Observe().clients.size(), Limits::kClients - 1);

  // Sound-library requests are kept only once a test asks for them.
  auto sounds = Make<VPM::SoundLibraryService_Stub>();
  auto ask = [&] {
    VPM::GetRowIdsForUuidsRequest request;
    // A single uuid of 1 << 20 bytes, 1 MiB, which the instrument answers whether or not it
    // records the request.
    request.add_uuid(std::string(1 << 20, 'u'));
    VPM::GetRowIdsForUuidsResponse response;
    sounds->GetRowIdsForUuids(request, &response, kDeadline);
    EXPECT_EQ(response.result(), VPM::RESULT_OK);
  };
  ask();
  EXPECT_TRUE(instrument->Sounds().Requests("GetRowIdsForUuids").empty());
  instrument->Sounds().SetRecordRequests(true);
  ask();
  EXPECT_EQ(instrument->Sounds().Requests("GetRowIdsForUuids").size(), 1u);
}

TEST_F(SimulatedInstrumentTest, RefusesPathsOutOfItsStorage) {
  storage.write("outside.txt", "keep");
  // CurrentUpdater becomes a symbolic link to the temporary folder itself, which lies outside the
  // instrument's root.
  fs::create_directories(storage.path() / "instrument/Updater");
  fs::create_symlink(storage.path(), storage.path() / "instrument/Updater/CurrentUpdater");

  auto files = Make<VPM::FileSystemService_Stub>();
  // Two paths climb out with "..", and two go through the link: one to an existing file, one to a
  // new file.
  for (const std::string path : {"/../outside.txt", "/Updater/../../outside.txt",
                                 "/Updater/CurrentUpdater/outside.txt", "/Updater/CurrentUpdater/new.txt"}) {
    VPM::WriteFileRequest write;
    write.set_file_path(path);
    write.set_buffer("bad");
    VPM::WriteFileResponse written;
    files->WriteFile(write, &written, kDeadline);
    EXPECT_EQ(written.result(), VPM::RESULT_FILE_IO_ERROR) << path;

    VPM::DeleteFileRequest remove;
    remove.set_file_path(path);
    remove.set_recursive(true);
    VPM::DeleteFileResponse removed;
    files->DeleteFile(remove, &removed, kDeadline);
    EXPECT_EQ(removed.result(), VPM::RESULT_FILE_IO_ERROR) << path;
  }
  // Deleting the linked folder itself is refused too, so a recursive delete cannot follow it out.
  VPM::DeleteFileRequest remove;
  remove.set_file_path(kUpdater);
  remove.set_recursive(true);
  VPM::DeleteFileResponse removed;
  files->DeleteFile(remove, &removed, kDeadline);
  EXPECT_EQ(removed.result(), VPM::RESULT_FILE_IO_ERROR);

  // A folder outside the root is refused before any check, so nothing restarts.
  EXPECT_EQ(StartUpdate("/Updater/../..").result(), VPM::RESULT_FILE_IO_ERROR);
  // Nothing outside the root was written, created or removed, and the instrument still serves with
  // no restart.
  EXPECT_EQ(storage.read("outside.txt"), "keep");
  EXPECT_FALSE(fs::exists(storage.path() / "new.txt"));
  EXPECT_EQ(instrument->Restarts(), 0);
  EXPECT_TRUE(instrument->Serving());
}

TEST_F(SimulatedInstrumentTest, AnswersUndecodableCallsWithErrorsAndServesTheNext) {
  auto client = Make<VPM::ClientService_Stub>();
  // The stub sends invalid UTF-8 as it is; the instrument cannot parse it.
  VPM::ClientAddRequest add;
  add.set_name("\xff");
  VPM::ClientAddResponse added;
  try {
    client->Add(add, &added, kDeadline);
    ADD_FAILURE() << "a request that does not parse was answered";
  } catch (const vrpc::rpc_error& error) {
    // An unparsable request is a transport-level application error, thrown by the stub rather than
    // put in a result field.
    EXPECT_EQ(error.get_status(), Header::APPLICATION_ERROR);
    EXPECT_EQ(error.get_application_error_code(), Header::INVALID_MESSAGE);
  }

  struct Case {
    std::string service, method, payload;
    int code;
  };
  // Eleven 0xff bytes do not parse as the request; the other cases send an empty payload to an
  // unknown service, an unknown method, or a method the instrument does not implement.
  const std::vector<Case> cases = {
      {"ClientService", "IdentifyServer", std::string(11, '\xff'), Header::INVALID_MESSAGE},
      {"NoSuchService", "IdentifyServer", "", Header::NO_SUCH_SERVICE},
      {"SoundLibraryService", "CreateView", "", Header::METHOD_NOT_IMPLEMENTED},
      {"ClientService", "NoSuchMethod", "", Header::NO_SUCH_METHOD},
      {"ClientService", "Quit", "", Header::METHOD_NOT_IMPLEMENTED},
  };
  // A raw channel lets each case name any service and method and send bytes no stub would build.
  std::unique_ptr<vrpc::rpc_channel> channel(transport.create_rpc_channel(instrument->RpcEndpoint()));
  for (const Case& c : cases) {
    vrpc::rpc call;
    call.set_deadline_ms(kDeadline);
    std::string response;
    // call_method0 starts the call and wait blocks until it ends, so the status can be read
    // without an exception.
    channel->call_method0(c.service, c.method, c.payload, &response, &call, nullptr);
    call.wait();
    EXPECT_EQ(call.get_status(), Header::APPLICATION_ERROR) << c.service << "." << c.method;
    EXPECT_EQ(call.get_application_error_code(), c.code) << c.service << "." << c.method;
  }

  // The same stub and instrument serve a good request after all the bad ones.
  add.set_name("after the garbage");
  client->Add(add, &added, kDeadline);
  EXPECT_EQ(added.result(), VPM::RESULT_OK);
  EXPECT_NE(added.client_id(), 0);
}

TEST_F(SimulatedInstrumentTest, AnswersMalformedFramesFromARawDealer) {
  zmq::context_t context(1);
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  // Linger 0 so the dealer's socket closes without waiting for frames still unsent.
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect(instrument->RpcEndpoint());
  // Eight bytes, the length a valid event id has; the short-id case below sends one.
  const std::string event_id("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  vrpc::rpc_request_header good_header;
  good_header.set_service("ClientService");
  good_header.set_method("IdentifyServer");

  // Sends the frames as one multipart message, SNDMORE on all but the last, and collects every
  // frame of one reply; an empty result means no reply within kPatience.
  auto exchange = [&](const std::vector<std::string>& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      dealer.send(zmq::buffer(frames[i]),
                  i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    std::vector<std::string> reply;
    std::vector<zmq::pollitem_t> items = {{dealer.handle(), 0, ZMQ_POLLIN, 0}};
    if (zmq::poll(items, kPatience) == 0) return reply;
    zmq::message_t frame;
    do {
      if (!dealer.recv(frame)) break;
      reply.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    } while (frame.more());
    return reply;
  };

  struct Case {
    const char* what;
    std::vector<std::string> frames;
    int code;
  };
  // A request is an empty delimiter, the event id, the header and the payload; each case breaks
  // one of these.
  const std::vector<Case> cases = {
      {"header that does not parse", {"", event_id, std::string(3, '\xff'), ""}, Header::INVALID_HEADER},
      {"short event id", {"", "\x01", good_header.SerializeAsString(), ""}, Header::INVALID_HEADER},
      {"no payload frame", {"", event_id, good_header.SerializeAsString()}, Header::INVALID_MESSAGE},
      {"extra frame", {"", event_id, good_header.SerializeAsString(), "", ""}, Header::INVALID_MESSAGE},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> reply = exchange(c.frames);
    // Even malformed requests get a full four-frame reply, echoing whatever id frame was sent,
    // short ones included.
    ASSERT_EQ(reply.size(), 4u) << c.what;
    EXPECT_TRUE(reply[0].empty()) << c.what;
    EXPECT_EQ(reply[1], c.frames[1]) << c.what;
    vrpc::rpc_response_header header;
    ASSERT_TRUE(header.ParseFromString(reply[2])) << c.what;
    EXPECT_EQ(header.status(), Header::APPLICATION_ERROR) << c.what;
    EXPECT_EQ(header.application_error(), c.code) << c.what;
  }

  // A good request right after gets its answer, event id echoed byte for byte.
  const std::vector<std::string> reply = exchange({"", event_id, good_header.SerializeAsString(), ""});
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[1], event_id);
  vrpc::rpc_response_header header;
  ASSERT_TRUE(header.ParseFromString(reply[2]));
  // The reply's last frame is the serialized response itself, parsed here without any stub.
  EXPECT_EQ(header.status(), Header::OK);
  VPM::ClientIdentifyServerResponse identity;
  ASSERT_TRUE(identity.ParseFromString(reply[3]));
  EXPECT_EQ(identity.product_name(), "corvalent");
}

TEST_F(SimulatedInstrumentTest, PingsAboutOnceASecond) {
  Subscriber notifications(instrument->PublishEndpoint());
  // The clock starts just after a ping arrives, so the wait below covers whole intervals between
  // pings.
  ASSERT_TRUE(notifications.WaitFor(VPM::ServerPublishMessage::kServerPing, kPatience));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(notifications.WaitFor(VPM::ServerPublishMessage::kServerPing, kPatience)) << i;
  }
  // Three more pings cannot come sooner than about two intervals after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1500));
}

// An answer held back comes late, and no heartbeat goes out until it has:
// the instrument seems gone to a client that watches the pings.
TEST_F(SimulatedInstrumentTest, HoldsAnAnswerBackWithoutAHeartbeat) {
  Subscriber notifications(instrument->PublishEndpoint());
  ASSERT_TRUE(notifications.WaitFor(VPM::ServerPublishMessage::kServerPing, kPatience));
  // A hold keeps the answer back for 3500 ms, shorter than kDeadline, so the call still succeeds.
  Fault hold;
  hold.kind = Fault::Kind::kHold;
  hold.delay = milliseconds(3500);
  // Faults are set here by method name alone and elsewhere by service and method.
  instrument->SetFault("IdentifyServer", hold);
  auto client = Make<VPM::ClientService_Stub>();
  std::thread slow([&] {
    VPM::ClientIdentifyServerResponse identity;
    client->IdentifyServer(VPM::ClientIdentifyServerRequest(), &identity, kDeadline);
    EXPECT_EQ(identity.product_name(), "corvalent");
  });
  const auto until = std::chrono::steady_clock::now() + kPatience;
  // Polls the log every 10 ms, up to kPatience, until the instrument says it is holding the
  // answer.
  while (!Logged("ClientService.IdentifyServer: answer held back") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(Logged("ClientService.IdentifyServer: answer held back"));
  notifications.WaitFor(VPM::ServerPublishMessage::kServerPing, milliseconds(300));  // one already on its way
  // A ping a second otherwise.
  EXPECT_FALSE(notifications.WaitFor(VPM::ServerPublishMessage::kServerPing, milliseconds(2000)));
  slow.join();
  // Once the held answer has gone out, pings resume.
  EXPECT_TRUE(notifications.WaitFor(VPM::ServerPublishMessage::kServerPing, kPatience));
}

//==============================================================================
TEST_F(SimulatedInstrumentTest, MisbehavesOnDemand) {
  auto client = Make<VPM::ClientService_Stub>();
  auto identify = [&](long deadline) {
    VPM::ClientIdentifyServerResponse identity;
    client->IdentifyServer(VPM::ClientIdentifyServerRequest(), &identity, deadline);
    return identity;
  };
  // Returns the error a call threw, or nothing when it was answered.
  auto failure = [&](long deadline) -> std::optional<vrpc::rpc_error> {
    try {
      identify(deadline);
    } catch (const vrpc::rpc_error& error) {
      return error;
    }
    return std::nullopt;
  };

  Fault drop;
  drop.kind = Fault::Kind::kDrop;
  // times = 1 drops only the next call; its 300 ms deadline ends it early with DEADLINE_EXCEEDED.
  drop.times = 1;
  instrument->SetFault("IdentifyServer", drop);
  auto error = failure(300);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get_status(), Header::DEADLINE_EXCEEDED);
  EXPECT_EQ(identify(kDeadline).product_name_code(), "x63500");  // only once

  Fault garbage;
  garbage.kind = Fault::Kind::kGarbage;
  // Garbage in place of the response reaches the client as an invalid message.
  instrument->SetFault("ClientService.IdentifyServer", garbage);
  error = failure(kDeadline);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get_application_error_code(), Header::INVALID_MESSAGE);

  Fault refusal;
  refusal.kind = Fault::Kind::kErrorHeader;
  // The error header carries the chosen code and text, which the stub reports unchanged.
  refusal.application_error = Header::NO_SUCH_METHOD;
  refusal.error_text = "not today";
  instrument->SetFault("ClientService.IdentifyServer", refusal);
  error = failure(kDeadline);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->get_application_error_code(), Header::NO_SUCH_METHOD);
  EXPECT_EQ(error->get_error_message(), "not today");

  // A delayed answer holds up nothing else.
  Fault delay;
  delay.kind = Fault::Kind::kDelay;
  delay.delay = milliseconds(1500);
  // Clears the earlier faults, so only the delay applies from here on.
  instrument->ClearFaults();
  instrument->SetFault("IdentifyServer", delay);
  // The delayed call waits 1500 ms on its own thread while the main thread's call on another stub
  // is answered meanwhile.
  std::thread slow([&] { EXPECT_EQ(identify(kDeadline).product_name(), "corvalent"); });
  auto files = Make<VPM::FileSystemService_Stub>();
  VPM::GetExternalRootPathResponse root;
  files->GetExternalRootPath(VPM::GetExternalRootPathRequest(), &root, kDeadline);
  EXPECT_EQ(root.root_path(), "/");
  slow.join();
  instrument->ClearFaults();

  // The first two writes, at offsets 0 and 4, succeed; the third, at offset 8, fails with an I/O
  // error. -1 below turns the limit off again.
  instrument->SetFailWriteAfter(2);
  for (int chunk = 0; chunk < 3; ++chunk) {
    VPM::WriteFileRequest write;
    write.set_file_path("/Updater/CurrentUpdater/f.bin");
    write.set_file_offset_bytes(static_cast<std::uint64_t>(chunk) * 4);
    write.set_buffer("four");
    VPM::WriteFileResponse written;
    files->WriteFile(write, &written, kDeadline);
    EXPECT_EQ(written.result(), chunk < 2 ? VPM::RESULT_OK : VPM::RESULT_FILE_IO_ERROR) << chunk;
  }
  instrument->SetFailWriteAfter(-1);

  // A refusal answers with a generic failure and the given text, and the instrument keeps serving
  // without a restart.
  instrument->SetRefuseUpdate("Battery too low");
  const VPM::StartSystemUpdateResponse refused = StartUpdate();
  EXPECT_EQ(refused.result(), VPM::RESULT_GENERIC_FAILURE);
  EXPECT_EQ(refused.result_string(), "Battery too low");
  EXPECT_EQ(instrument->Restarts(), 0);
  EXPECT_TRUE(instrument->Serving());
  EXPECT_TRUE(Logged("refused the update: Battery too low"));
  // Told to, it restarts after refusing and comes back as it was.
  instrument->SetRefuseUpdate("Battery too low", true);
  EXPECT_EQ(StartUpdate().result(), VPM::RESULT_GENERIC_FAILURE);
  ASSERT_TRUE(instrument->WaitUntilServing(1, kPatience));
  EXPECT_EQ(IdentifiedVersion(), "1.0.5");

  Fault die;
  die.kind = Fault::Kind::kDie;
  // The instrument stops while handling the call; the 300 ms deadline bounds the wait if the
  // closed connection goes unseen.
  instrument->SetFault("IdentifyServer", die);
  error = failure(300);
  ASSERT_TRUE(error);
  // Its sockets close with it: the call ends with the connection, or with
  // its deadline when the closing came too late to be seen.
  EXPECT_TRUE(error->get_status() == Header::TERMINATED || error->get_status() == Header::DEADLINE_EXCEEDED)
      << error->what();
  // After dying it stays stopped rather than restarting.
  EXPECT_TRUE(instrument->WaitUntilStopped(kPatience));
}

//==============================================================================
// The program with `options`, its standard output and error on the pipe it
// returns in `out`; 0 when it could not be started.
pid_t StartProgram(std::vector<std::string> options, int* out) {
  // pipe2 with O_CLOEXEC keeps both pipe ends out of children; dup2 onto stdout and stderr makes
  // copies without that flag, so only those reach the program.
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  // The program's own path goes first as argv[0].
  options.insert(options.begin(), SIMULATED_INSTRUMENT_PROGRAM);
  std::vector<char*> argv;
  // The pointers point into `options`, which lives until this function returns, after posix_spawn
  // has been called.
  for (std::string& option : options) argv.push_back(option.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, SIMULATED_INSTRUMENT_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  // 0 marks failure, since no child can have process id 0; on failure the read end is closed too.
  if (spawned != 0) {
    ::close(pipe[0]);
    return 0;
  }
  *out = pipe[0];
  return pid;
}

// Reads `out` into `output` until `pattern` matches it, the program closes
// it or kProgramPatience has passed.
void ReadUntil(int out, const std::regex& pattern, std::string* output, std::smatch* match) {
  const auto until = std::chrono::steady_clock::now() + kProgramPatience;
  // The whole output read so far is searched each round, so a match split across two reads is
  // still found.
  while (!std::regex_search(*output, *match, pattern) && std::chrono::steady_clock::now() < until) {
    // A null socket with a file descriptor makes zmq::poll wait on a plain pipe.
    std::vector<zmq::pollitem_t> items = {{nullptr, out, ZMQ_POLLIN, 0}};
    if (zmq::poll(items, milliseconds(200)) == 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    // 0 means the program closed its end; a negative value is a read error; both stop the reading.
    if (n <= 0) break;
    output->append(buffer, static_cast<std::size_t>(n));
  }
}

// The program itself: started with a free port, identified, stopped by SIGTERM.
TEST(SimulatedInstrumentProgramTest, RunsFromTheCommandLine) {
  Orrery::Test::TemporaryFolder storage;
  int out = -1;
  const pid_t pid =
      StartProgram({"--port", "0", "--root", (storage.path() / "root").string(), "--serial", "CLI-7"}, &out);
  ASSERT_NE(pid, 0);

  // The first line names the port it chose.
  std::string output;
  std::smatch match;
  // The capture group holds the chosen port, used below to connect.
  ReadUntil(out, std::regex("serving corvalent 1\\.0\\.5 on 127\\.0\\.0\\.1:([0-9]+)"), &output, &match);
  ::close(out);
  // The program is killed and reaped before FAIL, which returns from the test at once.
  if (match.empty()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "no serving line in: " << output;
  }

  vrpc::application transport(TransportOptions());
  VPM::ClientService_Stub client(transport.create_rpc_channel("tcp://127.0.0.1:" + match[1].str()), true);
  VPM::ClientIdentifyServerResponse identity;
  client.IdentifyServer(VPM::ClientIdentifyServerRequest(), &identity, kDeadline);
  EXPECT_EQ(identity.product_name(), "corvalent");

  // SIGTERM must end the program normally, with exit status 0.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A TCP socket of the loopback on a port the system picks, listening or not.
int BoundSocket(bool listening, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 makes the system choose the port, which getsockname then reads back; listen
  // backlog 1 suffices here. Any failed step closes the socket and returns -1.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 1) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// True when a listener could take the port now (as ZeroMQ's does, with
// SO_REUSEADDR).
bool Free(int port) {
  // The check binds a throwaway socket with SO_REUSEADDR and closes it at once, so the port is
  // only known free at that moment.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// A port in TIME-WAIT, as a client's connection leaves its own end for a
// minute once it closed first: no listener, yet a listener cannot take it.
int EndedConnectionPort() {
  // Returns 0 when any step fails, which the caller rejects.
  int listened = 0;
  const int listener = BoundSocket(true, &listened);
  if (listener < 0) return 0;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(listened));
  socklen_t length = sizeof address;
  int port = 0;
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // The client's local port is the one chosen for the outgoing connection, the port that ends up
    // in TIME-WAIT.
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    ::close(client);  // first: its end goes to TIME-WAIT
    if (accepted >= 0) ::close(accepted);
  } else {
    ::close(client);
  }
  ::close(listener);
  // The listener's own port is closed and unused; only the client's port is returned.
  return port;
}

// A fixed port that stays taken ends the program with the port named, who
// holds it as far as a connection tells (a listener answers; a connection
// that ended does not), and the way out for each.
TEST(SimulatedInstrumentProgramTest, SaysWhoHoldsATakenPortAndTheWayOut) {
  struct Case {
    const char* name;
    bool listener;       // else an ended connection's port (TIME-WAIT)
    bool notifications;  // the port held is the one above --port
  };
  // The second case holds the port above the one given, which the program uses for notifications.
  const Case cases[] = {{"a listener on the RPC port", true, false},
                        {"a listener on the notifications' port", true, true},
                        {"a connection ended on the RPC port", false, false}};
  // The port below a listener's lies in the range outgoing connections take
  // theirs from: another program's may take it before the program binds it,
  // and the case is then tried again with another pair.
  int retries = 0;
  // A retry decrements i before continue, so the loop's increment runs the same case again, at
  // most 20 times across all cases.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& test = cases[i];
    SCOPED_TRACE(test.name);
    int held = 0;
    int holder = -1;
    if (test.listener) {
      holder = BoundSocket(true, &held);
    } else {
      held = EndedConnectionPort();
    }
    ASSERT_NE(held, 0);
    // For the notifications case the program is given the port below the held one, so the port
    // above its RPC port is the one taken.
    const int port = test.notifications ? held - 1 : held;
    // When the port below is not free, a new listener and port pair is tried.
    if (test.notifications && !Free(port)) {
      ::close(holder);
      if (++retries < 20) --i;
      continue;
    }

    Orrery::Test::TemporaryFolder storage;
    int out = -1;
    const pid_t pid =
        StartProgram({"--port", std::to_string(port), "--root", (storage.path() / "root").string()}, &out);
    ASSERT_NE(pid, 0);
    std::string output;
    std::smatch match;
    // The hint at the end of the port error marks the end of what the program prints.
    ReadUntil(out, std::regex("\\(--help shows the options\\)"), &output, &match);
    ::close(out);
    // It serves or hangs only when the test is wrong: no wait forever then.
    if (match.empty()) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The holder is closed only after the program has exited, so the port stays taken the whole
    // time it runs.
    if (holder >= 0) ::close(holder);
    // The program reporting its own RPC port in use means another program took that port between
    // the Free check and the program's bind; the case then runs again.
    if (test.notifications &&
        output.find("cannot listen on 127.0.0.1:" + std::to_string(port) + ": the port is in use.") !=
            std::string::npos &&
        ++retries < 20) {
      --i;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The port named is always the held one; for the notifications case it comes with a note that
    // it is the one above the RPC port.
    const std::string taken = "cannot listen on 127.0.0.1:" + std::to_string(held) +
                              (test.notifications ? " (notifications, the port above the RPC port)" : "") +
                              ": the port is in use.";
    EXPECT_NE(output.find(taken), std::string::npos) << output;
    // A listener is named as another program listening, with no word of TIME-WAIT; an ended
    // connection is named as TIME-WAIT with the advice to wait, and never as a listener.
    if (test.listener) {
      EXPECT_NE(output.find("Another program listens on it (`ss -ltnp` shows which)"), std::string::npos)
          << output;
      EXPECT_EQ(output.find("TIME-WAIT"), std::string::npos) << output;
    } else {
      EXPECT_NE(output.find("Nothing listens there"), std::string::npos) << output;
      EXPECT_NE(output.find("TIME-WAIT"), std::string::npos) << output;
      EXPECT_NE(output.find("Wait a minute, or choose another port."), std::string::npos) << output;
      EXPECT_EQ(output.find("listens on it"), std::string::npos) << output;
    }
    // Every case ends with the way out that works whatever holds the port.
    EXPECT_NE(output.find("--port 0 takes a free pair and prints it"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace Orrery::Simulator
