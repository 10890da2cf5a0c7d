// Receives the server's notifications about one object id, on the client
// thread.
#pragma once

namespace VeskProtocolMessage {
class ServerPublishMessage;
}

namespace Orrery {

class ServerMessageListener {
public:
  virtual ~ServerMessageListener() = default;
  virtual void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) = 0;
};

}  // namespace Orrery
