// dnssd-network: runs a program on the desktop host of a private DNS-SD
// network (support/dnssd_network.h), with the simulated instrument announced
// on the other host, and takes everything down afterwards.

#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/dnssd_network.h"

namespace {

const char kUsage[] = R"(Usage: dnssd-network [options] -- PROGRAM [ARGUMENTS...]

Makes two private network namespaces joined by a virtual cable, a desktop and
an instrument host, each with its own D-Bus system bus and avahi daemon; starts
the simulated instrument announced on the instrument host; runs PROGRAM on the
desktop host, where it finds the instrument by DNS-SD; and ends it all when
PROGRAM ends (or on SIGINT or SIGTERM). Needs root with the right to make
network namespaces (CAP_SYS_ADMIN).

  --instrument PATH       the simulated-instrument program (none: no instrument)
  --instrument-arg ARG    one more argument for it; repeatable
  --host-name NAME        the instrument host's name (default orrery-sim-host)

Exit status: PROGRAM's, 77 when no namespace can be made here, 1 on errors.
)";

}  // namespace

int main(int argc, char** argv) {
  Orrery::Test::DnsSdNetworkOptions options;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (option == "--help" || option == "-h" || i + 1 >= argc) {
      std::cout << kUsage;
      return option == "--help" || option == "-h" ? 0 : 1;
    }
    const std::string value = argv[++i];
    if (option == "--instrument") {
      options.instrument_program = value;
    } else if (option == "--instrument-arg") {
      options.instrument_args.push_back(value);
    } else if (option == "--host-name") {
      options.instrument_host_name = value;
    } else {
      std::cerr << "dnssd-network: unknown option " << option << "\n" << kUsage;
      return 1;
    }
  }
  if (command.empty()) {
    std::cerr << kUsage;
    return 1;
  }
  // Ctrl-C reaches the program too; this process outlives it to tear down.
  // (A handler, not SIG_IGN, which the program would inherit.)
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Orrery::Test::DnsSdNetwork network;
  bool skip = false;
  if (const auto why = network.Start(options, &skip)) {
    std::cerr << "dnssd-network: " << *why << "\n" << (skip ? "" : network.Logs()) << std::endl;
    network.Stop();
    return skip ? Orrery::Test::kSkippedStatus : 1;
  }
  const int status = network.RunOnDesktop(command);
  network.Stop();
  return status;
}
