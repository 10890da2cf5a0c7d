#include "vrpc/reactor.h"

#include <cerrno>

#include <google/protobuf/stubs/logging.h>

#include "vrpc/message.h"

namespace vrpc {

reactor::~reactor() {
  for (auto& entry : sockets) {
    delete entry.first;
    delete entry.second;
  }
  for (closure* retired : retired_closures) delete retired;
  for (auto& due : timed_closures)
    for (closure* pending : due.second) delete pending;
}

void reactor::add_socket(zmq::socket_t* socket, closure* closure) {
  sockets.emplace_back(socket, closure);
  sockets_changed = true;
}

void reactor::remove_socket(zmq::socket_t* socket) {
  for (auto& entry : sockets) {
    if (entry.first != socket) continue;
    delete entry.first;
    // The closure may be running right now (or be next in this pass): keep it
    // until the poll items are rebuilt.
    retired_closures.push_back(entry.second);
    entry.first = nullptr;
    entry.second = nullptr;
    sockets_changed = true;
    return;
  }
}

void reactor::run_closure_at(std::uint64_t due_time_ms, closure* closure) {
  timed_closures[due_time_ms].push_back(closure);
}

void reactor::rebuild_poll_items() {
  std::vector<std::pair<zmq::socket_t*, closure*>> live;
  live.reserve(sockets.size());
  for (auto& entry : sockets)
    if (entry.first != nullptr) live.push_back(entry);
  sockets.swap(live);
  for (closure* retired : retired_closures) delete retired;
  retired_closures.clear();

  poll_items.clear();
  for (auto& entry : sockets) {
    zmq_pollitem_t item{};
    item.socket = entry.first->handle();
    item.events = ZMQ_POLLIN;
    poll_items.push_back(item);
  }
}

long reactor::process_closure_run_map() {
  const std::uint64_t now = zclock_time();
  // A closure may schedule another one, so due entries are taken out first.
  while (!timed_closures.empty() && timed_closures.begin()->first <= now) {
    std::vector<closure*> due;
    due.swap(timed_closures.begin()->second);
    timed_closures.erase(timed_closures.begin());
    for (closure* c : due) c->run();
  }
  if (timed_closures.empty()) return -1;
  return static_cast<long>(timed_closures.begin()->first - now);
}

int reactor::loop() {
  while (!should_quit) {
    // Timed closures run before the rebuild: one that removes a socket must
    // not leave its closed handle among the items polled next.
    const long timeout = process_closure_run_map();
    if (sockets_changed) {
      rebuild_poll_items();
      sockets_changed = false;
    }
    const int rc = zmq_poll(poll_items.data(), static_cast<int>(poll_items.size()), timeout);
    if (rc < 0) {
      const int zmq_err = zmq_errno();
      GOOGLE_CHECK_NE(zmq_err, EFAULT);
      if (zmq_err == ETERM) return -1;
      continue;
    }
    // Sockets registered by a closure of this pass wait for the next one; a
    // socket removed in this pass is skipped.
    const std::size_t count = poll_items.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (poll_items[i].revents == 0) continue;
      poll_items[i].revents = 0;
      if (sockets[i].first == nullptr) continue;
      sockets[i].second->run();
    }
  }
  return 0;
}

}  // namespace vrpc
