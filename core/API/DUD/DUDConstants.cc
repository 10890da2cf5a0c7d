/*
 * Defines the API name and service type that the constants header declares.
 */
#include "API/DUD/DUDConstants.h"

namespace Orrery::DUDConstants {

const char* const OrreryApiName = "Orrery Development";
const char* const BonjourServiceType = "_vesk-synth._tcp";

}  // namespace Orrery::DUDConstants
