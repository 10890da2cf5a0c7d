// The application's discovery against a scripted DNS-SD daemon: which
// services make the host list, how a burst of reports ends in one tick, and
// what a removal leaves.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "NetworkDiscovery.h"
#include "Threading/DeletedAtShutdown.h"
#include "app/support/gui_test.h"
#include "sdk/bonjour/fake_dns_sd.h"

namespace Orrery::Test {
namespace {

using Bonjour::kDnsSdFlagsAdd;
using namespace std::chrono_literals;

struct Tick {
  std::vector<std::string> names;
  int unresolved = 0;
};

class Recorder : public NetworkDiscovery::Delegate {
public:
  void HandleAvailableHostsChanged(const std::vector<Bonjour::Service*>& hosts,
                                   int unresolvedCount) override {
    Tick tick;
    for (Bonjour::Service* host : hosts) tick.names.push_back(host->GetName());
    tick.unresolved = unresolvedCount;
    ticks.push_back(tick);
  }
  std::vector<Tick> ticks;
};

class NetworkDiscoveryTest : public GuiTest {
protected:
  void SetUp() override {
    GuiTest::SetUp();
    discovery = std::make_unique<NetworkDiscovery>("Vesk corvalent");
    discovery->SetDelegate(&recorder);
    ASSERT_TRUE(dnsSd.WaitForCount(1));  // the browse
  }
  void TearDown() override {
    discovery.reset();
    DeletedAtShutdown::DeleteAllInstances();  // the handler thread, for the next test
    GuiTest::TearDown();
  }

  // Announces a service and answers its resolve (which is the next operation).
  void Announce(const std::string& name, bool resolve = true) {
    const std::size_t resolveIndex = dnsSd.Count();
    dnsSd.SendBrowse(0, kDnsSdFlagsAdd, name);
    ASSERT_TRUE(dnsSd.WaitForCount(resolveIndex + 1));
    if (resolve) dnsSd.SendResolve(resolveIndex, name + ".local.", {0xc3, 0x50}, std::string("\0", 1));
  }
  // Ticks come only while the test runs the message loop: once every report
  // sent has been handled, the first tick of the loop follows all of them,
  // however late the handler thread got to them.
  void WaitUntilReported() { ASSERT_TRUE(dnsSd.WaitUntilRepliesHandled()); }
  bool WaitForTicks(std::size_t count) {
    return RunMessageLoopUntil([&] { return recorder.ticks.size() >= count; }, 5s);
  }

  FakeDnsSd dnsSd;
  Recorder recorder;
  std::unique_ptr<NetworkDiscovery> discovery;
};

TEST_F(NetworkDiscoveryTest, ABurstOfReportsEndsInOneTickOfTheMatchingResolvedHosts) {
  Announce("Vesk corvalent A");
  Announce("Vesk corvalent B", false);  // still resolving
  Announce("vesk corvalent C");         // other letter case
  Announce("Other maker corvalent D");
  WaitUntilReported();
  ASSERT_TRUE(WaitForTicks(1));
  RunMessageLoopFor(300ms);
  ASSERT_EQ(recorder.ticks.size(), 1u);
  EXPECT_EQ(recorder.ticks[0].names, std::vector<std::string>{"Vesk corvalent A"});
  EXPECT_EQ(recorder.ticks[0].unresolved, 1);
}

TEST_F(NetworkDiscoveryTest, ARemovalLeavesTheListAtOnceAndTicksWithNothing) {
  Announce("Vesk corvalent A");
  WaitUntilReported();
  ASSERT_TRUE(WaitForTicks(1));
  ASSERT_EQ(recorder.ticks[0].names, std::vector<std::string>{"Vesk corvalent A"});
  ASSERT_EQ(discovery->GetNumHosts(), 1u);
  dnsSd.SendBrowse(0, 0, "Vesk corvalent A");
  // The service is deleted once its removal is reported: the list must not
  // keep it until the next tick.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (discovery->GetNumHosts() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(discovery->GetNumHosts(), 0u);
  ASSERT_TRUE(WaitForTicks(2));
  EXPECT_TRUE(recorder.ticks[1].names.empty());
  EXPECT_EQ(recorder.ticks[1].unresolved, 0);
}

}  // namespace
}  // namespace Orrery::Test
