// main() of a GoogleTest program whose tests run on the desktop host of a
// DnsSdNetwork (support/dnssd_network.h).
#pragma once

#include "support/dnssd_network.h"

namespace Orrery::Test {

// RunOnDesktopSide with the program's tests as its body; only listing the
// tests needs no network.
int RunTestsOnDesktopSide(int argc, char** argv, const DnsSdNetworkOptions& options);

}  // namespace Orrery::Test
