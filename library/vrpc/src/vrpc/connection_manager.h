// The engine of the transport: one manager thread owns every network socket;
// other threads talk to it through in-process commands on their own DEALER.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>
#include <zmq.hpp>

#include "vrpc/closure.h"
#include "vrpc/message.h"
#include "vrpc/sync_event.h"

namespace vrpc {

class connection;
class connection_manager;

namespace internal {
struct manager_link;
}

// Settings of the manager's network sockets.
struct network_options {
  // Largest frame taken from the network, in bytes; -1 for no limit
  // (ZMQ_MAXMSGSIZE).
  std::int64_t max_message_size = -1;
  // Milliseconds before ZeroMQ connects again after a drop; -1 keeps
  // ZeroMQ's own (ZMQ_RECONNECT_IVL).
  int reconnect_interval_ms = -1;
};

// Server side: who sent a request to a bound socket.
struct client_connection {
  connection_manager* manager = nullptr;
  std::uint64_t socket_index = 0;
  std::string sender;
  std::string event_id;

  // Sends a response (header and payload frames) back to the peer.
  void reply(message_vector& frames) const;
};

class connection_manager {
public:
  // What a response handler is told.
  enum status {
    REPLIED = 2,      // a response arrived; its frames follow
    TIMED_OUT = 3,    // the deadline passed first; no frames follow
    TERMINATED = 4,   // the connection was closed or the manager shut down; no frames follow
    DISCONNECTED = 5  // the connection dropped before the reply came; no frames follow
  };

  typedef boost::function<void(status, message_iterator&)> response_handler;
  typedef boost::function<void(const client_connection&, message_iterator&)> request_handler;

  // Returns once every worker has reported ready. Throws zmq::error_t.
  connection_manager(zmq::context_t* context, int worker_threads, std::function<void()> worker_start_hook,
                     const network_options& network = network_options());
  // Stops and joins every thread; calls still pending end TERMINATED.
  virtual ~connection_manager();
  connection_manager(const connection_manager&) = delete;
  connection_manager& operator=(const connection_manager&) = delete;

  // Opens a new connection (a DEALER owned by the manager thread). Throws
  // zmq::error_t when the endpoint cannot be used. When the connection drops
  // (the peer goes, or sends a frame over the size limit, after which ZeroMQ
  // would never connect again), its pending calls end DISCONNECTED and a new
  // socket connects to the endpoint for the calls after them.
  virtual connection connect(const std::string& endpoint);
  // Binds a ROUTER; each request is handed to `handler` on a worker thread.
  virtual void bind(const std::string& endpoint, const request_handler& handler);
  // Runs the closure on some worker thread; returns at once.
  virtual void add(closure* closure);
  // Blocks until terminate() has been called.
  virtual void run();
  virtual void terminate();

  // The calling thread's own DEALER to the manager thread.
  zmq::socket_t* get_frontend_socket();
  const std::string& get_frontend_endpoint() const { return frontend_endpoint; }
  zmq::context_t* get_context() const { return context; }

private:
  friend class connection;
  friend struct client_connection;

  zmq::context_t* context;
  boost::thread manager_thread;
  boost::thread_group worker_group;
  std::shared_ptr<internal::manager_link> link;
  std::string frontend_endpoint;
  sync_event terminated;
  // Made by the constructor, so that neither shutting down nor closing a
  // connection needs a new socket (there may be none left to make): used by
  // connection::close() under the link's mutex while the manager is alive,
  // and by the destructor once it is not.
  zmq::socket_t* command_socket = nullptr;
};

// A connection of a manager: a value, copied freely.
class connection {
public:
  connection() = default;

  connection_manager* get_manager() const { return manager; }
  std::uint64_t get_connection_id() const { return connection_id; }

  // Hands the request frames to the manager thread and returns at once;
  // `handler` later runs on a worker thread. deadline_ms -1 means none.
  // A handler that only fills in a call and wakes its waiter may run on the
  // manager thread itself (run_on_manager_thread), which spares the hop to a
  // worker; it must never block.
  void send_request(message_vector& frames, std::int64_t deadline_ms,
                    connection_manager::response_handler handler, bool run_on_manager_thread = false) const;

  // Closes the connection's socket on the manager thread; its pending calls
  // end TERMINATED. Harmless once the manager is gone. Makes no socket, so
  // that it closes also when the context has none left: it goes through the
  // calling thread's own DEALER when there is one (after the requests sent
  // through it), else through one the manager made for it.
  void close() const;

private:
  friend class connection_manager;
  connection(connection_manager* manager, std::uint64_t id, std::shared_ptr<internal::manager_link> link)
      : manager(manager), connection_id(id), link(std::move(link)) {}

  connection_manager* manager = nullptr;
  std::uint64_t connection_id = 0;
  std::shared_ptr<internal::manager_link> link;
};

// Travels in an object frame from the calling thread to the manager thread.
struct remote_response_wrapper {
  std::int64_t deadline_ms = -1;
  std::uint64_t start_time_ms = 0;
  connection_manager::response_handler handler;
};

}  // namespace vrpc
