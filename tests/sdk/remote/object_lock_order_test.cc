// Look-ups on a thread of the application's against the client thread's
// handling of the instrument's notifications: a by-name look-up against a
// refresh of the children, an alias resolved against a by-name look-up, a
// child made against the deletion of its descriptor's root object, a
// descriptor let go of under a lock that its listener waits for; and the
// names handed out meanwhile. Each runs the two lock orders from two threads
// under a watchdog; ThreadSanitizer also reports an inversion in a run that
// does not hang.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/deadlock_watchdog.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::DeadlockWatchdog;
using Test::ObjectTreeServer;
using Test::Renamed;
using Test::WaitFor;
using namespace std::chrono_literals;

constexpr int kWide = 400;
// Generous, also under ThreadSanitizer; a deadlock shows within a second.
constexpr std::chrono::seconds kBound{90};

// Child `index` of `parent`, `child`, changed inside: it keeps its id.
VPM::ServerPublishMessage ChildChanged(std::int64_t parent, int index, std::int64_t child) {
  VPM::ServerPublishMessage message;
  message.set_object_id(parent);
  message.mutable_object_child_changed()->set_child_index(index);
  message.mutable_object_child_changed()->set_old_child_object_id(child);
  message.mutable_object_child_changed()->set_new_child_object_id(child);
  return message;
}

VPM::ServerPublishMessage Deleted(std::int64_t id) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_deleted();
  return message;
}

VPM::ServerPublishMessage DescriptorChanged(std::int64_t id) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_parameter_descriptor_changed();
  return message;
}

VPM::ServerPublishMessage InfoChanged(std::int64_t id, const VPM::ObjectInfo& info) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  *message.mutable_object_info_changed()->mutable_info() = info;
  return message;
}

class ObjectLockOrderTest : public ::testing::Test {
protected:
  ObjectLockOrderTest() : server({kWide, 1, 3, true}) {}

  void SetUp() override {
    client.SetSoundLibraryFactory(nullptr);
    ASSERT_EQ(client.Connect("lock order", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    root = client.GetObjectInternal("|");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->GetNumChildObjects(), kWide + 1);
  }

  void Publish(const VPM::ServerPublishMessage& message) { ASSERT_TRUE(server.Publish(message)); }

  // Runs `body` on a thread of its own until `done` is set.
  std::thread Repeat(std::atomic<bool>& done, std::function<void()> body) {
    return std::thread([&done, body = std::move(body)] {
      while (!done) body();
    });
  }

  ObjectTreeServer server;
  Client client;
  boost::intrusive_ptr<Object> root;
};

// The client thread refreshes a child that keeps its id (its own lock, then
// the child list) while a look-up by name walks the children.
TEST_F(ObjectLockOrderTest, LookUpsByNameGoOnWhileTheChildrenAreRefreshed) {
  for (int i = 0; i < kWide; ++i) ASSERT_NE(root->GetMutableChildObject(i), nullptr);
  const std::string lastName = "Item " + std::to_string(kWide - 1);
  DeadlockWatchdog watchdog("look-ups by name against refreshes of the children", kBound);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread lookUps = Repeat(done, [&] {
    if (root->GetMutableChildObject(lastName.c_str()) != root->GetMutableChildObject(kWide - 1) ||
        root->GetIndexOfChildObject(lastName.c_str()) != kWide - 1)
      ++wrong;
  });
  constexpr int kRefreshes = 600;
  const std::uint64_t before = server.DigestCalls();
  for (int i = 0; i < kRefreshes; ++i) {
    const int index = (i * 7) % kWide;
    Publish(ChildChanged(ObjectTreeServer::kRootId, index, server.LeafId(index)));
  }
  // Each refresh asks for the child's digest once.
  EXPECT_TRUE(WaitFor([&] { return server.DigestCalls() >= before + kRefreshes; }, 80s));
  done = true;
  lookUps.join();
  EXPECT_EQ(wrong, 0);
}

// Resolving holds nothing of the alias while the target's proxy is made (its
// digest held back), during which a by-name look-up on the alias's parent
// reads the alias's name.
TEST_F(ObjectLockOrderTest, AnAliasResolvesWhileItsParentIsSearchedByName) {
  const boost::intrusive_ptr<Object> alias(root->GetMutableChildObject(0));
  ASSERT_TRUE(alias);
  ASSERT_STREQ(alias->GetName(), "Item 0");
  DeadlockWatchdog watchdog("resolving an alias against a look-up by name", kBound);
  std::atomic<bool> done{false};
  std::atomic<int> missed{0};
  std::thread lookUps = Repeat(done, [&] {
    if (root->GetMutableChildObject("Item 5") == nullptr) ++missed;
  });
  server.HoldBackDigest(server.AliasTarget(), 300ms);
  // Each resolution makes the target anew: the last one's only reference
  // went at the end of its round.
  int resolved = 0;
  for (int i = 0; i < 100; ++i) {
    const boost::intrusive_ptr<Object> target = alias->ResolveAlias();
    if (target && target->GetObjectID() == static_cast<std::uint64_t>(server.AliasTarget())) ++resolved;
  }
  done = true;
  lookUps.join();
  EXPECT_EQ(resolved, 100);
  EXPECT_EQ(missed, 0);
}

// The instrument deletes the root object of a descriptor while a look-up
// makes a child described by it (the child's digest held back): the
// descriptor lets the root go after its own lock, not under it.
TEST_F(ObjectLockOrderTest, AChildIsMadeWhileItsDescriptorsRootObjectIsDeleted) {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor =
      client.GetRemoteParameterDescriptor(ObjectTreeServer::kLeafDescriptorId);
  ASSERT_TRUE(descriptor);
  Object* rootObject = descriptor->GetAssociatedRootObject();
  ASSERT_NE(rootObject, nullptr);
  ASSERT_EQ(rootObject->GetObjectReferenceCount(), 1);  // the descriptor's alone
  DeadlockWatchdog watchdog("making a child against the deletion of its descriptor's root object", kBound);
  server.HoldBackDigest(server.LeafId(1), 600ms);
  Object* found = nullptr;
  std::thread lookUp([&] { found = root->GetMutableChildObject("Item 3"); });
  EXPECT_TRUE(WaitFor([&] { return server.Holding(); }));
  Publish(Deleted(server.AliasTarget()));
  lookUp.join();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetValue().GetInt32(), 3);
  EXPECT_TRUE(WaitFor([&] {
    return client.GetObjectWithoutCreating(static_cast<std::uint64_t>(server.AliasTarget())) == nullptr;
  }));
}

// What GetName and the storage getters returned keeps its bytes while the
// client thread renames the object (to names short enough for a string's own
// buffer) and refreshes it with other storage type names.
TEST_F(ObjectLockOrderTest, ReturnedNamesKeepTheirBytesAcrossRenamesAndRefreshes) {
  Object* leaf = root->GetMutableChildObject(5);
  ASSERT_NE(leaf, nullptr);
  DeadlockWatchdog watchdog("reading names during renames", kBound);
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::atomic<int> reads{0};
  std::thread reader = Repeat(done, [&] {
    const char* name = leaf->GetName();
    const char* storage = leaf->GetStorageTypeName();
    const char* childStorage = leaf->GetChildStorageTypeName();
    const int* types = leaf->GetAssociatedDatabaseTypes();
    const std::string first =
        std::string(name) + "/" + storage + "/" + childStorage + "/" + std::to_string(types[0]);
    std::this_thread::sleep_for(100us);
    const std::string again =
        std::string(name) + "/" + storage + "/" + childStorage + "/" + std::to_string(types[0]);
    if (again != first) ++changed;
    ++reads;
  });
  constexpr int kRounds = 200;
  const std::uint64_t before = server.DigestCalls();
  for (int i = 0; i < kRounds; ++i) {
    Publish(Renamed(server.LeafId(5), i % 2 == 0 ? "Short 5" : "Brief 5"));
    Publish(ChildChanged(ObjectTreeServer::kRootId, 5, server.LeafId(5)));
  }
  EXPECT_TRUE(WaitFor([&] { return server.DigestCalls() >= before + kRounds; }, 80s));
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(changed, 0);
  // The last refresh's name, once it has been taken in.
  EXPECT_TRUE(WaitFor([&] { return std::string(leaf->GetName()) == "Item 5"; }));
}

// Takes the user's own lock when told that the descriptor changed.
class LockingDescriptorListener : public ParameterDescriptor::Listener {
public:
  explicit LockingDescriptorListener(std::mutex& userMutex) : userMutex(userMutex) {}
  void ParameterDescriptorChanged(const ParameterDescriptor*) override {
    entered = true;
    std::lock_guard<std::mutex> lock(userMutex);
  }
  std::mutex& userMutex;
  std::atomic<bool> entered{false};
};

// Counts the changes and tells when the descriptor has gone.
class DescriptorWatcher : public ParameterDescriptor::Listener {
public:
  void ParameterDescriptorChanged(const ParameterDescriptor*) override { ++changes; }
  void ParameterDescriptorDeleted(const ParameterDescriptor*) override { deleted = true; }
  std::atomic<int> changes{0};
  std::atomic<bool> deleted{false};
};

// The user holds the only reference to a descriptor and a lock that the
// descriptor's listener takes. While the client thread waits for the lock in
// that listener, the user, holding it, lets go of the descriptor: that
// returns at once, and the descriptor, held by its own notification, goes on
// the client thread once the listener is through.
TEST_F(ObjectLockOrderTest, ADescriptorLetGoOfUnderALockItsListenerWaitsForGoesAfterTheCall) {
  std::mutex userMutex;
  LockingDescriptorListener locking(userMutex);
  DescriptorWatcher watcher;  // told after the locking listener
  boost::shared_ptr<RemoteParameterDescriptor> descriptor =
      client.GetRemoteParameterDescriptor(ObjectTreeServer::kLeafDescriptorId);
  ASSERT_TRUE(descriptor);
  descriptor->GetListeners().Add(&locking);
  descriptor->GetListeners().Add(&watcher);
  DeadlockWatchdog watchdog("letting go of a descriptor under a lock that its listener waits for", kBound);
  {
    std::lock_guard<std::mutex> lock(userMutex);
    Publish(DescriptorChanged(ObjectTreeServer::kLeafDescriptorId));
    ASSERT_TRUE(WaitFor([&] { return locking.entered.load(); }));
    descriptor.reset();
    // The client thread is still in the locking listener.
    EXPECT_FALSE(watcher.deleted);
  }
  EXPECT_TRUE(WaitFor([&] { return watcher.deleted.load(); }));
  EXPECT_EQ(watcher.changes, 1);
}

// The user lets go of the last reference to a descriptor on their own thread
// just as the client thread tells the listeners of the descriptor's root
// object that the root was deleted: the descriptor is never called once it
// has gone (under AddressSanitizer), and the release waits for nothing.
TEST_F(ObjectLockOrderTest, ADescriptorLetGoOfWhileItsRootObjectIsDeletedIsNeverCalledAfterItsEnd) {
  DeadlockWatchdog watchdog("letting go of descriptors while their root objects are deleted", kBound);
  for (int round = 0; round < 2000; ++round) {
    boost::shared_ptr<RemoteParameterDescriptor> descriptor =
        client.GetRemoteParameterDescriptor(ObjectTreeServer::kLeafDescriptorId);
    ASSERT_TRUE(descriptor);
    // A look-up that hears an earlier round's notice while it asks hands out
    // nothing, as for a deleted object; asked again, it finds the root.
    ASSERT_TRUE(WaitFor([&] { return descriptor->GetAssociatedRootObject() != nullptr; }));
    Publish(Deleted(server.AliasTarget()));
    // Spread over the time the notice takes to reach the client thread.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 64));
    descriptor.reset();
  }
}

// Records, on the client thread, where the leaf's name and info and the
// refreshed child's storage type name are each time they change.
class AddressRecorder : public Object::Listener {
public:
  void ObjectDeleted(Object*) override {}
  void ObjectRenamed(Object* object) override { Record(names, object->GetName()); }
  void ObjectInfoChanged(Object* object) override { Record(infos, object->GetObjectInfo()); }
  void ChildChanged(Object*, int, Object* child) override {
    if (child != nullptr) Record(storageTypeNames, child->GetStorageTypeName());
  }
  template <typename T>
  void Record(std::vector<const void*>& into, const T* address) {
    std::lock_guard<std::mutex> lock(mutex);
    into.push_back(address);
  }
  std::size_t Count(const std::vector<const void*>& of) {
    std::lock_guard<std::mutex> lock(mutex);
    return of.size();
  }
  // The distinct addresses recorded, with the first of them.
  std::pair<std::size_t, const void*> Distinct(const std::vector<const void*>& of) {
    std::lock_guard<std::mutex> lock(mutex);
    return {std::set<const void*>(of.begin(), of.end()).size(), of.empty() ? nullptr : of.front()};
  }
  std::mutex mutex;  // guards the three vectors
  std::vector<const void*> names, infos, storageTypeNames;
};

// Renames alternating between two names, info notices alternating between two
// infos, and refreshes whose digests alternate between two storage type
// names: each value is kept once, so the same value is handed out at the same
// address every time, and the first address handed out still reads right.
TEST_F(ObjectLockOrderTest, ValuesSeenBeforeAreHandedOutFromWhereTheyAreKept) {
  Object* leaf = root->GetMutableChildObject(6);
  ASSERT_NE(leaf, nullptr);
  const std::int64_t id = server.LeafId(6);
  AddressRecorder recorder;
  leaf->AddListener(&recorder);
  root->AddListener(&recorder);
  VPM::ObjectInfo infos[2];
  infos[0].set_name("Warm");
  infos[1].set_name("Bright");
  infos[1].add_tag("Pad");
  const std::string names[2] = {"Short 6", "Brief 6"};
  const auto handled = [&](std::size_t rounds) {
    return WaitFor(
        [&] {
          return recorder.Count(recorder.names) == rounds && recorder.Count(recorder.infos) == rounds &&
                 recorder.Count(recorder.storageTypeNames) == rounds;
        },
        std::chrono::seconds(80));
  };
  constexpr int kRounds = 1000;
  // In steps short of what the notification queues hold, so that none is dropped.
  constexpr int kStep = 100;
  for (int i = 0; i < kRounds; ++i) {
    Publish(Renamed(id, names[i % 2]));
    Publish(InfoChanged(id, infos[i % 2]));
    Publish(ChildChanged(ObjectTreeServer::kRootId, 6, id));
    if ((i + 1) % kStep == 0 && !handled(static_cast<std::size_t>(i + 1))) {
      ADD_FAILURE() << "notices of round " << i << " not handled";
      break;
    }
  }
  leaf->RemoveListener(&recorder);
  root->RemoveListener(&recorder);

  const auto [nameCount, firstName] = recorder.Distinct(recorder.names);
  EXPECT_EQ(nameCount, 2u);
  EXPECT_STREQ(static_cast<const char*>(firstName), names[0].c_str());
  const auto [infoCount, firstInfo] = recorder.Distinct(recorder.infos);
  EXPECT_EQ(infoCount, 2u);
  EXPECT_EQ(static_cast<const VPM::ObjectInfo*>(firstInfo)->name(), "Warm");
  EXPECT_LE(recorder.Distinct(recorder.storageTypeNames).first, 2u);
}

}  // namespace
}  // namespace Orrery
