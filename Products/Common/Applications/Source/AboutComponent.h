#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Orrery {
namespace Common {

// The content of the About box: the product logo at half size on a dark
// gradient, the maker's notice bottom left and the version bottom right.
class AboutComponent : public juce::Component {
public:
  AboutComponent();
  ~AboutComponent() override;

  void paint(juce::Graphics& g) override;
  void resized() override;

  // The window of the last launch, so that it can be found (and closed) again.
  juce::Component::SafePointer<juce::DialogWindow> dialogWindow;

  juce::Image logo;
  juce::Label noticeLabel;
  juce::Label versionLabel{"Version"};
};

// The maker's legal notice line shown in the About box.
extern const char* const AboutNoticeText;

}  // namespace Common
}  // namespace Orrery
