#include "API/ZmqContext.h"

#include <pthread.h>
#include <sched.h>

#include <mutex>
#include <stdexcept>

namespace Orrery::API {

namespace {

std::recursive_mutex& InstanceMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

ZmqContext* instance = nullptr;
bool constructing = false;

}  // namespace

ZmqContext::ZmqContext() {
  // The I/O thread runs at the middle of the normal policy's range (which on
  // Linux is a single value: the priority has no effect there).
  const int low = sched_get_priority_min(SCHED_OTHER);
  const int high = sched_get_priority_max(SCHED_OTHER);
  context.set(zmq::ctxopt::io_threads, 1);
  context.set(zmq::ctxopt::max_sockets, 1023);
  context.set(zmq::ctxopt::thread_sched_policy, SCHED_OTHER);
  context.set(zmq::ctxopt::thread_priority, low + (high - low) / 2);
}

ZmqContext::~ZmqContext() {
  std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
  if (instance == this) instance = nullptr;
}

ZmqContext* ZmqContext::GetInstance() {
  std::lock_guard<std::recursive_mutex> lock(InstanceMutex());
  if (instance == nullptr) {
    // A constructor that asked for the context again would recurse for ever.
    if (constructing) throw std::logic_error("the ZeroMQ context is being created");
    constructing = true;
    try {
      instance = new ZmqContext();
    } catch (...) {
      constructing = false;
      throw;
    }
    constructing = false;
  }
  return instance;
}

zmq::context_t* GetZeroMQContext() { return ZmqContext::GetInstance()->GetContext(); }

}  // namespace Orrery::API
