#pragma once

#include "support/temporary_folder.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Orrery::Test {

// An X server of our own: Xvfb on a display number it picks free itself
// (-displayfd), with -noreset so that it outlives its last client. DISPLAY
// points at it while the object lives.
class VirtualDisplay {
public:
  VirtualDisplay(int width = 1280, int height = 1024);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"

private:
  int pid_ = -1;
  std::string name_;
};

// The first component of that name and type below root (root included), or null.
template <typename ComponentType = juce::Component>
ComponentType* FindComponent(juce::Component& root, const juce::String& name) {
  if (root.getName() == name)
    if (auto* found = dynamic_cast<ComponentType*>(&root)) return found;
  for (auto* child : root.getChildren())
    if (auto* found = FindComponent<ComponentType>(*child, name)) return found;
  return nullptr;
}

// Writes the updater's settings file in that folder with one value, as an
// earlier run (or the machine's administrator) would have.
void WriteSettingsFile(const juce::File& folder, const juce::String& key, const juce::String& value);

// Writes a PNG of the whole virtual screen; false when `import` failed.
bool TakeScreenshot(const std::string& path);

// Runs the JUCE message loop until the condition holds or the time is up;
// returns the condition's last answer.
bool RunMessageLoopUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the message loop for a while, to let posted work happen.
void RunMessageLoopFor(std::chrono::milliseconds time);

// The base of the application's GUI tests. The first suite of a process
// starts Xvfb and JUCE's GUI once; they stay up until the process ends. Every
// test gets its own HOME and XDG configuration folders, so settings start
// empty and land in a temporary folder.
class GuiTest : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The user's settings folder of the application, "VESK/corvalent" under
  // XDG_CONFIG_HOME, and the machine-wide one under XDG_CONFIG_DIRS.
  juce::File userSettingsFolder() const;
  juce::File machineSettingsFolder() const;
  // Where a screenshot of this test goes: the test's name under the build's
  // screenshot folder (kept after the test, for a look).
  std::string screenshotPath(const std::string& suffix = "") const;

  std::unique_ptr<TemporaryFolder> home;
};

}  // namespace Orrery::Test
