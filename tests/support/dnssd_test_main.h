// main() of a GoogleTest program whose tests run on the desktop host of a
// DnsSdNetwork (support/dnssd_network.h).
#pragma once

#include "support/dnssd_network.h"

namespace Orrery::Test {

// Started normally, makes the network, runs this program again on its
// desktop host with the same arguments, ends the network and returns that
// run's result (printing the daemons' and the instrument's logs when it
// failed). Run there, or only asked to list its tests, runs the tests. Where
// no network can be made on this machine every test is skipped.
int RunTestsOnDesktopSide(int argc, char** argv, const DnsSdNetworkOptions& options);

}  // namespace Orrery::Test
