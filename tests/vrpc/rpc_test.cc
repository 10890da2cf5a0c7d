// The caller's side without sockets: call state, its text form, the errors,
// closures and the latch.
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>

#include "vrpc/closure.h"
#include "vrpc/errors.h"
#include "vrpc/rpc.h"
#include "vrpc/sync_event.h"

namespace {

using status = vrpc::rpc_response_header;

// A call that was only constructed reports INACTIVE, no error code or message, and deadline -1;
// its text form then holds just the status name.
TEST(Rpc, FreshCallIsInactive) {
  vrpc::rpc call;
  EXPECT_EQ(call.get_status(), status::INACTIVE);
  EXPECT_EQ(call.get_application_error_code(), 0);
  EXPECT_EQ(call.get_error_message(), "");
  EXPECT_EQ(call.get_deadline_ms(), -1);
  EXPECT_EQ(call.to_string(), "status: INACTIVE");
}

// wait() on a call never sent trips a protobuf CHECK; the test relies on that CHECK throwing
// FatalException instead of aborting, so its message can be compared word for word.
TEST(Rpc, WaitBeforeSendingIsAFatalCheck) {
  vrpc::rpc call;
  try {
    call.wait();
    FAIL() << "wait() returned";
  } catch (const google::protobuf::FatalException& error) {
    EXPECT_EQ(error.message(),
              "CHECK failed: (status) != (status::INACTIVE): Request must be sent before calling wait()");
  }
}

// A negative deadline must come back negative through the 64-bit getter: INT32_MIN returns as
// INT32_MIN, not as a large positive number.
TEST(Rpc, DeadlineIsSignExtended) {
  vrpc::rpc call;
  call.set_deadline_ms(-1);
  EXPECT_EQ(call.get_deadline_ms(), -1);
  call.set_deadline_ms(INT32_MIN);
  EXPECT_EQ(call.get_deadline_ms(), static_cast<std::int64_t>(INT32_MIN));
  call.set_deadline_ms(1500);
  EXPECT_EQ(call.get_deadline_ms(), 1500);
}

// Each case puts a call into one outcome and checks that to_string and an rpc_error built from it
// agree; "(code)" is added only for APPLICATION_ERROR and ": message" only when the message is not
// empty, so code -4 with "" gives "status: APPLICATION_ERROR(-4)".
TEST(Rpc, TextFormAndErrorCarryTheOutcome) {
  struct Case {
    vrpc::rpc::status status;
    bool failed;  // set through set_failed
    int code;
    std::string message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {status::OK, false, 0, "", "status: OK"},
      {status::DEADLINE_EXCEEDED, false, 0, "", "status: DEADLINE_EXCEEDED"},
      {status::TERMINATED, false, 0, "", "status: TERMINATED"},
      {status::APPLICATION_ERROR, true, -2, "no such service",
       "status: APPLICATION_ERROR(-2): no such service"},
      {status::APPLICATION_ERROR, true, 0, "", "status: APPLICATION_ERROR(0)"},
      {status::APPLICATION_ERROR, true, -4, "", "status: APPLICATION_ERROR(-4)"},
      {status::APPLICATION_ERROR, true, 17, "busy", "status: APPLICATION_ERROR(17): busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vrpc::rpc call;
    // set_failed alone must move the status to APPLICATION_ERROR; the other rows set the status
    // directly.
    if (c.failed)
      call.set_failed(c.code, c.message);
    else
      call.set_status(c.status);
    EXPECT_EQ(call.get_status(), c.status);
    EXPECT_EQ(call.to_string(), c.text);

    // The error takes status, code, message and text from the call at construction.
    const vrpc::rpc_error error(call);
    EXPECT_EQ(std::string(error.what()), c.text);
    EXPECT_EQ(error.get_status(), c.status);
    EXPECT_EQ(error.get_application_error_code(), c.code);
    EXPECT_EQ(error.get_error_message(), c.message);
  }
}

// The call is destroyed before the error is read, so rpc_error must keep its own copy of the text
// and message.
TEST(Rpc, ErrorKeepsItsTextWhenTheCallGoes) {
  std::unique_ptr<vrpc::rpc> call(new vrpc::rpc);
  call->set_failed(-3, "gone");
  const vrpc::rpc_error error(*call);
  call.reset();
  EXPECT_STREQ(error.what(), "status: APPLICATION_ERROR(-3): gone");
  EXPECT_EQ(error.get_error_message(), "gone");
}

//==============================================================================
struct Target {
  void one(std::shared_ptr<int> value) { total += *value; }
  void two(int a, const std::string& b) { text += std::to_string(a) + b; }
  int total = 0;
  std::string text;
};

std::vector<int>* g_function_calls = nullptr;
void record_four(int a, int b, int c, std::shared_ptr<int> d) {
  g_function_calls->insert(g_function_calls->end(), {a, b, c, *d});
}

// One-shot closures free themselves, with the arguments they hold, after run(); permanent ones run
// any number of times and are freed by their owner.
TEST(Closure, OneShotDeletesItselfAndPermanentStays) {
  Target target;
  auto value = std::make_shared<int>(5);

  // One-shot: runs once, then frees itself (and the argument it held).
  vrpc::closure* once =
      new vrpc::internal::method_closure_1<Target, std::shared_ptr<int>>(&target, &Target::one, true, value);
  // The closure holds a second reference to the shared int, so 2 here proves it stored the
  // argument and 1 after run() proves it was deleted with it.
  EXPECT_EQ(value.use_count(), 2);
  once->run();
  EXPECT_EQ(target.total, 5);
  EXPECT_EQ(value.use_count(), 1);

  // Permanent: runs any number of times until its owner deletes it.
  std::unique_ptr<vrpc::closure> permanent(
      vrpc::new_permanent_callback(&target, &Target::two, 7, std::string("x")));
  // Two runs append "7x" twice, and the closure is freed by the unique_ptr, not by run().
  permanent->run();
  permanent->run();
  EXPECT_EQ(target.text, "7x7x");

  std::vector<int> calls;
  // record_four reaches the vector only through this global; it is set back to null at the end so
  // nothing writes into this test's local afterwards.
  g_function_calls = &calls;
  vrpc::closure* function = new vrpc::internal::function_closure_4<int, int, int, std::shared_ptr<int>>(
      &record_four, true, 1, 2, 3, value);
  function->run();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3, 5}));
  // Back to one reference: the function closure also deleted itself and its arguments after
  // running.
  EXPECT_EQ(value.use_count(), 1);
  g_function_calls = nullptr;
}

TEST(SyncEvent, SignalReleasesEveryWaiterAndStays) {
  vrpc::sync_event event;
  // Before any signal a short timed wait times out and returns false.
  EXPECT_FALSE(event.wait_for(std::chrono::milliseconds(1)));

  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&event] { event.wait(); });
  // One signal must release all four waiters; a join would hang if any of them stayed blocked.
  event.signal();
  for (std::thread& waiter : waiters) waiter.join();

  // One-shot: a later wait returns at once.
  event.wait();
  EXPECT_TRUE(event.is_signalled());
}

}  // namespace
