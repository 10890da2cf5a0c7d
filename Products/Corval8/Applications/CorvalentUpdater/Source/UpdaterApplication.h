#pragma once

#include "ClientApplicationBase.h"

namespace Orrery {
namespace Corvalent {

// The corvalent Updater: the main component with the update page and the
// USB boot-mode panel, and the "Tools" and "Help" menus.
class UpdaterApplication : public Orrery::Common::ClientApplicationBase {
public:
  UpdaterApplication();
  ~UpdaterApplication() override;

  void getCommandInfo(juce::CommandID commandId, juce::ApplicationCommandInfo& info) override;
  void getAllCommands(juce::Array<juce::CommandID>& commands) override;
  bool perform(const InvocationInfo& invocation) override;
  juce::String GetDocumentationFileName() override;
  juce::StringArray GetMenuNames() override;
  void CreateMenu(juce::PopupMenu& menu, const juce::String& menuName) override;
  juce::Component* CreateMainComponent() override;
  Orrery::Common::ClientMainWindowComponentBase* GetMainClientWindowComponent() override;
};

}  // namespace Corvalent
}  // namespace Orrery
