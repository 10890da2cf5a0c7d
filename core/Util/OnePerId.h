// What the client hands out one per id for the connection it was made on
// (parameter descriptors, undo managers), kept as weak pointers in a map that
// a lock of the caller's guards. What is let go of here is let go of after
// that lock: the last reference of such an object queues its end, which takes
// the lock again.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace Orrery::OnePerId {

template <typename Key, typename T>
using Map = std::map<Key, boost::weak_ptr<T>>;

// The one alive for `id`, made on `connection`; else null (one of an earlier
// connection lost its registration at the close).
template <typename Key, typename T>
boost::shared_ptr<T> Find(std::mutex& mutex, const Map<Key, T>& map, const typename Map<Key, T>::key_type& id,
                          std::uint64_t connection) {
  boost::shared_ptr<T> alive;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = map.find(id);
    // lock() never revives one whose last reference is going.
    if (found != map.end()) alive = found->second.lock();
  }
  if (alive && alive->GetConnection() == connection) return alive;
  return {};
}

// Files `made` under `id`, unless another thread's look-up of the id, asking
// the instrument at the same time, filed one made on `connection` (the one
// open now) first: that one is handed out then, and `made` is let go of.
// One made on a connection that has ended since (its look-up spanned a
// close), or with none open (`connection` 0), is neither filed nor handed
// out: it hears no notice of the connection open now. Empty then.
template <typename Key, typename T>
boost::shared_ptr<T> FileFirst(std::mutex& mutex, Map<Key, T>& map, const typename Map<Key, T>::key_type& id,
                               boost::shared_ptr<T> made, std::uint64_t connection) {
  if (connection == 0 || made->GetConnection() != connection) return {};
  boost::shared_ptr<T> filed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    boost::weak_ptr<T>& entry = map[id];
    filed = entry.lock();
    if (!filed || filed->GetConnection() != connection) {
      entry = made;
      filed.swap(made);
    }
  }
  return filed;
}

// Takes out the entry of `id` only while it still names `item` (or nothing
// alive): a newer one may have taken the id.
template <typename Key, typename T>
void Forget(std::mutex& mutex, Map<Key, T>& map, const typename Map<Key, T>::key_type& id, const T* item) {
  boost::shared_ptr<T> alive;
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = map.find(id);
  if (found == map.end()) return;
  alive = found->second.lock();
  if (!alive || alive.get() == item) map.erase(found);
}

}  // namespace Orrery::OnePerId
