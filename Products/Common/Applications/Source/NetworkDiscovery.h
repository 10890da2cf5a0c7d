#pragma once

#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

#include "Network/Bonjour/Service.h"
#include "Network/Bonjour/ServiceBrowser.h"

namespace Orrery {

// Finds the instruments on the local network: browses DNS-SD for the
// instrument's service type, has every service found resolved, and 100 ms
// after the last change hands the application the resolved services whose
// instance name begins with the filter, with the number still unresolved.
// The wrapper's reports come on its handler thread; the application is
// called on the message thread, with the lock held.
class NetworkDiscovery : private Bonjour::ServiceBrowser::Delegate,
                         private Bonjour::Service::Delegate,
                         private juce::Timer {
public:
  class Delegate {
  public:
    virtual ~Delegate() = default;
    virtual void HandleAvailableHostsChanged(const std::vector<Bonjour::Service*>& hosts,
                                             int unresolvedCount) = 0;
  };

  // Starts the browse for "_vesk-synth._tcp" in "local.".
  explicit NetworkDiscovery(const juce::String& nameFilter);
  ~NetworkDiscovery() override;

  void SetDelegate(Delegate* newDelegate) { delegate = newDelegate; }
  // Message thread: hands the application the host list again after the
  // usual 100 ms, as after a change, for a decision it had to put off.
  void Refresh() { startTimer(CoalesceMs); }

  // Guards `services` and `hosts`. The browser deletes a service right after
  // reporting its removal, and the removal takes it out of `hosts` too, so
  // code that reads `hosts` outside the delegate call holds this lock.
  const juce::CriticalSection& GetLock() const { return servicesLock; }
  size_t GetNumHosts() const {
    const juce::ScopedLock lock(servicesLock);
    return hosts.size();
  }

  // The host list of the last tick, less the services removed since;
  // changed on the message thread and, for removals, under the lock.
  std::vector<Bonjour::Service*> hosts;

private:
  // One tick per burst of reports: each report restarts the timer.
  static constexpr int CoalesceMs = 100;

  void NetServiceBrowserDidFindService(Bonjour::ServiceBrowser* browser, Bonjour::Service* service,
                                       bool moreComing) override;
  void NetServiceBrowserDidRemoveService(Bonjour::ServiceBrowser* browser, Bonjour::Service* service,
                                         bool moreComing) override;
  void NetServiceDidResolveAddress(Bonjour::Service* service) override;
  void NetServiceDidNotResolve(Bonjour::Service* service) override;
  void timerCallback() override;

  std::unique_ptr<Bonjour::ServiceBrowser> browser;
  juce::CriticalSection servicesLock;
  juce::Array<Bonjour::Service*> services;
  juce::String nameFilter;
  Delegate* delegate = nullptr;

  JUCE_DECLARE_NON_COPYABLE(NetworkDiscovery)
};

}  // namespace Orrery
