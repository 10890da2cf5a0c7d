#pragma once

#include <cstdint>

namespace Orrery {

// A UUID as 16 raw bytes, in the order they travel on the wire.
struct VeskUuid {
  uint8_t bytes[16] = {};

  // Display name of the vendor code carried in byte 4 of a sound
  // collection's UUID: 0 "Vesk", 1 "Yelt", anything else "Unknown".
  static const char* GetVendorName(int vendorCode);
};

}  // namespace Orrery
