// Shared by the service schemas' wire tests: one row of a golden-bytes table,
// and the check of a schema's declared shape.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "support/wire_testing.h"

namespace golden {

// One message built in memory and the exact bytes it must serialise to.
struct Row {
  std::string name;
  Orrery::Test::MessageFactory build;
  std::string hex;
};

inline std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.name; }

inline std::string RowName(const testing::TestParamInfo<Row>& info) { return info.param.name; }

// The row's message serialises to its bytes, and the bytes parse back to an
// equal message.
inline void CheckRow(const Row& row) { Orrery::Test::ExpectGolden(*row.build(), row.hex); }

//==============================================================================
// The shape every service schema shares: proto3, its imports (the result codes
// alone unless named), the arena option and nothing else, messages and methods
// in the given declaration order, no enum and no oneof of its own beyond the
// oneofs named, and no option on any message, field, service or method beyond
// the deprecated markers named.
struct Method {
  std::string name;
  std::string input;
  std::string output;
};

struct Shape {
  std::string file;
  std::string package;
  std::vector<std::string> messages;
  std::string service;
  std::vector<Method> methods;
  std::set<std::string> deprecated_fields;
};

// What a schema has beyond the common shape: more imports, and oneofs (by
// full name).
struct Extras {
  std::vector<std::string> imports = {"API/Message/QueryResult.proto"};
  std::set<std::string> oneofs;
};

inline void CheckMessageOptions(const google::protobuf::Descriptor* message, const Shape& shape,
                                const Extras& extras) {
  SCOPED_TRACE(message->full_name());
  EXPECT_EQ(message->options().ByteSizeLong(), 0u);
  for (int i = 0; i < message->oneof_decl_count(); ++i) {
    EXPECT_EQ(extras.oneofs.count(message->oneof_decl(i)->full_name()), 1u)
        << message->oneof_decl(i)->full_name();
    EXPECT_EQ(message->oneof_decl(i)->options().ByteSizeLong(), 0u);
  }
  EXPECT_EQ(message->enum_type_count(), 0);
  EXPECT_EQ(message->extension_count(), 0);
  EXPECT_EQ(message->reserved_range_count(), 0);
  EXPECT_EQ(message->reserved_name_count(), 0);
  for (int i = 0; i < message->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = message->field(i);
    if (shape.deprecated_fields.count(field->full_name()) != 0) {
      google::protobuf::FieldOptions only_deprecated;
      only_deprecated.set_deprecated(true);
      EXPECT_EQ(field->options().SerializeAsString(), only_deprecated.SerializeAsString())
          << field->full_name();
    } else {
      EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
    }
  }
  for (int i = 0; i < message->nested_type_count(); ++i)
    CheckMessageOptions(message->nested_type(i), shape, extras);
}

inline void CheckShape(const Shape& shape, const Extras& extras = Extras()) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(shape.file);
  ASSERT_NE(file, nullptr) << shape.file;
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), shape.package);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_EQ(imports, extras.imports);

  google::protobuf::FileOptions only_arenas;
  only_arenas.set_cc_enable_arenas(true);
  EXPECT_EQ(file->options().SerializeAsString(), only_arenas.SerializeAsString());
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
  EXPECT_EQ(messages, shape.messages);
  for (int i = 0; i < file->message_type_count(); ++i)
    CheckMessageOptions(file->message_type(i), shape, extras);

  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->name(), shape.service);
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);
  ASSERT_EQ(service->method_count(), static_cast<int>(shape.methods.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    SCOPED_TRACE(method->full_name());
    EXPECT_EQ(method->name(), shape.methods[i].name);
    EXPECT_EQ(method->input_type()->name(), shape.methods[i].input);
    EXPECT_EQ(method->output_type()->name(), shape.methods[i].output);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    EXPECT_EQ(method->options().ByteSizeLong(), 0u);
  }
}

//==============================================================================
// Runs the shared UTF-8 check (logged and sent unchanged when written, fatal to
// the whole message when read) on every text field of every message of the
// file, nested ones included; returns how many fields it checked.
inline int CheckEveryTextField(const google::protobuf::Descriptor* message) {
  int checked = Orrery::Test::ExpectUtf8Checked(
      *google::protobuf::MessageFactory::generated_factory()->GetPrototype(message));
  for (int i = 0; i < message->nested_type_count(); ++i)
    checked += CheckEveryTextField(message->nested_type(i));
  return checked;
}

inline int CheckEveryTextField(const std::string& file_name) {
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file_name);
  int checked = 0;
  for (int i = 0; file != nullptr && i < file->message_type_count(); ++i) {
    checked += CheckEveryTextField(file->message_type(i));
  }
  return checked;
}

}  // namespace golden
