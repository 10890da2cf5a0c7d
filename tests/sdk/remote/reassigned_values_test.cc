// What an object and its descriptor hand out (the descriptor, the undo
// manager, a modulation source) while the instrument reassigns the object to
// another descriptor, names another undo manager in its digest, or changes
// the descriptor: what was handed out stays alive and reads as it did, on
// the holder's thread as the client thread takes the change in, and comes
// back at the same address when the instrument goes back to it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/UndoManagerBase.h"
#include "Object/Object.h"
#include "Parameter/ParameterDescriptor.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

// An id the tree does not use: notices to it only reach the probe.
constexpr std::int64_t kProbeId = 4242;
constexpr int kLeaf = 2;

// Counts the notices addressed to it, on the client thread.
class Probe : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override { ++heard; }
  std::atomic<int> heard{0};
};

// Counts the descriptor reassignments an object tells, on the client thread.
class ReassignmentCount : public Object::Listener {
public:
  void ObjectDeleted(Object*) override {}
  void ObjectValueDescriptorReassigned(Object*) override { ++told; }
  std::atomic<int> told{0};
};

class ReassignedValuesTest : public ::testing::Test {
protected:
  ReassignedValuesTest() : server({4, 1, 3, true}) {}

  void SetUp() override {
    client.SetSoundLibraryFactory(nullptr);
    ASSERT_EQ(client.Connect("reassigned", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    client.AddServerMessageListener(kProbeId, &probe);
    root = client.GetObjectInternal("|");
    ASSERT_TRUE(root);
    // The leaf alone names these, so that it alone holds what they make.
    server.SetUndoManagerId(61);
    server.SetModulationSource(server.ChainId(0, 1));
    leaf = root->GetMutableChildObject(kLeaf);
    ASSERT_NE(leaf, nullptr);
  }

  // Returns once the client thread has handled every notice published
  // before, and let go of what they left to let go of.
  void Settle() {
    const int before = probe.heard;
    VPM::ServerPublishMessage notice;
    notice.set_object_id(kProbeId);
    notice.mutable_object_enablement_changed();
    ASSERT_TRUE(server.Publish(notice));
    ASSERT_TRUE(WaitFor([&] { return probe.heard > before; }, 30s));
  }

  // The descriptor service answers too late for the client's deadline, which
  // is short then, or again at once, with a generous deadline.
  void SlowDescriptorService(bool slow) {
    server.DelayReplies("ParameterDescriptorService", "GetDigest", slow ? 10min : 0min);
    client.SetDefaultDeadline(slow ? 1000 : 30000);
  }

  ObjectTreeServer server;
  // Before the client, which they outlive.
  Probe probe;
  ReassignmentCount reassignments;
  Client client;
  boost::intrusive_ptr<Object> root;
  Object* leaf = nullptr;
};

// What the leaf or its descriptor hands out, what that reads, and the
// instrument's change away from it (`away`) or back to it.
struct Case {
  const char* what;
  const void* (*take)(Object& leaf);
  std::string (*read)(const void* handedOut);
  void (*change)(ObjectTreeServer& server, bool away);
};

const Case kCases[] = {
    {"the descriptor, when the object is reassigned to another",
     [](Object& leaf) -> const void* { return leaf.GetParameterDescriptor(); },
     [](const void* held) {
       const auto* d = static_cast<const ParameterDescriptor*>(held);
       return std::string(d->GetName()) + " up to " + std::to_string(d->GetMaxValue());
     },
     [](ObjectTreeServer& server, bool away) {
       ASSERT_TRUE(server.PublishDescriptorReassigned(
           server.LeafId(kLeaf),
           away ? ObjectTreeServer::kOtherLeafDescriptorId : ObjectTreeServer::kLeafDescriptorId));
     }},
    {"the undo manager, when a refresh names another",
     [](Object& leaf) -> const void* { return leaf.GetUndoManager(); },
     [](const void* held) { return static_cast<const UndoManagerBase*>(held)->GetUndoDescription(); },
     [](ObjectTreeServer& server, bool away) {
       server.SetUndoManagerId(away ? 62 : 61);
       ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, kLeaf));
     }},
    {"a modulation source, when the descriptor changes",
     [](Object& leaf) -> const void* { return leaf.GetParameterDescriptor()->GetModulationSourceObject(0); },
     [](const void* held) {
       const auto* source = static_cast<const Object*>(held);
       return std::string(source->GetName()) + " " + std::to_string(source->GetObjectID());
     },
     [](ObjectTreeServer& server, bool away) {
       server.SetModulationSource(server.ChainId(0, away ? 2 : 1));
       ASSERT_TRUE(server.PublishDescriptorChanged(ObjectTreeServer::kLeafDescriptorId));
     }},
};

const char* const kCaseNames[] = {"Descriptor", "UndoManager", "ModulationSource"};

class ReassignedValuesCases : public ReassignedValuesTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ReassignedValuesCases, WhatWasHandedOutStaysWhileTheInstrumentChangesIt) {
  const Case& c = GetParam();
  const void* held = c.take(*leaf);
  ASSERT_NE(held, nullptr);
  const std::string before = c.read(held);
  // The holder goes on reading it while the client thread takes the
  // change in.
  std::atomic<bool> done{false};
  std::atomic<int> changed{0};
  std::thread holder([&] {
    while (!done) {
      if (c.read(held) != before) ++changed;
    }
  });
  c.change(server, true);
  Settle();
  done = true;
  holder.join();
  EXPECT_EQ(changed, 0);
  const void* now = c.take(*leaf);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(c.read(now), before) << "not changed";
  EXPECT_EQ(c.read(held), before);

  c.change(server, false);
  Settle();
  EXPECT_EQ(c.take(*leaf), held);
}

INSTANTIATE_TEST_SUITE_P(HandedOut, ReassignedValuesCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(kCaseNames[info.index]);
                         });

// The instrument reassigns the held leaf to another descriptor, then changes
// it inside (the client reads it again), while its descriptor service
// answers too late: neither read changes the proxy, which stays the
// object's, valid and whole, and both are owed: once the service answers,
// the client thread reads the leaf again, takes in the new descriptor and
// tells its listeners, with no further notice from the instrument.
TEST_F(ReassignedValuesTest, ADescriptorNotFetchedInTimeLeavesTheProxyAsItWasUntilReadAgain) {
  const boost::intrusive_ptr<Object> held(leaf);
  const std::int64_t id = server.LeafId(kLeaf);
  const ParameterDescriptor* before = leaf->GetParameterDescriptor();
  ASSERT_STREQ(before->GetName(), "Leaf");
  leaf->AddListener(&reassignments);
  SlowDescriptorService(true);
  ASSERT_TRUE(server.PublishDescriptorReassigned(id, ObjectTreeServer::kOtherLeafDescriptorId));
  ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId, kLeaf));
  Settle();
  EXPECT_TRUE(leaf->IsInitialized());
  EXPECT_EQ(leaf->GetObjectID(), static_cast<std::uint64_t>(id));
  EXPECT_EQ(leaf->GetParameterDescriptor(), before);
  EXPECT_EQ(reassignments.told, 0);
  EXPECT_EQ(client.GetObjectInternal(static_cast<std::uint64_t>(id)).get(), leaf);

  SlowDescriptorService(false);
  EXPECT_TRUE(WaitFor([&] { return reassignments.told > 0; }, 30s)) << "not read again";
  EXPECT_STREQ(leaf->GetParameterDescriptor()->GetName(), "Other leaf");
  EXPECT_EQ(client.GetObjectInternal(static_cast<std::uint64_t>(id)).get(), leaf);
}

// The same for a reassignment heard while a look-up's digest, which names
// the descriptor the leaf had, is on its way: the proxy made from it keeps
// that descriptor and, once filed, is read again until the new one is had.
TEST_F(ReassignedValuesTest, AReassignmentHeardDuringALookUpWhoseDescriptorIsNotFetchedIsReadAgain) {
  const std::uint64_t id = static_cast<std::uint64_t>(server.LeafId(3));  // not looked up yet
  // Answered once asked again (below), after the reassignment.
  server.HoldBackUntilAskedAgain(ObjectTreeServer::Question::kObjectDigest, server.LeafId(3), 60s);
  boost::intrusive_ptr<Object> found;
  std::thread lookUp([&] { found = client.GetObjectInternal(id); });
  EXPECT_TRUE(WaitFor([&] { return server.Holding(); }, 30s));
  // The look-up's call was made with the generous deadline.
  SlowDescriptorService(true);
  EXPECT_TRUE(server.PublishDescriptorReassigned(server.LeafId(3), ObjectTreeServer::kOtherLeafDescriptorId));
  Settle();
  // Its digest names the new descriptor, which gets no answer: nothing.
  EXPECT_FALSE(client.GetObjectInternal(id));
  lookUp.join();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetObjectID(), id);
  EXPECT_STREQ(found->GetParameterDescriptor()->GetName(), "Leaf");

  SlowDescriptorService(false);
  EXPECT_TRUE(
      WaitFor([&] { return std::string(found->GetParameterDescriptor()->GetName()) == "Other leaf"; }, 30s))
      << "not read again";
  EXPECT_EQ(client.GetObjectInternal(id), found);
}

// A leaf, its descriptor and the descriptor's modulation source can hold
// only each other: the source, found by id, holds its parent (the root),
// whose child slot holds the leaf, which holds the descriptor. Let go of by
// everyone else, they go with the client, not with nothing.
TEST(HeldOnlyByEachOtherTest, ADescriptorAndTheObjectsItHoldsGoWithTheClient) {
  ObjectTreeServer server({4, 1, 3, true});
  struct Watch : ParameterDescriptor::Listener {
    void ParameterDescriptorChanged(const ParameterDescriptor*) override {}
    void ParameterDescriptorDeleted(const ParameterDescriptor*) override { deleted = true; }
    std::atomic<bool> deleted{false};
  } watch;
  {
    Client client;
    client.SetSoundLibraryFactory(nullptr);
    ASSERT_EQ(client.Connect("held by each other", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    server.SetModulationSource(server.ChainId(0, 0));
    boost::intrusive_ptr<Object> root = client.GetObjectInternal("|");
    ASSERT_TRUE(root);
    Object* leaf = root->GetMutableChildObject(kLeaf);
    ASSERT_NE(leaf, nullptr);
    const ParameterDescriptor* descriptor = leaf->GetParameterDescriptor();
    ASSERT_NE(descriptor, nullptr);
    Object* source = descriptor->GetModulationSourceObject(0);
    ASSERT_NE(source, nullptr);
    // Found by id, it holds the parent it finds.
    ASSERT_EQ(source->GetParentObject(), root.get());
    descriptor->GetListeners().Add(&watch);
    root.reset();
    client.Close();
    EXPECT_FALSE(watch.deleted);
  }
  EXPECT_TRUE(watch.deleted);
}

}  // namespace
}  // namespace Orrery
