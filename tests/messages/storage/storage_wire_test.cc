// Wire form of the stored object information and the sound-database types:
// exact bytes both ways, the forms a peer may send that we must accept, and
// what survives a parse and re-serialise.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <memory>
#include <string>
#include <vector>

#include "Database/SoundDatabase.pb.h"
#include "Database/SoundDatabaseRecord.pb.h"
#include "Storage/ObjectInfo.pb.h"
#include "support/wire_testing.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Orrery::Test::Bytes;
using Orrery::Test::ExpectGolden;
using Orrery::Test::ExpectParsesTo;
using Orrery::Test::Make;
using Orrery::Test::MessageFactory;
using Orrery::Test::ProtobufLogCapture;
using VeskProtocolMessage::ObjectInfo;
using VeskProtocolMessage::SoundDatabase::DataType;
using VeskProtocolMessage::SoundDatabase::Instrument;
using VeskProtocolMessage::SoundDatabase::Record;
using VeskProtocolMessage::SoundDatabase::Song;

// Returns a new 16-byte string on each call. Cases take a prefix of it with substr when they need
// a shorter value.
std::string Uuid16() { return Bytes("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"); }

//==============================================================================
// Messages built in memory that must serialise to exactly these bytes and parse
// back to an equal message.
struct GoldenCase {
  // Names the case in SCOPED_TRACE output.
  const char* label;
  MessageFactory build;
  // Hex as given to Bytes. Double spaces only separate fields for the reader.
  const char* wire;
};

// Built once on first call as a function-local static, and returned by reference to every caller.
const std::vector<GoldenCase>& GoldenCases() {
  static const std::vector<GoldenCase> cases = {
      {"ObjectInfo all defaults", Make<ObjectInfo>([](ObjectInfo&) {}), ""},
      {"created time 1 is tag + eight bytes",
       Make<ObjectInfo>([](ObjectInfo& m) { m.set_created_unix_time(1); }), "51 01 00 00 00 00 00 00 00"},
      {"three times little-endian", Make<ObjectInfo>([](ObjectInfo& m) {
         // Fixed64 fields go out little-endian. With tag 10*8+1 = 0x51, 0x0102030405060708 becomes
         // 51 08 07 06 05 04 03 02 01.
         m.set_created_unix_time(0x0102030405060708ull);
         m.set_last_modified_unix_time(0xFFFFFFFFFFFFFFFFull);
         m.set_last_accessed_unix_time(0x100);
       }),
       "51 08 07 06 05 04 03 02 01  59 FF FF FF FF FF FF FF FF  61 00 01 00 00 00 00 00 00"},
      {"write_protected true", Make<ObjectInfo>([](ObjectInfo& m) { m.set_write_protected(true); }),
       "D8 01 01"},
      {"write_protected false is absent",
       Make<ObjectInfo>([](ObjectInfo& m) { m.set_write_protected(false); }), ""},
      {"one empty tag", Make<ObjectInfo>([](ObjectInfo& m) { m.add_tag(""); }), "72 00"},
      {"15-byte uuid kept as is", Make<ObjectInfo>([](ObjectInfo& m) { m.set_uuid(Uuid16().substr(0, 15)); }),
       "0A 0F 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE"},
      {"uuid and references are raw bytes", Make<ObjectInfo>([](ObjectInfo& m) {
         m.set_uuid(Uuid16());
         m.add_reference_uuid(Bytes("FF 00"));
         // An empty repeated bytes element is still written. Field 22's tag is 22*8+2 = 178, a
         // two-byte varint (B2 01).
         m.add_reference_uuid("");
       }),
       "0A 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF  B2 01 02 FF 00  B2 01 00"},
      {"every field in number order", Make<ObjectInfo>([](ObjectInfo& m) {
         // Set in reverse to show the writer orders by number, not by set order.
         m.set_write_protected(true);
         m.add_additional_type("t");
         m.set_product("p");
         // 300 goes out as AC 02. The two rows after it also have multi-byte values.
         m.set_bank_and_program(300);
         m.set_is_in_program_bank(true);
         m.add_reference_uuid("r");
         m.set_note("n");
         // A uint32 of 0xFFFFFFFF needs five varint bytes (FF FF FF FF 0F).
         m.set_color_ahsv(0xFFFFFFFFu);
         m.set_system_memory_size(2);
         m.set_pcm_memory_size(1);
         m.set_index_in_collection(7);
         m.set_collection_name("c");
         m.set_rating(5);
         m.add_tag("a");
         m.add_tag("b");
         // 128 is the smallest value needing two varint bytes: 80 01.
         m.set_total_play_second(128);
         m.set_last_accessed_unix_time(3);
         m.set_last_modified_unix_time(2);
         m.set_created_unix_time(1);
         m.add_song_artist("sa");
         m.add_song_title("st");
         m.set_author("au");
         m.add_instrument_sub_category("is");
         m.add_instrument_main_category("im");
         m.add_genre("g1");
         m.add_genre("g2");
         m.set_original_file_path("/f");
         m.set_name("N");
         m.set_uuid("U");
       }),
       "0A 01 55  12 01 4E  1A 02 2F 66  22 02 67 31  22 02 67 32  2A 02 69 6D  32 02 69 73  3A 02 61 75"
       " 42 02 73 74  4A 02 73 61  51 01 00 00 00 00 00 00 00  59 02 00 00 00 00 00 00 00"
       " 61 03 00 00 00 00 00 00 00  68 80 01  72 01 61  72 01 62  78 05  82 01 01 63  88 01 07"
       " 90 01 01  98 01 02  A0 01 FF FF FF FF 0F  AA 01 01 6E  B2 01 01 72  B8 01 01  C0 01 AC 02"
       " CA 01 01 70  D2 01 01 74  D8 01 01"},

      {"Record all defaults", Make<Record>([](Record&) {}), ""},
      {"Record with empty info", Make<Record>([](Record& m) { m.mutable_info(); }), "1A 00"},
      {"Record reference ids packed", Make<Record>([](Record& m) {
         // Proto3 packs these int64s: 22 04 carries 1, 2 and the two-byte 300.
         m.add_reference_id(1);
         m.add_reference_id(2);
         m.add_reference_id(300);
       }),
       "22 04 01 02 AC 02"},
      {"Record negative id and reference are ten-byte varints", Make<Record>([](Record& m) {
         // Negative int64 values are sign-extended, so -1 and -2 each take ten bytes.
         m.set_id(-1);
         m.add_reference_id(-2);
       }),
       "08 FF FF FF FF FF FF FF FF FF 01  22 0A FE FF FF FF FF FF FF FF FF 01"},
      {"Record negative data_type is a ten-byte varint",
       Make<Record>([](Record& m) { m.set_data_type(static_cast<DataType>(-1)); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"Record undeclared data_type 20",
       Make<Record>([](Record& m) { m.set_data_type(static_cast<DataType>(20)); }), "10 14"},
      {"Record full", Make<Record>([](Record& m) {
         m.set_id(42);
         // DATA_TYPE_WAVE_TABLE is 19 (pinned in EnumsAreDenseFromZero), written as 10 13. The
         // info is 2+16 bytes of uuid plus 2+3 of name, giving length 0x17 = 23.
         m.set_data_type(VeskProtocolMessage::SoundDatabase::DATA_TYPE_WAVE_TABLE);
         m.mutable_info()->set_uuid(Uuid16());
         m.mutable_info()->set_name("Pad");
         m.add_reference_id(7);
       }),
       "08 2A  10 13  1A 17 0A 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 12 03 50 61 64  22 01 07"},

      {"Instrument", Make<Instrument>([](Instrument& m) {
         m.set_main_category("Keys");
         m.set_sub_category("EP");
       }),
       "0A 04 4B 65 79 73  12 02 45 50"},
      {"Instrument sub category only",
       Make<Instrument>([](Instrument& m) { m.set_sub_category("\xC3\xA9"); }), "12 02 C3 A9"},
      {"Song", Make<Song>([](Song& m) {
         m.set_title("T");
         m.set_artist("A");
       }),
       "0A 01 54  12 01 41"},
  };
  return cases;
}

// ExpectGolden is handed the built message and the expected hex, and compares serialisation and
// parse-back in both directions.
TEST(StorageWire, GoldenBytesBothWays) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.label);
    ExpectGolden(*c.build(), c.wire);
  }
}

//==============================================================================
// Wire forms a peer may send: what they parse to (declared fields) and what we
// write back (unknown fields kept, after the declared ones).
struct ParseCase {
  const char* label;
  // Builds the message that the input must parse to.
  MessageFactory expected;
  const char* input;
  // What a re-serialise must give; it differs from input wherever the writer normalises.
  const char* rewritten;
};

const std::vector<ParseCase>& ParseCases() {
  static const std::vector<ParseCase> cases = {
      {"unpacked reference ids", Make<Record>([](Record& m) {
         m.add_reference_id(1);
         m.add_reference_id(2);
         m.add_reference_id(300);
       }),
       "20 01 20 02 20 AC 02", "22 04 01 02 AC 02"},
      {"packed and unpacked runs append", Make<Record>([](Record& m) {
         m.add_reference_id(1);
         m.add_reference_id(2);
         m.add_reference_id(3);
       }),
       "22 02 01 02  20 03", "22 03 01 02 03"},
      {"undeclared data_type kept as number",
       Make<Record>([](Record& m) { m.set_data_type(static_cast<DataType>(20)); }), "10 14", "10 14"},
      {"later scalar replaces earlier", Make<Record>([](Record& m) { m.set_id(2); }), "08 01 08 02", "08 02"},
      {"repeated info occurrences merge", Make<Record>([](Record& m) {
         // Two occurrences of field 3 merge into one info: the name comes from the first and the
         // rating from the second. They are rewritten as a single 5-byte entry.
         m.mutable_info()->set_name("a");
         m.mutable_info()->set_rating(3);
       }),
       "1A 03 12 01 61  1A 02 78 03", "1A 05 12 01 61 78 03"},
      {"unknown field kept after declared ones", Make<ObjectInfo>([](ObjectInfo& m) { m.set_rating(1); }),
       "F8 06 2A  78 01", "78 01  F8 06 2A"},
      {"declared number with another wire type kept as unknown", Make<ObjectInfo>([](ObjectInfo&) {}),
       "0D 01 02 03 04", "0D 01 02 03 04"},
      {"unknown field inside info survives the record",
       Make<Record>([](Record& m) { m.mutable_info()->set_name("x"); }), "1A 06 12 01 78 A0 1F 05",
       "1A 06 12 01 78 A0 1F 05"},
      {"bool sent as 2 reads true, written as 1",
       Make<ObjectInfo>([](ObjectInfo& m) { m.set_write_protected(true); }), "D8 01 02", "D8 01 01"},
      {"non-canonical varint for rating", Make<ObjectInfo>([](ObjectInfo& m) { m.set_rating(5); }),
       "78 85 80 80 00", "78 05"},
  };
  return cases;
}

TEST(StorageWire, PeerFormsParseAndRewrite) {
  for (const auto& c : ParseCases()) {
    SCOPED_TRACE(c.label);
    ExpectParsesTo(*c.expected(), c.input, c.rewritten);
  }
}

// An empty parse succeeds with every field at its default. data_type reads as DATA_TYPE_UNKNOWN,
// and no info is present.
TEST(StorageWire, RecordDefaultsAfterEmptyParse) {
  Record record;
  ASSERT_TRUE(record.ParseFromString(""));
  EXPECT_EQ(record.data_type(), VeskProtocolMessage::SoundDatabase::DATA_TYPE_UNKNOWN);
  EXPECT_FALSE(record.has_info());

  // A zero-length entry for field 3 is enough to make info present, even though every field inside
  // it is default.
  ASSERT_TRUE(record.ParseFromString(Bytes("1A 00")));
  EXPECT_TRUE(record.has_info());
}

TEST(StorageWire, TruncatedInputFailsToParse) {
  // Each input is fed to both Record and ObjectInfo. The truncation must fail the parse whether or
  // not the field number is declared by that message.
  const char* inputs[] = {
      "51 01 00 00",           // fixed64 cut short
      "0A 10 00 11",           // uuid length beyond the end
      "22 04 01 02",           // packed run beyond the end
      "1A 05 12 01 61",        // info beyond the end
      "08 FF FF FF FF FF FF",  // varint without its last byte
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Record record;
    ObjectInfo info;
    EXPECT_FALSE(record.ParseFromString(Bytes(input)));
    EXPECT_FALSE(info.ParseFromString(Bytes(input)));
  }
}

//==============================================================================
// Every text field is checked as UTF-8: invalid input fails the whole parse and
// names the field; writing it only logs.
TEST(StorageWire, TextFieldsRejectInvalidUtf8) {
  EXPECT_EQ(Orrery::Test::ExpectUtf8Checked(ObjectInfo()), 13);
  EXPECT_EQ(Orrery::Test::ExpectUtf8Checked(Instrument()), 2);
  EXPECT_EQ(Orrery::Test::ExpectUtf8Checked(Song()), 2);
}

TEST(StorageWire, RecordWithInvalidTextInInfoFailsToParse) {
  ProtobufLogCapture log;
  Record record;
  // 0x42 is field 8 of the nested info with one byte, 0xFF, which never occurs in valid UTF-8. The
  // whole record fails, and the log names that field.
  EXPECT_FALSE(record.ParseFromString(Bytes("08 01  1A 03 42 01 FF")));
  EXPECT_NE(log.text().find("'VeskProtocolMessage.ObjectInfo.song_title'"), std::string::npos) << log.text();
}

TEST(StorageWire, BytesFieldsTakeAnyBytes) {
  ObjectInfo info;
  // The explicit length keeps the embedded zero byte, which the pointer-only constructor would
  // stop at.
  const std::string raw("\xFF\x00\xFE", 3);
  info.set_uuid(raw);
  info.add_reference_uuid(raw);
  ObjectInfo back;
  ASSERT_TRUE(back.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(back.uuid(), raw);
  EXPECT_EQ(back.reference_uuid(0), raw);
}

//==============================================================================
// Peers find these files by their registered names; the declared order of
// messages and imports is part of the file's descriptor.
TEST(StorageSchema, RegisteredFilesAndDeclarationOrder) {
  // What each registered file must declare, with lists in declaration order.
  struct Expected {
    const char* file;
    const char* package;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
  };
  const std::vector<Expected> files = {
      {"Storage/ObjectInfo.proto", "VeskProtocolMessage", {}, {"ObjectInfo"}, {}},
      {"Database/SoundDatabase.proto",
       "VeskProtocolMessage.SoundDatabase",
       {},
       {"Instrument", "Song"},
       {"Column", "DataType"}},
      {"Database/SoundDatabaseRecord.proto",
       "VeskProtocolMessage.SoundDatabase",
       {"Database/SoundDatabase.proto", "Storage/ObjectInfo.proto"},
       {"Record"},
       {}},
  };
  // Make sure the generated units are linked in.
  ASSERT_NE(Record::descriptor(), nullptr);
  ASSERT_NE(Instrument::descriptor(), nullptr);

  // Looks the files up in the generated pool by the path they were registered under, which is how
  // peers find them.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& e : files) {
    SCOPED_TRACE(e.file);
    const auto* file = pool->FindFileByName(e.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), e.package);
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports, messages, enums;
    // Dependencies, messages and enums are collected in declared order, so a reorder fails the
    // comparison.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(imports, e.imports);
    EXPECT_EQ(messages, e.messages);
    EXPECT_EQ(enums, e.enums);
    // The one file option, and no field options anywhere (packing is proto3's default).
    EXPECT_EQ(file->options().ShortDebugString(), "cc_enable_arenas: true");
    EXPECT_EQ(file->service_count(), 0);
    // Every field's options must serialise to zero bytes. Packing therefore comes from proto3
    // itself, not from a per-field option.
    for (int m = 0; m < file->message_type_count(); ++m)
      for (int f = 0; f < file->message_type(m)->field_count(); ++f)
        EXPECT_EQ(file->message_type(m)->field(f)->options().ByteSizeLong(), 0u)
            << file->message_type(m)->field(f)->full_name();
  }
}

TEST(StorageSchema, ObjectInfoFieldsNumberedInDeclarationOrder) {
  const Descriptor* d = ObjectInfo::descriptor();
  // Field i is numbered i+1. With 27 fields, write_protected's tag is 27*8 = 216, a two-byte
  // varint (D8 01), as in the golden rows.
  ASSERT_EQ(d->field_count(), 27);
  for (int i = 0; i < d->field_count(); ++i) EXPECT_EQ(d->field(i)->number(), i + 1) << d->field(i)->name();
  ASSERT_EQ(d->enum_type_count(), 1);
  EXPECT_EQ(d->enum_type(0)->name(), "Version");
}

TEST(StorageSchema, EnumsAreDenseFromZero) {
  // The sound library and the category tables index by these numbers.
  struct Dense {
    const google::protobuf::EnumDescriptor* e;
    int count;
  };
  // Column must have 29 values numbered 0 to 28, and DataType 20 values numbered 0 to 19, each
  // value at the index equal to its number.
  for (const Dense& d : {Dense{VeskProtocolMessage::SoundDatabase::Column_descriptor(), 29},
                         Dense{VeskProtocolMessage::SoundDatabase::DataType_descriptor(), 20}}) {
    SCOPED_TRACE(d.e->full_name());
    ASSERT_EQ(d.e->value_count(), d.count);
    for (int i = 0; i < d.count; ++i) EXPECT_EQ(d.e->value(i)->number(), i) << d.e->value(i)->name();
  }
  // These spot-checks pin single values inside the dense runs. DATA_TYPE_WAVE_TABLE at 19 is also
  // what the full Record golden bytes rely on.
  EXPECT_EQ(VeskProtocolMessage::SoundDatabase::COLUMN_REFERENCE_UUID, 5);
  EXPECT_EQ(VeskProtocolMessage::SoundDatabase::COLUMN_WRITE_PROTECTED, 28);
  EXPECT_EQ(VeskProtocolMessage::SoundDatabase::DATA_TYPE_SOUND_LIST, 16);
  EXPECT_EQ(VeskProtocolMessage::SoundDatabase::DATA_TYPE_WAVE_TABLE, 19);
}

}  // namespace
