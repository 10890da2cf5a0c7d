// One blocking call through a service stub, as the SDK's front-ends make it:
// a transport failure (vrpc::rpc_error) never leaves them.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "API/Message/QueryResult.pb.h"

namespace Orrery {

// False when there is no stub or the call failed on the way; the response is
// then as far filled as the call got. `Caught` is what counts as failing on the
// way; a front-end that must let everything but the transport's own error pass
// names vrpc::rpc_error.
template <typename Caught = std::exception, typename Stub, typename Request, typename Response>
bool CallStub(Stub* stub, void (Stub::*method)(const Request&, Response*, std::int64_t),
              const Request& request, Response* response, std::int64_t deadline) {
  if (stub == nullptr) return false;
  try {
    (stub->*method)(request, response, deadline);
    return true;
  } catch (const Caught&) {
    return false;
  }
}

// Through a shared stub, which the reference keeps alive for the call.
template <typename Caught = std::exception, typename Stub, typename Request, typename Response>
bool CallStub(const std::shared_ptr<Stub>& stub,
              void (Stub::*method)(const Request&, Response*, std::int64_t), const Request& request,
              Response* response, std::int64_t deadline) {
  return CallStub<Caught>(stub.get(), method, request, response, deadline);
}

// The same, true only when the server also answered RESULT_OK.
template <typename Stub, typename Request, typename Response>
bool CallStubOk(Stub* stub, void (Stub::*method)(const Request&, Response*, std::int64_t),
                const Request& request, Response* response, std::int64_t deadline) {
  return CallStub(stub, method, request, response, deadline) &&
         response->result() == VeskProtocolMessage::RESULT_OK;
}

template <typename Stub, typename Request, typename Response>
bool CallStubOk(const std::shared_ptr<Stub>& stub,
                void (Stub::*method)(const Request&, Response*, std::int64_t), const Request& request,
                Response* response, std::int64_t deadline) {
  return CallStubOk(stub.get(), method, request, response, deadline);
}

}  // namespace Orrery
