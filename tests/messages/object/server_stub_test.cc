// The object and parameter-descriptor stubs over the real transport, against
// the test server on 127.0.0.1: every call reaches the server under its
// service's short name and its own method name, and comes back filled.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "stub_methods.h"
#include "support/test_server.h"
#include "support/wire_testing.h"
#include "vrpc/application.h"
#include "vrpc/errors.h"
#include "vrpc/rpc_channel.h"

namespace {

namespace pb = google::protobuf;
using namespace VeskProtocolMessage;
using objectstubs::StubMethod;
using Orrery::Test::TestServer;

class StubsOverTransport : public ::testing::Test {
protected:
  // application_ is built from a static helper because it runs in the member initialiser list.
  // server_ is declared first, so it is built before application_ and destroyed after it.
  StubsOverTransport() : application_(Options()) {}

  static vrpc::application::options Options() {
    vrpc::application::options options;
    options.connection_manager_threads = 3;
    return options;
  }

  // Each call opens a new channel to the server. The stubs here take it with the ownership flag
  // set, so each stub deletes its channel when it goes out of scope.
  vrpc::rpc_channel* Channel() { return application_.create_rpc_channel(server_.Endpoint()); }

  // Scripts one distinct answer per method, calls every method once in
  // declaration order, and checks what the server saw and what came back.
  template <typename Stub>
  void CallEveryMethod(const std::string& file, const std::vector<StubMethod<Stub>>& methods) {
    // The service is taken as the first one declared in the proto file. Its methods are indexed in
    // declaration order, which the table must follow row for row.
    const pb::ServiceDescriptor* service =
        pb::DescriptorPool::generated_pool()->FindFileByName(file)->service(0);
    // A count mismatch stops the helper before any script is set or any call is made.
    ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* method = service->method(i);
      // Every script is set before the first call. Scripts are keyed by the service's short name
      // and the method name, and each answer carries index + 1 in its int64 fields, so no two
      // answers look alike.
      server_.SetScript(
          service->name(), method->name(),
          TestServer::Script{TestServer::Ok(objectstubs::ResponseFor(method, i)->SerializeAsString())});
    }

    // Passing true hands the channel from Channel() to the stub, which deletes it at the end of
    // this helper.
    Stub stub(Channel(), true);
    // The count is taken before the loop, so only requests made by this loop are checked.
    const std::size_t before = server_.RequestCount();
    for (int i = 0; i < service->method_count(); ++i) {
      SCOPED_TRACE(methods[i].name);
      const pb::MethodDescriptor* method = service->method(i);
      const auto request = objectstubs::RequestFor(method, i);
      const auto expected = objectstubs::ResponseFor(method, i);
      // New() on the expected answer gives an empty message of the method's own response type.
      // This is the type the table's invoke casts to.
      std::unique_ptr<pb::Message> response(expected->New());
      methods[i].invoke(stub, *request, response.get(), 10000);
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*response, *expected)) << response->DebugString();

      // Each call must add exactly one request. For example, at i == 0 the server must hold before
      // + 1 requests, and the newest one is this call's.
      const std::vector<Orrery::Test::RpcRequest> seen = server_.Requests();
      ASSERT_EQ(seen.size(), before + i + 1);
      const Orrery::Test::RpcRequest& last = seen.back();
      EXPECT_TRUE(last.well_formed);
      EXPECT_EQ(last.header.service(), service->name());
      EXPECT_EQ(last.header.method(), methods[i].name);
      // The server must receive the request's exact serialised bytes, not just an equal message.
      EXPECT_EQ(last.payload, request->SerializeAsString());
    }
  }

  TestServer server_;
  vrpc::application application_;
};

TEST_F(StubsOverTransport, EveryObjectServiceCall) {
  CallEveryMethod("API/Message/ObjectMessages.proto", objectstubs::ObjectStubMethods());
}

TEST_F(StubsOverTransport, EveryParameterDescriptorServiceCall) {
  CallEveryMethod("API/Message/ParameterDescriptorMessages.proto", objectstubs::DescriptorStubMethods());
}

// No deadline: a late answer still completes the call.
TEST_F(StubsOverTransport, WithoutADeadlineALateAnswerStillCounts) {
  GetIDResponse answer;
  answer.set_object_id(42);
  TestServer::Script late{TestServer::Ok(answer.SerializeAsString())};
  late.delay = std::chrono::milliseconds(300);
  server_.SetScript("ObjectService", "GetID", late);

  ObjectService_Stub stub(Channel(), true);
  GetIDRequest request;
  request.set_object_path("|System Preferences|Version|Version");
  GetIDResponse response;
  // A deadline of -1 reaches the channel unchanged, so the 300 ms delay cannot time the call out.
  stub.GetID(request, &response, -1);
  EXPECT_EQ(response.object_id(), 42);
}

// A digest list with one bad string fails the whole call, as any reply that
// does not parse.
TEST_F(StubsOverTransport, OneBadStringInADigestListFailsTheCall) {
  GetParameterDescriptorMultipleDigestsResponse answer;
  answer.add_digest()->add_string_list_value("fine");
  // "a\xff" is not valid UTF-8, so the client cannot parse the second digest's string list.
  answer.add_digest()->add_string_list_value("a\xff");
  std::string payload;
  {
    Orrery::Test::ProtobufLogCapture quiet;  // serialising bad text only logs
    payload = answer.SerializeAsString();
  }
  // The server replies Ok with the payload, so the failure below comes from the client side, not
  // from a status.
  server_.SetScript("ParameterDescriptorService", "GetMultipleDigests",
                    TestServer::Script{TestServer::Ok(payload)});

  ParameterDescriptorService_Stub stub(Channel(), true);
  GetParameterDescriptorMultipleDigestsRequest request;
  request.add_value_descriptor_id(1);
  request.add_value_descriptor_id(2);
  GetParameterDescriptorMultipleDigestsResponse response;
  // This second capture lasts for the whole call, so anything the library logs while the reply is
  // handled is captured too.
  Orrery::Test::ProtobufLogCapture quiet;
  try {
    stub.GetMultipleDigests(request, &response, 10000);
    // Reached only if the call returns without throwing.
    ADD_FAILURE() << "returned normally";
  } catch (const vrpc::rpc_error& e) {
    EXPECT_EQ(e.get_status(), vrpc::rpc_response_header_status_code_APPLICATION_ERROR);
    // -4 is the same code the recording-channel test expects for a reply that does not parse.
    EXPECT_EQ(e.get_application_error_code(), -4);
  }
}

}  // namespace
