/*
 * Checks UuidUtil's copies between 16-byte strings and Poco::UUID or VeskUuid, that any other
 * length fails and leaves a nil value, and the vendor names VeskUuid gives.
 */
#include <gtest/gtest.h>

#include <string>

#include "Util/UuidUtil.h"
#include "Util/VeskUuid.h"

namespace {

using Orrery::UuidUtil::CopyFromBytes;
using Orrery::UuidUtil::CopyToBytes;

TEST(UuidUtilTest, SixteenBytesRoundTripInNetworkOrder) {
  const std::string bytes("\x01\x02\x03\x04\x05\x06\x47\x08\x89\x0a\x0b\x0c\x0d\x0e\x0f\x00", 16);
  Poco::UUID uuid;
  ASSERT_TRUE(CopyFromBytes(bytes, uuid));
  EXPECT_EQ(uuid.toString(), "01020304-0506-4708-890a-0b0c0d0e0f00");
  // Sixteen characters of other content, which CopyToBytes must replace entirely.
  std::string back = "previous content";
  CopyToBytes(uuid, back);
  EXPECT_EQ(back, bytes);

  Orrery::VeskUuid vesk;
  ASSERT_TRUE(CopyFromBytes(bytes, vesk));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vesk.bytes), 16), bytes);
}

TEST(UuidUtilTest, AnyOtherLengthGivesTheNilUuidAndFalse) {
  for (size_t length : {0, 15, 17}) {
    // Starts from a non-nil value, so the nil result shows that the failed copy cleared it.
    Poco::UUID uuid("01020304-0506-4708-890a-0b0c0d0e0f00");
    EXPECT_FALSE(CopyFromBytes(std::string(length, '\x7f'), uuid)) << length;
    EXPECT_TRUE(uuid.isNull()) << length;

    Orrery::VeskUuid vesk;
    // The same for VeskUuid: a nonzero byte that the failure must zero.
    vesk.bytes[4] = 1;
    EXPECT_FALSE(CopyFromBytes(std::string(length, '\x7f'), vesk)) << length;
    EXPECT_EQ(vesk.bytes[4], 0) << length;
  }
}

TEST(VeskUuidTest, VendorNames) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "Vesk"}, {1, "Yelt"}, {2, "Unknown"}, {-1, "Unknown"}, {255, "Unknown"}};
  // Only codes 0 and 1 have names; the others, negative or above, give "Unknown".
  for (const auto& c : cases) EXPECT_STREQ(Orrery::VeskUuid::GetVendorName(c.code), c.name) << c.code;
}

}  // namespace
