/*
 * Implements the shared life cycle of the desktop applications. initialise builds the context and
 * registers this object's commands, and the menu model then watches the command manager.
 * Subclasses create their server and windows, then a posted update installs the in-window menu bar
 * once initialise has returned. The menu model asks the running instance for each menu: index 0 is
 * the application menu and the rest come from the subclass. shutdown takes things down in order:
 * menu bar, command watching, context, windows, shared singletons, then the protobuf library.
 */
#include "ApplicationBase.h"

#include "ApplicationInfo.h"
#include "CommonLookAndFeel.h"
#include "OpenDocument.h"
#include "UpdaterMainComponent.h"

#include "Threading/DeletedAtShutdown.h"

#include <google/protobuf/stubs/common.h>

namespace Orrery {
namespace Common {

//==============================================================================
juce::StringArray ApplicationBase::MainMenuModel::getMenuBarNames() {
  // With no application object the bar has no menus rather than failing.
  if (auto* application = ApplicationBase::GetInstance()) return application->GetMenuBarNames();
  return {};
}

juce::PopupMenu ApplicationBase::MainMenuModel::getMenuForIndex(int topLevelMenuIndex,
                                                                const juce::String& menuName) {
  if (auto* application = ApplicationBase::GetInstance())
    return application->GetMenuBarMenu(topLevelMenuIndex, menuName);
  return {};
}

void ApplicationBase::MainMenuModel::menuItemSelected(int menuItemId, int) {
  if (auto* application = ApplicationBase::GetInstance()) application->HandleMainMenuCommand(menuItemId);
}

//==============================================================================
ApplicationBase::ApplicationBase() { GOOGLE_PROTOBUF_VERIFY_VERSION; }

ApplicationBase::~ApplicationBase() {
  // Drops a menu-bar installation that may still be queued, so it cannot run while this object is
  // being destroyed.
  cancelPendingUpdate();
  menuModel.reset();
}

ApplicationBase* ApplicationBase::GetInstance() {
  return dynamic_cast<ApplicationBase*>(juce::JUCEApplicationBase::getInstance());
}

const juce::String ApplicationBase::getApplicationName() { return ApplicationInfo::name; }

const juce::String ApplicationBase::getApplicationVersion() { return ApplicationInfo::version; }

bool ApplicationBase::moreThanOneInstanceAllowed() { return false; }

void ApplicationBase::initialise(const juce::String&) {
  // The context comes first because every later step uses its command manager, settings or look
  // and feel.
  context->Initialize(ApplicationInfo::name, ApplicationInfo::version);
  context->commandManager->registerAllCommandsForTarget(this);
  // Key mappings are rebuilt from the default keypresses that getCommandInfo adds, such as
  // command-Z for undo.
  context->commandManager->getKeyMappings()->resetToDefaultMappings();
  menuModel = std::make_unique<MainMenuModel>();
  menuModel->setApplicationCommandManagerToWatch(context->commandManager.get());
  CreateServer();
  CreateWindows();
  // The menu bar is installed later on the message thread by handleAsyncUpdate, not inside
  // initialise.
  triggerAsyncUpdate();
}

void ApplicationBase::shutdown() {
  // The window stops using the menu model before the model stops watching and the context goes.
  if (mainWindow != nullptr) mainWindow->setMenuBar(nullptr);
  menuBarInstalled = false;
  // The model outlives the context; it must stop watching the command
  // manager before the context deletes it.
  if (menuModel != nullptr) menuModel->setApplicationCommandManagerToWatch(nullptr);
  context.reset();
  // The windows go after the context, then the objects registered for deletion at shutdown, and
  // the protobuf library last.
  DeleteWindows();
  Orrery::DeletedAtShutdown::DeleteAllInstances();
  google::protobuf::ShutdownProtobufLibrary();
}

//==============================================================================
void ApplicationBase::CreateServer() {}

void ApplicationBase::CreateWindows() {
  juce::Component* content = CreateMainComponent();
  auto window = std::make_unique<MainWindow>(getApplicationName(), context.get());
  window->setUsingNativeTitleBar(true);
  // The window owns the subclass's content and deletes it with itself.
  window->setContentOwned(content, true);
  window->setResizable(true, true);
  window->centreWithSize(window->getWidth(), window->getHeight());
  // The window restores the placement saved under "MainWindow" in the user settings. When there is
  // no saved value, the centred bounds remain.
  window->restoreWindowStateFromString(
      context->properties->getUserSettings()->getValue("MainWindow", juce::String()));
  // Command shortcuts are handled while the main window has focus.
  window->addKeyListener(context->commandManager->getKeyMappings());
  window->setVisible(true);
  // Setting the limits after showing brings the window within them, keeping
  // its top-left corner: a first start opens 800 by 630.
  window->setResizeLimits(700, 630, 32000, 32000);
  mainWindow = std::move(window);

  // The About component is built once and reused by every ShowAboutBox. If its logo image is not
  // valid, paint draws only the gradient.
  auto about = std::make_unique<AboutComponent>();
  about->logo = EmbeddedImage(context->GetLogoImageResourceName());
  about->noticeLabel.setText(AboutNoticeText, juce::dontSendNotification);
  // For a name "App" and version "2.0" the label reads "App Version: 2.0".
  about->versionLabel.setText(context->applicationName + " Version: " + context->applicationVersion,
                              juce::dontSendNotification);
  aboutComponent = std::move(about);
}

void ApplicationBase::DeleteWindows() {
  mainWindow.reset();
  // Destroying the About component also deletes any About dialog it last opened.
  aboutComponent.reset();
}

bool ApplicationBase::HasPreferencesMenu() { return false; }

juce::String ApplicationBase::GetDocumentationFileName() { return {}; }

void ApplicationBase::CreateMenu(juce::PopupMenu& menu, const juce::String& menuName) {
  // The manual item appears only when a subclass names a documentation file.
  if (menuName == "Help" && GetDocumentationFileName().isNotEmpty())
    menu.addCommandItem(context->commandManager.get(), kOpenPdfManualCommand);
}

void ApplicationBase::HandleMainMenuCommand(int) {}

void ApplicationBase::handleAsyncUpdate() {
  // The guard makes installation happen once, and never before a main window exists.
  if (menuBarInstalled || mainWindow == nullptr) return;
  // These are the application menu's items: About, a separator and Quit. GetMenuBarMenu serves
  // them as menu 0.
  applicationMenuItems = juce::PopupMenu();
  applicationMenuItems.addCommandItem(context->commandManager.get(), kAboutCommand);
  applicationMenuItems.addSeparator();
  applicationMenuItems.addCommandItem(context->commandManager.get(),
                                      juce::StandardApplicationCommandIDs::quit);
  mainWindow->setMenuBar(menuModel.get());
  menuBarInstalled = true;
}

juce::StringArray ApplicationBase::GetMenuBarNames() {
  // The application's name always leads, so for subclass menus "File" and "Help" the bar reads
  // name, "File", "Help".
  juce::StringArray names(getApplicationName());
  names.addArray(GetMenuNames());
  return names;
}

juce::PopupMenu ApplicationBase::GetMenuBarMenu(int topLevelMenuIndex, const juce::String& menuName) {
  // Menu 0 returns the items prepared at installation; every other menu is rebuilt through
  // CreateMenu each time it is asked for.
  if (topLevelMenuIndex == 0) return applicationMenuItems;
  juce::PopupMenu menu;
  CreateMenu(menu, menuName);
  return menu;
}

bool ApplicationBase::IsConnected() const {
  // This is false once shutdown has reset the context, or before a client has been set.
  return context != nullptr && context->HasClient() && context->connected;
}

//==============================================================================
void ApplicationBase::getAllCommands(juce::Array<juce::CommandID>& commands) {
  juce::JUCEApplication::getAllCommands(commands);
  // The base class supplies the standard commands such as quit; these two are added to them.
  commands.add(kOpenPdfManualCommand);
  commands.add(kAboutCommand);
}

void ApplicationBase::getCommandInfo(juce::CommandID commandId, juce::ApplicationCommandInfo& info) {
  switch (commandId) {
    case kMainWindowCommand:
      info.setInfo("Main Window", "Shows the main window", "Windows", 0);
      return;
    case kOpenPdfManualCommand:
      info.setInfo("Open PDF Manual", "Shows the application documentation", "General", 0);
      return;
    case kAboutCommand:
      info.setInfo("About " + getApplicationName(), "Shows information about this application", "General", 0);
      return;
    case juce::StandardApplicationCommandIDs::undo:
    case juce::StandardApplicationCommandIDs::redo: {
      const bool undo = commandId == juce::StandardApplicationCommandIDs::undo;
      juce::UndoManager* undoManager = context->undoManager.get();
      const juce::String description = undoManager == nullptr ? juce::String()
                                                              : (undo ? undoManager->getUndoDescription()
                                                                      : undoManager->getRedoDescription());
      // The title includes the undo manager's description, so a description "Move" gives "Undo
      // Move".
      info.setInfo(juce::String(undo ? "Undo" : "Redo") + (description.isNotEmpty() ? " " + description : ""),
                   undo ? "Undo the last operation" : "Redo the last operation", "Editing", 0);
      const bool possible =
          undoManager != nullptr && (undo ? undoManager->canUndo() : undoManager->canRedo());
      // The command is enabled only with a connected instrument, no busy work and something to
      // undo or redo. SetBusy has the command manager ask again whenever busy changes.
      info.setActive(IsConnected() && !context->busy && possible);
      info.addDefaultKeypress('z',
                              undo ? juce::ModifierKeys::commandModifier
                                   : juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier);
      return;
    }
    default:
      juce::JUCEApplication::getCommandInfo(commandId, info);
  }
}

bool ApplicationBase::perform(const InvocationInfo& invocation) {
  // Handled commands return true; any other id returns false, meaning this target did not perform
  // it.
  switch (invocation.commandID) {
    case kMainWindowCommand:
      if (mainWindow != nullptr) mainWindow->toFront(true);
      return true;
    case kOpenPdfManualCommand:
      OpenManual();
      return true;
    case kAboutCommand:
      ShowAboutBox();
      return true;
    case juce::StandardApplicationCommandIDs::quit:
      systemRequestedQuit();
      return true;
    case juce::StandardApplicationCommandIDs::undo:
      context->undoManager->undo();
      return true;
    case juce::StandardApplicationCommandIDs::redo:
      context->undoManager->redo();
      return true;
    default:
      return false;
  }
}

void ApplicationBase::ShowAboutBox() {
  // This is null before CreateWindows and after DeleteWindows, so the command then does nothing.
  if (aboutComponent == nullptr) return;
  aboutComponent->setSize(600, 400);
  juce::DialogWindow::LaunchOptions options;
  options.dialogTitle = "About " + context->applicationName;
  options.dialogBackgroundColour = CommonLookAndFeel::BackgroundColor;
  // The dialog shows the component without owning it, so the same component survives each close
  // and can be shown again.
  options.content.setNonOwned(aboutComponent.get());
  options.escapeKeyTriggersCloseButton = true;
  options.useNativeTitleBar = true;
  options.resizable = false;
  juce::DialogWindow* dialog = options.launchAsync();
  // JUCE sizes the dialog for its own title bar before switching to the
  // native one, which would leave the content larger than asked.
  dialog->setContentComponentSize(600, 400);
  // Only the newest dialog is remembered; AboutComponent's destructor closes and deletes it if it
  // still exists.
  aboutComponent->dialogWindow = dialog;
}

void ApplicationBase::OpenManual() {
  // The folder that holds the program stands in for the application bundle.
  // On Linux JUCE's hostApplicationPath is the program /proc/self/exe names;
  // its currentExecutableFile is argv[0] taken from the working folder, which
  // is not the program's folder when it was started by name through PATH.
  const juce::File manual = juce::File::getSpecialLocation(juce::File::hostApplicationPath)
                                .getParentDirectory()
                                .getChildFile(GetDocumentationFileName());
  // For a program in /opt/app/bin and a file "Manual.pdf", the manual is looked for at
  // /opt/app/bin/Manual.pdf.
  if (manual.existsAsFile()) {
    OpenDocument(manual);
    return;
  }
  // A missing manual shows a warning with the full path that was searched.
  juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon, "Warning",
                                    "Missing help file:\n'" + manual.getFullPathName() + "'");
}

}  // namespace Common
}  // namespace Orrery
