#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "Util/STLHelper.h"

namespace Orrery {

// A list of listeners that can be notified in order while listeners are
// added or removed, also from inside a callback. A listener removed during a
// notification is not called again (its slot is emptied and compacted when
// the last notification in progress ends); one added during a notification
// is first called by the next one. Callbacks run without the list's lock.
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

  // Removes the listener; nothing when it is not in the list.
  void Remove(T* listener) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = std::find(listeners.begin(), listeners.end(), listener);
    if (found == listeners.end()) return;
    if (numNotifications < 1) {
      listeners.erase(found);
    } else {
      *found = nullptr;
      cleanupNeeded = true;
    }
  }

  // Calls f(listener) for every listener that was in the list when the
  // notification began and has not been removed since.
  template <typename F>
  void Notify(const F& f) {
    std::unique_lock<std::mutex> lock(mutex);
    ++numNotifications;
    const size_t count = listeners.size();
    for (size_t i = 0; i < count; ++i) {
      // Re-read each time: an Add may have moved the storage.
      T* listener = listeners[i];
      if (listener == nullptr) continue;
      lock.unlock();
      f(listener);
      lock.lock();
    }
    if (--numNotifications == 0 && cleanupNeeded) {
      listeners.erase(std::remove(listeners.begin(), listeners.end(), nullptr), listeners.end());
      cleanupNeeded = false;
    }
  }

private:
  std::vector<T*> listeners;
  int numNotifications = 0;
  bool cleanupNeeded = false;
  std::mutex mutex;
};

}  // namespace Orrery
