#pragma once

#include <juce_core/juce_core.h>

namespace Orrery {
namespace Common {

// Opens a document in the desktop's viewer for its type. On Linux this
// starts `xdg-open` with the path as its one argument, never through a
// shell, so that no character of the path can become a command. Returns
// whether the opener could be started.
bool OpenDocument(const juce::File& document);

}  // namespace Common
}  // namespace Orrery
