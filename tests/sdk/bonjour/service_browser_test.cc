// The DNS-SD wrapper driven by a scripted daemon (fake_dns_sd.h): replies go
// through real sockets, so the handler thread's readiness check and wait run
// as they do with the system's library.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Network/Bonjour/DnsSd.h"
#include "Network/Bonjour/ServiceBrowser.h"
#include "Threading/DeletedAtShutdown.h"
#include "fake_dns_sd.h"
#include "support/dnssd_warning.h"

namespace Orrery::Test {
namespace {

using Bonjour::kDnsSdFlagsAdd;
using Bonjour::kDnsSdFlagsMoreComing;
using Bonjour::Service;
using Bonjour::ServiceBrowser;
using std::chrono::milliseconds;

constexpr const char* kType = "_vesk-synth._tcp";

// Records every report as a line of text; optionally resolves each service
// found, as the application does.
class Recorder : public ServiceBrowser::Delegate, public Service::Delegate {
public:
  bool resolveFound = false;

  void NetServiceBrowserDidFindService(ServiceBrowser*, Service* service, bool moreComing) override {
    Add("found " + Describe(service) + (moreComing ? " more" : ""));
    if (resolveFound) {
      service->SetDelegate(this);
      service->ResolveWithTimeout(5000);
    }
  }
  void NetServiceBrowserDidRemoveService(ServiceBrowser*, Service* service, bool moreComing) override {
    Add("removed " + Describe(service) + (moreComing ? " more" : ""));
  }
  void NetServiceBrowserWillSearch(ServiceBrowser*) override { Add("will search"); }
  void NetServiceBrowserDidNotSearch(ServiceBrowser*) override { Add("did not search"); }
  void NetServiceBrowserDidStopSearch(ServiceBrowser*) override { Add("stopped search"); }
  void NetServiceDidResolveAddress(Service* service) override {
    Add("resolved " + service->GetName() + " " + service->GetHost() + ":" +
        std::to_string(service->GetPort()));
  }
  void NetServiceDidNotResolve(Service* service) override { Add("not resolved " + service->GetName()); }
  void NetServiceDidStop(Service* service) override { Add("stopped " + service->GetName()); }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // Waits until `count` reports have come.
  std::vector<std::string> WaitFor(std::size_t count, milliseconds timeout = milliseconds(5000)) const {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] { return events.size() >= count; });
    return events;
  }

private:
  static std::string Describe(const Service* service) {
    return service->GetName() + "/" + service->GetType() + "/" + service->GetDomain();
  }
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> events;
};

// A reply sent after the ones a test waits for (the removal of a service
// never found, which leaves nothing behind): once its report arrives, the
// handler thread has dealt with everything sent before.
void Barrier(FakeDnsSd& dnsSd, std::size_t browse, Recorder& recorder, std::size_t count) {
  dnsSd.SendBrowse(browse, 0, "barrier");
  recorder.WaitFor(count + 1);
}

class ServiceBrowserTest : public ::testing::Test {
protected:
  void Search() {
    browser.SetDelegate(&recorder);
    browser.SearchForServicesOfType(kType, "local.");
    ASSERT_TRUE(dnsSd.WaitForCount(1));
  }

  FakeDnsSd dnsSd;
  Recorder recorder;
  ServiceBrowser browser;
};

TEST_F(ServiceBrowserTest, ReportsEachServiceOnceUntilItsLastAnnouncementIsWithdrawn) {
  Search();
  const FakeDnsSd::Operation browse = dnsSd.Get(0);
  EXPECT_TRUE(browse.browse);
  EXPECT_EQ(browse.type, kType);
  EXPECT_EQ(browse.domain, "local.");

  // Name, type and domain make a service; a second interface only counts.
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd | kDnsSdFlagsMoreComing, "A");
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "A");
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "A", kType, "other.");
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "A", "_other._tcp");
  dnsSd.SendBrowse(0, 0, "A");  // one interface drops it: still there
  dnsSd.SendBrowse(0, 0, "B");  // never found: reported, then deleted
  dnsSd.SendBrowse(0, kDnsSdFlagsMoreComing, "A");
  const std::vector<std::string> expected = {
      "will search",
      "found A/_vesk-synth._tcp/local. more",
      "found A/_vesk-synth._tcp/other.",
      "found A/_other._tcp/local.",
      "removed B/_vesk-synth._tcp/local.",
      "removed A/_vesk-synth._tcp/local. more",
  };
  EXPECT_EQ(recorder.WaitFor(expected.size()), expected);
  Barrier(dnsSd, 0, recorder, expected.size());

  // Stop waits for the reply in flight, so the list is settled after it.
  browser.Stop();
  EXPECT_EQ(recorder.Events().back(), "stopped search");
  ASSERT_EQ(browser.GetServices().size(), 2u);
  EXPECT_EQ(browser.GetServices()[0]->GetDomain(), "other.");
  EXPECT_EQ(browser.GetServices()[1]->GetType(), "_other._tcp");
  // The browse is ended on the handler thread; its late replies go nowhere.
  EXPECT_TRUE(dnsSd.WaitUntilEnded(0));
  EXPECT_EQ(dnsSd.Get(0).endingThread, "Bonjour");
  browser.Stop();
  EXPECT_EQ(recorder.Events().size(), expected.size() + 2);
}

TEST_F(ServiceBrowserTest, ResolvesHostPortAndTxtRecordOnceUntilStopped) {
  recorder.resolveFound = true;
  Search();
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "Vesk corvalent 1");
  ASSERT_TRUE(dnsSd.WaitForCount(2));
  const FakeDnsSd::Operation resolve = dnsSd.Get(1);
  EXPECT_FALSE(resolve.browse);
  EXPECT_EQ(resolve.name, "Vesk corvalent 1");
  EXPECT_EQ(resolve.type, kType);
  EXPECT_EQ(resolve.domain, "local.");
  Service* service = browser.GetServices().at(0);
  EXPECT_FALSE(service->IsResolved());

  dnsSd.SendResolve(1, "Veskcorvalent.local.", {0xC3, 0x50}, "\x11product=corvalent");
  EXPECT_EQ(recorder.WaitFor(3).back(), "resolved Vesk corvalent 1 Veskcorvalent.local.:50000");
  EXPECT_TRUE(service->IsResolved());
  const std::vector<std::uint8_t> record = service->GetTxtRecord();
  EXPECT_EQ(std::string(record.begin(), record.end()), "\x11product=corvalent");

  // Running or finished, a resolve is not started again until Stop.
  service->ResolveWithTimeout(5000);
  EXPECT_EQ(dnsSd.Count(), 2u);
  service->Stop();
  EXPECT_EQ(recorder.Events().back(), "stopped Vesk corvalent 1");
  EXPECT_TRUE(dnsSd.WaitUntilEnded(1));
  service->ResolveWithTimeout(5000);
  ASSERT_TRUE(dnsSd.WaitForCount(3));
  EXPECT_FALSE(service->IsResolved());
  EXPECT_EQ(dnsSd.Get(2).name, "Vesk corvalent 1");
}

// The application reads a service's results on its own thread (a timer of
// the message thread) while further replies of the running resolve are
// written on the handler thread.
TEST_F(ServiceBrowserTest, ResultsReadOnAnotherThreadWhileRepliesComeAreWhole) {
  recorder.resolveFound = true;
  Search();
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "Vesk corvalent 1");
  ASSERT_TRUE(dnsSd.WaitForCount(2));
  Service* service = browser.GetServices().at(0);
  // One longer than the short-string buffer: a read torn by a write shows a
  // mixture, or reads a buffer the write freed.
  const std::vector<std::string> hosts = {"first-instrument-host.local.", "second.local."};

  std::atomic<bool> stop{false};
  std::atomic<bool> sending{false};
  // Reads begun and ended while a round's replies were still coming.
  std::atomic<int> readsWhileSending{0};
  std::vector<std::string> torn;
  std::thread reader([&] {
    while (!stop) {
      if (!service->IsResolved()) continue;
      const bool during = sending;
      const std::string host = service->GetHost();
      (void)service->GetPort();
      (void)service->GetTxtRecord();
      if (host != hosts[0] && host != hosts[1] && torn.size() < 5) torn.push_back(host);
      if (during && sending) ++readsWhileSending;
    }
  });
  // A loaded machine may not run the reader at all while a round's replies
  // come: rounds (as many replies as the scripted daemon's socket holds) go
  // on until it has read during enough of them, within a generous bound.
  constexpr int kRepliesPerRound = 20;
  constexpr int kRoundsRead = 20;
  int rounds = 0;
  int roundsRead = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (roundsRead < kRoundsRead && std::chrono::steady_clock::now() < until) {
    const int before = readsWhileSending;
    sending = true;
    for (int i = 0; i < kRepliesPerRound; ++i)
      dnsSd.SendResolve(1, hosts[i % 2], {0xC3, 0x50}, "\x11product=corvalent");
    const std::size_t reports = 2 + static_cast<std::size_t>(++rounds) * kRepliesPerRound;
    const bool reported = recorder.WaitFor(reports, milliseconds(30000)).size() >= reports;
    sending = false;
    EXPECT_TRUE(reported) << "round " << rounds;
    if (!reported) break;
    if (readsWhileSending > before) ++roundsRead;
  }
  stop = true;
  reader.join();
  EXPECT_GE(roundsRead, kRoundsRead) << "rounds sent: " << rounds;
  EXPECT_EQ(torn, std::vector<std::string>{});
  service->Stop();
}

// A resolve that answers once per interface or address: whatever another
// thread reads in one call is one reply's host, port and TXT record.
TEST_F(ServiceBrowserTest, AResolutionReadWhileRepliesAlternateIsOneReplys) {
  recorder.resolveFound = true;
  Search();
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "Vesk corvalent 1");
  ASSERT_TRUE(dnsSd.WaitForCount(2));
  Service* service = browser.GetServices().at(0);
  struct Reply {
    std::string host;
    std::array<std::uint8_t, 2> port;
    std::string txt;
  };
  const Reply replies[] = {{"a.local.", {0xC3, 0x50}, "\x06host=a"},
                           {"b.local.", {0xC3, 0x51}, "\x06host=b"}};
  const auto whole = [&](const Service::Resolution& seen) {
    for (const Reply& reply : replies)
      if (seen.host == reply.host && seen.port == (reply.port[0] << 8 | reply.port[1]) &&
          std::string(seen.txtRecord.begin(), seen.txtRecord.end()) == reply.txt)
        return true;
    return false;
  };

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::string> mixed;
  std::thread reader([&] {
    while (!stop) {
      const Service::Resolution seen = service->GetResolution();
      if (!seen.resolved) continue;
      ++reads;
      if (!whole(seen) && mixed.size() < 5) mixed.push_back(seen.host + ":" + std::to_string(seen.port));
    }
  });
  // A loaded machine may not run the reader at all while the replies come:
  // each round waits for a read made after its replies were sent.
  const auto readSince = [&](int before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads <= before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(milliseconds(1));
    return reads > before;
  };
  // In rounds: the scripted daemon's socket holds a limited number of replies.
  constexpr int kRounds = 20;
  constexpr int kRepliesPerRound = 20;
  for (int round = 0; round < kRounds; ++round) {
    const int readsBefore = reads;
    for (int i = 0; i < kRepliesPerRound; ++i) {
      const Reply& reply = replies[i % 2];
      dnsSd.SendResolve(1, reply.host, reply.port, reply.txt);
    }
    EXPECT_TRUE(readSince(readsBefore)) << "round " << round;
    recorder.WaitFor(2 + (round + 1) * kRepliesPerRound);
  }
  stop = true;
  reader.join();
  EXPECT_GE(reads, kRounds);
  EXPECT_EQ(mixed, std::vector<std::string>{});
  EXPECT_TRUE(whole(service->GetResolution()));
  service->Stop();
}

TEST_F(ServiceBrowserTest, StopOnAServiceNeverResolvedSaysNothing) {
  Service service("local.", kType, "A");
  service.SetDelegate(&recorder);
  service.Stop();
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(dnsSd.Count(), 0u);
}

TEST_F(ServiceBrowserTest, AResolveErrorIsReportedAndNotRetriedUntilStop) {
  recorder.resolveFound = true;
  Search();
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "A");
  ASSERT_TRUE(dnsSd.WaitForCount(2));
  ::testing::internal::CaptureStdout();
  dnsSd.SendResolve(1, "", {0, 0}, "", -65540);
  EXPECT_EQ(recorder.WaitFor(3).back(), "not resolved A");
  Barrier(dnsSd, 0, recorder, 3);  // the message follows the report
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DNSServiceResolve Error #-65540\n");
  browser.Stop();
  browser.GetServices().at(0)->ResolveWithTimeout(5000);
  EXPECT_EQ(dnsSd.Count(), 2u);
}

TEST_F(ServiceBrowserTest, ANewSearchDropsTheOldServicesAndIgnoresTheOldBrowse) {
  Search();
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "A");
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "B");
  recorder.WaitFor(3);

  browser.SearchForServicesOfType(kType, "local.");
  ASSERT_TRUE(dnsSd.WaitForCount(2));
  EXPECT_TRUE(browser.GetServices().empty());
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "late");
  dnsSd.SendBrowse(1, kDnsSdFlagsAdd, "C");
  const std::vector<std::string> expected = {
      "will search", "found A/_vesk-synth._tcp/local.", "found B/_vesk-synth._tcp/local.",
      "will search", "found C/_vesk-synth._tcp/local.",
  };
  EXPECT_EQ(recorder.WaitFor(expected.size()), expected);
  EXPECT_TRUE(dnsSd.WaitUntilEnded(0));
  ASSERT_EQ(browser.GetServices().size(), 1u);
  EXPECT_EQ(browser.GetServices()[0]->GetName(), "C");
}

//==============================================================================
TEST_F(ServiceBrowserTest, ARefusedBrowseOrResolveIsReportedOnceAndLeavesNothingBehind) {
  dnsSd.SetRefusing(true);
  ::testing::internal::CaptureStderr();
  browser.SetDelegate(&recorder);
  browser.SearchForServicesOfType(kType, "local.");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mDNS service is not available.\n");
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"will search", "did not search"}));
  browser.Stop();  // no search runs: nothing to stop
  EXPECT_EQ(recorder.Events().size(), 2u);

  Service service("local.", kType, "A");
  service.SetDelegate(&recorder);
  ::testing::internal::CaptureStderr();
  service.ResolveWithTimeout(5000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mDNS service is not available.\n");
  EXPECT_EQ(recorder.Events().back(), "not resolved A");
  service.Stop();
  EXPECT_EQ(recorder.Events().back(), "not resolved A");

  // Once the daemon is back, both start.
  dnsSd.SetRefusing(false);
  browser.SearchForServicesOfType(kType, "local.");
  service.ResolveWithTimeout(5000);
  EXPECT_TRUE(dnsSd.WaitForCount(2));
}

// Processor time used so far by the thread named "Bonjour", in clock ticks.
long HandlerThreadTicks() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "Bonjour") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stol(field);
      if (i == 15) system = std::stol(field);
    }
    return user + system;
  }
  return -1;
}

TEST_F(ServiceBrowserTest, ADaemonThatGoesAwayIsReportedOnceAndNotSpunOn) {
  struct Case {
    const char* what;
    bool sayGoodbye;  // an error reply first, as avahi's library gives
  };
  for (const Case& c : {Case{"error reply", true}, Case{"silent hang-up", false}}) {
    SCOPED_TRACE(c.what);
    Recorder watcher;
    ServiceBrowser other;
    other.SetDelegate(&watcher);
    const std::size_t index = dnsSd.Count();
    other.SearchForServicesOfType(kType, "local.");
    ASSERT_TRUE(dnsSd.WaitForCount(index + 1));
    if (c.sayGoodbye) dnsSd.SendBrowse(index, 0, "", kType, "local.", Bonjour::kDnsSdErrorUnknown);
    dnsSd.HangUp(index);
    EXPECT_EQ(watcher.WaitFor(2), (std::vector<std::string>{"will search", "did not search"}));
    // A closed socket stays readable: the thread must stop watching it.
    const long ticks = HandlerThreadTicks();
    ASSERT_GE(ticks, 0);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LE(HandlerThreadTicks() - ticks, 10);
    EXPECT_EQ(watcher.Events().size(), 2u);
  }
}

// At shutdown the handler thread goes with the other singletons; an operation
// let go of after that is ended at once, and a new one brings a new thread.
TEST_F(ServiceBrowserTest, AfterShutdownOperationsEndAtOnceAndANewOneStartsTheThreadAgain) {
  recorder.resolveFound = true;
  Search();
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "A");
  ASSERT_TRUE(dnsSd.WaitForCount(2));
  DeletedAtShutdown::DeleteAllInstances();
  EXPECT_EQ(HandlerThreadTicks(), -1);

  browser.Stop();  // its browse and the service's resolve are ended here
  EXPECT_TRUE(dnsSd.Get(0).ended);
  browser.SearchForServicesOfType(kType, "local.");
  ASSERT_TRUE(dnsSd.WaitForCount(3));
  dnsSd.SendBrowse(2, kDnsSdFlagsAdd, "B");
  EXPECT_EQ(recorder.WaitFor(6).back(), "found B/_vesk-synth._tcp/local.");
  EXPECT_GE(HandlerThreadTicks(), 0);
}

//==============================================================================
// Blocks in its found report until released.
class BlockingRecorder : public ServiceBrowser::Delegate {
public:
  void NetServiceBrowserDidFindService(ServiceBrowser*, Service*, bool) override {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    inside = false;
    ++found;
  }
  void NetServiceBrowserDidStopSearch(ServiceBrowser*) override {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
  bool stopped = false;
  int found = 0;
};

TEST_F(ServiceBrowserTest, StopWaitsForAReportInFlightAndNoneComesAfterIt) {
  BlockingRecorder blocking;
  browser.SetDelegate(&blocking);
  browser.SearchForServicesOfType(kType, "local.");
  ASSERT_TRUE(dnsSd.WaitForCount(1));
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "A");
  {
    std::unique_lock<std::mutex> lock(blocking.mutex);
    ASSERT_TRUE(blocking.changed.wait_for(lock, milliseconds(5000), [&] { return blocking.inside; }));
  }
  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    browser.Stop();
    stopReturned = true;
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(stopReturned);
  {
    std::lock_guard<std::mutex> lock(blocking.mutex);
    blocking.released = true;
    blocking.changed.notify_all();
  }
  stopper.join();
  dnsSd.SendBrowse(0, kDnsSdFlagsAdd, "B");
  EXPECT_TRUE(dnsSd.WaitUntilEnded(0));
  std::lock_guard<std::mutex> lock(blocking.mutex);
  EXPECT_EQ(blocking.found, 1);
  EXPECT_TRUE(blocking.stopped);
}

// Browsers deleted by their owner while the handler thread delivers their
// replies (run under ThreadSanitizer too).
TEST_F(ServiceBrowserTest, DeletingBrowsersWhileRepliesArriveIsSafe) {
  for (int round = 0; round < 30; ++round) {
    Recorder owner;
    owner.resolveFound = true;
    auto doomed = std::make_unique<ServiceBrowser>();
    doomed->SetDelegate(&owner);
    const std::size_t index = dnsSd.Count();
    doomed->SearchForServicesOfType(kType, "local.");
    ASSERT_TRUE(dnsSd.WaitForCount(index + 1));
    std::thread daemon([&] {
      for (int i = 0; i < 40; ++i) {
        const std::string name = "S" + std::to_string(i % 7);
        dnsSd.SendBrowse(index, (i % 3 == 2) ? 0 : kDnsSdFlagsAdd, name);
      }
    });
    owner.WaitFor(static_cast<std::size_t>(1 + round % 5));
    doomed.reset();
    daemon.join();
  }
  // Everything the browsers started is ended on the handler thread.
  for (std::size_t i = 0; i < dnsSd.Count(); ++i) EXPECT_TRUE(dnsSd.WaitUntilEnded(i)) << i;
}

//==============================================================================
// The system's library, whichever call comes first.
TEST(SystemDnsSdTest, TheFirstCallShowsTheUserNoCompatibilityWarning) {
  std::int32_t error = 0;
  ExpectFirstDnsSdCallQuiet([&] {
    Bonjour::DnsSdBackend::Current().Browse(
        kType, "local.", [](const Bonjour::BrowseReply&) {}, &error);
  });
  ExpectFirstDnsSdCallQuiet([&] {
    Bonjour::DnsSdBackend::Current().Resolve(
        "Vesk corvalent SIM-0001", kType, "local.", [](const Bonjour::ResolveReply&) {}, &error);
  });
}

}  // namespace
}  // namespace Orrery::Test
