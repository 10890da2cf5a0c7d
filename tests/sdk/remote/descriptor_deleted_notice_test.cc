// The notice that a descriptor is deleted comes while the descriptor is
// whole, so that a listener may read any of it in that call: for a
// descriptor held locally, deleted by its owner, and for the instrument's,
// which goes on the client thread once its last holder has let go of it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "Parameter/ParameterDescriptorStorage.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "support/object_tree_server.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::ObjectTreeServer;
using namespace std::chrono_literals;

// Generous, also under the sanitizers.
constexpr std::chrono::seconds kBound{30};

// What a listener reads of a descriptor: something of each of its parts.
struct Reading {
  std::string name;
  int type = -1;
  int32_t maximum = 0;
  int32_t groups = 0;
  std::string firstGroup;
  bool operator==(const Reading& other) const {
    return name == other.name && type == other.type && maximum == other.maximum && groups == other.groups &&
           firstGroup == other.firstGroup;
  }
};

std::ostream& operator<<(std::ostream& out, const Reading& r) {
  return out << "{" << r.name << ", type " << r.type << ", maximum " << r.maximum << ", " << r.groups
             << " groups, " << r.firstGroup << "}";
}

Reading Read(const ParameterDescriptor& d) {
  return {d.GetName(), static_cast<int>(d.GetParameterType()), d.GetMaxValue(), d.GetNumValueGroups(),
          d.GetValueGroupName(0)};
}

// Reads the descriptor when told that it is deleted, on whichever thread.
class DeletionReader : public ParameterDescriptor::Listener {
public:
  void ParameterDescriptorChanged(const ParameterDescriptor*) override {}
  void ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) override {
    const Reading read = Read(*descriptor);
    {
      std::lock_guard<std::mutex> lock(mutex);
      reading = read;
      ++told;
    }
    changed.notify_all();
  }
  // The reading, once told; false when not told within the bound.
  bool Wait(Reading* read, int* times) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kBound, [&] { return told > 0; })) return false;
    *read = reading;
    *times = told;
    return true;
  }

private:
  std::mutex mutex;  // guards reading and told
  std::condition_variable changed;
  Reading reading;
  int told = 0;
};

class DescriptorDeletedNoticeTest : public ::testing::Test {
protected:
  DescriptorDeletedNoticeTest() : server({2, 1, 1, true}) {}

  void SetUp() override {
    client.SetSoundLibraryFactory(nullptr);
    ASSERT_EQ(client.Connect("deleted notice", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
  }

  ObjectTreeServer server;
  // Before the client: a descriptor that goes at the client's end tells it.
  DeletionReader reader;
  Client client;
};

// Makes a descriptor with `reader` listening to it, reads it, and lets it go.
struct Case {
  const char* what;
  std::function<Reading(Client&, DeletionReader&)> readAndLetGo;
};

const Case kCases[] = {
    {"a descriptor held locally, deleted by its owner",
     [](Client&, DeletionReader& reader) {
       VPM::ParameterDescriptor message;
       // Too long for a string's own buffer, so that its copy lives on the heap.
       message.set_name("A local descriptor with a name too long for a string's own buffer");
       message.set_type(VPM::ParameterDescriptor::STRING_LIST);
       message.mutable_max_value()->set_int_value(99);
       message.add_value_group_name("The one value group of the local descriptor");
       auto* storage = new ParameterDescriptorStorage;
       storage->Recall(message);
       const Reading before = Read(*storage);
       storage->GetListeners().Add(&reader);
       delete storage;
       return before;
     }},
    {"the instrument's descriptor, let go of by its last holder",
     [](Client& client, DeletionReader& reader) {
       boost::shared_ptr<RemoteParameterDescriptor> descriptor =
           client.GetRemoteParameterDescriptor(ObjectTreeServer::kLeafDescriptorId);
       if (!descriptor) return Reading();
       const Reading before = Read(*descriptor);
       descriptor->GetListeners().Add(&reader);
       descriptor.reset();
       return before;
     }},
};

class DescriptorDeletedNoticeCases : public DescriptorDeletedNoticeTest,
                                     public ::testing::WithParamInterface<Case> {};

TEST_P(DescriptorDeletedNoticeCases, ListenersReadTheWholeDescriptorWhenToldItIsDeleted) {
  const Reading before = GetParam().readAndLetGo(client, reader);
  ASSERT_NE(before.type, -1) << "no descriptor";
  Reading told;
  int times = 0;
  ASSERT_TRUE(reader.Wait(&told, &times)) << "not told";
  EXPECT_EQ(told, before);
  EXPECT_EQ(times, 1);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorDeletedNoticeCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.index == 0 ? std::string("Local") : std::string("Remote");
                         });

}  // namespace
}  // namespace Orrery
