// The product's client: the family's client plus the product service.
#pragma once

#include <memory>

#include "API/DUDClient.h"

namespace VeskProtocolMessage::CommonProduct {
class ProductService_Stub;
}

namespace Orrery::CommonProduct {

class CommonProductClient : public DUDClient {
public:
  CommonProductClient();
  ~CommonProductClient() override;

  // Asks the instrument to hold back (or resume) its own activity; failures
  // are ignored.
  void PreventActivity(bool prevent);

protected:
  void RegisterAdditionalServices() override;
  void UnregisterAdditionalServices() override;

private:
  std::unique_ptr<VeskProtocolMessage::CommonProduct::ProductService_Stub> productService;
};

}  // namespace Orrery::CommonProduct
