// Closing and connecting from the owner's threads: a Close() against a
// Connect() on another thread, and what a call made after a close does.

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/FileSystemMessages.vrpc.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/RemoteFileSystem.h"
#include "API/ServiceChannel.h"
#include "API/StubCall.h"
#include "support/deadlock_watchdog.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"
#include "vrpc/errors.h"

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
    EXPECT_EQ(connected, 0);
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
  RecordProperty("closedRounds", closedRounds);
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
    ASSERT_TRUE(WaitFor([&] { return server.HoldingDigest(); }));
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

}  // namespace
}  // namespace Orrery
