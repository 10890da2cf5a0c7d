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

}  // namespace
}  // namespace Orrery::Test
