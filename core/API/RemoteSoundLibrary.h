// The instrument's sound library: every operation is one remote call of
// SoundLibraryService through the client's stub, a transport error or a
// result other than RESULT_OK reported as failure. The front-end also keeps
// the collection cache current from the library's notifications (object id 1).
// The client makes one on every connection and drops it when it closes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "API/ServerMessageListener.h"
#include "API/SoundLibraryBase.h"

namespace vrpc {
class rpc;
}

namespace VeskProtocolMessage {
class RemapMultiSampleReferencesRequest;
class RemapMultiSampleReferencesResponse;
class SoundLibraryService_Stub;
}  // namespace VeskProtocolMessage

namespace Orrery {

class Client;

class RemoteSoundLibrary : public SoundLibraryBase, public ServerMessageListener {
public:
  // Runs once with the outcome and the caller's log string.
  using RemapCompletion = std::function<void(bool succeeded, std::string* log)>;

  // Registers for the library's notifications, then loads the collections
  // (a failed load leaves the cache to the notifications).
  explicit RemoteSoundLibrary(Client* client);
  // Unregisters, then tells the listeners while the object is whole.
  ~RemoteSoundLibrary() override;

  using SoundLibraryBase::UpdateMetadata;

  bool ImportFilesFromFolder(const ImportOption& option, ImportResult& result) override;
  bool ImportFile(const ImportOption& option, ImportResult& result) override;
  bool ImportFromBuffer(const std::string& buffer, const ImportOption& option, ImportResult& result) override;
  bool UpdateObjectInfo(const VeskProtocolMessage::ObjectInfo& info, long long& rowId) override;
  bool RebuildDatabase(ImportResult& result) override;
  bool GetExampleRecord(const SparseSet<long long>& ids, std::set<int>& columns, Record& record) override;
  bool UpdateMetadata(const SparseSet<long long>& ids, std::set<int> columns, const Record& record) override;
  bool AddTag(const SparseSet<long long>& ids, std::vector<std::string>& tags) override;
  bool RemoveTag(const SparseSet<long long>& ids, std::vector<std::string>& tags) override;
  bool DeleteSound(const SparseSet<long long>& ids) override;
  bool DeleteAllSoundsForType(const std::vector<DataType>& types) override;
  bool DuplicateSound(const std::vector<long long>& ids, const DuplicateOption& option,
                      DuplicateResult& result) override;
  bool GetIdsMatchingDataTypes(const std::vector<DataType>& types, SparseSet<long long>& ids) override;
  bool GetCollectionMultiSampleList(std::vector<std::pair<Poco::UUID, std::string>>& multiSamples,
                                    const std::set<std::string>& bankNames) override;
  int RemapAllMultiSampleReferences(const std::map<Poco::UUID, std::string>& sources,
                                    const std::set<std::string>& targetBankNames, std::string* log) override;
  bool GetMultiSampleRemapTable(const std::map<Poco::UUID, std::string>& sources,
                                const std::set<std::string>& targetBankNames,
                                std::map<Poco::UUID, Poco::UUID>* table, std::string* log) override;
  bool GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& names) override;
  bool GetUniqueStringValues(int column, std::set<std::string>& values, DataType type) override;
  bool GetRowIdsForUuids(const std::vector<Poco::UUID>& uuids, std::vector<long long>& rowIds) override;
  // Asks the instrument; the cache follows its notification of the change.
  bool SetCollectionPreload(const Poco::UUID& uuid, bool preload) override;
  std::uint64_t GetTotalZivaZevevoDataSizeBytes() const override;
  bool ExportToBuffer(long long rowId, std::string* buffer) override;
  bool UpdateProgramInPerformance(const SparseSet<long long>& ids,
                                  const UpdateProgramInPerformanceOption& option,
                                  UpdateProgramInPerformanceResult& result) override;
  bool PerformSoundConversionTasks(SparseSet<long long>* ids, bool createDerivedObjects) override;
  bool GenerateReport(std::string* report, int reportType) override;

  // Starts the remap and returns 0 at once. `done` runs exactly once: on a
  // transport thread when the call ends (at the latest after the client's
  // long deadline, or when the transport shuts down), or here when the call
  // cannot be handed over. The log string must live until then; the
  // front-end need not.
  int RemapAllMultiSampleReferencesAsync(const std::map<Poco::UUID, std::string>& sources,
                                         const std::set<std::string>& targetBankNames, std::string* log,
                                         RemapCompletion done);

  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) override;

  // The list forms of ImportFromBuffer and UpdateObjectInfo.
  bool ImportFromBuffers(const std::vector<std::string>& buffers, const ImportOption& option,
                         ImportResult& result);
  bool UpdateObjectInfos(const std::vector<VeskProtocolMessage::ObjectInfo>& infos,
                         SparseSet<long long>& ids);

private:
  // A change a collection notification makes to the cache.
  struct CollectionChange {
    enum class Kind { kAdded, kRemoved, kPreload };
    Kind kind;
    Poco::UUID uuid;
    std::string name;      // kAdded
    bool preload = false;  // kPreload
  };
  using CollectionMap = std::map<Poco::UUID, SampleCollectionInfo>;

  void LoadCollections();
  static void ApplyChange(CollectionMap& cache, const CollectionChange& change);

  Client* client;
  // Until the first load's answer is in, the changes notified meanwhile, to
  // be laid over it; both guarded by collectionMutex.
  bool loadingCollections = true;
  std::vector<CollectionChange> changesWhileLoading;
};

// Hands an asynchronous remap to `stub` with the deadline; `done` runs exactly
// once, also when the hand-over itself fails.
void StartRemapMultiSampleReferences(VeskProtocolMessage::SoundLibraryService_Stub& stub,
                                     const VeskProtocolMessage::RemapMultiSampleReferencesRequest& request,
                                     int deadlineMs, std::string* log,
                                     RemoteSoundLibrary::RemapCompletion done);

// Completion of the asynchronous remap, run by the transport: reports the
// outcome, then frees the call state and the response.
void RemapAllMultiSampleReferenceVrpcClosure(
    vrpc::rpc* rpc, VeskProtocolMessage::RemapMultiSampleReferencesResponse* response, std::string* log,
    RemoteSoundLibrary::RemapCompletion done);

}  // namespace Orrery
