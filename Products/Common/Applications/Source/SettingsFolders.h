#pragma once

#include <juce_core/juce_core.h>

namespace Orrery {
namespace Common {

// Where settings live on this platform. On Linux the user's folder is
// $XDG_CONFIG_HOME (default ~/.config) and the machine-wide one is the first
// folder of $XDG_CONFIG_DIRS (default /etc/xdg); relativePath names the
// application's folder below them ("VESK/corvalent").
juce::File UserSettingsFolder(const juce::String& relativePath);
juce::File SystemSettingsFolder(const juce::String& relativePath);

}  // namespace Common
}  // namespace Orrery
