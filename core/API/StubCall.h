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

// What a read again of something the client holds already (an object, its
// place, a descriptor) tells of it. Only an answer that it is not there says
// that it is gone; any other failure answered (kFailed) and no answer at all
// (kUnanswered: no answer in time, a transport error, a closed connection)
// say nothing of it: what the client holds stays, and the read is owed.
// Only the last says that the instrument does not answer.
enum class ReadAgainOutcome { kRead, kGone, kFailed, kUnanswered };

// Whether the outcome leaves what the client holds as it was, the read owed.
inline bool SaysNothing(ReadAgainOutcome outcome) {
  return outcome == ReadAgainOutcome::kFailed || outcome == ReadAgainOutcome::kUnanswered;
}

// A read again through a shared stub, and its outcome.
template <typename Stub, typename Request, typename Response>
ReadAgainOutcome CallReadAgain(const std::shared_ptr<Stub>& stub,
                               void (Stub::*method)(const Request&, Response*, std::int64_t),
                               const Request& request, Response* response, std::int64_t deadline) {
  if (!CallStub(stub, method, request, response, deadline)) return ReadAgainOutcome::kUnanswered;
  switch (response->result()) {
    case VeskProtocolMessage::RESULT_OK:
      return ReadAgainOutcome::kRead;
    case VeskProtocolMessage::RESULT_NO_OBJECT:
      return ReadAgainOutcome::kGone;
    default:
      return ReadAgainOutcome::kFailed;
  }
}

}  // namespace Orrery
