#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ProgressBarComponent.h"

namespace VeskProtocolMessage {
class FileSystemService_Stub;
}

namespace Orrery {
namespace Common {

class ApplicationContext;

enum SystemUpdateState { Ready = 0, Validating = 1, Transferring = 2, Installing = 3, Finished = 4 };

// The network update page: shows the device, the installed and the new
// version, one message, a progress bar and one of two buttons, and drives the
// update through its states. The long work runs on its transfer thread. Every
// state change is stored as pending and applied on the message thread by the
// asynchronous update, so requests from any thread are coalesced.
class SystemUpdateComponent : public juce::Component,
                              public juce::Button::Listener,
                              public juce::AsyncUpdater,
                              public juce::Timer {
public:
  // Validates the embedded updater package, writes it to the instrument and
  // starts the instrument's system update; one run per start. A run belongs
  // to the connection it began on: all its calls go through that
  // connection's stub, and the page takes its hand-overs only while it is
  // the page's run on that connection.
  class SystemUpdateThread : public juce::Thread {
  public:
    SystemUpdateThread(ApplicationContext* context, SystemUpdateComponent* page);

    void run() override;

    // Another package than the embedded one, held in memory that outlives the
    // thread (tests and benchmarks); null goes back to the embedded one.
    void UsePackage(const void* data, size_t size);

    // Set by the page (Cancel, lost connection, destruction), cleared before
    // each start; polled between the steps of a run.
    std::atomic<bool> cancel{false};

    // Test only: called once the run has left its work, before its end is
    // handed to the page.
    std::function<void()> beforeRunEnds;

  private:
    friend class SystemUpdateComponent;

    // The run itself; every way out of it has ended the run with the page.
    void Run();
    // Whether the run stops here (cancelled, left behind, its connection
    // gone, or the page goes). Once it answered true it stays true, and the
    // run leaves without another call.
    bool ShouldStop();
    void SetProgress(juce::uint64 bytesDone);
    // The run's stub, while the client still holds the run's connection
    // open; null otherwise, and nothing is sent.
    std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> Service() const;
    // Ends the run with the "System Update Failed" alert.
    void Fail(const juce::String& text);
    // Fails the run unless it was cancelled.
    void EndValidation(bool succeeded);
    bool DeleteTargetFolder();
    bool WriteChunk(const juce::String& destination, std::uint64_t offset, const char* bytes, size_t count);
    // How the instrument met the request to start its update; Abandoned when
    // the page went while it waited.
    enum class StartAnswer { Started, Refused, NotAnswered, Abandoned };
    // Asks the instrument to start its update; `text` gets its answer's text.
    StartAnswer RequestSystemUpdate(juce::String& text);

    ApplicationContext* context;
    SystemUpdateComponent* page;
    const void* packageData = nullptr;
    size_t packageSize = 0;
    bool packageOverridden = false;
    juce::uint64 totalBytes = 0;
    // This run has seen a reason to stop (this thread only).
    bool stopped = false;
    // Set by the page before the thread starts, read by the run: its number
    // with the page, the client's connection count when it began, and that
    // connection's file-system stub.
    std::uint64_t number = 0;
    std::uint64_t connection = 0;
    std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> service;

    JUCE_DECLARE_NON_COPYABLE(SystemUpdateThread)
  };

  explicit SystemUpdateComponent(ApplicationContext* context);
  ~SystemUpdateComponent() override;

  //==============================================================================
  void paint(juce::Graphics& g) override;
  void resized() override;
  void buttonClicked(juce::Button* button) override;
  void handleAsyncUpdate() override;
  // The install timer.
  void timerCallback() override;

  //==============================================================================
  // Any thread; requests made before the handler runs are coalesced.
  void SetPendingState(SystemUpdateState state);
  SystemUpdateState GetCurrentState() const { return static_cast<SystemUpdateState>(currentState.load()); }
  // Message thread: makes the pending state current and applies it.
  void HandlePendingStateChange();
  // Message thread: cancels the run and requests Ready; refused (false) once
  // its start request has gone out, which nothing can call back.
  bool CancelRun();
  // Any thread: shows the "System Update Failed" alert (asynchronously) and
  // returns the page to Ready.
  void NotifyUpdateFailed(const juce::String& text);
  // Whether the instrument may be restarting for its update: Installing, or
  // the start request still waits for its answer (the restart may cut it).
  bool IsWaitingForRestart() const { return GetCurrentState() == Installing || awaitingStartAnswer.load(); }
  // Whether the start request waits for its answer: nothing connects
  // meanwhile, so that the answer (or a drop, or the deadline) decides.
  bool IsAwaitingStartAnswer() const { return awaitingStartAnswer.load(); }
  // Message thread: the instrument is connected (again).
  void HandleConnectionMade();
  // Message thread: the connection was lost while the page waited for the
  // restart; if the page stops waiting without one (Ready), the windows are
  // switched to the disconnection then.
  void SetDisconnectionAside() { disconnectionSetAside = true; }

  //==============================================================================
  // Written by the transfer thread before it requests Transferring.
  std::atomic<int> installTimeEstimate{0};
  // Set by the transfer thread before it asks the instrument to start its
  // update; cleared when the page leaves Transferring or the start is refused.
  std::atomic<bool> awaitingStartAnswer{false};

  // The thread of the page's latest run; a run that was left behind while
  // its thread still ran has a thread of its own until it ends.
  SystemUpdateThread& GetThread() { return *thread; }
  ProgressBarComponent& GetProgressBar() { return *progressBar; }
  juce::Label& GetNewVersionLabel() { return *newVersionLabel; }
  juce::Label& GetMessageLabel() { return *messageLabel; }
  juce::Label& GetDeviceLabel() { return *deviceLabel; }
  juce::Label& GetCurrentVersionLabel() { return *currentVersionLabel; }
  juce::TextButton& GetFirstButton() { return *firstButton; }
  juce::TextButton& GetSecondButton() { return *secondButton; }

private:
  void EnterReady();
  void EnterValidating();
  void EnterTransferring();
  void EnterInstalling();
  void EnterFinished();
  // The instrument's "|System Preferences|Version|Version" as text; false when
  // the object cannot be read.
  bool ReadInstalledVersion(juce::String& version) const;
  void SetBusy(bool busy);

  //==============================================================================
  // The hand-over points of a run, called by its transfer thread. A run that
  // has been cancelled (or whose page goes), that is no longer the page's
  // run, or whose connection is closed or replaced ends at the first of them
  // it reaches, so that it never moves the page on after that. Each ends only
  // its own run.
  // True, and the run has ended, when it stops here.
  bool StopRun(const SystemUpdateThread& run);
  // Requests the state the run has come to; false (and ended) as StopRun.
  // Installing follows the start request, whose answer may come after the
  // restart dropped the connection: that one needs the run only.
  bool AdvanceRun(const SystemUpdateThread& run, SystemUpdateState state);
  // Marks the start request as out, from now on beyond any cancel; false
  // (and ended) as StopRun.
  bool BeginStartRequest(const SystemUpdateThread& run);
  // The run has ended (once, whichever way): Start begins a new one.
  void EndRun(const SystemUpdateThread& run);
  // Ends the run with the "System Update Failed" alert; nothing when it is
  // no longer the page's run.
  void FailRun(const SystemUpdateThread& run, const juce::String& text);
  // Whether `run` is still the page's run (any thread).
  bool IsCurrentRun(const SystemUpdateThread& run);
  // IsCurrentRun's test, with runLock held.
  bool IsPageRun(const SystemUpdateThread& run) const;
  // StopRun's test and its ending of the run, with runLock held.
  bool RunStopsHere(const SystemUpdateThread& run, bool needsConnection);
  // Whether the client holds connection number `connection` open.
  bool ConnectionIsOpen(std::uint64_t connection) const;
  // Message thread: begins a new run on the page's connection, whose calls
  // go through `service`; false when no thread could be started for it.
  bool BeginRun(std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> service);

  // While installing: asks the application, now and then, to try the
  // instrument's host again (an instrument may come back without its DNS-SD
  // service ever having gone away, so no discovery change would tell).
  class ReconnectTimer : public juce::Timer {
  public:
    void timerCallback() override;
  };

  ApplicationContext* context;
  // Cleared on destruction, for alerts posted by the thread.
  std::shared_ptr<std::atomic<bool>> alive;
  std::unique_ptr<juce::Label> titleLabel;
  std::unique_ptr<juce::Label> deviceLabel;
  std::unique_ptr<juce::Label> currentVersionLabel;
  std::unique_ptr<juce::Label> newVersionLabel;
  std::unique_ptr<juce::Label> messageLabel;
  std::unique_ptr<juce::TextButton> firstButton;
  std::unique_ptr<juce::TextButton> secondButton;
  std::unique_ptr<ProgressBarComponent> progressBar;
  std::unique_ptr<SystemUpdateThread> thread;
  // Threads of runs left behind (their run ended unseen) that had not left
  // yet when the next run began; let go once they have.
  std::vector<std::unique_ptr<SystemUpdateThread>> leavingThreads;
  ReconnectTimer reconnectTimer;

  std::atomic<int> currentState{Ready};
  std::atomic<int> pendingState{Ready};
  // Guards the run's hand-over with the page: `runNumber`, `runConnection`,
  // `runActive` and `runPhase`, and keeps the thread's cancel flag, the
  // pending state when the run or a cancel sets it, and
  // `awaitingStartAnswer` consistent with them. Taken on the message thread
  // and the transfer threads, by a transfer thread also under the
  // message-manager lock (the message thread never waits for that one while
  // it holds this). No other lock is taken and nothing is called while it is
  // held: the client's connection state is read from atomics.
  std::mutex runLock;
  // The number of the page's run; a run with another one was left behind
  // and changes nothing on the page.
  std::uint64_t runNumber = 0;
  // The connection (the client's connection count) the run began on.
  std::uint64_t runConnection = 0;
  // From the start of a run until it has ended (or has seen its cancel).
  bool runActive = false;
  // How far the run has come: Validating or Transferring.
  SystemUpdateState runPhase = Validating;
  // The connection the page was shown for (message thread): a Start counts
  // only on it.
  std::uint64_t pageConnection = 0;
  juce::String installedVersion;
  // Whether this page set the context's busy flag (and so may clear it).
  bool holdsBusy = false;
  // The instrument came back while its start request had no answer yet: it
  // restarted already, so Installing goes straight on to the version check.
  bool backBeforeStartAnswer = false;
  // The connection was lost while the page waited for the restart.
  bool disconnectionSetAside = false;

  JUCE_DECLARE_NON_COPYABLE(SystemUpdateComponent)
};

}  // namespace Common
}  // namespace Orrery
