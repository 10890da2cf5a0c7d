#pragma once

// Arithmetic shared by the descriptors' control-position maths and the
// control tapers. Ranges, slopes and break points come from the instrument,
// so every step here is defined for any input: differences are taken in 64
// bits, floats are clamped before they become integers, and a step that is
// not finite turns snapping off. The arithmetic stays in single precision,
// which is what the instrument's own tables are made with.

#include <cstdint>

namespace Orrery {
namespace ControlPositionMath {

// A control position within the travel 0.0 ... 1.0; NaN counts as the far end.
float ClampPosition(float position);

// Offset from the low end of a range spanning `span` (= high - low) for a
// clamped position: floor(position * (span + 1)), at most `span`; 0 when the
// range holds fewer than two values (including an inverted range).
int64_t LinearOffset(float position, int64_t span);

// Position of `offset` (= value - low, value already within the range) in a
// range spanning `span`; 0.0 when the range holds fewer than two values.
float LinearPosition(int64_t offset, int64_t span);

// The snapping step for a resolution of `valuesPerStep` values: 1 up to 1.0,
// above that the resolution rounded up to 1, 5 or 10 times a power of ten.
// 0 when the resolution is not finite, which means "do not snap". Steps of
// 10^10 and more all snap every 32-bit value to 0, so they are capped there.
int64_t SnapStep(float valuesPerStep);

// The multiple of `step` (at least 2) nearest to `value`, halves going away
// from zero, saturated to the 32-bit range.
int32_t SnapToStep(int32_t value, int64_t step);

// lrintf (nearest, ties to even) with the float first clamped to the 32-bit
// range; NaN gives 0.
int32_t RoundToInt32(float value);

int32_t SaturateToInt32(int64_t value);

// valueDelta / positionDelta in float. Two points at one position give an
// infinite slope of the value's sign (0 when the values are equal too)
// instead of dividing by zero.
float Slope(int64_t valueDelta, float positionDelta);

}  // namespace ControlPositionMath
}  // namespace Orrery
