#include "Parameter/ParameterTextConverter.h"

#include <cstdlib>

#include "Parameter/ControlPositionMath.h"

namespace Orrery {

template <bool ShowPlus>
std::string IntegerNumberParameterTextConverter<ShowPlus>::ConvertValueToText(int value) const {
  std::string text = std::to_string(value);
  if (ShowPlus && value > 0) text.insert(text.begin(), '+');
  return text;
}

template <bool ShowPlus>
int IntegerNumberParameterTextConverter<ShowPlus>::ConvertTextToValue(const std::string& text) const {
  // strtol saturates at its own 64-bit limits; the 32-bit result saturates
  // too rather than keeping the low bits of a number too large for it.
  return ControlPositionMath::SaturateToInt32(std::strtol(text.c_str(), nullptr, 10));
}

template class IntegerNumberParameterTextConverter<true>;
template class IntegerNumberParameterTextConverter<false>;

template <>
const IntegerNumberParameterTextConverter<true>& IntegerNumberParameterTextConverter<true>::Instance =
    *new IntegerNumberParameterTextConverter<true>();
template <>
const IntegerNumberParameterTextConverter<false>& IntegerNumberParameterTextConverter<false>::Instance =
    *new IntegerNumberParameterTextConverter<false>();

}  // namespace Orrery
