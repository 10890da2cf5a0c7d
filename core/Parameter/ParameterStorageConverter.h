#pragma once

#include <cstdint>
#include <initializer_list>

#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterDescriptor.pb.h"
#include "Parameter/ParameterValue.h"

namespace Orrery {

// Converts values between a descriptor's terms and their stored form.
class ParameterStorageConverter {
public:
  virtual ~ParameterStorageConverter() = default;
  virtual ParameterValue ConvertValueToStorage(const ParameterDescriptor& descriptor,
                                               const ParameterValue& value) const = 0;
  virtual ParameterValue ConvertValueFromStorage(const ParameterDescriptor& descriptor,
                                                 const ParameterValue& value) const = 0;
};

// Value i is stored as entry i. A stored form found in no entry reads back
// as `Default`; a value outside the table is stored as `Default` is.
template <typename StoredEnum, typename ValueEnum, int N, ValueEnum Default>
class TableMappingStorageConverter : public ParameterStorageConverter {
  static_assert(N > 0 && static_cast<int>(Default) >= 0 && static_cast<int>(Default) < N,
                "the default value must have an entry");

public:
  TableMappingStorageConverter(std::initializer_list<StoredEnum> entries) {
    int i = 0;
    for (StoredEnum entry : entries) {
      if (i < N) stored_[i++] = static_cast<int32_t>(entry);
    }
    for (; i < N; ++i) stored_[i] = stored_[static_cast<int>(Default)];
  }

  ParameterValue ConvertValueToStorage(const ParameterDescriptor&,
                                       const ParameterValue& value) const override {
    return ParameterValue(ToStorage(value.GetInt32()));
  }

  ParameterValue ConvertValueFromStorage(const ParameterDescriptor&,
                                         const ParameterValue& value) const override {
    return ParameterValue(static_cast<int32_t>(FromStorage(value.GetInt32())));
  }

  // Takes the value as an integer: one from the wire need not be an enumerator.
  int32_t ToStorage(int32_t index) const {
    return stored_[index >= 0 && index < N ? index : static_cast<int>(Default)];
  }

  ValueEnum FromStorage(int32_t stored) const {
    for (int i = 0; i < N; ++i) {
      if (stored_[i] == stored) return static_cast<ValueEnum>(i);
    }
    return Default;
  }

private:
  int32_t stored_[N];
};

// The SDK's parameter types against the wire's.
class ParameterTypeStorageConverter
    : public TableMappingStorageConverter<VeskProtocolMessage::ParameterDescriptor_Type,
                                          ParameterDescriptor::ParameterType, 9,
                                          ParameterDescriptor::TYPE_INTEGER> {
public:
  ParameterTypeStorageConverter();
};

extern const ParameterTypeStorageConverter sParameterTypeStorageConverter;

}  // namespace Orrery
