// Tells local listeners that something changed; it does not own them.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "Util/ListenerCalls.h"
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
  // sends that walk the vector by index skip no other listener. A call of the
  // listener in progress on another thread is waited for as Client's
  // listener contract says.
  void RemoveChangeListener(ChangeListener* listener) {
    {
      std::lock_guard<std::mutex> lock(listenerMutex);
      if (numSends < 1) {
        listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
      } else {
        std::replace(listeners.begin(), listeners.end(), listener, static_cast<ChangeListener*>(nullptr));
        cleanupNeeded = true;
      }
    }
    calls.WaitForCallsElsewhere(listener);
  }

protected:
  // Calls every listener in order, the size read afresh before each step, with
  // the lock released during the call.
  void SendChangeMessage() {
    std::unique_lock<std::mutex> lock(listenerMutex);
    ++numSends;
    // However a listener's call ends, the send is counted off.
    struct SendEnded {
      ChangeBroadcaster* broadcaster;
      std::unique_lock<std::mutex>& lock;
      ~SendEnded() {
        if (!lock.owns_lock()) lock.lock();
        if (--broadcaster->numSends == 0 && broadcaster->cleanupNeeded) {
          auto& entries = broadcaster->listeners;
          entries.erase(std::remove(entries.begin(), entries.end(), nullptr), entries.end());
          broadcaster->cleanupNeeded = false;
        }
      }
    } sendEnded{this, lock};
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      ChangeListener* listener = listeners[i];
      if (listener == nullptr) continue;
      const ListenerCalls::Call call = calls.Begin(listener);
      lock.unlock();
      listener->ChangeListenerCallback(this);
      lock.lock();
    }
  }

private:
  // Guards the three members below; no other lock than the calls' own is
  // taken under it, and it is let go of while a listener is called and while
  // a removal waits.
  std::vector<ChangeListener*> listeners;
  int numSends = 0;
  bool cleanupNeeded = false;
  std::mutex listenerMutex;
  ListenerCalls calls;
};

}  // namespace Orrery
