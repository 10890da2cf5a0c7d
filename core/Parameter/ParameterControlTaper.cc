/*
 * Builds piecewise linear tapers from protobuf messages and maps control positions to parameter
 * values and back through them. CreateAndRecall picks the taper from the message's oneof. Recall
 * clears the break points and refills them through AddBreakPoint, so they end up sorted by
 * position whatever the message order; Store writes them back in that order. Both transforms scan
 * the sorted points linearly and clamp to the end points outside the covered range. Between
 * neighbours they interpolate in float, reading values as 32-bit integers.
 */
#include "Parameter/ParameterControlTaper.h"

#include <cstddef>

#include "Parameter/ControlPositionMath.h"

namespace Orrery {

namespace Math = ControlPositionMath;

boost::shared_ptr<ParameterControlTaper> ParameterControlTaper::CreateAndRecall(
    const VeskProtocolMessage::ControlTaper& message) {
  // Any other case, including none set, yields an empty pointer rather than a default taper.
  if (message.taper_type_case() != VeskProtocolMessage::ControlTaper::kPiecewiseLinear) {
    return boost::shared_ptr<ParameterControlTaper>();
  }
  boost::shared_ptr<ParameterControlTaper> taper(new PiecewiseLinearParameterControlTaper());
  taper->Recall(message);
  return taper;
}

//==============================================================================
void PiecewiseLinearParameterControlTaper::AddBreakPoint(float controlPosition, const ParameterValue& value) {
  // Bisection written out rather than std::lower_bound: positions come from
  // the wire and may be NaN, which no standard ordering admits.
  size_t low = 0;
  size_t high = breakPoints_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    // NaN compares false either way, so the search moves left past a NaN point, and a new NaN
    // point always lands at index 0.
    if (breakPoints_[middle].controlPosition < controlPosition) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  breakPoints_.insert(breakPoints_.begin() + static_cast<std::ptrdiff_t>(low),
                      PiecewiseLinearTaperBreakPoint{controlPosition, value});
}

void PiecewiseLinearParameterControlTaper::Store(VeskProtocolMessage::ControlTaper& message) const {
  // Another taper case is cleared first. A message that is already piecewise linear is kept, and
  // these points are appended after any it holds.
  if (message.taper_type_case() != VeskProtocolMessage::ControlTaper::kPiecewiseLinear) {
    message.clear_taper_type();
    message.mutable_piecewise_linear();
  }
  auto* taper = message.mutable_piecewise_linear();
  for (const auto& point : breakPoints_) {
    auto* stored = taper->add_break_point();
    stored->set_control_position(point.controlPosition);
    point.value.ToMessageValue(stored->mutable_value());
  }
}

void PiecewiseLinearParameterControlTaper::Recall(const VeskProtocolMessage::ControlTaper& message) {
  breakPoints_.clear();
  if (message.taper_type_case() != VeskProtocolMessage::ControlTaper::kPiecewiseLinear) return;
  for (const auto& stored : message.piecewise_linear().break_point()) {
    ParameterValue value;
    // A stored point without a value keeps a default-constructed ParameterValue.
    if (stored.has_value()) value.FromMessageValue(stored.value());
    AddBreakPoint(stored.control_position(), value);
  }
}

ParameterValue PiecewiseLinearParameterControlTaper::TransformControlPositionToValue(float position,
                                                                                     float* slope) const {
  const size_t count = breakPoints_.size();
  if (count == 0) {
    if (slope != nullptr) *slope = 1.0f;
    return ParameterValue();
  }
  // The first point at or beyond the position; NaN stops at the first point.
  size_t i = 0;
  while (i < count && position > breakPoints_[i].controlPosition) ++i;

  // Slope of the segment from point a to point b, integers differenced wide.
  auto segmentSlope = [this](size_t a, size_t b) {
    const auto& from = breakPoints_[a];
    const auto& to = breakPoints_[b];
    return Math::Slope(int64_t{to.value.GetInt32()} - from.value.GetInt32(),
                       to.controlPosition - from.controlPosition);
  };

  // Outside the points the value holds at the nearer end. The reported slope is that of the end
  // segment, or 1 when there is only one point.
  if (i == 0 || i == count) {
    if (slope != nullptr) {
      if (count < 2) {
        *slope = 1.0f;
      } else {
        *slope = i == 0 ? segmentSlope(0, 1) : segmentSlope(count - 2, count - 1);
      }
    }
    return breakPoints_[i == 0 ? 0 : count - 1].value;
  }

  const auto& from = breakPoints_[i - 1];
  const auto& to = breakPoints_[i];
  if (slope != nullptr) *slope = segmentSlope(i - 1, i);
  // The position lies strictly beyond `from`, so the span is not zero.
  const float t = (position - from.controlPosition) / (to.controlPosition - from.controlPosition);
  const float fromInteger = static_cast<float>(from.value.GetInt32());
  const float toInteger = static_cast<float>(to.value.GetInt32());
  // Results beyond the 32-bit range saturate rather than wrap.
  return ParameterValue(Math::RoundToInt32((toInteger - fromInteger) * t + fromInteger));
}

float PiecewiseLinearParameterControlTaper::TransformValueToControlPosition(
    const ParameterValue& value) const {
  const size_t count = breakPoints_.size();
  if (count == 0) return 0.0f;
  const int32_t v = value.GetInt32();
  size_t i = 0;
  while (i < count && breakPoints_[i].value.GetInt32() < v) ++i;
  // The scan stops at the first point whose integer reaches v. A value below the first point or
  // above every point maps to that end's position.
  if (i == 0) return breakPoints_[0].controlPosition;
  if (i == count) return breakPoints_[count - 1].controlPosition;

  const auto& from = breakPoints_[i - 1];
  const auto& to = breakPoints_[i];
  const int32_t fromInteger = from.value.GetInt32();
  // to's integer reaches v and from's does not, so the difference is positive.
  const float fraction = static_cast<float>(int64_t{v} - fromInteger) /
                         static_cast<float>(int64_t{to.value.GetInt32()} - fromInteger);
  // Example: with the points above, v 550 stops at i 2, so the fraction is 450/900 = 0.5 and the
  // position is 0.5*0.5+0.5 = 0.75, matching the forward mapping.
  return (to.controlPosition - from.controlPosition) * fraction + from.controlPosition;
}

}  // namespace Orrery
