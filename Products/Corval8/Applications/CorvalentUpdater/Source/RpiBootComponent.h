#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "RpiBoot/BootVolumeSearch.h"
#include "RpiBoot/RpiBootProtocol.h"
#include "Threading/Thread.h"

namespace Orrery {
namespace Common {
class ApplicationContext;
}
}  // namespace Orrery

// The USB boot-mode installer panel, hidden until a "Tools" command shows it:
// it asks the user to start the instrument in USB boot mode, then its worker
// boots the module over USB, waits for its boot volume, writes the updater
// boot files (task 0) or restores the boot partition (task 1), unmounts the
// volume and tells the user to power-cycle the instrument.
class RpiBootComponent : public juce::Component, public juce::AsyncUpdater, public juce::Button::Listener {
public:
  using InstallTask = int32_t;
  using BootStage = RpiBoot::BootStage;

  // What the worker reaches of the computer; tests replace parts of it.
  struct Environment {
    std::function<std::unique_ptr<RpiBoot::UsbBus>()> makeUsbBus;  // libusb
    RpiBoot::RpiBootProtocol::Sleep sleep;                         // real waits when empty
    RpiBoot::SystemTables tables;
    // Unmounts with administrator rights; false with a reason when it did not happen.
    std::function<bool(const std::string& device, const std::string& mountPath, std::string& error)> unmount;
    FILE* trace = stdout;
    FILE* errors = stderr;
  };

  explicit RpiBootComponent(Orrery::Common::ApplicationContext* context);
  ~RpiBootComponent() override;

  // GUI thread. Called by a command after it set installTask and the title.
  void StartUSBBoot();

  void paint(juce::Graphics& g) override;
  void resized() override;
  void buttonClicked(juce::Button* button) override;
  void handleAsyncUpdate() override;

  // Whether a worker is still running (a new run waits for the busy flag to clear).
  bool IsWorkerRunning() const { return installContentThread.IsRunning(); }

  static juce::String InstructionText();
  // The closing instructions; unmountError is empty when the volume was unmounted.
  static juce::String ResultText(const juce::String& productName, InstallTask task,
                                 const juce::String& mountPath, const juce::String& device,
                                 const juce::String& unmountError);

  juce::Label titleLabel{"Title", "Vesk Boot Installer"};
  juce::Label statusLabel{"Boot Progress", "USB Boot Idle..."};
  juce::TextButton cancelButton{"Cancel"};
  Orrery::Common::ApplicationContext* context;
  InstallTask installTask = 0;
  juce::String instructionText;
  std::atomic<bool> mountFound{false};
  std::atomic<BootStage> stage{RpiBoot::kWaitingForDevice};
  Environment environment;

private:
  //==============================================================================
  class InstallContentThread : private Orrery::Thread, private RpiBoot::BootProgress {
  public:
    InstallContentThread();
    ~InstallContentThread() override;

    using Orrery::Thread::StartThread;
    using Orrery::Thread::StopThread;
    bool IsRunning() const { return IsThreadRunning(); }

    RpiBootComponent* owner = nullptr;

  private:
    void Run() override;
    // Ends a run with a warning box (none once the user has cancelled).
    void RunErrorEncountered(const juce::String& message);
    void AbortedEnding();
    void Report(const juce::String& text);

    void ReportStatus(const std::string& text) override { Report(text); }
    void SetStage(BootStage value) override { owner->stage = value; }
  };

  void StartBoxAnswered(bool ok);
  // Raises a box on the message thread without waiting for it; the title is
  // the title label's text when none is given.
  void ShowBoxAsync(juce::MessageBoxIconType icon, const juce::String& title, const juce::String& message);

  std::mutex statusLock;  // guards statusText, replaced and copied only
  juce::String statusText;
  bool runActive = false;  // GUI thread: from the start box's OK to the run's end or Cancel
  InstallContentThread installContentThread;

  JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RpiBootComponent)
};
