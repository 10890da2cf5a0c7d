// The simulated instrument's DNS-SD announcement, browsed and resolved through
// real avahi daemons: the instrument runs as the program on one host of a
// private network (support/dnssd_network.h) and this test on the other.
// Where no namespace can be made every test is skipped.

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "simulated_instrument.h"
#include "support/dnssd_test_main.h"
#include "support/temporary_folder.h"

namespace Orrery::Test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Bounds every wait on the daemons and on the instrument's log.
constexpr milliseconds kPatience{10000};
constexpr const char* kServiceType = "_vesk-synth._tcp";

// Reads a DNS-SD reference's answers until `done` or the time-out.
bool Pump(DNSServiceRef ref, const std::function<bool()>& done, milliseconds timeout) {
  // A single deadline keeps the whole wait, across any number of answers, within `timeout`.
  const auto until = Clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd item{DNSServiceRefSockFD(ref), POLLIN, 0};
    // A poll that returns zero or fails just loops back to recheck `done` and the deadline. Only a
    // failure from DNSServiceProcessResult ends the wait early. The callbacks run inside
    // DNSServiceProcessResult, so `done` sees what they recorded.
    if (::poll(&item, 1, static_cast<int>(left.count())) > 0 &&
        DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) {
      return false;
    }
  }
  return true;
}

// One browse answer, with everything DNSServiceResolve needs to resolve the same instance later.
struct BrowseEvent {
  bool added;
  std::string name;
  std::uint32_t interface_index;
  std::string type;
  std::string domain;
};

struct Resolved {
  bool done = false;
  std::string host;
  std::uint16_t port = 0;
  std::string txt;
};

// Answers that report an error are dropped. Every other add or removal is appended, in arrival
// order, to the vector passed as context.
void DNSSD_API OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                        DNSServiceErrorType error, const char* name, const char* type, const char* domain,
                        void* context) {
  if (error != kDNSServiceErr_NoError) return;
  static_cast<std::vector<BrowseEvent>*>(context)->push_back(
      {(flags & kDNSServiceFlagsAdd) != 0, name, interface_index, type, domain});
}

void DNSSD_API OnResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*,
                         const char* host, uint16_t port, uint16_t txt_length, const unsigned char* txt,
                         void* context) {
  auto* resolved = static_cast<Resolved*>(context);
  // Set even for a failed answer, so a waiting Pump stops then too, leaving host, port and txt
  // empty.
  resolved->done = true;
  if (error != kDNSServiceErr_NoError) return;
  resolved->host = host;
  // DNS-SD gives the port in network byte order.
  resolved->port = ntohs(port);
  // The TXT data is kept raw, with its length-prefixed strings, so checks search it by substring.
  resolved->txt.assign(reinterpret_cast<const char*>(txt), txt_length);
}

TEST(SimulatedInstrumentDnsSdTest, AnnouncesWithdrawsWhileRestartingAndAnnouncesAgain) {
  std::vector<BrowseEvent> events;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, kServiceType, "local.", OnBrowse, &events),
            kDNSServiceErr_NoError);
  // Returns one past the index of the first matching event at or after `from`. That makes 0 mean
  // none, and lets the result be passed straight back as the next `from`. Names are matched by
  // prefix, so a renamed instance still counts.
  auto seen = [&](bool added, std::size_t from) {
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].added == added && events[i].name.rfind("Vesk corvalent", 0) == 0) return i + 1;
    }
    return std::size_t{0};
  };
  ASSERT_TRUE(Pump(
      browse, [&] { return seen(true, 0) != 0; }, kPatience));
  // `seen` answers index plus one, so one is taken off.
  const BrowseEvent found = events[seen(true, 0) - 1];
  EXPECT_EQ(found.name, "Vesk corvalent NS-1");
  // The instrument's own log must confirm the announcement as well, not only the browser see it.
  EXPECT_TRUE(DesktopSide::WaitForInstrumentLine(
      std::string(kAnnouncementConfirmed) + "\"Vesk corvalent NS-1\"", 0, kPatience));

  Resolved resolved;
  DNSServiceRef resolve = nullptr;
  ASSERT_EQ(DNSServiceResolve(&resolve, 0, found.interface_index, found.name.c_str(), found.type.c_str(),
                              found.domain.c_str(), OnResolve, &resolved),
            kDNSServiceErr_NoError);
  EXPECT_TRUE(Pump(
      resolve, [&] { return resolved.done; }, kPatience));
  DNSServiceRefDeallocate(resolve);
  EXPECT_EQ(resolved.port, 50000);
  EXPECT_EQ(resolved.host, "orrery-sim-host.local.");
  EXPECT_NE(resolved.txt.find("product=corvalent"), std::string::npos);
  // The host target names the instrument host's address, through the
  // system's resolver (libnss-mdns).
  EXPECT_EQ(DesktopSide::AddressOf("orrery-sim-host.local"), "10.231.7.2");

  // Gone while the instrument restarts, back when it serves again.
  const std::size_t before = events.size();
  // Events from before the restart are skipped through `before`, so the first add cannot pass for
  // the removal.
  ASSERT_TRUE(DesktopSide::RestartInstrument());
  std::size_t removed = 0;
  // `removed` is set inside the predicate so the next wait looks only for an add that comes after
  // the removal.
  ASSERT_TRUE(Pump(
      browse, [&] { return (removed = seen(false, before)) != 0; }, kPatience));
  EXPECT_TRUE(Pump(
      browse, [&] { return seen(true, removed) != 0; }, kPatience));
  EXPECT_TRUE(DesktopSide::WaitForInstrumentLine("back with version", 0, kPatience));
  DNSServiceRefDeallocate(browse);
}

// An instrument on this host too: its TXT record names the product it was
// given, and a name that the instrument host already announces is reported
// as taken (the daemon announces it renamed), not as a missing daemon.
TEST(SimulatedInstrumentDnsSdTest, NamesItsProductAndSaysWhenItsNameIsTaken) {
  TemporaryFolder storage;
  std::mutex mutex;
  std::vector<std::string> log;
  // Each instrument gets its own folder under `storage`. Its log lines go into the shared vector
  // under the mutex, which also guards the reads in `logged`.
  auto make = [&](const std::string& name, const std::string& product, int port) {
    Simulator::Settings settings;
    settings.port = port;
    settings.bind_address = "*";
    settings.root = (storage.path() / name).string();
    settings.announce = true;
    settings.instance_name = name;
    settings.identity.product_name = product;
    settings.log = [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(line);
    };
    return std::make_unique<Simulator::SimulatedInstrument>(settings);
  };
  auto logged = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  };

  // The two instruments differ in name, product and port, so each resolution and each log line
  // below belongs to one of them.
  auto renamed = make("Vesk other TXT-1", "otherproduct", 50020);
  auto taken = make("Vesk corvalent NS-1", "corvalent", 50030);
  const auto until = Clock::now() + kPatience;
  // Waits, polling every 20 ms up to kPatience, for both the first instrument's announcement and
  // the conflict line. The checks below then report whichever one did not come.
  while ((renamed->AnnouncedName().empty() || !logged("already taken")) && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(logged("the DNS-SD name \"Vesk corvalent NS-1\" is already taken")) << "no conflict reported";
  EXPECT_FALSE(logged("is the DNS-SD daemon running?"));
  // The daemon's renamed form adds " #2" to the taken name.
  EXPECT_EQ(taken->AnnouncedName(), "Vesk corvalent NS-1 #2");
  EXPECT_TRUE(taken->Serving());

  Resolved resolved;
  DNSServiceRef resolve = nullptr;
  // Interface 0 lets the daemon resolve on any interface.
  ASSERT_EQ(
      DNSServiceResolve(&resolve, 0, 0, "Vesk other TXT-1", kServiceType, "local.", OnResolve, &resolved),
      kDNSServiceErr_NoError);
  EXPECT_TRUE(Pump(
      resolve, [&] { return resolved.done; }, kPatience));
  DNSServiceRefDeallocate(resolve);
  EXPECT_EQ(resolved.port, 50020);
  EXPECT_NE(resolved.txt.find("product=otherproduct"), std::string::npos) << resolved.txt;
}

}  // namespace
}  // namespace Orrery::Test

// Runs the tests on the desktop side of the private network. The instrument program is started on
// the other host with these arguments.
int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;
  options.instrument_program = SIMULATED_INSTRUMENT_PROGRAM;
  options.instrument_args = {"--serial", "NS-1", "--restart-ms", "500"};
  return Orrery::Test::RunTestsOnDesktopSide(argc, argv, options);
}
