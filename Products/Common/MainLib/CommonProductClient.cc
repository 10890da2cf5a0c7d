#include "Products/Common/MainLib/CommonProductClient.h"

#include "Products/Common/MainLib/CommonProductMessages.vrpc.h"
#include "vrpc/application.h"

namespace Orrery::CommonProduct {

namespace VPM = VeskProtocolMessage;

CommonProductClient::CommonProductClient() = default;

CommonProductClient::~CommonProductClient() {
  // Closed here, while the product service still exists.
  try {
    Close();
  } catch (const zmq::error_t&) {
  }
}

void CommonProductClient::RegisterAdditionalServices() {
  productService = std::make_unique<VPM::CommonProduct::ProductService_Stub>(
      GetRpcApplication()->create_rpc_channel(GetRpcEndpoint()), true);
}

void CommonProductClient::UnregisterAdditionalServices() { productService.reset(); }

void CommonProductClient::PreventActivity(bool prevent) {
  if (!productService) return;
  VPM::CommonProduct::PreventActivityRequest request;
  VPM::CommonProduct::PreventActivityResponse response;
  request.set_prevent(prevent);
  try {
    productService->PreventActivity(request, &response, GetDefaultDeadline());
  } catch (const std::exception&) {
  }
}

}  // namespace Orrery::CommonProduct
