// The look and feel and the About box, drawn into images and read back at a
// few pixels.
#include "AboutComponent.h"
#include "CommonLookAndFeel.h"
#include "UpdaterMainComponent.h"
#include "app/support/gui_test.h"

namespace Orrery::Test {
namespace {

using Orrery::Common::AboutComponent;
using Orrery::Common::CommonLookAndFeel;

// Each test gets its own CommonLookAndFeel; Pixel packs a pixel as 0xAARRGGBB, so expectations are
// plain hex numbers.
class LookAndFeelTest : public GuiTest {
protected:
  juce::uint32 Pixel(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getARGB(); }

  CommonLookAndFeel lookAndFeel;
};

TEST_F(LookAndFeelTest, WidgetColourSchemeComesFromTheNamedColours) {
  struct Case {
    int id;
    juce::uint32 argb;
  };
  // Worked track colour: the red channel stays 0, green 0x60 = 96 × 0.625 = 60 = 0x3c, and blue
  // 0xd4 = 212 × 0.625 = 132.5, truncated to 132 = 0x84.
  const Case cases[] = {
      {juce::Label::textColourId, 0xffb3b3b3},
      {juce::TextEditor::backgroundColourId, 0xff1c1c1c},
      {juce::TextEditor::focusedOutlineColourId, 0xffffffff},
      {juce::PopupMenu::highlightedBackgroundColourId, 0xff0060d4},
      {juce::TextButton::buttonColourId, 0xff333333},
      {juce::AlertWindow::backgroundColourId, 0xff262626},
      {juce::ScrollBar::thumbColourId, 0xff484848},
      // The blue highlight with each channel times 0.625, truncated.
      {juce::Slider::trackColourId, 0xff003c84},
      {juce::TooltipWindow::backgroundColourId, 0xff1c1c1c},
  };
  // On failure the colour id is printed in hex, so the failing entry can be found.
  for (const Case& c : cases) EXPECT_EQ(lookAndFeel.findColour(c.id).getARGB(), c.argb) << std::hex << c.id;
}

// The corners at (0, 0) and (39, 29) share one dark colour, the pixel one step in is lighter, and
// the centre holds a third colour, so an outer edge, an inner edge and the fill are each pinned.
TEST_F(LookAndFeelTest, PopupMenuAndMenuBarBackgrounds) {
  juce::Image menu(juce::Image::ARGB, 40, 30, true);
  {
    juce::Graphics g(menu);
    lookAndFeel.drawPopupMenuBackground(g, 40, 30);
  }
  EXPECT_EQ(Pixel(menu, 0, 0), 0xff060606u);
  EXPECT_EQ(Pixel(menu, 1, 1), 0xff555555u);
  EXPECT_EQ(Pixel(menu, 20, 15), 0xff373737u);
  EXPECT_EQ(Pixel(menu, 39, 29), 0xff060606u);

  juce::Image bar(juce::Image::ARGB, 100, 24, true);
  // drawMenuBarBackground takes a menu bar by reference; an unattached one is passed here.
  juce::MenuBarComponent menuBar;
  {
    juce::Graphics g(bar);
    lookAndFeel.drawMenuBarBackground(g, 100, 24, false, menuBar);
  }
  // Rows 0 and 23 of the 24-pixel bar carry the disabled outline colour, and row 12 between them
  // the background colour.
  EXPECT_EQ(Pixel(bar, 50, 0), CommonLookAndFeel::DisabledOutlineColor.getARGB());
  EXPECT_EQ(Pixel(bar, 50, 12), CommonLookAndFeel::BackgroundColor.getARGB());
  EXPECT_EQ(Pixel(bar, 50, 23), CommonLookAndFeel::DisabledOutlineColor.getARGB());
}

// The editor stays enabled; being read-only is enough for fillTextEditorBackground to use the
// disabled background colour.
TEST_F(LookAndFeelTest, ReadOnlyEditorGetsTheDisabledBackgroundThoughEnabled) {
  juce::TextEditor editor;
  editor.setLookAndFeel(&lookAndFeel);
  editor.setSize(50, 20);
  editor.setReadOnly(true);
  ASSERT_TRUE(editor.isEnabled());
  juce::Image image(juce::Image::ARGB, 50, 20, true);
  {
    juce::Graphics g(image);
    lookAndFeel.fillTextEditorBackground(g, 50, 20, editor);
  }
  EXPECT_EQ(Pixel(image, 25, 10), CommonLookAndFeel::DisabledTextEditBackgroundColor.getARGB());
  // Detached before the editor goes, so the editor keeps no pointer to the fixture's look and
  // feel.
  editor.setLookAndFeel(nullptr);
}

TEST_F(LookAndFeelTest, ComboBoxInsideAChoicePropertyHasSquareCorners) {
  juce::ComboBox plain;
  juce::Value value;
  // The property makes its own ComboBox child, found below by dynamic_cast over its children.
  juce::ChoicePropertyComponent property(value, "choice", {"a", "b"}, {1, 2});
  juce::ComboBox* inside = nullptr;
  for (auto* child : property.getChildren())
    if ((inside = dynamic_cast<juce::ComboBox*>(child)) != nullptr) break;
  ASSERT_NE(inside, nullptr);

  // Fill and outline are both set to opaque red, so a drawn pixel at (0, 0) has alpha 255.
  // Anything lower means a rounded corner left that pixel partly clear.
  auto corner = [this](juce::ComboBox& box) {
    box.setColour(juce::ComboBox::backgroundColourId, juce::Colours::red);
    box.setColour(juce::ComboBox::outlineColourId, juce::Colours::red);
    juce::Image image(juce::Image::ARGB, 120, 24, true);
    juce::Graphics g(image);
    lookAndFeel.drawComboBox(g, 120, 24, false, 0, 0, 0, 0, box);
    return image.getPixelAt(0, 0).getAlpha();
  };
  EXPECT_EQ(corner(*inside), 255);
  EXPECT_LT(corner(plain), 255);
}

TEST_F(LookAndFeelTest, TooltipNearTheBottomRightCornerGoesLeftOfAndAboveThePointer) {
  const juce::Rectangle<int> area(0, 0, 800, 600);
  // With room to spare, the tip starts at the pointer's x and 16 pixels below it: (100, 100) gives
  // (100, 116).
  const auto free = lookAndFeel.getTooltipBounds("Shows information", {100, 100}, area);
  EXPECT_EQ(free.getPosition(), juce::Point<int>(100, 116));

  const juce::Point<int> pointer(795, 595);
  // Near the corner, the tip is pulled inside the 800 by 600 area: its right edge meets x = 800,
  // and its bottom rests 28 pixels above the area's bottom, so it lies left of and above (795,
  // 595).
  const auto tip = lookAndFeel.getTooltipBounds("Shows information", pointer, area);
  EXPECT_TRUE(area.contains(tip));
  EXPECT_LT(tip.getX(), pointer.x);
  EXPECT_LT(tip.getBottom(), pointer.y);
  EXPECT_EQ(tip.getRight(), 800);
  EXPECT_EQ(tip.getBottom(), 600 - 28);
}

TEST_F(LookAndFeelTest, AboutBoxShowsTheLogoAtHalfSizeCentredAndTheLabelsInTheBottomRow) {
  AboutComponent about;
  about.logo = Orrery::Common::EmbeddedImage("CorvalentLogomedium_png");
  ASSERT_EQ(about.logo.getWidth(), 780);
  ASSERT_EQ(about.logo.getHeight(), 188);
  // The 780 by 188 logo is drawn at half size, 390 by 94, centred: x = (600 − 390) / 2 = 105, y =
  // (400 − 94) / 2 = 153. The labels share the bottom row, y = 400 − 30 = 370: a 10-pixel margin,
  // then 580 / 2 = 290 each.
  about.setSize(600, 400);
  EXPECT_EQ(about.noticeLabel.getBounds(), juce::Rectangle<int>(10, 370, 290, 20));
  EXPECT_EQ(about.versionLabel.getBounds(), juce::Rectangle<int>(300, 370, 290, 20));
  EXPECT_EQ(about.versionLabel.getName(), "Version");

  juce::Image image(juce::Image::ARGB, 600, 400, true);
  {
    juce::Graphics g(image);
    about.paint(g);
  }
  // Gradient from 0xff4c4c4c at the top left to 0xff1f1f1f at the bottom right.
  EXPECT_EQ(Pixel(image, 0, 0), 0xff4c4c4cu);
  // The logo is 390 by 94 at (105, 153): the stand-in's frame is light grey
  // a few pixels inside, its corners are clear.
  const juce::Image reference = image;
  auto brightness = [&](int x, int y) { return reference.getPixelAt(x, y).getBrightness(); };
  // The frame is checked just inside the top, bottom and left edges of the logo box and just
  // outside them, so the box's position and size are both pinned.
  EXPECT_GT(brightness(300, 153 + 4), 0.6f);
  EXPECT_GT(brightness(300, 153 + 94 - 5), 0.6f);
  EXPECT_LT(brightness(300, 153 - 3), 0.4f);
  EXPECT_LT(brightness(300, 153 + 94 + 2), 0.4f);
  EXPECT_LT(brightness(105 - 3, 200), 0.4f);
  EXPECT_GT(brightness(105 + 4, 200), 0.6f);
}

// Without a logo, the point that is light just inside the logo frame is dark, so nothing but the
// gradient was drawn there.
TEST_F(LookAndFeelTest, AboutBoxWithoutLogoDrawsOnlyTheGradient) {
  AboutComponent about;
  about.setSize(600, 400);
  juce::Image image(juce::Image::ARGB, 600, 400, true);
  {
    juce::Graphics g(image);
    about.paint(g);
  }
  EXPECT_LT(image.getPixelAt(300, 153 + 4).getBrightness(), 0.4f);
}

}  // namespace
}  // namespace Orrery::Test
