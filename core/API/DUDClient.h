// A client of the instrument family's server: requires its API name and
// version 1.
#pragma once

#include "API/Client.h"

namespace Orrery {

class DUDClient : public Client {
public:
  // Closes before this class's part goes, so that the client thread never
  // sees an object half destroyed.
  ~DUDClient() override;

protected:
  const char* GetRequiredApiName() const override;
  int GetRequiredApiVersion() const override;
};

}  // namespace Orrery
