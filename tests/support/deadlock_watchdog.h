// Ends the test program with a message when the threads of a test do not
// finish within a generous bound, so that a deadlock fails its test instead
// of hanging the suite. Threads that hold each other's locks cannot be freed,
// so the only way out is to end the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Orrery::Test {

class DeadlockWatchdog {
public:
  explicit DeadlockWatchdog(std::string what, std::chrono::seconds bound = std::chrono::seconds(60))
      : DeadlockWatchdog(std::chrono::steady_clock::now() + bound, [what = std::move(what), bound] {
          std::fprintf(stderr, "Deadlock: %s did not finish within %lld s\n", what.c_str(),
                       static_cast<long long>(bound.count()));
        }) {}

  // Unless it is gone by `at`, runs `report` (without its lock) and ends the
  // program.
  DeadlockWatchdog(std::chrono::steady_clock::time_point at, std::function<void()> report)
      : thread_([this, at, report = std::move(report)] {
          {
            std::unique_lock<std::mutex> lock(mutex_);
            if (changed_.wait_until(lock, at, [this] { return disarmed_; })) return;
          }
          report();
          std::fflush(stderr);
          std::_Exit(1);
        }) {}

  ~DeadlockWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disarmed_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  DeadlockWatchdog(const DeadlockWatchdog&) = delete;
  DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

private:
  std::mutex mutex_;  // guards disarmed_; a leaf
  std::condition_variable changed_;
  bool disarmed_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace Orrery::Test
