#include "RpiBootComponent.h"

RpiBootComponent::RpiBootComponent(Orrery::Common::ApplicationContext* c) : context(c) {
  titleLabel.setFont(juce::Font(25.0f, juce::Font::plain));
  titleLabel.setEditable(false);
  addAndMakeVisible(titleLabel);
}

RpiBootComponent::~RpiBootComponent() = default;

void RpiBootComponent::StartUSBBoot() {}
