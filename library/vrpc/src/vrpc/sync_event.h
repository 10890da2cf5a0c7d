// One-shot latch: once signalled it stays signalled and every wait returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vrpc {

class sync_event {
public:
  sync_event() = default;
  sync_event(const sync_event&) = delete;
  sync_event& operator=(const sync_event&) = delete;

  // Blocks until signalled; returns at once if it already was.
  void wait();
  // Waits at most `timeout`; true when signalled.
  bool wait_for(std::chrono::milliseconds timeout);
  void signal();
  bool is_signalled();

private:
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable condition_;
};

}  // namespace vrpc
