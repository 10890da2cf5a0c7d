/*
 * Implements the base descriptor's shared behaviour: a once-only deletion notice to listeners,
 * broadcasting of listener callbacks, and the mapping between a control's travel and integer
 * values. TransformControlPositionToValue takes one of three paths: the taper when GetControlTaper
 * returns one, else the discrete value list, else the linear range. It may then snap the result.
 * TransformValueToControlPosition walks the same three paths the other way, and
 * GetValueWithRelativeSteps builds on both for coarse steps over wide ranges.
 * DummyParameterDescriptor supplies one shared instance that keeps every default.
 */
#include "Parameter/ParameterDescriptor.h"

#include <algorithm>
#include <boost/bind/bind.hpp>
#include <cmath>
#include <cstddef>

#include "Parameter/ControlPositionMath.h"
#include "Parameter/ParameterControlTaper.h"

namespace Orrery {

namespace Math = ControlPositionMath;

namespace {
// The float nearest to 1/1001: a control of 1001 distinguishable positions
// resolves one value per position.
constexpr float kPositionResolution = 0.000999001f;
// 250 coarse steps cross the whole travel.
constexpr float kCoarseStepTravel = 0.004f;
}  // namespace

ParameterDescriptor::~ParameterDescriptor() { TellDeleted(); }

void ParameterDescriptor::TellDeleted() {
  // deletionTold_ turns a second call into a no-op, so the base destructor's call after a derived
  // one leaves listeners told only once.
  if (deletionTold_) return;
  deletionTold_ = true;
  ParameterDescriptor::Notify(&Listener::ParameterDescriptorDeleted);
}

ParameterValue ParameterDescriptor::GetMinValueAsParameterValue() const {
  return ParameterValue(GetMinValue());
}

ParameterValue ParameterDescriptor::GetMaxValueAsParameterValue() const {
  return ParameterValue(GetMaxValue());
}

void ParameterDescriptor::Notify(void (Listener::*callback)(const ParameterDescriptor*)) const {
  // Binds this descriptor as the callback's argument, so each listener receives
  // (listener->*callback)(this).
  listeners_.Notify(boost::bind(callback, boost::placeholders::_1, this));
}

ParameterValue ParameterDescriptor::TransformControlPositionToValue(float position, bool snap,
                                                                    float factor) const {
  const int32_t low = GetMinValue();
  const int32_t high = GetMaxValue();
  // Wide, so that a range over the whole 32 bits keeps its size.
  const int64_t span = int64_t{high} - low;
  // The slope starts as the whole span, so snapping on the linear path scales with the range's
  // width; a taper may overwrite it through the pointer with its own slope at p.
  float slope = static_cast<float>(span);
  const float p = Math::ClampPosition(position);

  ParameterValue result;
  if (const ParameterControlTaper* taper = GetControlTaper()) {
    result = taper->TransformControlPositionToValue(p, &slope);
  } else if (!discreteValues_.empty()) {
    const size_t count = discreteValues_.size();
    size_t index = 0;
    // Scales the position to an index. With 4 values, p = 0.6 gives 2.4 and so index 2, and p =
    // 1.0 gives 4, which is cut to the last index, 3. A single value is always index 0.
    if (count >= 2) {
      index = std::min(count - 1, static_cast<size_t>(p * static_cast<float>(count)));
    }
    // Discrete values are returned as they are, without snapping.
    return ParameterValue(discreteValues_[index]);
  } else {
    result = ParameterValue(static_cast<int32_t>(low + Math::LinearOffset(p, span)));
  }

  if (!snap) return result;
  // The range's own ends are returned unsnapped, so the control still reaches them exactly.
  if (result.GetType() == ParameterValue::TYPE_INT32 &&
      (result.GetInt32() == low || result.GetInt32() == high))
    return result;
  // A slope that is not finite (two taper points at one position) gives no
  // step and so no snapping.
  const int64_t step = Math::SnapStep(factor * kPositionResolution * slope);
  // A step under 2 means every integer is already on a step, so there is nothing to round to.
  if (step < 2) return result;
  ParameterValue snapped(Math::SnapToStep(result.GetInt32(), step));
  // Snapping can land outside the range; the concrete descriptor's ClipValue brings it back, while
  // the base's leaves it as it is.
  ClipValue(snapped);
  return snapped;
}

float ParameterDescriptor::TransformValueToControlPosition(const ParameterValue& value) const {
  const int32_t low = GetMinValue();
  const int32_t high = GetMaxValue();
  int32_t v = value.GetInt32();
  if (v < low) v = low;
  if (v >= high) v = high;

  if (const ParameterControlTaper* taper = GetControlTaper()) {
    return taper->TransformValueToControlPosition(ParameterValue(v));
  }
  if (!discreteValues_.empty()) {
    const size_t count = discreteValues_.size();
    if (count < 2) return 0.0f;
    // lower_bound finds the first listed value not below v, so a value between two entries takes
    // the upper entry's position. For example, values {0, 10, 20} and v = 15 give index 2 and
    // position 2/2 = 1.0.
    const size_t index = static_cast<size_t>(
        std::lower_bound(discreteValues_.begin(), discreteValues_.end(), v) - discreteValues_.begin());
    return static_cast<float>(std::min(index, count - 1)) / static_cast<float>(count - 1);
  }
  return Math::LinearPosition(int64_t{v} - low, int64_t{high} - low);
}

ParameterValue ParameterDescriptor::GetValueWithRelativeSteps(const ParameterValue& value, int steps,
                                                              bool coarse) const {
  const int64_t v = value.GetInt32();
  if (!coarse) return ParameterValue(Math::SaturateToInt32(v + steps));
  const int32_t multiplier = GetCoarseChangeMultiplier();
  // Steps by control travel only when there is no multiplier and the range holds more than 249
  // values. Each step moves kCoarseStepTravel of the travel and then snaps. The count is taken in
  // 64 bits, so a full 32-bit range cannot overflow.
  if (multiplier == 1 && int64_t{GetMaxValue()} + 1 - GetMinValue() > 249) {
    const float position =
        TransformValueToControlPosition(value) + static_cast<float>(steps) * kCoarseStepTravel;
    return TransformControlPositionToValue(position, true, 1.0f);
  }
  // Otherwise each step is `multiplier` units, summed in 64 bits before saturating to 32.
  return ParameterValue(Math::SaturateToInt32(v + int64_t{steps} * multiplier));
}

//==============================================================================
DummyParameterDescriptor DummyParameterDescriptor::sInstance;

DummyParameterDescriptor::DummyParameterDescriptor() { name_ = "Dummy"; }

ParameterValue DummyParameterDescriptor::ConvertTextToValue(const std::string&) const {
  return ParameterValue(int32_t{0});
}

std::string DummyParameterDescriptor::ConvertValueToText(const ParameterValue&) const {
  return std::string();
}

}  // namespace Orrery
