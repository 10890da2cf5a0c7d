/*
 * Declares the shared dark styling as a juce::LookAndFeel_V4 subclass, with overrides that JUCE
 * calls back when it paints text editors, popup menus, the menu bar, combo boxes, tooltips and
 * layout resizer bars, plus a set of static colours. Components read those colours directly by
 * class name: ProgressBarComponent fills its bar with PleasantGreenColor and SystemUpdateComponent
 * draws its top line in TextColor. So those colours apply whether or not this look-and-feel is
 * installed.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Orrery {
namespace Common {

// The dark appearance shared by the maker's desktop applications: named
// colours that the application's own components paint with, a colour scheme
// for JUCE's widgets and a few drawing overrides.
class CommonLookAndFeel : public juce::LookAndFeel_V4 {
public:
  // Draws only the text of a combo box, in the common font and colour.
  class ComboBoxLabel : public juce::Label {
  public:
    void paint(juce::Graphics& g) override;
  };

  CommonLookAndFeel();

  //==============================================================================
  void fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
  void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
  void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
  juce::Font getPopupMenuFont() override;
  void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                             juce::MenuBarComponent& menuBar) override;
  void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                    int buttonW, int buttonH, juce::ComboBox& box) override;
  // JUCE's ComboBox takes ownership of the label returned here and deletes it itself, so each call
  // must return a new object.
  juce::Label* createComboBoxTextBox(juce::ComboBox& box) override;
  // JUCE calls this to place a tooltip, and the rectangle it returns is where the tooltip window
  // goes within parentArea.
  juce::Rectangle<int> getTooltipBounds(const juce::String& tipText, juce::Point<int> screenPos,
                                        juce::Rectangle<int> parentArea) override;
  void drawStretchableLayoutResizerBar(juce::Graphics& g, int w, int h, bool isVerticalBar, bool isMouseOver,
                                       bool isMouseDragging) override;

  //==============================================================================
  static const juce::Colour TitleTextColor;
  // These are statics defined in another translation unit, so reading them from another file's
  // static initialiser depends on an unspecified initialisation order.
  static const juce::Colour TextColor;
  static const juce::Colour DisabledTextColor;
  static const juce::Colour LightBackgroundColor;
  static const juce::Colour BackgroundColor;
  static const juce::Colour DarkBackgroundColor;
  static const juce::Colour TextEditBackgroundColor;
  static const juce::Colour DisabledTextEditBackgroundColor;
  static const juce::Colour OutlineColor;
  static const juce::Colour DisabledOutlineColor;
  static const juce::Colour PleasantGreenColor;
  static const juce::Colour PleasantYellowColor;
  static const juce::Colour NeonGreenColor;
  static const juce::Colour BlueHighlightColor;
  static const juce::Colour DeepRedColor;
  static const juce::Colour ContrastingOrangeColor;
  static const juce::Colour DividingLineColor;
};

}  // namespace Common
}  // namespace Orrery
