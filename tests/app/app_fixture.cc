/*
 * Manages one application per test: Start builds and initialises it, then pumps the message loop
 * until the menu bar exists; Quit shuts it down, and TearDown calls Quit.
 */
#include "app_fixture.h"

namespace Orrery::Test {

void AppTest::TearDown() {
  Quit();
  GuiTest::TearDown();
}

Orrery::Corvalent::UpdaterApplication& AppTest::Start() {
  app = std::make_unique<Orrery::Corvalent::UpdaterApplication>();
  app->initialise({});
  RunMessageLoopUntil([this] { return app->GetMainWindow()->getMenuBarComponent() != nullptr; });
  return *app;
}

void AppTest::Quit() {
  // Does nothing when no application was started or Quit has already run.
  if (app == nullptr) return;
  app->shutdown();
  app.reset();
}

juce::File AppTest::SettingsFile() const {
  return userSettingsFolder().getChildFile("corvalent Updater 1.0.preferences");
}

juce::String AppTest::SettingsFileText() const { return SettingsFile().loadFileAsString(); }

}  // namespace Orrery::Test
