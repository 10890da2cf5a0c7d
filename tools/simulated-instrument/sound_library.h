// The simulated instrument's sound library: a small in-memory sound database
// (records by row id) and the sample collections, answering the calls of
// SoundLibraryService that clients make and announcing its changes as the
// sound-library notifications (object id 1). Its row-id sets are written and
// read here, on the generated messages alone, not with the SDK's sets.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "API/Message/ServerMessages.pb.h"
#include "API/Message/SoundLibraryMessages.pb.h"

namespace Orrery::Simulator {

struct Answer;

struct SampleCollection {
  std::string uuid;  // 16 bytes; byte 4 is the vendor code
  std::string name;
  bool preload = false;
  std::uint64_t storage_size_bytes = 0;
  std::uint64_t ram_size_bytes = 0;
};

class SoundLibrary {
public:
  // Starts with two collections ("Factory" by Vesk, "Yelt Strings" by Yelt)
  // and a few sounds in them.
  SoundLibrary();

  //==============================================================================
  // What tests set and see.
  void SetCollections(std::vector<SampleCollection> collections);
  std::vector<SampleCollection> Collections() const;
  // Sounds as records, by row id.
  std::map<std::int64_t, VeskProtocolMessage::SoundDatabase::Record> Sounds() const;
  // From now on the method answers with `result` (after doing its work);
  // nullopt answers normally again.
  void SetResult(const std::string& method, std::optional<VeskProtocolMessage::QueryResult> result);
  std::optional<VeskProtocolMessage::QueryResult> ForcedResult(const std::string& method) const;
  // Each request received, serialised, by method, once recording is on: off
  // by default, so that clients cannot grow the instrument's memory with the
  // requests they send.
  void SetRecordRequests(bool record);
  void RecordRequest(const std::string& method, const std::string& request);
  std::vector<std::string> Requests(const std::string& method) const;

  //==============================================================================
  // One handler per call; each may add notifications to `answer`.
#define ORRERY_SOUND_LIBRARY_CALL(Name)                        \
  void Name(const VeskProtocolMessage::Name##Request& request, \
            VeskProtocolMessage::Name##Response* response, Answer* answer)
  ORRERY_SOUND_LIBRARY_CALL(GetCollectionMultiSampleList);
  ORRERY_SOUND_LIBRARY_CALL(GetRowIdsForUuids);
  ORRERY_SOUND_LIBRARY_CALL(GetMultiSampleRemapTable);
  ORRERY_SOUND_LIBRARY_CALL(RemapMultiSampleReferences);
  ORRERY_SOUND_LIBRARY_CALL(ImportFile);
  ORRERY_SOUND_LIBRARY_CALL(ImportFolder);
  ORRERY_SOUND_LIBRARY_CALL(ImportFromBuffer);
  ORRERY_SOUND_LIBRARY_CALL(UpdateObjectInfo);
  ORRERY_SOUND_LIBRARY_CALL(ExportToBuffer);
  ORRERY_SOUND_LIBRARY_CALL(RebuildDatabase);
  ORRERY_SOUND_LIBRARY_CALL(GetExampleRecord);
  ORRERY_SOUND_LIBRARY_CALL(UpdateMetadata);
  ORRERY_SOUND_LIBRARY_CALL(AddTag);
  ORRERY_SOUND_LIBRARY_CALL(RemoveTag);
  ORRERY_SOUND_LIBRARY_CALL(DeleteSound);
  ORRERY_SOUND_LIBRARY_CALL(DeleteAllSoundsForType);
  ORRERY_SOUND_LIBRARY_CALL(DuplicateSound);
  ORRERY_SOUND_LIBRARY_CALL(GetUniqueStringValues);
  ORRERY_SOUND_LIBRARY_CALL(GetIdsMatchingDataTypes);
  ORRERY_SOUND_LIBRARY_CALL(GetCollectionNames);
  ORRERY_SOUND_LIBRARY_CALL(GetAllCollectionInfo);
  ORRERY_SOUND_LIBRARY_CALL(GetTotalZivaZevevoDataSize);
  ORRERY_SOUND_LIBRARY_CALL(SetCollectionPreload);
  ORRERY_SOUND_LIBRARY_CALL(UpdateProgramInPerformance);
  ORRERY_SOUND_LIBRARY_CALL(PerformSoundConversionTasks);
  ORRERY_SOUND_LIBRARY_CALL(GenerateReport);
#undef ORRERY_SOUND_LIBRARY_CALL

  //==============================================================================
  // Row-id sets on the wire: ascending (begin, end) pairs.
  static void WriteIds(const std::set<std::int64_t>& ids,
                       google::protobuf::RepeatedField<std::int64_t>* field);
  static std::set<std::int64_t> ReadIds(const google::protobuf::RepeatedField<std::int64_t>& field);
  // A 16-byte UUID with `vendor` at byte 4 and `serial` in the last bytes.
  static std::string MakeUuid(int vendor, std::uint64_t serial);

private:
  using Record = VeskProtocolMessage::SoundDatabase::Record;
  using DataType = VeskProtocolMessage::SoundDatabase::DataType;

  // Callers hold mutex_.
  Record& AddSound(DataType type, const std::string& name, const std::string& collection);
  std::set<std::int64_t> Existing(const std::set<std::int64_t>& ids) const;
  const Record* FindByUuid(const std::string& uuid) const;
  void Remap(const google::protobuf::RepeatedPtrField<VeskProtocolMessage::UuidName>& sources,
             const google::protobuf::RepeatedPtrField<std::string>& targets,
             std::vector<std::pair<std::string, std::string>>* pairs, std::string* log) const;
  void ImportNamed(const std::vector<std::string>& names, bool dry_run,
                   google::protobuf::RepeatedPtrField<VeskProtocolMessage::ImportedRecord>* records,
                   Answer* answer);

  mutable std::mutex mutex_;
  std::vector<SampleCollection> collections_;
  std::map<std::int64_t, Record> sounds_;
  std::int64_t next_row_id_ = 1;
  std::uint64_t next_uuid_serial_ = 1;
  std::map<std::string, VeskProtocolMessage::QueryResult> forced_;
  bool record_requests_ = false;
  std::map<std::string, std::vector<std::string>> requests_;
};

}  // namespace Orrery::Simulator
