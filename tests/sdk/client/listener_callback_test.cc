// Listeners that call back into the client: no client lock is held while a
// connection listener, an object's deletion or descriptor listener, or the
// sound library's deletion listener is called, so a listener may hand work
// to another thread (closing the client, removing a listener, looking an
// object up by name) and wait for it. A hand-off that cannot finish within a
// generous bound counts as the deadlock it would otherwise be.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/SoundLibraryBase.h"
#include "Object/RemoteObject.h"
#include "support/deadlock_watchdog.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::DeadlockWatchdog;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kHandOffBound{10};

struct ConnectionHooks : Client::ConnectionListener {
  std::function<void()> connected, disconnected, closed;
  std::atomic<int> closedCalls{0};
  void ConnectedToServer(Client*) override {
    if (connected) connected();
  }
  void DisconnectedFromServer(Client*) override {
    if (disconnected) disconnected();
  }
  void ClientClosed(Client*) override {
    ++closedCalls;
    if (closed) closed();
  }
};

struct ObjectHooks : Object::Listener {
  std::function<void()> deleted, reassigned;
  std::atomic<bool> deletedCalled{false}, reassignedCalled{false};
  void ObjectDeleted(Object*) override {
    if (deleted) deleted();
    deletedCalled = true;
  }
  void ObjectValueDescriptorReassigned(Object*) override {
    if (reassigned) reassigned();
    reassignedCalled = true;
  }
};

struct SoundLibraryHooks : SoundLibraryBase::Listener {
  std::function<void()> deleted;
  std::atomic<bool> deletedCalled{false};
  void SoundLibraryDeleted(SoundLibraryBase*) override {
    if (deleted) deleted();
    deletedCalled = true;
  }
};

class ListenerCallbackTest : public ::testing::Test {
protected:
  ListenerCallbackTest() : server({8, 1, 3, true}) {}
  ~ListenerCallbackTest() override { JoinHelpers(); }

  int Connect() { return client.Connect("listeners", server.RpcEndpoint(), server.PublishEndpoint(), ""); }

  void ConnectAndFindRoot() {
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    root = client.GetObjectInternal("|");
    ASSERT_TRUE(root);
  }

  // Runs `work` on another thread and waits for it, as a listener may; false
  // when it has not ended within the bound (it waits for a lock held around
  // the listener). The thread is joined at the end of the test, once the
  // listener has let go.
  bool HandOffAndWait(std::function<void()> work) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    {
      std::lock_guard<std::mutex> lock(helpersMutex);
      helpers.emplace_back([work = std::move(work), finished] {
        work();
        finished->set_value();
      });
    }
    return done.wait_for(kHandOffBound) == std::future_status::ready;
  }

  void JoinHelpers() {
    std::vector<std::thread> joined;
    {
      std::lock_guard<std::mutex> lock(helpersMutex);
      joined.swap(helpers);
    }
    for (std::thread& helper : joined) helper.join();
  }

  void Publish(const VPM::ServerPublishMessage& message) { ASSERT_TRUE(server.Publish(message)); }

  ObjectTreeServer server;
  std::mutex helpersMutex;
  std::vector<std::thread> helpers;
  Client client;
  boost::intrusive_ptr<Object> root;
};

//==============================================================================
TEST_F(ListenerCallbackTest, AListenerToldOfTheConnectionMayHaveAnotherThreadCloseIt) {
  DeadlockWatchdog watchdog("closing from a listener of the connection");
  ConnectionHooks hooks;
  std::atomic<bool> handedOff{false};
  hooks.connected = [&] { handedOff = HandOffAndWait([&] { client.Close(); }); };
  client.AddConnectionListener(&hooks);
  EXPECT_EQ(Connect(), 0);
  JoinHelpers();
  client.RemoveConnectionListener(&hooks);
  EXPECT_TRUE(handedOff);
  EXPECT_TRUE(client.IsClosed());
  EXPECT_EQ(hooks.closedCalls, 1);
}

TEST_F(ListenerCallbackTest, ListenersToldOfTheCloseMayHaveAnotherThreadCloseOrRemoveListeners) {
  ConnectAndFindRoot();
  DeadlockWatchdog watchdog("closing and removing listeners from listeners of the close");
  ConnectionHooks first, second;
  std::atomic<bool> closedElsewhere{false}, removedElsewhere{false};
  first.disconnected = [&] { closedElsewhere = HandOffAndWait([&] { client.Close(); }); };
  // The second is removed by another thread before its turn comes.
  first.closed = [&] {
    removedElsewhere = HandOffAndWait([&] { client.RemoveConnectionListener(&second); });
  };
  client.AddConnectionListener(&first);
  client.AddConnectionListener(&second);
  client.Close();
  JoinHelpers();
  client.RemoveConnectionListener(&first);
  EXPECT_TRUE(closedElsewhere);
  EXPECT_TRUE(removedElsewhere);
  EXPECT_EQ(second.closedCalls, 0);
  EXPECT_TRUE(client.IsClosed());
}

TEST_F(ListenerCallbackTest, AListenerMayRemoveItselfWhileItIsCalled) {
  ConnectAndFindRoot();
  ConnectionHooks hooks;
  hooks.disconnected = [&] { client.RemoveConnectionListener(&hooks); };
  client.AddConnectionListener(&hooks);
  client.Close();
  EXPECT_EQ(hooks.closedCalls, 0);
}

// An object let go of as the client closes is deleted by the close itself.
TEST_F(ListenerCallbackTest, AnObjectDeletedByTheCloseMayHaveAnotherThreadCloseTheClient) {
  ConnectAndFindRoot();
  DeadlockWatchdog watchdog("closing from an object's deletion during a close");
  boost::intrusive_ptr<Object> leaf = client.GetObjectInternal(static_cast<std::uint64_t>(server.LeafId(4)));
  ASSERT_TRUE(leaf);
  ObjectHooks objectHooks;
  std::atomic<bool> closedElsewhere{false};
  objectHooks.deleted = [&] { closedElsewhere = HandOffAndWait([&] { client.Close(); }); };
  leaf->AddListener(&objectHooks);
  ConnectionHooks releaseOnClose;
  releaseOnClose.disconnected = [&] { leaf.reset(); };
  client.AddConnectionListener(&releaseOnClose);
  client.Close();
  JoinHelpers();
  client.RemoveConnectionListener(&releaseOnClose);
  EXPECT_TRUE(objectHooks.deletedCalled);
  EXPECT_TRUE(closedElsewhere);
}

// Under ThreadSanitizer: the deleted object's own lock is not held around its
// listeners, which take the child-list lock here; a look-up by name takes the
// two the other way round if it reads names under the child-list lock.
TEST_F(ListenerCallbackTest, AnObjectDeletedOnTheClientThreadMayLookUpItsFormerSiblingsByName) {
  ConnectAndFindRoot();
  DeadlockWatchdog watchdog("a look-up by name from an object's deletion");
  Object* leaf = root->GetMutableChildObject(2);
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(root->GetMutableChildObject("Item 2"), leaf);
  ObjectHooks objectHooks;
  Object* sibling = nullptr;
  objectHooks.deleted = [&] { sibling = root->GetMutableChildObject("Item 3"); };
  leaf->AddListener(&objectHooks);
  VPM::ServerPublishMessage removed;
  removed.set_object_id(ObjectTreeServer::kRootId);
  removed.mutable_object_child_deleted()->set_start_index(2);
  removed.mutable_object_child_deleted()->set_num_objects(1);
  Publish(removed);
  ASSERT_TRUE(WaitFor([&] { return objectHooks.deletedCalled.load(); }));
  ASSERT_NE(sibling, nullptr);
  EXPECT_STREQ(sibling->GetName(), "Item 3");
}

TEST_F(ListenerCallbackTest, ADescriptorReassignmentsListenerMayHaveTheObjectLookedUpByName) {
  ConnectAndFindRoot();
  DeadlockWatchdog watchdog("a look-up by name from a descriptor reassignment");
  Object* leaf = root->GetMutableChildObject(3);
  ASSERT_NE(leaf, nullptr);
  ObjectHooks objectHooks;
  std::atomic<bool> lookedUp{false};
  Object* found = nullptr;
  objectHooks.reassigned = [&] {
    lookedUp = HandOffAndWait([&] { found = root->GetMutableChildObject("Item 3"); });
  };
  leaf->AddListener(&objectHooks);
  VPM::ServerPublishMessage reassigned;
  reassigned.set_object_id(server.LeafId(3));
  reassigned.mutable_object_value_descriptor_reassigned()->set_value_descriptor_id(
      ObjectTreeServer::kLeafDescriptorId);
  Publish(reassigned);
  ASSERT_TRUE(WaitFor([&] { return objectHooks.reassignedCalled.load(); }, 30s));
  JoinHelpers();
  leaf->RemoveListener(&objectHooks);
  EXPECT_TRUE(lookedUp);
  EXPECT_EQ(found, leaf);
}

TEST_F(ListenerCallbackTest, ASoundLibraryListenerToldOfItsDeletionMayHaveAnotherThreadCloseTheClient) {
  ConnectAndFindRoot();
  DeadlockWatchdog watchdog("closing from the sound library's deletion");
  SoundLibraryBase* library = client.GetSoundLibrary();
  ASSERT_NE(library, nullptr);
  SoundLibraryHooks hooks;
  std::atomic<bool> closedElsewhere{false};
  hooks.deleted = [&] { closedElsewhere = HandOffAndWait([&] { client.Close(); }); };
  library->AddListener(&hooks);
  client.Close();
  // Should the library outlive its connection, the next connection lets it go.
  if (!hooks.deletedCalled) {
    EXPECT_EQ(Connect(), 0);
  }
  JoinHelpers();
  EXPECT_TRUE(hooks.deletedCalled);
  EXPECT_TRUE(closedElsewhere);
}

}  // namespace
}  // namespace Orrery
