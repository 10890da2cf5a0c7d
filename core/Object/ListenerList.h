#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "Util/ListenerCalls.h"
#include "Util/STLHelper.h"

namespace Orrery {

// A list of listeners that can be notified in order while listeners are
// added or removed, also from inside a callback. A listener removed during a
// notification is not called again (its slot is emptied and compacted when
// the last notification in progress ends); one added during a notification
// is first called by the next one. Callbacks run without the list's lock.
// A removal waits for a call of the listener under way on another thread as
// Client's listener contract says.
template <typename T>
class ListenerList {
public:
  ListenerList() = default;
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  // Appends the listener unless it is already in the list.
  void Add(T* listener) {
    std::lock_guard<std::mutex> lock(mutex);
    STLHelper::push_back_unique(listeners, listener);
  }

  // Removes the listener (nothing when it is not in the list) and waits for
  // its call under way elsewhere.
  void Remove(T* listener) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto found = std::find(listeners.begin(), listeners.end(), listener);
      if (found != listeners.end() && numNotifications < 1) {
        listeners.erase(found);
      } else if (found != listeners.end()) {
        *found = nullptr;
        cleanupNeeded = true;
      }
    }
    calls.WaitForCallsElsewhere(listener);
  }

  // Calls f(listener) for every listener that was in the list when the
  // notification began and has not been removed since.
  template <typename F>
  void Notify(const F& f) {
    std::unique_lock<std::mutex> lock(mutex);
    ++numNotifications;
    // However a callback ends, the notification is counted off.
    struct NotificationEnded {
      ListenerList* list;
      std::unique_lock<std::mutex>& lock;
      ~NotificationEnded() {
        if (!lock.owns_lock()) lock.lock();
        if (--list->numNotifications == 0 && list->cleanupNeeded) {
          auto& entries = list->listeners;
          entries.erase(std::remove(entries.begin(), entries.end(), nullptr), entries.end());
          list->cleanupNeeded = false;
        }
      }
    } notificationEnded{this, lock};
    const size_t count = listeners.size();
    for (size_t i = 0; i < count; ++i) {
      // Re-read each time: an Add may have moved the storage.
      T* listener = listeners[i];
      if (listener == nullptr) continue;
      const ListenerCalls::Call call = calls.Begin(listener);
      lock.unlock();
      f(listener);
      lock.lock();
    }
  }

private:
  std::vector<T*> listeners;
  int numNotifications = 0;
  bool cleanupNeeded = false;
  // Guards the three above; only the calls' own lock is taken under it.
  std::mutex mutex;
  ListenerCalls calls;
};

}  // namespace Orrery
