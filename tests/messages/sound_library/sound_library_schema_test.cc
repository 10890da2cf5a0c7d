// The registered sound-library schema and the search and sort conditions:
// messages and methods in declaration order, imports and options, the one
// oneof, reflection indexes, the embedded descriptor, and which fields carry
// the UTF-8 check.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/generated_message_reflection.h>
#include <gtest/gtest.h>

#include "../client/service_schema.h"
#include "API/Message/SoundLibraryMessages.pb.h"
#include "Database/SoundDatabaseSearchCondition.pb.h"
#include "Database/SoundDatabaseSortCondition.pb.h"

namespace {

namespace pb = google::protobuf;
namespace VPM = VeskProtocolMessage;
namespace SD = VeskProtocolMessage::SoundDatabase;
using Orrery::Test::Hex;

// This is the file's name as registered in the generated descriptor pool. Every lookup and golden
// check in this file uses it.
const std::string kFile = "API/Message/SoundLibraryMessages.proto";

// Calls in service order; each call's messages are named after it.
const std::vector<std::string> kCalls = {
    "CreateView",
    "DeleteView",
    "SetReadColumns",
    "SetSortCondition",
    "SetSearchCondition",
    "CountResults",
    "ReadRecords",
    "GetIndexOfRowID",
    "GetRowIDOfIndex",
    "GetRowIDVectorOfIndex",
    "GetCollectionMultiSampleList",
    "GetRowIdsForUuids",
    "GetMultiSampleRemapTable",
    "RemapMultiSampleReferences",
    "ImportFile",
    "ImportFolder",
    "ImportFromBuffer",
    "UpdateObjectInfo",
    "ExportAll",
    "ExportLibrary",
    "ExportSoundList",
    "ExportSoundListBundle",
    "ExportToBuffer",
    "RebuildDatabase",
    "ReadRecord",
    "ReadMultipleRecords",
    "GetExampleRecord",
    "UpdateMetadata",
    "AddTag",
    "RemoveTag",
    "DeleteSound",
    "DeleteAllSoundsForType",
    "DuplicateSound",
    "GetUniqueStringValues",
    "GetIdsMatchingDataTypes",
    "GetCollectionUuid",
    "GetCollectionNames",
    "GetAllCollectionInfo",
    "GetInstruments",
    "GetTotalZivaZevevoDataSize",
    "SetCollectionPreload",
    "UpdateProgramInPerformance",
    "PerformSoundConversionTasks",
    "GenerateReport",
};

// Each stem expands to its Request and then its Response. For example, {"A", "B"} gives ARequest,
// AResponse, BRequest, BResponse.
std::vector<std::string> Pairs(const std::vector<std::string>& stems) {
  std::vector<std::string> names;
  for (const std::string& stem : stems) {
    names.push_back(stem + "Request");
    names.push_back(stem + "Response");
  }
  return names;
}

// The file declares messages in an order other than the service order. For example,
// GetRowIdsForUuids sits in the first block and ImportFromBuffer comes before ImportFolder. The
// standalone messages fall between blocks. Counting gives 22 + 1 + 42 + 2 + 24 = 91 top-level
// messages. Nested messages are not listed here.
std::vector<std::string> DeclaredMessages() {
  std::vector<std::string> names = Pairs(
      {"CreateView", "DeleteView", "SetReadColumns", "SetSortCondition", "SetSearchCondition", "CountResults",
       "ReadRecords", "GetIndexOfRowID", "GetRowIDOfIndex", "GetRowIDVectorOfIndex", "GetRowIdsForUuids"});
  names.push_back("ImportedRecord");
  for (const std::string& name : Pairs({"ImportFile",
                                        "ImportFromBuffer",
                                        "UpdateObjectInfo",
                                        "ImportFolder",
                                        "ExportAll",
                                        "ExportLibrary",
                                        "ExportSoundList",
                                        "ExportSoundListBundle",
                                        "ExportToBuffer",
                                        "RebuildDatabase",
                                        "ReadRecord",
                                        "ReadMultipleRecords",
                                        "GetExampleRecord",
                                        "UpdateMetadata",
                                        "AddTag",
                                        "RemoveTag",
                                        "DeleteSound",
                                        "DeleteAllSoundsForType",
                                        "DuplicateSound",
                                        "GetIdsMatchingDataTypes",
                                        "GetUniqueStringValues"})) {
    names.push_back(name);
  }
  names.push_back("RemapUuid");
  names.push_back("UuidName");
  for (const std::string& name :
       Pairs({"GetMultiSampleRemapTable", "RemapMultiSampleReferences", "GetCollectionMultiSampleList",
              "GetCollectionUuid", "GetAllCollectionInfo", "GetTotalZivaZevevoDataSize",
              "SetCollectionPreload", "GetCollectionNames", "GetInstruments", "UpdateProgramInPerformance",
              "PerformSoundConversionTasks", "GenerateReport"})) {
    names.push_back(name);
  }
  return names;
}

TEST(SoundLibrarySchema, MessagesAndCallsInDeclarationOrder) {
  golden::Shape shape;
  shape.file = kFile;
  shape.package = "VeskProtocolMessage";
  shape.messages = DeclaredMessages();
  shape.service = "SoundLibraryService";
  // Each of the 44 calls takes and returns its own pair. 88 pair messages plus ImportedRecord,
  // RemapUuid and UuidName make the 91 checked below.
  for (const std::string& call : kCalls) shape.methods.push_back({call, call + "Request", call + "Response"});
  golden::Extras extras;
  extras.imports = {"API/Message/QueryResult.proto",
                    "Database/SoundDatabase.proto",
                    "Database/SoundDatabaseRecord.proto",
                    "Database/SoundDatabaseSearchCondition.proto",
                    "Database/SoundDatabaseSortCondition.proto",
                    "Storage/ObjectInfo.proto"};
  extras.oneofs = {"VeskProtocolMessage.ReadRecordRequest.id_type"};
  // Checking the count first stops the test on a mistake in the expected list itself, before
  // golden::CheckShape reports mismatches.
  ASSERT_EQ(shape.messages.size(), 91u);
  golden::CheckShape(shape, extras);

  // Nested messages carry the outer message in their full name. They are absent from the top-level
  // list.
  EXPECT_EQ(VPM::GetAllCollectionInfoResponse::CollectionInfo::descriptor()->full_name(),
            "VeskProtocolMessage.GetAllCollectionInfoResponse.CollectionInfo");
  EXPECT_EQ(VPM::UpdateProgramInPerformanceResponse::Record::descriptor()->full_name(),
            "VeskProtocolMessage.UpdateProgramInPerformanceResponse.Record");
}

// Fields declared out of number order stay so in the schema; the wire order is
// checked by the golden table.
TEST(SoundLibrarySchema, FieldsDeclaredAfterHigherNumbers) {
  struct Case {
    const pb::Descriptor* message;
    std::vector<int> numbers;
  };
  // field(i) follows declaration order, not field number. For example, ImportFileResponse declares
  // 8 after 9 and 10, and SearchCondition declares 14 before 13.
  const Case cases[] = {
      {VPM::ImportFileResponse::descriptor(), {1, 2, 3, 4, 5, 9, 10, 8}},
      {VPM::ImportFolderResponse::descriptor(), {1, 2, 3, 4, 5, 6, 7, 12, 13, 11}},
      {SD::SearchCondition::descriptor(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->full_name());
    std::vector<int> numbers;
    for (int i = 0; i < c.message->field_count(); ++i) numbers.push_back(c.message->field(i)->number());
    EXPECT_EQ(numbers, c.numbers);
  }
}

// Reflection numbers every message of the file in declaration order, each
// nested message just before the message that holds it.
TEST(SoundLibrarySchema, ReflectionIndexes) {
  // Indexes 0 to 21 are the first eleven pairs, so ImportedRecord is 22.
  EXPECT_EQ(VPM::CreateViewRequest::kIndexInFileMessages, 0);
  EXPECT_EQ(VPM::GetRowIdsForUuidsResponse::kIndexInFileMessages, 21);
  EXPECT_EQ(VPM::ImportedRecord::kIndexInFileMessages, 22);
  EXPECT_EQ(VPM::GetExampleRecordResponse::kIndexInFileMessages, 48);
  EXPECT_EQ(VPM::UpdateMetadataRequest::kIndexInFileMessages, 49);
  EXPECT_EQ(VPM::GetUniqueStringValuesResponse::kIndexInFileMessages, 64);
  // RemapUuid is 65, since 22 + 1 + 42 = 65.
  EXPECT_EQ(VPM::RemapUuid::kIndexInFileMessages, 65);
  // After UuidName at 66, four pairs fill 67 to 74. GetAllCollectionInfoRequest is 75, then the
  // nested CollectionInfo at 76 and its holder at 77.
  EXPECT_EQ(VPM::GetAllCollectionInfoResponse::CollectionInfo::kIndexInFileMessages, 76);
  EXPECT_EQ(VPM::GetAllCollectionInfoResponse::kIndexInFileMessages, 77);
  EXPECT_EQ(VPM::UpdateProgramInPerformanceRequest::kIndexInFileMessages, 86);
  EXPECT_EQ(VPM::UpdateProgramInPerformanceResponse::Record::kIndexInFileMessages, 87);
  EXPECT_EQ(VPM::UpdateProgramInPerformanceResponse::kIndexInFileMessages, 88);
  // The 91 top-level messages plus the two nested ones make 93, so the last is 92.
  EXPECT_EQ(VPM::GenerateReportResponse::kIndexInFileMessages, 92);
  EXPECT_EQ(descriptor_table_API_2fMessage_2fSoundLibraryMessages_2eproto.num_messages, 93);
}

// The bytes compiled into the program are the pool's own copy of the file.
// The embedded descriptor holds the parsed schema only (no comments, source
// positions or JSON names), so protoc 3.21 writes the same 14,853 bytes as the
// 3.12 compiler of the instrument's build: a size that changes means a name,
// number, type or order in the schema changed.
TEST(SoundLibrarySchema, EmbeddedDescriptor) {
  const pb::internal::DescriptorTable* tables[] = {
      &descriptor_table_Database_2fSoundDatabaseSearchCondition_2eproto,
      &descriptor_table_Database_2fSoundDatabaseSortCondition_2eproto,
      &descriptor_table_API_2fMessage_2fSoundLibraryMessages_2eproto,
  };
  // Each table's file is found in the pool, copied back to a FileDescriptorProto and serialized.
  // The result must match the compiled bytes exactly, and comparing through Hex makes any mismatch
  // readable in the failure output.
  for (const auto* table : tables) {
    SCOPED_TRACE(table->filename);
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(table->filename);
    ASSERT_NE(file, nullptr);
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    EXPECT_EQ(Hex(proto.SerializeAsString()), Hex(std::string(table->descriptor, table->size)));
  }
  // Only the sound-library table's size is pinned. The two condition files are checked just by the
  // byte comparison above.
  EXPECT_EQ(descriptor_table_API_2fMessage_2fSoundLibraryMessages_2eproto.size, 14853);
}

TEST(SoundDatabaseConditions, ShapeOfBothFiles) {
  struct File {
    std::string name;
    std::string message;
    std::vector<std::string> nested_messages;
    std::vector<std::string> nested_enums;
  };
  const File files[] = {
      {"Database/SoundDatabaseSearchCondition.proto",
       "SearchCondition",
       {"TagGroup", "Rating", "WriteProtected"},
       {"KeywordSearchOption", "IntOperator"}},
      {"Database/SoundDatabaseSortCondition.proto", "SortCondition", {"SortKeyOrder"}, {"Key", "Order"}},
  };
  // Only cc_enable_arenas is set here. Comparing the serialized options then catches any other
  // file option that is present.
  pb::FileOptions only_arenas;
  only_arenas.set_cc_enable_arenas(true);
  // For each condition file, the test checks its package, proto3 syntax, options and single
  // dependency. It then checks the one top-level message and its nested message and enum names in
  // declaration order.
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(f.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "VeskProtocolMessage.SoundDatabase");
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->options().SerializeAsString(), only_arenas.SerializeAsString());
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), "Database/SoundDatabase.proto");
    ASSERT_EQ(file->message_type_count(), 1);
    const pb::Descriptor* message = file->message_type(0);
    EXPECT_EQ(message->name(), f.message);
    std::vector<std::string> nested;
    for (int i = 0; i < message->nested_type_count(); ++i) nested.push_back(message->nested_type(i)->name());
    EXPECT_EQ(nested, f.nested_messages);
    std::vector<std::string> enums;
    for (int i = 0; i < message->enum_type_count(); ++i) enums.push_back(message->enum_type(i)->name());
    EXPECT_EQ(enums, f.nested_enums);
  }

  // value(i) indexes declaration order. Index 16 also being number 16 means the 17 keys run
  // without gaps.
  const pb::EnumDescriptor* key = SD::SortCondition::Key_descriptor();
  ASSERT_EQ(key->value_count(), 17);
  EXPECT_EQ(key->value(16)->name(), "KEY_WRITE_PROTECTED");
  EXPECT_EQ(key->value(16)->number(), 16);
  const pb::EnumDescriptor* op = SD::SearchCondition::IntOperator_descriptor();
  ASSERT_EQ(op->value_count(), 6);
  EXPECT_EQ(op->value(5)->name(), "INT_OPERATOR_LESS_THAN_OR_EQUAL_TO");
  EXPECT_EQ(SD::SearchCondition::KEYWORD_SEARCH_OPTION_ENDS_WITH, 2);
  // The pool holds one descriptor per type, so pointer equality shows Rating reuses IntOperator
  // rather than declaring its own enum.
  EXPECT_EQ(SD::SearchCondition::Rating::descriptor()->FindFieldByName("comparison_operator")->enum_type(),
            op);
}

// 28 text fields in the sound-library file, 7 in the search condition (the
// sort condition has none); bytes fields carry UUIDs and buffers unchecked.
TEST(SoundLibrarySchema, EveryTextFieldIsUtf8Checked) {
  // Each count is compared exactly, so a text field added, removed or changed to bytes alters it.
  EXPECT_EQ(golden::CheckEveryTextField(kFile), 28);
  EXPECT_EQ(golden::CheckEveryTextField("Database/SoundDatabaseSearchCondition.proto"), 7);
  EXPECT_EQ(golden::CheckEveryTextField("Database/SoundDatabaseSortCondition.proto"), 0);
}

}  // namespace
