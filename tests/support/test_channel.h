// A channel that answers every call at once, on the calling thread, and
// records what the caller handed over. For tests of service stubs and of the
// code above them, without sockets or threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "vrpc/rpc_channel.h"

namespace Orrery::Test {

class TestChannel : public vrpc::rpc_channel {
public:
  // One call as it reached the channel.
  struct Call {
    std::string service_name;
    std::string method_name;
    const google::protobuf::MethodDescriptor* method = nullptr;  // null through call_method0
    std::int64_t deadline_ms = 0;                                // the rpc's deadline when sent
    std::string request;                                         // serialised request
    bool had_done = false;                                       // a completion was passed
  };

  // How calls end. With status OK the payload is parsed into the response
  // (a payload that does not parse ends the call as the transport does:
  // APPLICATION_ERROR, INVALID_MESSAGE, no text); APPLICATION_ERROR stores
  // the code and text; any other status is stored as it is.
  struct Reply {
    vrpc::rpc::status status = vrpc::rpc_response_header_status_code_OK;
    int application_error_code = 0;
    std::string error_message;
    std::string payload;
  };

  // `destroyed`, when given, is set when the channel is deleted.
  explicit TestChannel(bool* destroyed = nullptr);
  ~TestChannel() override;

  // Every later call ends as told.
  void set_reply(const Reply& reply);
  // Every later call ends OK with this response.
  void set_response(const google::protobuf::Message& response);
  // Every later call fails before anything is sent, as a request that cannot
  // be serialised does: invalid_message_error, rpc left INACTIVE.
  void set_reject_requests(bool reject);

  std::vector<Call> calls() const;
  // The most recent call; fails the current test when there was none.
  Call last_call() const;

  void call_method(const std::string& service_name, const google::protobuf::MethodDescriptor* method,
                   const google::protobuf::Message& request, google::protobuf::Message* response,
                   vrpc::rpc* rpc, vrpc::closure* done) override;
  void call_method0(const std::string& service_name, const std::string& method_name,
                    const std::string& request, std::string* response, vrpc::rpc* rpc,
                    vrpc::closure* done) override;

private:
  void complete(Call call, google::protobuf::Message* response_message, std::string* response_bytes,
                vrpc::rpc* rpc, vrpc::closure* done);

  bool* destroyed_;
  mutable std::mutex mutex_;
  Reply reply_;
  bool reject_requests_ = false;
  std::vector<Call> calls_;
};

}  // namespace Orrery::Test
