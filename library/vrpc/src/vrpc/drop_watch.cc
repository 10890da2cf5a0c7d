#include "vrpc/drop_watch.h"

#include <cstring>
#include <utility>

#include "vrpc/closure.h"
#include "vrpc/message.h"

namespace vrpc {
namespace internal {

//==============================================================================
// A ZeroMQ monitor of one socket, reporting its drops on a PAIR of our own.
class drop_watch::monitor {
public:
  monitor(zmq::context_t& context, zmq::socket_t& watched, const std::string& endpoint)
      : watched_(watched), events_(context, zmq::socket_type::pair) {
    if (zmq_socket_monitor(watched.handle(), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
      throw zmq::error_t();
    try {
      events_.set(zmq::sockopt::linger, 0);
      // ZeroMQ's I/O thread sends the events with a blocking send, holding a
      // lock that stopping the monitor needs: a bounded queue that filled up
      // would stop every socket of the context and hang the close. Without a
      // limit the queue is only as long as the events between two reads.
      events_.set(zmq::sockopt::rcvhwm, 0);
      events_.connect(endpoint);
    } catch (...) {
      (void)zmq_socket_monitor(watched.handle(), nullptr, 0);
      throw;
    }
  }

  // A monitor still running when its socket closes reports on a pair that
  // nobody reads any more: it is stopped first.
  ~monitor() { (void)zmq_socket_monitor(watched_.handle(), nullptr, 0); }

  // Reads every queued event; true when one of them was a drop.
  bool read_drop() {
    bool dropped = false;
    try {
      // An event is two frames: its number and value, then the endpoint.
      zmq::message_t event;
      while (events_.recv(event, zmq::recv_flags::dontwait)) {
        std::uint16_t number = 0;
        if (event.size() >= sizeof number) std::memcpy(&number, event.data(), sizeof number);
        if (number == ZMQ_EVENT_DISCONNECTED) dropped = true;
        while (event.more() && events_.recv(event, zmq::recv_flags::dontwait)) {
        }
      }
    } catch (const zmq::error_t&) {
      // Only a terminated context fails here, and the poll loop reports it.
    }
    return dropped;
  }

private:
  zmq::socket_t& watched_;
  zmq::socket_t events_;
};

//==============================================================================
drop_watch::drop_watch(zmq::context_t& context, std::string monitor_prefix, reactor& reactor,
                       drop_handler on_drop, calls_waiting waiting)
    : context_(context),
      monitor_prefix_(std::move(monitor_prefix)),
      reactor_(reactor),
      on_drop_(std::move(on_drop)),
      waiting_(std::move(waiting)) {}

drop_watch::~drop_watch() = default;

void drop_watch::attach(std::uint64_t connection_id, zmq::socket_t& socket) {
  const std::string endpoint = monitor_prefix_ + ".monitor." + std::to_string(next_monitor_++);
  std::unique_ptr<monitor> watching(new monitor(context_, socket, endpoint));
  monitors_[connection_id] = std::move(watching);
  schedule(waiting_() ? kBusyIntervalMs : kIdleIntervalMs);
}

void drop_watch::detach(std::uint64_t connection_id) { monitors_.erase(connection_id); }

void drop_watch::check(std::uint64_t connection_id) {
  const auto found = monitors_.find(connection_id);
  if (found != monitors_.end() && found->second->read_drop()) on_drop_(connection_id);
}

void drop_watch::call_sent() {
  // On the path of every call: no clock read while a busy read is due.
  if (!monitors_.empty() && !(scheduled_ && scheduled_busy_)) schedule(kBusyIntervalMs);
}

void drop_watch::schedule(std::uint64_t interval_ms) {
  const std::uint64_t due = zclock_time() + interval_ms;
  if (scheduled_ && due_ms_ <= due) return;
  scheduled_ = true;
  scheduled_busy_ = interval_ms <= kBusyIntervalMs;
  due_ms_ = due;
  reactor_.run_closure_at(
      due, new method_closure_1<drop_watch, std::uint64_t>(this, &drop_watch::tick, true, ++serial_));
}

void drop_watch::tick(std::uint64_t serial) {
  if (serial != serial_) return;  // replaced by an earlier read
  scheduled_ = false;
  // A drop handler replaces the connection's monitor, or leaves it out when
  // it cannot connect again: the ids are read first.
  std::vector<std::uint64_t> ids;
  ids.reserve(monitors_.size());
  for (const auto& entry : monitors_) ids.push_back(entry.first);
  for (const std::uint64_t id : ids) check(id);
  if (!monitors_.empty()) schedule(waiting_() ? kBusyIntervalMs : kIdleIntervalMs);
}

}  // namespace internal
}  // namespace vrpc
