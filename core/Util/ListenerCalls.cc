#include "Util/ListenerCalls.h"

#include <algorithm>

namespace Orrery {

namespace {

// Listener calls under way on this thread, of every list.
thread_local int tCallDepth = 0;

}  // namespace

ListenerCalls::Call ListenerCalls::Begin(const void* listener, const void* source) {
  const Call::Entry entry{listener, source, std::this_thread::get_id()};
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(entry);
  }
  ++tCallDepth;
  return Call(this, entry);
}

ListenerCalls::Call::~Call() {
  --tCallDepth;
  // Told under the lock: a removal that wakes may let the list go at once.
  std::lock_guard<std::mutex> lock(calls->mutex);
  auto& entries = calls->calls;
  entries.erase(std::find(entries.begin(), entries.end(), entry));
  calls->ended.notify_all();
}

void ListenerCalls::WaitForCallsElsewhere(const void* listener, const void* source) {
  if (InsideListenerCall()) return;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex);
  ended.wait(lock, [&] {
    return std::none_of(calls.begin(), calls.end(), [&](const Call::Entry& call) {
      return call.listener == listener && call.source == source && call.thread != self;
    });
  });
}

bool ListenerCalls::InsideListenerCall() { return tCallDepth > 0; }

}  // namespace Orrery
