// Work a listener hands to another thread and waits for, as an application
// may: a hand-off that cannot finish within a generous bound counts as the
// deadlock it would otherwise be. The threads are joined at the end, once
// the listener has let go.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Orrery::Test {

class HandOffs {
public:
  static constexpr std::chrono::seconds kBound{10};

  HandOffs() = default;
  HandOffs(const HandOffs&) = delete;
  HandOffs& operator=(const HandOffs&) = delete;
  ~HandOffs() { JoinAll(); }

  // Runs `work` on another thread and waits for it; false when it has not
  // ended within the bound.
  bool RunAndWait(std::function<void()> work) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.emplace_back([work = std::move(work), finished] {
        work();
        finished->set_value();
      });
    }
    return done.wait_for(kBound) == std::future_status::ready;
  }

  void JoinAll() {
    std::vector<std::thread> joined;
    {
      std::lock_guard<std::mutex> lock(mutex);
      joined.swap(threads);
    }
    for (std::thread& thread : joined) thread.join();
  }

private:
  std::mutex mutex;  // guards `threads`
  std::vector<std::thread> threads;
};

}  // namespace Orrery::Test
