// The undo and event stubs over the real transport to a server written on
// cppzmq: every call reaches the server under its service and method names
// with the request's bytes, and brings back the server's response; calls that
// do not end OK raise rpc_error.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "API/Message/EventMessages.vrpc.h"
#include "API/Message/UndoMessages.vrpc.h"
#include "support/test_server.h"
#include "support/wire_testing.h"
#include "vrpc/vrpc.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using Orrery::Test::RpcRequest;
using Orrery::Test::TestServer;
using Orrery::Test::Bytes;
using Orrery::Test::Make;
using Orrery::Test::MessageFactory;
namespace vpm = VeskProtocolMessage;

// Long enough for any loaded machine; only keeps a broken test from hanging.
constexpr std::int64_t kDeadlineMs = 20000;

// Holds references to the fixture's two stubs, so one Invoker signature can drive a method of
// either service.
struct Stubs {
  vpm::UndoService_Stub& undo;
  vpm::EventService_Stub& events;
};

// The unused pointer argument only selects the overload: On passes a null pointer of its Stub
// type, so the stub is chosen at compile time from the member pointer's class.
vpm::UndoService_Stub& Pick(Stubs& s, vpm::UndoService_Stub*) { return s.undo; }
vpm::EventService_Stub& Pick(Stubs& s, vpm::EventService_Stub*) { return s.events; }

using Invoker = std::function<void(Stubs&, const Message&, Message*, std::int64_t)>;

// Binds the blocking form of a stub method.
template <typename Stub, typename Request, typename Response>
Invoker On(void (Stub::*method)(const Request&, Response*, std::int64_t)) {
  // The casts are unchecked, so a CallCase must pair each invoker with request and response
  // messages of exactly that method's types.
  return [method](Stubs& stubs, const Message& request, Message* response, std::int64_t deadline) {
    (Pick(stubs, static_cast<Stub*>(nullptr)).*method)(static_cast<const Request&>(request),
                                                       static_cast<Response*>(response), deadline);
  };
}

// Each test gets a new server, application and pair of stubs, so scripts and request counts never
// carry over between tests.
class UndoEventStubs : public ::testing::Test {
protected:
  // Only the connection-manager thread count is changed; every other option keeps its default.
  static vrpc::application::options Options() {
    vrpc::application::options options;
    options.connection_manager_threads = 3;
    return options;
  }

  // Members are built in declaration order, so server_ exists and has its endpoint before app_
  // opens a channel to it for each stub.
  UndoEventStubs()
      : app_(Options()),
        undo_(app_.create_rpc_channel(server_.Endpoint()), true),
        events_(app_.create_rpc_channel(server_.Endpoint()), true) {}

  // The references point into this fixture and stay valid only for the life of the test.
  Stubs stubs() { return Stubs{undo_, events_}; }

  // Declared first so it is built before, and destroyed after, the application and the stubs that
  // connect to it.
  TestServer server_;
  vrpc::application app_;
  vpm::UndoService_Stub undo_;
  vpm::EventService_Stub events_;
};

//==============================================================================
struct CallCase {
  // The names the server must see in the request header for this call.
  const char* service;
  const char* method;
  // Calls the blocking stub method with the given deadline in milliseconds.
  Invoker invoke;
  // Factories give a fresh message on each call, so one case can be used across tests without
  // shared state.
  MessageFactory request;
  MessageFactory response;
};

// Ten cases, one for each method the schema test lists for the two services. Values are picked for
// their edges: ids of -1 and INT64_MAX, a result outside the declared constants (42), a negative
// channel, non-ASCII text and MIDI bytes that include a zero.
std::vector<CallCase> EveryCall() {
  using S = vpm::UndoService_Stub;
  using E = vpm::EventService_Stub;
  // Responses carry failure results too: the stub hands them back as they are.
  return {
      {"UndoService", "ClearUndoHistory", On(&S::ClearUndoHistory),
       Make<vpm::ClearUndoHistoryRequest>([](auto& m) { m.set_undo_manager_id(7); }),
       Make<vpm::ClearUndoHistoryResponse>([](auto&) {})},
      {"UndoService", "GetStatus", On(&S::GetStatus),
       Make<vpm::GetStatusRequest>([](auto& m) { m.set_undo_manager_id(-1); }),
       Make<vpm::GetStatusResponse>([](auto& m) {
         // All five status fields are set, so losing any one of them on the way back would make
         // the comparison fail.
         m.mutable_status()->set_can_undo(true);
         m.mutable_status()->set_can_redo(true);
         m.mutable_status()->set_undo_description("Undo \xC3\x84nderung");
         m.mutable_status()->set_redo_description("Redo Paste");
         m.mutable_status()->set_is_dirty(true);
       })},
      {"UndoService", "BeginNewTransaction", On(&S::BeginNewTransaction),
       Make<vpm::BeginNewTransactionRequest>([](auto& m) {
         m.set_undo_manager_id(1);
         m.set_action_name("Change Cutoff");
       }),
       Make<vpm::BeginNewTransactionResponse>([](auto& m) { m.set_result(vpm::RESULT_NO_OBJECT); })},
      {"UndoService", "Undo", On(&S::Undo), Make<vpm::UndoRequest>([](auto& m) {
         m.set_undo_manager_id(5);
         m.set_current_transaction_only(true);
       }),
       Make<vpm::UndoResponse>([](auto& m) { m.set_result(vpm::RESULT_GENERIC_FAILURE); })},
      {"UndoService", "Redo", On(&S::Redo), Make<vpm::RedoRequest>([](auto& m) { m.set_undo_manager_id(5); }),
       Make<vpm::RedoResponse>([](auto& m) { m.set_result(static_cast<vpm::QueryResult>(42)); })},
      {"UndoService", "ClearFutureTransactions", On(&S::ClearFutureTransactions),
       Make<vpm::ClearFutureTransactionsRequest>([](auto& m) { m.set_undo_manager_id(INT64_MAX); }),
       Make<vpm::ClearFutureTransactionsResponse>([](auto&) {})},
      {"UndoService", "SetDirty", On(&S::SetDirty),
       Make<vpm::SetDirtyRequest>([](auto& m) { m.set_undo_manager_id(3); }),
       Make<vpm::SetDirtyResponse>([](auto& m) { m.set_result(vpm::RESULT_WRONG_PARAMETER); })},
      {"EventService", "NoteOn", On(&E::NoteOn), Make<vpm::NoteOnRequest>([](auto& m) {
         m.set_note(60);
         m.set_velocity(100);
       }),
       Make<vpm::NoteOnResponse>([](auto&) {})},
      {"EventService", "NoteOff", On(&E::NoteOff), Make<vpm::NoteOffRequest>([](auto& m) {
         // A negative int32 is sent as a ten-byte varint, so this case also tests a payload longer
         // than the small positive values.
         m.set_channel(-1);
         m.set_note(60);
       }),
       Make<vpm::NoteOffResponse>([](auto& m) { m.set_result(vpm::RESULT_NOT_IMPLEMENTED); })},
      {"EventService", "RawMidiMessage", On(&E::RawMidiMessage),
       Make<vpm::RawMidiMessageRequest>([](auto& m) { m.set_midi_message(std::string("\xB0\x00\x7F", 3)); }),
       Make<vpm::RawMidiMessageResponse>([](auto& m) { m.set_result(vpm::RESULT_OK); })},
  };
}

// For each case the server is scripted to answer with that case's response. The test then checks
// that the stub returns exactly that response and that the server saw one new request with the
// right header names and the request's exact bytes.
TEST_F(UndoEventStubs, EveryCallReachesTheServerAndBringsBackItsResponse) {
  Stubs s = stubs();
  std::size_t sent = 0;
  for (const CallCase& c : EveryCall()) {
    SCOPED_TRACE(std::string(c.service) + "." + c.method);
    const std::unique_ptr<Message> request = c.request();
    const std::unique_ptr<Message> answer = c.response();
    TestServer::Script script;
    script.respond = TestServer::Ok(answer->SerializeAsString());
    server_.SetScript(c.service, c.method, script);

    // New() gives an empty message of the answer's type, so any field that matches after the call
    // must have come from the server.
    std::unique_ptr<Message> response(answer->New());
    ASSERT_NO_THROW(c.invoke(s, *request, response.get(), kDeadlineMs));
    EXPECT_TRUE(MessageDifferencer::Equals(*response, *answer)) << response->ShortDebugString();

    // The count must rise by exactly one per call; after the third case it must be 3. This shows
    // each stub call sends one request.
    ASSERT_EQ(server_.RequestCount(), ++sent);
    const RpcRequest received = server_.Requests().back();
    EXPECT_TRUE(received.well_formed);
    EXPECT_EQ(received.header.service(), c.service);
    EXPECT_EQ(received.header.method(), c.method);
    // The payload is compared with the request's own serialization, byte for byte.
    EXPECT_EQ(Orrery::Test::Hex(received.payload), Orrery::Test::Hex(request->SerializeAsString()));
  }
}

//==============================================================================
TEST_F(UndoEventStubs, CallsThatDoNotEndOkRaise) {
  // Each row names the call to make, how the server reacts, and the status and application error
  // code that the raised rpc_error must carry.
  struct FailCase {
    const char* label;
    const char* service;
    const char* method;
    TestServer::Responder respond;  // null: the server stays silent
    std::int64_t deadline;
    vrpc::rpc::status status;
    int application_error;
  };
  using H = vrpc::rpc_response_header;
  // The first three rows use the long deadline, so only the scripted reply can end the call. The
  // two silent rows use 200 ms and expect DEADLINE_EXCEEDED with application error 0, one on each
  // service.
  const std::vector<FailCase> cases = {
      {"server refuses the method", "UndoService", "Undo",
       TestServer::Error(vrpc::rpc_response_header_status_code_APPLICATION_ERROR, H::NO_SUCH_METHOD,
                         "no method"),
       kDeadlineMs, vrpc::rpc_response_header_status_code_APPLICATION_ERROR, H::NO_SUCH_METHOD},
      {"status with invalid UTF-8", "UndoService", "GetStatus", TestServer::Ok(Bytes("08 00 12 03 22 01 FF")),
       kDeadlineMs, vrpc::rpc_response_header_status_code_APPLICATION_ERROR, H::INVALID_MESSAGE},
      {"response cut short", "EventService", "NoteOn", TestServer::Ok(Bytes("08")), kDeadlineMs,
       vrpc::rpc_response_header_status_code_APPLICATION_ERROR, H::INVALID_MESSAGE},
      {"silent server, deadline passes", "UndoService", "Redo", nullptr, 200,
       vrpc::rpc_response_header_status_code_DEADLINE_EXCEEDED, 0},
      {"silent server, event deadline passes", "EventService", "RawMidiMessage", nullptr, 200,
       vrpc::rpc_response_header_status_code_DEADLINE_EXCEEDED, 0},
  };

  Stubs s = stubs();
  const std::vector<CallCase> calls = EveryCall();
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The CallCase is found by service and method name, so the request and response types match
    // the scripted method.
    const CallCase* call = nullptr;
    for (const CallCase& candidate : calls)
      if (std::string(candidate.service) == c.service && std::string(candidate.method) == c.method)
        call = &candidate;
    // A name in the table that matches no CallCase stops the row here instead of dereferencing
    // null.
    ASSERT_NE(call, nullptr);

    TestServer::Script script;
    script.respond = c.respond;
    server_.SetScript(c.service, c.method, script);
    const std::unique_ptr<Message> request = call->request();
    const std::unique_ptr<Message> response = call->response();
    // Only rpc_error is caught; a normal return is reported as a failure, and any other exception
    // escapes to gtest and fails the test.
    try {
      call->invoke(s, *request, response.get(), c.deadline);
      ADD_FAILURE() << "returned normally";
    } catch (const vrpc::rpc_error& e) {
      EXPECT_EQ(e.get_status(), c.status) << e.what();
      EXPECT_EQ(e.get_application_error_code(), c.application_error) << e.what();
    }
  }
}

//==============================================================================
// Each blocking call has its own call state: threads sharing one stub each get
// the answer to their own request.
TEST_F(UndoEventStubs, ThreadsSharingAStubGetTheirOwnAnswers) {
  // The server echoes each request's id into undo_description, so a caller can tell whether the
  // answer it got belongs to its own request. A payload that does not parse is answered with
  // WRONG_PARAMETER, which the check below counts as a mismatch.
  TestServer::Script script;
  script.respond = [](const RpcRequest& request) {
    vpm::GetStatusRequest asked;
    vpm::GetStatusResponse answer;
    if (asked.ParseFromString(request.payload))
      answer.mutable_status()->set_undo_description("manager " + std::to_string(asked.undo_manager_id()));
    else
      answer.set_result(vpm::RESULT_WRONG_PARAMETER);
    return Orrery::Test::RpcRouterCodec::Ok(request, answer.SerializeAsString());
  };
  server_.SetScript("UndoService", "GetStatus", script);

  // 4 threads times 25 calls gives 100 calls in all.
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 25;
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The counters and fixture are captured by reference; t is captured by value, because the loop
    // variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        // Ids are distinct across threads while kCallsEach stays below 1000; thread 2's eighth
        // call uses 2007.
        const std::int64_t id = t * 1000 + i;
        vpm::GetStatusRequest request;
        request.set_undo_manager_id(id);
        vpm::GetStatusResponse response;
        try {
          // All threads share the one undo_ stub.
          undo_.GetStatus(request, &response, kDeadlineMs);
        } catch (const vrpc::rpc_error&) {
          ++failures;
          continue;
        }
        if (response.result() != vpm::RESULT_OK ||
            response.status().undo_description() != "manager " + std::to_string(id))
          ++mismatches;
      }
    });
  }
  // Joining before the counters are read makes every increment visible to this thread.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Exactly 100 requests reached the server, so no call was lost or sent twice.
  EXPECT_EQ(server_.RequestCount(), static_cast<std::size_t>(kThreads * kCallsEach));
}

}  // namespace
