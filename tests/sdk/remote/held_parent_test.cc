// A child holds the parent it found by id while something besides that
// parent's child slots holds the child. When a second proxy of the parent
// lists the child too (one kept past a reconnect, or one made beside the
// directory's), the pair still goes once nothing outside holds it, whichever
// of the child and the second parent is let go of last; so it does when the
// parent lists the child in two slots, and when the child was made through
// the parent's slot after finding the parent itself. Nothing of them
// outlives the client (under AddressSanitizer, LeakSanitizer checks that at
// the end as well).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "Object/Object.h"
#include "Object/RemoteObject.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

// Tells which of the objects it listens to have ended (ObjectDeleted comes
// from the end of each). Outlives the client.
class Ends : public Object::Listener {
public:
  void ObjectDeleted(Object* object) override {
    std::lock_guard<std::mutex> lock(mutex);
    ended.insert(object);
  }
  bool Ended(const Object* object) {
    std::lock_guard<std::mutex> lock(mutex);
    return ended.count(object) != 0;
  }

private:
  std::mutex mutex;
  std::set<const Object*> ended;
};

TEST(HeldParentTest, AChildAndTheParentItHoldsGoWhenASecondProxyOfTheParentListedTheChild) {
  ObjectTreeServer server({1, 1, 3});
  const std::string parentPath = server.ChainPath(0, 0);
  const std::string childPath = server.ChainPath(0, 1);
  struct Case {
    const char* name;
    bool keptPastAReconnect;  // otherwise made beside the directory's
    bool childLast;           // let go of after the second parent
  };
  const Case cases[] = {
      {"kept past a reconnect, the child last", true, true},
      {"kept past a reconnect, the second parent last", true, false},
      {"made beside the directory, the child last", false, true},
      {"made beside the directory, the second parent last", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends;
    const Object* child = nullptr;
    const Object* parent = nullptr;
    const Object* second = nullptr;
    {
      Client client;
      client.SetSoundLibraryFactory(nullptr);
      ASSERT_EQ(client.Connect("held parent", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
      boost::intrusive_ptr<Object> secondParent;
      if (c.keptPastAReconnect) {
        secondParent = client.GetObjectInternal(parentPath);
        client.Close();
        ASSERT_EQ(client.Connect("held parent", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
      } else {
        secondParent.reset(new RemoteObject(&client, static_cast<uint64_t>(server.ChainId(0, 0))));
      }
      ASSERT_TRUE(secondParent && secondParent->IsInitialized());
      boost::intrusive_ptr<Object> held = client.GetObjectInternal(childPath);
      ASSERT_TRUE(held);
      // Found by id: the child holds it.
      Object* found = held->GetParentObject();
      ASSERT_NE(found, nullptr);
      ASSERT_NE(found, secondParent.get());
      // Both parents list the child; the second one last, so that the
      // child's parent is the second one until that goes.
      ASSERT_EQ(found->GetMutableChildObject(0), held.get());
      ASSERT_EQ(secondParent->GetMutableChildObject(0), held.get());
      child = held.get();
      parent = found;
      second = secondParent.get();
      for (const Object* object : {child, parent, second}) object->AddListener(&ends);

      if (c.childLast) {
        secondParent.reset();
        held.reset();
      } else {
        held.reset();
        secondParent.reset();
      }
      // The client thread ends what was let go of; the pair goes after the
      // second parent, which stops listing the child as it ends.
      EXPECT_TRUE(WaitFor([&] { return ends.Ended(child) && ends.Ended(parent); }, 10s));
    }
    EXPECT_TRUE(ends.Ended(second));
    EXPECT_TRUE(ends.Ended(child));
    EXPECT_TRUE(ends.Ended(parent));
  }
}

// Connects `client` (no sound library) to `server` and waits until the
// server publishes to it, so that what is published next reaches it.
bool ConnectedTo(Client& client, ObjectTreeServer& server) {
  client.SetSoundLibraryFactory(nullptr);
  return client.Connect("held parent", server.RpcEndpoint(), server.PublishEndpoint(), "") == 0 &&
         server.WaitForSubscribers(1, 10s);
}

// The root's child at `index` is now `child`: with a child the root lists
// already, as when such a notice reaches a proxy whose digest had the change
// and a rearrangement after it, the root lists that child in two slots.
void PublishChildChanged(ObjectTreeServer& server, int index, std::int64_t old, std::int64_t child) {
  VPM::ServerPublishMessage message;
  message.set_object_id(ObjectTreeServer::kRootId);
  message.mutable_object_child_changed()->set_child_index(index);
  message.mutable_object_child_changed()->set_old_child_object_id(old);
  message.mutable_object_child_changed()->set_new_child_object_id(child);
  ASSERT_TRUE(server.Publish(message));
}

TEST(HeldParentTest, AChildAndTheParentItHoldsGoWhenTheParentListsTheChildInTwoSlots) {
  ObjectTreeServer server({3, 0, 0});
  const auto leaf = [&](int index) { return static_cast<uint64_t>(server.LeafId(index)); };
  // Whether the child finds the parent while something else holds it, so
  // that it holds the parent until a release leaves it to the slots; or
  // while the two slots alone hold it, so that it never holds the parent.
  for (const bool foundWhileHeld : {true, false}) {
    SCOPED_TRACE(foundWhileHeld ? "found while held, then let go of" : "found while only the slots hold it");
    Ends ends;
    const Object* child = nullptr;
    const Object* parent = nullptr;
    {
      Client client;
      ASSERT_TRUE(ConnectedTo(client, server));
      if (foundWhileHeld) {
        boost::intrusive_ptr<Object> held = client.GetObjectInternal(leaf(0));
        ASSERT_TRUE(held);
        // Found by id: the child holds it.
        Object* root = held->GetParentObject();
        ASSERT_NE(root, nullptr);
        PublishChildChanged(server, 1, server.LeafId(1), server.LeafId(0));
        ASSERT_TRUE(WaitFor([&] { return root->GetChildObjectUnchecked(1) == held.get(); }));
        ASSERT_EQ(root->GetMutableChildObject(0), held.get());
        child = held.get();
        parent = root;
        for (const Object* object : {child, parent}) object->AddListener(&ends);
        // The two slots of the parent it holds are all that is left.
        held.reset();
      } else {
        boost::intrusive_ptr<Object> root = client.GetObjectInternal(std::string("|"));
        ASSERT_TRUE(root);
        // Three slots list the child; once the third lets it go, its parent
        // pointer is empty while the other two hold it.
        PublishChildChanged(server, 1, server.LeafId(1), server.LeafId(0));
        PublishChildChanged(server, 2, server.LeafId(2), server.LeafId(0));
        ASSERT_TRUE(WaitFor([&] { return root->GetChildObjectUnchecked(2) != nullptr; }));
        Object* listed = root->GetMutableChildObject(0);
        ASSERT_NE(listed, nullptr);
        ASSERT_EQ(root->GetChildObjectUnchecked(1), listed);
        ASSERT_EQ(root->GetChildObjectUnchecked(2), listed);
        PublishChildChanged(server, 2, server.LeafId(0), server.LeafId(2));
        ASSERT_TRUE(WaitFor([&] { return listed->GetObjectReferenceCount() == 2; }));
        // Found by id, while only two of its slots hold the child.
        ASSERT_EQ(listed->GetParentObject(), root.get());
        child = listed;
        parent = root.get();
        for (const Object* object : {child, parent}) object->AddListener(&ends);
        root.reset();
      }
      // The client thread ends what was let go of.
      EXPECT_TRUE(WaitFor([&] { return ends.Ended(child) && ends.Ended(parent); }, 10s));
    }
    EXPECT_TRUE(ends.Ended(child));
    EXPECT_TRUE(ends.Ended(parent));
  }
}

// Counts the notices of an id no object has: once one published now is
// heard, so is every notice published before it, and the client thread has
// deleted what was let go of before the one before it.
class Marker : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override { ++heard; }
  void HearEverything(ObjectTreeServer& server) {
    for (int i = 0; i < 2; ++i) {
      const int before = heard;
      VPM::ServerPublishMessage message;
      message.set_object_id(kId);
      message.mutable_object_info_changed();
      ASSERT_TRUE(server.Publish(message));
      ASSERT_TRUE(WaitFor([&] { return heard > before; }));
    }
  }
  static constexpr std::int64_t kId = 424242;
  std::atomic<int> heard{0};
};

// A leaf made through its parent's slot while a value notice for it is kept
// for its look-up: replayed before the leaf is filed, the notice has it find
// the parent by id (no slot lists it yet), and the slot then takes the
// look-up's only reference. The leaf lets go of the parent then, so that the
// two do not hold only each other once the user lets the parent go.
TEST(HeldParentTest, AChildMadeThroughASlotWhileANoticeForItWasKeptLetsGoOfTheParent) {
  ObjectTreeServer server({2, 1, 2, true});
  const std::int64_t leaf = server.LeafId(1);
  Ends ends;
  Marker marker;
  const Object* child = nullptr;
  const Object* parent = nullptr;
  {
    Client client;
    ASSERT_TRUE(ConnectedTo(client, server));
    client.AddServerMessageListener(Marker::kId, &marker);
    boost::intrusive_ptr<Object> root =
        client.GetObjectInternal(static_cast<uint64_t>(ObjectTreeServer::kRootId));
    ASSERT_TRUE(root);
    // The leaf's digest is kept back until the notice has been heard.
    server.Watch(server.LastAskerOf(ObjectTreeServer::kRootId), leaf, true);
    auto made = std::async(std::launch::async, [&] { return root->GetMutableChildObject(1); });
    ASSERT_TRUE(WaitFor([&] { return server.WatchedDigests(leaf) >= 1; }, 30s));
    ASSERT_TRUE(server.PublishValueChanged(leaf, 5));
    marker.HearEverything(server);
    // Released until it returns, so that a look-up that asks again ends too.
    while (made.wait_for(20ms) != std::future_status::ready) server.ReleaseParked();
    child = made.get();
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(server.WatchedDigests(leaf), 1u) << "the notice was not kept for the look-up";
    server.Unwatch();
    EXPECT_EQ(child->GetValue().GetInt32(), 5);
    parent = root.get();
    for (const Object* object : {child, parent}) object->AddListener(&ends);
    // Whatever the leaf let go of went on the client thread: the root is
    // held by the user alone.
    marker.HearEverything(server);
    EXPECT_EQ(root->GetObjectReferenceCount(), 1);
    root.reset();
    EXPECT_TRUE(WaitFor([&] { return ends.Ended(child) && ends.Ended(parent); }, 10s));
    client.RemoveServerMessageListener(Marker::kId, &marker);
  }
  EXPECT_TRUE(ends.Ended(child));
  EXPECT_TRUE(ends.Ended(parent));
}

void PublishChildrenRemoved(ObjectTreeServer& server, std::int64_t parent, int start, int count) {
  VPM::ServerPublishMessage message;
  message.set_object_id(parent);
  message.mutable_object_child_deleted()->set_start_index(start);
  message.mutable_object_child_deleted()->set_num_objects(count);
  ASSERT_TRUE(server.Publish(message));
}

// However odd the instrument's child notices (a child listed in two slots,
// then an order of another length, or a permutation, then removals of each
// slot that lists it), the child's slots are counted exactly: once none
// lists it, a user holding it and asking for its parent gets one found by
// id that the child holds, and that lives while the child does.
TEST(HeldParentTest, NoSequenceOfChildNoticesLeavesAChildNamingAFreedParent) {
  ObjectTreeServer server({3, 0, 0});
  const auto leaf = [&](int index) { return server.LeafId(index); };
  struct Case {
    const char* name;
    std::vector<int> order;
  };
  const Case cases[] = {{"an order of another length", {1, 0}}, {"a permutation", {2, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends;
    Marker marker;
    const Object* parent = nullptr;
    {
      Client client;
      ASSERT_TRUE(ConnectedTo(client, server));
      client.AddServerMessageListener(Marker::kId, &marker);
      boost::intrusive_ptr<Object> root = client.GetObjectInternal(std::string("|"));
      ASSERT_TRUE(root);
      const auto* remoteRoot = static_cast<const RemoteObject*>(root.get());
      boost::intrusive_ptr<Object> child(root->GetMutableChildObject(0));
      ASSERT_TRUE(child);
      parent = root.get();
      for (const Object* object : {parent, static_cast<const Object*>(child.get())})
        object->AddListener(&ends);
      // [L0, L1, L0]
      PublishChildChanged(server, 2, leaf(2), leaf(0));
      marker.HearEverything(server);
      ASSERT_EQ(root->GetMutableChildObject(2), child.get());
      ASSERT_NE(root->GetMutableChildObject(1), nullptr);
      VPM::ServerPublishMessage rearranged;
      rearranged.set_object_id(ObjectTreeServer::kRootId);
      for (const int place : c.order) rearranged.mutable_object_child_rearranged()->add_index(place);
      ASSERT_TRUE(server.Publish(rearranged));
      marker.HearEverything(server);
      for (int i = 0; i < root->GetNumChildObjects(); ++i) {
        if (remoteRoot->GetChildObjectId(i) != 0) {
          ASSERT_NE(root->GetMutableChildObject(i), nullptr);
        }
      }
      // Each slot that lists the child removed, the last one first.
      for (int i = root->GetNumChildObjects(); i-- > 0;) {
        if (remoteRoot->GetChildObjectId(i) != static_cast<uint64_t>(leaf(0))) continue;
        PublishChildrenRemoved(server, ObjectTreeServer::kRootId, i, 1);
        marker.HearEverything(server);
      }
      ASSERT_EQ(root->GetIndexOfChildObject(child.get()), -1);
      // Found by id, as no slot lists the child: it holds the root.
      ASSERT_EQ(child->GetParentObject(), parent);
      root.reset();
      marker.HearEverything(server);
      EXPECT_FALSE(ends.Ended(parent));
      ASSERT_EQ(child->GetParentObject(), parent);
      EXPECT_NE(child->GetParentObject()->GetName(), nullptr);
      const Object* held = child.get();
      child.reset();
      EXPECT_TRUE(WaitFor([&] { return ends.Ended(held) && ends.Ended(parent); }, 10s));
      client.RemoveServerMessageListener(Marker::kId, &marker);
    }
  }
}

// A child holds the root it found by id; the instrument moves it under the
// root's child, keeping its id. The child reads its path and parents again,
// names its new parent, and lets go of the root: otherwise root, new parent
// and child would hold one another once the new parent lists it.
TEST(HeldParentTest, AChildMovedUnderAnotherParentLetsGoOfTheParentItHeld) {
  ObjectTreeServer server({2, 1, 2});
  Ends ends;
  Marker marker;
  {
    Client client;
    ASSERT_TRUE(ConnectedTo(client, server));
    client.AddServerMessageListener(Marker::kId, &marker);
    boost::intrusive_ptr<Object> child = client.GetObjectInternal(static_cast<uint64_t>(server.LeafId(0)));
    ASSERT_TRUE(child);
    Object* oldParent = child->GetParentObject();
    ASSERT_NE(oldParent, nullptr);
    Object* newParent = oldParent->GetMutableChildObject(2);  // the chain's head
    ASSERT_NE(newParent, nullptr);
    const Object* all[] = {child.get(), oldParent, newParent};
    for (const Object* object : all) object->AddListener(&ends);
    ASSERT_TRUE(server.PublishMoved(server.LeafId(0), server.ChainId(0, 0), 1));
    marker.HearEverything(server);
    std::string name, path;
    ASSERT_TRUE(server.Describe(server.LeafId(0), &name, &path));
    EXPECT_EQ(child->GetFullPath(), path);
    EXPECT_EQ(static_cast<Object*>(client.GetObjectWithoutCreating(path)), child.get());
    ASSERT_EQ(newParent->GetMutableChildObject(1), child.get());
    EXPECT_EQ(child->GetParentObject(), newParent);
    child.reset();
    EXPECT_TRUE(WaitFor([&] { return ends.Ended(all[0]) && ends.Ended(all[1]) && ends.Ended(all[2]); }, 10s));
    client.RemoveServerMessageListener(Marker::kId, &marker);
  }
}

}  // namespace
}  // namespace Orrery
