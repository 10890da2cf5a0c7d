// The manager thread's poll loop: sockets with the closure that serves each,
// and closures due at given wall-clock times.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "vrpc/closure.h"

namespace vrpc {

class reactor {
public:
  reactor() = default;
  // Closes every socket still registered and deletes every closure it owns.
  ~reactor();
  reactor(const reactor&) = delete;
  reactor& operator=(const reactor&) = delete;

  // The reactor owns both from now on; the socket is polled from the next pass.
  void add_socket(zmq::socket_t* socket, closure* closure);
  // Closes the socket and drops its closure; safe from within any closure,
  // socket or timed: the socket is not polled again.
  void remove_socket(zmq::socket_t* socket);
  // Runs the closure once at `due_time_ms` (zclock_time milliseconds).
  void run_closure_at(std::uint64_t due_time_ms, closure* closure);
  void set_should_quit() { should_quit = true; }

  // 0 when ended by set_should_quit, -1 when the context was terminated.
  int loop();
  // Runs every due closure; milliseconds to the next due time, or -1.
  long process_closure_run_map();

private:
  void rebuild_poll_items();

  bool should_quit = false;
  bool sockets_changed = false;
  std::vector<std::pair<zmq::socket_t*, closure*>> sockets;
  std::vector<zmq_pollitem_t> poll_items;
  std::map<std::uint64_t, std::vector<closure*>> timed_closures;
  // Closures of removed sockets, deleted once no pass can still run them.
  std::vector<closure*> retired_closures;
};

}  // namespace vrpc
