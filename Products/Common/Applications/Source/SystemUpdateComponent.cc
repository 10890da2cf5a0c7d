#include "SystemUpdateComponent.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <Poco/Path.h>

#include "API/Client.h"
#include "API/Message/FileSystemMessages.vrpc.h"
#include "API/ServiceChannel.h"
#include "ApplicationContext.h"
#include "ClientApplicationBase.h"
#include "CommonLookAndFeel.h"
#include "Object/Object.h"
#include "Parameter/ParameterValue.h"
#include "UpdaterPackage.h"
#include "updater_resources.h"
#include "vrpc/closure.h"
#include "vrpc/errors.h"
#include "vrpc/rpc.h"

namespace Orrery {
namespace Common {

namespace {

const char* const VersionObjectPath = "|System Preferences|Version|Version";
// The install timer runs the estimate plus this much, for the restart.
constexpr int InstallTimerMarginMs = 12000;
// How often the page asks for another try at the restarting instrument.
constexpr int ReconnectIntervalMs = 5000;
// The start request waits this long for the instrument's answer.
constexpr int StartRequestDeadlineMs = 30000;
// Deleting an earlier package recursively can take the instrument's storage
// far longer than an ordinary call; it gets as long as the start request, so
// that the thread's longest wait in one call stays the same.
constexpr int TargetFolderDeleteDeadlineMs = StartRequestDeadlineMs;
// A run leaves its remote call when the page goes (within one look at the
// exit signal); the page waits this long for it at the most.
constexpr int ThreadStopTimeoutMs = 35000;
// How often a run waiting in a remote call looks whether the page goes.
constexpr int CallPollMs = 20;

// The alert's text when no thread could be started for a run.
const char* const ThreadNotStarted = "Unable to start the update.";
// The alert's text when the start request could not be sent.
const char* const NotAsked = "Unable to communicate with device";
// The alert's text for a refusal that came without one of its own.
const char* const RefusedWithoutText = "The device refused to start the update.";

juce::String ToString(const std::string& text) {
  return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// Whether a failed call ended with an error header the instrument sent. The
// transport's own failure for an answer it cannot read has the code
// INVALID_MESSAGE and no text; an instrument gives a reason with that code.
bool SentByInstrument(const vrpc::rpc_error& error) {
  return error.get_status() == vrpc::rpc_response_header_status_code_APPLICATION_ERROR &&
         !(error.get_application_error_code() == vrpc::rpc_response_header::INVALID_MESSAGE &&
           error.get_error_message().empty());
}

void SetLabel(juce::Label& label, const juce::String& text) {
  label.setText(text, juce::dontSendNotification);
}

void SetButtonText(juce::TextButton& button, const juce::String& text) {
  if (button.getButtonText() != text) button.setButtonText(text);
}

std::unique_ptr<juce::Label> MakeLabel(const juce::String& name, const juce::String& text) {
  auto label = std::make_unique<juce::Label>(name, text);
  label->setJustificationType(juce::Justification::centred);
  return label;
}

// One remote call of a run, shared with the transport's completion: a call
// the run leaves behind when the page goes stays valid until the transport
// ends it (at the latest when the client goes, which ends every call).
template <typename Response>
struct RemoteCall {
  vrpc::rpc rpc;
  Response response;
};

// Run by the transport once it has ended a call: lets go of its share.
class ReleaseCall : public vrpc::closure {
public:
  explicit ReleaseCall(std::shared_ptr<void> call) : share(std::move(call)) {}
  void run() override { delete this; }

private:
  std::shared_ptr<void> share;
};

// Makes the call and waits for its end, or until `thread` is asked to exit
// (the page goes, or the run was left behind): then null, and the call is
// left to the transport. Null too when the call could not be sent.
template <typename Stub, typename Request, typename Response>
std::shared_ptr<RemoteCall<Response>> CallAndWait(const juce::Thread& thread,
                                                  const std::shared_ptr<Stub>& stub,
                                                  void (Stub::*method)(const Request&, Response*, vrpc::rpc*,
                                                                       vrpc::closure*),
                                                  const Request& request, int deadlineMs) {
  if (stub == nullptr) return nullptr;
  auto call = std::make_shared<RemoteCall<Response>>();
  call->rpc.set_deadline_ms(deadlineMs);
  auto* release = new ReleaseCall(call);
  try {
    (stub.get()->*method)(request, &call->response, &call->rpc, release);
  } catch (const std::exception&) {
    delete release;  // nothing was sent, so the transport never runs it
    return nullptr;
  }
  while (!call->rpc.get_completion_event()->wait_for(std::chrono::milliseconds(CallPollMs)))
    if (thread.threadShouldExit()) return nullptr;
  return call;
}

}  // namespace

//==============================================================================
SystemUpdateComponent::SystemUpdateThread::SystemUpdateThread(ApplicationContext* c, SystemUpdateComponent* p)
    : juce::Thread("SystemUpdate"), context(c), page(p) {}

void SystemUpdateComponent::SystemUpdateThread::UsePackage(const void* data, size_t size) {
  packageData = data;
  packageSize = size;
  packageOverridden = data != nullptr;
}

void SystemUpdateComponent::SystemUpdateThread::SetProgress(juce::uint64 bytesDone) {
  // The bar shows the page's run only.
  if (!page->IsCurrentRun(*this)) return;
  page->GetProgressBar().SetValue(
      totalBytes > 0 ? static_cast<double>(bytesDone) / static_cast<double>(totalBytes) : 0.0);
}

std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub>
SystemUpdateComponent::SystemUpdateThread::Service() const {
  return page->ConnectionIsOpen(connection) ? service : nullptr;
}

bool SystemUpdateComponent::SystemUpdateThread::ShouldStop() {
  if (!stopped) stopped = page->StopRun(*this);
  return stopped;
}

void SystemUpdateComponent::SystemUpdateThread::Fail(const juce::String& text) { page->FailRun(*this, text); }

void SystemUpdateComponent::SystemUpdateThread::EndValidation(bool succeeded) {
  if (!succeeded && !ShouldStop()) Fail("Invalid updater files");
}

void SystemUpdateComponent::SystemUpdateThread::run() {
  stopped = false;
  Run();
  if (beforeRunEnds) beforeRunEnds();
  page->EndRun(*this);
  service.reset();
}

void SystemUpdateComponent::SystemUpdateThread::Run() {
  totalBytes = 0;
  const void* data = packageData;
  size_t size = packageSize;
  if (!packageOverridden) {
    int found = 0;
    const juce::String name =
        UpdaterPackage::ResourceName(context->GetProductName(), context->applicationVersion);
    data = BinaryData::getNamedResource(name.toRawUTF8(), found);
    size = found > 0 ? static_cast<size_t>(found) : 0;
  }

  UpdaterPackage package(data, size);
  if (package.GetNumEntries() < 2) return Fail("Unable to read file");
  const juce::Result read = package.ReadDescription();
  if (read.failed()) {
    juce::Logger::writeToLog("Updater package refused: " + read.getErrorMessage());
    return EndValidation(false);
  }
  if (ShouldStop()) return;

  totalBytes = package.GetTotalBytes();
  SetProgress(0);
  const int pauseMs = UpdaterPackage::ValidationPauseMs(totalBytes);
  UpdaterPackage::Hooks hooks{[this] { return ShouldStop(); },
                              [this](juce::uint64 done) { SetProgress(done); },
                              [this, pauseMs] {
                                // Woken early when the page stops the thread.
                                if (pauseMs > 0) wait(pauseMs);
                              }};
  juce::String reason;
  const UpdaterPackage::Outcome checked = package.CheckDigests(hooks, reason);
  if (checked == UpdaterPackage::Outcome::Failed)
    juce::Logger::writeToLog("Updater package refused: " + reason);
  if (checked != UpdaterPackage::Outcome::Done) return EndValidation(false);
  // A cancel in the last pause ends the run here, before it moves the page
  // on or touches the instrument.
  if (ShouldStop()) return;

  {
    // Bounded: the lock gives up when the page stops this thread.
    const juce::MessageManagerLock lock(this);
    if (!lock.lockWasGained() || !page->IsCurrentRun(*this)) return;
    SetLabel(page->GetNewVersionLabel(), "New version: " + package.GetDescription().versionText);
    page->installTimeEstimate = package.GetDescription().timeEstimateSeconds;
  }
  SetProgress(0);
  if (!page->AdvanceRun(*this, Transferring)) return;

  // Stale files of an earlier try must not be mixed with this package.
  if (ShouldStop()) return;
  if (!DeleteTargetFolder()) {
    if (!ShouldStop()) Fail("File transfer failed");
    return;
  }
  if (ShouldStop()) return;
  hooks.afterStep = [] {};
  const UpdaterPackage::Outcome sent =
      package.WriteFiles([this](const juce::String& destination, std::uint64_t offset, const char* bytes,
                                size_t count) { return WriteChunk(destination, offset, bytes, count); },
                         hooks);
  if (sent == UpdaterPackage::Outcome::Stopped) return;
  if (sent == UpdaterPackage::Outcome::Failed) {
    // A write cut by a cancel (a lost connection) is not reported again.
    if (!ShouldStop()) Fail("File transfer failed");
    return;
  }

  if (!page->BeginStartRequest(*this)) return;
  juce::String answerText;
  const StartAnswer answer = RequestSystemUpdate(answerText);
  if (answer == StartAnswer::Abandoned) return;
  // The instrument answered and stays as it was: nothing to wait for.
  if (answer == StartAnswer::Refused) return Fail(answerText);
  // Started, or no answer: a lost answer is most likely the restart itself,
  // and the version read when the instrument is back tells the outcome.
  page->AdvanceRun(*this, Installing);
}

bool SystemUpdateComponent::SystemUpdateThread::WriteChunk(const juce::String& destination,
                                                           std::uint64_t offset, const char* bytes,
                                                           size_t count) {
  Client* client = context->client.get();
  const std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> stub = Service();
  if (client == nullptr || stub == nullptr) return false;
  VeskProtocolMessage::WriteFileRequest request;
  request.set_file_path(
      Poco::Path(destination.toStdString(), Poco::Path::PATH_UNIX).toString(Poco::Path::PATH_UNIX));
  request.set_file_offset_bytes(offset);
  request.set_buffer(bytes, count);
  const auto call = CallAndWait(*this, stub, &VeskProtocolMessage::FileSystemService_Stub::WriteFile, request,
                                client->GetLongDeadline());
  return call != nullptr && call->rpc.get_status() == vrpc::rpc_response_header_status_code_OK &&
         call->response.result() == VeskProtocolMessage::RESULT_OK;
}

SystemUpdateComponent::SystemUpdateThread::StartAnswer
SystemUpdateComponent::SystemUpdateThread::RequestSystemUpdate(juce::String& text) {
  const std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> stub = Service();
  if (stub == nullptr) {
    text = NotAsked;
    return StartAnswer::Refused;
  }
  VeskProtocolMessage::StartSystemUpdateRequest request;
  request.set_updater_path(UpdaterPackage::TargetFolderPath);
  const auto call = CallAndWait(*this, stub, &VeskProtocolMessage::FileSystemService_Stub::StartSystemUpdate,
                                request, StartRequestDeadlineMs);
  if (call == nullptr) return threadShouldExit() ? StartAnswer::Abandoned : StartAnswer::NotAnswered;
  if (EndedUnsent(call->rpc)) {
    text = NotAsked;  // the connection closed just before it went
    return StartAnswer::Refused;
  }
  if (call->rpc.get_status() != vrpc::rpc_response_header_status_code_OK) {
    // Only an error the instrument sent in the header is a refusal. An
    // answer the transport could not read tells nothing of what the
    // instrument did, no more than a deadline or a lost connection.
    const vrpc::rpc_error error(call->rpc);
    if (!SentByInstrument(error)) return StartAnswer::NotAnswered;
    text = ToString(error.get_error_message());
    if (text.isEmpty()) text = RefusedWithoutText;
    return StartAnswer::Refused;
  }
  text = ToString(call->response.result_string());
  if (call->response.result() == VeskProtocolMessage::RESULT_OK) return StartAnswer::Started;
  if (text.isEmpty()) text = RefusedWithoutText;
  return StartAnswer::Refused;
}

bool SystemUpdateComponent::SystemUpdateThread::DeleteTargetFolder() {
  // The front-end's answer is only true or false; the code is needed here,
  // since "no such folder" is as good as deleted.
  Client* client = context->client.get();
  const std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> stub = Service();
  if (client == nullptr || stub == nullptr) return false;
  VeskProtocolMessage::DeleteFileRequest request;
  request.set_file_path(UpdaterPackage::TargetFolderPath);
  request.set_recursive(true);
  const auto call = CallAndWait(*this, stub, &VeskProtocolMessage::FileSystemService_Stub::DeleteFile,
                                request, juce::jmax(TargetFolderDeleteDeadlineMs, client->GetLongDeadline()));
  if (call == nullptr || call->rpc.get_status() != vrpc::rpc_response_header_status_code_OK) return false;
  return call->response.result() == VeskProtocolMessage::RESULT_OK ||
         call->response.result() == VeskProtocolMessage::RESULT_NO_OBJECT;
}

//==============================================================================
SystemUpdateComponent::SystemUpdateComponent(ApplicationContext* c)
    : context(c), alive(std::make_shared<std::atomic<bool>>(true)) {
  setName("SystemUpdate");

  titleLabel = MakeLabel("title", "System Update");
  titleLabel->setFont(juce::Font(32.0f, juce::Font::plain));
  deviceLabel = MakeLabel("ConnectedHost", "Device: ");
  currentVersionLabel = MakeLabel("CurrentVersion", "Current version: ");
  newVersionLabel = MakeLabel("NewVersion", "New version: ");
  messageLabel = MakeLabel("Message", "Please select updater file");
  firstButton = std::make_unique<juce::TextButton>("Select...");
  secondButton = std::make_unique<juce::TextButton>("Cancel");
  progressBar = std::make_unique<ProgressBarComponent>();
  thread = std::make_unique<SystemUpdateThread>(context, this);

  addAndMakeVisible(*titleLabel);
  addAndMakeVisible(*deviceLabel);
  addAndMakeVisible(*currentVersionLabel);
  addChildComponent(*newVersionLabel);
  addAndMakeVisible(*messageLabel);
  addAndMakeVisible(*firstButton);
  addAndMakeVisible(*secondButton);
  addChildComponent(*progressBar);
  firstButton->addListener(this);
  secondButton->addListener(this);
}

void SystemUpdateComponent::ReconnectTimer::timerCallback() {
  if (auto* application = ClientApplicationBase::GetInstance()) application->RetryConnectionWhileRebooting();
}

SystemUpdateComponent::~SystemUpdateComponent() {
  *alive = false;
  stopTimer();
  reconnectTimer.stopTimer();
  cancelPendingUpdate();
  // The threads go before the children they write to; they poll the cancel
  // flag, and the exit signal wakes their pauses, ends their lock attempts
  // and makes them leave a remote call they wait in (the call is left to the
  // transport, whatever the instrument does with it).
  leavingThreads.push_back(std::move(thread));
  for (const auto& leaving : leavingThreads) {
    leaving->cancel = true;
    leaving->signalThreadShouldExit();
  }
  for (const auto& leaving : leavingThreads) leaving->stopThread(ThreadStopTimeoutMs);
  leavingThreads.clear();
  SetBusy(false);
}

//==============================================================================
void SystemUpdateComponent::paint(juce::Graphics& g) {
  g.setColour(CommonLookAndFeel::TextColor);
  g.drawLine(0.0f, 0.5f, static_cast<float>(getWidth() - 1), 0.5f, 1.0f);
}

void SystemUpdateComponent::resized() {
  const int width = getWidth();
  int top = 0;
  int rest = getHeight();
  auto row = [&](int height) {
    const int taken = juce::jmin(height, rest);
    const int rowTop = top;
    top += taken;
    rest -= taken;
    return std::make_pair(rowTop, taken);
  };
  row(juce::jmin(static_cast<int>(static_cast<float>(getHeight()) * 0.33f), getHeight()));
  auto place = [&](juce::Component& c, int height) {
    const auto [y, h] = row(height);
    c.setBounds(0, y, width, h);
  };
  place(*titleLabel, 30);
  row(20);
  place(*deviceLabel, 15);
  row(4);
  place(*currentVersionLabel, 15);
  row(4);
  place(*newVersionLabel, 15);
  row(20);
  place(*messageLabel, 30);
  row(20);
  const auto [progressTop, progressHeight] = row(6);
  const int barWidth = static_cast<int>(width * 0.5);
  progressBar->setBounds((width - barWidth) / 2, progressTop + (progressHeight - 6) / 2, barWidth, 6);
  row(20);
  const auto [buttonTop, buttonHeight] = row(20);
  const juce::Rectangle<int> buttonArea((width - 100) / 2, buttonTop + (buttonHeight - 20) / 2, 100, 20);
  firstButton->setBounds(buttonArea);
  secondButton->setBounds(buttonArea);
}

void SystemUpdateComponent::buttonClicked(juce::Button* button) {
  const SystemUpdateState state = GetCurrentState();
  if (button == firstButton.get()) {
    if (state == Finished)
      SetPendingState(Ready);  // "Retry"
    else if (state == Ready)
      SetPendingState(Validating);  // "Start"
  } else if (button == secondButton.get()) {
    if (state == Validating || state == Transferring) {  // "Cancel"
      CancelRun();
    } else if (state == Finished) {  // "Quit"
      if (auto* application = juce::JUCEApplicationBase::getInstance()) application->systemRequestedQuit();
    }
  }
}

void SystemUpdateComponent::handleAsyncUpdate() { HandlePendingStateChange(); }

void SystemUpdateComponent::timerCallback() {
  stopTimer();
  if (GetCurrentState() == Installing) SetPendingState(Finished);
}

//==============================================================================
void SystemUpdateComponent::SetPendingState(SystemUpdateState state) {
  pendingState = state;
  triggerAsyncUpdate();
}

void SystemUpdateComponent::NotifyUpdateFailed(const juce::String& text) {
  // Never waits for the message thread: the alert opens from a posted call,
  // and not at all once the page is gone.
  juce::MessageManager::callAsync([text, stillThere = alive] {
    if (*stillThere)
      juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, "System Update Failed",
                                             text, "OK");
  });
  if (GetCurrentState() != Ready) SetPendingState(Ready);
}

bool SystemUpdateComponent::CancelRun() {
  {
    const std::lock_guard<std::mutex> lock(runLock);
    if (awaitingStartAnswer) return false;
    thread->cancel = true;
    pendingState = Ready;
  }
  triggerAsyncUpdate();
  return true;
}

bool SystemUpdateComponent::ConnectionIsOpen(std::uint64_t connection) const {
  const Client* client = context->client.get();
  // Closed first: a connect under way makes its stubs while the client is
  // closed, and counts its connection only as it opens it.
  return client != nullptr && !client->IsClosed() && client->GetConnectionCount() == connection;
}

bool SystemUpdateComponent::StopRun(const SystemUpdateThread& run) {
  const std::lock_guard<std::mutex> lock(runLock);
  return RunStopsHere(run, true);
}

bool SystemUpdateComponent::RunStopsHere(const SystemUpdateThread& run, bool needsConnection) {
  // A run left behind has ended as far as the page goes: it touches nothing.
  if (!IsPageRun(run)) return true;
  if (!run.cancel && !run.threadShouldExit() && (!needsConnection || ConnectionIsOpen(run.connection)))
    return false;
  runActive = false;
  return true;
}

bool SystemUpdateComponent::IsCurrentRun(const SystemUpdateThread& run) {
  const std::lock_guard<std::mutex> lock(runLock);
  return IsPageRun(run);
}

bool SystemUpdateComponent::IsPageRun(const SystemUpdateThread& run) const {
  return run.number == runNumber && runActive;
}

bool SystemUpdateComponent::AdvanceRun(const SystemUpdateThread& run, SystemUpdateState state) {
  {
    const std::lock_guard<std::mutex> lock(runLock);
    if (RunStopsHere(run, state != Installing)) return false;
    runPhase = state;
    pendingState = state;
  }
  triggerAsyncUpdate();
  return true;
}

bool SystemUpdateComponent::BeginStartRequest(const SystemUpdateThread& run) {
  {
    const std::lock_guard<std::mutex> lock(runLock);
    if (RunStopsHere(run, true)) return false;
    awaitingStartAnswer = true;
    // Transferring again, so that the page takes its Cancel away.
    pendingState = Transferring;
  }
  triggerAsyncUpdate();
  return true;
}

void SystemUpdateComponent::EndRun(const SystemUpdateThread& run) {
  const std::lock_guard<std::mutex> lock(runLock);
  if (run.number == runNumber) runActive = false;
}

void SystemUpdateComponent::FailRun(const SystemUpdateThread& run, const juce::String& text) {
  {
    const std::lock_guard<std::mutex> lock(runLock);
    if (!IsPageRun(run)) return;
    // Ended first: the alert returns the page to Ready, where Start begins a
    // new run.
    runActive = false;
    awaitingStartAnswer = false;
  }
  NotifyUpdateFailed(text);
}

bool SystemUpdateComponent::BeginRun(std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> service) {
  std::uint64_t number = 0;
  {
    const std::lock_guard<std::mutex> lock(runLock);
    // From here on an earlier run's hand-overs are refused.
    number = ++runNumber;
    runActive = true;
    runPhase = Validating;
    runConnection = pageConnection;
  }
  // Threads left behind that have gone by now are let go.
  leavingThreads.erase(std::remove_if(leavingThreads.begin(), leavingThreads.end(),
                                      [](const auto& leaving) { return !leaving->isThreadRunning(); }),
                       leavingThreads.end());
  if (thread->isThreadRunning()) {
    // The earlier run ends unseen: its thread leaves a call it waits in (the
    // call is left to the transport) and goes, while the new run begins on a
    // thread of its own, without waiting for it.
    thread->signalThreadShouldExit();
    auto next = std::make_unique<SystemUpdateThread>(context, this);
    next->packageData = thread->packageData;
    next->packageSize = thread->packageSize;
    next->packageOverridden = thread->packageOverridden;
    leavingThreads.push_back(std::exchange(thread, std::move(next)));
  }
  thread->cancel = false;
  thread->number = number;
  thread->connection = pageConnection;
  thread->service = std::move(service);
  if (thread->startThread()) return true;
  thread->service.reset();
  const std::lock_guard<std::mutex> lock(runLock);
  if (runNumber == number) runActive = false;
  return false;
}

void SystemUpdateComponent::HandleConnectionMade() {
  disconnectionSetAside = false;
  if (const Client* client = context->client.get()) pageConnection = client->GetConnectionCount();
  if (GetCurrentState() == Installing)
    SetPendingState(Finished);
  else if (awaitingStartAnswer)
    backBeforeStartAnswer = true;  // Installing follows once the thread has its answer
  else
    SetPendingState(Ready);
}

void SystemUpdateComponent::HandlePendingStateChange() {
  currentState = pendingState.load();
  if (GetCurrentState() != Transferring) awaitingStartAnswer = false;
  switch (GetCurrentState()) {
    case Ready:
      EnterReady();
      break;
    case Validating:
      EnterValidating();
      break;
    case Transferring:
      EnterTransferring();
      break;
    case Installing:
      EnterInstalling();
      break;
    case Finished:
      EnterFinished();
      break;
  }
}

void SystemUpdateComponent::SetBusy(bool busy) {
  // Only what set the flag clears it: a USB boot-mode run keeps its own.
  if (busy == holdsBusy) return;
  if (busy && context->busy.exchange(true)) return;  // somebody else's operation
  holdsBusy = busy;
  context->SetBusy(busy);
}

void SystemUpdateComponent::EnterReady() {
  reconnectTimer.stopTimer();
  backBeforeStartAnswer = false;
  SetBusy(false);
  SetLabel(*messageLabel, "Press start to begin update");
  SetLabel(*newVersionLabel, "New version: " + context->applicationVersion);
  newVersionLabel->setVisible(true);
  SetButtonText(*firstButton, "Start");
  secondButton->setVisible(false);
  SetLabel(*deviceLabel, "Device: " + context->connectedServiceName);
  progressBar->setVisible(false);
  firstButton->setVisible(true);
  progressBar->Stop();
  SetButtonText(*secondButton, "Cancel");
  resized();
  juce::String version;
  if (ReadInstalledVersion(version)) {
    installedVersion = version;
    SetLabel(*currentVersionLabel, "Current version: " + installedVersion);
  }
  // The page waited for a restart that did not come (the start was refused)
  // while the connection went: the windows show that now, and the instrument
  // can be connected again.
  if (std::exchange(disconnectionSetAside, false) && !context->connected)
    if (auto* application = ClientApplicationBase::GetInstance()) application->CarryOutDisconnection();
}

void SystemUpdateComponent::EnterValidating() {
  // A run begins only on the connection the page was shown for, while it is
  // open: a Start applied after its close (before or as the disconnection is
  // handled) starts nothing and sends nothing. The stub is taken first: a
  // connect under way replaces it while the client is closed.
  const Client* client = context->client.get();
  std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> service =
      client != nullptr ? client->GetFileSystemService() : nullptr;
  if (service == nullptr || !context->connected || !ConnectionIsOpen(pageConnection)) {
    currentState = Ready;
    int requested = Validating;
    pendingState.compare_exchange_strong(requested, Ready);
    return;
  }
  SetBusy(true);
  SetLabel(*messageLabel, "Validating updater files...");
  progressBar->setVisible(true);
  firstButton->setVisible(false);
  secondButton->setVisible(true);
  resized();
  bool resumed = false;
  SystemUpdateState phase = Validating;
  {
    const std::lock_guard<std::mutex> lock(runLock);
    // A cancelled run that has not ended yet simply goes on, on the
    // connection it began on; on any other it is left behind.
    resumed = runActive && runConnection == pageConnection;
    if (resumed) {
      thread->cancel = false;
      phase = runPhase;
    }
  }
  if (!resumed) {
    if (!BeginRun(std::move(service))) NotifyUpdateFailed(ThreadNotStarted);
  } else if (phase == Transferring) {
    // The run that goes on is past its validation: the page shows where it is.
    currentState = Transferring;
    EnterTransferring();
  }
}

void SystemUpdateComponent::EnterTransferring() {
  newVersionLabel->setVisible(true);
  SetLabel(*messageLabel, "Transferring files...");
  // Once the start request is out nothing can call it back.
  if (awaitingStartAnswer) secondButton->setVisible(false);
}

void SystemUpdateComponent::EnterInstalling() {
  SetLabel(*messageLabel, "Installing update. Do not power off. Screen may go black for a few seconds.");
  secondButton->setVisible(false);
  // The thread stores an estimate above zero before it gets here.
  const int seconds = juce::jlimit(1, UpdaterPackage::MaxInstallSeconds, installTimeEstimate.load());
  progressBar->Start(static_cast<double>(1.0f / (4.0f * static_cast<float>(seconds))));
  startTimer(seconds * 1000 + InstallTimerMarginMs);
  reconnectTimer.startTimer(ReconnectIntervalMs);
  if (std::exchange(backBeforeStartAnswer, false)) SetPendingState(Finished);
}

void SystemUpdateComponent::EnterFinished() {
  stopTimer();
  reconnectTimer.stopTimer();
  SetBusy(false);
  progressBar->Stop();
  juce::String version = "Unknown";
  Client* client = context->client.get();
  juce::String read;
  // Only a connection the application has completed: a try to reconnect may
  // still be under way on another thread.
  if (client != nullptr && context->connected && !client->IsClosed() && ReadInstalledVersion(read))
    version = read;
  SetLabel(*currentVersionLabel, "Current version: " + version);
  if (version == context->applicationVersion) {
    SetLabel(*messageLabel, "Update complete!");
    firstButton->setVisible(false);
    SetButtonText(*secondButton, "Quit");
    secondButton->setVisible(true);
  } else if (version != "Unknown") {
    SetLabel(*messageLabel, "Version mismatch after installation.  Retry?");
    SetButtonText(*firstButton, "Retry");
    firstButton->setVisible(true);
    secondButton->setVisible(false);
  } else {
    SetLabel(*messageLabel, "Unable to confirm that update completed successfully");
    firstButton->setVisible(false);
    SetButtonText(*secondButton, "Quit");
    secondButton->setVisible(true);
  }
  newVersionLabel->setVisible(false);
  // The wait for the restart is over; the page stays with its outcome.
  if (auto* application = ClientApplicationBase::GetInstance()) application->EndRestartWait();
}

bool SystemUpdateComponent::ReadInstalledVersion(juce::String& version) const {
  Client* client = context->client.get();
  if (client == nullptr) return false;
  const boost::intrusive_ptr<Object> object = client->GetObjectInternal(VersionObjectPath);
  if (object == nullptr) return false;
  const ParameterValue value = object->GetValue();
  version = value.IsString() ? juce::String::fromUTF8(value.GetString()) : juce::String();
  return true;
}

}  // namespace Common
}  // namespace Orrery
