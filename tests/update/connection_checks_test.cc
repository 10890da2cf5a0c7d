// The version check of a connection, for a product that sets a minimum: the
// instrument's version must be three numbers, compared number by number.

#include <gtest/gtest.h>

#include "ClientApplicationBase.h"

namespace Orrery::Common {
namespace {

TEST(ConnectionChecksTest, AcceptsTheMinimumOrNewerGivenAsThreeNumbers) {
  const struct {
    const char* version;
    bool accepted;
  } cases[] = {
      {"1.2.0", true}, {"1.10.0", true},   {"2.0.0", true}, {"1.2.1", true},   {"1.1.9", false},
      {"1.2", false},  {"1.2.0.1", false}, {"", false},     {"0.9.99", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientApplicationBase::VersionAtLeast(c.version, "1.2.0"), c.accepted) << c.version;
  // A minimum with fewer pieces counts the missing ones as 0.
  EXPECT_TRUE(ClientApplicationBase::VersionAtLeast("1.0.0", "1"));
}

}  // namespace
}  // namespace Orrery::Common
