// A DNS-SD browse for one service type in one domain, keeping the service
// instances found.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "Network/Bonjour/Service.h"

namespace Bonjour {

class ServiceBrowser {
public:
  // Receives the browser's reports, on the DNS-SD handler thread except
  // NetServiceBrowserWillSearch and NetServiceBrowserDidStopSearch (on the
  // thread that searches or stops). The domain callbacks are never called.
  class Delegate {
  public:
    virtual ~Delegate() = default;
    virtual void NetServiceBrowserDidFindDomain(ServiceBrowser*, const std::string& /*domain*/,
                                                bool /*moreComing*/) {}
    virtual void NetServiceBrowserDidRemoveDomain(ServiceBrowser*, const std::string& /*domain*/,
                                                  bool /*moreComing*/) {}
    virtual void NetServiceBrowserDidFindService(ServiceBrowser*, Service*, bool /*moreComing*/) {}
    virtual void NetServiceBrowserDidRemoveService(ServiceBrowser*, Service*, bool /*moreComing*/) {}
    virtual void NetServiceBrowserWillSearch(ServiceBrowser*) {}
    virtual void NetServiceBrowserDidNotSearch(ServiceBrowser*) {}
    virtual void NetServiceBrowserDidStopSearch(ServiceBrowser*) {}

    // Stands in when no delegate is set.
    static Delegate Null;
  };

  ServiceBrowser();
  // Stops as Stop() does, then deletes the services.
  virtual ~ServiceBrowser();

  ServiceBrowser(const ServiceBrowser&) = delete;
  ServiceBrowser& operator=(const ServiceBrowser&) = delete;

  // Null sets Delegate::Null.
  void SetDelegate(Delegate* delegate);

  // Ends an earlier search, deletes its services (without removal reports),
  // calls NetServiceBrowserWillSearch and starts a browse on every
  // interface. A service is reported found at its first announcement and
  // removed when its last one is withdrawn; the browser deletes it right
  // after the removal report returns. When the daemon refuses the browse, or
  // the connection to it fails later, NetServiceBrowserDidNotSearch is called
  // once and the search is not restarted.
  void SearchForServicesOfType(const std::string& type, const std::string& domain);
  // Ends the search, waiting for a report in flight, and calls
  // NetServiceBrowserDidStopSearch; nothing when no search runs.
  void Stop();

  // Changed on the handler thread while a search runs.
  const std::vector<Service*>& GetServices() const { return services; }

  // One browse reply (handler thread).
  void HandleBrowseReply(std::uint32_t flags, std::uint32_t interfaceIndex, std::int32_t errorCode,
                         const char* serviceName, const char* regType, const char* replyDomain);
  // The position in GetServices() of the service with exactly this name, type
  // and domain, or the end.
  std::vector<Service*>::iterator FindService(const char* name, const char* type, const char* domain);

private:
  class ServiceEnumerator;

  // Lets go of the running browse, waiting for a report in flight; true when
  // there was one.
  bool DetachEnumerator();
  void DeleteServices();

  Delegate* delegate = &Delegate::Null;
  boost::intrusive_ptr<ServiceEnumerator> enumerator;
  std::vector<Service*> services;
};

}  // namespace Bonjour
