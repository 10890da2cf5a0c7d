/*
 * Draws the About box content and lays out its two labels. The application fills in the logo and
 * the texts, and shows the component in a dialog that does not own it. It keeps that dialog so
 * that this component can close it when destroyed.
 */
#include "AboutComponent.h"

namespace Orrery {
namespace Common {

const char* const AboutNoticeText = "Copyright Vesk. All rights reserved.";

AboutComponent::AboutComponent() {
  noticeLabel.setJustificationType(juce::Justification::centredLeft);
  versionLabel.setJustificationType(juce::Justification::centredRight);
  addAndMakeVisible(noticeLabel);
  addAndMakeVisible(versionLabel);
}

AboutComponent::~AboutComponent() {
  // The dialog shows this component without owning it.
  if (dialogWindow != nullptr) dialogWindow->clearContentComponent();
  delete dialogWindow.getComponent();
}

void AboutComponent::paint(juce::Graphics& g) {
  const int w = getWidth();
  const int h = getHeight();
  g.setGradientFill(juce::ColourGradient(juce::Colour(0xff4c4c4c), 0.0f, 0.0f, juce::Colour(0xff1f1f1f),
                                         (float)w, (float)h, false));
  g.fillAll();
  if (!logo.isValid() || g.isClipEmpty()) return;
  // The logo is drawn at half its size and centred. A 300 by 200 logo gives bw 150, bh 100 and
  // scale 0.5, placed at 225,150 in a 600 by 400 box.
  const int bw = logo.getWidth() / 2;
  const int bh = logo.getHeight() / 2;
  const float scale = juce::jmin((float)bh / (float)logo.getHeight(), (float)bw / (float)logo.getWidth());
  g.drawImageTransformed(
      logo, juce::AffineTransform::scale(scale).translated((float)((w - bw) / 2), (float)((h - bh) / 2)));
}

void AboutComponent::resized() {
  // The margin is 10 pixels, with one row of at most 20 pixels at the inner bottom. At 600 by 400
  // the notice gets 10,370,290,20 and the version gets 300,370,290,20.
  const int iw = juce::jmax(getWidth() - 20, 0);
  const int ih = juce::jmax(getHeight() - 20, 0);
  const int rh = juce::jmin(ih, 20);
  const int y = ih + 10 - rh;
  const int lw = juce::jmin((int)((float)iw * 0.5f), iw);
  noticeLabel.setBounds(10, y, lw, rh);
  versionLabel.setBounds(10 + lw, y, iw - lw, rh);
}

}  // namespace Common
}  // namespace Orrery
