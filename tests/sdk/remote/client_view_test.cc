// The client's view of the tree stays the instrument's when a notice comes
// at an awkward moment: while the proxy it concerns is being made (its
// digest answered before the change, the proxy filed after it), or when it
// no longer fits the child list the proxy holds (a notice lost, or one
// applied to a list that had it already); and while the instrument leaves
// the reads it owes unanswered (all of them, or one object's) or answers
// one object's with a failure, the client hears notices as they come and
// makes every owed read once answered.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/client_thread.h"
#include "support/held_view.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ChildIds;
using Test::ClientThreadHeld;
using Test::HeldClientThread;
using Test::Marker;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

constexpr int kLeaves = 8;
constexpr int kChains = 3;

// The enabled flag has no getter; it is read as a subclass may.
struct EnabledFlag : RemoteObject {
  static bool Of(const Object& object) { return object.*(&EnabledFlag::enabled); }
};

class ClientViewTest : public ::testing::Test {
protected:
  ClientViewTest() : ClientViewTest({kLeaves, kChains, 3, true}) {}
  explicit ClientViewTest(ObjectTreeServer::Shape shape) : server(shape) {}

  std::unique_ptr<Client> Connected() {
    auto client = std::make_unique<Client>();
    client->SetSoundLibraryFactory(nullptr);
    if (client->Connect("view", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0) return nullptr;
    return client;
  }

  // Once `client` has heard a notice published now, it has heard every
  // notice published before: it hears them in order. `sentinel` is the
  // proxy that hears it (renamed), made the first time unless the caller
  // made one, and held by the caller, so that no look-up waits for a digest
  // held back.
  void HearEverything(Client& client, boost::intrusive_ptr<Object>& sentinel) {
    if (!sentinel) sentinel = client.GetObjectInternal(static_cast<uint64_t>(server.ChainId(0, 1)));
    ASSERT_TRUE(sentinel);
    const std::string name = "Sentinel " + std::to_string(++sentinels);
    // Published again until heard: right after a connect on a loaded
    // machine, the client's subscription may not have reached the
    // publisher yet. After a flood a loaded machine takes tens of seconds
    // to hand the client what was queued before it: a minute in all.
    bool heard = false;
    for (int attempt = 0; attempt < 120 && !heard; ++attempt) {
      ASSERT_TRUE(server.PublishRenamed(static_cast<std::int64_t>(sentinel->GetObjectID()), name));
      heard = WaitFor([&] { return name == sentinel->GetName(); }, 500ms);
    }
    ASSERT_TRUE(heard);
  }

  // Chain 0's level 1 is looked up on another thread (into `lookUp`), its
  // answers held back, and crossed by two moves: below chain 1's and then
  // chain 2's level 2, each once the look-up has asked. The look-up asks
  // again after the first and reads itself again after the second;
  // `beforeSecondAnswer` runs before the answer the second crossed goes out.
  void LookUpCrossedByTwoMoves(Client& client, boost::intrusive_ptr<Object>& sentinel,
                               std::future<boost::intrusive_ptr<Object>>* lookUp,
                               const std::function<void()>& beforeSecondAnswer = {}) {
    const std::int64_t moved = server.ChainId(0, 1);
    server.Watch(server.LastAskerOf(server.LeafId(1)), moved, true);
    *lookUp = std::async(std::launch::async,
                         [&client, moved] { return client.GetObjectInternal(static_cast<uint64_t>(moved)); });
    for (int asked = 1; asked <= 2; ++asked) {
      ASSERT_TRUE(
          WaitFor([&] { return server.WatchedDigests(moved) >= static_cast<std::uint64_t>(asked); }, 30s));
      ASSERT_TRUE(server.PublishMoved(moved, server.ChainId(asked, 2), 0));
      HearEverything(client, sentinel);
      if (asked == 2 && beforeSecondAnswer) beforeSecondAnswer();
      server.ReleaseParked();
    }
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
    // Heard first: a notice published before the client's subscription has
    // reached the publisher (tens of milliseconds after the Connect on a
    // loaded machine) is lost to it.
    HearEverything(*client, sentinel);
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
  // Published once the client is known to hear the instrument.
  HearEverything(*client, sentinel);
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
  // Published once the client is known to hear the instrument.
  HearEverything(*client, sentinel);
  server.SetUndoManagerId(before + 1);
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 2));
  HearEverything(*client, sentinel);
  EXPECT_EQ(undoManagerId(), before + 1);
}

// The instrument replaces a chain's head (a new id, the same children); a
// look-up of the new head, and of its child, runs before the client has
// heard of it: the child found is the proxy filed under the old head, which
// the client then forgets. Once the client has heard it, the new head's
// slot hands out the directory's proxy of the child, whose parent it is.
TEST_F(ClientViewTest, AChildFoundThroughANewParentBeforeTheClientHeardOfItIsTheDirectorysOnceHeard) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  const std::int64_t below = server.ChainId(0, 1);
  const boost::intrusive_ptr<Object> oldHead =
      client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(0, 0)));
  ASSERT_TRUE(oldHead);
  ASSERT_NE(oldHead->GetMutableChildObject(0), nullptr);
  const boost::intrusive_ptr<Object> marker =
      client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  ASSERT_TRUE(marker);

  boost::intrusive_ptr<Object> head;
  {
    ClientThreadHeld held(*client, server);
    const std::int64_t newHead = server.PublishChildReplaced(ObjectTreeServer::kRootId, kLeaves);
    ASSERT_NE(newHead, 0);
    head = client->GetObjectInternal(static_cast<uint64_t>(newHead));
    ASSERT_TRUE(head && head->GetMutableChildObject(0) != nullptr);
  }

  ASSERT_TRUE(server.PublishRenamed(server.LeafId(1), "Heard"));
  ASSERT_TRUE(WaitFor([&] { return std::string("Heard") == marker->GetName(); }));
  const boost::intrusive_ptr<Object> child = client->GetObjectInternal(static_cast<uint64_t>(below));
  ASSERT_TRUE(child);
  EXPECT_EQ(head->GetMutableChildObject(0), child.get());
  EXPECT_EQ(child->GetParentObject(), head.get());
}

// The instrument renames a chain's head and replaces the object below it
// while the client thread is busy, and a look-up of the new object files it
// under the head's new name before the client hears of either; the proxy of
// the old object is held meanwhile. Then the head is renamed once more, and
// another object takes its earlier new name. Once quiet, each path hands out
// the proxy of the object the instrument has there, or nothing.
TEST_F(ClientViewTest, APathHandsOutTheObjectTheInstrumentHasThere) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  HearEverything(*client, sentinel);
  const std::int64_t head = server.ChainId(0, 0);
  const boost::intrusive_ptr<Object> replaced = client->GetObjectInternal(server.ChainPath(0, 1));
  ASSERT_TRUE(replaced);

  const boost::intrusive_ptr<Object> replacedInPlace = client->GetObjectInternal(server.ChainPath(2, 1));
  ASSERT_TRUE(replacedInPlace);

  boost::intrusive_ptr<Object> replacement;
  {
    ClientThreadHeld held(*client, server);
    ASSERT_TRUE(server.PublishRenamed(head, "Chain Z"));
    const std::int64_t newId = server.PublishChildReplaced(head, 0);
    ASSERT_NE(newId, 0);
    replacement = client->GetObjectInternal(static_cast<uint64_t>(newId));
    // Replaced where it stands, and the new one looked up before the client
    // hears of it: two filed proxies list the path, and it hands out the
    // one filed last, which the instrument has there.
    const std::int64_t inPlaceId = server.PublishChildReplaced(server.ChainId(2, 0), 0);
    ASSERT_NE(inPlaceId, 0);
    const boost::intrusive_ptr<Object> inPlace = client->GetObjectInternal(static_cast<uint64_t>(inPlaceId));
    ASSERT_TRUE(inPlace);
    EXPECT_EQ(inPlace->GetFullPath(), replacedInPlace->GetFullPath());
    EXPECT_EQ(client->GetObjectInternal(server.ChainPath(2, 1)), inPlace);
  }
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->GetFullPath(), "|Chain Z|Level 1");
  ASSERT_TRUE(server.PublishRenamed(head, "Chain Y"));
  HearEverything(*client, sentinel);

  EXPECT_EQ(replacement->GetFullPath(), "|Chain Y|Level 1");
  EXPECT_EQ(client->GetObjectInternal(std::string("|Chain Y|Level 1")), replacement);
  EXPECT_FALSE(client->GetObjectInternal(std::string("|Chain Z|Level 1")));
  EXPECT_FALSE(client->GetObjectInternal(std::string("|Chain 0|Level 1")));

  ASSERT_TRUE(server.PublishRenamed(server.ChainId(1, 0), "Chain Z"));
  HearEverything(*client, sentinel);
  const boost::intrusive_ptr<Object> other = client->GetObjectInternal(std::string("|Chain Z|Level 1"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetObjectID(), static_cast<uint64_t>(server.ChainId(1, 1)));
  EXPECT_EQ(other, client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(1, 1))));
  EXPECT_EQ(client->GetObjectInternal(std::string("|Chain Y|Level 1")), replacement);
}

// The instrument moves a chain's level 1, with what is below it, to the
// root. Once quiet, the proxy of the level below it has the instrument's
// path and parents, the old path names nothing, it stays the one proxy of
// its id, and a later rename of the moved object reaches its path; whether
// the client has a proxy of the moved object, and whether the level's
// digest was answered before the move and its proxy filed after.
TEST_F(ClientViewTest, WhatIsBelowAMovedObjectMovesWithIt) {
  struct Case {
    const char* name;
    bool movedHeld;     // a proxy of the moved object is held too
    bool digestBefore;  // the descendant's digest is answered before the move, its proxy filed after
  };
  const Case cases[] = {
      {"only what is below held", false, false},
      {"the moved object held too", true, false},
      {"what is below looked up while the move is heard", false, true},
  };
  ASSERT_EQ(std::size(cases), static_cast<size_t>(kChains));
  int chain = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    boost::intrusive_ptr<Object> sentinel =
        client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
    HearEverything(*client, sentinel);
    const std::int64_t moved = server.ChainId(chain, 1);
    const std::int64_t below = server.ChainId(chain, 2);
    ++chain;
    boost::intrusive_ptr<Object> movedProxy;
    if (c.movedHeld) movedProxy = client->GetObjectInternal(static_cast<uint64_t>(moved));
    boost::intrusive_ptr<Object> held;
    if (c.digestBefore) {
      server.HoldBackDigest(below, 1s);
      auto lookUp = std::async(std::launch::async,
                               [&] { return client->GetObjectInternal(static_cast<uint64_t>(below)); });
      ASSERT_TRUE(WaitFor([&] { return server.Holding(); }));
      ASSERT_TRUE(server.PublishMoved(moved, ObjectTreeServer::kRootId, 0));
      HearEverything(*client, sentinel);
      held = lookUp.get();
    } else {
      held = client->GetObjectInternal(static_cast<uint64_t>(below));
      ASSERT_TRUE(held);
      ASSERT_TRUE(server.PublishMoved(moved, ObjectTreeServer::kRootId, 0));
      HearEverything(*client, sentinel);
    }
    ASSERT_TRUE(held);
    const auto& remote = static_cast<const RemoteObject&>(*held);
    EXPECT_EQ(held->GetFullPath(), "|Level 1|Level 2");
    EXPECT_EQ(remote.GetParentIds(),
              (std::vector<uint64_t>{static_cast<uint64_t>(moved), ObjectTreeServer::kRootId}));
    EXPECT_FALSE(client->GetObjectInternal(server.ChainPath(chain - 1, 2)));
    EXPECT_EQ(client->GetObjectInternal(std::string("|Level 1|Level 2")), held);
    EXPECT_EQ(client->GetObjectInternal(static_cast<uint64_t>(below)), held);
    Object* parent = held->GetParentObject();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetObjectID(), static_cast<uint64_t>(moved));
    if (movedProxy) {
      EXPECT_EQ(movedProxy->GetFullPath(), "|Level 1");
    }

    const std::string renamed = "Moved " + std::to_string(chain - 1);
    ASSERT_TRUE(server.PublishRenamed(moved, renamed));
    HearEverything(*client, sentinel);
    EXPECT_EQ(held->GetFullPath(), "|" + renamed + "|Level 2");
    EXPECT_EQ(client->GetObjectInternal("|" + renamed + "|Level 2"), held);
  }
}

// A level's look-up is crossed by its moves: its answers held back, it
// asks again after the first, reads itself again after the second, and the
// third, below the root, comes while the client thread tells the root's
// listener of it, so the proxy is filed from the answer before, to be read
// again once the notice has been told. What is below the level was looked
// up meanwhile. Once quiet, it has the instrument's path and parents, and
// its old path names nothing, however stale the level's proxy was when the
// move reached it.
TEST_F(ClientViewTest, AMovedObjectsPlaceReachesWhatIsBelowItWhenItsProxyIsReadAgain) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  HearEverything(*client, sentinel);
  const std::int64_t moved = server.ChainId(0, 1);
  const std::int64_t below = server.ChainId(0, 2);
  std::future<boost::intrusive_ptr<Object>> lookUp;
  ASSERT_NO_FATAL_FAILURE(LookUpCrossedByTwoMoves(*client, sentinel, &lookUp));
  ASSERT_TRUE(WaitFor([&] { return server.WatchedDigests(moved) >= 3; }, 30s));
  const boost::intrusive_ptr<Object> held = client->GetObjectInternal(static_cast<uint64_t>(below));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->GetFullPath(), "|Chain 2|Level 1|Level 2|Level 1|Level 2");

  HeldClientThread listener;
  client->AddServerMessageListener(ObjectTreeServer::kRootId, &listener);
  ASSERT_TRUE(server.PublishMoved(moved, ObjectTreeServer::kRootId, 0));
  ASSERT_EQ(listener.entered.get_future().wait_for(30s), std::future_status::ready);
  // The answer held goes out, and what is asked from now on is answered.
  server.Unwatch();
  const bool returned = lookUp.wait_for(30s) == std::future_status::ready;
  listener.release.set_value();
  client->RemoveServerMessageListener(ObjectTreeServer::kRootId, &listener);
  ASSERT_TRUE(returned);
  const boost::intrusive_ptr<Object> found = lookUp.get();
  ASSERT_TRUE(found);
  HearEverything(*client, sentinel);
  // Read again once the notices received are handled, which the sentinel's
  // may be among.
  EXPECT_TRUE(WaitFor([&] {
    return Orrery::Test::PlacedAsTheInstrumentHasIt(server, *found) &&
           Orrery::Test::PlacedAsTheInstrumentHasIt(server, *held);
  }));

  EXPECT_EQ(found->GetFullPath(), "|Level 1");
  EXPECT_EQ(held->GetFullPath(), "|Level 1|Level 2");
  EXPECT_EQ(static_cast<const RemoteObject&>(*held).GetParentIds(),
            (std::vector<uint64_t>{static_cast<uint64_t>(moved), ObjectTreeServer::kRootId}));
  EXPECT_EQ(client->GetObjectInternal(std::string("|Level 1|Level 2")), held);
  EXPECT_FALSE(client->GetObjectInternal(std::string("|Chain 2|Level 1|Level 2|Level 1|Level 2")));
  EXPECT_EQ(client->GetObjectInternal(static_cast<uint64_t>(below)), held);
}

// A level's look-up is crossed by two moves: its answers held back, it asks
// again after the first and reads itself again after the second, and that
// read gets no answer in time. The level is handed out all the same (the
// instrument has it), and once the instrument answers again it has the
// instrument's place.
TEST_F(ClientViewTest, ALookUpWhoseReadAgainGetsNoAnswerHandsOutTheObjectReadOnceAnswered) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  // The answers held back are waited for however long the test takes.
  client->SetDefaultDeadline(120000);
  boost::intrusive_ptr<Object> sentinel = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  HearEverything(*client, sentinel);
  const std::int64_t moved = server.ChainId(0, 1);
  std::future<boost::intrusive_ptr<Object>> lookUp;
  // The read again, asked once the second answer is let go, is held back
  // past its deadline.
  ASSERT_NO_FATAL_FAILURE(
      LookUpCrossedByTwoMoves(*client, sentinel, &lookUp, [&] { client->SetDefaultDeadline(300); }));
  const bool returned = lookUp.wait_for(30s) == std::future_status::ready;
  const std::uint64_t asked = server.WatchedDigests(moved);
  client->SetDefaultDeadline(5000);
  server.Unwatch();
  ASSERT_TRUE(returned);
  EXPECT_GE(asked, 3u);
  const boost::intrusive_ptr<Object> found = lookUp.get();
  ASSERT_TRUE(found);
  HearEverything(*client, sentinel);
  HearEverything(*client, sentinel);

  VPM::GetDigestResponse digest;
  ASSERT_TRUE(server.DigestOf(moved, &digest));
  EXPECT_TRUE(found->IsInitialized());
  EXPECT_EQ(found->GetFullPath(), digest.full_path());
  EXPECT_EQ(static_cast<const RemoteObject&>(*found).GetParentIds(),
            std::vector<uint64_t>(digest.parent_id().begin(), digest.parent_id().end()));
  EXPECT_EQ(client->GetObjectInternal(static_cast<uint64_t>(moved)), found);
  EXPECT_EQ(client->GetObjectInternal(digest.full_path()), found);
}

// Chains six deep, for what lies several levels below a moved object.
class DeepChainTest : public ClientViewTest {
protected:
  static constexpr int kDepth = 6;
  DeepChainTest() : ClientViewTest({kLeaves, kChains, kDepth, true}) {}
};

// The instrument moves a chain's level 1, with the four levels below it,
// while its answers to digests come later than the client waits for them,
// so that the client cannot read where the moved object now is. Once the
// instrument answers again and more notices have come, every level held,
// and each look-up of one by id or by its new path, has the instrument's
// path and parents, and the old paths name nothing; whether the client has
// a proxy of the moved level (then still valid: the instrument has it) or
// only of what is below it.
TEST_F(DeepChainTest, WhatIsBelowAMovedObjectTakesItsPlaceOnceTheInstrumentAnswers) {
  struct Case {
    const char* name;
    int chain;
    bool movedHeld;
    std::int64_t to;  // the new parent
  };
  // The root has a "Level 1" once the first has moved there.
  const Case cases[] = {
      {"every level held, moved to the root", 0, true, ObjectTreeServer::kRootId},
      {"all but the moved level held, moved below another chain", 1, false, server.ChainId(2, kDepth - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int chain = c.chain;
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    boost::intrusive_ptr<Object> sentinel =
        client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
    HearEverything(*client, sentinel);
    std::vector<boost::intrusive_ptr<Object>> held(kDepth);
    for (int level = 0; level < kDepth; ++level) {
      if (level == 1 && !c.movedHeld) continue;
      held[level] = client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(chain, level)));
      ASSERT_TRUE(held[level]);
    }

    client->SetDefaultDeadline(300);
    server.DelayReplies("ObjectService", "GetDigest", 1s);
    ASSERT_TRUE(server.PublishMoved(server.ChainId(chain, 1), c.to, 0));
    HearEverything(*client, sentinel);
    // The client waits long enough again before the answers come at once,
    // so that a read made from here on is answered, also on a loaded machine.
    client->SetDefaultDeadline(5000);
    server.DelayReplies("ObjectService", "GetDigest", 0ms);
    HearEverything(*client, sentinel);
    // The reads owed are made again on a schedule of their own, not at once.
    const auto placedAsTheInstrumentHasThem = [&] {
      for (int level = 0; level < kDepth; ++level) {
        VPM::GetDigestResponse digest;
        if (held[level] && (!server.DigestOf(server.ChainId(chain, level), &digest) ||
                            held[level]->GetFullPath() != digest.full_path()))
          return false;
      }
      return true;
    };
    (void)WaitFor(placedAsTheInstrumentHasThem, 60s);

    // What is held first, since a look-up of a level files its place below
    // it; then the look-ups, the moved level's last.
    std::vector<VPM::GetDigestResponse> instruments(kDepth);
    for (int level = 0; level < kDepth; ++level) {
      SCOPED_TRACE("level " + std::to_string(level));
      const VPM::GetDigestResponse& digest = instruments[level];
      ASSERT_TRUE(server.DigestOf(server.ChainId(chain, level), &instruments[level]));
      if (!held[level]) continue;
      EXPECT_TRUE(held[level]->IsInitialized());
      EXPECT_EQ(held[level]->GetFullPath(), digest.full_path());
      EXPECT_EQ(static_cast<const RemoteObject&>(*held[level]).GetParentIds(),
                std::vector<uint64_t>(digest.parent_id().begin(), digest.parent_id().end()));
    }
    for (int level = kDepth - 1; level >= 0; --level) {
      SCOPED_TRACE("level " + std::to_string(level));
      const VPM::GetDigestResponse& digest = instruments[level];
      const boost::intrusive_ptr<Object> byPath = client->GetObjectInternal(digest.full_path());
      ASSERT_TRUE(byPath);
      EXPECT_EQ(byPath->GetFullPath(), digest.full_path());
      EXPECT_EQ(static_cast<const RemoteObject&>(*byPath).GetParentIds(),
                std::vector<uint64_t>(digest.parent_id().begin(), digest.parent_id().end()));
      EXPECT_EQ(client->GetObjectInternal(static_cast<uint64_t>(digest.object_id())), byPath);
      if (held[level]) {
        EXPECT_EQ(byPath, held[level]);
      }
      if (level >= 1) {
        EXPECT_FALSE(client->GetObjectInternal(server.ChainPath(chain, level)));
      }
    }
  }
}

// Notices that child 0 of the root changed inside come every 200 us, faster
// than the client can read a digest on a loaded machine: a look-up of that
// child, and one of the root, returns while they go on, having asked the
// instrument a bounded number of times.
TEST_F(ClientViewTest, ALookUpReturnsWhileNoticesAboutItComeFast) {
  struct Case {
    const char* name;
    bool root;
  };
  for (const Case c : {Case{"the child", false}, Case{"the root", true}}) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    boost::intrusive_ptr<Object> sentinel =
        client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(3)));
    HearEverything(*client, sentinel);
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<int> published{0};
    std::thread stream([&] {
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (!stop) {
        if (std::chrono::steady_clock::now() >= end) {
          ended = true;
          break;
        }
        server.PublishChildRefreshed(ObjectTreeServer::kRootId, 0);
        ++published;
        std::this_thread::sleep_for(200us);
      }
    });
    const bool streaming = WaitFor([&] { return published >= 200; });
    const std::uint64_t before = server.DigestCalls();
    const boost::intrusive_ptr<Object> found =
        c.root ? client->GetObjectInternal(std::string("|"))
               : client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(0)));
    const std::uint64_t digests = server.DigestCalls() - before;
    const bool returnedWhileStreaming = !ended;
    stop = true;
    stream.join();
    ASSERT_TRUE(streaming);
    ASSERT_TRUE(found);
    EXPECT_TRUE(returnedWhileStreaming) << "returned only after the notices stopped";
    EXPECT_LE(digests, 8u);
    EXPECT_EQ(found->GetObjectID(),
              static_cast<uint64_t>(c.root ? ObjectTreeServer::kRootId : server.LeafId(0)));
  }
}

// Holds the server's answers of the digests of one object, made before they
// are held, until the test lets each go (or a generous bound passes), so
// that a look-up is known to be in flight while the test publishes.
class DigestGate {
public:
  // The server keeps calling its watcher after the test: the state lives as
  // long as the watcher does.
  DigestGate(ObjectTreeServer& server, std::int64_t id) : state(std::make_shared<State>()) {
    server.WatchChildNotices([state = state, id](const VPM::GetDigestResponse& digest, std::uint64_t) {
      if (digest.object_id() != id) return;
      std::unique_lock<std::mutex> lock(state->mutex);
      const int number = ++state->asked;
      state->changed.notify_all();
      state->changed.wait_for(lock, 60s, [&] { return state->all || state->released >= number; });
    });
  }
  ~DigestGate() { Release(true); }
  // Whether digest `number` (from 1) has been asked for.
  bool WaitAsked(int number) {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, 30s, [&] { return state->asked >= number; });
  }
  int Asked() {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->asked;
  }
  void Release(bool everyOneToCome = false) {
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->released;
    state->all = state->all || everyOneToCome;
    state->changed.notify_all();
  }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    int released = 0;
    bool all = false;
  };
  const std::shared_ptr<State> state;
};

// Info notices about an object no proxy is made of, `count` of them, whose
// info's name has `size` characters.
void Flood(ObjectTreeServer& server, std::int64_t about, int count, size_t size) {
  VPM::ServerPublishMessage message;
  message.set_object_id(about);
  message.mutable_object_info_changed()->mutable_info()->set_name(std::string(size, 'x'));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(server.Publish(message));
}

// A look-up of leaf 2 in flight, its digests held back by a gate, on a
// client that waits for their answers as long as the notices take.
class HeldLookUpTest : public ClientViewTest {
protected:
  void SetUp() override {
    client = Connected();
    ASSERT_TRUE(client);
    client->SetDefaultDeadline(120000);
    sentinel = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
    HearEverything(*client, sentinel);
    lookUp = std::async(std::launch::async,
                        [this] { return client->GetObjectInternal(static_cast<uint64_t>(target)); });
  }
  void TearDown() override {
    gate.Release(true);
    if (lookUp.valid()) lookUp.wait();
  }

  const std::int64_t target = server.LeafId(2);
  DigestGate gate{server, target};
  std::unique_ptr<Client> client;
  boost::intrusive_ptr<Object> sentinel;
  std::future<boost::intrusive_ptr<Object>> lookUp;
};

// More notices come while a look-up of an existing object is in flight than
// the client keeps for it, in each attempt it makes: the object is handed
// out all the same, and read again once the client has moved on, so that a
// change among the notices not kept reaches it.
TEST_F(HeldLookUpTest, AnObjectAskedForIsHandedOutHoweverManyNoticesCameMeanwhile) {
  // 48 MiB in each attempt, past what is kept however it is counted.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(gate.WaitAsked(attempt));
    Flood(server, server.LeafId(5), 12 * 1024, 4096);
    ASSERT_TRUE(server.PublishValueChanged(target, 40 + attempt));
    HearEverything(*client, sentinel);
    gate.Release();
    // It returns, or asks again.
    ASSERT_TRUE(WaitFor(
        [&] { return lookUp.wait_for(0s) == std::future_status::ready || gate.Asked() > attempt; }, 60s));
    if (lookUp.wait_for(0s) == std::future_status::ready) break;
  }
  gate.Release(true);
  const boost::intrusive_ptr<Object> made = lookUp.get();
  ASSERT_TRUE(made);
  EXPECT_EQ(made, client->GetObjectInternal(static_cast<uint64_t>(target)));
  VPM::GetDigestResponse digest;
  ASSERT_TRUE(server.DigestOf(target, &digest));
  EXPECT_TRUE(WaitFor([&] { return made->GetValue().GetInt32() == digest.value().int_value(); }));

  // Once the look-up has ended, what its notices took is given back: a
  // later look-up in flight keeps its own again (here 256 KiB of them, far
  // below the bound and far past what was left of it), and applies the
  // change it heard without asking a second time.
  const std::int64_t next = server.LeafId(3);
  server.Watch(server.LastAskerOf(target), next, true);
  auto nextLookUp =
      std::async(std::launch::async, [&] { return client->GetObjectInternal(static_cast<uint64_t>(next)); });
  ASSERT_TRUE(WaitFor([&] { return server.WatchedDigests(next) >= 1; }, 30s));
  Flood(server, server.LeafId(5), 64, 4096);
  ASSERT_TRUE(server.PublishValueChanged(next, 99));
  HearEverything(*client, sentinel);
  // Released until it returns, so that a look-up that asks again ends too.
  while (nextLookUp.wait_for(20ms) != std::future_status::ready) server.ReleaseParked();
  const boost::intrusive_ptr<Object> nextMade = nextLookUp.get();
  ASSERT_TRUE(nextMade);
  EXPECT_EQ(nextMade->GetValue().GetInt32(), 99);
  EXPECT_EQ(server.WatchedDigests(next), 1u) << "the notice heard while it was made was not kept for it";
  server.Unwatch();
}

// The memory in use, as the allocator counts it.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// 400,000 notices of a few bytes come while a look-up is in flight: what the
// client keeps of them for the look-up is bounded by the memory it takes,
// not by their size on the wire.
TEST_F(HeldLookUpTest, WhatIsKeptForALookUpIsBoundedByTheMemoryItTakes) {
  ASSERT_TRUE(gate.WaitAsked(1));
  const size_t before = HeapInUse();
  Flood(server, server.LeafId(5), 400 * 1000, 1);
  HearEverything(*client, sentinel);
  const size_t grown = HeapInUse() - std::min(before, HeapInUse());
  gate.Release(true);
  ASSERT_TRUE(lookUp.get());
  std::printf("memory in use grew by %.1f MiB during the notices\n", static_cast<double>(grown) / (1 << 20));
  EXPECT_LT(grown, size_t{64} << 20);
}

// The client thread is far behind the instrument, as during a flood of
// notices: the instrument moves a chain's level to the root's end, moves it
// two places on and swaps the first two children, sends an order of another
// length and replaces two of the root's children, all before the client has
// heard an order of another length sent earlier. The list read again for
// that one is the newest, so the two rearrangements move its children once
// more. Then the instrument's answers to the root's digest come too late:
// the later order and the replacements do not fit the list held, and it
// cannot be read again. Once the instrument answers, it is, rather than
// kept as it was.
TEST_F(ClientViewTest, AChildListThatCouldNotBeReadAgainIsReadOnceTheInstrumentAnswers) {
  const std::int64_t rootId = ObjectTreeServer::kRootId;
  // The root's first two digests (its look-up, the first list read again)
  // are answered at once, later ones once the gate opens.
  DigestGate gate(server, rootId);
  gate.Release();
  gate.Release();
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel;
  HearEverything(*client, sentinel);
  const boost::intrusive_ptr<Object> root = client->GetObjectInternal(std::string("|"));
  ASSERT_TRUE(root);
  const auto swapped = [](int count, int a, int b) {
    std::vector<int> order;
    for (int i = 0; i < count; ++i) order.push_back(i == a ? b : i == b ? a : i);
    return order;
  };
  {
    ClientThreadHeld held(*client, server);
    ASSERT_TRUE(server.PublishOddNotice(rootId, ObjectTreeServer::OddNotice::kOrderOfAnotherLength, 0));
    ASSERT_TRUE(server.PublishMoved(server.ChainId(1, 1), rootId, 13));
    const int count = root->GetNumChildObjects() + 1;
    ASSERT_TRUE(server.PublishChildrenRearranged(rootId, swapped(count, count - 1, count - 3)));
    ASSERT_TRUE(server.PublishChildrenRearranged(rootId, swapped(count, 0, 1)));
    ASSERT_TRUE(server.PublishOddNotice(rootId, ObjectTreeServer::OddNotice::kOrderOfAnotherLength, 2));
    ASSERT_NE(server.PublishChildReplaced(rootId, 4), 0);
    ASSERT_NE(server.PublishChildReplaced(rootId, 5), 0);
    ASSERT_TRUE(server.PublishRenamed(static_cast<std::int64_t>(sentinel->GetObjectID()), "Past them"));
  }
  // The first list read again is answered before the reads time out.
  ASSERT_TRUE(gate.WaitAsked(2));
  client->SetDefaultDeadline(300);
  ASSERT_TRUE(WaitFor([&] { return std::string("Past them") == sentinel->GetName(); }, 60s));
  EXPECT_GE(gate.Asked(), 3);
  client->SetDefaultDeadline(5000);
  gate.Release(true);
  // Read again on the schedule of owed reads, not at the next notice.
  (void)WaitFor([&] { return ChildIds(*root) == InstrumentsChildren(); }, 60s);
  EXPECT_EQ(ChildIds(*root), InstrumentsChildren());
}

//==============================================================================
// Reads owed: a read again that got no answer in time changes nothing and is
// made later (a proxy's refresh, the place of what is below a moved object,
// a child list a notice did not fit).

// What the client is made to owe while the instrument does not answer.
enum class Owed {
  kRefreshes,   // two leaves held, moved below a chain's level
  kPlaces,      // what is below two chains' levels held, the levels moved
  kChildLists,  // ten chain heads held, each told of a change its list misses
};

const char* NameOf(Owed owed) {
  switch (owed) {
    case Owed::kRefreshes:
      return "Refreshes";
    case Owed::kPlaces:
      return "Places";
    case Owed::kChildLists:
      return "ChildLists";
  }
  return "Unknown";
}
void PrintTo(Owed owed, std::ostream* out) { *out << NameOf(owed); }
std::string OwedName(const ::testing::TestParamInfo<Owed>& info) { return NameOf(info.param); }

// Ten chains, so that ten child lists can be owed at once.
class OwedReadsTest : public ClientViewTest, public ::testing::WithParamInterface<Owed> {
protected:
  static constexpr int kOwedChains = 10;
  // Far past any deadline here: for the test, an instrument that does not
  // answer object digests.
  static constexpr std::chrono::milliseconds kNoAnswer = 10min;
  OwedReadsTest() : ClientViewTest({kLeaves, kOwedChains, 3, true}) {}

  // Renames `sentinel` (whose client hears the instrument already) once and
  // waits until the client has heard it, and so every notice before it.
  bool Heard(Object& sentinel, const std::string& name, std::chrono::milliseconds bound) {
    return server.PublishRenamed(static_cast<std::int64_t>(sentinel.GetObjectID()), name) &&
           WaitFor([&] { return name == sentinel.GetName(); }, bound);
  }

  bool PlacedAsTheInstrumentHasIt(const Object& object) {
    return Orrery::Test::PlacedAsTheInstrumentHasIt(server, object);
  }
  bool ListedAsTheInstrumentHasIt(const Object& object) {
    return Orrery::Test::ListedAsTheInstrumentHasIt(server, object);
  }
};

// While reads are owed and the instrument does not answer them, the client
// hears the instrument's notices as they come (here renames, which need no
// read), rather than one per deadline; once the instrument answers again,
// every read owed is made, each of the several owed at once.
TEST_P(OwedReadsTest, NoticesAreHeardWhileReadsAreOwedAndEveryOwedReadIsMadeOnceAnswered) {
  // A client that tried what it owes after each notice would spend a
  // deadline or more (one per child list) on each: these notices would take
  // minutes at this deadline, where they take milliseconds with nothing owed.
  constexpr int kNotices = 60;
  constexpr int kDeadlineMs = 2000;
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  HearEverything(*client, sentinel);
  const Owed owed = GetParam();
  std::vector<boost::intrusive_ptr<Object>> held;
  switch (owed) {
    case Owed::kRefreshes:
      for (const int leaf : {2, 3})
        held.push_back(client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(leaf))));
      break;
    case Owed::kPlaces:
      for (const int chain : {0, 1})
        held.push_back(client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(chain, 2))));
      break;
    case Owed::kChildLists:
      for (int chain = 0; chain < kOwedChains; ++chain) {
        held.push_back(client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(chain, 0))));
        // A removal the instrument did not make: the list held misses the
        // child that the instrument replaces below.
        Publish(server.ChainId(chain, 0), [](auto& m) {
          m.mutable_object_child_deleted()->set_start_index(0);
          m.mutable_object_child_deleted()->set_num_objects(1);
        });
      }
      HearEverything(*client, sentinel);
      break;
  }
  for (const auto& object : held) ASSERT_TRUE(object);
  const auto readAsTheInstrumentHasIt = [&](const Object& object) {
    return owed == Owed::kChildLists ? ListedAsTheInstrumentHasIt(object)
                                     : PlacedAsTheInstrumentHasIt(object);
  };

  // The instrument stops answering object digests; each read the changes
  // below need gets no answer in time and is owed.
  server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
  client->SetDefaultDeadline(100);
  switch (owed) {
    case Owed::kRefreshes:
      ASSERT_TRUE(server.PublishMoved(server.LeafId(2), server.ChainId(1, 1), 0));
      ASSERT_TRUE(server.PublishMoved(server.LeafId(3), server.ChainId(1, 1), 1));
      break;
    case Owed::kPlaces:
      ASSERT_TRUE(server.PublishMoved(server.ChainId(0, 1), ObjectTreeServer::kRootId, 0));
      ASSERT_TRUE(server.PublishMoved(server.ChainId(1, 1), server.ChainId(2, 2), 0));
      break;
    case Owed::kChildLists:
      for (int chain = 0; chain < kOwedChains; ++chain)
        ASSERT_NE(server.PublishChildReplaced(server.ChainId(chain, 0), 0), 0);
      break;
  }
  ASSERT_TRUE(Heard(*sentinel, "Owed", 60s));
  for (const auto& object : held) ASSERT_FALSE(readAsTheInstrumentHasIt(*object)) << "no read was owed";
  const std::uint64_t asked = server.DigestCalls();

  client->SetDefaultDeadline(kDeadlineMs);
  std::string last;
  for (int notice = 1; notice <= kNotices; ++notice) {
    last = "Notice " + std::to_string(notice);
    ASSERT_TRUE(server.PublishRenamed(static_cast<std::int64_t>(sentinel->GetObjectID()), last));
  }
  EXPECT_TRUE(WaitFor([&] { return last == sentinel->GetName(); }, 30s))
      << "the notices were not heard while reads were owed; heard up to \"" << sentinel->GetName() << "\"";

  // Tried again while the instrument stays silent, so that every read owed
  // meets a try that gets no answer.
  EXPECT_TRUE(WaitFor([&] { return server.DigestCalls() >= asked + 2; }, 60s))
      << "the reads owed were not tried again";

  // The instrument answers again (and the client waits long enough for an
  // answer on a loaded machine): everything owed is read.
  client->SetDefaultDeadline(5000);
  server.DelayReplies("ObjectService", "GetDigest", 0ms);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& object : held) {
          if (!readAsTheInstrumentHasIt(*object)) return false;
        }
        return true;
      },
      60s))
      << "a read owed was not made once the instrument answered";
  for (size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE("held object " + std::to_string(i));
    if (owed == Owed::kChildLists) {
      VPM::GetDigestResponse digest;
      ASSERT_TRUE(server.DigestOf(static_cast<std::int64_t>(held[i]->GetObjectID()), &digest));
      EXPECT_EQ(ChildIds(*held[i]),
                std::vector<uint64_t>(digest.child_id().begin(), digest.child_id().end()));
    } else {
      std::string name, path;
      ASSERT_TRUE(server.Describe(static_cast<std::int64_t>(held[i]->GetObjectID()), &name, &path));
      EXPECT_EQ(held[i]->GetFullPath(), path);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Owed, OwedReadsTest,
                         ::testing::Values(Owed::kRefreshes, Owed::kPlaces, Owed::kChildLists), OwedName);

// Two held leaves are moved while the instrument does not answer, so that
// both are owed a read; then it answers everything but the digest of the
// one with the lower id, owed first or last (so that neither the lowest id,
// the oldest debt nor the newest may go first for good). The other takes
// its new place all the same, while the first stays unanswered, and the
// first takes its own once answered.
TEST_F(OwedReadsTest, AnObjectThatDoesNotAnswerHoldsBackNoOtherOwedRead) {
  for (const bool unansweredOwedFirst : {false, true}) {
    SCOPED_TRACE(unansweredOwedFirst ? "the unanswered one owed first" : "the unanswered one owed last");
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    boost::intrusive_ptr<Object> sentinel =
        client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
    HearEverything(*client, sentinel);
    // A leaf pair of its own for each case: the first case moved its own.
    const std::int64_t first = server.LeafId(unansweredOwedFirst ? 4 : 2);
    const std::int64_t second = server.LeafId(unansweredOwedFirst ? 5 : 3);
    ASSERT_LT(first, second);
    const boost::intrusive_ptr<Object> firstHeld = client->GetObjectInternal(static_cast<uint64_t>(first));
    const boost::intrusive_ptr<Object> secondHeld = client->GetObjectInternal(static_cast<uint64_t>(second));
    ASSERT_TRUE(firstHeld && secondHeld);

    server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
    client->SetDefaultDeadline(1000);
    for (const std::int64_t leaf : unansweredOwedFirst ? std::vector<std::int64_t>{first, second}
                                                       : std::vector<std::int64_t>{second, first})
      ASSERT_TRUE(server.PublishMoved(leaf, server.ChainId(1, 1), 0));
    ASSERT_TRUE(Heard(*sentinel, unansweredOwedFirst ? "Owed first" : "Owed last", 60s));
    ASSERT_FALSE(PlacedAsTheInstrumentHasIt(*firstHeld));
    ASSERT_FALSE(PlacedAsTheInstrumentHasIt(*secondHeld));

    // From now on only the first leaf's digests go unanswered (kept back
    // until the watch ends), whatever the deadline.
    server.Watch(server.LastAskerOf(first), first, true);
    server.DelayReplies("ObjectService", "GetDigest", 0ms);
    EXPECT_TRUE(WaitFor([&] { return PlacedAsTheInstrumentHasIt(*secondHeld); }, 30s))
        << "the second leaf is at " << secondHeld->GetFullPath()
        << " while the first's digest goes unanswered";
    // The first is still owed, and asked for again.
    EXPECT_TRUE(WaitFor([&] { return server.WatchedDigests(first) >= 1; }, 30s));
    EXPECT_FALSE(PlacedAsTheInstrumentHasIt(*firstHeld));

    client->SetDefaultDeadline(5000);
    server.Unwatch();
    EXPECT_TRUE(WaitFor(
        [&] { return PlacedAsTheInstrumentHasIt(*firstHeld) && PlacedAsTheInstrumentHasIt(*secondHeld); },
        60s));
    std::string name, path;
    ASSERT_TRUE(server.Describe(first, &name, &path));
    EXPECT_EQ(firstHeld->GetFullPath(), server.ChainPath(1, 1) + "|" + name);
    ASSERT_TRUE(server.Describe(second, &name, &path));
    EXPECT_EQ(secondHeld->GetFullPath(), server.ChainPath(1, 1) + "|" + name);
  }
}

//==============================================================================
// Notices that need a read (here: the root's children changed inside, each
// a refresh of the child's proxy) while reads are owed.
class NoticeReadsTest : public OwedReadsTest {
protected:
  // Holds a proxy of each of the root's children, and hears everything.
  void SetUp() override {
    client = Connected();
    ASSERT_TRUE(client);
    HearEverything(*client, sentinel);
    const boost::intrusive_ptr<Object> root = client->GetObjectInternal(std::string("|"));
    ASSERT_TRUE(root);
    for (const uint64_t id : ChildIds(*root)) {
      children.push_back(client->GetObjectInternal(id));
      ASSERT_TRUE(children.back());
    }
    ASSERT_GE(children.size(), 16u);
  }
  void ChangeInside(int child) {
    ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, child));
  }

  std::unique_ptr<Client> client;
  boost::intrusive_ptr<Object> sentinel;
  std::vector<boost::intrusive_ptr<Object>> children;
};

// While the instrument does not answer, a stream of notices that each need a
// read is heard without a deadline spent on each: once one read has gone
// unanswered, the others are owed at once, and the one owed already is not
// tried again for each notice. 120 notices at a deadline of a second would
// take two minutes so.
TEST_F(NoticeReadsTest, NoticesThatNeedAReadAreHeardWhileTheInstrumentDoesNotAnswer) {
  constexpr int kNotices = 120;
  server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
  client->SetDefaultDeadline(1000);
  const int count = static_cast<int>(children.size());
  for (int notice = 0; notice < kNotices; ++notice) ChangeInside(notice % count);
  EXPECT_TRUE(Heard(*sentinel, "After the stream", 30s))
      << "the notices were not heard; the sentinel is still \"" << sentinel->GetName() << "\"";

  // Every read owed is made once the instrument answers.
  client->SetDefaultDeadline(5000);
  server.DelayReplies("ObjectService", "GetDigest", 0ms);
  const std::uint64_t asked = server.DigestCalls();
  EXPECT_TRUE(WaitFor([&] { return server.DigestCalls() >= asked + children.size(); }, 60s))
      << "read " << server.DigestCalls() - asked << " of " << children.size();
}

// Reads owed to every child of the root are answered, each slowly: a notice
// that comes while their round runs is heard before the round has made them
// all, and the round goes on after it.
TEST_F(NoticeReadsTest, ARoundOfSlowlyAnsweredReadsLetsTheNoticesThrough) {
  server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
  client->SetDefaultDeadline(200);
  const int count = static_cast<int>(children.size());
  for (int child = 0; child < count; ++child) ChangeInside(child);
  ASSERT_TRUE(Heard(*sentinel, "Owed", 60s));

  client->SetDefaultDeadline(5000);
  const std::uint64_t before = server.DigestCalls();
  // Answered, each well inside the deadline, however loaded the machine.
  server.DelayReplies("ObjectService", "GetDigest", 500ms);
  client->SetDefaultDeadline(20000);
  // The round has begun.
  ASSERT_TRUE(WaitFor([&] { return server.DigestCalls() > before; }, 60s));
  ASSERT_TRUE(Heard(*sentinel, "During the round", 60s));
  const std::uint64_t madeBeforeHeard = server.DigestCalls() - before;
  EXPECT_LT(madeBeforeHeard, children.size()) << "the notice waited for the whole round";
  EXPECT_TRUE(WaitFor([&] { return server.DigestCalls() >= before + children.size(); }, 60s))
      << "the round did not go on: read " << server.DigestCalls() - before << " of " << children.size();
}

// A chain's level is moved while the instrument does not answer, so that its
// read is owed; then, while the client thread is held, leaves are moved
// into it and out of it and the instrument answers again, so that the read
// is due while their notices wait. It is made once they are handled: read
// among them, its list would have the older ones applied to it again.
TEST_F(OwedReadsTest, AnOwedListIsReadOnceTheNoticesReceivedAreHandled) {
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel =
      client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(2, 1)));
  HearEverything(*client, sentinel);
  const std::int64_t containerId = server.ChainId(0, 1);
  const boost::intrusive_ptr<Object> container =
      client->GetObjectInternal(static_cast<uint64_t>(containerId));
  ASSERT_TRUE(container);
  ASSERT_TRUE(ListedAsTheInstrumentHasIt(*container));

  server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
  client->SetDefaultDeadline(300);
  ASSERT_TRUE(server.PublishMoved(containerId, ObjectTreeServer::kRootId, 0));
  ASSERT_TRUE(Heard(*sentinel, "Moved", 60s));
  ASSERT_FALSE(PlacedAsTheInstrumentHasIt(*container)) << "no read was owed";
  {
    ClientThreadHeld held(*client, server);
    for (int leaf = 1; leaf <= 7; ++leaf)
      ASSERT_TRUE(server.PublishMoved(server.LeafId(leaf), containerId, 0));
    for (int leaf = 1; leaf <= 7; leaf += 2)
      ASSERT_TRUE(server.PublishMoved(server.LeafId(leaf), ObjectTreeServer::kRootId, 0));
    client->SetDefaultDeadline(5000);
    server.DelayReplies("ObjectService", "GetDigest", 0ms);
    // Past the pause after the last unanswered round: the read is due as
    // soon as the client thread goes on.
    std::this_thread::sleep_for(3s);
  }
  HearEverything(*client, sentinel);
  (void)WaitFor(
      [&] { return ListedAsTheInstrumentHasIt(*container) && PlacedAsTheInstrumentHasIt(*container); }, 30s);
  EXPECT_TRUE(PlacedAsTheInstrumentHasIt(*container));
  VPM::GetDigestResponse digest;
  ASSERT_TRUE(server.DigestOf(containerId, &digest));
  EXPECT_EQ(ChildIds(*container), std::vector<uint64_t>(digest.child_id().begin(), digest.child_id().end()));
}

//==============================================================================
// A held proxy whose place is owed a read still names the parents it had, one
// of which the instrument then replaces: the client forgets what it files
// below the replaced child, but not this proxy, whose place the owed read
// settles. Once the instrument answers, it has the instrument's place and
// parent, and stays the proxy of its id.

// Six chains, one for each case.
class ReplacedParentTest : public ClientViewTest {
protected:
  ReplacedParentTest() : ClientViewTest({kLeaves, 6, 3, true}) {}

  // The index of `child` among the root's children now.
  int IndexBelowTheRoot(std::int64_t child) {
    VPM::GetDigestResponse root;
    EXPECT_TRUE(server.DigestOf(ObjectTreeServer::kRootId, &root));
    for (int i = 0; i < root.child_id_size(); ++i) {
      if (root.child_id(i) == child) return i;
    }
    ADD_FAILURE() << child << " is not below the root";
    return -1;
  }
};

TEST_F(ReplacedParentTest, AHeldProxyWhosePlaceIsOwedTakesTheInstrumentsOnceAnsweredBelowAReplacedParent) {
  enum class Owed {
    kRefresh,  // a leaf moved below a chain's last level, then back to the root: its own refresh
    kPlace,    // a chain's level 1 moved to the root, only level 2 held: the place below it
    kBoth,     // the same with level 1 held too: its refresh and the place below it
  };
  struct Case {
    const char* name;
    Owed owed;
    bool failureAnswers;  // the instrument answers reads with a failure, else not in time
    // Digests asked for again before the replacement: two rounds of owed
    // reads, the second of which carries the place below the moved level
    // from its proxy, still stale, and leaves only the level's refresh owed.
    int askedFirst;
    // Then the moved level's proxy is let go of, its refresh still owed:
    // what is below it is still owed the place that refresh was to carry.
    bool letGoOfTheLevel = false;
  };
  const Case cases[] = {
      {"a moved leaf's refresh, unanswered", Owed::kRefresh, false, 0},
      {"a moved leaf's refresh, failure answers", Owed::kRefresh, true, 0},
      {"the place below a moved level, unanswered", Owed::kPlace, false, 0},
      {"a moved level's refresh and the place below it, failure answers", Owed::kBoth, true, 0},
      {"a moved level's refresh owed past the place below it, failure answers", Owed::kBoth, true, 2},
      {"a moved level let go of with its refresh owed past the place below it, failure answers", Owed::kBoth,
       true, 2, true},
  };
  int chain = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    boost::intrusive_ptr<Object> sentinel =
        client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
    HearEverything(*client, sentinel);
    const std::int64_t leaf = server.LeafId(2 + chain);
    const std::int64_t level1 = server.ChainId(chain, 1);
    std::vector<boost::intrusive_ptr<Object>> held;
    if (c.owed == Owed::kRefresh) {
      held.push_back(client->GetObjectInternal(static_cast<uint64_t>(leaf)));
      ASSERT_TRUE(held.back());
      // Read while the instrument answers: it names the last level among its
      // parents.
      ASSERT_TRUE(server.PublishMoved(leaf, server.ChainId(chain, 2), 0));
      HearEverything(*client, sentinel);
      ASSERT_TRUE(WaitFor([&] { return Orrery::Test::PlacedAsTheInstrumentHasIt(server, *held.back()); }));
    } else {
      // A name of its own, for the root has a "Level 1" once one has moved
      // there.
      ASSERT_TRUE(server.PublishRenamed(level1, "Level 1 of chain " + std::to_string(chain)));
      if (c.owed == Owed::kBoth) held.push_back(client->GetObjectInternal(static_cast<uint64_t>(level1)));
      held.push_back(client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(chain, 2))));
    }
    for (const auto& object : held) ASSERT_TRUE(object);

    if (c.failureAnswers) {
      server.AnswerDigestsWith(VPM::RESULT_GENERIC_FAILURE);
    } else {
      server.DelayReplies("ObjectService", "GetDigest", 10min);
      client->SetDefaultDeadline(100);
    }
    if (c.owed == Owed::kRefresh) {
      ASSERT_TRUE(server.PublishMoved(leaf, ObjectTreeServer::kRootId, 0));
      // The level the leaf was below is replaced by its parent.
      ASSERT_NE(server.PublishChildReplaced(level1, 0), 0);
    } else {
      ASSERT_TRUE(server.PublishMoved(level1, ObjectTreeServer::kRootId, 0));
      if (c.askedFirst > 0) {
        HearEverything(*client, sentinel);
        const std::uint64_t asked = server.DigestCalls();
        ASSERT_TRUE(WaitFor([&] { return server.DigestCalls() >= asked + c.askedFirst; }, 60s));
      }
      if (c.letGoOfTheLevel) {
        held.erase(held.begin());
        // Nothing else holds it once a read of it under way has ended: it is
        // no longer filed.
        ASSERT_TRUE(
            WaitFor([&] { return !client->GetObjectWithoutCreating(static_cast<uint64_t>(level1)); }));
      }
      // The head the moved level was below is replaced by the root.
      const int head = IndexBelowTheRoot(server.ChainId(chain, 0));
      ASSERT_GE(head, 0);
      ASSERT_NE(server.PublishChildReplaced(ObjectTreeServer::kRootId, head), 0);
    }
    HearEverything(*client, sentinel);
    for (const auto& object : held) {
      ASSERT_FALSE(Orrery::Test::PlacedAsTheInstrumentHasIt(server, *object)) << "no read was owed";
    }

    server.AnswerDigestsWith(VPM::RESULT_OK);
    client->SetDefaultDeadline(5000);
    server.DelayReplies("ObjectService", "GetDigest", 0ms);
    // The reads owed are made on a schedule of their own.
    (void)WaitFor(
        [&] {
          for (const auto& object : held) {
            if (!Orrery::Test::PlacedAsTheInstrumentHasIt(server, *object)) return false;
          }
          return true;
        },
        30s);
    for (const auto& object : held) {
      SCOPED_TRACE("object " + std::to_string(object->GetObjectID()));
      VPM::GetDigestResponse digest;
      ASSERT_TRUE(server.DigestOf(static_cast<std::int64_t>(object->GetObjectID()), &digest));
      EXPECT_TRUE(object->IsInitialized());
      EXPECT_EQ(object->GetFullPath(), digest.full_path());
      EXPECT_EQ(static_cast<const RemoteObject&>(*object).GetParentIds(),
                std::vector<uint64_t>(digest.parent_id().begin(), digest.parent_id().end()));
      const Object* parent = object->GetParentObject();
      EXPECT_TRUE(parent != nullptr && parent->GetObjectID() == static_cast<uint64_t>(digest.parent_id(0)))
          << "its parent is " << (parent != nullptr ? std::to_string(parent->GetObjectID()) : "none");
      EXPECT_EQ(client->GetObjectInternal(static_cast<uint64_t>(digest.object_id())), object);
      EXPECT_EQ(client->GetObjectInternal(digest.full_path()), object);
    }
    ++chain;
  }
}

//==============================================================================
std::int64_t UndoManagerOf(const Object& object) {
  const auto* manager = dynamic_cast<const RemoteUndoManager*>(object.GetUndoManager());
  return manager != nullptr ? manager->GetId() : 0;
}

//==============================================================================
// A stream of child-changed notices to a held parent while the instrument
// leaves a read they would need unanswered.
enum class ChildStream {
  kReplaced,        // a new id for the child each time, no child held
  kChangedInside,   // the same id, of a child no proxy is held of
  kNewUndoManager,  // the same id, of a held child, naming a new undo manager
                    // each time, with only the undo status unanswered
};

const char* NameOf(ChildStream stream) {
  switch (stream) {
    case ChildStream::kReplaced:
      return "Replaced";
    case ChildStream::kChangedInside:
      return "ChangedInside";
    case ChildStream::kNewUndoManager:
      return "NewUndoManager";
  }
  return "Unknown";
}
// The root is held. However many such notices come while the instrument does
// not answer, each costs no deadline once one read has gone unanswered: the
// slot of a new child names it without a look-up, a child changed inside of
// which no proxy is filed has nothing to read, and an undo status unanswered
// marks the instrument silent as any other read does. 120 notices at a
// deadline of a second would take two minutes otherwise. Once the instrument
// answers, the client's view is the instrument's.
TEST_F(OwedReadsTest, ChildChangedNoticesAreHeardWhileAReadTheyNeedGoesUnanswered) {
  constexpr int kNotices = 120;
  for (const ChildStream stream :
       {ChildStream::kReplaced, ChildStream::kChangedInside, ChildStream::kNewUndoManager}) {
    SCOPED_TRACE(NameOf(stream));
    const std::unique_ptr<Client> client = Connected();
    ASSERT_TRUE(client);
    // Below a chain, whose head no notice here names.
    boost::intrusive_ptr<Object> sentinel =
        client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(2, 1)));
    HearEverything(*client, sentinel);
    const boost::intrusive_ptr<Object> root = client->GetObjectInternal(std::string("|"));
    ASSERT_TRUE(root);
    // The leaves come first among the root's children (replaced in an
    // earlier case, they have new ids).
    std::vector<boost::intrusive_ptr<Object>> leaves;
    if (stream == ChildStream::kNewUndoManager) {
      for (int leaf = 0; leaf < kLeaves; ++leaf) {
        leaves.push_back(client->GetObjectInternal(ChildIds(*root)[static_cast<size_t>(leaf)]));
        ASSERT_TRUE(leaves.back());
      }
      server.DelayReplies("UndoService", "GetStatus", kNoAnswer);
    } else {
      server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
    }
    client->SetDefaultDeadline(1000);
    std::int64_t undoManager = ObjectTreeServer::kFirstUndoManagerId + 1000;
    for (int notice = 0; notice < kNotices; ++notice) {
      const int leaf = notice % kLeaves;
      switch (stream) {
        case ChildStream::kReplaced:
          ASSERT_NE(server.PublishChildReplaced(ObjectTreeServer::kRootId, leaf), 0);
          break;
        case ChildStream::kChangedInside:
          ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, leaf));
          break;
        case ChildStream::kNewUndoManager:
          ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, leaf, ++undoManager));
          break;
      }
    }
    EXPECT_TRUE(Heard(*sentinel, "After the stream", 30s))
        << "the notices were not heard; the sentinel is still \"" << sentinel->GetName() << "\"";

    client->SetDefaultDeadline(5000);
    server.DelayReplies("ObjectService", "GetDigest", 0ms);
    server.DelayReplies("UndoService", "GetStatus", 0ms);
    EXPECT_TRUE(ListedAsTheInstrumentHasIt(*root));
    const std::vector<uint64_t> listed = ChildIds(*root);
    for (int leaf = 0; leaf < kLeaves; ++leaf) {
      SCOPED_TRACE("leaf " + std::to_string(leaf));
      const Object* child = root->GetMutableChildObject(leaf);
      EXPECT_EQ(child != nullptr ? child->GetObjectID() : 0, listed[static_cast<size_t>(leaf)]);
    }
    if (stream == ChildStream::kNewUndoManager) {
      // The last leaf refreshed names the last undo manager, once read.
      const Object& last = *leaves[(kNotices - 1) % kLeaves];
      EXPECT_TRUE(WaitFor([&] { return UndoManagerOf(last) == undoManager; }, 60s))
          << "names " << UndoManagerOf(last);
    }
  }
}

// An owed read the instrument has answered ends its silence: a notice heard
// then has its read made as it is handled, before the next notice, rather
// than owed to a later round.
TEST_F(NoticeReadsTest, OnceAnOwedReadIsAnsweredANoticesReadIsMadeAsItIsHeard) {
  const Object& owed = *children[1];
  const auto& later = static_cast<const RemoteObject&>(*children[2]);
  Marker marker(*client, server, [&] { return later.Refreshes(); });
  server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
  client->SetDefaultDeadline(200);
  const std::int64_t named = UndoManagerOf(owed) + 1;
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 1, named));
  ASSERT_TRUE(Heard(*sentinel, "Owed", 60s));
  ASSERT_NE(UndoManagerOf(owed), named) << "the notice's read was answered";

  client->SetDefaultDeadline(5000);
  server.DelayReplies("ObjectService", "GetDigest", 0ms);
  // The owed read is made and answered.
  ASSERT_TRUE(WaitFor([&] { return UndoManagerOf(owed) == named; }, 60s));
  const unsigned before = later.Refreshes();
  ChangeInside(2);
  ASSERT_TRUE(marker.Publish());
  const std::optional<std::uint64_t> refreshed = marker.First();
  ASSERT_TRUE(refreshed);
  EXPECT_GT(*refreshed, before) << "the read was owed while the instrument answers";
}

// A read owed already while the instrument is not known to be silent (owed
// by a read on another thread, which tells nothing of the client thread's
// reads) is not made for a notice that needs it: it waits for its turn once
// the notices are handled.
TEST_F(NoticeReadsTest, AReadOwedAlreadyIsNotMadeForANoticeThatNeedsIt) {
  auto& owed = static_cast<RemoteObject&>(*children[1]);
  const auto owedId = static_cast<std::int64_t>(owed.GetObjectID());
  // Its digests, asked through the client's one connection to the object
  // service, go unanswered; everything else is answered.
  server.Watch(server.LastAskerOf(owedId), owedId, true);
  Marker marker(*client, server, [&] { return server.WatchedDigests(owedId); });
  // Long enough that the notices below are handled within it, so that no
  // round runs before they are.
  client->SetDefaultDeadline(3000);
  {
    ClientThreadHeld held(*client, server);
    for (int notice = 0; notice < 3; ++notice) ChangeInside(1);
    ASSERT_TRUE(marker.Publish());
    ASSERT_TRUE(server.WaitUntilPublished(30s));
    // Owed by this thread, a deadline during which the notices reach the
    // client.
    ASSERT_FALSE(owed.InvalidateChildrenAndRefresh());
    ASSERT_EQ(server.WatchedDigests(owedId), 1u);
  }
  const std::optional<std::uint64_t> asked = marker.First();
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, 1u) << "the read owed was made for a notice";
  server.Unwatch();
}

// A refresh the instrument answers while it leaves the status of the undo
// manager the refresh names unanswered: that status read marks the
// instrument silent, as any other read does, so that the next notice's read
// is owed rather than made (and each such notice does not cost a deadline).
TEST_F(NoticeReadsTest, AnUnansweredUndoStatusMarksTheInstrumentSilent) {
  const auto& next = static_cast<const RemoteObject&>(*children[2]);
  Marker marker(*client, server, [&] { return next.Refreshes(); });
  server.DelayReplies("UndoService", "GetStatus", kNoAnswer);
  client->SetDefaultDeadline(200);
  const unsigned before = next.Refreshes();
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 1, UndoManagerOf(*children[1]) + 1));
  ChangeInside(2);
  ASSERT_TRUE(marker.Publish());
  const std::optional<std::uint64_t> refreshed = marker.First();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, before) << "the read was made after an undo status went unanswered";
  server.DelayReplies("UndoService", "GetStatus", 0ms);
}

// An owed refresh whose digest the instrument answers while it leaves the
// status of the undo manager the digest names unanswered is no answer: the
// instrument stays known not to answer, so that the read of the next notice
// is owed rather than made (made, each such read would cost a deadline, and
// the owed reads would take more than their share of the client thread).
TEST_F(NoticeReadsTest, AnOwedRefreshWhoseUndoStatusGoesUnansweredLeavesTheInstrumentSilent) {
  const Object& owed = *children[1];
  const auto& next = static_cast<const RemoteObject&>(*children[2]);
  struct Seen {
    unsigned refreshes;
    std::uint64_t statusReads;
  };
  std::mutex seenMutex;  // guards seen; a leaf lock
  Seen seen{};
  Marker marker(*client, server, [&] {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen = {next.Refreshes(), server.StatusCalls()};
    return 0;
  });
  server.DelayReplies("UndoService", "GetStatus", kNoAnswer);
  client->SetDefaultDeadline(200);
  // The first notice's read is made, its status unanswered; the second's is
  // owed.
  const std::int64_t first = UndoManagerOf(owed) + 1;
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 1, first));
  ASSERT_TRUE(Heard(*sentinel, "Read", 60s));
  ASSERT_EQ(UndoManagerOf(owed), first);
  // Its status, owed too, is published, so that its owed read is answered
  // without asking: in whichever order the round makes the two, only the
  // refresh's unanswered status can leave the instrument silent.
  ASSERT_TRUE(server.PublishUndoStatusChanged(first, "published"));
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 1, first + 1));
  ASSERT_TRUE(Heard(*sentinel, "Owed", 60s));
  ASSERT_EQ(UndoManagerOf(owed), first) << "the read was made while the instrument was known not to answer";
  // A round makes the owed refresh: the digest is answered, the status of
  // the manager it names is not.
  ASSERT_TRUE(WaitFor([&] { return UndoManagerOf(owed) == first + 1; }, 60s));
  const unsigned before = next.Refreshes();
  const std::uint64_t statusReads = server.StatusCalls();
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 2, first + 2));
  ASSERT_TRUE(marker.Publish());
  ASSERT_TRUE(marker.First());
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(seen.refreshes, before) << "the notice's read was made after a half-answered owed read";
  EXPECT_EQ(seen.statusReads, statusReads) << "an undo status was read for the notice";
  server.DelayReplies("UndoService", "GetStatus", 0ms);
}

// The client thread's look-up of an undo manager, its own status read
// answered, is handed the manager another thread made first, whose read got
// no answer there: that status is owed, but the instrument answered the
// client thread, which is not to take it for silent (its next notice's read
// is made, not owed). Whether the other thread's manager is filed first
// depends on the two reads' timing, arranged here with margins; a round
// where it was not is tried again.
TEST_F(NoticeReadsTest, AnotherThreadsUnansweredStatusDoesNotMakeTheInstrumentSilent) {
  const Object& named = *children[1];
  const auto& next = static_cast<const RemoteObject&>(*children[2]);
  Marker marker(*client, server, [&] { return next.Refreshes(); });
  client->SetDefaultDeadline(1000);
  bool handedTheOthers = false;
  for (int round = 1; round <= 10 && !handedTheOthers; ++round) {
    const std::int64_t id = UndoManagerOf(named) + 1000;
    server.DelayReplies("UndoService", "GetStatus", kNoAnswer);
    const std::uint64_t asked = server.StatusCalls();
    boost::shared_ptr<RemoteUndoManager> others;
    std::thread other([&] { others = RemoteUndoManager::GetRemoteUndoManager(client.get(), id); });
    ASSERT_TRUE(WaitFor([&] { return server.StatusCalls() > asked; }, 60s));
    // The client thread's read goes out half a deadline after the other's
    // and is answered after the other's deadline ran out, within its own.
    server.DelayReplies("UndoService", "GetStatus", 700ms);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 1, id));
    other.join();
    ASSERT_TRUE(WaitFor([&] { return UndoManagerOf(named) == id; }, 60s));
    handedTheOthers = others && named.GetUndoManager() == others.get();
    server.DelayReplies("UndoService", "GetStatus", 0ms);
  }
  ASSERT_TRUE(handedTheOthers) << "the other thread's manager was never filed first";
  const unsigned before = next.Refreshes();
  ChangeInside(2);
  ASSERT_TRUE(marker.Publish());
  const std::optional<std::uint64_t> refreshed = marker.First();
  ASSERT_TRUE(refreshed);
  EXPECT_GT(*refreshed, before) << "the read was owed as though the instrument had not answered";
}

// One object whose reads the instrument always answers with a failure: an
// answer is no silence, so the reads other notices need are made as they
// are heard, also after rounds that met only its failures. Its read stays
// owed and is made again once a second at most, not for each notice that
// needs it: a stream of them, each handled before the next, costs no read
// each. Once the instrument reads it, the owed read brings its state.
TEST_F(NoticeReadsTest, AnObjectWhoseReadsFailHoldsBackNoOtherRead) {
  constexpr int kNotices = 20;
  const Object& failing = *children[1];
  const auto failingId = static_cast<std::int64_t>(failing.GetObjectID());
  const auto& other = static_cast<const RemoteObject&>(*children[2]);
  Marker marker(*client, server, [&] { return other.Refreshes(); });
  client->SetDefaultDeadline(5000);
  server.Watch(server.LastAskerOf(failingId), failingId, false);
  server.AnswerDigestsOfWith(failingId, VPM::RESULT_GENERIC_FAILURE);
  const std::int64_t named = UndoManagerOf(failing) + 1;
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 1, named));
  // Read for the notice, then owed and made again.
  ASSERT_TRUE(WaitFor([&] { return server.WatchedDigests(failingId) >= 3; }, 60s));

  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t before = server.WatchedDigests(failingId);
  for (int notice = 0; notice < kNotices; ++notice) {
    ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 1, named));
    ASSERT_TRUE(Heard(*sentinel, "Notice " + std::to_string(notice), 60s));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  const std::uint64_t made = server.WatchedDigests(failingId) - before;
  EXPECT_LE(made, static_cast<std::uint64_t>(took.count()) + 2)
      << "its read was made " << made << " times for " << kNotices << " notices in " << took.count() << " s";

  const unsigned refreshes = other.Refreshes();
  ChangeInside(2);
  ASSERT_TRUE(marker.Publish());
  const std::optional<std::uint64_t> refreshed = marker.First();
  ASSERT_TRUE(refreshed);
  EXPECT_GT(*refreshed, refreshes) << "the read was owed as though the instrument had not answered";
  EXPECT_NE(UndoManagerOf(failing), named);

  server.AnswerDigestsOfWith(0, VPM::RESULT_OK);
  EXPECT_TRUE(WaitFor([&] { return UndoManagerOf(failing) == named; }, 60s))
      << "the owed read was not made once answered";
  server.Unwatch();
}

// An object whose reads go unanswered, at a deadline longer than a second:
// after a round whose read got no answer, the next waits twice as long as
// that round took, so that owed reads take at most a third of the client
// thread's time however long the deadline. The reads of two rounds in a
// row come in a deadline and twice that apart at least (a pause of a second
// would have them a deadline and a second apart).
TEST_F(NoticeReadsTest, AfterAnUnansweredRoundTheNextWaitsTwiceItsLength) {
  constexpr auto kDeadline = 2500ms;
  const auto silentId = static_cast<std::int64_t>(children[1]->GetObjectID());
  // Its digests go unanswered; everything else is answered.
  server.Watch(server.LastAskerOf(silentId), silentId, true);
  client->SetDefaultDeadline(static_cast<int>(kDeadline.count()));
  ChangeInside(1);
  // Read for the notice, then by two rounds.
  ASSERT_TRUE(WaitFor([&] { return server.WatchedDigests(silentId) >= 3; }, 60s));
  const std::vector<std::chrono::steady_clock::time_point> came = server.WatchedDigestTimes(silentId);
  const std::chrono::duration<double> apart = came[2] - came[1];
  EXPECT_GE(apart.count(), 6.0) << "the second round came " << apart.count() << " s after the first";
  server.Unwatch();
}

// A held leaf is moved below a chain's level, whose head the instrument then
// replaces: the directory forgets the leaf, which the user still holds and
// which still hears the notices of its id. While the instrument does not
// answer, such a notice costs no deadline either: its read (here the new
// descriptor of a reassignment) is not made, and the proxy stays as it was.
// Ten reassignments at a deadline of a second would take ten seconds
// otherwise, each read made and unanswered.
TEST_F(OwedReadsTest, NoticesToAHeldProxyTheDirectoryForgotCostNoDeadlineWhileTheInstrumentIsSilent) {
  constexpr int kNotices = 10;
  const std::unique_ptr<Client> client = Connected();
  ASSERT_TRUE(client);
  boost::intrusive_ptr<Object> sentinel = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  HearEverything(*client, sentinel);
  const std::int64_t leafId = server.LeafId(2);
  const boost::intrusive_ptr<Object> leaf = client->GetObjectInternal(static_cast<uint64_t>(leafId));
  // Moved once the instrument is silent, so that the client knows it is.
  const boost::intrusive_ptr<Object> other =
      client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(3)));
  ASSERT_TRUE(leaf && other);
  ASSERT_TRUE(server.PublishMoved(leafId, server.ChainId(0, 2), 0));
  HearEverything(*client, sentinel);
  ASSERT_TRUE(WaitFor([&] { return PlacedAsTheInstrumentHasIt(*leaf); }));
  VPM::GetDigestResponse root;
  ASSERT_TRUE(server.DigestOf(ObjectTreeServer::kRootId, &root));
  const auto head = std::find(root.child_id().begin(), root.child_id().end(), server.ChainId(0, 0));
  ASSERT_NE(head, root.child_id().end());
  ASSERT_NE(server.PublishChildReplaced(ObjectTreeServer::kRootId,
                                        static_cast<int>(head - root.child_id().begin())),
            0);
  HearEverything(*client, sentinel);
  ASSERT_NE(client->GetObjectWithoutCreating(static_cast<uint64_t>(leafId)), leaf.get())
      << "the directory still files the leaf";

  server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
  server.DelayReplies("ParameterDescriptorService", "GetDigest", kNoAnswer);
  server.DelayReplies("ParameterDescriptorService", "GetMultipleDigests", kNoAnswer);
  client->SetDefaultDeadline(1000);
  ASSERT_TRUE(server.PublishMoved(server.LeafId(3), server.ChainId(1, 1), 0));
  ASSERT_TRUE(Heard(*sentinel, "Silent", 60s));
  ASSERT_FALSE(PlacedAsTheInstrumentHasIt(*other)) << "the instrument answered";

  const ParameterDescriptor* const descriptor = leaf->GetParameterDescriptor();
  Marker marker(*client, server, [&] { return server.Calls(); });
  const std::uint64_t before = server.Calls();
  for (int notice = 0; notice < kNotices; ++notice) {
    ASSERT_TRUE(server.PublishDescriptorReassigned(leafId, notice % 2 == 0
                                                               ? ObjectTreeServer::kOtherLeafDescriptorId
                                                               : ObjectTreeServer::kSpareDescriptorId));
  }
  ASSERT_TRUE(marker.Publish());
  const std::optional<std::uint64_t> calls = marker.First();
  ASSERT_TRUE(calls);
  // The owed reads' rounds, each after a pause of a second at least, make
  // one or two meanwhile at most.
  EXPECT_LT(*calls - before, static_cast<std::uint64_t>(kNotices / 2)) << "reads made for the notices";
  EXPECT_EQ(leaf->GetParameterDescriptor(), descriptor);
  server.DelayReplies("ObjectService", "GetDigest", 0ms);
  server.DelayReplies("ParameterDescriptorService", "GetDigest", 0ms);
  server.DelayReplies("ParameterDescriptorService", "GetMultipleDigests", 0ms);
}

// Behind a listener slower than a steady stream of notices, the client never
// catches up with them; the reads owed are made all the same, a round due
// running once it has waited a deadline for the notices.
TEST_F(NoticeReadsTest, ReadsOwedAreMadeUnderAStreamTheClientCannotCatchUpWith) {
  server.DelayReplies("ObjectService", "GetDigest", kNoAnswer);
  client->SetDefaultDeadline(200);
  const int count = static_cast<int>(children.size());
  for (int child = 0; child < count; ++child) ChangeInside(child);
  ASSERT_TRUE(Heard(*sentinel, "Owed", 60s));

  Marker slow(*client, server, [] {
    std::this_thread::sleep_for(5ms);
    return 0;
  });
  client->SetDefaultDeadline(1000);
  const std::uint64_t before = server.DigestCalls();
  server.DelayReplies("ObjectService", "GetDigest", 0ms);
  std::atomic<bool> done{false};
  std::thread stream([&] {
    while (!done && slow.Publish()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(WaitFor([&] { return server.DigestCalls() >= before + children.size(); }, 60s))
      << "read " << server.DigestCalls() - before << " of " << children.size();
  done = true;
  stream.join();
}

}  // namespace
}  // namespace Orrery
