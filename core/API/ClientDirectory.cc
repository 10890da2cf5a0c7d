// The client's object directory (by id, by path and by ancestor), deferred
// deletion of proxies, the parameter-descriptor cache, and the directory's
// upkeep when the server renames or replaces objects.

#include <algorithm>
#include <iterator>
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

NoticeKind KindOf(int type) {
  switch (type) {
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

// Whether a child notice of another object lists `made`, or one of its
// ancestors, as its child while `made` names another parent for it: it
// moved, keeping its id, and so did what is below it.
bool MovesItOrAbove(const VPM::ServerPublishMessage& message, const RemoteObject& made) {
  std::vector<uint64_t> listed;
  if (message.has_object_child_added()) {
    for (const int64_t child : message.object_child_added().child_object_id())
      listed.push_back(static_cast<uint64_t>(child));
  } else if (message.has_object_child_changed()) {
    const VPM::NotifyObjectChildChanged& changed = message.object_child_changed();
    if (changed.old_child_object_id() != changed.new_child_object_id())
      listed.push_back(static_cast<uint64_t>(changed.new_child_object_id()));
  }
  if (listed.empty()) return false;
  const uint64_t id = made.GetObjectID();
  const auto parent = static_cast<uint64_t>(message.object_id());
  const std::vector<uint64_t> parents = made.GetParentIds();
  for (const uint64_t child : listed) {
    // The parent `made` names for the listed object: its own first parent,
    // or the one after that ancestor in its list.
    size_t place = 0;
    if (child != id) {
      place = static_cast<size_t>(std::find(parents.begin(), parents.end(), child) - parents.begin()) + 1;
      if (place > parents.size()) continue;
    }
    if (place >= parents.size() || parents[place] != parent) return true;
  }
  return false;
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

// What keeping a notice costs besides its bytes: its entry, the string's
// own allocation and the deque's share, counted generously so that the
// bound holds for the smallest notices too.
constexpr std::size_t kKeptNoticeOverhead = sizeof(void*) * 8;

}  // namespace

void Client::KeepWhileMaking(const VPM::ServerPublishMessage& message) {
  const int type = static_cast<int>(message.server_message_type_case());
  if (makingsSince.empty() || KindOf(type) == NoticeKind::kNone) return;
  HeardNotice notice{noticesKept + 1, static_cast<uint64_t>(message.object_id()), type,
                     message.SerializeAsString(), 0};
  notice.bytes = sizeof(HeardNotice) + notice.wire.capacity() + kKeptNoticeOverhead;
  if (keptBytes + notice.bytes > kMaxKeptBytes) {
    noticesLost = ++noticesKept;
    return;
  }
  ++noticesKept;
  keptBytes += notice.bytes;
  noticesWhileMaking.push_back(std::move(notice));
}

Client::Heard Client::TakeNoticesHeardSince(RemoteObject& made, std::uint64_t* since, bool mayAskAgain,
                                            Replay* replay) {
  if (*since < noticesLost) {
    *since = noticesKept;
    return mayAskAgain ? Heard::kAskAgain : Heard::kMissed;
  }
  const uint64_t id = made.GetObjectID();
  // The first kept after *since: they are in the order heard.
  auto notice = std::partition_point(noticesWhileMaking.begin(), noticesWhileMaking.end(),
                                     [&](const HeardNotice& kept) { return kept.heard <= *since; });
  for (; notice != noticesWhileMaking.end(); ++notice) {
    *since = notice->heard;
    const bool own = notice->objectId == id;
    const NoticeKind kind = KindOf(notice->type);
    // Most notices name neither the object nor anything it lies below; a
    // child notice of another object may list it or an ancestor.
    const bool concerns = own ||
                          (kind == NoticeKind::kRename && made.GetIndexOfParentID(notice->objectId) >= 0) ||
                          notice->type == VPM::ServerPublishMessage::kObjectChildAdded ||
                          notice->type == VPM::ServerPublishMessage::kObjectChildChanged;
    if (!concerns) continue;
    VPM::ServerPublishMessage message;
    if (!message.ParseFromString(notice->wire)) continue;
    switch (kind) {
      case NoticeKind::kRename: {
        const std::string& name = message.object_renamed().name();
        int levels = 0;
        if (own) {
          made.SetNameInternal(name.c_str());
        } else {
          levels = made.GetIndexOfParentID(notice->objectId) + 1;
        }
        const std::string path = made.GetFullPath();
        size_t begin = 0, end = 0;
        if (FindName(path, levels, &begin, &end))
          made.SetFullPath(path.substr(0, begin) + name + path.substr(end));
        break;
      }
      // An object's deletion comes with one for each object below it.
      case NoticeKind::kDeletion:
        return mayAskAgain ? Heard::kAskAgain : Heard::kGone;
      // Its own list, its place or its state changed: the digest may have
      // had the change already, so only a fresh one tells. Asked once more,
      // its own list takes the notices as a filed proxy's does, while a
      // change of its place or state has it read itself again.
      case NoticeKind::kChildren:
        if (own && mayAskAgain) return Heard::kAskAgain;
        if (own) {
          replay->notices.push_back(std::move(message));
        } else if (MovesItOrAbove(message, made) || ChangesItOrAbove(message, made)) {
          if (mayAskAgain) return Heard::kAskAgain;
          replay->readAgain = true;
        }
        break;
      case NoticeKind::kWholeState:
        replay->notices.push_back(std::move(message));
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
  bool readAgain = false;  // it has read itself again
  bool owed = false;       // the client thread is to read it again
  for (int pass = 0;; ++pass) {
    if (!made->IsInitialized()) return {};
    boost::intrusive_ptr<Object> handedOut;
    Replay replay;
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
          case Heard::kMissed:
            owed = true;
            break;
          case Heard::kFile:
            break;
        }
        // Read again once; a second time by the client thread, once filed.
        owed = owed || (replay.readAgain && readAgain);
        bool file = replay.notices.empty() && (!replay.readAgain || owed);
        // Notices still coming after so many passes are the client thread's.
        if (!file && pass + 1 >= kMaxPasses) file = owed = true;
        // Filed, and listening, in the same step as the last look at what
        // was kept: the client thread keeps a notice and counts the
        // listeners to call under this lock, so each notice reaches it once.
        if (file) {
          AddObjectToMap(made->GetFullPath(), made.get());
          made->Listen();
          if (owed) Owe({OwedKind::kRefresh, made->GetObjectID()});
          handedOut = made;
        }
      }
    }
    // One not filed is let go of on return, after the lock: it has never
    // listened, so its going waits for no notice, and nobody else has seen
    // it.
    if (handedOut) return handedOut;
    // Without the lock, as the client thread would apply them: a fresh
    // digest has every notice heard so far; else they are applied in the
    // order heard, its own list read again once at most (the first notice
    // that does not fit it). Then what came meanwhile is looked at.
    if (replay.readAgain && !readAgain) {
      readAgain = true;
      // Unanswered, it is what it was, to be read again once filed.
      if (!made->InvalidateChildrenAndRefresh()) owed = true;
      continue;
    }
    bool listReadAgain = false;
    for (const VPM::ServerPublishMessage& message : replay.notices) {
      if (message.has_object_value_descriptor_reassigned()) {
        // Its descriptor unfetched (no answer in time), it is read again
        // once filed.
        if (!made->ApplyDescriptorReassigned(
                message.object_value_descriptor_reassigned().value_descriptor_id()))
          owed = true;
      } else if (KindOf(message.server_message_type_case()) != NoticeKind::kChildren) {
        made->ServerMessageReceived(message);
      } else if (!listReadAgain && !made->ApplyChildNotice(message)) {
        listReadAgain = true;
        // Unread (no answer in time), the client thread reads it once filed.
        if (!made->ReadChildrenAgain()) owed = true;
      }
    }
  }
}

template boost::intrusive_ptr<Object> Client::GetObjectInternal<uint64_t>(const uint64_t&);
template boost::intrusive_ptr<Object> Client::GetObjectInternal<std::string>(const std::string&);

boost::intrusive_ptr<Object> Client::GetObjectFromDirectory(const std::string& path) {
  return GetObjectInternal(GetObjectID(path));
}

boost::intrusive_ptr<Object> Client::FiledProxy(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  return ReferenceRegistered(GetObjectWithoutCreating(id));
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
  const std::string key = PathKey(path);
  const auto [begin, end] = objectsByPath.equal_range(key);
  RemoteObject* found = nullptr;
  std::vector<RemoteObject*> invalid;
  // The one filed last first: while two list the path, the other is on its
  // way to another (a rename or deletion not yet heard).
  for (auto entry = end; entry != begin;) {
    RemoteObject* object = (--entry)->second;
    if (!object->IsInitialized()) {
      invalid.push_back(object);
    } else if (found == nullptr && Files(*object) && PathKey(object->GetFullPath()) == key) {
      found = object;
    }
  }
  for (RemoteObject* object : invalid) UnregisterObject(object);
  return found;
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
  Filing& filing = filings[object];
  const auto earlier = objectsById.find(filing.id);
  if (earlier != objectsById.end() && earlier->second == object) objectsById.erase(earlier);
  filing.id = object->GetObjectID();
  RemoteObject*& entry = objectsById[filing.id];
  // A proxy it takes the id from (one being let go of) is weighed as
  // UnregisterObject would weigh it, which no longer finds it there.
  if (entry != nullptr && entry != object && entry->WritesUnheard()) ChangeNotFollowed();
  entry = object;
  FilePlace(*object, filing, PathKey(path));
  PlaceBelow(filing.id, object->GetFullPath(), object->GetParentIds());
}

void Client::FilePlace(RemoteObject& object, Filing& filing, const std::string& path) {
  if (filing.path) objectsByPath.erase(*filing.path);
  filing.path = objectsByPath.emplace(path, &object);
  for (const AncestorMap::iterator entry : filing.ancestors) objectsByAncestorId.erase(entry);
  filing.ancestors.clear();
  for (const uint64_t ancestor : object.GetParentIds())
    filing.ancestors.push_back(objectsByAncestorId.emplace(ancestor, &object));
}

void Client::FileWhereItIs(RemoteObject& object) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  const auto filing = filings.find(&object);
  if (filing == filings.end() || !object.IsInitialized()) return;
  const std::string path = object.GetFullPath();
  FilePlace(object, filing->second, PathKey(path));
  PlaceBelow(object.GetObjectID(), path, object.GetParentIds());
}

bool Client::Files(const RemoteObject& object) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  const auto filing = filings.find(const_cast<RemoteObject*>(&object));
  if (filing == filings.end()) return false;
  const auto found = objectsById.find(filing->second.id);
  return found != objectsById.end() && found->second == &object;
}

Client::ValueCall::ValueCall(Client* client) : client(client) {
  if (client != nullptr) ++client->valueCallsUnderWay;
}

Client::ValueCall::~ValueCall() {
  if (client == nullptr) return;
  // Marked before it is no longer under way, on the connection open now: a
  // reconnect during the call may have made the one it went out on.
  client->ChangeNotFollowed();
  --client->valueCallsUnderWay;
}

void Client::ChangeNotFollowed() {
  const std::uint64_t connection = connectionCount;
  std::uint64_t marked = changesNotFollowedOn;
  while (marked < connection && !changesNotFollowedOn.compare_exchange_weak(marked, connection)) {
  }
}

void Client::UnregisterObject(RemoteObject* object) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  const auto filing = filings.find(object);
  if (filing == filings.end()) return;
  // Only this object's own entry, under the id it was filed with: a newer
  // proxy may have taken the id.
  const auto found = objectsById.find(filing->second.id);
  if (found != objectsById.end() && found->second == object) {
    objectsById.erase(found);
    // A later proxy of the object would take the published values still to
    // come of this one's writes for its own.
    if (object->WritesUnheard()) ChangeNotFollowed();
  }
  if (filing->second.path) objectsByPath.erase(*filing->second.path);
  for (const AncestorMap::iterator entry : filing->second.ancestors) objectsByAncestorId.erase(entry);
  filings.erase(filing);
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

  // A target whose deletion was heard meanwhile is left out, as is one whose
  // descriptor the instrument says it does not know (it cannot be made);
  // one whose descriptor got no answer in time, or a look-up that spans a
  // close, fails the whole list: a short one would pass for the
  // instrument's. Handed out only whole.
  std::vector<boost::intrusive_ptr<Object>> collected;
  bool askAgain = false;
  for (const VPM::GetDigestResponse& digest : response.digest()) {
    {
      std::lock_guard<std::recursive_mutex> lock(directoryMutex);
      if (boost::intrusive_ptr<Object> found =
              ReferenceRegistered(GetObjectWithoutCreating(static_cast<uint64_t>(digest.object_id())))) {
        // Moved, not copied: no reference is let go of under the lock.
        collected.push_back(std::move(found));
        continue;
      }
    }
    // Held until the proxy below has found it in the cache.
    boost::shared_ptr<RemoteParameterDescriptor> descriptor;
    if (digest.has_value()) {
      bool answered = false;
      descriptor =
          GetRemoteParameterDescriptor(static_cast<uint64_t>(digest.value_descriptor_id()), &answered);
      if (!answered) return false;
    }
    // Filed as any look-up's, so that later look-ups of the target, and
    // renames, reach this one.
    boost::intrusive_ptr<Object> handedOut = FileOrTakeFiled(
        boost::intrusive_ptr<RemoteObject>(new RemoteObject(this, digest, RemoteObject::NotListening{})),
        madeOn, making.since, false, &askAgain);
    if (handedOut) collected.push_back(std::move(handedOut));
  }
  {
    std::lock_guard<std::recursive_mutex> lock(directoryMutex);
    if (closed || connectionCount != madeOn) return false;
  }
  targets.insert(targets.end(), std::make_move_iterator(collected.begin()),
                 std::make_move_iterator(collected.end()));
  return true;
}

//==============================================================================
boost::shared_ptr<RemoteParameterDescriptor> Client::GetRemoteParameterDescriptor(uint64_t descriptorId,
                                                                                  bool* answered) {
  bool came = true;
  boost::shared_ptr<RemoteParameterDescriptor> filed =
      OnePerId::Find(descriptorCacheMutex, descriptorCache, descriptorId, connectionCount);
  if (!filed) {
    boost::shared_ptr<RemoteParameterDescriptor> made =
        RemoteParameterDescriptor::Make(this, descriptorId, &came);
    // A descriptor the server does not know cannot serve a value.
    if (made->IsLoaded()) {
      filed = OnePerId::FileFirst(descriptorCacheMutex, descriptorCache, descriptorId, std::move(made),
                                  OpenConnection());
      // Made for a connection closed since: nothing is known of it now.
      came = came && filed;
    }
  }
  if (answered != nullptr) *answered = came;
  return filed;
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
      // Its name with its path, before it is filed there: one found at the
      // new path never has the old name.
      object->SetNameAndPath(newName, path.substr(0, begin) + newName);
      // Its new path reaches what is filed below it.
      FileWhereItIs(*object);
      return;
    }
  }
  UpdatePathMapForDescendants(objectId, newName);
}

void Client::UpdatePathMapForDescendants(const uint64_t& objectId, const std::string& newName) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  // Copied first: filing one again changes the ancestor index.
  std::vector<RemoteObject*> descendants;
  const auto range = objectsByAncestorId.equal_range(objectId);
  for (auto it = range.first; it != range.second; ++it) descendants.push_back(it->second);
  for (RemoteObject* descendant : descendants) {
    // The ancestor's name in the path stands k + 1 levels above its last
    // component, k being its place in the parent list: each descendant's
    // own path tells, whatever the others' say.
    const int k = descendant->GetIndexOfParentID(objectId);
    const std::string path = descendant->GetFullPath();
    size_t begin = 0, end = 0;
    if (k < 0 || !FindName(path, k + 1, &begin, &end) || path.compare(begin, end - begin, newName) == 0)
      continue;
    descendant->SetFullPath(path.substr(0, begin) + newName + path.substr(end));
    FileWhereItIs(*descendant);
  }
}

void Client::FindMoved(uint64_t parent, const std::vector<uint64_t>& children, std::vector<Move>* moves) {
  for (const uint64_t child : children) {
    Move move;
    move.id = child;
    if (RemoteObject* object = GetObjectWithoutCreating(child)) {
      const std::vector<uint64_t> parents = object->GetParentIds();
      if (!parents.empty() && parents.front() != parent) move.proxy = ReferenceRegistered(object);
    }
    // Those below it name the parent it had after it in their parent lists.
    const auto range = objectsByAncestorId.equal_range(child);
    for (auto entry = range.first; entry != range.second && !move.below; ++entry) {
      const std::vector<uint64_t> parents = entry->second->GetParentIds();
      const auto at = std::find(parents.begin(), parents.end(), child);
      move.below = at != parents.end() && (at + 1 == parents.end() || *(at + 1) != parent);
    }
    if (move.proxy || move.below) moves->push_back(std::move(move));
  }
}

void Client::ApplyMove(const Move& move) {
  // Read again, it files itself where it now is, and that reaches what is
  // below it; unanswered, it stays valid and is owed (RefreshLater).
  // While the instrument does not answer, or when they are owed already,
  // the reads are owed at once (OwedInstead).
  if (move.proxy) {
    auto& proxy = static_cast<RemoteObject&>(*move.proxy);
    if (!RefreshOwedInstead(proxy)) proxy.InvalidateChildrenAndRefresh();
  }
  if (move.below && !OwedInstead({OwedKind::kPlace, move.id}) && !CarryPlaceBelow(move.id))
    CarryPlaceLater(move.id);
}

bool Client::CarryPlaceBelow(uint64_t id) {
  // A proxy filed for the moved object, however and whenever it was, is the
  // one place what is below it follows: one stale now is read again (it is
  // owed, or a later notice moves it), and its new place is carried down
  // then.
  const auto placeBelowFiled = [&] {
    RemoteObject* object = GetObjectWithoutCreating(id);
    if (object != nullptr) PlaceBelow(id, object->GetFullPath(), object->GetParentIds());
    return object != nullptr;
  };
  {
    std::lock_guard<std::recursive_mutex> lock(directoryMutex);
    if (placeBelowFiled()) return true;
  }
  VPM::GetDigestRequest request;
  request.mutable_object_path()->set_id(static_cast<int64_t>(id));
  VPM::GetDigestResponse digest;
  const ReadAgainOutcome outcome = CallReadAgain(GetObjectService(), &VPM::ObjectService_Stub::GetDigest,
                                                 request, &digest, defaultDeadline);
  if (outcome == ReadAgainOutcome::kUnanswered) NoAnswerHeard();
  if (SaysNothing(outcome)) return false;
  // Gone meanwhile: the notices of what is below it follow.
  if (outcome == ReadAgainOutcome::kGone || static_cast<uint64_t>(digest.object_id()) != id) return true;
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  // Filed while the instrument was asked: its place holds.
  if (placeBelowFiled()) return true;
  PlaceBelow(id, digest.full_path(),
             std::vector<uint64_t>(digest.parent_id().begin(), digest.parent_id().end()));
  return true;
}

void Client::PlaceBelow(uint64_t id, const std::string& path, const std::vector<uint64_t>& parents) {
  // The root's place never changes, and every proxy lies below it.
  if (parents.empty()) return;
  // Copied first: filing one again changes the ancestor index.
  std::vector<RemoteObject*> below;
  const auto range = objectsByAncestorId.equal_range(id);
  for (auto entry = range.first; entry != range.second; ++entry) below.push_back(entry->second);
  for (RemoteObject* object : below) {
    const auto filing = filings.find(object);
    if (filing == filings.end() || !object->IsInitialized()) continue;
    const std::vector<uint64_t> had = object->GetParentIds();
    const auto at = std::find(had.begin(), had.end(), id);
    if (at == had.end()) continue;
    const std::string old = object->GetFullPath();
    size_t begin = 0, end = 0;
    if (!FindName(old, static_cast<int>(at - had.begin()) + 1, &begin, &end)) continue;
    std::vector<uint64_t> place(had.begin(), at + 1);
    place.insert(place.end(), parents.begin(), parents.end());
    std::string now = path + old.substr(end);
    if (now == old && place == had) continue;
    object->SetPlace(now, place);
    FilePlace(*object, filing->second, PathKey(now));
  }
}

bool Client::PlaceOwed(const RemoteObject& object, uint64_t below) {
  // The valid proxy filed for `id`, as the owed read finds it.
  const auto filed = [&](uint64_t id) -> const RemoteObject* {
    const auto found = objectsById.find(id);
    return found != objectsById.end() && found->second->IsInitialized() ? found->second : nullptr;
  };
  const uint64_t id = object.GetObjectID();
  if (Owed({OwedKind::kRefresh, id}) && filed(id) == &object) return true;
  // A read owed of an ancestor between them carries its place down once made
  // (a refresh of one no longer filed as a read of its place).
  for (const uint64_t ancestor : object.GetParentIds()) {
    if (ancestor == below) break;
    if (Owed({OwedKind::kPlace, ancestor}) || Owed({OwedKind::kRefresh, ancestor})) return true;
  }
  return false;
}

void Client::UnregisterDescendants(const uint64_t& objectId) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  std::vector<RemoteObject*> descendants;
  const auto range = objectsByAncestorId.equal_range(objectId);
  for (auto it = range.first; it != range.second; ++it) {
    // One whose place a read owed is to settle may no longer be below the
    // object (a move not yet read): it stays filed, so that the read finds
    // it and files it where the instrument has it. Decided before any goes.
    if (!PlaceOwed(*it->second, objectId)) descendants.push_back(it->second);
  }
  for (RemoteObject* descendant : descendants) UnregisterObject(descendant);
}

}  // namespace Orrery
