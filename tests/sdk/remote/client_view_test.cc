// The client's view of the tree stays the instrument's when a notice comes
// at an awkward moment: while the proxy it concerns is being made (its
// digest answered before the change, the proxy filed after it), or when it
// no longer fits the child list the proxy holds (a notice lost, or one
// applied to a list that had it already).

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

constexpr int kLeaves = 8;

// The enabled flag has no getter; it is read as a subclass may.
struct EnabledFlag : RemoteObject {
  static bool Of(const Object& object) { return object.*(&EnabledFlag::enabled); }
};

std::vector<uint64_t> ChildIds(const Object& object) {
  const auto& remote = static_cast<const RemoteObject&>(object);
  std::vector<uint64_t> ids;
  for (int i = 0; i < remote.GetNumChildObjects(); ++i) ids.push_back(remote.GetChildObjectId(i));
  return ids;
}

class ClientViewTest : public ::testing::Test {
protected:
  ClientViewTest() : server({kLeaves, 1, 2, true}) {}

  std::unique_ptr<Client> Connected() {
    auto client = std::make_unique<Client>();
    client->SetSoundLibraryFactory(nullptr);
    if (client->Connect("view", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0) return nullptr;
    return client;
  }

  // Once `client` has heard a notice published now, it has heard every
  // notice published before: it hears them in order. `sentinel` is the
  // proxy that hears it, made the first time and held by the caller, so
  // that no look-up waits for a digest held back.
  void HearEverything(Client& client, boost::intrusive_ptr<Object>& sentinel) {
    if (!sentinel) sentinel = client.GetObjectInternal(static_cast<uint64_t>(server.ChainId(0, 1)));
    ASSERT_TRUE(sentinel);
    const std::string name = "Sentinel " + std::to_string(++sentinels);
    // Published again until heard: right after a connect on a loaded
    // machine, the client's subscription may not have reached the
    // publisher yet.
    bool heard = false;
    for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
      ASSERT_TRUE(server.PublishRenamed(server.ChainId(0, 1), name));
      heard = WaitFor([&] { return name == sentinel->GetName(); }, 500ms);
    }
    ASSERT_TRUE(heard);
  }

  // The root's children as the instrument lists them now.
  std::vector<uint64_t> InstrumentsChildren() {
    const std::unique_ptr<Client> fresh = Connected();
    EXPECT_TRUE(fresh);
    if (!fresh) return {};
    const boost::intrusive_ptr<Object> root = fresh->GetObjectInternal(std::string("|"));
    EXPECT_TRUE(root);
    return root ? ChildIds(*root) : std::vector<uint64_t>{};
  }

  void Publish(std::int64_t id, const std::function<void(VPM::ServerPublishMessage&)>& fill) {
    VPM::ServerPublishMessage message;
    message.set_object_id(id);
    fill(message);
    ASSERT_TRUE(server.Publish(message));
  }

  ObjectTreeServer server;
  int sentinels = 0;
};

// The instrument changes an object after answering a look-up's digest and
// before the client files the proxy made from it: the proxy has the change,
// as one filed before it would have, whatever the notice carries.
TEST_F(ClientViewTest, EveryNoticeHeardWhileAProxyIsMadeReachesIt) {
  const std::int64_t leaf = server.LeafId(1);
  struct Case {
    const char* name;
    std::int64_t id;                        // the object looked up and changed
    std::function<void(int count)> change;  // `count`: the root's children
    std::function<void(const Object&)> check;
  };
  // A leaf gone, for one to come back.
  ASSERT_TRUE(server.PublishObjectDeleted(server.LeafId(kLeaves - 1)));
  const std::vector<Case> cases = {
      {"a value", leaf,
       [&](int) {
         Publish(leaf, [](auto& m) {
           m.mutable_object_value_changed()->mutable_value()->set_int_value(42);
           m.mutable_object_value_changed()->set_value_as_text("forty-two");
         });
       },
       [](const Object& made) {
         EXPECT_EQ(made.GetValue().GetInt32(), 42);
         EXPECT_EQ(static_cast<const RemoteObject&>(made).GetValueText(), "forty-two");
       }},
      {"its enablement", leaf, [&](int) { ASSERT_TRUE(server.PublishEnablementChanged(leaf, false)); },
       [](const Object& made) { EXPECT_FALSE(EnabledFlag::Of(made)); }},
      {"its info", leaf,
       [&](int) {
         Publish(leaf,
                 [](auto& m) { m.mutable_object_info_changed()->mutable_info()->set_name("New info"); });
       },
       [](const Object& made) { EXPECT_EQ(made.GetObjectInfo()->name(), "New info"); }},
      {"its database row", leaf, [&](int) { ASSERT_TRUE(server.PublishDatabaseIdChanged(leaf, 42)); },
       [](const Object& made) { EXPECT_EQ(made.GetDatabaseRowId(), 42); }},
      {"its descriptor", leaf,
       [&](int) {
         ASSERT_TRUE(server.PublishDescriptorReassigned(leaf, ObjectTreeServer::kOtherLeafDescriptorId));
       },
       [](const Object& made) {
         const auto* descriptor =
             dynamic_cast<const RemoteParameterDescriptor*>(made.GetParameterDescriptor());
         ASSERT_NE(descriptor, nullptr);
         EXPECT_EQ(descriptor->GetDescriptorId(),
                   static_cast<uint64_t>(ObjectTreeServer::kOtherLeafDescriptorId));
       }},
      {"a child removed", ObjectTreeServer::kRootId,
       [&](int) { ASSERT_TRUE(server.PublishChildrenDeleted(ObjectTreeServer::kRootId, 1, 1)); }, nullptr},
      {"a child added", ObjectTreeServer::kRootId,
       [&](int) {
         int restored = 0;
         ASSERT_NE(server.PublishLeafRestored(2, &restored), 0);
       },
       nullptr},
      {"the children rearranged", ObjectTreeServer::kRootId,
       [&](int count) {
         std::vector<int> order;
         for (int i = 0; i < count; ++i) order.push_back((i + 1) % count);
         ASSERT_TRUE(server.PublishChildrenRearranged(ObjectTreeServer::kRootId, order));
       },
       nullptr},
      {"a child replaced", ObjectTreeServer::kRootId,
       [&](int) { ASSERT_NE(server.PublishChildReplaced(ObjectTreeServer::kRootId, 2), 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of its own, whose directory has not filed the object yet.
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    boost::intrusive_ptr<Object> sentinel;  // goes before the client
    HearEverything(*client, sentinel);
    const int count = static_cast<int>(InstrumentsChildren().size());
    server.HoldBackDigest(c.id, 400ms);
    auto lookUp = std::async(std::launch::async, [&] {
      return c.id == ObjectTreeServer::kRootId ? client->GetObjectInternal(std::string("|"))
                                               : client->GetObjectInternal(static_cast<uint64_t>(c.id));
    });
    // Its digest is made before the change and held back.
    ASSERT_TRUE(WaitFor([&] { return server.Holding(); }));
    c.change(count);
    HearEverything(*client, sentinel);
    const boost::intrusive_ptr<Object> made = lookUp.get();
    ASSERT_TRUE(made);
    if (c.check) {
      c.check(*made);
      continue;
    }
    EXPECT_EQ(ChildIds(*made), InstrumentsChildren());
    // Later notices meet the list the instrument has.
    ASSERT_TRUE(server.PublishChildrenDeleted(ObjectTreeServer::kRootId, 1, 1));
    HearEverything(*client, sentinel);
    EXPECT_EQ(ChildIds(*made), InstrumentsChildren());
  }
}

// The client's list of the root misses a child the instrument still has,
// as when a notice applied to it was already in its digest; each later
// change then no longer fits it, and the list is read again instead of
// guessed at.
TEST_F(ClientViewTest, AChildNoticeThatDoesNotFitTheListHeldMakesItReadAgain) {
  struct Case {
    const char* name;
    std::function<void(int count)> change;  // `count`: the instrument's children
  };
  const std::vector<Case> cases = {
      {"a child replaced: the old id is not the one listed",
       [&](int) { ASSERT_NE(server.PublishChildReplaced(ObjectTreeServer::kRootId, 2), 0); }},
      {"rearranged: an order of another length",
       [&](int count) {
         std::vector<int> order;
         for (int i = 0; i < count; ++i) order.push_back(count - 1 - i);
         ASSERT_TRUE(server.PublishChildrenRearranged(ObjectTreeServer::kRootId, order));
       }},
      {"the last child removed: outside the list",
       [&](int count) {
         ASSERT_TRUE(server.PublishChildrenDeleted(ObjectTreeServer::kRootId, count - 1, 1));
       }},
      {"a child added at the end: outside the list",
       [&](int count) {
         int restored = 0;
         ASSERT_NE(server.PublishLeafRestored(count, &restored), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    boost::intrusive_ptr<Object> sentinel;
    const boost::intrusive_ptr<Object> root = client->GetObjectInternal(std::string("|"));
    ASSERT_TRUE(root);
    const std::vector<uint64_t> listed = ChildIds(*root);
    for (int i = 0; i < root->GetNumChildObjects(); ++i) ASSERT_NE(root->GetMutableChildObject(i), nullptr);
    // A removal of the first child that the instrument did not make.
    Publish(ObjectTreeServer::kRootId, [](auto& m) {
      m.mutable_object_child_deleted()->set_start_index(0);
      m.mutable_object_child_deleted()->set_num_objects(1);
    });
    HearEverything(*client, sentinel);
    ASSERT_EQ(ChildIds(*root), std::vector<uint64_t>(listed.begin() + 1, listed.end()));
    // A leaf gone, for one to come back.
    if (server.PublishObjectDeleted(server.LeafId(kLeaves - 1))) HearEverything(*client, sentinel);
    const std::vector<uint64_t> before = InstrumentsChildren();
    c.change(static_cast<int>(before.size()));
    HearEverything(*client, sentinel);
    const std::vector<uint64_t> after = InstrumentsChildren();
    EXPECT_NE(after, before);
    EXPECT_EQ(ChildIds(*root), after);
    // The children it holds name it as their parent.
    for (int i = 0; i < root->GetNumChildObjects(); ++i) {
      Object* child = root->GetMutableChildObject(i);
      EXPECT_NE(child, nullptr);
      if (child != nullptr) {
        EXPECT_EQ(child->GetParentObject(), root.get());
      }
    }
  }
}

// A child-changed notice names a child no proxy can be made of (here: no
// object has the id, as when the new child goes at once): the slot names it
// anyway, as the instrument's list does, and the notice that the child went
// then finds the list as the instrument's was.
TEST_F(ClientViewTest, AChildChangedToOneNoProxyCanBeMadeOfIsListedStill) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel;
  const boost::intrusive_ptr<Object> root = client->GetObjectInternal(std::string("|"));
  ASSERT_TRUE(root);
  std::vector<uint64_t> listed = ChildIds(*root);
  ASSERT_GE(listed.size(), 2u);
  constexpr int64_t kNoObject = 777777;
  Publish(ObjectTreeServer::kRootId, [&](auto& m) {
    m.mutable_object_child_changed()->set_child_index(1);
    m.mutable_object_child_changed()->set_old_child_object_id(static_cast<int64_t>(listed[1]));
    m.mutable_object_child_changed()->set_new_child_object_id(kNoObject);
  });
  HearEverything(*client, sentinel);
  listed[1] = kNoObject;
  EXPECT_EQ(ChildIds(*root), listed);
  EXPECT_EQ(root->GetMutableChildObject(1), nullptr);
}

// The instrument changes a child inside (here: its undo manager) and tells
// its parent, of which this client has no proxy to hear it: the child's own
// proxy is refreshed all the same.
TEST_F(ClientViewTest, AChildChangedInsideIsRefreshedWithoutAProxyOfItsParent) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel;
  const boost::intrusive_ptr<Object> child =
      client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(2)));
  ASSERT_TRUE(child);
  ASSERT_EQ(client->GetObjectWithoutCreating(static_cast<uint64_t>(ObjectTreeServer::kRootId)), nullptr);
  const auto undoManagerId = [&] {
    const auto* manager = dynamic_cast<const RemoteUndoManager*>(child->GetUndoManager());
    return manager != nullptr ? manager->GetId() : 0;
  };
  const std::int64_t before = undoManagerId();
  ASSERT_NE(before, 0);
  server.SetUndoManagerId(before + 1);
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 2));
  HearEverything(*client, sentinel);
  EXPECT_EQ(undoManagerId(), before + 1);
}


// A listener that holds the client thread until let go, so that a look-up
// on another thread runs before the client hears what was published after.
class HeldClientThread : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

// The instrument replaces a chain's head (a new id, the same children); a
// look-up of the new head, and of its child, runs before the client has
// heard of it: the child found is the proxy filed under the old head, which
// the client then forgets. Once the client has heard it, the new head's
// slot hands out the directory's proxy of the child, whose parent it is.
TEST_F(ClientViewTest, AChildFoundThroughANewParentBeforeTheClientHeardOfItIsTheDirectorysOnceHeard) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  const std::int64_t below = server.ChainId(0, 1);
  const boost::intrusive_ptr<Object> oldHead = client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(0, 0)));
  ASSERT_TRUE(oldHead);
  ASSERT_NE(oldHead->GetMutableChildObject(0), nullptr);
  const boost::intrusive_ptr<Object> marker = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  ASSERT_TRUE(marker);

  HeldClientThread held;
  constexpr int64_t kHeldId = 555555;  // no object's
  const auto heldId = static_cast<uint64_t>(kHeldId);
  client->AddServerMessageListener(heldId, &held);
  Publish(kHeldId, [](auto& m) { m.mutable_object_info_changed(); });
  ASSERT_EQ(held.entered.get_future().wait_for(10s), std::future_status::ready);
  const std::int64_t newHead = server.PublishChildReplaced(ObjectTreeServer::kRootId, kLeaves);
  ASSERT_NE(newHead, 0);
  const boost::intrusive_ptr<Object> head = client->GetObjectInternal(static_cast<uint64_t>(newHead));
  const bool made = head && head->GetMutableChildObject(0) != nullptr;
  held.release.set_value();
  client->RemoveServerMessageListener(heldId, &held);
  ASSERT_TRUE(made);

  ASSERT_TRUE(server.PublishRenamed(server.LeafId(1), "Heard"));
  ASSERT_TRUE(WaitFor([&] { return std::string("Heard") == marker->GetName(); }));
  const boost::intrusive_ptr<Object> child = client->GetObjectInternal(static_cast<uint64_t>(below));
  ASSERT_TRUE(child);
  EXPECT_EQ(head->GetMutableChildObject(0), child.get());
  EXPECT_EQ(child->GetParentObject(), head.get());
}

}  // namespace
}  // namespace Orrery
