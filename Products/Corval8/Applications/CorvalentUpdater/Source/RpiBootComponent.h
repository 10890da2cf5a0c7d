#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Orrery {
namespace Common {
class ApplicationContext;
}
}  // namespace Orrery

// The USB boot-mode installer panel, hidden until a "Tools" command shows it.
// (The installer's flow comes with the USB boot mode; until then starting a
// run does nothing.)
class RpiBootComponent : public juce::Component {
public:
  explicit RpiBootComponent(Orrery::Common::ApplicationContext* context);
  ~RpiBootComponent() override;

  void StartUSBBoot();

  juce::Label titleLabel{"Title", "Vesk Boot Installer"};
  int installTask = 0;

private:
  Orrery::Common::ApplicationContext* context;
};
