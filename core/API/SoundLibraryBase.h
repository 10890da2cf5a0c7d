// The SDK's interface to a sound library: imports, metadata and tags,
// deletion and duplication, id queries, sample collections, multisample
// remapping, export, program updates, conversion tasks and reports. The base
// keeps the collection cache and the listeners.
#pragma once

#include <Poco/Path.h>
#include <Poco/UUID.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Database/SoundDatabase.pb.h"
#include "Database/SoundDatabaseRecord.pb.h"
#include "Object/ListenerList.h"
#include "Storage/ObjectInfo.pb.h"
#include "Util/SparseSet.h"

namespace Orrery {

class SoundLibraryBase {
public:
  using DataType = VeskProtocolMessage::SoundDatabase::DataType;
  using Record = VeskProtocolMessage::SoundDatabase::Record;

  struct SampleCollectionInfo {
    std::string name;
    std::string vendorName;
    std::uint64_t storageSizeBytes = 0;
    std::uint64_t ramSizeBytes = 0;
    bool preload = false;
  };

  // Observer of the library. Sound and collection callbacks come on the
  // client's notification thread; SoundLibraryDeleted on the thread that
  // destroys the library, which is still whole then.
  class Listener {
  public:
    virtual ~Listener() = default;
    virtual void SoundLibraryCollectionsAdded(SoundLibraryBase*, const std::map<Poco::UUID, std::string>&) {}
    virtual void SoundLibraryCollectionsRemoved(SoundLibraryBase*, const std::map<Poco::UUID, std::string>&) {
    }
    virtual void SoundLibrarySoundsAdded(SoundLibraryBase*, const SparseSet<long long>&) {}
    virtual void SoundLibrarySoundsRemoved(SoundLibraryBase*, const SparseSet<long long>&) {}
    virtual void SoundLibrarySoundsChanged(SoundLibraryBase*, const SparseSet<long long>&) {}
    virtual void SoundLibraryCollectionPreloadChanged(SoundLibraryBase*, const Poco::UUID&, bool) {}
    virtual void SoundLibraryDeleted(SoundLibraryBase*) {}
  };

  struct ImportOption {
    Poco::Path path;
    std::string soundListNameToCreate;
    bool makeUnique = false;
    // For libraries kept on this computer; the instrument's library decides
    // this itself, so the remote front-end does not send it.
    bool replaceExisting = false;
    bool dryRun = false;
  };

  struct ImportedRecord {
    Poco::UUID uuid;
    long long rowId = 0;
    std::vector<std::string> files;
    std::vector<bool> fileDifferences;
    std::string name;
    bool hasVariation = false;
    bool isUpdated = false;
    bool alreadyExisted = false;
  };

  struct ImportResult {
    int numFilesImported = 0;
    int numRecordsImported = 0;
    int numRecordsUpdated = 0;
    int numObjectInfosUpdated = 0;
    int numPcmBankFilesImported = 0;
    std::vector<std::string> skippedFiles;
    std::vector<ImportedRecord> importedRecords;
  };

  struct DuplicateOption {
    bool shouldRename = false;
    bool shouldClearWriteProtect = false;
  };

  struct DuplicateResult {
    std::vector<long long> resultIds;
    std::vector<long long> failedIds;
    std::vector<Poco::UUID> resultUuids;
  };

  struct UpdateProgramInPerformanceOption {
    bool makeBackup = false;
  };

  struct UpdateProgramInPerformanceRecord {
    long long performanceRowId = 0;
    long long backupRowId = 0;
    std::vector<std::string> oldProgramNames;
    std::vector<std::string> newProgramNames;
  };

  struct UpdateProgramInPerformanceResult {
    std::vector<UpdateProgramInPerformanceRecord> records;
  };

  SoundLibraryBase() = default;
  // Listeners hear of the deletion from the implementation's destructor,
  // while the whole object still exists.
  virtual ~SoundLibraryBase() = default;
  SoundLibraryBase(const SoundLibraryBase&) = delete;
  SoundLibraryBase& operator=(const SoundLibraryBase&) = delete;

  //==============================================================================
  virtual bool ImportFilesFromFolder(const ImportOption& option, ImportResult& result) = 0;
  virtual bool ImportFile(const ImportOption& option, ImportResult& result) = 0;
  virtual bool ImportFromBuffer(const std::string& buffer, const ImportOption& option,
                                ImportResult& result) = 0;
  virtual bool UpdateObjectInfo(const VeskProtocolMessage::ObjectInfo& info, long long& rowId) = 0;
  virtual bool RebuildDatabase(ImportResult& result) = 0;
  virtual bool GetExampleRecord(const SparseSet<long long>& ids, std::set<int>& columns, Record& record) = 0;
  // The set of the one id. An id at the largest value has no set (its end
  // would not fit) and gives false.
  virtual bool UpdateMetadata(long long rowId, std::set<int> columns, const Record& record);
  virtual bool UpdateMetadata(const SparseSet<long long>& ids, std::set<int> columns,
                              const Record& record) = 0;
  virtual bool AddTag(const SparseSet<long long>& ids, std::vector<std::string>& tags) = 0;
  virtual bool RemoveTag(const SparseSet<long long>& ids, std::vector<std::string>& tags) = 0;
  virtual bool DeleteSound(const SparseSet<long long>& ids) = 0;
  virtual bool DeleteAllSoundsForType(const std::vector<DataType>& types) = 0;
  virtual bool DuplicateSound(const std::vector<long long>& ids, const DuplicateOption& option,
                              DuplicateResult& result) = 0;
  virtual bool GetIdsMatchingDataTypes(const std::vector<DataType>& types, SparseSet<long long>& ids) = 0;
  virtual bool GetCollectionMultiSampleList(std::vector<std::pair<Poco::UUID, std::string>>& multiSamples,
                                            const std::set<std::string>& bankNames) = 0;
  virtual int RemapAllMultiSampleReferences(const std::map<Poco::UUID, std::string>& sources,
                                            const std::set<std::string>& targetBankNames,
                                            std::string* log) = 0;
  virtual bool GetMultiSampleRemapTable(const std::map<Poco::UUID, std::string>& sources,
                                        const std::set<std::string>& targetBankNames,
                                        std::map<Poco::UUID, Poco::UUID>* table, std::string* log) = 0;
  virtual bool GetCollectionNames(const std::vector<DataType>& types, std::vector<std::string>& names) = 0;
  virtual bool GetUniqueStringValues(int column, std::set<std::string>& values, DataType type) = 0;
  virtual bool GetRowIdsForUuids(const std::vector<Poco::UUID>& uuids, std::vector<long long>& rowIds) = 0;
  // Stores the flag in the cache and tells the listeners when a cached
  // collection's flag changes; true in every case.
  virtual bool SetCollectionPreload(const Poco::UUID& uuid, bool preload);
  virtual std::uint64_t GetTotalZivaZevevoDataSizeBytes() const = 0;
  virtual bool ExportToBuffer(long long rowId, std::string* buffer) = 0;
  virtual bool UpdateProgramInPerformance(const SparseSet<long long>& ids,
                                          const UpdateProgramInPerformanceOption& option,
                                          UpdateProgramInPerformanceResult& result) = 0;
  virtual bool PerformSoundConversionTasks(SparseSet<long long>* ids, bool createDerivedObjects) = 0;
  virtual bool GenerateReport(std::string* report, int reportType) = 0;

  //==============================================================================
  void AddListener(Listener* listener) { listeners.Add(listener); }
  void RemoveListener(Listener* listener) { listeners.Remove(listener); }

  // A copy of the collection cache.
  std::map<Poco::UUID, SampleCollectionInfo> GetCollectionInfos() const;

protected:
  ListenerList<Listener> listeners;
  // Reached from the notification thread, the constructing thread and
  // callers' threads: collectionMutex guards it; nothing else is taken and
  // no listener is called while it is held.
  std::map<Poco::UUID, SampleCollectionInfo> collectionInfos;
  mutable std::mutex collectionMutex;
};

}  // namespace Orrery
