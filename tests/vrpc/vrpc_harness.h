// A test server, an application and one channel to the server, plus a
// blocking call helper, for the transport's tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "support/test_service.h"
#include "vrpc/application.h"
#include "vrpc/rpc_channel.h"

namespace vrpc_test {

// Generous bound for something that must happen; never a speed check.
constexpr std::chrono::milliseconds kBound{20000};

// A script that answers every request with what the responder makes of it.
inline Orrery::Test::TestServer::Script Reply(Orrery::Test::TestServer::Responder responder) {
  Orrery::Test::TestServer::Script script;
  script.respond = std::move(responder);
  return script;
}

inline vrpc::application::options Options(int workers = 3, zmq::context_t* context = nullptr) {
  vrpc::application::options options;
  options.connection_manager_threads = workers;
  options.zeromq_context = context;
  options.zeromq_io_threads = 1;
  return options;
}

struct Outcome {
  vrpc::rpc::status status = vrpc::rpc_response_header::INACTIVE;
  int code = 0;
  std::string message;
  std::string text;
  vrpc::rpc_response_header response;
};

// One blocking call of TestService.<method>. The request carries `text` in
// its field 3 and Echo hands it back in the response's field 3 (`error`).
inline Outcome Call(vrpc::rpc_channel& channel, const std::string& method, const std::string& text,
                    int deadline_ms = -1) {
  vrpc::rpc call;
  call.set_deadline_ms(deadline_ms);
  vrpc::rpc_request_header request;
  request.set_service(text);
  Outcome outcome;
  channel.call_method("TestService", Orrery::Test::TestMethod(method), request, &outcome.response, &call,
                      nullptr);
  if (!call.get_completion_event()->wait_for(kBound)) {
    ADD_FAILURE() << "call " << method << " did not finish";
    return outcome;
  }
  call.wait();
  outcome.status = call.get_status();
  outcome.code = call.get_application_error_code();
  outcome.message = call.get_error_message();
  outcome.text = call.to_string();
  return outcome;
}

struct Harness {
  explicit Harness(int workers = 3, zmq::context_t* context = nullptr)
      : app(new vrpc::application(Options(workers, context))),
        channel(app->create_rpc_channel(server.Endpoint())) {}

  Orrery::Test::TestServer server;
  std::unique_ptr<vrpc::application> app;
  std::unique_ptr<vrpc::rpc_channel> channel;
};

}  // namespace vrpc_test
