// Look-ups on a thread of the application's against the client thread's
// handling of the instrument's notifications: a by-name look-up against a
// refresh of the children, an alias resolved against a by-name look-up, a
// child made against the deletion of its descriptor's root object; and the
// names handed out meanwhile. Each runs the two lock orders from two threads
// under a watchdog; ThreadSanitizer also reports an inversion in a run that
// does not hang.

#include <atomic>
#include <chrono>
#include <cstdint>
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

VPM::ServerPublishMessage ChildChanged(std::int64_t parent, int index, std::int64_t child) {
  VPM::ServerPublishMessage message;
  message.set_object_id(parent);
  message.mutable_object_child_changed()->set_child_index(index);
  message.mutable_object_child_changed()->set_new_child_object_id(child);
  return message;
}

VPM::ServerPublishMessage Deleted(std::int64_t id) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_deleted();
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
  EXPECT_TRUE(WaitFor([&] { return server.HoldingDigest(); }));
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

}  // namespace
}  // namespace Orrery
