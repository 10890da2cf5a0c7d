// The registered schema files themselves: names and order of messages and
// methods, imports, options, the object service's descriptor size, and the
// rules every message follows (UTF-8 checks, unknown fields, bad tags).
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "API/Client/ParameterDescriptorRemapping.pb.h"
#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "Parameter/ControlTaper.pb.h"
#include "Parameter/ParameterDescriptor.pb.h"
#include "wire.h"

namespace {

namespace pb = google::protobuf;
using namespace VeskProtocolMessage;
using objectwire::Bytes;
using objectwire::Hex;
using Orrery::Test::ProtobufLogCapture;

// Looks the file up among those compiled into the program. A missing file records a test failure
// but still returns null, so every caller follows with ASSERT_NE before using the result.
const pb::FileDescriptor* File(const std::string& name) {
  const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(name);
  EXPECT_NE(file, nullptr) << name;
  return file;
}

// Expands each stem to its Request name and then its Response name. {"GetID"} gives GetIDRequest,
// GetIDResponse, the order in which the schemas declare the pairs.
std::vector<std::string> Pairs(const std::vector<std::string>& stems) {
  std::vector<std::string> names;
  for (const std::string& stem : stems) {
    names.push_back(stem + "Request");
    names.push_back(stem + "Response");
  }
  return names;
}

// Lists top-level messages in declaration order. Nested types are not included.
std::vector<std::string> MessageNames(const pb::FileDescriptor* file) {
  std::vector<std::string> names;
  for (int i = 0; i < file->message_type_count(); ++i) names.push_back(file->message_type(i)->name());
  return names;
}

// One service call: its name and the bare names of its request and response types, without the
// package.
struct Method {
  std::string name;
  std::string input;
  std::string output;
  // Needed so that EXPECT_EQ can compare whole vectors of Method.
  bool operator==(const Method& o) const { return name == o.name && input == o.input && output == o.output; }
};

// Lets gtest print a mismatched call readably, as GetID(GetIDRequest) -> GetIDResponse.
std::ostream& operator<<(std::ostream& os, const Method& m) {
  return os << m.name << "(" << m.input << ") -> " << m.output;
}

// Collects the calls in the order the service declares them.
std::vector<Method> Methods(const pb::ServiceDescriptor* service) {
  std::vector<Method> methods;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    methods.push_back({m->name(), m->input_type()->name(), m->output_type()->name()});
  }
  return methods;
}

// Call, request stem and response stem of the same name.
Method Call(const std::string& name, const std::string& stem) {
  // The call name may differ from the stem, as with GetChildObject and the GetChild messages.
  return {name, stem + "Request", stem + "Response"};
}

//==============================================================================

TEST(ObjectSchema, EmbeddedDescriptorIsTheExpectedSize) {
  // Rebuilds the descriptor proto from the pool so that its size and bytes can be compared with
  // the table compiled into the program.
  const pb::FileDescriptor* file = File("API/Message/ObjectMessages.proto");
  ASSERT_NE(file, nullptr);
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // 11768 is the serialized size of the whole schema. Most edits to ObjectMessages.proto change
  // it, so this number must be updated along with them.
  EXPECT_EQ(proto.ByteSizeLong(), 11768u);

  // The pool's copy and the bytes compiled into the program are one and the same.
  const auto& table = descriptor_table_API_2fMessage_2fObjectMessages_2eproto;
  // table.size is an int, hence the signed literal.
  EXPECT_EQ(table.size, 11768);
  // Comparing hex strings rather than raw bytes gives a readable diff when the two disagree.
  EXPECT_EQ(Hex(proto.SerializeAsString()), Hex(std::string(table.descriptor, table.size)));
}

TEST(ObjectSchema, EveryFileIsRegisteredAsCompiled) {
  // The descriptor tables of the five included generated headers. Each one must round-trip through
  // the pool to exactly the bytes it was compiled with.
  const pb::internal::DescriptorTable* tables[] = {
      &descriptor_table_Parameter_2fControlTaper_2eproto,
      &descriptor_table_Parameter_2fParameterDescriptor_2eproto,
      &descriptor_table_API_2fClient_2fParameterDescriptorRemapping_2eproto,
      &descriptor_table_API_2fMessage_2fParameterDescriptorMessages_2eproto,
      &descriptor_table_API_2fMessage_2fObjectMessages_2eproto,
  };
  for (const auto* table : tables) {
    // Labels every failure in the loop with the file being checked.
    SCOPED_TRACE(table->filename);
    const pb::FileDescriptor* file = File(table->filename);
    ASSERT_NE(file, nullptr);
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // The raw bytes must match exactly; any difference between the registered schema and the
    // compiled one fails here.
    EXPECT_EQ(proto.SerializeAsString(), std::string(table->descriptor, table->size));
  }
}

TEST(ObjectSchema, HeadersImportsAndOptions) {
  // imports lists a file's dependencies in the order the file declares them.
  struct Header {
    std::string file;
    std::vector<std::string> imports;
  };
  const Header headers[] = {
      {"Parameter/ControlTaper.proto", {"Parameter/Value.proto"}},
      {"Parameter/ParameterDescriptor.proto", {"Parameter/Value.proto", "Parameter/ControlTaper.proto"}},
      {"API/Client/ParameterDescriptorRemapping.proto",
       {"Parameter/ParameterDescriptor.proto", "Parameter/Value.proto"}},
      {"API/Message/ParameterDescriptorMessages.proto",
       {"API/Message/QueryResult.proto", "Parameter/Value.proto", "Parameter/ParameterDescriptor.proto"}},
      {"API/Message/ObjectMessages.proto",
       {"API/Message/ObjectPath.proto", "API/Message/QueryResult.proto", "Parameter/Value.proto",
        "Storage/ObjectInfo.proto"}},
  };
  // A FileOptions with only cc_enable_arenas set. Comparing serialized options against it catches
  // any other option present in a schema file.
  pb::FileOptions arenas_only;
  arenas_only.set_cc_enable_arenas(true);
  for (const Header& h : headers) {
    SCOPED_TRACE(h.file);
    const pb::FileDescriptor* file = File(h.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "VeskProtocolMessage");
    // Proto3 syntax is why the wire tests see default scalars omitted and enums keep unknown
    // values.
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, h.imports);
    EXPECT_EQ(file->options().SerializeAsString(), arenas_only.SerializeAsString());
  }
}

// Checks the order of message pairs, the single enum, and the service's calls with their types.
TEST(ObjectSchema, ObjectMessagesAndCallsInDeclarationOrder) {
  const pb::FileDescriptor* file = File("API/Message/ObjectMessages.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(MessageNames(file), Pairs({"GetID",
                                       "GetName",
                                       "GetFullPath",
                                       "GetDigest",
                                       "GetMultipleDigests",
                                       "GetDeepDigest",
                                       "GetNumChildren",
                                       "GetChild",
                                       "WriteToFile",
                                       "ReadFromFile",
                                       "WriteToBuffer",
                                       "HasDefaultSettings",
                                       "WriteAsDefaults",
                                       "RecallDefaultSettings",
                                       "ReadFromBuffer",
                                       "WriteToDatabase",
                                       "CopyFromDatabase",
                                       "HasDynamicChildren",
                                       "DeleteChild",
                                       "RearrangeChild",
                                       "CreateChild",
                                       "CanCreateChild",
                                       "CanCreateType",
                                       "HasValue",
                                       "GetParameterDescriptor",
                                       "GetValue",
                                       "SetValue",
                                       "SuggestValue",
                                       "SetValueByRelativeSteps",
                                       "IsEnabled",
                                       "SetObjectInfo",
                                       "DebugString",
                                       "CollectModulationTargets",
                                       "GetProgramFromPool",
                                       "GetPerformanceFromPool",
                                       "GetModulatedValues"}));

  // ObjectChangeType is the file's only enum. Value 0 is OBJECT_CHANGED_BY_USER_ACTION, which is
  // why an unset change_type reads as user action and is not written.
  ASSERT_EQ(file->enum_type_count(), 1);
  const pb::EnumDescriptor* change = file->enum_type(0);
  EXPECT_EQ(change->name(), "ObjectChangeType");
  ASSERT_EQ(change->value_count(), 2);
  EXPECT_EQ(change->value(0)->name(), "OBJECT_CHANGED_BY_USER_ACTION");
  EXPECT_EQ(change->value(0)->number(), 0);
  EXPECT_EQ(change->value(1)->name(), "OBJECT_CHANGED_INTERNALLY");
  EXPECT_EQ(change->value(1)->number(), 1);

  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->name(), "ObjectService");
  // The service lists its calls in its own order, not the order of the message pairs. IsEnabled is
  // third here although its messages come late. Several calls add "Object" to their stem, such as
  // DeleteChildObject with the DeleteChild messages.
  const std::vector<Method> expected = {
      Call("GetID", "GetID"),
      Call("GetName", "GetName"),
      Call("IsEnabled", "IsEnabled"),
      Call("GetFullPath", "GetFullPath"),
      Call("GetDigest", "GetDigest"),
      Call("GetMultipleDigests", "GetMultipleDigests"),
      Call("GetDeepDigest", "GetDeepDigest"),
      Call("GetNumChildren", "GetNumChildren"),
      Call("GetChildObject", "GetChild"),
      Call("HasDynamicChildren", "HasDynamicChildren"),
      Call("DeleteChildObject", "DeleteChild"),
      Call("RearrangeChildObject", "RearrangeChild"),
      Call("CreateChildObject", "CreateChild"),
      Call("CanCreateChildObject", "CanCreateChild"),
      Call("CanCreateType", "CanCreateType"),
      Call("HasValue", "HasValue"),
      Call("GetParameterDescriptor", "GetParameterDescriptor"),
      Call("GetValue", "GetValue"),
      Call("SetValue", "SetValue"),
      Call("SetValueByRelativeSteps", "SetValueByRelativeSteps"),
      Call("SuggestValue", "SuggestValue"),
      Call("SetObjectInfo", "SetObjectInfo"),
      Call("WriteToFile", "WriteToFile"),
      Call("ReadFromFile", "ReadFromFile"),
      Call("WriteToBuffer", "WriteToBuffer"),
      Call("ReadFromBuffer", "ReadFromBuffer"),
      Call("WriteToDatabase", "WriteToDatabase"),
      Call("CopyFromDatabase", "CopyFromDatabase"),
      Call("HasDefaultSettings", "HasDefaultSettings"),
      Call("WriteAsDefaults", "WriteAsDefaults"),
      Call("RecallDefaultSettings", "RecallDefaultSettings"),
      Call("GetProgramFromPool", "GetProgramFromPool"),
      Call("GetPerformanceFromPool", "GetPerformanceFromPool"),
      Call("DebugString", "DebugString"),
      Call("CollectModulationTargets", "CollectModulationTargets"),
      Call("GetModulatedValues", "GetModulatedValues"),
  };
  EXPECT_EQ(Methods(file->service(0)), expected);
}

TEST(ObjectSchema, DescriptorMessagesAndCallsInDeclarationOrder) {
  const pb::FileDescriptor* file = File("API/Message/ParameterDescriptorMessages.proto");
  ASSERT_NE(file, nullptr);
  // Message pairs in declaration order. Some stems here, such as GetMaxTextLength and GetUnitText,
  // have no call in the expected list below.
  EXPECT_EQ(MessageNames(file),
            Pairs({"GetParameterDescriptorDigest", "GetParameterDescriptorMultipleDigests", "IsValidValue",
                   "GetValueGroup", "ClipValue", "ConvertValueToText", "ConvertTextToValue",
                   "GetMaxTextLength", "GetUnitText", "IsAssociatedLeafObject", "GetModulationSourceObject",
                   "ConvertValueToStorage", "ConvertValueFromStorage"}));
  EXPECT_EQ(file->enum_type_count(), 0);

  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->name(), "ParameterDescriptorService");
  // GetDigest and GetMultipleDigests use the prefixed GetParameterDescriptor… messages, so their
  // names and stems differ.
  const std::vector<Method> expected = {
      Call("GetDigest", "GetParameterDescriptorDigest"),
      Call("GetMultipleDigests", "GetParameterDescriptorMultipleDigests"),
      Call("IsValidValue", "IsValidValue"),
      Call("ClipValue", "ClipValue"),
      Call("ConvertValueToText", "ConvertValueToText"),
      Call("ConvertTextToValue", "ConvertTextToValue"),
      Call("IsAssociatedLeafObject", "IsAssociatedLeafObject"),
      Call("GetModulationSourceObject", "GetModulationSourceObject"),
      Call("GetValueGroup", "GetValueGroup"),
      Call("ConvertValueToStorage", "ConvertValueToStorage"),
      Call("ConvertValueFromStorage", "ConvertValueFromStorage"),
  };
  EXPECT_EQ(Methods(file->service(0)), expected);
}

TEST(ObjectSchema, DescriptorTaperAndRemappingTypes) {
  const pb::FileDescriptor* taper = File("Parameter/ControlTaper.proto");
  ASSERT_NE(taper, nullptr);
  // PiecewiseLinearControlTaper must hold the nested BreakPoint type, and ControlTaper holds the
  // taper_type oneof.
  EXPECT_EQ(MessageNames(taper), (std::vector<std::string>{"PiecewiseLinearControlTaper", "ControlTaper"}));
  ASSERT_EQ(taper->message_type(0)->nested_type_count(), 1);
  EXPECT_EQ(taper->message_type(0)->nested_type(0)->name(), "BreakPoint");
  ASSERT_EQ(taper->message_type(1)->oneof_decl_count(), 1);
  EXPECT_EQ(taper->message_type(1)->oneof_decl(0)->name(), "taper_type");

  const pb::FileDescriptor* descriptor = File("Parameter/ParameterDescriptor.proto");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(MessageNames(descriptor), std::vector<std::string>{"ParameterDescriptor"});
  const pb::Descriptor* pd = descriptor->message_type(0);
  // allow_undo is declared fourth although it is numbered 10.
  std::vector<std::string> fields;
  // field(i) walks declaration order, not number order, so allow_undo stands fourth in this list.
  for (int i = 0; i < pd->field_count(); ++i) fields.push_back(pd->field(i)->name());
  EXPECT_EQ(fields,
            (std::vector<std::string>{"name", "type", "can_modulate", "allow_undo", "min_value", "max_value",
                                      "unit_text", "max_text_length", "control_taper", "value_group_name"}));
  ASSERT_EQ(pd->enum_type_count(), 1);
  const pb::EnumDescriptor* type = pd->enum_type(0);
  const std::vector<std::string> kinds = {"NUMERIC_INT",  "NUMERIC_FLOAT",   "STRING",
                                          "STRING_LIST",  "TOGGLE",          "DATABASE_SELECTOR",
                                          "OBJECT_ALIAS", "OBJECT_SELECTOR", "DATABASE_UUID_SELECTOR"};
  ASSERT_EQ(type->value_count(), static_cast<int>(kinds.size()));
  // Each enum value's number must equal its position, from NUMERIC_INT at 0 to
  // DATABASE_UUID_SELECTOR at 8.
  for (int i = 0; i < type->value_count(); ++i) {
    EXPECT_EQ(type->value(i)->name(), kinds[i]);
    EXPECT_EQ(type->value(i)->number(), i);
  }

  const pb::FileDescriptor* remapping = File("API/Client/ParameterDescriptorRemapping.proto");
  ASSERT_NE(remapping, nullptr);
  EXPECT_EQ(MessageNames(remapping), std::vector<std::string>{"ParameterDescriptorRemapping"});
  const pb::Descriptor* rd = remapping->message_type(0);
  // The remapping message must declare the nested TransformValue type and the TransformType enum.
  ASSERT_EQ(rd->nested_type_count(), 1);
  EXPECT_EQ(rd->nested_type(0)->name(), "TransformValue");
  ASSERT_EQ(rd->enum_type_count(), 1);
  EXPECT_EQ(rd->enum_type(0)->name(), "TransformType");
}

//==============================================================================
// UTF-8 checks: every string field is checked under its full name, parsing
// fails on bad text and writing only logs; bytes fields are never checked.

const char kBadText[] = "a\xff";

// Appends the string-typed fields of the message and, recursively, of its nested declarations.
// Message-typed fields are not followed, so types from other files count only when the caller
// passes their file. TYPE_STRING leaves out bytes fields, which carry no UTF-8 check.
void CollectStringFields(const pb::Descriptor* message, std::vector<const pb::FieldDescriptor*>* out) {
  for (int i = 0; i < message->field_count(); ++i) {
    if (message->field(i)->type() == pb::FieldDescriptor::TYPE_STRING) out->push_back(message->field(i));
  }
  for (int i = 0; i < message->nested_type_count(); ++i) CollectStringFields(message->nested_type(i), out);
}

// Gathers every string field of the five schemas. It then checks that the set of names is exactly
// as expected and that each field logs its full name on bad text, both when writing and when
// reading.
TEST(ObjectSchema, EveryStringFieldIsCheckedAsUtf8) {
  std::vector<const pb::FieldDescriptor*> fields;
  for (const char* name :
       {"Parameter/ControlTaper.proto", "Parameter/ParameterDescriptor.proto",
        "API/Client/ParameterDescriptorRemapping.proto", "API/Message/ParameterDescriptorMessages.proto",
        "API/Message/ObjectMessages.proto"}) {
    const pb::FileDescriptor* file = File(name);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < file->message_type_count(); ++i) CollectStringFields(file->message_type(i), &fields);
  }

  std::set<std::string> names;
  for (const pb::FieldDescriptor* field : fields) names.insert(field->full_name());
  // Adding or removing a string field in any of the five schemas must be mirrored in this set, or
  // the comparison fails.
  const std::set<std::string> expected = {
      "VeskProtocolMessage.ParameterDescriptor.name",
      "VeskProtocolMessage.ParameterDescriptor.unit_text",
      "VeskProtocolMessage.ParameterDescriptor.value_group_name",
      "VeskProtocolMessage.ParameterDescriptorRemapping.remap_from_descriptor_name",
      "VeskProtocolMessage.GetIDRequest.object_path",
      "VeskProtocolMessage.GetNameResponse.name",
      "VeskProtocolMessage.GetFullPathResponse.full_path",
      "VeskProtocolMessage.GetDigestResponse.name",
      "VeskProtocolMessage.GetDigestResponse.storage_type_name",
      "VeskProtocolMessage.GetDigestResponse.child_storage_type_name",
      "VeskProtocolMessage.GetDigestResponse.full_path",
      "VeskProtocolMessage.GetDigestResponse.value_as_text",
      "VeskProtocolMessage.WriteToFileRequest.file_path",
      "VeskProtocolMessage.ReadFromFileRequest.file_path",
      "VeskProtocolMessage.CanCreateTypeRequest.storage_type_name",
      "VeskProtocolMessage.DebugStringResponse.debug_string",
      "VeskProtocolMessage.GetParameterDescriptorDigestResponse.string_list_value",
      "VeskProtocolMessage.ConvertValueToTextResponse.text",
      "VeskProtocolMessage.ConvertTextToValueRequest.text",
      "VeskProtocolMessage.GetUnitTextResponse.unit_text",
  };
  EXPECT_EQ(names, expected);

  for (const pb::FieldDescriptor* field : fields) {
    SCOPED_TRACE(field->full_name());
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(field->containing_type());
    std::unique_ptr<pb::Message> message(prototype->New());
    const pb::Reflection* reflection = message->GetReflection();
    // For a repeated field, a valid element comes first, so the check must look past the first
    // element.
    if (field->is_repeated()) {
      reflection->AddString(message.get(), field, "ok");
      reflection->AddString(message.get(), field, kBadText);
    } else {
      reflection->SetString(message.get(), field, kBadText);
    }

    const std::string quoted = "'" + field->full_name() + "'";
    std::string bytes;
    {
      ProtobufLogCapture log;
      // Serializing still succeeds and keeps the bad bytes. The only sign of the problem is the
      // log line naming the field in quotes.
      EXPECT_TRUE(message->SerializeToString(&bytes));
      EXPECT_NE(bytes.find(kBadText), std::string::npos);
      EXPECT_NE(log.text().find(quoted), std::string::npos) << log.text();
    }
    {
      ProtobufLogCapture log;
      std::unique_ptr<pb::Message> parsed(prototype->New());
      // Parsing the same bytes fails, and again the log names the field.
      EXPECT_FALSE(parsed->ParseFromString(bytes));
      EXPECT_NE(log.text().find(quoted), std::string::npos) << log.text();
    }
  }
}

// Fills one bytes field in each of four messages with text that is not UTF-8. Each must round-trip
// without failing and without logging anything.
TEST(ObjectSchema, BytesFieldsTakeAnyBytes) {
  GetDigestResponse digest;
  digest.set_copied_from_database_uuid(kBadText);
  WriteToBufferResponse written;
  written.set_buffer(kBadText);
  ReadFromBufferRequest read;
  read.set_buffer(kBadText);
  WriteToDatabaseRequest stored;
  stored.set_new_uuid(kBadText);
  const pb::Message* messages[] = {&digest, &written, &read, &stored};
  for (const pb::Message* message : messages) {
    SCOPED_TRACE(message->GetTypeName());
    ProtobufLogCapture log;
    std::unique_ptr<pb::Message> parsed(message->New());
    EXPECT_TRUE(parsed->ParseFromString(message->SerializeAsString()));
    // An empty log shows that no UTF-8 check ran on these fields.
    EXPECT_EQ(log.text(), "");
  }
}

// One bad string anywhere inside a list of digests spoils the whole answer.
TEST(ObjectSchema, BadTextDeepInsideADigestListFailsTheWholeParse) {
  // Each case builds a message with the given text placed deep inside it, so the same builder
  // gives a passing message and a failing one.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<pb::Message>(const std::string& text)> build;
  };
  const Case cases[] = {
      {"value_as_text of the second of three digests",
       [](const std::string& text) {
         auto r = std::make_unique<GetMultipleDigestsResponse>();
         r->add_digest()->set_name("first");
         // The bad text sits in the middle element, with valid digests on both sides.
         r->add_digest()->set_value_as_text(text);
         r->add_digest()->set_name("third");
         return r;
       }},
      {"tag of the object info of the last deep digest",
       [](const std::string& text) {
         auto r = std::make_unique<GetDeepDigestResponse>();
         r->add_digest()->set_object_id(1);
         // tag is a repeated string of the object info, so the check reaches into a message type
         // from another file.
         r->add_digest()->mutable_object_info()->add_tag(text);
         return r;
       }},
      {"string value of a modulation target",
       [](const std::string& text) {
         auto r = std::make_unique<CollectModulationTargetsResponse>();
         // The string value inside a digest's value record is checked even though its file is not
         // one of the five collected above.
         r->add_digest()->mutable_value()->set_string_value(text);
         r->add_digest()->set_object_id(2);
         return r;
       }},
      {"one string_list_value element of one descriptor digest",
       [](const std::string& text) {
         auto r = std::make_unique<GetParameterDescriptorMultipleDigestsResponse>();
         r->add_digest()->add_string_list_value("fine");
         auto* digest = r->add_digest();
         digest->add_string_list_value("fine");
         digest->add_string_list_value(text);
         return r;
       }},
      {"descriptor name inside a descriptor digest list",
       [](const std::string& text) {
         auto r = std::make_unique<GetParameterDescriptorMultipleDigestsResponse>();
         r->add_digest()->mutable_value_descriptor()->set_name(text);
         r->add_digest();
         return r;
       }},
      {"break point value inside a descriptor's taper",
       [](const std::string& text) {
         auto r = std::make_unique<GetParameterDescriptorDigestResponse>();
         // Three levels below the answer: descriptor, then taper, then break point, whose value
         // holds the text.
         auto* taper = r->mutable_value_descriptor()->mutable_control_taper()->mutable_piecewise_linear();
         taper->add_break_point()->mutable_value()->set_string_value(text);
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProtobufLogCapture log;
    // The "good" build must parse first, so a later failure can only come from the text.
    const auto good = c.build("good");
    std::unique_ptr<pb::Message> parsed(good->New());
    EXPECT_TRUE(parsed->ParseFromString(good->SerializeAsString()));

    const auto bad = c.build(kBadText);
    // Reuses the same object. ParseFromString clears it before reading, so the earlier good parse
    // does not affect the result.
    EXPECT_FALSE(parsed->ParseFromString(bad->SerializeAsString()));
  }
}

//==============================================================================

// Tag 0 or a stray end-group tag is malformed input, not the end of a message:
// the generated parser refuses it, at the top level and nested alike.
TEST(ObjectSchema, TagZeroAndEndGroupFailTheParse) {
  struct Case {
    const pb::Message* prototype;
    const char* hex;
  };
  // 00 is tag 0. 0C is field 1 with wire type 4 (end group), 14 is field 2 and 54 is field 10 with
  // the same type. Rows such as 12 01 00 place the bad tag inside a length-delimited body, to test
  // the nested case.
  const Case cases[] = {
      {&GetParameterDescriptorDigestResponse::default_instance(), "00"},
      {&GetParameterDescriptorDigestResponse::default_instance(), "08 01 00"},
      {&GetParameterDescriptorDigestResponse::default_instance(), "08 01 0C"},
      {&GetParameterDescriptorDigestResponse::default_instance(), "12 01 00"},
      {&GetParameterDescriptorDigestResponse::default_instance(), "12 01 0C"},
      {&GetParameterDescriptorMultipleDigestsResponse::default_instance(), "12 02 08 01 12 01 00"},
      {&ParameterDescriptor::default_instance(), "0A 01 61 00 10 01"},
      {&ParameterDescriptor::default_instance(), "0A 01 61 54"},
      {&GetIDResponse::default_instance(), "10 05 00"},
      {&GetDigestResponse::default_instance(), "10 01 14"},
      {&GetMultipleDigestsResponse::default_instance(), "12 03 10 01 00"},
      {&GetValueResponse::default_instance(), "0A 01 00"},
      {&ControlTaper::default_instance(), "0A 02 0A 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prototype->GetTypeName()) + " " + c.hex);
    std::unique_ptr<pb::Message> parsed(c.prototype->New());
    // Every case must be refused; none may be read as a clean end of message.
    EXPECT_FALSE(parsed->ParseFromString(Bytes(c.hex)));
  }
}

TEST(ObjectSchema, UnknownFieldsAreKeptAndWrittenLast) {
  struct Case {
    const pb::Message* prototype;
    const char* input;
    const char* output;
  };
  // A0 06 decodes to 800, which is field 100 as a varint. F8 07 is field 127 as a varint, 9D 06 is
  // field 99 with 32 bits, and 19 is field 3 with 64 bits. Each input puts the unknown record
  // first; the expected output writes it after the known fields, within nested records too.
  const Case cases[] = {
      {&GetIDResponse::default_instance(), "A0 06 01 10 05", "10 05 A0 06 01"},
      {&ParameterDescriptor::default_instance(), "F8 07 01 0A 01 61", "0A 01 61 F8 07 01"},
      {&GetDigestResponse::default_instance(), "9D 06 01 02 03 04 10 01", "10 01 9D 06 01 02 03 04"},
      {&GetMultipleDigestsResponse::default_instance(), "12 05 A0 06 01 10 01", "12 05 10 01 A0 06 01"},
      {&PiecewiseLinearControlTaper_BreakPoint::default_instance(), "19 01 02 03 04 05 06 07 08 12 00",
       "12 00 19 01 02 03 04 05 06 07 08"},
      // A declared number with another wire type is kept as unknown; the field stays unset.
      {&GetIDResponse::default_instance(), "12 01 41", "12 01 41"},
      {&GetValueResponse::default_instance(), "12 00 0A 00", "0A 00 12 00"},
      {&GetParameterDescriptorDigestResponse::default_instance(), "3A 01 41 08 01", "08 01 3A 01 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prototype->GetTypeName()) + " " + c.input);
    std::unique_ptr<pb::Message> parsed(c.prototype->New());
    ASSERT_TRUE(parsed->ParseFromString(Bytes(c.input)));
    EXPECT_EQ(Hex(parsed->SerializeAsString()), objectwire::Normalized(c.output));

    std::unique_ptr<pb::Message> copy(c.prototype->New());
    // The copy carries the unknown fields along with the known ones, so it serializes to the same
    // bytes.
    copy->CopyFrom(*parsed);
    EXPECT_EQ(Hex(copy->SerializeAsString()), objectwire::Normalized(c.output));
    // Clear drops unknown fields as well, leaving nothing to write.
    copy->Clear();
    EXPECT_EQ(copy->SerializeAsString(), "");
  }

  GetIDResponse wrong_type;
  // 12 01 41 puts a length-delimited record under field 2, which is object_id, a varint field.
  // Parsing succeeds, the record is kept as unknown, and object_id stays 0.
  ASSERT_TRUE(wrong_type.ParseFromString(Bytes("12 01 41")));
  EXPECT_EQ(wrong_type.object_id(), 0);
}

}  // namespace
