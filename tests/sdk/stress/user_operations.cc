// The user threads' operations: the SDK's public operations as an
// application calls them, each within what the headers promise, with what
// they hand out kept and read again, and compared with what other look-ups
// of the same id hand out. One table at the end; an operation is a function
// here and a row there.

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "Object/ListenerList.h"
#include "Parameter/ParameterDescriptorStorage.h"
#include "identity.h"

namespace Orrery::StressTest {

namespace {

using User = UserThread;

HeldObject& SomeObject(User& u, std::uint32_t pick) { return u.objects[pick % u.objects.size()]; }
HeldDescriptor& SomeDescriptor(User& u, std::uint32_t pick) {
  return u.descriptors[pick % u.descriptors.size()];
}
HeldManager& SomeManager(User& u, std::uint32_t pick) { return u.managers[pick % u.managers.size()]; }

Side Main(User& u) { return MainSide(u.stress); }

// Compares what a look-up handed out with what this thread holds of the
// same id; one held from before a change above it is replaced by it, as an
// application picks up a fresh proxy.
void CompareWithHeld(User& u, const char* route, const HeldObject& taken) {
  for (HeldObject& held : u.objects) {
    if (ExpectSameObject(Main(u), route, held, taken) == Offer::kChangeAbove) held = taken;
  }
}
void CompareWithHeld(User& u, const char* route, const HeldDescriptor& taken) {
  for (const HeldDescriptor& held : u.descriptors) ExpectSameDescriptor(Main(u), route, held, taken);
}
void CompareWithHeld(User& u, const char* route, const HeldManager& taken) {
  for (const HeldManager& held : u.managers) ExpectSameManager(Main(u), route, held, taken);
}

void Keep(User& u, Kept k, std::uint32_t pick) {
  if (k.kind == Kept::Kind::kText && k.text != nullptr) k.textCopy = k.text;
  if (k.kind == Kept::Kind::kTypes && k.types != nullptr) {
    for (const int32_t* t = k.types; *t != 0; ++t) k.typesCopy.push_back(*t);
  }
  constexpr std::size_t kKept = 24;
  if (u.kept.size() < kKept) {
    u.kept.push_back(std::move(k));
  } else {
    // What the slot held goes with it.
    u.kept[pick % kKept] = std::move(k);
  }
}

void KeepText(User& u, const char* getter, const char* text, std::uint32_t pick,
              const boost::intrusive_ptr<Object>& object,
              const boost::shared_ptr<RemoteParameterDescriptor>& descriptor) {
  if (text == nullptr) return;
  Kept k;
  k.kind = Kept::Kind::kText;
  k.getter = getter;
  k.object = object;
  k.descriptor = descriptor;
  k.text = text;
  Keep(u, std::move(k), pick);
}

//==============================================================================
// The client.

void Connect(User& u, const Draw& d) {
  // Mostly once the client has closed; now and then over an open connection,
  // which Connect closes first.
  if (!u.stress.MayClose() || (!u.client.IsClosed() && !(d.PerMille(1, 100) && u.stress.Aged()))) return;
  GateHold hold(u.stress.gate, FrontEndGate::kCloseOrConnect, kGateBound);
  if (!hold) return Log("connect: front-ends in use");
  // Asked again inside the gate, which a settle waits for.
  if (!u.stress.MayClose()) return Log("connect: the run settles");
  NoticeTracker::Looking::Again();
  Log("connect", u.stress.Connect(d.r[2]));
}

void Close(User& u, const Draw& d) {
  if (!u.stress.MayClose() || !u.stress.Aged() || !d.PerMille(1, 500)) return;
  GateHold hold(u.stress.gate, FrontEndGate::kCloseOrConnect, kGateBound);
  if (!hold) return Log("close: front-ends in use");
  if (!u.stress.MayClose()) return Log("close: the run settles");
  u.client.Close();
  Log("closed", u.client.IsClosed());
}

void ClientStrings(User& u, const Draw& d) {
  ReadClientStrings(u.stress, u.client);
  (void)u.client.GetClientId();
  (void)u.client.GetConnectionCount();
  const std::string* strings[] = {&u.client.GetName(), &u.client.GetProductName(),
                                  &u.client.GetProductNameCode(), &u.client.GetProductVersion(),
                                  &u.client.GetRpcEndpoint()};
  const std::string& kept = *strings[d.Below(1, 5)];
  if (d.r[3] % 2 == 0) {
    // What it was handed: the string itself, never rewritten, and so its
    // text too, which a later Connect must leave as it was.
    KeepText(u, "a client string's text", kept.c_str(), d.r[2], nullptr, nullptr);
    return;
  }
  Kept k;
  k.kind = Kept::Kind::kClientString;
  k.getter = "a client string";
  k.clientString = &kept;
  Keep(u, std::move(k), d.r[2]);
}

void VerifyProduct(User& u, const Draw& d) {
  // The instrument says it is "object tree".
  const std::string products[] = {"", "object tree", "another product"};
  const std::string& product = products[d.Below(1, 3)];
  const int result = u.client.VerifyProductAndVersion(product);
  Log("product verified", result, static_cast<long long>(product.size()));
  if (result == 2 || (result == 3 && product != products[2]) || (result == 0 && product == products[2]))
    u.stress.Problem("VerifyProductAndVersion gave another answer",
                     "\"" + product + "\": " + std::to_string(result));
}

void ToggleConnectionListener(User& u, const Draw& d) {
  if (d.r[1] % 2 == 0) {
    u.client.AddConnectionListener(&u.connectionWatcher);
  } else {
    u.client.RemoveConnectionListener(&u.connectionWatcher);
  }
}

void ToggleMessageListener(User& u, const Draw& d) {
  const std::uint64_t ids[] = {
      ObjectTreeServer::kRootId,
      static_cast<std::uint64_t>(u.stress.server.LeafId(static_cast<int>(d.Below(2, 4)))),
      static_cast<std::uint64_t>(kFrontEndObjectId),
      static_cast<std::uint64_t>(ObjectTreeServer::kLeafDescriptorId),
      static_cast<std::uint64_t>(kFirstNamedUndoManager),
      static_cast<std::uint64_t>(kFirstOwnUndoManager + d.Below(3, kOwnUndoManagers))};
  const std::uint64_t id = ids[d.Below(1, 6)];
  if (d.r[2] % 2 == 0) {
    u.client.AddServerMessageListener(id, &u.messageWatcher);
  } else {
    u.client.RemoveServerMessageListener(id, &u.messageWatcher);
  }
}

//==============================================================================
// Objects.

// A path: mostly as the tree was made (which a rename may have taken away
// for a while), at times as the instrument names the object now.
std::string SomePath(Stress& stress, const Draw& d, int i) {
  const std::uint32_t kind = d.r[i] % 10;
  if (kind == 0) return "|";
  if (kind < 6) return "|Item " + std::to_string(d.r[i + 1] % kLeaves);
  if (kind == 9) {
    std::string path = "|";
    stress.server.Describe(
        stress.server.CurrentIdOf(stress.server.LeafId(static_cast<int>(d.r[i + 1] % kLeaves))), nullptr,
        &path);
    return path;
  }
  std::string path = "|Chain " + std::to_string(d.r[i + 1] % kChains);
  const int levels = static_cast<int>((d.r[i] / 10) % kDepth);
  for (int l = 1; l <= levels; ++l) path += "|Level " + std::to_string(l);
  return path;
}

void TakeObject(User& u, const Draw& d) {
  HeldObject taken;
  if (d.r[1] % 4 != 0) {
    taken = LookUp(Main(u), SomePath(u.stress, d, 2));
  } else if (auto* held = dynamic_cast<RemoteObject*>(SomeObject(u, d.r[2]).object.get())) {
    // By id: a child's (which the server may have replaced) or a parent's.
    const int children = held->GetNumChildObjects();
    const std::vector<uint64_t> parents = held->GetParentIds();
    std::uint64_t id = 0;
    if (children > 0 && d.r[3] % 2 == 0) {
      id = held->GetChildObjectId(static_cast<int>(d.r[3] / 2 % static_cast<std::uint32_t>(children)));
    } else if (!parents.empty()) {
      id = parents[d.r[3] / 2 % parents.size()];
    }
    if (id != 0) taken = LookUp(Main(u), id);
  }
  Log("object taken", taken.object ? static_cast<long long>(taken.object->GetObjectID()) : 0);
  CompareWithHeld(u, "two look-ups of one object", taken);
  SomeObject(u, d.r[4]) = std::move(taken);
}

void TakeChild(User& u, const Draw& d) {
  // Below the chain the server never changes, a child pointer stays in its
  // parent's slot while the parent is held: a reference is taken at once.
  std::string path;
  if (!u.stress.server.Describe(u.stress.server.ChainId(kStableChain, 0), nullptr, &path)) return;
  HeldObject parent = LookUp(Main(u), path);
  const std::uint64_t connection = parent.connection;
  for (std::uint32_t level = 0; parent.object && level < d.r[1] % kDepth; ++level) {
    boost::intrusive_ptr<Object> child(
        parent.object->GetNumChildObjects() > 0 ? parent.object->GetMutableChildObject(0) : nullptr);
    if (!child) break;
    Log("child taken", static_cast<long long>(std::strlen(child->GetName())));
    parent.object = std::move(child);
    // A slot may have been filled long before: a change above since the run
    // began lets it differ from a look-up.
    parent.since = 0;
  }
  parent.connection = OpenConnection(u.client) == connection ? connection : 0;
  CompareWithHeld(u, "a child of the chain never changed and a look-up of its id", parent);
  if (parent.object && d.r[2] % 2 == 0) SomeObject(u, d.r[3]) = std::move(parent);
}

void DropObject(User& u, const Draw& d) { SomeObject(u, d.r[1]) = HeldObject(); }

void ReadObject(User& u, const Draw& d) {
  const boost::intrusive_ptr<Object> object = SomeObject(u, d.r[1]).object;
  if (!object) return;
  const char* name = object->GetName();
  const std::string path = object->GetFullPath();
  const VPM::ObjectInfo* info = object->GetObjectInfo();
  const std::string infoName = info != nullptr ? info->name() : "";
  const ParameterValue value = object->GetValue();
  long long sum = static_cast<long long>(std::strlen(name) + path.size() + infoName.size()) +
                  value.GetInt32() + object->GetNumChildObjects() + object->HasValue() +
                  object->IsValueEditable() + object->IsInitialized() + object->GetDatabaseRowId();
  if (auto* remote = dynamic_cast<RemoteObject*>(object.get())) {
    if (const std::optional<std::string> text = remote->GetValueText())
      sum += static_cast<long long>(text->size());
    sum += static_cast<long long>(remote->GetParentIds().size());
  }
  if (d.r[2] % 4 == 0) sum += static_cast<long long>(object->ConvertValueToText(value).size());
  Log("object read", sum);
  switch (d.r[3] % 4) {
    case 0:
      KeepText(u, "Object::GetName", name, d.r[4], object, nullptr);
      break;
    case 1:
      KeepText(u, "GetStorageTypeName", object->GetStorageTypeName(), d.r[4], object, nullptr);
      break;
    case 2:
      KeepText(u, "GetChildStorageTypeName", object->GetChildStorageTypeName(), d.r[4], object, nullptr);
      break;
    default: {
      static_assert(sizeof(int) == sizeof(int32_t), "database types are read as 32-bit integers");
      Kept k;
      k.kind = Kept::Kind::kTypes;
      k.getter = "Object::GetAssociatedDatabaseTypes";
      k.object = object;
      k.types = object->GetAssociatedDatabaseTypes();
      Keep(u, std::move(k), d.r[4]);
      break;
    }
  }
}

void ToggleObjectListener(User& u, const Draw& d) {
  const boost::intrusive_ptr<Object> object = SomeObject(u, d.r[1]).object;
  if (!object) return;
  if (d.r[2] % 2 == 0) {
    object->AddListener(&u.objectWatcher);
  } else {
    object->RemoveListener(&u.objectWatcher);
  }
}

void ResolveAlias(User& u, const Draw& d) {
  const HeldObject alias = LookUp(Main(u), std::string("|Item 0"));
  if (!alias.object) return;
  HeldObject target = BeforeLookUp(Main(u));
  target.object = alias.object->ResolveAlias();
  AfterLookUp(Main(u), target);
  Log("alias resolved", target.object ? static_cast<long long>(std::strlen(target.object->GetName())) : -1);
  CompareWithHeld(u, "an alias's target and a look-up of its id", target);
  if (target.object && d.r[1] % 2 == 0) SomeObject(u, d.r[2]) = std::move(target);
}

void SetValue(User& u, const Draw& d) {
  // The server refuses it: a call that fails, and a write left unsettled.
  // Not of a leaf a thread writes alone (own_leaves.cc), which the server
  // takes.
  const boost::intrusive_ptr<Object> object = SomeObject(u, d.r[1]).object;
  if (!object || u.stress.server.OwnedIndexOf(static_cast<std::int64_t>(object->GetObjectID())) >= 0) return;
  object->SetValue(ParameterValue(static_cast<int32_t>(d.r[2] % 128)), Object::CHANGED_BY_USER_ACTION);
}

void RenameHere(User& u, const Draw& d) {
  // Object::SetName renames the proxy on this computer only; the names it
  // handed out stay as they were.
  const boost::intrusive_ptr<Object> object = SomeObject(u, d.r[1]).object;
  if (!object) return;
  if (d.r[2] % 4 == 0) {
    // Its own name again: nothing to tell.
    object->SetName(std::string(object->GetName()).c_str());
    return;
  }
  u.stress.RenamedByUser(object.get());
  const std::string name = "Named here " + std::to_string(d.r[3] % 50) + std::string(d.r[3] % 30, 'h');
  object->SetName(name.c_str());
  KeepText(u, "Object::GetName after SetName", object->GetName(), d.r[4], object, nullptr);
}

void ObjectDescriptor(User& u, const Draw& d) {
  const HeldObject& held = SomeObject(u, d.r[1]);
  const boost::intrusive_ptr<Object> object = held.object;
  if (!object) return;
  // Kept while the object is held, as what a descriptor hands out is kept
  // while the descriptor lives.
  const ParameterDescriptor* descriptor = object->GetParameterDescriptor();
  if (descriptor == nullptr) return;
  Log("object's descriptor", descriptor->GetMaxValue(),
      static_cast<long long>(std::strlen(descriptor->GetName())));
  if (const auto* remote = dynamic_cast<const RemoteParameterDescriptor*>(descriptor);
      remote && d.r[3] % 2 == 0) {
    // The cache's descriptor of that id, on the connection the object's is of.
    Handed own;
    own.pointer = remote;
    own.id = static_cast<std::int64_t>(remote->GetDescriptorId());
    own.connection = remote->GetConnection();
    own.comparable =
        remote->IsLoaded() && held.connection == own.connection && OpenConnection(u.client) == own.connection;
    const HeldDescriptor cached = LookUpDescriptor(u.client, remote->GetDescriptorId());
    ExpectSame(Main(u), "descriptors", "an object's descriptor and the cache's of its id", own,
               HandedDescriptor(cached));
  }
  Kept k;
  k.kind = Kept::Kind::kDescriptor;
  k.getter = "GetParameterDescriptor";
  k.object = object;
  k.objectDescriptor = descriptor;
  Keep(u, std::move(k), d.r[2]);
}

void ObjectUndoManager(User& u, const Draw& d) {
  const HeldObject& held = SomeObject(u, d.r[1]);
  const boost::intrusive_ptr<Object> object = held.object;
  if (!object) return;
  UndoManagerBase* manager = object->GetUndoManager();
  if (manager == nullptr) return;
  const std::string description = manager->GetUndoDescription();
  Log("object's undo manager", manager->CanUndo(), static_cast<long long>(description.size()));
  static const int changeListener = u.stress.features.Find("change listener");
  if (u.stress.On(changeListener) && d.r[2] % 8 == 0) {
    if (d.r[2] % 16 == 0) {
      manager->AddChangeListener(&u.undoWatcher);
    } else {
      manager->RemoveChangeListener(&u.undoWatcher);
    }
  }
  if (auto* remote = dynamic_cast<RemoteUndoManager*>(manager); remote && d.r[4] % 2 == 0) {
    // The object's manager came from the connection the object was looked
    // up on, while that is open.
    Handed own;
    own.pointer = remote;
    own.id = remote->GetId();
    own.connection = held.connection;
    own.comparable = held.connection != 0 && OpenConnection(u.client) == held.connection;
    const HeldManager looked = LookUpManager(u.client, remote->GetId());
    ExpectSame(Main(u), "undo managers", "an object's undo manager and a look-up of its id", own,
               HandedManager(looked));
  }
  Kept k;
  k.kind = Kept::Kind::kUndoManager;
  k.getter = "GetUndoManager";
  k.object = object;
  k.undoManager = manager;
  Keep(u, std::move(k), d.r[3]);
}

void Parent(User& u, const Draw& d) {
  // The parent a child hands out is the directory's proxy of its id. The
  // directory's is looked up first and held; the child's pointer is only
  // compared with it, never read, unless it is that one.
  const HeldObject child = SomeObject(u, d.r[1]);
  auto* remote = dynamic_cast<RemoteObject*>(child.object.get());
  if (remote == nullptr) return;
  const std::vector<uint64_t> parents = remote->GetParentIds();
  HeldObject looked;
  if (!parents.empty()) looked = LookUp(Main(u), parents.front());
  Object* parent = remote->GetParentObject();
  const std::uint64_t after = OpenConnection(u.client);
  Log("parent", parent != nullptr, static_cast<long long>(parents.size()));
  if (parent == nullptr || !looked.object) return;
  if (parent == looked.object.get() && d.r[2] % 2 == 0) SomeObject(u, d.r[3]) = looked;
  // The parent pointer may have been set at any time since the child was
  // looked up: a change above the parent since then lets them differ.
  Handed raw;
  raw.pointer = parent;
  raw.id = static_cast<std::int64_t>(parents.front());
  raw.ofObject = true;
  raw.since = std::min(child.since, looked.since);
  // A move of the child refreshes its parent ids and pointer.
  raw.movedChild = static_cast<std::int64_t>(remote->GetObjectID());
  raw.connection = child.connection == looked.connection && after == child.connection ? child.connection : 0;
  // Only a valid child of that connection tells of its parent.
  raw.comparable = raw.connection != 0 && HandedObject(Main(u), child).comparable;
  ExpectSame(Main(u), "proxies (one of them a parent)", "GetParentObject and a look-up of its id", raw,
             HandedObject(Main(u), looked));
}

void ChildrenByName(User& u, const Draw& d) {
  // A child by index, by name and by pointer, while the tree changes: the
  // child pointers are only compared here, never read, since a notice may
  // let go of one any moment. The quiet checks compare each way with the
  // instrument's list (quiet_check.cc); here a slot that names the id looked
  // up names the directory's proxy of it.
  const HeldObject parent = SomeObject(u, d.r[1]);
  auto* remote = dynamic_cast<RemoteObject*>(parent.object.get());
  if (remote == nullptr) return;
  const int children = remote->GetNumChildObjects();
  if (children == 0) return;
  const int index = static_cast<int>(d.r[2] % static_cast<std::uint32_t>(children));
  // The slots follow the notices about the parent's children the client
  // handles meanwhile (filling one holds the client thread back, which then
  // handles a burst), and a slot read may name another object by the time
  // its id is read again: the pair stands only when none was published
  // between the first read and the last, nor a change of the parent itself.
  const std::uint64_t before = u.stress.tracker.Handled();
  const std::uint64_t id = remote->GetChildObjectId(index);
  if (id == 0) return;
  const HeldObject looked = LookUp(Main(u), id);
  const Object* slot = remote->GetMutableChildObject(index);
  const bool sameSlot = remote->GetChildObjectId(index) == id;
  const auto parentId = static_cast<std::int64_t>(remote->GetObjectID());
  std::vector<std::uint64_t> between;
  const bool still =
      u.stress.server.ChildNoticesAbout(parentId, before, u.stress.server.ChildNotices(), &between) &&
      between.empty() && !u.stress.server.NamedSince(before, {parentId});
  Log("child by index", index, slot != nullptr && slot == looked.object.get());
  if (!still && slot != looked.object.get()) {
    ++u.stress.identity.offered;
    ++u.stress.identity.changeAbove;
    return;
  }
  // (A slot may keep a proxy that turned invalid, see Stress::MadeUnreadable.)
  if (slot != nullptr && sameSlot && looked.object &&
      !u.stress.WasMadeUnreadable(static_cast<std::int64_t>(id))) {
    Handed raw;
    raw.pointer = slot;
    raw.id = static_cast<std::int64_t>(id);
    raw.ofObject = true;
    // The slot may have been filled long before.
    raw.since = 0;
    raw.connection = parent.connection == looked.connection ? looked.connection : 0;
    raw.comparable = raw.connection != 0 && OpenConnection(u.client) == raw.connection;
    ExpectSame(Main(u), "proxies", "a child slot and a look-up of its id", raw,
               HandedObject(Main(u), looked));
  }
  if (looked.object) {
    const std::string name = looked.object->GetName();
    const Object* named = remote->GetMutableChildObject(name.c_str());
    const int byName = remote->GetIndexOfChildObject(name.c_str());
    const int byPointer = remote->GetIndexOfChildObject(looked.object.get());
    Log("children by name", byName * 1000 + byPointer, named == looked.object.get());
  }
}

void ModulationTargets(User& u, const Draw& d) {
  // The client's form for an id, or the object's own; every target is the
  // directory's proxy of its id.
  std::vector<boost::intrusive_ptr<Object>> targets;
  HeldObject record = BeforeLookUp(Main(u));
  bool collected = false;
  if (d.r[1] % 2 == 0) {
    const HeldObject& held = SomeObject(u, d.r[2]);
    const std::uint64_t id = held.object ? held.object->GetObjectID() : ObjectTreeServer::kRootId;
    collected = u.client.CollectModulationTargets(id, targets);
  } else if (const boost::intrusive_ptr<Object> object = SomeObject(u, d.r[2]).object) {
    collected = object->CollectModulationTargets(targets);
  }
  AfterLookUp(Main(u), record);
  Log("modulation targets", collected, static_cast<long long>(targets.size()));
  u.targets.clear();
  for (boost::intrusive_ptr<Object>& target : targets)
    u.targets.push_back({std::move(target), record.connection, record.since});
  for (const HeldObject& target : u.targets) {
    if (target.object && target.object->IsInitialized())
      ExpectSameObject(Main(u), "a modulation target and a look-up of its id", target,
                       LookUp(Main(u), target.object->GetObjectID()));
  }
}

void FromDirectory(User& u, const Draw& d) {
  // The directory interface and the id look-up by path.
  std::string path = SomePath(u.stress, d, 1);
  if (d.r[3] % 3 == 0) {
    if (const boost::intrusive_ptr<Object> held = SomeObject(u, d.r[4]).object) path = held->GetFullPath();
  }
  const std::uint64_t id = u.client.GetObjectID(path);
  HeldObject found = BeforeLookUp(Main(u));
  found.object = u.client.GetObjectFromDirectory(path);
  AfterLookUp(Main(u), found);
  Log("from directory", static_cast<long long>(id),
      found.object ? static_cast<long long>(found.object->GetObjectID()) : 0);
  CompareWithHeld(u, "GetObjectFromDirectory and another look-up", found);
}

void RegisteredProxy(User& u, const Draw& d) {
  // What the directory has filed for a held proxy's id or path is that
  // proxy; the pointer it hands out is only compared, never read.
  const HeldObject& held = SomeObject(u, d.r[1]);
  auto* remote = dynamic_cast<RemoteObject*>(held.object.get());
  if (remote == nullptr || !remote->IsInitialized()) return;
  const std::uint64_t id = remote->GetObjectID();
  if (d.r[2] % 2 != 0) {
    // By path: what is filed under it may be of another id (one replaced,
    // whose deletion notice has not come yet), which is not read here.
    Log("registered proxy by path", u.client.GetObjectWithoutCreating(remote->GetFullPath()) == remote);
    return;
  }
  const std::uint64_t since = u.stress.tracker.Handled();
  const RemoteObject* filed = u.client.GetObjectWithoutCreating(id);
  Log("registered proxy", filed == remote);
  if (filed == nullptr) return;
  Handed raw;
  raw.pointer = filed;
  raw.id = static_cast<std::int64_t>(id);
  raw.ofObject = true;
  raw.since = since;
  raw.connection = OpenConnection(u.client);
  raw.comparable = raw.connection != 0;
  ExpectSame(Main(u), "proxies", "a held proxy and what the directory has filed for it",
             HandedObject(Main(u), held), raw);
}

//==============================================================================
// Descriptors.

// A descriptor: one held, or one that a held object holds (the object then
// held in `holder`).
const ParameterDescriptor* PickDescriptor(User& u, std::uint32_t pick, boost::intrusive_ptr<Object>& holder,
                                          boost::shared_ptr<RemoteParameterDescriptor>& held) {
  if (pick % 2 == 0) {
    held = SomeDescriptor(u, pick / 2).descriptor;
    return held.get();
  }
  holder = SomeObject(u, pick / 2).object;
  return holder ? holder->GetParameterDescriptor() : nullptr;
}

void TakeDescriptor(User& u, const Draw& d) {
  const std::int64_t ids[] = {ObjectTreeServer::kLeafDescriptorId,      ObjectTreeServer::kLeafDescriptorId,
                              ObjectTreeServer::kOtherLeafDescriptorId, ObjectTreeServer::kAliasDescriptorId,
                              ObjectTreeServer::kSpareDescriptorId,     kUnknownDescriptorId};
  HeldDescriptor taken = LookUpDescriptor(u.client, static_cast<std::uint64_t>(ids[d.Below(1, 6)]));
  Log("descriptor taken", taken.descriptor ? static_cast<long long>(taken.descriptor->GetDescriptorId()) : 0);
  CompareWithHeld(u, "two look-ups of one descriptor", taken);
  SomeDescriptor(u, d.r[2]) = std::move(taken);
}

void UncachedDescriptors(User& u, const Draw& d) {
  // The bulk form makes only those with no cache entry at all; what it
  // makes is the cache's.
  const std::uint64_t all[] = {ObjectTreeServer::kLeafDescriptorId, ObjectTreeServer::kAliasDescriptorId,
                               ObjectTreeServer::kOtherLeafDescriptorId, ObjectTreeServer::kSpareDescriptorId,
                               kUnknownDescriptorId};
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    if ((d.r[1] >> i) & 1) ids.push_back(all[i]);
  }
  if (d.r[1] & 32) ids.push_back(ObjectTreeServer::kSpareDescriptorId);
  std::vector<boost::shared_ptr<RemoteParameterDescriptor>> fetched;
  const std::uint64_t before = OpenConnection(u.client);
  u.client.GetUncachedRemoteParameterDescriptors(ids, fetched);
  const std::uint64_t connection = before == OpenConnection(u.client) ? before : 0;
  Log("uncached descriptors", static_cast<long long>(ids.size()), static_cast<long long>(fetched.size()));
  for (boost::shared_ptr<RemoteParameterDescriptor>& descriptor : fetched) {
    const HeldDescriptor one{std::move(descriptor), connection};
    CompareWithHeld(u, "a descriptor fetched in bulk and one held", one);
    ExpectSameDescriptor(Main(u), "a descriptor fetched in bulk and the cache's", one,
                         LookUpDescriptor(u.client, one.descriptor->GetDescriptorId()));
    if (d.r[2] % 2 == 0) SomeDescriptor(u, d.r[3]) = one;
  }
}

void DropDescriptor(User& u, const Draw& d) { SomeDescriptor(u, d.r[1]) = HeldDescriptor(); }

void ReadDescriptorOperation(User& u, const Draw& d) {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = SomeDescriptor(u, d.r[1]).descriptor;
  if (!descriptor) return;
  const char* name = descriptor->GetName();
  const long long sum = static_cast<long long>(std::strlen(name)) + descriptor->GetParameterType() +
                        descriptor->GetMinValue() + descriptor->GetMaxValue() +
                        static_cast<long long>(descriptor->GetUnitText().size()) +
                        descriptor->GetMaxTextLength() + descriptor->CanModulate() + descriptor->AllowUndo() +
                        descriptor->IsLoaded() + (descriptor->GetAssociatedRootObject() != nullptr);
  Log("descriptor read", sum);
  if (d.r[2] % 2 == 0) {
    KeepText(u, "ParameterDescriptor::GetName", name, d.r[3], nullptr, descriptor);
  } else {
    Kept k;
    k.kind = Kept::Kind::kTypes;
    k.getter = "ParameterDescriptor::GetAssociatedDatabaseTypes";
    k.descriptor = descriptor;
    k.types = descriptor->GetAssociatedDatabaseTypes();
    if (k.types != nullptr) Keep(u, std::move(k), d.r[3]);
  }
}

void RefreshDescriptor(User& u, const Draw& d) {
  // A user's refresh, racing the client thread's on the change notices.
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = SomeDescriptor(u, d.r[1]).descriptor;
  if (!descriptor) return;
  Log("descriptor refreshed", descriptor->Refresh(),
      static_cast<long long>(std::strlen(descriptor->GetName())));
}

void NotifyDescriptor(User& u, const Draw& d) {
  // A user's notice to a descriptor's listeners, told on this thread.
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(u, d.r[1], holder, held);
  if (descriptor == nullptr) return;
  descriptor->Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
  Log("descriptor notified", static_cast<long long>(std::strlen(descriptor->GetName())));
}

void ValueGroups(User& u, const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(u, d.r[1], holder, held);
  if (descriptor == nullptr) return;
  const ParameterValue value(static_cast<int32_t>(d.r[2] % 140));
  const int32_t groups = descriptor->GetNumValueGroups();
  Log("value groups", groups,
      descriptor->GetValueGroupForParameterValue(value) + 10 * descriptor->IsValidValue(value));
  if (groups > 0) {
    const char* group =
        descriptor->GetValueGroupName(static_cast<int>(d.r[3] % static_cast<std::uint32_t>(groups)));
    KeepText(u, "GetValueGroupName", group, d.r[4], holder, held);
  }
}

void Taper(User& u, const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(u, d.r[1], holder, held);
  if (descriptor == nullptr) return;
  const ParameterControlTaper* taper = descriptor->GetControlTaper();
  if (taper == nullptr) return;
  float slope = 0.0f;
  const ParameterValue value = taper->TransformControlPositionToValue(d.Position(2), &slope);
  Log("taper", value.GetInt32(),
      static_cast<long long>(1000 * taper->TransformValueToControlPosition(value)));
  Kept k;
  k.kind = Kept::Kind::kTaper;
  k.getter = "GetControlTaper";
  k.object = holder;
  k.descriptor = held;
  k.taper = taper;
  Keep(u, std::move(k), d.r[3]);
}

void Convert(User& u, const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(u, d.r[1], holder, held);
  if (descriptor == nullptr) return;
  const ParameterValue value =
      descriptor->TransformControlPositionToValue(d.Position(2), d.r[3] % 2 == 0, 1.0f);
  const float position = descriptor->TransformValueToControlPosition(value);
  const ParameterValue stepped =
      descriptor->GetValueWithRelativeSteps(value, static_cast<int>(d.r[3] % 7) - 3, d.r[3] % 3 == 0);
  Log("converted", value.GetInt32(), static_cast<long long>(1000 * position) + stepped.GetInt32());
  if (d.r[4] % 8 == 0) {
    // A remote conversion, which the server refuses.
    Log("converted to text", static_cast<long long>(descriptor->ConvertValueToText(value).size()));
  }
}

void ModulationSource(User& u, const Draw& d) {
  boost::intrusive_ptr<Object> holder;
  boost::shared_ptr<RemoteParameterDescriptor> held;
  const ParameterDescriptor* descriptor = PickDescriptor(u, d.r[1], holder, held);
  if (descriptor == nullptr) return;
  Object* source = descriptor->GetModulationSourceObject(static_cast<int>(d.r[2] % 2));
  if (source == nullptr) return;
  // Kept while the descriptor (or the object that holds it) is held.
  Log("modulation source", static_cast<long long>(source->GetObjectID()),
      static_cast<long long>(std::strlen(source->GetName())));
  if (const auto* remote = dynamic_cast<const RemoteParameterDescriptor*>(descriptor);
      remote && d.r[4] % 2 == 0) {
    // A source the descriptor of the open connection found is the
    // directory's proxy of its id.
    // Found by the descriptor at some time since its last change notice: a
    // change above it since the run began lets the two differ (`since` 0).
    const std::uint64_t connection = OpenConnection(u.client);
    const HeldObject own{Hold(source), remote->GetConnection() == connection ? connection : 0, 0};
    if (own.object)
      ExpectSameObject(Main(u), "a modulation source and a look-up of its id", own,
                       LookUp(Main(u), own.object->GetObjectID()));
  }
  Kept k;
  k.kind = Kept::Kind::kSource;
  k.getter = "GetModulationSourceObject";
  k.object = holder;
  k.descriptor = held;
  k.source = source;
  Keep(u, std::move(k), d.r[3]);
}

void ToggleDescriptorListener(User& u, const Draw& d) {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = SomeDescriptor(u, d.r[1]).descriptor;
  if (!descriptor) return;
  if (d.r[2] % 2 == 0) {
    descriptor->GetListeners().Add(&u.descriptorWatcher);
  } else {
    descriptor->GetListeners().Remove(&u.descriptorWatcher);
  }
}

void AttachKeeper(User& u, const Draw& d) {
  const std::size_t slot = d.r[1] % u.keeperHolds.size();
  // The slot's last descriptor: its keeper taken off first, or left on to
  // hear the deletion that letting go of it may bring.
  if (u.keeperHolds[slot] && d.r[2] % 2 == 0) u.keeperHolds[slot]->GetListeners().Remove(u.keeperOf[slot]);
  u.keeperHolds[slot].reset();
  u.keeperOf[slot] = nullptr;
  boost::shared_ptr<RemoteParameterDescriptor> descriptor = SomeDescriptor(u, d.r[3]).descriptor;
  if (!descriptor) return;
  NameKeeper* keeper = u.stress.NewKeeper();
  if (keeper == nullptr) return Log("no keeper left");
  keeper->Keep(descriptor.get());
  descriptor->GetListeners().Add(keeper);
  u.keeperOf[slot] = keeper;
  u.keeperHolds[slot] = std::move(descriptor);
  // The thread's own reference goes too, now and then, so that the slot's
  // is the last.
  if (d.r[4] % 2 == 0) SomeDescriptor(u, d.r[3]) = HeldDescriptor();
}

void LocalDescriptor(User& u, const Draw& d) {
  VPM::ParameterDescriptor message;
  message.set_name("A descriptor of this computer's own, too long for a string's own buffer " +
                   std::to_string(d.r[1] % 100));
  message.set_type(VPM::ParameterDescriptor::NUMERIC_INT);
  message.mutable_min_value()->set_int_value(0);
  message.mutable_max_value()->set_int_value(static_cast<int32_t>(10 + d.r[2] % 200));
  message.add_value_group_name("The first group of the local descriptor");
  message.add_value_group_name("The second group of the local descriptor");
  auto* point = message.mutable_control_taper()->mutable_piecewise_linear()->add_break_point();
  point->set_control_position(0.0f);
  point->mutable_value()->set_int_value(0);
  point = message.mutable_control_taper()->mutable_piecewise_linear()->add_break_point();
  point->set_control_position(1.0f);
  point->mutable_value()->set_int_value(static_cast<int32_t>(10 + d.r[2] % 200));
  auto descriptor = std::make_unique<ParameterDescriptorStorage>();
  descriptor->Recall(message);
  descriptor->GetListeners().Add(&u.descriptorWatcher);
  if (NameKeeper* keeper = u.stress.NewKeeper()) {
    keeper->Keep(descriptor.get());
    descriptor->GetListeners().Add(keeper);
  }
  ReadDescriptor(u.stress, *descriptor, d.r[3]);
  // Its listeners hear of its end here, on this thread, and read it.
  descriptor.reset();
}

//==============================================================================
// Undo managers.

void TakeUndoManager(User& u, const Draw& d) {
  const std::int64_t id = d.r[1] % 2 == 0 ? kFirstOwnUndoManager + d.Below(2, kOwnUndoManagers)
                                          : kFirstNamedUndoManager + d.Below(2, kNamedUndoManagers);
  HeldManager taken = LookUpManager(u.client, id);
  Log("undo manager taken", id, taken.manager ? taken.manager->CanUndo() : -1);
  CompareWithHeld(u, "two look-ups of one undo manager", taken);
  SomeManager(u, d.r[3]) = std::move(taken);
}

void DropUndoManager(User& u, const Draw& d) { SomeManager(u, d.r[1]) = HeldManager(); }

void ReadUndoManager(User& u, const Draw& d) {
  const boost::shared_ptr<RemoteUndoManager> manager = SomeManager(u, d.r[1]).manager;
  if (!manager) return;
  const std::string description = manager->GetUndoDescription() + manager->GetRedoDescription();
  Log("undo manager read", manager->CanUndo() + 2 * manager->CanRedo() + 4 * manager->IsDirty(),
      static_cast<long long>(description.size()));
  if (d.r[2] % 16 == 0) {
    // Remote calls, which the server refuses.
    Log("undo", manager->Undo());
  }
}

void UndoCalls(User& u, const Draw& d) {
  // The rest of a manager's operations: remote calls the server refuses, and
  // the dirty flag kept here.
  const boost::shared_ptr<RemoteUndoManager> manager = SomeManager(u, d.r[1]).manager;
  if (!manager) return;
  switch (d.r[2] % 6) {
    case 0:
      Log("redo", manager->Redo());
      break;
    case 1:
      manager->SetDirty();
      Log("set dirty", manager->IsDirty());
      break;
    case 2:
      manager->ClearUndoHistory();
      break;
    case 3:
      manager->BeginNewTransaction("A transaction of user thread " + std::to_string(u.index));
      break;
    case 4:
      Log("undo current transaction", manager->UndoCurrentTransactionOnly());
      break;
    default:
      manager->ClearFutureTransactions();
      break;
  }
}

void ToggleChangeListener(User& u, const Draw& d) {
  const boost::shared_ptr<RemoteUndoManager> manager = SomeManager(u, d.r[1]).manager;
  if (!manager) return;
  if (d.r[2] % 2 == 0) {
    manager->AddChangeListener(&u.undoWatcher);
  } else {
    manager->RemoveChangeListener(&u.undoWatcher);
  }
}

//==============================================================================
// Front-ends: valid until the owner's next Close or Connect, which the gate
// keeps off meanwhile.

void MixerFeedback(User& u, const Draw& d) {
  GateHold hold(u.stress.gate, FrontEndGate::kUse, kUseGateBound);
  if (!hold) return Log("mixer feedback: closing or connecting");
  RemotePerformanceMixerFeedback* feedback = u.client.GetMixerFeedback();
  if (feedback == nullptr) return;
  if (d.r[1] % 2 == 0) {
    feedback->AddListener(&u.feedbackWatcher);
  } else {
    feedback->RemoveListener(&u.feedbackWatcher);
  }
  Log("mixer feedback ids", static_cast<long long>(feedback->GetLastFeedbackIds().size()));
}

void SoundLibrary(User& u, const Draw& d) {
  GateHold hold(u.stress.gate, FrontEndGate::kUse, kUseGateBound);
  if (!hold) return Log("sound library: closing or connecting");
  SoundLibraryBase* library = u.client.GetSoundLibrary();
  if (library == nullptr) return;
  if (d.r[1] % 2 == 0) {
    library->AddListener(&u.libraryWatcher);
  } else {
    library->RemoveListener(&u.libraryWatcher);
  }
  Log("sound library collections", static_cast<long long>(library->GetCollectionInfos().size()));
  if (d.r[2] % 4 == 0) {
    // A remote call, which the server refuses.
    std::vector<std::string> names;
    Log("collection names", library->GetCollectionNames({}, names));
  }
}

void RemapAsync(User& u, const Draw& d) {
  // Started through the library while the gate holds it; the call itself
  // outlives the library and meets closes and, at last, the client's end.
  GateHold hold(u.stress.gate, FrontEndGate::kUse, kUseGateBound);
  if (!hold) return Log("remap: closing or connecting");
  if (auto* library = dynamic_cast<RemoteSoundLibrary*>(u.client.GetSoundLibrary()))
    u.stress.remaps.Start(u.stress, *library, d.r[1]);
}

//==============================================================================
// Kept things, read again.

void Reread(User& u, const Kept& k) {
  Log(k.getter);
  switch (k.kind) {
    case Kept::Kind::kText:
      if (std::strcmp(k.text, k.textCopy.c_str()) != 0)
        u.stress.Problem(std::string(k.getter) + " handed out a text that now reads otherwise",
                         "\"" + k.textCopy + "\", now \"" + k.text + "\"");
      break;
    case Kept::Kind::kTypes: {
      std::vector<int32_t> now;
      for (const int32_t* t = k.types; *t != 0 && now.size() <= k.typesCopy.size(); ++t) now.push_back(*t);
      if (now != k.typesCopy)
        u.stress.Problem(std::string(k.getter) + " handed out types that now read otherwise");
      break;
    }
    case Kept::Kind::kTaper: {
      float slope = 0.0f;
      Log("kept taper", k.taper->TransformControlPositionToValue(0.5f, &slope).GetInt32(),
          static_cast<long long>(1000 *
                                 k.taper->TransformValueToControlPosition(ParameterValue(int32_t{64}))));
      break;
    }
    case Kept::Kind::kDescriptor:
      Log("kept descriptor", k.objectDescriptor->GetMaxValue() + k.objectDescriptor->GetParameterType(),
          static_cast<long long>(std::strlen(k.objectDescriptor->GetName())));
      break;
    case Kept::Kind::kUndoManager:
      Log("kept undo manager", k.undoManager->CanUndo(),
          static_cast<long long>(k.undoManager->GetUndoDescription().size()));
      break;
    case Kept::Kind::kSource:
      Log("kept modulation source", static_cast<long long>(k.source->GetObjectID()),
          static_cast<long long>(std::strlen(k.source->GetName()) + k.source->GetFullPath().size()));
      break;
    case Kept::Kind::kClientString:
      Log("kept client string", static_cast<long long>(std::string(*k.clientString).size()));
      break;
  }
}

void RereadKept(User& u, const Draw& d) {
  if (u.kept.empty()) return;
  // Some of them, from a place of the draw's choosing.
  const std::size_t count = 1 + d.r[1] % u.kept.size();
  for (std::size_t i = 0; i < count; ++i) Reread(u, u.kept[(d.r[2] + i) % u.kept.size()]);
}

//==============================================================================
// References let go of inside listener calls.

void HandToListeners(User& u, const Draw& d) {
  switch (d.r[1] % 3) {
    case 0:
      if (HeldObject& held = SomeObject(u, d.r[2]); held.object) u.stress.dropBox.Put(std::move(held.object));
      break;
    case 1:
      if (HeldDescriptor& held = SomeDescriptor(u, d.r[2]); held.descriptor)
        u.stress.dropBox.Put(std::move(held.descriptor));
      break;
    default:
      if (HeldManager& held = SomeManager(u, d.r[2]); held.manager)
        u.stress.dropBox.Put(std::move(held.manager));
      break;
  }
}

// A listener of an application's own list, which the SDK's rule for threads
// inside listener calls covers as well: whatever this thread asks of the SDK
// inside the call waits for no listener call elsewhere.
struct LocalListener {
  std::function<void()> heard;
};

void LocalNotification(User& u, const Draw& d) {
  Stress& stress = u.stress;
  // An undo manager only this thread may hold, made anew when none is, whose
  // notices the server publishes often.
  HeldManager& own = SomeManager(u, d.r[1]);
  if (!own.manager) own = LookUpManager(u.client, kFirstOwnUndoManager + d.Below(2, kOwnUndoManagers));
  const bool closeAndConnect = d.PerMille(3, 100) && stress.Aged() && stress.MayClose();
  // Held across the call, which may close and connect inside it.
  std::optional<GateHold> hold;
  if (closeAndConnect) {
    hold.emplace(stress.gate, FrontEndGate::kCloseOrConnect, kGateBound);
    if (!stress.MayClose()) hold.reset();
  }
  NoticeTracker::Looking::Again();
  LocalListener listener;
  listener.heard = [&] {
    // Let go of inside the call: the manager's last reference, often.
    SomeManager(u, d.r[1]) = HeldManager();
    if (d.r[2] % 3 == 0) SomeDescriptor(u, d.r[2] / 3) = HeldDescriptor();
    if (d.r[2] % 5 == 0) SomeObject(u, d.r[2] / 5) = HeldObject();
    if (stress.On(stress.dropInListener) && d.r[4] % 2 == 0) stress.dropBox.DropOne(d.r[4] / 2);
    if (hold && *hold) {
      if (stress.On(stress.closeInListener)) {
        u.client.Close();
        stress.features.Count(stress.closeInListener);
      }
      if (stress.On(stress.connectInListener)) {
        Log("connect in a local listener call", stress.Connect(d.r[3]));
        stress.features.Count(stress.connectInListener);
      }
    }
  };
  ListenerList<LocalListener> list;
  list.Add(&listener);
  list.Notify([](LocalListener* l) { l->heard(); });
}

//==============================================================================
// Two threads at once on one id.

template <MeetKind kind>
void Meet(User& u, const Draw& d) {
  MeetOnce(u, kind, d);
}

}  // namespace

const std::vector<Operation<UserThread>>& UserOperations() {
  static const std::vector<Operation<UserThread>> table = [] {
    std::vector<Operation<UserThread>> rows = {
        {"connect", 12, &Connect},
        {"close", 3, &Close},
        {"client strings", 25, &ClientStrings},
        {"verify product", 4, &VerifyProduct},
        {"connection listener", 6, &ToggleConnectionListener},
        {"server-message listener", 10, &ToggleMessageListener},
        {"take object", 40, &TakeObject},
        {"take child", 10, &TakeChild},
        {"drop object", 15, &DropObject},
        {"read object", 50, &ReadObject},
        {"object listener", 15, &ToggleObjectListener},
        {"resolve alias", 5, &ResolveAlias},
        {"set value", 5, &SetValue},
        {"rename here", 4, &RenameHere},
        {"object descriptor", 30, &ObjectDescriptor},
        {"object undo manager", 25, &ObjectUndoManager},
        {"parent", 12, &Parent},
        {"children by name", 8, &ChildrenByName},
        {"modulation targets", 6, &ModulationTargets},
        {"from directory", 6, &FromDirectory},
        {"registered proxy", 8, &RegisteredProxy},
        {"take descriptor", 20, &TakeDescriptor},
        {"uncached descriptors", 6, &UncachedDescriptors},
        {"drop descriptor", 10, &DropDescriptor},
        {"read descriptor", 30, &ReadDescriptorOperation},
        {"refresh descriptor", 4, &RefreshDescriptor},
        {"notify descriptor", 6, &NotifyDescriptor},
        {"value groups", 25, &ValueGroups},
        {"taper", 25, &Taper},
        {"convert", 25, &Convert},
        {"modulation source", 20, &ModulationSource},
        {"descriptor listener", 15, &ToggleDescriptorListener},
        {"name keeper", 8, &AttachKeeper},
        {"local descriptor", 8, &LocalDescriptor},
        {"take undo manager", 20, &TakeUndoManager},
        {"drop undo manager", 8, &DropUndoManager},
        {"read undo manager", 20, &ReadUndoManager},
        {"undo calls", 8, &UndoCalls},
        {"change listener", 15, &ToggleChangeListener},
        {"mixer feedback", 12, &MixerFeedback},
        {"sound library", 12, &SoundLibrary},
        {"remap async", 6, &RemapAsync},
        {"reread kept", 50, &RereadKept},
        {"hand to listeners", 15, &HandToListeners},
        {"local notification", 20, &LocalNotification},
        {"meet: objects by id", 8, &Meet<MeetKind::kObjectById>},
        {"meet: objects by path", 6, &Meet<MeetKind::kObjectByPath>},
        {"meet: id and path", 6, &Meet<MeetKind::kIdAndPath>},
        {"meet: from directory", 4, &Meet<MeetKind::kFromDirectory>},
        {"meet: descriptors", 6, &Meet<MeetKind::kDescriptor>},
        {"meet: undo managers", 6, &Meet<MeetKind::kUndoManager>},
        {"meet: parents", 6, &Meet<MeetKind::kParent>},
        {"meet: modulation targets", 4, &Meet<MeetKind::kTargets>},
    };
    const std::vector<Operation<UserThread>>& own = OwnLeafOperations();
    rows.insert(rows.end(), own.begin(), own.end());
    return rows;
  }();
  return table;
}

//==============================================================================
UserThread::UserThread(Stress& stress, int index)
    : connectionWatcher(stress),
      messageWatcher(stress),
      objectWatcher(stress),
      descriptorWatcher(stress),
      undoWatcher(stress),
      feedbackWatcher(stress),
      libraryWatcher(stress, false),
      stress(stress),
      client(stress.client),
      index(index),
      choices(Mix(stress.settings.seed ^ Mix(static_cast<std::uint64_t>(index) + 1))) {
  own.id = stress.server.OwnedLeafId(index);
  own.holder = stress.server.HolderId(index);
}

void UserThread::Run() {
  BeginLog("user thread " + std::to_string(index));
  static const int meetById = stress.features.Find("meet: objects by id");
  RunOperations(stress, *this, choices, UserOperations(), &stress.tracker, [this](const Draw& draw) {
    ++stress.userSteps;
    // Past the run's length, while the meetings are short of their minimum,
    // each step meets too: on a loaded machine few meet otherwise.
    if (stress.goingOn && stress.MeetingsShort() && stress.On(meetById)) {
      const NoticeTracker::Looking looking(&stress.tracker);
      MeetOnce(*this, MeetKind::kObjectById, draw);
    }
    if (stress.settling) {
      const NoticeTracker::Looking looking(&stress.tracker);
      OwnLeafOnCheckConnection(*this, draw);
    }
    // Short pauses vary the interleavings; nothing waits on them.
    if (draw.r[4] % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(draw.r[4] % 400));
  });
  Log("stopped");
}

void UserThread::Release() {
  for (auto& object : objects) object = HeldObject();
  for (auto& descriptor : descriptors) descriptor = HeldDescriptor();
  for (auto& manager : managers) manager = HeldManager();
  for (auto& hold : keeperHolds) hold.reset();
  targets.clear();
  kept.clear();
  own.proxy = HeldObject();
  own.kept = HeldObject();
}

}  // namespace Orrery::StressTest
