// The base of one active DNS-SD operation and the one process-wide thread
// ("Bonjour") that reads the answers of them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Network/Bonjour/DnsSd.h"

namespace Bonjour {

class ProcessResultHandler;
void intrusive_ptr_add_ref(ProcessResultHandler* handler);
void intrusive_ptr_release(ProcessResultHandler* handler);

// Shared by intrusive reference counts; when the last reference goes, the
// handler thread deletes it (at once when that thread is not running).
class ProcessResultHandler {
public:
  virtual ~ProcessResultHandler();

  ProcessResultHandler(const ProcessResultHandler&) = delete;
  ProcessResultHandler& operator=(const ProcessResultHandler&) = delete;

  // Hands the operation to the handler thread (starting it on first use).
  // False, with "mDNS service is not available." on the standard error
  // stream, when the daemon did not start the operation.
  bool Activate();

  class HandlerThread;

protected:
  ProcessResultHandler() = default;

  // Run on the handler thread when the operation's connection to the daemon
  // has failed without the daemon saying so in a reply; reports the failure
  // to the owner as an error reply would.
  virtual void ConnectionFailed(std::int32_t errorCode) = 0;

  std::unique_ptr<DnsSdOperation> serviceRef;
  int socketFd = -1;
  // Held while a reply is delivered to the owner and while the owner lets go
  // of the operation, so that stopping waits for a reply in flight. Recursive:
  // a delegate may stop the operation from its own callback.
  std::recursive_mutex ownerMutex;
  // An error has been reported to the owner; set under ownerMutex.
  bool errorReported = false;

private:
  friend class HandlerThread;
  friend void intrusive_ptr_add_ref(ProcessResultHandler* handler);
  friend void intrusive_ptr_release(ProcessResultHandler* handler);

  // Guarded by the handler thread's mutex.
  bool pendingDelete = false;
  bool failed = false;
  std::atomic<int> refCount{0};
};

//==============================================================================
// A handler that reports to one owner (a Service or a ServiceBrowser) until
// the owner lets go of it; later replies are dropped.
template <typename Owner>
class OwnedHandler : public ProcessResultHandler {
public:
  explicit OwnedHandler(Owner* owner) : owner(owner) {}

  // Lets go of the owner, waiting for a report in flight.
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(ownerMutex);
    owner = nullptr;
  }

protected:
  // Runs report(owner) unless the owner has let go. A failed connection is
  // reported only when no error reply has been.
  template <typename Report>
  void ReportToOwner(std::int32_t errorCode, bool connectionFailed, Report report) {
    std::lock_guard<std::recursive_mutex> lock(ownerMutex);
    if (owner == nullptr || (connectionFailed && errorReported)) return;
    if (errorCode != 0) errorReported = true;
    report(owner);
  }

private:
  Owner* owner;
};

}  // namespace Bonjour
