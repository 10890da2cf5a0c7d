// The client's object directory (by id, by path and by ancestor), deferred
// deletion of proxies, the parameter-descriptor cache, and the directory's
// upkeep when the server renames or replaces objects.

#include <algorithm>
#include <utility>

#include "API/Client.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ParameterDescriptorMessages.vrpc.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "API/StubCall.h"
#include "Object/RemoteObject.h"
#include "Parameter/ParameterDescriptorRemapping.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Util/OnePerId.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

namespace {

// An empty path and "|" both name the root.
std::string PathKey(const std::string& path) { return path.empty() ? std::string("|") : path; }
uint64_t PathKey(const uint64_t& id) { return id; }

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Where in `path` the name `levels` above its last component stands (0: the
// last component itself): [*begin, *end), *end being the separator after it
// or the path's end. False when the path is not that deep.
bool FindName(const std::string& path, int levels, size_t* begin, size_t* end) {
  size_t after = path.size();
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] != '|') continue;
    if (levels-- == 0) {
      *begin = i + 1;
      *end = after;
      return true;
    }
    after = i;
  }
  return false;
}

}  // namespace

//==============================================================================
boost::intrusive_ptr<Object> Client::ReferenceRegistered(RemoteObject* object) {
  // A proxy whose last reference has gone stays in the directory until its
  // releasing thread unregisters it: it is not handed out again.
  if (object == nullptr || !object->TryAddObjectReference()) return {};
  return boost::intrusive_ptr<Object>(object, false);
}

template <typename Key>
boost::intrusive_ptr<Object> Client::GetObjectInternal(const Key& requested) {
  std::uint64_t madeOn = 0;
  {
    std::lock_guard<std::mutex> lock(listenerMutex);
    if (closed) return {};
    madeOn = connectionCount;
  }
  const Key key = PathKey(requested);
  {
    std::lock_guard<std::recursive_mutex> lock(directoryMutex);
    if (boost::intrusive_ptr<Object> found = ReferenceRegistered(GetObjectWithoutCreating(key))) return found;
  }
  // Asked once more when a notice heard meanwhile leaves the answer in
  // doubt: its object's deletion, a change of its child list, or notices
  // not kept. The second answer is filed with the notices heard while it
  // was made applied to it.
  for (int attempt = 0;; ++attempt) {
    const Making making(*this);
    bool askAgain = false;
    // Made without the directory's lock: the proxy asks the server.
    boost::intrusive_ptr<Object> filed = FileOrTakeFiled(
        boost::intrusive_ptr<RemoteObject>(new RemoteObject(this, key, RemoteObject::NotListening{})), madeOn,
        making.since, attempt == 0, &askAgain);
    if (!askAgain) return filed;
  }
}

Client::Making::Making(Client& owner) : since(owner.BeginMaking()), client(owner) {}

Client::Making::~Making() {
  std::lock_guard<std::recursive_mutex> lock(client.directoryMutex);
  client.makingsSince.erase(client.makingsSince.find(since));
  const std::uint64_t oldest =
      client.makingsSince.empty() ? client.noticesKept : *client.makingsSince.begin();
  auto& kept = client.noticesWhileMaking;
  while (!kept.empty() && kept.front().heard <= oldest) {
    client.keptBytes -= kept.front().bytes;
    kept.pop_front();
  }
}

std::uint64_t Client::BeginMaking() {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  makingsSince.insert(noticesKept);
  return noticesKept;
}

namespace {

// The notices that reach an object being made, by what they carry.
enum class NoticeKind { kNone, kRename, kDeletion, kChildren, kWholeState };

NoticeKind KindOf(const VPM::ServerPublishMessage& message) {
  switch (message.server_message_type_case()) {
    case VPM::ServerPublishMessage::kObjectRenamed:
      return NoticeKind::kRename;
    case VPM::ServerPublishMessage::kObjectDeleted:
      return NoticeKind::kDeletion;
    case VPM::ServerPublishMessage::kObjectChildChanged:
    case VPM::ServerPublishMessage::kObjectChildAdded:
    case VPM::ServerPublishMessage::kObjectChildDeleted:
    case VPM::ServerPublishMessage::kObjectChildRearranged:
      return NoticeKind::kChildren;
    case VPM::ServerPublishMessage::kObjectEnablementChanged:
    case VPM::ServerPublishMessage::kObjectValueChanged:
    case VPM::ServerPublishMessage::kObjectValueDescriptorReassigned:
    case VPM::ServerPublishMessage::kObjectInfoChanged:
    case VPM::ServerPublishMessage::kObjectDatabaseIdChanged:
      return NoticeKind::kWholeState;
    default:
      return NoticeKind::kNone;
  }
}

// Whether a child notice of another object lists `made` as its child while
// `made` names another parent: it moved, keeping its id.
bool ListsMoved(const VPM::ServerPublishMessage& message, const RemoteObject& made) {
  const uint64_t id = made.GetObjectID();
  bool listed = false;
  if (message.has_object_child_added()) {
    for (const int64_t child : message.object_child_added().child_object_id())
      listed = listed || static_cast<uint64_t>(child) == id;
  } else if (message.has_object_child_changed()) {
    const VPM::NotifyObjectChildChanged& changed = message.object_child_changed();
    listed = static_cast<uint64_t>(changed.new_child_object_id()) == id &&
             changed.old_child_object_id() != changed.new_child_object_id();
  }
  const std::vector<uint64_t> parents = made.GetParentIds();
  return listed && !parents.empty() && parents.front() != static_cast<uint64_t>(message.object_id());
}

// Whether a child-changed notice names `made` or one of its ancestors as the
// child it changed: the client forgets what it files below that child (and
// the child itself when it was replaced) as it handles the notice, so
// `made`, whose digest may be from before the change, would be filed with
// parents, a path or a state the client has let go of.
bool ChangesItOrAbove(const VPM::ServerPublishMessage& message, const RemoteObject& made) {
  if (!message.has_object_child_changed()) return false;
  const auto changed = static_cast<uint64_t>(message.object_child_changed().old_child_object_id());
  return changed == made.GetObjectID() || made.GetIndexOfParentID(changed) >= 0;
}

}  // namespace

void Client::KeepWhileMaking(const VPM::ServerPublishMessage& message) {
  if (makingsSince.empty() || KindOf(message) == NoticeKind::kNone) return;
  const std::size_t bytes = message.ByteSizeLong();
  if (keptBytes + bytes > kMaxKeptBytes) {
    noticesLost = ++noticesKept;
    return;
  }
  keptBytes += bytes;
  noticesWhileMaking.push_back(
      {++noticesKept, std::make_shared<const VPM::ServerPublishMessage>(message), bytes});
}

Client::Heard Client::TakeNoticesHeardSince(
    RemoteObject& made, std::uint64_t* since, bool mayAskAgain,
    std::vector<std::shared_ptr<const VPM::ServerPublishMessage>>* replay) {
  if (*since < noticesLost) return mayAskAgain ? Heard::kAskAgain : Heard::kGone;
  const uint64_t id = made.GetObjectID();
  for (const HeardNotice& notice : noticesWhileMaking) {
    if (notice.heard <= *since) continue;
    *since = notice.heard;
    const VPM::ServerPublishMessage& message = *notice.message;
    const bool own = static_cast<uint64_t>(message.object_id()) == id;
    switch (KindOf(message)) {
      case NoticeKind::kRename: {
        const std::string& name = message.object_renamed().name();
        int levels = 0;
        if (own) {
          made.SetNameInternal(name.c_str());
        } else {
          levels = made.GetIndexOfParentID(static_cast<uint64_t>(message.object_id())) + 1;
          if (levels == 0) break;
        }
        const std::string path = made.GetFullPath();
        size_t begin = 0, end = 0;
        if (FindName(path, levels, &begin, &end))
          made.SetFullPath(path.substr(0, begin) + name + path.substr(end));
        break;
      }
      // An object's deletion comes with one for each object below it.
      case NoticeKind::kDeletion:
        if (own) return mayAskAgain ? Heard::kAskAgain : Heard::kGone;
        break;
      // The digest may have had the change already: only a fresh one tells.
      case NoticeKind::kChildren:
        if (own && mayAskAgain) return Heard::kAskAgain;
        if (own) replay->push_back(notice.message);
        // Moved under another parent, or changed (itself or above it): its
        // path, parents and state are read again.
        if (!own && (ListsMoved(message, made) || ChangesItOrAbove(message, made))) {
          if (mayAskAgain) return Heard::kAskAgain;
          replay->push_back(nullptr);
        }
        break;
      case NoticeKind::kWholeState:
        if (own) replay->push_back(notice.message);
        break;
      case NoticeKind::kNone:
        break;
    }
  }
  return Heard::kFile;
}

boost::intrusive_ptr<Object> Client::FileOrTakeFiled(boost::intrusive_ptr<RemoteObject> made,
                                                     std::uint64_t madeOn, std::uint64_t since,
                                                     bool mayAskAgain, bool* askAgain) {
  std::vector<std::shared_ptr<const VPM::ServerPublishMessage>> replay;
  for (;;) {
    if (!made->IsInitialized()) return {};
    boost::intrusive_ptr<Object> handedOut;
    {
      std::lock_guard<std::recursive_mutex> lock(directoryMutex);
      // Made for a connection that has closed since: it would be filed in the
      // next one's directory without hearing its notices.
      if (closed || connectionCount != madeOn) return {};
      // A look-up of the same object on another thread (by id or by any path)
      // may have filed its proxy first, while this one asked the server.
      handedOut = ReferenceRegistered(GetObjectWithoutCreating(made->GetObjectID()));
      if (!handedOut) {
        switch (TakeNoticesHeardSince(*made, &since, mayAskAgain, &replay)) {
          case Heard::kAskAgain:
            *askAgain = true;
            return {};
          case Heard::kGone:
            return {};
          case Heard::kFile:
            break;
        }
        // Filed, and listening, in the same step as the last look at what
        // was kept: the client thread keeps a notice and counts the
        // listeners to call under this lock, so each notice reaches it once.
        if (replay.empty()) {
          AddObjectToMap(made->GetFullPath(), made.get());
          made->Listen();
          handedOut = made;
        }
      }
    }
    // One not filed is let go of on return, after the lock: it has never
    // listened, so its going waits for no notice, and nobody else has seen
    // it.
    if (handedOut) return handedOut;
    // Applied without the lock, in the order heard: a descriptor, a child
    // list or the whole object (none: it moved) may be asked for. Then what
    // came meanwhile is looked at.
    for (const auto& message : replay) {
      if (message) {
        made->ServerMessageReceived(*message);
      } else {
        made->InvalidateChildrenAndRefresh();
      }
    }
    replay.clear();
  }
}

template boost::intrusive_ptr<Object> Client::GetObjectInternal<uint64_t>(const uint64_t&);
template boost::intrusive_ptr<Object> Client::GetObjectInternal<std::string>(const std::string&);

boost::intrusive_ptr<Object> Client::GetObjectFromDirectory(const std::string& path) {
  return GetObjectInternal(GetObjectID(path));
}

RemoteObject* Client::GetObjectWithoutCreating(const uint64_t& id) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  const auto found = objectsById.find(id);
  if (found == objectsById.end()) return nullptr;
  RemoteObject* object = found->second;
  if (object->IsInitialized()) return object;
  UnregisterObject(object);
  return nullptr;
}

RemoteObject* Client::GetObjectWithoutCreating(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  const auto found = objectsByPath.left.find(PathKey(path));
  if (found == objectsByPath.left.end()) return nullptr;
  RemoteObject* object = found->second;
  if (object->IsInitialized()) return object;
  UnregisterObject(object);
  return nullptr;
}

uint64_t Client::GetObjectID(const std::string& path) {
  VPM::GetIDRequest request;
  request.set_object_path(path);
  VPM::GetIDResponse response;
  if (!CallStubOk(GetObjectService(), &VPM::ObjectService_Stub::GetID, request, &response, defaultDeadline))
    return 0;
  return static_cast<uint64_t>(response.object_id());
}

void Client::AddObjectToMap(const std::string& path, RemoteObject* object) {
  if (object == nullptr || !object->IsInitialized()) return;
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  const std::string key = PathKey(path);
  Filing& filing = filings[object];
  const auto earlier = objectsById.find(filing.id);
  if (earlier != objectsById.end() && earlier->second == object) objectsById.erase(earlier);
  filing.id = object->GetObjectID();
  objectsById[filing.id] = object;
  FilePath(key, object);
  for (const uint64_t ancestor : object->GetParentIds())
    filing.ancestors.push_back(objectsByAncestorId.emplace(ancestor, object));
}

bool Client::Files(const RemoteObject& object) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  const auto filing = filings.find(const_cast<RemoteObject*>(&object));
  if (filing == filings.end()) return false;
  const auto found = objectsById.find(filing->second.id);
  return found != objectsById.end() && found->second == &object;
}

void Client::UnregisterObject(RemoteObject* object) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  std::string path;
  if (const auto entry = objectsByPath.right.find(object); entry != objectsByPath.right.end()) {
    path = entry->second;
    objectsByPath.right.erase(entry);
  } else if (const auto taken = pathsTaken.find(object->GetFullPath()); taken != pathsTaken.end()) {
    // The one its path was taken from goes first: nothing to hand back.
    if (--taken->second == 0) pathsTaken.erase(taken);
  }
  const auto filing = filings.find(object);
  if (filing != filings.end()) {
    // Only this object's own entry, under the id it was filed with: a newer
    // proxy may have taken the id.
    const auto found = objectsById.find(filing->second.id);
    if (found != objectsById.end() && found->second == object) objectsById.erase(found);
    // Every ancestor entry of the object, also of parents it no longer has.
    for (const AncestorMap::iterator entry : filing->second.ancestors) objectsByAncestorId.erase(entry);
    filings.erase(filing);
  }
  if (!path.empty()) HandPathOn(path);
}

void Client::FilePath(const std::string& path, RemoteObject* object) {
  std::string before;
  if (const auto entry = objectsByPath.right.find(object); entry != objectsByPath.right.end()) {
    before = entry->second;
    objectsByPath.right.erase(entry);
  }
  if (const auto holder = objectsByPath.left.find(path); holder != objectsByPath.left.end()) {
    ++pathsTaken[path];
    objectsByPath.left.erase(holder);
  }
  objectsByPath.insert(PathMap::value_type(path, object));
  if (!before.empty() && before != path) HandPathOn(before);
}

void Client::HandPathOn(const std::string& path) {
  const auto taken = pathsTaken.find(path);
  if (taken == pathsTaken.end() || objectsByPath.left.find(path) != objectsByPath.left.end()) return;
  if (--taken->second == 0) pathsTaken.erase(taken);
  for (const auto& filing : filings) {
    RemoteObject* other = filing.first;
    const auto byId = objectsById.find(filing.second.id);
    if (byId == objectsById.end() || byId->second != other || !other->IsInitialized() ||
        other->GetFullPath() != path)
      continue;
    objectsByPath.right.erase(other);
    objectsByPath.insert(PathMap::value_type(path, other));
    return;
  }
}

void Client::DeleteObjectLater(RemoteObject* object) {
  std::lock_guard<std::mutex> lock(pendingDeleteMutex);
  pendingDeletes.insert(object);
}

void Client::DeleteDescriptorLater(RemoteParameterDescriptor* descriptor) {
  std::lock_guard<std::mutex> lock(pendingDeleteMutex);
  pendingDescriptorDeletes.push_back(descriptor);
}

void Client::DeleteLater(std::function<void()> deletion) {
  std::lock_guard<std::mutex> lock(pendingDeleteMutex);
  pendingDeletions.push_back(std::move(deletion));
}

void Client::DoPendingDeleteObjects() {
  // A deletion removes its listeners from others' lists, which waits for
  // their calls elsewhere only outside a listener call: inside one the
  // deletions wait for the next poll, close or the client's end.
  if (ListenerCalls::InsideListenerCall()) return;
  DeletePendingNow();
}

void Client::DeletePendingNow() {
  for (;;) {
    RemoteObject* object = nullptr;
    RemoteParameterDescriptor* descriptor = nullptr;
    std::function<void()> deletion;
    {
      std::lock_guard<std::mutex> lock(pendingDeleteMutex);
      if (!pendingDeletions.empty()) {
        deletion = std::move(pendingDeletions.back());
        pendingDeletions.pop_back();
      } else if (!pendingDescriptorDeletes.empty()) {
        descriptor = pendingDescriptorDeletes.back();
        pendingDescriptorDeletes.pop_back();
      } else if (!pendingDeletes.empty()) {
        object = *pendingDeletes.begin();
        // Taken out before it goes: a new proxy may get the same address.
        pendingDeletes.erase(pendingDeletes.begin());
      } else {
        return;
      }
    }
    // A reference taken on the proxy since it was queued keeps it; it is
    // queued again when that goes.
    if (object != nullptr && object->KeptByAReference()) object = nullptr;
    // May release children and descriptors, which queue themselves in turn.
    if (deletion) deletion();
    delete descriptor;
    delete object;
  }
}

bool Client::CollectModulationTargets(const uint64_t& objectId,
                                      std::vector<boost::intrusive_ptr<Object>>& targets) {
  const std::uint64_t madeOn = connectionCount;
  const Making making(*this);
  VPM::CollectModulationTargetsRequest request;
  request.mutable_object_path()->set_id(static_cast<int64_t>(objectId));
  VPM::CollectModulationTargetsResponse response;
  if (!CallStubOk(GetObjectService(), &VPM::ObjectService_Stub::CollectModulationTargets, request, &response,
                  defaultDeadline))
    return false;

  std::vector<uint64_t> descriptorIds;
  for (const VPM::GetDigestResponse& digest : response.digest()) {
    if (digest.value_descriptor_id() != 0)
      descriptorIds.push_back(static_cast<uint64_t>(digest.value_descriptor_id()));
  }
  // Held until the proxies below have found them in the cache.
  std::vector<boost::shared_ptr<RemoteParameterDescriptor>> fetched;
  if (descriptorIds.size() >= 2) GetUncachedRemoteParameterDescriptors(descriptorIds, fetched);

  // A target whose deletion was heard meanwhile is left out.
  bool askAgain = false;
  for (const VPM::GetDigestResponse& digest : response.digest()) {
    {
      std::lock_guard<std::recursive_mutex> lock(directoryMutex);
      if (boost::intrusive_ptr<Object> found =
              ReferenceRegistered(GetObjectWithoutCreating(static_cast<uint64_t>(digest.object_id())))) {
        // Moved, not copied: no reference is let go of under the lock.
        targets.push_back(std::move(found));
        continue;
      }
    }
    // Filed as any look-up's, so that later look-ups of the target, and
    // renames, reach this one.
    boost::intrusive_ptr<Object> handedOut = FileOrTakeFiled(
        boost::intrusive_ptr<RemoteObject>(new RemoteObject(this, digest, RemoteObject::NotListening{})),
        madeOn, making.since, false, &askAgain);
    if (handedOut) targets.push_back(std::move(handedOut));
  }
  return true;
}

//==============================================================================
boost::shared_ptr<RemoteParameterDescriptor> Client::GetRemoteParameterDescriptor(uint64_t descriptorId) {
  if (auto alive = OnePerId::Find(descriptorCacheMutex, descriptorCache, descriptorId, connectionCount))
    return alive;
  boost::shared_ptr<RemoteParameterDescriptor> made = RemoteParameterDescriptor::Make(this, descriptorId);
  // A descriptor the server does not know cannot serve a value.
  if (!made->IsLoaded()) return {};
  return OnePerId::FileFirst(descriptorCacheMutex, descriptorCache, descriptorId, std::move(made),
                             OpenConnection());
}

void Client::GetUncachedRemoteParameterDescriptors(
    const std::vector<uint64_t>& descriptorIds,
    std::vector<boost::shared_ptr<RemoteParameterDescriptor>>& fetched) {
  VPM::GetParameterDescriptorMultipleDigestsRequest request;
  std::vector<uint64_t> requested;
  {
    std::lock_guard<std::mutex> lock(descriptorCacheMutex);
    for (const uint64_t id : descriptorIds) {
      if (descriptorCache.count(id) != 0 ||
          std::find(requested.begin(), requested.end(), id) != requested.end())
        continue;
      requested.push_back(id);
      request.add_value_descriptor_id(static_cast<int64_t>(id));
    }
  }
  if (requested.empty()) return;
  VPM::GetParameterDescriptorMultipleDigestsResponse response;
  if (!CallStubOk(GetParameterDescriptorService(), &VPM::ParameterDescriptorService_Stub::GetMultipleDigests,
                  request, &response, defaultDeadline))
    return;
  // Digests answer the requested ids by position; any beyond them are ignored.
  const size_t count = std::min(requested.size(), static_cast<size_t>(response.digest_size()));
  for (size_t i = 0; i < count; ++i) {
    const VPM::GetParameterDescriptorDigestResponse& digest = response.digest(static_cast<int>(i));
    if (digest.result() != VPM::RESULT_OK) continue;
    if (auto filed = OnePerId::FileFirst(descriptorCacheMutex, descriptorCache, requested[i],
                                         RemoteParameterDescriptor::Make(this, requested[i], digest),
                                         OpenConnection()))
      fetched.push_back(std::move(filed));
  }
}

void Client::RemoveRemoteParameterDescriptorFromMap(uint64_t descriptorId,
                                                    const RemoteParameterDescriptor* descriptor) {
  OnePerId::Forget(descriptorCacheMutex, descriptorCache, descriptorId, descriptor);
}

void Client::AddLiveDescriptor(RemoteParameterDescriptor* descriptor) {
  std::lock_guard<std::mutex> lock(descriptorCacheMutex);
  liveDescriptors.insert(descriptor);
}

void Client::RemoveLiveDescriptor(RemoteParameterDescriptor* descriptor) {
  std::lock_guard<std::mutex> lock(descriptorCacheMutex);
  liveDescriptors.erase(descriptor);
}

//==============================================================================
boost::shared_ptr<RemoteUndoManager> Client::FindUndoManager(std::int64_t id) {
  return OnePerId::Find(undoManagerMutex, undoManagers, id, connectionCount);
}

boost::shared_ptr<RemoteUndoManager> Client::KeepOrTakeUndoManager(
    boost::shared_ptr<RemoteUndoManager> made) {
  const std::int64_t id = made->GetId();
  return OnePerId::FileFirst(undoManagerMutex, undoManagers, id, std::move(made), OpenConnection());
}

void Client::RemoveUndoManagerFromMap(std::int64_t id, const RemoteUndoManager* manager) {
  OnePerId::Forget(undoManagerMutex, undoManagers, id, manager);
}

//==============================================================================
boost::shared_ptr<const ParameterDescriptorRemapping> Client::GetParameterDescriptorRemapping(
    const std::string& descriptorName) const {
  for (const auto& list : remappingLists) {
    if (auto remapping = list->GetRemapping(descriptorName)) return remapping;
  }
  return {};
}

//==============================================================================
void Client::RenameInDirectory(const uint64_t& objectId, const std::string& newName) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  if (RemoteObject* object = GetObjectWithoutCreating(objectId)) {
    const std::string path = object->GetFullPath();
    size_t begin = 0, end = 0;
    if (FindName(path, 0, &begin, &end)) {
      const std::string newPath = path.substr(0, begin) + newName;
      object->SetFullPath(newPath);
      FilePath(newPath, object);
    }
  }
  UpdatePathMapForDescendants(objectId, newName);
}

void Client::UpdatePathMapForDescendants(const uint64_t& objectId, const std::string& newName) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  std::string oldPrefix, newPrefix;
  std::vector<std::pair<RemoteObject*, std::string>> rewritten;
  const auto range = objectsByAncestorId.equal_range(objectId);
  for (auto it = range.first; it != range.second; ++it) {
    RemoteObject* descendant = it->second;
    const std::string path = descendant->GetFullPath();
    if (!newPrefix.empty()) {
      // Already up to date (a refresh read it): filed under it below.
      if (StartsWith(path, newPrefix)) {
        rewritten.emplace_back(descendant, path);
        continue;
      }
      // Only a path under the old prefix is rewritten; anything else would
      // be cut at a place that does not separate its components.
      if (StartsWith(path, oldPrefix))
        rewritten.emplace_back(descendant, newPrefix + path.substr(oldPrefix.size()));
      continue;
    }
    // The ancestor's name in this path stands k + 1 levels above its last
    // component, k being its place in the parent list.
    const int k = descendant->GetIndexOfParentID(objectId);
    size_t begin = 0, end = 0;
    if (k < 0 || !FindName(path, k + 1, &begin, &end)) continue;
    if (path.compare(begin, end - begin, newName) == 0) {
      rewritten.emplace_back(descendant, path);
      continue;
    }
    oldPrefix = path.substr(0, end + 1);
    newPrefix = path.substr(0, begin) + newName + "|";
    rewritten.emplace_back(descendant, newPrefix + path.substr(oldPrefix.size()));
  }
  for (const auto& entry : rewritten) {
    FilePath(entry.second, entry.first);
    entry.first->SetFullPath(entry.second);
  }
}

void Client::UnregisterDescendants(const uint64_t& objectId) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  std::vector<RemoteObject*> descendants;
  const auto range = objectsByAncestorId.equal_range(objectId);
  for (auto it = range.first; it != range.second; ++it) descendants.push_back(it->second);
  for (RemoteObject* descendant : descendants) UnregisterObject(descendant);
}

}  // namespace Orrery
