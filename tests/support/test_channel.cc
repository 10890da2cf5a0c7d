/*
 * Stands in for the rpc transport in tests, finishing every call on the caller's thread. Both
 * call_method variants build a Call record and hand it to complete, which logs it, applies the
 * scripted Reply to the rpc and runs the completion before returning. The reply, the reject flag
 * and the call log share one mutex, so a test may script and inspect the channel from another
 * thread while calls run. A reply set once applies to every later call until it is replaced.
 */
#include "support/test_channel.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <utility>

#include "vrpc/errors.h"

namespace Orrery::Test {

// The flag is cleared here, so a test can pass an uninitialised bool and still read it reliably.
TestChannel::TestChannel(bool* destroyed) : destroyed_(destroyed) {
  if (destroyed_ != nullptr) *destroyed_ = false;
}

TestChannel::~TestChannel() {
  if (destroyed_ != nullptr) *destroyed_ = true;
}

void TestChannel::set_reply(const Reply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = reply;
}

void TestChannel::set_response(const google::protobuf::Message& response) {
  Reply reply;
  reply.payload = response.SerializeAsString();
  set_reply(reply);
}

void TestChannel::set_reject_requests(bool reject) {
  std::lock_guard<std::mutex> lock(mutex_);
  reject_requests_ = reject;
}

std::vector<TestChannel::Call> TestChannel::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// On an empty log the test is marked failed but keeps running, so a default Call is returned for
// the caller to read.
TestChannel::Call TestChannel::last_call() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (calls_.empty()) {
    ADD_FAILURE() << "no call reached the channel";
    return Call();
  }
  return calls_.back();
}

void TestChannel::call_method(const std::string& service_name,
                              const google::protobuf::MethodDescriptor* method,
                              const google::protobuf::Message& request, google::protobuf::Message* response,
                              vrpc::rpc* rpc, vrpc::closure* done) {
  Call call;
  call.service_name = service_name;
  call.method = method;
  // A null descriptor is recorded with an empty method name rather than dereferenced.
  call.method_name = method != nullptr ? method->name() : std::string();
  // Partial serialisation records requests even when required fields are unset.
  call.request = request.SerializePartialAsString();
  complete(std::move(call), response, nullptr, rpc, done);
}

void TestChannel::call_method0(const std::string& service_name, const std::string& method_name,
                               const std::string& request, std::string* response, vrpc::rpc* rpc,
                               vrpc::closure* done) {
  Call call;
  call.service_name = service_name;
  call.method_name = method_name;
  call.request = request;
  complete(std::move(call), nullptr, response, rpc, done);
}

// Rejection throws inside the lock before the call is logged or the rpc status is touched, so a
// rejected call leaves no record and the rpc stays INACTIVE. The reply is copied under the lock,
// letting set_reply race with calls safely.
void TestChannel::complete(Call call, google::protobuf::Message* response_message,
                           std::string* response_bytes, vrpc::rpc* rpc, vrpc::closure* done) {
  // The real channel makes this a fatal check; here it only fails the test.
  if (rpc->get_status() != vrpc::rpc_response_header_status_code_INACTIVE) {
    ADD_FAILURE() << "call_method with an rpc that was already used";
  }
  call.deadline_ms = rpc->get_deadline_ms();
  call.had_done = done != nullptr;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reject_requests_) throw vrpc::invalid_message_error("Request serialization failed.");
    calls_.push_back(std::move(call));
    reply = reply_;
  }

  // The rpc passes through ACTIVE, as a sent call would, before its final status is set.
  rpc->set_status(vrpc::rpc_response_header_status_code_ACTIVE);
  if (reply.status == vrpc::rpc_response_header_status_code_OK) {
    rpc->set_status(reply.status);
    if (response_message != nullptr) {
      // A payload that does not parse fails the rpc with code -4 and no text.
      if (!response_message->ParseFromString(reply.payload)) rpc->set_failed(-4, "");
    } else if (response_bytes != nullptr) {
      *response_bytes = reply.payload;
    }
  } else if (reply.status == vrpc::rpc_response_header_status_code_APPLICATION_ERROR) {
    rpc->set_failed(reply.application_error_code, reply.error_message);
  } else {
    rpc->set_status(reply.status);
  }
  // The completion event is signalled before the done closure runs, so anything the closure wakes
  // already sees the rpc finished.
  rpc->get_completion_event()->signal();
  if (done != nullptr) done->run();
}

}  // namespace Orrery::Test
