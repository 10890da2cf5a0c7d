// The client's object directory on a generated tree deeper and wider than the
// simulated instrument's: releasing and closing take each released object out
// of every index (by id, by path and by ancestor) and leave the others filed;
// renames reach proxies however their making and the notice interleave.

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "Object/RemoteObject.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using namespace std::chrono_literals;
using Test::ObjectTreeServer;
using Test::Renamed;
using Test::WaitFor;

constexpr int kWide = 20;
constexpr int kDepth = 150;

class ObjectDirectoryTest : public ::testing::Test {
protected:
  ObjectDirectoryTest() : server({kWide, 2, kDepth}) {}

  void SetUp() override {
    client.SetSoundLibraryFactory(nullptr);
    ASSERT_EQ(client.Connect("directory", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, std::chrono::milliseconds(10000)));
  }

  uint64_t Chain(int chain, int level) const { return static_cast<uint64_t>(server.ChainId(chain, level)); }

  // Whether every level of a chain is filed (by id and by its path), or none.
  bool ChainFiled(int chain, bool filed, int from = 0) {
    for (int level = from; level < kDepth; ++level) {
      const bool byId = client.GetObjectWithoutCreating(Chain(chain, level)) != nullptr;
      const bool byPath = client.GetObjectWithoutCreating(server.ChainPath(chain, level)) != nullptr;
      if (byId != filed || byPath != filed) return false;
    }
    return true;
  }

  void Publish(const VPM::ServerPublishMessage& message) { ASSERT_TRUE(server.Publish(message)); }

  ObjectTreeServer server;
  Client client;
};

TEST_F(ObjectDirectoryTest, ReleasingAndClosingUnfileExactlyTheReleasedObjects) {
  // Chain 0 held through its leaf alone: each level holds the parent it found.
  boost::intrusive_ptr<Object> leaf = client.GetObjectInternal(server.ChainPath(0, kDepth - 1));
  ASSERT_TRUE(leaf);
  int above = 0;
  for (Object* up = leaf->GetParentObject(); up != nullptr; up = up->GetParentObject()) ++above;
  EXPECT_EQ(above, kDepth);  // the chain's other levels and the root
  // Chain 1 and the leaves held from the root down.
  boost::intrusive_ptr<Object> root = client.GetObjectInternal("|");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->GetNumChildObjects(), kWide + 2);
  for (int i = 0; i < kWide; ++i) ASSERT_NE(root->GetMutableChildObject(i), nullptr);
  Object* level = root->GetMutableChildObject(kWide + 1);
  for (int l = 1; l < kDepth && level != nullptr; ++l) level = level->GetMutableChildObject(0);
  ASSERT_NE(level, nullptr);
  EXPECT_TRUE(ChainFiled(0, true));
  EXPECT_TRUE(ChainFiled(1, true));

  // Released from the leaf: the chain unwinds level by level.
  leaf.reset();
  ASSERT_TRUE(WaitFor([&] { return ChainFiled(0, false); }));
  EXPECT_TRUE(ChainFiled(1, true));
  EXPECT_EQ(client.GetObjectWithoutCreating("|"), root.get());

  // Renames reach the descendants through the ancestor index: none of the
  // released chain (their entries went with them), every level of the other.
  Publish(Renamed(server.ChainId(0, 0), "Gone"));
  Publish(Renamed(server.ChainId(1, 0), "Renamed"));
  std::string path = "|Renamed";
  ASSERT_TRUE(WaitFor([&] { return client.GetObjectWithoutCreating(path) != nullptr; }));
  for (int l = 0; l < kDepth; ++l) {
    if (l > 0) path += "|Level " + std::to_string(l);
    RemoteObject* object = client.GetObjectWithoutCreating(path);
    ASSERT_NE(object, nullptr) << path;
    EXPECT_EQ(object->GetObjectID(), Chain(1, l));
    EXPECT_EQ(object->GetFullPath(), path);
    EXPECT_EQ(client.GetObjectWithoutCreating(server.ChainPath(1, l)), nullptr);
  }
  EXPECT_EQ(client.GetObjectWithoutCreating("|Gone"), nullptr);

  // A replaced child unfiles its descendants only (the notification's own
  // object has no listener here; the directory acts on it all the same).
  VPM::ServerPublishMessage replaced;
  replaced.set_object_id(99);
  replaced.mutable_object_child_changed()->set_old_child_object_id(server.ChainId(1, 100));
  Publish(replaced);
  ASSERT_TRUE(WaitFor([&] { return client.GetObjectWithoutCreating(Chain(1, 101)) == nullptr; }));
  for (int l = 0; l < kDepth; ++l)
    EXPECT_EQ(client.GetObjectWithoutCreating(Chain(1, l)) != nullptr, l <= 100) << l;

  // The rest goes with the root, filed or not.
  root.reset();
  ASSERT_TRUE(WaitFor([&] { return client.GetObjectWithoutCreating(Chain(1, 0)) == nullptr; }));
  for (int i = 0; i < kWide; ++i) EXPECT_EQ(client.GetObjectWithoutCreating(server.LeafId(i)), nullptr);
  client.Close();
  EXPECT_TRUE(client.IsClosed());
}

TEST_F(ObjectDirectoryTest, ACloseUnfilesEverythingAndProxiesHeldOnOutliveIt) {
  boost::intrusive_ptr<Object> leaf = client.GetObjectInternal(server.ChainPath(1, kDepth - 1));
  ASSERT_TRUE(leaf);
  for (Object* up = leaf->GetParentObject(); up != nullptr; up = up->GetParentObject()) {
  }
  client.Close();
  ASSERT_EQ(client.Connect("directory", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
  EXPECT_TRUE(ChainFiled(1, false));
  // A new proxy for the same object; the old one's going unfiles nothing new.
  boost::intrusive_ptr<Object> again = client.GetObjectInternal(server.ChainPath(1, kDepth - 1));
  ASSERT_TRUE(again);
  EXPECT_NE(again, leaf);
  leaf.reset();
  EXPECT_EQ(client.GetObjectWithoutCreating(Chain(1, kDepth - 1)), again.get());
  for (Object* up = again->GetParentObject(); up != nullptr; up = up->GetParentObject()) {
  }
  EXPECT_TRUE(ChainFiled(1, true));
}

// Tells when a notice for its id has been handled: the client thread has
// then also deleted what was let go of before that notice.
struct Marker : ServerMessageListener {
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override { ++heard; }
  std::atomic<int> heard{0};
};

// The instrument deletes an object while the client refreshes it: the
// refresh fails and leaves the proxy without an id. Let go of then, it is
// still taken out of the listener lists and the directory under the id it
// was filed with, so that a later notice for that id reaches nothing of it
// once it has been deleted.
TEST_F(ObjectDirectoryTest, AProxyWhoseRefreshFailedIsUnfiledUnderItsOwnIdWhenLetGoOf) {
  const boost::intrusive_ptr<Object> root = client.GetObjectInternal("|");
  boost::intrusive_ptr<Object> leaf = client.GetObjectInternal("|Item 5");
  ASSERT_TRUE(root && leaf);
  const uint64_t id = leaf->GetObjectID();
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, 5));
  ASSERT_TRUE(server.PublishObjectDeleted(server.LeafId(5)));
  ASSERT_TRUE(WaitFor([&] { return !leaf->IsInitialized(); }));
  leaf.reset();

  Marker marker;
  client.AddServerMessageListener(Chain(1, 0), &marker);
  VPM::ServerPublishMessage notice;
  notice.set_object_id(static_cast<int64_t>(Chain(1, 0)));
  notice.mutable_object_enablement_changed()->set_enabled(true);
  Publish(notice);
  ASSERT_TRUE(WaitFor([&] { return marker.heard == 1; }));
  EXPECT_EQ(client.GetObjectWithoutCreating(id), nullptr);
  Publish(Renamed(static_cast<int64_t>(id), "Item 5 again"));
  Publish(notice);
  EXPECT_TRUE(WaitFor([&] { return marker.heard == 2; }));
  client.RemoveServerMessageListener(Chain(1, 0), &marker);
}

// The instrument renames or deletes an object, or renames one above it,
// after answering a look-up's digest and before the client files the proxy
// made from it: the proxy takes the name and path the notice gave, as one
// filed before it would have, and is filed under that path; a deleted one is
// not handed out, as by a look-up after the deletion.
TEST_F(ObjectDirectoryTest, ARenameOrDeletionHeardWhileAProxyIsMadeReachesIt) {
  struct Case {
    const char* name;
    int chain, level;  // the object looked up
    int changedLevel;  // the object renamed or deleted, in the same chain
    bool deleted;
  };
  const Case cases[] = {
      {"the object itself", 0, 40, 40, false},
      {"its parent", 0, 80, 79, false},
      {"the head of its chain", 1, 60, 0, false},
      {"the object deleted", 1, 100, 100, true},
  };
  // Looked up by id, it also names the connection the client asks digests on.
  const boost::intrusive_ptr<Object> sentinel =
      client.GetObjectInternal(static_cast<uint64_t>(server.LeafId(0)));
  ASSERT_TRUE(sentinel);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = server.ChainId(c.chain, c.level);
    // Its digest is kept back until the change has been heard, however long
    // a loaded machine takes to hand the client the notices.
    server.Watch(server.LastAskerOf(server.LeafId(0)), id, true);
    auto lookUp =
        std::async(std::launch::async, [&] { return client.GetObjectInternal(static_cast<uint64_t>(id)); });
    // Its digest is made, with the old names, and kept back.
    ASSERT_TRUE(WaitFor([&] { return server.WatchedDigests(id) >= 1; }, 30s));
    const std::int64_t changed = server.ChainId(c.chain, c.changedLevel);
    ASSERT_TRUE(c.deleted ? server.PublishObjectDeleted(changed)
                          : server.PublishRenamed(changed, std::string("Renamed ") + c.name));
    // Notices are heard in order: once the sentinel's is, so is the change.
    const std::string heard = "Sentinel " + std::to_string(++round);
    ASSERT_TRUE(server.PublishRenamed(server.LeafId(0), heard));
    ASSERT_TRUE(WaitFor([&] { return heard == sentinel->GetName(); }, 30s));
    // Released until it returns, so that a look-up that asks again ends too.
    while (lookUp.wait_for(20ms) != std::future_status::ready) server.ReleaseParked();
    server.Unwatch();

    const boost::intrusive_ptr<Object> made = lookUp.get();
    if (c.deleted) {
      EXPECT_FALSE(made);
      EXPECT_FALSE(client.GetObjectInternal(static_cast<uint64_t>(id)));
      continue;
    }
    ASSERT_TRUE(made);
    std::string name, path;
    ASSERT_TRUE(server.Describe(id, &name, &path));
    EXPECT_EQ(made->GetName(), name);
    EXPECT_EQ(made->GetFullPath(), path);
    EXPECT_EQ(client.GetObjectWithoutCreating(path), made.get());
  }
}

// A proxy the directory no longer files (kept past a reconnect, or
// forgotten below a child the instrument changed) is asked for a child: the
// child, which the directory files, names the directory's proxy of its
// parent, which hears the notices, not the one that listed it.
TEST_F(ObjectDirectoryTest, AChildFoundThroughAProxyTheDirectoryNoLongerFilesNamesTheDirectorysParent) {
  struct Case {
    const char* name;
    bool reconnect;  // otherwise the chain's head is changed inside
  };
  const Case cases[] = {{"kept past a reconnect", true}, {"forgotten below a changed child", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int chain = c.reconnect ? 0 : 1;
    const boost::intrusive_ptr<Object> kept = client.GetObjectInternal(Chain(chain, 1));
    ASSERT_TRUE(kept);
    if (c.reconnect) {
      client.Close();
      ASSERT_EQ(client.Connect("directory", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    } else {
      ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, kWide + chain));
      ASSERT_TRUE(WaitFor([&] { return client.GetObjectWithoutCreating(Chain(chain, 1)) != kept.get(); }));
    }
    Object* child = kept->GetMutableChildObject(0);
    ASSERT_NE(child, nullptr);
    const boost::intrusive_ptr<Object> current = client.GetObjectInternal(Chain(chain, 1));
    ASSERT_TRUE(current);
    ASSERT_NE(current, kept);
    EXPECT_EQ(child->GetParentObject(), current.get());
    const std::string renamed = std::string("Renamed, ") + c.name;
    // Published again until heard: right after a reconnect the client's
    // subscription may not yet have reached the publisher.
    ASSERT_TRUE(WaitFor([&] {
      if (renamed == current->GetName()) return true;
      EXPECT_TRUE(server.PublishRenamed(server.ChainId(chain, 1), renamed));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return renamed == current->GetName();
    }));
    EXPECT_EQ(child->GetParentObject()->GetName(), renamed);
    std::string name, path;
    ASSERT_TRUE(server.Describe(server.ChainId(chain, 2), &name, &path));
    EXPECT_EQ(child->GetFullPath(), path);
  }
}

}  // namespace
}  // namespace Orrery
