// The client service end to end: generated stub, transport and the scripted
// test server, for what a client does when it connects and when it closes.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "API/Message/ClientMessages.vrpc.h"
#include "service_call.h"
#include "support/wire_testing.h"

namespace VPM = VeskProtocolMessage;
using Orrery::Test::Hex;
using service_call::Answering;
using service_call::RaisedBy;
using service_call::Reply;
using service_call::TestServer;
using status = vrpc::rpc_response_header;

namespace {

// This deadline, in milliseconds, is passed as the third argument of every call except Remove.
constexpr std::int64_t kDefaultDeadlineMs = 1000;
// Remove gets half the default deadline; the timing test measures against this value.
constexpr std::int64_t kRemoveDeadlineMs = 500;

class ClientServiceCall : public service_call::ServiceCallTest {
protected:
  // The stub is built on the fixture's channel, so each test's calls reach server_.
  ClientServiceCall() : stub_(Channel(), true) {}

  VPM::ClientService_Stub stub_;
};

TEST_F(ClientServiceCall, IdentifyReturnsTheServersIdentity) {
  // The identity is built up front and captured by value, so the scripted reply owns its own copy.
  VPM::ClientIdentifyServerResponse identity;
  identity.set_api_name("Orrery Development");
  identity.set_api_version(1);
  identity.set_product_name_code("C8");
  identity.set_product_name("corvalent");
  identity.set_product_version("1.0.5");
  // Scripts are keyed by service and method name; the Reply lambda gets the decoded request and
  // returns the response to send.
  server_.SetScript(
      "ClientService", "IdentifyServer",
      Answering(Reply<VPM::ClientIdentifyServerRequest>([identity](const auto&) { return identity; })));

  VPM::ClientIdentifyServerResponse response;
  stub_.IdentifyServer(VPM::ClientIdentifyServerRequest(), &response, kDefaultDeadlineMs);

  // The identity never set result, so it arrives as the default, RESULT_OK.
  EXPECT_EQ(response.result(), VPM::RESULT_OK);
  EXPECT_EQ(response.api_name(), "Orrery Development");
  EXPECT_EQ(response.api_version(), 1);
  EXPECT_EQ(response.product_name_code(), "C8");
  EXPECT_EQ(response.product_name(), "corvalent");
  EXPECT_EQ(response.product_version(), "1.0.5");
  // An empty request serialises to no bytes, so the recorded payload is the empty string.
  EXPECT_EQ(Received(0, "ClientService", "IdentifyServer").payload, "");
}

TEST_F(ClientServiceCall, AddRegistersAndRemoveSendsTheIdBack) {
  server_.SetScript("ClientService", "Add", Answering(Reply<VPM::ClientAddRequest>([](const auto& request) {
                      VPM::ClientAddResponse response;
                      // Only this exact name is accepted; any other gets WRONG_PARAMETER and keeps
                      // client_id at 0.
                      if (request.name() == "corvalent Updater")
                        response.set_client_id(7);
                      else
                        response.set_result(VPM::RESULT_WRONG_PARAMETER);
                      return response;
                    })));
  server_.SetScript(
      "ClientService", "Remove",
      Answering(Reply<VPM::ClientRemoveRequest>([](const auto&) { return VPM::ClientRemoveResponse(); })));

  VPM::ClientAddRequest add;
  add.set_name("corvalent Updater");
  VPM::ClientAddResponse added;
  stub_.Add(add, &added, kDefaultDeadlineMs);
  // ASSERT rather than EXPECT, so Remove is never sent with an id the server did not give.
  ASSERT_EQ(added.result(), VPM::RESULT_OK);
  ASSERT_EQ(added.client_id(), 7);

  VPM::ClientRemoveRequest remove;
  remove.set_client_id(added.client_id());
  VPM::ClientRemoveResponse removed;
  stub_.Remove(remove, &removed, kRemoveDeadlineMs);

  // The index counts every call the server received, so Add is 0 and Remove, sent second, is 1.
  EXPECT_EQ(Received(0, "ClientService", "Add").payload, add.SerializeAsString());
  // Field 1 as a varint holding the id 7 that Add returned.
  EXPECT_EQ(Hex(Received(1, "ClientService", "Remove").payload), "08 07");
}

// The owner's close must not hang on a server that no longer answers.
TEST_F(ClientServiceCall, RemoveGivesUpAfterItsDeadline) {
  // No script is set for Remove, so the server never answers.
  VPM::ClientRemoveRequest remove;
  remove.set_client_id(7);
  VPM::ClientRemoveResponse removed;

  // steady_clock is monotonic, so a change to the wall clock cannot shorten the measured wait.
  const auto start = std::chrono::steady_clock::now();
  // RaisedBy runs the call and returns the error it raised, or nothing if none was raised.
  const auto error = RaisedBy([&] { stub_.Remove(remove, &removed, kRemoveDeadlineMs); });
  const auto waited = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_status(), status::DEADLINE_EXCEEDED);
  // The clock of the deadline counts whole milliseconds; allow for that.
  EXPECT_GE(waited, std::chrono::milliseconds(kRemoveDeadlineMs - 10));
  // The result is not used; the call only checks that the Remove reached the server, so the wait
  // was for a reply and not for sending.
  Received(0, "ClientService", "Remove");
}

// The stub leaves the result to its caller: a refusal comes back normally.
TEST_F(ClientServiceCall, SetDateTimeSendsTheUtcBreakdownAndReturnsARefusal) {
  // The script refuses every SetDateTime, whatever it is sent.
  server_.SetScript("ClientService", "SetDateTime", Answering(Reply<VPM::SetDateTimeRequest>([](const auto&) {
                      VPM::SetDateTimeResponse response;
                      response.set_result(VPM::RESULT_WRONG_PARAMETER);
                      return response;
                    })));

  VPM::SetDateTimeRequest now;
  // Month 0 is January, so this is midnight at the start of 2027, the same value as the golden row
  // in the wire test.
  now.set_year(2027);
  now.set_month(0);
  now.set_day(1);
  VPM::SetDateTimeResponse response;
  // The refusal arrives as a normal response; the stub raises no error for it.
  stub_.SetDateTime(now, &response, kDefaultDeadlineMs);

  EXPECT_EQ(response.result(), VPM::RESULT_WRONG_PARAMETER);
  // These bytes are those of the golden row SetDateTimeNewYear2027.
  EXPECT_EQ(Hex(Received(0, "ClientService", "SetDateTime").payload), "08 EB 0F 18 01");
}

TEST_F(ClientServiceCall, ErrorHeaderReachesTheCallerAsRpcError) {
  // The script answers with an error header instead of a payload.
  server_.SetScript(
      "ClientService", "IdentifyServer",
      Answering(TestServer::Error(status::APPLICATION_ERROR, status::NO_SUCH_METHOD, "no method")));

  VPM::ClientIdentifyServerResponse response;
  const auto error = RaisedBy(
      [&] { stub_.IdentifyServer(VPM::ClientIdentifyServerRequest(), &response, kDefaultDeadlineMs); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_status(), status::APPLICATION_ERROR);
  EXPECT_EQ(error->get_application_error_code(), status::NO_SUCH_METHOD);
  EXPECT_EQ(error->get_error_message(), "no method");
  // The text shows the status name with its number, -3, then the message.
  EXPECT_STREQ(error->what(), "status: APPLICATION_ERROR(-3): no method");
}

// An identity whose text is not UTF-8 does not parse: the call fails rather
// than hand the client a half-read identity.
TEST_F(ClientServiceCall, IdentityThatDoesNotParseFailsTheCall) {
  // 12 02 4F FF is api_name, two bytes long, and 0xFF never occurs in valid UTF-8; 20 01 is a
  // well-formed api_version after it.
  server_.SetScript("ClientService", "IdentifyServer",
                    Answering(TestServer::Ok(Orrery::Test::Bytes("12 02 4F FF 20 01"))));

  VPM::ClientIdentifyServerResponse response;
  const auto error = RaisedBy(
      [&] { stub_.IdentifyServer(VPM::ClientIdentifyServerRequest(), &response, kDefaultDeadlineMs); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_status(), status::APPLICATION_ERROR);
  // A payload that fails to parse reaches the caller as INVALID_MESSAGE under APPLICATION_ERROR,
  // not as a partly filled response.
  EXPECT_EQ(error->get_application_error_code(), status::INVALID_MESSAGE);
}

}  // namespace
