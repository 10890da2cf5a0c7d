/*
 * Keeps the bar's fraction in an atomic so that any thread can set it. Repaints happen on the
 * message thread: through the async updater for SetValue, and directly from the timer that adds
 * `step` every 250 ms after Start.
 */
#include "ProgressBarComponent.h"

#include "CommonLookAndFeel.h"

namespace Orrery {
namespace Common {

namespace {
constexpr int TimerPeriodMs = 250;
const juce::Colour TrackColour(0xff111111);
}  // namespace

ProgressBarComponent::ProgressBarComponent() { setName("Progress Bar"); }

ProgressBarComponent::~ProgressBarComponent() {
  stopTimer();
  cancelPendingUpdate();
}

void ProgressBarComponent::SetValue(double newValue) {
  // exchange returns the old value, so storing an unchanged value posts no update.
  if (value.exchange(newValue) != newValue) triggerAsyncUpdate();
}

void ProgressBarComponent::Start(double newStep) {
  value = 0.0;
  step = newStep;
  startTimer(TimerPeriodMs);
}

void ProgressBarComponent::Stop() {
  stopTimer();
  SetValue(1.0);
}

void ProgressBarComponent::paint(juce::Graphics& g) {
  const int width = getWidth();
  const int height = getHeight();
  g.setColour(TrackColour);
  g.fillRect(0, 0, width, height);
  const int innerWidth = juce::jmax(width - 4, 0);
  const int innerHeight = juce::jmax(height - 4, 0);
  // Values past full draw as full (the timer keeps adding after 1).
  const int filled = static_cast<int>(innerWidth * juce::jlimit(0.0, 1.0, value.load()));
  g.setColour(CommonLookAndFeel::PleasantGreenColor);
  g.fillRect(2, 2, filled, innerHeight);
}

void ProgressBarComponent::handleAsyncUpdate() { repaint(); }

void ProgressBarComponent::timerCallback() {
  value = value.load() + step;
  repaint();
}

}  // namespace Common
}  // namespace Orrery
