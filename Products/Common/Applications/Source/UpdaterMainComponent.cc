/*
 * Builds the updater window from a header that draws two embedded logos, the network update page
 * and the USB boot-mode panel, and lays them out. Connection events pass through the update page.
 * On connect the page is shown and told. On disconnect the page may keep the window as it is,
 * while the instrument may be restarting or its start request is still out. Only otherwise is the
 * page hidden and the base class's disconnection handling run.
 */
#include "UpdaterMainComponent.h"

#include "RpiBootComponent.h"
#include "SystemUpdateComponent.h"
#include "updater_resources.h"

namespace Orrery {
namespace Common {

juce::Image EmbeddedImage(const juce::String& resourceName) {
  int size = 0;
  const char* data = BinaryData::getNamedResource(resourceName.toRawUTF8(), size);
  // An unknown name gives an invalid image, which the header's draw step then skips.
  if (data == nullptr) return {};
  return juce::ImageCache::getFromMemory(data, size);
}

UpdaterMainComponent::HeaderComponent::HeaderComponent()
    : productLogo(EmbeddedImage("CorvalentLogosmall_png")), makerLogo(EmbeddedImage("VeskLogo_png")) {
  setName("Header");
}

void UpdaterMainComponent::HeaderComponent::paint(juce::Graphics& g) {
  const int w = getWidth();
  const int h = getHeight();
  // Scaled first, then moved; the offsets are whole pixels.
  auto draw = [&](const juce::Image& image, float boxHeight, float boxWidth, int x, int y) {
    if (!image.isValid() || g.isClipEmpty()) return;
    // The smaller ratio fits the image into its box and keeps its aspect; a 160x66 image in an
    // 80x33 box gets min(0.5, 0.5) = 0.5.
    const float scale = juce::jmin(boxHeight / (float)image.getHeight(), boxWidth / (float)image.getWidth());
    g.drawImageTransformed(image, juce::AffineTransform::scale(scale).translated((float)x, (float)y));
  };
  // Centred vertically: in a 66-pixel header the maker logo starts at y = (66 - 33) / 2 = 16.
  draw(makerLogo, 33.0f, 80.0f, 8, (h - 33) / 2);
  // Right-aligned: 208 is the 200-pixel box plus an 8-pixel margin.
  draw(productLogo, 48.0f, 200.0f, w - 208, (h - 48) / 2);
}

//==============================================================================
UpdaterMainComponent::UpdaterMainComponent(ApplicationContext* context) {
  headerComponent = std::make_unique<HeaderComponent>();
  addAndMakeVisible(*headerComponent);
  systemUpdateComponent = std::make_unique<SystemUpdateComponent>(context);
  addChildComponent(*systemUpdateComponent);
  rpiBootComponent = std::make_unique<RpiBootComponent>(context);
  addChildComponent(*rpiBootComponent);
  setSize(800, 600);
}

UpdaterMainComponent::~UpdaterMainComponent() {
  rpiBootComponent.reset();
  systemUpdateComponent.reset();
  headerComponent.reset();
}

void UpdaterMainComponent::resized() {
  auto area = getLocalBounds();
  // At most 66 pixels; in the 800x600 window the rest is 800x534.
  headerComponent->setBounds(area.removeFromTop(juce::jmin(area.getHeight(), 66)));
  connectionComponent->setBounds(area);
  systemUpdateComponent->setBounds(area);
  // The boot panel is inset by up to 50 pixels on each side (800x534 becomes 700x434), and jmin
  // keeps a small window from giving negative sizes.
  area.removeFromTop(juce::jmin(area.getHeight(), 50));
  area.removeFromBottom(juce::jmin(area.getHeight(), 50));
  area.removeFromLeft(juce::jmin(area.getWidth(), 50));
  area.removeFromRight(juce::jmin(area.getWidth(), 50));
  rpiBootComponent->setBounds(area);
}

void UpdaterMainComponent::HandleConnected() {
  ClientMainWindowComponentBase::HandleConnected();
  systemUpdateComponent->setVisible(true);
  systemUpdateComponent->HandleConnectionMade();
  resized();
}

void UpdaterMainComponent::HandleDisconnected() {
  SystemUpdateComponent& page = *systemUpdateComponent;
  const SystemUpdateState state = page.GetCurrentState();
  // The instrument restarting for its update goes away: the page waits. A
  // run whose start request has gone out (also just now, which refuses the
  // cancel) waits for its answer the same way.
  if (page.IsWaitingForRestart() || ((state == Validating || state == Transferring) && !page.CancelRun())) {
    page.SetDisconnectionAside();
    return;
  }
  // Nothing to wait for: the page goes and the base class shows the disconnection.
  page.setVisible(false);
  ClientMainWindowComponentBase::HandleDisconnected();
}

bool UpdaterMainComponent::IsDeviceRebooting() const { return systemUpdateComponent->IsWaitingForRestart(); }

// While the start request waits for its answer, the connection is held for it.
bool UpdaterMainComponent::IsConnectionInUse() const {
  return systemUpdateComponent->IsAwaitingStartAnswer();
}

}  // namespace Common
}  // namespace Orrery
