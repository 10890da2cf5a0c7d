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
  if (app == nullptr) return;
  app->shutdown();
  app.reset();
}

juce::File AppTest::SettingsFile() const {
  return userSettingsFolder().getChildFile("corvalent Updater 1.0.preferences");
}

juce::String AppTest::SettingsFileText() const { return SettingsFile().loadFileAsString(); }

void AppTest::WriteSettings(const juce::File& folder, const juce::String& key,
                            const juce::String& value) const {
  folder.createDirectory();
  juce::XmlElement root("PROPERTIES");
  auto* entry = root.createNewChildElement("VALUE");
  entry->setAttribute("name", key);
  entry->setAttribute("val", value);
  ASSERT_TRUE(root.writeTo(folder.getChildFile("corvalent Updater 1.0.preferences")));
}

}  // namespace Orrery::Test
