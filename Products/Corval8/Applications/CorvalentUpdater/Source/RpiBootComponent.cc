#include "RpiBootComponent.h"

#include <pthread.h>

#include "ApplicationContext.h"
#include "BootVolumeWriter.h"
#include "CommonLookAndFeel.h"
#include "RpiBoot/LibUsbBus.h"
#include "RpiBoot/PrivilegedUnmount.h"
#include "updater_resources.h"

namespace {

// The user cancelled; read by the device search. Set before anything waits
// for the worker, cleared when a run starts.
std::atomic<bool> sUserSignalledAbort{false};
// The run ended with a result or an error; the panel hides itself on seeing it.
std::atomic<bool> sRpiBootProcedureComplete{false};

RpiBoot::FirmwareFile Firmware(const char* data, int size) {
  return {reinterpret_cast<const unsigned char*>(data), static_cast<uint32_t>(size)};
}

const RpiBoot::BootFirmware& EmbeddedFirmware() {
  static const RpiBoot::BootFirmware firmware{
      Firmware(BinaryData::msd_bootcode_bin, BinaryData::msd_bootcode_binSize),
      Firmware(BinaryData::msd_start_elf, BinaryData::msd_start_elfSize),
      Firmware(BinaryData::msd_bootcode4_bin, BinaryData::msd_bootcode4_binSize),
      Firmware(BinaryData::msd_start4_elf, BinaryData::msd_start4_elfSize)};
  return firmware;
}

RpiBoot::EmbeddedData Embedded(const char* data, int size) { return {data, static_cast<size_t>(size)}; }

// How long quitting waits for the worker before it is cancelled. Once told to
// stop, it ends at its next look at the abort flag, well within this.
constexpr int kWorkerStopTimeoutMs = 5000;

// A stop that timed out cancels the worker; while it writes to the volume the
// cancel is held off until the writing is done, so no file is left half written.
class CancellationHeldOff {
public:
  CancellationHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous); }
  ~CancellationHeldOff() { pthread_setcancelstate(previous, nullptr); }
  CancellationHeldOff(const CancellationHeldOff&) = delete;
  CancellationHeldOff& operator=(const CancellationHeldOff&) = delete;

private:
  int previous = PTHREAD_CANCEL_ENABLE;
};

}  // namespace

//==============================================================================
RpiBootComponent::RpiBootComponent(Orrery::Common::ApplicationContext* c) : context(c) {
  titleLabel.setFont(juce::Font(25.0f, juce::Font::plain));
  titleLabel.setJustificationType(juce::Justification::centred);
  titleLabel.setEditable(false);
  addAndMakeVisible(titleLabel);
  statusLabel.setJustificationType(juce::Justification::centred);
  addChildComponent(statusLabel);
  addChildComponent(cancelButton);
  cancelButton.addListener(this);
  instructionText = InstructionText();

  environment.makeUsbBus = [] { return std::make_unique<RpiBoot::LibUsbBus>(); };
  environment.unmount = [](const std::string& device, const std::string& mountPath, std::string& error) {
    return RpiBoot::UnmountWithAdministratorRights(device, mountPath, error);
  };
}

RpiBootComponent::~RpiBootComponent() {
  // A worker still searching or serving the module ends at its next look;
  // one held elsewhere is not waited for without end.
  sUserSignalledAbort = true;
  installContentThread.StopThread(kWorkerStopTimeoutMs);
  cancelButton.removeListener(this);
}

juce::String RpiBootComponent::InstructionText() {
  return juce::StringArray{
      "Start with the corvalent powered off.",
      "Connect the corvalent via a USB cable.",
      "With three fingers on one hand, press and hold the following buttons simultaneously:",
      "PERFORMANCE MOD KNOBS, MASTER, and NOTE ADVANCE",
      "While holding the three buttons, press and release the power button on the back of the corvalent.",
      "When the corvalent display shows the text \"USB Boot Mode,\" release the three buttons on the front "
      "panel.",
      "",
      "\t\tPress the OK button below to continue.",
      "",
      "Note: After pressing OK in this dialog, you may see a system message about accessing files on a "
      "remote "
      "volume. If so, press OK to allow access."}
      .joinIntoString("\n");
}

juce::String RpiBootComponent::ResultText(const juce::String& p, InstallTask task,
                                          const juce::String& mountPath, const juce::String& device,
                                          const juce::String& unmountError) {
  juce::String text = "The files were written to " + mountPath + " (" + device + ").\n";
  if (unmountError.isEmpty()) {
    text +=
        "IMPORTANT: Physically disconnect the " + p +
        " power cable.\nYou may see a system message about a disk not being ejected properly. You can safely "
        "ignore this message.\n";
  } else {
    // The volume is still mounted: pulling the power now could spoil it.
    text += "The volume could not be unmounted (" + unmountError + ").\nIMPORTANT: Eject " + mountPath +
            " first, then physically disconnect the " + p + " power cable.\n";
  }
  text += "Re-connect the " + p + " power cable, and then turn on the " + p + ".";
  if (task == 0)
    text +=
        "\nThe " + p +
        " will start the software update process.\nWhen the update is complete, the screen may go dark for "
        "about 12 seconds. The system will then restart automatically, ready to play.";
  return text;
}

//==============================================================================
void RpiBootComponent::paint(juce::Graphics& g) {
  g.fillAll(Orrery::Common::CommonLookAndFeel::DarkBackgroundColor);
}

void RpiBootComponent::resized() {
  const int w = juce::jmax(getWidth() - 20, 0);
  titleLabel.setBounds(10, 10, w, 30);
  cancelButton.setBounds((w / 2) - 20, 140, 60, 30);
  statusLabel.setBounds(10, 100, w, 30);
}

//==============================================================================
void RpiBootComponent::StartUSBBoot() {
  context->SetBusy(true);
  installContentThread.owner = this;
  mountFound = false;
  stage = RpiBoot::kWaitingForDevice;

  // Answered asynchronously, so that the message loop goes on while it shows.
  juce::Component::SafePointer<RpiBootComponent> safe(this);
  juce::AlertWindow::showOkCancelBox(
      juce::MessageBoxIconType::QuestionIcon, "Start " + context->GetProductName() + " in USB Boot Mode",
      instructionText, {}, {}, this, juce::ModalCallbackFunction::create([safe](int result) {
        if (safe != nullptr) safe->StartBoxAnswered(result != 0);
      }));
}

void RpiBootComponent::StartBoxAnswered(bool ok) {
  if (!ok) {
    statusLabel.setVisible(false);
    cancelButton.setVisible(false);
    setVisible(false);
    sUserSignalledAbort = true;
    context->SetBusy(false);
    return;
  }
  statusLabel.setVisible(true);
  cancelButton.setVisible(true);
  statusLabel.setText("Waiting for " + context->GetProductName() + " in USB Boot Mode...",
                      juce::dontSendNotification);
  sUserSignalledAbort = false;
  sRpiBootProcedureComplete = false;
  runActive = true;
  if (!installContentThread.StartThread(5, Orrery::kSchedulingPolicyNormal, -1)) {
    runActive = false;
    setVisible(false);
    ShowBoxAsync(juce::MessageBoxIconType::WarningIcon, {}, "Internal Error. USB Boot Mode Failure.");
    context->SetBusy(false);
  }
}

void RpiBootComponent::buttonClicked(juce::Button* button) {
  if (button != &cancelButton) return;
  statusLabel.setVisible(false);
  cancelButton.setVisible(false);
  setVisible(false);
  runActive = false;
  // The worker sees this at its next look for a device and ends on its own,
  // without a box; the busy flag keeps a new run from starting until then.
  sUserSignalledAbort = true;
}

void RpiBootComponent::handleAsyncUpdate() {
  juce::String text;
  {
    std::lock_guard<std::mutex> lock(statusLock);
    text = statusText;
  }
  statusLabel.setText(text, juce::sendNotification);
  if (sRpiBootProcedureComplete) {
    runActive = false;
    setVisible(false);
  }
  // Cancel is offered while the worker waits for a device: at the start, and
  // again while the booted module has not come back.
  cancelButton.setVisible(runActive && stage == RpiBoot::kWaitingForDevice && !mountFound);
}

void RpiBootComponent::ShowBoxAsync(juce::MessageBoxIconType icon, const juce::String& title,
                                    const juce::String& message) {
  juce::Component::SafePointer<RpiBootComponent> safe(this);
  juce::MessageManager::callAsync([safe, icon, title, message] {
    if (safe == nullptr) return;
    juce::AlertWindow::showMessageBoxAsync(icon, title.isEmpty() ? safe->titleLabel.getText() : title,
                                           message, "OK", safe.getComponent());
  });
}

//==============================================================================
RpiBootComponent::InstallContentThread::InstallContentThread() : Orrery::Thread("Rpi Boot thread") {}

RpiBootComponent::InstallContentThread::~InstallContentThread() { StopThread(kWorkerStopTimeoutMs); }

void RpiBootComponent::InstallContentThread::Report(const juce::String& text) {
  {
    std::lock_guard<std::mutex> lock(owner->statusLock);
    owner->statusText = text;
  }
  owner->triggerAsyncUpdate();
}

void RpiBootComponent::InstallContentThread::RunErrorEncountered(const juce::String& message) {
  // Once the user has cancelled, nobody is waiting for an answer any more.
  if (!sUserSignalledAbort) owner->ShowBoxAsync(juce::MessageBoxIconType::WarningIcon, {}, message);
  sRpiBootProcedureComplete = true;
  owner->triggerAsyncUpdate();
  owner->context->SetBusy(false);
}

void RpiBootComponent::InstallContentThread::AbortedEnding() { owner->context->SetBusy(false); }

void RpiBootComponent::InstallContentThread::Run() {
  RpiBootComponent& panel = *owner;
  const Environment& environment = panel.environment;
  const juce::String product = panel.context->GetProductName();
  // The boot volume is on a disk that appears with the boot.
  const std::set<std::string> disksBefore = RpiBoot::ListBlockDevices(environment.tables);

  RpiBoot::RpiBootProtocol::Result booted;
  {
    std::unique_ptr<RpiBoot::UsbBus> usb = environment.makeUsbBus();
    RpiBoot::RpiBootProtocol protocol(*usb, EmbeddedFirmware(), *this, sUserSignalledAbort,
                                      {environment.trace, environment.errors, environment.sleep});
    booted = protocol.Run();
  }
  if (booted == RpiBoot::RpiBootProtocol::Result::Aborted || sUserSignalledAbort) return AbortedEnding();
  if (booted == RpiBoot::RpiBootProtocol::Result::Failed)
    return RunErrorEncountered("Internal Error. USB Boot Mode Failure.");

  Report("Target Device Connected, looking for mount point...");
  std::vector<RpiBoot::BootVolume> volumes;
  for (int look = 0; look < 10 && volumes.empty(); ++look) {
    RpiBoot::RpiBootProtocol::Wait(environment.sleep, std::chrono::seconds(2));
    // Only a panel that is going away sets this now; it waits for the worker.
    if (sUserSignalledAbort) return AbortedEnding();
    volumes = RpiBoot::FindMountPoint(disksBefore, environment.tables, environment.trace);
  }
  if (volumes.empty()) return RunErrorEncountered("Internal Error. Target device mount path not found.");
  if (volumes.size() > 1) {
    juce::StringArray names;
    for (const RpiBoot::BootVolume& volume : volumes)
      names.add(volume.mountPath + " (" + volume.device + ")");
    return RunErrorEncountered(
        "Internal Error. More than one volume of the newly connected disk is mounted: " +
        names.joinIntoString(", ") + ". Nothing was written.");
  }
  const juce::String mountPath = volumes.front().mountPath;
  const juce::String device = volumes.front().device;
  panel.mountFound = true;
  Report("Mount point found... (" + device + " at " + mountPath + ")");

  const juce::File volume(mountPath);
  {
    const CancellationHeldOff writing;
    juce::Result written = juce::Result::ok();
    switch (panel.installTask) {
      case 0:
        Report("Writing " + product + " updater file. Please wait...");
        written = RpiBoot::WriteUpdaterBootFiles(
            volume, Embedded(BinaryData::scriptexecute_img, BinaryData::scriptexecute_imgSize),
            Embedded(BinaryData::boot_config_txt, BinaryData::boot_config_txtSize));
        if (written.failed()) return RunErrorEncountered(written.getErrorMessage());
        Report("Completed writing " + product + " updater file.");
        break;
      case 1:
        Report("Re-writing Boot Partition. Please wait...");
        written = RpiBoot::RestoreBootPartition(
            volume, Embedded(BinaryData::boot_partition_zip, BinaryData::boot_partition_zipSize));
        if (written.failed()) return RunErrorEncountered(written.getErrorMessage());
        Report("Completed Re-writing the boot partition.");
        break;
      default:
        return RunErrorEncountered("Internal Error. Unspecified or unrecognized task.");
    }
  }
  sRpiBootProcedureComplete = true;

  std::string unmountError;
  if (environment.unmount(device.toStdString(), mountPath.toStdString(), unmountError))
    unmountError.clear();
  else if (unmountError.empty())
    unmountError = "unknown reason";

  panel.ShowBoxAsync(juce::MessageBoxIconType::InfoIcon, "Files written successfully.",
                     ResultText(product, panel.installTask, mountPath, device, unmountError));
  panel.triggerAsyncUpdate();
  panel.context->SetBusy(false);
}
