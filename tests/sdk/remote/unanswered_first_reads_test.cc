// Reads that the instrument leaves unanswered while a client makes what it
// hands out: an undo manager whose status read got no answer, and the
// proxies of modulation targets whose descriptor got none. No answer says
// nothing of the instrument: what it left unread is read again, and a list
// it left incomplete is a failure, never a short success. Nor is a read
// the instrument was never asked for (a connection's first reads) its
// silence.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/ChangeBroadcaster.h"
#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "API/ServerMessageListener.h"
#include "Object/Object.h"
#include "support/held_view.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ChildIds;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

// Longer than any test runs: an answer held back this long is none.
constexpr auto kNoAnswer = 10min;
// Ordinary calls must be answered within it on a busy machine; each call
// held back costs the client this long.
constexpr int kDeadlineMs = 2000;

class UnansweredFirstReadsTest : public ::testing::Test {
protected:
  UnansweredFirstReadsTest() : server({4, 2, 2, true}) {}

  void SetUp() override {
    client = std::make_unique<Client>();
    client->SetSoundLibraryFactory(nullptr);
    ASSERT_EQ(client->Connect("unanswered", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    client->SetDefaultDeadline(kDeadlineMs);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
  }

  ObjectTreeServer server;
  std::unique_ptr<Client> client;
};

class StatusListener : public ChangeListener {
public:
  void ChangeListenerCallback(ChangeBroadcaster* source) override {
    if (static_cast<RemoteUndoManager*>(source)->CanUndo()) ++toldCanUndo;
  }
  std::atomic<int> toldCanUndo{0};
};

// Made while its status read gets no answer, the manager is read again once
// the instrument answers: its listeners hear the status, and the objects that
// name it later are handed the same manager, with that status.
TEST_F(UnansweredFirstReadsTest, AnUndoManagerWhoseStatusWentUnansweredReadsItAgain) {
  server.DelayReplies("UndoService", "GetStatus", kNoAnswer);
  const boost::intrusive_ptr<Object> first =
      client->GetObjectInternal(static_cast<std::uint64_t>(server.LeafId(1)));
  ASSERT_TRUE(first);
  auto* manager = static_cast<RemoteUndoManager*>(first->GetUndoManager());
  ASSERT_NE(manager, nullptr);
  const std::int64_t id = server.UndoManagerId();
  ASSERT_EQ(manager->GetId(), id);
  ASSERT_FALSE(manager->CanUndo());  // nothing read yet
  StatusListener listener;
  manager->AddChangeListener(&listener);

  server.DelayReplies("UndoService", "GetStatus", 0ms);
  EXPECT_TRUE(WaitFor([&] { return listener.toldCanUndo > 0; }, 60s));
  EXPECT_TRUE(manager->CanUndo());
  EXPECT_EQ(manager->GetUndoDescription(), ObjectTreeServer::UndoDescription(id));

  const boost::intrusive_ptr<Object> later =
      client->GetObjectInternal(static_cast<std::uint64_t>(server.LeafId(2)));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->GetUndoManager(), manager);
  manager->RemoveChangeListener(&listener);
}

// A target whose descriptor gets no answer cannot be made: the list is not
// the instrument's, so the call fails and hands out nothing. Once the
// instrument answers, the whole list comes.
TEST_F(UnansweredFirstReadsTest, ModulationTargetsWithAnUnansweredDescriptorAreAFailure) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> targets;
  };
  // Leaf 0's alias descriptor and the other leaves' one: with two, they are
  // asked for together first. The chains' levels carry no value.
  const Case cases[] = {
      {"one descriptor",
       {server.ChainId(0, 0), server.LeafId(1), server.ChainId(1, 0), server.ChainId(1, 1)}},
      {"two descriptors", {server.LeafId(0), server.ChainId(1, 0), server.LeafId(2), server.LeafId(3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Descriptors made for an earlier case would be found without asking.
    client->Close();
    ASSERT_EQ(client->Connect("unanswered", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    server.SetModulationTargets(c.targets);
    server.DelayReplies("ParameterDescriptorService", "GetDigest", kNoAnswer);
    server.DelayReplies("ParameterDescriptorService", "GetMultipleDigests", kNoAnswer);
    std::vector<boost::intrusive_ptr<Object>> targets;
    EXPECT_FALSE(client->CollectModulationTargets(ObjectTreeServer::kRootId, targets));
    EXPECT_TRUE(targets.empty());

    server.DelayReplies("ParameterDescriptorService", "GetDigest", 0ms);
    server.DelayReplies("ParameterDescriptorService", "GetMultipleDigests", 0ms);
    targets.clear();
    ASSERT_TRUE(client->CollectModulationTargets(ObjectTreeServer::kRootId, targets));
    ASSERT_EQ(targets.size(), c.targets.size());
    for (size_t i = 0; i < targets.size(); ++i)
      EXPECT_EQ(targets[i]->GetObjectID(), static_cast<std::uint64_t>(c.targets[i]));
  }
}

//==============================================================================
// A client whose connecting thread runs `beforeThread` as it is about to
// start the connection's client thread, then waits for that thread's first
// round (the reads it owes, then the deletions queued) before it goes on.
class FirstRoundAwaitedClient : public Client {
public:
  std::function<void()> beforeThread;

protected:
  bool StartClientThread() override {
    if (beforeThread) beforeThread();
    auto round = std::make_shared<std::promise<void>>();
    std::future<void> done = round->get_future();
    DeleteLater([round] { round->set_value(); });
    if (!Client::StartClientThread()) return false;
    (void)done.wait_for(60s);
    return true;
  }
};

// The root's child list as the client thread holds it when it hands over a
// marker, a notice to an id no object has.
class ListAtMarker : public ServerMessageListener {
public:
  ListAtMarker(Client& client, const Object& root) : client(client), root(root) {
    client.AddServerMessageListener(kId, this);
  }
  ~ListAtMarker() override { client.RemoveServerMessageListener(kId, this); }
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    std::vector<uint64_t> ids = ChildIds(root);
    std::lock_guard<std::mutex> lock(mutex);
    if (!held) held = std::move(ids);
    heard.notify_all();
  }
  static bool Publish(ObjectTreeServer& server) {
    VPM::ServerPublishMessage message;
    message.set_object_id(static_cast<std::int64_t>(kId));
    message.mutable_object_info_changed();
    return server.Publish(message);
  }
  std::optional<std::vector<uint64_t>> Held() {
    std::unique_lock<std::mutex> lock(mutex);
    heard.wait_for(lock, 60s, [&] { return held.has_value(); });
    return held;
  }

private:
  static constexpr uint64_t kId = 555557;  // no object's
  Client& client;
  const Object& root;
  std::mutex mutex;  // guards held; a leaf
  std::condition_variable heard;
  std::optional<std::vector<uint64_t>> held;
};

// Another thread makes an undo manager while the connection is being
// accepted: its status read is refused there, never sent, and owed to the
// client thread, which starts then. The instrument answers everything, so
// a child list a notice left wrong (a child listed twice, then an order
// that does not fit) is read again as the notice that does not fit is
// handled, right after the connect as at any time.
TEST(ConnectionStartTest, AListANoticeLeftWrongIsReadAgainAtOnceRightAfterAConnect) {
  ObjectTreeServer server({4, 2, 2, true});
  FirstRoundAwaitedClient client;
  client.SetSoundLibraryFactory(nullptr);
  boost::shared_ptr<RemoteUndoManager> manager;
  client.beforeThread = [&] {
    std::thread([&] {
      manager = RemoteUndoManager::GetRemoteUndoManager(&client, server.UndoManagerId());
    }).join();
  };
  ASSERT_EQ(client.Connect("first round", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
  client.beforeThread = nullptr;
  ASSERT_TRUE(manager);
  ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
  const boost::intrusive_ptr<Object> root = client.GetObjectInternal(std::string("|"));
  ASSERT_TRUE(root);
  ListAtMarker marker(client, *root);
  ASSERT_TRUE(
      server.PublishOddNotice(ObjectTreeServer::kRootId, ObjectTreeServer::OddNotice::kListedTwice, 0));
  ASSERT_TRUE(ListAtMarker::Publish(server));
  const std::optional<std::vector<uint64_t>> held = marker.Held();
  ASSERT_TRUE(held.has_value());
  VPM::GetDigestResponse digest;
  ASSERT_TRUE(server.DigestOf(ObjectTreeServer::kRootId, &digest));
  EXPECT_EQ(*held, std::vector<uint64_t>(digest.child_id().begin(), digest.child_id().end()));
  client.Close();
}

}  // namespace
}  // namespace Orrery
