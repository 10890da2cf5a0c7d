/*
 * Maps a vendor code to its display name; unlisted codes give Unknown.
 */
#include "Util/VeskUuid.h"

namespace Orrery {

const char* VeskUuid::GetVendorName(int vendorCode) {
  switch (vendorCode) {
    case 0:
      return "Vesk";
    case 1:
      return "Yelt";
    default:
      return "Unknown";
  }
}

}  // namespace Orrery
