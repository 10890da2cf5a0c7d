// Time from the simulated instrument's announcement to the browser's resolved
// address, through real avahi daemons on two hosts of a private network
// (support/dnssd_network.h): the wrapper as the application uses it
// (ServiceBrowser, then Service::ResolveWithTimeout from the found report)
// against a raw dns_sd.h browse and resolve polled on a thread of its own,
// both seeing the same announcements. Each iteration restarts the instrument.
//
// The announcement is timed where it reaches the desktop host (the raw
// browse's add report); the time from the instrument's confirmation of its
// registration (its log line) and from its register call (avahi probes the
// name for about 0.8 s first) are printed too. The clock of an iteration
// starts only once both browsers have seen the instrument go, so that no
// answer about the earlier announcement is counted.
// Needs root; prints why otherwise.
#include <benchmark/benchmark.h>
#include <dns_sd.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "API/DUD/DUDConstants.h"
#include "Network/Bonjour/ServiceBrowser.h"
#include "Threading/DeletedAtShutdown.h"
#include "bench_report.h"
#include "support/dnssd_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kInstanceName = "Vesk corvalent BENCH-1";

std::int64_t Now() { return Clock::now().time_since_epoch().count(); }

// The wrapper, used as the application uses it.
class WrapperDiscovery : public Bonjour::ServiceBrowser::Delegate, public Bonjour::Service::Delegate {
public:
  WrapperDiscovery() {
    browser.SetDelegate(this);
    browser.SearchForServicesOfType(Orrery::DUDConstants::BonjourServiceType, "local.");
  }
  void NetServiceBrowserDidFindService(Bonjour::ServiceBrowser*, Bonjour::Service* service, bool) override {
    service->SetDelegate(this);
    service->ResolveWithTimeout(5000);
  }
  void NetServiceBrowserDidRemoveService(Bonjour::ServiceBrowser*, Bonjour::Service*, bool) override {
    ++removals;
  }
  void NetServiceDidResolveAddress(Bonjour::Service* service) override {
    if (service->GetName() == kInstanceName) resolvedAt = Now();
  }

  std::atomic<int> removals{0};
  std::atomic<std::int64_t> resolvedAt{0};
  Bonjour::ServiceBrowser browser;
};

// The same with the raw API on a thread that waits for its sockets.
class RawDiscovery {
public:
  RawDiscovery() {
    DNSServiceBrowse(&browse, 0, 0, Orrery::DUDConstants::BonjourServiceType, "local.", OnBrowse, this);
    thread = std::thread([this] { Run(); });
  }
  ~RawDiscovery() {
    stop = true;
    thread.join();
    for (auto& entry : resolves) DNSServiceRefDeallocate(entry.second);
    if (browse != nullptr) DNSServiceRefDeallocate(browse);
  }

  std::atomic<int> removals{0};
  std::atomic<std::int64_t> seenAt{0};
  std::atomic<std::int64_t> resolvedAt{0};

private:
  static void DNSSD_API OnBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                 DNSServiceErrorType error, const char* name, const char* type,
                                 const char* domain, void* context) {
    auto* self = static_cast<RawDiscovery*>(context);
    if (error != kDNSServiceErr_NoError || std::string(name) != kInstanceName) return;
    if ((flags & kDNSServiceFlagsAdd) != 0 && self->seenAt == 0) self->seenAt = Now();
    if ((flags & kDNSServiceFlagsAdd) == 0) {
      ++self->removals;
      self->finished.push_back(name);
      return;
    }
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, interfaceIndex, name, type, domain, OnResolve, self) ==
        kDNSServiceErr_NoError)
      self->resolves[name] = ref;
  }
  static void DNSSD_API OnResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                                  const char*, const char*, uint16_t, uint16_t, const unsigned char*,
                                  void* context) {
    auto* self = static_cast<RawDiscovery*>(context);
    if (error == kDNSServiceErr_NoError) self->resolvedAt = Now();
    self->finished.push_back(kInstanceName);
  }

  void Run() {
    while (!stop && browse != nullptr) {
      std::vector<pollfd> items = {{DNSServiceRefSockFD(browse), POLLIN, 0}};
      std::vector<DNSServiceRef> refs = {browse};
      for (auto& entry : resolves) {
        items.push_back({DNSServiceRefSockFD(entry.second), POLLIN, 0});
        refs.push_back(entry.second);
      }
      if (::poll(items.data(), items.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].revents != 0) DNSServiceProcessResult(refs[i]);
      }
      // A resolve is ended outside its own callback.
      for (const std::string& name : finished) {
        auto found = resolves.find(name);
        if (found == resolves.end()) continue;
        DNSServiceRefDeallocate(found->second);
        resolves.erase(found);
      }
      finished.clear();
    }
  }

  DNSServiceRef browse = nullptr;
  std::map<std::string, DNSServiceRef> resolves;
  std::vector<std::string> finished;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct Totals {
  double wrapperMs = 0;
  double rawMs = 0;
  double registeredMs = 0;  // register call to resolved, through the wrapper
  double confirmedMs = 0;   // the instrument's confirmation to resolved, through the wrapper
  int count = 0;
};
Totals sTotals;

void BM_AnnouncementToResolvedAddress(benchmark::State& state) {
  WrapperDiscovery wrapper;
  RawDiscovery raw;
  std::size_t nextLine = 0;
  // The first announcement happened before the browsers started.
  Orrery::Test::DesktopSide::WaitForInstrumentLine(Orrery::Test::kAnnouncementConfirmed, 0,
                                                   milliseconds(10000), &nextLine);
  for (auto _ : state) {
    // The clock starts once both have seen the instrument go.
    const int wrapperRemovals = wrapper.removals;
    const int rawRemovals = raw.removals;
    if (!Orrery::Test::DesktopSide::RestartInstrument()) {
      state.SkipWithError("cannot restart the instrument");
      break;
    }
    const auto gone = Clock::now() + milliseconds(10000);
    while ((wrapper.removals == wrapperRemovals || raw.removals == rawRemovals) && Clock::now() < gone)
      std::this_thread::sleep_for(milliseconds(1));
    wrapper.resolvedAt = 0;
    raw.seenAt = 0;
    raw.resolvedAt = 0;
    const auto registered = Orrery::Test::DesktopSide::WaitForInstrumentLine(
        std::string("announcing \"") + kInstanceName, nextLine, milliseconds(10000), &nextLine);
    const auto confirmed = Orrery::Test::DesktopSide::WaitForInstrumentLine(
        Orrery::Test::kAnnouncementConfirmed, nextLine, milliseconds(10000), &nextLine);
    const auto until = Clock::now() + milliseconds(10000);
    while ((wrapper.resolvedAt == 0 || raw.resolvedAt == 0) && Clock::now() < until)
      std::this_thread::sleep_for(milliseconds(1));
    if (!registered || !confirmed || wrapper.resolvedAt == 0 || raw.resolvedAt == 0) {
      state.SkipWithError("the instrument was not announced, found and resolved again");
      break;
    }
    const std::int64_t seen = raw.seenAt;
    const double wrapperSeconds = static_cast<double>(wrapper.resolvedAt - seen) / 1e9;
    state.SetIterationTime(wrapperSeconds);
    sTotals.wrapperMs += wrapperSeconds * 1000;
    sTotals.rawMs += static_cast<double>(raw.resolvedAt - seen) / 1e6;
    sTotals.registeredMs +=
        static_cast<double>(wrapper.resolvedAt - registered->time_since_epoch().count()) / 1e6;
    sTotals.confirmedMs +=
        static_cast<double>(wrapper.resolvedAt - confirmed->time_since_epoch().count()) / 1e6;
    ++sTotals.count;
  }
}
BENCHMARK(BM_AnnouncementToResolvedAddress)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

int RunBenchmarks(int argc, char** argv) {
  const int status = Orrery::Bench::RunBenchmarks(argc, argv, [](const Orrery::Bench::Figures&) {
    if (sTotals.count == 0) return;
    const double wrapper = sTotals.wrapperMs / sTotals.count;
    const double raw = sTotals.rawMs / sTotals.count;
    std::printf("\nannouncement to resolved address, mean of %d (same announcements)\n", sTotals.count);
    std::printf("  wrapper %7.2f ms   raw dns_sd.h %7.2f ms   ratio %.2f\n", wrapper, raw,
                Orrery::Bench::Ratio(wrapper, raw));
    std::printf(
        "  through the wrapper, from the instrument's confirmation %+.2f ms, from its register\n"
        "  call (avahi probes the name first) %.1f ms\n",
        sTotals.confirmedMs / sTotals.count, sTotals.registeredMs / sTotals.count);
  });
  Orrery::DeletedAtShutdown::DeleteAllInstances();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;
  options.instrument_program = SIMULATED_INSTRUMENT_PROGRAM;
  options.instrument_args = {"--serial", "BENCH-1", "--restart-ms", "300"};
  return Orrery::Test::RunOnDesktopSide(argc, argv, options, [&] { return RunBenchmarks(argc, argv); });
}
