// Tells local listeners that something changed; it does not own them.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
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
  // sends that walk the vector by index skip no other listener. A call of the
  // listener in progress on another thread is waited for, so that the
  // listener may be freed once this returns; one on this thread (a listener
  // removing itself, or one up the stack) is not. Call it with no lock held
  // that the listener may take.
  void RemoveChangeListener(ChangeListener* listener) {
    std::unique_lock<std::mutex> lock(listenerMutex);
    if (numSends < 1) {
      listeners.erase(std::remove(listeners.begin(), listeners.end(), listener), listeners.end());
    } else {
      std::replace(listeners.begin(), listeners.end(), listener, static_cast<ChangeListener*>(nullptr));
      cleanupNeeded = true;
    }
    const std::thread::id self = std::this_thread::get_id();
    callEnded.wait(lock, [&] {
      return std::none_of(callsInProgress.begin(), callsInProgress.end(), [&](const CallInProgress& call) {
        return call.listener == listener && call.thread != self;
      });
    });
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
      const CallInProgress call{listener, std::this_thread::get_id()};
      callsInProgress.push_back(call);
      lock.unlock();
      try {
        listener->ChangeListenerCallback(this);
      } catch (...) {
        // A removal waiting for this call must not wait for ever.
        lock.lock();
        EndCall(call);
        --numSends;
        throw;
      }
      lock.lock();
      EndCall(call);
    }
    if (--numSends == 0 && cleanupNeeded) {
      listeners.erase(std::remove(listeners.begin(), listeners.end(), nullptr), listeners.end());
      cleanupNeeded = false;
    }
  }

private:
  struct CallInProgress {
    ChangeListener* listener;
    std::thread::id thread;
    bool operator==(const CallInProgress& other) const {
      return listener == other.listener && thread == other.thread;
    }
  };

  // Call with listenerMutex held.
  void EndCall(const CallInProgress& call) {
    callsInProgress.erase(std::find(callsInProgress.begin(), callsInProgress.end(), call));
    callEnded.notify_all();
  }

  // Guards the four members below; no other lock is taken under it, and it is
  // let go of while a listener is called and while a removal waits.
  std::vector<ChangeListener*> listeners;
  int numSends = 0;
  bool cleanupNeeded = false;
  // One entry per listener call under way, on whichever thread sends.
  std::vector<CallInProgress> callsInProgress;
  std::mutex listenerMutex;
  std::condition_variable callEnded;  // a call in progress ended
};

}  // namespace Orrery
