// Wire form of the notification envelope and its bodies, checked byte for byte.
#include "API/Message/ServerMessages.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using VeskProtocolMessage::ServerPublishMessage;
using Case = ServerPublishMessage::ServerMessageTypeCase;

// "08 05 5A 00" -> the four bytes.
std::string Hex(const std::string& text) {
  // Reads hex text into raw bytes. Any non-hex character, such as a space, is skipped and each two
  // digits make one byte. A lone last digit is dropped.
  std::string out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

// Writes bytes as upper-case hex pairs separated by single spaces, the form Hex reads, so failed
// comparisons print readable output. Empty input gives an empty string.
std::string ToHex(const std::string& bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Counts only the unknown fields kept on this message itself. Unknown fields inside a body are
// counted on that body, not on the envelope.
int UnknownFieldCount(const google::protobuf::Message& message) {
  return message.GetReflection()->GetUnknownFields(message).field_count();
}

// Nine FF bytes plus 01 make the ten-byte varint of -1. Negative varint fields are sign-extended
// to 64 bits, so every -1 in the table takes eleven bytes with its tag.
const std::string kNineFF = Hex("FF FF FF FF FF FF FF FF FF");
// The text is 36 characters long, so its length prefix in the table is 24.
const std::string kUuidText = "0123abcd-4567-89ef-0123-456789abcdef";

// build fills an empty envelope, bytes is its exact wire form, and expected_case is the oneof case
// that parsing those bytes must select.
struct GoldenRow {
  const char* name;
  std::function<void(ServerPublishMessage&)> build;
  std::string bytes;
  Case expected_case;
};

// Every case of the envelope, each from a message built in memory, with the
// bytes it must have on the wire. Positions and counts that make no sense for
// any list of children are here too: they are plain data on the wire, and the
// receiving side is the one that must check them.
std::vector<GoldenRow> GoldenRows() {
  return {
      {"ping",
       [](auto& m) {
         // object_id is field 1 (08 05). Selecting the ping body writes its tag and a zero length
         // even though the body has no fields, because a oneof member is written whenever it is
         // set.
         m.set_object_id(5);
         m.mutable_server_ping();
       },
       Hex("08 05 5A 00"), ServerPublishMessage::kServerPing},
      {"ping_negative_object_id",
       [](auto& m) {
         m.set_object_id(-1);
         m.mutable_server_ping();
       },
       Hex("08") + kNineFF + Hex("01 5A 00"), ServerPublishMessage::kServerPing},
      {"quitting", [](auto& m) { m.mutable_server_quitting(); }, Hex("52 00"),
       ServerPublishMessage::kServerQuitting},
      {"object_deleted",
       [](auto& m) {
         m.set_object_id(42);
         m.mutable_object_deleted();
       },
       Hex("08 2A A2 01 00"), ServerPublishMessage::kObjectDeleted},
      {"enablement_true",
       [](auto& m) {
         m.set_object_id(42);
         m.mutable_object_enablement_changed()->set_enabled(true);
       },
       Hex("08 2A AA 01 02 08 01"), ServerPublishMessage::kObjectEnablementChanged},
      {"enablement_false",
       [](auto& m) {
         m.set_object_id(42);
         // Leaving enabled false keeps the body empty, but the case is still selected, so AA 01 00
         // is written.
         m.mutable_object_enablement_changed();
       },
       Hex("08 2A AA 01 00"), ServerPublishMessage::kObjectEnablementChanged},
      {"renamed",
       [](auto& m) {
         m.set_object_id(42);
         m.mutable_object_renamed()->set_name("abc");
       },
       Hex("08 2A B2 01 05 0A 03 61 62 63"), ServerPublishMessage::kObjectRenamed},
      {"value_about_to_change",
       [](auto& m) {
         m.set_object_id(42);
         m.mutable_object_value_about_to_change();
       },
       Hex("08 2A C2 02 00"), ServerPublishMessage::kObjectValueAboutToChange},
      {"value_changed",
       [](auto& m) {
         m.set_object_id(42);
         // The body length 07 is the four bytes of the nested value plus the three bytes of the
         // text field.
         auto* body = m.mutable_object_value_changed();
         body->mutable_value()->set_int_value(1);
         body->set_value_as_text("1");
       },
       Hex("08 2A CA 02 07 0A 02 10 02 12 01 31"), ServerPublishMessage::kObjectValueChanged},
      {"value_changed_empty_value",
       [](auto& m) {
         m.set_object_id(42);
         // A present but empty value still writes 0A 00 inside the body.
         m.mutable_object_value_changed()->mutable_value();
       },
       Hex("08 2A CA 02 02 0A 00"), ServerPublishMessage::kObjectValueChanged},
      {"descriptor_reassigned",
       [](auto& m) {
         m.set_object_id(42);
         // 300 is the varint AC 02: 300 = 2 × 128 + 44, and 44 with the continuation bit is 0xAC.
         m.mutable_object_value_descriptor_reassigned()->set_value_descriptor_id(300);
       },
       Hex("08 2A D2 02 03 08 AC 02"), ServerPublishMessage::kObjectValueDescriptorReassigned},
      {"info_changed_empty_info",
       [](auto& m) {
         m.set_object_id(42);
         m.mutable_object_info_changed()->mutable_info();
       },
       Hex("08 2A DA 02 02 0A 00"), ServerPublishMessage::kObjectInfoChanged},
      {"database_id_changed",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_database_id_changed();
         // The body length 0x14 = 20 is two bytes of tag and length, the sixteen raw bytes, and
         // two bytes for row_id.
         body->set_uuid(std::string(16, '\x11'));
         body->set_row_id(1);
       },
       Hex("08 2A E2 02 14 0A 10") + std::string(16, '\x11') + Hex("10 01"),
       ServerPublishMessage::kObjectDatabaseIdChanged},
      {"database_id_changed_short_copied_from_uuid",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_database_id_changed();
         // The encoding does not check a uuid's length, so a three-byte value goes out as set.
         body->set_copied_from_uuid("\x01\x02\x03");
         body->set_copied_from_row_id(9);
       },
       Hex("08 2A E2 02 07 1A 03 01 02 03 20 09"), ServerPublishMessage::kObjectDatabaseIdChanged},
      {"child_changed",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_changed();
         body->set_child_index(3);
         body->set_new_child_object_id(7);
         body->set_old_child_object_id(5);
       },
       Hex("08 2A E2 03 06 08 03 10 07 18 05"), ServerPublishMessage::kObjectChildChanged},
      {"child_changed_negative_index",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_changed();
         // -5 is sign-extended to ten bytes (FB, eight FF, 01), so the body grows to 0x0F = 15
         // bytes.
         body->set_child_index(-5);
         body->set_new_child_object_id(7);
         body->set_old_child_object_id(7);
       },
       Hex("08 2A E2 03 0F 08 FB FF FF FF FF FF FF FF FF 01 10 07 18 07"),
       ServerPublishMessage::kObjectChildChanged},
      {"child_added",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_added();
         body->set_start_index(2);
         // child_object_id is packed: one tag 12, a length of 3, then 05 and AC 02.
         body->add_child_object_id(5);
         body->add_child_object_id(300);
       },
       Hex("08 2A EA 03 07 08 02 12 03 05 AC 02"), ServerPublishMessage::kObjectChildAdded},
      {"child_added_start_index_past_any_list",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_added();
         // INT32_MAX is the five-byte varint FF FF FF FF 07.
         body->set_start_index(2147483647);
         body->add_child_object_id(7);
       },
       Hex("08 2A EA 03 09 08 FF FF FF FF 07 12 01 07"), ServerPublishMessage::kObjectChildAdded},
      {"child_removed",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_deleted();
         body->set_start_index(1);
         body->set_num_objects(2);
       },
       Hex("08 2A F2 03 04 08 01 10 02"), ServerPublishMessage::kObjectChildDeleted},
      {"child_removed_negative_start",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_deleted();
         body->set_start_index(-1);
         body->set_num_objects(1);
       },
       Hex("08 2A F2 03 0D 08") + kNineFF + Hex("01 10 01"), ServerPublishMessage::kObjectChildDeleted},
      {"child_removed_negative_count",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_deleted();
         // start_index stays 0 and is left out, so the body holds only tag 10 and the ten-byte
         // varint of -3.
         body->set_num_objects(-3);
       },
       Hex("08 2A F2 03 0B 10 FD FF FF FF FF FF FF FF FF 01"), ServerPublishMessage::kObjectChildDeleted},
      {"child_rearranged",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_rearranged();
         // A zero element of a packed list is still written, unlike a zero scalar, so index 0
         // takes one byte.
         for (int i : {2, 0, 1}) body->add_index(i);
       },
       Hex("08 2A 82 04 05 0A 03 02 00 01"), ServerPublishMessage::kObjectChildRearranged},
      {"child_rearranged_not_a_permutation",
       [](auto& m) {
         m.set_object_id(42);
         auto* body = m.mutable_object_child_rearranged();
         // The packed length 0C is 12: one byte for 5, ten for -1 and one for 0.
         for (int i : {5, -1, 0}) body->add_index(i);
       },
       Hex("08 2A 82 04 0E 0A 0C 05") + kNineFF + Hex("01 00"), ServerPublishMessage::kObjectChildRearranged},
      {"parameter_descriptor_changed",
       [](auto& m) {
         m.set_object_id(9);
         m.mutable_parameter_descriptor_changed();
       },
       Hex("08 09 82 05 00"), ServerPublishMessage::kParameterDescriptorChanged},
      {"undo_status_changed",
       [](auto& m) {
         m.set_object_id(7);
         m.mutable_undo_status_changed()->mutable_status()->set_can_undo(true);
       },
       Hex("08 07 A2 06 04 0A 02 08 01"), ServerPublishMessage::kUndoStatusChanged},
      {"sound_added",
       [](auto& m) {
         m.set_object_id(1);
         // Each call selects the same body and appends to it, so all four ids land in one packed
         // list of four bytes.
         for (int id : {10, 20, 30, 31}) m.mutable_sound_library_sound_added()->add_id_range(id);
       },
       Hex("08 01 E2 12 06 0A 04 0A 14 1E 1F"), ServerPublishMessage::kSoundLibrarySoundAdded},
      {"sound_removed_odd_length",
       [](auto& m) {
         m.set_object_id(1);
         m.mutable_sound_library_sound_removed()->add_id_range(5);
       },
       Hex("08 01 EA 12 03 0A 01 05"), ServerPublishMessage::kSoundLibrarySoundRemoved},
      {"sound_changed_reversed_and_negative_range",
       [](auto& m) {
         m.set_object_id(1);
         // The order and sign of the ids mean nothing to the encoding; -1 again takes ten bytes.
         for (int id : {7, 3, -1, 0}) m.mutable_sound_library_sound_changed()->add_id_range(id);
       },
       Hex("08 01 F2 12 0F 0A 0D 07 03") + kNineFF + Hex("01 00"),
       ServerPublishMessage::kSoundLibrarySoundChanged},
      {"collection_added",
       [](auto& m) {
         m.set_object_id(1);
         auto* body = m.mutable_sound_library_collection_added();
         body->add_name("A");
         body->add_uuid(kUuidText);
       },
       Hex("08 01 FA 12 29 0A 01 41 12 24") + kUuidText, ServerPublishMessage::kSoundLibraryCollectionAdded},
      // Not a UUID, and lists of different lengths: both must reach the
      // receiver as data so that it can drop the notification itself.
      {"collection_removed_uuid_not_a_uuid",
       [](auto& m) {
         m.set_object_id(1);
         auto* body = m.mutable_sound_library_collection_removed();
         body->add_name("Bad");
         // Any valid UTF-8 text goes out unchanged; the malformed-frame rows show that only
         // invalid UTF-8 is refused.
         body->add_uuid("not-a-uuid");
       },
       Hex("08 01 82 13 11 0A 03 42 61 64 12 0A") + "not-a-uuid",
       ServerPublishMessage::kSoundLibraryCollectionRemoved},
      {"collection_removed_lists_differ",
       [](auto& m) {
         m.set_object_id(1);
         auto* body = m.mutable_sound_library_collection_removed();
         body->add_name("A");
         body->add_name("B");
         // The empty uuid is still written as 12 00, because each element of a repeated string is
         // written even when empty. The receiver therefore sees two names and one uuid.
         body->add_uuid("");
       },
       Hex("08 01 82 13 08 0A 01 41 0A 01 42 12 00"), ServerPublishMessage::kSoundLibraryCollectionRemoved},
      {"view_updated", [](auto& m) { m.mutable_sound_database_view_updated(); }, Hex("8A 13 00"),
       ServerPublishMessage::kSoundDatabaseViewUpdated},
      {"preload_changed",
       [](auto& m) {
         m.set_object_id(1);
         auto* body = m.mutable_sound_library_collection_preload_changed();
         // The length argument keeps the embedded zero bytes. Built from the literal alone, the
         // string would stop at the first \x00 and be empty.
         body->set_uuid(std::string("\x00\xFF\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x00", 16));
         body->set_preload(true);
       },
       Hex("08 01 92 13 14 0A 10 00 FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 00 10 01"),
       ServerPublishMessage::kSoundLibraryCollectionPreloadChanged},
      {"preload_changed_short_uuid",
       [](auto& m) {
         m.set_object_id(1);
         m.mutable_sound_library_collection_preload_changed()->set_uuid("\x01");
       },
       Hex("08 01 92 13 03 0A 01 01"), ServerPublishMessage::kSoundLibraryCollectionPreloadChanged},
      {"mixer_feedback",
       [](auto& m) {
         m.set_object_id(1);
         for (int id : {3, -1}) m.mutable_performance_mixer_feedback()->add_feedback_object_id(id);
       },
       Hex("08 01 82 19 0D 0A 0B 03") + kNineFF + Hex("01"), ServerPublishMessage::kPerformanceMixerFeedback},
      {"checkpoint", [](auto& m) { m.mutable_checkpoint()->set_checkpoint_id(7); }, Hex("C2 25 02 08 07"),
       ServerPublishMessage::kCheckpoint},
  };
}

TEST(ServerMessagesGolden, EveryCaseEncodesToItsBytesAndParsesBack) {
  // Each row is checked both ways. The built envelope must write the row's bytes, and those bytes
  // must parse back to the same case and an equal message, with nothing unknown, that writes the
  // same bytes again.
  for (const auto& row : GoldenRows()) {
    SCOPED_TRACE(row.name);
    ServerPublishMessage built;
    row.build(built);
    // Both sides go through ToHex, so a mismatch prints as readable hex.
    EXPECT_EQ(ToHex(built.SerializeAsString()), ToHex(row.bytes));

    ServerPublishMessage parsed;
    ASSERT_TRUE(parsed.ParseFromArray(row.bytes.data(), static_cast<int>(row.bytes.size())));
    EXPECT_EQ(parsed.server_message_type_case(), row.expected_case);
    EXPECT_EQ(parsed.object_id(), built.object_id());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, built));
    EXPECT_EQ(UnknownFieldCount(parsed), 0);
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), ToHex(row.bytes));
  }
}

TEST(ServerMessagesGolden, TableCoversEveryCase) {
  std::set<int> covered;
  // Generated oneof case values equal the member's field number, so this set can be matched
  // against the descriptor's field numbers. Several rows for one case collapse to one entry.
  for (const auto& row : GoldenRows()) covered.insert(row.expected_case);
  const auto* oneof = ServerPublishMessage::descriptor()->FindOneofByName("server_message_type");
  ASSERT_NE(oneof, nullptr);
  // Pinning the count makes a new oneof member fail here until the table gains a row for it.
  EXPECT_EQ(oneof->field_count(), 25);
  for (int i = 0; i < oneof->field_count(); ++i) {
    EXPECT_EQ(covered.count(oneof->field(i)->number()), 1u) << oneof->field(i)->name();
  }
}

//==============================================================================
struct ParseRow {
  const char* name;
  std::string bytes;
  Case expected_case;
  std::int64_t object_id;
  // unknown_fields counts only those kept on the envelope; reencoded is what the parsed envelope
  // must write back.
  int unknown_fields;
  std::string reencoded;
};

// Frames a newer or sloppier server may send: they parse, what the schema does
// not know is kept and written back after the known fields, and repeated or
// competing bodies follow protobuf's merge rules.
TEST(ServerMessagesParse, UnknownCasesAreKeptAndBodiesMerge) {
  const Case kNone = ServerPublishMessage::SERVER_MESSAGE_TYPE_NOT_SET;
  // known_case_wrong_wire_type sends 58, field 11 as a varint, while ping is field 11 as a
  // length-delimited body (5A). The value is therefore kept as unknown and no case is set.
  const std::vector<ParseRow> rows = {
      {"empty_frame", "", kNone, 0, 0, ""},
      {"case_from_newer_server", Hex("08 03 E2 2B 02 08 01"), kNone, 3, 1, Hex("08 03 E2 2B 02 08 01")},
      {"unassigned_case_63", Hex("FA 03 00"), kNone, 0, 1, Hex("FA 03 00")},
      {"known_case_wrong_wire_type", Hex("58 01"), kNone, 0, 1, Hex("58 01")},
      {"unknown_written_after_known", Hex("E2 2B 00 08 04 5A 00"), ServerPublishMessage::kServerPing, 4, 1,
       Hex("08 04 5A 00 E2 2B 00")},
      {"unknown_field_inside_body", Hex("B2 01 02 08 05"), ServerPublishMessage::kObjectRenamed, 0, 0,
       Hex("B2 01 02 08 05")},
      {"later_body_of_other_case_wins", Hex("5A 00 52 00"), ServerPublishMessage::kServerQuitting, 0, 0,
       Hex("52 00")},
      {"same_case_bodies_merge", Hex("08 01 E2 12 04 0A 02 0A 14 E2 12 04 0A 02 1E 1F"),
       ServerPublishMessage::kSoundLibrarySoundAdded, 1, 0, Hex("08 01 E2 12 06 0A 04 0A 14 1E 1F")},
      {"unpacked_child_ids", Hex("EA 03 05 10 05 10 AC 02"), ServerPublishMessage::kObjectChildAdded, 0, 0,
       Hex("EA 03 05 12 03 05 AC 02")},
      {"unpacked_rearrange_entries", Hex("82 04 06 08 02 08 00 08 01"),
       ServerPublishMessage::kObjectChildRearranged, 0, 0, Hex("82 04 05 0A 03 02 00 01")},
      {"bool_any_nonzero", Hex("AA 01 02 08 02"), ServerPublishMessage::kObjectEnablementChanged, 0, 0,
       Hex("AA 01 02 08 01")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServerPublishMessage parsed;
    ASSERT_TRUE(parsed.ParseFromArray(row.bytes.data(), static_cast<int>(row.bytes.size())));
    EXPECT_EQ(parsed.server_message_type_case(), row.expected_case);
    EXPECT_EQ(parsed.object_id(), row.object_id);
    EXPECT_EQ(UnknownFieldCount(parsed), row.unknown_fields);
    // Re-encoding shows the merge rules. In same_case_bodies_merge the two packed lists are joined
    // into one of length 6. Unpacked entries come back packed, and a bool read as 02 is written as
    // 01.
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), ToHex(row.reencoded));
  }
}

TEST(ServerMessagesParse, UnknownBodyFieldIsKeptInTheBody) {
  ServerPublishMessage parsed;
  // Inside the renamed body, 08 is field 1 as a varint, while name is field 1 as a string (0A).
  // The 5 is kept as unknown on the body and name stays empty.
  const std::string bytes = Hex("B2 01 02 08 05");
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.object_renamed().name(), "");
  EXPECT_EQ(UnknownFieldCount(parsed.object_renamed()), 1);
}

// A frame that does not parse is reported as a failure, never as an envelope.
TEST(ServerMessagesParse, MalformedFramesFail) {
  // Each frame breaks one rule. The first body claims 2 bytes with one left, and a varint ends
  // while its continuation bit is set. 0F uses wire type 7, 02 uses field number 0, and 0C ends a
  // group that never started. The rest put FF, never valid in UTF-8, into a text field, which
  // proto3 parsing refuses.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"truncated_body", Hex("08 05 5A 02 08")},
      {"truncated_varint", Hex("08 FF")},
      {"invalid_wire_type", Hex("0F")},
      {"field_number_zero", Hex("02 00")},
      {"end_group_without_start", Hex("0C")},
      {"text_not_an_envelope", "garbage"},
      {"collection_added_name_not_utf8", Hex("08 01 FA 12 03 0A 01 FF")},
      {"collection_added_uuid_not_utf8", Hex("08 01 FA 12 06 0A 01 41 12 01 FF")},
      {"collection_removed_name_not_utf8", Hex("82 13 03 0A 01 FF")},
      {"collection_removed_uuid_not_utf8", Hex("82 13 03 12 01 FF")},
      {"renamed_name_not_utf8", Hex("B2 01 03 0A 01 FF")},
      {"value_text_not_utf8", Hex("CA 02 03 12 01 FF")},
      {"value_string_not_utf8", Hex("CA 02 05 0A 03 2A 01 FF")},
      {"undo_description_not_utf8", Hex("A2 06 05 0A 03 1A 01 FF")},
  };
  for (const auto& [name, bytes] : rows) {
    SCOPED_TRACE(name);
    ServerPublishMessage parsed;
    EXPECT_FALSE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
}

//==============================================================================
// The header is the envelope's first field alone, so it is a prefix of the
// envelope's encoding and fits in MAX_MESSAGE_SIZE_BYTES.
TEST(ServerMessagesHeader, IsThePrefixOfTheEnvelope) {
  VeskProtocolMessage::ServerPublishMessageHeader header;
  header.set_object_id(-1);
  const std::string header_bytes = header.SerializeAsString();
  // Tag 08 plus the ten-byte varint of -1 is 11 bytes, the longest a varint object_id can take, so
  // this is the worst case for the size limit.
  EXPECT_EQ(header_bytes.size(), 11u);
  EXPECT_LE(header_bytes.size(),
            static_cast<size_t>(VeskProtocolMessage::ServerPublishMessageHeader::MAX_MESSAGE_SIZE_BYTES));

  ServerPublishMessage envelope;
  envelope.set_object_id(-1);
  envelope.mutable_server_ping();
  // Both messages hold object_id in field 1 and write it first, so the envelope's bytes are the
  // header's bytes followed by the ping body.
  EXPECT_EQ(ToHex(envelope.SerializeAsString()), ToHex(header_bytes + Hex("5A 00")));
}

// Peers and the stub layer look the file up by name and compare its shape.
TEST(ServerMessagesSchema, FileDescriptorHasTheAgreedShape) {
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("API/Message/ServerMessages.proto");
  // The lookup uses the path the file was compiled under; any other path returns null.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "VeskProtocolMessage");
  EXPECT_TRUE(file->options().cc_enable_arenas());
  EXPECT_EQ(file->service_count(), 0);

  const std::vector<std::string> imports = {
      "API/Message/ObjectPath.proto",       "API/Message/UndoStatus.proto", "Database/SoundDatabase.proto",
      "Database/SoundDatabaseRecord.proto", "Parameter/Value.proto",        "Storage/ObjectInfo.proto"};
  ASSERT_EQ(file->dependency_count(), static_cast<int>(imports.size()));
  // Imports and messages are compared index by index, so reordering them fails here just as adding
  // or removing one does.
  for (int i = 0; i < file->dependency_count(); ++i) EXPECT_EQ(file->dependency(i)->name(), imports[i]);

  const std::vector<std::string> messages = {"ServerPing",
                                             "ServerQuitting",
                                             "NotifyObjectDeleted",
                                             "NotifyObjectRenamed",
                                             "NotifyObjectValueAboutToChange",
                                             "NotifyObjectValueChanged",
                                             "NotifyObjectEnablementChanged",
                                             "NotifyObjectValueDescriptorReassigned",
                                             "NotifyObjectInfoChanged",
                                             "NotifyObjectDatabaseIdChanged",
                                             "NotifyObjectChildAboutToChange",
                                             "NotifyObjectChildAdded",
                                             "NotifyObjectChildRemoved",
                                             "NotifyObjectChildRearranged",
                                             "NotifyObjectChildChanged",
                                             "NotifyParameterDescriptorChanged",
                                             "NotifyUndoStatusChanged",
                                             "NotifySoundLibrarySoundAdded",
                                             "NotifySoundLibrarySoundRemoved",
                                             "NotifySoundLibrarySoundChanged",
                                             "NotifySoundLibraryCollectionAdded",
                                             "NotifySoundLibraryCollectionRemoved",
                                             "NotifySoundDatabaseViewUpdated",
                                             "NotifySoundLibraryCollectionPreloadChanged",
                                             "NotifyPerformanceMixerFeedback",
                                             "NotifyCheckpoint",
                                             "ServerPublishMessageHeader",
                                             "ServerPublishMessage"};
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  for (int i = 0; i < file->message_type_count(); ++i) EXPECT_EQ(file->message_type(i)->name(), messages[i]);

  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "ServerConstants");
  // The heartbeat interval is pinned to 1000 at package scope.
  EXPECT_EQ(VeskProtocolMessage::SERVER_HEARTBEAT_INTERVAL_MS, 1000);
}

}  // namespace
