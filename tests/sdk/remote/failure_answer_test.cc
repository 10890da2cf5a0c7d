// A read again of something the client holds (a moved object, the place of
// what is below one, a child list, a reassigned or changed descriptor) that
// the instrument answers with a failure other than "no such object" says
// nothing of it: what the client holds stays valid, the read is owed, and
// once the instrument answers right the client has what it has. Only an
// answer that the object is not there makes a proxy invalid. An answer is
// no silence either: the reads other notices need are not held back.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "Object/RemoteObject.h"
#include "Parameter/ParameterDescriptor.h"
#include "support/client_thread.h"
#include "support/held_view.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ChildIds;
using Test::ClientThreadHeld;
using Test::Marker;
using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

// What is read again, on what change.
enum class Read {
  kRefresh,               // a held leaf moved below a chain
  kPlaceBelow,            // a chain's level moved to the root, only the level below it held
  kChildList,             // a child notice that does not fit the list held
  kReassignedDescriptor,  // a held leaf's value reassigned to another descriptor
  kChangedDescriptor,     // the leaves' descriptor renamed
};

struct Case {
  const char* name;
  Read read;
  VPM::QueryResult answer;  // what every digest is answered with meanwhile
  bool gone;                // the answer says the object is not there
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// An object without a descriptor of its own hands out a placeholder.
std::string DescriptorName(const Object& object) { return object.GetParameterDescriptor()->GetName(); }

class FailureAnswerTest : public ::testing::TestWithParam<Case> {
protected:
  FailureAnswerTest() : server({8, 3, 3, true}) {}

  // Renames the sentinel until the client has heard it, and so every notice
  // published before: right after a connect the subscription may not have
  // reached the publisher yet.
  void HearEverything() {
    const std::string name = "Sentinel " + std::to_string(++sentinels);
    bool heard = false;
    for (int attempt = 0; attempt < 120 && !heard; ++attempt) {
      ASSERT_TRUE(server.PublishRenamed(static_cast<std::int64_t>(sentinel->GetObjectID()), name));
      heard = WaitFor([&] { return name == sentinel->GetName(); }, 500ms);
    }
    ASSERT_TRUE(heard);
  }

  bool PlacedAsTheInstrumentHasIt(const Object& object) {
    return object.IsInitialized() && Orrery::Test::PlacedAsTheInstrumentHasIt(server, object);
  }
  bool ListedAsTheInstrumentHasIt(const Object& object) {
    return Orrery::Test::ListedAsTheInstrumentHasIt(server, object);
  }

  ObjectTreeServer server;
  std::unique_ptr<Client> client;
  boost::intrusive_ptr<Object> sentinel;
  int sentinels = 0;
};

TEST_P(FailureAnswerTest, AFailureAnswerChangesNothingHeldUnlessItSaysTheObjectIsNotThere) {
  const Case& c = GetParam();
  client = std::make_unique<Client>();
  client->SetSoundLibraryFactory(nullptr);
  ASSERT_EQ(client->Connect("failures", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
  sentinel = client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(1)));
  ASSERT_TRUE(sentinel);
  ASSERT_NO_FATAL_FAILURE(HearEverything());

  const std::int64_t leaf = server.LeafId(2);
  boost::intrusive_ptr<Object> held;
  switch (c.read) {
    case Read::kRefresh:
    case Read::kReassignedDescriptor:
    case Read::kChangedDescriptor:
      held = client->GetObjectInternal(static_cast<uint64_t>(leaf));
      ASSERT_TRUE(held);
      ASSERT_EQ(DescriptorName(*held), "Leaf");
      break;
    case Read::kPlaceBelow:
      held = client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(0, 2)));
      break;
    case Read::kChildList:
      held = client->GetObjectInternal(static_cast<uint64_t>(server.ChainId(0, 0)));
      ASSERT_TRUE(held);
      {
        // A removal the instrument did not make: the list held misses the
        // child that the instrument replaces below.
        VPM::ServerPublishMessage removal;
        removal.set_object_id(server.ChainId(0, 0));
        removal.mutable_object_child_deleted()->set_start_index(0);
        removal.mutable_object_child_deleted()->set_num_objects(1);
        ASSERT_TRUE(server.Publish(removal));
      }
      ASSERT_NO_FATAL_FAILURE(HearEverything());
      break;
  }
  ASSERT_TRUE(held);
  // A child of the root, held with the root, for a notice once the
  // instrument answers right again.
  const boost::intrusive_ptr<Object> root =
      client->GetObjectInternal(static_cast<uint64_t>(ObjectTreeServer::kRootId));
  const boost::intrusive_ptr<Object> inside =
      client->GetObjectInternal(static_cast<uint64_t>(server.LeafId(3)));
  ASSERT_TRUE(root && inside);

  server.AnswerDigestsWith(c.answer);
  const std::uint64_t callsBefore = server.Calls();
  switch (c.read) {
    case Read::kRefresh:
      ASSERT_TRUE(server.PublishMoved(leaf, server.ChainId(1, 1), 0));
      break;
    case Read::kPlaceBelow:
      ASSERT_TRUE(server.PublishMoved(server.ChainId(0, 1), ObjectTreeServer::kRootId, 0));
      break;
    case Read::kChildList:
      ASSERT_NE(server.PublishChildReplaced(server.ChainId(0, 0), 0), 0);
      break;
    case Read::kReassignedDescriptor:
      ASSERT_TRUE(server.PublishDescriptorReassigned(leaf, ObjectTreeServer::kOtherLeafDescriptorId));
      break;
    case Read::kChangedDescriptor:
      server.RenameLeafDescriptor("Renamed leaf");
      ASSERT_TRUE(server.PublishDescriptorChanged(ObjectTreeServer::kLeafDescriptorId));
      break;
  }
  ASSERT_NO_FATAL_FAILURE(HearEverything());
  // The change was read, and the read answered with the failure.
  ASSERT_GT(server.Calls(), callsBefore);

  if (c.gone) {
    EXPECT_TRUE(WaitFor([&] { return !held->IsInitialized(); }, 30s))
        << "an answer that the object is not there left its proxy valid";
    server.AnswerDigestsWith(VPM::RESULT_OK);
    return;
  }
  // Meanwhile what is held stays as it was, valid, with its descriptor.
  EXPECT_TRUE(held->IsInitialized());
  switch (c.read) {
    case Read::kRefresh:
    case Read::kPlaceBelow:
      EXPECT_FALSE(PlacedAsTheInstrumentHasIt(*held)) << "no read was needed";
      break;
    case Read::kChildList:
      EXPECT_FALSE(ListedAsTheInstrumentHasIt(*held)) << "no read was needed";
      break;
    case Read::kReassignedDescriptor:
    case Read::kChangedDescriptor:
      EXPECT_EQ(DescriptorName(*held), "Leaf");
      break;
  }

  // The failures were answers: the instrument is not taken for silent.
  // Once it answers right, a notice's read is made as the notice is heard,
  // not owed to a later round. The client thread is held meanwhile, so
  // that no round of the reads owed comes between.
  const auto& changed = static_cast<const RemoteObject&>(*inside);
  Marker marker(*client, server, [&] { return changed.Refreshes(); });
  const unsigned refreshes = changed.Refreshes();
  {
    ClientThreadHeld hold(*client, server);
    server.AnswerDigestsWith(VPM::RESULT_OK);
    VPM::GetDigestResponse listed;
    ASSERT_TRUE(server.DigestOf(ObjectTreeServer::kRootId, &listed));
    const auto at = std::find(listed.child_id().begin(), listed.child_id().end(), server.LeafId(3));
    ASSERT_NE(at, listed.child_id().end());
    ASSERT_TRUE(server.PublishChildRefreshed(ObjectTreeServer::kRootId,
                                             static_cast<int>(at - listed.child_id().begin())));
    ASSERT_TRUE(marker.Publish());
    ASSERT_TRUE(server.WaitUntilPublished(30s));
  }
  const std::optional<std::uint64_t> refreshed = marker.First();
  ASSERT_TRUE(refreshed);
  EXPECT_GT(*refreshed, refreshes) << "the notice's read was owed as though the instrument were silent";

  // Once the instrument answers right, the read owed is made.
  const auto asTheInstrumentHasIt = [&] {
    switch (c.read) {
      case Read::kRefresh:
      case Read::kPlaceBelow:
        return PlacedAsTheInstrumentHasIt(*held);
      case Read::kChildList:
        return ListedAsTheInstrumentHasIt(*held);
      case Read::kReassignedDescriptor:
        return DescriptorName(*held) == "Other leaf";
      case Read::kChangedDescriptor:
        return DescriptorName(*held) == "Renamed leaf";
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(asTheInstrumentHasIt, 60s))
      << "still " << held->GetFullPath() << " (valid: " << held->IsInitialized() << "), descriptor "
      << DescriptorName(*held) << ", " << ChildIds(*held).size() << " children";
  EXPECT_TRUE(held->IsInitialized());
  EXPECT_EQ(client->GetObjectInternal(static_cast<uint64_t>(held->GetObjectID())), held);
}

const Case kCases[] = {
    {"RefreshOfAMovedObject", Read::kRefresh, VPM::RESULT_GENERIC_FAILURE, false},
    {"PlaceBelowAMovedObject", Read::kPlaceBelow, VPM::RESULT_GENERIC_FAILURE, false},
    {"ChildListANoticeDidNotFit", Read::kChildList, VPM::RESULT_MEMORY_ERROR, false},
    {"ReassignedDescriptor", Read::kReassignedDescriptor, VPM::RESULT_GENERIC_FAILURE, false},
    {"ChangedDescriptor", Read::kChangedDescriptor, VPM::RESULT_WRONG_PARAMETER, false},
    {"RefreshAnsweredNoSuchObject", Read::kRefresh, VPM::RESULT_NO_OBJECT, true},
};

INSTANTIATE_TEST_SUITE_P(Reads, FailureAnswerTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace Orrery
