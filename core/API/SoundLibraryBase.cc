/*
 * Provides the base's shared behaviour: the single-id metadata update is expressed through the set
 * form, and the collection cache's preload flag and copy are reached under collectionMutex.
 */
#include "API/SoundLibraryBase.h"

#include <limits>

namespace Orrery {

bool SoundLibraryBase::UpdateMetadata(long long rowId, std::set<int> columns, const Record& record) {
  if (rowId == std::numeric_limits<long long>::max()) return false;
  SparseSet<long long> ids;
  // The range is half-open, so row 7 becomes the set {7}. At the largest value, rowId + 1 would
  // overflow, hence the early false.
  ids.AddRange({rowId, rowId + 1});
  return UpdateMetadata(ids, std::move(columns), record);
}

bool SoundLibraryBase::SetCollectionPreload(const Poco::UUID& uuid, bool preload) {
  {
    std::lock_guard<std::mutex> lock(collectionMutex);
    const auto found = collectionInfos.find(uuid);
    // An uncached uuid or an unchanged flag returns true without notifying anyone.
    if (found == collectionInfos.end() || found->second.preload == preload) return true;
    found->second.preload = preload;
  }
  // Listeners are called only after the lock is released.
  listeners.Notify([&](Listener* l) { l->SoundLibraryCollectionPreloadChanged(this, uuid, preload); });
  return true;
}

std::map<Poco::UUID, SoundLibraryBase::SampleCollectionInfo> SoundLibraryBase::GetCollectionInfos() const {
  std::lock_guard<std::mutex> lock(collectionMutex);
  return collectionInfos;
}

}  // namespace Orrery
