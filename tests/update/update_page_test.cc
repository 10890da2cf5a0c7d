// The network update page against a simulated instrument: its states with
// their texts and buttons, and how each failure ends. The instrument runs in
// the test process on the instrument's port of a private network host.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "announce.h"
#include "fake_dns_sd.h"
#include "package_builder.h"
#include "support/dnssd_test_main.h"
#include "update_fixture.h"

namespace Orrery::Test {
namespace {

using namespace std::chrono_literals;
using Common::Finished;
using Common::Installing;
using Common::Ready;
using Common::Transferring;
using Common::Validating;
using Buttons = std::vector<juce::String>;

class UpdatePageTest : public NetworkUpdateTest {
protected:
  // Cancel and Start while the run still waits in its delete of the old
  // files: that run goes on, shown transferring, and completes with one
  // delete and one start request.
  void CancelAndStartAgainWhileTheRunDeletes() {
    Click(Page().GetSecondButton());
    ASSERT_TRUE(WaitForState(Ready));
    Click(Page().GetFirstButton());
    ASSERT_TRUE(WaitForState(Transferring, 3s)) << Message();
    EXPECT_EQ(Message(), "Transferring files...");
    EXPECT_EQ(VisibleButtons(), Buttons{"Cancel"});
    EXPECT_EQ(instrument->Observe().write_calls, 0);  // still in the delete

    ASSERT_TRUE(WaitForState(Finished, 60s)) << Message();
    EXPECT_EQ(Message(), "Update complete!");
    EXPECT_EQ(LoggedLines("FileSystemService.DeleteFile"), 1);
    EXPECT_EQ(LoggedLines("FileSystemService.StartSystemUpdate"), 1);
    EXPECT_TRUE(alertWatcher.alerts.empty());
  }
};

TEST_F(UpdatePageTest, RunsAnUpdateThroughEveryStateToUpdateComplete) {
  // Slow writes, so that Transferring lasts long enough to be seen (states
  // requested before the page handles them are coalesced).
  Simulator::Settings settings = InstrumentSettings();
  DelayAnswers(settings, "WriteFile", 300ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  auto& page = Page();
  EXPECT_EQ(page.GetDeviceLabel().getText(), "Device: Vesk corvalent T-1");
  EXPECT_EQ(page.GetCurrentVersionLabel().getText(), "Current version: 1.0.5");
  EXPECT_EQ(page.GetNewVersionLabel().getText(), "New version: 1.0.6");
  EXPECT_TRUE(page.GetNewVersionLabel().isVisible());
  EXPECT_EQ(VisibleButtons(), Buttons{"Start"});
  EXPECT_FALSE(page.GetProgressBar().isVisible());
  EXPECT_FALSE(app->GetContext()->busy);
  const auto observed = instrument->Observe();
  EXPECT_TRUE(observed.clock.has_value());
  EXPECT_EQ(observed.prevent_activity, std::optional<bool>(false));

  Click(page.GetFirstButton());
  ASSERT_TRUE(WaitForState(Validating, 2s));
  EXPECT_EQ(Message(), "Validating updater files...");
  EXPECT_EQ(VisibleButtons(), Buttons{"Cancel"});
  EXPECT_TRUE(page.GetProgressBar().isVisible());
  EXPECT_TRUE(app->GetContext()->busy);

  ASSERT_TRUE(WaitForState(Transferring));
  EXPECT_EQ(Message(), "Transferring files...");
  ASSERT_TRUE(WaitForState(Installing));
  EXPECT_EQ(Message(), "Installing update. Do not power off. Screen may go black for a few seconds.");
  EXPECT_EQ(VisibleButtons(), Buttons{});
  // 90 s estimated: the timer allows 12 s more, the bar fills in 90 s.
  EXPECT_EQ(page.getTimerInterval(), 102000);
  EXPECT_TRUE(page.GetProgressBar().isTimerRunning());

  // The instrument restarts with the new version and is connected again
  // (it is not announced here: the page's own retries find it).
  ASSERT_TRUE(WaitForState(Finished, 30s));
  EXPECT_EQ(Message(), "Update complete!");
  EXPECT_EQ(page.GetCurrentVersionLabel().getText(), "Current version: 1.0.6");
  EXPECT_EQ(VisibleButtons(), Buttons{"Quit"});
  EXPECT_FALSE(page.GetNewVersionLabel().isVisible());
  EXPECT_EQ(page.GetProgressBar().GetValue(), 1.0);
  EXPECT_FALSE(app->GetContext()->busy);
  EXPECT_EQ(instrument->InstalledVersion(), "1.0.6");
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

TEST_F(UpdatePageTest, ARestartThatNeverComesBackCannotBeConfirmed) {
  StartInstrument();
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Installing));
  instrument->Stop();  // gone for good
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected; }));
  EXPECT_TRUE(Page().isVisible());  // the page waits for the reboot
  Page().timerCallback();           // the install timer runs out
  ASSERT_TRUE(WaitForState(Finished));
  EXPECT_EQ(Message(), "Unable to confirm that update completed successfully");
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: Unknown");
  EXPECT_EQ(VisibleButtons(), Buttons{"Quit"});
}

// A refused start: the instrument answered and installed nothing, so the
// page shows its answer and offers "Start" again, whether the instrument stays
// up or restarts anyway (then it is connected again as after any restart;
// here the test connects it, as discovery would).
class RefusedStartTest : public NetworkUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedStartTest, ShowsTheAnswerAndReturnsToReady) {
  const bool restart = GetParam();
  Simulator::Settings settings = InstrumentSettings();
  settings.refuse_update = "Battery too low";
  settings.restart_after_refusal = restart;
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  bool installing = false;
  const auto watch = [&](const std::function<bool()>& until, std::chrono::milliseconds limit = 20s) {
    return RunMessageLoopUntil(
        [&] {
          installing = installing || Page().GetCurrentState() == Installing;
          return until();
        },
        limit);
  };
  Click(Page().GetFirstButton());
  ASSERT_TRUE(watch([&] { return !alertWatcher.alerts.empty(); }));
  EXPECT_EQ(alertWatcher.alerts[0].title, "System Update Failed");
  EXPECT_EQ(alertWatcher.alerts[0].message, "Battery too low");
  if (restart) {
    ASSERT_TRUE(instrument->WaitUntilServing(1, 10s));
    ASSERT_TRUE(watch([&] { return !app->GetContext()->connected; }));
    app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");
  }
  ASSERT_TRUE(watch([&] { return Page().isVisible() && Page().GetCurrentState() == Ready; }));
  watch([] { return false; }, 300ms);
  EXPECT_FALSE(installing);
  EXPECT_EQ(Message(), "Press start to begin update");
  EXPECT_EQ(VisibleButtons(), Buttons{"Start"});
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: 1.0.5");
  EXPECT_FALSE(Page().isTimerRunning());
  EXPECT_FALSE(app->GetContext()->busy);
  EXPECT_TRUE(app->GetContext()->connected);
  EXPECT_EQ(instrument->Observe().update_starts, 1);
  EXPECT_EQ(alertWatcher.alerts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(StaysUpOrRestarts, RefusedStartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Restarts" : "StaysUp");
                         });

// The instrument takes the start request and restarts with the new version,
// but its answer never comes: no alert, and the version read once it is back
// completes the update. It comes back either before the request has run out
// of time (discovery connects it; the test does so here) or after, found by
// the page's own tries.
class UnansweredStartTest : public NetworkUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnansweredStartTest, CompletesTheUpdateWithoutAnAlert) {
  const bool connectedWhileWaiting = GetParam();
  Simulator::Settings settings = InstrumentSettings();
  DelayAnswers(settings, "StartSystemUpdate", 120s);  // due after the restart, and so lost
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return instrument->Restarts() == 1 && instrument->Serving(); }, 20s));
  EXPECT_EQ(instrument->InstalledVersion(), "1.0.6");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected; }));
  EXPECT_TRUE(Page().isVisible());  // the restart was expected
  if (connectedWhileWaiting) {
    // The restart drops the connection, which may already have ended the
    // start request as unanswered.
    EXPECT_THAT(Page().GetCurrentState(), ::testing::AnyOf(Transferring, Installing));
    app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");
  }
  ASSERT_TRUE(WaitForState(Finished, 60s));
  EXPECT_EQ(Message(), "Update complete!");
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: 1.0.6");
  EXPECT_EQ(VisibleButtons(), Buttons{"Quit"});
  RunMessageLoopFor(200ms);
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(BackBeforeOrAfterTheDeadline, UnansweredStartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ConnectedWhileWaiting" : "FoundByThePage");
                         });

// The answer to the start request decides how the run ends. One that cannot
// be read tells nothing of what the instrument did (this one started its
// update), so the page waits for the restart as without an answer. An error
// the instrument itself sends is a refusal, shown in words: its own text, or
// a sentence when it has none, never the transport's status.
struct StartAnswer {
  const char* name;
  Simulator::Fault fault;
  const char* alert;  // null: none
  Common::SystemUpdateState end;
  const char* message;
};

Simulator::Fault ErrorAnswer(vrpc::rpc_response_header::application_error_code code, const char* text) {
  Simulator::Fault fault = MakeFault(Simulator::Fault::Kind::kErrorHeader);
  fault.application_error = code;
  fault.error_text = text;
  return fault;
}

const StartAnswer kStartAnswers[] = {
    {"Unreadable", MakeFault(Simulator::Fault::Kind::kGarbled), nullptr, Finished, "Update complete!"},
    {"ErrorWithItsText", ErrorAnswer(vrpc::rpc_response_header::INVALID_MESSAGE, "Cannot read the request"),
     "Cannot read the request", Ready, "Press start to begin update"},
    {"ErrorWithoutText", ErrorAnswer(vrpc::rpc_response_header::METHOD_NOT_IMPLEMENTED, ""),
     "The device refused to start the update.", Ready, "Press start to begin update"},
};

void PrintTo(const StartAnswer& answer, std::ostream* out) { *out << answer.name; }

class StartAnswerTest : public NetworkUpdateTest, public ::testing::WithParamInterface<StartAnswer> {};

TEST_P(StartAnswerTest, EndsAsTheAnswerSays) {
  const StartAnswer& answer = GetParam();
  Simulator::Settings settings = InstrumentSettings();
  settings.faults["StartSystemUpdate"] = answer.fault;
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  const auto alertTexts = [&] {
    std::vector<std::string> texts;
    for (const auto& alert : alertWatcher.alerts)
      texts.push_back((alert.title + ": " + alert.message).toStdString());
    return texts;
  };
  ASSERT_TRUE(RunMessageLoopUntil(
      [&] { return !alertWatcher.alerts.empty() || Page().GetCurrentState() == Finished; }, 60s));
  ASSERT_TRUE(WaitForState(answer.end)) << ::testing::PrintToString(alertTexts());
  EXPECT_EQ(Message(), answer.message);
  RunMessageLoopFor(200ms);
  if (answer.alert == nullptr)
    EXPECT_EQ(alertTexts(), std::vector<std::string>{});
  else
    EXPECT_EQ(alertTexts(), std::vector<std::string>{"System Update Failed: " + std::string(answer.alert)});
}

INSTANTIATE_TEST_SUITE_P(Answers, StartAnswerTest, ::testing::ValuesIn(kStartAnswers),
                         [](const ::testing::TestParamInfo<StartAnswer>& info) {
                           return std::string(info.param.name);
                         });

// Deleting a large earlier package takes the instrument longer than an
// ordinary call (and than a file write) may last.
TEST_F(UpdatePageTest, ASlowDeleteOfTheOldFilesStillCompletes) {
  Simulator::Settings settings = InstrumentSettings();
  DelayAnswers(settings, "DeleteFile", 5000ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Finished, 60s));
  EXPECT_EQ(Message(), "Update complete!");
  EXPECT_TRUE(alertWatcher.alerts.empty());
  EXPECT_EQ(instrument->InstalledVersion(), "1.0.6");
}

// Quitting while an attempt to connect waits for an instrument that takes
// its identify request and never answers: a quiet try while the page waits
// for the restart, or connecting as after discovery (five tries). The quit
// ends the attempt with the try under way, and nothing is reported.
class QuitWhileConnectingTest : public NetworkUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitWhileConnectingTest, EndsTheAttemptWithItsCurrentTry) {
  const bool restarting = GetParam();
  Simulator::Settings settings = InstrumentSettings();
  StartInstrument(settings);
  if (restarting) {
    UsePackage(SmallPackage());
    StartAndConnect();
    // From its restart on, the instrument stays silent.
    instrument->SetFault("IdentifyServer", MakeFault(Simulator::Fault::Kind::kDrop));
    Click(Page().GetFirstButton());
    ASSERT_TRUE(WaitForState(Installing));
    ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected; }));
    app->RetryConnectionWhileRebooting();
  } else {
    instrument->SetFault("IdentifyServer", MakeFault(Simulator::Fault::Kind::kDrop));
    Start();
    app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");
  }
  ASSERT_TRUE(RunMessageLoopUntil([&] { return unansweredIdentifies > 0; }));
  ASSERT_TRUE(app->IsConnecting());  // the try waits for its answer
  const int triesAtQuit = unansweredIdentifies;
  const auto quitBegan = std::chrono::steady_clock::now();
  Quit();
  // One try waits at most its identify deadline (1 s); the bound is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - quitBegan, 20s);
  // No further try, beyond one that may have begun as the quit did.
  EXPECT_LE(unansweredIdentifies, triesAtQuit + 1);
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(RetryOrConnect, QuitWhileConnectingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "QuietRetryWhileRestarting"
                                                         : "ConnectAfterDiscovery");
                         });

// Each failure of a run: its alert, the page back in Ready, nothing started.
struct Failure {
  const char* name;
  std::function<void(Simulator::Settings&)> instrument;
  std::function<juce::MemoryBlock()> package;
  const char* alert;
  int writesAtMost;
};

const Failure kFailures[] = {
    {"WriteFailingHalfWay", [](Simulator::Settings& s) { s.fail_write_after = 2; },
     [] { return SmallPackage(); }, "File transfer failed", 2},
    {"DigestMismatch",
     {},
     [] {
       Orrery::UpdateTest::PackageBuilder builder("1.0.6");
       builder.Add("1.0.6/rootfs.tgz", std::string(1000, 'r'), false)
           .List("rootfs.tgz", std::string(32, '0'));
       builder.Add("1.0.6/fw.bin", "f");
       return builder.Build();
     },
     "Invalid updater files",
     0},
    {"FailedDeleteOfTheOldFiles",
     [](Simulator::Settings& s) { s.faults["DeleteFile"] = MakeFault(Simulator::Fault::Kind::kErrorHeader); },
     [] { return SmallPackage(); }, "File transfer failed", 0},
    {"NoPackage", {}, [] { return juce::MemoryBlock("PK", 2); }, "Unable to read file", 0},
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class FailedRunTest : public NetworkUpdateTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailedRunTest, EndsInReadyWithItsAlert) {
  const Failure& failure = GetParam();
  Simulator::Settings settings = InstrumentSettings();
  if (failure.instrument) failure.instrument(settings);
  StartInstrument(settings);
  UsePackage(failure.package());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !alertWatcher.alerts.empty(); }));
  EXPECT_EQ(alertWatcher.alerts[0].title, "System Update Failed");
  EXPECT_EQ(alertWatcher.alerts[0].message, failure.alert);
  ASSERT_TRUE(WaitForState(Ready));
  EXPECT_EQ(VisibleButtons(), Buttons{"Start"});
  EXPECT_FALSE(app->GetContext()->busy);
  EXPECT_LE(instrument->Observe().write_calls, failure.writesAtMost);
  EXPECT_EQ(instrument->Observe().update_starts, 0);
  RunMessageLoopFor(100ms);
  EXPECT_EQ(alertWatcher.alerts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedRunTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UpdatePageTest, CancelDuringValidationEndsSilently) {
  StartInstrument();
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Validating));
  EXPECT_EQ(VisibleButtons(), Buttons{"Cancel"});
  Click(Page().GetSecondButton());
  ASSERT_TRUE(WaitForState(Ready));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !Page().GetThread().isThreadRunning(); }));
  RunMessageLoopFor(100ms);
  EXPECT_TRUE(alertWatcher.alerts.empty());
  EXPECT_EQ(instrument->Observe().write_calls, 0);
  EXPECT_EQ(Page().GetCurrentState(), Ready);
}

// Cancel in the last pause of the validation, when the bar is full: the run
// ends there, deletes nothing on the instrument, and Start begins a new one.
TEST_F(UpdatePageTest, CancelAtTheEndOfValidationStopsTheRunThere) {
  Simulator::Settings settings = InstrumentSettings();
  settings.log_calls = true;
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Validating));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return Page().GetProgressBar().GetValue() >= 1.0; }));
  ASSERT_EQ(Page().GetCurrentState(), Validating);
  Click(Page().GetSecondButton());
  ASSERT_TRUE(WaitForState(Ready));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !Page().GetThread().isThreadRunning(); }));
  RunMessageLoopFor(200ms);
  EXPECT_EQ(Page().GetCurrentState(), Ready);
  EXPECT_EQ(Message(), "Press start to begin update");
  EXPECT_EQ(VisibleButtons(), Buttons{"Start"});
  EXPECT_FALSE(app->GetContext()->busy);
  EXPECT_EQ(LoggedLines("FileSystemService.DeleteFile"), 0);
  EXPECT_TRUE(alertWatcher.alerts.empty());

  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Validating, 2s));
  ASSERT_TRUE(WaitForState(Finished, 60s));
  EXPECT_EQ(Message(), "Update complete!");
  EXPECT_EQ(LoggedLines("FileSystemService.DeleteFile"), 1);
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

// Once the start request has gone out nothing can call it back: no Cancel is
// offered, a press changes nothing, and the page stays busy until the answer
// (a refusal, held back for a while) ends the run.
TEST_F(UpdatePageTest, NoCancelOnceTheStartRequestIsOut) {
  Simulator::Settings settings = InstrumentSettings();
  settings.refuse_update = "Battery too low";
  DelayAnswers(settings, "StartSystemUpdate", 3000ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return instrument->Observe().update_starts == 1; }));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return VisibleButtons().empty(); }, 2s))
      << ::testing::PrintToString(VisibleButtons());
  Click(Page().GetSecondButton());
  RunMessageLoopFor(300ms);
  EXPECT_EQ(Page().GetCurrentState(), Transferring);
  EXPECT_EQ(Message(), "Transferring files...");
  EXPECT_TRUE(app->GetContext()->busy);

  ASSERT_TRUE(RunMessageLoopUntil([&] { return !alertWatcher.alerts.empty(); }));
  EXPECT_EQ(alertWatcher.alerts[0].message, "Battery too low");
  ASSERT_TRUE(WaitForState(Ready));
  EXPECT_EQ(VisibleButtons(), Buttons{"Start"});
  EXPECT_FALSE(app->GetContext()->busy);
}

// Start pressed again while a cancelled run still waits in its delete of the
// old files: that run goes on, and the page shows it transferring.
TEST_F(UpdatePageTest, StartAfterACancelShowsThePhaseOfTheRunThatGoesOn) {
  Simulator::Settings settings = InstrumentSettings();
  settings.log_calls = true;
  DelayAnswers(settings, "DeleteFile", 5000ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Transferring));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return LoggedLines("FileSystemService.DeleteFile") == 1; }));
  CancelAndStartAgainWhileTheRunDeletes();
}

// A cancelled run still waits in the delete of the old files on instrument A
// (answered late, or never) when the user switches to B and presses Start:
// B gets a run of its own, from its validation on, with its own delete,
// writes and start request; A's run ends unseen and changes nothing.
class SwitchAfterACancelTest : public NetworkUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SwitchAfterACancelTest, StartOnTheOtherInstrumentBeginsARunOfItsOwn) {
  const bool answeredLate = GetParam();
  FakeDnsSd dnsSd;
  Simulator::Settings settings = InstrumentSettings();
  settings.log_calls = true;
  if (answeredLate)
    DelayAnswers(settings, "DeleteFile", 8000ms);
  else
    settings.faults["DeleteFile"] = MakeFault(Simulator::Fault::Kind::kDrop);
  StartInstrument(settings);
  Simulator::Settings otherSettings = InstrumentSettings();
  otherSettings.bind_address = "127.0.0.2";
  otherSettings.root = (storage.path() / "other").string();
  otherSettings.identity.serial = "T-2";
  otherSettings.log = {};
  // Left there by an earlier try: B's delete takes it away.
  const std::filesystem::path stale = storage.path() / "other" / "Updater" / "CurrentUpdater" / "stale.bin";
  std::filesystem::create_directories(stale.parent_path());
  std::ofstream(stale) << "stale";
  Simulator::SimulatedInstrument& other = StartOtherInstrument(otherSettings);
  UsePackage(SmallPackage());
  Start();
  Page().GetThread().UsePackage(package.getData(), package.getSize());
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  Announce(dnsSd, "Vesk corvalent T-1", "127.0.0.1.");
  Announce(dnsSd, "Vesk corvalent T-2", "127.0.0.2.");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetNetworkDiscovery()->GetNumHosts() == 2; }));
  ASSERT_TRUE(ConnectAndWait());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return Page().isVisible() && Page().GetCurrentState() == Ready; }));

  Click(Page().GetFirstButton());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return LoggedLines("FileSystemService.DeleteFile") == 1; }));
  Click(Page().GetSecondButton());
  ASSERT_TRUE(WaitForState(Ready));
  EXPECT_FALSE(app->GetContext()->busy);

  app->GetMenuModel()->menuItemSelected(301, 1);  // B
  ASSERT_TRUE(RunMessageLoopUntil([&] {
    return app->GetContext()->connected && app->GetContext()->connectedHostTarget == "127.0.0.2." &&
           Page().isVisible() && Page().GetCurrentState() == Ready;
  }));
  EXPECT_EQ(Page().GetDeviceLabel().getText(), "Device: Vesk corvalent T-2");

  bool validated = false;
  Common::SystemUpdateState last = Ready;
  const auto watch = [&](const std::function<bool()>& until, std::chrono::milliseconds limit) {
    return RunMessageLoopUntil(
        [&] {
          last = Page().GetCurrentState();
          validated = validated || last == Validating;
          return until();
        },
        limit);
  };
  Click(Page().GetFirstButton());
  ASSERT_TRUE(watch([&] { return last == Finished; }, 60s)) << Message();
  EXPECT_TRUE(validated);
  EXPECT_EQ(Message(), "Update complete!");
  EXPECT_EQ(other.InstalledVersion(), "1.0.6");
  EXPECT_EQ(other.Observe().update_starts, 1);
  EXPECT_FALSE(std::filesystem::exists(stale));
  // A's run wrote nothing and started nothing, there or on B.
  EXPECT_EQ(instrument->Observe().write_calls, 0);
  EXPECT_EQ(instrument->Observe().update_starts, 0);
  EXPECT_EQ(instrument->InstalledVersion(), "1.0.5");
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(DeleteOnA, SwitchAfterACancelTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AnsweredLate" : "NeverAnswered");
                         });

// The instrument falls silent and the client closes itself; the click on
// Start is handled before the queued disconnection, so the page applies it
// after the disconnection hid it. Nothing starts and nothing is sent; found
// again, the instrument's page stays Ready until Start is pressed there.
TEST_F(UpdatePageTest, AStartAppliedAfterTheConnectionClosedStartsNothing) {
  Simulator::Settings settings = InstrumentSettings();
  settings.log_calls = true;
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  instrument->SetHeartbeat(false);
  // Not through the message loop: the disconnection stays queued.
  const auto silenceBegan = std::chrono::steady_clock::now();
  while (!app->GetContext()->client->IsClosed() && std::chrono::steady_clock::now() - silenceBegan < 20s)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(app->GetContext()->client->IsClosed());
  Page().buttonClicked(&Page().GetFirstButton());  // the click's mouse-up
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->connected; }));
  RunMessageLoopFor(300ms);
  EXPECT_EQ(Page().GetCurrentState(), Ready);
  EXPECT_FALSE(Page().isVisible());
  EXPECT_FALSE(app->GetContext()->busy);
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !Page().GetThread().isThreadRunning(); }));

  instrument->SetHeartbeat(true);
  ASSERT_TRUE(ConnectAndWait());
  bool moved = false;
  const auto watch = [&](const std::function<bool()>& until, std::chrono::milliseconds limit) {
    return RunMessageLoopUntil(
        [&] {
          moved = moved || (Page().isVisible() && Page().GetCurrentState() != Ready);
          return until();
        },
        limit);
  };
  ASSERT_TRUE(watch([&] { return Page().isVisible() && Message() == "Press start to begin update"; }, 20s));
  // Longer than a validation of this package lasts.
  watch([] { return false; }, 3000ms);
  EXPECT_FALSE(moved) << Message();
  EXPECT_EQ(Page().GetCurrentState(), Ready);
  EXPECT_EQ(VisibleButtons(), Buttons{"Start"});
  EXPECT_FALSE(app->GetContext()->busy);
  EXPECT_EQ(LoggedLines("FileSystemService.DeleteFile"), 0);
  EXPECT_EQ(LoggedLines("FileSystemService.WriteFile"), 0);
  EXPECT_EQ(instrument->Observe().update_starts, 0);
  EXPECT_EQ(instrument->InstalledVersion(), "1.0.5");
  EXPECT_TRUE(alertWatcher.alerts.empty());

  // Start on the new connection runs.
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Validating));
  EXPECT_TRUE(app->GetContext()->busy);
  EXPECT_TRUE(Page().GetThread().isThreadRunning());
}

// A Start applied while a cancelled run is on its way out of its thread
// (held there by the test) begins a run of its own; the old run's end leaves
// the new run alone, so a later Cancel and Start on the same connection
// still find it going on and show where it is.
TEST_F(UpdatePageTest, AStartWhileACancelledRunLeavesItsThreadKeepsTheNewRun) {
  Simulator::Settings settings = InstrumentSettings();
  settings.log_calls = true;
  DelayAnswers(settings, "DeleteFile", 10000ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  bool heldOnce = false;
  Page().GetThread().beforeRunEnds = [&] {
    if (std::exchange(heldOnce, true)) return;
    held = true;
    for (int i = 0; i < 75 && !release; ++i) std::this_thread::sleep_for(20ms);  // 1.5 s at most
  };
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Validating));
  Click(Page().GetSecondButton());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return held && Page().GetCurrentState() == Ready; }));
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Validating));
  release = true;

  ASSERT_TRUE(RunMessageLoopUntil([&] { return LoggedLines("FileSystemService.DeleteFile") == 1; }, 20s));
  // The page hears of the phase on its message thread, which may come after
  // the instrument has the request.
  ASSERT_TRUE(WaitForState(Transferring)) << Message();
  CancelAndStartAgainWhileTheRunDeletes();
}

// The instrument holds back its refusal of the start request and sends no
// heartbeat meanwhile, so the client closes itself. Announced again while
// the request waits, it is connected only once the answer has come; not
// announced again, the page gives up waiting with the refusal and shows the
// disconnection, and the instrument can be connected again. Either way the
// refusal is shown as such.
class LateRefusalTest : public NetworkUpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateRefusalTest, IsShownAndTheInstrumentCanBeConnectedAgain) {
  const bool announcedAgain = GetParam();
  FakeDnsSd dnsSd;
  Simulator::Settings settings = InstrumentSettings();
  settings.refuse_update = "Battery too low";
  HoldAnswers(settings, "StartSystemUpdate", 10000ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  Start();
  Page().GetThread().UsePackage(package.getData(), package.getSize());
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  if (announcedAgain) {
    Announce(dnsSd, "Vesk corvalent T-1", "127.0.0.1.");  // discovery connects it
    ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetContext()->connected; }));
  } else {
    ASSERT_TRUE(ConnectAndWait());
  }
  ASSERT_TRUE(
      RunMessageLoopUntil([&] { return Page().isVisible() && Message() == "Press start to begin update"; }));
  bool installing = false;
  bool mismatch = false;
  const auto watch = [&](const std::function<bool()>& until, std::chrono::milliseconds limit = 20s) {
    return RunMessageLoopUntil(
        [&] {
          installing = installing || Page().GetCurrentState() >= Installing;
          mismatch = mismatch || Message().startsWith("Version mismatch");
          return until();
        },
        limit);
  };
  Click(Page().GetFirstButton());
  ASSERT_TRUE(watch([&] { return instrument->Observe().update_starts == 1; }));
  ASSERT_TRUE(watch([&] { return !app->GetContext()->connected; }));  // silent: the client closed
  EXPECT_TRUE(alertWatcher.alerts.empty());
  if (announcedAgain) {
    Announce(dnsSd, "Vesk corvalent T-1", "", false);
    Announce(dnsSd, "Vesk corvalent T-1", "127.0.0.1.");
    watch([] { return false; }, 1000ms);
    EXPECT_EQ(instrument->Observe().registrations, 1);  // not while the request waits
    EXPECT_TRUE(alertWatcher.alerts.empty());
  }
  ASSERT_TRUE(watch([&] { return !alertWatcher.alerts.empty(); }));
  EXPECT_EQ(alertWatcher.alerts[0].title, "System Update Failed");
  EXPECT_EQ(alertWatcher.alerts[0].message, "Battery too low");
  if (!announcedAgain) {
    ASSERT_TRUE(watch([&] { return Page().GetCurrentState() == Ready; }));
    watch([] { return false; }, 300ms);
    EXPECT_FALSE(Page().isVisible());
    EXPECT_TRUE(Main().GetConnectionComponent()->isVisible());
    EXPECT_EQ(Main().GetConnectionComponent()->statusLabel.getText(), "Waiting for device...");
    EXPECT_TRUE(app->GetContext()->connectedHostTarget.isEmpty());
    EXPECT_FALSE(app->GetContext()->busy);
    app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");  // as the "Device" menu does
  }
  ASSERT_TRUE(watch([&] {
    return app->GetContext()->connected && Page().isVisible() && Page().GetCurrentState() == Ready;
  }));
  watch([] { return false; }, 300ms);
  EXPECT_FALSE(installing);
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(Message(), "Press start to begin update");
  EXPECT_EQ(VisibleButtons(), Buttons{"Start"});
  EXPECT_EQ(Page().GetCurrentVersionLabel().getText(), "Current version: 1.0.5");
  EXPECT_EQ(instrument->Observe().registrations, 2);
  EXPECT_EQ(instrument->InstalledVersion(), "1.0.5");
  EXPECT_EQ(alertWatcher.alerts.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AnnouncedAgainOrNot, LateRefusalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AnnouncedAgainWhileWaiting"
                                                         : "NotAnnouncedAgain");
                         });

// Quitting while the instrument keeps a call of the run unanswered: the call
// is left behind, and the window goes at once, not when the call's deadline
// (30 s) ends it.
class QuitDuringASlowCallTest : public NetworkUpdateTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(QuitDuringASlowCallTest, DoesNotWaitForTheAnswer) {
  const std::string method = GetParam();
  Simulator::Settings settings = InstrumentSettings();
  settings.faults[method] = MakeFault(Simulator::Fault::Kind::kDrop);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(RunMessageLoopUntil([&] { return LoggedLines("FileSystemService." + method) == 1; }));
  const auto quitBegan = std::chrono::steady_clock::now();
  Quit();
  // The call alone would keep it 30 s; the bound is generous.
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quitBegan)
          .count(),
      10000);
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, QuitDuringASlowCallTest, ::testing::Values("DeleteFile", "StartSystemUpdate"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(UpdatePageTest, QuittingDuringTheTransferEndsTheThreadPromptly) {
  Simulator::Settings settings = InstrumentSettings();
  DelayAnswers(settings, "WriteFile", 200ms);
  StartInstrument(settings);
  UsePackage(SmallPackage());
  StartAndConnect();
  Click(Page().GetFirstButton());
  ASSERT_TRUE(WaitForState(Transferring));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return instrument->Observe().write_calls > 0; }));
  Quit();  // the windows, the page and its thread go, then the client
  const int written = instrument->Observe().write_calls;
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(instrument->Observe().write_calls, written);  // nothing sent after the quit
  EXPECT_EQ(instrument->Observe().update_starts, 0);
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

TEST_F(UpdatePageTest, AnOperationThatSetBusyKeepsIt) {
  StartInstrument();
  UsePackage(SmallPackage());
  Start();
  // A USB boot-mode run holds the flag; the connection and the page's Ready
  // neither end it nor take it over.
  app->GetContext()->busy = true;
  Page().GetThread().UsePackage(package.getData(), package.getSize());
  app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return Message() == "Press start to begin update"; }));
  EXPECT_TRUE(app->GetContext()->busy);
  app->GetContext()->busy = false;
}

TEST_F(UpdatePageTest, AWrongProductIsRefusedAndClosedBeforeTheAlert) {
  Simulator::Settings settings = InstrumentSettings();
  settings.identity.product_code = "x99999";
  StartInstrument(settings);
  Start();
  alertWatcher.clientClosed = [this] { return app->GetContext()->client->IsClosed(); };
  app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !alertWatcher.alerts.empty(); }));
  RunMessageLoopFor(200ms);
  ASSERT_EQ(alertWatcher.alerts.size(), 1u);
  EXPECT_EQ(alertWatcher.alerts[0].title, "Communication Error");
  EXPECT_EQ(alertWatcher.alerts[0].message, "Unable to communicate with device");
  EXPECT_TRUE(alertWatcher.alerts[0].clientClosed);
  EXPECT_FALSE(app->GetContext()->connected);
  EXPECT_TRUE(app->GetContext()->connectedHostTarget.isEmpty());
  EXPECT_FALSE(Page().isVisible());
}

// While a refused instrument's alert is up, discovery keeps reporting (the
// alert runs the message loop): it starts no second connection.
TEST_F(UpdatePageTest, NoSecondConnectionWhileARefusalIsReported) {
  FakeDnsSd dnsSd;  // the application's discovery talks to a scripted daemon
  Simulator::Settings settings = InstrumentSettings();
  settings.identity.product_code = "x99999";
  StartInstrument(settings);
  alertWatcher.holdFor = 1500ms;
  Start();
  alertWatcher.clientClosed = [this] { return app->GetContext()->client->IsClosed(); };
  // Gone and back while the alert is up: a tick with the one host again.
  bool reannounced = false;
  alertWatcher.whileOpen = [&] {
    if (std::exchange(reannounced, true)) return;
    Announce(dnsSd, "Vesk corvalent A", "", false);
    Announce(dnsSd, "Vesk corvalent A", "127.0.0.1.");
  };
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  Announce(dnsSd, "Vesk corvalent A", "127.0.0.1.");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !alertWatcher.alerts.empty() && !alertWatcher.Open(); }));
  RunMessageLoopFor(500ms);
  ASSERT_EQ(alertWatcher.alerts.size(), 1u);
  EXPECT_EQ(alertWatcher.alerts[0].title, "Communication Error");
  EXPECT_TRUE(alertWatcher.alerts[0].clientClosed);
  EXPECT_EQ(instrument->Observe().registrations, 1);
}

// An instrument announced but silent to its identify request: the five
// tries wait off the message thread, so the window goes on meanwhile; the
// instrument reported again meanwhile gets no second attempt; one alert ends
// it.
TEST_F(UpdatePageTest, ConnectingToASilentInstrumentKeepsTheWindowAnswering) {
  FakeDnsSd dnsSd;
  Simulator::Settings settings = InstrumentSettings();
  settings.faults["IdentifyServer"] = MakeFault(Simulator::Fault::Kind::kDrop);
  StartInstrument(settings);
  Start();
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  Announce(dnsSd, "Vesk corvalent T-1", "127.0.0.1.");
  // This loop runs while the first try waits for its answer.
  ASSERT_TRUE(RunMessageLoopUntil([&] { return unansweredIdentifies > 0; }));
  EXPECT_LT(unansweredIdentifies, 5);
  EXPECT_TRUE(alertWatcher.alerts.empty());
  Announce(dnsSd, "Vesk corvalent T-1", "", false);
  Announce(dnsSd, "Vesk corvalent T-1", "127.0.0.1.");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !alertWatcher.alerts.empty(); }, 30s));
  RunMessageLoopFor(1500ms);
  ASSERT_EQ(alertWatcher.alerts.size(), 1u);
  EXPECT_EQ(alertWatcher.alerts[0].title, "Connection Error");
  EXPECT_EQ(alertWatcher.alerts[0].message, "Unable to connect to the device");
  EXPECT_EQ(unansweredIdentifies, 5);
  EXPECT_FALSE(app->GetContext()->connected);
}

// A switch from the "Device" menu to an instrument slow to identify itself:
// it connects off the message thread with the menu disabled meanwhile, and
// the switch ends (busy cleared) once the new instrument is connected.
TEST_F(UpdatePageTest, ADeviceSwitchConnectsWhileTheWindowGoesOn) {
  FakeDnsSd dnsSd;
  StartInstrument();
  Simulator::Settings otherSettings = InstrumentSettings();
  otherSettings.bind_address = "127.0.0.2";
  otherSettings.root = (storage.path() / "other").string();
  otherSettings.identity.serial = "T-2";
  Simulator::Fault silent = MakeFault(Simulator::Fault::Kind::kDrop);
  silent.times = 2;
  otherSettings.faults["IdentifyServer"] = silent;
  Simulator::SimulatedInstrument& other = StartOtherInstrument(otherSettings);
  Start();
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  Announce(dnsSd, "Vesk corvalent T-1", "127.0.0.1.");
  Announce(dnsSd, "Vesk corvalent T-2", "127.0.0.2.");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetNetworkDiscovery()->GetNumHosts() == 2; }));
  ASSERT_TRUE(ConnectAndWait());
  const auto deviceItemsEnabled = [&] {
    const juce::PopupMenu menu = app->GetMenuModel()->getMenuForIndex(1, "Device");
    std::vector<bool> enabled;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) enabled.push_back(it.getItem().isEnabled);
    return enabled;
  };
  EXPECT_EQ(deviceItemsEnabled(), std::vector<bool>({true, true}));

  app->GetMenuModel()->menuItemSelected(301, 1);
  ASSERT_TRUE(RunMessageLoopUntil([&] { return unansweredIdentifies > 0; }));
  EXPECT_TRUE(app->IsConnecting());
  EXPECT_TRUE(app->GetContext()->busy);
  EXPECT_EQ(deviceItemsEnabled(), std::vector<bool>({false, false}));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return app->GetContext()->connected; }, 20s));
  EXPECT_EQ(app->GetContext()->connectedHostTarget, "127.0.0.2.");
  EXPECT_EQ(unansweredIdentifies, 2);
  EXPECT_FALSE(app->GetContext()->busy);
  ASSERT_TRUE(RunMessageLoopUntil([&] { return Page().isVisible() && Page().GetCurrentState() == Ready; }));
  EXPECT_EQ(Page().GetDeviceLabel().getText(), "Device: Vesk corvalent T-2");
  EXPECT_EQ(deviceItemsEnabled(), std::vector<bool>({true, true}));
  EXPECT_EQ(other.Observe().registrations, 1);
  EXPECT_TRUE(alertWatcher.alerts.empty());
}

TEST_F(UpdatePageTest, FiveFailedAttemptsGiveOneConnectionError) {
  Start();
  app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");  // nobody serves
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !alertWatcher.alerts.empty(); }));
  RunMessageLoopFor(300ms);
  ASSERT_EQ(alertWatcher.alerts.size(), 1u);
  EXPECT_EQ(alertWatcher.alerts[0].title, "Connection Error");
  EXPECT_EQ(alertWatcher.alerts[0].message, "Unable to connect to the device");
  EXPECT_FALSE(app->GetContext()->connected);
}

}  // namespace
}  // namespace Orrery::Test

int main(int argc, char** argv) {
  return Orrery::Test::RunTestsOnDesktopSide(argc, argv, Orrery::Test::DnsSdNetworkOptions());
}
