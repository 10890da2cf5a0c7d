// The one ZeroMQ context of the process: the client's sockets and those of the
// RPC transport are all made on it.
#pragma once

#include <zmq.hpp>

#include "Threading/DeletedAtShutdown.h"

namespace Orrery::API {

class ZmqContext : private Orrery::DeletedAtShutdown {
public:
  // Creates the singleton on first use. Throws zmq::error_t when the context
  // cannot be made.
  static ZmqContext* GetInstance();

  zmq::context_t* GetContext() { return &context; }

private:
  ZmqContext();
  ~ZmqContext() override;

  zmq::context_t context;
};

// The shared context, created on first use.
zmq::context_t* GetZeroMQContext();

}  // namespace Orrery::API
