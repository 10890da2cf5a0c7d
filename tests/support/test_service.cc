/*
 * Builds a protobuf service descriptor at run time whose four methods take the vrpc request header
 * and answer the vrpc response header, then finds methods in it by name. TestMethod builds the
 * service once, on its first call, and keeps it in a function-local static.
 */
#include "support/test_service.h"

#include <google/protobuf/descriptor.pb.h>

#include "vrpc/proto/vrpc.pb.h"

namespace Orrery::Test {

namespace {

const google::protobuf::ServiceDescriptor* BuildService() {
  // Makes sure the header messages are in the generated pool first.
  vrpc::rpc_request_header::descriptor();
  // The pool falls back to the generated pool, so the dependency on vrpc.proto resolves there; it
  // is static because the descriptors handed out point into it.
  static google::protobuf::DescriptorPool pool(google::protobuf::DescriptorPool::generated_pool());
  google::protobuf::FileDescriptorProto file;
  file.set_name("orrery_test/test_service.proto");
  file.set_package("orrery_test");
  file.set_syntax("proto3");
  file.add_dependency("vrpc/proto/vrpc.proto");
  auto* service = file.add_service();
  service->set_name("TestService");
  for (const char* name : {"Echo", "Call", "Slow", "Other"}) {
    auto* method = service->add_method();
    method->set_name(name);
    method->set_input_type(".vrpc.rpc_request_header");
    method->set_output_type(".vrpc.rpc_response_header");
  }
  const google::protobuf::FileDescriptor* built = pool.BuildFile(file);
  // BuildFile gives null when the file does not build, and TestMethod then answers null for every
  // name.
  return built != nullptr ? built->service(0) : nullptr;
}

}  // namespace

const google::protobuf::MethodDescriptor* TestMethod(const std::string& name) {
  static const google::protobuf::ServiceDescriptor* service = BuildService();
  return service != nullptr ? service->FindMethodByName(name) : nullptr;
}

}  // namespace Orrery::Test
