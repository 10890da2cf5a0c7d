// Method descriptors for transport tests and benchmarks: service
// "TestService" whose methods take a vrpc.rpc_request_header and answer a
// vrpc.rpc_response_header, so no schema of the product is needed.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

namespace Orrery::Test {

// Methods: "Echo", "Call", "Slow", "Other". Null for any other name.
const google::protobuf::MethodDescriptor* TestMethod(const std::string& name);

}  // namespace Orrery::Test
