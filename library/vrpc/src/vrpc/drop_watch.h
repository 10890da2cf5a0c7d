// Tells the manager thread when one of its connections drops, so that the
// calls waiting on it end and a new socket connects: after a frame over the
// size limit ZeroMQ never connects again by itself. Used by the manager
// thread alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "vrpc/reactor.h"

namespace vrpc {
namespace internal {

class drop_watch {
public:
  // While calls wait a drop ends them within kBusyIntervalMs; an idle
  // connection is read every kIdleIntervalMs, so that the drops of a peer
  // nobody calls never pile up.
  static constexpr std::uint64_t kBusyIntervalMs = 100;
  static constexpr std::uint64_t kIdleIntervalMs = 1000;

  using drop_handler = std::function<void(std::uint64_t connection_id)>;
  using calls_waiting = std::function<bool()>;

  // `on_drop` may detach the connection and attach a new socket under the
  // same id. The watch schedules its reads on `reactor`.
  drop_watch(zmq::context_t& context, std::string monitor_prefix, reactor& reactor, drop_handler on_drop,
             calls_waiting waiting);
  // Stops every monitor.
  ~drop_watch();
  drop_watch(const drop_watch&) = delete;
  drop_watch& operator=(const drop_watch&) = delete;

  // Watches `socket` as connection `connection_id`; call it before the
  // socket connects, so that no drop goes unseen. Throws zmq::error_t.
  void attach(std::uint64_t connection_id, zmq::socket_t& socket);
  // Stops watching; must come before the socket closes.
  void detach(std::uint64_t connection_id);
  // Reads the connection's events now and reports a drop.
  void check(std::uint64_t connection_id);
  // A call was sent: reads are due within kBusyIntervalMs from now on.
  void call_sent();

private:
  class monitor;

  void schedule(std::uint64_t interval_ms);
  void tick(std::uint64_t serial);

  zmq::context_t& context_;
  std::string monitor_prefix_;
  reactor& reactor_;
  drop_handler on_drop_;
  calls_waiting waiting_;
  std::uint64_t next_monitor_ = 0;
  // The watched connections by id; a closed one is forgotten.
  std::unordered_map<std::uint64_t, std::unique_ptr<monitor>> monitors_;
  // Only the read scheduled last runs; an earlier one finds its serial stale.
  std::uint64_t serial_ = 0;
  bool scheduled_ = false;
  bool scheduled_busy_ = false;
  std::uint64_t due_ms_ = 0;
};

}  // namespace internal
}  // namespace vrpc
