// The command table and the menus of the in-window menu bar, the About box
// and the manual, driven as the menu bar and the key mappings drive them.
#include "CommonLookAndFeel.h"
#include "OpenDocument.h"
#include "RpiBootComponent.h"
#include "UpdaterMainComponent.h"
#include "app_fixture.h"
#include "simulated_instrument.h"

#include <cstdlib>

namespace Orrery::Test {
namespace {

using Orrery::Common::ApplicationBase;

// The standard quit id, listed among the updater's own numeric command ids.
constexpr int kQuit = juce::StandardApplicationCommandIDs::quit;

class CommandsTest : public AppTest {
protected:
  // Asks the application for a command's info as the menu bar would, and reads only the disabled
  // flag; a fresh info starts with no flags, so a command the application leaves untouched counts
  // as enabled.
  bool Enabled(int commandId) {
    juce::ApplicationCommandInfo info(commandId);
    app->getCommandInfo(commandId, info);
    return (info.flags & juce::ApplicationCommandInfo::isDisabled) == 0;
  }

  // Performs the command at once rather than asynchronously; false means the manager did not
  // perform it.
  bool Invoke(int commandId) { return app->GetContext()->commandManager->invokeDirectly(commandId, false); }

  // The item ids and texts of a menu, in order (separators left out).
  static juce::StringArray Items(const juce::PopupMenu& menu) {
    juce::StringArray items;
    // Separators are skipped, so the expected lists name only items, each as "id text", e.g. "21
    // Open PDF Manual".
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
      const auto& item = it.getItem();
      if (!item.isSeparator) items.add(juce::String(item.itemID) + " " + item.text);
    }
    return items;
  }
};

// Exactly five commands in this order; quit's id comes from the standard set, the others are plain
// numbers.
TEST_F(CommandsTest, RegisteredCommandsNamesAndKeys) {
  auto& application = Start();
  juce::Array<juce::CommandID> commands;
  application.getAllCommands(commands);
  EXPECT_EQ(commands, juce::Array<juce::CommandID>({16, 17, kQuit, 21, 22}));

  auto* manager = application.GetContext()->commandManager.get();
  // The manager holds the five commands the application listed and nothing more.
  EXPECT_EQ(manager->getNumCommands(), 5);
  EXPECT_EQ(manager->getNameOfCommand(16), "Update Via USB Boot Mode");
  EXPECT_EQ(manager->getNameOfCommand(17), "Restore Boot Partition");
  EXPECT_EQ(manager->getNameOfCommand(21), "Open PDF Manual");
  EXPECT_EQ(manager->getNameOfCommand(22), "About corvalent Updater 1.0.6");
  EXPECT_EQ(manager->getDescriptionOfCommand(22), "Shows information about this application");
  EXPECT_EQ(manager->getCommandForID(16)->categoryName, "General");
  // Only quit has a key; commands the updater does not list are not registered.
  EXPECT_TRUE(manager->getKeyMappings()->containsMapping(
      kQuit, juce::KeyPress('q', juce::ModifierKeys::commandModifier, 0)));
  EXPECT_TRUE(manager->getKeyMappings()->getKeyPressesAssignedToCommand(16).isEmpty());
  // Ids 1 and 18 are not registered here, yet the enabled-state test still gets answers for them
  // from the application's getCommandInfo.
  EXPECT_EQ(manager->getCommandForID(1), nullptr);
  EXPECT_EQ(manager->getCommandForID(18), nullptr);
  EXPECT_EQ(manager->getCommandForID(juce::StandardApplicationCommandIDs::undo), nullptr);
}

// Each row sets the two context flags directly, then checks command 1, the USB boot pair 16 and
// 17, and a group that stays enabled in every state.
TEST_F(CommandsTest, EnabledStatesFollowBusyAndConnected) {
  auto& application = Start();
  auto* context = application.GetContext();
  struct Case {
    bool connected, busy;
    bool resetGlobals, usb, always;
  };
  // The last three columns are expectations: command 1, commands 16 and 17, then the
  // always-enabled group. For example {true, false, true, false, true} means connected and idle:
  // command 1 on, 16 and 17 off.
  const Case cases[] = {
      {false, false, false, true, true},
      {false, true, false, false, true},
      {true, false, true, false, true},
      {true, true, false, false, true},
  };
  for (const Case& c : cases) {
    context->connected = c.connected;
    context->busy = c.busy;
    const std::string label =
        std::string(c.connected ? "connected" : "not connected") + (c.busy ? ", busy" : "");
    EXPECT_EQ(Enabled(1), c.resetGlobals) << label;
    EXPECT_EQ(Enabled(16), c.usb) << label;
    EXPECT_EQ(Enabled(17), c.usb) << label;
    for (int always : {18, 21, 22, kQuit}) EXPECT_EQ(Enabled(always), c.always) << label << " " << always;
    // Undo and redo need something to undo as well.
    EXPECT_FALSE(Enabled(juce::StandardApplicationCommandIDs::undo)) << label;
  }
  // Both flags go back to false before TearDown shuts the application down.
  context->connected = false;
  context->busy = false;
}

// The menu model is asked with an index and a name; index 1 named "File" gives an empty menu here,
// while the next test gets the device entry from index 1 named "Device", so the name, not only the
// index, picks the menu.
TEST_F(CommandsTest, MenuBarMenus) {
  auto& application = Start();
  auto* model = application.GetMenuModel();
  EXPECT_EQ(
      Items(model->getMenuForIndex(0, "corvalent Updater 1.0.6")),
      (juce::StringArray{juce::String("22 About corvalent Updater 1.0.6"), juce::String(kQuit) + " Quit"}));
  EXPECT_EQ(Items(model->getMenuForIndex(2, "Tools")),
            juce::StringArray({"16 Update Via USB Boot Mode", "17 Restore Boot Partition"}));
  EXPECT_EQ(Items(model->getMenuForIndex(3, "Help")), juce::StringArray({"21 Open PDF Manual"}));
  EXPECT_TRUE(Items(model->getMenuForIndex(1, "File")).isEmpty());
  EXPECT_EQ(application.GetDocumentationFileName(), "Documentation/corvalent_Updater_1_0_6.pdf");
}

// With no instrument found, the Device menu shows one entry, id 299, enabled unless busy;
// selecting it or any other id, known or not, must change neither flag.
TEST_F(CommandsTest, DeviceMenuWithNoInstrumentFoundOffersOneItemThatDoesNothing) {
  auto& application = Start();
  auto* model = application.GetMenuModel();
  // The menu is rebuilt on each call, so every check sees the current busy state.
  auto deviceItem = [&] {
    const juce::PopupMenu menu = model->getMenuForIndex(1, "Device");
    juce::PopupMenu::MenuItemIterator it(menu);
    EXPECT_TRUE(it.next());
    return it.getItem();
  };
  EXPECT_EQ(deviceItem().itemID, 299);
  EXPECT_EQ(deviceItem().text, "No connected devices");
  EXPECT_TRUE(deviceItem().isEnabled);
  EXPECT_FALSE(deviceItem().isTicked);
  application.GetContext()->busy = true;
  EXPECT_FALSE(deviceItem().isEnabled);
  application.GetContext()->busy = false;

  // 299 and 300, a distant id, zero and a negative one are each selected from top-level menu 1.
  for (int item : {299, 300, 554, 0, -1}) model->menuItemSelected(item, 1);
  EXPECT_FALSE(application.GetContext()->busy);
  EXPECT_FALSE(application.GetContext()->connected);
}

TEST_F(CommandsTest, AboutOpensA600By400DialogThatEscapeCloses) {
  auto& application = Start();
  ASSERT_TRUE(Invoke(22));
  auto* about = application.GetAboutComponent();
  // The dialog appears only after the message loop turns, so the loop is pumped until the
  // component has a dialog and is on screen.
  ASSERT_TRUE(RunMessageLoopUntil([&] { return about->dialogWindow != nullptr && about->isShowing(); }));
  juce::DialogWindow* dialog = about->dialogWindow;
  EXPECT_EQ(dialog->getName(), "About corvalent Updater 1.0.6");
  EXPECT_EQ(about->getBounds().getWidth(), 600);
  EXPECT_EQ(about->getBounds().getHeight(), 400);
  EXPECT_FALSE(dialog->isResizable());
  EXPECT_EQ(about->versionLabel.getText(), "corvalent Updater 1.0.6 Version: 1.0.6");

  // Escape goes straight to the dialog's key handler, through its Component base, without needing
  // keyboard focus.
  static_cast<juce::Component*>(dialog)->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
  // Closing the dialog must clear the component's dialogWindow pointer once the loop runs.
  EXPECT_TRUE(RunMessageLoopUntil([&] { return about->dialogWindow == nullptr; }));
  // The About component is the application's, not the dialog's.
  EXPECT_EQ(application.GetAboutComponent(), about);
}

// While it lives, keeps the title and text of every alert that opens and
// answers it as a user would: 1 is the first button (OK), 0 Cancel.
class AlertAnswerer : private juce::Timer {
public:
  // Makes the recorder the default look-and-feel, so every alert built from now on is created
  // through it, and polls every 20 ms for an alert to dismiss.
  explicit AlertAnswerer(int answer = 1) : answer(answer) {
    previous = &juce::LookAndFeel::getDefaultLookAndFeel();
    juce::LookAndFeel::setDefaultLookAndFeel(&recorder);
    startTimer(20);
  }
  // The previous default is restored in the body, before the recorder member is destroyed, so the
  // default never points at a destroyed object.
  ~AlertAnswerer() override { juce::LookAndFeel::setDefaultLookAndFeel(previous); }

  struct Recorder : Orrery::Common::CommonLookAndFeel {
    // Records the texts, then builds the window as the common look-and-feel does, so the alert
    // looks and behaves as in the application.
    juce::AlertWindow* createAlertWindow(const juce::String& title, const juce::String& message,
                                         const juce::String& b1, const juce::String& b2,
                                         const juce::String& b3, juce::MessageBoxIconType icon, int buttons,
                                         juce::Component* associated) override {
      titles.add(title);
      messages.add(message);
      return CommonLookAndFeel::createAlertWindow(title, message, b1, b2, b3, icon, buttons, associated);
    }
    juce::StringArray titles, messages;
  } recorder;

private:
  // Only the topmost modal component is looked at, and only when it is an alert; other modal
  // windows such as the About dialog are left open.
  void timerCallback() override {
    if (auto* alert = dynamic_cast<juce::AlertWindow*>(
            juce::ModalComponentManager::getInstance()->getModalComponent(0)))
      alert->exitModalState(answer);
  }
  int answer;
  juce::LookAndFeel* previous;
};

// This program's own file, as the kernel knows it.
juce::File ProgramFile() { return juce::File("/proc/self/exe").getLinkedTarget(); }

// The expected path is built from the executable's real folder, not from the working directory,
// and the test needs that folder to have no manual.
TEST_F(CommandsTest, MissingManualShowsTheExpectedPathInAWarning) {
  Start();
  const juce::File expected =
      ProgramFile().getParentDirectory().getChildFile("Documentation/corvalent_Updater_1_0_6.pdf");
  ASSERT_FALSE(expected.exists());
  AlertAnswerer answerer;
  ASSERT_TRUE(Invoke(21));  // returns once the warning has been answered
  // Exactly one alert was shown, and it quotes the full absolute path.
  EXPECT_EQ(answerer.recorder.titles, juce::StringArray("Warning"));
  EXPECT_EQ(answerer.recorder.messages,
            juce::StringArray("Missing help file:\n'" + expected.getFullPathName() + "'"));
}

// Started as a desktop entry starts a program, by its bare name through PATH
// and in another folder, it still looks for the manual beside itself.
TEST_F(CommandsTest, StartedByNameElsewhereItLooksForTheManualBesideItself) {
  // Reruns this binary, filtered to the missing-manual test, from the home folder and found only
  // through PATH, so it is started by its bare name.
  const juce::File program = ProgramFile();
  juce::ChildProcess run;
  ASSERT_TRUE(run.start(juce::StringArray{
      "env", "-C", juce::String(home->path().string()),
      "PATH=" + program.getParentDirectory().getFullPathName() + ":" +
          juce::SystemStats::getEnvironmentVariable("PATH", "/usr/bin:/bin"),
      program.getFileName(), "--gtest_filter=CommandsTest.MissingManualShowsTheExpectedPathInAWarning"}));
  // The child's output is kept to show when its exit code is not 0; the wait allows up to 60
  // seconds.
  const juce::String output = run.readAllProcessOutput();
  ASSERT_TRUE(run.waitForProcessToFinish(60000));
  EXPECT_EQ(run.getExitCode(), 0u) << output;
}

// The simulator gets port 0 and keeps its files under the test home; the client connects to
// whatever port RpcPort reports.
TEST_F(CommandsTest, ResettingGlobalSettingsAsksFirstThenRecallsDefaultsAndStoresThem) {
  Orrery::Simulator::Settings settings;
  settings.port = 0;
  settings.root = (home->path() / "instrument").string();
  Orrery::Simulator::SimulatedInstrument instrument(settings);
  auto& application = Start();
  auto* client = application.GetContext()->client.get();
  ASSERT_EQ(client->Connect("test", "127.0.0.1", instrument.RpcPort(), ""), 0);
  // The context flag is set by hand to match the client's live connection.
  application.GetContext()->connected = true;
  const ApplicationBase::InvocationInfo reset(ApplicationBase::kResetGlobalSettingsCommand);

  {
    // Answered with Cancel, the confirmation must still appear, and the instrument must see no
    // recall and no write.
    AlertAnswerer cancel(0);
    EXPECT_TRUE(application.perform(reset));
    EXPECT_EQ(cancel.recorder.titles, juce::StringArray("Reset Global Utility Settings"));
    EXPECT_EQ(
        cancel.recorder.messages,
        juce::StringArray(
            "This will reset all the global settings (listed under Utility) to factory defaults. Continue?"));
  }
  EXPECT_TRUE(instrument.Observe().defaults_recalled.empty());
  EXPECT_EQ(instrument.Observe().global_settings_writes, 0);

  {
    // Answered with OK, defaults must be recalled for the two groups in this order and the global
    // settings stored exactly once.
    AlertAnswerer ok(1);
    EXPECT_TRUE(application.perform(reset));
  }
  EXPECT_EQ(instrument.Observe().defaults_recalled,
            (std::vector<std::string>{"|System Preferences", "|corvalent"}));
  EXPECT_EQ(instrument.Observe().global_settings_writes, 1);
  // Clears the flag again before TearDown shuts the application down.
  application.GetContext()->connected = false;
}

// Commands 17 and 16 open the same installer panel and differ only in the task number and title
// they set; 17 runs first, so the second case shows both fields are overwritten.
TEST_F(CommandsTest, UsbBootCommandsPickTheTaskAndTitleTheInstallerPanel) {
  auto& application = Start();
  auto* main =
      dynamic_cast<Orrery::Common::UpdaterMainComponent*>(application.GetMainClientWindowComponent());
  ASSERT_NE(main, nullptr);
  RpiBootComponent* panel = main->GetRpiBootComponent();
  struct Case {
    int command;
    int task;
    const char* title;
  };
  for (const Case& c : {Case{17, 1, "Restore Boot Partition"}, Case{16, 0, "Update Via USB Boot Mode"}}) {
    AlertAnswerer cancel(0);  // the installer's start box, if it asks
    ASSERT_TRUE(Invoke(c.command));
    // Waits until every modal box, the installer's prompt included, has been answered before the
    // panel is read.
    EXPECT_TRUE(RunMessageLoopUntil(
        [] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; }));
    EXPECT_EQ(panel->installTask, c.task);
    EXPECT_EQ(panel->titleLabel.getText(), c.title);
  }
}

TEST_F(CommandsTest, DocumentsOpenWithXdgOpenAsOneArgumentNeverThroughAShell) {
  // A stand-in xdg-open first on PATH that records its arguments.
  const juce::File bin(juce::String(home->path().string()) + "/bin");
  bin.createDirectory();
  const juce::File record = bin.getSiblingFile("arguments");
  const juce::File opener = bin.getChildFile("xdg-open");
  // The script writes each argument on its own line to a .part file and renames it when done, so
  // the poll below never reads a record that is only partly written.
  opener.replaceWithText("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                             record.getFullPathName() + ".part'\nmv '" + record.getFullPathName() +
                             ".part' '" + record.getFullPathName() + "'\n",
                         false, false, "\n");
  opener.setExecutePermission(true);
  // Putting the folder first on PATH makes the script the first xdg-open found.
  const std::string path = bin.getFullPathName().toStdString() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);

  // The folder name holds shell command substitutions and a command separator; if the path went
  // through a shell, they would create files named pwned, pwned2 and pwned3 in the working
  // directory.
  const juce::File folder(juce::String(home->path().string()) +
                          "/app $(touch pwned) `touch pwned2`; touch pwned3");
  const juce::File manual = folder.getChildFile("Documentation/corvalent_Updater_1_0_6.pdf");
  manual.create();
  const juce::File cwd = juce::File::getCurrentWorkingDirectory();
  // The working directory moves to the home folder, so any such file would land where the check
  // below looks.
  juce::File(juce::String(home->path().string())).setAsCurrentWorkingDirectory();

  EXPECT_TRUE(Orrery::Common::OpenDocument(manual));
  EXPECT_TRUE(RunMessageLoopUntil([&] { return record.existsAsFile(); }));
  // The opener must receive the whole path as exactly one argument, not split at its spaces.
  EXPECT_EQ(record.loadFileAsString(), manual.getFullPathName() + "\n");
  for (const char* name : {"pwned", "pwned2", "pwned3"})
    EXPECT_FALSE(juce::File(juce::String(home->path().string())).getChildFile(name).exists()) << name;
  // Restores the working directory saved before the move.
  cwd.setAsCurrentWorkingDirectory();
}

}  // namespace
}  // namespace Orrery::Test
