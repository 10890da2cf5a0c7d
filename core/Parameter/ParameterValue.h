#pragma once

#include <Poco/UUID.h>

#include <cstdint>

namespace VeskProtocolMessage {
class Value;
}

namespace Orrery {

// One parameter value of the object tree: nothing, a 32-bit or 64-bit
// integer, a float, a text or a UUID. Texts of up to 55 characters are held
// inline, longer ones on the heap. No locking of its own: holders guard it.
class ParameterValue {
public:
  // The type tag; which text kind a value uses follows from its length alone.
  enum Type : uint8_t {
    TYPE_NULL = 0,
    TYPE_INT32 = 1,
    TYPE_INT64 = 2,
    TYPE_FLOAT = 3,
    TYPE_STRING_INLINE = 4,
    TYPE_STRING_HEAP = 5,
    TYPE_UUID = 6,
  };

  // The longest text held inline.
  static constexpr size_t kMaxInlineLength = 55;

  ParameterValue() = default;
  ParameterValue(int32_t value);
  ParameterValue(int64_t value);
  ParameterValue(float value);
  // The text up to its first NUL; null gives an empty text.
  ParameterValue(const char* text);
  ParameterValue(const Poco::UUID& uuid);
  ParameterValue(const ParameterValue& other);
  ParameterValue& operator=(const ParameterValue& other);
  ~ParameterValue();

  static const ParameterValue Null;

  Type GetType() const { return type_; }
  bool IsNull() const { return type_ == TYPE_NULL; }
  bool IsString() const { return type_ == TYPE_STRING_INLINE || type_ == TYPE_STRING_HEAP; }

  // Each accessor gives its kind's payload, or 0, an empty text or the nil
  // UUID when the value holds another kind.
  int32_t GetInt32() const;
  int64_t GetInt64() const;
  float GetFloat() const;
  const char* GetString() const;
  Poco::UUID GetUuid() const;

  // Assignment; assigning a value to itself leaves it unchanged.
  void Set(const ParameterValue& other);

  void ToMessageValue(VeskProtocolMessage::Value* out) const;
  void FromMessageValue(const VeskProtocolMessage::Value& in);

  // Same tag and same payload bytes: floats compare by their bits (0.0 and
  // -0.0 differ, a NaN equals itself), an int32 never equals an int64.
  bool operator==(const ParameterValue& other) const;
  bool operator!=(const ParameterValue& other) const { return !(*this == other); }

private:
  void Release();
  void SetText(const char* text);
  void SetUuid(const Poco::UUID& uuid);

  union Payload {
    int32_t int32;
    int64_t int64;
    float real;
    char text[kMaxInlineLength + 1];
    char* heapText;
    unsigned char uuid[16];
  };

  Payload payload_ = {0};
  Type type_ = TYPE_NULL;
};

}  // namespace Orrery
