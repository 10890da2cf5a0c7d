#include "app/support/gui_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace Orrery::Test {

namespace {

// Reads the display number that Xvfb writes to the pipe once it is ready.
std::string ReadDisplayNumber(int fd) {
  std::string digits;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') digits += c;
  return digits;
}

juce::JUCEApplicationBase* NoApplication() { return nullptr; }

bool sJuceStarted = false;

// Takes JUCE down once every test has run, before static destruction: its
// threads (the timer thread) would otherwise still use JUCE's static objects
// while they go.
class JuceShutdown : public ::testing::Environment {
public:
  void TearDown() override {
    if (std::exchange(sJuceStarted, false)) juce::shutdownJuce_GUI();
  }
};

::testing::Environment* const sJuceShutdown = ::testing::AddGlobalTestEnvironment(new JuceShutdown);

}  // namespace

VirtualDisplay::VirtualDisplay(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string fd = std::to_string(fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const char* argv[] = {"Xvfb",         "-displayfd", fd.c_str(),  "-screen", "0",
                        screen.c_str(), "-noreset",   "-nolisten", "tcp",     nullptr};
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Dies with the test, even when the test crashes, and keeps its chatter
    // (and our output pipes) to itself.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(fds[0]);
    execvp(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;
  const std::string number = ReadDisplayNumber(fds[0]);
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void WriteSettingsFile(const juce::File& folder, const juce::String& key, const juce::String& value) {
  folder.createDirectory();
  juce::XmlElement root("PROPERTIES");
  auto* entry = root.createNewChildElement("VALUE");
  entry->setAttribute("name", key);
  entry->setAttribute("val", value);
  ASSERT_TRUE(root.writeTo(folder.getChildFile("corvalent Updater 1.0.preferences")));
}

bool TakeScreenshot(const std::string& path) {
  const std::string command = "import -window root '" + path + "'";
  return std::system(command.c_str()) == 0;
}

bool RunMessageLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
  }
  return true;
}

void RunMessageLoopFor(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  do {
    juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
  } while (std::chrono::steady_clock::now() < end);
}

//==============================================================================
void GuiTest::SetUpTestSuite() {
  // Started once per process and kept to its end: JUCE's X connection and
  // its singletons are not meant to be taken down and brought back.
  static VirtualDisplay* display = new VirtualDisplay();
  static bool started = [] {
    // Without an application object JUCE installs no X error handler, and the
    // first harmless X error would end the process.
    juce::JUCEApplicationBase::createInstance = &NoApplication;
    juce::initialiseJuce_GUI();
    sJuceStarted = true;
    std::atexit([] { delete display; });
    return true;
  }();
  (void)started;
}

void GuiTest::SetUp() {
  home = std::make_unique<TemporaryFolder>();
  const std::string root = home->path().string();
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root + "/etc-xdg").c_str(), 1);
}

void GuiTest::TearDown() {
  RunMessageLoopFor(std::chrono::milliseconds(0));
  home.reset();
}

juce::File GuiTest::userSettingsFolder() const {
  return juce::File(home->path().string()).getChildFile("config/VESK/corvalent");
}

juce::File GuiTest::machineSettingsFolder() const {
  return juce::File(home->path().string()).getChildFile("etc-xdg/VESK/corvalent");
}

std::string GuiTest::screenshotPath(const std::string& suffix) const {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const juce::File folder(ORRERY_SCREENSHOT_FOLDER);
  folder.createDirectory();
  return folder.getChildFile(juce::String(info->test_suite_name()) + "." + info->name() + suffix + ".png")
      .getFullPathName()
      .toStdString();
}

}  // namespace Orrery::Test
