// The USB boot-mode installer as a user meets it: a "Tools" command, the
// start box, the boot of a scripted module, its boot volume (a folder, with a
// fake mount table and sysfs), the writing, the unmount and the closing box.
#include <libusb.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ApplicationBase.h"
#include "RpiBootComponent.h"
#include "UpdaterMainComponent.h"
#include "app_fixture.h"
#include "protocol_harness.h"
#include "scripted_usb_bus.h"
#include "updater_resources.h"

namespace Orrery::Test {
namespace {

namespace fs = std::filesystem;
using Orrery::Common::ApplicationBase;

juce::AlertWindow* ModalAlert() {
  return dynamic_cast<juce::AlertWindow*>(juce::Component::getCurrentlyModalComponent());
}

// The message of an alert (its accessible description is "title. message").
std::string AlertMessage(juce::AlertWindow& alert) {
  return alert.getDescription().fromFirstOccurrenceOf(alert.getName() + ". ", false, false).toStdString();
}

std::string Resource(const char* data, int size) { return std::string(data, static_cast<size_t>(size)); }

class UsbBootPanelTest : public AppTest {
protected:
  // What the scripted module does; runs on the worker thread when the run makes its bus.
  std::function<void(ScriptedUsbBus&)> arrange = [this](ScriptedUsbBus& bus) { BootsAndMounts(bus); };

  TemporaryFolder system;  // "block" (sysfs), "mounts", and the volume below "media"
  fs::path volume = system.path() / "media" / "user" / "raspberrypi";
  FILE* trace = std::tmpfile();
  FILE* errors = std::tmpfile();
  bool unmountSucceeds = true;
  std::mutex mutex;  // guards what the worker records below
  std::vector<std::string> unmounted;
  int volumeWaits = 0;

  void TearDown() override {
    AppTest::TearDown();
    std::fclose(trace);
    std::fclose(errors);
  }

  RpiBootComponent& StartWithPanel() {
    Start();
    auto* main = dynamic_cast<Orrery::Common::UpdaterMainComponent*>(app->GetMainClientWindowComponent());
    EXPECT_NE(main, nullptr);
    RpiBootComponent& panel = *main->GetRpiBootComponent();
    fs::create_directories(system.path() / "block" / "sda" / "sda1");
    system.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
    fs::create_directories(volume);

    RpiBootComponent::Environment& environment = panel.environment;
    environment.tables = {(system.path() / "mounts").string(), (system.path() / "block").string()};
    environment.makeUsbBus = [this] {
      auto bus = std::make_unique<ScriptedUsbBus>();
      arrange(*bus);
      return bus;
    };
    // The pauses between device searches are kept (they are short); the
    // seconds of the protocol and the volume search are only counted.
    environment.sleep = [this](std::chrono::microseconds duration) {
      if (duration < std::chrono::seconds(1)) std::this_thread::sleep_for(duration);
      std::lock_guard<std::mutex> lock(mutex);
      if (duration == std::chrono::seconds(2)) ++volumeWaits;
    };
    environment.unmount = [this](const std::string& device, const std::string& path, std::string& error) {
      std::lock_guard<std::mutex> lock(mutex);
      unmounted.push_back(device + " " + path);
      if (!unmountSucceeds) error = "/usr/bin/udisksctl exited with status 1";
      return unmountSucceeds;
    };
    environment.trace = trace;
    environment.errors = errors;
    return panel;
  }

  // A boot ROM, then a second stage that loads its start image and lets go;
  // then the module's disk appears and its boot volume is mounted.
  void BootsAndMounts(ScriptedUsbBus& bus, std::vector<std::string> mountPaths = {}) {
    if (mountPaths.empty()) mountPaths = {volume.string()};
    bus.attached = {BootRom(0x2764)};
    bus.nextAttachments.push_back(
        {SecondStage(0x2764, {SizeQuery("start.elf"), ReadFile("start.elf"), Done()})});
    bus.onClose = [this, &bus, mountPaths] {
      if (!bus.attached.empty() || !bus.nextAttachments.empty()) return;
      std::string mounts = system.read("mounts");
      for (size_t i = 0; i < mountPaths.size(); ++i) {
        const std::string partition = "sdz" + std::to_string(i + 1);
        system.write("block/sdz/" + partition + "/partition", "1\n");
        mounts += "/dev/" + partition + " " + mountPaths[i] + " vfat rw 0 0\n";
      }
      system.write("mounts", mounts);
    };
  }

  void Invoke(juce::CommandID command) {
    ASSERT_TRUE(app->GetContext()->commandManager->invokeDirectly(command, false));
  }

  bool CommandActive(juce::CommandID command) {
    juce::ApplicationCommandInfo info(command);
    app->getCommandInfo(command, info);
    return (info.flags & juce::ApplicationCommandInfo::isDisabled) == 0;
  }

  juce::AlertWindow* WaitForAlert() {
    RunMessageLoopUntil([] { return ModalAlert() != nullptr; }, std::chrono::seconds(20));
    return ModalAlert();
  }

  // Presses a button of the box on screen and lets its answer arrive.
  void Answer(const juce::String& button) {
    juce::AlertWindow* alert = ModalAlert();
    ASSERT_NE(alert, nullptr);
    // Waits for the box to be gone, not merely for another: a new box may
    // take the old one's address.
    juce::Component::SafePointer<juce::AlertWindow> shown(alert);
    alert->triggerButtonClick(button);
    RunMessageLoopUntil([&shown] { return shown == nullptr; });
  }

  bool WaitUntilIdle(RpiBootComponent& panel) {
    return RunMessageLoopUntil([&] { return !app->GetContext()->busy && !panel.IsWorkerRunning(); },
                               std::chrono::seconds(20));
  }
};

//==============================================================================
TEST_F(UsbBootPanelTest, UpdateFromTheMenuWritesTheBootFilesUnmountsAndSaysSo) {
  RpiBootComponent& panel = StartWithPanel();
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);

  juce::AlertWindow* start = WaitForAlert();
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->getName(), "Start corvalent in USB Boot Mode");
  EXPECT_EQ(AlertMessage(*start), RpiBootComponent::InstructionText().toStdString());
  EXPECT_EQ(RpiBootComponent::InstructionText().length(), 599);
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(panel.titleLabel.getText(), "Update Via USB Boot Mode");
  EXPECT_TRUE(app->GetContext()->busy);
  EXPECT_FALSE(CommandActive(ApplicationBase::kUpdateViaUsbBootModeCommand));
  EXPECT_FALSE(CommandActive(ApplicationBase::kRestoreBootPartitionCommand));
  Answer("OK");

  juce::AlertWindow* result = WaitForAlert();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->getName(), "Files written successfully.");
  const std::string message = AlertMessage(*result);
  EXPECT_EQ(message.rfind("The files were written to " + volume.string() +
                              " (/dev/sdz1).\nIMPORTANT: Physically "
                              "disconnect the corvalent power cable.\n",
                          0),
            0u)
      << message;
  EXPECT_TRUE(juce::String(message).endsWith("ready to play.")) << message;
  RunMessageLoopFor(std::chrono::milliseconds(300));  // let the box be drawn
  ASSERT_TRUE(TakeScreenshot(screenshotPath()));
  Answer("OK");
  ASSERT_TRUE(WaitUntilIdle(panel));

  EXPECT_EQ(system.read("media/user/raspberrypi/scriptexecute.img"),
            Resource(BinaryData::scriptexecute_img, BinaryData::scriptexecute_imgSize));
  EXPECT_EQ(system.read("media/user/raspberrypi/config.txt"),
            Resource(BinaryData::boot_config_txt, BinaryData::boot_config_txtSize));
  EXPECT_EQ(unmounted, std::vector<std::string>{"/dev/sdz1 " + volume.string()});
  EXPECT_FALSE(panel.isVisible());
  EXPECT_TRUE(CommandActive(ApplicationBase::kUpdateViaUsbBootModeCommand));
  const std::string text = ReadAll(trace);
  EXPECT_NE(text.find("Second stage boot server done\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mount disk is /dev/sdz1\n"), std::string::npos) << text;
  EXPECT_EQ(panel.statusLabel.getText(), "Completed writing corvalent updater file.");
}

TEST_F(UsbBootPanelTest, RestoreFromTheMenuUnpacksTheBootPartition) {
  RpiBootComponent& panel = StartWithPanel();
  system.write("media/user/raspberrypi/config.txt", "old");
  Invoke(ApplicationBase::kRestoreBootPartitionCommand);
  ASSERT_NE(WaitForAlert(), nullptr);
  Answer("OK");

  juce::AlertWindow* result = WaitForAlert();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->getName(), "Files written successfully.");
  EXPECT_TRUE(juce::String(AlertMessage(*result)).endsWith("and then turn on the corvalent."));
  Answer("OK");
  ASSERT_TRUE(WaitUntilIdle(panel));

  juce::MemoryInputStream stream(BinaryData::boot_partition_zip, BinaryData::boot_partition_zipSize, false);
  juce::ZipFile archive(stream);
  ASSERT_GT(archive.getNumEntries(), 0);
  for (int i = 0; i < archive.getNumEntries(); ++i) {
    std::unique_ptr<juce::InputStream> entry(archive.createStreamForEntry(i));
    EXPECT_EQ(system.read("media/user/raspberrypi/" + archive.getEntry(i)->filename.toStdString()),
              entry->readEntireStreamAsString().toStdString());
  }
}

//==============================================================================
struct FailureRoad {
  const char* name;
  juce::CommandID command;
  int task;  // set on the panel before the start instead of a command, when not -1
  std::function<void(ScriptedUsbBus&)> arrange;
  const char* title;
  std::string messageStart;
};

// One application runs every road, one after the other, as a user could.
TEST_F(UsbBootPanelTest, FailureRoadsEndWithTheirBoxAndWriteNothing) {
  RpiBootComponent& panel = StartWithPanel();
  const std::string elsewhere = (system.path() / "media" / "user" / "raspberrypi2").string();
  const std::string missing = (system.path() / "media" / "raspberrypi-gone").string();
  const FailureRoad roads[] = {
      {"AccessRefused", ApplicationBase::kRestoreBootPartitionCommand, -1,
       [](ScriptedUsbBus& bus) {
         bus.attached = {BootRom(0x2711)};
         bus.attached[0].openResult = LIBUSB_ERROR_ACCESS;
       },
       "Restore Boot Partition", "Internal Error. USB Boot Mode Failure."},
      {"NoVolume", ApplicationBase::kUpdateViaUsbBootModeCommand, -1,
       [this](ScriptedUsbBus& bus) {
         BootsAndMounts(bus);
         bus.onClose = nullptr;
       },
       "Update Via USB Boot Mode", "Internal Error. Target device mount path not found."},
      {"TwoVolumes", ApplicationBase::kUpdateViaUsbBootModeCommand, -1,
       [&](ScriptedUsbBus& bus) {
         BootsAndMounts(bus, {volume.string(), elsewhere});
       },
       "Update Via USB Boot Mode",
       "Internal Error. More than one volume of the newly connected disk is mounted: " + volume.string() +
           " (/dev/sdz1), " + elsewhere + " (/dev/sdz2). Nothing was written."},
      {"WriteFails", ApplicationBase::kUpdateViaUsbBootModeCommand, -1,
       [&](ScriptedUsbBus& bus) { BootsAndMounts(bus, {missing}); }, "Update Via USB Boot Mode",
       "Internal Error. Unable to write " + missing + "/scriptexecute.img."},
      {"UnknownTask", 0, 2, [this](ScriptedUsbBus& bus) { BootsAndMounts(bus); }, "Vesk Boot Installer",
       "Internal Error. Unspecified or unrecognized task."},
  };
  for (const FailureRoad& road : roads) {
    SCOPED_TRACE(road.name);
    fs::remove_all(system.path() / "block" / "sdz");
    system.write("mounts", "/dev/sda1 / ext4 rw 0 0\n");
    volumeWaits = 0;
    arrange = road.arrange;
    if (road.task >= 0) {
      panel.installTask = road.task;
      panel.titleLabel.setText("Vesk Boot Installer", juce::sendNotification);
      panel.setVisible(true);
      panel.StartUSBBoot();
    } else {
      Invoke(road.command);
    }
    ASSERT_NE(WaitForAlert(), nullptr);
    Answer("OK");

    juce::AlertWindow* box = WaitForAlert();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getName(), road.title);
    EXPECT_EQ(box->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ(AlertMessage(*box), road.messageStart);
    Answer("OK");
    ASSERT_TRUE(WaitUntilIdle(panel));
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(unmounted.empty());
    EXPECT_FALSE(fs::exists(volume / "scriptexecute.img"));
    EXPECT_FALSE(fs::exists(volume / "config.txt"));
  }
}

TEST_F(UsbBootPanelTest, VolumeIsLookedForTenTimesTwoSecondsApart) {
  RpiBootComponent& panel = StartWithPanel();
  arrange = [this](ScriptedUsbBus& bus) {
    BootsAndMounts(bus);
    bus.onClose = nullptr;
  };
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("OK");
  ASSERT_NE(WaitForAlert(), nullptr);
  Answer("OK");
  ASSERT_TRUE(WaitUntilIdle(panel));
  EXPECT_EQ(volumeWaits, 10);
}

TEST_F(UsbBootPanelTest, FailedUnmountSaysToEjectFirst) {
  RpiBootComponent& panel = StartWithPanel();
  unmountSucceeds = false;
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("OK");
  juce::AlertWindow* result = WaitForAlert();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->getName(), "Files written successfully.");
  const std::string message = AlertMessage(*result);
  EXPECT_NE(
      message.find("The volume could not be unmounted (/usr/bin/udisksctl exited with status 1).\nIMPORTANT: "
                   "Eject " +
                   volume.string() + " first, then physically disconnect the corvalent power cable.\n"),
      std::string::npos)
      << message;
  EXPECT_EQ(message.find("safely ignore"), std::string::npos);
  Answer("OK");
  ASSERT_TRUE(WaitUntilIdle(panel));
}

//==============================================================================
TEST_F(UsbBootPanelTest, CancelInTheStartBoxStartsNothing) {
  RpiBootComponent& panel = StartWithPanel();
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("Cancel");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return !app->GetContext()->busy; }));
  EXPECT_FALSE(panel.isVisible());
  EXPECT_FALSE(panel.IsWorkerRunning());
  EXPECT_FALSE(app->GetContext()->busy);
  EXPECT_TRUE(CommandActive(ApplicationBase::kUpdateViaUsbBootModeCommand));
  EXPECT_TRUE(CommandActive(ApplicationBase::kRestoreBootPartitionCommand));
  EXPECT_EQ(ReadAll(trace), "");
}

// The boot ROM takes its code, but the module never comes back: Cancel is
// offered again, and pressing it ends the run without a box.
TEST_F(UsbBootPanelTest, CancelComesBackWhileWaitingForTheSecondStage) {
  RpiBootComponent& panel = StartWithPanel();
  std::atomic<bool> romDone{false};
  std::atomic<bool> sawHidden{false};
  arrange = [&](ScriptedUsbBus& bus) {
    bus.attached = {BootRom(0x2763)};
    // The module holds on until the panel has shown the claim (Cancel hidden).
    bus.onClose = [&] {
      romDone = true;
      for (int i = 0; i < 500 && !sawHidden; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  };
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("OK");
  ASSERT_TRUE(RunMessageLoopUntil([&] {
    if (romDone && !panel.cancelButton.isVisible()) sawHidden = true;
    return sawHidden.load();
  }));
  ASSERT_TRUE(RunMessageLoopUntil(
      [&] { return panel.stage == RpiBoot::kWaitingForDevice && panel.cancelButton.isVisible(); }));
  EXPECT_EQ(panel.statusLabel.getText(), "Waiting for USB Boot Device...");
  panel.cancelButton.triggerClick();
  ASSERT_TRUE(WaitUntilIdle(panel));
  RunMessageLoopFor(std::chrono::milliseconds(200));
  EXPECT_EQ(ModalAlert(), nullptr);
  EXPECT_FALSE(panel.isVisible());
  const std::string text = ReadAll(trace);
  EXPECT_EQ(text.substr(text.size() - 28), "aborting rpi boot search...\n");
}

// The user cancels just as the search meets a fatal error: the run ends
// without a box, since nobody waits for one any more.
TEST_F(UsbBootPanelTest, CancelNeverRacesAnErrorBox) {
  RpiBootComponent& panel = StartWithPanel();
  std::atomic<bool> cancelled{false};
  arrange = [&](ScriptedUsbBus& bus) {
    bus.attached = {BootRom(0x2763)};
    bus.attached[0].openResult = LIBUSB_ERROR_ACCESS;
    bus.onList = [&](int) {
      juce::MessageManager::callAsync([&] {
        panel.buttonClicked(&panel.cancelButton);  // the click itself, not one posted for later
        cancelled = true;
      });
      for (int i = 0; i < 500 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  };
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("OK");
  ASSERT_TRUE(WaitUntilIdle(panel));
  RunMessageLoopFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ModalAlert(), nullptr);
  EXPECT_NE(ReadAll(trace).find("Permission to access USB device denied."), std::string::npos);
}

// Quitting while the worker waits for a device ends the worker with the window.
TEST_F(UsbBootPanelTest, QuittingDuringTheSearchEndsTheWorker) {
  StartWithPanel();
  arrange = [](ScriptedUsbBus&) {};
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("OK");
  RunMessageLoopFor(std::chrono::milliseconds(100));
  Quit();
  EXPECT_NE(ReadAll(trace).find("aborting rpi boot search...\n"), std::string::npos);
}

// Lets a step that would wait for ever go on after a generous bound, so that
// the test fails instead of hanging; `fired` says whether it had to.
class Watchdog {
public:
  explicit Watchdog(std::function<void()> release)
      : thread([this, release] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!stopped && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (!stopped) {
            fired = true;
            release();
          }
        }) {}
  ~Watchdog() {
    stopped = true;
    thread.join();
  }
  std::atomic<bool> fired{false};

private:
  std::atomic<bool> stopped{false};
  std::thread thread;
};

// The booted module keeps asking for files without end: quitting still ends
// the worker, at its next request.
TEST_F(UsbBootPanelTest, QuittingWhileTheSecondStageKeepsAskingEndsTheWorker) {
  RpiBootComponent& panel = StartWithPanel();
  std::atomic<bool> gone{false};
  arrange = [&](ScriptedUsbBus& bus) {
    ScriptedDevice module = SecondStage(0x2764, {});
    module.moreRequests = [&] {
      if (gone) return Error(LIBUSB_ERROR_NO_DEVICE);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      return SizeQuery("start.elf");
    };
    bus.attached = {module};
  };
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("OK");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return panel.stage == RpiBoot::kServingSecondStage; }));
  {
    Watchdog watchdog([&] { gone = true; });
    Quit();
    EXPECT_FALSE(watchdog.fired);
  }
  EXPECT_NE(ReadAll(trace).find("aborting rpi boot search...\n"), std::string::npos);
}

// The worker is held where it does not look at Cancel (here the unmount, as
// behind an administrator prompt): quitting waits for it only so long.
TEST_F(UsbBootPanelTest, QuittingWaitsForAHeldWorkerOnlySoLong) {
  RpiBootComponent& panel = StartWithPanel();
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  panel.environment.unmount = [&](const std::string&, const std::string&, std::string&) {
    held = true;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  };
  Invoke(ApplicationBase::kUpdateViaUsbBootModeCommand);
  Answer("OK");
  ASSERT_TRUE(RunMessageLoopUntil([&] { return held.load(); }, std::chrono::seconds(20)));
  {
    Watchdog watchdog([&] { released = true; });
    Quit();
    EXPECT_FALSE(watchdog.fired);
  }
  // The files were written whole before the worker was held.
  EXPECT_EQ(system.read("media/user/raspberrypi/config.txt"),
            Resource(BinaryData::boot_config_txt, BinaryData::boot_config_txtSize));
}

TEST_F(UsbBootPanelTest, NarrowPanelLaysOutWithinItsWidth) {
  RpiBootComponent& panel = StartWithPanel();
  panel.setSize(10, 300);
  EXPECT_EQ(panel.titleLabel.getBounds(), juce::Rectangle<int>(10, 10, 0, 30));
  EXPECT_EQ(panel.statusLabel.getBounds(), juce::Rectangle<int>(10, 100, 0, 30));
  EXPECT_EQ(panel.cancelButton.getBounds(), juce::Rectangle<int>(-20, 140, 60, 30));
  panel.setSize(420, 300);
  EXPECT_EQ(panel.cancelButton.getBounds(), juce::Rectangle<int>(180, 140, 60, 30));
}

}  // namespace
}  // namespace Orrery::Test
