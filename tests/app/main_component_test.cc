// The main window's content: which panel shows in which connection state,
// the waiting texts and the layout.
#include "CommonLookAndFeel.h"
#include "CorvalentApplicationContext.h"
#include "RpiBootComponent.h"
#include "SystemUpdateComponent.h"
#include "UpdaterMainComponent.h"
#include "app/support/gui_test.h"

namespace Orrery::Test {
namespace {

using Orrery::Common::SystemUpdateState;
using Orrery::Common::UpdaterMainComponent;

// The context is initialised as the application does it, then a main component is built over it.
// TearDown destroys the component before the GUI fixture's own teardown.
class MainComponentTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    context.Initialize("corvalent Updater 1.0.6", "1.0.6");
    main = std::make_unique<UpdaterMainComponent>(&context);
  }
  void TearDown() override {
    main.reset();
    GuiTest::TearDown();
  }

  // Valid only while main exists; each case below that rebuilds main changes the page it returns.
  Orrery::Common::SystemUpdateComponent& page() { return *main->GetSystemUpdateComponent(); }
  // SetPendingState does not switch at once, so the loop runs until the page reports the state.
  // The ASSERT ends only this helper, not the calling test.
  void EnterState(SystemUpdateState state) {
    page().SetPendingState(state);
    ASSERT_TRUE(RunMessageLoopUntil([&] { return page().GetCurrentState() == state; }));
  }
  juce::String Status() { return main->GetConnectionComponent()->statusLabel.getText(); }

  Orrery::Corvalent::CorvalentApplicationContext context;
  std::unique_ptr<UpdaterMainComponent> main;
};

TEST_F(MainComponentTest, ConstructionShowsTheConnectionPanelOverTheHiddenPageAndPanel) {
  EXPECT_EQ(main->getBounds(), juce::Rectangle<int>(0, 0, 800, 600));
  EXPECT_TRUE(main->GetConnectionComponent()->isVisible());
  EXPECT_EQ(Status(), "Waiting for device...");
  EXPECT_FALSE(main->GetConnectionComponent()->messageLabel.isVisible());
  EXPECT_FALSE(page().isVisible());
  EXPECT_FALSE(main->GetRpiBootComponent()->isVisible());
  // The header takes 66 of the 600 pixels, leaving 534 below. The boot panel is inset 50 on each
  // side: (50, 66 + 50, 800 − 100, 534 − 100).
  EXPECT_EQ(main->GetConnectionComponent()->getBounds(), juce::Rectangle<int>(0, 66, 800, 534));
  EXPECT_EQ(page().getBounds(), juce::Rectangle<int>(0, 66, 800, 534));
  EXPECT_EQ(main->GetRpiBootComponent()->getBounds(), juce::Rectangle<int>(50, 116, 700, 434));
  // The status label sits 40% down the panel, the message below it.
  EXPECT_EQ(main->GetConnectionComponent()->statusLabel.getBounds(), juce::Rectangle<int>(0, 213, 800, 30));
  EXPECT_EQ(main->GetConnectionComponent()->messageLabel.getBounds(), juce::Rectangle<int>(0, 243, 800, 30));
}

TEST_F(MainComponentTest, ConnectionChangesSwitchPanelAndPageByTheUpdateState) {
  struct Case {
    SystemUpdateState before;
    SystemUpdateState afterConnect;
    bool pageVisibleAfterDisconnect;
    SystemUpdateState afterDisconnect;
  };
  const Case cases[] = {
      {Orrery::Common::Ready, Orrery::Common::Ready, false, Orrery::Common::Ready},
      {Orrery::Common::Finished, Orrery::Common::Ready, false, Orrery::Common::Finished},
      // Validating needs an open connection, which this window has not: a
      // Start without one starts nothing. Transferring takes the same road.
      {Orrery::Common::Transferring, Orrery::Common::Ready, false, Orrery::Common::Ready},
      // The instrument restarts during its update: the page stays and waits.
      {Orrery::Common::Installing, Orrery::Common::Finished, true, Orrery::Common::Installing},
  };
  for (const Case& c : cases) {
    // A fresh component per case, so no state or visibility from the previous case carries over;
    // assigning destroys the old one.
    main = std::make_unique<UpdaterMainComponent>(&context);
    main->HandleConnected();
    EnterState(c.before);
    main->HandleDisconnected();
    // A fixed wait, not a condition: in several cases the expected state is the unchanged one, so
    // there is nothing to poll for.
    RunMessageLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(page().GetCurrentState(), c.afterDisconnect) << c.before;
    EXPECT_EQ(page().isVisible(), c.pageVisibleAfterDisconnect) << c.before;
    EXPECT_EQ(main->GetConnectionComponent()->isVisible(), !c.pageVisibleAfterDisconnect) << c.before;
    // Only a disconnect during Installing marks the device as rebooting, which switches the
    // waiting text.
    EXPECT_EQ(main->IsDeviceRebooting(), c.before == Orrery::Common::Installing);
    if (main->IsDeviceRebooting()) {
      main->UpdateConnectionWaitingMessage();
      EXPECT_EQ(Status(), "Waiting for reboot...");
    }

    // Disconnecting may have moved the state, as Transferring falls to Ready, so the case's
    // starting state is entered again before reconnecting.
    EnterState(c.before);
    main->HandleConnected();
    EXPECT_TRUE(RunMessageLoopUntil([&] { return page().GetCurrentState() == c.afterConnect; })) << c.before;
    EXPECT_TRUE(page().isVisible());
    EXPECT_FALSE(main->GetConnectionComponent()->isVisible());
  }
}

// A 40-pixel window is shorter than the 66-pixel header, so every panel gets height 0 rather than
// a negative one.
TEST_F(MainComponentTest, WindowShorterThanTheHeaderGivesItAllTheHeight) {
  main->setSize(800, 40);
  EXPECT_EQ(main->GetConnectionComponent()->getHeight(), 0);
  EXPECT_EQ(page().getHeight(), 0);
  EXPECT_EQ(main->GetRpiBootComponent()->getHeight(), 0);
}

TEST_F(MainComponentTest, HeaderDrawsBothLogosInTheirBoxes) {
  juce::Image image(juce::Image::ARGB, 800, 600, true);
  {
    juce::Graphics g(image);
    main->paintEntireComponent(g, true);
  }
  // The maker's logo fits 80 by 33 at (8, 16); the product's 200 by 48 at (592, 9).
  auto bright = [&](int x, int y) { return image.getPixelAt(x, y).getBrightness() > 0.6f; };
  bool maker = false, product = false;
  // One row is scanned through the middle of each logo box, at y = 16 + 16 and y = 9 + 24. A
  // single bright pixel in the row counts as a drawn logo.
  for (int x = 8; x < 88; ++x) maker = maker || bright(x, 16 + 16);
  for (int x = 592; x < 792; ++x) product = product || bright(x, 9 + 24);
  EXPECT_TRUE(maker);
  EXPECT_TRUE(product);
  // The point between the two boxes shows the plain background colour, so neither logo spills
  // there.
  EXPECT_EQ(image.getPixelAt(400, 33).getARGB(),
            Orrery::Common::CommonLookAndFeel::BackgroundColor.getARGB());
}

}  // namespace
}  // namespace Orrery::Test
