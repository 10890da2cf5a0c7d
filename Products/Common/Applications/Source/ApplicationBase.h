#pragma once

#include "AboutComponent.h"
#include "ApplicationContext.h"
#include "MainWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace Orrery {
namespace Common {

// The framework base of the maker's desktop applications: context, main
// window, About box, commands and menu bar, and the order of start-up and
// shutdown.
class ApplicationBase : public juce::JUCEApplication, private juce::AsyncUpdater {
public:
  // Command ids of the application classes.
  enum CommandIds {
    kResetGlobalSettingsCommand = 1,
    kUpdateViaUsbBootModeCommand = 16,
    kRestoreBootPartitionCommand = 17,
    kMainWindowCommand = 18,
    kOpenPdfManualCommand = 21,
    kAboutCommand = 22,
  };

  // The menu bar: forwards every question to the running application.
  class MainMenuModel : public juce::MenuBarModel {
  public:
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int menuItemId, int topLevelMenuIndex) override;
  };

  ApplicationBase();
  ~ApplicationBase() override;

  // The running application, or null (no application object, as in tests).
  static ApplicationBase* GetInstance();

  const juce::String getApplicationName() override;
  const juce::String getApplicationVersion() override;
  bool moreThanOneInstanceAllowed() override;
  void initialise(const juce::String& commandLine) override;
  void shutdown() override;

  void getCommandInfo(juce::CommandID commandId, juce::ApplicationCommandInfo& info) override;
  void getAllCommands(juce::Array<juce::CommandID>& commands) override;
  bool perform(const InvocationInfo& invocation) override;

  virtual void CreateServer();
  virtual void CreateWindows();
  virtual void DeleteWindows();
  virtual juce::Component* CreateMainComponent() = 0;
  virtual bool HasPreferencesMenu();
  virtual juce::String GetDocumentationFileName();
  virtual juce::StringArray GetMenuNames() = 0;
  virtual void CreateMenu(juce::PopupMenu& menu, const juce::String& menuName);
  virtual void HandleMainMenuCommand(int itemId);

  ApplicationContext* GetContext() const { return context.get(); }
  MainWindow* GetMainWindow() const { return mainWindow.get(); }
  AboutComponent* GetAboutComponent() const { return aboutComponent.get(); }
  MainMenuModel* GetMenuModel() const { return menuModel.get(); }

  // Linux has no global menu bar: the menu bar lies inside the main window,
  // led by a menu named after the application that holds what the platform's
  // application menu would (About, preferences, quit).
  juce::StringArray GetMenuBarNames();
  juce::PopupMenu GetMenuBarMenu(int topLevelMenuIndex, const juce::String& menuName);

protected:
  void handleAsyncUpdate() override;
  // Is the client there and connected to an instrument that passed the checks?
  bool IsConnected() const;

  std::unique_ptr<ApplicationContext> context;
  std::unique_ptr<MainWindow> mainWindow;
  std::unique_ptr<AboutComponent> aboutComponent;
  std::unique_ptr<MainMenuModel> menuModel;

private:
  void ShowAboutBox();
  void OpenManual();

  // The items of the platform's application menu, built once the menu bar is installed.
  juce::PopupMenu applicationMenuItems;
  bool menuBarInstalled = false;
};

}  // namespace Common
}  // namespace Orrery
