/*
 * Sets up the transport's ZeroMQ context, either its own or the caller's, and the connection
 * manager built on it. Channel creation, run and terminate are passed on to that manager.
 */
#include "vrpc/application.h"

#include "vrpc/connection_manager.h"
#include "vrpc/rpc_channel.h"

namespace vrpc {

application::application(const options& options) : owns_context(false), context(nullptr), manager(nullptr) {
  init(options);
}

void application::init(const options& options) {
  if (options.zeromq_context == nullptr) {
    std::unique_ptr<zmq::context_t> own(new zmq::context_t());
    own->set(zmq::ctxopt::io_threads, options.zeromq_io_threads);
    own->set(zmq::ctxopt::max_sockets, 1023);
    // Released only after both set() calls succeed, so a throw there still frees the new context.
    context = own.release();
    owns_context = true;
  } else {
    context = options.zeromq_context;
  }
  try {
    network_options network;
    network.max_message_size = options.max_message_size;
    network.reconnect_interval_ms = options.reconnect_interval_ms;
    manager = new connection_manager(context, options.connection_manager_threads, options.worker_start_hook,
                                     network);
  } catch (...) {
    // Undoes an owned context so a failed constructor leaks nothing; a caller's context is left
    // alone.
    if (owns_context) delete context;
    context = nullptr;
    throw;
  }
}

application::~application() {
  // The manager goes first because it was built on the context.
  delete manager;
  if (owns_context) delete context;
}

rpc_channel* application::create_rpc_channel(const std::string& endpoint) {
  return rpc_channel::create(manager->connect(endpoint));
}

void application::run() { manager->run(); }

void application::terminate() { manager->terminate(); }

}  // namespace vrpc
