// Wire form of the object service's messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/ObjectMessages.pb.h"
#include "wire.h"

namespace {

using namespace VeskProtocolMessage;
using objectwire::Build;
using objectwire::Bytes;
using objectwire::Decoding;
using objectwire::Encoding;
using objectwire::Hex;

// Object id 5 as an ObjectPath record: 0A 02 08 05.
void Id5(ObjectPath* path) { path->set_id(5); }

// The field is marked deprecated but still travels; reach it without the
// accessor's deprecation warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetDeprecated(GetDigestResponse& digest) { digest.set_deprecated(true); }
// Reads the flag inside the same warning-free region as the setter, so tests can confirm that it
// survives parsing, merging and copying.
bool Deprecated(const GetDigestResponse& digest) { return digest.deprecated(); }
#pragma GCC diagnostic pop

// Returns length bytes that count up from 0. Uuid(16) gives 00 01 … 0F. The 15- and 17-byte rows
// use this to show that the bytes field keeps any length as written and does not require sixteen.
std::string Uuid(int length) {
  std::string bytes;
  for (int i = 0; i < length; ++i) bytes += static_cast<char>(i);
  return bytes;
}

//==============================================================================
// Identity, tree, digests and files.

const std::vector<Encoding>& TreeEncodings() {
  // Built on the first call and kept for the rest of the run. Each row holds a label, a message
  // filled by its lambda, and the hex the serializer must produce. A tag byte is the field number
  // times 8 plus the wire type: 08 is field 1 varint, 0A is field 1 length-delimited, 10 is field
  // 2 varint. Proto3 omits a scalar at its default value, so a row that sets only defaults expects
  // an empty string.
  static const std::vector<Encoding> rows = {
      {"id request carries the path text directly",
       Build<GetIDRequest>([](auto& r) { r.set_object_path("|"); }), "0A 01 7C"},
      {"id 300", Build<GetIDResponse>([](auto& r) { r.set_object_id(300); }), "10 AC 02"},
      {"negative result takes ten bytes",
       Build<GetIDResponse>([](auto& r) { r.set_result(static_cast<QueryResult>(-1)); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"name request by id", Build<GetNameRequest>([](auto& r) { Id5(r.mutable_object_path()); }),
       "0A 02 08 05"},
      {"name request by path", Build<GetNameRequest>([](auto& r) { r.mutable_object_path()->set_path("|"); }),
       "0A 03 12 01 7C"},
      {"name", Build<GetNameResponse>([](auto& r) { r.set_name("Osc"); }), "12 03 4F 73 63"},
      {"full path", Build<GetFullPathResponse>([](auto& r) { r.set_full_path("|a"); }), "12 02 7C 61"},
      {"digest request for id 0 still carries the path",
       Build<GetDigestRequest>([](auto& r) { r.mutable_object_path()->set_id(0); }), "0A 02 08 00"},
      {"child ids packed", Build<GetDigestResponse>([](auto& r) {
         // 300 takes two varint bytes. Its low seven bits, 0x2C, get the continuation bit to make
         // AC, and 300 >> 7 = 2 follows. With the 01 for the first id the packed body is three
         // bytes long, which gives the 03 after tag 4A (field 9, length-delimited).
         r.add_child_id(1);
         r.add_child_id(300);
       }),
       "4A 03 01 AC 02"},
      {"no child ids, nothing written", Build<GetDigestResponse>([](auto& r) { r.mutable_child_id(); }), ""},
      {"value_as_text alone", Build<GetDigestResponse>([](auto& r) { r.set_value_as_text("abc"); }),
       "B2 01 03 61 62 63"},
      {"deprecated", Build<GetDigestResponse>([](auto& r) { SetDeprecated(r); }), "40 01"},
      {"value set but empty", Build<GetDigestResponse>([](auto& r) { r.mutable_value(); }), "22 00"},
      {"every field, in number order with two-byte tags from 16 on", Build<GetDigestResponse>([](auto& r) {
         // Every field gets a non-default value so that each one appears. The expected bytes run
         // strictly by field number. From field 16 on, the tag needs two varint bytes: 80 01 is
         // field 16 (database_row_id 8) and 8A 01 is field 17 (object_info).
         r.set_result(RESULT_NO_OBJECT);
         r.set_object_id(2);
         r.set_name("n");
         // Inside the value record, 10 02 carries int_value 1 as 02, a zigzag encoding.
         r.mutable_value()->set_int_value(1);
         // value_as_text is set fifth, but it is field 22, so it is written last as B2 01 01 74.
         r.set_value_as_text("t");
         r.set_value_editable(true);
         r.set_value_descriptor_id(3);
         r.set_enabled(true);
         SetDeprecated(r);
         r.add_child_id(4);
         r.set_undo_manager_id(5);
         r.set_is_storable(true);
         r.set_storage_type_name("s");
         r.set_storage_version(6);
         r.set_child_storage_type_name("c");
         r.add_database_type(7);
         r.set_database_row_id(8);
         // An empty object_info is still written, as 8A 01 00, because a set message field has
         // presence even when it holds nothing.
         r.mutable_object_info();
         r.add_parent_id(9);
         r.set_copied_from_database_uuid("u");
         r.set_copied_from_database_row_id(10);
         r.set_full_path("p");
       }),
       "08 01 10 02 1A 01 6E 22 02 10 02 28 01 30 03 38 01 40 01 4A 01 04 50 05 58 01 62 01 73 68 06"
       " 72 01 63 7A 01 07 80 01 08 8A 01 00 92 01 01 09 9A 01 01 75 A0 01 0A AA 01 01 70 B2 01 01 74"},
      {"copied-from uuid of 15 bytes kept as is",
       Build<GetDigestResponse>([](auto& r) { r.set_copied_from_database_uuid(Uuid(15)); }),
       "9A 01 0F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"},
      {"copied-from uuid of 17 bytes kept as is",
       Build<GetDigestResponse>([](auto& r) { r.set_copied_from_database_uuid(Uuid(17)); }),
       "9A 01 11 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
      {"multiple digests request", Build<GetMultipleDigestsRequest>([](auto& r) {
         // Repeated message fields are never packed. Each path becomes its own 0A record, one
         // addressed by id and one by path text.
         r.add_object_path()->set_id(1);
         r.add_object_path()->set_path("|");
       }),
       "0A 02 08 01 0A 03 12 01 7C"},
      {"multiple digests, one record each, empty ones too", Build<GetMultipleDigestsResponse>([](auto& r) {
         // The second digest holds only defaults but still produces 12 00, because every element
         // of a repeated message field is written.
         r.add_digest()->set_object_id(1);
         r.add_digest();
       }),
       "12 02 10 01 12 00"},
      {"deep digest", Build<GetDeepDigestResponse>([](auto& r) {
         // RESULT_GENERIC_FAILURE is written as 07 under tag 08. The nested digest carries only
         // name, field 3, as 1A 01 61.
         r.set_result(RESULT_GENERIC_FAILURE);
         r.add_digest()->set_name("a");
       }),
       "08 07 12 03 1A 01 61"},
      {"number of children", Build<GetNumChildrenResponse>([](auto& r) { r.set_num_children(3); }), "10 03"},
      {"child request", Build<GetChildRequest>([](auto& r) {
         // Id5 contributes the path record first. child_index follows as field 2, 10 02.
         Id5(r.mutable_object_path());
         r.set_child_index(2);
       }),
       "0A 02 08 05 10 02"},
      {"child answer", Build<GetChildResponse>([](auto& r) { r.set_object_id(6); }), "10 06"},
      {"write to file", Build<WriteToFileRequest>([](auto& r) {
         // WriteToFileRequest and ReadFromFileRequest number their fields the same way, so this
         // row and the next expect identical bytes.
         Id5(r.mutable_object_path());
         r.set_file_path("/a");
       }),
       "0A 02 08 05 12 02 2F 61"},
      {"read from file", Build<ReadFromFileRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         r.set_file_path("/a");
       }),
       "0A 02 08 05 12 02 2F 61"},
      {"file answers", Build<ReadFromFileResponse>([](auto& r) { r.set_result(RESULT_FILE_IO_ERROR); }),
       "08 03"},
      {"buffer answer OK and empty", Build<WriteToBufferResponse>([](auto& r) { r.set_buffer(""); }), ""},
      {"buffer bytes are not text",
       Build<WriteToBufferResponse>([](auto& r) { r.set_buffer(std::string("\xff\x00", 2)); }),
       "12 02 FF 00"},
  };
  return rows;
}

TEST(ObjectWire, TreeGoldenEncodings) {
  for (const Encoding& row : TreeEncodings()) objectwire::CheckEncoding(row);
}

//==============================================================================
// Defaults, buffers, database and child editing.

const std::vector<Encoding>& EditingEncodings() {
  // Most answers here carry only defaults and serialize to nothing. The requests show which fields
  // survive once their defaults are dropped.
  static const std::vector<Encoding> rows = {
      {"write-as-defaults OK", Build<WriteAsDefaultsResponse>([](auto&) {}), ""},
      {"read-from-buffer OK", Build<ReadFromBufferResponse>([](auto&) {}), ""},
      {"delete OK", Build<DeleteChildResponse>([](auto&) {}), ""},
      {"rearrange OK", Build<RearrangeChildResponse>([](auto&) {}), ""},
      {"no default settings",
       Build<HasDefaultSettingsResponse>([](auto& r) { r.set_has_default_settings(false); }), ""},
      {"has default settings",
       Build<HasDefaultSettingsResponse>([](auto& r) { r.set_has_default_settings(true); }), "10 01"},
      {"recall undoably", Build<RecallDefaultSettingsRequest>([](auto& r) {
         // should_be_undoable true becomes 10 01. If it were false, only the path record would
         // remain.
         Id5(r.mutable_object_path());
         r.set_should_be_undoable(true);
       }),
       "0A 02 08 05 10 01"},
      {"recall answer",
       Build<RecallDefaultSettingsResponse>([](auto& r) { r.set_had_default_settings(true); }), "10 01"},
      {"read from buffer", Build<ReadFromBufferRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // The buffer is a bytes field, so 00 and FF are written exactly as given.
         r.set_buffer(std::string("\x00\xff", 2));
         r.set_should_be_undoable(true);
       }),
       "0A 02 08 05 12 02 00 FF 18 01"},
      {"create: change_type ahead of the positions", Build<CreateChildRequest>([](auto& r) {
         // In CreateChildRequest, change_type is field 2. Its 10 01 therefore comes before
         // start_index (18 03) and num_objects (20 01).
         Id5(r.mutable_object_path());
         r.set_change_type(OBJECT_CHANGED_INTERNALLY);
         r.set_start_index(3);
         r.set_num_objects(1);
       }),
       "0A 02 08 05 10 01 18 03 20 01"},
      {"delete: change_type last", Build<DeleteChildRequest>([](auto& r) {
         // DeleteChildRequest numbers the same fields differently: start_index is field 2,
         // num_objects field 3 and change_type field 4. The change_type therefore comes out last
         // as 20 01.
         Id5(r.mutable_object_path());
         r.set_change_type(OBJECT_CHANGED_INTERNALLY);
         r.set_start_index(3);
         r.set_num_objects(1);
       }),
       "0A 02 08 05 10 03 18 01 20 01"},
      {"rearrange 2, 0, 1 by user action", Build<RearrangeChildRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         for (int i : {2, 0, 1}) r.add_index(i);
         // OBJECT_CHANGED_BY_USER_ACTION is enum value 0, the default, so nothing follows the
         // packed indexes 12 03 02 00 01.
         r.set_change_type(OBJECT_CHANGED_BY_USER_ACTION);
       }),
       "0A 02 08 05 12 03 02 00 01"},
      {"rearrange with a single 0 is still written", Build<RearrangeChildRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // A lone 0 is still written as 12 01 00. A repeated field is written whenever it has
         // elements, whatever their values.
         r.add_index(0);
       }),
       "0A 02 08 05 12 01 00"},
      {"rearrange entry -1 takes ten bytes", Build<RearrangeChildRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // A negative int32 is sign-extended to 64 bits, so -1 becomes nine FF bytes and then 01.
         // That makes the packed length 0A.
         r.add_index(-1);
       }),
       "0A 02 08 05 12 0A FF FF FF FF FF FF FF FF FF 01"},
      {"created children at 4", Build<CreateChildResponse>([](auto& r) {
         // start_index 4 appears as 10 04. The next row leaves it at 0, and the 10 record
         // disappears.
         r.set_start_index(4);
         r.add_child_object_id(7);
         r.add_child_object_id(8);
       }),
       "10 04 1A 02 07 08"},
      {"created children at 0", Build<CreateChildResponse>([](auto& r) {
         r.add_child_object_id(7);
         r.add_child_object_id(8);
       }),
       "1A 02 07 08"},
      {"write to database, row 0 and no uuid",
       Build<WriteToDatabaseRequest>([](auto& r) { Id5(r.mutable_object_path()); }), "0A 02 08 05"},
      {"write to database with a uuid", Build<WriteToDatabaseRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         r.set_database_row_id(9);
         // Uuid(16) gives 00 through 0F, written under tag 1A (field 3) with length 10.
         r.set_new_uuid(Uuid(16));
       }),
       "0A 02 08 05 10 09 1A 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
      {"written row", Build<WriteToDatabaseResponse>([](auto& r) { r.set_database_row_id(12); }), "10 0C"},
      {"copy from database", Build<CopyFromDatabaseRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         r.set_database_row_id(2);
         // OBJECT_CHANGED_INTERNALLY is 1, so change_type appears as 18 01 after the row id 10 02.
         r.set_change_type(OBJECT_CHANGED_INTERNALLY);
       }),
       "0A 02 08 05 10 02 18 01"},
      {"copy answer with empty info",
       Build<CopyFromDatabaseResponse>([](auto& r) { r.mutable_object_info(); }), "12 00"},
      {"copy answer without info", Build<CopyFromDatabaseResponse>([](auto&) {}), ""},
      {"dynamic children",
       Build<HasDynamicChildrenResponse>([](auto& r) { r.set_has_dynamic_children(true); }), "10 01"},
      {"can create child", Build<CanCreateChildResponse>([](auto& r) { r.set_can_create_child(true); }),
       "10 01"},
      {"can create type", Build<CanCreateTypeRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // The type name is written as its four ASCII bytes with length 04 under field 2.
         r.set_storage_type_name("Prog");
       }),
       "0A 02 08 05 12 04 50 72 6F 67"},
      {"change_type outside the enum",
       Build<DeleteChildRequest>([](auto& r) { r.set_change_type(static_cast<ObjectChangeType>(7)); }),
       "20 07"},
      {"negative change_type",
       Build<CreateChildRequest>([](auto& r) { r.set_change_type(static_cast<ObjectChangeType>(-2)); }),
       "10 FE FF FF FF FF FF FF FF FF 01"},
  };
  return rows;
}

TEST(ObjectWire, EditingGoldenEncodings) {
  for (const Encoding& row : EditingEncodings()) objectwire::CheckEncoding(row);
}

//==============================================================================
// Values, info, diagnostics, modulation and pools.

const std::vector<Encoding>& ValueEncodings() {
  // These rows cover values, object info, diagnostics, modulation and pool requests. Several of
  // them show field order and default omission inside nested records.
  static const std::vector<Encoding> rows = {
      {"get-value: result is field 2",
       Build<GetValueResponse>([](auto& r) { r.set_result(RESULT_NO_OBJECT); }), "10 01"},
      {"get-value: value record before result", Build<GetValueResponse>([](auto& r) {
         // result is set first, yet the bytes start with the value record (field 1). Serialization
         // follows field numbers, not the order of the setter calls.
         r.set_result(RESULT_NO_OBJECT);
         r.mutable_value()->set_int_value(1);
       }),
       "0A 02 10 02 10 01"},
      {"set-value OK", Build<SetValueResponse>([](auto&) {}), ""},
      {"set value internally", Build<SetValueRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // string_value is field 5 of the value record (tag 2A), and change_type 1 follows as 18
         // 01.
         r.mutable_value()->set_string_value("x");
         r.set_change_type(OBJECT_CHANGED_INTERNALLY);
       }),
       "0A 02 08 05 12 03 2A 01 78 18 01"},
      {"set value by user action writes no change_type", Build<SetValueRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // int_value 0 is still written inside the value record as 10 00, unlike a plain proto3
         // scalar at its default. change_type at 0 is dropped.
         r.mutable_value()->set_int_value(0);
         r.set_change_type(OBJECT_CHANGED_BY_USER_ACTION);
       }),
       "0A 02 08 05 12 02 10 00"},
      {"suggest value", Build<SuggestValueRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // 1.0f has the IEEE bit pattern 3F800000. It is written little-endian as 00 00 80 3F
         // under tag 25, which is field 4 with the 32-bit wire type.
         r.mutable_value()->set_float_value(1.0f);
       }),
       "0A 02 08 05 12 05 25 00 00 80 3F"},
      {"step -1", Build<SetValueByRelativeStepsRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // As with other int32 fields, -1 takes ten varint bytes.
         r.set_step(-1);
       }),
       "0A 02 08 05 10 FF FF FF FF FF FF FF FF FF 01"},
      {"step 0, fine, by user action", Build<SetValueByRelativeStepsRequest>([](auto& r) {
         // step 0, coarse_change false and change_type 0 are all defaults, so only the path record
         // remains.
         Id5(r.mutable_object_path());
         r.set_step(0);
         r.set_coarse_change(false);
         r.set_change_type(OBJECT_CHANGED_BY_USER_ACTION);
       }),
       "0A 02 08 05"},
      {"coarse step internally", Build<SetValueByRelativeStepsRequest>([](auto& r) {
         // No path is set here, so the bytes start at field 2: step 2, coarse true, change_type 1.
         r.set_step(2);
         r.set_coarse_change(true);
         r.set_change_type(OBJECT_CHANGED_INTERNALLY);
       }),
       "10 02 18 01 20 01"},
      {"request to object 0", Build<DebugStringRequest>([](auto& r) { r.mutable_object_path()->set_id(0); }),
       "0A 02 08 00"},
      {"has value", Build<HasValueResponse>([](auto& r) { r.set_has_value(true); }), "10 01"},
      {"descriptor id",
       Build<GetParameterDescriptorResponse>([](auto& r) { r.set_value_descriptor_id(300); }), "10 AC 02"},
      {"enabled", Build<IsEnabledResponse>([](auto& r) { r.set_enabled(true); }), "10 01"},
      {"set object info", Build<SetObjectInfoRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // name is field 2 inside the object info (12 01 61). That three-byte record is wrapped as
         // field 2 of the request.
         r.mutable_object_info()->set_name("a");
       }),
       "0A 02 08 05 12 03 12 01 61"},
      {"debug string", Build<DebugStringResponse>([](auto& r) { r.set_debug_string("ok"); }), "12 02 6F 6B"},
      {"no modulation targets", Build<CollectModulationTargetsResponse>([](auto&) {}), ""},
      {"one modulation target", Build<CollectModulationTargetsResponse>([](auto& r) {
         // The digest's object_id is field 2 (10 03) and value_descriptor_id is field 6 (30 04),
         // the same numbers as in GetDigestResponse.
         auto* digest = r.add_digest();
         digest->set_object_id(3);
         digest->set_value_descriptor_id(4);
       }),
       "12 04 10 03 30 04"},
      {"program pool 0", Build<GetProgramFromPoolRequest>([](auto& r) { r.set_pool_id(0); }), ""},
      {"program pool 7", Build<GetProgramFromPoolRequest>([](auto& r) { r.set_pool_id(7); }), "08 07"},
      {"performance pool 0", Build<GetPerformanceFromPoolRequest>([](auto& r) { r.set_pool_id(0); }), ""},
      {"performance from pool", Build<GetPerformanceFromPoolResponse>([](auto& r) { r.set_object_id(2); }),
       "10 02"},
      {"modulated values of two objects", Build<GetModulatedValuesRequest>([](auto& r) {
         // Each path is its own 0A record, as with any repeated message field.
         r.add_object_path()->set_id(1);
         r.add_object_path()->set_id(2);
       }),
       "0A 02 08 01 0A 02 08 02"},
      {"modulated values packed", Build<GetModulatedValuesResponse>([](auto& r) {
         // Two packed floats make a body of 08 bytes. -0.5f has the bit pattern BF000000, written
         // as 00 00 00 BF.
         r.add_value(1.0f);
         r.add_value(-0.5f);
       }),
       "12 08 00 00 80 3F 00 00 00 BF"},
      {"no modulated values", Build<GetModulatedValuesResponse>([](auto& r) { r.mutable_value(); }), ""},
  };
  return rows;
}

TEST(ObjectWire, ValueGoldenEncodings) {
  for (const Encoding& row : ValueEncodings()) objectwire::CheckEncoding(row);
}

//==============================================================================

TEST(ObjectWire, NonCanonicalInputDecodes) {
  // Each row gives input hex and the message that parsing it must yield. The rows cover wire forms
  // the serializer never produces but the parser must still accept.
  const std::vector<Decoding> rows = {
      {"zero bytes are RESULT_OK and id 0", "", Build<GetIDResponse>([](auto&) {})},
      {"child ids unpacked", "48 01 48 AC 02", Build<GetDigestResponse>([](auto& r) {
         // 48 is field 9 with the varint wire type, the unpacked form of child_id. The parser
         // accepts it even though serialization packs the field.
         r.add_child_id(1);
         r.add_child_id(300);
       })},
      {"child ids packed and unpacked mixed", "4A 01 01 48 02 4A 01 03",
       Build<GetDigestResponse>([](auto& r) {
         // Packed and unpacked pieces append in input order: 1 from a packed run, 2 unpacked, then
         // 3 packed again.
         for (int id : {1, 2, 3}) r.add_child_id(id);
       })},
      {"database types unpacked", "78 05 78 06", Build<GetDigestResponse>([](auto& r) {
         // 78 is field 15 as a varint, so database_type arrives unpacked.
         r.add_database_type(5);
         r.add_database_type(6);
       })},
      {"parent ids unpacked then packed", "90 01 07 92 01 01 08", Build<GetDigestResponse>([](auto& r) {
         // 90 01 is field 18 as a varint and 92 01 is the same field packed. Both forms append to
         // parent_id in turn.
         r.add_parent_id(7);
         r.add_parent_id(8);
       })},
      {"a later scalar replaces the earlier", "10 01 10 02",
       Build<GetDigestResponse>([](auto& r) { r.set_object_id(2); })},
      {"a later message merges into the earlier", "8A 01 03 12 01 61 8A 01 03 3A 01 62",
       Build<GetDigestResponse>([](auto& r) {
         // The two object_info records (8A 01, field 17) merge. The first sets name (12 01 61) and
         // the second sets author (3A 01 62), so the result holds both.
         r.mutable_object_info()->set_name("a");
         r.mutable_object_info()->set_author("b");
       })},
      {"rearrange index unpacked", "0A 02 08 05 10 02 10 00 10 01", Build<RearrangeChildRequest>([](auto& r) {
         Id5(r.mutable_object_path());
         // The unpacked entries 10 02, 10 00 and 10 01 rebuild the same 2, 0, 1 list that the
         // encoding table writes packed.
         for (int i : {2, 0, 1}) r.add_index(i);
       })},
      {"created ids unpacked", "18 07 18 08", Build<CreateChildResponse>([](auto& r) {
         // 18 is field 3 as a varint, one created id per record.
         r.add_child_object_id(7);
         r.add_child_object_id(8);
       })},
      {"bool varint 2 is true", "10 02",
       Build<HasDynamicChildrenResponse>([](auto& r) { r.set_has_dynamic_children(true); })},
      {"change_type 7 stays 7", "20 07",
       Build<DeleteChildRequest>([](auto& r) { r.set_change_type(static_cast<ObjectChangeType>(7)); })},
      {"modulated values unpacked", "15 00 00 80 3F 15 00 00 00 BF",
       Build<GetModulatedValuesResponse>([](auto& r) {
         // 15 is field 2 with the 32-bit wire type, one float per record.
         r.add_value(1.0f);
         r.add_value(-0.5f);
       })},
      {"modulated values mixed", "15 00 00 80 3F 12 04 00 00 00 BF",
       Build<GetModulatedValuesResponse>([](auto& r) {
         // A lone 32-bit record followed by a packed run of four bytes still yields 1.0 then -0.5.
         r.add_value(1.0f);
         r.add_value(-0.5f);
       })},
      {"get-value fields in any order", "10 01 0A 02 10 02", Build<GetValueResponse>([](auto& r) {
         // The input puts result before value, the reverse of the serializer's order. It parses to
         // the same message as the encoding row.
         r.set_result(RESULT_NO_OBJECT);
         r.mutable_value()->set_int_value(1);
       })},
  };
  for (const Decoding& row : rows) objectwire::CheckDecoding(row);
}

// The flag is parsed alone, merged into a message that already has object_id 4, and then copied.
// The copy must keep both values.
TEST(ObjectWire, DeprecatedSurvivesParseMergeAndCopy) {
  GetDigestResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes("40 01")));
  GetDigestResponse merged;
  merged.set_object_id(4);
  // MergeFrom adds the parsed flag and keeps the object_id that was already set.
  merged.MergeFrom(parsed);
  GetDigestResponse copied;
  copied.CopyFrom(merged);
  EXPECT_TRUE(Deprecated(copied));
  // Both fields are written in number order: object_id (field 2) first, then the flag (field 8).
  EXPECT_EQ(Hex(copied.SerializeAsString()), "10 04 40 01");
}

// Unset message fields read back as the shared default instances. Comparing addresses shows that
// reading them does not allocate a sub-message.
TEST(ObjectWire, UnsetMessageFieldsReadAsDefaultInstances) {
  SetValueRequest request;
  EXPECT_FALSE(request.has_object_path());
  EXPECT_EQ(&request.object_path(), &ObjectPath::default_instance());
  EXPECT_EQ(&request.value(), &Value::default_instance());
  // An unset change_type reads as enum value 0, OBJECT_CHANGED_BY_USER_ACTION.
  EXPECT_EQ(request.change_type(), OBJECT_CHANGED_BY_USER_ACTION);

  SetObjectInfoRequest info;
  EXPECT_EQ(&info.object_info(), &ObjectInfo::default_instance());
  // Reading object_info through the const accessor sets nothing, so the request still serializes
  // to no bytes.
  EXPECT_EQ(info.SerializeAsString(), "");
}

}  // namespace
