#pragma once

#include "UpdaterApplication.h"
#include "app/support/gui_test.h"

#include <memory>

namespace Orrery::Test {

// Runs the real updater application in the test process: constructed and
// initialised as JUCE's entry would, shut down and deleted at the end of the
// test (or earlier, by Quit). Shutting down also ends the protobuf library,
// so one application per test.
class AppTest : public GuiTest {
protected:
  void TearDown() override;

  // Constructs the application and runs its start-up; the menu bar follows on
  // the next turn of the message loop, which this runs too.
  Orrery::Corvalent::UpdaterApplication& Start();
  // Runs the application's shutdown and deletes it, as JUCE does on quitting.
  void Quit();

  // The user settings file as written on disk ("" when there is none).
  juce::String SettingsFileText() const;
  juce::File SettingsFile() const;

  std::unique_ptr<Orrery::Corvalent::UpdaterApplication> app;
};

}  // namespace Orrery::Test
