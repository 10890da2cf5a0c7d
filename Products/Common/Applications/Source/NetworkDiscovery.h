#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace Bonjour {
class Service;
}

namespace Orrery {

// Finds the instruments on the local network by DNS-SD and hands the
// application the resolved ones whose instance name begins with the filter.
// (The browse itself comes with the DNS-SD wrapper; until then no host is
// ever reported.)
class NetworkDiscovery {
public:
  class Delegate {
  public:
    virtual ~Delegate() = default;
    virtual void HandleAvailableHostsChanged(const std::vector<Bonjour::Service*>& hosts,
                                             int unresolvedCount) = 0;
  };

  explicit NetworkDiscovery(const juce::String& nameFilter);
  ~NetworkDiscovery();

  void SetDelegate(Delegate* newDelegate) { delegate = newDelegate; }

  // The host list of the last report; GUI message thread only.
  std::vector<Bonjour::Service*> hosts;

private:
  juce::String nameFilter;
  Delegate* delegate = nullptr;

  JUCE_DECLARE_NON_COPYABLE(NetworkDiscovery)
};

}  // namespace Orrery
