/*
 * Implements the latch with one flag guarded by a mutex; both waits use the predicate forms, so a
 * signal sent before the wait and spurious wakeups are both handled.
 */
#include "vrpc/sync_event.h"

namespace vrpc {

void sync_event::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return ready_; });
}

bool sync_event::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return condition_.wait_for(lock, timeout, [this] { return ready_; });
}

void sync_event::signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = true;
  condition_.notify_all();
}

bool sync_event::is_signalled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

}  // namespace vrpc
