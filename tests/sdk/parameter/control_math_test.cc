// The arithmetic under the control-position maths, including what values
// from the instrument can make of it: NaN, infinities, the ends of 32 bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Parameter/ControlPositionMath.h"
#include "parameter_testing.h"

namespace {

using namespace parametertesting::limits;

namespace Math = Orrery::ControlPositionMath;

TEST(ControlMathTest, SnapStepRoundsTheResolutionUpToOneFiveOrTenTimesAPowerOfTen) {
  const struct {
    float resolution;
    int64_t step;
  } cases[] = {
      {1.0f, 1},
      {0.5f, 1},
      {-300.0f, 1},
      {1.0000001f, 5},
      {10.0f, 10},
      {50.0f, 50},
      {51.0f, 100},
      {16.3666f, 50},
      {499.0f, 500},
      {1e9f, 1000000000},
      // Larger steps all snap every 32-bit value to 0, and 10 * 10^38 is no float.
      {3e10f, 10000000000LL},
      {3e38f, 10000000000LL},
      // Not finite: no step, so no snapping.
      {kInf, 0},
      {-kInf, 0},
      {kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Math::SnapStep(c.resolution), c.step) << c.resolution;
}

TEST(ControlMathTest, SnapToStepTakesTheNearestMultipleWithHalvesAwayFromZero) {
  const struct {
    int32_t value;
    int64_t step;
    int32_t snapped;
  } cases[] = {
      {1234, 50, 1250},
      {1224, 50, 1200},
      {16380, 50, 16400},
      {1225, 50, 1250},
      {-1225, 50, -1250},
      {-1224, 50, -1200},
      {0, 50, 0},
      // Beyond 32 bits the result saturates instead of wrapping.
      {kMax, 10, kMax},
      {kMin, 10, kMin},
      {kMax - 2, 10, kMax},
      {kMax, 10000000000LL, 0},
      {kMin, 10000000000LL, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Math::SnapToStep(c.value, c.step), c.snapped) << c.value << " " << c.step;
}

TEST(ControlMathTest, RoundToInt32RoundsTiesToEvenAndClampsFirst) {
  const struct {
    float value;
    int32_t rounded;
  } cases[] = {
      {113.5f, 114},
      {112.5f, 112},
      {-2.5f, -2},
      {49.9f, 50},
      {2147483520.0f, 2147483520},
      {2147483648.0f, kMax},
      {3e9f, kMax},
      {kInf, kMax},
      {-2147483648.0f, kMin},
      {-3e9f, kMin},
      {-kInf, kMin},
      {kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Math::RoundToInt32(c.value), c.rounded) << c.value;
}

TEST(ControlMathTest, LinearOffsetAndPositionCoverTheWhole32BitRange) {
  const int64_t full = int64_t{kMax} - kMin;
  EXPECT_EQ(Math::LinearOffset(0.0f, full), 0);
  EXPECT_EQ(Math::LinearOffset(0.5f, full), int64_t{1} << 31);
  EXPECT_EQ(Math::LinearOffset(1.0f, full), full);
  EXPECT_FLOAT_EQ(Math::LinearPosition(full, full), 1.0f);
  EXPECT_FLOAT_EQ(Math::LinearPosition(int64_t{1} << 31, full), 0.5f);
  // Fewer than two values, an inverted range among them: no travel.
  EXPECT_EQ(Math::LinearOffset(0.7f, 0), 0);
  EXPECT_EQ(Math::LinearOffset(0.7f, -10), 0);
  EXPECT_EQ(Math::LinearPosition(3, -10), 0.0f);
}

TEST(ControlMathTest, TwoPointsAtOnePositionGiveAnInfiniteSlopeWithoutDividingByZero) {
  EXPECT_EQ(Math::Slope(100, 0.0f), kInf);
  EXPECT_EQ(Math::Slope(-100, -0.0f), -kInf);
  EXPECT_EQ(Math::Slope(0, 0.0f), 0.0f);
  EXPECT_FLOAT_EQ(Math::Slope(int64_t{kMax} - kMin, 1.0f), 4294967295.0f);
}

}  // namespace
