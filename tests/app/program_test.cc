// The corvalent-updater program itself on the virtual display: one instance
// at a time, and quitting by its key runs the whole shutdown.
#include "app/support/gui_test.h"

#include <unistd.h>

namespace Orrery::Test {
namespace {

// JUCE's name for the single-instance lock file: a prefix and the
// application's name.
const char* const kLockName = "juceAppLock_corvalent Updater 1.0.6";

class ProgramTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    lockFolder = juce::File(home->path().string()).getChildFile("var-tmp");
    ASSERT_TRUE(lockFolder.createDirectory());
    juce::ChildProcess probe;
    if (!probe.start(Scoped({"true"}), 0) || !probe.waitForProcessToFinish(10000) || probe.getExitCode() != 0)
      GTEST_SKIP() << "no mount namespace of its own can be made here";
  }

  // The command run with a /var/tmp of this test's own. JUCE keeps the
  // single-instance lock there on Linux, for the whole machine (HOME and
  // TMPDIR do not move it): an updater open on this machine, or this suite
  // run elsewhere at the same time, would hold it and the program under test
  // would quietly leave.
  juce::StringArray Scoped(const juce::StringArray& command) const {
    juce::StringArray arguments{"unshare", "--mount", "--propagation", "private"};
    if (geteuid() != 0) arguments.add("--map-root-user");
    arguments.addArray(
        {"sh", "-c", "mount --bind \"$0\" /var/tmp && exec \"$@\"", lockFolder.getFullPathName()});
    arguments.addArray(command);
    return arguments;
  }
  bool StartProgram(juce::ChildProcess& program) const {
    return program.start(Scoped({ORRERY_UPDATER_PROGRAM}), 0);
  }

  // The X window ids titled as the updater's main window.
  static juce::StringArray UpdaterWindows() {
    juce::ChildProcess search;
    if (!search.start(juce::StringArray{"xdotool", "search", "--name", "^corvalent Updater 1.0.6$"}))
      return {};
    return juce::StringArray::fromLines(search.readAllProcessOutput().trim());
  }

  juce::File lockFolder;
};

TEST_F(ProgramTest, OneInstanceAnswersItsMenuBarAndQuitsByItsKey) {
  // As an updater already open on this machine holds it (enter fails when one
  // really is open: the lock is held either way).
  juce::InterProcessLock openUpdater(kLockName);
  openUpdater.enter(0);

  juce::ChildProcess first;
  ASSERT_TRUE(StartProgram(first));
  ASSERT_TRUE(RunMessageLoopUntil([] { return UpdaterWindows().size() == 1; }));
  EXPECT_TRUE(lockFolder.getChildFile(kLockName).existsAsFile());

  juce::ChildProcess second;
  ASSERT_TRUE(StartProgram(second));
  ASSERT_TRUE(second.waitForProcessToFinish(20000));
  EXPECT_EQ(second.getExitCode(), 0u);
  EXPECT_EQ(UpdaterWindows().size(), 1);
  EXPECT_TRUE(first.isRunning());

  // The menu bar inside the window answers the mouse: the application's menu,
  // then its first item, About.
  const juce::String window = UpdaterWindows()[0];
  juce::ChildProcess geometry;
  ASSERT_TRUE(geometry.start(juce::StringArray{"xdotool", "getwindowgeometry", "--shell", window}));
  const auto shell = juce::StringArray::fromLines(geometry.readAllProcessOutput());
  int left = 0, top = 0;
  for (const auto& line : shell) {
    if (line.startsWith("X=")) left = line.substring(2).getIntValue();
    if (line.startsWith("Y=")) top = line.substring(2).getIntValue();
  }
  for (const auto& point :
       {juce::Point<int>(left + 50, top + 11), juce::Point<int>(left + 50, top + 24 + 12)}) {
    juce::ChildProcess click;
    ASSERT_TRUE(click.start(juce::StringArray{"xdotool", "mousemove", juce::String(point.x),
                                              juce::String(point.y), "click", "1"}));
    click.waitForProcessToFinish(10000);
    RunMessageLoopFor(std::chrono::milliseconds(300));
  }
  auto aboutWindow = [] {
    juce::ChildProcess search;
    if (!search.start(juce::StringArray{"xdotool", "search", "--name", "^About corvalent Updater 1.0.6$"}))
      return juce::String();
    return search.readAllProcessOutput().trim();
  };
  ASSERT_TRUE(RunMessageLoopUntil([&] { return aboutWindow().isNotEmpty(); }));
  // The About box is modal: escape closes it before the main window takes keys again.
  juce::ChildProcess escape;
  ASSERT_TRUE(
      escape.start(juce::StringArray{"xdotool", "windowfocus", "--sync", aboutWindow(), "key", "Escape"}));
  escape.waitForProcessToFinish(10000);
  EXPECT_TRUE(RunMessageLoopUntil([&] { return aboutWindow().isEmpty(); }));

  // The quit command's key, as a user presses it in the window.
  juce::ChildProcess key;
  ASSERT_TRUE(key.start(juce::StringArray{"xdotool", "windowfocus", "--sync", window, "key", "ctrl+q"}));
  key.waitForProcessToFinish(10000);
  ASSERT_TRUE(first.waitForProcessToFinish(20000));
  EXPECT_EQ(first.getExitCode(), 0u);
  EXPECT_TRUE(userSettingsFolder()
                  .getChildFile("corvalent Updater 1.0.preferences")
                  .loadFileAsString()
                  .contains("name=\"MainWindow\""));
}

}  // namespace
}  // namespace Orrery::Test
