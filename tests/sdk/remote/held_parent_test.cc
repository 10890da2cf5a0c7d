// A child holds the parent it found by id while something besides that
// parent's child slots holds the child. When a second proxy of the parent
// lists the child too (one kept past a reconnect, or one made beside the
// directory's), the pair still goes once nothing outside holds it, whichever
// of the child and the second parent is let go of last; so it does when the
// parent lists the child in two slots. Nothing of them outlives the client
// (under AddressSanitizer, LeakSanitizer checks that at the end as well).

#include <atomic>
#include <chrono>
#include <cstdint>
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
      client.SetSoundLibraryFactory(nullptr);
      ASSERT_EQ(client.Connect("held parent", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
      ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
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

}  // namespace
}  // namespace Orrery
