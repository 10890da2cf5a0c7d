// Closing and connecting from the owner's threads: a Close() against a
// Connect() on another thread, and what a call made after a close does.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/FileSystemMessages.vrpc.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteFileSystem.h"
#include "API/RemoteSoundLibrary.h"
#include "API/ServerMessageListener.h"
#include "API/ServiceChannel.h"
#include "API/SoundLibraryBase.h"
#include "API/StubCall.h"
#include "API/ZmqContext.h"
#include "support/deadlock_watchdog.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"
#include "vrpc/errors.h"
#include "vrpc/rpc.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::DeadlockWatchdog;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

int Connect(Client& client, const ObjectTreeServer& server) {
  return client.Connect("close and connect", server.RpcEndpoint(), server.PublishEndpoint(), "");
}

// Threads of this process named as the client thread names itself.
int ClientThreads() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "Client") ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

// A window's cancel against a connecting thread: whichever comes last wins,
// and the client ends either closed, or connected with its thread running.
// A Close() that comes while the Connect is under way ends it: it fails.
TEST(CloseConnectTest, ACloseAgainstAConnectEndsClosedOrConnectedWithItsThread) {
  ObjectTreeServer server({1, 0, 0, false});
  Client client;
  DeadlockWatchdog watchdog("Close() against Connect() on two threads", 120s);
  int closedRounds = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Connect(client, server), 0);
    std::atomic<bool> go{false};
    std::atomic<int> connected{-1};
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
      client.Close();
    });
    std::thread connector([&] {
      while (!go) std::this_thread::yield();
      connected = Connect(client, server);
    });
    go = true;
    closer.join();
    connector.join();
    EXPECT_TRUE(connected == 0 || client.IsClosed()) << connected;
    if (client.IsClosed()) {
      ++closedRounds;
      EXPECT_EQ(ClientThreads(), 0);
    } else {
      // The thread names itself once it runs.
      EXPECT_TRUE(WaitFor([] { return ClientThreads() == 1; })) << ClientThreads();
    }
  }
  client.Close();
  EXPECT_TRUE(client.IsClosed());
  EXPECT_EQ(ClientThreads(), 0);
  // Whenever the Close() came, a registration made for the Connect it ended
  // was given back.
  EXPECT_EQ(server.Registrations(), 0u);
  RecordProperty("closedRounds", closedRounds);
}

// A Close() while the instrument's answer to the registration is on its way:
// the answer is awaited, its id given back, and nothing else of the attempt
// is sent. Cancels one after another leave no registration behind.
//
// The close awaits the answer for a bounded time from its start, so that it
// returns soon whatever the instrument does; the id of an answer that comes
// later stays with the instrument. A loaded machine can deliver the held
// answer after that bound, or bring the close only once the answer is in
// (the connection is then made, and its close gives the id back): such
// rounds prove nothing and are run again, until three have caught the
// answer on its way.
TEST(CloseConnectTest, ARegistrationThatACloseCatchesOnItsWayIsGivenBack) {
  // The longest a cancelled attempt awaits its registration's answer
  // (kRemoveDeadlineMs in Client.cc): a close that left the id behind took
  // at least this long, whatever the load.
  constexpr auto kAnswerAwaited = 500ms;
  constexpr int kCaught = 3;
  constexpr int kMostRounds = 20;
  ObjectTreeServer server({1, 0, 0, false});
  Client client;
  DeadlockWatchdog watchdog("a close while the registration is answered");
  int caught = 0;
  std::size_t left = 0;  // registrations whose answer came after the bound
  for (int round = 0; round < kMostRounds && caught < kCaught; ++round) {
    SCOPED_TRACE(round);
    // An earlier round's hold may outlast its close.
    ASSERT_TRUE(WaitFor([&] { return !server.Holding(); }));
    server.HoldBackRegistration(300ms);
    std::future<int> connected = std::async(std::launch::async, [&] { return Connect(client, server); });
    ASSERT_TRUE(
        WaitFor([&] { return server.Holding() || connected.wait_for(0s) == std::future_status::ready; }));
    const std::uint64_t callsBefore = server.Calls();
    const auto closeBegan = std::chrono::steady_clock::now();
    client.Close();
    const auto closeTook = std::chrono::steady_clock::now() - closeBegan;
    const int result = connected.get();
    EXPECT_TRUE(client.IsClosed());
    if (result == 0) {
      EXPECT_EQ(server.Registrations(), left) << "the close of the connection made gives its id back";
      continue;
    }
    if (server.Registrations() == left + 1 && closeTook >= kAnswerAwaited) {
      ++left;
      EXPECT_EQ(server.Calls(), callsBefore) << "nothing of an attempt whose answer came too late";
      continue;
    }
    ++caught;
    EXPECT_EQ(server.Registrations(), left);
    EXPECT_EQ(server.Calls(), callsBefore + 1) << "only the registration's giving back";
  }
  EXPECT_EQ(caught, kCaught) << "rounds whose close caught the registration's answer on its way, of "
                             << kMostRounds;
}

// The client's texts read on one thread while another connects again and
// again, under two names and to two instruments: each text handed out keeps
// its bytes, and every read gives a value that was set.
TEST(CloseConnectTest, TheClientsTextsKeepTheirBytesWhileConnectSetsThemAgain) {
  ObjectTreeServer first({1, 0, 0, false}), second({1, 0, 0, false});
  Client client;
  // Longer than a string's own buffer, so that a rewrite frees a copy.
  const std::string names[] = {"a client whose name is longer than a short string",
                               "another client, also with a name too long for it"};
  const std::set<std::string> valid = {
      "", "Unnamed Client", names[0], names[1], "object tree", first.RpcEndpoint(), second.RpcEndpoint()};
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::set<std::string> wrong;
  std::thread reader([&] {
    std::set<const std::string*> handedOut;
    while (!stop) {
      for (const std::string* text :
           {&client.GetName(), &client.GetProductName(), &client.GetProductNameCode(),
            &client.GetProductVersion(), &client.GetRpcEndpoint()}) {
        handedOut.insert(text);
        if (valid.count(*text) == 0) wrong.insert(*text);
      }
      ++reads;
    }
    for (const std::string* text : handedOut)
      if (valid.count(*text) == 0) wrong.insert(*text);
  });
  for (int round = 0; round < 100; ++round) {
    const ObjectTreeServer& server = round % 2 == 0 ? first : second;
    EXPECT_EQ(client.Connect(names[round % 2], server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    client.Close();
  }
  EXPECT_TRUE(WaitFor([&] { return reads > 100; }));
  stop = true;
  reader.join();
  EXPECT_TRUE(wrong.empty()) << *wrong.begin();
  EXPECT_EQ(client.GetName(), names[1]);
  EXPECT_EQ(client.GetRpcEndpoint(), second.RpcEndpoint());
}

// Once a close has ended, a call through a front-end, or through a stub taken
// before the close (as the update page holds one for its calls), fails at
// once as a call on a closed connection and never reaches the instrument. A
// call under way at the close ends with its answer, and the next connection's
// stubs serve again.
TEST(CloseConnectTest, CallsAfterACloseFailAtOnceWithoutReachingTheInstrument) {
  for (const bool closedByItself : {false, true}) {
    SCOPED_TRACE(closedByItself ? "the instrument quit" : "the owner closed");
    ObjectTreeServer server({1, 0, 0, false});
    Client client;
    ASSERT_EQ(Connect(client, server), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    const auto files = client.GetFileSystemService();
    const auto objects = client.GetObjectService();
    ASSERT_TRUE(files && objects);

    // Held shorter than the close's unregistration waits, so that the
    // server has answered everything sent before the close when it ends.
    server.HoldBackDigest(ObjectTreeServer::kRootId, 300ms);
    std::future<bool> underWay = std::async(std::launch::async, [&] {
      VPM::GetDigestRequest request;
      request.mutable_object_path()->set_id(ObjectTreeServer::kRootId);
      VPM::GetDigestResponse response;
      return CallStubOk(objects, &VPM::ObjectService_Stub::GetDigest, request, &response, 10000);
    });
    ASSERT_TRUE(WaitFor([&] { return server.Holding(); }));
    if (closedByItself) {
      ASSERT_TRUE(server.PublishQuitting());
      ASSERT_TRUE(WaitFor([&] { return client.IsClosed(); }));
    } else {
      client.Close();
    }
    EXPECT_TRUE(underWay.get());
    const std::uint64_t callsBefore = server.Calls();

    std::vector<FileNode> nodes;
    EXPECT_FALSE(client.GetFileSystem()->GetFileList(Poco::Path("/"), nodes, false));
    VPM::DeleteFileRequest deleteRequest;
    deleteRequest.set_file_path("/Updater/CurrentUpdater");
    VPM::DeleteFileResponse deleteResponse;
    try {
      files->DeleteFile(deleteRequest, &deleteResponse, 1000);
      ADD_FAILURE() << "a delete through a stub of the closed connection succeeded";
    } catch (const vrpc::rpc_error& error) {
      EXPECT_EQ(error.get_status(), vrpc::rpc_response_header::TERMINATED) << error.what();
    }
    // The form the update page uses: started, then waited for.
    vrpc::rpc write;
    write.set_deadline_ms(1000);
    VPM::WriteFileResponse writeResponse;
    files->WriteFile(VPM::WriteFileRequest(), &writeResponse, &write, nullptr);
    write.wait();
    EXPECT_EQ(write.get_status(), vrpc::rpc_response_header::TERMINATED);
    EXPECT_TRUE(EndedUnsent(write));
    EXPECT_EQ(server.Calls(), callsBefore);

    // The next connection has stubs of its own; the old ones stay closed.
    ASSERT_EQ(Connect(client, server), 0);
    EXPECT_TRUE(client.GetObjectInternal("|"));
    EXPECT_GT(server.Calls(), callsBefore);
    const std::uint64_t callsConnected = server.Calls();
    EXPECT_THROW(files->DeleteFile(deleteRequest, &deleteResponse, 1000), vrpc::rpc_error);
    EXPECT_EQ(server.Calls(), callsConnected);
  }
}

// An instrument that does not answer the identification, or that registers
// the client and does not answer that: a Close() ends the pending Connect
// within about a second, far sooner than the deadline would, and the client
// ends closed with no client thread. (A registration held for a moment is
// still awaited and given back: see above.)
TEST(CloseConnectTest, ACloseEndsAConnectWaitingForAnInstrumentThatDoesNotAnswer) {
  struct Case {
    const char* name;
    void (ObjectTreeServer::*holdBack)(std::chrono::milliseconds);
  };
  for (const Case& c : {Case{"identification", &ObjectTreeServer::HoldBackIdentify},
                        Case{"registration", &ObjectTreeServer::HoldBackRegistration}}) {
    SCOPED_TRACE(c.name);
    ObjectTreeServer server({1, 0, 0, false});
    Client client;
    // Long, so that a close that waits for it cannot pass for one that ends
    // the attempt.
    client.SetDefaultDeadline(20000);
    (server.*c.holdBack)(60s);
    std::future<int> connected = std::async(std::launch::async, [&] { return Connect(client, server); });
    ASSERT_TRUE(WaitFor([&] { return server.Holding(); }));
    std::future<void> closed = std::async(std::launch::async, [&] { client.Close(); });
    // Far less than the deadline; neither waits for anything else.
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(connected.get(), 1);
    EXPECT_TRUE(client.IsClosed());
    EXPECT_EQ(ClientThreads(), 0);
  }
}

// Until the instrument is accepted, a call through the client's stubs or
// front-ends fails at once as on a closed connection and never reaches it,
// even though Connect has already made the stubs for the attempt.
TEST(CloseConnectTest, CallsMadeWhileConnectIdentifiesTheInstrumentFailAtOnce) {
  ObjectTreeServer server({1, 0, 0, false});
  Client client;
  server.HoldBackIdentify(1s);
  // Refused as the wrong product once identified.
  std::future<int> connected = std::async(std::launch::async, [&] {
    return client.Connect("close and connect", server.RpcEndpoint(), server.PublishEndpoint(), "another");
  });
  ASSERT_TRUE(WaitFor([&] { return server.Holding(); }));
  const auto files = client.GetFileSystemService();
  ASSERT_TRUE(files);
  vrpc::rpc deletion;
  deletion.set_deadline_ms(5000);
  VPM::DeleteFileRequest request;
  request.set_file_path("/Updater/CurrentUpdater");
  VPM::DeleteFileResponse response;
  files->DeleteFile(request, &response, &deletion, nullptr);
  deletion.wait();
  EXPECT_TRUE(EndedUnsent(deletion)) << deletion.get_error_message();
  std::vector<FileNode> nodes;
  EXPECT_FALSE(client.GetFileSystem()->GetFileList(Poco::Path("/"), nodes, false));
  EXPECT_EQ(connected.get(), 1);
  // Only the identification reached the instrument.
  EXPECT_EQ(server.Calls(), 1u);
}

std::atomic<bool> gHoldPassedCalls{false};
std::atomic<bool> gCallPassed{false};
std::atomic<bool> gReleaseCall{false};

void HoldTheCallThatPassed() {
  if (!gHoldPassedCalls.exchange(false)) return;
  gCallPassed = true;
  while (!gReleaseCall) std::this_thread::sleep_for(1ms);
}

// A call that has passed the gate when the close begins is handed over
// before Close() returns: nothing is sent through the connection afterwards.
TEST(CloseConnectTest, ACloseReturnsOnlyOnceACallThatPassedTheGateIsHandedOver) {
  ObjectTreeServer server({1, 0, 0, false});
  Client client;
  ASSERT_EQ(Connect(client, server), 0);
  const auto files = client.GetFileSystemService();
  gHoldPassedCalls = true;
  GatedChannel::afterPassingGate = &HoldTheCallThatPassed;
  vrpc::rpc deletion;
  deletion.set_deadline_ms(5000);
  VPM::DeleteFileRequest request;
  request.set_file_path("/Updater/CurrentUpdater");
  VPM::DeleteFileResponse response;
  std::thread caller([&] {
    files->DeleteFile(request, &response, &deletion, nullptr);
    deletion.wait();
  });
  ASSERT_TRUE(WaitFor([] { return gCallPassed.load(); }));
  std::atomic<bool> closeReturned{false};
  std::thread closer([&] {
    client.Close();
    closeReturned = true;
  });
  // A close that does not wait for the hand-over returns while the call is
  // still held just past the gate.
  const bool returnedWhileHeld = WaitFor([&] { return closeReturned.load(); }, 1s);
  gReleaseCall = true;
  closer.join();
  caller.join();
  GatedChannel::afterPassingGate = nullptr;
  EXPECT_FALSE(returnedWhileHeld);
  EXPECT_FALSE(EndedUnsent(deletion));
}

// The client goes while another thread calls through a stub it handed out
// (as an update run holds one): the call is handed over before the transport
// goes, or ends unsent; it never reaches a freed transport.
TEST(CloseConnectTest, AStubCallRacingTheClientsEndNeverReachesAFreedTransport) {
  // Big enough that handing a write over (serialised and queued) takes long
  // next to the rest of its call, so that the client's end often meets one
  // under way. A quarter of it under the sanitizers, whose copies are slower
  // by so much that it still does there, while the ten rounds move some
  // 30 MiB instead of 120.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
#else
  constexpr std::size_t kWriteBytes = std::size_t{4} << 20;
#endif
  VPM::WriteFileRequest write;
  write.set_file_path("/Updater/CurrentUpdater/big");
  write.set_buffer(std::string(kWriteBytes, 'x'));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // A server of its own: a write the last round's end left on its way
    // would be read before this round's connect, whose calls would then wait
    // for it as long as the machine takes.
    ObjectTreeServer server({1, 0, 0, false});
    auto client = std::make_unique<Client>();
    ASSERT_EQ(Connect(*client, server), 0);
    const auto files = client->GetFileSystemService();
    const std::uint64_t callsBefore = server.Calls();
    std::atomic<bool> endedUnsent{false};
    std::thread writer([&] {
      for (;;) {
        vrpc::rpc call;
        call.set_deadline_ms(5000);
        VPM::WriteFileResponse response;
        files->WriteFile(write, &response, &call, nullptr);
        call.wait();
        if (EndedUnsent(call)) break;
      }
      endedUnsent = true;
    });
    ASSERT_TRUE(WaitFor([&] { return server.Calls() > callsBefore; }));
    client.reset();
    writer.join();
    EXPECT_TRUE(endedUnsent);
  }
}

// Every socket the process's ZeroMQ context has left, held until the vector
// goes. A socket closed is given back by the context's reaper thread a moment
// later, so what was closed just before may still count as taken.
std::vector<zmq::socket_t> TakeEverySocket() {
  zmq::context_t& context = *API::GetZeroMQContext();
  std::vector<zmq::socket_t> taken;
  for (int i = 0; i < 4096; ++i) {
    try {
      taken.emplace_back(context, zmq::socket_type::pair);
    } catch (const zmq::error_t&) {
      return taken;
    }
  }
  ADD_FAILURE() << "the context's sockets never ran out";
  return taken;
}

// Tries `make` until it no longer runs out of sockets (and succeeds).
template <typename Make>
bool OnceSocketsAreBack(Make make) {
  return WaitFor([&] {
    try {
      return make();
    } catch (const zmq::error_t&) {
      return false;
    }
  });
}

// The process's ZeroMQ context runs out of sockets at each step of a
// Connect in turn (all but `spare` of them taken): the Connect fails or
// throws zmq::error_t, as documented, and whichever it does, the client is
// left closed, so that a Close() returns and a later Connect may succeed.
TEST(CloseConnectTest, AConnectThatRunsOutOfSocketsLeavesTheClientClosed) {
  ObjectTreeServer server({1, 0, 0, false});
  const DeadlockWatchdog watchdog("a close after a Connect that ran out of sockets", 60s);
  Client client;
  client.SetSoundLibraryFactory(nullptr);
  client.SetDefaultDeadline(2000);
  std::vector<zmq::socket_t> taken = TakeEverySocket();
  int threw = 0;
  bool connected = false;
  for (int spare = 0; !connected && !taken.empty(); ++spare) {
    SCOPED_TRACE(spare);
    // On a thread of its own, whose first call makes the sockets it calls
    // through.
    const int result = std::async(std::launch::async, [&] {
                         try {
                           return Connect(client, server);
                         } catch (const zmq::error_t&) {
                           return -1;
                         }
                       }).get();
    connected = result == 0;
    threw += result == -1 ? 1 : 0;
    if (!connected) {
      EXPECT_TRUE(client.IsClosed());
      taken.pop_back();
    }
    // A connected client's close makes no socket: it is closed with the
    // context still out of them.
    EXPECT_NO_THROW(client.Close());
    EXPECT_TRUE(client.IsClosed());
  }
  EXPECT_TRUE(connected);
  EXPECT_GT(threw, 0) << "no step ran out of sockets";
}

// Counts the closes its client tells.
class CloseCounter : public Client::ConnectionListener {
public:
  void ConnectedToServer(Client*) override {}
  void DisconnectedFromServer(Client*) override {}
  void ClientClosed(Client*) override { ++closes; }
  std::atomic<int> closes{0};
};

// A connected client ends while its process's context has no socket left,
// after a Close() or without one: neither needs a socket, the connection is
// closed as any is (its listeners told), and the client's end frees nothing
// its thread still uses: that thread has ended and been joined first.
TEST(CloseConnectTest, AConnectedClientEndsWhileEverySocketOfTheProcessIsTaken) {
  ObjectTreeServer server({1, 0, 0, false});
  const DeadlockWatchdog watchdog("a client's end with no socket left", 60s);
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "Close(), then the client's end" : "the client's end alone");
    CloseCounter counter;
    // What the last round (or test) closed is given back a moment later:
    // the client and its connection are made once there are sockets again.
    std::unique_ptr<Client> client;
    ASSERT_TRUE(OnceSocketsAreBack([&] {
      client = std::make_unique<Client>();
      return true;
    }));
    client->SetSoundLibraryFactory(nullptr);
    client->AddConnectionListener(&counter);
    ASSERT_TRUE(OnceSocketsAreBack([&] { return Connect(*client, server) == 0; }));
    std::vector<zmq::socket_t> taken = TakeEverySocket();
    if (closeFirst) {
      EXPECT_NO_THROW(client->Close());
      EXPECT_TRUE(client->IsClosed());
    }
    client.reset();
    EXPECT_EQ(counter.closes, 1);
  }
}

// A Connect on a thread of its own that waits for the answer `server` holds
// back (the identification's or the registration's); started again while the
// sockets an earlier test or round closed are still on their way back.
std::future<int> ConnectHeldByTheInstrument(Client& client, const ObjectTreeServer& server) {
  std::future<int> connected;
  EXPECT_TRUE(OnceSocketsAreBack([&] {
    connected = std::async(std::launch::async, [&] { return Connect(client, server); });
    WaitFor([&] { return server.Holding() || connected.wait_for(0s) == std::future_status::ready; });
    if (server.Holding()) return true;
    connected.get();  // a zmq::error_t: tried again
    return false;
  }));
  return connected;
}

// A Connect on another thread waits for an identification that the
// instrument holds back while the process's context has no socket left. A
// Close() from a thread that never called through the client, or the
// client's end, ends the attempt without a socket of its own: the Close()
// does not throw and the Connect fails at once, far sooner than the held
// answer or the deadline; the client's end returns only once the Connect
// has let go of the client, and frees nothing the Connect still uses.
TEST(CloseConnectTest, AConnectWaitingForTheInstrumentEndsWhileEverySocketOfTheProcessIsTaken) {
  const DeadlockWatchdog watchdog("the end of a Connect with no socket left", 60s);
  // A client's end that returns too soon races the Connect's own end, so it
  // is tried several times.
  constexpr int kEndRounds = 8;
  for (int round = 0; round <= kEndRounds; ++round) {
    const bool closeFirst = round == 0;
    SCOPED_TRACE(closeFirst ? "Close()" : "the client's end");
    // Its own each round: a hold lasts until the server goes.
    ObjectTreeServer server({1, 0, 0, false});
    server.HoldBackIdentify(60s);
    std::unique_ptr<Client> client;
    ASSERT_TRUE(OnceSocketsAreBack([&] {
      client = std::make_unique<Client>();
      return true;
    }));
    client->SetSoundLibraryFactory(nullptr);
    // Long, so that an attempt that runs on to it cannot pass for one ended.
    client->SetDefaultDeadline(20000);
    std::future<int> connected = ConnectHeldByTheInstrument(*client, server);
    ASSERT_TRUE(connected.valid());
    std::vector<zmq::socket_t> taken = TakeEverySocket();
    if (closeFirst) {
      EXPECT_NO_THROW(client->Close());
      ASSERT_EQ(connected.wait_for(10s), std::future_status::ready) << "the attempt runs on";
      EXPECT_TRUE(client->IsClosed());
    }
    client.reset();
    // Its return comes just after its last touch of the client, so it may
    // still be on its way; one that outlived the client's end would touch
    // freed memory (a crash, or a report under ASan or TSan).
    ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(connected.get(), 1);
  }
}

// A Close(), or the client's end, cancels a Connect whose registration the
// instrument answers within the attempt's short wait, while the process has
// no socket left for the channel that would give the id back: the attempt
// ends all the same (the id is left to the instrument), and the client is
// usable again once sockets are back. A round proves something only when the
// answer came after the close and in time, and the give-back found no
// socket (what an earlier round closed is given back a moment later):
// rounds go on until some did, the answer's hold set from how long the last
// round took from the request held to the close, so that the answer comes
// soon after the close however loaded the machine.
TEST(CloseConnectTest, ACancelledAttemptWhoseIdCannotBeGivenBackStillEnds) {
  // The longest a cancelled attempt awaits its registration's answer
  // (kRemoveDeadlineMs in Client.cc).
  constexpr auto kAnswerAwaited = 500ms;
  constexpr int kCaught = 2;
  constexpr int kMostRounds = 30;
  const DeadlockWatchdog watchdog("a cancelled attempt whose id cannot be given back", 240s);
  ObjectTreeServer server({1, 0, 0, false});
  auto hold = 200ms;
  for (const bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "Close()" : "the client's end");
    int caught = 0;
    for (int round = 0; round < kMostRounds && caught < kCaught; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(WaitFor([&] { return !server.Holding(); }));
      const std::size_t registrationsBefore = server.Registrations();
      server.HoldBackRegistration(hold);
      std::unique_ptr<Client> client;
      ASSERT_TRUE(OnceSocketsAreBack([&] {
        client = std::make_unique<Client>();
        return true;
      }));
      client->SetSoundLibraryFactory(nullptr);
      std::future<int> connected = ConnectHeldByTheInstrument(*client, server);
      ASSERT_TRUE(connected.valid());
      const auto held = std::chrono::steady_clock::now();
      std::vector<zmq::socket_t> taken = TakeEverySocket();
      // Sockets an earlier round closed, given back meanwhile.
      std::this_thread::sleep_for(20ms);
      for (zmq::socket_t& more : TakeEverySocket()) taken.push_back(std::move(more));
      // The attempt's own channels, ended by the cancel, give theirs back
      // during the close: they are taken too.
      std::atomic<bool> closing{true};
      std::thread keepTaking([&] {
        zmq::context_t& context = *API::GetZeroMQContext();
        while (closing) {
          try {
            taken.emplace_back(context, zmq::socket_type::pair);
          } catch (const zmq::error_t&) {
            std::this_thread::sleep_for(100us);
          }
        }
      });
      const auto began = std::chrono::steady_clock::now();
      hold = std::chrono::duration_cast<std::chrono::milliseconds>(began - held) + 100ms;
      if (closeFirst) {
        EXPECT_NO_THROW(client->Close());
      } else {
        client.reset();
      }
      const auto took = std::chrono::steady_clock::now() - began;
      closing = false;
      keepTaking.join();
      ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
      const int result = connected.get();
      const bool leftWithTheInstrument = server.Registrations() == registrationsBefore + 1;
      taken.clear();
      if (client) {
        EXPECT_TRUE(client->IsClosed());
        EXPECT_TRUE(OnceSocketsAreBack([&] { return Connect(*client, server) == 0; }));
        client->Close();
        EXPECT_TRUE(client->IsClosed());
      }
      // A result of 0: the answer came before the close, and the connection
      // made was closed.
      if (result != 0 && took < kAnswerAwaited && leftWithTheInstrument) ++caught;
    }
    EXPECT_EQ(caught, kCaught) << "rounds whose close came while the answer was on its way and no socket was "
                                  "left to give the id back, of "
                               << kMostRounds;
  }
}

// Connects again from ClientClosed, as an application that reconnects by
// itself does; a few times at most, so that a client that never stops
// closing and connecting shows in what it heard.
class Reconnector : public Client::ConnectionListener {
public:
  explicit Reconnector(const ObjectTreeServer& server) : server(server) {}
  void ConnectedToServer(Client*) override {}
  void DisconnectedFromServer(Client*) override {}
  void ClientClosed(Client* client) override {
    if (results.size() < 10) results.push_back(Connect(*client, server));
  }
  std::vector<int> results;

private:
  const ObjectTreeServer& server;
};

// A Close() with such a listener is followed by one connection; the client's
// end closes once: the listener's Connect inside it fails at once, and the
// instrument keeps no registration.
TEST(CloseConnectTest, TheClientsEndClosesOnceWhenItsListenerConnectsAgain) {
  ObjectTreeServer server({1, 0, 0, false});
  const DeadlockWatchdog watchdog("the end of a client whose listener connects again", 60s);
  Reconnector reconnector(server);
  auto client = std::make_unique<Client>();
  client->SetSoundLibraryFactory(nullptr);
  client->AddConnectionListener(&reconnector);
  ASSERT_EQ(Connect(*client, server), 0);
  client->Close();
  EXPECT_EQ(reconnector.results, std::vector<int>{0});
  EXPECT_FALSE(client->IsClosed());
  client.reset();
  EXPECT_EQ(reconnector.results, (std::vector<int>{0, 1}));
  EXPECT_TRUE(WaitFor([&] { return server.Registrations() == 0; })) << server.Registrations();
}

// Hears the connection events, and starts `connectors` Connect calls on
// threads of their own from the client's first close: so they begin while
// the client's end is under way, and the end's last listener call waits
// until each of them has begun, and a while more, so that each Connect has
// counted itself in before the end waits for those under way.
class ConnectsDuringTheEnd : public Client::ConnectionListener {
public:
  enum Event { kNone, kConnected, kDisconnected, kClosed };
  ConnectsDuringTheEnd(Client& client, const ObjectTreeServer& server, int connectors) {
    for (int i = 0; i < connectors; ++i) {
      threads.emplace_back([this, &client, &server] {
        while (!go) std::this_thread::yield();
        ++calling;
        if (Connect(client, server) == 0) ++connected;
      });
    }
  }
  ~ConnectsDuringTheEnd() override {
    go = true;
    for (std::thread& thread : threads) thread.join();
  }
  void ConnectedToServer(Client*) override { last = kConnected; }
  void DisconnectedFromServer(Client*) override {
    last = kDisconnected;
    go = true;
  }
  void ClientClosed(Client*) override {
    last = kClosed;
    WaitFor([&] { return calling == static_cast<int>(threads.size()); });
    std::this_thread::sleep_for(50ms);
  }
  std::atomic<Event> last{kNone};
  std::atomic<int> connected{0};

private:
  std::atomic<bool> go{false};
  std::atomic<int> calling{0};
  std::vector<std::thread> threads;
};

// Connect calls made on other threads once the client's end has begun fail
// at once: none connects after the end's close, so that what the listener
// heard last is a close and the instrument keeps no registration.
TEST(CloseConnectTest, AConnectBegunWhileTheClientEndsFails) {
  ObjectTreeServer server({1, 0, 0, false});
  const DeadlockWatchdog watchdog("the client's end against Connect calls", 120s);
  for (const int connectors : {1, 4, 8}) {
    SCOPED_TRACE(connectors);
    auto client = std::make_unique<Client>();
    client->SetSoundLibraryFactory(nullptr);
    ConnectsDuringTheEnd during(*client, server, connectors);
    client->AddConnectionListener(&during);
    ASSERT_EQ(Connect(*client, server), 0);
    client.reset();
    EXPECT_EQ(during.last, ConnectsDuringTheEnd::kClosed);
    EXPECT_EQ(during.connected, 0);
    EXPECT_TRUE(WaitFor([&] { return server.Registrations() == 0; })) << server.Registrations();
  }
}

//==============================================================================
// What each of the closes below asks of the client: a Close() on another
// thread, or the client's end.
enum class Closer { kClose, kEnd };

const char* Name(Closer closer) { return closer == Closer::kClose ? "a Close()" : "the client's end"; }

// Ends `client` as `closer` says; the end leaves it empty.
void CloseAs(Closer closer, std::unique_ptr<Client>& client) {
  if (closer == Closer::kClose)
    client->Close();
  else
    client.reset();
}

// What a connection listener heard, in order: 'C'onnected, 'D'isconnected,
// 'X' closed; `connected` runs inside ConnectedToServer, `disconnected`
// inside DisconnectedFromServer.
struct Heard : Client::ConnectionListener {
  std::function<void(Client*)> connected;
  std::function<void(Client*)> disconnected;
  void ConnectedToServer(Client* client) override {
    Hear('C');
    if (connected) connected(client);
  }
  void DisconnectedFromServer(Client* client) override {
    Hear('D');
    if (disconnected) disconnected(client);
  }
  void ClientClosed(Client*) override { Hear('X'); }
  std::string Events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

private:
  void Hear(char event) {
    std::lock_guard<std::mutex> lock(mutex);
    events += event;
  }
  mutable std::mutex mutex;
  std::string events;
};

// A close that ends the connection while Connect still makes its front-ends
// (here the sound library, held until the close has been told): the
// listeners heard the close and never the connection, and the Connect fails
// as they heard.
TEST(CloseConnectTest, AConnectWhoseConnectionACloseEndedBeforeItReturnedFails) {
  ObjectTreeServer server({1, 0, 0, false});
  const DeadlockWatchdog watchdog("a close while Connect makes its front-ends", 60s);
  for (const Closer closer : {Closer::kClose, Closer::kEnd}) {
    SCOPED_TRACE(Name(closer));
    Heard heard;
    std::atomic<bool> making{false};
    auto client = std::make_unique<Client>();
    client->SetSoundLibraryFactory([&](Client*) -> std::shared_ptr<SoundLibraryBase> {
      making = true;
      WaitFor([&] { return heard.Events().find('X') != std::string::npos; });
      return nullptr;
    });
    client->AddConnectionListener(&heard);
    Client* const connecting = client.get();
    std::future<int> connected = std::async(std::launch::async, [&] { return Connect(*connecting, server); });
    ASSERT_TRUE(WaitFor([&] { return making.load(); }));
    CloseAs(closer, client);
    EXPECT_EQ(connected.get(), 1);
    EXPECT_EQ(heard.Events(), "DX");
    if (client) {
      EXPECT_TRUE(client->IsClosed());
    }
    client.reset();
    EXPECT_TRUE(WaitFor([&] { return server.Registrations() == 0; })) << server.Registrations();
  }
}

VPM::ServerPublishMessage EnablementChanged(std::int64_t id) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_enablement_changed()->set_enabled(true);
  return message;
}

// Closes the client from the client thread, inside the call of a notice.
struct ClosesOnNotice : ServerMessageListener {
  Client* client = nullptr;
  std::atomic<bool> closed{false};
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    if (closed) return;
    client->Close();
    closed = true;
  }
};

// A close asked for inside a listener call is carried out by the client
// thread, for a ConnectedToServer listener (that closes, or connects again,
// which closes first) as for one on that very thread; then the owner closes
// or ends the client. Whoever carried it out, the client's owner asked for
// it: the registration is given back.
TEST(CloseConnectTest, ACloseAskedForInsideAListenerCallGivesTheRegistrationBack) {
  const DeadlockWatchdog watchdog("closes asked for inside listener calls", 120s);
  enum class Road { kCloseWhenConnected, kConnectWhenConnected, kCloseOnANotice };
  for (const Road road : {Road::kCloseWhenConnected, Road::kConnectWhenConnected, Road::kCloseOnANotice}) {
    for (const Closer closer : {Closer::kClose, Closer::kEnd}) {
      SCOPED_TRACE(static_cast<int>(road));
      SCOPED_TRACE(Name(closer));
      ObjectTreeServer server({1, 0, 0, false});
      Heard heard;
      ClosesOnNotice onNotice;
      int connects = 0;
      if (road == Road::kCloseWhenConnected) heard.connected = [](Client* client) { client->Close(); };
      // A few at most: one may find the close already carried out, and
      // connect (on a busy machine, several in a row); the last closes, so
      // that the road ends in a close asked for inside the call however many
      // connected.
      if (road == Road::kConnectWhenConnected)
        heard.connected = [&](Client* client) {
          if (++connects <= 3) {
            Connect(*client, server);
          } else {
            client->Close();
          }
        };
      auto client = std::make_unique<Client>();
      client->SetSoundLibraryFactory(nullptr);
      client->AddConnectionListener(&heard);
      ASSERT_EQ(Connect(*client, server), 0);
      if (road == Road::kCloseOnANotice) {
        onNotice.client = client.get();
        client->AddServerMessageListener(ObjectTreeServer::kRootId, &onNotice);
        ASSERT_TRUE(WaitFor([&] {
          return onNotice.closed || !server.Publish(EnablementChanged(ObjectTreeServer::kRootId));
        }));
      }
      ASSERT_TRUE(WaitFor([&] { return client->IsClosed(); }));
      CloseAs(closer, client);
      EXPECT_TRUE(WaitFor([&] { return server.Registrations() == 0; })) << server.Registrations();
      client.reset();
    }
  }
}

// A ConnectedToServer listener connects again once the client thread has
// closed the first connection itself (a notice's listener closed it there),
// so that the new connection's Connect lets go of the sound library that
// close kept, after the new front-ends are in place and before its
// listeners are told. The library's going lasts until a Close() on another
// thread has ended the new connection: that Connect fails, as its listeners
// heard, and none of them hears it connected.
TEST(CloseConnectTest, AReconnectWhoseConnectionACloseEndsBeforeItsListenersAreToldFails) {
  ObjectTreeServer server({1, 0, 0, false});
  const DeadlockWatchdog watchdog("a close while a reconnect lets go of the old front-ends", 120s);
  auto client = std::make_unique<Client>();
  std::atomic<int> made{0};
  struct Watch : SoundLibraryBase::Listener {
    std::function<void()> deleted;
    void SoundLibraryDeleted(SoundLibraryBase*) override { deleted(); }
  } watch;
  client->SetSoundLibraryFactory([&](Client* owner) -> std::shared_ptr<SoundLibraryBase> {
    if (made++ > 0) return nullptr;
    auto library = std::make_shared<RemoteSoundLibrary>(owner);
    library->AddListener(&watch);
    return library;
  });
  std::atomic<bool> closed{false};
  std::thread closer;
  watch.deleted = [&] {
    closer = std::thread([&] {
      client->Close();
      closed = true;
    });
    EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
  };
  ClosesOnNotice onNotice;
  onNotice.client = client.get();
  Heard heard;
  std::atomic<int> reconnected{-1};
  heard.connected = [&](Client* connected) {
    if (reconnected != -1) return;
    reconnected = 2;
    connected->AddServerMessageListener(ObjectTreeServer::kRootId, &onNotice);
    EXPECT_TRUE(WaitFor(
        [&] { return onNotice.closed || !server.Publish(EnablementChanged(ObjectTreeServer::kRootId)); }));
    EXPECT_TRUE(WaitFor([] { return ClientThreads() == 0; }));
    reconnected = Connect(*connected, server);
  };
  client->AddConnectionListener(&heard);
  ASSERT_EQ(Connect(*client, server), 0);
  if (closer.joinable()) closer.join();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(reconnected, 1);
  EXPECT_TRUE(client->IsClosed());
  // Connected once, its close, then the second connection's close alone.
  EXPECT_EQ(heard.Events(), "CDXDX");
  client.reset();
  EXPECT_TRUE(WaitFor([&] { return server.Registrations() == 0; })) << server.Registrations();
}

// A Connect made inside another client's listener call, which waits for
// nothing: the sound library that the last connection's own close kept (its
// client thread closed it, asked to by a notice's listener) is let go of
// once the new front-ends are in place, before the listeners are told. A
// Close() on another thread then ends the new connection, and that thread,
// telling its close, is still at it when the Connect hands it the
// ConnectedToServer it would tell next. The close began first: the event is
// never told, and the Connect fails as its listeners heard.
TEST(CloseConnectTest, AConnectWhoseEventAnotherThreadTellsFailsWhenItsCloseBeganFirst) {
  ObjectTreeServer server({1, 0, 0, false});
  const DeadlockWatchdog watchdog("a close told while a Connect hands over its event", 120s);
  struct Watch : SoundLibraryBase::Listener {
    std::function<void()> deleted;
    void SoundLibraryDeleted(SoundLibraryBase*) override { deleted(); }
  } watch;
  ClosesOnNotice onNotice;
  Heard heard;    // the client's
  Heard starter;  // the other client's, which makes the Connect
  auto client = std::make_unique<Client>();
  Client other;
  other.SetSoundLibraryFactory(nullptr);
  std::atomic<int> made{0};
  client->SetSoundLibraryFactory([&](Client* owner) -> std::shared_ptr<SoundLibraryBase> {
    if (made++ > 0) return nullptr;
    auto library = std::make_shared<RemoteSoundLibrary>(owner);
    library->AddListener(&watch);
    return library;
  });
  client->AddConnectionListener(&heard);
  ASSERT_EQ(Connect(*client, server), 0);
  onNotice.client = client.get();
  client->AddServerMessageListener(ObjectTreeServer::kRootId, &onNotice);
  ASSERT_TRUE(WaitFor(
      [&] { return onNotice.closed || !server.Publish(EnablementChanged(ObjectTreeServer::kRootId)); }));
  // Ended, so that a Connect inside a listener call has nothing to wait for.
  ASSERT_TRUE(WaitFor([] { return ClientThreads() == 0; }));

  std::atomic<bool> telling{false};
  std::atomic<int> connected{-1};
  std::thread closer;
  watch.deleted = [&] {
    closer = std::thread([&] { client->Close(); });
    EXPECT_TRUE(WaitFor([&] { return telling.load(); }));
  };
  heard.disconnected = [&](Client*) {
    telling = true;
    // Still telling once the Connect has handed its event over and returned.
    EXPECT_TRUE(WaitFor([&] { return connected != -1; }));
  };
  starter.connected = [&](Client*) { connected = Connect(*client, server); };
  other.AddConnectionListener(&starter);
  ASSERT_EQ(Connect(other, server), 0);
  if (closer.joinable()) closer.join();
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(telling);
  EXPECT_EQ(connected, 1);
  EXPECT_TRUE(client->IsClosed());
  // Connected once, its close, then the second connection's close alone.
  EXPECT_EQ(heard.Events(), "CDXDX");
  other.Close();
  client.reset();
  EXPECT_TRUE(WaitFor([&] { return server.Registrations() == 0; })) << server.Registrations();
}

// Tells when a close of the client has begun to be told.
struct CloseBegun : Client::ConnectionListener {
  std::atomic<bool> told{false};
  void ConnectedToServer(Client*) override {}
  void DisconnectedFromServer(Client*) override { told = true; }
  void ClientClosed(Client*) override {}
};

// One thread closes the client while the owner ends it: an open connection
// (the Close() is under way once its close is told) or a Connect waiting for
// the instrument to identify itself (once it has ended that Connect, or,
// should the Connect have been accepted first, once it closes the
// connection). The end waits for that Close() to return, so that nothing of
// it touches the client once its members go; ThreadSanitizer tells one that
// does.
TEST(CloseConnectTest, TheClientsEndWaitsForACloseUnderWayOnAnotherThread) {
  const DeadlockWatchdog watchdog("the client's end against a Close() on another thread", 120s);
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "an open connection" : "a Connect waiting for the instrument");
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      ObjectTreeServer server({1, 0, 0, false});
      CloseBegun begun;
      auto client = std::make_unique<Client>();
      client->SetSoundLibraryFactory(nullptr);
      client->AddConnectionListener(&begun);
      Client* const closing = client.get();
      std::future<int> connected;
      if (open) {
        ASSERT_EQ(Connect(*client, server), 0);
      } else {
        // Answered only once the server ends.
        server.HoldBackIdentify(600s);
        connected = std::async(std::launch::async, [&] { return Connect(*closing, server); });
        ASSERT_TRUE(WaitFor([&] { return server.Holding(); }));
      }
      std::thread closer([closing] { closing->Close(); });
      EXPECT_TRUE(WaitFor([&] {
        return begun.told || (connected.valid() && connected.wait_for(0s) == std::future_status::ready);
      }));
      client.reset();
      closer.join();
      if (connected.valid()) {
        EXPECT_EQ(connected.get(), 1);
      }
    }
  }
}

}  // namespace
}  // namespace Orrery
