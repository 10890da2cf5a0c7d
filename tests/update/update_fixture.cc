#include "update_fixture.h"

#include "ClientApplicationBase.h"
#include "Threading/DeletedAtShutdown.h"
#include "package_builder.h"

namespace Orrery::Test {

void AlertWatcher::timerCallback() {
  auto& desktop = juce::Desktop::getInstance();
  juce::AlertWindow* window = nullptr;
  // Walks back from the last desktop component and stops at the first alert window that is
  // currently modal; alerts that are not modal are skipped.
  for (int i = desktop.getNumComponents(); --i >= 0 && window == nullptr;) {
    window = dynamic_cast<juce::AlertWindow*>(desktop.getComponent(i));
    if (window != nullptr && !window->isCurrentlyModal()) window = nullptr;
  }
  if (window == nullptr) {
    // With no alert up, held is cleared, so the next alert is recorded even if it happens to reuse
    // the same address.
    held = nullptr;
    return;
  }
  // An alert is recorded once, on the tick it first appears; later ticks only count its time
  // toward holdFor.
  if (window != held) {
    held = window;
    heldSince = std::chrono::steady_clock::now();
    Alert alert;
    alert.title = window->getName();
    // The message is kept for accessibility in a label, after the title.
    for (auto* child : window->getChildren())
      if (auto* label = dynamic_cast<juce::Label*>(child))
        alert.message = label->getText().fromFirstOccurrenceOf(alert.title + ". ", false, false);
    // The client's state is sampled when the alert is first seen, not when it closes.
    alert.clientClosed = clientClosed ? clientClosed() : false;
    alerts.push_back(alert);
    // Because the timer also fires inside the alert's modal loop, whileOpen runs while the test's
    // own loop is blocked.
    if (whileOpen) whileOpen();
  }
  // With holdFor at zero, the alert is closed on the same tick it is found.
  if (std::chrono::steady_clock::now() - heldSince >= holdFor) {
    held = nullptr;
    window->exitModalState(0);
  }
}

// The application's shutdown ends the protobuf library, which the
// instruments running in this process use as well: they stop just before,
// when the objects deleted at shutdown go.
class NetworkUpdateTest::InstrumentStopper : public DeletedAtShutdown {
public:
  explicit InstrumentStopper(NetworkUpdateTest& owner) : test(owner) {}
  ~InstrumentStopper() override {
    if (test.instrument != nullptr) test.instrument->Stop();
    for (const auto& other : test.others) other->Stop();
    // Clearing the pointer keeps TearDown from deleting this object a second time.
    test.stopper = nullptr;
  }

private:
  NetworkUpdateTest& test;
};

void NetworkUpdateTest::TearDown() {
  Quit();
  // After an application shutdown, stopper is already null and this does nothing. Otherwise
  // deleting it stops the instruments before they are destroyed below.
  delete stopper;  // still there when no application was shut down
  others.clear();
  instrument.reset();
  AppTest::TearDown();
}

Simulator::Settings NetworkUpdateTest::InstrumentSettings() {
  Simulator::Settings settings;
  settings.port = 50000;
  settings.root = (storage.path() / "instrument").string();
  settings.restart_time = std::chrono::milliseconds(300);
  settings.identity.serial = "T-1";
  // Called on the instrument's thread.
  settings.log = [this](const std::string& line) {
    // The counter is atomic, so it is updated outside the log lock.
    if (line == "ClientService.IdentifyServer: dropped") ++unansweredIdentifies;
    const std::lock_guard<std::mutex> lock(logMutex);
    logLines.push_back(line);
  };
  return settings;
}

int NetworkUpdateTest::LoggedLines(const std::string& prefix) {
  const std::lock_guard<std::mutex> lock(logMutex);
  int count = 0;
  // rfind with position 0 only matches at the start, which makes this a prefix test.
  for (const std::string& line : logLines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

Simulator::Fault MakeFault(Simulator::Fault::Kind kind) {
  Simulator::Fault fault;
  fault.kind = kind;
  return fault;
}

namespace {

void SetTimedFault(Simulator::Settings& settings, const std::string& method, Simulator::Fault::Kind kind,
                   std::chrono::milliseconds delay) {
  Simulator::Fault fault = MakeFault(kind);
  fault.delay = delay;
  settings.faults[method] = fault;
}

}  // namespace

void NetworkUpdateTest::DelayAnswers(Simulator::Settings& settings, const std::string& method,
                                     std::chrono::milliseconds delay) {
  SetTimedFault(settings, method, Simulator::Fault::Kind::kDelay, delay);
}

void NetworkUpdateTest::HoldAnswers(Simulator::Settings& settings, const std::string& method,
                                    std::chrono::milliseconds delay) {
  SetTimedFault(settings, method, Simulator::Fault::Kind::kHold, delay);
}

Simulator::SimulatedInstrument& NetworkUpdateTest::StartInstrument(const Simulator::Settings& settings) {
  // Only the first instrument started, of either kind, registers the stopper.
  if (stopper == nullptr) stopper = new InstrumentStopper(*this);
  instrument = std::make_unique<Simulator::SimulatedInstrument>(settings);
  return *instrument;
}

Simulator::SimulatedInstrument& NetworkUpdateTest::StartOtherInstrument(const Simulator::Settings& settings) {
  if (stopper == nullptr) stopper = new InstrumentStopper(*this);
  others.push_back(std::make_unique<Simulator::SimulatedInstrument>(settings));
  return *others.back();
}

void NetworkUpdateTest::StartAndConnect() {
  Start();
  alertWatcher.clientClosed = [this] { return app->GetContext()->client->IsClosed(); };
  // The page exists only after Start, so a package stored earlier by UsePackage is handed over
  // here; an empty package leaves the embedded one in use.
  if (!package.isEmpty()) Page().GetThread().UsePackage(package.getData(), package.getSize());
  ASSERT_TRUE(ConnectAndWait());
  ASSERT_TRUE(RunMessageLoopUntil(
      [this] { return Page().isVisible() && Message() == "Press start to begin update"; }));
}

bool NetworkUpdateTest::ConnectAndWait() {
  // Connects by address, skipping discovery, under the name the default settings announce (serial
  // T-1).
  app->ConnectToSynth("127.0.0.1", "Vesk corvalent T-1");
  return RunMessageLoopUntil([this] { return app->GetContext()->connected; });
}

Common::UpdaterMainComponent& NetworkUpdateTest::Main() {
  return *dynamic_cast<Common::UpdaterMainComponent*>(app->GetMainClientWindowComponent());
}

Common::SystemUpdateComponent& NetworkUpdateTest::Page() { return *Main().GetSystemUpdateComponent(); }

bool NetworkUpdateTest::WaitForState(Common::SystemUpdateState state, std::chrono::milliseconds limit) {
  return RunMessageLoopUntil([&] { return Page().GetCurrentState() == state; }, limit);
}

std::vector<juce::String> NetworkUpdateTest::VisibleButtons() {
  std::vector<juce::String> texts;
  for (juce::TextButton* button : {&Page().GetFirstButton(), &Page().GetSecondButton()})
    if (button->isVisible()) texts.push_back(button->getButtonText());
  return texts;
}

void NetworkUpdateTest::Click(juce::Button& button) {
  button.triggerClick();
  // A zero-length loop run delivers the click that triggerClick posted.
  RunMessageLoopFor(std::chrono::milliseconds(0));
}

void NetworkUpdateTest::UsePackage(juce::MemoryBlock bytes) {
  package = std::move(bytes);
  // Before the application exists, the package is only stored, and StartAndConnect passes it on
  // later.
  if (app != nullptr) Page().GetThread().UsePackage(package.getData(), package.getSize());
}

juce::MemoryBlock SmallPackage(const std::string& version) {
  Orrery::UpdateTest::PackageBuilder builder(version);
  // Two listed entries of 300000 and 5000 bytes, each with its real digest in install.info.
  builder.Add(version + "/rootfs.tgz", std::string(300000, 'r'))
      .Add(version + "/fw.bin", std::string(5000, 'f'));
  return builder.Build();
}

}  // namespace Orrery::Test
