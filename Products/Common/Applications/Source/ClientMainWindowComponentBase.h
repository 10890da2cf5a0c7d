#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Orrery {
namespace Common {

// What the main component of any client application shares: the connection
// panel shown while no instrument is connected, its waiting messages and the
// connection hooks that the application calls.
class ClientMainWindowComponentBase : public juce::Component {
public:
  class ConnectionComponent : public juce::Component {
  public:
    ConnectionComponent();
    void paint(juce::Graphics& g) override;
    void resized() override;

    juce::Label statusLabel{"Connection Status", "Waiting for device..."};
    juce::Label messageLabel{"Message", "Sub Mesage"};
  };

  ClientMainWindowComponentBase();
  ~ClientMainWindowComponentBase() override;

  void paint(juce::Graphics& g) override;

  virtual void HandleConnected();
  virtual void HandleDisconnected();
  virtual bool IsDeviceRebooting() const;
  // Whether a remote call whose answer decides what the window shows still
  // waits on the current connection: the application connects nothing
  // meanwhile, so that the answer, not a new connection, decides.
  virtual bool IsConnectionInUse() const;

  void UpdateConnectionWaitingMessage();

protected:
  std::unique_ptr<ConnectionComponent> connectionComponent;
};

}  // namespace Common
}  // namespace Orrery
