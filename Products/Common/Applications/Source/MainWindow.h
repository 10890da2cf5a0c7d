#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Orrery {
namespace Common {

class ApplicationContext;

// The application's one document window. Its state is kept in the setting
// "MainWindow"; closing it quits the application.
class MainWindow : public juce::DocumentWindow {
public:
  // A tooltip window that shows nothing while "EnableTooltips" is 0.
  class HidableTooltipWindow : public juce::TooltipWindow {
  public:
    HidableTooltipWindow(juce::Component* parent, ApplicationContext* context);
    juce::String getTipFor(juce::Component& component) override;

  private:
    ApplicationContext* context;
  };

  MainWindow(const juce::String& title, ApplicationContext* context);
  ~MainWindow() override;

  void closeButtonPressed() override;

  ApplicationContext* context;
  HidableTooltipWindow tooltipWindow;
};

}  // namespace Common
}  // namespace Orrery
