// What the remote object's translation units share: one object-service call
// and the wire form of a change type.
#pragma once

#include <cstdint>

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

}  // namespace RemoteObjectCalls
}  // namespace Orrery
