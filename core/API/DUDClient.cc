#include "API/DUDClient.h"

#include "API/DUD/DUDConstants.h"

namespace Orrery {

const char* DUDClient::GetRequiredApiName() const { return DUDConstants::OrreryApiName; }
int DUDClient::GetRequiredApiVersion() const { return 1; }

}  // namespace Orrery
