// Generated stubs over the real transport, against the test server on
// 127.0.0.1: what reaches the server and how each kind of answer ends a call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "API/Message/ClientMessages.vrpc.h"
#include "Products/Common/MainLib/CommonProductMessages.vrpc.h"
#include "support/test_server.h"
#include "tests/messages/common/StubProbe.vrpc.h"
#include "vrpc/application.h"
#include "vrpc/errors.h"
#include "vrpc/rpc_channel.h"

namespace {

using Orrery::Test::TestServer;
using VeskProtocolMessage::StubProbe::ProbeRequest;
using VeskProtocolMessage::StubProbe::ProbeResponse;
using VeskProtocolMessage::StubProbe::ProbeService_Stub;
using status = vrpc::rpc_response_header;

// Each test gets its own scripted server and vrpc application, and Channel() hands a new channel
// to each stub.
class StubOverTransport : public ::testing::Test {
protected:
  StubOverTransport() : application_(Options()) {}

  static vrpc::application::options Options() {
    vrpc::application::options options;
    options.connection_manager_threads = 3;
    return options;
  }

  // A fresh channel to the server, for a stub to own.
  vrpc::rpc_channel* Channel() { return application_.create_rpc_channel(server_.Endpoint()); }

  // Declared before application_, so it is destroyed after it: the application's connections close
  // while the server is still up.
  TestServer server_;
  vrpc::application application_;
};

TEST_F(StubOverTransport, ReturnsTheServersResponseWhateverItsResult) {
  ProbeResponse answer;
  answer.set_result(VeskProtocolMessage::RESULT_GENERIC_FAILURE);
  answer.mutable_value()->set_int_value(-5);
  // The reply carries RESULT_GENERIC_FAILURE in a normal OK answer; the call below must still
  // return normally.
  server_.SetScript("ProbeService", "Second", TestServer::Script{TestServer::Ok(answer.SerializeAsString())});
  ProbeService_Stub stub(Channel(), true);

  ProbeRequest request;
  request.mutable_path()->set_path("|System Preferences|Version|Version");
  ProbeResponse response;
  // The bits above 32 are dropped, leaving 5000 ms, and the header the server sees still carries
  // 0.
  stub.Second(request, &response, (std::int64_t{1} << 32) + 5000);

  EXPECT_EQ(response.result(), VeskProtocolMessage::RESULT_GENERIC_FAILURE);
  EXPECT_EQ(response.value().int_value(), -5);
  ASSERT_EQ(server_.RequestCount(), 1u);
  const Orrery::Test::RpcRequest seen = server_.Requests().front();
  EXPECT_TRUE(seen.well_formed);
  EXPECT_EQ(seen.header.service(), "ProbeService");
  EXPECT_EQ(seen.header.method(), "Second");
  EXPECT_EQ(seen.header.deadline(), 0) << "deadlines stay on the client";
  // The stub sends the serialised request unchanged as the payload.
  EXPECT_EQ(seen.payload, request.SerializeAsString());
}

TEST_F(StubOverTransport, ServerErrorRaisesWithItsCodeAndText) {
  // Status, code -2 and text are all scripted, and each one must come back on the exception.
  server_.SetScript("ProbeService", "First",
                    TestServer::Script{TestServer::Error(status::APPLICATION_ERROR, -2, "no such service")});
  ProbeService_Stub stub(Channel(), true);
  ProbeResponse response;
  try {
    stub.First(ProbeRequest(), &response, 5000);
    FAIL() << "returned normally";
  } catch (const vrpc::rpc_error& e) {
    // what() joins the status name, the code in brackets and the text after a colon.
    EXPECT_STREQ(e.what(), "status: APPLICATION_ERROR(-2): no such service");
    EXPECT_EQ(e.get_status(), status::APPLICATION_ERROR);
    EXPECT_EQ(e.get_application_error_code(), -2);
    EXPECT_EQ(e.get_error_message(), "no such service");
  }
}

TEST_F(StubOverTransport, SilentServerEndsTheCallAtTheNarrowedDeadline) {
  // With no script, the server never replies, so only the deadline can end the call.
  ProbeService_Stub stub(Channel(), true);  // no script: the server stays silent
  VeskProtocolMessage::Value request, response;
  try {
    // Only the low 32 bits count: 200 ms.
    stub.Third(request, &response, (std::int64_t{1} << 32) + 200);
    FAIL() << "returned normally";
  } catch (const vrpc::rpc_error& e) {
    EXPECT_STREQ(e.what(), "status: DEADLINE_EXCEEDED");
    EXPECT_EQ(e.get_status(), status::DEADLINE_EXCEEDED);
  }
  // The request still reached the server; only the reply was missing, and the call ended at the
  // 200 ms deadline.
  EXPECT_TRUE(server_.WaitForRequests(1, std::chrono::seconds(10)));
}

TEST_F(StubOverTransport, ServiceStubsNameTheirServiceByItsShortName) {
  // The fallback answers every unscripted method with OK and an empty payload, which parses as a
  // response with all fields at their defaults.
  server_.SetFallback(TestServer::Script{TestServer::Ok("")});

  // This stub comes from a nested namespace, yet the header below must name only ProductService.
  VeskProtocolMessage::CommonProduct::ProductService_Stub product(Channel(), true);
  VeskProtocolMessage::CommonProduct::PreventActivityRequest prevent;
  VeskProtocolMessage::CommonProduct::PreventActivityResponse prevented;
  product.PreventActivity(prevent, &prevented, 5000);

  VeskProtocolMessage::ClientService_Stub client(Channel(), true);
  VeskProtocolMessage::ClientRemoveRequest remove;
  VeskProtocolMessage::ClientRemoveResponse removed;
  client.Remove(remove, &removed, 5000);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.service(), "ProductService");
  EXPECT_EQ(requests[0].header.method(), "PreventActivity");
  EXPECT_EQ(requests[1].header.service(), "ClientService");
  EXPECT_EQ(requests[1].header.method(), "Remove");
}

}  // namespace
