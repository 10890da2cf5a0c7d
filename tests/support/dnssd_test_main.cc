#include "support/dnssd_test_main.h"

#include <gtest/gtest.h>

#include <vector>

namespace Orrery::Test {

int RunTestsOnDesktopSide(int argc, char** argv, const DnsSdNetworkOptions& options) {
  // Listing the tests (as test discovery does at build time) needs no network.
  int gtestArgc = argc;
  std::vector<char*> gtestArgv(argv, argv + argc + 1);
  ::testing::InitGoogleTest(&gtestArgc, gtestArgv.data());
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  return RunOnDesktopSide(argc, argv, options, [] { return RUN_ALL_TESTS(); });
}

}  // namespace Orrery::Test
