// The channels of one connection's service stubs. The connection's close
// shuts them all at once: from then on a call through any of its stubs,
// whoever holds one, ends at once as a call on a closed connection and is
// never sent. A call already sent ends as the transport ends it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "vrpc/rpc_channel.h"

namespace Orrery {

// Open from the connection's first call to its close; shared by its channels.
class ConnectionGate {
public:
  void Shut() { open.store(false); }
  bool IsOpen() const { return open.load(); }

private:
  std::atomic<bool> open{true};
};

class GatedChannel : public vrpc::rpc_channel {
public:
  // Owns `channel`.
  GatedChannel(vrpc::rpc_channel* channel, std::shared_ptr<const ConnectionGate> gate);

  void call_method(const std::string& service_name, const google::protobuf::MethodDescriptor* method,
                   const google::protobuf::Message& request, google::protobuf::Message* response,
                   vrpc::rpc* rpc, vrpc::closure* done) override;
  void call_method0(const std::string& service_name, const std::string& method_name,
                    const std::string& request, std::string* response, vrpc::rpc* rpc,
                    vrpc::closure* done) override;

private:
  // Ends `rpc` TERMINATED, as a call whose connection went, and runs `done`.
  static void EndUnsent(vrpc::rpc* rpc, vrpc::closure* done);

  const std::unique_ptr<vrpc::rpc_channel> channel;
  const std::shared_ptr<const ConnectionGate> gate;
};

// Whether `rpc` ended because its connection was already closed, so that
// nothing was sent: unlike a call cut by a drop, the peer never saw it.
bool EndedUnsent(const vrpc::rpc& rpc);

}  // namespace Orrery
