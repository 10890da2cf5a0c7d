// The one contract of the SDK's listener lists: a removal waits for the
// listener's call under way on another thread, except on a thread that is
// itself inside a listener call, which never waits for another thread's; a
// Close() made inside a listener call waits for none either, while one made
// outside them waits for the client thread's as a removal does; and the
// connection listeners hear the events one at a time, so that what each
// heard last is the client's state once the calls have ended. A wait that
// cannot end counts as the deadlock it would otherwise be.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemotePerformanceMixerFeedback.h"
#include "API/RemoteSoundLibrary.h"
#include "API/RemoteUndoManager.h"
#include "API/SoundLibraryBase.h"
#include "Object/ListenerList.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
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

// What a connection listener heard, in order: 'C'onnected, 'D'isconnected,
// 'X' closed, each recorded as its call begins; `connected` and `closed` run
// after that.
struct ViewRecorder : Client::ConnectionListener {
  std::function<void()> connected, closed;
  void ConnectedToServer(Client*) override { Hear('C', connected); }
  void DisconnectedFromServer(Client*) override { Hear('D', nullptr); }
  void ClientClosed(Client*) override { Hear('X', closed); }

  std::string Heard() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }
  bool BelievesConnected() const {
    const std::string all = Heard();
    return !all.empty() && all.back() == 'C';
  }

private:
  void Hear(char event, const std::function<void()>& then) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      heard += event;
    }
    if (then) then();
  }
  mutable std::mutex mutex;
  std::string heard;
};

struct MessageHook : ServerMessageListener {
  std::function<void()> received;
  std::atomic<bool> entered{false};
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    if (entered.exchange(true)) return;
    if (received) received();
  }
};

struct ChangeHook : ChangeListener {
  std::function<void()> changed;
  std::atomic<bool> entered{false};
  void ChangeListenerCallback(ChangeBroadcaster*) override {
    if (entered.exchange(true)) return;
    if (changed) changed();
  }
};

class ListenerContractTest : public ::testing::Test {
protected:
  ListenerContractTest() : server({8, 1, 3, true}) {}
  ~ListenerContractTest() override { JoinHelpers(); }

  int Connect() { return client.Connect("contract", server.RpcEndpoint(), server.PublishEndpoint(), ""); }

  bool HandOffAndWait(std::function<void()> work) { return handOffs.RunAndWait(std::move(work)); }
  void JoinHelpers() { handOffs.JoinAll(); }

  ObjectTreeServer server;
  Orrery::Test::HandOffs handOffs;
  Client client;
};

VPM::ServerPublishMessage Notice(std::int64_t id) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_enablement_changed()->set_enabled(true);
  return message;
}

VPM::ServerPublishMessage SoundsAdded() {
  VPM::ServerPublishMessage message = Notice(1);
  message.mutable_sound_library_sound_added()->add_id_range(1);
  message.mutable_sound_library_sound_added()->add_id_range(2);
  return message;
}

// Runs `work` inside a listener call of a list of its own, on this thread.
void InsideAListenerCall(const std::function<void()>& work) {
  struct Nobody {};
  Nobody nobody;
  ListenerList<Nobody> list;
  list.Add(&nobody);
  list.Notify([&](Nobody*) { work(); });
}

//==============================================================================
// A server-message listener on the client thread closes the client while a
// ConnectedToServer listener (on the connecting thread) still runs and then
// removes that server-message listener, itself or through another thread it
// waits for.
TEST_F(ListenerContractTest, ACloseInsideAListenerCallWaitsForNoListenerCallElsewhere) {
  for (const bool handedOff : {false, true}) {
    SCOPED_TRACE(handedOff ? "removed by another thread" : "removed in the listener");
    DeadlockWatchdog watchdog("a close in a listener call against a removal in ConnectedToServer");
    ViewRecorder view;
    MessageHook closer;
    std::atomic<bool> removed{false}, once{false};
    closer.received = [&] { client.Close(); };
    view.connected = [&] {
      if (once.exchange(true)) return;
      client.AddServerMessageListener(ObjectTreeServer::kRootId, &closer);
      ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
      // Published until it arrives: the subscription may still be on its way.
      ASSERT_TRUE(
          WaitFor([&] { return closer.entered || !server.Publish(Notice(ObjectTreeServer::kRootId)); }));
      // Time for the close on the client thread to reach whatever it waits for.
      std::this_thread::sleep_for(20ms);
      const auto remove = [&] { client.RemoveServerMessageListener(ObjectTreeServer::kRootId, &closer); };
      if (handedOff) {
        removed = HandOffAndWait(remove);
      } else {
        remove();
        removed = true;
      }
    };
    client.AddConnectionListener(&view);
    EXPECT_EQ(Connect(), 0);
    JoinHelpers();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(WaitFor([&] { return client.IsClosed() && view.Heard().back() == 'X'; }));
    client.RemoveConnectionListener(&view);
    EXPECT_EQ(view.Heard(), "CDX");
    client.Close();
  }
}

// A ConnectedToServer listener removes an undo manager's change listener
// while that listener, in its call on the client thread, removes the
// connection listener: neither removal waits for the other's call.
TEST_F(ListenerContractTest, RemovalsInsideListenerCallsOfTwoThreadsWaitForNeither) {
  DeadlockWatchdog watchdog("two removals inside listener calls");
  constexpr std::int64_t kUndoManagerId = 55;
  ViewRecorder view;
  ChangeHook changes;
  boost::shared_ptr<RemoteUndoManager> manager;
  std::atomic<bool> changeListenerRemoved{false}, connectionListenerRemoved{false};
  changes.changed = [&] {
    client.RemoveConnectionListener(&view);
    connectionListenerRemoved = true;
  };
  view.connected = [&] {
    manager = RemoteUndoManager::GetRemoteUndoManager(&client, kUndoManagerId);
    manager->AddChangeListener(&changes);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    VPM::ServerPublishMessage status;
    status.set_object_id(kUndoManagerId);
    status.mutable_undo_status_changed();
    ASSERT_TRUE(WaitFor([&] { return changes.entered || !server.Publish(status); }));
    manager->RemoveChangeListener(&changes);
    changeListenerRemoved = true;
  };
  client.AddConnectionListener(&view);
  EXPECT_EQ(Connect(), 0);
  EXPECT_TRUE(changeListenerRemoved);
  EXPECT_TRUE(WaitFor([&] { return connectionListenerRemoved.load(); }));
  manager.reset();
}

//==============================================================================
// A listener's call on the client thread that, once entered, stays until the
// removal has returned or a generous bound has passed: a removal that does
// not wait for it returns while it is still in its call.
struct HeldCall {
  std::atomic<bool> entered{false}, removalReturned{false}, ended{false};
  void Run() {
    if (entered.exchange(true)) return;
    WaitFor([&] { return removalReturned.load(); }, 1s);
    ended = true;
  }
};

struct HeldObjectListener : Object::Listener {
  explicit HeldObjectListener(HeldCall& call) : call(call) {}
  void ObjectDeleted(Object*) override {}
  void ObjectRenamed(Object*) override { call.Run(); }
  HeldCall& call;
};

struct HeldDescriptorListener : ParameterDescriptor::Listener {
  explicit HeldDescriptorListener(HeldCall& call) : call(call) {}
  void ParameterDescriptorChanged(const ParameterDescriptor*) override { call.Run(); }
  HeldCall& call;
};

struct HeldFeedbackListener : RemotePerformanceMixerFeedback::Listener {
  explicit HeldFeedbackListener(HeldCall& call) : call(call) {}
  void PerformanceMixerFeedbackReceived(const std::vector<uint64_t>&) override { call.Run(); }
  HeldCall& call;
};

struct HeldSoundLibraryListener : SoundLibraryBase::Listener {
  explicit HeldSoundLibraryListener(HeldCall& call) : call(call) {}
  void SoundLibrarySoundsAdded(SoundLibraryBase*, const SparseSet<long long>&) override { call.Run(); }
  HeldCall& call;
};

// Every list: object, descriptor, mixer-feedback and sound-library
// listeners. The listener is freed as soon as its removal returns.
TEST_F(ListenerContractTest, ARemovalWaitsForTheListenersCallOnTheClientThread) {
  ASSERT_EQ(Connect(), 0);
  ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
  const boost::intrusive_ptr<Object> root = client.GetObjectInternal("|");
  ASSERT_TRUE(root);
  Object* leaf = root->GetMutableChildObject(3);
  ASSERT_NE(leaf, nullptr);
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor =
      client.GetRemoteParameterDescriptor(ObjectTreeServer::kLeafDescriptorId);
  ASSERT_TRUE(descriptor);
  ASSERT_NE(client.GetMixerFeedback(), nullptr);
  ASSERT_NE(client.GetSoundLibrary(), nullptr);

  struct Case {
    const char* name;
    std::function<std::function<void()>(HeldCall&)> add;  // returns the removal
    VPM::ServerPublishMessage notice;
  };
  VPM::ServerPublishMessage changed = Notice(ObjectTreeServer::kLeafDescriptorId);
  changed.mutable_parameter_descriptor_changed();
  VPM::ServerPublishMessage feedback = Notice(1);
  feedback.mutable_performance_mixer_feedback()->add_feedback_object_id(7);
  const VPM::ServerPublishMessage sounds = SoundsAdded();
  const std::vector<Case> cases = {
      {"object",
       [&](HeldCall& call) {
         auto* listener = new HeldObjectListener(call);
         leaf->AddListener(listener);
         return [=] {
           leaf->RemoveListener(listener);
           delete listener;
         };
       },
       Orrery::Test::Renamed(server.LeafId(3), "Item 3 renamed")},
      {"descriptor",
       [&](HeldCall& call) {
         auto* listener = new HeldDescriptorListener(call);
         descriptor->GetListeners().Add(listener);
         return [=] {
           descriptor->GetListeners().Remove(listener);
           delete listener;
         };
       },
       changed},
      {"mixer feedback",
       [&](HeldCall& call) {
         auto* listener = new HeldFeedbackListener(call);
         client.GetMixerFeedback()->AddListener(listener);
         return [=] {
           client.GetMixerFeedback()->RemoveListener(listener);
           delete listener;
         };
       },
       feedback},
      {"sound library",
       [&](HeldCall& call) {
         auto* listener = new HeldSoundLibraryListener(call);
         client.GetSoundLibrary()->AddListener(listener);
         return [=] {
           client.GetSoundLibrary()->RemoveListener(listener);
           delete listener;
         };
       },
       sounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldCall call;
    const std::function<void()> remove = c.add(call);
    ASSERT_TRUE(WaitFor([&] { return call.entered || !server.Publish(c.notice); }));
    remove();
    const bool endedFirst = call.ended;
    call.removalReturned = true;
    EXPECT_TRUE(endedFirst) << "the removal returned while the listener was in its call";
    ASSERT_TRUE(WaitFor([&] { return call.ended.load(); }));
  }
}

//==============================================================================
// A server-message listener on the client thread waits for another thread,
// which, itself inside a listener call, closes the client or connects it
// again; in the first cases the listener has closed the client (from the
// client thread) first. Neither the Close() nor the Connect() waits for the
// client thread's call: the Connect fails at once, since that thread has not
// ended. Outside listener calls the client then closes and connects again.
TEST_F(ListenerContractTest, ACloseOrConnectInsideAListenerCallWaitsForNoClientThreadInItsCall) {
  struct Case {
    const char* name;
    bool clientThreadClosesFirst;
    bool closes;
    bool connects;
  };
  const Case cases[] = {
      {"the client thread closed the client; another closes it", true, true, false},
      {"the client thread closed the client; another connects it", true, false, true},
      {"another closes the client and connects it", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlockWatchdog watchdog(c.name);
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    MessageHook hook;
    std::atomic<bool> otherEnded{false};
    std::atomic<int> connected{-1};
    std::atomic<bool> hookDone{false};
    hook.received = [&] {
      if (c.clientThreadClosesFirst) client.Close();
      otherEnded = HandOffAndWait([&] {
        InsideAListenerCall([&] {
          if (c.closes) client.Close();
          if (c.connects) connected = Connect();
        });
      });
      hookDone = true;
    };
    client.AddServerMessageListener(ObjectTreeServer::kRootId, &hook);
    ASSERT_TRUE(WaitFor([&] { return hook.entered || !server.Publish(Notice(ObjectTreeServer::kRootId)); }));
    ASSERT_TRUE(WaitFor([&] { return hookDone.load(); }, 30s));
    JoinHelpers();
    EXPECT_TRUE(otherEnded) << "it waited for the client thread's listener call";
    if (c.connects) {
      EXPECT_EQ(connected, 1);
    }
    EXPECT_TRUE(WaitFor([&] { return client.IsClosed(); }));
    client.Close();
    EXPECT_EQ(Connect(), 0);
    client.Close();
  }
}

// The cycle the contract leaves to the caller, as a synchronous cancel does:
// a Close() or Connect() made outside listener calls waits, as a removal
// does, for the client thread's listener call in progress, also one in which
// that thread has closed the client itself. Here a listener on the client
// thread hands one to another thread and, instead of waiting for its return
// (the cycle), waits only until it has begun, then stays a while: the call
// returns only after that listener call has ended, with the client closed,
// or connected, as promised.
TEST_F(ListenerContractTest, ACloseOrConnectHandedOverByAClientThreadListenerReturnsAfterItsCall) {
  struct Case {
    const char* name;
    bool goodbye;      // the instrument says goodbye, told to ClientClosed;
                       // else a notice, told to a server-message listener
    bool closesFirst;  // the listener closes the client itself first
    bool connects;     // it hands Connect() over, else Close()
  };
  const Case cases[] = {
      {"a server-message listener hands Close() over", false, false, false},
      {"a server-message listener hands Connect() over", false, false, true},
      {"a server-message listener that closed the client hands Close() over", false, true, false},
      {"a server-message listener that closed the client hands Connect() over", false, true, true},
      {"a ClientClosed listener of the goodbye hands Connect() over", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlockWatchdog watchdog(c.name);
    ASSERT_EQ(Connect(), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    std::atomic<bool> handedOver{false}, begun{false}, returned{false}, listenerEnded{false};
    std::atomic<bool> endedBeforeReturn{false}, closedAtReturn{false};
    std::atomic<int> connected{-1};
    std::thread other;
    const auto handOver = [&] {
      if (handedOver.exchange(true)) return;
      if (c.closesFirst) client.Close();
      other = std::thread([&] {
        begun = true;
        if (c.connects) {
          connected = Connect();
        } else {
          client.Close();
        }
        endedBeforeReturn = listenerEnded.load();
        closedAtReturn = client.IsClosed();
        returned = true;
      });
      WaitFor([&] { return begun.load(); });
      WaitFor([&] { return returned.load(); }, 1s);
      listenerEnded = true;
    };
    MessageHook hook;
    ViewRecorder view;
    if (c.goodbye) {
      view.closed = handOver;
      client.AddConnectionListener(&view);
      ASSERT_TRUE(server.PublishQuitting());
    } else {
      hook.received = handOver;
      client.AddServerMessageListener(ObjectTreeServer::kRootId, &hook);
      ASSERT_TRUE(
          WaitFor([&] { return hook.entered || !server.Publish(Notice(ObjectTreeServer::kRootId)); }));
    }
    // A hand-over that waits for the listener call forever is left to the
    // watchdog.
    while (!listenerEnded) std::this_thread::sleep_for(5ms);
    other.join();
    client.RemoveConnectionListener(&view);
    EXPECT_TRUE(endedBeforeReturn) << "it returned while the listener call was still in progress";
    if (c.connects) {
      EXPECT_EQ(connected, 0);
      EXPECT_FALSE(closedAtReturn);
    } else {
      EXPECT_TRUE(closedAtReturn);
    }
    client.Close();
  }
}

// A reconnect from ClientClosed whose new connection closes while it makes
// its sound library (the library's listener closes the client from the
// client thread, in the library's own notification): the library that
// Connect can no longer put in place is not freed under that notification,
// and goes once the client thread has ended.
TEST_F(ListenerContractTest, AFrontEndThatAReconnectInsideAListenerCallDropsOutlivesItsCall) {
  DeadlockWatchdog watchdog("a reconnect from ClientClosed dropping its front-ends");
  struct Watch : SoundLibraryBase::Listener {
    std::function<void()> added;
    std::atomic<bool> entered{false}, deleted{false};
    void SoundLibrarySoundsAdded(SoundLibraryBase*, const SparseSet<long long>&) override {
      if (!entered.exchange(true)) added();
    }
    void SoundLibraryDeleted(SoundLibraryBase*) override { deleted = true; }
  };
  Watch watch;
  std::atomic<bool> freedDuringCall{false};
  watch.added = [&] {
    client.Close();
    // Stays in the call until the library goes, or a while.
    freedDuringCall = WaitFor([&] { return watch.deleted.load(); }, 1s);
  };
  std::atomic<bool> reconnecting{false};
  client.SetSoundLibraryFactory([&](Client* owner) -> std::shared_ptr<SoundLibraryBase> {
    auto library = std::make_shared<RemoteSoundLibrary>(owner);
    if (!reconnecting) return library;
    library->AddListener(&watch);
    // Until the client thread is in the library's notification and has
    // closed the client there.
    EXPECT_TRUE(server.WaitForSubscribers(1, 10s));
    EXPECT_TRUE(
        WaitFor([&] { return (watch.entered && owner->IsClosed()) || !server.Publish(SoundsAdded()); }));
    return library;
  });
  ASSERT_EQ(Connect(), 0);
  ViewRecorder view;
  std::atomic<int> reconnected{-1};
  view.closed = [&] {
    if (reconnecting.exchange(true)) return;
    reconnected = Connect();
  };
  client.AddConnectionListener(&view);
  client.Close();
  client.RemoveConnectionListener(&view);
  // Its connection closed before it returned: it fails, as its listeners
  // heard.
  EXPECT_EQ(reconnected, 1);
  EXPECT_TRUE(watch.entered);
  EXPECT_FALSE(freedDuringCall) << "the library was freed while the client thread was in its call";
  // The next close, with the client thread ended, lets it go.
  client.Close();
  EXPECT_TRUE(watch.deleted);
  client.SetSoundLibraryFactory(nullptr);
}

// Undo managers whose last references go inside a listener call on this
// thread while their notices reach the client thread: none is freed under
// the client thread's call of it, however the two meet.
TEST_F(ListenerContractTest, UndoManagersLetGoOfInsideAListenerCallAreNeverFreedUnderTheirNotices) {
  ASSERT_EQ(Connect(), 0);
  ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
  constexpr int kManagers = 8;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause(0, 200);
  for (int round = 0; round < 400; ++round) {
    std::vector<boost::shared_ptr<RemoteUndoManager>> managers;
    for (int i = 0; i < kManagers; ++i) {
      managers.push_back(RemoteUndoManager::GetRemoteUndoManager(&client, 500 + i));
      ASSERT_TRUE(server.PublishUndoStatusChanged(500 + i, "Change Volume"));
    }
    // Varies where the notices are when the references go; no order rests on it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(pause(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    InsideAListenerCall([&] {
      for (auto& manager : managers) manager.reset();
    });
  }
  // Published after the others: once it is heard, they have been.
  MessageHook marker;
  client.AddServerMessageListener(ObjectTreeServer::kRootId, &marker);
  EXPECT_TRUE(WaitFor([&] { return marker.entered || !server.Publish(Notice(ObjectTreeServer::kRootId)); }));
  client.RemoveServerMessageListener(ObjectTreeServer::kRootId, &marker);
}

//==============================================================================
// Connect() against an owner's Close() on two threads, with an earlier
// ConnectedToServer listener that takes a moment: the later listener ends
// believing what IsClosed() says.
TEST_F(ListenerContractTest, AConnectAgainstACloseLeavesEachListenerBelievingTheClientsState) {
  DeadlockWatchdog watchdog("Connect() against Close() with slow listeners", 120s);
  ViewRecorder earlier, later;
  earlier.connected = [] { std::this_thread::sleep_for(1ms); };
  client.AddConnectionListener(&earlier);
  client.AddConnectionListener(&later);
  int wrong = 0;
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(Connect(), 0);
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 8)));
      client.Close();
    });
    std::thread connector([&] {
      while (!go) std::this_thread::yield();
      Connect();
    });
    go = true;
    closer.join();
    connector.join();
    if (later.BelievesConnected() == client.IsClosed() || earlier.BelievesConnected() == client.IsClosed())
      ++wrong;
  }
  client.RemoveConnectionListener(&earlier);
  client.RemoveConnectionListener(&later);
  EXPECT_EQ(wrong, 0);
}

// An earlier listener closes the client from ConnectedToServer: a later one
// never hears of that connection, only of its close.
TEST_F(ListenerContractTest, AConnectionClosedByAnEarlierListenerIsNotAnnouncedToLaterOnes) {
  DeadlockWatchdog watchdog("a close from ConnectedToServer");
  ViewRecorder earlier, later;
  earlier.connected = [&] { client.Close(); };
  client.AddConnectionListener(&earlier);
  client.AddConnectionListener(&later);
  EXPECT_EQ(Connect(), 0);
  EXPECT_TRUE(WaitFor([&] { return client.IsClosed() && later.Heard().find('X') != std::string::npos; }));
  client.RemoveConnectionListener(&earlier);
  client.RemoveConnectionListener(&later);
  EXPECT_EQ(earlier.Heard(), "CDX");
  EXPECT_EQ(later.Heard(), "DX");
}

// An earlier listener connects again from ClientClosed: a later one never
// hears the old connection's close after the new connection.
TEST_F(ListenerContractTest, AReconnectByAnEarlierListenerOfTheCloseIsTheLastThingLaterOnesHear) {
  DeadlockWatchdog watchdog("a reconnect from ClientClosed");
  ASSERT_EQ(Connect(), 0);
  ViewRecorder earlier, later;
  std::atomic<int> reconnected{-1};
  earlier.closed = [&] {
    if (reconnected == -1) reconnected = Connect();
  };
  client.AddConnectionListener(&earlier);
  client.AddConnectionListener(&later);
  client.Close();
  client.RemoveConnectionListener(&earlier);
  client.RemoveConnectionListener(&later);
  EXPECT_EQ(reconnected, 0);
  EXPECT_FALSE(client.IsClosed());
  EXPECT_EQ(earlier.Heard(), "DXC");
  EXPECT_EQ(later.Heard(), "DC");
}

}  // namespace
}  // namespace Orrery
