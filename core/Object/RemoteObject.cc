#include "Object/RemoteObject.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include "API/Client.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "API/StubCall.h"
#include "Object/RemoteObjectCalls.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Util/UuidUtil.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;
using RemoteObjectCalls::Call;
using RemoteObjectCalls::ChildIds;
using RemoteObjectCalls::ChildPositionsFit;
using RemoteObjectCalls::WireChangeType;

std::shared_mutex RemoteObject::sValueTextCacheMutex;
std::recursive_mutex RemoteObject::sRemoteObjectChildListMutex;
std::recursive_mutex RemoteObject::sValueMutex;
std::mutex RemoteObject::sReferenceCountMutex;
std::mutex RemoteObject::sListenersMutex;
std::set<Object*> RemoteObject::sObjectWaitingForListenerCleanup;
int RemoteObject::sNumActiveNotifications = 0;

namespace {

// The internal parameter type of object aliases.
constexpr int kAliasParameterType = 7;

VPM::ObjectPath PathOf(const uint64_t& id) {
  VPM::ObjectPath path;
  path.set_id(static_cast<int64_t>(id));
  return path;
}

VPM::ObjectPath PathOf(const std::string& text) {
  VPM::ObjectPath path;
  path.set_path(text);
  return path;
}

}  // namespace

//==============================================================================
RemoteObject::RemoteObject(Client* client)
    : client(client), connection(client != nullptr ? client->GetConnectionCount() : 0) {}

RemoteObject::RemoteObject(Client* client, const uint64_t& id) : RemoteObject(client) {
  Initialize(PathOf(id));
}

RemoteObject::RemoteObject(Client* client, const std::string& path) : RemoteObject(client) {
  Initialize(PathOf(path));
}

RemoteObject::RemoteObject(Client* client, const VPM::GetDigestResponse& digest) : RemoteObject(client) {
  InitializeFromDigest(digest);
}

RemoteObject::RemoteObject(Client* client, const uint64_t& id, NotListening) : RemoteObject(client) {
  listens = false;
  Initialize(PathOf(id));
}

RemoteObject::RemoteObject(Client* client, const std::string& path, NotListening) : RemoteObject(client) {
  listens = false;
  Initialize(PathOf(path));
}

RemoteObject::RemoteObject(Client* client, const VPM::GetDigestResponse& digest, NotListening)
    : RemoteObject(client) {
  listens = false;
  InitializeFromDigest(digest);
}

RemoteObject::~RemoteObject() {
  {
    std::lock_guard<std::recursive_mutex> childLock(sRemoteObjectChildListMutex);
    for (ChildObject& child : children) {
      if (child.object) Orphan(child.object.get());
    }
  }
  boost::intrusive_ptr<Object> heldParent;  // let go of after the lock
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (parameterDescriptor) parameterDescriptor->GetListeners().Remove(this);
    heldParent.swap(parentHolder);
  }
  // Without the object's lock: a listener may call back into the client,
  // which takes the child-list lock and other objects' locks.
  HandleObjectDestruction();
}

void RemoteObject::MarkUninitialized() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  {
    std::lock_guard<std::mutex> identity(identityMutex);
    objectId = 0;
  }
  valueEditable = false;
  storable = false;
  storageVersion = 0;
}

VPM::ObjectPath RemoteObject::OwnPath() const {
  VPM::ObjectPath path;
  path.set_id(static_cast<int64_t>(GetObjectID()));
  return path;
}

void RemoteObject::Initialize(const VPM::ObjectPath& path) {
  VPM::GetDigestRequest request;
  if (path.object_path_type_case() == VPM::ObjectPath::kId && path.id() != 0) {
    request.mutable_object_path()->set_id(path.id());
  } else if (path.object_path_type_case() == VPM::ObjectPath::kPath && !path.path().empty()) {
    request.mutable_object_path()->set_path(path.path());
  } else {
    MarkUninitialized();
    return;
  }
  VPM::GetDigestResponse response;
  const ReadAgainOutcome outcome =
      RemoteObjectCalls::CallReadAgain(client, &VPM::ObjectService_Stub::GetDigest, request, &response);
  if (outcome == ReadAgainOutcome::kRead) {
    InitializeFromDigest(response);
    return;
  }
  MarkUninitialized();
}

bool RemoteObject::InitializeFromDigest(const VPM::GetDigestResponse& digest) {
  boost::shared_ptr<RemoteParameterDescriptor> descriptor;
  if (digest.object_id() != 0 && !FetchDescriptor(digest, &descriptor)) return false;
  TakeIn(digest, std::move(descriptor));
  return true;
}

bool RemoteObject::FetchDescriptor(const VPM::GetDigestResponse& digest,
                                   boost::shared_ptr<RemoteParameterDescriptor>* descriptor) const {
  if (!digest.has_value() || client == nullptr) return true;
  bool answered = false;
  *descriptor =
      client->GetRemoteParameterDescriptor(static_cast<uint64_t>(digest.value_descriptor_id()), &answered);
  return answered;
}

void RemoteObject::TakeIn(const VPM::GetDigestResponse& digest,
                          boost::shared_ptr<RemoteParameterDescriptor> descriptor) {
  if (digest.object_id() == 0) {
    MarkUninitialized();
    return;
  }
  // Before the object's lock: it may ask the server, and may owe the status
  // read to the client.
  boost::shared_ptr<RemoteUndoManager> namedUndoManager;
  if (digest.undo_manager_id() != 0 && !(digest.has_value() && !descriptor))
    namedUndoManager = RemoteUndoManager::GetRemoteUndoManager(client, digest.undo_manager_id());
  // Let go of after both locks: a child's or a descriptor's going can reach
  // the child-list lock.
  std::vector<ChildObject> released;
  boost::shared_ptr<RemoteParameterDescriptor> previousDescriptor;
  {
    // The slots under the child-list lock alone, before the object's own
    // lock: a child made under the child-list lock takes its own lock, so
    // the two are never taken the other way round.
    std::lock_guard<std::recursive_mutex> childLock(sRemoteObjectChildListMutex);
    released.swap(children);
    for (ChildObject& child : released) {
      if (child.object) Orphan(child.object.get());
    }
    for (const int64_t id : digest.child_id()) children.push_back({nullptr, static_cast<uint64_t>(id)});
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  {
    std::lock_guard<std::mutex> identity(identityMutex);
    objectId = static_cast<uint64_t>(digest.object_id());
  }
  {
    std::lock_guard<std::mutex> identity(identityMutex);
    parentIds.assign(digest.parent_id().begin(), digest.parent_id().end());
  }

  ParameterValue value;
  if (digest.has_value()) {
    if (parameterDescriptor && parameterDescriptor != descriptor)
      parameterDescriptor->GetListeners().Remove(this);
    previousDescriptor = std::exchange(parameterDescriptor, descriptor);
    KeepOnce(descriptorsHeld, parameterDescriptor);
    // A value whose descriptor is unknown cannot be read or shown.
    if (!parameterDescriptor) {
      MarkUninitialized();
      return;
    }
    parameterDescriptor->GetListeners().Add(this);
    value.FromMessageValue(digest.value());
    value = parameterDescriptor->FromRemote(value);
    if (!digest.value_as_text().empty()) {
      std::unique_lock<std::shared_mutex> textLock(sValueTextCacheMutex);
      valueText = digest.value_as_text();
    }
  }
  if (digest.undo_manager_id() != 0) {
    undoManager = std::move(namedUndoManager);
    KeepOnce(undoManagersHeld, undoManager);
  }
  valueEditable = digest.value_editable();
  storable = digest.is_storable();
  storageTypeNames.Keep(digest.storage_type_name());
  childStorageTypeNames.Keep(digest.child_storage_type_name());
  storageVersion = digest.storage_version();
  std::vector<int> databaseTypes(digest.database_type().begin(), digest.database_type().end());
  databaseTypes.push_back(0);
  associatedDatabaseTypes.Keep(std::move(databaseTypes));
  databaseRowId = digest.database_row_id();
  copiedFromDatabaseRowId = digest.copied_from_database_row_id();
  UuidUtil::CopyFromBytes(digest.copied_from_database_uuid(), copiedFromDatabaseUuid);
  if (digest.has_object_info()) ReplaceObjectInfo(digest.object_info());
  {
    std::lock_guard<std::recursive_mutex> valueLock(sValueMutex);
    cachedValue = value;
    // Published values of earlier changes may still be told after it, and
    // it may be newer than the writes still unsettled.
    ValueMayHaveChangedUnheard();
  }
  enabled = digest.enabled();
  bool listen = false;
  {
    std::lock_guard<std::mutex> identity(identityMutex);
    names.Keep(std::string(digest.name().c_str()));
    // Until a listener can be added, what a read brings is what it would
    // find; after that a new name is heard through its rename notice.
    if (!listens || !heardName) heardName = names.Newest();
    fullPath = digest.full_path();
    listen = listens;
  }
  if (!listen) return;
  client->AddServerMessageListener(static_cast<uint64_t>(digest.object_id()), this);
  {
    std::lock_guard<std::mutex> identity(identityMutex);
    listeningId = static_cast<uint64_t>(digest.object_id());
  }
}

void RemoteObject::Listen() {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> identity(identityMutex);
    listens = true;
    id = objectId;
  }
  if (id == 0 || client == nullptr) return;
  client->AddServerMessageListener(id, this);
  std::lock_guard<std::mutex> identity(identityMutex);
  listeningId = id;
}

bool RemoteObject::Listening() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return listens;
}

uint64_t RemoteObject::ListeningId() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return listeningId;
}

//==============================================================================
bool RemoteObject::IsInitialized() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return objectId != 0 && client != nullptr;
}

uint64_t RemoteObject::GetObjectID() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return objectId;
}

void RemoteObject::SetNameInternal(const char* newName) {
  std::lock_guard<std::mutex> lock(identityMutex);
  names.Keep(std::string(newName));
  // Told at once by SetName, or taken from a notice kept while the proxy is
  // made, before any listener can be added.
  heardName = names.Newest();
}

const char* RemoteObject::GetName() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return names.Newest().c_str();
}

void RemoteObject::SetNameAndPath(const std::string& name, const std::string& path) {
  std::lock_guard<std::mutex> lock(identityMutex);
  if (names.Newest() != name) names.Keep(name);
  fullPath = path;
}

bool RemoteObject::ApplyRenamed(const std::string& name) {
  std::lock_guard<std::mutex> lock(identityMutex);
  // The directory's step, or a read since the rename (after a move, an owed
  // read), may have brought the name in already: what the listeners heard
  // tells whether this rename is news to them.
  const bool tell = names.Newest() != name || heardName != name;
  if (names.Newest() != name) names.Keep(name);
  heardName = name;
  return tell;
}

std::string RemoteObject::GetFullPath() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return fullPath;
}

void RemoteObject::SetFullPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(identityMutex);
  fullPath = path;
}

void RemoteObject::SetPlace(const std::string& path, const std::vector<uint64_t>& parents) {
  std::lock_guard<std::mutex> lock(identityMutex);
  fullPath = path;
  parentIds = parents;
}

std::vector<uint64_t> RemoteObject::GetParentIds() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return parentIds;
}

int RemoteObject::GetIndexOfParentID(const uint64_t& id) const {
  std::lock_guard<std::mutex> lock(identityMutex);
  const auto found = std::find(parentIds.begin(), parentIds.end(), id);
  return found == parentIds.end() ? -1 : static_cast<int>(found - parentIds.begin());
}

std::string RemoteObject::GetHumanReadableRelativeLocation(const Object* ancestor) const {
  const std::string above = ancestor != nullptr ? ancestor->GetFullPath() : std::string();
  const std::string path = GetFullPath();
  if (above.size() >= path.size()) return std::string();
  // The ancestor is taken to be a prefix of the path; it is not checked.
  const std::string below = path.substr(above.size() + 1);
  const std::string& separator = GetSeparatorForHumanReadableLocation();
  std::string location;
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(below.find('|', begin), below.size());
    const std::string component = below.substr(begin, end - begin);
    if (!ShouldIgnoreForHumanReadableLocation(component.c_str())) {
      // Indexes are shown counting from 1; digits too many for an index are
      // shown as they are rather than wrapped into some other index.
      int index = 0;
      if (ParseIndex(component, &index)) {
        location += std::to_string(static_cast<int64_t>(index) + 1);
      } else {
        location += component;
      }
      location += separator;
    }
    if (end == below.size()) break;
    begin = end + 1;
  }
  if (location.size() >= separator.size()) location.resize(location.size() - separator.size());
  return location;
}

bool RemoteObject::ParseIndex(const std::string& component, int* index) {
  int64_t value = 0;
  for (const char c : component) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int>::max()) return false;
  }
  *index = static_cast<int>(value);  // an empty component counts as 0
  return true;
}

//==============================================================================
const char* RemoteObject::GetStorageTypeName() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return storageTypeNames.Newest().c_str();
}

int RemoteObject::GetStorageVersion() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return storageVersion;
}

const VPM::ObjectInfo* RemoteObject::GetObjectInfo() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return &objectInfos.Newest();
}

void RemoteObject::ReplaceObjectInfo(const VPM::ObjectInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  objectInfos.Keep(info);
}

bool RemoteObject::IsStorable() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return storable;
}

const int* RemoteObject::GetAssociatedDatabaseTypes() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return associatedDatabaseTypes.Newest().data();
}

Poco::UUID RemoteObject::GetDatabaseUuid() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Poco::UUID uuid;
  UuidUtil::CopyFromBytes(objectInfos.Newest().uuid(), uuid);
  return uuid;
}

int64_t RemoteObject::GetDatabaseRowId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return databaseRowId;
}

Poco::UUID RemoteObject::GetCopiedFromDatabaseUuid() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return copiedFromDatabaseUuid;
}

int64_t RemoteObject::GetCopiedFromDatabaseRowId() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return copiedFromDatabaseRowId;
}

//==============================================================================
bool RemoteObject::NamesCurrentParent() const {
  const auto* current = static_cast<const RemoteObject*>(parent);
  if (current == nullptr || current->IsGoing()) return false;
  // A refresh after a move names another parent than the one found before.
  const std::vector<uint64_t> ids = GetParentIds();
  if (!ids.empty() && current->GetObjectID() != ids.front()) return false;
  return client == nullptr || client->Files(*current);
}

Object* RemoteObject::GetParentObject() const {
  // The parent pointer is written under the child-list lock by whichever
  // parent lists this object, so it is read and set under that lock too.
  {
    std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
    if (NamesCurrentParent()) return parent;
  }
  const std::vector<uint64_t> ids = GetParentIds();
  if (ids.empty() || client == nullptr) return nullptr;
  // Looked up without the lock: the look-up may ask the server.
  boost::intrusive_ptr<Object> found = client->GetObjectInternal(ids.front());
  boost::intrusive_ptr<Object> released;  // let go of after the lock
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  auto* self = const_cast<RemoteObject*>(this);
  if (!NamesCurrentParent() && found) {
    self->parent = found.get();
    // Not held when child slots of it hold the only references to this
    // object: the two would hold only each other. Otherwise held, until that
    // comes to be (ReleaseObjectReference, or Adopt when a slot takes it).
    const unsigned slots = SlotsOf(found.get());
    std::lock_guard<std::mutex> countLock(sReferenceCountMutex);
    const bool onlyItsSlots = slots > 0 && referenceCount == slots;
    // Moved, not copied: a copy would take the count's lock again.
    released = std::exchange(parentHolder, onlyItsSlots ? boost::intrusive_ptr<Object>() : std::move(found));
    holdsParent = static_cast<bool>(parentHolder);
  }
  // None found (the client closed, or the parent is gone): the one it names
  // lives while it does, and is handed out while it is a proxy of the parent
  // its parent ids give, and not going.
  const auto* current = static_cast<const RemoteObject*>(parent);
  return current != nullptr && !current->IsGoing() && current->GetObjectID() == ids.front() ? parent
                                                                                            : nullptr;
}

boost::intrusive_ptr<Object> RemoteObject::ResolveAlias() {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = HeldDescriptor();
  if (!descriptor || static_cast<int>(descriptor->GetParameterType()) != kAliasParameterType)
    return boost::intrusive_ptr<Object>(this);
  const ParameterValue value = GetValue();
  const uint64_t target =
      value.GetType() == ParameterValue::TYPE_INT64 ? static_cast<uint64_t>(value.GetInt64()) : 0;
  // Without the object's lock: making the target's proxy asks the server and
  // takes the child-list lock, under which a by-name look-up reads this
  // object's name.
  return client->GetObjectInternal(target);
}

int RemoteObject::GetNumChildObjects() const {
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  return static_cast<int>(children.size());
}

Object* RemoteObject::GetMutableChildObject(int index) const {
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  if (index < 0 || index >= static_cast<int>(children.size())) return nullptr;
  ChildObject& slot = children[static_cast<size_t>(index)];
  if (slot.object && ForgottenByTheDirectory(*slot.object)) {
    // Taken while the directory still filed it (this proxy was made from a
    // digest newer than the notices the client had handled), and forgotten
    // since: it names the parents and path it had then and may hear
    // nothing more. The directory's is looked up instead.
    Orphan(slot.object.get());
    // Let go of on the client thread: here, under the child-list lock, it
    // may be the last reference.
    client->DeleteLater([forgotten = std::move(slot.object)] {});
  }
  if (!slot.object) return InitializeChild(index);
  return slot.object.get();
}

bool RemoteObject::ForgottenByTheDirectory(const Object& child) const {
  const auto& remoteChild = static_cast<const RemoteObject&>(child);
  // Only a valid child of a filed parent: one gone stays until the notice
  // that removes it, and a parent the directory does not file keeps what
  // it has.
  return client != nullptr && remoteChild.IsInitialized() && remoteChild.connection == connection &&
         !client->Files(remoteChild) && client->Files(*this);
}

Object* RemoteObject::InitializeChild(int index) const {
  const uint64_t id = children[static_cast<size_t>(index)].id;
  boost::intrusive_ptr<Object> child = client->GetObjectInternal(id);
  // The look-up may have changed the slots (it runs notifications' upkeep
  // on this thread only, but stay within bounds whatever happened).
  if (index >= static_cast<int>(children.size()) || children[static_cast<size_t>(index)].id != id)
    return nullptr;
  ChildObject& slot = children[static_cast<size_t>(index)];
  // One filled in meanwhile stays: letting it go here, under the child-list
  // lock, could be its last release.
  if (!slot.object && child) {
    slot.object = std::move(child);
    Adopt(slot.object.get());
  }
  return slot.object.get();
}

void RemoteObject::Adopt(Object* child) const {
  auto* remoteChild = static_cast<RemoteObject*>(child);
  remoteChild->listedBy.push_back(this);
  // Only the directory's proxy of the parent becomes the parent: one kept
  // past a reconnect or by a reference after its last release went hears
  // no notices, and one forgotten below a changed child, though it hears
  // its own, is no longer where the directory has it; the child finds the
  // directory's by id instead.
  const bool becomesParent =
      remoteChild->connection == connection && client != nullptr && client->Files(*this);
  if (becomesParent) remoteChild->parent = const_cast<RemoteObject*>(this);
  boost::intrusive_ptr<Object> former;
  {
    std::lock_guard<std::mutex> countLock(sReferenceCountMutex);
    if (!remoteChild->holdsParent) return;
    const Object* held = remoteChild->parentHolder.get();
    // A child holds at most the parent it has now: one it found by id and
    // holds is let go of when another lists it (the child moved there), or it
    // and the child could end up holding each other through the new parent.
    const bool another = becomesParent && held != this;
    // Nor one whose slots now hold every reference to the child: a slot that
    // takes the only reference a look-up had (the child found this parent
    // while being made, before any slot listed it) is no release, and the
    // two would hold only each other.
    const unsigned slots = remoteChild->SlotsOf(held);
    const bool onlyItsSlots = slots > 0 && remoteChild->referenceCount == slots;
    if (!another && !onlyItsSlots) return;
    former.swap(remoteChild->parentHolder);
    remoteChild->holdsParent = false;
  }
  // Let go of on the client thread: here, under the child-list lock, it may
  // be the last reference, whose going unregisters the parent.
  if (client != nullptr) client->DeleteLater([former = std::move(former)] {});
}

void RemoteObject::Orphan(Object* child) const {
  auto* remoteChild = static_cast<RemoteObject*>(child);
  std::vector<const RemoteObject*>& listers = remoteChild->listedBy;
  const auto found = std::find(listers.begin(), listers.end(), this);
  if (found != listers.end()) listers.erase(found);
  // Still its parent while another slot of this object lists it; the child
  // may also have found another parent meanwhile.
  if (remoteChild->parent == this && std::find(listers.begin(), listers.end(), this) == listers.end())
    remoteChild->parent = nullptr;
}

unsigned RemoteObject::SlotsOf(const Object* object) const {
  if (object == nullptr) return 0;
  return static_cast<unsigned>(std::count(listedBy.begin(), listedBy.end(), object));
}

std::vector<boost::intrusive_ptr<Object>> RemoteObject::HoldChildren() const {
  std::vector<boost::intrusive_ptr<Object>> held;
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  held.reserve(children.size());
  for (int i = 0; i < static_cast<int>(children.size()); ++i) held.emplace_back(GetMutableChildObject(i));
  return held;
}

// The names are read after the child-list lock is let go. The children are
// those of one moment, and each stays alive while it is looked at; the
// references go with no lock held.
Object* RemoteObject::GetMutableChildObject(const char* childName) const {
  const std::vector<boost::intrusive_ptr<Object>> held = HoldChildren();
  for (const boost::intrusive_ptr<Object>& child : held) {
    if (child && std::strcmp(child->GetName(), childName) == 0) return child.get();
  }
  return nullptr;
}

int RemoteObject::GetIndexOfChildObject(const Object* child) const {
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  return Object::GetIndexOfChildObject(child);
}

int RemoteObject::GetIndexOfChildObject(const char* childName) const {
  const std::vector<boost::intrusive_ptr<Object>> held = HoldChildren();
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i] && std::strcmp(held[i]->GetName(), childName) == 0) return static_cast<int>(i);
  }
  return -1;
}

Object* RemoteObject::GetChildObjectUnchecked(int index) const {
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  if (index < 0 || index >= static_cast<int>(children.size())) return nullptr;
  return children[static_cast<size_t>(index)].object.get();
}

void RemoteObject::AddChildUnique(int index, uint64_t id) { AddChildrenUnique(index, {id}); }

uint64_t RemoteObject::GetChildObjectId(int index) const {
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  if (index < 0 || index >= static_cast<int>(children.size())) return 0;
  return children[static_cast<size_t>(index)].id;
}

void RemoteObject::AddChildrenUnique(int64_t start, const std::vector<uint64_t>& ids) {
  std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
  std::unordered_set<uint64_t> present;
  present.reserve(children.size() + ids.size());
  for (const ChildObject& child : children) present.insert(child.id);

  // Adding the ids one by one, each before position start + i or else at the
  // end, would move the later slots once per id. The positions only grow, so
  // the list is built once instead: `merged`, then the old slots from `next`
  // on, then those appended from `nextAppended` on.
  std::vector<ChildObject> merged;
  std::vector<ChildObject> appended;
  size_t next = 0;
  size_t nextAppended = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!present.insert(ids[i]).second) continue;
    const int64_t position = start + static_cast<int64_t>(i);
    const size_t size = merged.size() + (children.size() - next) + (appended.size() - nextAppended);
    if (position < 0 || static_cast<uint64_t>(position) >= size) {
      appended.push_back(ChildObject{nullptr, ids[i]});
      continue;
    }
    if (merged.empty()) merged.reserve(children.size() + ids.size());
    // The previous insertion lies before `position`, so only later slots move.
    while (merged.size() < static_cast<size_t>(position)) {
      if (next < children.size())
        merged.push_back(std::move(children[next++]));
      else
        merged.push_back(std::move(appended[nextAppended++]));
    }
    merged.push_back(ChildObject{nullptr, ids[i]});
  }
  if (merged.empty()) {
    // Nothing went before an existing slot: the additions all go at the end.
    children.insert(children.end(), std::make_move_iterator(appended.begin()),
                    std::make_move_iterator(appended.end()));
    return;
  }
  merged.insert(merged.end(), std::make_move_iterator(children.begin() + static_cast<std::ptrdiff_t>(next)),
                std::make_move_iterator(children.end()));
  merged.insert(merged.end(),
                std::make_move_iterator(appended.begin() + static_cast<std::ptrdiff_t>(nextAppended)),
                std::make_move_iterator(appended.end()));
  children.swap(merged);
}

void RemoteObject::DoRemoveChildObject(int start, int count, bool) {
  std::vector<ChildObject> removed;
  {
    // The slots are the child-list lock's alone: the object's own lock is
    // not taken under it, which would invert the order a refresh takes them.
    std::lock_guard<std::recursive_mutex> childLock(sRemoteObjectChildListMutex);
    const int size = static_cast<int>(children.size());
    if (start < 0 || start >= size) return;
    const int n = std::min(count, size - start);
    if (n <= 0) return;
    for (int i = start; i < start + n; ++i) {
      ChildObject& child = children[static_cast<size_t>(i)];
      if (child.object) Orphan(child.object.get());
    }
    removed.assign(children.begin() + start, children.begin() + start + n);
    children.erase(children.begin() + start, children.begin() + start + n);
  }
  // Released after the erasure, with no lock held.
}

int RemoteObject::CreateChildObjectsAt(int start, int count, ChangeType changeType) {
  VPM::CreateChildRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_start_index(start);
  request.set_num_objects(count);
  if (changeType == CHANGED_BY_USER_ACTION) request.set_change_type(VPM::OBJECT_CHANGED_BY_USER_ACTION);
  if (changeType == CHANGED_BY_SERVER) request.set_change_type(VPM::OBJECT_CHANGED_INTERNALLY);
  VPM::CreateChildResponse response;
  if (!Call(client, &VPM::ObjectService_Stub::CreateChildObject, request, &response)) return 0;
  const int n = response.child_object_id_size();
  if (!ChildPositionsFit(response.start_index(), n)) return 0;
  AddChildrenUnique(response.start_index(), ChildIds(response.child_object_id()));
  return n;
}

bool RemoteObject::DeleteChildObjects(int start, int count, ChangeType changeType) {
  VPM::DeleteChildRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_start_index(start);
  request.set_num_objects(count);
  VPM::ObjectChangeType wire;
  if (WireChangeType(changeType, &wire)) request.set_change_type(wire);
  VPM::DeleteChildResponse response;
  return Call(client, &VPM::ObjectService_Stub::DeleteChildObject, request, &response);
}

void RemoteObject::RearrangeChildObjects(const std::vector<int>& order, ChangeType changeType) {
  VPM::RearrangeChildRequest request;
  *request.mutable_object_path() = OwnPath();
  for (const int index : order) request.add_index(index);
  VPM::ObjectChangeType wire;
  if (WireChangeType(changeType, &wire)) request.set_change_type(wire);
  VPM::RearrangeChildResponse response;
  Call(client, &VPM::ObjectService_Stub::RearrangeChildObject, request, &response);
}

const char* RemoteObject::GetChildStorageTypeName() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return childStorageTypeNames.Newest().c_str();
}

//==============================================================================
void RemoteObject::AddObjectReference() {
  std::lock_guard<std::mutex> lock(sReferenceCountMutex);
  ++referenceCount;
}

bool RemoteObject::TryAddObjectReference() {
  std::lock_guard<std::mutex> lock(sReferenceCountMutex);
  if (deletionPending) return false;
  ++referenceCount;
  return true;
}

void RemoteObject::ReleaseObjectReference() {
  unsigned before = 0;
  for (;;) {
    boost::intrusive_ptr<Object> released;  // let go of after the locks
    {
      std::unique_lock<std::recursive_mutex> childLock(sRemoteObjectChildListMutex, std::defer_lock);
      std::unique_lock<std::mutex> countLock(sReferenceCountMutex);
      // A release of an object that holds a parent is decided, and its count
      // taken off, under the child-list lock as well, under which slots are
      // filled and emptied and GetParentObject holds a parent: so neither
      // changes between the check below and the count. That lock is taken
      // first. One that holds none has no parent to let go of, and one comes
      // to be held only under the count's lock, which sees this count.
      if (holdsParent && referenceCount >= 2 && !deletionPending) {
        countLock.unlock();
        childLock.lock();
        countLock.lock();
      }
      // Besides this reference, about to go, the only ones left are then
      // child slots of the parent this object holds (found by id; whichever
      // proxies of the parent list this object, and whichever of them the
      // parent pointer names): nothing outside the two can reach this object
      // but through that parent, which needs no holding.
      const unsigned slots = childLock.owns_lock() && holdsParent ? SlotsOf(parentHolder.get()) : 0;
      if (slots == 0 || referenceCount != slots + 1 || deletionPending) {
        before = referenceCount;
        if (referenceCount > 0) --referenceCount;
        if (before == 1 && deletionPending) return;
        if (before == 1) deletionPending = true;
        break;
      }
      // Let go of while this reference still keeps the object: once it is
      // let go of, another holder's release may be the last and the object
      // go on the client thread. Then the count is looked at again.
      released.swap(parentHolder);
      holdsParent = false;
    }
  }
  if (before != 1) return;
  // Unregistered without the count's lock: look-ups take the directory's lock
  // first and then the count's (TryAddObjectReference), and never hand out
  // an object whose deletion is pending.
  if (client != nullptr) {
    client->RemoveServerMessageListener(ListeningId(), this);
    client->UnregisterObject(this);
    client->DeleteObjectLater(this);
  } else {
    delete this;
  }
}

bool RemoteObject::KeptByAReference() {
  std::lock_guard<std::mutex> lock(sReferenceCountMutex);
  if (referenceCount == 0) return false;
  // Its next last release queues it again (ReleaseObjectReference).
  deletionPending = false;
  return true;
}

bool RemoteObject::IsGoing() const {
  std::lock_guard<std::mutex> lock(sReferenceCountMutex);
  return deletionPending;
}

int RemoteObject::GetObjectReferenceCount() const {
  std::lock_guard<std::mutex> lock(sReferenceCountMutex);
  return static_cast<int>(referenceCount);
}

//==============================================================================
void RemoteObject::AdjustNumActiveNotifications(int delta) { sNumActiveNotifications += delta; }
int RemoteObject::GetNumActiveNotifications() const { return sNumActiveNotifications; }
std::mutex& RemoteObject::GetListenersMutex() const { return sListenersMutex; }
std::set<Object*>& RemoteObject::GetObjectsWaitingForListenerCleanup() const {
  return sObjectWaitingForListenerCleanup;
}

}  // namespace Orrery
