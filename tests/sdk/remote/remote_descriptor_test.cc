// The remote parameter descriptor's answers from its digest, without the
// server where the digest holds them, and its refresh when the server says
// the descriptor changed.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "API/Message/ServerMessages.pb.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Test::RunningInstrument;
using Test::WaitFor;

VPM::GetParameterDescriptorDigestResponse StringListDigest() {
  VPM::GetParameterDescriptorDigestResponse digest;
  VPM::ParameterDescriptor* descriptor = digest.mutable_value_descriptor();
  descriptor->set_name("Mode");
  descriptor->set_type(VPM::ParameterDescriptor::STRING_LIST);
  descriptor->mutable_min_value()->set_int_value(10);
  descriptor->mutable_max_value()->set_int_value(12);
  for (const char* text : {"A", "B", "C"}) digest.add_string_list_value(text);
  for (const int group : {0, 0, 1}) digest.add_value_group(group);
  for (const int valid : {1, 3, 5}) digest.add_valid_value()->set_int_value(valid);
  return digest;
}

// A client that never connected: every service call fails, so whatever is
// answered comes from the digest.
TEST(RemoteDescriptorTest, AnswersFromItsDigestAndFailsSafelyWithoutTheServer) {
  CommonProduct::CommonProductClient client;
  RemoteParameterDescriptor descriptor(&client, 42, StringListDigest());
  EXPECT_STREQ(descriptor.GetName(), "Mode");
  EXPECT_EQ(descriptor.GetMinValue(), 10);

  struct TextCase {
    ParameterValue value;
    std::string text;
  };
  for (const TextCase& c :
       std::vector<TextCase>{{int32_t(10), "A"},
                             {int32_t(11), "B"},
                             {int32_t(12), "C"},
                             {int32_t(13), "Invalid"},  // beyond the texts: asks the server
                             {int32_t(9), "Invalid"},
                             {int32_t(-2147483647 - 1), "Invalid"}}) {
    EXPECT_EQ(descriptor.ConvertValueToText(c.value), c.text) << c.value.GetInt32();
  }
  EXPECT_TRUE(descriptor.IsValidValue(int32_t(3)));
  EXPECT_FALSE(descriptor.IsValidValue(int32_t(4)));
  EXPECT_FALSE(descriptor.IsValidValue(3.0f));  // another kind of value
  for (const auto& [value, group] : std::vector<std::pair<int32_t, int>>{{2, 1}, {3, 0}, {-1, 0}, {0, 0}}) {
    EXPECT_EQ(descriptor.GetValueGroupForParameterValue(value), group) << value;
  }
  EXPECT_TRUE(descriptor.ConvertTextToValue("B").IsNull());
  EXPECT_TRUE(descriptor.ConvertValueToStorage(int32_t(1)).IsNull());
  EXPECT_EQ(descriptor.GetModulationSourceObject(0), nullptr);
  EXPECT_FALSE(descriptor.IsAssociatedLeafObject(nullptr));
  EXPECT_EQ(descriptor.GetAssociatedDatabaseTypes(), nullptr);

  // A digest without lists stops using them; a string list's texts are
  // those of the latest digest.
  VPM::GetParameterDescriptorDigestResponse bare;
  *bare.mutable_value_descriptor() = StringListDigest().value_descriptor();
  descriptor.InitializeFromDigest(bare);
  EXPECT_FALSE(descriptor.IsValidValue(int32_t(3)));  // now asks the server, which fails
  EXPECT_EQ(descriptor.GetValueGroupForParameterValue(int32_t(2)), 0);
  EXPECT_EQ(descriptor.ConvertValueToText(int32_t(11)), "Invalid");
}

TEST(RemoteDescriptorTest, KeepsATaperUntilADigestDropsIt) {
  CommonProduct::CommonProductClient client;
  VPM::GetParameterDescriptorDigestResponse digest;
  digest.mutable_value_descriptor()->mutable_control_taper()->mutable_piecewise_linear();
  RemoteParameterDescriptor descriptor(&client, 7, digest);
  const ParameterControlTaper* first = descriptor.GetControlTaper();
  ASSERT_NE(first, nullptr);
  VPM::GetParameterDescriptorDigestResponse without;
  without.mutable_value_descriptor()->set_name("x");
  descriptor.InitializeFromDigest(without);
  EXPECT_EQ(descriptor.GetControlTaper(), first);
  VPM::GetParameterDescriptorDigestResponse unset;
  unset.mutable_value_descriptor()->mutable_control_taper();
  descriptor.InitializeFromDigest(unset);
  EXPECT_EQ(descriptor.GetControlTaper(), nullptr);
}

// Counts the changes a descriptor announces.
class ChangeCounter : public ParameterDescriptor::Listener {
public:
  void ParameterDescriptorChanged(const ParameterDescriptor*) override { ++changes; }
  std::atomic<int> changes{0};
};

// A refresh that fails tells nobody of a change it did not read; the client
// thread makes it again until it succeeds, and tells the change then.
TEST(RemoteDescriptorTest, AChangeNotificationRefreshesAndTellsTheListenersOnceTheRefreshSucceeds) {
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  ASSERT_EQ(client.Connect("descriptors", "127.0.0.1", instrument->RpcPort(), ""), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  boost::intrusive_ptr<Object> version = client.GetObjectInternal("|System Preferences|Version|Version");
  ASSERT_TRUE(version);
  const ParameterDescriptor* descriptor = version->GetParameterDescriptor();
  ChangeCounter counter;
  descriptor->GetListeners().Add(&counter);

  VPM::ServerPublishMessage changed;
  changed.set_object_id(instrument->Id(Simulator::ObjectIds::kVersionDescriptor));
  changed.mutable_parameter_descriptor_changed();
  ASSERT_TRUE(instrument->Publish(changed));
  ASSERT_TRUE(WaitFor([&] { return counter.changes == 1; }));
  instrument->SetFault("ParameterDescriptorService.GetDigest",
                       Simulator::Fault{Simulator::Fault::Kind::kErrorHeader});
  ASSERT_TRUE(instrument->Publish(changed));
  // Heard after the change notice, whose refresh has failed by then.
  ASSERT_TRUE(instrument->RenameObject(version->GetObjectID(), "Renamed version"));
  ASSERT_TRUE(WaitFor([&] { return std::string(version->GetName()) == "Renamed version"; }));
  EXPECT_EQ(counter.changes, 1);
  EXPECT_STREQ(descriptor->GetName(), "Version");  // the failed refresh changed nothing
  instrument->ClearFaults();
  EXPECT_TRUE(WaitFor([&] { return counter.changes == 2; }));
  descriptor->GetListeners().Remove(&counter);
}

}  // namespace
}  // namespace Orrery
