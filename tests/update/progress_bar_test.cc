// The progress bar as drawn: dark track, green fill of the inner width times
// the value, never more than full; repaints only on a real change.

#include <juce_gui_basics/juce_gui_basics.h>

#include "CommonLookAndFeel.h"
#include "ProgressBarComponent.h"
#include "app/support/gui_test.h"

namespace Orrery::Test {
namespace {

using Orrery::Common::CommonLookAndFeel;
using Orrery::Common::ProgressBarComponent;

class ProgressBarTest : public GuiTest {};

// The number of green pixels along the bar's middle row, and whether any
// green pixel lies outside the inner area.
struct Drawn {
  int green = 0;
  int greenRows = 0;
};

Drawn Draw(ProgressBarComponent& bar) {
  const juce::Image image = bar.createComponentSnapshot(bar.getLocalBounds(), false, 1.0f);
  Drawn drawn;
  const juce::uint32 green = CommonLookAndFeel::PleasantGreenColor.getARGB();
  for (int x = 0; x < image.getWidth(); ++x)
    if (image.getPixelAt(x, image.getHeight() / 2).getARGB() == green) ++drawn.green;
  for (int y = 0; y < image.getHeight(); ++y)
    if (image.getPixelAt(2, y).getARGB() == green) ++drawn.greenRows;
  EXPECT_EQ(image.getPixelAt(0, 0).getARGB(), 0xff111111u);
  return drawn;
}

TEST_F(ProgressBarTest, FillsTheInnerWidthTimesTheValueAtMostFull) {
  ProgressBarComponent bar;
  bar.setSize(104, 10);
  const std::vector<std::pair<double, int>> cases = {{0.0, 0},         {0.255, 25}, {0.5, 50}, {1.0, 100},
                                                     {1.0000001, 100}, {7.5, 100},  {-1.0, 0}};
  for (const auto& [value, width] : cases) {
    bar.SetValue(value);
    EXPECT_EQ(Draw(bar).green, width) << value;
  }
  bar.SetValue(1.0);
  EXPECT_EQ(Draw(bar).greenRows, 6);

  bar.setSize(104, 6);  // a 2-pixel stripe
  EXPECT_EQ(Draw(bar).greenRows, 2);
  bar.setSize(104, 4);  // only the track
  EXPECT_EQ(Draw(bar).greenRows, 0);
}

TEST_F(ProgressBarTest, RepaintsOnlyOnAChangeAndAdvancesByItsStep) {
  ProgressBarComponent bar;
  bar.SetValue(1.0);
  RunMessageLoopFor(std::chrono::milliseconds(0));
  ASSERT_FALSE(bar.isUpdatePending());
  bar.Stop();  // already full: nothing to repaint
  EXPECT_FALSE(bar.isUpdatePending());
  bar.SetValue(0.25);
  EXPECT_TRUE(bar.isUpdatePending());

  // A step of 1/360 every tick: full after 360 ticks (90 s at 250 ms), then
  // it keeps growing without drawing any differently.
  bar.Start(1.0 / 360.0);
  EXPECT_EQ(bar.GetValue(), 0.0);
  EXPECT_TRUE(bar.isTimerRunning());
  EXPECT_EQ(bar.getTimerInterval(), 250);
  for (int tick = 0; tick < 360; ++tick) bar.timerCallback();
  EXPECT_NEAR(bar.GetValue(), 1.0, 1e-9);
  for (int tick = 0; tick < 10; ++tick) bar.timerCallback();
  EXPECT_GT(bar.GetValue(), 1.0);
  bar.Stop();
  EXPECT_FALSE(bar.isTimerRunning());
  EXPECT_EQ(bar.GetValue(), 1.0);
}

}  // namespace
}  // namespace Orrery::Test
