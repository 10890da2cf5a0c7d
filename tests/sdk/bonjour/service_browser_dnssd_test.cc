// The DNS-SD wrapper through real avahi daemons: the simulated instrument is
// announced on one host of a private network (support/dnssd_network.h) and
// these tests browse from the other. Where no namespace can be made they are
// skipped.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/DUD/DUDConstants.h"
#include "API/Message/ClientMessages.vrpc.h"
#include "Network/Bonjour/ServiceBrowser.h"
#include "Threading/DeletedAtShutdown.h"
#include "support/dnssd_test_main.h"
#include "vrpc/application.h"

namespace Orrery::Test {
namespace {

using Bonjour::Service;
using Bonjour::ServiceBrowser;
using std::chrono::milliseconds;

constexpr milliseconds kPatience{10000};
constexpr const char* kInstanceName = "Vesk corvalent E2E-1";

// What the application does with the wrapper: resolve every service found,
// then wait to be told.
class Discovery : public ServiceBrowser::Delegate, public Service::Delegate {
public:
  void Search() {
    browser.SetDelegate(this);
    browser.SearchForServicesOfType(DUDConstants::BonjourServiceType, "local.");
  }

  void NetServiceBrowserDidFindService(ServiceBrowser*, Service* service, bool) override {
    service->SetDelegate(this);
    service->ResolveWithTimeout(5000);
    Add("found " + service->GetName());
  }
  void NetServiceBrowserDidRemoveService(ServiceBrowser*, Service* service, bool) override {
    Add("removed " + service->GetName());
  }
  void NetServiceBrowserDidNotSearch(ServiceBrowser*) override { Add("did not search"); }
  void NetServiceDidResolveAddress(Service* service) override {
    Add("resolved " + service->GetName() + " " + service->GetHost() + ":" +
        std::to_string(service->GetPort()));
  }
  void NetServiceDidNotResolve(Service* service) override { Add("not resolved " + service->GetName()); }

  // Waits for a report, from report number `from` on; its number + 1, 0 on time-out.
  std::size_t WaitFor(const std::string& event, std::size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex);
    std::size_t found = 0;
    changed.wait_for(lock, kPatience, [&] {
      for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i] == event) return (found = i + 1) != 0;
      }
      return false;
    });
    return found;
  }
  std::size_t Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }

private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;

public:
  // Last, so that it goes first, while the reports it may still make have
  // somewhere to go.
  ServiceBrowser browser;
};

const std::string kResolved = std::string("resolved ") + kInstanceName + " orrery-sim-host.local.:50000";

TEST(ServiceBrowserDnsSdTest, FindsAndResolvesTheInstrumentWhichAClientThenReaches) {
  Discovery discovery;
  discovery.Search();
  ASSERT_NE(discovery.WaitFor(kResolved), 0u);
  const Service* service = discovery.browser.GetServices().at(0);
  const std::vector<std::uint8_t> record = service->GetTxtRecord();
  const std::string txt(record.begin(), record.end());
  EXPECT_NE(txt.find("product=corvalent"), std::string::npos);

  // As the client connects: the host target without its final dot, through
  // the system's resolver, then the RPC port.
  std::string host = service->GetHost();
  host.pop_back();
  const std::string address = DesktopSide::AddressOf(host);
  ASSERT_FALSE(address.empty()) << host;
  vrpc::application transport{vrpc::application::options()};
  VeskProtocolMessage::ClientService_Stub client(
      transport.create_rpc_channel("tcp://" + address + ":" + std::to_string(service->GetPort())), true);
  VeskProtocolMessage::ClientIdentifyServerResponse identity;
  client.IdentifyServer(VeskProtocolMessage::ClientIdentifyServerRequest(), &identity, 5000);
  EXPECT_EQ(identity.product_name(), "corvalent");
}

TEST(ServiceBrowserDnsSdTest, ReportsTheInstrumentGoneWhileItRestartsAndFindsItAgain) {
  Discovery discovery;
  discovery.Search();
  const std::size_t resolved = discovery.WaitFor(kResolved);
  ASSERT_NE(resolved, 0u);
  ASSERT_TRUE(DesktopSide::RestartInstrument());
  const std::size_t removed = discovery.WaitFor(std::string("removed ") + kInstanceName, resolved);
  ASSERT_NE(removed, 0u);
  EXPECT_NE(discovery.WaitFor(kResolved, removed), 0u);
}

// Browsers started and deleted by their owner while the daemon's replies
// arrive and are delivered (run under ThreadSanitizer too).
TEST(ServiceBrowserDnsSdTest, BrowsersDeletedWhileRepliesArrive) {
  for (int round = 0; round < 20; ++round) {
    Discovery discovery;
    auto browser = std::make_unique<ServiceBrowser>();
    browser->SetDelegate(&discovery);
    browser->SearchForServicesOfType(DUDConstants::BonjourServiceType, "local.");
    std::this_thread::sleep_for(milliseconds(round % 4 == 0 ? 0 : round));
    browser.reset();
  }
  Discovery discovery;
  discovery.Search();
  EXPECT_NE(discovery.WaitFor(kResolved), 0u);
}

// Kept last: it ends this host's daemon.
TEST(ServiceBrowserDnsSdTest, ReportsOnceThatTheDaemonWentAway) {
  Discovery discovery;
  discovery.Search();
  ASSERT_NE(discovery.WaitFor(kResolved), 0u);
  // The desktop host's own daemon, by the process id it wrote.
  std::ifstream pidFile("/run/avahi-daemon/pid");
  pid_t daemon = 0;
  ASSERT_TRUE(pidFile >> daemon);
  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  EXPECT_NE(discovery.WaitFor("did not search"), 0u);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(discovery.Count("did not search"), 1u);
  discovery.browser.Stop();
  // A new search finds no daemon.
  testing::internal::CaptureStderr();
  discovery.Search();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mDNS service is not available.\n");
  EXPECT_EQ(discovery.Count("did not search"), 2u);
}

}  // namespace
}  // namespace Orrery::Test

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;
  options.instrument_program = SIMULATED_INSTRUMENT_PROGRAM;
  options.instrument_args = {"--serial", "E2E-1", "--restart-ms", "300"};
  const int status = Orrery::Test::RunTestsOnDesktopSide(argc, argv, options);
  // As the application ends: the handler thread goes with the other singletons.
  Orrery::DeletedAtShutdown::DeleteAllInstances();
  return status;
}
