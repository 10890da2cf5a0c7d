/*
 * Shows the connection panel over the main component while no instrument is connected and fills in
 * its waiting text. HandleConnected and HandleDisconnected first refresh that text and then hide
 * or show the panel. UpdateConnectionWaitingMessage reads the application's context and its
 * network discovery to pick the text. IsDeviceRebooting and IsConnectionInUse answer false here,
 * and a derived window may override them.
 */
#include "ClientMainWindowComponentBase.h"

#include "ClientApplicationBase.h"
#include "CommonLookAndFeel.h"
#include "NetworkDiscovery.h"

namespace Orrery {
namespace Common {

ClientMainWindowComponentBase::ConnectionComponent::ConnectionComponent() {
  setName("Connection");
  statusLabel.setFont(juce::Font(32.0f, juce::Font::plain));
  statusLabel.setJustificationType(juce::Justification::centred);
  addAndMakeVisible(statusLabel);
  messageLabel.setJustificationType(juce::Justification::centred);
  // Added hidden: the message label appears only once UpdateConnectionWaitingMessage gives it
  // text.
  addChildComponent(messageLabel);
}

void ClientMainWindowComponentBase::ConnectionComponent::paint(juce::Graphics& g) {
  g.setColour(CommonLookAndFeel::TextColor);
  g.drawLine(0.0f, 0.0f, (float)(getWidth() - 1), 0.0f);
}

void ClientMainWindowComponentBase::ConnectionComponent::resized() {
  auto area = getLocalBounds();
  // The top 40% stays empty and each label then takes up to 30 pixels; for a height of 200, 80 are
  // skipped, the status label gets 80 to 110 and the message label 110 to 140.
  area.removeFromTop(juce::jmin((int)(area.getHeight() * 0.4), area.getHeight()));
  statusLabel.setBounds(area.removeFromTop(juce::jmin(area.getHeight(), 30)));
  messageLabel.setBounds(area.removeFromTop(juce::jmin(area.getHeight(), 30)));
}

//==============================================================================
ClientMainWindowComponentBase::ClientMainWindowComponentBase()
    : connectionComponent(std::make_unique<ConnectionComponent>()) {
  addAndMakeVisible(*connectionComponent);
}

ClientMainWindowComponentBase::~ClientMainWindowComponentBase() = default;

void ClientMainWindowComponentBase::paint(juce::Graphics& g) {
  g.fillAll(CommonLookAndFeel::BackgroundColor);
}

void ClientMainWindowComponentBase::HandleConnected() {
  UpdateConnectionWaitingMessage();
  connectionComponent->setVisible(false);
  // The panel no longer covers the window, so the layout runs again without it.
  resized();
}

void ClientMainWindowComponentBase::HandleDisconnected() {
  UpdateConnectionWaitingMessage();
  connectionComponent->setVisible(true);
}

bool ClientMainWindowComponentBase::IsDeviceRebooting() const { return false; }

bool ClientMainWindowComponentBase::IsConnectionInUse() const { return false; }

void ClientMainWindowComponentBase::UpdateConnectionWaitingMessage() {
  juce::String status = "Waiting for device...";
  juce::String message;
  auto* application = ClientApplicationBase::GetInstance();
  ApplicationContext* context = application != nullptr ? application->GetContext() : nullptr;
  NetworkDiscovery* discovery = application != nullptr ? application->GetNetworkDiscovery() : nullptr;
  // The cases are checked in order: connected, then two or more hosts, then rebooting. With two
  // hosts found during a restart, the request to select a device wins over the reboot text.
  if (context != nullptr && context->HasClient() && context->connected) {
    // Connected: the panel is hidden; it keeps the plain text for later.
  } else if (discovery != nullptr && discovery->GetNumHosts() >= 2) {
    status = "Please select a device";
    message = "Multiple devices detected. Please select one from the Devices menu.";
  } else if (IsDeviceRebooting()) {
    status = "Waiting for reboot...";
  }
  connectionComponent->statusLabel.setText(status, juce::dontSendNotification);
  connectionComponent->messageLabel.setText(message, juce::dontSendNotification);
  // Only the case with several hosts sets a message, so the label shows only there.
  connectionComponent->messageLabel.setVisible(message.isNotEmpty());
}

}  // namespace Common
}  // namespace Orrery
