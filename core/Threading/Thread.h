#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace Orrery {

// Scheduling policy of a started thread. Values other than these two
// real-time ones select the normal time-sharing policy.
enum SchedulingPolicy : int {
  kSchedulingPolicyNormal = 2,
  kSchedulingPolicyRoundRobin = 3,
  kSchedulingPolicyFifo = 4,
};

//==============================================================================
// A named POSIX thread that runs the subclass's Run() and is stopped by a
// cooperative exit flag, with a time-out after which it is cancelled.
//
// Threads are joinable: StopThread, StartThread (restarting) and the
// destructor join the thread once it has ended or been cancelled, so a
// stopped thread no longer touches this object. A thread may stop itself
// (StopThread on its own thread only sets the flag) and may delete its own
// object in Run() or UnregisterThread(); it is then detached, and after that
// it touches nothing of the deleted object.
class Thread {
public:
  // Keeps the first 15 characters of the name (what the kernel shows).
  // A subclass whose Run() uses its own members stops the thread in its
  // own destructor: they are gone by the time this one runs.
  explicit Thread(const char* name);
  virtual ~Thread();

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Stops a thread that still runs (5000 ms, then cancel), then starts a new
  // one. priority 0..10 maps onto the policy's priority range; cpuAssignment
  // -1 takes sDefaultCpuAssignment. Returns false when no thread could be
  // created, or when called from this object's own running thread.
  bool StartThread(int priority, SchedulingPolicy policy, int cpuAssignment);

  // Asks the thread to exit and waits for it in 10 ms steps; after timeoutMs
  // (negative: no limit) it is cancelled. Returns once the thread has been
  // joined; on the thread itself it only sets the exit flag.
  void StopThread(int timeoutMs);

  bool IsThreadRunning() const;

  static void Sleep(int ms);

  // Affinity tag used by starts that pass -1.
  static int sDefaultCpuAssignment;

protected:
  virtual void Run() = 0;
  // Called on the new thread just before and just after Run().
  virtual void RegisterThread() {}
  virtual void UnregisterThread() {}

  const std::string threadName;
  std::atomic<bool> threadShouldExit{false};
  // Applied at start when not 0; stackSize is updated to the started
  // thread's actual stack size.
  size_t stackSize = 0;
  size_t guardSize = 0;
  // Affinity tag of the last start; -1 none.
  int cpuAssignment = -1;

private:
  struct RunState;

  static void* Entry(void* argument);
  bool IsCallerThisThread() const;
  // Waits as StopThread does, cancels on time-out and joins.
  void WaitAndJoin(int timeoutMs);
  bool CreateThread(int priority, SchedulingPolicy policy);

  // Guards runState, threadId and joinable; never held while waiting.
  mutable std::mutex stateMutex;
  std::shared_ptr<RunState> runState;
  pthread_t threadId{};
  bool joinable = false;
};

}  // namespace Orrery
