// Reads that the instrument leaves unanswered while a client makes what it
// hands out: an undo manager whose status read got no answer, and the
// proxies of modulation targets whose descriptor got none. No answer says
// nothing of the instrument: what it left unread is read again, and a list
// it left incomplete is a failure, never a short success.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/ChangeBroadcaster.h"
#include "API/Client.h"
#include "API/RemoteUndoManager.h"
#include "Object/Object.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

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

}  // namespace
}  // namespace Orrery
