// The whole network update as a user meets it: the application finds the
// simulated instrument (the program, on its own host of a private network)
// through DNS-SD and real avahi daemons, connects, and updates it with the
// embedded package: validation, transfer, restart, reconnection, and
// "Update complete!" with the instrument reporting the new version.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/dnssd_test_main.h"
#include "support/running_instrument.h"
#include "update_fixture.h"

namespace Orrery::Test {
namespace {

using namespace std::chrono_literals;
using Common::Finished;
using Common::Installing;
using Common::Ready;
using Common::Transferring;
using Common::Validating;

class NetworkUpdateRoadTest : public NetworkUpdateTest {};

TEST_F(NetworkUpdateRoadTest, FindsTheInstrumentAndUpdatesItEndToEnd) {
  Start();
  // One instrument on the network: connected without being asked.
  ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetContext()->connected; }, 20s));
  ASSERT_TRUE(
      RunMessageLoopUntil([&] { return Page().isVisible() && Message() == "Press start to begin update"; }));
  EXPECT_EQ(app->GetContext()->connectedServiceName, "Vesk corvalent SIM-0001");
  EXPECT_EQ(app->GetContext()->connectedHostTarget, "orrery-sim-host.local.");
  EXPECT_EQ(Page().GetDeviceLabel().getText(), "Device: Vesk corvalent SIM-0001");
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: 1.0.5");
  EXPECT_EQ(Page().GetNewVersionLabel().getText(), "New version: 1.0.6");

  Click(Page().GetFirstButton());  // "Start", with the package the build embeds
  ASSERT_TRUE(WaitForState(Validating, 2s));
  EXPECT_EQ(Message(), "Validating updater files...");
  ASSERT_TRUE(WaitForState(Transferring, 20s));
  EXPECT_EQ(Message(), "Transferring files...");
  ASSERT_TRUE(WaitForState(Installing, 20s));
  EXPECT_EQ(Message(), "Installing update. Do not power off. Screen may go black for a few seconds.");
  EXPECT_TRUE(Page().isTimerRunning());
  RunMessageLoopFor(300ms);
  ASSERT_TRUE(TakeScreenshot(screenshotPath("installing")));

  // The instrument restarts and is announced again; the application finds
  // it by its host target and reads the new version.
  ASSERT_TRUE(WaitForState(Finished, 60s));
  EXPECT_EQ(Message(), "Update complete!");
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: 1.0.6");
  EXPECT_TRUE(app->GetContext()->connected);
  EXPECT_TRUE(DesktopSide::WaitForInstrumentLine("back with version 1.0.6", 0, 1s).has_value());
  EXPECT_TRUE(alertWatcher.alerts.empty());
  RunMessageLoopFor(300ms);
  ASSERT_TRUE(TakeScreenshot(screenshotPath("complete")));
}

TEST_F(NetworkUpdateRoadTest, TwoInstrumentsWaitForTheUserToPickOne) {
  // A second instrument, announced from this host too.
  Simulator::Settings settings = InstrumentSettings();
  settings.port = 50000;  // on this host, beside the other on its own
  settings.bind_address = "*";
  settings.announce = true;
  settings.identity.serial = "SECOND";
  StartInstrument(settings);
  WaitFor([&] { return !instrument->AnnouncedName().empty(); }, 15s);
  ASSERT_EQ(instrument->AnnouncedName(), "Vesk corvalent SECOND");

  Start();
  auto* status = FindComponent<juce::Label>(Main(), "Connection Status");
  auto* message = FindComponent<juce::Label>(Main(), "Message");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(RunMessageLoopUntil([&] { return status->getText() == "Please select a device"; }, 20s));
  EXPECT_EQ(message->getText(), "Multiple devices detected. Please select one from the Devices menu.");
  EXPECT_FALSE(app->GetContext()->connected);
  RunMessageLoopFor(500ms);
  EXPECT_FALSE(app->GetContext()->connected);  // nothing connected by itself

  std::vector<juce::String> names;
  {
    const juce::ScopedLock lock(app->GetNetworkDiscovery()->GetLock());
    for (auto* host : app->GetNetworkDiscovery()->hosts) names.push_back(juce::String(host->GetName()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<juce::String>{"Vesk corvalent SECOND", "Vesk corvalent SIM-0001"}));

  // The "Device" menu lists both, by service name and (their host names not
  // being the instrument's own) host name; none is ticked.
  juce::PopupMenu menu;
  app->CreateMenu(menu, "Device");
  std::vector<juce::String> items;
  for (juce::PopupMenu::MenuItemIterator item(menu); item.next();) {
    items.push_back(item.getItem().text);
    EXPECT_FALSE(item.getItem().isTicked);
    EXPECT_TRUE(item.getItem().isEnabled);
  }
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<juce::String>{"Vesk corvalent SECOND (orrery-desktop.local.)",
                                              "Vesk corvalent SIM-0001 (orrery-sim-host.local.)"}));
  RunMessageLoopFor(300ms);
  ASSERT_TRUE(TakeScreenshot(screenshotPath()));

  // Picking one connects it and ticks it; picking the other switches over.
  auto pick = [&](const juce::String& name) {
    const juce::ScopedLock lock(app->GetNetworkDiscovery()->GetLock());
    const auto& hosts = app->GetNetworkDiscovery()->hosts;
    for (size_t i = 0; i < hosts.size(); ++i)
      if (juce::String(hosts[i]->GetName()) == name) return 300 + static_cast<int>(i);
    return 0;
  };
  app->HandleMainMenuCommand(pick("Vesk corvalent SIM-0001"));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetContext()->connected; }));
  EXPECT_EQ(app->GetContext()->connectedHostTarget, "orrery-sim-host.local.");
  app->HandleMainMenuCommand(pick("Vesk corvalent SECOND"));
  EXPECT_TRUE(app->GetContext()->busy);  // the menu is off until the switch is done
  ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetContext()->connected && !app->GetContext()->busy; }));
  EXPECT_EQ(app->GetContext()->connectedServiceName, "Vesk corvalent SECOND");
  EXPECT_EQ(app->GetContext()->connectedHostTarget, "orrery-desktop.local.");
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

}  // namespace
}  // namespace Orrery::Test

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;
  options.instrument_program = SIMULATED_INSTRUMENT_PROGRAM;
  // Slow writes, so that Transferring lasts long enough to be seen.
  options.instrument_args = {"--restart-ms", "1000", "--fault", "WriteFile=delay:200"};
  return Orrery::Test::RunTestsOnDesktopSide(argc, argv, options);
}
