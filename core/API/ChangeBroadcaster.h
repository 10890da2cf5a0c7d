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
  void RemoveChangeListener(ChangeListener* listener) {
    std::lock_guard<std::mutex> lock(listenerMutex);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
  }

protected:
  // Calls every listener in order, the size read afresh before each step, with
  // the lock released during the call.
  void SendChangeMessage() {
    std::unique_lock<std::mutex> lock(listenerMutex);
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      ChangeListener* listener = listeners[i];
      lock.unlock();
      listener->ChangeListenerCallback(this);
      lock.lock();
    }
  }

private:
  std::vector<ChangeListener*> listeners;
  std::mutex listenerMutex;
};

}  // namespace Orrery
