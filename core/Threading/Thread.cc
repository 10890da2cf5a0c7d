#include "Threading/Thread.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <algorithm>

#include "Threading/ProcessorAffinity.h"

namespace Orrery {

int Thread::sDefaultCpuAssignment = -1;

// What one run shares with its thread. The thread holds it to the end, so
// that after the object is deleted (by another thread once the run has ended,
// or by the thread itself) the thread touches only this.
struct Thread::RunState {
  explicit RunState(Thread* thread) : owner(thread) {}
  Thread* const owner;
  std::atomic<bool> running{true};
  std::atomic<bool> ownerDeleted{false};
};

namespace {

// The object whose Run() the calling thread is executing, if any.
thread_local const Thread* tCurrentThread = nullptr;

int PosixPolicy(SchedulingPolicy policy) {
  switch (policy) {
    case kSchedulingPolicyFifo:
      return SCHED_FIFO;
    case kSchedulingPolicyRoundRobin:
      return SCHED_RR;
    default:
      return SCHED_OTHER;
  }
}

// Maps priority 0..10 linearly onto the policy's range (empty for the normal
// policy on Linux, where it has no effect).
void SetSchedulingAttributes(pthread_attr_t& attributes, int posixPolicy, int priority) {
  const int p = std::clamp(priority, 0, 10);
  const int lowest = sched_get_priority_min(posixPolicy);
  const int highest = sched_get_priority_max(posixPolicy);
  sched_param parameters{};
  parameters.sched_priority = lowest + (highest - lowest) * p / 10;
  pthread_attr_setschedpolicy(&attributes, posixPolicy);
  pthread_attr_setschedparam(&attributes, &parameters);
}

}  // namespace

Thread::Thread(const char* name) : threadName(std::string(name ? name : "").substr(0, 15)) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stackSize);
    pthread_attr_getguardsize(&attributes, &guardSize);
    pthread_attr_destroy(&attributes);
  }
}

Thread::~Thread() {
  threadShouldExit = true;
  if (IsCallerThisThread()) {
    // Deleted by its own thread: nobody can join it, so it goes detached.
    std::lock_guard<std::mutex> lock(stateMutex);
    if (runState) runState->ownerDeleted = true;
    if (joinable) pthread_detach(pthread_self());
    joinable = false;
    return;
  }
  WaitAndJoin(5000);
}

bool Thread::StartThread(int priority, SchedulingPolicy policy, int newCpuAssignment) {
  if (IsCallerThisThread()) return false;
  threadShouldExit = true;
  WaitAndJoin(5000);
  threadShouldExit = false;
  cpuAssignment = newCpuAssignment;
  return CreateThread(priority, policy);
}

bool Thread::CreateThread(int priority, SchedulingPolicy policy) {
  pthread_attr_t attributes;
  const bool haveAttributes = pthread_attr_init(&attributes) == 0;
  if (haveAttributes) {
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
    if (guardSize != 0) pthread_attr_setguardsize(&attributes, guardSize);
    SetSchedulingAttributes(attributes, PosixPolicy(policy), priority);
  }

  auto state = std::make_shared<RunState>(this);
  auto* argument = new std::shared_ptr<RunState>(state);
  // Held until this start is complete, so that a thread deleting its own
  // object waits for it.
  std::lock_guard<std::mutex> lock(stateMutex);
  runState = state;
  int result = pthread_create(&threadId, haveAttributes ? &attributes : nullptr, &Thread::Entry, argument);
  if (result == EPERM && haveAttributes) {
    // Real-time scheduling is not permitted: run with the normal policy.
    SetSchedulingAttributes(attributes, SCHED_OTHER, priority);
    result = pthread_create(&threadId, &attributes, &Thread::Entry, argument);
  }
  if (haveAttributes) pthread_attr_destroy(&attributes);
  if (result != 0) {
    delete argument;
    state->running = false;
    return false;
  }
  joinable = true;

  pthread_attr_t actual;
  if (pthread_getattr_np(threadId, &actual) == 0) {
    size_t size = 0;
    if (pthread_attr_getstacksize(&actual, &size) == 0) stackSize = size;
    pthread_attr_destroy(&actual);
  }
  const int tag = cpuAssignment == -1 ? sDefaultCpuAssignment : cpuAssignment;
  if (tag != -1) SetThreadAffinityTag(threadId, tag);
  return true;
}

void* Thread::Entry(void* argument) {
  auto* handedOver = static_cast<std::shared_ptr<RunState>*>(argument);
  const std::shared_ptr<RunState> state = std::move(*handedOver);
  delete handedOver;
  Thread* const self = state->owner;
  tCurrentThread = self;

  // Runs also when the thread is cancelled (the stack is unwound). Marking
  // the run ended is the last touch of shared state.
  struct EndOfRun {
    RunState& state;
    ~EndOfRun() {
      tCurrentThread = nullptr;
      state.running = false;
    }
  } endOfRun{*state};

  pthread_setname_np(pthread_self(), self->threadName.c_str());
  self->RegisterThread();
  if (!state->ownerDeleted) self->Run();
  if (!state->ownerDeleted) self->UnregisterThread();
  return nullptr;
}

void Thread::StopThread(int timeoutMs) {
  threadShouldExit = true;
  if (IsCallerThisThread()) return;
  WaitAndJoin(timeoutMs);
}

void Thread::WaitAndJoin(int timeoutMs) {
  std::shared_ptr<RunState> state;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    state = runState;
  }
  if (state) {
    int budget = timeoutMs;
    while (state->running) {
      if (timeoutMs >= 0 && budget < 0) {
        std::lock_guard<std::mutex> lock(stateMutex);
        // Still joinable, so the id is valid even if the thread just ended.
        if (joinable) pthread_cancel(threadId);
        break;
      }
      Sleep(10);
      budget -= 10;
    }
  }

  pthread_t id{};
  bool join = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::swap(join, joinable);
    id = threadId;
  }
  if (join) pthread_join(id, nullptr);
  if (state) state->running = false;
}

bool Thread::IsThreadRunning() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return runState && runState->running;
}

bool Thread::IsCallerThisThread() const { return tCurrentThread == this; }

void Thread::Sleep(int ms) {
  if (ms < 0) ms = 0;
  timespec request{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
}

}  // namespace Orrery
