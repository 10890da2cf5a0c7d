#pragma once

// Limits, value helpers and tapers shared by the parameter tests.

#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "Parameter/ParameterControlTaper.h"
#include "Parameter/ParameterValue.h"

namespace parametertesting {

// The ends of what the instrument can send.
namespace limits {
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
}  // namespace limits

inline bool IsInt(const Orrery::ParameterValue& value) {
  return value.GetType() == Orrery::ParameterValue::TYPE_INT32;
}

// The value's 32-bit integer; fails the test when it holds something else.
inline int32_t Int(const Orrery::ParameterValue& value) {
  EXPECT_TRUE(IsInt(value)) << "not a 32-bit integer value";
  return IsInt(value) ? value.GetInt32() : 0;
}

struct Point {
  float position;
  int32_t value;
};

// A piecewise-linear taper with integer points added in the given order.
inline boost::shared_ptr<Orrery::PiecewiseLinearParameterControlTaper> MakeTaper(
    std::initializer_list<Point> points) {
  boost::shared_ptr<Orrery::PiecewiseLinearParameterControlTaper> taper(
      new Orrery::PiecewiseLinearParameterControlTaper());
  for (const Point& point : points) taper->AddBreakPoint(point.position, Orrery::ParameterValue(point.value));
  return taper;
}

}  // namespace parametertesting
