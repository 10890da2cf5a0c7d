// The "Device" menu: the instruments found on the network, and the switch
// from one to another.
#include "ClientApplicationBase.h"

#include "Network/Bonjour/Service.h"

#include <memory>

namespace Orrery {
namespace Common {

namespace {
constexpr int kNoDevicesItem = 299;
constexpr int kFirstHostItem = 300;
}  // namespace

void ClientApplicationBase::CreateMenu(juce::PopupMenu& menu, const juce::String& menuName) {
  if (menuName != "Device") {
    ApplicationBase::CreateMenu(menu, menuName);
    return;
  }
  const bool enabled = !context->busy && !pendingDeviceSwitch && !connecting;
  // The removal of a service also takes it out of the host list, on the
  // DNS-SD thread: the list is read under the discovery's lock.
  std::unique_ptr<juce::ScopedLock> lock;
  if (networkDiscovery != nullptr) lock = std::make_unique<juce::ScopedLock>(networkDiscovery->GetLock());
  if (networkDiscovery == nullptr || networkDiscovery->hosts.empty()) {
    menu.addItem(kNoDevicesItem, "No connected devices", enabled, false);
    return;
  }
  // The instrument names itself after the maker and the product; any other
  // host name is shown beside the service's name.
  const juce::String ownHostPrefix = "Vesk" + context->GetProductName();
  for (size_t index = 0; index < networkDiscovery->hosts.size(); ++index) {
    const Bonjour::Service& host = *networkDiscovery->hosts[index];
    const juce::String target(host.GetHost());
    juce::String text(host.GetName());
    if (!target.startsWith(ownHostPrefix)) text << " (" << target << ")";
    menu.addItem(kFirstHostItem + (int)index, text, enabled, IsConnectedHost(target));
  }
}

bool ClientApplicationBase::IsConnectedHost(const juce::String& hostTarget) const {
  return context->connected && hostTarget == context->connectedHostTarget;
}

void ClientApplicationBase::HandleMainMenuCommand(int itemId) {
  const int index = itemId - kFirstHostItem;
  // An attempt to connect holds the client until its outcome is in.
  if (networkDiscovery == nullptr || connecting || index < 0 || index > 254) return;
  juce::String hostTarget, serviceName;
  {
    const juce::ScopedLock lock(networkDiscovery->GetLock());
    if (index >= (int)networkDiscovery->hosts.size()) return;
    hostTarget = networkDiscovery->hosts[(size_t)index]->GetHost();
    serviceName = networkDiscovery->hosts[(size_t)index]->GetName();
  }
  if (IsConnectedHost(hostTarget)) return;  // already the current one
  if (context->client != nullptr && context->connected) {
    // Switching: the close posts its messages, and the closed one connects
    // the chosen instrument (handleMessage), which ends the switch.
    context->SetBusy(true);
    DisconnectWindows();
    CloseClient();
    pendingDeviceSwitch = true;
    pendingHostTarget = hostTarget;
    pendingServiceName = serviceName;
    return;
  }
  ConnectToSynth(hostTarget, serviceName);
}

}  // namespace Common
}  // namespace Orrery
