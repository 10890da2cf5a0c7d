// A client of the instrument family's server: requires its API name and
// version 1.
#pragma once

#include "API/Client.h"

namespace Orrery {

class DUDClient : public Client {
protected:
  const char* GetRequiredApiName() const override;
  int GetRequiredApiVersion() const override;
};

}  // namespace Orrery
