/*
 * Implements the tagged value: constructors and Set write the payload union and the tag together.
 * Release frees heap text before the tag changes, and the getters read only the member that the
 * tag names. Texts longer than kMaxInlineLength are copied to the heap; shorter ones go into the
 * payload. ToMessageValue and FromMessageValue translate each kind to and from the wire Value's
 * one-of, and any other case becomes null.
 */
#include "Parameter/ParameterValue.h"

#include <cstring>
#include <string>

#include "Parameter/Value.pb.h"
#include "Util/UuidUtil.h"

namespace Orrery {

const ParameterValue ParameterValue::Null;

ParameterValue::ParameterValue(int32_t value) : type_(TYPE_INT32) { payload_.int32 = value; }

ParameterValue::ParameterValue(int64_t value) : type_(TYPE_INT64) { payload_.int64 = value; }

ParameterValue::ParameterValue(float value) : type_(TYPE_FLOAT) { payload_.real = value; }

ParameterValue::ParameterValue(const char* text) { SetText(text ? text : ""); }

ParameterValue::ParameterValue(const Poco::UUID& uuid) { SetUuid(uuid); }

// Members start from their null defaults, so Set's Release finds nothing to free.
ParameterValue::ParameterValue(const ParameterValue& other) { Set(other); }

ParameterValue& ParameterValue::operator=(const ParameterValue& other) {
  Set(other);
  return *this;
}

ParameterValue::~ParameterValue() { Release(); }

// Only heap text owns memory. Nulling the pointer keeps a second Release under the same tag
// harmless.
void ParameterValue::Release() {
  if (type_ == TYPE_STRING_HEAP) {
    delete[] payload_.heapText;
    payload_.heapText = nullptr;
  }
}

// Releases the old contents only after `text` has been copied: it may point
// into them.
void ParameterValue::SetText(const char* text) {
  // A 56-character text takes the heap path; one of 55 characters stays inline.
  const size_t length = std::strlen(text);
  if (length > kMaxInlineLength) {
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    Release();
    payload_.heapText = copy;
    type_ = TYPE_STRING_HEAP;
  } else {
    // Inline text is staged on the stack because `text` may point into payload_.text, which the
    // final copy overwrites.
    char inlineCopy[kMaxInlineLength + 1];
    std::memcpy(inlineCopy, text, length + 1);
    Release();
    std::memcpy(payload_.text, inlineCopy, length + 1);
    type_ = TYPE_STRING_INLINE;
  }
}

void ParameterValue::SetUuid(const Poco::UUID& uuid) {
  Release();
  uuid.copyTo(reinterpret_cast<char*>(payload_.uuid));
  type_ = TYPE_UUID;
}

void ParameterValue::Set(const ParameterValue& other) {
  if (&other == this) return;
  switch (other.type_) {
    case TYPE_INT32:
    case TYPE_INT64:
    case TYPE_FLOAT:
      Release();
      // Zeroing all 8 bytes first means a 4-byte int32 or float copy leaves no bytes of an earlier
      // text or UUID behind.
      payload_.int64 = 0;
      std::memcpy(&payload_, &other.payload_, other.type_ == TYPE_INT64 ? 8 : 4);
      type_ = other.type_;
      break;
    case TYPE_STRING_INLINE:
    case TYPE_STRING_HEAP:
      // SetText copies the characters, so two values never share one heap buffer.
      SetText(other.GetString());
      break;
    case TYPE_UUID:
      SetUuid(other.GetUuid());
      break;
    default:
      // Any other tag, TYPE_NULL included, makes this value null.
      Release();
      payload_.int32 = 0;
      type_ = TYPE_NULL;
      break;
  }
}

int32_t ParameterValue::GetInt32() const { return type_ == TYPE_INT32 ? payload_.int32 : 0; }

int64_t ParameterValue::GetInt64() const { return type_ == TYPE_INT64 ? payload_.int64 : 0; }

float ParameterValue::GetFloat() const { return type_ == TYPE_FLOAT ? payload_.real : 0.0f; }

const char* ParameterValue::GetString() const {
  switch (type_) {
    case TYPE_STRING_INLINE:
      return payload_.text;
    case TYPE_STRING_HEAP:
      return payload_.heapText;
    default:
      return "";
  }
}

Poco::UUID ParameterValue::GetUuid() const {
  Poco::UUID uuid;
  if (type_ == TYPE_UUID) uuid.copyFrom(reinterpret_cast<const char*>(payload_.uuid));
  return uuid;
}

bool ParameterValue::operator==(const ParameterValue& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case TYPE_INT32:
    case TYPE_FLOAT:
      return std::memcmp(&payload_, &other.payload_, 4) == 0;
    case TYPE_INT64:
      return payload_.int64 == other.payload_.int64;
    case TYPE_STRING_INLINE:
    case TYPE_STRING_HEAP:
      return std::strcmp(GetString(), other.GetString()) == 0;
    case TYPE_UUID:
      return std::memcmp(payload_.uuid, other.payload_.uuid, 16) == 0;
    default:
      // Two null values are equal.
      return true;
  }
}

void ParameterValue::ToMessageValue(VeskProtocolMessage::Value* out) const {
  switch (type_) {
    case TYPE_INT32:
      out->set_int_value(payload_.int32);
      break;
    case TYPE_INT64:
      out->set_int_64_value(payload_.int64);
      break;
    case TYPE_FLOAT:
      out->set_float_value(payload_.real);
      break;
    case TYPE_STRING_INLINE:
    case TYPE_STRING_HEAP:
      out->set_string_value(GetString());
      break;
    case TYPE_UUID: {
      std::string bytes;
      UuidUtil::CopyToBytes(GetUuid(), bytes);
      out->set_uuid_value(bytes);
      break;
    }
    default:
      // Null and any unknown tag are both sent as the null case.
      out->set_null_value(0);
      break;
  }
}

void ParameterValue::FromMessageValue(const VeskProtocolMessage::Value& in) {
  switch (in.value_type_case()) {
    case VeskProtocolMessage::Value::kIntValue:
      // The wire integer is narrowed to 32 bits, and the temporary is then copied in through Set.
      Set(ParameterValue(static_cast<int32_t>(in.int_value())));
      break;
    case VeskProtocolMessage::Value::kInt64Value:
      Set(ParameterValue(static_cast<int64_t>(in.int_64_value())));
      break;
    case VeskProtocolMessage::Value::kFloatValue:
      Set(ParameterValue(in.float_value()));
      break;
    case VeskProtocolMessage::Value::kStringValue:
      // Cut at the first NUL, as every text of a value is.
      SetText(in.string_value().c_str());
      break;
    case VeskProtocolMessage::Value::kUuidValue: {
      Poco::UUID uuid;
      UuidUtil::CopyFromBytes(in.uuid_value(), uuid);
      SetUuid(uuid);
      break;
    }
    default:
      // An unset or unrecognised one-of case gives null.
      Set(Null);
      break;
  }
}

}  // namespace Orrery
