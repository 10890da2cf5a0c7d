#pragma once

#include "ClientMainWindowComponentBase.h"

#include <memory>

class RpiBootComponent;

namespace Orrery {
namespace Common {

class ApplicationContext;
class SystemUpdateComponent;

// The updater's main window content: a header with the two logos, the
// connection panel while nothing is connected, the network update page while
// an instrument is connected, and the hidden USB boot-mode panel on top.
class UpdaterMainComponent : public ClientMainWindowComponentBase {
public:
  class HeaderComponent : public juce::Component {
  public:
    HeaderComponent();
    void paint(juce::Graphics& g) override;

    juce::Image productLogo;
    juce::Image makerLogo;
  };

  explicit UpdaterMainComponent(ApplicationContext* context);
  ~UpdaterMainComponent() override;

  void resized() override;
  void HandleConnected() override;
  void HandleDisconnected() override;
  bool IsDeviceRebooting() const override;
  bool IsConnectionInUse() const override;

  SystemUpdateComponent* GetSystemUpdateComponent() const { return systemUpdateComponent.get(); }
  RpiBootComponent* GetRpiBootComponent() const { return rpiBootComponent.get(); }
  ConnectionComponent* GetConnectionComponent() const { return connectionComponent.get(); }

private:
  std::unique_ptr<HeaderComponent> headerComponent;
  std::unique_ptr<SystemUpdateComponent> systemUpdateComponent;
  std::unique_ptr<RpiBootComponent> rpiBootComponent;
};

// The embedded image of that name, decoded through the image cache; invalid
// when there is no such resource.
juce::Image EmbeddedImage(const juce::String& resourceName);

}  // namespace Common
}  // namespace Orrery
