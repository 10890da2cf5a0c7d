// One DNS-SD service instance found by a ServiceBrowser, which can resolve
// its host target, port and TXT record.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Bonjour/ProcessResultHandler.h"

namespace Bonjour {

class Service {
public:
  // Receives a service's reports, on the DNS-SD handler thread except
  // NetServiceDidStop (on the thread that stops it). The publish callbacks
  // are never called by this wrapper.
  class Delegate {
  public:
    virtual ~Delegate() = default;
    virtual void NetServiceWillPublish(Service*) {}
    virtual void NetServiceDidNotPublish(Service*) {}
    virtual void NetServiceDidPublish(Service*) {}
    virtual void NetServiceDidNotResolve(Service*) {}
    virtual void NetServiceDidResolveAddress(Service*) {}
    virtual void NetServiceDidStop(Service*) {}

    // Stands in when no delegate is set.
    static Delegate Null;
  };

  // What one resolve reply gave, whole: a resolve may answer more than once
  // (each interface or address), and a later reply replaces all of it.
  struct Resolution {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> txtRecord;
    // False until the first reply of the running resolve.
    bool resolved = false;
  };

  Service(const std::string& domain, const std::string& type, const std::string& name);
  // Stops as Stop() does.
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Null sets Delegate::Null.
  void SetDelegate(Delegate* delegate);

  // Starts a resolve on every interface unless one was started since the
  // last Stop; `timeoutMs` is not applied. The answer comes to the delegate:
  // NetServiceDidResolveAddress after host, port and TXT record are stored,
  // or NetServiceDidNotResolve (also when the daemon refuses to start it,
  // which leaves no resolve behind, so a later call tries again).
  void ResolveWithTimeout(int timeoutMs);
  // Ends the resolve, waiting for a report in flight, and calls the
  // delegate's NetServiceDidStop; nothing when no resolve was started.
  void Stop();

  const std::string& GetDomain() const { return domain; }
  const std::string& GetType() const { return type; }
  const std::string& GetName() const { return name; }
  // The resolve's results, written on the handler thread and read on any:
  // copies, complete after NetServiceDidResolveAddress. GetResolution gives
  // all of one reply; each of the single getters may see a later reply than
  // the one before it, so what belongs together is read in one call.
  Resolution GetResolution() const;
  std::string GetHost() const;
  std::uint16_t GetPort() const;
  std::vector<std::uint8_t> GetTxtRecord() const;
  bool IsResolved() const;
  Delegate* GetDelegate() const { return delegate; }

private:
  friend class ServiceBrowser;
  class Resolver;

  void HandleResolveReply(const ResolveReply& reply);

  std::string domain;
  std::string name;
  std::string type;
  // Guards `result`; nothing else is taken and nothing is called while it is
  // held.
  mutable std::mutex resultMutex;
  Resolution result;
  Delegate* delegate = &Delegate::Null;
  boost::intrusive_ptr<Resolver> resolver;
  // Add reports of the browser not yet matched by removal reports.
  int browseCount = 0;
};

}  // namespace Bonjour
