// The product service end to end: the one call the updater makes, and a
// server that lacks the service.
#include <string>

#include <gtest/gtest.h>

#include "../client/service_call.h"
#include "Products/Common/MainLib/CommonProductMessages.vrpc.h"
#include "support/wire_testing.h"

namespace CP = VeskProtocolMessage::CommonProduct;
using Orrery::Test::Hex;
using service_call::Answering;
using service_call::RaisedBy;
using service_call::Reply;
using service_call::TestServer;
using status = vrpc::rpc_response_header;

namespace {

// Passed as the last argument of every stub call in this file.
constexpr std::int64_t kDefaultDeadlineMs = 1000;

class ProductServiceCall : public service_call::ServiceCallTest {
protected:
  ProductServiceCall() : stub_(Channel(), true) {}

  CP::ProductService_Stub stub_;
};

// Lifting the prevention travels as an empty payload under the short service
// name; the answer's result is the caller's to read.
TEST_F(ProductServiceCall, PreventActivityReachesTheServer) {
  // The script sets a result only when prevent is true. The allow call therefore gets a response
  // with result unset, and the later check requires that to read as RESULT_OK.
  server_.SetScript("ProductService", "PreventActivity",
                    Answering(Reply<CP::PreventActivityRequest>([](const auto& r) {
                      CP::PreventActivityResponse response;
                      if (r.prevent()) response.set_result(VeskProtocolMessage::RESULT_NOT_IMPLEMENTED);
                      return response;
                    })));

  CP::PreventActivityRequest allow;
  allow.set_prevent(false);
  CP::PreventActivityResponse allowed;
  stub_.PreventActivity(allow, &allowed, kDefaultDeadlineMs);
  EXPECT_EQ(allowed.result(), VeskProtocolMessage::RESULT_OK);

  CP::PreventActivityRequest prevent;
  prevent.set_prevent(true);
  CP::PreventActivityResponse prevented;
  stub_.PreventActivity(prevent, &prevented, kDefaultDeadlineMs);
  EXPECT_EQ(prevented.result(), VeskProtocolMessage::RESULT_NOT_IMPLEMENTED);

  // Received picks the server's recorded calls by index and method. The first call, prevent false,
  // arrived as an empty payload; the second arrived as 08 01.
  EXPECT_EQ(Received(0, "ProductService", "PreventActivity").payload, "");
  EXPECT_EQ(Hex(Received(1, "ProductService", "PreventActivity").payload), "08 01");
}

TEST_F(ProductServiceCall, ServerWithoutTheServiceRaisesRpcError) {
  // With no script for the service, the fallback answers every call with an application error. The
  // stub then raises that error instead of filling the response.
  server_.SetFallback(
      Answering(TestServer::Error(status::APPLICATION_ERROR, status::NO_SUCH_SERVICE, "ProductService")));

  CP::PreventActivityRequest allow;
  CP::PreventActivityResponse allowed;
  // RaisedBy runs the call and returns the error it raised, if any. An empty result would mean the
  // call returned normally.
  const auto error = RaisedBy([&] { stub_.PreventActivity(allow, &allowed, kDefaultDeadlineMs); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_status(), status::APPLICATION_ERROR);
  EXPECT_EQ(error->get_application_error_code(), status::NO_SUCH_SERVICE);
  EXPECT_EQ(error->get_error_message(), "ProductService");
}

}  // namespace
