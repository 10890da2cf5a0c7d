// The calls every listener list of the SDK makes, recorded so that a removal
// can wait for a call of the removed listener under way on another thread,
// and so that a thread inside any listener call never waits for one on
// another thread: the waits of the lists can then never form a cycle. The
// contract built on it is written once, at Client's listeners.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Orrery {

class ListenerCalls {
public:
  ListenerCalls() = default;
  ListenerCalls(const ListenerCalls&) = delete;
  ListenerCalls& operator=(const ListenerCalls&) = delete;

  // One call under way, from its Begin to the end of this object's life.
  class Call {
  public:
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();

  private:
    friend class ListenerCalls;
    struct Entry {
      const void* listener;
      const void* source;
      std::thread::id thread;
      bool operator==(const Entry& other) const {
        return listener == other.listener && source == other.source && thread == other.thread;
      }
    };
    Call(ListenerCalls* calls, const Entry& entry) : calls(calls), entry(entry) {}
    ListenerCalls* const calls;
    const Entry entry;
  };

  // Records a call of `listener` (told by `source`, for lists shared by
  // several notifiers) on this thread. Made under the list's own lock, in
  // the same step that reads the listener from the list, so that a removal
  // that follows sees the call; the list's lock is let go of before the call.
  Call Begin(const void* listener, const void* source = nullptr);

  // Returns once no call of `listener` (from `source`) is under way on
  // another thread; at once on a thread that is itself inside a listener
  // call of any list, whose wait could close a cycle. Made without the
  // list's lock, after the listener was taken out of the list.
  void WaitForCallsElsewhere(const void* listener, const void* source = nullptr);

  // Whether the calling thread is inside a listener call of any list.
  static bool InsideListenerCall();

private:
  // Guards `calls`; a leaf, taken under the lists' own locks.
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<Call::Entry> calls;
};

}  // namespace Orrery
