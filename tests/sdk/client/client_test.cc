// The client against the simulated instrument: the handshake and its
// refusals, closing from either side, notification dispatch, and a long run
// of connects that must leave nothing behind.

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/DUDClient.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteFileSystem.h"
#include "API/ZmqContext.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Simulator::AddAnswer;
using Simulator::Fault;
using Simulator::Settings;
using std::chrono::milliseconds;
using Test::RunningInstrument;
using Test::WaitFor;

// Records the connection callbacks and the thread each came on.
class RecordingConnectionListener : public Client::ConnectionListener {
public:
  void ConnectedToServer(Client*) override { Add("connected"); }
  void DisconnectedFromServer(Client*) override { Add("disconnected"); }
  void ClientClosed(Client*) override { Add("closed"); }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::thread::id LastThread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastThread;
  }

private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    lastThread = std::this_thread::get_id();
  }

  mutable std::mutex mutex;
  std::vector<std::string> events;
  std::thread::id lastThread;
};

using Events = std::vector<std::string>;

int Connect(Client& client, const RunningInstrument& instrument, const std::string& product = "") {
  return client.Connect("test client", "127.0.0.1", instrument->RpcPort(), product);
}

//==============================================================================
TEST(ClientTest, IdentifiesRegistersAndClosesAgain) {
  RunningInstrument instrument;
  RecordingConnectionListener listener;  // outlives the client, which calls it when it goes
  CommonProduct::CommonProductClient client;
  client.AddConnectionListener(&listener);
  client.AddConnectionListener(&listener);  // kept once
  EXPECT_TRUE(client.IsClosed());
  EXPECT_EQ(client.GetClientId(), -1);

  ASSERT_EQ(Connect(client, instrument, "corvalent"), 0);
  EXPECT_FALSE(client.IsClosed());
  EXPECT_EQ(client.GetProductName(), "corvalent");
  EXPECT_EQ(client.GetProductNameCode(), "x63500");
  EXPECT_EQ(client.GetProductVersion(), "1.0.5");
  const auto clients = instrument->Observe().clients;
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->first, client.GetClientId());
  EXPECT_EQ(clients.begin()->second, "test client");
  EXPECT_EQ(listener.Events(), (Events{"connected"}));
  EXPECT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));

  client.Close();
  EXPECT_TRUE(client.IsClosed());
  EXPECT_EQ(client.GetClientId(), -1);
  EXPECT_EQ(listener.Events(), (Events{"connected", "disconnected", "closed"}));
  EXPECT_EQ(listener.LastThread(), std::this_thread::get_id());
  EXPECT_TRUE(instrument->Observe().clients.empty());  // unregistered
  EXPECT_TRUE(WaitFor([&] { return instrument->Subscribers() == 0; }));

  client.Close();  // closing a closed client does nothing
  EXPECT_EQ(listener.Events().size(), 3u);
  ASSERT_EQ(Connect(client, instrument), 0);  // and it connects again
}

TEST(ClientTest, RefusalsFailWithTheSocketsClosedAndALaterConnectSucceeds) {
  struct Case {
    std::string name;
    Settings settings;
    std::string product = "";
    bool plainClient = false;
    const char* fault = nullptr;  // method dropped by the instrument
  };
  Settings wrongApi, wrongVersion, refuseAdd, zeroId, plainApi;
  wrongApi.identity.api_name = "Orrery Development 2";
  wrongVersion.identity.api_version = 2;
  refuseAdd.add_answer = AddAnswer::kRefuse;
  zeroId.add_answer = AddAnswer::kZeroId;
  const std::vector<Case> cases = {
      {"wrong API name", wrongApi},
      {"wrong API version", wrongVersion},
      {"wrong product", {}, "corvalent 2"},
      {"registration refused", refuseAdd},
      {"client id 0", zeroId},
      {"identification unanswered", {}, "", false, "IdentifyServer"},
      // The generic client requires no API name and version 0.
      {"generic client, family API", {}, "", true},
  };
  RunningInstrument good;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningInstrument bad(c.settings);
    if (c.fault != nullptr) bad->SetFault(c.fault, Fault{});
    RecordingConnectionListener listener;
    std::unique_ptr<Client> client;
    if (c.plainClient) {
      client = std::make_unique<Client>();
    } else {
      client = std::make_unique<CommonProduct::CommonProductClient>();
    }
    // Short: the unanswered identification fails only at its deadline.
    client->SetDefaultDeadline(300);
    client->AddConnectionListener(&listener);

    EXPECT_EQ(Connect(*client, bad, c.product), 1);
    EXPECT_TRUE(client->IsClosed());
    EXPECT_TRUE(listener.Events().empty());
    EXPECT_TRUE(WaitFor([&] { return bad->Subscribers() == 0; }));
    EXPECT_TRUE(bad->Observe().clients.empty());

    if (c.plainClient) continue;
    // What a loaded machine takes to answer the connect that must succeed.
    client->SetDefaultDeadline(30000);
    EXPECT_EQ(Connect(*client, good), 0);
    EXPECT_EQ(listener.Events(), (Events{"connected"}));
    client->Close();
  }

  Settings generic;
  generic.identity.api_name = "";
  generic.identity.api_version = 0;
  RunningInstrument plain(generic);
  Client client;
  EXPECT_EQ(Connect(client, plain), 0);
  DUDClient family;
  family.SetDefaultDeadline(300);
  EXPECT_EQ(Connect(family, plain), 1);
}

TEST(ClientTest, HostsThatDoNotLeadToAServerFail) {
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  client.SetDefaultDeadline(300);
  // Nothing listening on the port below the instrument's pair.
  EXPECT_EQ(client.Connect("c", "127.0.0.1", instrument->RpcPort() + 2, ""), 1);
  for (const std::string host : {"", "no-such-host.invalid", "no-such-instrument.local", "inproc"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(client.Connect("c", host, instrument->RpcPort(), ""), 1);
  }
  // One trailing dot is dropped before the look-up.
  EXPECT_EQ(client.Connect("c", "127.0.0.1.", instrument->RpcPort(), ""), 0);
}

TEST(ClientTest, TheInProcessHostIsOnlyTakenWhenAllowed) {
  // A server stand-in on the shared context that records what reaches it.
  zmq::socket_t server(*API::GetZeroMQContext(), zmq::socket_type::router);
  server.set(zmq::sockopt::linger, 0);
  server.bind("inproc://7000");
  auto received = [&server] {
    zmq::message_t frame;
    bool any = false;
    while (server.recv(frame, zmq::recv_flags::dontwait)) any = true;
    return any;
  };
  CommonProduct::CommonProductClient client;
  client.SetDefaultDeadline(200);
  // A host name from the network that reads "inproc" is a name like any other.
  EXPECT_EQ(client.Connect("c", "inproc", 7000, ""), 1);
  EXPECT_FALSE(received());
  client.AllowInProcessHost(true);
  EXPECT_EQ(client.Connect("c", "inproc", 7000, ""), 1);  // the stand-in never answers
  EXPECT_TRUE(received());
}

// A client whose thread cannot be started.
class ThreadlessClient : public CommonProduct::CommonProductClient {
protected:
  bool StartClientThread() override { return false; }
};

TEST(ClientTest, AThreadThatCannotStartFailsTheConnect) {
  RunningInstrument instrument;
  RecordingConnectionListener listener;
  ThreadlessClient client;
  client.AddConnectionListener(&listener);
  EXPECT_EQ(Connect(client, instrument), 1);
  EXPECT_TRUE(client.IsClosed());
  EXPECT_TRUE(listener.Events().empty());
  EXPECT_TRUE(instrument->Observe().clients.empty());  // registration given back
  client.Close();
}

TEST(ClientTest, SetsTheClockWithTheMonthCountedFromZeroAndPreventsActivity) {
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  ASSERT_EQ(Connect(client, instrument), 0);
  const std::time_t before = std::time(nullptr);
  client.SetCurrentServerDateTime();
  client.PreventActivity(true);
  std::tm utc{};
  gmtime_r(&before, &utc);
  const auto observed = instrument->Observe();
  ASSERT_TRUE(observed.clock.has_value());
  EXPECT_EQ(observed.clock->year(), static_cast<unsigned>(utc.tm_year + 1900));
  EXPECT_EQ(observed.clock->month(), static_cast<unsigned>(utc.tm_mon));  // January is 0
  EXPECT_EQ(observed.clock->day(), static_cast<unsigned>(utc.tm_mday));
  ASSERT_TRUE(observed.prevent_activity.has_value());
  EXPECT_TRUE(*observed.prevent_activity);

  // The product service's calls end with the connection as the others do.
  client.Close();
  client.PreventActivity(false);
  EXPECT_TRUE(*instrument->Observe().prevent_activity);
}

//==============================================================================
TEST(ClientTest, TheQuittingNoticeClosesTheClientOnItsThreadWithoutUnregistering) {
  RunningInstrument instrument;
  RecordingConnectionListener listener;  // outlives the client, which calls it when it goes
  CommonProduct::CommonProductClient client;
  client.AddConnectionListener(&listener);
  ASSERT_EQ(Connect(client, instrument), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));

  ASSERT_TRUE(instrument->PublishQuitting());
  ASSERT_TRUE(WaitFor([&] { return client.IsClosed() && listener.Events().size() == 3; }));
  EXPECT_EQ(listener.Events(), (Events{"connected", "disconnected", "closed"}));
  EXPECT_NE(listener.LastThread(), std::this_thread::get_id());
  EXPECT_EQ(instrument->Observe().clients.size(), 1u);  // no Remove was sent
  client.Close();
  EXPECT_EQ(listener.Events().size(), 3u);
}

TEST(ClientTest, ThreeSilentWaitsCloseTheClientWhilePingsKeepItOpen) {
  RunningInstrument instrument;
  RecordingConnectionListener listener;  // outlives the client, which calls it when it goes
  CommonProduct::CommonProductClient client;
  client.AddConnectionListener(&listener);
  ASSERT_EQ(Connect(client, instrument), 0);
  // Four heartbeats' time with pings: still connected.
  std::this_thread::sleep_for(milliseconds(4000));
  EXPECT_FALSE(client.IsClosed());

  instrument->SetHeartbeat(false);
  ASSERT_TRUE(WaitFor([&] { return client.IsClosed(); }));
  EXPECT_TRUE(WaitFor([&] { return listener.Events().size() == 3; }));
  EXPECT_EQ(listener.Events(), (Events{"connected", "disconnected", "closed"}));
}

TEST(ClientTest, AnOwnersCloseRacingTheThreadsOwnCloseRunsOnce) {
  RunningInstrument instrument;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RecordingConnectionListener listener;
    CommonProduct::CommonProductClient client;
    client.AddConnectionListener(&listener);
    ASSERT_EQ(Connect(client, instrument), 0);
    ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() >= 1; }));
    ASSERT_TRUE(instrument->PublishQuitting());
    std::this_thread::sleep_for(milliseconds(round % 4));
    EXPECT_NO_THROW(client.Close());
    // A close the client thread has under way is not waited for: a listener
    // of it may be waiting for this call.
    EXPECT_TRUE(WaitFor([&] { return client.IsClosed() && listener.Events().size() == 3; }));
    EXPECT_EQ(listener.Events(), (Events{"connected", "disconnected", "closed"}));
    ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 0; }));
  }
}

//==============================================================================
// Records what reaches it; can remove itself or add another listener from
// inside its callback.
class RecordingMessageListener : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(message.object_value_changed().value_as_text());
    }
    if (removeSelfFrom != nullptr)
      std::exchange(removeSelfFrom, nullptr)->RemoveServerMessageListener(id, this);
    if (addFrom != nullptr) std::exchange(addFrom, nullptr)->AddServerMessageListener(id, addOther);
  }

  std::uint64_t id = 0;
  Client* removeSelfFrom = nullptr;
  Client* addFrom = nullptr;
  ServerMessageListener* addOther = nullptr;
  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

private:
  mutable std::mutex mutex;
  std::vector<std::string> received;
};

VPM::ServerPublishMessage ValueChanged(std::int64_t id, const std::string& text) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_value_changed()->set_value_as_text(text);
  return message;
}

TEST(ClientTest, DispatchesByTheFullIdWithListenersChangingDuringDispatch) {
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  ASSERT_EQ(Connect(client, instrument), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));

  // Ids that differ only above 32 bits name different objects.
  const std::uint64_t id = Simulator::ObjectIds::kLargeIdOffset + 7;
  RecordingMessageListener leaving, staying, late, other, marker;
  for (RecordingMessageListener* listener : {&leaving, &staying, &late, &other, &marker}) listener->id = id;
  leaving.removeSelfFrom = &client;
  staying.addFrom = &client;
  staying.addOther = &late;
  client.AddServerMessageListener(id, &leaving);
  client.AddServerMessageListener(id, &staying);
  client.AddServerMessageListener(id, &staying);  // kept once
  client.AddServerMessageListener(7, &other);
  client.AddServerMessageListener(id + 1, &marker);

  ASSERT_TRUE(instrument->Publish(ValueChanged(static_cast<std::int64_t>(id), "first")));
  ASSERT_TRUE(instrument->Publish(ValueChanged(static_cast<std::int64_t>(id), "second")));
  VPM::ServerPublishMessage checkpoint;
  checkpoint.set_object_id(static_cast<std::int64_t>(id));
  checkpoint.mutable_checkpoint();
  ASSERT_TRUE(instrument->Publish(checkpoint));
  ASSERT_TRUE(instrument->Publish(ValueChanged(static_cast<std::int64_t>(id + 1), "done")));
  ASSERT_TRUE(WaitFor([&] { return !marker.Received().empty(); }));
  EXPECT_FALSE(client.IsClosed());

  EXPECT_EQ(leaving.Received(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(staying.Received(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(late.Received(), (std::vector<std::string>{"second"}));  // added during "first"
  EXPECT_TRUE(other.Received().empty());
}

// Slow in its callback; notes when the call has ended.
class SlowMessageListener : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    entered = true;
    std::this_thread::sleep_for(milliseconds(300));
    ended = true;
  }
  std::atomic<bool> entered{false}, ended{false};
};

// A listener removed on another thread while the client thread calls it may
// be freed as soon as the removal returns.
TEST(ClientTest, ARemovalWaitsForTheCallInProgress) {
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  ASSERT_EQ(Connect(client, instrument), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  auto slow = std::make_unique<SlowMessageListener>();
  RecordingMessageListener marker;
  client.AddServerMessageListener(5, slow.get());
  client.AddServerMessageListener(6, &marker);
  ASSERT_TRUE(instrument->Publish(ValueChanged(5, "slow")));
  ASSERT_TRUE(WaitFor([&] { return slow->entered.load(); }));
  client.RemoveServerMessageListener(5, slow.get());
  EXPECT_TRUE(slow->ended);
  slow.reset();
  ASSERT_TRUE(instrument->Publish(ValueChanged(5, "not called")));
  ASSERT_TRUE(instrument->Publish(ValueChanged(6, "done")));
  ASSERT_TRUE(WaitFor([&] { return !marker.Received().empty(); }));
}

// Closes its client from inside a notification.
class ClosingListener : public ServerMessageListener {
public:
  explicit ClosingListener(Client* client) : client(client) {}
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override { client->Close(); }
  Client* client;
};

TEST(ClientTest, AListenerMayCloseTheClientFromTheClientThread) {
  RunningInstrument instrument;
  RecordingConnectionListener listener;
  CommonProduct::CommonProductClient client;
  client.AddConnectionListener(&listener);
  ClosingListener closing(&client);
  ASSERT_EQ(Connect(client, instrument), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  client.AddServerMessageListener(5, &closing);
  ASSERT_TRUE(instrument->Publish(ValueChanged(5, "close")));
  ASSERT_TRUE(WaitFor([&] { return client.IsClosed() && listener.Events().size() == 3; }));
  EXPECT_NE(listener.LastThread(), std::this_thread::get_id());
  client.Close();  // returns at once
  EXPECT_EQ(listener.Events(), (Events{"connected", "disconnected", "closed"}));
  ASSERT_EQ(Connect(client, instrument), 0);
}

//==============================================================================
// The kernel's id of the client thread, found by its name; 0 when there is none.
pid_t ClientThreadId() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "Client") found = static_cast<pid_t>(std::stol(entry->d_name));
  }
  ::closedir(tasks);
  return found;
}

void IgnoreSignal(int) {}

// A handler without SA_RESTART, so that a blocking wait the signal lands in
// ends with EINTR; the previous one comes back once no signal is pending.
class InterruptingSignal {
public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    installed = ::sigaction(SIGUSR1, &action, &previous) == 0;
  }
  ~InterruptingSignal() {
    if (installed) ::sigaction(SIGUSR1, &previous, nullptr);
  }
  bool installed = false;

private:
  struct sigaction previous {};
};

bool Interrupt(pid_t thread) { return ::syscall(SYS_tgkill, ::getpid(), thread, SIGUSR1) == 0; }

// Any program's signal may land on the client thread: it cuts a wait short,
// but only the time without a notification closes the client.
TEST(ClientTest, SignalsOnTheClientThreadNeitherCloseALiveConnectionNorKeepADeadOneOpen) {
  InterruptingSignal signal;  // outlives the client thread
  ASSERT_TRUE(signal.installed);
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  ASSERT_EQ(Connect(client, instrument), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  // The thread names itself once it runs, which may be after Connect returned.
  pid_t thread = 0;
  ASSERT_TRUE(WaitFor([&] { return (thread = ClientThreadId()) != 0; }));

  // Many interrupted waits between two pings.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(client.IsClosed()) << "closed after " << i << " signals";
    ASSERT_TRUE(Interrupt(thread));
    std::this_thread::sleep_for(milliseconds(20));
  }
  RecordingMessageListener listener;
  client.AddServerMessageListener(5, &listener);
  ASSERT_TRUE(instrument->Publish(ValueChanged(5, "still connected")));
  ASSERT_TRUE(WaitFor([&] { return !listener.Received().empty(); }));
  EXPECT_FALSE(client.IsClosed());
  client.RemoveServerMessageListener(5, &listener);

  // A silent instrument is left in time, however often the wait is cut short.
  instrument->SetHeartbeat(false);
  EXPECT_TRUE(WaitFor(
      [&] {
        if (!client.IsClosed()) Interrupt(thread);
        std::this_thread::sleep_for(milliseconds(50));
        return client.IsClosed();
      },
      milliseconds(30000)));
  client.Close();  // joins the thread, so no signal is left pending for it
}

//==============================================================================
int CountEntries(const char* folder) {
  int count = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

TEST(ClientTest, AReplyOverTheSizeLimitEndsItsCallWithAnErrorAndLaterCallsAreAnswered) {
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  ASSERT_EQ(Connect(client, instrument), 0);
  // Far beyond the waits below: only the dropped connection ends a call early.
  client.SetDefaultDeadline(120000);
  RemoteFileSystem* files = client.GetFileSystem();
  std::vector<FileNode> nodes;
  const auto listFiles = [&] { return files->GetFileList(Poco::Path("/"), nodes, false); };

  Fault padded;
  padded.kind = Fault::Kind::kPad;
  padded.times = 1;
  padded.padded_size = static_cast<std::size_t>(Client::kMaxReplyBytes) - 4096;
  instrument->SetFault("GetFileList", padded);
  EXPECT_TRUE(listFiles());  // at the limit: taken

  padded.padded_size = static_cast<std::size_t>(Client::kMaxReplyBytes) + 64;
  instrument->SetFault("GetFileList", padded);
  std::future<bool> call = std::async(std::launch::async, listFiles);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(call.get());

  // The client stays connected and its channel serves the next call.
  EXPECT_TRUE(listFiles());
  EXPECT_FALSE(client.IsClosed());
}

TEST(ClientTest, ANotificationOverTheSizeLimitSilencesTheChannelAndClosesTheClient) {
  RunningInstrument instrument;
  RecordingConnectionListener listener;
  CommonProduct::CommonProductClient client;
  client.AddConnectionListener(&listener);
  ASSERT_EQ(Connect(client, instrument), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));

  VPM::ServerPublishMessage message;
  message.set_object_id(1);
  message.mutable_object_renamed()->set_name(
      std::string(static_cast<size_t>(Client::kMaxNotificationBytes), 'n'));
  ASSERT_TRUE(instrument->Publish(message));
  // The instrument goes on pinging, but nothing reaches the client any more.
  EXPECT_TRUE(WaitFor([&] { return client.IsClosed(); }, milliseconds(30000)));
  EXPECT_EQ(listener.Events(), (Events{"connected", "disconnected", "closed"}));
}

TEST(ClientTest, AThousandConnectsAndClosesLeaveNoDescriptorsOrThreads) {
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  // The first connect makes what lives as long as the client (the
  // transport's threads, the shared context): count from after it.
  ASSERT_EQ(Connect(client, instrument), 0);
  client.Close();
  const int descriptors = CountEntries("/proc/self/fd");
  const int threads = CountEntries("/proc/self/task");

  for (int i = 0; i < 1000; ++i) {
    // Every tenth attempt is refused: a failed attempt keeps nothing either.
    if (i % 10 == 0) {
      ASSERT_EQ(Connect(client, instrument, "another product"), 1) << i;
    }
    ASSERT_EQ(Connect(client, instrument), 0) << i;
    client.Close();
  }
  // Sockets close on ZeroMQ's own threads, a little after the call.
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/fd") <= descriptors; }))
      << CountEntries("/proc/self/fd") << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(WaitFor([&] { return CountEntries("/proc/self/task") <= threads; }))
      << CountEntries("/proc/self/task") << " threads, " << threads << " before";
}

}  // namespace
}  // namespace Orrery
