// What the generated stubs put on a channel and how they end a call, through
// a probe service of three calls and a recording channel.
#include <gtest/gtest.h>

#include <ostream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/test_channel.h"
#include "support/wire_testing.h"
#include "tests/messages/common/StubProbe.vrpc.h"
#include "tests/messages/common/UnlinkedProbe.vrpc.h"
#include "vrpc/closure.h"
#include "vrpc/errors.h"

namespace {

using Orrery::Test::TestChannel;
using VeskProtocolMessage::Value;
using VeskProtocolMessage::StubProbe::ProbeRequest;
using VeskProtocolMessage::StubProbe::ProbeResponse;
using VeskProtocolMessage::StubProbe::ProbeService_Stub;
using status = vrpc::rpc_response_header;

//==============================================================================
struct CallCase {
  const char* name;
  // Makes one blocking call with the given deadline and returns the request sent.
  std::function<std::string(ProbeService_Stub&, std::int64_t)> call;
  // The name the channel must record for the stub method that call invokes; index is that method's
  // position in the service descriptor, 0 for First up to 2 for Third.
  const char* method;
  int index;
  // deadline_in is handed to the stub and deadline_sent is what the channel must see: the low 32
  // bits of deadline_in read as a signed number, so 2^31 arrives as -2^31, 2^32 - 1 as -1, 2^32 as
  // 0 and 2^32 + 1000 as 1000.
  std::int64_t deadline_in;
  std::int64_t deadline_sent;
};
// Test names come from the case name, not from the case's bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// Each Call helper sets something in its request so that comparing the recorded request with the
// returned encoding checks real payload bytes rather than two empty strings; the response is
// thrown away.
std::string CallFirst(ProbeService_Stub& stub, std::int64_t deadline) {
  ProbeRequest request;
  request.mutable_path()->set_path("|A");
  ProbeResponse response;
  stub.First(request, &response, deadline);
  return request.SerializeAsString();
}

std::string CallSecond(ProbeService_Stub& stub, std::int64_t deadline) {
  ProbeRequest request;
  request.mutable_path()->set_id(7);
  ProbeResponse response;
  stub.Second(request, &response, deadline);
  return request.SerializeAsString();
}

// Third takes and returns Value itself rather than the probe request and response types.
std::string CallThird(ProbeService_Stub& stub, std::int64_t deadline) {
  Value request;
  request.set_int_value(3);
  Value response;
  stub.Third(request, &response, deadline);
  return request.SerializeAsString();
}

// Edges of the 32-bit range that the deadline cases push values across.
constexpr std::int64_t k2to31 = std::int64_t{1} << 31;
constexpr std::int64_t k2to32 = std::int64_t{1} << 32;

class StubCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(StubCall, SendsShortServiceNameMethodByIndexAndNarrowedDeadline) {
  const CallCase& c = GetParam();
  TestChannel channel;
  // The false second argument leaves the channel owned by the test, which is why the
  // stack-allocated channel may outlive or die with the stub freely.
  ProbeService_Stub stub(&channel, false);

  const std::string request = c.call(stub, c.deadline_in);

  // Exactly one recorded call, so last_call is the one this case made.
  ASSERT_EQ(channel.calls().size(), 1u);
  const TestChannel::Call sent = channel.last_call();
  // The channel receives the bare service name, while the method descriptor carries the
  // package-qualified full name.
  EXPECT_EQ(sent.service_name, "ProbeService");
  EXPECT_EQ(sent.method_name, c.method);
  ASSERT_NE(sent.method, nullptr);
  // The index check ties the recorded descriptor to the method that was called, not just to its
  // service.
  EXPECT_EQ(sent.method->index(), c.index);
  EXPECT_EQ(sent.method->service()->full_name(), "VeskProtocolMessage.StubProbe.ProbeService");
  EXPECT_EQ(sent.deadline_ms, c.deadline_sent);
  // The request reaches the channel as the same bytes the helper's own serialization produced.
  EXPECT_EQ(sent.request, request);
  // The blocking form hands the channel no completion closure.
  EXPECT_FALSE(sent.had_done);
}

// The cases cycle through First, Second and Third so every method meets several deadlines; -1,
// 500, 0 and both int32 bounds pass through unchanged, while the values from 2^31 upward wrap.
INSTANTIATE_TEST_SUITE_P(
    Probe, StubCall,
    ::testing::Values(CallCase{"no_deadline", CallFirst, "First", 0, -1, -1},
                      CallCase{"ms500", CallSecond, "Second", 1, 500, 500},
                      CallCase{"zero", CallThird, "Third", 2, 0, 0},
                      CallCase{"int32_max", CallFirst, "First", 0, k2to31 - 1, k2to31 - 1},
                      CallCase{"int32_min", CallSecond, "Second", 1, -k2to31, -k2to31},
                      CallCase{"two_to_31", CallThird, "Third", 2, k2to31, -k2to31},
                      CallCase{"two_to_32_minus_1", CallFirst, "First", 0, k2to32 - 1, -1},
                      CallCase{"two_to_32", CallSecond, "Second", 1, k2to32, 0},
                      CallCase{"two_to_32_plus_1000", CallThird, "Third", 2, k2to32 + 1000, 1000}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

//==============================================================================
TEST(Stub, ReturnsNormallyWhateverTheResultCode) {
  TestChannel channel;
  ProbeResponse answer;
  // A failing result code inside the response body is only data for the caller: the stub neither
  // throws nor drops the other fields.
  answer.set_result(VeskProtocolMessage::RESULT_NO_OBJECT);
  answer.mutable_value()->set_string_value("x");
  // The channel answers the call with this message, which the stub decodes into the caller's
  // response.
  channel.set_response(answer);
  ProbeService_Stub stub(&channel, false);

  ProbeResponse response;
  EXPECT_NO_THROW(stub.First(ProbeRequest(), &response, 1000));
  EXPECT_EQ(response.result(), VeskProtocolMessage::RESULT_NO_OBJECT);
  EXPECT_EQ(response.value().string_value(), "x");
}

// reply is how the channel ends the call; what, status, code and message are what the thrown
// rpc_error must report.
struct FailureCase {
  const char* name;
  TestChannel::Reply reply;
  // The text is "status: " and the status name, then "(code)" for APPLICATION_ERROR, then ":
  // message" only when the message is non-empty, as server_error and error_code_zero show.
  const char* what;
  vrpc::rpc::status status;
  int code;
  const char* message;
};
// Test names come from the case name, not from the case's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StubFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StubFailure, RaisesRpcErrorWithTheCallsText) {
  const FailureCase& c = GetParam();
  TestChannel channel;
  channel.set_reply(c.reply);
  ProbeService_Stub stub(&channel, false);

  ProbeResponse response;
  try {
    stub.Second(ProbeRequest(), &response, 1000);
    // Reaching this point means the stub returned instead of raising.
    FAIL() << "returned normally";
  } catch (const vrpc::rpc_error& e) {
    EXPECT_STREQ(e.what(), c.what);
    // The status, code and message are also readable one by one, not only inside the text.
    EXPECT_EQ(e.get_status(), c.status);
    EXPECT_EQ(e.get_application_error_code(), c.code);
    EXPECT_EQ(e.get_error_message(), c.message);
  }
}

// Defaults of code 0 and empty message and payload let most cases name only a status.
TestChannel::Reply Ended(vrpc::rpc::status s, int code = 0, std::string message = "",
                         std::string payload = "") {
  TestChannel::Reply r;
  r.status = s;
  r.application_error_code = code;
  r.error_message = std::move(message);
  r.payload = std::move(payload);
  return r;
}

// Every status other than OK ends in an rpc_error; an OK header does so only when its payload does
// not decode, which is then reported as APPLICATION_ERROR with code -4.
INSTANTIATE_TEST_SUITE_P(
    Probe, StubFailure,
    ::testing::Values(FailureCase{"deadline", Ended(status::DEADLINE_EXCEEDED), "status: DEADLINE_EXCEEDED",
                                  status::DEADLINE_EXCEEDED, 0, ""},
                      FailureCase{"server_error", Ended(status::APPLICATION_ERROR, -2, "no such service"),
                                  "status: APPLICATION_ERROR(-2): no such service", status::APPLICATION_ERROR,
                                  -2, "no such service"},
                      FailureCase{"error_code_zero", Ended(status::APPLICATION_ERROR),
                                  "status: APPLICATION_ERROR(0)", status::APPLICATION_ERROR, 0, ""},
                      // An OK header with a payload that is not a response: the transport's INVALID_MESSAGE.
                      FailureCase{"undecodable", Ended(status::OK, 0, "", "\x0A\x05"),
                                  "status: APPLICATION_ERROR(-4)", status::APPLICATION_ERROR, -4, ""},
                      FailureCase{"cancelled", Ended(status::CANCELLED), "status: CANCELLED",
                                  status::CANCELLED, 0, ""},
                      FailureCase{"terminated", Ended(status::TERMINATED), "status: TERMINATED",
                                  status::TERMINATED, 0, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(Stub, LetsTheChannelsSendErrorPass) {
  TestChannel channel;
  // With requests rejected, the channel's own invalid_message_error reaches the caller as is, not
  // wrapped in an rpc_error.
  channel.set_reject_requests(true);
  ProbeService_Stub stub(&channel, false);
  ProbeResponse response;
  try {
    stub.First(ProbeRequest(), &response, 1000);
    FAIL() << "returned normally";
  } catch (const vrpc::invalid_message_error& e) {
    EXPECT_STREQ(e.what(), "Request serialization failed.");
  }
  // The rejected request is never recorded as a call.
  EXPECT_TRUE(channel.calls().empty());
}

//==============================================================================
TEST(Stub, DeletesTheChannelOnlyWhenItOwnsIt) {
  bool destroyed = false;
  // TestChannel sets the flag from its destructor, which is how the test sees whether a stub
  // deleted it; it is on the heap because the owning stub below deletes it.
  auto* channel = new TestChannel(&destroyed);
  { ProbeService_Stub borrowing(channel, false); }
  EXPECT_FALSE(destroyed);

  // Still usable by the next stub, which takes it over.
  {
    ProbeService_Stub owning(channel, true);
    ProbeResponse response;
    // -1 is the no-deadline value, as in the no_deadline case.
    owning.First(ProbeRequest(), &response, -1);
    EXPECT_EQ(channel->calls().size(), 1u);
    EXPECT_FALSE(destroyed);
  }
  // The owning stub's destructor deleted the channel, so the pointer must not be used after this
  // scope.
  EXPECT_TRUE(destroyed);

  // Owning nothing is allowed too.
  { ProbeService_Stub owning_null(nullptr, true); }
}

//==============================================================================
struct Completion {
  // Points at the caller's rpc so that Done can read the status the channel left there by the time
  // the closure runs.
  vrpc::rpc* rpc = nullptr;
  int runs = 0;
  // Starts at INACTIVE so a Done that never ran cannot pass for one that saw a real status.
  vrpc::rpc::status seen = status::INACTIVE;
  // The int argument is ignored; runs counts invocations so the test can require exactly one.
  void Done(int) {
    ++runs;
    seen = rpc->get_status();
  }
};

TEST(Stub, AsynchronousFormUsesTheCallersRpcAndCompletion) {
  TestChannel channel;
  channel.set_reply(Ended(status::APPLICATION_ERROR, -3, "no such method"));
  ProbeService_Stub stub(&channel, false);

  vrpc::rpc rpc;
  // In the asynchronous form the deadline comes from the rpc object, since the call takes no
  // deadline argument.
  rpc.set_deadline_ms(1234);
  Completion completion;
  completion.rpc = &rpc;
  vrpc::internal::method_closure_1<Completion, int> done(&completion, &Completion::Done, false, 0);
  Value request, response;
  request.set_float_value(0.5f);
  // Failure is reported through the rpc and the closure, even for an APPLICATION_ERROR reply,
  // instead of by an exception.
  EXPECT_NO_THROW(stub.Third(request, &response, &rpc, &done));  // never raises

  const TestChannel::Call sent = channel.last_call();
  EXPECT_EQ(sent.service_name, "ProbeService");
  EXPECT_EQ(sent.method_name, "Third");
  EXPECT_EQ(sent.deadline_ms, 1234);
  EXPECT_TRUE(sent.had_done);
  // With this channel the closure has already run once when Third returns, and it saw the error
  // status set on the rpc.
  EXPECT_EQ(completion.runs, 1);
  EXPECT_EQ(completion.seen, status::APPLICATION_ERROR);
  EXPECT_EQ(rpc.get_application_error_code(), -3);
}

//==============================================================================
// The schema file of UnlinkedService is not in the program. Registering it
// later, as its own unit would at start-up, lets the next stub find it.
const char kUnlinkedFile[] = "tests/messages/common/UnlinkedProbe.proto";

// Describes UnlinkedService in text form, one Echo method over Value, encodes it and adds it to
// the generated pool; the file name and package must match what the stub's generated code looks
// up, and the dependency names the file that defines Value, which the method's types refer to.
void RegisterUnlinkedSchema() {
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(name: "tests/messages/common/UnlinkedProbe.proto"
         package: "VeskProtocolMessage.StubProbe"
         dependency: "Parameter/Value.proto"
         service {
           name: "UnlinkedService"
           method { name: "Echo" input_type: ".VeskProtocolMessage.Value" output_type: ".VeskProtocolMessage.Value" }
         }
         options { cc_enable_arenas: true }
         syntax: "proto3")",
      &file));
  // The pool keeps a pointer to the encoded file, never a copy.
  static const std::string* encoded = new std::string(file.SerializeAsString());
  // Registers the encoded file under its name, so a later lookup by that name, such as the stub
  // constructor's, finds it.
  google::protobuf::DescriptorPool::InternalAddGeneratedFile(encoded->data(),
                                                             static_cast<int>(encoded->size()));
}

TEST(Stub, MissingSchemaFileIsAFatalCheckAndIsLookedUpAgainLater) {
  using VeskProtocolMessage::StubProbe::UnlinkedService_Stub;
  // The file must be absent on entry or the failure path cannot be shown; because the test adds
  // the file itself, it can run only once per process.
  ASSERT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(kUnlinkedFile), nullptr)
      << "the schema's own unit was linked in after all";

  TestChannel channel;
  // Two attempts show the failed lookup is not remembered: each construction searches the pool
  // again and fails the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A fresh capture each attempt, so the log check below sees only this attempt's output.
    Orrery::Test::ProtobufLogCapture log;
    try {
      UnlinkedService_Stub stub(&channel, false);
      FAIL() << "constructed without its schema file";
    } catch (const google::protobuf::FatalException& e) {
      // In this build the CHECK surfaces as a FatalException, and its file names the generated
      // stub source that made the lookup.
      EXPECT_STREQ(e.what(), "CHECK failed: file != NULL: ");
      EXPECT_NE(std::string(e.filename()).find("UnlinkedProbe.vrpc.cc"), std::string::npos) << e.filename();
    }
    EXPECT_NE(log.text().find("CHECK failed: file != NULL: "), std::string::npos) << log.text();
  }

  RegisterUnlinkedSchema();
  // Once the schema is registered, the same constructor succeeds and the call goes out under the
  // bare service name.
  UnlinkedService_Stub stub(&channel, false);
  Value request, response;
  stub.Echo(request, &response, 10);
  EXPECT_EQ(channel.last_call().service_name, "UnlinkedService");
  EXPECT_EQ(channel.last_call().method_name, "Echo");
}

}  // namespace
