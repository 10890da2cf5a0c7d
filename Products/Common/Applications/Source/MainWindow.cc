/*
 * Runs the application's document window. Its tooltips can be switched off through the user
 * setting "EnableTooltips", its position and size are written to the settings when it is
 * destroyed, and its close button asks the application to quit rather than deleting the window.
 */
#include "MainWindow.h"

#include "ApplicationContext.h"

namespace Orrery {
namespace Common {

MainWindow::HidableTooltipWindow::HidableTooltipWindow(juce::Component* parent, ApplicationContext* c)
    : juce::TooltipWindow(parent), context(c) {}

// The setting is read on every call and an empty tip shows nothing, so a change takes effect
// without recreating the tooltip window.
juce::String MainWindow::HidableTooltipWindow::getTipFor(juce::Component& component) {
  // getIntValue reads the machine-wide fallback when the user file lacks the key.
  if (context->properties->getUserSettings()->getIntValue("EnableTooltips", 1) == 0) return {};
  return juce::TooltipWindow::getTipFor(component);
}

//==============================================================================
MainWindow::MainWindow(const juce::String& title, ApplicationContext* c)
    : juce::DocumentWindow(
          title,
          juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
          juce::DocumentWindow::allButtons, true),
      context(c),
      tooltipWindow(this, c) {}

MainWindow::~MainWindow() {
  context->properties->getUserSettings()->setValue("MainWindow", getWindowStateAsString());
}

void MainWindow::closeButtonPressed() {
  if (auto* application = juce::JUCEApplication::getInstance()) application->systemRequestedQuit();
}

}  // namespace Common
}  // namespace Orrery
