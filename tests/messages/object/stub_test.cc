// The object and parameter-descriptor stubs over a recording channel: which
// method descriptor and names each call carries, deadlines, ownership of the
// channel, and failed calls.
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "stub_methods.h"
#include "support/test_channel.h"
#include "vrpc/errors.h"

namespace {

namespace pb = google::protobuf;
using namespace VeskProtocolMessage;
using objectstubs::StubMethod;
using Orrery::Test::TestChannel;

// Same lookup as the transport test: the file's first declared service, with methods in
// declaration order.
const pb::ServiceDescriptor* Service(const std::string& file) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(file)->service(0);
}

// One stack TestChannel serves every call, so the stub is built without ownership. Each call's
// record is read back before the next call replaces it.
template <typename Stub>
void CheckEveryMethod(const pb::ServiceDescriptor* service, const std::vector<StubMethod<Stub>>& methods) {
  ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
  TestChannel channel;
  Stub stub(&channel, false);
  for (int i = 0; i < service->method_count(); ++i) {
    const StubMethod<Stub>& row = methods[i];
    SCOPED_TRACE(row.name);
    const pb::MethodDescriptor* method = service->method(i);
    // A row's name must equal the name the service declares at that index, which pins the table's
    // order to the proto.
    ASSERT_EQ(method->name(), row.name);

    const auto request = objectstubs::RequestFor(method, i);
    const auto answer = objectstubs::ResponseFor(method, i);
    // The channel answers the next call with this message's bytes.
    channel.set_response(*answer);
    std::unique_ptr<pb::Message> response(answer->New());
    row.invoke(stub, *request, response.get(), 1000);

    const TestChannel::Call call = channel.last_call();
    EXPECT_EQ(call.service_name, service->name());
    EXPECT_EQ(call.method_name, row.name);
    // This compares pointers: the stub must pass the generated method descriptor itself.
    EXPECT_EQ(call.method, method);
    EXPECT_EQ(call.request, request->SerializeAsString());
    // 1000 fits in 32 bits, so it passes through unchanged.
    EXPECT_EQ(call.deadline_ms, 1000);
    // The blocking form hands the channel no done callback.
    EXPECT_FALSE(call.had_done);
    // The failure result set by ResponseFor still fills the response, with no throw.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*response, *answer)) << response->DebugString();
  }
}

TEST(ObjectStub, EveryCallGoesOutAsItsMethodOfObjectService) {
  CheckEveryMethod(Service("API/Message/ObjectMessages.proto"), objectstubs::ObjectStubMethods());
}

TEST(ParameterDescriptorStub, EveryCallGoesOutAsItsMethodOfParameterDescriptorService) {
  CheckEveryMethod(Service("API/Message/ParameterDescriptorMessages.proto"),
                   objectstubs::DescriptorStubMethods());
}

TEST(ObjectStub, MethodIndexesDoNotFollowMessageOrder) {
  TestChannel channel;
  ObjectService_Stub objects(&channel, false);
  SetValueResponse set_value;
  objects.SetValue(SetValueRequest(), &set_value, 1000);
  // Indexes are positions in the service declaration: SetValue is the 19th method and
  // CollectModulationTargets the 35th.
  EXPECT_EQ(channel.last_call().method->index(), 18);
  CollectModulationTargetsResponse targets;
  objects.CollectModulationTargets(CollectModulationTargetsRequest(), &targets, 1000);
  EXPECT_EQ(channel.last_call().method->index(), 34);

  ParameterDescriptorService_Stub descriptors(&channel, false);
  GetValueGroupResponse group;
  descriptors.GetValueGroup(GetValueGroupRequest(), &group, 1000);
  EXPECT_EQ(channel.last_call().method->index(), 8);
  ConvertValueFromStorageResponse stored;
  descriptors.ConvertValueFromStorage(ConvertValueFromStorageRequest(), &stored, 1000);
  EXPECT_EQ(channel.last_call().method->index(), 10);
}

// The deadline counts by its low 32 bits, read as signed.
TEST(ObjectStub, DeadlinesKeepTheirLow32Bits) {
  struct Case {
    std::int64_t given;
    std::int64_t sent;
  };
  // Only the low 32 bits survive. Worked cases: 2^32 + 1000 keeps 1000; 4294967295 is all ones in
  // 32 bits, so -1; 2^31 reads as -2^31; 2^32 has zero low bits, so 0.
  const Case cases[] = {
      {-1, -1},           {(std::int64_t{1} << 32) + 1000, 1000},
      {4294967295LL, -1}, {2147483648LL, -2147483648LL},
      {4294967296LL, 0},
  };
  TestChannel channel;
  ObjectService_Stub objects(&channel, false);
  ParameterDescriptorService_Stub descriptors(&channel, false);
  // Both stubs are checked with each case, so the two services must cut deadlines the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    GetIDResponse id;
    objects.GetID(GetIDRequest(), &id, c.given);
    EXPECT_EQ(channel.last_call().deadline_ms, c.sent);
    GetParameterDescriptorDigestResponse digest;
    descriptors.GetDigest(GetParameterDescriptorDigestRequest(), &digest, c.given);
    EXPECT_EQ(channel.last_call().deadline_ms, c.sent);
  }
}

TEST(ObjectStub, OwnershipFlagDecidesWhetherTheChannelGoes) {
  // With owns false, the first stub must leave the channel alive. A second, owning stub of the
  // other service then deletes it, which also checks that stub's flag. With owns true, the first
  // stub deletes it.
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns);
    bool destroyed = false;
    auto* channel = new TestChannel(&destroyed);
    { ObjectService_Stub stub(channel, owns); }
    EXPECT_EQ(destroyed, owns);
    if (!owns) {
      { ParameterDescriptorService_Stub stub(channel, true); }
      EXPECT_TRUE(destroyed);
    }
  }
  // An owning stub without a channel has nothing to delete.
  ObjectService_Stub empty(nullptr, true);
}

TEST(ObjectStub, ACallThatDoesNotEndOkNeverReturnsNormally) {
  TestChannel::Reply deadline;
  deadline.status = vrpc::rpc_response_header_status_code_DEADLINE_EXCEEDED;
  TestChannel::Reply unparsable;
  unparsable.payload = "\x12\x05";  // a length past the end
  TestChannel::Reply refused;
  refused.status = vrpc::rpc_response_header_status_code_APPLICATION_ERROR;
  refused.application_error_code = -3;
  refused.error_message = "no such method";

  struct Case {
    const char* name;
    TestChannel::Reply reply;
    vrpc::rpc::status status;
    int code;
  };
  // A deadline is reported with code 0. A reply that does not parse becomes APPLICATION_ERROR with
  // -4. A server refusal keeps its own code, -3.
  const Case cases[] = {
      {"deadline", deadline, vrpc::rpc_response_header_status_code_DEADLINE_EXCEEDED, 0},
      {"response does not parse", unparsable, vrpc::rpc_response_header_status_code_APPLICATION_ERROR, -4},
      {"refused by the server", refused, vrpc::rpc_response_header_status_code_APPLICATION_ERROR, -3},
  };
  TestChannel channel;
  ObjectService_Stub objects(&channel, false);
  ParameterDescriptorService_Stub descriptors(&channel, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every call after this gets the case's reply until the next set_reply.
    channel.set_reply(c.reply);
    // Any normal return from either call counts as a failure, whatever its status or code.
    try {
      GetDigestResponse digest;
      objects.GetDigest(GetDigestRequest(), &digest, 1000);
      ADD_FAILURE() << "object call returned";
    } catch (const vrpc::rpc_error& e) {
      EXPECT_EQ(e.get_status(), c.status);
      EXPECT_EQ(e.get_application_error_code(), c.code);
    }
    try {
      GetParameterDescriptorMultipleDigestsResponse digests;
      descriptors.GetMultipleDigests(GetParameterDescriptorMultipleDigestsRequest(), &digests, 1000);
      ADD_FAILURE() << "descriptor call returned";
    } catch (const vrpc::rpc_error& e) {
      EXPECT_EQ(e.get_status(), c.status);
      EXPECT_EQ(e.get_application_error_code(), c.code);
    }
  }
}

}  // namespace
