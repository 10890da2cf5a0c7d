/*
 * A client that insists on the family's API name and version 1, and closes itself on destruction.
 */
#include "API/DUDClient.h"

#include "API/DUD/DUDConstants.h"

namespace Orrery {

DUDClient::~DUDClient() {
  // A destructor must not throw, so a transport error from Close is swallowed here.
  try {
    Close();
  } catch (const zmq::error_t&) {
  }
}

const char* DUDClient::GetRequiredApiName() const { return DUDConstants::OrreryApiName; }
int DUDClient::GetRequiredApiVersion() const { return 1; }

}  // namespace Orrery
