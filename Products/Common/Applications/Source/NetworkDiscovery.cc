#include "NetworkDiscovery.h"

namespace Orrery {

NetworkDiscovery::NetworkDiscovery(const juce::String& filter) : nameFilter(filter) {}

NetworkDiscovery::~NetworkDiscovery() = default;

}  // namespace Orrery
