// A reference taken on a proxy whose last reference has gone, before the
// client thread has deleted it, keeps it: the deletion does not happen, and
// the proxy is queued again when that reference goes. Taken on another
// thread while the client thread is inside a listener call, and by a
// listener told that the proxy's parent let go of it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "Object/Object.h"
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

// Ids the tree does not use: notices to them reach only the listeners here.
constexpr std::int64_t kProbeId = 4242;
constexpr std::int64_t kGateId = 4243;
constexpr int kChild = 3;
constexpr std::chrono::seconds kBound{30};

VPM::ServerPublishMessage Notice(std::int64_t id) {
  VPM::ServerPublishMessage notice;
  notice.set_object_id(id);
  notice.mutable_object_enablement_changed();
  return notice;
}

// Counts the notices addressed to it.
class Probe : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override { ++heard; }
  std::atomic<int> heard{0};
};

// Holds the client thread inside its listener call until opened.
class Gate : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }

private:
  std::mutex mutex;  // guards entered and open
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

// Tells when the object is deleted; on a parent, runs `removed` when told
// that children were removed.
class Watcher : public Object::Listener {
public:
  void ObjectDeleted(Object*) override { deleted = true; }
  void ChildRemoved(Object*, int, int) override {
    if (removed) removed();
  }
  std::atomic<bool> deleted{false};
  std::function<void()> removed;
};

class QueuedProxyReferenceTest : public ::testing::Test {
public:
  QueuedProxyReferenceTest() : server({6, 1, 1, true}) {}

  void SetUp() override {
    client.SetSoundLibraryFactory(nullptr);
    ASSERT_EQ(client.Connect("queued proxy", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    client.AddServerMessageListener(kProbeId, &probe);
    client.AddServerMessageListener(kGateId, &gate);
    root = client.GetObjectInternal("|");
    ASSERT_TRUE(root);
  }

  // Returns once the client thread has handled every notice published
  // before, and deleted what they left to delete.
  void Settle() {
    const int before = probe.heard;
    ASSERT_TRUE(server.Publish(Notice(kProbeId)));
    ASSERT_TRUE(WaitFor([&] { return probe.heard > before; }, kBound));
  }

  ObjectTreeServer server;
  // Before the client, which they outlive.
  Probe probe;
  Gate gate;
  Watcher watcher;
  Watcher parentWatcher;
  Client client;
  boost::intrusive_ptr<Object> root;
  // The child's one holder, when the test holds it.
  boost::intrusive_ptr<Object> held;
};

// How the child's last reference goes, and how a new one is taken on it
// before the client thread deletes it.
struct Case {
  const char* what;
  // The child, held only by the test or by its parent's slot.
  Object* (*find)(QueuedProxyReferenceTest& test);
  boost::intrusive_ptr<Object> (*letGoAndTakeAgain)(QueuedProxyReferenceTest& test, Object* child);
};

const Case kCases[] = {
    {"on another thread while the client thread is inside a listener call",
     [](QueuedProxyReferenceTest& test) -> Object* {
       test.held = test.client.GetObjectInternal(static_cast<std::uint64_t>(test.server.LeafId(kChild)));
       return test.held.get();
     },
     [](QueuedProxyReferenceTest& test, Object* child) {
       EXPECT_TRUE(test.server.Publish(Notice(kGateId)));
       EXPECT_TRUE(test.gate.WaitUntilEntered());
       test.held.reset();  // queued for deletion, which waits for the listener call
       boost::intrusive_ptr<Object> again(child);
       test.gate.Open();
       return again;
     }},
    {"by a listener on the client thread, told that the parent let go of it",
     [](QueuedProxyReferenceTest& test) { return test.root->GetMutableChildObject(kChild); },
     [](QueuedProxyReferenceTest& test, Object* child) {
       boost::intrusive_ptr<Object> again;
       std::atomic<bool> taken{false};
       test.parentWatcher.removed = [&] {
         again = child;
         taken = true;
       };
       test.root->AddListener(&test.parentWatcher);
       EXPECT_TRUE(test.server.PublishChildrenDeleted(ObjectTreeServer::kRootId, kChild, 1));
       EXPECT_TRUE(WaitFor([&] { return taken.load(); }, kBound));
       test.root->RemoveListener(&test.parentWatcher);
       return again;
     }},
};

class QueuedProxyReferenceCases : public QueuedProxyReferenceTest,
                                  public ::testing::WithParamInterface<Case> {};

TEST_P(QueuedProxyReferenceCases, AReferenceTakenBeforeTheDeletionKeepsTheProxy) {
  DeadlockWatchdog watchdog(GetParam().what);
  Object* child = GetParam().find(*this);
  ASSERT_NE(child, nullptr);
  const std::string name = child->GetName();
  child->AddListener(&watcher);

  boost::intrusive_ptr<Object> again = GetParam().letGoAndTakeAgain(*this, child);
  ASSERT_EQ(again.get(), child);
  Settle();
  EXPECT_FALSE(watcher.deleted) << "deleted while held";
  EXPECT_EQ(again->GetName(), name);

  // Queued again when that reference goes: deleted on the client thread.
  again.reset();
  EXPECT_TRUE(WaitFor([&] { return watcher.deleted.load(); }, kBound));
}

INSTANTIATE_TEST_SUITE_P(References, QueuedProxyReferenceCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.index == 0 ? std::string("OnAnotherThread")
                                                  : std::string("InAListenerCall");
                         });

}  // namespace
}  // namespace Orrery
