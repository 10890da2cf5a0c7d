/*
 * Builds the updater's product context and adds two Tools commands that drive the USB boot-mode
 * panel. perform finds the main component, sets the panel's task and title, shows the panel and
 * calls StartUSBBoot. getCommandInfo keeps both commands inactive while an instrument is connected
 * or the context is busy, so no second run can start while the worker still holds the busy flag.
 */
#include "UpdaterApplication.h"

#include "CorvalentApplicationContext.h"
#include "CorvalentLookAndFeel.h"
#include "RpiBootComponent.h"
#include "UpdaterMainComponent.h"

namespace Orrery {
namespace Corvalent {

using Orrery::Common::UpdaterMainComponent;

// The context is filled through its product type and only then handed to the base's context
// member, which owns it from there.
UpdaterApplication::UpdaterApplication() {
  auto productContext = std::make_unique<CorvalentApplicationContext>();
  productContext->lookAndFeel = std::make_unique<CorvalentLookAndFeel>();
  // Starts the RPC machinery; no connection until an instrument is found.
  productContext->client = std::make_unique<Orrery::CommonProduct::CommonProductClient>();
  context = std::move(productContext);
}

UpdaterApplication::~UpdaterApplication() = default;

void UpdaterApplication::getAllCommands(juce::Array<juce::CommandID>& commands) {
  commands.add(kUpdateViaUsbBootModeCommand);
  commands.add(kRestoreBootPartitionCommand);
  ClientApplicationBase::getAllCommands(commands);
}

void UpdaterApplication::getCommandInfo(juce::CommandID commandId, juce::ApplicationCommandInfo& info) {
  switch (commandId) {
    case kUpdateViaUsbBootModeCommand:
      info.setInfo("Update Via USB Boot Mode", "Updates using USB Boot Mode", "General", 0);
      info.setActive(!IsConnected() && !context->busy);
      return;
    case kRestoreBootPartitionCommand:
      info.setInfo("Restore Boot Partition", "Restores the Boot Partition using USB Boot Mode", "General", 0);
      info.setActive(!IsConnected() && !context->busy);
      return;
    default:
      ClientApplicationBase::getCommandInfo(commandId, info);
  }
}

bool UpdaterApplication::perform(const InvocationInfo& invocation) {
  switch (invocation.commandID) {
    case kUpdateViaUsbBootModeCommand:
    case kRestoreBootPartitionCommand: {
      auto* main = dynamic_cast<UpdaterMainComponent*>(GetMainClientWindowComponent());
      // Without the updater's main component there is no panel; the command is still reported as
      // handled.
      if (main == nullptr) return true;
      RpiBootComponent* panel = main->GetRpiBootComponent();
      const bool restore = invocation.commandID == kRestoreBootPartitionCommand;
      // Both fields must be set before StartUSBBoot: the worker switches on installTask, where 0
      // writes the updater boot files and 1 restores the partition.
      panel->installTask = restore ? 1 : 0;
      panel->titleLabel.setText(restore ? "Restore Boot Partition" : "Update Via USB Boot Mode",
                                juce::sendNotification);
      panel->setVisible(true);
      panel->StartUSBBoot();
      return true;
    }
    default:
      return ClientApplicationBase::perform(invocation);
  }
}

juce::String UpdaterApplication::GetDocumentationFileName() {
  // For version 2.1.0 this gives Documentation/corvalent_Updater_2_1_0.pdf.
  return "Documentation/corvalent_Updater_" + context->applicationVersion.replace(".", "_") + ".pdf";
}

juce::StringArray UpdaterApplication::GetMenuNames() { return {"Device", "Tools", "Help"}; }

void UpdaterApplication::CreateMenu(juce::PopupMenu& menu, const juce::String& menuName) {
  if (menuName == "Tools") {
    menu.addCommandItem(context->commandManager.get(), kUpdateViaUsbBootModeCommand);
    menu.addCommandItem(context->commandManager.get(), kRestoreBootPartitionCommand);
    return;
  }
  // A File menu gets no items; every other name falls through to the base.
  if (menuName == "File") return;
  ClientApplicationBase::CreateMenu(menu, menuName);
}

juce::Component* UpdaterApplication::CreateMainComponent() { return new UpdaterMainComponent(context.get()); }

Orrery::Common::ClientMainWindowComponentBase* UpdaterApplication::GetMainClientWindowComponent() {
  if (mainWindow == nullptr) return nullptr;
  // Null before the window exists or when its content is not a ClientMainWindowComponentBase.
  return dynamic_cast<Orrery::Common::ClientMainWindowComponentBase*>(mainWindow->getContentComponent());
}

}  // namespace Corvalent
}  // namespace Orrery
