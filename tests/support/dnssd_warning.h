// A check of a DNS-SD layer's first call into avahi's dns_sd.h library, which
// warns on standard error, once per process, unless AVAHI_COMPAT_NOWARN is
// set when the call is made.
#pragma once

#include <functional>

namespace Orrery::Test {

// Runs `firstCall` in child processes, one with AVAHI_COMPAT_NOWARN unset and
// others with a value of the user's, none reaching a DNS-SD daemon; expects no
// warning from the library, the variable set in the first and the user's
// value kept in the others. Call it before this process starts any thread.
void ExpectFirstDnsSdCallQuiet(const std::function<void()>& firstCall);

}  // namespace Orrery::Test
