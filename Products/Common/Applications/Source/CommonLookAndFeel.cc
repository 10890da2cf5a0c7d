/*
 * Holds the shared colour palette as static constants and lends it to JUCE components: the
 * constructor maps the palette onto JUCE colour ids, and the overrides draw text editors, popup
 * menus, the menu bar, combo boxes, tooltips and resizer bars in it. Each combo box gets a
 * ComboBoxLabel as its text box, which paints its own text in the same 14-point size the popup
 * menu uses.
 */
#include "CommonLookAndFeel.h"

namespace Orrery {
namespace Common {

const juce::Colour CommonLookAndFeel::TitleTextColor(0xffd9d9d9);
const juce::Colour CommonLookAndFeel::TextColor(0xffb3b3b3);
const juce::Colour CommonLookAndFeel::DisabledTextColor(0xffa0a0a0);
const juce::Colour CommonLookAndFeel::LightBackgroundColor(0xff333333);
const juce::Colour CommonLookAndFeel::BackgroundColor(0xff262626);
const juce::Colour CommonLookAndFeel::DarkBackgroundColor(0xff1c1c1c);
const juce::Colour CommonLookAndFeel::TextEditBackgroundColor(0xff1c1c1c);
const juce::Colour CommonLookAndFeel::DisabledTextEditBackgroundColor(0xff2d2d2d);
const juce::Colour CommonLookAndFeel::OutlineColor(0xff888888);
const juce::Colour CommonLookAndFeel::DisabledOutlineColor(0xff555555);
const juce::Colour CommonLookAndFeel::PleasantGreenColor(0xff01cc70);
const juce::Colour CommonLookAndFeel::PleasantYellowColor(0xffe0ce09);
const juce::Colour CommonLookAndFeel::NeonGreenColor(0xff39ff14);
const juce::Colour CommonLookAndFeel::BlueHighlightColor(0xff0060d4);
const juce::Colour CommonLookAndFeel::DeepRedColor(0xff8f1300);
const juce::Colour CommonLookAndFeel::ContrastingOrangeColor(0xffd48600);
const juce::Colour CommonLookAndFeel::DividingLineColor(0xff505050);

namespace {

const juce::Colour kWhite(0xffffffff);
const juce::Colour kBlack(0xff000000);

// Each colour channel times 0.625 in single precision, truncated.
juce::Colour Darkened(juce::Colour colour) {
  // For example, a channel of 212 becomes 132, because 132.5 is truncated.
  auto scale = [](juce::uint8 channel) { return (juce::uint8)(float(channel) * 0.625f); };
  // Alpha is passed through unchanged, so only the colour darkens.
  return juce::Colour(scale(colour.getRed()), scale(colour.getGreen()), scale(colour.getBlue()),
                      colour.getAlpha());
}

// A read-only editor counts, and so does an editor when it or any component in its chain of
// parents is disabled.
bool IsReadOnlyOrDisabled(const juce::TextEditor& editor) {
  if (editor.isReadOnly()) return true;
  for (const juce::Component* c = &editor; c != nullptr; c = c->getParentComponent())
    if (!c->isEnabled()) return true;
  return false;
}

}  // namespace

// A component looks up any of these ids here unless it has set that colour itself.
CommonLookAndFeel::CommonLookAndFeel() {
  setColour(juce::Label::textColourId, TextColor);
  setColour(juce::CaretComponent::caretColourId, TextColor);
  setColour(juce::TextEditor::textColourId, TextColor);
  setColour(juce::TextEditor::backgroundColourId, TextEditBackgroundColor);
  setColour(juce::TextEditor::highlightColourId, juce::Colour(0xffbbbbbb));
  setColour(juce::TextEditor::highlightedTextColourId, kBlack);
  setColour(juce::TextEditor::outlineColourId, OutlineColor);
  setColour(juce::TextEditor::focusedOutlineColourId, kWhite);
  setColour(juce::ComboBox::textColourId, TextColor);
  setColour(juce::ComboBox::backgroundColourId, TextEditBackgroundColor);
  setColour(juce::ComboBox::arrowColourId, TextColor);
  setColour(juce::ComboBox::outlineColourId, TextColor);
  setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0xff373737));
  setColour(juce::PopupMenu::textColourId, kWhite);
  setColour(juce::PopupMenu::highlightedBackgroundColourId, BlueHighlightColor);
  setColour(juce::PopupMenu::highlightedTextColourId, kWhite);
  setColour(juce::TextButton::buttonColourId, LightBackgroundColor);
  setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff555555));
  setColour(juce::TextButton::textColourOffId, TextColor);
  setColour(juce::TextButton::textColourOnId, kWhite);
  setColour(juce::ToggleButton::textColourId, TextColor);
  setColour(juce::AlertWindow::backgroundColourId, BackgroundColor);
  setColour(juce::AlertWindow::textColourId, TextColor);
  setColour(juce::ScrollBar::backgroundColourId, juce::Colour(0xff1d1d1d));
  setColour(juce::ScrollBar::thumbColourId, juce::Colour(0xff484848));
  setColour(juce::ScrollBar::trackColourId, juce::Colour(0xff1d1d1d));
  // The slider track is the thumb's highlight colour darkened by Darkened.
  setColour(juce::Slider::trackColourId, Darkened(BlueHighlightColor));
  setColour(juce::Slider::thumbColourId, BlueHighlightColor);
  setColour(juce::Slider::backgroundColourId, DarkBackgroundColor);
  setColour(juce::TooltipWindow::textColourId, TextColor);
  setColour(juce::TooltipWindow::backgroundColourId, TextEditBackgroundColor);
}

//==============================================================================
void CommonLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height,
                                                 juce::TextEditor& editor) {
  // A read-only or disabled editor gets a flat fill instead of the base class's background.
  if (IsReadOnlyOrDisabled(editor)) {
    g.fillAll(DisabledTextEditBackgroundColor);
    return;
  }
  juce::LookAndFeel_V4::fillTextEditorBackground(g, width, height, editor);
}

void CommonLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height,
                                              juce::TextEditor& editor) {
  // A disabled editor gets the disabled outline too, so that it never takes
  // whatever colour the graphics context last had.
  if (editor.isEnabled() && editor.hasKeyboardFocus(true) && !editor.isReadOnly())
    g.setColour(editor.findColour(juce::TextEditor::focusedOutlineColourId));
  else
    g.setColour(DisabledOutlineColor);
  // This is a one-pixel frame on the editor's full bounds; an enabled editor without keyboard
  // focus also gets DisabledOutlineColor.
  g.drawRect(0, 0, width, height, 1);
}

// Three layers are drawn: an outer one-pixel frame, an inner one-pixel frame and a fill inside
// them. For a width of 100 these span 0 to 100, 1 to 99 and 2 to 98. The jmax calls keep the sizes
// from going negative on a menu smaller than 4 pixels.
void CommonLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height) {
  g.setColour(juce::Colour(0xff060606));
  g.drawRect(0, 0, width, height, 1);
  g.setColour(juce::Colour(0xff555555));
  g.drawRect(1, 1, juce::jmax(width - 2, 0), juce::jmax(height - 2, 0), 1);
  g.setColour(juce::Colour(0xff373737));
  g.fillRect(2, 2, juce::jmax(width - 4, 0), juce::jmax(height - 4, 0));
}

juce::Font CommonLookAndFeel::getPopupMenuFont() { return juce::Font(14.0f); }

void CommonLookAndFeel::drawMenuBarBackground(juce::Graphics& g, int width, int height, bool,
                                              juce::MenuBarComponent&) {
  // There is a one-pixel line at the top and at the bottom, with the background between them. For
  // a height of 1, top is 1, bottom is 0 and the middle is empty.
  const int top = juce::jmin(height, 1);
  const int bottom = juce::jmin(height - top, 1);
  g.setColour(DisabledOutlineColor);
  g.fillRect(0, 0, width, top);
  g.fillRect(0, height - bottom, width, bottom);
  g.setColour(BackgroundColor);
  g.fillRect(0, top, width, height - top - bottom);
}

void CommonLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                     juce::ComboBox& box) {
  // Corners are square inside a ChoicePropertyComponent and 3 pixels round everywhere else.
  const float corner =
      box.findParentComponentOfClass<juce::ChoicePropertyComponent>() != nullptr ? 0.0f : 3.0f;
  g.setColour(box.findColour(juce::ComboBox::backgroundColourId));
  g.fillRoundedRectangle(0.0f, 0.0f, (float)width, (float)height, corner);
  g.setColour(box.findColour(juce::ComboBox::outlineColourId));
  // The half-pixel offset puts the one-pixel stroke on whole pixels.
  g.drawRoundedRectangle(0.5f, 0.5f, (float)juce::jmax(width - 1, 0), (float)juce::jmax(height - 1, 0),
                         corner, 1.0f);

  // The chevron is a V shape 10 pixels wide and 5 deep, placed 17 to 27 pixels from the right
  // edge. For a height of 24 its points are at y 10, 15 and 10.
  const int middle = height / 2;
  juce::Path chevron;
  chevron.startNewSubPath((float)(width - 27), (float)(middle - 2));
  chevron.lineTo((float)(width - 22), (float)(middle + 3));
  chevron.lineTo((float)(width - 17), (float)(middle - 2));
  g.setColour(
      box.findColour(juce::ComboBox::arrowColourId).withAlpha((juce::uint8)(box.isEnabled() ? 230 : 51)));
  g.strokePath(chevron,
               juce::PathStrokeType(2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

// The combo box takes ownership of the returned label.
juce::Label* CommonLookAndFeel::createComboBoxTextBox(juce::ComboBox&) { return new ComboBoxLabel(); }

// The text is laid out in bold 13 point with balanced lines no wider than 400, then padded by 14
// by 6. The tooltip sits 16 pixels below the pointer, moves left if it passes the right edge and
// jumps above if it passes the bottom. For example, with a bottom of 800, a pointer at y 790 and h
// 30, y becomes 806, which overflows, so it becomes 742.
juce::Rectangle<int> CommonLookAndFeel::getTooltipBounds(const juce::String& tipText,
                                                         juce::Point<int> screenPos,
                                                         juce::Rectangle<int> parentArea) {
  juce::AttributedString text;
  text.setJustification(juce::Justification::centred);
  text.append(tipText, juce::Font(13.0f, juce::Font::bold), juce::Colours::black);
  juce::TextLayout layout;
  layout.createLayoutWithBalancedLineLengths(text, 400.0f);

  const int w = (int)(layout.getWidth() + 14.0f);
  const int h = (int)(layout.getHeight() + 6.0f);
  int x = screenPos.x;
  if (x + w > parentArea.getRight()) x = parentArea.getRight() - w;
  int y = screenPos.y + 16;
  if (y + h > parentArea.getBottom()) y = parentArea.getBottom() - 28 - h;
  return juce::Rectangle<int>(x, y, w, h).constrainedWithin(parentArea);
}

void CommonLookAndFeel::drawStretchableLayoutResizerBar(juce::Graphics& g, int, int, bool, bool isMouseOver,
                                                        bool isMouseDragging) {
  // When the bar is neither hovered nor dragged, nothing is painted and whatever lies beneath it
  // shows through.
  if (isMouseOver || isMouseDragging) g.fillAll(BlueHighlightColor);
}

//==============================================================================
void CommonLookAndFeel::ComboBoxLabel::paint(juce::Graphics& g) {
  const juce::Font font(14.0f);
  g.setFont(font);
  g.setColour(CommonLookAndFeel::TextColor);
  const auto area = getBorderSize().subtractedFrom(getLocalBounds());
  // The number of lines is the area's height divided by the font height, and at least one. An area
  // 30 pixels high with a 14-point font allows 2 lines.
  g.drawFittedText(getText(), area, getJustificationType(),
                   juce::jmax(1, (int)((float)area.getHeight() / font.getHeight())),
                   getMinimumHorizontalScale());
}

}  // namespace Common
}  // namespace Orrery
