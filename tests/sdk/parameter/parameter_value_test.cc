/*
 * Checks that ParameterValue keeps its type tag and payload through ToMessageValue, protobuf bytes
 * and FromMessageValue; how FromMessageValue reads odd wire values; that equality compares tags
 * and payload bytes rather than numeric meaning; that accessors of another kind give empty
 * results; and that copies and assignments own their heap text. ThroughTheWire is the round trip
 * the first test relies on, and the later tests use the conversions and operators directly.
 */
#include "Parameter/ParameterValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Parameter/Value.pb.h"

namespace {

using Orrery::ParameterValue;
using VeskProtocolMessage::Value;

// A non-null UUID, so the cases built on Poco::UUID::null() differ from it.
const Poco::UUID kUuid("01020304-0506-4708-890a-0b0c0d0e0f00");

// Through the real wire bytes and back.
ParameterValue ThroughTheWire(const ParameterValue& value) {
  Value message;
  value.ToMessageValue(&message);
  Value parsed;
  // Serializing and parsing again covers the encoded bytes, not only the in-memory message.
  EXPECT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  ParameterValue back(int32_t{12345});  // previous contents are replaced
  back.FromMessageValue(parsed);
  return back;
}

// The 55- and 56-character strings sit on either side of the switch from inline to heap storage.
// Negative zero and NaN check that float bits travel unchanged.
TEST(ParameterValueTest, EveryKindSurvivesTheWireWithItsTag) {
  const struct {
    ParameterValue value;
    ParameterValue::Type type;
    Value::ValueTypeCase wireCase;
  } cases[] = {
      {ParameterValue(), ParameterValue::TYPE_NULL, Value::kNullValue},
      {ParameterValue(int32_t{-7}), ParameterValue::TYPE_INT32, Value::kIntValue},
      {ParameterValue(std::numeric_limits<int32_t>::min()), ParameterValue::TYPE_INT32, Value::kIntValue},
      {ParameterValue(int64_t{1} << 40), ParameterValue::TYPE_INT64, Value::kInt64Value},
      {ParameterValue(1.5f), ParameterValue::TYPE_FLOAT, Value::kFloatValue},
      {ParameterValue(-0.0f), ParameterValue::TYPE_FLOAT, Value::kFloatValue},
      {ParameterValue(std::nanf("")), ParameterValue::TYPE_FLOAT, Value::kFloatValue},
      {ParameterValue(""), ParameterValue::TYPE_STRING_INLINE, Value::kStringValue},
      {ParameterValue(std::string(55, 'x').c_str()), ParameterValue::TYPE_STRING_INLINE, Value::kStringValue},
      {ParameterValue(std::string(56, 'x').c_str()), ParameterValue::TYPE_STRING_HEAP, Value::kStringValue},
      {ParameterValue(std::string(1000, 'y').c_str()), ParameterValue::TYPE_STRING_HEAP, Value::kStringValue},
      {ParameterValue(kUuid), ParameterValue::TYPE_UUID, Value::kUuidValue},
      {ParameterValue(Poco::UUID::null()), ParameterValue::TYPE_UUID, Value::kUuidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "tag " << int(c.type));
    EXPECT_EQ(c.value.GetType(), c.type);
    Value message;
    // A string is set first so the message already holds another case; each value must replace it,
    // including the null value.
    message.set_string_value("stale");
    c.value.ToMessageValue(&message);
    EXPECT_EQ(message.value_type_case(), c.wireCase);
    const ParameterValue back = ThroughTheWire(c.value);
    EXPECT_EQ(back.GetType(), c.type);
    // Equality compares bytes, so the NaN case matches itself here.
    EXPECT_TRUE(back == c.value);
  }
  EXPECT_EQ(ThroughTheWire(ParameterValue(kUuid)).GetUuid(), kUuid);
  EXPECT_EQ(ThroughTheWire(ParameterValue(std::string(56, 'x').c_str())).GetString(), std::string(56, 'x'));
}

// A UUID of 15 or 17 bytes becomes the null UUID, a null with a nonzero payload becomes a plain
// null, and text stops at its first NUL.
TEST(ParameterValueTest, ValuesFromTheWire) {
  Value nullSeven;
  nullSeven.set_null_value(7);
  Value uuid15, uuid17;
  uuid15.set_uuid_value(std::string(15, '\x11'));
  uuid17.set_uuid_value(std::string(17, '\x11'));
  Value embeddedNul;
  embeddedNul.set_string_value(std::string("abc\0def", 7));
  Value longWithNul;
  longWithNul.set_string_value(std::string(10, 'z') + '\0' + std::string(100, 'z'));

  const struct {
    const char* name;
    Value in;
    ParameterValue expected;
  } cases[] = {
      {"no case", Value(), ParameterValue()},
      {"null 7", nullSeven, ParameterValue()},
      {"uuid of 15 bytes", uuid15, ParameterValue(Poco::UUID::null())},
      {"uuid of 17 bytes", uuid17, ParameterValue(Poco::UUID::null())},
      {"embedded NUL", embeddedNul, ParameterValue("abc")},
      {"long text cut short", longWithNul, ParameterValue(std::string(10, 'z').c_str())},
  };
  for (const auto& c : cases) {
    // Starting from heap text makes each conversion replace a value of another kind that owns
    // memory.
    ParameterValue value(std::string(100, 'h').c_str());
    value.FromMessageValue(c.in);
    EXPECT_EQ(value.GetType(), c.expected.GetType()) << c.name;
    EXPECT_TRUE(value == c.expected) << c.name;
  }

  Value out;
  ParameterValue().ToMessageValue(&out);
  EXPECT_EQ(out.value_type_case(), Value::kNullValue);
  // A null value goes out with a payload of 0.
  EXPECT_EQ(out.null_value(), 0);
}

// Both 0.0 against -0.0 and int32 5 against int64 5 are unequal, yet NaN equals NaN: the
// comparison looks at tag and bytes, not value.
TEST(ParameterValueTest, EqualityComparesTagAndPayloadBytes) {
  const float nan = std::nanf("");
  const struct {
    ParameterValue a, b;
    bool equal;
  } cases[] = {
      {ParameterValue(), ParameterValue(), true},
      {ParameterValue(0.0f), ParameterValue(-0.0f), false},
      {ParameterValue(nan), ParameterValue(nan), true},
      {ParameterValue(int32_t{5}), ParameterValue(int64_t{5}), false},
      {ParameterValue(int32_t{0}), ParameterValue(), false},
      {ParameterValue(int32_t{5}), ParameterValue(int32_t{5}), true},
      {ParameterValue("abc"), ParameterValue("abc"), true},
      {ParameterValue("abc"), ParameterValue("abd"), false},
      {ParameterValue(std::string(80, 'q').c_str()), ParameterValue(std::string(80, 'q').c_str()), true},
      {ParameterValue(kUuid), ParameterValue(kUuid), true},
      {ParameterValue(kUuid), ParameterValue(Poco::UUID::null()), false},
  };
  // Both operators are checked so that != stays the exact negation of ==.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "case " << i;
    EXPECT_EQ(cases[i].a != cases[i].b, !cases[i].equal) << "case " << i;
  }
}

// An accessor of another kind returns 0, the null UUID or an empty string.
TEST(ParameterValueTest, AccessorsOfAnotherKindGiveNothing) {
  const ParameterValue text(std::string(60, 't').c_str());
  EXPECT_EQ(text.GetInt32(), 0);
  EXPECT_EQ(text.GetInt64(), 0);
  EXPECT_TRUE(ParameterValue(int32_t{3}).GetUuid().isNull());
  EXPECT_STREQ(ParameterValue(kUuid).GetString(), "");
  EXPECT_EQ(ParameterValue(int64_t{9}).GetInt32(), 0);
}

TEST(ParameterValueTest, AssignmentOwnsItsTextAndSurvivesSelfAssignment) {
  const std::string longText(100, 'L');
  ParameterValue value(longText.c_str());
  {
    ParameterValue copy(value);
    EXPECT_EQ(copy.GetType(), ParameterValue::TYPE_STRING_HEAP);
    // Different pointers show that the copy holds its own array, so destroying it leaves the
    // original's text intact.
    EXPECT_NE(copy.GetString(), value.GetString());  // its own array
  }
  EXPECT_EQ(value.GetString(), longText);

  value = ParameterValue("abc");  // the heap array is freed, the text goes inline
  EXPECT_EQ(value.GetType(), ParameterValue::TYPE_STRING_INLINE);
  EXPECT_STREQ(value.GetString(), "abc");

  // Each kind, including heap text, is assigned to itself through an alias and passed to Set;
  // freeing the old text before copying it would lose the string.
  for (const ParameterValue& original : {ParameterValue(longText.c_str()), ParameterValue("short"),
                                         ParameterValue(kUuid), ParameterValue(2.5f), ParameterValue()}) {
    ParameterValue self(original);
    ParameterValue& alias = self;
    self = alias;
    self.Set(self);
    EXPECT_EQ(self.GetType(), original.GetType());
    EXPECT_TRUE(self == original);
  }
  // The shared Null constant reports itself as null.
  EXPECT_TRUE(ParameterValue::Null.IsNull());
}

}  // namespace
