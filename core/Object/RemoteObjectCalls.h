// What the remote object's translation units share: one object-service call
// and the wire form of a change type.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "API/Client.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/StubCall.h"
#include "Object/Object.h"

namespace Orrery {
namespace RemoteObjectCalls {

// One object-service call; false on a transport error or another result.
template <typename Request, typename Response>
bool Call(Client* client,
          void (VeskProtocolMessage::ObjectService_Stub::*method)(const Request&, Response*, std::int64_t),
          const Request& request, Response* response) {
  return client != nullptr &&
         CallStubOk(client->GetObjectService(), method, request, response, client->GetDefaultDeadline());
}

// The same, true whenever an answer came, whatever its result.
template <typename Request, typename Response>
bool CallAnswered(Client* client,
                  void (VeskProtocolMessage::ObjectService_Stub::*method)(const Request&, Response*,
                                                                          std::int64_t),
                  const Request& request, Response* response) {
  return client != nullptr &&
         CallStub(client->GetObjectService(), method, request, response, client->GetDefaultDeadline());
}

// A read again of an object the client holds (ReadAgainOutcome). One that
// got no answer tells the client so (Client::NoAnswerHeard); one answered,
// with a failure too, does not.
template <typename Request, typename Response>
ReadAgainOutcome CallReadAgain(Client* client,
                               void (VeskProtocolMessage::ObjectService_Stub::*method)(const Request&,
                                                                                       Response*,
                                                                                       std::int64_t),
                               const Request& request, Response* response) {
  if (client == nullptr) return ReadAgainOutcome::kUnanswered;
  const ReadAgainOutcome outcome = Orrery::CallReadAgain(client->GetObjectService(), method, request,
                                                         response, client->GetDefaultDeadline());
  if (outcome == ReadAgainOutcome::kUnanswered) client->NoAnswerHeard();
  return outcome;
}

// The wire form of a change type for value, delete and rearrange calls;
// false when the field stays unset.
inline bool WireChangeType(Object::ChangeType type, VeskProtocolMessage::ObjectChangeType* wire) {
  switch (type) {
    case Object::CHANGED_BY_USER_ACTION:
      *wire = VeskProtocolMessage::OBJECT_CHANGED_BY_USER_ACTION;
      return true;
    case Object::CHANGED_INTERNALLY:
    case Object::CHANGED_BY_SERVER:
      *wire = VeskProtocolMessage::OBJECT_CHANGED_INTERNALLY;
      return true;
  }
  return false;
}

// Children added from start on, as the server lists them: the positions run up
// to start + count, and an answer or notification whose end is no int names no
// real positions. Counted in 64 bits, where the sum cannot overflow.
inline bool ChildPositionsFit(std::int64_t start, int count) {
  return start + count <= std::numeric_limits<int>::max();
}

inline std::vector<std::uint64_t> ChildIds(const google::protobuf::RepeatedField<std::int64_t>& ids) {
  return std::vector<std::uint64_t>(ids.begin(), ids.end());
}

}  // namespace RemoteObjectCalls
}  // namespace Orrery
