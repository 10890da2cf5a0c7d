// The updater application run in the test process against a simulated
// instrument, on the desktop host of a private DNS-SD network (so that the
// instrument can serve on the instrument's own port, 50000, of that host).
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SystemUpdateComponent.h"
#include "UpdaterMainComponent.h"
#include "app/app_fixture.h"
#include "simulated_instrument.h"
#include "support/temporary_folder.h"

namespace Orrery::Test {

// Closes every alert window as soon as it is up (modal loops included),
// keeping what it said.
class AlertWatcher : private juce::Timer {
public:
  struct Alert {
    juce::String title;
    juce::String message;
    // Whether the application's client was closed while the alert was up.
    bool clientClosed = false;
  };

  AlertWatcher() { startTimer(20); }
  ~AlertWatcher() override { stopTimer(); }

  std::vector<Alert> alerts;
  std::function<bool()> clientClosed;
  // How long an alert stays up before it is closed, as a user takes a while,
  // and what happens meanwhile (called once an alert is up; a modal alert
  // runs its own message loop, so the test's own loop is not running then).
  std::chrono::milliseconds holdFor{0};
  std::function<void()> whileOpen;
  // Whether an alert is up right now.
  bool Open() const { return held != nullptr; }

private:
  void timerCallback() override;

  juce::Component* held = nullptr;
  std::chrono::steady_clock::time_point heldSince;
};

// A valid package with two files (300000 and 5000 bytes): three whole steps,
// so the validation pauses 666 ms after each.
juce::MemoryBlock SmallPackage(const std::string& version = "1.0.6");

// A fault of that kind with its defaults, for `Simulator::Settings::faults`
// or `SetFault`.
Simulator::Fault MakeFault(Simulator::Fault::Kind kind);

// One application per test: shutting one down ends the protobuf library for
// the process (CTest runs each test in a process of its own).
class NetworkUpdateTest : public AppTest {
protected:
  void TearDown() override;

  // Settings of an instrument serving 1.0.5 on 127.0.0.1:50000, restarting
  // in 300 ms; its storage lies in the test's folder. Identify requests it
  // leaves unanswered (a "drop" fault) are counted in `unansweredIdentifies`;
  // every line it logs is kept (one per call with `log_calls`).
  Simulator::Settings InstrumentSettings();
  // The instrument's log lines so far that begin with `prefix`
  // ("FileSystemService.DeleteFile").
  int LoggedLines(const std::string& prefix);
  Simulator::SimulatedInstrument& StartInstrument(const Simulator::Settings& settings);
  // Every call of `method` answered after `delay` (a write, so that a
  // transfer lasts a while; an answer due after a restart is lost).
  static void DelayAnswers(Simulator::Settings& settings, const std::string& method,
                           std::chrono::milliseconds delay);
  // Every answer to `method` held back for `delay`, with no heartbeat
  // meanwhile, so that the client closes itself for silence while it waits.
  static void HoldAnswers(Simulator::Settings& settings, const std::string& method,
                          std::chrono::milliseconds delay);
  Simulator::SimulatedInstrument& StartInstrument() { return StartInstrument(InstrumentSettings()); }
  // A second instrument beside `instrument`, kept in `others`.
  Simulator::SimulatedInstrument& StartOtherInstrument(const Simulator::Settings& settings);

  // Starts the application and connects it to the instrument on 127.0.0.1,
  // as discovery would; the page is then Ready.
  void StartAndConnect();
  // Connects as discovery would and waits until the windows show it.
  bool ConnectAndWait();

  Common::UpdaterMainComponent& Main();
  Common::SystemUpdateComponent& Page();
  bool WaitForState(Common::SystemUpdateState state,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The page's message, and which buttons show (by their texts).
  juce::String Message() { return Page().GetMessageLabel().getText(); }
  std::vector<juce::String> VisibleButtons();
  // Presses a button as the user does (the click arrives asynchronously).
  void Click(juce::Button& button);
  // Runs the page on a package built in memory instead of the embedded one.
  void UsePackage(juce::MemoryBlock package);

  AlertWatcher alertWatcher;
  TemporaryFolder storage;
  std::unique_ptr<Simulator::SimulatedInstrument> instrument;
  std::vector<std::unique_ptr<Simulator::SimulatedInstrument>> others;
  juce::MemoryBlock package;
  std::atomic<int> unansweredIdentifies{0};

private:
  // Guards `logLines`, written on the instruments' threads; nothing else is
  // locked while it is held.
  std::mutex logMutex;
  std::vector<std::string> logLines;
  class InstrumentStopper;
  // Registered with the first instrument; null once it has stopped them.
  InstrumentStopper* stopper = nullptr;
};

}  // namespace Orrery::Test
