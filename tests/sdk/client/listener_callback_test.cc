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
#include "support/hand_offs.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::DeadlockWatchdog;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kHandOffBound = Test::HandOffs::kBound;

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

  bool HandOffAndWait(std::function<void()> work) { return handOffs.RunAndWait(std::move(work)); }
  void JoinHelpers() { handOffs.JoinAll(); }

  void Publish(const VPM::ServerPublishMessage& message) { ASSERT_TRUE(server.Publish(message)); }

  ObjectTreeServer server;
  Orrery::Test::HandOffs handOffs;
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

// A listener of the owner's close connects again (to another instrument) and
// that new connection ends while the listener still runs: it is closed like
// any other, by its own instrument's quitting or silence, or by a Close() on
// another thread, and the client ends closed. The listeners hear of that
// close after the call they are in, one event at a time.
TEST_F(ListenerCallbackTest, AConnectionMadeByAListenerOfTheCloseIsClosedLikeAnyOther) {
  enum class End { kQuitting, kSilence, kCloseElsewhere };
  for (const End end : {End::kQuitting, End::kSilence, End::kCloseElsewhere}) {
    SCOPED_TRACE(static_cast<int>(end));
    ASSERT_EQ(Connect(), 0);
    DeadlockWatchdog watchdog("closing a connection made by a listener of the close");
    ObjectTreeServer other({1, 0, 0, false});
    ConnectionHooks hooks;
    std::atomic<int> reconnected{-1};
    std::atomic<bool> handedOff{true}, newOneClosed{false};
    hooks.closed = [&] {
      if (hooks.closedCalls != 1) return;
      reconnected = client.Connect("listeners", other.RpcEndpoint(), other.PublishEndpoint(), "");
      if (reconnected != 0) return;
      if (end == End::kQuitting) {
        ASSERT_TRUE(other.WaitForSubscribers(1, 10s));
        ASSERT_TRUE(other.PublishQuitting());
      } else if (end == End::kSilence) {
        other.SetHeartbeat(false);
      } else {
        handedOff = HandOffAndWait([&] { client.Close(); });
      }
      newOneClosed = WaitFor([&] { return client.IsClosed(); }, kHandOffBound);
    };
    client.AddConnectionListener(&hooks);
    client.Close();
    JoinHelpers();
    EXPECT_TRUE(WaitFor([&] { return hooks.closedCalls == 2; }, kHandOffBound));
    client.RemoveConnectionListener(&hooks);
    EXPECT_EQ(reconnected, 0);
    EXPECT_TRUE(handedOff);
    EXPECT_TRUE(newOneClosed);
    EXPECT_TRUE(client.IsClosed());
    EXPECT_EQ(hooks.closedCalls, 2);
  }
}

// When the client closes itself (its instrument quit or fell silent), a
// listener of that close may have another thread close the client and wait
// for it: that Close() finds the close under way and does not wait for the
// client thread, which is inside the listener.
TEST_F(ListenerCallbackTest, ListenersOfTheClientThreadsOwnCloseMayHaveAnotherThreadCloseIt) {
  struct Case {
    const char* name;
    bool silence;
    bool fromClientClosed;
  };
  for (const Case& c : {Case{"quitting, disconnected", false, false}, Case{"quitting, closed", false, true},
                        Case{"silence, disconnected", true, false}}) {
    SCOPED_TRACE(c.name);
    // A fresh instrument each time, so that no notice meant for an earlier
    // connection reaches this one.
    ObjectTreeServer instrument({1, 0, 0, false});
    ASSERT_EQ(client.Connect("listeners", instrument.RpcEndpoint(), instrument.PublishEndpoint(), ""), 0);
    ASSERT_TRUE(instrument.WaitForSubscribers(1, 10s));
    DeadlockWatchdog watchdog("closing from a listener of the client thread's own close");
    ConnectionHooks hooks;
    std::atomic<bool> closedElsewhere{false};
    (c.fromClientClosed ? hooks.closed : hooks.disconnected) = [&] {
      closedElsewhere = HandOffAndWait([&] { client.Close(); });
    };
    client.AddConnectionListener(&hooks);
    if (c.silence) {
      instrument.SetHeartbeat(false);
    } else {
      ASSERT_TRUE(instrument.PublishQuitting());
    }
    ASSERT_TRUE(WaitFor([&] { return hooks.closedCalls == 1; }, 30s));
    JoinHelpers();
    client.RemoveConnectionListener(&hooks);
    EXPECT_TRUE(closedElsewhere);
    EXPECT_TRUE(client.IsClosed());
  }
  // The thread that closed the client is joined by the next connect.
  EXPECT_EQ(Connect(), 0);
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
