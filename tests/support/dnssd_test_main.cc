#include "support/dnssd_test_main.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Orrery::Test {
namespace {

std::string ThisProgram() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return length <= 0 ? std::string() : std::string(path, static_cast<std::size_t>(length));
}

}  // namespace

int RunTestsOnDesktopSide(int argc, char** argv, const DnsSdNetworkOptions& options) {
  std::vector<std::string> command = {ThisProgram()};
  for (int i = 1; i < argc; ++i) command.push_back(argv[i]);
  ::testing::InitGoogleTest(&argc, argv);
  if (DesktopSide::Inside() || ::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  DnsSdNetwork network;
  bool skip = false;
  if (const auto why = network.Start(options, &skip)) {
    const std::string logs = network.Logs();
    network.Stop();
    if (!skip) {
      std::cerr << "Cannot make the DNS-SD network: " << *why << "\n" << logs << std::endl;
      return 1;
    }
    // CTest counts a test whose output has this mark as skipped.
    std::cout << "[  SKIPPED ] " << *why << std::endl;
    return 0;
  }
  const int status = network.RunOnDesktop(command);
  if (status != 0) std::cerr << "Logs of the DNS-SD network:\n" << network.Logs() << std::endl;
  network.Stop();
  return status;
}

}  // namespace Orrery::Test
