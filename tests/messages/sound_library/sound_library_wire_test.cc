// Wire form of the sound-library messages and the search and sort conditions:
// golden bytes as one table, then what a reader accepts beyond the canonical
// form (unpacked lists, undeclared fields and enum numbers, oneof members).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../client/service_schema.h"
#include "API/Message/SoundLibraryMessages.pb.h"
#include "Database/SoundDatabaseSearchCondition.pb.h"
#include "Database/SoundDatabaseSortCondition.pb.h"

namespace VPM = VeskProtocolMessage;
namespace SD = VeskProtocolMessage::SoundDatabase;
using golden::Row;
using Orrery::Test::Bytes;
using Orrery::Test::ExpectParsesTo;
using Orrery::Test::Hex;
using Orrery::Test::Make;

namespace {

// A UUID's 16 bytes as they travel: 00 11 22 ... FF.
const std::string kUuidHex = "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
const std::string kUuid = Bytes(kUuidHex);
const std::string kMinusOne = "FF FF FF FF FF FF FF FF FF 01";

// The cases for the search and sort conditions. Each Row is a name, a factory that builds the
// message, and the exact hex the message must serialise to; "" means the message writes no bytes
// at all.
std::vector<Row> ConditionRows() {
  return {
      {"EmptySearchConditionIsEmpty", Make<SD::SearchCondition>([](auto&) {}), ""},
      {"EmptySortConditionIsEmpty", Make<SD::SortCondition>([](auto&) {}), ""},
      {"SortByNameDescending", Make<SD::SortCondition>([](auto& m) {
         // A repeated sub-message entry is written length-prefixed. Its key and order are plain
         // varints inside that entry.
         auto* key = m.add_sort_key_order();
         key->set_key(SD::SortCondition::KEY_NAME);
         key->set_order(SD::SortCondition::ORDER_DESCENDING);
       }),
       "0A 04 08 01 10 02"},
      {"AllZeroSortKeyIsStillAnEntry", Make<SD::SortCondition>([](auto& m) { m.add_sort_key_order(); }),
       "0A 00"},
      {"SearchDataTypesPacked", Make<SD::SearchCondition>([](auto& m) {
         // Proto3 packs repeated enums by default, so both values share one length-delimited
         // record under tag 0A instead of taking two tags.
         m.add_data_type(SD::DATA_TYPE_PROGRAM);
         m.add_data_type(SD::DATA_TYPE_PERFORMANCE);
       }),
       "0A 02 04 05"},
      {"SearchColourPacked", Make<SD::SearchCondition>([](auto& m) { m.add_color(300); }), "42 02 AC 02"},
      // Field 13 goes before field 14 although it is declared after it.
      {"WriteProtectedBeforeExcludedTypes", Make<SD::SearchCondition>([](auto& m) {
         // These are set out of number order. Field 13's tag is 13*8+2 = 0x6A and field 14's tag
         // is 14*8+2 = 0x72, and the writer emits 6A first.
         m.add_exclude_additional_type("a");
         m.mutable_write_protected()->set_write_protected(true);
       }),
       "6A 02 08 01 72 01 61"},
      {"PresentZeroRatingIsWritten", Make<SD::SearchCondition>([](auto& m) { m.mutable_rating(); }), "52 00"},
      {"EmptyTagGroupIsWritten", Make<SD::SearchCondition>([](auto& m) { m.add_tag_group(); }), "22 00"},
  };
}

// The cases for view, count and row-id requests and responses. The Ok response serialising to
// nothing means its result field is zero when left at default.
std::vector<Row> ViewRows() {
  return {
      {"OkResponseIsEmpty", Make<VPM::CountResultsResponse>([](auto&) {}), ""},
      {"ReadColumnsPacked", Make<VPM::CreateViewRequest>([](auto& m) {
         m.add_read_column(SD::COLUMN_NAME);
         m.add_read_column(SD::COLUMN_AUTHOR);
       }),
       "0A 02 03 09"},
      {"UndeclaredColumnKeepsItsNumber",
       Make<VPM::CreateViewRequest>([](auto& m) { m.add_read_column(static_cast<SD::Column>(200)); }),
       "0A 02 C8 01"},
      {"PresentEmptySortCondition", Make<VPM::CreateViewRequest>([](auto& m) { m.mutable_sort_condition(); }),
       "12 00"},
      {"NegativeIndexTakesTenBytes", Make<VPM::GetRowIDOfIndexRequest>([](auto& m) {
         m.set_view_id(5);
         // An int64 of -1 is sign-extended to 64 bits, and at 7 bits per varint byte that needs
         // ten bytes. The packed record's length byte is therefore 0A.
         m.add_index(-1);
       }),
       "08 05 12 0A " + kMinusOne},
      {"RowIdsForUuids", Make<VPM::GetRowIdsForUuidsRequest>([](auto& m) { m.add_uuid(kUuid); }),
       "0A 10 " + kUuidHex},
  };
}

// The cases for import, export, record reads and example-record requests.
std::vector<Row> ImportExportRows() {
  return {
      // Field 8 is declared after fields 9 and 10 but written before them.
      {"ImportFileResponseInNumberOrder", Make<VPM::ImportFileResponse>([](auto& m) {
         // These are set in a different order from the bytes that follow. The writer goes by field
         // number, so field 8 (tag 42) comes between field 2 and field 9.
         m.set_num_records_imported(2);
         m.add_imported_record()->set_row_id(5);
         m.set_num_object_infos_updated(1);
       }),
       "10 02 42 02 10 05 48 01"},
      {"ImportFolderResponseInNumberOrder", Make<VPM::ImportFolderResponse>([](auto& m) {
         m.set_num_files_imported(1);
         // An imported record left empty is still written as the zero-length entry 5A 00.
         m.add_imported_record();
         m.set_num_pcm_bank_files_imported(3);
       }),
       "10 01 5A 00 68 03"},
      {"FileDifferencesPacked", Make<VPM::ImportedRecord>([](auto& m) {
         // Packed bools take one byte each, so three values give a 3-byte record.
         m.add_file_difference(true);
         m.add_file_difference(false);
         m.add_file_difference(true);
       }),
       "22 03 01 00 01"},
      {"ReadRecordByRowIdZeroIsWritten", Make<VPM::ReadRecordRequest>([](auto& m) { m.set_row_id(0); }),
       "08 00"},
      {"ReadRecordByUuid", Make<VPM::ReadRecordRequest>([](auto& m) { m.set_uuid(kUuid); }),
       "12 10 " + kUuidHex},
      {"ReadRecordByNothingIsEmpty", Make<VPM::ReadRecordRequest>([](auto&) {}), ""},
      {"RebuildDatabaseRequestIsEmpty", Make<VPM::RebuildDatabaseRequest>([](auto&) {}), ""},
      {"EmptyBufferIsStillWritten", Make<VPM::ExportToBufferResponse>([](auto& m) {
         // Each element of a repeated bytes field is written even when empty, giving 12 00 before
         // 12 01 78.
         m.add_buffer("");
         m.add_buffer("x");
       }),
       "12 00 12 01 78"},
      {"ExampleRecordRequest", Make<VPM::GetExampleRecordRequest>([](auto& m) {
         // Both id_range and column are packed. Column 7 has no declared name here, so it is cast
         // and written as its number.
         m.add_id_range(10);
         m.add_id_range(20);
         m.add_column(SD::COLUMN_NAME);
         m.add_column(static_cast<SD::Column>(7));
       }),
       "0A 02 0A 14 12 02 03 07"},
  };
}

// The cases for tag, metadata, delete, duplicate and unique-value requests. The two lambdas are
// shared so that paired rows fill identical fields.
std::vector<Row> EditingRows() {
  // The same filler is used for AddTag and RemoveTag, so the two rows pin that the two messages
  // lay out tag and id_range under the same numbers.
  auto tag = [](auto& m) {
    m.add_id_range(5);
    m.add_id_range(8);
    m.add_tag("abc");
  };
  auto metadata = [](auto& m) {
    m.add_id_range(1);
    m.add_id_range(2);
    m.add_column_to_update(SD::COLUMN_NAME);
    m.add_column_to_update(SD::COLUMN_TAG);
  };
  return {
      {"AddTag", Make<VPM::AddTagRequest>(tag), "0A 02 05 08 12 03 61 62 63"},
      {"RemoveTagIsTheSame", Make<VPM::RemoveTagRequest>(tag), "0A 02 05 08 12 03 61 62 63"},
      {"MetadataWithEmptyExampleRecord", Make<VPM::UpdateMetadataRequest>([metadata](auto& m) {
         // Calling mutable_example_record after the shared fields makes field 3 present but empty
         // (1A 00). The next row, without that call, omits it.
         metadata(m);
         m.mutable_example_record();
       }),
       "0A 02 01 02 12 02 03 10 1A 00"},
      {"MetadataWithoutExampleRecord", Make<VPM::UpdateMetadataRequest>(metadata), "0A 02 01 02 12 02 03 10"},
      {"OkDeleteResponseIsEmpty", Make<VPM::DeleteSoundResponse>([](auto&) {}), ""},
      {"FailureResponse",
       Make<VPM::AddTagResponse>([](auto& m) { m.set_result(VPM::RESULT_GENERIC_FAILURE); }), "08 07"},
      {"DuplicateRequest", Make<VPM::DuplicateSoundRequest>([](auto& m) {
         // 300 is the varint AC 02: its low 7 bits, 0x2C, are written with the continuation bit as
         // 0xAC, followed by 300 >> 7 = 2.
         m.add_source_id(300);
         m.set_should_rename(true);
       }),
       "0A 02 AC 02 10 01"},
      {"DuplicateResponse", Make<VPM::DuplicateSoundResponse>([](auto& m) {
         // 1000 is the varint E8 07. The uuid is written as 22 10 followed by the 16 raw bytes;
         // field 1 is left empty and so does not appear.
         m.add_result_id(1000);
         m.add_failed_id(7);
         m.add_result_uuid(kUuid);
       }),
       "12 02 E8 07 1A 01 07 22 10 " + kUuidHex},
      {"UniqueValuesOfZeroColumnAndTypeIsEmpty", Make<VPM::GetUniqueStringValuesRequest>([](auto&) {}), ""},
      {"UniqueValuesOfNamesOfSamples", Make<VPM::GetUniqueStringValuesRequest>([](auto& m) {
         // Both fields are set to nonzero values so they appear. The row above shows that leaving
         // both at zero writes nothing.
         m.set_column(SD::COLUMN_NAME);
         m.set_data_type(SD::DATA_TYPE_SAMPLE);
       }),
       "08 03 10 01"},
      {"DeleteAllProgramsAndPerformances", Make<VPM::DeleteAllSoundsForTypeRequest>([](auto& m) {
         m.add_data_type(SD::DATA_TYPE_PROGRAM);
         m.add_data_type(SD::DATA_TYPE_PERFORMANCE);
       }),
       "0A 02 04 05"},
      {"NegativeRowIdTakesTenBytes", Make<VPM::DeleteSoundRequest>([](auto& m) { m.add_id_range(-1); }),
       "0A 0A " + kMinusOne},
  };
}

// The cases for collection, preload and program-in-performance messages.
std::vector<Row> CollectionRows() {
  return {
      {"AllCollectionInfoRequestIsEmpty", Make<VPM::GetAllCollectionInfoRequest>([](auto&) {}), ""},
      {"TotalDataSizeRequestIsEmpty", Make<VPM::GetTotalZivaZevevoDataSizeRequest>([](auto&) {}), ""},
      {"ProgramUpdateWithBackup", Make<VPM::UpdateProgramInPerformanceRequest>([](auto& m) {
         m.add_id_range(5);
         m.add_id_range(9);
         m.set_make_backup(true);
       }),
       "0A 02 05 09 10 01"},
      {"ProgramUpdateWithoutBackup", Make<VPM::UpdateProgramInPerformanceRequest>([](auto& m) {
         // make_backup is left false, so field 2 is dropped and only the packed ids remain.
         m.add_id_range(5);
         m.add_id_range(9);
       }),
       "0A 02 05 09"},
      {"CollectionNamesOfProgramsAndPerformances", Make<VPM::GetCollectionNamesRequest>([](auto& m) {
         m.add_data_type(SD::DATA_TYPE_PROGRAM);
         m.add_data_type(SD::DATA_TYPE_PERFORMANCE);
       }),
       "0A 02 04 05"},
      {"ClearingPreloadCarriesTheUuidOnly",
       Make<VPM::SetCollectionPreloadRequest>([](auto& m) { m.set_collection_uuid(kUuid); }),
       "0A 10 " + kUuidHex},
      {"CollectionInfo", Make<VPM::GetAllCollectionInfoResponse>([](auto& m) {
         // The info entry is written length-prefixed (12 07) around its own name, preload and size
         // fields.
         auto* info = m.add_collection_info();
         info->set_name("A");
         info->set_preload(true);
         info->set_ram_size_bytes(2);
       }),
       "12 07 0A 01 41 18 01 28 02"},
  };
}

// Concatenates every table in a fixed order into one parameter list. Row names must stay unique
// across all parts, because gtest rejects duplicate parameter names.
std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (const auto& part :
       {ConditionRows(), ViewRows(), ImportExportRows(), EditingRows(), CollectionRows()}) {
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return rows;
}

class SoundLibraryMessagesGolden : public testing::TestWithParam<Row> {};

TEST_P(SoundLibraryMessagesGolden, SerialisesAndParsesBack) { golden::CheckRow(GetParam()); }

// golden::RowName turns each row into its test name, so a failure names the row.
INSTANTIATE_TEST_SUITE_P(Table, SoundLibraryMessagesGolden, testing::ValuesIn(AllRows()), golden::RowName);

//==============================================================================
// Input other than the canonical form: what it reads as, and how it is
// written again (fields the schema does not declare are kept, after the rest).
struct Reading {
  // The row's name, used as the gtest parameter name and by operator<<.
  std::string name;
  // Hex that is parsed as given; it may be in a non-canonical form.
  std::string input;
  // Builds the message that the parsed input must equal.
  Orrery::Test::MessageFactory expected;
  // The hex the parsed message must serialise back to.
  std::string rewritten;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Reading& row) { return os << row.name; }

std::vector<Reading> Readings() {
  // Shared expected messages, so the packed and unpacked inputs below are held to the same result.
  auto two_types = Make<SD::SearchCondition>([](auto& m) {
    m.add_data_type(SD::DATA_TYPE_PROGRAM);
    m.add_data_type(SD::DATA_TYPE_PERFORMANCE);
  });
  auto name_and_author = Make<VPM::CreateViewRequest>([](auto& m) {
    m.add_read_column(SD::COLUMN_NAME);
    m.add_read_column(SD::COLUMN_AUTHOR);
  });
  return {
      {"UnpackedDataTypes", "08 04 08 05", two_types, "0A 02 04 05"},
      {"UnpackedReadColumns", "08 03 08 09", name_and_author, "0A 02 03 09"},
      {"PackedAndUnpackedAppendInOrder", "0A 01 03 08 09", name_and_author, "0A 02 03 09"},
      {"UndeclaredKeywordOptionStays", "30 07", Make<SD::SearchCondition>([](auto& m) {
         // A keyword option number that the enum does not declare is read as 7 and written back
         // unchanged.
         m.set_keyword_search_option(static_cast<SD::SearchCondition::KeywordSearchOption>(7));
       }),
       "30 07"},
      {"UnpackedRowIdSet", "08 05 08 08", Make<VPM::DeleteSoundRequest>([](auto& m) {
         // Unpacked varints under tag 08 read into the same list that the packed tag 0A would
         // fill; the writer then packs them.
         m.add_id_range(5);
         m.add_id_range(8);
       }),
       "0A 02 05 08"},
      {"UnpackedFileDifferences", "20 01 20 00 20 01", Make<VPM::ImportedRecord>([](auto& m) {
         m.add_file_difference(true);
         m.add_file_difference(false);
         m.add_file_difference(true);
       }),
       "22 03 01 00 01"},
      {"UnpackedProgramUpdate", "08 05 08 09 10 01",
       Make<VPM::UpdateProgramInPerformanceRequest>([](auto& m) {
         m.add_id_range(5);
         m.add_id_range(9);
         m.set_make_backup(true);
       }),
       "0A 02 05 09 10 01"},
      {"UndeclaredFieldAfterViewId", "38 05 08 01",
       Make<VPM::DeleteViewRequest>([](auto& m) { m.set_view_id(1); }), "08 01 38 05"},
      // 9 is no field of the folder response (it is of the file response).
      {"FolderResponseKeepsFieldNine", "48 01 10 03",
       Make<VPM::ImportFolderResponse>([](auto& m) { m.set_num_files_imported(3); }), "10 03 48 01"},
      {"ImportCountsAroundTheRecords", "48 01 42 02 10 05 10 02", Make<VPM::ImportFileResponse>([](auto& m) {
         // The input puts field 9 first and field 2 last, but the rewrite returns to number order,
         // as in the golden row for this message.
         m.set_num_records_imported(2);
         m.add_imported_record()->set_row_id(5);
         m.set_num_object_infos_updated(1);
       }),
       "10 02 42 02 10 05 48 01"},
      {"LaterOneofMemberWins", "08 05 12 10 " + kUuidHex,
       Make<VPM::ReadRecordRequest>([](auto& m) { m.set_uuid(kUuid); }), "12 10 " + kUuidHex},
      {"TwoRecordsInOrder", "12 02 08 01 12 02 08 02", Make<VPM::ReadRecordsResponse>([](auto& m) {
         m.add_record()->set_id(1);
         m.add_record()->set_id(2);
       }),
       "12 02 08 01 12 02 08 02"},
      {"EmptyBytesReadAsOk", "", Make<VPM::GetRowIdsForUuidsResponse>([](auto&) {}), ""},
  };
}

class SoundLibraryMessagesReading : public testing::TestWithParam<Reading> {};

// The message is parsed from row.input, compared with the expected message, and then re-serialised
// and compared with row.rewritten.
TEST_P(SoundLibraryMessagesReading, ReadsAndWritesBack) {
  const Reading& row = GetParam();
  ExpectParsesTo(*row.expected(), row.input, row.rewritten);
}

// The lambda uses the row's own name, so these names must also be unique within Readings().
INSTANTIATE_TEST_SUITE_P(Table, SoundLibraryMessagesReading, testing::ValuesIn(Readings()),
                         [](const testing::TestParamInfo<Reading>& info) { return info.param.name; });

//==============================================================================
// Bytes fields take anything; the same bytes in a text field beside them fail
// the whole message, also from inside a repeated sub-message.
TEST(SoundLibraryMessagesWire, InvalidUtf8FailsTextButNotBytes) {
  // The same value is placed in a bytes field and in a text field in each pair of cases.
  const std::string bad = "\xC3\x28";
  struct Case {
    std::string name;
    Orrery::Test::MessageFactory make;
    // Whether the serialised message is expected to parse back.
    bool parses;
  };
  const std::vector<Case> cases = {
      {"uuid of a multisample",
       Make<VPM::GetCollectionMultiSampleListResponse>([&](auto& m) { m.add_uuid_name()->set_uuid(bad); }),
       true},
      {"name of a multisample",
       Make<VPM::GetCollectionMultiSampleListResponse>([&](auto& m) { m.add_uuid_name()->set_name(bad); }),
       false},
      {"uuid of an imported record",
       Make<VPM::ImportFolderResponse>([&](auto& m) { m.add_imported_record()->set_uuid(bad); }), true},
      {"skipped file", Make<VPM::ImportFolderResponse>([&](auto& m) { m.add_skipped_file(bad); }), false},
      {"uuid list", Make<VPM::GetRowIdsForUuidsRequest>([&](auto& m) { m.add_uuid(bad); }), true},
      {"tag of a search tag group",
       Make<SD::SearchCondition>([&](auto& m) { m.add_tag_group()->add_tag(bad); }), false},
      {"keyword inside a view request",
       Make<VPM::CreateViewRequest>([&](auto& m) { m.mutable_search_condition()->set_keyword(bad); }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh message is built per case, so no state carries over between cases.
    const auto message = c.make();
    std::string wire;
    {
      // The capture keeps any log output from writing the text field out of the test output. The
      // bytes are still produced, so the verdict rests on the parse alone.
      Orrery::Test::ProtobufLogCapture quiet;
      wire = message->SerializeAsString();
    }
    // New() gives an empty message of the same concrete type to parse into.
    std::unique_ptr<google::protobuf::Message> back(message->New());
    // A second capture silences the parse-side log, which persists to the end of the loop body.
    Orrery::Test::ProtobufLogCapture quiet;
    EXPECT_EQ(back->ParseFromString(wire), c.parses);
  }
}

}  // namespace
