/*
 * Turns the Bonjour wrapper's reports into one host list. Each found service is resolved and kept
 * in `services`, and each removed one leaves both lists at once. Every report restarts a 100 ms
 * timer whose tick rebuilds `hosts` and hands it to the delegate. The reports and the tick share
 * servicesLock.
 */
#include "NetworkDiscovery.h"

#include <algorithm>

#include "API/DUD/DUDConstants.h"

namespace Orrery {

namespace {
constexpr int ResolveTimeoutMs = 5000;
}  // namespace

NetworkDiscovery::NetworkDiscovery(const juce::String& filter)
    : browser(std::make_unique<Bonjour::ServiceBrowser>()), nameFilter(filter) {
  browser->SetDelegate(this);
  browser->SearchForServicesOfType(DUDConstants::BonjourServiceType, "local.");
}

NetworkDiscovery::~NetworkDiscovery() {
  // The browse is stopped first so that no report can arrive while the timer is stopped and the
  // lists are cleared.
  browser->Stop();
  stopTimer();
  {
    const juce::ScopedLock lock(servicesLock);
    services.clear();
    hosts.clear();
  }
  browser.reset();
}

//==============================================================================
void NetworkDiscovery::NetServiceBrowserDidFindService(Bonjour::ServiceBrowser*, Bonjour::Service* service,
                                                       bool) {
  service->SetDelegate(this);
  service->ResolveWithTimeout(ResolveTimeoutMs);
  const juce::ScopedLock lock(servicesLock);
  services.add(service);
  // juce::Timer::startTimer restarts a countdown that is already running, so a burst of finds
  // yields one tick, 100 ms after the last find.
  startTimer(CoalesceMs);
}

void NetworkDiscovery::NetServiceBrowserDidRemoveService(Bonjour::ServiceBrowser*, Bonjour::Service* service,
                                                         bool) {
  const juce::ScopedLock lock(servicesLock);
  services.removeAllInstancesOf(service);
  // The browser deletes the service when this returns; the host list must
  // not keep it until the next tick.
  hosts.erase(std::remove(hosts.begin(), hosts.end(), service), hosts.end());
  startTimer(CoalesceMs);
}

void NetworkDiscovery::NetServiceDidResolveAddress(Bonjour::Service*) { startTimer(CoalesceMs); }

void NetworkDiscovery::NetServiceDidNotResolve(Bonjour::Service*) { startTimer(CoalesceMs); }

void NetworkDiscovery::timerCallback() {
  const juce::ScopedLock lock(servicesLock);
  // Each tick rebuilds `hosts` from scratch, so a service that matched once but has left
  // `services` drops out here.
  stopTimer();
  hosts.clear();
  int unresolved = 0;
  for (Bonjour::Service* service : services) {
    if (!service->IsResolved()) {
      ++unresolved;
    } else if (juce::String::fromUTF8(service->GetName().c_str()).startsWith(nameFilter)) {
      hosts.push_back(service);
    }
  }
  // The lock stays held: the handler thread's reports wait until the
  // application has handled the list (connecting included).
  if (delegate != nullptr) delegate->HandleAvailableHostsChanged(hosts, unresolved);
}

}  // namespace Orrery
