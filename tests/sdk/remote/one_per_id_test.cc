// What the client hands out for one id is one object, however many threads
// ask at once and whichever route makes it: proxies by id and by path,
// descriptors alone and in bulk, undo managers (each client its own), and
// the proxies of modulation targets. The instrument holds the first asker's
// answer back until the second has asked too, so both look-ups are under way
// at once in every run.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "API/ServerMessageListener.h"
#include "Object/Object.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

using Test::ObjectTreeServer;
using Test::Renamed;
using Test::WaitFor;
using Question = ObjectTreeServer::Question;
using namespace std::chrono_literals;

// A bound on a hold that the second question ends at once; reached only
// when the second look-up never asks.
constexpr auto kHoldBound = 20s;

std::unique_ptr<Client> Connected(ObjectTreeServer& server) {
  auto client = std::make_unique<Client>();
  client->SetSoundLibraryFactory(nullptr);
  if (client->Connect("one per id", server.RpcEndpoint(), server.PublishEndpoint(), "") != 0) return nullptr;
  return client;
}

class OnePerIdTest : public ::testing::Test {
protected:
  OnePerIdTest() : server({6, 1, 3, true}) {}

  void SetUp() override {
    client = Connected(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
  }

  // `first` on another thread, its answer held back until `second`, on this
  // thread, has asked the same; returns what each was handed.
  template <typename Result, typename First, typename Second>
  std::pair<Result, Result> AtOnce(Question question, std::int64_t id, First first, Second second) {
    const std::uint64_t heldBefore = server.AskedAgainWhileHeld();
    server.HoldBackUntilAskedAgain(question, id, kHoldBound);
    auto firstAnswer = std::async(std::launch::async, first);
    EXPECT_TRUE(WaitFor([&] { return server.Holding(); }));
    Result secondAnswer = second();
    Result firstResult = firstAnswer.get();
    // Both look-ups were under way at once.
    EXPECT_EQ(server.AskedAgainWhileHeld(), heldBefore + 1);
    return {firstResult, secondAnswer};
  }

  ObjectTreeServer server;
  std::unique_ptr<Client> client;
};

TEST_F(OnePerIdTest, ConcurrentFirstLookUpsOfAnObjectHandOutOneProxyThatRenamesReach) {
  struct Case {
    const char* name;
    bool firstByPath, secondByPath;
  };
  const Case cases[] = {
      {"both by id", false, false},
      {"both by path", true, true},
      {"by path, then by id", true, false},
      {"by id, then by path", false, true},
  };
  int leaf = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = server.LeafId(leaf);
    const std::string path = "|Item " + std::to_string(leaf);
    const auto lookUp = [&](bool byPath) {
      return byPath ? client->GetObjectInternal(path) : client->GetObjectInternal(static_cast<uint64_t>(id));
    };
    const auto [first, second] = AtOnce<boost::intrusive_ptr<Object>>(
        Question::kObjectDigest, id, [&] { return lookUp(c.firstByPath); },
        [&] { return lookUp(c.secondByPath); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(client->GetObjectInternal(static_cast<uint64_t>(id)), first);
    EXPECT_EQ(client->GetObjectInternal(path), first);

    // The rename reaches the one proxy handed out: its name and its path.
    const std::string renamed = "Renamed " + std::to_string(leaf);
    ASSERT_TRUE(server.Publish(Renamed(id, renamed)));
    EXPECT_TRUE(WaitFor([&] { return client->GetObjectWithoutCreating("|" + renamed) != nullptr; }));
    EXPECT_EQ(static_cast<Object*>(client->GetObjectWithoutCreating("|" + renamed)), first.get());
    EXPECT_EQ(first->GetFullPath(), "|" + renamed);
    EXPECT_STREQ(first->GetName(), renamed.c_str());
    EXPECT_EQ(second->GetFullPath(), "|" + renamed);
    ++leaf;
  }
}

// Holds the client thread inside its call for each rename notice of one id
// until the test lets that notice go. Registered before the object's proxy
// listens, it is called after the directory's step of the notice and before
// the proxy's own handling of it.
class RenameHold : public ServerMessageListener {
public:
  RenameHold(Client& client, std::uint64_t id) : client(client), id(id) {
    client.AddServerMessageListener(id, this);
  }
  ~RenameHold() override {
    LetGo(std::numeric_limits<int>::max());
    client.RemoveServerMessageListener(id, this);
  }
  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) override {
    if (message.server_message_type_case() != VeskProtocolMessage::ServerPublishMessage::kObjectRenamed)
      return;
    std::unique_lock<std::mutex> lock(mutex);
    const int notice = held++;
    letGoChanged.wait_for(lock, kHoldBound, [&] { return letGoUpTo > notice; });
  }
  // The first `notices` go on.
  void LetGo(int notices) {
    std::lock_guard<std::mutex> lock(mutex);
    letGoUpTo = notices;
    letGoChanged.notify_all();
  }

private:
  Client& client;
  const std::uint64_t id;
  std::mutex mutex;  // guards the two counts
  std::condition_variable letGoChanged;
  int held = 0, letGoUpTo = 0;
};

// The names an object's listeners read as each rename is told.
class RenameWatcher : public Object::Listener {
public:
  void ObjectDeleted(Object*) override {}
  void ObjectRenamed(Object* object) override {
    std::lock_guard<std::mutex> lock(mutex);
    told.emplace_back(object->GetName());
  }
  std::vector<std::string> Told() {
    std::lock_guard<std::mutex> lock(mutex);
    return told;
  }

private:
  std::mutex mutex;  // guards told
  std::vector<std::string> told;
};

// A thread that finds an object at the path a rename gave it reads the name
// that path ends with, also while the object's own handling of the notice is
// yet to come (the client thread held just before it); the object's
// listeners then hear each rename once, and a rename to the name it has is
// no change.
TEST_F(OnePerIdTest, AnObjectFoundAtItsNewPathHasItsNewName) {
  const std::int64_t id = server.LeafId(5);
  std::optional<RenameHold> hold(std::in_place, *client, static_cast<std::uint64_t>(id));
  const boost::intrusive_ptr<Object> proxy = client->GetObjectInternal(static_cast<uint64_t>(id));
  ASSERT_TRUE(proxy);
  RenameWatcher watcher;
  proxy->AddListener(&watcher);
  constexpr int kRenames = 300;
  std::vector<std::string> names;
  int oldNames = 0, toldEarly = 0;
  // Failures end the loop rather than the test, which lets go of its
  // listeners at the end.
  for (int i = 0; i < kRenames; ++i) {
    names.push_back("Renamed " + std::to_string(i));
    Object* found = nullptr;
    if (!server.Publish(Renamed(id, names.back())) ||
        !WaitFor([&] { return (found = client->GetObjectWithoutCreating("|" + names.back())) != nullptr; })) {
      ADD_FAILURE() << names.back() << " not found";
      break;
    }
    EXPECT_EQ(found, proxy.get());
    if (names.back() != found->GetName()) ++oldNames;
    // Read inside the hold: the proxy has not told this rename yet.
    if (watcher.Told().size() != names.size() - 1) ++toldEarly;
    hold->LetGo(i + 1);
  }
  EXPECT_EQ(oldNames, 0) << "renames of " << kRenames << " whose new path gave the old name";
  EXPECT_EQ(toldEarly, 0) << "renames of " << kRenames << " told before the new path was looked up";
  hold.reset();

  EXPECT_TRUE(server.Publish(Renamed(id, names.back())));
  names.push_back("Renamed again");
  EXPECT_TRUE(server.Publish(Renamed(id, names.back())));
  EXPECT_TRUE(WaitFor([&] { return watcher.Told().size() >= names.size(); }));
  proxy->RemoveListener(&watcher);
  EXPECT_EQ(watcher.Told(), names);
}

// On the client thread, inside the child-added notice of a move of `id` and
// so before the client reads the moved object again, has the instrument
// rename it: the read brings the new name before its rename notice comes.
class RenameInsideMove : public ServerMessageListener {
public:
  RenameInsideMove(Client& client, ObjectTreeServer& server, std::vector<std::int64_t> parents,
                   std::int64_t id)
      : client(client), server(server), parents(std::move(parents)), id(id) {
    for (const std::int64_t parent : this->parents)
      client.AddServerMessageListener(static_cast<std::uint64_t>(parent), this);
  }
  ~RenameInsideMove() override {
    for (const std::int64_t parent : parents)
      client.RemoveServerMessageListener(static_cast<std::uint64_t>(parent), this);
  }
  // The names the next move's notice gives, in turn.
  void RenameOnNextMove(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex);
    pending = std::move(names);
  }
  bool Renamed() {
    std::lock_guard<std::mutex> lock(mutex);
    return pending.empty();
  }
  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) override {
    if (!message.has_object_child_added()) return;
    const auto& added = message.object_child_added().child_object_id();
    if (std::find(added.begin(), added.end(), id) == added.end()) return;
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& name : pending) EXPECT_TRUE(server.PublishRenamed(id, name)) << name;
    pending.clear();
  }

private:
  Client& client;
  ObjectTreeServer& server;
  const std::vector<std::int64_t> parents;
  const std::int64_t id;
  std::mutex mutex;  // guards pending
  std::vector<std::string> pending;
};

// An object moved back and forth and renamed right after each move: the
// client's read of it after the move already has the new name, and each
// rename is still told to its listeners once, with its name; so is a plain
// rename after it, and each of two renames that one read brings in as one.
TEST_F(OnePerIdTest, ARenameRightAfterAMoveIsToldOnce) {
  const std::int64_t id = server.LeafId(4);
  const std::int64_t level = server.ChainId(0, 1);
  RenameInsideMove inside(*client, server, {ObjectTreeServer::kRootId, level}, id);
  const boost::intrusive_ptr<Object> proxy = client->GetObjectInternal(static_cast<uint64_t>(id));
  ASSERT_TRUE(proxy);
  RenameWatcher watcher;
  proxy->AddListener(&watcher);
  constexpr int kRounds = 20;
  std::vector<std::string> names;
  // Failures end the loop rather than the test, which lets go of its
  // listeners at the end.
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = std::to_string(round);
    std::vector<std::string> renames{"Moved " + tag};
    if (round % 2 == 1) renames.push_back("Moved again " + tag);
    inside.RenameOnNextMove(renames);
    names.insert(names.end(), renames.begin(), renames.end());
    const bool moved = server.PublishMoved(id, round % 2 == 0 ? level : ObjectTreeServer::kRootId, 0) &&
                       WaitFor([&] { return inside.Renamed(); });
    names.push_back("Plain " + tag);
    if (!moved || !server.PublishRenamed(id, names.back())) {
      ADD_FAILURE() << "round " << round << " not made";
      break;
    }
  }
  // The last plain rename is told with or without the others.
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> told = watcher.Told();
    return !told.empty() && told.back() == names.back();
  }));
  proxy->RemoveListener(&watcher);
  EXPECT_EQ(watcher.Told(), names);
  EXPECT_EQ(std::string(proxy->GetName()), names.back());
}

TEST_F(OnePerIdTest, ConcurrentFirstLookUpsOfADescriptorHandOutOneDescriptor) {
  using Descriptor = boost::shared_ptr<RemoteParameterDescriptor>;
  const auto alone = [](Client& c) {
    return c.GetRemoteParameterDescriptor(ObjectTreeServer::kLeafDescriptorId);
  };
  // The leaves' descriptor among others, in one call.
  const auto inBulk = [](Client& c) -> Descriptor {
    std::vector<Descriptor> fetched;
    c.GetUncachedRemoteParameterDescriptors(
        {ObjectTreeServer::kOtherLeafDescriptorId, ObjectTreeServer::kLeafDescriptorId}, fetched);
    for (const Descriptor& descriptor : fetched) {
      if (descriptor->GetDescriptorId() == ObjectTreeServer::kLeafDescriptorId) return descriptor;
    }
    return {};
  };
  struct Case {
    const char* name;
    bool firstInBulk, secondInBulk;
  };
  const Case cases[] = {
      {"both alone", false, false},
      {"in bulk, then alone", true, false},
      {"alone, then in bulk", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A client of its own: nothing of the descriptor is cached yet.
    std::unique_ptr<Client> own = Connected(server);
    ASSERT_TRUE(own);
    const auto ask = [&](bool bulk) { return bulk ? inBulk(*own) : alone(*own); };
    const auto [first, second] = AtOnce<Descriptor>(
        Question::kDescriptorDigest, ObjectTreeServer::kLeafDescriptorId, [&] { return ask(c.firstInBulk); },
        [&] { return ask(c.secondInBulk); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(alone(*own), first);
  }
}

TEST_F(OnePerIdTest, ConcurrentFirstLookUpsOfAnUndoManagerHandOutOneManager) {
  const std::int64_t id = 71;
  const auto ask = [&] { return RemoteUndoManager::GetRemoteUndoManager(client.get(), id); };
  const auto [first, second] =
      AtOnce<boost::shared_ptr<RemoteUndoManager>>(Question::kUndoStatus, id, ask, ask);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ask(), first);
}

// Two instruments, a client of each in one process: the managers of one id
// are one per client, each hearing its own instrument.
TEST_F(OnePerIdTest, EachClientHasItsOwnUndoManagerOfAnId) {
  ObjectTreeServer otherServer({1, 0, 0, true});
  std::unique_ptr<Client> other = Connected(otherServer);
  ASSERT_TRUE(other);
  ASSERT_TRUE(otherServer.WaitForSubscribers(1, 10s));
  const std::int64_t id = 72;
  const auto ours = [&] { return RemoteUndoManager::GetRemoteUndoManager(client.get(), id); };
  const auto theirs = [&] { return RemoteUndoManager::GetRemoteUndoManager(other.get(), id); };
  const auto ours1 = ours();
  {
    // Asked in turn.
    const auto theirs1 = theirs();
    const auto ours2 = ours();
    const auto theirs2 = theirs();
    EXPECT_EQ(ours1, ours2);
    EXPECT_EQ(theirs1, theirs2);
    EXPECT_NE(ours1, theirs1);

    ASSERT_TRUE(otherServer.PublishUndoStatusChanged(id, "On the other instrument"));
    EXPECT_TRUE(WaitFor([&] { return theirs1->GetUndoDescription() == "On the other instrument"; }));
    EXPECT_EQ(ours1->GetUndoDescription(), ObjectTreeServer::UndoDescription(id));
  }
  // Their managers go with their client (let go of before it ends); ours stay.
  other.reset();
  EXPECT_EQ(ours(), ours1);
}

// The proxies of modulation targets, from the client's call and from an
// object's, are the directory's: later look-ups hand out the same, and
// renames reach them.
TEST_F(OnePerIdTest, ModulationTargetsComeFromTheDirectory) {
  struct Case {
    const char* name;
    bool fromObject;
    std::vector<std::int64_t> targets;
    std::int64_t renamed;  // a leaf among the targets
  };
  const Case cases[] = {
      {"the client's", false, {server.LeafId(1), server.LeafId(2), server.ChainId(0, 1)}, server.LeafId(2)},
      {"an object's", true, {server.ChainId(0, 2), server.LeafId(3)}, server.LeafId(3)},
  };
  const boost::intrusive_ptr<Object> root = client->GetObjectInternal("|");
  ASSERT_TRUE(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetModulationTargets(c.targets);
    std::vector<boost::intrusive_ptr<Object>> targets;
    ASSERT_TRUE(c.fromObject ? root->CollectModulationTargets(targets)
                             : client->CollectModulationTargets(ObjectTreeServer::kRootId, targets));
    ASSERT_EQ(targets.size(), c.targets.size());
    boost::intrusive_ptr<Object> renamed;
    for (size_t i = 0; i < targets.size(); ++i) {
      ASSERT_TRUE(targets[i]);
      EXPECT_EQ(targets[i]->GetObjectID(), static_cast<uint64_t>(c.targets[i]));
      EXPECT_EQ(client->GetObjectInternal(targets[i]->GetObjectID()), targets[i]);
      EXPECT_EQ(client->GetObjectInternal(targets[i]->GetFullPath()), targets[i]);
      if (targets[i]->GetObjectID() == static_cast<uint64_t>(c.renamed)) renamed = targets[i];
    }
    std::vector<boost::intrusive_ptr<Object>> again;
    ASSERT_TRUE(client->CollectModulationTargets(ObjectTreeServer::kRootId, again));
    EXPECT_EQ(again, targets);

    ASSERT_TRUE(renamed);
    const std::string path = "|Target " + std::to_string(c.renamed);
    ASSERT_TRUE(server.Publish(Renamed(c.renamed, path.substr(1))));
    EXPECT_TRUE(WaitFor([&] { return renamed->GetFullPath() == path; }));
    EXPECT_EQ(static_cast<Object*>(client->GetObjectWithoutCreating(path)), renamed.get());
  }
}

// A look-up whose answer comes after the client closed and connected again
// made what it made for the connection that ended, which hears none of the
// new one's notices: it hands out nothing, and a look-up on the new
// connection makes the one that connection keeps.
TEST_F(OnePerIdTest, ALookUpSpanningAReconnectHandsOutNothingOfTheConnectionThatEnded) {
  struct Case {
    const char* name;
    const char* service;
    const char* method;
    std::function<boost::shared_ptr<void>()> lookUp;
  };
  const Case cases[] = {
      {"an undo manager", "UndoService", "GetStatus",
       [&] { return boost::shared_ptr<void>(RemoteUndoManager::GetRemoteUndoManager(client.get(), 73)); }},
      {"a descriptor", "ParameterDescriptorService", "GetDigest",
       [&] {
         return boost::shared_ptr<void>(
             client->GetRemoteParameterDescriptor(ObjectTreeServer::kSpareDescriptorId));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t calls = server.Calls();
    server.DelayReplies(c.service, c.method, 600ms);
    auto spanning = std::async(std::launch::async, c.lookUp);
    ASSERT_TRUE(WaitFor([&] { return server.Calls() > calls; }));
    client->Close();
    ASSERT_EQ(client->Connect("one per id", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    const boost::shared_ptr<void> ofTheEndedConnection = spanning.get();
    server.DelayReplies(c.service, c.method, 0ms);
    const boost::shared_ptr<void> current = c.lookUp();
    ASSERT_TRUE(current);
    EXPECT_EQ(c.lookUp(), current);
    EXPECT_FALSE(ofTheEndedConnection);
  }
}

}  // namespace
}  // namespace Orrery
