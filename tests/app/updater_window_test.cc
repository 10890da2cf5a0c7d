// The main window as a user meets it: title, size and place, the menu bar
// inside it, the window state kept in the settings.
#include "CommonLookAndFeel.h"
#include "app_fixture.h"

namespace Orrery::Test {
namespace {

using Orrery::Common::CommonLookAndFeel;

class UpdaterWindowTest : public AppTest {};

TEST_F(UpdaterWindowTest, FirstStartOpensCentredAt800By630WithMenuBarAndWaitingText) {
  auto& application = Start();
  auto* window = application.GetMainWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->getName(), "corvalent Updater 1.0.6");
  EXPECT_TRUE(window->isOnDesktop());
  // Centred as an 800 by 600 window, then grown at the bottom to the limits.
  const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
  EXPECT_EQ(window->getBounds(),
            juce::Rectangle<int>((screen.getWidth() - 800) / 2, (screen.getHeight() - 600) / 2, 800, 630));

  auto* menuBar = dynamic_cast<juce::MenuBarComponent*>(window->getMenuBarComponent());
  ASSERT_NE(menuBar, nullptr);
  EXPECT_EQ(application.GetMenuModel()->getMenuBarNames(),
            juce::StringArray({"corvalent Updater 1.0.6", "Device", "Tools", "Help"}));

  // What the X server shows: the dark background and the waiting text.
  RunMessageLoopFor(std::chrono::milliseconds(300));
  const std::string shot = screenshotPath();
  ASSERT_TRUE(TakeScreenshot(shot));
  const juce::Image image = juce::ImageFileFormat::loadFrom(juce::File(shot));
  ASSERT_TRUE(image.isValid());
  const auto content = window->getContentComponent()->getScreenBounds();
  EXPECT_EQ(image.getPixelAt(content.getX() + 20, content.getBottom() - 20).getARGB(),
            CommonLookAndFeel::BackgroundColor.getARGB());
  auto* status = FindComponent<juce::Label>(*window, "Connection Status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->getText(), "Waiting for device...");
  EXPECT_TRUE(status->isShowing());
}

TEST_F(UpdaterWindowTest, StoredWindowStateIsRestoredAndKeptWithinTheLimits) {
  struct Case {
    const char* stored;
    juce::Rectangle<int> expected;
  };
  const Case cases[] = {
      {"100 120 900 700", {100, 120, 900, 700}},
      // Below the limits: the minimum size at the stored place.
      {"100 120 500 400", {100, 120, 700, 630}},
  };
  for (const Case& c : cases) {
    WriteSettingsFile(userSettingsFolder(), "MainWindow", c.stored);
    auto& application = Start();
    EXPECT_EQ(application.GetMainWindow()->getBounds(), c.expected) << c.stored;
    // Dragging the corner smaller stops at the limits too.
    auto* window = application.GetMainWindow();
    window->getConstrainer()->setBoundsForComponent(window, {100, 120, 300, 200}, false, false, true, true);
    EXPECT_EQ(application.GetMainWindow()->getBounds(), juce::Rectangle<int>(100, 120, 700, 630));
    app->DeleteWindows();
    app.reset();
  }
}

TEST_F(UpdaterWindowTest, CloseButtonQuitsAndTheShutdownStoresTheWindowState) {
  auto& application = Start();
  application.GetMainWindow()->setBounds(50, 60, 820, 640);
  application.GetMainWindow()->closeButtonPressed();
  EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
  Quit();  // what JUCE does once the loop has stopped
  EXPECT_TRUE(SettingsFileText().contains("name=\"MainWindow\" val=\"50 60 820 640\""));
}

TEST_F(UpdaterWindowTest, TooltipsFollowEnableTooltipsWithTheMachineWideFallback) {
  struct Case {
    const char* userValue;     // nullptr: not in the user file
    const char* machineValue;  // nullptr: not in the machine file
    bool shown;
  };
  const Case cases[] = {
      {nullptr, nullptr, true}, {"1", nullptr, true}, {"0", nullptr, false},
      {nullptr, "0", false},    {"1", "0", true},
  };
  for (const Case& c : cases) {
    userSettingsFolder().deleteRecursively();
    machineSettingsFolder().deleteRecursively();
    if (c.userValue != nullptr) WriteSettingsFile(userSettingsFolder(), "EnableTooltips", c.userValue);
    if (c.machineValue != nullptr)
      WriteSettingsFile(machineSettingsFolder(), "EnableTooltips", c.machineValue);
    auto& application = Start();
    juce::TextButton button("button");
    button.setTooltip("Starts the update");
    application.GetMainWindow()->getContentComponent()->addAndMakeVisible(button);
    EXPECT_EQ(application.GetMainWindow()->tooltipWindow.getTipFor(button),
              c.shown ? "Starts the update" : "")
        << (c.userValue ? c.userValue : "-") << " / " << (c.machineValue ? c.machineValue : "-");
    application.GetMainWindow()->getContentComponent()->removeChildComponent(&button);
    app->DeleteWindows();
    app.reset();
  }
}

}  // namespace
}  // namespace Orrery::Test
