// Shared by the service call tests: the generated stubs over the real
// transport, against the scripted test server on 127.0.0.1.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "vrpc/application.h"
#include "vrpc/errors.h"
#include "vrpc/rpc_channel.h"

namespace service_call {

using Orrery::Test::RpcRequest;
using Orrery::Test::TestServer;

// Answers OK with what `answer` makes of the parsed request. A request that
// does not parse is answered as a server does: INVALID_MESSAGE.
template <typename Request, typename Answer>
TestServer::Responder Reply(Answer answer) {
  return [answer](const RpcRequest& raw) {
    Request request;
    if (!request.ParseFromString(raw.payload)) {
      return Orrery::Test::RpcRouterCodec::Error(raw, vrpc::rpc_response_header::APPLICATION_ERROR,
                                                 vrpc::rpc_response_header::INVALID_MESSAGE, "");
    }
    return Orrery::Test::RpcRouterCodec::Ok(raw, answer(request).SerializeAsString());
  };
}

inline TestServer::Script Answering(TestServer::Responder responder,
                                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  TestServer::Script script;
  script.respond = std::move(responder);
  script.delay = delay;
  return script;
}

// The error a call raised; fails the test when it returned normally.
template <typename Call>
std::optional<vrpc::rpc_error> RaisedBy(Call call) {
  try {
    call();
  } catch (const vrpc::rpc_error& error) {
    return error;
  }
  ADD_FAILURE() << "the call returned normally";
  return std::nullopt;
}

class ServiceCallTest : public testing::Test {
protected:
  ServiceCallTest() : application_(Options()) {}

  static vrpc::application::options Options() {
    vrpc::application::options options;
    options.connection_manager_threads = 3;
    return options;
  }

  // A fresh channel to the server, for a stub to own.
  vrpc::rpc_channel* Channel() { return application_.create_rpc_channel(server_.Endpoint()); }

  // The request the server received `index`-th, checked to name `service`
  // and `method` and to carry no deadline (deadlines stay on the client).
  RpcRequest Received(std::size_t index, const std::string& service, const std::string& method) {
    EXPECT_TRUE(server_.WaitForRequests(index + 1, std::chrono::seconds(10)));
    const auto requests = server_.Requests();
    if (requests.size() <= index) return RpcRequest{};
    const RpcRequest& request = requests[index];
    EXPECT_TRUE(request.well_formed);
    EXPECT_EQ(request.header.service(), service);
    EXPECT_EQ(request.header.method(), method);
    EXPECT_EQ(request.header.deadline(), 0);
    return request;
  }

  // Declared first so that it outlives the application's connections.
  TestServer server_;
  vrpc::application application_;
};

}  // namespace service_call
