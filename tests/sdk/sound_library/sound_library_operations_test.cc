// Every operation of the sound-library front-end over TCP against the
// simulated instrument, as one table run three times: answered, answered with
// a failure result, and failed in transport. Then what goes on the wire, the
// deadlines, and null outputs.
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "sound_library_fixture.h"

namespace Orrery::Test {
namespace {

namespace SD = VeskProtocolMessage::SoundDatabase;
using Simulator::Fault;
using std::chrono::milliseconds;

// The collection UUID that the SetCollectionPreload row passes to the instrument.
const std::string kYelt = SoundLibraryStore::MakeUuid(1, 2);

// The UUID of the instrument's sound with this row id (its first six).
Poco::UUID SoundUuid(long long rowId) { return Uuid(SoundLibraryStore::MakeUuid(0, 99 + rowId)); }

// Each id becomes the one-element half-open range {id, id + 1}. For example, Ids({3, 4, 5, 9})
// goes on the wire as the ranges 3-6 and 9-10, as the DeleteSound request check below expects.
SparseSet<long long> Ids(std::initializer_list<long long> ids) {
  SparseSet<long long> set;
  for (const long long id : ids) set.AddRange({id, id + 1});
  return set;
}

// Joins items with commas and no spaces, so an empty container gives "". A row that prints an
// emptied output shows nothing there, as in "false  old".
template <typename Container>
std::string Join(const Container& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ",";
    // Numbers such as row ids and column numbers go through std::to_string. Anything else, strings
    // included, is appended as it stands.
    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(item)>>) {
      text += std::to_string(item);
    } else {
      text += item;
    }
  }
  return text;
}

// Prints the returned bool in the same words the expected strings use.
std::string Flag(bool ok) { return ok ? "true" : "false"; }

// Drops one trailing newline, so a remap log of "Cello: Yelt Strings\n" compares as "Cello: Yelt
// Strings". Logs that were never written, such as "pre", pass through unchanged.
std::string Line(std::string log) {
  if (!log.empty() && log.back() == '\n') log.pop_back();
  return log;
}

// Only the record names are printed, so an expected string pins down which records came back and
// in what order.
std::string Names(const std::vector<SoundLibraryBase::ImportedRecord>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.name);
  return Join(names);
}

//==============================================================================
enum class Mode { kAnswered, kFailureResult, kTransportError };

// One row of the table. `run` turns an operation's return value and outputs into one line of text,
// and the three strings are what that line must be in each Mode. `method` keys both the failure
// result set in the store and the transport fault, which is registered under
// "SoundLibraryService." plus this name.
struct Operation {
  std::string method;  // the rpc it makes
  std::function<std::string(RemoteSoundLibrary&)> run;
  std::string answered, failureResult, transportError;
};

// In this order on one connection: later rows see the earlier rows' edits.
std::vector<Operation> Operations() {
  // Built once and captured by value by the two remap rows. It maps the UUID of row 2 to "Cello".
  const auto remapSources = std::map<Poco::UUID, std::string>{{SoundUuid(2), "Cello"}};
  return {
      {"GetTotalZivaZevevoDataSize",
       [](RemoteSoundLibrary& l) { return std::to_string(l.GetTotalZivaZevevoDataSizeBytes()); },
       // The size counts whatever the result code.
       "398458880", "398458880", "0"},
      {"GetCollectionNames",
       [](RemoteSoundLibrary& l) {
         // Outputs start with a sentinel such as "x" so that the printed text shows whether the
         // call wrote them. "false x" means the output was left as it was.
         std::vector<std::string> names = {"x"};
         const bool ok = l.GetCollectionNames({SD::DATA_TYPE_MULTISAMPLE}, names);
         return Flag(ok) + " " + Join(names);
       },
       "true Factory,Yelt Strings", "false x", "false x"},
      {"GetIdsMatchingDataTypes",
       [](RemoteSoundLibrary& l) {
         // The sentinel id 100 stays in the set on either kind of failure.
         SparseSet<long long> ids = Ids({100});
         const bool ok = l.GetIdsMatchingDataTypes({SD::DATA_TYPE_MULTISAMPLE}, ids);
         return Flag(ok) + " " + Text(ids);
       },
       "true [1-4]", "false [100-101]", "false [100-101]"},
      {"GetUniqueStringValues",
       [](RemoteSoundLibrary& l) {
         // A std::set prints sorted, so the answered values read "Cello,Grand Piano" whatever
         // order they arrive in.
         std::set<std::string> values = {"x"};
         const bool ok = l.GetUniqueStringValues(SD::COLUMN_NAME, values, SD::DATA_TYPE_MULTISAMPLE);
         return Flag(ok) + " " + Join(values);
       },
       "true Cello,Grand Piano", "false x", "false x"},
      {"GetRowIdsForUuids",
       [](RemoteSoundLibrary& l) {
         std::vector<long long> rows = {9};
         const bool ok = l.GetRowIdsForUuids({SoundUuid(1), SoundUuid(2)}, rows);
         return Flag(ok) + " " + Join(rows);
       },
       "true 1,2", "false 9", "false 9"},
      // One UUID without a record: fewer row ids than UUIDs is failure.
      {"GetRowIdsForUuids",
       [](RemoteSoundLibrary& l) {
         // SoundUuid(99) has no record, so the reply holds two row ids for three UUIDs.
         std::vector<long long> rows = {9};
         const bool ok = l.GetRowIdsForUuids({SoundUuid(1), SoundUuid(99), SoundUuid(2)}, rows);
         return Flag(ok) + " " + Join(rows);
       },
       "false 9", "false 9", "false 9"},
      {"GetExampleRecord",
       [](RemoteSoundLibrary& l) {
         // The columns print sorted as "3,7". With a failure result they come back emptied but the
         // record keeps "old". With a transport error both are left as they were.
         std::set<int> columns = {7, 3};
         SD::Record record;
         record.mutable_info()->set_name("old");
         const bool ok = l.GetExampleRecord(Ids({2}), columns, record);
         return Flag(ok) + " " + Join(columns) + " " + record.info().name();
       },
       // Any answer empties the columns.
       "true 3,7 Cello", "false  old", "false 3,7 old"},
      {"GetCollectionMultiSampleList",
       [](RemoteSoundLibrary& l) {
         // The answer is appended after the "pre" entry, so the first name received is list[1].
         // The `ok &&` guard keeps list[1] from being read when nothing was appended.
         std::vector<std::pair<Poco::UUID, std::string>> list = {{Poco::UUID(), "pre"}};
         const bool ok = l.GetCollectionMultiSampleList(list, {"Yelt Strings"});
         std::vector<std::string> names;
         for (const auto& entry : list) names.push_back(entry.second);
         // Checks that the appended Cello entry carries the UUID of row 3.
         return Flag(ok) + " " + Join(names) + (ok && list[1].first == SoundUuid(3) ? " uuid" : "");
       },
       "true pre,Cello uuid", "false pre", "false pre"},
      {"GetMultiSampleRemapTable",
       [remapSources](RemoteSoundLibrary& l) {
         std::map<Poco::UUID, Poco::UUID> table;
         std::string log = "pre";
         // On success the table holds one mapping, row 2's UUID to row 3's, and the log is
         // replaced. On failure both outputs are left as they were.
         const bool ok = l.GetMultiSampleRemapTable(remapSources, {"Yelt Strings"}, &table, &log);
         return Flag(ok) + " " + std::to_string(table.size()) + " " + Line(log) +
                (ok && table[SoundUuid(2)] == SoundUuid(3) ? " mapped" : "");
       },
       "true 1 Cello: Yelt Strings mapped", "false 0 pre", "false 0 pre"},
      {"RemapMultiSampleReferences",
       [remapSources](RemoteSoundLibrary& l) {
         std::string log = "pre";
         const int changed = l.RemapAllMultiSampleReferences(remapSources, {"Yelt Strings"}, &log);
         return std::to_string(changed) + " " + Line(log);
       },
       // The log and the count are the outcome, whatever the result code.
       "1 Cello: Yelt Strings", "1 Cello: Yelt Strings", "0 pre"},
      {"ExportToBuffer",
       [](RemoteSoundLibrary& l) {
         std::string buffer = "pre";
         // The answered buffer holds a serialized SD::Record for row 1. When parsing fails or the
         // call fails, the raw buffer is printed instead, so "false pre" shows it was untouched.
         const bool ok = l.ExportToBuffer(1, &buffer);
         SD::Record record;
         return Flag(ok) + " " + (record.ParseFromString(buffer) && ok ? record.info().name() : buffer);
       },
       "true Grand Piano", "true Grand Piano", "false pre"},
      {"GenerateReport",
       [](RemoteSoundLibrary& l) {
         std::string report = "pre";
         // Asks for a report with 2 passed as its second argument. Only a transport error leaves
         // "pre" in place.
         const bool ok = l.GenerateReport(&report, 2);
         return Flag(ok) + " " + Line(report);
       },
       // A failure result empties the report.
       "true Report 2: 6 sounds in 2 collections", "false ", "false pre"},
      {"SetCollectionPreload",
       [](RemoteSoundLibrary& l) { return Flag(l.SetCollectionPreload(Uuid(kYelt), true)); }, "true", "false",
       "false"},
      {"AddTag",
       [](RemoteSoundLibrary& l) {
         std::vector<std::string> tags = {"warm", "soft"};
         // The tags vector is input only, and it reads the same in every mode.
         const bool ok = l.AddTag(Ids({1}), tags);
         return Flag(ok) + " " + Join(tags);
       },
       "true warm,soft", "false warm,soft", "false warm,soft"},
      {"RemoveTag",
       [](RemoteSoundLibrary& l) {
         std::vector<std::string> tags = {"soft"};
         return Flag(l.RemoveTag(Ids({1}), tags));
       },
       "true", "false", "false"},
      {"UpdateMetadata",
       [](RemoteSoundLibrary& l) {
         SD::Record record;
         record.mutable_info()->set_name("Piano");
         // Renames row 1 to "Piano" through the name column only.
         return Flag(l.UpdateMetadata(1LL, {SD::COLUMN_NAME}, record));
       },
       "true", "false", "false"},
      {"UpdateObjectInfo",
       [](RemoteSoundLibrary& l) {
         VPM::ObjectInfo info;
         // MakeUuid(0, 101) is SoundUuid(2), since 99 + 2 = 101. On success the row id 2 comes
         // back, and on failure the -1 sentinel stays.
         info.set_uuid(SoundLibraryStore::MakeUuid(0, 101));
         info.set_name("Cello 2");
         long long row = -1;
         const bool ok = l.UpdateObjectInfo(info, row);
         return Flag(ok) + " " + std::to_string(row);
       },
       "true 2", "false -1", "false -1"},
      {"UpdateProgramInPerformance",
       [](RemoteSoundLibrary& l) {
         SoundLibraryBase::UpdateProgramInPerformanceResult result;
         SoundLibraryBase::UpdateProgramInPerformanceOption option;
         option.makeBackup = true;
         const bool ok = l.UpdateProgramInPerformance(Ids({5}), option, result);
         // Each record prints as performanceRowId/backupRowId followed by its old and new program
         // names. In the answered case row 5 was backed up to row 7.
         std::string text = Flag(ok) + " records=" + std::to_string(result.records.size());
         for (const auto& r : result.records) {
           text += " " + std::to_string(r.performanceRowId) + "/" + std::to_string(r.backupRowId) + " " +
                   Join(r.oldProgramNames) + " -> " + Join(r.newProgramNames);
         }
         return text;
       },
       // The records are kept also when the result is a failure.
       "true records=1 5/7 Live Set program -> Live Set program (updated)",
       "false records=1 5/7 Live Set program -> Live Set program (updated)", "false records=0"},
      {"PerformSoundConversionTasks",
       [](RemoteSoundLibrary& l) {
         SparseSet<long long> ids = Ids({100});
         // The set is both input and output. An answer replaces it with [6-7], a failure result
         // empties it, and a transport error leaves [100-101].
         const bool ok = l.PerformSoundConversionTasks(&ids, true);
         return Flag(ok) + " " + Text(ids);
       },
       "true [6-7]", "false []", "false [100-101]"},
      {"DuplicateSound",
       [](RemoteSoundLibrary& l) {
         SoundLibraryBase::DuplicateResult result;
         // The sentinel 0 shows that new ids are added after what is already there. Row 99 has no
         // record, so it lands in failedIds while row 2's copy gets id 8.
         result.resultIds = {0};  // appended to
         SoundLibraryBase::DuplicateOption option;
         option.shouldRename = true;
         const bool ok = l.DuplicateSound({2, 99}, option, result);
         return Flag(ok) + " ids=" + Join(result.resultIds) + " failed=" + Join(result.failedIds) +
                " uuids=" + std::to_string(result.resultUuids.size());
       },
       "true ids=0,8 failed=99 uuids=1", "false ids=0 failed= uuids=0", "false ids=0 failed= uuids=0"},
      {"ImportFile",
       [](RemoteSoundLibrary& l) {
         SoundLibraryBase::ImportOption option;
         option.path = Poco::Path("/a/b/Snare.wav");
         SoundLibraryBase::ImportResult result;
         // The 9 becomes 0 in every mode, so the result is reset before the call, unlike
         // ImportFolder below.
         result.numFilesImported = 9;  // reset first
         const bool ok = l.ImportFile(option, result);
         return Flag(ok) + " files=" + std::to_string(result.numFilesImported) +
                " records=" + std::to_string(result.numRecordsImported) + " " +
                Names(result.importedRecords) + " skipped=" + std::to_string(result.skippedFiles.size());
       },
       "true files=1 records=1 Snare.wav skipped=0", "false files=0 records=0  skipped=0",
       "false files=0 records=0  skipped=0"},
      {"ImportFolder",
       [](RemoteSoundLibrary& l) {
         SoundLibraryBase::ImportOption option;
         option.path = Poco::Path("/a/Loops/");
         SoundLibraryBase::ImportResult result;
         // On success the folder yields two records, and readme.txt is listed as skipped.
         result.numFilesImported = 9;  // left alone on failure
         const bool ok = l.ImportFilesFromFolder(option, result);
         return Flag(ok) + " files=" + std::to_string(result.numFilesImported) + " " +
                Names(result.importedRecords) + " " + Join(result.skippedFiles);
       },
       "true files=2 Loops 1,Loops 2 /a/Loops/readme.txt", "false files=9  ", "false files=9  "},
      {"ImportFromBuffer",
       [](RemoteSoundLibrary& l) {
         SoundLibraryBase::ImportResult result;
         // Two buffers, "Tom" and "Hat", each give one record, named after its buffer.
         const bool ok = l.ImportFromBuffers({"Tom", "Hat"}, SoundLibraryBase::ImportOption(), result);
         return Flag(ok) + " records=" + std::to_string(result.numRecordsImported) + " " +
                Names(result.importedRecords);
       },
       "true records=2 Tom,Hat", "false records=0 ", "false records=0 "},
      {"RebuildDatabase",
       [](RemoteSoundLibrary& l) {
         SoundLibraryBase::ImportResult result;
         // Reset to 0 on failure. On success 13 files are counted.
         result.numFilesImported = 9;
         const bool ok = l.RebuildDatabase(result);
         return Flag(ok) + " files=" + std::to_string(result.numFilesImported);
       },
       "true files=13", "false files=0", "false files=0"},
      // A buffer that holds no sound gets no record: fewer records than
      // buffers is failure, with the result left reset.
      {"ImportFromBuffer",
       [](RemoteSoundLibrary& l) {
         SoundLibraryBase::ImportResult result;
         result.numRecordsImported = 9;
         // The empty second buffer yields no record. The expected line is "false records=0" in all
         // three modes.
         const bool ok = l.ImportFromBuffers({"Clap", ""}, SoundLibraryBase::ImportOption(), result);
         return Flag(ok) + " records=" + std::to_string(result.numRecordsImported) + " " +
                Names(result.importedRecords);
       },
       "false records=0 ", "false records=0 ", "false records=0 "},
      {"DeleteSound",
       [](RemoteSoundLibrary& l) {
         // Ends the sequence with deletions after every row that reads or edits rows 1-5 has run.
         return Flag(l.DeleteSound(Ids({3, 4, 5, 9})));
       },
       "true", "false", "false"},
      {"DeleteAllSoundsForType",
       [](RemoteSoundLibrary& l) { return Flag(l.DeleteAllSoundsForType({SD::DATA_TYPE_SAMPLE})); }, "true",
       "false", "false"},
  };
}

// The fixture gains a Mode parameter, so the table runs once for each of the three modes.
class SoundLibraryOperations : public SoundLibraryTest, public testing::WithParamInterface<Mode> {};

TEST_P(SoundLibraryOperations, Table) {
  Connect();
  const std::vector<Operation> operations = Operations();
  // Every fault or result is armed before any row runs. Two methods appear in two rows each, and
  // setting them twice does no harm.
  for (const Operation& op : operations) {
    if (GetParam() == Mode::kFailureResult) Store().SetResult(op.method, VPM::RESULT_GENERIC_FAILURE);
    if (GetParam() == Mode::kTransportError) {
      Fault refused;
      refused.kind = Fault::Kind::kErrorHeader;
      instrument->SetFault("SoundLibraryService." + op.method, refused);
    }
  }
  for (const Operation& op : operations) {
    // Labels a failure with its method name. Repeated methods share a label, and the expected
    // string tells their rows apart.
    SCOPED_TRACE(op.method);
    const std::string& expected = GetParam() == Mode::kAnswered        ? op.answered
                                  : GetParam() == Mode::kFailureResult ? op.failureResult
                                                                       : op.transportError;
    EXPECT_EQ(op.run(Library()), expected);
  }
}

// Names the three instances, so that reports read for example
// Modes/SoundLibraryOperations.Table/TransportError.
INSTANTIATE_TEST_SUITE_P(Modes, SoundLibraryOperations,
                         testing::Values(Mode::kAnswered, Mode::kFailureResult, Mode::kTransportError),
                         [](const testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param == Mode::kAnswered        ? "Answered"
                                              : info.param == Mode::kFailureResult ? "FailureResult"
                                                                                   : "TransportError");
                         });

//==============================================================================
template <typename Request>
Request LastRequest(SoundLibraryStore& store, const std::string& method) {
  // Parses the newest request the store recorded for `method`. This relies on the fixture
  // constructor switching recording on. When nothing was recorded it adds a test failure and
  // returns a default request, so the checks that follow fail too rather than crash.
  Request request;
  const auto requests = store.Requests(method);
  EXPECT_FALSE(requests.empty()) << method;
  if (!requests.empty()) {
    EXPECT_TRUE(request.ParseFromString(requests.back()));
  }
  return request;
}

template <typename Field>
std::vector<long long> Values(const Field& field) {
  return std::vector<long long>(field.begin(), field.end());
}

TEST_F(SoundLibraryTest, RequestsCarryTheirArgumentsInWireOrder) {
  Connect();
  ASSERT_TRUE(Library().DeleteSound(Ids({3, 4, 5, 9})));
  // The four ids collapse into two ranges, [3,6) and [9,10), sent as flat begin/end pairs.
  EXPECT_EQ(Values(LastRequest<VPM::DeleteSoundRequest>(Store(), "DeleteSound").id_range()),
            (std::vector<long long>{3, 6, 9, 10}));

  SD::Record record;
  record.mutable_info()->set_name("Piano");
  ASSERT_TRUE(Library().UpdateMetadata(42LL, {SD::COLUMN_TAG, SD::COLUMN_NAME}, record));
  const auto metadata = LastRequest<VPM::UpdateMetadataRequest>(Store(), "UpdateMetadata");
  EXPECT_EQ(Values(metadata.id_range()), (std::vector<long long>{42, 43}));
  // TAG is passed before NAME, yet the request carries NAME first.
  EXPECT_EQ(Values(metadata.column_to_update()), (std::vector<long long>{SD::COLUMN_NAME, SD::COLUMN_TAG}));
  EXPECT_EQ(metadata.example_record().info().name(), "Piano");
  // The largest id has no set of its own (its end would not fit): refused
  // without a call.
  EXPECT_FALSE(Library().UpdateMetadata(LLONG_MAX, {SD::COLUMN_NAME}, record));
  // Still one recorded request, which shows the LLONG_MAX call sent nothing.
  EXPECT_EQ(Store().Requests("UpdateMetadata").size(), 1u);

  std::string log;
  const Poco::UUID low = SoundUuid(1), high = SoundUuid(2);
  // Sources are given high-first and targets "Zeta" first, yet the request carries "A" (low) and
  // "Alpha" first. The log is not checked, because only the request matters here.
  Library().RemapAllMultiSampleReferences({{high, "B"}, {low, "A"}}, {"Zeta", "Alpha"}, &log);
  const auto remap =
      LastRequest<VPM::RemapMultiSampleReferencesRequest>(Store(), "RemapMultiSampleReferences");
  ASSERT_EQ(remap.source_uuid_name_size(), 2);
  EXPECT_EQ(remap.source_uuid_name(0).name(), "A");
  EXPECT_EQ(Uuid(remap.source_uuid_name(0).uuid()), low);
  EXPECT_EQ(remap.target_bank_name(0), "Alpha");

  SoundLibraryBase::ImportOption option;
  option.path = Poco::Path("/Samples/Kick.wav");
  option.soundListNameToCreate = "Drums";
  option.makeUnique = true;
  // Each import option set here is checked as a field of the recorded ImportFile request below.
  option.dryRun = true;
  SoundLibraryBase::ImportResult result;
  ASSERT_TRUE(Library().ImportFile(option, result));
  const auto import = LastRequest<VPM::ImportFileRequest>(Store(), "ImportFile");
  EXPECT_EQ(import.path(), "/Samples/Kick.wav");
  EXPECT_EQ(import.sound_list_name_to_create(), "Drums");
  EXPECT_TRUE(import.make_unique());
  EXPECT_TRUE(import.dry_run());
}

// The remap table waits at least 30 s whatever the ordinary deadline; other
// calls keep the ordinary one.
TEST_F(SoundLibraryTest, RemapTableWaitsLongerThanOrdinaryCalls) {
  Connect();
  // The 300 ms default deadline is shorter than the 900 ms delay. GetCollectionNames therefore
  // times out, while the remap table call, with its longer deadline, still gets its answer.
  client.SetDefaultDeadline(300);
  Fault slow;
  slow.kind = Fault::Kind::kDelay;
  slow.delay = milliseconds(900);
  instrument->SetFault("GetMultiSampleRemapTable", slow);
  instrument->SetFault("GetCollectionNames", slow);
  std::map<Poco::UUID, Poco::UUID> table;
  std::string log;
  EXPECT_TRUE(Library().GetMultiSampleRemapTable({{SoundUuid(2), "Cello"}}, {"Yelt Strings"}, &table, &log));
  std::vector<std::string> names;
  EXPECT_FALSE(Library().GetCollectionNames({}, names));
}

// Null outputs give false or 0 and send nothing.
TEST_F(SoundLibraryTest, NullOutputsFailWithoutACall) {
  Connect();
  RemoteSoundLibrary& l = Library();
  // Each null output is checked on its own. For the remap table, a null table and a null log are
  // each enough to refuse the call.
  EXPECT_EQ(l.RemapAllMultiSampleReferences({{SoundUuid(2), "Cello"}}, {"Yelt Strings"}, nullptr), 0);
  std::string log;
  std::map<Poco::UUID, Poco::UUID> table;
  EXPECT_FALSE(l.GetMultiSampleRemapTable({}, {}, nullptr, &log));
  EXPECT_FALSE(l.GetMultiSampleRemapTable({}, {}, &table, nullptr));
  EXPECT_FALSE(l.ExportToBuffer(1, nullptr));
  EXPECT_FALSE(l.PerformSoundConversionTasks(nullptr, true));
  EXPECT_FALSE(l.GenerateReport(nullptr, 1));
  // Recording has been on since the fixture was built, so an empty list proves that none of these
  // calls sent a request.
  for (const char* method : {"RemapMultiSampleReferences", "GetMultiSampleRemapTable", "ExportToBuffer",
                             "PerformSoundConversionTasks", "GenerateReport"}) {
    EXPECT_TRUE(Store().Requests(method).empty()) << method;
  }
}

}  // namespace
}  // namespace Orrery::Test
