/*
 * Converts Poco and raw-byte UUIDs to and from their 16-byte wire form, setting the target to the
 * nil UUID when the length is wrong.
 */
#include "Util/UuidUtil.h"

#include <cstring>

namespace Orrery {
namespace UuidUtil {

bool CopyFromBytes(const std::string& bytes, Poco::UUID& uuid) {
  if (bytes.size() != 16) {
    uuid = Poco::UUID::null();
    return false;
  }
  uuid.copyFrom(bytes.data());
  return true;
}

bool CopyFromBytes(const std::string& bytes, VeskUuid& uuid) {
  if (bytes.size() != 16) {
    uuid = VeskUuid{};
    return false;
  }
  std::memcpy(uuid.bytes, bytes.data(), 16);
  return true;
}

void CopyToBytes(const Poco::UUID& uuid, std::string& bytes) {
  // Resized first, so copyTo writes into the string's own 16 bytes.
  bytes.resize(16);
  uuid.copyTo(&bytes[0]);
}

}  // namespace UuidUtil
}  // namespace Orrery
