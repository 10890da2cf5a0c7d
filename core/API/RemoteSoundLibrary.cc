/*
 * Presents the instrument's sound library by turning each operation into a blocking call on the
 * client's sound-library service. Requests are built from SDK types, and answers are copied back,
 * with UUIDs converted between Poco::UUID and 16-byte strings. Besides the calls, it keeps a cache
 * of collection info, guarded by collectionMutex. Construction fills the cache by one full load,
 * and the server's collection notices keep it current. Notices that arrive during the load are
 * applied to the cache at once and also queued, so they can be laid over the loaded answer. Sound,
 * collection and preload notices are forwarded to listeners as well.
 */
#include "API/RemoteSoundLibrary.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/Message/SoundLibraryMessages.vrpc.h"
#include "API/StubCall.h"
#include "Util/ProtobufUtil.h"
#include "Util/UuidUtil.h"
#include "Util/VeskUuid.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;
using Stub = VPM::SoundLibraryService_Stub;

namespace {

// Notifications of the sound library are addressed to this object id.
constexpr std::uint64_t kSoundLibraryObjectId = 1;
// Fixed 60 s deadline for the report, conversion and program-in-performance calls, independent of
// the client's deadlines.
constexpr int kLongOperationDeadlineMs = 60000;
// A floor, not a fixed value: the remap table call uses the larger of this and the default
// deadline.
constexpr int kMinimumRemapTableDeadlineMs = 30000;

// One blocking call; false when it did not end with a response (which is then
// not to be read). Only the transport's call error is caught.
template <typename Request, typename Response>
bool Call(Client* client, void (Stub::*method)(const Request&, Response*, std::int64_t),
          const Request& request, Response* response, int deadlineMs) {
  // Other exceptions propagate to the caller of the operation.
  return CallStub<vrpc::rpc_error>(client->GetSoundLibraryService(), method, request, response, deadlineMs);
}

template <typename Response>
bool Ok(const Response& response) {
  return response.result() == VPM::RESULT_OK;
}

// The UUID as the 16-byte string that the messages carry.
std::string Bytes(const Poco::UUID& uuid) {
  std::string bytes;
  UuidUtil::CopyToBytes(uuid, bytes);
  return bytes;
}

std::string VendorOf(const std::string& uuidBytes) {
  // Reads index 4, so the string needs at least five bytes. Each caller passes bytes that came
  // from a 16-byte UUID.
  return VeskUuid::GetVendorName(static_cast<unsigned char>(uuidBytes[4]));
}

template <typename Request>
void CopyImportOption(const SoundLibraryBase::ImportOption& option, Request& request) {
  // Only the folder and single-file imports use this; the buffer import sets its own two flags.
  request.set_path(option.path.toString(Poco::Path::PATH_UNIX));
  request.set_make_unique(option.makeUnique);
  request.set_sound_list_name_to_create(option.soundListNameToCreate);
  request.set_dry_run(option.dryRun);
}

// A UUID that is not 16 bytes long gives the null UUID; the record stays.
void CopyImportedRecord(VPM::ImportedRecord& from, SoundLibraryBase::ImportedRecord& to) {
  // The return value is ignored here, which is why a bad UUID leaves the null UUID in place.
  UuidUtil::CopyFromBytes(from.uuid(), to.uuid);
  to.rowId = from.row_id();
  // Moves the strings out of the message instead of copying them, which is why `from` is not
  // const.
  for (std::string& file : *from.mutable_file()) to.files.push_back(std::move(file));
  to.fileDifferences.assign(from.file_difference().begin(), from.file_difference().end());
  to.hasVariation = from.has_variation();
  to.isUpdated = from.is_updated();
  to.alreadyExisted = from.already_existed();
  to.name = from.name();
}

void CopyImportedRecords(google::protobuf::RepeatedPtrField<VPM::ImportedRecord>& from,
                         std::vector<SoundLibraryBase::ImportedRecord>& to) {
  for (VPM::ImportedRecord& record : from) {
    to.emplace_back();
    CopyImportedRecord(record, to.back());
  }
}

void CopyImportResultMultiple(VPM::ImportFolderResponse& response, SoundLibraryBase::ImportResult& result) {
  // Reset first, so counts and lists from an earlier import never mix with this one.
  result = SoundLibraryBase::ImportResult();
  result.numFilesImported = response.num_files_imported();
  result.numRecordsImported = response.num_records_imported();
  result.numRecordsUpdated = response.num_records_updated();
  result.numObjectInfosUpdated = response.num_object_infos_updated();
  result.numPcmBankFilesImported = response.num_pcm_bank_files_imported();
  result.skippedFiles.assign(response.skipped_file().begin(), response.skipped_file().end());
  // Records are moved out of the response, so the response is not to be read afterwards.
  CopyImportedRecords(*response.mutable_imported_record(), result.importedRecords);
}

// Target banks in name order, sources in UUID order.
template <typename Request>
void BuildRemapRequest(const std::map<Poco::UUID, std::string>& sources, const std::set<std::string>& targets,
                       Request& request) {
  // std::set and std::map iterate sorted, so equal inputs always produce the same request.
  for (const std::string& bank : targets) request.add_target_bank_name(bank);
  for (const auto& [uuid, name] : sources) {
    VPM::UuidName* entry = request.add_source_uuid_name();
    entry->set_uuid(Bytes(uuid));
    entry->set_name(name);
  }
}

template <typename Request>
void AddColumns(const std::set<int>& columns, Request& request,
                void (Request::*add)(VPM::SoundDatabase::Column)) {
  // Each int is cast to the column enum without a range check. The set supplies them in ascending
  // order with no duplicates.
  for (const int column : columns) (request.*add)(static_cast<VPM::SoundDatabase::Column>(column));
}

// Adding and removing tags: the same request on two calls.
template <typename Request, typename Response>
bool SendTags(Client* client, void (Stub::*method)(const Request&, Response*, std::int64_t),
              const SparseSet<long long>& ids, const std::vector<std::string>& tags) {
  Request request;
  // Only the call and the stub method differ between adding and removing; the id ranges and tags
  // are shared.
  ProtobufUtil::CopySparseSet(ids, request.mutable_id_range());
  for (const std::string& tag : tags) request.add_tag(tag);
  Response response;
  return Call(client, method, request, &response, client->GetDefaultDeadline()) && Ok(response);
}

}  // namespace

//==============================================================================
RemoteSoundLibrary::RemoteSoundLibrary(Client* client) : client(client) {
  // Registered before the load so that collection notices sent while the load is under way are
  // captured.
  client->AddServerMessageListener(kSoundLibraryObjectId, this);
  // Blocks the constructor for one call with the default deadline.
  LoadCollections();
}

RemoteSoundLibrary::~RemoteSoundLibrary() {
  // Unregistered before listeners hear of the deletion, so no further sound notice reaches them
  // from this object.
  client->RemoveServerMessageListener(kSoundLibraryObjectId, this);
  listeners.Notify([this](Listener* l) { l->SoundLibraryDeleted(this); });
}

// The answer was made before the changes notified while it was on its way:
// those are laid over it, in the order they came. Within the answer the first
// entry of a UUID counts. A failed load leaves the cache to the notifications.
void RemoteSoundLibrary::LoadCollections() {
  // The call runs without the lock, so notices can be handled meanwhile.
  VPM::GetAllCollectionInfoRequest request;
  VPM::GetAllCollectionInfoResponse response;
  const bool answered =
      Call(client, &Stub::GetAllCollectionInfo, request, &response, client->GetDefaultDeadline());
  CollectionMap loaded;
  if (answered) {
    for (const auto& entry : response.collection_info()) {
      Poco::UUID uuid;
      // Entries whose UUID is not 16 bytes are skipped. For a repeated UUID, the first entry wins.
      if (!UuidUtil::CopyFromBytes(entry.uuid(), uuid) || loaded.count(uuid) != 0) continue;
      SampleCollectionInfo& info = loaded[uuid];
      info.name = entry.name();
      // The vendor comes from the raw bytes, which are known to be 16 long here.
      info.vendorName = VendorOf(entry.uuid());
      info.storageSizeBytes = entry.storage_size_bytes();
      info.ramSizeBytes = entry.ram_size_bytes();
      info.preload = entry.preload();
    }
  }
  std::vector<CollectionChange> changes;
  {
    std::lock_guard<std::mutex> lock(collectionMutex);
    if (answered) {
      // Changes are replayed in arrival order onto the fresh answer. For example, a collection
      // removed during the load disappears even though the answer still listed it.
      for (const CollectionChange& change : changesWhileLoading) ApplyChange(loaded, change);
      // The notified state in collectionInfos is discarded in favour of answer plus replay. When
      // the load failed, collectionInfos keeps what notices built.
      collectionInfos.swap(loaded);
    }
    // After this, ServerMessageReceived stops queueing changes.
    loadingCollections = false;
    // The queue is emptied in both outcomes, so a failed load leaves no stale changes behind.
    changes.swap(changesWhileLoading);
  }
  // The replaced cache and the changes are freed here, after the lock.
}

// An added collection already cached keeps its entry (a notice knows no
// sizes); a preload flag is kept only for a cached collection.
void RemoteSoundLibrary::ApplyChange(CollectionMap& cache, const CollectionChange& change) {
  switch (change.kind) {
    case CollectionChange::Kind::kAdded: {
      SampleCollectionInfo info;
      info.name = change.name;
      info.vendorName = VendorOf(Bytes(change.uuid));
      // emplace leaves an existing entry untouched. For an already cached collection, the sizes
      // and the preload flag from the load therefore survive a repeated added notice.
      cache.emplace(change.uuid, std::move(info));
      break;
    }
    case CollectionChange::Kind::kRemoved:
      // Removing an unknown UUID does nothing.
      cache.erase(change.uuid);
      break;
    case CollectionChange::Kind::kPreload: {
      const auto found = cache.find(change.uuid);
      // A preload notice for an uncached UUID changes nothing here; queued during a load, it
      // applies once the load brings that UUID.
      if (found != cache.end()) found->second.preload = change.preload;
      break;
    }
  }
}

//==============================================================================
void RemoteSoundLibrary::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  using Body = VPM::ServerPublishMessage;
  switch (message.server_message_type_case()) {
    case Body::kSoundLibrarySoundAdded:
    case Body::kSoundLibrarySoundRemoved:
    // The three sound notices share this code. The has_ checks pick the body present, and the last
    // one is assumed when neither of the first two is.
    case Body::kSoundLibrarySoundChanged: {
      SparseSet<long long> ids;
      const auto& values =
          message.has_sound_library_sound_added()     ? message.sound_library_sound_added().id_range()
          : message.has_sound_library_sound_removed() ? message.sound_library_sound_removed().id_range()
                                                      : message.sound_library_sound_changed().id_range();
      ProtobufUtil::ReadSparseSet(values, &ids);
      auto callback = message.has_sound_library_sound_added()     ? &Listener::SoundLibrarySoundsAdded
                      : message.has_sound_library_sound_removed() ? &Listener::SoundLibrarySoundsRemoved
                                                                  : &Listener::SoundLibrarySoundsChanged;
      // The lambda captures the local ids and callback by reference, which is fine because Notify
      // finishes before they go out of scope.
      listeners.Notify([&](Listener* l) { (l->*callback)(this, ids); });
      break;
    }
    case Body::kSoundLibraryCollectionAdded:
    case Body::kSoundLibraryCollectionRemoved: {
      const bool added = message.has_sound_library_collection_added();
      const auto& names = added ? message.sound_library_collection_added().name()
                                : message.sound_library_collection_removed().name();
      const auto& texts = added ? message.sound_library_collection_added().uuid()
                                : message.sound_library_collection_removed().uuid();
      // Name and UUID lists pair by index, so a size mismatch drops the whole notice and listeners
      // hear nothing.
      if (names.size() != texts.size()) return;
      std::map<Poco::UUID, std::string> changed;
      {
        std::lock_guard<std::mutex> lock(collectionMutex);
        for (int i = 0; i < names.size(); ++i) {
          // Text that is no UUID drops its entry; the rest still counts.
          Poco::UUID uuid;
          // UUIDs come as text here, unlike the byte form used elsewhere.
          if (!uuid.tryParse(texts[i])) continue;
          // With a UUID repeated in one notice, listeners see the first name, but each occurrence
          // is applied to the cache.
          changed.emplace(uuid, names[i]);
          CollectionChange change{added ? CollectionChange::Kind::kAdded : CollectionChange::Kind::kRemoved,
                                  uuid, names[i]};
          // Applied to the live cache at once, so readers see it even during a load.
          ApplyChange(collectionInfos, change);
          // Queued as well during a load, because the load's answer may predate this notice.
          if (loadingCollections) changesWhileLoading.push_back(std::move(change));
        }
      }
      // Listeners run after the lock is released, so they may call back into the library.
      auto callback =
          added ? &Listener::SoundLibraryCollectionsAdded : &Listener::SoundLibraryCollectionsRemoved;
      listeners.Notify([&](Listener* l) { (l->*callback)(this, changed); });
      break;
    }
    case Body::kSoundLibraryCollectionPreloadChanged: {
      const auto& body = message.sound_library_collection_preload_changed();
      Poco::UUID uuid;
      // A UUID that is not 16 bytes drops the notice.
      if (!UuidUtil::CopyFromBytes(body.uuid(), uuid)) break;
      {
        // Also for a collection not cached yet: the first load may bring it.
        std::lock_guard<std::mutex> lock(collectionMutex);
        // Only queued here. The live cache is updated through the base class call below.
        if (loadingCollections)
          changesWhileLoading.push_back({CollectionChange::Kind::kPreload, uuid, {}, body.preload()});
      }
      // Calls the base version, not this class's override, so a change reported by the server is
      // not sent back to the server as a request.
      SoundLibraryBase::SetCollectionPreload(uuid, body.preload());
      break;
    }
    default:
      break;
  }
}

bool RemoteSoundLibrary::SetCollectionPreload(const Poco::UUID& uuid, bool preload) {
  {
    // Only a cached flag is known; an uncached collection may be preloaded
    // already (after a failed load), so its request always goes out.
    std::lock_guard<std::mutex> lock(collectionMutex);
    const auto found = collectionInfos.find(uuid);
    // Skips the call when the cached flag already matches, and reports success without contacting
    // the server.
    if (found != collectionInfos.end() && found->second.preload == preload) return true;
  }
  VPM::SetCollectionPreloadRequest request;
  request.set_collection_uuid(Bytes(uuid));
  request.set_preload(preload);
  VPM::SetCollectionPreloadResponse response;
  return Call(client, &Stub::SetCollectionPreload, request, &response, client->GetDefaultDeadline()) &&
         Ok(response);
}

bool RemoteSoundLibrary::GetCollectionNames(const std::vector<DataType>& types,
                                            std::vector<std::string>& names) {
  VPM::GetCollectionNamesRequest request;
  for (const DataType type : types) request.add_data_type(type);
  VPM::GetCollectionNamesResponse response;
  if (!Call(client, &Stub::GetCollectionNames, request, &response, client->GetDefaultDeadline()) ||
      !Ok(response))
    return false;
  // Replaces the caller's names only on success; on failure they are untouched.
  names.assign(response.collection_name().begin(), response.collection_name().end());
  return true;
}

//==============================================================================
bool RemoteSoundLibrary::ImportFilesFromFolder(const ImportOption& option, ImportResult& result) {
  VPM::ImportFolderRequest request;
  CopyImportOption(option, request);
  VPM::ImportFolderResponse response;
  // Unlike the other imports, `result` is not reset before the call, so on failure it keeps its
  // earlier content.
  if (!Call(client, &Stub::ImportFolder, request, &response, client->GetLongDeadline()) || !Ok(response))
    return false;
  CopyImportResultMultiple(response, result);
  return true;
}

bool RemoteSoundLibrary::ImportFile(const ImportOption& option, ImportResult& result) {
  // Reset up front, so a failure leaves an empty result.
  result = ImportResult();
  VPM::ImportFileRequest request;
  CopyImportOption(option, request);
  VPM::ImportFileResponse response;
  if (!Call(client, &Stub::ImportFile, request, &response, client->GetLongDeadline()) || !Ok(response))
    return false;
  // Set to 1 because the response carries no file count; skipped files are not reported for a
  // single file.
  result.numFilesImported = 1;
  result.numRecordsImported = response.num_records_imported();
  result.numRecordsUpdated = response.num_records_updated();
  result.numObjectInfosUpdated = response.num_object_infos_updated();
  result.numPcmBankFilesImported = response.num_pcm_bank_files_imported();
  CopyImportedRecords(*response.mutable_imported_record(), result.importedRecords);
  return true;
}

bool RemoteSoundLibrary::ImportFromBuffer(const std::string& buffer, const ImportOption& option,
                                          ImportResult& result) {
  // The same request as for several buffers, with a one-element list.
  return ImportFromBuffers({buffer}, option, result);
}

bool RemoteSoundLibrary::ImportFromBuffers(const std::vector<std::string>& buffers,
                                           const ImportOption& option, ImportResult& result) {
  result = ImportResult();
  VPM::ImportFromBufferRequest request;
  for (const std::string& buffer : buffers) request.add_buffer(buffer);
  request.set_make_unique(option.makeUnique);
  request.set_dry_run(option.dryRun);
  VPM::ImportFromBufferResponse response;
  if (!Call(client, &Stub::ImportFromBuffer, request, &response, client->GetLongDeadline()) ||
      !Ok(response) || response.imported_record_size() != static_cast<int>(buffers.size())) {
    return false;
  }
  result.numRecordsImported = response.num_records_imported();
  result.numRecordsUpdated = response.num_records_updated();
  CopyImportedRecords(*response.mutable_imported_record(), result.importedRecords);
  return true;
}

bool RemoteSoundLibrary::UpdateObjectInfo(const VPM::ObjectInfo& info, long long& rowId) {
  SparseSet<long long> ids;
  if (!UpdateObjectInfos({info}, ids)) return false;
  // Takes the first value of the returned set, or 0 when the server updated nothing. rowId is left
  // unchanged on failure.
  rowId = ids.IsEmpty() ? 0 : ids.boundaries.front();
  return true;
}

bool RemoteSoundLibrary::UpdateObjectInfos(const std::vector<VPM::ObjectInfo>& infos,
                                           SparseSet<long long>& ids) {
  // Cleared before the call, so the set is empty after any failure.
  ids.Clear();
  VPM::UpdateObjectInfoRequest request;
  for (const VPM::ObjectInfo& info : infos) *request.add_object_info() = info;
  VPM::UpdateObjectInfoResponse response;
  if (!Call(client, &Stub::UpdateObjectInfo, request, &response, client->GetLongDeadline()) || !Ok(response))
    return false;
  ProtobufUtil::ReadSparseSet(response.updated_row_id_sparse_set(), &ids);
  return true;
}

bool RemoteSoundLibrary::RebuildDatabase(ImportResult& result) {
  result = ImportResult();
  VPM::RebuildDatabaseRequest request;
  VPM::RebuildDatabaseResponse response;
  // Uses the default deadline rather than the long one, and only two counts are copied back.
  if (!Call(client, &Stub::RebuildDatabase, request, &response, client->GetDefaultDeadline()) ||
      !Ok(response))
    return false;
  result.numFilesImported = response.num_files_imported();
  result.numRecordsImported = response.num_records_imported();
  return true;
}

bool RemoteSoundLibrary::GetExampleRecord(const SparseSet<long long>& ids, std::set<int>& columns,
                                          Record& record) {
  VPM::GetExampleRecordRequest request;
  ProtobufUtil::CopySparseSet(ids, request.mutable_id_range());
  AddColumns(columns, request, &VPM::GetExampleRecordRequest::add_column);
  VPM::GetExampleRecordResponse response;
  // `columns` is both the request and the answer. On a transport failure it keeps the requested
  // columns.
  if (!Call(client, &Stub::GetExampleRecord, request, &response, client->GetDefaultDeadline())) return false;
  // Cleared once the server has answered, so a non-OK answer leaves it empty.
  columns.clear();
  if (!Ok(response)) return false;
  columns.insert(response.column().begin(), response.column().end());
  // Swapped, not copied, out of the response.
  record.Swap(response.mutable_record());
  return true;
}

bool RemoteSoundLibrary::UpdateMetadata(const SparseSet<long long>& ids, std::set<int> columns,
                                        const Record& record) {
  VPM::UpdateMetadataRequest request;
  ProtobufUtil::CopySparseSet(ids, request.mutable_id_range());
  // The example record supplies the values written to the listed columns for every id in the set.
  AddColumns(columns, request, &VPM::UpdateMetadataRequest::add_column_to_update);
  *request.mutable_example_record() = record;
  VPM::UpdateMetadataResponse response;
  return Call(client, &Stub::UpdateMetadata, request, &response, client->GetLongDeadline()) && Ok(response);
}

bool RemoteSoundLibrary::AddTag(const SparseSet<long long>& ids, std::vector<std::string>& tags) {
  // The tags vector is read and not changed.
  return SendTags<VPM::AddTagRequest, VPM::AddTagResponse>(client, &Stub::AddTag, ids, tags);
}

bool RemoteSoundLibrary::RemoveTag(const SparseSet<long long>& ids, std::vector<std::string>& tags) {
  return SendTags<VPM::RemoveTagRequest, VPM::RemoveTagResponse>(client, &Stub::RemoveTag, ids, tags);
}

bool RemoteSoundLibrary::DeleteSound(const SparseSet<long long>& ids) {
  VPM::DeleteSoundRequest request;
  ProtobufUtil::CopySparseSet(ids, request.mutable_id_range());
  VPM::DeleteSoundResponse response;
  return Call(client, &Stub::DeleteSound, request, &response, client->GetDefaultDeadline()) && Ok(response);
}

bool RemoteSoundLibrary::DeleteAllSoundsForType(const std::vector<DataType>& types) {
  VPM::DeleteAllSoundsForTypeRequest request;
  for (const DataType type : types) request.add_data_type(type);
  VPM::DeleteAllSoundsForTypeResponse response;
  // Uses the long deadline, since every sound of the given types may be removed.
  return Call(client, &Stub::DeleteAllSoundsForType, request, &response, client->GetLongDeadline()) &&
         Ok(response);
}

// Appends to what the result holds; a UUID that is not 16 bytes long is
// left out.
bool RemoteSoundLibrary::DuplicateSound(const std::vector<long long>& ids, const DuplicateOption& option,
                                        DuplicateResult& result) {
  VPM::DuplicateSoundRequest request;
  for (const long long id : ids) request.add_source_id(id);
  request.set_should_rename(option.shouldRename);
  request.set_should_clear_write_protect(option.shouldClearWriteProtect);
  VPM::DuplicateSoundResponse response;
  if (!Call(client, &Stub::DuplicateSound, request, &response, client->GetLongDeadline()) || !Ok(response))
    return false;
  // Appended to the existing ids rather than replacing them, so repeated calls accumulate.
  result.resultIds.insert(result.resultIds.end(), response.result_id().begin(), response.result_id().end());
  result.failedIds.insert(result.failedIds.end(), response.failed_id().begin(), response.failed_id().end());
  for (const std::string& bytes : response.result_uuid()) {
    Poco::UUID uuid;
    // Skipped UUIDs make resultUuids shorter than resultIds, so the two lists cannot be paired by
    // index.
    if (UuidUtil::CopyFromBytes(bytes, uuid)) result.resultUuids.push_back(uuid);
  }
  return true;
}

bool RemoteSoundLibrary::GetIdsMatchingDataTypes(const std::vector<DataType>& types,
                                                 SparseSet<long long>& ids) {
  VPM::GetIdsMatchingDataTypesRequest request;
  for (const DataType type : types) request.add_data_type(type);
  VPM::GetIdsMatchingDataTypesResponse response;
  if (!Call(client, &Stub::GetIdsMatchingDataTypes, request, &response, client->GetDefaultDeadline()) ||
      !Ok(response))
    return false;
  // Cleared only after RESULT_OK; on failure the caller's ids stay.
  ids.Clear();
  ProtobufUtil::ReadSparseSet(response.row_id_sparse_set(), &ids);
  return true;
}

bool RemoteSoundLibrary::GetCollectionMultiSampleList(
    std::vector<std::pair<Poco::UUID, std::string>>& multiSamples, const std::set<std::string>& bankNames) {
  VPM::GetCollectionMultiSampleListRequest request;
  for (const std::string& bank : bankNames) request.add_from_bank_name(bank);
  VPM::GetCollectionMultiSampleListResponse response;
  if (!Call(client, &Stub::GetCollectionMultiSampleList, request, &response, client->GetDefaultDeadline()) ||
      !Ok(response))
    return false;
  // Appended to multiSamples; entries whose UUID is not 16 bytes are left out.
  for (const VPM::UuidName& entry : response.uuid_name()) {
    Poco::UUID uuid;
    if (UuidUtil::CopyFromBytes(entry.uuid(), uuid)) multiSamples.emplace_back(uuid, entry.name());
  }
  return true;
}

// The result code is not looked at: the log and the count are the outcome.
int RemoteSoundLibrary::RemapAllMultiSampleReferences(const std::map<Poco::UUID, std::string>& sources,
                                                      const std::set<std::string>& targetBankNames,
                                                      std::string* log) {
  // A null log returns 0 before anything is sent.
  if (log == nullptr) return 0;
  VPM::RemapMultiSampleReferencesRequest request;
  BuildRemapRequest(sources, targetBankNames, request);
  VPM::RemapMultiSampleReferencesResponse response;
  // On a transport failure `log` is untouched. After an answer it always gets the server's log,
  // and the returned count comes from the response.
  if (!Call(client, &Stub::RemapMultiSampleReferences, request, &response, client->GetDefaultDeadline()))
    return 0;
  *log = response.result_log();
  return response.num_multi_sample_references_changed();
}

bool RemoteSoundLibrary::GetMultiSampleRemapTable(const std::map<Poco::UUID, std::string>& sources,
                                                  const std::set<std::string>& targetBankNames,
                                                  std::map<Poco::UUID, Poco::UUID>* table, std::string* log) {
  if (table == nullptr || log == nullptr) return false;
  VPM::GetMultiSampleRemapTableRequest request;
  BuildRemapRequest(sources, targetBankNames, request);
  VPM::GetMultiSampleRemapTableResponse response;
  // For example, a 5000 ms default gives 30000 ms, while a 45000 ms default stays 45000 ms.
  const int deadline = std::max(client->GetDefaultDeadline(), kMinimumRemapTableDeadlineMs);
  if (!Call(client, &Stub::GetMultiSampleRemapTable, request, &response, deadline) || !Ok(response))
    return false;
  // Entries are added to or overwrite what `table` already holds. A pair with either UUID not 16
  // bytes long is skipped.
  for (const VPM::RemapUuid& entry : response.remap_uuid()) {
    Poco::UUID from, to;
    if (UuidUtil::CopyFromBytes(entry.from_uuid(), from) && UuidUtil::CopyFromBytes(entry.to_uuid(), to))
      (*table)[from] = to;
  }
  *log = response.result_log();
  return true;
}

bool RemoteSoundLibrary::GetUniqueStringValues(int column, std::set<std::string>& values, DataType type) {
  VPM::GetUniqueStringValuesRequest request;
  request.set_column(static_cast<VPM::SoundDatabase::Column>(column));
  request.set_data_type(type);
  VPM::GetUniqueStringValuesResponse response;
  if (!Call(client, &Stub::GetUniqueStringValues, request, &response, client->GetDefaultDeadline()) ||
      !Ok(response))
    return false;
  // Cleared only after success, then filled; the set's order drops duplicate values.
  values.clear();
  values.insert(response.value().begin(), response.value().end());
  return true;
}

bool RemoteSoundLibrary::GetRowIdsForUuids(const std::vector<Poco::UUID>& uuids,
                                           std::vector<long long>& rowIds) {
  VPM::GetRowIdsForUuidsRequest request;
  for (const Poco::UUID& uuid : uuids) request.add_uuid(Bytes(uuid));
  VPM::GetRowIdsForUuidsResponse response;
  if (!Call(client, &Stub::GetRowIdsForUuids, request, &response, client->GetDefaultDeadline()) ||
      !Ok(response) || response.row_id_size() != static_cast<int>(uuids.size())) {
    return false;
  }
  rowIds.assign(response.row_id().begin(), response.row_id().end());
  return true;
}

// The size whatever the result code; 0 when the call fails.
std::uint64_t RemoteSoundLibrary::GetTotalZivaZevevoDataSizeBytes() const {
  VPM::GetTotalZivaZevevoDataSizeRequest request;
  VPM::GetTotalZivaZevevoDataSizeResponse response;
  if (!Call(client, &Stub::GetTotalZivaZevevoDataSize, request, &response, client->GetDefaultDeadline()))
    return 0;
  // The returned size is read even from a non-OK answer.
  return response.size_bytes();
}

// The first buffer is the sound's data, whatever the result code.
bool RemoteSoundLibrary::ExportToBuffer(long long rowId, std::string* buffer) {
  // A null buffer is rejected before any request is sent.
  if (buffer == nullptr) return false;
  VPM::ExportToBufferRequest request;
  request.add_row_id(rowId);
  VPM::ExportToBufferResponse response;
  // A response with no buffers is failure; any buffer after the first is ignored.
  if (!Call(client, &Stub::ExportToBuffer, request, &response, client->GetDefaultDeadline()) ||
      response.buffer_size() == 0)
    return false;
  // Swapped out to avoid copying a possibly large sound, and the caller's previous content ends up
  // in the discarded response.
  buffer->swap(*response.mutable_buffer(0));
  return true;
}

// The records are appended before the result code is looked at.
bool RemoteSoundLibrary::UpdateProgramInPerformance(const SparseSet<long long>& ids,
                                                    const UpdateProgramInPerformanceOption& option,
                                                    UpdateProgramInPerformanceResult& result) {
  VPM::UpdateProgramInPerformanceRequest request;
  ProtobufUtil::CopySparseSet(ids, request.mutable_id_range());
  request.set_make_backup(option.makeBackup);
  VPM::UpdateProgramInPerformanceResponse response;
  if (!Call(client, &Stub::UpdateProgramInPerformance, request, &response, kLongOperationDeadlineMs))
    return false;
  // Appended to result.records even when the result below is not OK, and earlier records are kept.
  for (const auto& record : response.record()) {
    UpdateProgramInPerformanceRecord copy;
    copy.performanceRowId = record.performance_row_id();
    copy.backupRowId = record.backup_row_id();
    copy.oldProgramNames.assign(record.old_program_name().begin(), record.old_program_name().end());
    copy.newProgramNames.assign(record.new_program_name().begin(), record.new_program_name().end());
    result.records.push_back(std::move(copy));
  }
  return Ok(response);
}

bool RemoteSoundLibrary::PerformSoundConversionTasks(SparseSet<long long>* ids, bool createDerivedObjects) {
  // A null pointer is rejected before any request is sent.
  if (ids == nullptr) return false;
  VPM::PerformSoundConversionTasksRequest request;
  request.set_create_derived_objects(createDerivedObjects);
  VPM::PerformSoundConversionTasksResponse response;
  if (!Call(client, &Stub::PerformSoundConversionTasks, request, &response, kLongOperationDeadlineMs))
    return false;
  // Cleared once answered, so a non-OK answer leaves an empty set, while a transport failure
  // leaves the caller's set as it was.
  ids->Clear();
  if (!Ok(response)) return false;
  ProtobufUtil::ReadSparseSet(response.id_range(), ids);
  return true;
}

bool RemoteSoundLibrary::GenerateReport(std::string* report, int reportType) {
  if (report == nullptr) return false;
  VPM::GenerateReportRequest request;
  request.set_report_type(reportType);
  VPM::GenerateReportResponse response;
  if (!Call(client, &Stub::GenerateReport, request, &response, kLongOperationDeadlineMs)) return false;
  // A non-OK answer clears the report, while a transport failure leaves it as it was.
  if (!Ok(response)) {
    report->clear();
    return false;
  }
  *report = response.generated_report();
  return true;
}

//==============================================================================
int RemoteSoundLibrary::RemapAllMultiSampleReferencesAsync(const std::map<Poco::UUID, std::string>& sources,
                                                           const std::set<std::string>& targetBankNames,
                                                           std::string* log, RemapCompletion done) {
  // Held while the call is handed over: a reconnect may replace the stub.
  const std::shared_ptr<Stub> stub = client->GetSoundLibraryService();
  // Either failure runs the completion at once with false, and it reports 0 as the count.
  if (log == nullptr || stub == nullptr) {
    if (done) done(false, log);
    return 0;
  }
  VPM::RemapMultiSampleReferencesRequest request;
  BuildRemapRequest(sources, targetBankNames, request);
  // Bounded by the long deadline, so the completion comes even from a server
  // that never answers.
  StartRemapMultiSampleReferences(*stub, request, client->GetLongDeadline(), log, std::move(done));
  // The count is never known here; the outcome arrives only through the completion, and `log` must
  // stay valid until it runs.
  return 0;
}

void StartRemapMultiSampleReferences(Stub& stub, const VPM::RemapMultiSampleReferencesRequest& request,
                                     int deadlineMs, std::string* log,
                                     RemoteSoundLibrary::RemapCompletion done) {
  // rpc and response go to the heap because they must outlive this function; the closure deletes
  // them.
  auto* rpc = new vrpc::rpc();
  rpc->set_deadline_ms(deadlineMs);
  auto* response = new VPM::RemapMultiSampleReferencesResponse();
  using Closure = vrpc::internal::function_closure_4<vrpc::rpc*, VPM::RemapMultiSampleReferencesResponse*,
                                                     std::string*, RemoteSoundLibrary::RemapCompletion>;
  // The closure carries the rpc, response, log pointer and completion to the callback that runs
  // when the call finishes.
  vrpc::closure* closure =
      new Closure(&RemapAllMultiSampleReferenceVrpcClosure, true, rpc, response, log, std::move(done));
  try {
    // Returns without waiting; the closure runs later, when the call ends.
    stub.RemapMultiSampleReferences(request, response, rpc, closure);
  } catch (const std::exception&) {
    // Not handed over (a request that cannot be sent, a socket failure): the
    // transport will never run the closure, so it runs here, once, as failed.
    closure->run();
  }
}

void RemapAllMultiSampleReferenceVrpcClosure(vrpc::rpc* rpc,
                                             VPM::RemapMultiSampleReferencesResponse* response,
                                             std::string* log, RemoteSoundLibrary::RemapCompletion done) {
  // Success needs both an OK transport status and a RESULT_OK answer.
  const bool succeeded =
      rpc->get_status() == vrpc::rpc_response_header_status_code_OK && response->result() == VPM::RESULT_OK;
  // The log is written only on success and otherwise left as it was. The log pointer is written
  // even when no completion was supplied.
  if (succeeded) *log = response->result_log();
  delete response;
  delete rpc;
  // The completion runs after the rpc and response are freed, so it must not reach them. It gets
  // the same log pointer that was passed in.
  if (done) done(succeeded, log);
}

}  // namespace Orrery
