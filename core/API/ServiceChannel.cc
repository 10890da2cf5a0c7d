#include "API/ServiceChannel.h"

#include <utility>

namespace Orrery {

namespace {

const char kConnectionClosed[] = "connection closed";

}  // namespace

GatedChannel::GatedChannel(vrpc::rpc_channel* wrapped, std::shared_ptr<const ConnectionGate> connectionGate)
    : channel(wrapped), gate(std::move(connectionGate)) {}

void GatedChannel::call_method(const std::string& service_name,
                               const google::protobuf::MethodDescriptor* method,
                               const google::protobuf::Message& request, google::protobuf::Message* response,
                               vrpc::rpc* rpc, vrpc::closure* done) {
  if (!gate->IsOpen()) return EndUnsent(rpc, done);
  channel->call_method(service_name, method, request, response, rpc, done);
}

void GatedChannel::call_method0(const std::string& service_name, const std::string& method_name,
                                const std::string& request, std::string* response, vrpc::rpc* rpc,
                                vrpc::closure* done) {
  if (!gate->IsOpen()) return EndUnsent(rpc, done);
  channel->call_method0(service_name, method_name, request, response, rpc, done);
}

bool EndedUnsent(const vrpc::rpc& rpc) {
  return rpc.get_status() == vrpc::rpc_response_header::TERMINATED && rpc.get_error_message() == kConnectionClosed;
}

void GatedChannel::EndUnsent(vrpc::rpc* rpc, vrpc::closure* done) {
  rpc->set_ended(vrpc::rpc_response_header::TERMINATED, kConnectionClosed);
  // The caller may let the rpc go once it is signalled.
  rpc->get_completion_event()->signal();
  if (done != nullptr) done->run();
}

}  // namespace Orrery
