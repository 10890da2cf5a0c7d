// Calls through a channel against a real server on TCP loopback: what goes
// on the wire, how each kind of response completes a call, deadlines and
// concurrent callers.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/common.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/wire_testing.h"
#include "vrpc/message.h"
#include "vrpc_harness.h"

namespace {

using Orrery::Test::RpcRequest;
using Orrery::Test::TestServer;
using status = vrpc::rpc_response_header;
using vrpc_test::Call;
using vrpc_test::Harness;
using vrpc_test::kBound;
using vrpc_test::Reply;

// The first request uses the raw form call_method0 and is checked frame by frame; the second,
// through the Call helper, is checked through its parsed header and its event id, which must
// follow the first's.
TEST(Channel, BlockingCallPutsExactlyFourFramesOnTheWire) {
  Harness h;
  h.server.SetFallback(Reply(TestServer::Ok("")));

  // The header names the service as given and the method by its short name.
  vrpc::rpc call;
  // Starting from "stale" shows that an OK reply with an empty payload overwrites the response
  // instead of leaving it as it was.
  std::string response = "stale";
  // The explicit length 10 is needed because the payload begins with a NUL byte; without it the
  // std::string would stop there and the payload would be empty.
  h.channel->call_method0("ClientService", "IdentifyServer", std::string("\x00\xff payload", 10), &response,
                          &call, nullptr);
  // Waiting at most kBound makes a completion that never comes fail the test instead of hanging
  // it.
  ASSERT_TRUE(call.get_completion_event()->wait_for(kBound));
  EXPECT_EQ(call.get_status(), status::OK);
  EXPECT_EQ(response, "");

  const vrpc_test::Outcome second = Call(*h.channel, "Echo", "hello");
  EXPECT_EQ(second.status, status::OK);

  const std::vector<RpcRequest> requests = h.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const RpcRequest& first = requests[0];
  // The four frames are the empty delimiter, the 8-byte event id, the serialised request header
  // and the payload as given.
  ASSERT_EQ(first.frames.size(), 4u);
  EXPECT_EQ(first.frames[0], "");
  EXPECT_EQ(first.frames[1].size(), 8u);
  // Each name is a protobuf length-delimited field whose length byte matches the name: 0x0D is 13
  // for "ClientService", 0x0E is 14 for "IdentifyServer". Comparing hex strings gives a readable
  // diff on failure.
  EXPECT_EQ(Orrery::Test::Hex(first.frames[2]),
            Orrery::Test::Hex(Orrery::Test::Bytes("1A 0D") + "ClientService" + Orrery::Test::Bytes("22 0E") +
                              "IdentifyServer"));
  EXPECT_EQ(first.frames[3], std::string("\x00\xff payload", 10));

  ASSERT_TRUE(requests[1].well_formed);
  EXPECT_EQ(requests[1].header.service(), "TestService");
  EXPECT_EQ(requests[1].header.method(), "Echo");
  // The id travels only in frame 1, so the header's event_id field stays 0.
  EXPECT_EQ(requests[1].header.event_id(), 0);
  EXPECT_EQ(requests[1].header.deadline(), 0);

  // Ids travel little-endian, and each is the one before doubled modulo the
  // generator's prime.
  std::uint64_t state = first.event_id;
  // next_event_id advances `state` from the first id, so the second request must carry the very
  // next id in the sequence.
  EXPECT_EQ(requests[1].event_id, vrpc::next_event_id(state));
  EXPECT_LT(first.event_id, vrpc::kEventIdPrime);
  std::string little_endian;
  // Builds the expected frame lowest byte first: an id of 0x0102 gives the bytes 02 01 00 00 00 00
  // 00 00.
  for (int i = 0; i < 8; ++i) little_endian.push_back(static_cast<char>(requests[1].event_id >> (8 * i)));
  EXPECT_EQ(requests[1].frames[1], little_endian);
}

// Each case scripts one response to "Call" and checks how the call ends: its status, code, message
// and the error field of the parsed response.
TEST(Channel, CompletionTable) {
  // Serialises a response header with the given status, code and text, for the cases that build
  // their frames by hand.
  const auto header = [](vrpc::rpc_response_header_status_code code, int app_error, const std::string& text) {
    vrpc::rpc_response_header h;
    h.set_status(code);
    h.set_application_error(app_error);
    h.set_error(text);
    return h.SerializeAsString();
  };
  // A response with a non-empty error field, so that "filled" coming back proves the payload was
  // parsed into the response.
  vrpc::rpc_response_header filled;
  filled.set_status(status::TERMINATED);
  filled.set_application_error(9);
  filled.set_error("filled");

  struct Case {
    std::string name;
    TestServer::Responder respond;
    // -1 sets no deadline; the cases whose response is dropped use 300 ms so that the deadline
    // ends them.
    int deadline_ms;
    vrpc::rpc::status status;
    int code;
    std::string message;
    std::string error_field;  // of the parsed response
  };
  // An OK header, reused as the header frame of the hand-built replies.
  const std::string ok = header(status::OK, 0, "");
  // Malformed replies end APPLICATION_ERROR with code -4 and no message. An error header without a
  // payload frame keeps the server's own code and text. A server status other than OK becomes
  // APPLICATION_ERROR, keeping the server's code and text.
  const std::vector<Case> cases = {
      {"ok with payload", TestServer::Ok(filled.SerializeAsString()), -1, status::OK, 0, "", "filled"},
      {"ok with empty payload", TestServer::Ok(""), -1, status::OK, 0, "", ""},
      {"ok with garbage payload", TestServer::Raw({ok, "\xff\xff\xff"}), -1, status::APPLICATION_ERROR, -4,
       "", ""},
      {"server error with code and text", TestServer::Error(status::APPLICATION_ERROR, -2, "no such service"),
       -1, status::APPLICATION_ERROR, -2, "no such service", ""},
      {"other status is an application error", TestServer::Error(status::DEADLINE_EXCEEDED, 0, ""), -1,
       status::APPLICATION_ERROR, 0, "", ""},
      {"server's own code", TestServer::Error(status::CANCELLED, 42, "later"), -1, status::APPLICATION_ERROR,
       42, "later", ""},
      {"header that does not parse", TestServer::Raw({"\xff\xff", ""}), -1, status::APPLICATION_ERROR, -4, "",
       ""},
      {"error text not UTF-8", TestServer::Raw({header(status::APPLICATION_ERROR, -2, "\xc3\x28"), ""}), -1,
       status::APPLICATION_ERROR, -4, "", ""},
      {"only delimiter and event id", TestServer::Raw({}), -1, status::APPLICATION_ERROR, -4, "", ""},
      {"ok header and no payload frame", TestServer::Raw({ok}), -1, status::APPLICATION_ERROR, -4, "", ""},
      {"error header and no payload frame", TestServer::Raw({header(status::APPLICATION_ERROR, -5, "x")}), -1,
       status::APPLICATION_ERROR, -5, "x", ""},
      // Responses that cannot be matched are dropped; the deadline ends the call.
      {"first frame not empty",
       [ok](const RpcRequest& r) {
         // A non-empty first frame takes the place of the empty delimiter.
         return TestServer::Frames{"x", r.event_id_bytes, ok, ""};
       },
       300, status::DEADLINE_EXCEEDED, 0, "", ""},
      {"event id of 7 bytes",
       [ok](const RpcRequest& r) {
         // Seven bytes of the right id are one short of an event id.
         return TestServer::Frames{"", r.event_id_bytes.substr(0, 7), ok, ""};
       },
       300, status::DEADLINE_EXCEEDED, 0, "", ""},
      {"unknown event id",
       [ok](const RpcRequest&) {
         // Eight bytes, but no call is waiting on this id.
         return TestServer::Frames{"", "12345678", ok, ""};
       },
       300, status::DEADLINE_EXCEEDED, 0, "", ""},
      {"delimiter only", [](const RpcRequest&) { return TestServer::Frames{""}; }, 300,
       status::DEADLINE_EXCEEDED, 0, "", ""},
  };

  // One harness serves every case, so each case also runs on a channel that has just met the
  // previous case's response.
  Harness h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the script for "Call" on each pass.
    h.server.SetScript("TestService", "Call", Reply(c.respond));
    const vrpc_test::Outcome outcome = Call(*h.channel, "Call", "request", c.deadline_ms);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.response.error(), c.error_field);
  }
  // The channel survived every kind of response.
  h.server.SetScript("TestService", "Echo", Reply(TestServer::Echo()));
  // The Echo script sends back the text, which the helper reads from the response's error field.
  EXPECT_EQ(Call(*h.channel, "Echo", "still fine").response.error(), "still fine");
}

TEST(Channel, RawFormCarriesBytesUnchanged) {
  Harness h;
  h.server.SetFallback(Reply(TestServer::Echo()));
  // 4 raw bytes plus the 14 of " not a message" make 18; the length is needed because the string
  // holds a NUL byte.
  const std::string bytes("\x00\x01\xfe\xff not a message", 18);
  vrpc::rpc call;
  std::string response;
  h.channel->call_method0("AnyService", "AnyMethod", bytes, &response, &call, nullptr);
  ASSERT_TRUE(call.get_completion_event()->wait_for(kBound));
  EXPECT_EQ(call.get_status(), status::OK);
  EXPECT_EQ(response, bytes);
  ASSERT_EQ(h.server.RequestCount(), 1u);
  EXPECT_EQ(h.server.Requests()[0].payload, bytes);
}

// A request missing required fields cannot be serialised. The call throws before anything is sent
// and leaves the rpc usable.
TEST(Channel, UnserialisableRequestThrowsAndLeavesTheCallUnused) {
  Harness h;
  h.server.SetFallback(Reply(TestServer::Echo()));
  google::protobuf::UninterpretedOption_NamePart missing_required;  // required fields unset
  vrpc::rpc call;
  vrpc::rpc_response_header response;
  try {
    h.channel->call_method("TestService", Orrery::Test::TestMethod("Call"), missing_required, &response,
                           &call, nullptr);
    FAIL() << "no exception";
  } catch (const vrpc::invalid_message_error& error) {
    EXPECT_STREQ(error.what(), "Request serialization failed.");
  }
  // INACTIVE means the failed call never started, so the same rpc can be used below.
  EXPECT_EQ(call.get_status(), status::INACTIVE);

  // The same rpc still serves one call.
  vrpc::rpc_request_header request;
  request.set_service("second try");
  h.channel->call_method("TestService", Orrery::Test::TestMethod("Echo"), request, &response, &call, nullptr);
  ASSERT_TRUE(call.get_completion_event()->wait_for(kBound));
  EXPECT_EQ(call.get_status(), status::OK);
  EXPECT_EQ(response.error(), "second try");
  // Only the second call reached the server; the failed one put nothing on the wire.
  ASSERT_EQ(h.server.RequestCount(), 1u);
}

// An rpc that has completed fails a CHECK when it is sent again. Here the CHECK is raised as
// google::protobuf::FatalException.
TEST(Channel, UsedCallCannotBeSentAgain) {
  Harness h;
  h.server.SetFallback(Reply(TestServer::Ok("")));
  vrpc::rpc call;
  vrpc::rpc_request_header request;
  vrpc::rpc_response_header response;
  const auto* method = Orrery::Test::TestMethod("Call");
  h.channel->call_method("TestService", method, request, &response, &call, nullptr);
  ASSERT_TRUE(call.get_completion_event()->wait_for(kBound));
  try {
    h.channel->call_method("TestService", method, request, &response, &call, nullptr);
    FAIL() << "second send accepted";
  } catch (const google::protobuf::FatalException& error) {
    EXPECT_EQ(error.message(), "CHECK failed: (rpc_->get_status()) == (status::INACTIVE): ");
  }
  // The refused second send leaves the first call's result and the request count as they were.
  EXPECT_EQ(call.get_status(), status::OK);
  EXPECT_EQ(h.server.RequestCount(), 1u);
}

//==============================================================================
TEST(Deadline, NoneWaitsForALateResponse) {
  // The reply comes 300 ms late, yet with no deadline (-1) the call still ends OK.
  Harness h;
  TestServer::Script slow = Reply(TestServer::Echo());
  slow.delay = std::chrono::milliseconds(300);
  h.server.SetScript("TestService", "Slow", slow);
  const vrpc_test::Outcome outcome = Call(*h.channel, "Slow", "patience", -1);
  EXPECT_EQ(outcome.status, status::OK);
  EXPECT_EQ(outcome.response.error(), "patience");
}

TEST(Deadline, ZeroAndNegativeEndAtOnce) {
  Harness h;  // the server stays silent
  // The harness has no script, so only the deadline can end these calls; zero, negative and
  // INT32_MIN deadlines all end at once.
  for (int deadline : {0, -2, -1000, INT32_MIN}) {
    SCOPED_TRACE(deadline);
    const vrpc_test::Outcome outcome = Call(*h.channel, "Call", "x", deadline);
    EXPECT_EQ(outcome.status, status::DEADLINE_EXCEEDED);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.text, "status: DEADLINE_EXCEEDED");
  }
}

TEST(Deadline, NoReplyEndsAtTheDeadline) {
  Harness h;
  const vrpc_test::Outcome outcome = Call(*h.channel, "Call", "x", 100);
  EXPECT_EQ(outcome.status, status::DEADLINE_EXCEEDED);
  EXPECT_EQ(outcome.message, "");
  // The request went out; on a loaded machine the server may read it only
  // after the deadline.
  EXPECT_TRUE(h.server.WaitForRequests(1, kBound));
  // Exactly one request: a call that ends by its deadline is not sent again.
  EXPECT_EQ(h.server.RequestCount(), 1u);
}

TEST(Deadline, LateReplyIsDroppedAndTheChannelGoesOn) {
  Harness h;
  TestServer::Script slow = Reply(TestServer::Echo());
  slow.delay = std::chrono::milliseconds(300);
  h.server.SetScript("TestService", "Slow", slow);
  h.server.SetScript("TestService", "Echo", Reply(TestServer::Echo()));

  // The deadline of 20 ms ends the call long before the 300 ms reply.
  const vrpc_test::Outcome late = Call(*h.channel, "Slow", "late", 20);
  EXPECT_EQ(late.status, status::DEADLINE_EXCEEDED);
  // Waiting for the late reply to be sent makes the next call run after the stray reply has
  // arrived, so the check below shows the stray reply did not complete it.
  ASSERT_TRUE(h.server.WaitForReplies(1, kBound));

  const vrpc_test::Outcome next = Call(*h.channel, "Echo", "next");
  EXPECT_EQ(next.status, status::OK);
  EXPECT_EQ(next.response.error(), "next");
}

//==============================================================================
// ZeroMQ drops the connection of a peer that sends a frame over the limit and
// never connects to it again by itself.
TEST(MessageSize, AReplyOverTheLimitEndsItsCallAndTheChannelConnectsAgain) {
  // Builds its own server and application instead of using Harness, to set a message size limit of
  // 1024.
  TestServer server;
  server.SetFallback(Reply(TestServer::Echo()));
  vrpc::application::options options = vrpc_test::Options();
  options.max_message_size = 1024;
  vrpc::application app(options);
  const std::unique_ptr<vrpc::rpc_channel> channel(app.create_rpc_channel(server.Endpoint()));

  // An echo of 1000 bytes stays under the 1024 limit; the 2000-byte echo below goes over it.
  EXPECT_EQ(Call(*channel, "Echo", std::string(1000, 's')).status, status::OK);
  // No deadline: only the dropped connection can end it.
  const vrpc_test::Outcome big = Call(*channel, "Echo", std::string(2000, 'b'));
  EXPECT_EQ(big.status, status::TERMINATED);
  EXPECT_EQ(
      big.text,
      "status: TERMINATED: connection lost before the reply (the peer closed it, or sent a message over "
      "the size limit)");

  const vrpc_test::Outcome next = Call(*channel, "Echo", "next");
  EXPECT_EQ(next.status, status::OK);
  EXPECT_EQ(next.response.error(), "next");
  // The channel has connected again, and the server sees one connection.
  EXPECT_TRUE(server.WaitForConnections(1, kBound));
}

//==============================================================================
TEST(Concurrency, EightThreadsGetTheirOwnResponsesInShuffledOrder) {
  Harness h;
  TestServer::Script shuffled = Reply(TestServer::Echo());
  // Each thread has one call outstanding, so batches of 8 hold one call of
  // every thread and are answered in a shuffled order.
  shuffled.batch = 8;
  shuffled.shuffle_seed = 7;
  h.server.SetScript("TestService", "Echo", shuffled);

  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string text = "thread " + std::to_string(t) + " call " + std::to_string(i);
        const vrpc_test::Outcome outcome = Call(*h.channel, "Echo", text);
        // The threads share the counter, so it is atomic; a reply with the wrong text or status
        // counts as wrong.
        if (outcome.status != status::OK || outcome.response.error() != text) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads times 40 calls is 320 requests.
  EXPECT_EQ(h.server.RequestCount(), static_cast<std::size_t>(kThreads * kCalls));
}

// Completion closures of three calls wait for each other: they can only all
// finish if the three workers run them at the same time.
TEST(Concurrency, ThreeSlowCompletionsOverlapOnThreeWorkers) {
  // Three workers, one for each completion closure.
  Harness h(3);
  h.server.SetFallback(Reply(TestServer::Echo()));

  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  std::set<std::thread::id> threads;
  std::set<std::string> names;

  // Done deletes itself after running, so each closure is made with new and never freed by the
  // test.
  struct Done : vrpc::closure {
    std::function<void()> body;
    void run() override {
      body();
      delete this;
    }
  };

  constexpr int kCalls = 3;
  vrpc::rpc calls[kCalls];
  vrpc::rpc_response_header responses[kCalls];
  int met = 0;
  int finished = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto* done = new Done;
    done->body = [&] {
      char name[16] = {};
      // The buffer holds 16 bytes, the size a Linux thread name needs with its NUL.
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      threads.insert(std::this_thread::get_id());
      names.insert(name);
      changed.notify_all();
      // Each closure waits until all three have started. A closure counts in `met` only if it saw
      // the other two within kBound, which cannot happen if the closures run one after another.
      if (changed.wait_for(lock, kBound, [&] { return started == kCalls; })) ++met;
      ++finished;
      changed.notify_all();
    };
    vrpc::rpc_request_header request;
    h.channel->call_method("TestService", Orrery::Test::TestMethod("Echo"), request, &responses[i], &calls[i],
                           done);
  }
  for (vrpc::rpc& call : calls) ASSERT_TRUE(call.get_completion_event()->wait_for(kBound));
  // The closures run after the signal: wait for all three to be through.
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return finished == kCalls; }));
  EXPECT_EQ(met, kCalls);
  // Three distinct threads ran the closures, and every one carries the worker name.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(names, (std::set<std::string>{"vrpc worker"}));
}

}  // namespace
