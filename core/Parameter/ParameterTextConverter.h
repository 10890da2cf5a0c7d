#pragma once

#include <string>

namespace Orrery {

// Converts the integer of a value to text and back.
class ParameterTextConverter {
public:
  virtual ~ParameterTextConverter() = default;
  virtual std::string ConvertValueToText(int value) const = 0;
  virtual int ConvertTextToValue(const std::string& text) const = 0;
  virtual int GetMaxTextLength() const { return 0; }
  virtual std::string GetUnitText() const { return std::string(); }
};

// Decimal integers; with `ShowPlus`, values above 0 get a leading "+".
// Reading skips leading white space, takes a sign and stops at the first
// character that is not a digit; a text without digits reads as 0.
template <bool ShowPlus>
class IntegerNumberParameterTextConverter : public ParameterTextConverter {
public:
  std::string ConvertValueToText(int value) const override;
  int ConvertTextToValue(const std::string& text) const override;

  // Made once at start-up and never destroyed.
  static const IntegerNumberParameterTextConverter& Instance;
};

template <>
const IntegerNumberParameterTextConverter<true>& IntegerNumberParameterTextConverter<true>::Instance;
template <>
const IntegerNumberParameterTextConverter<false>& IntegerNumberParameterTextConverter<false>::Instance;

extern template class IntegerNumberParameterTextConverter<true>;
extern template class IntegerNumberParameterTextConverter<false>;

}  // namespace Orrery
