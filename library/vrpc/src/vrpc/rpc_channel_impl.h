// The one channel implementation: calls over one connection of a manager.
#pragma once

#include <string>

#include "vrpc/connection_manager.h"
#include "vrpc/rpc_channel.h"

namespace vrpc {

// Bound into the response handler of one call.
struct rpc_response_context {
  vrpc::rpc* rpc = nullptr;
  google::protobuf::Message* response_message = nullptr;  // call_method form
  std::string* response_bytes = nullptr;                  // call_method0 form
  closure* done = nullptr;
};

class rpc_channel_impl : public rpc_channel {
public:
  explicit rpc_channel_impl(const connection& connection);

  void call_method(const std::string& service_name, const google::protobuf::MethodDescriptor* method,
                   const google::protobuf::Message& request, google::protobuf::Message* response, rpc* rpc,
                   closure* done) override;
  void call_method0(const std::string& service_name, const std::string& method_name,
                    const std::string& request, std::string* response, rpc* rpc, closure* done) override;
  ~rpc_channel_impl() override;

  virtual void handle_client_response(rpc_response_context context, connection_manager::status status,
                                      message_iterator& iterator);

  // The common body of both call forms: exactly one of request_message and
  // request_bytes is used, and at most one of the two response targets.
  void call_method_full(const std::string& service_name, const std::string& method_name,
                        const google::protobuf::Message* request_message, const std::string& request_bytes,
                        google::protobuf::Message* response_message, std::string* response_bytes, rpc* rpc,
                        closure* done);

  // The completion of one call. It needs nothing of the channel, so calls
  // still pending when their channel is destroyed complete safely.
  static void complete_call(const rpc_response_context& context, connection_manager::status status,
                            message_iterator& iterator);

  const connection& get_connection() const { return connection_; }

private:
  connection connection_;
};

}  // namespace vrpc
