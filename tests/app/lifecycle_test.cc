// Start-up and shutdown of the whole application, in their order, with no
// instrument ever found: nothing left running, nothing lost.
#include "Threading/DeletedAtShutdown.h"
#include "app_fixture.h"
#include "simulated_instrument.h"
#include "support/running_instrument.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Orrery::Test {
namespace {

std::vector<std::string> events;

// The updater itself, noting what exists at each step of its life.
class RecordingApplication : public Orrery::Corvalent::UpdaterApplication {
public:
  void CreateWindows() override {
    events.push_back(std::string("create windows; discovery ") + (networkDiscovery ? "running" : "not yet"));
    UpdaterApplication::CreateWindows();
  }
  void DeleteWindows() override {
    if (GetMainWindow() != nullptr)
      events.push_back(std::string("delete windows; discovery ") + (networkDiscovery ? "running" : "gone") +
                       "; context " + (context ? "alive" : "gone"));
    UpdaterApplication::DeleteWindows();
  }
  bool ContextAlive() const { return context != nullptr; }

  // Connects the client straight to an instrument, listening as the
  // connection handling does.
  bool ConnectTo(int port) {
    if (context->client->Connect(getApplicationName().toStdString(), "127.0.0.1", port, "") != 0)
      return false;
    context->client->AddConnectionListener(this);
    return true;
  }
  void DisconnectedFromServer(Orrery::Client* client) override {
    events.push_back("disconnected reported");
    ClientApplicationBase::DisconnectedFromServer(client);
  }
  void handleMessage(const juce::Message& message) override {
    if (const auto* internal = dynamic_cast<const InternalMessage*>(&message))
      handled.push_back(internal->code);
    ClientApplicationBase::handleMessage(message);
  }
  // The codes of the internal messages handled (message thread).
  std::vector<int> handled;
};

RecordingApplication* running = nullptr;

// A singleton of the kind deleted last at shutdown (as the DNS-SD thread and
// the ZeroMQ context are).
class Singleton : public Orrery::DeletedAtShutdown {
public:
  ~Singleton() override {
    events.push_back(std::string("singletons deleted; context ") +
                     (running->ContextAlive() ? "alive" : "gone"));
  }
};

// How many threads of each name the process has.
std::map<std::string, int> ThreadNames() {
  std::map<std::string, int> names;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      ++names[name];
    }
    closedir(tasks);
  }
  return names;
}

class LifecycleTest : public AppTest {
protected:
  void TearDown() override {
    Quit();
    delete stopper;  // still there when no application was shut down
    instrument.reset();
    AppTest::TearDown();
  }

  // An instrument in this process. The application's shutdown ends the
  // protobuf library, which the instrument uses as well: it stops just
  // before, once the application's own singletons have gone, noting what is
  // left then.
  Orrery::Simulator::SimulatedInstrument& StartInstrument() {
    Orrery::Simulator::Settings settings;
    settings.port = 0;
    settings.root = (home->path() / "instrument").string();
    instrument = std::make_unique<Orrery::Simulator::SimulatedInstrument>(settings);
    stopper = new InstrumentStopper(*this);
    return *instrument;
  }

  std::unique_ptr<Orrery::Simulator::SimulatedInstrument> instrument;
  // Noted just before the instrument stopped.
  bool unsubscribedAtStop = false;
  std::map<std::string, int> threadsAtStop;

private:
  class InstrumentStopper : public Orrery::DeletedAtShutdown {
  public:
    explicit InstrumentStopper(LifecycleTest& test) : test_(test) {}
    ~InstrumentStopper() override {
      // Polled: the message loop is gone by now.
      test_.unsubscribedAtStop = WaitFor([this] { return test_.instrument->Subscribers() == 0; });
      test_.threadsAtStop = ThreadNames();
      test_.instrument->Stop();
      test_.stopper = nullptr;
    }

  private:
    LifecycleTest& test_;
  };
  // Registered before the application's singletons, so deleted after them.
  InstrumentStopper* stopper = nullptr;
};

TEST_F(LifecycleTest, StartsAndShutsDownInOrderLeavingNoThreadAndNoSettingBehind) {
  RunMessageLoopFor(std::chrono::milliseconds(0));
  // A sanitizer starts a helper thread of its own with the first thread of
  // the process: have it counted before.
  std::thread([] {}).join();
  const auto threadsBefore = ThreadNames();

  auto* application = new RecordingApplication();
  running = application;
  app.reset(application);
  application->initialise({});
  EXPECT_NE(application->GetNetworkDiscovery(), nullptr);
  EXPECT_NE(application->GetAboutComponent(), nullptr);
  ASSERT_TRUE(
      RunMessageLoopUntil([&] { return application->GetMainWindow()->getMenuBarComponent() != nullptr; }));
  new Singleton();

  Quit();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "create windows; discovery not yet",
                        "delete windows; discovery gone; context alive",
                        "singletons deleted; context gone",
                    }));
  EXPECT_TRUE(SettingsFileText().contains("name=\"MainWindow\""));
  auto threadsAfter = ThreadNames();
  threadsAfter.erase("JUCE Timer");  // started by the first JUCE timer; the framework's own
  auto expected = threadsBefore;
  expected.erase("JUCE Timer");
  EXPECT_EQ(threadsAfter, expected);
}

TEST_F(LifecycleTest, QuittingWhileConnectedClosesTheClientSilentlyAndStopsItsThreads) {
  auto& instrument = StartInstrument();
  // The instrument's own threads name themselves once they run.
  ASSERT_TRUE(RunMessageLoopUntil([] {
    const auto names = ThreadNames();
    return names.count("ZMQbg/Reaper") == 1 && names.count("ZMQbg/IO/0") == 1;
  }));
  const auto threadsBefore = ThreadNames();

  auto* application = new RecordingApplication();
  running = application;
  app.reset(application);
  application->initialise({});
  ASSERT_TRUE(application->ConnectTo(instrument.RpcPort()));
  ASSERT_TRUE(RunMessageLoopUntil([&] { return instrument.Subscribers() == 1; }));
  EXPECT_TRUE(RunMessageLoopUntil([] { return ThreadNames().count("Client") == 1; }));

  Quit();
  events.erase(events.begin());  // the window creation
  EXPECT_EQ(events, (std::vector<std::string>{"delete windows; discovery gone; context alive"}));
  EXPECT_TRUE(unsubscribedAtStop);
  auto threadsAfter = threadsAtStop;
  threadsAfter.erase("JUCE Timer");
  auto expected = threadsBefore;
  expected.erase("JUCE Timer");
  EXPECT_EQ(threadsAfter, expected);
}

// The client's threads (its quitting notice, its close) and the connect
// thread post to the application; the first two posts of its life may come
// from two of them at once, before the message thread has posted anything.
// Both arrive, and under ThreadSanitizer neither races the other.
TEST_F(LifecycleTest, ItsFirstMessagesMayBePostedFromTwoThreadsAtOnce) {
  auto* application = new RecordingApplication();
  running = application;
  app.reset(application);
  application->initialise({});
  Orrery::Client* client = application->GetContext()->client.get();
  std::atomic<bool> go{false};
  const auto post = [&](bool closed) {
    while (!go) std::this_thread::yield();
    if (closed)
      application->ClientClosed(client);
    else
      application->DisconnectedFromServer(client);
  };
  std::thread disconnected(post, false);
  std::thread closed(post, true);
  go = true;
  disconnected.join();
  closed.join();
  ASSERT_TRUE(RunMessageLoopUntil([&] { return application->handled.size() == 2; }));
  std::vector<int> codes = application->handled;
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_FALSE(application->GetContext()->connected);
}

}  // namespace
}  // namespace Orrery::Test
