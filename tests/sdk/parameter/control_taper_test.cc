// Piecewise-linear control tapers: interpolation both ways, the slope,
// ordering of points, storage in and recall from the wire message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Parameter/ControlTaper.pb.h"
#include "Parameter/ParameterControlTaper.h"
#include "parameter_testing.h"

namespace {

using namespace parametertesting::limits;

using Orrery::ParameterControlTaper;
using Orrery::ParameterValue;
using Orrery::PiecewiseLinearParameterControlTaper;
using parametertesting::Int;
using parametertesting::MakeTaper;
using parametertesting::Point;

TEST(ControlTaperTest, InterpolatesBetweenPointsAndGivesTheSlope) {
  auto taper = MakeTaper({{0.0f, 0}, {0.5f, 100}, {1.0f, 127}});
  const struct {
    float position;
    int32_t value;
    float slope;
  } cases[] = {
      {0.25f, 50, 200.0f}, {0.75f, 114, 54.0f},  // 113.5 rounds to even
      {0.5f, 100, 200.0f},                       // a point itself belongs to the segment before it
      {0.0f, 0, 200.0f},   {1.0f, 127, 54.0f},
      {-1.0f, 0, 200.0f},  {2.0f, 127, 54.0f},  // beyond the ends: the outer segments' slopes
      {kNaN, 0, 200.0f},                        // NaN stops at the first point
  };
  for (const auto& c : cases) {
    float slope = -1.0f;
    EXPECT_EQ(Int(taper->TransformControlPositionToValue(c.position, &slope)), c.value) << c.position;
    EXPECT_FLOAT_EQ(slope, c.slope) << c.position;
  }
  EXPECT_EQ(Int(taper->TransformControlPositionToValue(0.25f, nullptr)), 50);

  const struct {
    int32_t value;
    float position;
  } back[] = {{50, 0.25f}, {127, 1.0f}, {100, 0.5f}, {0, 0.0f}, {-7, 0.0f}, {500, 1.0f}, {110, 0.6851852f}};
  for (const auto& c : back) {
    EXPECT_FLOAT_EQ(taper->TransformValueToControlPosition(ParameterValue(c.value)), c.position) << c.value;
  }
}

TEST(ControlTaperTest, OuterPointsAreReturnedAsTheyAreAndCountAsZeroBetween) {
  PiecewiseLinearParameterControlTaper taper;
  taper.AddBreakPoint(0.0f, ParameterValue(2.5f));
  taper.AddBreakPoint(1.0f, ParameterValue(int32_t{100}));
  EXPECT_EQ(taper.TransformControlPositionToValue(0.0f, nullptr), ParameterValue(2.5f));
  EXPECT_EQ(Int(taper.TransformControlPositionToValue(0.5f, nullptr)), 50);
  EXPECT_EQ(Int(taper.TransformControlPositionToValue(1.0f, nullptr)), 100);
}

TEST(ControlTaperTest, APointAtAPositionAlreadyPresentGoesFirst) {
  PiecewiseLinearParameterControlTaper taper;
  taper.AddBreakPoint(0.5f, ParameterValue(int32_t{1}));
  taper.AddBreakPoint(1.0f, ParameterValue(int32_t{4}));
  taper.AddBreakPoint(0.0f, ParameterValue(int32_t{0}));
  taper.AddBreakPoint(0.5f, ParameterValue(int32_t{2}));
  taper.AddBreakPoint(0.5f, ParameterValue(int32_t{3}));
  const int32_t expected[] = {0, 3, 2, 1, 4};
  ASSERT_EQ(taper.GetBreakPoints().size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Int(taper.GetBreakPoints()[i].value), expected[i]) << i;
}

TEST(ControlTaperTest, StoreAndRecallThroughTheWireMessage) {
  // Points in any order on the wire; the taper sorts them.
  VeskProtocolMessage::ControlTaper message;
  auto* linear = message.mutable_piecewise_linear();
  const Point points[] = {{1.0f, 127}, {0.0f, 0}, {0.5f, 100}};
  for (const auto& p : points) {
    auto* point = linear->add_break_point();
    point->set_control_position(p.position);
    point->mutable_value()->set_int_value(p.value);
  }
  linear->add_break_point()->set_control_position(0.75f);  // no value: a null value

  auto taper = ParameterControlTaper::CreateAndRecall(message);
  ASSERT_TRUE(taper);
  auto& recalled = dynamic_cast<PiecewiseLinearParameterControlTaper&>(*taper);
  ASSERT_EQ(recalled.GetBreakPoints().size(), 4u);
  EXPECT_EQ(recalled.GetBreakPoints()[2].controlPosition, 0.75f);
  EXPECT_EQ(recalled.GetBreakPoints()[2].value, ParameterValue());
  EXPECT_EQ(Int(recalled.GetBreakPoints()[3].value), 127);

  // Store appends behind points already in a piecewise-linear message ...
  VeskProtocolMessage::ControlTaper stored;
  stored.mutable_piecewise_linear()->add_break_point()->set_control_position(0.125f);
  recalled.Store(stored);
  ASSERT_EQ(stored.piecewise_linear().break_point_size(), 5);
  EXPECT_EQ(stored.piecewise_linear().break_point(0).control_position(), 0.125f);
  EXPECT_EQ(stored.piecewise_linear().break_point(2).value().int_value(), 100);
  EXPECT_TRUE(stored.piecewise_linear().break_point(3).value().has_null_value());

  // ... and recalling drops what the taper held.
  recalled.Recall(stored);
  EXPECT_EQ(recalled.GetBreakPoints().size(), 5u);
  recalled.Recall(VeskProtocolMessage::ControlTaper());
  EXPECT_TRUE(recalled.GetBreakPoints().empty());

  // Storing into an empty message selects the piecewise-linear kind.
  VeskProtocolMessage::ControlTaper empty;
  recalled.Store(empty);
  EXPECT_EQ(empty.taper_type_case(), VeskProtocolMessage::ControlTaper::kPiecewiseLinear);
}

TEST(ControlTaperTest, CreateAndRecallMakesATaperOnlyForThePiecewiseLinearKind) {
  EXPECT_FALSE(ParameterControlTaper::CreateAndRecall(VeskProtocolMessage::ControlTaper()));

  VeskProtocolMessage::ControlTaper noPoints;
  noPoints.mutable_piecewise_linear();
  auto taper = ParameterControlTaper::CreateAndRecall(noPoints);
  ASSERT_TRUE(taper);
  // A taper without points reads nothing: a null value with slope 1, position 0.
  float slope = 0.0f;
  EXPECT_EQ(taper->TransformControlPositionToValue(0.5f, &slope), ParameterValue());
  EXPECT_EQ(slope, 1.0f);
  EXPECT_EQ(taper->TransformValueToControlPosition(ParameterValue(int32_t{3})), 0.0f);
}

// Points from the instrument at one position, at infinite or NaN positions,
// or at the ends of 32 bits: defined results, no undefined behaviour.
TEST(ControlTaperTest, PointsFromThePeerNeverReachUndefinedBehaviour) {
  // Two points at one position: an infinite slope, not a division by zero.
  float slope = 0.0f;
  auto vertical = MakeTaper({{0.0f, 1500}, {0.0f, 500}});
  EXPECT_EQ(Int(vertical->TransformControlPositionToValue(0.0f, &slope)), 500);
  EXPECT_EQ(slope, kInf);
  auto verticalEnd = MakeTaper({{0.5f, 700}, {0.5f, 900}});
  EXPECT_EQ(Int(verticalEnd->TransformControlPositionToValue(0.75f, &slope)), 700);
  EXPECT_EQ(slope, -kInf);
  auto flatPoint = MakeTaper({{0.5f, 700}, {0.5f, 700}});
  EXPECT_EQ(Int(flatPoint->TransformControlPositionToValue(0.0f, &slope)), 700);
  EXPECT_EQ(slope, 0.0f);

  // The whole 32-bit range: differences taken wide, results clamped.
  auto full = MakeTaper({{0.0f, kMin}, {1.0f, kMax}});
  EXPECT_EQ(Int(full->TransformControlPositionToValue(1.0f, &slope)), kMax);
  EXPECT_FLOAT_EQ(slope, 4294967295.0f);
  EXPECT_EQ(Int(full->TransformControlPositionToValue(0.5f, nullptr)), 0);
  EXPECT_FLOAT_EQ(full->TransformValueToControlPosition(ParameterValue(kMax)), 1.0f);
  EXPECT_FLOAT_EQ(full->TransformValueToControlPosition(ParameterValue(int32_t{0})), 0.5f);
  auto falling = MakeTaper({{0.0f, kMax}, {1.0f, kMin}});
  EXPECT_EQ(Int(falling->TransformControlPositionToValue(0.5f, &slope)), 0);
  EXPECT_FLOAT_EQ(slope, -4294967295.0f);

  // Infinite and NaN positions: interpolation gives a NaN, which reads as 0.
  auto infinite = MakeTaper({{-kInf, 10}, {kInf, 20}});
  EXPECT_EQ(Int(infinite->TransformControlPositionToValue(0.5f, &slope)), 0);
  EXPECT_TRUE(std::isnan(infinite->TransformValueToControlPosition(ParameterValue(int32_t{15}))));
  auto withNaN = MakeTaper({{0.0f, 0}, {kNaN, 50}, {1.0f, 100}, {kNaN, 70}});
  EXPECT_EQ(withNaN->GetBreakPoints().size(), 4u);
  for (float position : {0.0f, 0.3f, 1.0f, kNaN, kInf}) {
    (void)withNaN->TransformControlPositionToValue(position, &slope);
  }
  for (int32_t value : {kMin, 0, 60, kMax})
    (void)withNaN->TransformValueToControlPosition(ParameterValue(value));
}

}  // namespace
