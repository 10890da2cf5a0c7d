// Scripted DNS-SD announcements of an instrument for the application's
// discovery; for test binaries that link the fake daemon.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_dns_sd.h"

namespace Orrery::Test {

// Announces a service on the application's browse (operation 0) and answers
// the resolve that this starts with the host and the updater's port; or
// withdraws it.
inline void Announce(FakeDnsSd& dnsSd, const std::string& name, const std::string& host, bool add = true) {
  const std::size_t next = dnsSd.Count();
  dnsSd.SendBrowse(0, add ? Bonjour::kDnsSdFlagsAdd : 0, name);
  if (!add) return;
  ASSERT_TRUE(dnsSd.WaitForCount(next + 1));
  dnsSd.SendResolve(next, host, {0xc3, 0x50}, std::string("\0", 1));
}

}  // namespace Orrery::Test
