/*
 * Implements the stateless helpers the header declares, each usable on its own. Integer steps
 * widen to 64 bits before adding or subtracting and saturate back to 32 bits. Float-to-integer
 * steps clamp first, so out-of-range or NaN inputs give fixed end values instead of undefined
 * conversions.
 */
#include "Parameter/ControlPositionMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Orrery {
namespace ControlPositionMath {

namespace {
constexpr int64_t kLargestStep = 10000000000LL;
// 2^31 is exactly representable in float while INT32_MAX is not, so the upper limit is tested as
// at least 2^31 and the lower as below -2^31.
constexpr float kTwoToThe31 = 2147483648.0f;
}  // namespace

float ClampPosition(float position) {
  if (std::isnan(position)) return 1.0f;
  return std::min(1.0f, std::max(0.0f, position));
}

int64_t LinearOffset(float position, int64_t span) {
  // Example: span 9 gives count 10; position 0.5 gives offset 5, and position 1.0 gives 10, which
  // the min brings back to 9.
  const int64_t count = span + 1;
  if (count < 2) return 0;
  // position is within 0 ... 1 and count at most 2^32, so the product fits.
  const auto offset = static_cast<int64_t>(position * static_cast<float>(count));
  return std::min(span, offset);
}

float LinearPosition(int64_t offset, int64_t span) {
  if (span + 1 < 2) return 0.0f;
  return static_cast<float>(offset) / static_cast<float>(span);
}

int64_t SnapStep(float valuesPerStep) {
  if (!std::isfinite(valuesPerStep)) return 0;
  if (valuesPerStep <= 1.0f) return 1;
  // Finite and above 1, so the exponent lies within 0 ... 38.
  const int exponent = static_cast<int>(std::trunc(log10f(valuesPerStep)));
  float power = 1.0f;
  for (int i = 0; i < exponent; ++i) power *= 10.0f;
  const float ratio = valuesPerStep / power;
  // Example: 37 has exponent 1, power 10 and ratio 3.7, so step 50; 230 has ratio 2.3, so step
  // 500; exactly 10 has ratio 1, so step 10.
  const float step = ratio <= 1.0f ? power : ratio <= 5.0f ? 5.0f * power : 10.0f * power;
  // Written as a negated less-than so that a step which overflowed to infinity is capped as well.
  if (!(step < static_cast<float>(kLargestStep))) return kLargestStep;
  return static_cast<int64_t>(step);
}

int32_t SnapToStep(int32_t value, int64_t step) {
  // Example: 37 with step 10 gives half 5 and t 42, so 40. For -37, half is -5 and t is -42; %
  // truncates toward zero, so -42 % 10 is -2 and the result is -40.
  const int64_t half = (value >= 0 ? step : -step) / 2;
  const int64_t t = value + half;
  return SaturateToInt32(t - t % step);
}

int32_t RoundToInt32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= kTwoToThe31) return std::numeric_limits<int32_t>::max();
  if (value < -kTwoToThe31) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(lrintf(value));
}

int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(std::min<int64_t>(
      std::numeric_limits<int32_t>::max(), std::max<int64_t>(std::numeric_limits<int32_t>::min(), value)));
}

float Slope(int64_t valueDelta, float positionDelta) {
  if (positionDelta == 0.0f) {
    if (valueDelta == 0) return 0.0f;
    return valueDelta > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(valueDelta) / positionDelta;
}

}  // namespace ControlPositionMath
}  // namespace Orrery
