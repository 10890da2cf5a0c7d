// The simulated instrument's DNS-SD announcement, browsed and resolved through
// a real avahi daemon. The daemon runs in a network namespace made for this
// test (with its own D-Bus system bus, reached through a socket in a
// temporary folder), never in the machine's own. Where no namespace can be
// made the program exits with 77, which CTest counts as skipped.

#include <arpa/inet.h>
#include <dns_sd.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "simulated_instrument.h"
#include "support/temporary_folder.h"

extern char** environ;

namespace Orrery::Simulator {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kSkipped = 77;
constexpr milliseconds kPatience{10000};
constexpr const char* kServiceType = "_vesk-synth._tcp";

// Runs a program with arguments (no shell); its exit status, -1 when it could
// not be started.
int Run(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool Executable(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A network namespace with a veth pair (avahi ignores loopback), a D-Bus
// system bus and an avahi daemon allowed on one end of the pair only.
class AvahiNamespace {
public:
  // Empty when it is running; otherwise why not, and whether that means the
  // test cannot run here (skip) rather than that it failed.
  std::optional<std::string> Start(bool* skip) {
    *skip = true;
    if (::geteuid() != 0) return "network namespaces need root";
    for (const char* tool : {"ip", "unshare", "mount", "dbus-daemon", "avahi-daemon"}) {
      if (!Executable(tool)) return std::string(tool) + " is not installed";
    }
    char pattern[] = "/tmp/orrery-dnssd-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::string("no temporary folder");
    dir_ = pattern;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    log_ = dir_ + "/log";
    name_ = "orrery-sim-" + std::to_string(::getpid());
    if (Run({"ip", "netns", "add", name_}, log_) != 0) return "cannot make a network namespace";
    made_ = true;
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "-n", name_, "link", "set", "lo", "up"},
        {"ip", "-n", name_, "link", "add", "sim0", "type", "veth", "peer", "name", "sim1"},
        {"ip", "-n", name_, "addr", "add", "10.231.7.1/24", "dev", "sim0"},
        {"ip", "-n", name_, "addr", "add", "10.231.7.2/24", "dev", "sim1"},
        {"ip", "-n", name_, "link", "set", "sim0", "up", "multicast", "on"},
        {"ip", "-n", name_, "link", "set", "sim1", "up"},
    };
    for (const auto& command : setup) {
      if (Run(command, log_) != 0) return "cannot set up the namespace's interfaces";
    }
    *skip = false;

    std::ofstream config(dir_ + "/avahi-daemon.conf");
    config << "[server]\nhost-name=orrery-sim-host\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=sim0\n"
              "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
              "publish-workstation=no\n";
    config.close();

    // Inside: a private /run, the system bus on a socket in our folder (and
    // linked where avahi looks for it), then avahi itself.
    const std::string script =
        "set -e\n"
        "mount -t tmpfs tmpfs /run\n"
        "mkdir -p /run/dbus /run/avahi-daemon\n"
        "dbus-daemon --system --nofork --nopidfile --address=\"unix:path=$1/bus\" &\n"
        "i=0; while [ ! -S \"$1/bus\" ]; do i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05; done\n"
        "ln -s \"$1/bus\" /run/dbus/system_bus_socket\n"
        "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$1/avahi-daemon.conf\"\n";
    std::vector<std::string> args = {
        "ip",      "netns", "exec", name_,  "unshare", "--mount", "--propagation",
        "private", "sh",    "-c",   script, "sh",      dir_};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so that the bus and the daemon end together.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawnp(&daemons_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
      daemons_ = 0;
      return std::string("cannot start the daemons");
    }

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/bus").c_str(), 1);
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    // Ready once a browse can be started through the daemon.
    const auto until = Clock::now() + kPatience;
    while (Clock::now() < until) {
      DNSServiceRef ref = nullptr;
      auto ignore = [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                       const char*, const char*, void*) {};
      if (DNSServiceBrowse(&ref, 0, 0, kServiceType, "local.", ignore, nullptr) == kDNSServiceErr_NoError) {
        DNSServiceRefDeallocate(ref);
        return std::nullopt;
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    return "the avahi daemon did not come up:\n" + Log();
  }

  void Stop() {
    if (daemons_ > 0) {
      ::kill(-daemons_, SIGTERM);
      ::waitpid(daemons_, nullptr, 0);
      daemons_ = 0;
    }
    if (made_) {
      Run({"ip", "netns", "del", name_}, "/dev/null");
      made_ = false;
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

private:
  std::string dir_;
  std::string log_;
  std::string name_;
  bool made_ = false;
  pid_t daemons_ = 0;
};

//==============================================================================
// Reads a DNS-SD reference's answers until `done` or the time-out.
bool Pump(DNSServiceRef ref, const std::function<bool()>& done, milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd item{DNSServiceRefSockFD(ref), POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(left.count())) > 0 &&
        DNSServiceProcessResult(ref) != kDNSServiceErr_NoError) {
      return false;
    }
  }
  return true;
}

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
  resolved->done = true;
  if (error != kDNSServiceErr_NoError) return;
  resolved->host = host;
  resolved->port = ntohs(port);
  resolved->txt.assign(reinterpret_cast<const char*>(txt), txt_length);
}

TEST(SimulatedInstrumentDnsSdTest, AnnouncesWithdrawsWhileRestartingAndAnnouncesAgain) {
  Orrery::Test::TemporaryFolder storage;
  Settings settings;
  settings.port = 0;
  settings.root = (storage.path() / "instrument").string();
  settings.announce = true;
  settings.identity.serial = "NS-1";
  settings.restart_time = milliseconds(500);
  SimulatedInstrument instrument(settings);

  std::vector<BrowseEvent> events;
  DNSServiceRef browse = nullptr;
  ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, kServiceType, "local.", OnBrowse, &events),
            kDNSServiceErr_NoError);
  auto seen = [&](bool added, std::size_t from) {
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i].added == added && events[i].name.rfind("Vesk corvalent", 0) == 0) return i + 1;
    }
    return std::size_t{0};
  };
  ASSERT_TRUE(Pump(
      browse, [&] { return seen(true, 0) != 0; }, kPatience));
  const BrowseEvent found = events[seen(true, 0) - 1];
  EXPECT_EQ(found.name, "Vesk corvalent NS-1");

  Resolved resolved;
  DNSServiceRef resolve = nullptr;
  ASSERT_EQ(DNSServiceResolve(&resolve, 0, found.interface_index, found.name.c_str(), found.type.c_str(),
                              found.domain.c_str(), OnResolve, &resolved),
            kDNSServiceErr_NoError);
  EXPECT_TRUE(Pump(
      resolve, [&] { return resolved.done; }, kPatience));
  DNSServiceRefDeallocate(resolve);
  EXPECT_EQ(resolved.port, instrument.RpcPort());
  EXPECT_EQ(resolved.host.rfind("orrery-sim-host.local", 0), 0u) << resolved.host;
  EXPECT_NE(resolved.txt.find("product=corvalent"), std::string::npos);
  // The daemon's confirmation reaches the instrument's own loop on its own
  // path, so it may arrive after a browser has already seen the service.
  const auto until = Clock::now() + kPatience;
  while (instrument.AnnouncedName().empty() && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(instrument.AnnouncedName(), "Vesk corvalent NS-1");

  // Gone while the instrument restarts, back when it serves again.
  const std::size_t before = events.size();
  instrument.Restart();
  std::size_t removed = 0;
  ASSERT_TRUE(Pump(
      browse, [&] { return (removed = seen(false, before)) != 0; }, kPatience));
  EXPECT_TRUE(Pump(
      browse, [&] { return seen(true, removed) != 0; }, kPatience));
  EXPECT_TRUE(instrument.WaitUntilServing(1, kPatience));
  DNSServiceRefDeallocate(browse);
}

}  // namespace
}  // namespace Orrery::Simulator

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Orrery::Simulator::AvahiNamespace avahi;
  bool skip = false;
  if (const auto why = avahi.Start(&skip)) {
    avahi.Stop();
    std::cout << (skip ? "Skipped: " : "Failed: ") << *why << std::endl;
    return skip ? Orrery::Simulator::kSkipped : 1;
  }
  const int result = RUN_ALL_TESTS();
  avahi.Stop();
  return result;
}
