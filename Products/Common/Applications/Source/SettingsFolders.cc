/*
 * Finds the user and machine-wide settings folders from the XDG environment variables, falling
 * back to ~/.config and /etc/xdg, and appends the application's relative path below them.
 */
#include "SettingsFolders.h"

#include <cstdlib>

namespace Orrery {
namespace Common {

namespace {

// The XDG rules: only absolute paths count; anything else falls back.
juce::File AbsoluteOr(const char* value, const juce::File& fallback) {
  if (value != nullptr && juce::File::isAbsolutePath(value)) return juce::File(value);
  return fallback;
}

}  // namespace

juce::File UserSettingsFolder(const juce::String& relativePath) {
  const juce::File home(juce::File::getSpecialLocation(juce::File::userHomeDirectory));
  return AbsoluteOr(std::getenv("XDG_CONFIG_HOME"), home.getChildFile(".config")).getChildFile(relativePath);
}

juce::File SystemSettingsFolder(const juce::String& relativePath) {
  juce::File folder("/etc/xdg");
  if (const char* dirs = std::getenv("XDG_CONFIG_DIRS")) {
    // Only the first entry counts: with "/opt/cfg:/etc/xdg" the folder is /opt/cfg, and a relative
    // first entry falls back to /etc/xdg even when a later entry is absolute.
    const juce::String first = juce::String(dirs).upToFirstOccurrenceOf(":", false, false);
    folder = AbsoluteOr(first.toRawUTF8(), folder);
  }
  return folder.getChildFile(relativePath);
}

}  // namespace Common
}  // namespace Orrery
