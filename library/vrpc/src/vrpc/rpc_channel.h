// The channel a service stub calls through.
#pragma once

#include <string>

#include "vrpc/closure.h"
#include "vrpc/errors.h"
#include "vrpc/rpc.h"

namespace google {
namespace protobuf {
class Message;
class MethodDescriptor;
}  // namespace protobuf
}  // namespace google

namespace vrpc {

class connection;

class rpc_channel {
public:
  // Sends `request` as method `method->name()` of `service_name` and returns at
  // once; `rpc` becomes ACTIVE and is finished by the transport, which fills
  // `response`, signals the rpc and then runs `done` on a worker thread.
  // Without `done` (null) nothing but the rpc and `response` is touched.
  // Throws invalid_message_error (rpc stays INACTIVE) when the request cannot
  // be serialised, and zmq::error_t on socket failures.
  virtual void call_method(const std::string& service_name, const google::protobuf::MethodDescriptor* method,
                           const google::protobuf::Message& request, google::protobuf::Message* response,
                           rpc* rpc, closure* done) = 0;

  // The same with a request already serialised; the response payload is
  // copied unchanged into `response`.
  virtual void call_method0(const std::string& service_name, const std::string& method_name,
                            const std::string& request, std::string* response, rpc* rpc, closure* done) = 0;

  // Closes the channel's connection; calls still pending on it end TERMINATED.
  virtual ~rpc_channel() {}

  // A new channel over the connection; the caller owns it, the channel owns
  // the connection.
  static rpc_channel* create(const connection& connection);
};

}  // namespace vrpc
