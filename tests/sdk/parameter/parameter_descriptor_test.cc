// Descriptors: control position to value and back, snapping, relative steps,
// the type table, converters, the stored descriptor, the null descriptor,
// listeners and the remapping lookup.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Parameter/ParameterControlTaper.h"
#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterDescriptorRemapping.h"
#include "Parameter/ParameterDescriptorStorage.h"
#include "Parameter/ParameterStorageConverter.h"
#include "Parameter/ParameterTextConverter.h"
#include "parameter_testing.h"

namespace {

using namespace parametertesting::limits;

using Orrery::ParameterControlTaper;
using Orrery::ParameterDescriptor;
using Orrery::ParameterValue;
using parametertesting::Int;
using parametertesting::MakeTaper;

// A descriptor over a fixed range, optionally with a taper, discrete values
// or a coarse multiplier.
class RangeDescriptor : public ParameterDescriptor {
public:
  // Bounds are kept as given, with no ordering check, because the tests pass inverted ranges such
  // as 10 ... 0 on purpose. The coarse multiplier starts at 1 and no taper is set.
  RangeDescriptor(int32_t low, int32_t high) : low_(low), high_(high) {}

  int32_t GetMinValue() const override { return low_; }
  int32_t GetMaxValue() const override { return high_; }
  int32_t GetCoarseChangeMultiplier() const override { return coarseMultiplier_; }
  ParameterType GetParameterType() const override { return TYPE_INTEGER; }
  // Returns null until SetTaper is called, and the base descriptor then works from GetMinValue ...
  // GetMaxValue. The pointer stays valid only as long as taper_ holds it.
  const ParameterControlTaper* GetControlTaper() const override { return taper_.get(); }
  // Text conversion is not exercised here: every text reads as a null value, and every value as an
  // empty string.
  ParameterValue ConvertTextToValue(const std::string&) const override { return ParameterValue(); }
  std::string ConvertValueToText(const ParameterValue&) const override { return std::string(); }

  void SetTaper(boost::shared_ptr<ParameterControlTaper> taper) { taper_ = std::move(taper); }
  // discreteValues_ is not declared in this class, so it is the base descriptor's list. Once it is
  // set, positions index into it instead of the range, as the snapping test shows.
  void SetDiscreteValues(std::initializer_list<int32_t> values) { discreteValues_ = values; }
  void SetCoarseMultiplier(int32_t multiplier) { coarseMultiplier_ = multiplier; }

private:
  int32_t low_;
  int32_t high_;
  // Default 1. The RelativeSteps rows with 10 or more show each coarse step multiplied by it.
  int32_t coarseMultiplier_ = 1;
  boost::shared_ptr<ParameterControlTaper> taper_;
};

// The position whose unsnapped value over 0 ... 16383 is `value`.
float PositionOf(int32_t value) { return (static_cast<float>(value) + 0.5f) / 16384.0f; }

//==============================================================================
TEST(ParameterDescriptorTest, PositionsAndValuesOverALinearRange) {
  // NaN reads as the top of the range and -inf as the bottom. A one-value range gives that value
  // at every position, and an inverted range gives its first bound.
  const struct {
    int32_t low, high;
    float position;
    int32_t value;
  } toValue[] = {
      {0, 127, 0.5f, 64},
      {0, 127, 1.0f, 127},
      {0, 127, 0.0f, 0},
      {0, 127, -3.0f, 0},
      {0, 127, 7.0f, 127},
      {0, 127, kNaN, 127},
      {0, 127, kInf, 127},
      {0, 127, -kInf, 0},
      {5, 5, 0.0f, 5},
      {5, 5, 0.5f, 5},
      {5, 5, 1.0f, 5},
      {-100, 100, 0.5f, 0},
      // The whole 32-bit range keeps its size.
      {kMin, kMax, 0.0f, kMin},
      {kMin, kMax, 0.5f, 0},
      {kMin, kMax, 1.0f, kMax},
      // An inverted range has no travel.
      {10, 0, 0.5f, 10},
      {kMax, kMin, 1.0f, kMax},
  };
  for (const auto& c : toValue) {
    RangeDescriptor descriptor(c.low, c.high);
    // Snapping is off here, so the factor 1.0f has no effect on these rows.
    EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(c.position, false, 1.0f)), c.value)
        << c.low << ".." << c.high << " at " << c.position;
  }

  // Over 0 ... 127 the value 64 sits at 64 / 127 = 0.503937. A float value, a null value, a
  // one-value range and an inverted range all give position 0.
  const struct {
    int32_t low, high;
    ParameterValue value;
    float position;
  } toPosition[] = {
      {0, 127, ParameterValue(int32_t{127}), 1.0f},   {0, 127, ParameterValue(int32_t{200}), 1.0f},
      {0, 127, ParameterValue(int32_t{-5}), 0.0f},    {0, 127, ParameterValue(int32_t{64}), 0.503937f},
      {0, 127, ParameterValue(99.0f), 0.0f},          {0, 127, ParameterValue(), 0.0f},
      {5, 5, ParameterValue(int32_t{5}), 0.0f},       {5, 5, ParameterValue(int32_t{9}), 0.0f},
      {kMin, kMax, ParameterValue(int32_t{0}), 0.5f}, {kMin, kMax, ParameterValue(kMax), 1.0f},
      {10, 0, ParameterValue(int32_t{5}), 0.0f},
  };
  for (const auto& c : toPosition) {
    RangeDescriptor descriptor(c.low, c.high);
    EXPECT_FLOAT_EQ(descriptor.TransformValueToControlPosition(c.value), c.position)
        << c.low << ".." << c.high;
  }
}

// The expected numbers fit a resolution of travel × factor / 1001. Here 16383 / 1001 ≈ 16.37,
// which SnapStep raises to 50, while 999 / 1001 < 1 gives step 1.
TEST(ParameterDescriptorTest, SnappingRoundsToTheStepOfTheControlsResolution) {
  // Over 0 ... 16383 with factor 1 the resolution is 16.37 values: step 50.
  RangeDescriptor descriptor(0, 16383);
  const struct {
    int32_t unsnapped, snapped;
  } cases[] = {{1234, 1250}, {1224, 1200}, {16380, 16400}, {16383, 16383}, {0, 0}, {24, 0}, {25, 50}};
  for (const auto& c : cases) {
    // PositionOf(16383) lies just below 1.0, so the top value is reached at 1.0 itself, where the
    // maximum comes back unsnapped. Meanwhile 16380 snaps to 16400, above the range, so snapping
    // is not clipped to the range.
    const float position = c.unsnapped == 16383 ? 1.0f : PositionOf(c.unsnapped);
    EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(position, false, 1.0f)), c.unsnapped);
    EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(position, true, 1.0f)), c.snapped)
        << c.unsnapped;
  }
  // A finer control (factor 0.5) resolves 8.2 values: step 10.
  EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(PositionOf(1234), true, 0.5f)), 1230);
  // Fewer than 1001 values: step 1, nothing moves.
  RangeDescriptor small(0, 999);
  // 0.3337 × 999 ≈ 333.4, which rounds to 333. With step 1, snapping leaves it unchanged.
  EXPECT_EQ(Int(small.TransformControlPositionToValue(0.3337f, true, 1.0f)), 333);

  // Discrete values take the place of the range and are never snapped.
  RangeDescriptor discrete(0, 16383);
  discrete.SetDiscreteValues({-10, 0, 1234, 9000});
  // Four values span three gaps, so index i sits at i / 3. Thus 0.6 × 3 = 1.8 picks index 2, which
  // is 1234, and 1.0 picks index 3, which is 9000.
  EXPECT_EQ(Int(discrete.TransformControlPositionToValue(0.6f, true, 1.0f)), 1234);
  EXPECT_EQ(Int(discrete.TransformControlPositionToValue(1.0f, true, 1.0f)), 9000);
  // 5 is not in the list and reads as index 2, the position of 1234. 16000 lies past the last
  // value and reads as 1.0.
  EXPECT_FLOAT_EQ(discrete.TransformValueToControlPosition(ParameterValue(int32_t{5})), 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(discrete.TransformValueToControlPosition(ParameterValue(int32_t{16000})), 1.0f);
}

TEST(ParameterDescriptorTest, ATaperTakesThePlaceOfTheRangeAndSetsTheSnappingSlope) {
  RangeDescriptor descriptor(0, 127);
  descriptor.SetTaper(MakeTaper({{0.0f, 0}, {0.5f, 100}, {1.0f, 127}}));
  EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(0.25f, false, 1.0f)), 50);
  // The taper gives 113.5, which rounds to even as 114. Its slope there is 54, and 54 / 1001 gives
  // step 1, so snapping leaves 114.
  EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(0.75f, true, 1.0f)), 114);
  EXPECT_FLOAT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(int32_t{50})), 0.25f);
  // 300 lies past the last taper point, 127, and reads as position 1.0.
  EXPECT_FLOAT_EQ(descriptor.TransformValueToControlPosition(ParameterValue(int32_t{300})), 1.0f);

  // A slope of 20000 per travel resolves 20 values: step 50.
  RangeDescriptor steep(0, 20000);
  steep.SetTaper(MakeTaper({{0.0f, 0}, {1.0f, 20000}}));
  // 0.0614 × 20000 = 1228. Since 20000 / 1001 ≈ 19.98 gives step 50, 1228 snaps up to 1250.
  EXPECT_EQ(Int(steep.TransformControlPositionToValue(0.0614f, true, 1.0f)), 1250);
}

TEST(ParameterDescriptorTest, RelativeSteps) {
  // Two behaviours show in these rows. With multiplier 1 over 0 ... 16383 or 0 ... 999, a coarse
  // step moves a share of travel and stays in range, so 16000 plus 1000 steps stops at 16383. Over
  // 0 ... 100, with fine steps, or with a larger multiplier, the value moves by steps × multiplier
  // and is not clipped, so 100 + 3 gives 103.
  const struct {
    int32_t low, high, multiplier, value, steps;
    bool coarse;
    int32_t result;
  } cases[] = {
      {0, 16383, 1, 1000, 1, true, 1050},  // 0.0610389 + 0.004 gives 1065, snapped to 1050
      {0, 16383, 1, 1000, -1, true, 950},
      {0, 999, 1, 500, 1, true, 504},
      {0, 100, 1, 50, 1, true, 51},
      {0, 100, 1, 100, 3, true, 103},  // not clipped
      {0, 16383, 1, 1000, 3, false, 1003},
      {0, 16383, 10, 1000, 3, true, 1030},
      {0, 16383, 1, 16000, 1000, true, 16383},
      // Wide enough: no 32-bit wrap.
      {0, 10, 1, kMax, 1, false, kMax},
      {0, 10, 1, kMin, -1, false, kMin},
      {0, 10, 1000000, 5, 3000, true, kMax},
      {0, 10, kMin, 5, 2, true, kMin},
      {kMin, kMax, 1, 0, kMax, true, kMax},
      {kMin, kMax, 1, 0, kMin, true, kMin},
  };
  for (const auto& c : cases) {
    RangeDescriptor descriptor(c.low, c.high);
    descriptor.SetCoarseMultiplier(c.multiplier);
    // Sums beyond 32 bits saturate: 5 + 3000 × 1000000 gives kMax, and 5 + 2 × kMin gives kMin.
    EXPECT_EQ(Int(descriptor.GetValueWithRelativeSteps(ParameterValue(c.value), c.steps, c.coarse)), c.result)
        << c.low << ".." << c.high << " " << c.value << " " << c.steps;
  }
}

// Values from the instrument drive this arithmetic: none of them may reach
// undefined behaviour (the test runs under UndefinedBehaviorSanitizer).
TEST(ParameterDescriptorTest, ValuesFromThePeerNeverReachUndefinedBehaviour) {
  // Two taper points at one position: an infinite slope, so no snapping
  // rather than converting infinity to an integer.
  RangeDescriptor vertical(0, 2000);
  // The two points at position 0 give an infinite slope there. SnapStep of an infinite resolution
  // is 0, so 500 stays unsnapped.
  vertical.SetTaper(MakeTaper({{0.0f, 1500}, {0.0f, 500}, {1.0f, 2000}}));
  EXPECT_EQ(Int(vertical.TransformControlPositionToValue(0.0f, true, 1.0f)), 500);
  RangeDescriptor pinched(0, 2000);
  // Both points share position 0.5 and value 777, so every position gives 777 with slope 0.
  pinched.SetTaper(MakeTaper({{0.5f, 777}, {0.5f, 777}}));
  EXPECT_EQ(Int(pinched.TransformControlPositionToValue(0.2f, true, 1.0f)), 777);

  // A snapped value beyond 32 bits saturates: over 0 ... 2^31 - 1 with
  // factor 4 the step is 10^7, and 2147462144 lies nearer 2150000000.
  RangeDescriptor top(0, kMax);
  // 0.99999 × 2147483647 ≈ 2147462172. The result passes through float, whose spacing at this size
  // is 128, giving 2147462144.
  EXPECT_EQ(Int(top.TransformControlPositionToValue(0.99999f, false, 4.0f)), 2147462144);
  // 4 × 2147483647 / 1001 ≈ 8.58 million, which rounds up to step 10^7. The nearest multiple,
  // 2150000000, exceeds kMax, so the result saturates at kMax.
  EXPECT_EQ(Int(top.TransformControlPositionToValue(0.99999f, true, 4.0f)), kMax);
  RangeDescriptor full(kMin, kMax);
  EXPECT_EQ(Int(full.TransformControlPositionToValue(0.5f, true, 1.0f)), 0);
  // Over the full range, 4294967295 / 1001 ≈ 4.29 million gives step 5 million. Then kMin + 0.0001
  // × 4294967295 ≈ -2147054000 snaps to -2145000000.
  EXPECT_EQ(Int(full.TransformControlPositionToValue(0.0001f, true, 1.0f)), -2145000000);
  EXPECT_EQ(Int(full.TransformControlPositionToValue(0.99999f, true, 2.0f)), kMax);

  // Factors out of all proportion: not finite turns snapping off; huge but
  // finite steps snap to 0.
  RangeDescriptor descriptor(0, 16383);
  for (float factor : {kNaN, kInf, -kInf}) {
    // SnapStep returns 0 for a NaN or infinite resolution, so these factors leave 1234 unsnapped.
    EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(PositionOf(1234), true, factor)), 1234)
        << factor;
  }
  // A factor of 1e30 gives a finite resolution above 3e10, so the step is 10^10, and SnapToStep
  // turns every 32-bit value into 0.
  EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(PositionOf(1234), true, 1e30f)), 0);
  // A negative factor gives a negative resolution, which SnapStep maps to step 1, leaving the
  // value as it is.
  EXPECT_EQ(Int(descriptor.TransformControlPositionToValue(PositionOf(1234), true, -5.0f)), 1234);
}

//==============================================================================
TEST(ParameterTypeTableTest, MapsInternalTypesToTheWireAndBack) {
  const auto& table = Orrery::sParameterTypeStorageConverter;
  // The mapping is the identity except that internal 6, 7 and 8 go to wire 8, 6 and 7.
  const int32_t wireOfInternal[] = {0, 1, 2, 3, 4, 5, 8, 6, 7};
  for (int32_t internal = 0; internal < 9; ++internal) {
    EXPECT_EQ(table.ToStorage(internal), wireOfInternal[internal]);
    EXPECT_EQ(table.FromStorage(wireOfInternal[internal]), internal);
  }
  RangeDescriptor unused(0, 0);
  // Wire values outside 0 ... 8 read as internal 0, the integer type.
  const struct { int32_t wire, internal; } fromWire[] = {{8, 6}, {6, 7}, {7, 8}, {9, 0}, {-1, 0}, {kMax, 0}};
  for (const auto& c : fromWire) {
    EXPECT_EQ(Int(table.ConvertValueFromStorage(unused, ParameterValue(c.wire))), c.internal) << c.wire;
  }
  EXPECT_EQ(Int(table.ConvertValueToStorage(unused, ParameterValue(int32_t{6}))), 8);
  // Outside the table: stored as the default (integer) is.
  EXPECT_EQ(Int(table.ConvertValueToStorage(unused, ParameterValue(int32_t{9}))), 0);
  EXPECT_EQ(Int(table.ConvertValueToStorage(unused, ParameterValue(kMin))), 0);
  // A string value is not an integer from the table and also stores as 0.
  EXPECT_EQ(Int(table.ConvertValueToStorage(unused, ParameterValue("6"))), 0);
}

TEST(ParameterTextConverterTest, IntegersToTextAndBack) {
  // The true variant adds a plus sign to positive numbers only. Zero and negative numbers print as
  // the plain variant prints them.
  const auto& plus = Orrery::IntegerNumberParameterTextConverter<true>::Instance;
  const auto& plain = Orrery::IntegerNumberParameterTextConverter<false>::Instance;
  EXPECT_EQ(plus.ConvertValueToText(5), "+5");
  EXPECT_EQ(plus.ConvertValueToText(0), "0");
  EXPECT_EQ(plus.ConvertValueToText(-3), "-3");
  EXPECT_EQ(plain.ConvertValueToText(5), "5");
  EXPECT_EQ(plain.ConvertValueToText(kMin), "-2147483648");
  EXPECT_EQ(plus.GetMaxTextLength(), 0);
  EXPECT_EQ(plus.GetUnitText(), "");

  // Parsing skips leading whitespace, stops at the first non-digit, and gives 0 when no digit
  // comes first. Both variants parse alike and saturate at the 32-bit ends.
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"  42abc", 42},
      {"abc", 0},
      {"", 0},
      {"-17", -17},
      {"+8", 8},
      {"\t 3 4", 3},
      // Too large for 32 bits: saturated, not cut to the low bits.
      {"2147483647", kMax},
      {"4294967296", kMax},
      {"99999999999999999999999", kMax},
      {"-2147483649", kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain.ConvertTextToValue(c.text), c.value) << c.text;
    EXPECT_EQ(plus.ConvertTextToValue(c.text), c.value) << c.text;
  }
}

//==============================================================================
VeskProtocolMessage::ParameterDescriptor FullMessage() {
  // Sets every field the storage test reads back, with one taper point and two value group names.
  VeskProtocolMessage::ParameterDescriptor message;
  message.set_name("Cutoff");
  message.set_type(VeskProtocolMessage::ParameterDescriptor_Type_DATABASE_UUID_SELECTOR);
  message.set_can_modulate(true);
  message.set_allow_undo(true);
  message.mutable_min_value()->set_int_value(-12);
  message.mutable_max_value()->set_int_value(1200);
  message.set_unit_text("cents");
  message.set_max_text_length(9);
  auto* point = message.mutable_control_taper()->mutable_piecewise_linear()->add_break_point();
  point->set_control_position(1.0f);
  point->mutable_value()->set_int_value(1200);
  message.add_value_group_name("Low");
  message.add_value_group_name("High");
  return message;
}

TEST(ParameterDescriptorStorageTest, RecallsEveryFieldOfTheMessage) {
  Orrery::ParameterDescriptorStorage storage;
  storage.Recall(FullMessage());
  EXPECT_STREQ(storage.GetName(), "Cutoff");
  EXPECT_EQ(storage.GetParameterType(), ParameterDescriptor::TYPE_DATABASE_UUID_SELECTOR);
  EXPECT_TRUE(storage.CanModulate());
  EXPECT_TRUE(storage.AllowUndo());
  EXPECT_EQ(storage.GetMinValue(), -12);
  EXPECT_EQ(storage.GetMaxValue(), 1200);
  EXPECT_EQ(storage.GetMinValueAsParameterValue(), ParameterValue(int32_t{-12}));
  EXPECT_EQ(storage.GetUnitText(), "cents");
  EXPECT_EQ(storage.GetMaxTextLength(), 9);
  EXPECT_EQ(storage.GetNumValueGroups(), 2);
  EXPECT_STREQ(storage.GetValueGroupName(1), "High");
  // Indexes outside 0 ... count - 1 give an empty name.
  EXPECT_STREQ(storage.GetValueGroupName(-1), "");
  EXPECT_STREQ(storage.GetValueGroupName(2), "");
  // After Recall, text conversion gives a null value and an empty string whatever the input.
  EXPECT_EQ(Int(storage.ConvertTextToValue("17")), 0);
  EXPECT_EQ(storage.ConvertValueToText(ParameterValue(int32_t{17})), "");
  // The taper is held but the descriptor interface does not hand it out.
  EXPECT_TRUE(storage.GetHeldControlTaper());
  EXPECT_EQ(storage.GetControlTaper(), nullptr);

  // A float range reads as 0 ... 0; a type outside the table as integer.
  VeskProtocolMessage::ParameterDescriptor other;
  other.mutable_min_value()->set_float_value(-1.0f);
  other.mutable_max_value()->set_float_value(1.0f);
  other.set_type(static_cast<VeskProtocolMessage::ParameterDescriptor_Type>(9));
  // Kept so the following recalls can compare pointer identity against it.
  const auto taper = storage.GetHeldControlTaper();
  // Recall resets the fields this message leaves unset: the name becomes empty, the value groups
  // drop to 0 and undo turns off.
  storage.Recall(other);
  EXPECT_STREQ(storage.GetName(), "");
  EXPECT_EQ(storage.GetParameterType(), ParameterDescriptor::TYPE_INTEGER);
  // A float bound reads as 0 through the integer getter, while the ParameterValue getter keeps
  // 1.0.
  EXPECT_EQ(storage.GetMaxValue(), 0);
  EXPECT_EQ(storage.GetMaxValueAsParameterValue(), ParameterValue(1.0f));
  EXPECT_EQ(storage.GetNumValueGroups(), 0);
  EXPECT_FALSE(storage.AllowUndo());
  // Without a taper in the message, and with one whose kind is unset, the
  // held taper stays.
  EXPECT_EQ(storage.GetHeldControlTaper(), taper);
  // This creates a taper field with no kind selected. CreateAndRecall makes no taper for it, so
  // the held taper stays.
  other.mutable_control_taper();
  storage.Recall(other);
  EXPECT_EQ(storage.GetHeldControlTaper(), taper);
  storage.Recall(FullMessage());
  // A piecewise-linear taper in the message replaces the held one with a new object.
  EXPECT_NE(storage.GetHeldControlTaper(), taper);
}

TEST(DummyParameterDescriptorTest, IsAnEmptyIntegerDescriptor) {
  const auto& dummy = Orrery::DummyParameterDescriptor::sInstance;
  EXPECT_STREQ(dummy.GetName(), "Dummy");
  EXPECT_EQ(dummy.GetParameterType(), ParameterDescriptor::TYPE_INTEGER);
  EXPECT_EQ(dummy.GetMinValue(), 0);
  EXPECT_EQ(dummy.GetMaxValue(), 0);
  EXPECT_EQ(dummy.GetMaxValueAsParameterValue(), ParameterValue(int32_t{0}));
  EXPECT_EQ(Int(dummy.ConvertTextToValue("12")), 0);
  EXPECT_EQ(dummy.ConvertValueToText(ParameterValue(int32_t{12})), "");
  EXPECT_TRUE(dummy.AllowUndo());
  // Accepts any value, even a string.
  EXPECT_TRUE(dummy.IsValidValue(ParameterValue("anything")));
  EXPECT_EQ(dummy.GetControlTaper(), nullptr);
  EXPECT_EQ(dummy.GetNumValueGroups(), 0);
  // Storage conversion returns the value as given.
  EXPECT_EQ(dummy.ConvertValueToStorage(ParameterValue(2.0f)), ParameterValue(2.0f));
  EXPECT_EQ(Int(dummy.TransformControlPositionToValue(0.7f, true, 1.0f)), 0);
  EXPECT_EQ(dummy.TransformValueToControlPosition(ParameterValue(int32_t{3})), 0.0f);
}

//==============================================================================
class RecordingListener : public ParameterDescriptor::Listener {
public:
  // Reads the name on each call, so the deletion event must come while the descriptor can still
  // answer GetName.
  void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) override {
    events.push_back("changed " + std::string(descriptor->GetName()));
  }
  void ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) override {
    events.push_back("deleted " + std::string(descriptor->GetName()));
  }
  // Events are stored in the order they arrive.
  std::vector<std::string> events;
};

TEST(ParameterDescriptorTest, ListenersHearChangesAndTheDeletion) {
  RecordingListener first, second;
  {
    Orrery::ParameterDescriptorStorage storage;
    storage.Recall(FullMessage());
    storage.GetListeners().Add(&first);
    storage.GetListeners().Add(&second);
    // The storage is destroyed at the end of this block, which sends the deletion event after this
    // change event.
    storage.Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
  }
  const std::vector<std::string> expected = {"changed Cutoff", "deleted Cutoff"};
  EXPECT_EQ(first.events, expected);
  // Both listeners hear both events, in the same order.
  EXPECT_EQ(second.events, expected);
}

//==============================================================================
class FixedRemapping : public Orrery::ParameterDescriptorRemapping {
public:
  // The plus-sign converter is handed to the base class, and GetTextConverter returns it, so 4
  // prints as +4.
  FixedRemapping(const std::string& name, int32_t offset)
      : ParameterDescriptorRemapping(name, &Orrery::IntegerNumberParameterTextConverter<true>::Instance),
        offset_(offset) {}
  // Adds the offset on the way in, and TransformValueToRemote subtracts it, so each undoes the
  // other.
  ParameterValue TransformValueFromRemote(const Orrery::ParameterDescriptorStorage&,
                                          const ParameterValue& value) const override {
    return ParameterValue(Int(value) + offset_);
  }
  ParameterValue TransformValueToRemote(const Orrery::ParameterDescriptorStorage&,
                                        const ParameterValue& value) const override {
    return ParameterValue(Int(value) - offset_);
  }

private:
  int32_t offset_;
};

TEST(ParameterDescriptorRemappingListTest, FindsTheFirstRemappingOfAName) {
  Orrery::ParameterDescriptorRemappingList list;
  EXPECT_FALSE(list.GetRemapping("Cutoff"));
  // Both remappings share a name. The lookup returns the first one added, whose offset is 1, so 10
  // becomes 11.
  list.Add(boost::shared_ptr<const Orrery::ParameterDescriptorRemapping>(new FixedRemapping("Cutoff", 1)));
  list.Add(boost::shared_ptr<const Orrery::ParameterDescriptorRemapping>(new FixedRemapping("Cutoff", 2)));
  auto found = list.GetRemapping("Cutoff");
  ASSERT_TRUE(found);
  Orrery::ParameterDescriptorStorage remote;
  EXPECT_EQ(Int(found->TransformValueFromRemote(remote, ParameterValue(int32_t{10}))), 11);
  EXPECT_EQ(found->GetTextConverter()->ConvertValueToText(4), "+4");
  // Names must match exactly, so a prefix finds nothing.
  EXPECT_FALSE(list.GetRemapping("Cutof"));
  // This std::string has length 7, ending in a NUL, and does not match the six-character name. The
  // whole string is compared, not just the part up to the NUL.
  EXPECT_FALSE(list.GetRemapping(std::string("Cutoff\0", 7)));
}

}  // namespace
