/*
 * Serves the sound library part of the simulated instrument from an in-memory table of sound
 * records keyed by row id, plus a list of sample collections. Each request handler takes mutex_,
 * reads or changes that table, fills its response and, when sounds are added, removed or changed,
 * appends a notification aimed at object 1 to the Answer's notices for the caller to publish. Sets
 * of row ids travel as half-open ranges through WriteIds and ReadIds. The helpers AddSound,
 * Existing, FindByUuid, Remap and ImportNamed take no lock, so callers must already hold mutex_.
 * Tests can replace the collections, force a result per method and record requests through the
 * locked setters.
 */
#include "sound_library.h"

#include <algorithm>
#include <utility>

#include "instrument_services.h"

namespace Orrery::Simulator {

namespace VPM = VeskProtocolMessage;
namespace SD = VeskProtocolMessage::SoundDatabase;

namespace {

// Sound notifications go to object id 1, the sound library's.
constexpr std::int64_t kSoundLibraryObjectId = 1;

// Every sound library notification starts from this message, so all of them name the library's
// object rather than a sound.
VPM::ServerPublishMessage Notice() {
  VPM::ServerPublishMessage message;
  message.set_object_id(kSoundLibraryObjectId);
  return message;
}

// Callers pass 300 for added, 301 for removed and 302 for changed sounds; that value picks the
// message field. An empty set sends nothing, so a call that touched no sound publishes no notice.
void NoticeOfSounds(int which, const std::set<std::int64_t>& ids, Answer* answer) {
  if (ids.empty()) return;
  VPM::ServerPublishMessage message = Notice();
  google::protobuf::RepeatedField<std::int64_t>* field = nullptr;
  if (which == 300) field = message.mutable_sound_library_sound_added()->mutable_id_range();
  if (which == 301) field = message.mutable_sound_library_sound_removed()->mutable_id_range();
  if (which == 302) field = message.mutable_sound_library_sound_changed()->mutable_id_range();
  SoundLibrary::WriteIds(ids, field);
  answer->notices.push_back(std::move(message));
}

// A folder's path may end in "/".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A lone "/" stays as it is because the loop stops at one character. "/a/b//" becomes "/a/b".
  return path;
}

// Examples: "/x/Drums/" trims to "/x/Drums" and gives "Drums"; "kick.wav" has no slash and comes
// back whole; "/" gives an empty name.
std::string LastComponent(const std::string& path) {
  const std::string trimmed = WithoutTrailingSlash(path);
  const auto slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

//==============================================================================
SoundLibrary::SoundLibrary() {
  // Sizes are shifted into MiB: 300 << 20 is 314572800 bytes of storage and 120 << 20 is 125829120
  // bytes of RAM. These collection UUIDs use serials 1 and 2, below the sound serials that start
  // at 100, so no collection UUID equals a sound's.
  collections_ = {
      {MakeUuid(0, 1), "Factory", true, 300u << 20, 120u << 20},
      {MakeUuid(1, 2), "Yelt Strings", false, 80u << 20, 0},
  };
  next_uuid_serial_ = 100;
  // AddSound does not lock, and every other path reaches it with mutex_ held. The constructor
  // keeps the same rule.
  std::lock_guard<std::mutex> lock(mutex_);
  AddSound(SD::DATA_TYPE_MULTISAMPLE, "Grand Piano", "Factory");
  AddSound(SD::DATA_TYPE_MULTISAMPLE, "Cello", "Factory");
  // The same name sits in two collections, so Remap can be seen choosing between banks by the
  // order of the targets.
  AddSound(SD::DATA_TYPE_MULTISAMPLE, "Cello", "Yelt Strings");
  AddSound(SD::DATA_TYPE_PROGRAM, "Warm Pad", "Factory");
  AddSound(SD::DATA_TYPE_PERFORMANCE, "Live Set", "Factory");
  AddSound(SD::DATA_TYPE_SAMPLE, "Kick", "Factory");
}

// Builds 16 bytes: a fixed first byte, the vendor in byte 4, version and variant bytes in 6 and 8,
// and the low 48 bits of the serial big-endian in bytes 10 to 15. Example: vendor 0 and serial 100
// leave every byte from 9 to 14 zero and put 100 in byte 15.
std::string SoundLibrary::MakeUuid(int vendor, std::uint64_t serial) {
  std::string uuid(16, '\0');
  uuid[0] = '\x5e';
  uuid[4] = static_cast<char>(vendor);
  uuid[6] = '\x40';  // version 4
  uuid[8] = '\x80';  // variant
  for (int i = 0; i < 6; ++i) uuid[15 - i] = static_cast<char>((serial >> (8 * i)) & 0xff);
  return uuid;
}

// Writes ascending ids as begin/end pairs with an exclusive end, merging consecutive ids into one
// pair. Example: {3, 4, 5, 9} becomes 3, 6, 9, 10. An empty set leaves the field empty.
void SoundLibrary::WriteIds(const std::set<std::int64_t>& ids,
                            google::protobuf::RepeatedField<std::int64_t>* field) {
  field->Clear();
  for (auto it = ids.begin(); it != ids.end();) {
    const std::int64_t begin = *it;
    std::int64_t end = begin + 1;
    for (++it; it != ids.end() && *it == end; ++it) ++end;
    field->Add(begin);
    field->Add(end);
  }
}

// Reads begin/end pairs with an exclusive end. A trailing odd value is ignored, and a pair whose
// end is not above its begin adds nothing. Expansion stops once the set holds 100000 ids, across
// all pairs together.
std::set<std::int64_t> SoundLibrary::ReadIds(const google::protobuf::RepeatedField<std::int64_t>& field) {
  std::set<std::int64_t> ids;
  for (int i = 0; i + 1 < field.size(); i += 2) {
    // Sets of the sizes tests use; a huge range is not a call of this library.
    for (std::int64_t id = field[i]; id < field[i + 1] && ids.size() < 100000; ++id) ids.insert(id);
  }
  return ids;
}

//==============================================================================
void SoundLibrary::SetCollections(std::vector<SampleCollection> collections) {
  // Replaces the whole list. Sounds whose collection name is not in the new list keep it, but
  // GetCollectionNames can no longer list it.
  std::lock_guard<std::mutex> lock(mutex_);
  collections_ = std::move(collections);
}

std::vector<SampleCollection> SoundLibrary::Collections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return collections_;
}

std::map<std::int64_t, SD::Record> SoundLibrary::Sounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sounds_;
}

// A result given here is stored per method, and nullopt removes it. This file only stores it and
// hands it out through ForcedResult.
void SoundLibrary::SetResult(const std::string& method, std::optional<VPM::QueryResult> result) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (result) {
    forced_[method] = *result;
  } else {
    forced_.erase(method);
  }
}

// Returns a copy, so a later SetResult does not change a result already handed out.
std::optional<VPM::QueryResult> SoundLibrary::ForcedResult(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = forced_.find(method);
  if (found == forced_.end()) return std::nullopt;
  return found->second;
}

// Turning recording off also discards everything recorded so far, so switching it back on starts
// from an empty log.
void SoundLibrary::SetRecordRequests(bool record) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_requests_ = record;
  if (!record) requests_.clear();
}

// Requests are appended per method in the order they arrive, and only while recording is on.
void SoundLibrary::RecordRequest(const std::string& method, const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (record_requests_) requests_[method].push_back(request);
}

// An unknown method gives an empty list. The copy is taken under the lock.
std::vector<std::string> SoundLibrary::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = requests_.find(method);
  return found == requests_.end() ? std::vector<std::string>() : found->second;
}

//==============================================================================
SD::Record& SoundLibrary::AddSound(DataType type, const std::string& name, const std::string& collection) {
  // Row ids come from a counter that only grows, so a deleted id is never given out again. The
  // reference stays valid across later inserts into the std::map, and callers such as
  // DuplicateSound use it to adjust the new record.
  SD::Record& record = sounds_[next_row_id_];
  record.set_id(next_row_id_++);
  record.set_data_type(type);
  // Only the uuid, name and collection are set, so a new record starts with no tags and is not
  // write protected.
  record.mutable_info()->set_uuid(MakeUuid(0, next_uuid_serial_++));
  record.mutable_info()->set_name(name);
  record.mutable_info()->set_collection_name(collection);
  return record;
}

// Drops ids that have no record, so handlers given ranges silently ignore unknown rows and report
// only real ones in their notices.
std::set<std::int64_t> SoundLibrary::Existing(const std::set<std::int64_t>& ids) const {
  std::set<std::int64_t> existing;
  for (const std::int64_t id : ids) {
    if (sounds_.count(id) != 0) existing.insert(id);
  }
  return existing;
}

// Searches linearly in row-id order and returns the first record with that uuid. The pointer is
// only good while mutex_ is held and the record is not erased.
const SD::Record* SoundLibrary::FindByUuid(const std::string& uuid) const {
  for (const auto& [id, record] : sounds_) {
    if (record.info().uuid() == uuid) return &record;
  }
  return nullptr;
}

// Each source multisample maps to the multisample of the same name in the
// first target bank that has one.
void SoundLibrary::Remap(const google::protobuf::RepeatedPtrField<VPM::UuidName>& sources,
                         const google::protobuf::RepeatedPtrField<std::string>& targets,
                         std::vector<std::pair<std::string, std::string>>* pairs, std::string* log) const {
  // Target banks are tried in request order, and within a bank the lowest row id wins. Example:
  // "Cello" against ["Yelt Strings", "Factory"] pairs with the Yelt Strings record and logs
  // "Cello: Yelt Strings". The source uuid is passed through without being looked up.
  for (const VPM::UuidName& source : sources) {
    const SD::Record* match = nullptr;
    for (const std::string& bank : targets) {
      for (const auto& [id, record] : sounds_) {
        if (record.data_type() == SD::DATA_TYPE_MULTISAMPLE && record.info().collection_name() == bank &&
            record.info().name() == source.name()) {
          match = &record;
          break;
        }
      }
      if (match != nullptr) break;
    }
    if (match == nullptr) {
      *log += source.name() + ": no match\n";
    } else {
      pairs->emplace_back(source.uuid(), match->info().uuid());
      *log += source.name() + ": " + match->info().collection_name() + "\n";
    }
  }
}

// Every name gets an imported record carrying the name as both name and file. A dry run stops
// there, so uuid and row id stay unset and nothing is added. Otherwise each name becomes a sample
// in "User", a collection absent from collections_. All additions go out as one added notice.
void SoundLibrary::ImportNamed(const std::vector<std::string>& names, bool dry_run,
                               google::protobuf::RepeatedPtrField<VPM::ImportedRecord>* records,
                               Answer* answer) {
  std::set<std::int64_t> added;
  for (const std::string& name : names) {
    VPM::ImportedRecord* imported = records->Add();
    imported->set_name(name);
    imported->add_file(name);
    if (dry_run) continue;
    const SD::Record& record = AddSound(SD::DATA_TYPE_SAMPLE, name, "User");
    imported->set_uuid(record.info().uuid());
    imported->set_row_id(record.id());
    added.insert(record.id());
  }
  NoticeOfSounds(300, added, answer);
}

//==============================================================================
void SoundLibrary::GetCollectionMultiSampleList(const VPM::GetCollectionMultiSampleListRequest& request,
                                                VPM::GetCollectionMultiSampleListResponse* response,
                                                Answer*) {
  // Output is grouped by requested bank, in request order, then by row id. A bank named twice is
  // listed twice.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& bank : request.from_bank_name()) {
    for (const auto& [id, record] : sounds_) {
      if (record.data_type() != SD::DATA_TYPE_MULTISAMPLE || record.info().collection_name() != bank)
        continue;
      VPM::UuidName* entry = response->add_uuid_name();
      entry->set_uuid(record.info().uuid());
      entry->set_name(record.info().name());
    }
  }
}

// UUIDs without a record get no row id, so the answer is shorter.
void SoundLibrary::GetRowIdsForUuids(const VPM::GetRowIdsForUuidsRequest& request,
                                     VPM::GetRowIdsForUuidsResponse* response, Answer*) {
  // Because unknown UUIDs are skipped, positions in the answer need not line up with positions in
  // the request.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& uuid : request.uuid()) {
    if (const SD::Record* record = FindByUuid(uuid)) response->add_row_id(record->id());
  }
}

void SoundLibrary::GetMultiSampleRemapTable(const VPM::GetMultiSampleRemapTableRequest& request,
                                            VPM::GetMultiSampleRemapTableResponse* response, Answer*) {
  // The same matching as RemapMultiSampleReferences, with the pairs themselves returned.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> pairs;
  Remap(request.source_uuid_name(), request.target_bank_name(), &pairs, response->mutable_result_log());
  for (const auto& [from, to] : pairs) {
    VPM::RemapUuid* entry = response->add_remap_uuid();
    entry->set_from_uuid(from);
    entry->set_to_uuid(to);
  }
}

void SoundLibrary::RemapMultiSampleReferences(const VPM::RemapMultiSampleReferencesRequest& request,
                                              VPM::RemapMultiSampleReferencesResponse* response, Answer*) {
  // Only the number of matched pairs is reported; no record in sounds_ is changed.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> pairs;
  Remap(request.source_uuid_name(), request.target_bank_name(), &pairs, response->mutable_result_log());
  response->set_num_multi_sample_references_changed(static_cast<int>(pairs.size()));
}

void SoundLibrary::ImportFile(const VPM::ImportFileRequest& request, VPM::ImportFileResponse* response,
                              Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty path fails before any record is made, and num_records_imported is left unset.
  if (request.path().empty()) {
    response->set_result(VPM::RESULT_FILE_IO_ERROR);
    return;
  }
  // Example: "/media/kick.wav" is imported as a sample named "kick.wav".
  ImportNamed({LastComponent(request.path())}, request.dry_run(), response->mutable_imported_record(),
              answer);
  response->set_num_records_imported(request.dry_run() ? 0 : 1);
}

// A folder holds two sounds and a file that is none.
void SoundLibrary::ImportFolder(const VPM::ImportFolderRequest& request, VPM::ImportFolderResponse* response,
                                Answer* answer) {
  // Example: "/x/Drums/" gives "Drums 1" and "Drums 2" and skips "/x/Drums/readme.txt".
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string folder = LastComponent(request.path());
  ImportNamed({folder + " 1", folder + " 2"}, request.dry_run(), response->mutable_imported_record(), answer);
  // Two files are reported even on a dry run; only the imported record count drops to 0.
  response->set_num_files_imported(2);
  response->set_num_records_imported(request.dry_run() ? 0 : 2);
  response->add_skipped_file(WithoutTrailingSlash(request.path()) + "/readme.txt");
}

// Each buffer holds the name of the sound it carries; an empty one holds none.
void SoundLibrary::ImportFromBuffer(const VPM::ImportFromBufferRequest& request,
                                    VPM::ImportFromBufferResponse* response, Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  // Empty buffers are left out of the names, so they produce no imported record and are not
  // counted.
  for (const std::string& buffer : request.buffer()) {
    if (!buffer.empty()) names.push_back(buffer);
  }
  ImportNamed(names, request.dry_run(), response->mutable_imported_record(), answer);
  response->set_num_records_imported(request.dry_run() ? 0 : static_cast<int>(names.size()));
}

void SoundLibrary::UpdateObjectInfo(const VPM::UpdateObjectInfoRequest& request,
                                    VPM::UpdateObjectInfoResponse* response, Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::int64_t> updated;
  // The whole info is replaced, including tags and the write-protect flag. Every record carrying
  // that uuid is hit, and a uuid with no record changes nothing.
  for (const VPM::ObjectInfo& info : request.object_info()) {
    for (auto& [id, record] : sounds_) {
      if (record.info().uuid() != info.uuid()) continue;
      *record.mutable_info() = info;
      updated.insert(id);
    }
  }
  // The updated ids come back as ranges and are announced as changed.
  WriteIds(updated, response->mutable_updated_row_id_sparse_set());
  NoticeOfSounds(302, updated, answer);
}

void SoundLibrary::ExportToBuffer(const VPM::ExportToBufferRequest& request,
                                  VPM::ExportToBufferResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Buffers hold serialized records in request order. The first unknown id ends the answer with
  // RESULT_NO_OBJECT, keeping the buffers already added.
  for (const std::int64_t id : request.row_id()) {
    const auto found = sounds_.find(id);
    if (found == sounds_.end()) {
      response->set_result(VPM::RESULT_NO_OBJECT);
      return;
    }
    response->add_buffer(found->second.SerializeAsString());
  }
}

void SoundLibrary::RebuildDatabase(const VPM::RebuildDatabaseRequest&, VPM::RebuildDatabaseResponse* response,
                                   Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the current table; rebuilding changes nothing and sends no notice.
  response->set_num_files_imported(static_cast<int>(sounds_.size()));
  response->set_num_records_imported(static_cast<int>(sounds_.size()));
}

// The first sound of the set, with the columns asked for.
void SoundLibrary::GetExampleRecord(const VPM::GetExampleRecordRequest& request,
                                    VPM::GetExampleRecordResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lowest existing id in the ranges supplies the record, and the requested columns are echoed
  // back unchanged.
  const std::set<std::int64_t> ids = Existing(ReadIds(request.id_range()));
  if (ids.empty()) {
    response->set_result(VPM::RESULT_NO_OBJECT);
    return;
  }
  *response->mutable_column() = request.column();
  *response->mutable_record() = sounds_.at(*ids.begin());
}

// Of the columns, only the name is written.
void SoundLibrary::UpdateMetadata(const VPM::UpdateMetadataRequest& request, VPM::UpdateMetadataResponse*,
                                  Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every existing id is announced as changed even when the name column was not requested and
  // nothing was written.
  const std::set<std::int64_t> ids = Existing(ReadIds(request.id_range()));
  const bool name = std::find(request.column_to_update().begin(), request.column_to_update().end(),
                              SD::COLUMN_NAME) != request.column_to_update().end();
  for (const std::int64_t id : ids) {
    if (name) sounds_[id].mutable_info()->set_name(request.example_record().info().name());
  }
  NoticeOfSounds(302, ids, answer);
}

void SoundLibrary::AddTag(const VPM::AddTagRequest& request, VPM::AddTagResponse*, Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A tag already present is not added twice, and the notice covers every existing id whether or
  // not a tag was new.
  const std::set<std::int64_t> ids = Existing(ReadIds(request.id_range()));
  for (const std::int64_t id : ids) {
    auto* tags = sounds_[id].mutable_info()->mutable_tag();
    for (const std::string& tag : request.tag()) {
      if (std::find(tags->begin(), tags->end(), tag) == tags->end()) *tags->Add() = tag;
    }
  }
  NoticeOfSounds(302, ids, answer);
}

void SoundLibrary::RemoveTag(const VPM::RemoveTagRequest& request, VPM::RemoveTagResponse*, Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each requested tag loses one occurrence where present; tags not held are ignored.
  const std::set<std::int64_t> ids = Existing(ReadIds(request.id_range()));
  for (const std::int64_t id : ids) {
    auto* tags = sounds_[id].mutable_info()->mutable_tag();
    for (const std::string& tag : request.tag()) {
      const auto found = std::find(tags->begin(), tags->end(), tag);
      if (found != tags->end()) tags->erase(found);
    }
  }
  NoticeOfSounds(302, ids, answer);
}

void SoundLibrary::DeleteSound(const VPM::DeleteSoundRequest& request, VPM::DeleteSoundResponse*,
                               Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids without a record are skipped, so the removed notice lists only rows that really went.
  const std::set<std::int64_t> ids = Existing(ReadIds(request.id_range()));
  for (const std::int64_t id : ids) sounds_.erase(id);
  NoticeOfSounds(301, ids, answer);
}

void SoundLibrary::DeleteAllSoundsForType(const VPM::DeleteAllSoundsForTypeRequest& request,
                                          VPM::DeleteAllSoundsForTypeResponse*, Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Matching ids are gathered before erasing, so the map is not changed while the loop walks it.
  std::set<std::int64_t> ids;
  for (const auto& [id, record] : sounds_) {
    for (const int type : request.data_type()) {
      if (record.data_type() == type) ids.insert(id);
    }
  }
  for (const std::int64_t id : ids) sounds_.erase(id);
  NoticeOfSounds(301, ids, answer);
}

// Missing sources go to failed_id and the rest are still copied. Each copy gets a new row id and
// uuid, with the source's type, name and collection, but no tags.
void SoundLibrary::DuplicateSound(const VPM::DuplicateSoundRequest& request,
                                  VPM::DuplicateSoundResponse* response, Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::int64_t> added;
  for (const std::int64_t id : request.source_id()) {
    const auto found = sounds_.find(id);
    if (found == sounds_.end()) {
      response->add_failed_id(id);
      continue;
    }
    // The source is taken by value before AddSound changes the map.
    const SD::Record source = found->second;
    SD::Record& copy = AddSound(source.data_type(), source.info().name(), source.info().collection_name());
    if (request.should_rename()) copy.mutable_info()->set_name(source.info().name() + " copy");
    // Example: a protected source stays protected in the copy unless should_clear_write_protect is
    // set; an unprotected source always gives an unprotected copy.
    copy.mutable_info()->set_write_protected(source.info().write_protected() &&
                                             !request.should_clear_write_protect());
    response->add_result_id(copy.id());
    response->add_result_uuid(copy.info().uuid());
    added.insert(copy.id());
  }
  NoticeOfSounds(300, added, answer);
}

void SoundLibrary::GetUniqueStringValues(const VPM::GetUniqueStringValuesRequest& request,
                                         VPM::GetUniqueStringValuesResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Values are appended per record in row-id order, with nothing merged.
  for (const auto& [id, record] : sounds_) {
    if (record.data_type() != request.data_type()) continue;
    if (request.column() == SD::COLUMN_NAME) response->add_value(record.info().name());
    if (request.column() == SD::COLUMN_COLLECTION_NAME) response->add_value(record.info().collection_name());
    if (request.column() == SD::COLUMN_TAG) {
      for (const std::string& tag : record.info().tag()) response->add_value(tag);
    }
  }
}

void SoundLibrary::GetIdsMatchingDataTypes(const VPM::GetIdsMatchingDataTypesRequest& request,
                                           VPM::GetIdsMatchingDataTypesResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::int64_t> ids;
  for (const auto& [id, record] : sounds_) {
    for (const int type : request.data_type()) {
      if (record.data_type() == type) ids.insert(id);
    }
  }
  // Ids of any requested type come back as ranges; no types gives an empty set.
  WriteIds(ids, response->mutable_row_id_sparse_set());
}

// Collections holding sounds of the types, in collection order; no type
// names every collection.
void SoundLibrary::GetCollectionNames(const VPM::GetCollectionNamesRequest& request,
                                      VPM::GetCollectionNamesResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SampleCollection& collection : collections_) {
    // With no types every collection is listed. Example: types [SAMPLE] list "Factory", which
    // holds "Kick", but not "Yelt Strings". "User" never appears because it is not in
    // collections_.
    bool holds = request.data_type_size() == 0;
    for (const auto& [id, record] : sounds_) {
      for (const int type : request.data_type()) {
        holds = holds || (record.data_type() == type && record.info().collection_name() == collection.name);
      }
    }
    if (holds) response->add_collection_name(collection.name);
  }
}

void SoundLibrary::GetAllCollectionInfo(const VPM::GetAllCollectionInfoRequest&,
                                        VPM::GetAllCollectionInfoResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Collections are answered in list order with all five stored fields.
  for (const SampleCollection& collection : collections_) {
    auto* info = response->add_collection_info();
    info->set_name(collection.name);
    info->set_uuid(collection.uuid);
    info->set_preload(collection.preload);
    info->set_storage_size_bytes(collection.storage_size_bytes);
    info->set_ram_size_bytes(collection.ram_size_bytes);
  }
}

void SoundLibrary::GetTotalZivaZevevoDataSize(const VPM::GetTotalZivaZevevoDataSizeRequest&,
                                              VPM::GetTotalZivaZevevoDataSizeResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t total = 0;
  // With the default collections this is 314572800 + 83886080 = 398458880 bytes.
  for (const SampleCollection& collection : collections_) total += collection.storage_size_bytes;
  response->set_size_bytes(total);
}

// A change of the flag is announced, as the instrument does once it is made.
void SoundLibrary::SetCollectionPreload(const VPM::SetCollectionPreloadRequest& request,
                                        VPM::SetCollectionPreloadResponse* response, Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (SampleCollection& collection : collections_) {
    // Collections are matched by uuid. Setting the flag to the value it already has answers
    // success without a notice, and an unknown uuid gives RESULT_NO_OBJECT.
    if (collection.uuid != request.collection_uuid()) continue;
    if (collection.preload != request.preload()) {
      collection.preload = request.preload();
      VPM::ServerPublishMessage message = Notice();
      auto* changed = message.mutable_sound_library_collection_preload_changed();
      changed->set_uuid(collection.uuid);
      changed->set_preload(collection.preload);
      answer->notices.push_back(std::move(message));
    }
    return;
  }
  response->set_result(VPM::RESULT_NO_OBJECT);
}

void SoundLibrary::UpdateProgramInPerformance(const VPM::UpdateProgramInPerformanceRequest& request,
                                              VPM::UpdateProgramInPerformanceResponse* response,
                                              Answer* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::int64_t> changed;
  // Only performances are touched. Example: "Live Set" reports the old name "Live Set program" and
  // the new name "Live Set program (updated)". With make_backup, a "Live Set backup" performance
  // is added to "User".
  for (const std::int64_t id : Existing(ReadIds(request.id_range()))) {
    if (sounds_[id].data_type() != SD::DATA_TYPE_PERFORMANCE) continue;
    auto* record = response->add_record();
    record->set_performance_row_id(id);
    const std::string name = sounds_[id].info().name();
    if (request.make_backup()) {
      const SD::Record& backup = AddSound(SD::DATA_TYPE_PERFORMANCE, name + " backup", "User");
      record->set_backup_row_id(backup.id());
    }
    record->add_old_program_name(name + " program");
    record->add_new_program_name(name + " program (updated)");
    changed.insert(id);
  }
  NoticeOfSounds(302, changed, answer);
}

// Every sample is converted.
void SoundLibrary::PerformSoundConversionTasks(const VPM::PerformSoundConversionTasksRequest&,
                                               VPM::PerformSoundConversionTasksResponse* response, Answer*) {
  // Reports the row ids of every sample as ranges, without changing any record.
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::int64_t> ids;
  for (const auto& [id, record] : sounds_) {
    if (record.data_type() == SD::DATA_TYPE_SAMPLE) ids.insert(id);
  }
  WriteIds(ids, response->mutable_id_range());
}

void SoundLibrary::GenerateReport(const VPM::GenerateReportRequest& request,
                                  VPM::GenerateReportResponse* response, Answer*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // In the default state this reads "Report N: 6 sounds in 2 collections", where N is the
  // requested report type.
  response->set_generated_report("Report " + std::to_string(request.report_type()) + ": " +
                                 std::to_string(sounds_.size()) + " sounds in " +
                                 std::to_string(collections_.size()) + " collections\n");
}

}  // namespace Orrery::Simulator
