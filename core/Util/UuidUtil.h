#pragma once

#include <Poco/UUID.h>

#include <string>

#include "Util/VeskUuid.h"

namespace Orrery {

// Conversions between UUIDs and their wire form: a bytes field of exactly
// 16 raw bytes in network order (time-low first).
namespace UuidUtil {

// Exactly 16 bytes give the UUID and true; any other length gives the nil
// UUID and false.
bool CopyFromBytes(const std::string& bytes, Poco::UUID& uuid);
bool CopyFromBytes(const std::string& bytes, VeskUuid& uuid);

// Replaces `bytes` with the UUID's 16 bytes.
void CopyToBytes(const Poco::UUID& uuid, std::string& bytes);

}  // namespace UuidUtil
}  // namespace Orrery
