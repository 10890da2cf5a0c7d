#pragma once

// Constants that name the instrument's server to its clients.
namespace Orrery::DUDConstants {

// API name every instrument server of this family reports at identification.
extern const char* const OrreryApiName;

// DNS-SD service type under which instruments announce their server.
extern const char* const BonjourServiceType;

}  // namespace Orrery::DUDConstants
