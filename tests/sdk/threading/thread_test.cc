/*
 * Exercises Orrery::Thread through TestThread, which logs each hook it reaches and runs a supplied
 * body as Run. The tests cover the name the kernel shows, the hook order across two starts,
 * stopping by flag, by timeout with cancellation and from the thread itself, deleting the object
 * on its own thread or right after it stops, a failing start, and the FIFO policy's fallback.
 * Promises and futures, not sleeps, order the test thread against the started one.
 */
#include "Threading/Thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

using Orrery::Thread;

// A thread whose body is a function; records the hooks it went through.
class TestThread : public Thread {
public:
  explicit TestThread(const char* name, std::function<void(TestThread&)> body = {})
      : Thread(name), body_(std::move(body)) {}
  // Stops the thread here, before body_, mutex_ and events_ are destroyed, so a running body or
  // hook never touches members that are gone; the base destructor runs only after them.
  ~TestThread() override { StopThread(-1); }

  bool ShouldExit() const { return threadShouldExit; }
  void SetStackSize(size_t size) { stackSize = size; }
  // Returns a copy under the lock, since the hooks append from the started thread while the test
  // reads.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

protected:
  void RegisterThread() override { Record("register"); }
  void Run() override {
    Record("run");
    if (body_) body_(*this);
  }
  void UnregisterThread() override { Record("unregister"); }

private:
  void Record(const char* event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }

  std::function<void(TestThread&)> body_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

std::string KernelThreadName() {
  // SYS_gettid gives the calling thread's kernel id, so this reads the name of whichever thread
  // calls it, here the started one.
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

template <typename T>
T Await(std::future<T>& future) {
  // Records a failure if the value is not set within 10 s; get then still blocks until it is.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

TEST(ThreadTest, KernelShowsTheNameCutTo15Characters) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {{"Client", "Client"},
               {"Rpi Boot thread", "Rpi Boot thread"},
               {"SystemUpdate thread", "SystemUpdate th"}};
  // "SystemUpdate thread" has 19 characters, and the kernel keeps 15 plus a terminating NUL, so
  // "SystemUpdate th" is shown, while the 15-character name passes whole.
  for (const auto& c : cases) {
    std::promise<std::string> shown;
    auto future = shown.get_future();
    TestThread thread(c.given, [&](TestThread&) { shown.set_value(KernelThreadName()); });
    ASSERT_TRUE(thread.StartThread(5, Orrery::kSchedulingPolicyNormal, -1));
    EXPECT_EQ(Await(future), c.shown) << c.given;
  }
}

TEST(ThreadTest, RunsHooksInOrderAndStopsCooperatively) {
  std::promise<void> started;
  TestThread thread("Worker", [&](TestThread& self) {
    started.set_value();
    while (!self.ShouldExit()) Thread::Sleep(1);
  });
  EXPECT_FALSE(thread.IsThreadRunning());
  ASSERT_TRUE(thread.StartThread(5, Orrery::kSchedulingPolicyNormal, 3));
  started.get_future().wait();
  EXPECT_TRUE(thread.IsThreadRunning());
  thread.StopThread(-1);
  EXPECT_FALSE(thread.IsThreadRunning());
  EXPECT_EQ(thread.Events(), (std::vector<std::string>{"register", "run", "unregister"}));

  // A second start runs the body again on a new thread.
  started = {};
  // A fresh promise, because the first one's value is already set and cannot be set twice.
  ASSERT_TRUE(thread.StartThread(5, Orrery::kSchedulingPolicyNormal, -1));
  started.get_future().wait();
  thread.StopThread(1000);
  // Three events from each of the two runs.
  EXPECT_EQ(thread.Events().size(), 6u);
}

TEST(ThreadTest, StopWithTimeOutCancelsAThreadThatIgnoresTheFlag) {
  std::atomic<bool> unwound{false};
  std::promise<void> started;
  struct SetOnUnwind {
    std::atomic<bool>& flag;
    ~SetOnUnwind() { flag = true; }
  };
  TestThread thread("Stubborn", [&](TestThread&) {
    SetOnUnwind guard{unwound};
    started.set_value();
    for (;;) Thread::Sleep(5);  // a cancellation point, and never looks at the flag
  });
  ASSERT_TRUE(thread.StartThread(5, Orrery::kSchedulingPolicyNormal, -1));
  started.get_future().wait();
  // The body never reads the flag, so only cancellation after this timeout can end it.
  thread.StopThread(30);
  EXPECT_FALSE(thread.IsThreadRunning());
  // Joined: the cancelled thread has finished unwinding its stack.
  EXPECT_TRUE(unwound);
  // The test expects no "unregister": cancellation ends the thread before UnregisterThread runs.
  EXPECT_EQ(thread.Events(), (std::vector<std::string>{"register", "run"}));
}

TEST(ThreadTest, AThreadStoppingItselfDoesNotWaitForItself) {
  std::promise<bool> flagSeen;
  auto future = flagSeen.get_future();
  TestThread thread("Self stop", [&](TestThread& self) {
    // Called on its own thread, this sets the flag and returns without joining, which both the
    // next line and the elapsed-time check depend on.
    self.StopThread(5000);
    flagSeen.set_value(self.ShouldExit());
  });
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(thread.StartThread(5, Orrery::kSchedulingPolicyNormal, -1));
  EXPECT_TRUE(Await(future));
  thread.StopThread(-1);
  // Would have been 5 s and a cancel had it waited for itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
  EXPECT_EQ(thread.Events().back(), "unregister");
}

// Deletes its own object from its thread, in Run() or in UnregisterThread().
class SelfDeletingThread : public Thread {
public:
  SelfDeletingThread(bool inRun, std::promise<void>& deleted)
      : Thread("Self delete"), inRun_(inRun), deleted_(deleted) {}
  // Run from Run or UnregisterThread, this StopThread is on the object's own thread and must not
  // wait for itself; the promise then tells the test the object is gone.
  ~SelfDeletingThread() override {
    StopThread(-1);
    deleted_.set_value();
  }

protected:
  void Run() override {
    if (inRun_) delete this;
  }
  void UnregisterThread() override {
    if (!inRun_) delete this;
  }

private:
  const bool inRun_;
  std::promise<void>& deleted_;
};

TEST(ThreadTest, AThreadCanDeleteItsOwnObjectOnItsWayOut) {
  for (bool inRun : {true, false}) {
    std::promise<void> deleted;
    auto future = deleted.get_future();
    auto* thread = new SelfDeletingThread(inRun, deleted);
    ASSERT_TRUE(thread->StartThread(5, Orrery::kSchedulingPolicyNormal, -1));
    // The object deletes itself, so the test never touches thread after StartThread and waits only
    // on the destructor's promise.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << inRun;
  }
}

TEST(ThreadTest, ObjectCanBeDeletedAsSoonAsTheThreadNoLongerRuns) {
  for (int i = 0; i < 20; ++i) {
    auto* thread = new TestThread("Short");
    ASSERT_TRUE(thread->StartThread(5, Orrery::kSchedulingPolicyNormal, -1));
    while (thread->IsThreadRunning()) std::this_thread::yield();
    // Once IsThreadRunning is false, the object may be deleted at once; twenty rounds give a late
    // access from the exiting thread a chance to show.
    delete thread;
  }
}

TEST(ThreadTest, FailureToCreateTheThreadIsReported) {
  TestThread thread("Too big");
  // 2^50 bytes of stack is more than the system grants, so creating the thread fails and
  // StartThread must report false.
  thread.SetStackSize(size_t{1} << 50);
  EXPECT_FALSE(thread.StartThread(5, Orrery::kSchedulingPolicyNormal, -1));
  EXPECT_FALSE(thread.IsThreadRunning());
  thread.StopThread(-1);
}

TEST(ThreadTest, RealTimePolicyIsUsedWhenPermittedAndNormalOtherwise) {
  std::promise<std::pair<int, int>> observed;
  auto future = observed.get_future();
  TestThread thread("Real time", [&](TestThread&) {
    int policy = -1;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    observed.set_value({policy, parameters.sched_priority});
  });
  ASSERT_TRUE(thread.StartThread(5, Orrery::kSchedulingPolicyFifo, -1));
  const auto [policy, priority] = Await(future);
  // Priority 5 gives 1 + 98 * 5 / 10 = 1 + 49 = 50 under FIFO; without the right to real-time
  // scheduling the thread runs under SCHED_OTHER instead.
  if (policy == SCHED_FIFO) {
    // Priority 5 of 0..10 onto FIFO's 1..99.
    EXPECT_EQ(priority, 1 + 98 * 5 / 10);
  } else {
    EXPECT_EQ(policy, SCHED_OTHER);  // retried with the normal policy
  }
}

}  // namespace
