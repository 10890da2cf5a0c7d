// Tells local listeners that something changed; it does not own them.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "Util/STLHelper.h"

namespace Orrery {

class ChangeBroadcaster;

class ChangeListener {
public:
  virtual ~ChangeListener() = default;
  virtual void ChangeListenerCallback(ChangeBroadcaster* source) = 0;
};

class ChangeBroadcaster {
public:
  virtual ~ChangeBroadcaster() = default;

  void AddChangeListener(ChangeListener* listener) {
    std::lock_guard<std::mutex> lock(listenerMutex);
    STLHelper::push_back_unique(listeners, listener);
  }
  // A listener removed while a message is being sent is not called again; its
  // slot is emptied and compacted when the last send in progress ends, so the
  // sends that walk the vector by index skip no other listener.
  void RemoveChangeListener(ChangeListener* listener) {
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (numSends < 1) {
      listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
    } else {
      std::replace(listeners.begin(), listeners.end(), listener, static_cast<ChangeListener*>(nullptr));
      cleanupNeeded = true;
    }
  }

protected:
  // Calls every listener in order, the size read afresh before each step, with
  // the lock released during the call.
  void SendChangeMessage() {
    std::unique_lock<std::mutex> lock(listenerMutex);
    ++numSends;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      ChangeListener* listener = listeners[i];
      if (listener == nullptr) continue;
      lock.unlock();
      listener->ChangeListenerCallback(this);
      lock.lock();
    }
    if (--numSends == 0 && cleanupNeeded) {
      listeners.erase(std::remove(listeners.begin(), listeners.end(), nullptr), listeners.end());
      cleanupNeeded = false;
    }
  }

private:
  // Guards the three members below; no other lock is taken under it.
  std::vector<ChangeListener*> listeners;
  int numSends = 0;
  bool cleanupNeeded = false;
  std::mutex listenerMutex;
};

}  // namespace Orrery
