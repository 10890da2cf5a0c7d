/*
 * Adds the product service to the family's client. The stub is made when the connection registers
 * its extra services and dropped when they are unregistered. PreventActivity sends one request
 * through it with the default deadline.
 */
#include "Products/Common/MainLib/CommonProductClient.h"

#include "API/StubCall.h"
#include "Products/Common/MainLib/CommonProductMessages.vrpc.h"

namespace Orrery::CommonProduct {

namespace VPM = VeskProtocolMessage;

CommonProductClient::CommonProductClient() = default;

CommonProductClient::~CommonProductClient() {
  // Closed here, while the product service still exists.
  try {
    // A zmq error from Close is swallowed so that it cannot escape the destructor.
    Close();
  } catch (const zmq::error_t&) {
  }
}

void CommonProductClient::RegisterAdditionalServices() {
  // Shut with the connection's other stubs at its close.
  productService = std::make_unique<VPM::CommonProduct::ProductService_Stub>(CreateServiceChannel(), true);
}

void CommonProductClient::UnregisterAdditionalServices() { productService.reset(); }

void CommonProductClient::PreventActivity(bool prevent) {
  VPM::CommonProduct::PreventActivityRequest request;
  VPM::CommonProduct::PreventActivityResponse response;
  // The call's result and the response are both discarded.
  request.set_prevent(prevent);
  (void)CallStub(productService.get(), &VPM::CommonProduct::ProductService_Stub::PreventActivity, request,
                 &response, GetDefaultDeadline());
}

}  // namespace Orrery::CommonProduct
