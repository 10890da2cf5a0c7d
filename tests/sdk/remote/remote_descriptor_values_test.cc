// What a remote descriptor hands out (its name, database types, value-group
// names and taper) while the instrument renames and changes it and the
// client thread takes in each new digest: what was handed out keeps its
// bytes, a value seen before is handed out from where it was kept the first
// time, and conversions on other threads meanwhile read only what is alive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "Parameter/ParameterControlTaper.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/object_tree_server.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ObjectTreeServer;
using namespace std::chrono_literals;

// Generous, also under the sanitizers.
constexpr std::chrono::seconds kBound{30};
// An id the tree does not use: notices to it only reach the probe.
constexpr std::int64_t kProbeId = 4242;

VPM::ServerPublishMessage DescriptorChanged(std::int64_t id) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_parameter_descriptor_changed();
  return message;
}

// Records, on the client thread, what the descriptor hands out each time it
// is told of a change: where its name and database types are, and what they
// read then.
class ValueRecorder : public ParameterDescriptor::Listener {
public:
  struct Seen {
    const char* name;
    std::string nameText;
    const int32_t* types;
    int32_t firstType;
  };

  void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) override {
    const char* name = descriptor->GetName();
    const int32_t* types = descriptor->GetAssociatedDatabaseTypes();
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back({name, name, types, types != nullptr ? types[0] : -1});
    }
    recorded.notify_all();
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return recorded.wait_for(lock, kBound, [&] { return seen.size() >= count; });
  }
  std::vector<Seen> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

private:
  std::mutex mutex;  // guards seen
  std::condition_variable recorded;
  std::vector<Seen> seen;
};

// Counts the notices addressed to it, on the client thread.
class Probe : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++heard;
    }
    changed.notify_all();
  }
  // Publishes a notice to the probe and waits until the client thread has
  // handed it over, with every notice published before it.
  bool Settle(ObjectTreeServer& server) {
    std::unique_lock<std::mutex> lock(mutex);
    const int before = heard;
    VPM::ServerPublishMessage notice;
    notice.set_object_id(kProbeId);
    notice.mutable_object_enablement_changed();
    if (!server.Publish(notice)) return false;
    return changed.wait_for(lock, kBound, [&] { return heard > before; });
  }

private:
  std::mutex mutex;  // guards heard
  std::condition_variable changed;
  int heard = 0;
};

class RemoteDescriptorValuesTest : public ::testing::Test {
protected:
  RemoteDescriptorValuesTest() : server({2, 1, 1, true}) {}

  void SetUp() override {
    client.SetSoundLibraryFactory(nullptr);
    // A digest is awaited as long as a round is: one that missed a shorter
    // deadline on a loaded machine would leave the old name, told as a
    // change, and the test would report a fault that is not there.
    client.SetDefaultDeadline(static_cast<int>(std::chrono::milliseconds(kBound).count()));
    ASSERT_EQ(client.Connect("descriptor values", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
    ASSERT_TRUE(server.WaitForSubscribers(1, 10s));
    client.AddServerMessageListener(kProbeId, &probe);
    descriptor = client.GetRemoteParameterDescriptor(ObjectTreeServer::kLeafDescriptorId);
    ASSERT_TRUE(descriptor);
    ASSERT_STREQ(descriptor->GetName(), "Leaf");
    descriptor->GetListeners().Add(&recorder);
  }

  void TearDown() override {
    if (descriptor) descriptor->GetListeners().Remove(&recorder);
  }

  // For each i from 0 to rounds - 1, the instrument renames the descriptor
  // `names(i)` and says it changed, and the client takes that in.
  template <typename Names>
  void RenameAndChange(int rounds, Names names) {
    for (int i = 0; i < rounds; ++i) {
      const std::size_t before = recorder.Count();
      server.RenameLeafDescriptor(names(i));
      ASSERT_TRUE(server.Publish(DescriptorChanged(ObjectTreeServer::kLeafDescriptorId)));
      ASSERT_TRUE(recorder.WaitForCount(before + 1)) << "round " << i << " not taken in";
    }
  }

  // The instrument says `rounds` times that the descriptor changed, and the
  // client takes in each new digest (whose value groups, valid values and
  // taper alternate).
  void Change(int rounds) {
    RenameAndChange(rounds, [](int) { return std::string("Leaf"); });
  }

  ObjectTreeServer server;
  Probe probe;  // before the client, which it outlives
  Client client;
  ValueRecorder recorder;
  boost::shared_ptr<RemoteParameterDescriptor> descriptor;
};

// A reader holds and rereads the name while the client thread takes in ever
// longer names (each copy of a longer name outgrows the buffer of the last),
// then the first name again: what was handed out still reads as it did, and
// the first name comes back at its first address.
TEST_F(RemoteDescriptorValuesTest, ANameHandedOutKeepsItsBytesWhileTheDescriptorIsRenamed) {
  // Too long for a string's own buffer, so its copy lives on the heap.
  const std::string first = "A descriptor name too long for a string's own buffer";
  RenameAndChange(1, [&](int) { return first; });
  const char* held = descriptor->GetName();
  ASSERT_STREQ(held, first.c_str());

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> changed{0};
  std::thread reader([&] {
    while (!done) {
      const char* name = descriptor->GetName();
      const std::string before(name);
      std::this_thread::sleep_for(100us);
      if (std::string(name) != before) ++changed;
      ++reads;
    }
  });
  // A loaded machine may not run the reader at all while the names change:
  // each rename waits for a read that ended after it began.
  const auto readSince = [&](int before) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (reads <= before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return reads > before;
  };
  constexpr int kRenames = 200;
  for (int i = 0; i < kRenames; ++i) {
    const int readsBefore = reads;
    RenameAndChange(1, [&](int) { return first + std::string(static_cast<std::size_t>(8 * (i + 1)), '+'); });
    if (HasFatalFailure()) break;
    EXPECT_TRUE(readSince(readsBefore)) << "rename " << i;
  }
  done = true;
  reader.join();
  EXPECT_GE(reads, kRenames);
  EXPECT_EQ(changed, 0);
  EXPECT_STREQ(held, first.c_str());

  RenameAndChange(1, [&](int) { return first; });
  EXPECT_EQ(descriptor->GetName(), held);
}

// Renames alternating between two short names, and digests whose database
// types alternate between two lists: each value is kept once, so the same
// value is handed out at the same address every time, and every address
// handed out still reads as it did.
TEST_F(RemoteDescriptorValuesTest, ValuesSeenBeforeAreHandedOutFromWhereTheyAreKept) {
  const std::string names[2] = {"Short", "Brief"};
  constexpr int kRounds = 1000;
  RenameAndChange(kRounds, [&](int i) { return names[i % 2]; });

  const std::vector<ValueRecorder::Seen> seen = recorder.All();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRounds));
  std::set<const void*> nameAddresses, typeAddresses;
  int reread = 0;
  for (const ValueRecorder::Seen& s : seen) {
    nameAddresses.insert(s.name);
    typeAddresses.insert(s.types);
    ASSERT_NE(s.types, nullptr);
    if (s.name != s.nameText || s.types[0] != s.firstType || s.types[1] != 0) ++reread;
  }
  EXPECT_EQ(nameAddresses.size(), 2u);
  EXPECT_EQ(typeAddresses.size(), 2u);
  EXPECT_EQ(reread, 0);
}

// The instrument renames the descriptor and says so while its descriptor
// service answers too late: the read that got no answer changes nothing and
// tells nobody of a change, and it is owed: once the service answers again,
// the client thread reads the new name and tells the change then, with no
// further notice from the instrument.
TEST_F(RemoteDescriptorValuesTest, AChangeNotReadInTimeIsReadAgainAndToldOnceRead) {
  const std::size_t before = recorder.Count();
  server.DelayReplies("ParameterDescriptorService", "GetDigest", 10min);
  client.SetDefaultDeadline(1000);
  server.RenameLeafDescriptor("Leaf renamed");
  ASSERT_TRUE(server.Publish(DescriptorChanged(ObjectTreeServer::kLeafDescriptorId)));
  // Heard after the change notice, whose read has ended without an answer.
  ASSERT_TRUE(probe.Settle(server));
  EXPECT_STREQ(descriptor->GetName(), "Leaf");
  EXPECT_EQ(recorder.Count(), before) << "told of a change that was not read";

  server.DelayReplies("ParameterDescriptorService", "GetDigest", 0ms);
  client.SetDefaultDeadline(static_cast<int>(std::chrono::milliseconds(kBound).count()));
  ASSERT_TRUE(recorder.WaitForCount(before + 1)) << "not read again";
  EXPECT_STREQ(descriptor->GetName(), "Leaf renamed");
  const std::vector<ValueRecorder::Seen> seen = recorder.All();
  EXPECT_EQ(seen.back().nameText, "Leaf renamed");
}

// What the descriptor hands out beside its name, and what that reads.
struct HandedOut {
  const char* what;
  const void* (*take)(const ParameterDescriptor& descriptor);
  std::string (*read)(const void* handedOut);
};

const HandedOut kHandedOut[] = {
    {"a value-group name", [](const ParameterDescriptor& d) -> const void* { return d.GetValueGroupName(1); },
     [](const void* name) { return std::string(static_cast<const char*>(name)); }},
    {"the control taper", [](const ParameterDescriptor& d) -> const void* { return d.GetControlTaper(); },
     [](const void* held) {
       const auto* taper = static_cast<const ParameterControlTaper*>(held);
       return std::to_string(taper->TransformControlPositionToValue(0.5f, nullptr).GetInt32()) + " at 0.5, " +
              std::to_string(taper->TransformValueToControlPosition(ParameterValue(int32_t{100}))) +
              " for 100";
     }},
};

class HandedOutCases : public RemoteDescriptorValuesTest, public ::testing::WithParamInterface<HandedOut> {};

// Each digest brings other value groups and another taper, and the one after
// brings back the first: what was handed out still reads as it did, and
// comes back at the same address.
TEST_P(HandedOutCases, ValueGroupsAndTapersHandedOutStayWhileTheDescriptorChanges) {
  const HandedOut& c = GetParam();
  const void* held = c.take(*descriptor);
  ASSERT_NE(held, nullptr);
  const std::string before = c.read(held);
  Change(1);
  ASSERT_NE(c.take(*descriptor), nullptr);
  EXPECT_NE(c.read(c.take(*descriptor)), before);
  EXPECT_EQ(c.read(held), before);
  Change(1);
  EXPECT_EQ(c.take(*descriptor), held);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, HandedOutCases, ::testing::ValuesIn(kHandedOut),
                         [](const ::testing::TestParamInfo<HandedOut>& info) {
                           return std::string(info.index == 0 ? "ValueGroupName" : "ControlTaper");
                         });

// A reader of the descriptor on another thread, and whether what it read is
// one of the answers of the leaves' descriptor's two digests.
struct Reader {
  const char* what;
  bool (*readsOneOfTheTwo)(const ParameterDescriptor& d);
};

const Reader kReaders[] = {
    {"a knob converting positions",
     [](const ParameterDescriptor& d) {
       const int32_t value = d.TransformControlPositionToValue(0.5f, false, 1.0f).GetInt32();
       const float position = d.TransformValueToControlPosition(ParameterValue(int32_t{100}));
       return (value == 64 || value == 100) && (position == 0.5f || position == 100.0f / 127.0f);
     }},
    {"a view reading value groups and valid values",
     [](const ParameterDescriptor& d) {
       const std::string group = d.GetValueGroupName(0);
       const int32_t groupOf100 = d.GetValueGroupForParameterValue(ParameterValue(int32_t{100}));
       const bool fourValid = d.IsValidValue(ParameterValue(int32_t{4}));  // in both
       const std::vector<std::string> first = ObjectTreeServer::LeafValueGroupNames(0);
       const std::vector<std::string> second = ObjectTreeServer::LeafValueGroupNames(1);
       return (group == first[0] || group == second[0]) && (groupOf100 == 1 || groupOf100 == 2) && fourValid;
     }},
};

class ReaderCases : public RemoteDescriptorValuesTest, public ::testing::WithParamInterface<Reader> {};

// Two readers on threads of their own while the client thread takes in one
// digest after another: each conversion uses a taper that is alive and
// whole, and each read gives one digest's answer.
TEST_P(ReaderCases, ReadsGoOnWhileTheDescriptorChanges) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (!GetParam().readsOneOfTheTwo(*descriptor)) ++wrong;
        ++reads;
      }
    });
  }
  Change(200);
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, ReaderCases, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<Reader>& info) {
                           return std::string(info.index == 0 ? "Conversions" : "ValueGroupsAndValidValues");
                         });

}  // namespace
}  // namespace Orrery
