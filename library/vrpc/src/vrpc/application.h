// The one object a program creates to use the transport.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <zmq.hpp>

namespace vrpc {

class connection_manager;
class rpc_channel;

class application {
public:
  struct options {
    // Worker threads that run completions; at least 1.
    int connection_manager_threads = 1;
    // Context to use; null makes the application create and own one.
    zmq::context_t* zeromq_context = nullptr;
    // I/O threads of an own context (ignored when a context is given).
    int zeromq_io_threads = 1;
    // Called once at the start of every worker thread, on that thread.
    std::function<void()> worker_start_hook;
    // Largest message frame taken from the network, in bytes; -1 for no limit.
    // A peer that sends a larger one loses its connection (ZMQ_MAXMSGSIZE).
    std::int64_t max_message_size = -1;
    // Milliseconds before ZeroMQ connects again after a drop; -1 keeps
    // ZeroMQ's own.
    int reconnect_interval_ms = -1;
  };

  // Returns once every worker thread is ready. Throws zmq::error_t.
  explicit application(const options& options);
  virtual ~application();
  application(const application&) = delete;
  application& operator=(const application&) = delete;

  // A new channel over a new connection to `endpoint`; the caller owns it.
  // Throws zmq::error_t when the connection cannot be opened.
  virtual rpc_channel* create_rpc_channel(const std::string& endpoint);
  // Blocks until terminate() is called (from any thread, before or after).
  virtual void run();
  virtual void terminate();

  zmq::context_t* get_context() const { return context; }
  connection_manager* get_manager() const { return manager; }

private:
  void init(const options& options);

  bool owns_context;
  zmq::context_t* context;
  connection_manager* manager;
};

}  // namespace vrpc
