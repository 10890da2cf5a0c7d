// Draws a stand-in logo: the given word in light grey on a transparent
// background, framed, written as PNG. Usage: stand_in_image OUT WIDTH HEIGHT TEXT
#include <juce_graphics/juce_graphics.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // Wrong usage exits with 2, a failed write with 1.
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s OUT WIDTH HEIGHT TEXT\n", argv[0]);
    return 2;
  }
  // atoi returns 0 for text that is not a number, so such sizes fail the check below.
  const int width = std::atoi(argv[2]);
  const int height = std::atoi(argv[3]);
  if (width <= 0 || height <= 0) {
    std::fprintf(stderr, "bad size %s x %s\n", argv[2], argv[3]);
    return 2;
  }
  juce::Image image(juce::Image::ARGB, width, height, true);
  {
    juce::Graphics g(image);
    // All sizes follow the height: at 100 px the frame is inset 6, has corner radius 12 and a 3 px
    // line, and the bold text is 55 high.
    const auto area = image.getBounds().toFloat().reduced(height * 0.06f);
    g.setColour(juce::Colour(0xffd9d9d9));
    g.drawRoundedRectangle(area, height * 0.12f, juce::jmax(1.0f, height * 0.03f));
    g.setFont(juce::Font(height * 0.55f, juce::Font::bold));
    g.drawFittedText(juce::String(argv[4]), area.toNearestInt(), juce::Justification::centred, 1);
  }
  const juce::File out(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
  // FileOutputStream appends to an existing file, so the old one is deleted first.
  out.deleteFile();
  juce::FileOutputStream stream(out);
  juce::PNGImageFormat png;
  if (stream.failedToOpen() || !png.writeImageToStream(image, stream)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
