// Two private network namespaces, a "desktop" and an "instrument" host joined
// by a veth pair, each with its own D-Bus system bus and avahi daemon (allowed
// on its end of the pair only), so that DNS-SD announcements, browses,
// resolves and ".local" host names (through libnss-mdns) go over a real
// network without touching the machine's own. The simulated-instrument
// program runs announced on the instrument host; tests, the updater or any
// other program run on the desktop host, where the default D-Bus and avahi
// sockets are those of the desktop's daemons.
//
// Making namespaces needs root with the right to make them (CAP_SYS_ADMIN,
// which an unprivileged container or a root shell that dropped it lacks),
// iproute2, util-linux (nsenter, unshare), dbus and avahi; without root, that
// right or one of the tools Start says so and the caller skips. With them,
// anything that fails is a failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Orrery::Test {

struct DnsSdNetworkOptions {
  // The simulated-instrument program, started on the instrument host with
  // "--announce" and `instrument_args`; empty starts no instrument.
  std::string instrument_program;
  std::vector<std::string> instrument_args;
  // The instrument host's avahi host name (its DNS-SD host target is this
  // name + ".local.").
  std::string instrument_host_name = "orrery-sim-host";
  // How long the daemons and the instrument's confirmed announcement may take.
  std::chrono::milliseconds patience{15000};
};

class DnsSdNetwork {
public:
  DnsSdNetwork() = default;
  // Stops as Stop() does.
  ~DnsSdNetwork();
  DnsSdNetwork(const DnsSdNetwork&) = delete;
  DnsSdNetwork& operator=(const DnsSdNetwork&) = delete;

  // Makes both hosts and starts their daemons, then the instrument, and
  // returns once the instrument's announcement is confirmed by its daemon.
  // Empty when all runs; otherwise why not, with `skip` telling whether it
  // cannot be made on this machine (no root, making a namespace not
  // permitted, or a tool missing) rather than having failed. A namespace that
  // cannot be made at once for another reason is tried again for a short
  // while first. Call Stop after a failed start as well.
  std::optional<std::string> Start(const DnsSdNetworkOptions& options, bool* skip);
  // Ends the instrument, the daemons and both namespaces and removes the
  // folder; idempotent. Nothing is left running.
  void Stop();

  // Runs a program on the desktop host with the environment described in
  // DesktopSide below and waits for it: its exit status, 128 + the signal
  // when a signal ended it, -1 when it could not be started. Its output goes
  // to this process's standard output and error.
  int RunOnDesktop(const std::vector<std::string>& command) const;

  pid_t InstrumentPid() const { return instrument_; }
  // The instrument's output, one line per event, each prefixed by the
  // steady-clock time (nanoseconds) at which it was read.
  std::string InstrumentLogPath() const { return dir_.empty() ? std::string() : dir_ + "/instrument.log"; }
  // The daemons' and the instrument's logs, for failure messages.
  std::string Logs() const;

private:
  struct Host {
    std::string ns;
    std::string interface;
    std::string address;
    std::string host_name;
    pid_t daemons = 0;  // the shell that runs the host's bus and avahi daemon
  };

  std::optional<std::string> StartHost(Host& host);
  std::optional<std::string> StartInstrument(const DnsSdNetworkOptions& options);
  std::vector<std::string> Enter(const Host& host, const std::vector<std::string>& command) const;
  std::string HostFile(const Host& host, const char* suffix) const { return dir_ + "/" + host.ns + suffix; }

  std::string dir_;
  std::chrono::milliseconds patience_{15000};
  Host desktop_;
  Host instrument_host_;
  bool made_ = false;
  pid_t instrument_ = 0;
  std::thread log_reader_;
};

// What a program run by RunOnDesktop learns about its surroundings.
namespace DesktopSide {
// True in a program run by RunOnDesktop.
bool Inside();
pid_t InstrumentPid();
// Restarts the instrument as an update does (withdrawn, then announced again).
bool RestartInstrument();
// The IPv4 address of a host name through the system's resolver (".local"
// names through libnss-mdns and the desktop's daemon); empty when unknown.
std::string AddressOf(const std::string& host);
// Waits up to `timeout` for a line of the instrument's log, from the line
// numbered `from` on (0 is the first), that contains `text`; its time stamp,
// with `next` set to the number of the line after it. Empty on time-out.
std::optional<std::chrono::steady_clock::time_point> WaitForInstrumentLine(const std::string& text,
                                                                           std::size_t from,
                                                                           std::chrono::milliseconds timeout,
                                                                           std::size_t* next = nullptr);
}  // namespace DesktopSide

// The exit status of a program that could not run here: CTest counts it as
// skipped (SKIP_RETURN_CODE of every test program), never as passed.
inline constexpr int kSkippedStatus = 77;

// main() of a program whose body runs on the desktop host: started
// normally, makes the network, runs this program again there with the same
// arguments, ends the network and returns that run's status (printing the
// daemons' and the instrument's logs when it failed). Run there, returns
// `body()`. Where no network can be made on this machine, prints
// "[  SKIPPED ] " and why and returns kSkippedStatus; where making it failed,
// prints why with the logs and returns 1.
int RunOnDesktopSide(int argc, char** argv, const DnsSdNetworkOptions& options,
                     const std::function<int()>& body);

// The line the simulated instrument logs when its daemon confirms the
// announcement.
inline constexpr const char* kAnnouncementConfirmed = "announcement confirmed as ";

}  // namespace Orrery::Test
