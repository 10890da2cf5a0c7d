#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace Orrery {
namespace Common {

// The thin progress bar of the network update page. The transfer thread sets
// its value from its own thread; during the installation it advances by
// itself every 250 ms. Drawing happens on the message thread only.
class ProgressBarComponent : public juce::Component, public juce::AsyncUpdater, public juce::Timer {
public:
  ProgressBarComponent();
  ~ProgressBarComponent() override;

  // Any thread: stores a changed value and asks for a repaint.
  void SetValue(double newValue);
  double GetValue() const { return value.load(); }

  // Message thread: from 0, `newStep` more every 250 ms.
  void Start(double newStep);
  // Message thread: stops advancing and shows the bar full.
  void Stop();

  void paint(juce::Graphics& g) override;
  void handleAsyncUpdate() override;
  void timerCallback() override;

private:
  // 0 is empty, 1 full; above 1 draws as full.
  std::atomic<double> value{0.0};
  double step = 0.0;

  JUCE_DECLARE_NON_COPYABLE(ProgressBarComponent)
};

}  // namespace Common
}  // namespace Orrery
