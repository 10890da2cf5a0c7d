// The application's connection handling against simulated instruments found
// through a scripted DNS-SD daemon: attempts that meet an update's restart,
// an attempt begun while an earlier one's failure is reported, one begun as
// the page gives up waiting for a restart, a pick from the "Device" menu
// once it has given up, and a connection closed as it is accepted.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "announce.h"
#include "fake_dns_sd.h"
#include "support/dnssd_test_main.h"
#include "update_fixture.h"

namespace Orrery::Test {
namespace {

using namespace std::chrono_literals;
using Common::Finished;
using Common::Installing;
using Common::Ready;

class ConnectionHandlingTest : public NetworkUpdateTest {
protected:
  void Announce(const std::string& name, const std::string& host, bool add = true) {
    Orrery::Test::Announce(dnsSd, name, host, add);
  }

  std::vector<std::string> AlertTexts() const {
    std::vector<std::string> texts;
    for (const auto& alert : alertWatcher.alerts)
      texts.push_back((alert.title + ": " + alert.message).toStdString());
    return texts;
  }

  // The "Device" menu's items, as the menu bar gets them.
  std::vector<juce::PopupMenu::Item> DeviceItems() {
    const juce::PopupMenu menu = app->GetMenuModel()->getMenuForIndex(1, "Device");
    std::vector<juce::PopupMenu::Item> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) items.push_back(it.getItem());
    return items;
  }

  // An instrument T-1 that stays away `restart` for its update's restart,
  // announced and connected: the page is Ready.
  void ConnectAnInstrumentThatRestartsIn(std::chrono::milliseconds restart) {
    Simulator::Settings settings = InstrumentSettings();
    settings.restart_time = restart;
    StartInstrument(settings);
    UsePackage(SmallPackage());
    Start();
    Page().GetThread().UsePackage(package.getData(), package.getSize());
    ASSERT_TRUE(dnsSd.WaitForCount(1));
    Announce("Vesk corvalent T-1", "127.0.0.1.");  // discovery connects it
    ASSERT_TRUE(RunMessageLoopUntil([&] {
      return app->GetContext()->connected && Page().isVisible() && Page().GetCurrentState() == Ready;
    }));
  }

  // Start pressed: the update runs until the instrument has gone for its
  // restart and its server is not back yet.
  void UpdateUntilTheInstrumentIsAway() {
    Click(Page().GetFirstButton());
    ASSERT_TRUE(WaitForState(Installing));
    ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected; }));
    ASSERT_TRUE(RunMessageLoopUntil([&] { return !instrument->Serving(); }));
    ASSERT_EQ(instrument->Restarts(), 0);  // its server is still down
  }

  // The "Device" menu's items, ticked or not.
  std::vector<bool> DeviceItemsTicked() {
    std::vector<bool> ticked;
    for (const auto& item : DeviceItems()) ticked.push_back(item.isTicked);
    return ticked;
  }

  bool ClientClosed() { return app->GetContext()->client->IsClosed(); }

  FakeDnsSd dnsSd;  // the application's discovery talks to a scripted daemon
};

// A real instrument's system, and its DNS-SD announcement, is often up
// before its server answers. Announced again while its server is still down
// after the update's restart, it gets the restart wait's quiet try, whose
// failure is no error: no alert in the middle of the install, and the
// update ends as the restart decides.
TEST_F(ConnectionHandlingTest, AnnouncedAgainWhileItsServerIsStillDownDuringTheRestart) {
  // Long enough for the five tries meant for a user's choice to run out.
  ASSERT_NO_FATAL_FAILURE(ConnectAnInstrumentThatRestartsIn(9000ms));
  ASSERT_NO_FATAL_FAILURE(UpdateUntilTheInstrumentIsAway());
  Announce("Vesk corvalent T-1", "", false);
  Announce("Vesk corvalent T-1", "127.0.0.1.");
  bool alertWhileInstalling = false;
  ASSERT_TRUE(RunMessageLoopUntil(
      [&] {
        alertWhileInstalling = alertWhileInstalling || !alertWatcher.alerts.empty();
        return Page().GetCurrentState() == Finished;
      },
      60s))
      << ::testing::PrintToString(AlertTexts());
  EXPECT_FALSE(alertWhileInstalling);
  EXPECT_EQ(Message(), "Update complete!");
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: 1.0.6");
  RunMessageLoopFor(300ms);
  EXPECT_EQ(AlertTexts(), std::vector<std::string>{});
  EXPECT_EQ(instrument->Observe().update_starts, 1);
}

// The install timer runs out while the instrument is still away for its
// restart; its DNS-SD service never goes away, so no change of discovery
// tells when it is back. Nothing is ticked while nothing is connected, and
// once it serves again the user's pick from the "Device" menu connects it:
// the page leaves its "Unable to confirm" for the version now installed.
TEST_F(ConnectionHandlingTest, APickOnceTheRestartWaitHasRunOutConnectsTheInstrument) {
  // Away long enough for the install timer to be run out first; its
  // announcement is never withdrawn.
  ASSERT_NO_FATAL_FAILURE(ConnectAnInstrumentThatRestartsIn(8000ms));
  EXPECT_EQ(DeviceItemsTicked(), std::vector<bool>{true});
  ASSERT_NO_FATAL_FAILURE(UpdateUntilTheInstrumentIsAway());
  EXPECT_EQ(DeviceItemsTicked(), std::vector<bool>{false});
  Page().timerCallback();  // the install timer runs out
  ASSERT_TRUE(WaitForState(Finished));
  EXPECT_EQ(Message(), "Unable to confirm that update completed successfully");
  EXPECT_TRUE(app->GetContext()->connectedHostTarget.isEmpty());

  ASSERT_TRUE(RunMessageLoopUntil([&] { return instrument->Restarts() == 1 && instrument->Serving(); }, 30s));
  // A quiet try begun before the timer ran out may still hold the menu.
  ASSERT_TRUE(RunMessageLoopUntil([&] {
    const auto items = DeviceItems();
    return items.size() == 1 && items[0].isEnabled;
  }));
  EXPECT_FALSE(DeviceItems()[0].isTicked);
  EXPECT_EQ(instrument->Observe().clients.size(), 0u);
  app->GetMenuModel()->menuItemSelected(300, 1);
  ASSERT_TRUE(RunMessageLoopUntil(
      [&] { return app->GetContext()->connected && Page().GetCurrentState() == Ready; }, 20s))
      << ::testing::PrintToString(AlertTexts());
  EXPECT_TRUE(Page().isVisible());
  EXPECT_EQ(Message(), "Press start to begin update");
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: 1.0.6");
  EXPECT_EQ(DeviceItemsTicked(), std::vector<bool>{true});
  EXPECT_EQ(instrument->Observe().clients.size(), 1u);
  EXPECT_EQ(AlertTexts(), std::vector<std::string>{});
  EXPECT_FALSE(app->GetContext()->busy);
}

// An instrument that takes its identify requests and never answers, and a
// second one picked from the "Device" menu while the first one's failure is
// reported (the alert runs the message loop, and the menu is usable). The
// report ends without undoing the pick: connected to the second, its page
// shown, ticked in the menu.
TEST_F(ConnectionHandlingTest, AnInstrumentPickedWhileAFailureIsReportedStaysConnected) {
  Simulator::Settings settings = InstrumentSettings();
  settings.faults["IdentifyServer"] = MakeFault(Simulator::Fault::Kind::kDrop);
  StartInstrument(settings);
  Simulator::Settings otherSettings = InstrumentSettings();
  otherSettings.bind_address = "127.0.0.2";
  otherSettings.root = (storage.path() / "other").string();
  otherSettings.identity.serial = "T-2";
  Simulator::SimulatedInstrument& other = StartOtherInstrument(otherSettings);
  Start();
  alertWatcher.clientClosed = [this] { return ClientClosed(); };
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  Announce("Vesk corvalent T-1", "127.0.0.1.");
  Announce("Vesk corvalent T-2", "127.0.0.2.");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetNetworkDiscovery()->GetNumHosts() == 2; }));

  // The user waits a while before closing the alert, and picks the other
  // instrument meanwhile; it connects before the alert is closed.
  alertWatcher.holdFor = 3000ms;
  bool picked = false;
  alertWatcher.whileOpen = [&] {
    if (!std::exchange(picked, true)) app->GetMenuModel()->menuItemSelected(301, 1);
  };
  app->GetMenuModel()->menuItemSelected(300, 1);
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !alertWatcher.alerts.empty() && !alertWatcher.Open(); }, 30s));
  RunMessageLoopFor(500ms);
  EXPECT_EQ(AlertTexts(), std::vector<std::string>{"Connection Error: Unable to connect to the device"});
  EXPECT_TRUE(picked);
  EXPECT_FALSE(ClientClosed());
  EXPECT_TRUE(app->GetContext()->connected);
  EXPECT_EQ(app->GetContext()->connectedHostTarget, "127.0.0.2.");
  EXPECT_TRUE(Page().isVisible());
  EXPECT_FALSE(Main().GetConnectionComponent()->isVisible());
  EXPECT_EQ(Page().GetCurrentState(), Ready);
  EXPECT_EQ(Page().GetDeviceLabel().getText(), "Device: Vesk corvalent T-2");
  EXPECT_EQ(DeviceItemsTicked(), std::vector<bool>({false, true}));
  EXPECT_EQ(other.Observe().registrations, 1);
  EXPECT_FALSE(app->GetContext()->busy);
}

// Holds the first close told once armed, as a descheduled thread would be
// held, until the test lets it go. Added after the application's listener, so
// that the application has heard the close's start by then.
class CloseHolder : public Orrery::Client::ConnectionListener {
public:
  void ConnectedToServer(Orrery::Client*) override {}
  void DisconnectedFromServer(Orrery::Client*) override {
    std::unique_lock<std::mutex> lock(mutex);
    if (!std::exchange(armed, false)) return;
    holding = true;
    changed.notify_all();
    // Bounded: a test that never lets go fails on its own.
    changed.wait_for(lock, kBound, [this] { return released; });
  }
  void ClientClosed(Orrery::Client*) override {}

  void Arm() {
    const std::lock_guard<std::mutex> lock(mutex);
    armed = true;
  }
  bool WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kBound, [this] { return holding; });
  }
  bool Holding() {
    const std::lock_guard<std::mutex> lock(mutex);
    return holding && !released;
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

private:
  static constexpr std::chrono::seconds kBound{20};
  // Guards the flags below; nothing else is taken while it is held.
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool holding = false;
  bool released = false;
};

class ClosedAsAcceptedTest : public ConnectionHandlingTest {
protected:
  CloseHolder closeHolder;
  // Set: the next root look-up of a client is answered after a goodbye, once
  // the client thread's close of that connection is held.
  std::atomic<bool> sayGoodbye{false};
  std::atomic<Simulator::SimulatedInstrument*> goodbyeFrom{nullptr};
};

// The instrument says goodbye as a connection is accepted. The client thread
// tells its close (the application posts the disconnection) and is slow to
// finish it, so the attempt's checks pass meanwhile and its outcome is
// handled after the disconnection, the client not closed yet. That outcome is
// no connection: the windows stay disconnected, nothing is ticked, and the
// instrument announced again is connected again.
TEST_F(ClosedAsAcceptedTest, AnOutcomeAfterItsConnectionsCloseIsNoConnection) {
  Simulator::Settings settings = InstrumentSettings();
  settings.log_calls = true;
  settings.log = [this, keep = settings.log](const std::string& line) {
    keep(line);
    // The attempt's first check asks for the root's digest.
    if (line.rfind("ObjectService.GetDigest", 0) == 0 && sayGoodbye.exchange(false)) {
      goodbyeFrom.load()->PublishQuitting();
      closeHolder.WaitUntilHolding();
    }
  };
  goodbyeFrom = &StartInstrument(settings);
  Start();
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  Announce("Vesk corvalent T-1", "127.0.0.1.");
  ASSERT_TRUE(RunMessageLoopUntil([&] {
    return app->GetContext()->connected && Page().isVisible() && Message() == "Press start to begin update";
  }));
  // The first attempt has registered the application.
  Orrery::Client& client = *app->GetContext()->client;
  client.AddConnectionListener(&closeHolder);
  ASSERT_TRUE(instrument->PublishQuitting());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected && ClientClosed(); }));

  closeHolder.Arm();
  sayGoodbye = true;
  Announce("Vesk corvalent T-1", "", false);
  Announce("Vesk corvalent T-1", "127.0.0.1.");
  // Holding begins inside the attempt, so it is over once nothing connects.
  ASSERT_TRUE(RunMessageLoopUntil([&] { return closeHolder.Holding() && !app->IsConnecting(); }, 20s));
  EXPECT_FALSE(ClientClosed());
  EXPECT_FALSE(app->GetContext()->connected);
  EXPECT_FALSE(Page().isVisible());
  closeHolder.Release();
  ASSERT_TRUE(RunMessageLoopUntil([&] { return ClientClosed(); }));
  EXPECT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected; }, 2s));
  EXPECT_FALSE(Page().isVisible());
  EXPECT_TRUE(Main().GetConnectionComponent()->isVisible());
  EXPECT_EQ(DeviceItemsTicked(), std::vector<bool>{false});

  Announce("Vesk corvalent T-1", "", false);
  Announce("Vesk corvalent T-1", "127.0.0.1.");
  EXPECT_TRUE(RunMessageLoopUntil(
      [&] { return app->GetContext()->connected && !ClientClosed() && Page().GetCurrentState() == Ready; },
      20s));
  EXPECT_TRUE(Page().isVisible());
  EXPECT_EQ(DeviceItemsTicked(), std::vector<bool>{true});
  EXPECT_EQ(AlertTexts(), std::vector<std::string>{});
  client.RemoveConnectionListener(&closeHolder);
}

// The instrument holds back its refusal of the start request, silent
// meanwhile, so the client closes itself and the page sets the disconnection
// aside. An attempt to connect begun after the run has given up waiting but
// before the page has shown Ready (as discovery's tick may) decides what the
// windows show, whether it connects or fails: never the page on a closed
// client.
class AttemptAsTheRestartWaitEndsTest : public ConnectionHandlingTest,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P(AttemptAsTheRestartWaitEndsTest, DecidesTheWindows) {
  const bool connects = GetParam();
  Simulator::Settings settings = InstrumentSettings();
  settings.refuse_update = "Battery too low";
  HoldAnswers(settings, "StartSystemUpdate", 6000ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return instrument->Observe().update_starts == 1; }, 20s));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected; }, 20s));  // silent: closed
  ASSERT_TRUE(Page().IsAwaitingStartAnswer());
  ASSERT_TRUE(Page().isVisible());
  if (!connects) instrument->SetFault("IdentifyServer", MakeFault(Simulator::Fault::Kind::kDrop));

  // The message loop is held until the run has its answer: Ready is then
  // pending, not yet applied.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (Page().IsAwaitingStartAnswer() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(Page().IsAwaitingStartAnswer());
  ASSERT_NE(Page().GetCurrentState(), Ready);
  app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");
  ASSERT_TRUE(app->IsConnecting());

  ASSERT_TRUE(RunMessageLoopUntil(
      [&] { return !app->IsConnecting() && alertWatcher.alerts.size() == (connects ? 1u : 2u); }, 30s))
      << ::testing::PrintToString(AlertTexts());
  RunMessageLoopFor(500ms);
  EXPECT_EQ(Page().GetCurrentState(), Ready);
  EXPECT_FALSE(app->GetContext()->busy);
  EXPECT_EQ(ClientClosed(), !connects);
  EXPECT_EQ(app->GetContext()->connected, connects);
  EXPECT_EQ(Page().isVisible(), connects);
  EXPECT_EQ(Main().GetConnectionComponent()->isVisible(), !connects);
  if (connects) {
    EXPECT_EQ(AlertTexts(), std::vector<std::string>{"System Update Failed: Battery too low"});
    EXPECT_EQ(Message(), "Press start to begin update");
  } else {
    EXPECT_EQ(AlertTexts(), std::vector<std::string>({"System Update Failed: Battery too low",
                                                      "Connection Error: Unable to connect to the device"}));
    EXPECT_EQ(Main().GetConnectionComponent()->statusLabel.getText(), "Waiting for device...");
  }
}

INSTANTIATE_TEST_SUITE_P(ConnectsOrFails, AttemptAsTheRestartWaitEndsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Connects" : "Fails");
                         });

}  // namespace
}  // namespace Orrery::Test

int main(int argc, char** argv) {
  return Orrery::Test::RunTestsOnDesktopSide(argc, argv, Orrery::Test::DnsSdNetworkOptions());
}
