// Writes the client stub unit of one schema file: <name>.vrpc.h and
// <name>.vrpc.cc, one blocking stub class per service, calling through a
// vrpc::rpc_channel.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/compiler/code_generator.h>

namespace vrpc {
namespace codegen {

class stub_generator : public google::protobuf::compiler::CodeGenerator {
public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;

  // Proto3 optional fields only change the message classes, which are not ours.
  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

// The schema file's name as protobuf spells it inside its own per-file symbols:
// every character but letters and digits becomes "_" and its hex code
// ("API/Message/X.proto" -> "API_2fMessage_2fX_2eproto").
std::string filename_identifier(const std::string& filename);

// The file name without its ".proto" (or ".protodevel") suffix.
std::string strip_proto(const std::string& filename);

}  // namespace codegen
}  // namespace vrpc
