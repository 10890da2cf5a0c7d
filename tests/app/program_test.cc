// The corvalent-updater program itself on the virtual display: one instance
// at a time, and quitting by its key runs the whole shutdown.
#include "app/support/gui_test.h"

namespace Orrery::Test {
namespace {

class ProgramTest : public GuiTest {
protected:
  // The X window ids titled as the updater's main window.
  static juce::StringArray UpdaterWindows() {
    juce::ChildProcess search;
    if (!search.start(juce::StringArray{"xdotool", "search", "--name", "^corvalent Updater 1.0.6$"}))
      return {};
    return juce::StringArray::fromLines(search.readAllProcessOutput().trim());
  }
};

TEST_F(ProgramTest, SecondInstanceLeavesAtOnceAndTheFirstQuitsByItsKey) {
  juce::ChildProcess first;
  ASSERT_TRUE(first.start(juce::StringArray{ORRERY_UPDATER_PROGRAM}, 0));
  ASSERT_TRUE(RunMessageLoopUntil([] { return UpdaterWindows().size() == 1; }));

  juce::ChildProcess second;
  ASSERT_TRUE(second.start(juce::StringArray{ORRERY_UPDATER_PROGRAM}, 0));
  ASSERT_TRUE(second.waitForProcessToFinish(20000));
  EXPECT_EQ(second.getExitCode(), 0u);
  EXPECT_EQ(UpdaterWindows().size(), 1);
  EXPECT_TRUE(first.isRunning());

  // The quit command's key, as a user presses it in the window.
  const juce::String window = UpdaterWindows()[0];
  juce::ChildProcess key;
  ASSERT_TRUE(key.start(juce::StringArray{"xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"}));
  key.waitForProcessToFinish(10000);
  ASSERT_TRUE(first.waitForProcessToFinish(20000));
  EXPECT_EQ(first.getExitCode(), 0u);
  EXPECT_TRUE(userSettingsFolder()
                  .getChildFile("corvalent Updater 1.0.preferences")
                  .loadFileAsString()
                  .contains("name=\"MainWindow\""));
}

}  // namespace
}  // namespace Orrery::Test
