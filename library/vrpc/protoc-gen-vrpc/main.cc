// protoc plugin: run as `protoc --plugin=protoc-gen-vrpc=<this> --vrpc_out=<dir>`.
#include <google/protobuf/compiler/plugin.h>

#include "stub_generator.h"

int main(int argc, char* argv[]) {
  vrpc::codegen::stub_generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
