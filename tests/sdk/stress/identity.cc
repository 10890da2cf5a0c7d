#include "identity.h"

#include <set>
#include <sstream>

namespace Orrery::StressTest {

namespace {

std::string Describe(const void* pointer) {
  std::ostringstream text;
  text << pointer;
  return text.str();
}

const char* KindName(MeetKind kind) {
  switch (kind) {
    case MeetKind::kObjectById:
      return "objects by id";
    case MeetKind::kObjectByPath:
      return "objects by path";
    case MeetKind::kIdAndPath:
      return "an object by id and by path";
    case MeetKind::kDescriptor:
      return "descriptors";
    case MeetKind::kUndoManager:
      return "undo managers";
    case MeetKind::kParent:
      return "a parent and the directory's proxy of its id";
    case MeetKind::kTargets:
      return "modulation targets";
    case MeetKind::kFromDirectory:
      return "GetObjectFromDirectory and a look-up by id";
  }
  return "?";
}

}  // namespace

//==============================================================================
HeldObject LookUp(Client& client, std::uint64_t id) {
  HeldObject held;
  const std::uint64_t before = OpenConnection(client);
  held.object = client.GetObjectInternal(id);
  const std::uint64_t after = OpenConnection(client);
  held.connection = before == after ? before : 0;
  return held;
}

HeldObject LookUp(Client& client, const std::string& path) {
  HeldObject held;
  const std::uint64_t before = OpenConnection(client);
  held.object = client.GetObjectInternal(path);
  const std::uint64_t after = OpenConnection(client);
  held.connection = before == after ? before : 0;
  return held;
}

HeldDescriptor LookUpDescriptor(Client& client, std::uint64_t id) {
  HeldDescriptor held;
  const std::uint64_t before = OpenConnection(client);
  held.descriptor = client.GetRemoteParameterDescriptor(id);
  const std::uint64_t after = OpenConnection(client);
  held.connection = before == after ? before : 0;
  return held;
}

HeldManager LookUpManager(Client& client, std::int64_t id) {
  HeldManager held;
  const std::uint64_t before = OpenConnection(client);
  held.manager = RemoteUndoManager::GetRemoteUndoManager(&client, id);
  const std::uint64_t after = OpenConnection(client);
  held.connection = before == after ? before : 0;
  return held;
}

boost::intrusive_ptr<Object> Hold(Object* object) {
  auto* remote = dynamic_cast<RemoteObject*>(object);
  if (remote == nullptr) return boost::intrusive_ptr<Object>(object);
  if (!remote->TryAddObjectReference()) return {};
  return boost::intrusive_ptr<Object>(remote, false);
}

//==============================================================================
Handed HandedObject(const Side& side, const HeldObject& held, bool parent) {
  Handed handed;
  handed.pointer = held.object.get();
  handed.connection = held.connection;
  auto* remote = dynamic_cast<RemoteObject*>(held.object.get());
  if (remote == nullptr || remote->GetClient() != &side.client || !remote->IsInitialized()) return handed;
  handed.proxy = remote;
  handed.id = static_cast<std::int64_t>(remote->GetObjectID());
  handed.comparable = held.connection != 0 && handed.id != 0 && !side.server.BelowAChangedChild(handed.id) &&
                      (!parent || side.parents.Comparable(held.connection));
  return handed;
}

Handed HandedDescriptor(const HeldDescriptor& held) {
  Handed handed;
  handed.pointer = held.descriptor.get();
  handed.connection = held.connection;
  if (!held.descriptor || !held.descriptor->IsLoaded()) return handed;
  handed.id = static_cast<std::int64_t>(held.descriptor->GetDescriptorId());
  handed.comparable = held.connection != 0 && held.descriptor->GetConnection() == held.connection;
  return handed;
}

Handed HandedManager(const HeldManager& held) {
  Handed handed;
  handed.pointer = held.manager.get();
  handed.connection = held.connection;
  if (!held.manager) return handed;
  handed.id = held.manager->GetId();
  handed.comparable = held.connection != 0;
  return handed;
}

namespace {

bool StillValid(const Handed& handed) {
  return handed.proxy == nullptr || (handed.proxy->IsInitialized() &&
                                     static_cast<std::int64_t>(handed.proxy->GetObjectID()) == handed.id);
}

// Whether `a` and `b` are of one id on one connection, each as it was.
bool Comparable(const Handed& a, const Handed& b) {
  return a.comparable && b.comparable && a.pointer != nullptr && b.pointer != nullptr && a.id == b.id &&
         a.connection == b.connection && StillValid(a) && StillValid(b);
}

}  // namespace

void ExpectSame(const Side& side, const char* what, const char* route, const Handed& a, const Handed& b) {
  if (!Comparable(a, b)) return;
  ++side.stress.comparisons;
  if (a.pointer == b.pointer) return;
  side.stress.Problem(std::string(side.who) + " handed out two " + what + " for one id (" + route + ")",
                      "id " + std::to_string(a.id) + " on connection " + std::to_string(a.connection) + ": " +
                          Describe(a.pointer) + " and " + Describe(b.pointer));
}

void ExpectSameObject(const Side& side, const char* route, const HeldObject& a, const HeldObject& b,
                      bool parent) {
  ExpectSame(side, parent ? "proxies (one of them a parent)" : "proxies", route,
             HandedObject(side, a, parent), HandedObject(side, b, parent));
}

void ExpectSameDescriptor(const Side& side, const char* route, const HeldDescriptor& a,
                          const HeldDescriptor& b) {
  ExpectSame(side, "descriptors", route, HandedDescriptor(a), HandedDescriptor(b));
}

void ExpectSameManager(const Side& side, const char* route, const HeldManager& a, const HeldManager& b) {
  ExpectSame(side, "undo managers", route, HandedManager(a), HandedManager(b));
}

//==============================================================================
std::shared_ptr<Meeting> MeetingPoint::Meet(const MeetKey& proposed, std::chrono::milliseconds wait,
                                            int* side) {
  std::unique_lock<std::mutex> lock(mutex);
  if (open) {
    std::shared_ptr<Meeting> meeting = std::move(open);
    open.reset();
    {
      std::lock_guard<std::mutex> meetingLock(meeting->mutex);
      meeting->joined = true;
    }
    meeting->changed.notify_all();
    *side = 1;
    return meeting;
  }
  auto meeting = std::make_shared<Meeting>(proposed);
  open = meeting;
  lock.unlock();
  {
    std::unique_lock<std::mutex> meetingLock(meeting->mutex);
    if (meeting->changed.wait_for(meetingLock, wait, [&] { return meeting->joined; })) {
      *side = 0;
      return meeting;
    }
  }
  lock.lock();
  if (open == meeting) {
    open.reset();
    return nullptr;
  }
  lock.unlock();
  // Taken out of the point by a thread joining it this moment.
  std::unique_lock<std::mutex> meetingLock(meeting->mutex);
  meeting->changed.wait(meetingLock, [&] { return meeting->joined; });
  *side = 0;
  return meeting;
}

void Meeting::PostAndCompare(const Side& side, int which, std::vector<Handed> mine,
                             std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex);
  handed[which] = std::move(mine);
  posted[which] = true;
  changed.notify_all();
  if (which == 1) {
    // Held until side 0 has compared, or has left.
    changed.wait_for(lock, bound, [&] { return compared || left[0]; });
    left[1] = true;
    changed.notify_all();
    return;
  }
  const bool both = changed.wait_for(lock, bound, [&] { return posted[1] || left[1]; });
  if (both && !left[1]) {
    for (Handed& a : handed[0]) {
      if (a.readAgain) a.pointer = a.readAgain();
    }
    for (const Handed& a : handed[0]) {
      for (const Handed& b : handed[1]) {
        if (Comparable(a, b)) {
          ++side.stress.comparisons;
          if (a.pointer != b.pointer)
            side.stress.Problem(
                std::string(side.who) + " handed out two things for one id to two threads at " +
                    "the same moment (" + KindName(key.kind) + ")",
                "id " + std::to_string(a.id) + " on connection " + std::to_string(a.connection) + ": " +
                    Describe(a.pointer) + a.note + " and " + Describe(b.pointer) + b.note);
        }
      }
    }
    compared = true;
  }
  left[0] = true;
  changed.notify_all();
}

//==============================================================================
Side MainSide(Stress& stress) {
  return Side{stress, stress.client, stress.server, "the client", stress.parents};
}

namespace {

// An object of the instrument whose proxies the client keeps: the root, a
// leaf, a chain's head or a level of the chain never changed.
std::int64_t SomeKeptId(ObjectTreeServer& server, std::uint32_t kind, std::uint32_t pick) {
  std::int64_t id = 0;
  switch (kind % 10) {
    case 0:
      return ObjectTreeServer::kRootId;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      id = server.CurrentIdOf(server.LeafId(static_cast<int>(pick % kLeaves)));
      break;
    case 6:
    case 7:
      id = server.ChainId(kStableChain, static_cast<int>(pick % kDepth));
      break;
    default:
      id = server.CurrentIdOf(server.ChainId(static_cast<int>(pick % kChains), 0));
      break;
  }
  return id != 0 ? id : ObjectTreeServer::kRootId;
}

MeetKey ChooseKey(Stress& stress, MeetKind kind, const Draw& d) {
  ObjectTreeServer& server = stress.server;
  MeetKey key;
  key.kind = kind;
  switch (kind) {
    case MeetKind::kDescriptor: {
      const std::int64_t ids[] = {
          ObjectTreeServer::kLeafDescriptorId,      ObjectTreeServer::kAliasDescriptorId,
          ObjectTreeServer::kOtherLeafDescriptorId, ObjectTreeServer::kSpareDescriptorId,
          ObjectTreeServer::kSpareDescriptorId,     kUnknownDescriptorId};
      key.id = ids[d.Below(1, 6)];
      break;
    }
    case MeetKind::kUndoManager:
      key.id = d.r[1] % 2 == 0 ? kFirstOwnUndoManager + d.Below(2, kOwnUndoManagers)
                               : kFirstNamedUndoManager + d.Below(2, kNamedUndoManagers);
      break;
    case MeetKind::kParent: {
      // A leaf (its parent the root) or a level of the chain never changed.
      if (d.r[1] % 3 != 0) {
        key.related = server.CurrentIdOf(server.LeafId(static_cast<int>(d.r[2] % kLeaves)));
        key.id = ObjectTreeServer::kRootId;
      } else {
        const int level = 1 + static_cast<int>(d.r[2] % (kDepth - 1));
        key.related = server.ChainId(kStableChain, level);
        key.id = server.ChainId(kStableChain, level - 1);
      }
      if (key.related == 0)
        key.related = server.ChainId(kStableChain, 1), key.id = server.ChainId(kStableChain, 0);
      break;
    }
    case MeetKind::kTargets:
      key.related = d.r[1] % 2 == 0 ? ObjectTreeServer::kRootId : SomeKeptId(server, d.r[2], d.r[3]);
      break;
    default:
      key.id = SomeKeptId(server, d.r[1], d.r[2]);
      if (!server.Describe(key.id, nullptr, &key.path)) key.path = "|";
      break;
  }
  return key;
}

void Add(std::vector<Handed>& handed, const Handed& one) { handed.push_back(one); }

}  // namespace

void MeetOnce(UserThread& user, MeetKind kind, const Draw& d) {
  Stress& stress = user.stress;
  Client& client = user.client;
  const Side side = MainSide(stress);
  int which = 0;
  const std::shared_ptr<Meeting> meeting = stress.meetings->Meet(ChooseKey(stress, kind, d), 50ms, &which);
  if (!meeting) return Log("meet: nobody came");
  const MeetKey& key = meeting->key;
  Log("meet", static_cast<long long>(key.kind) * 10 + which, key.id != 0 ? key.id : key.related);
  // Held until the comparison is made.
  std::vector<HeldObject> objects;
  HeldDescriptor descriptor;
  HeldManager manager;
  std::vector<boost::intrusive_ptr<Object>> targets;
  std::vector<Handed> handed;
  switch (key.kind) {
    case MeetKind::kObjectById:
      objects.push_back(LookUp(client, static_cast<std::uint64_t>(key.id)));
      break;
    case MeetKind::kObjectByPath:
      objects.push_back(LookUp(client, key.path));
      break;
    case MeetKind::kIdAndPath:
      objects.push_back(which == 0 ? LookUp(client, static_cast<std::uint64_t>(key.id))
                                   : LookUp(client, key.path));
      break;
    case MeetKind::kFromDirectory:
      if (which == 0) {
        HeldObject held;
        const std::uint64_t before = OpenConnection(client);
        held.object = client.GetObjectFromDirectory(key.path);
        held.connection = before == OpenConnection(client) ? before : 0;
        objects.push_back(std::move(held));
      } else {
        objects.push_back(LookUp(client, static_cast<std::uint64_t>(key.id)));
      }
      break;
    case MeetKind::kDescriptor:
      if (which == 1 && d.r[3] % 2 == 0) {
        // The bulk form: it makes only those with no cache entry at all.
        std::vector<boost::shared_ptr<RemoteParameterDescriptor>> fetched;
        const std::uint64_t before = OpenConnection(client);
        client.GetUncachedRemoteParameterDescriptors({static_cast<std::uint64_t>(key.id)}, fetched);
        descriptor.connection = before == OpenConnection(client) ? before : 0;
        if (!fetched.empty()) descriptor.descriptor = fetched.front();
      } else {
        descriptor = LookUpDescriptor(client, static_cast<std::uint64_t>(key.id));
      }
      Add(handed, HandedDescriptor(descriptor));
      break;
    case MeetKind::kUndoManager:
      manager = LookUpManager(client, key.id);
      Add(handed, HandedManager(manager));
      break;
    case MeetKind::kParent:
      if (which == 0) {
        // The child's parent pointer, compared without being held or read:
        // a parent listed by a proxy let go of elsewhere may go any moment.
        HeldObject child = LookUp(client, static_cast<std::uint64_t>(key.related));
        auto* remote = dynamic_cast<RemoteObject*>(child.object.get());
        if (remote != nullptr && remote->IsInitialized() && child.connection != 0) {
          const std::vector<uint64_t> parents = remote->GetParentIds();
          const Object* parent = remote->GetParentObject();
          Handed raw;
          raw.pointer = parent;
          raw.id = key.id;
          raw.connection = OpenConnection(client) == child.connection ? child.connection : 0;
          raw.comparable = parent != nullptr && raw.connection != 0 && !parents.empty() &&
                           static_cast<std::int64_t>(parents.front()) == key.id &&
                           !stress.server.BelowAChangedChild(key.id) &&
                           stress.parents.Comparable(raw.connection);
          // Whether the directory filed that parent then (only compared).
          raw.note = " (the child's parent pointer; the directory's then " +
                     Describe(client.GetObjectWithoutCreating(static_cast<std::uint64_t>(key.id))) + ")";
          // Read again once the other side holds its look-up: a parent
          // listed by a proxy let go of meanwhile is no longer named.
          raw.readAgain = [remote] { return static_cast<const void*>(remote->GetParentObject()); };
          Add(handed, raw);
        }
        objects.push_back(std::move(child));
      } else {
        objects.push_back(LookUp(client, static_cast<std::uint64_t>(key.id)));
        Add(handed, HandedObject(side, objects.back(), true));
        handed.back().note = " (looked up; the directory's then " +
                             Describe(client.GetObjectWithoutCreating(static_cast<std::uint64_t>(key.id))) +
                             ")";
      }
      break;
    case MeetKind::kTargets: {
      // The client's form on one side, the object's on the other.
      const std::uint64_t before = OpenConnection(client);
      bool collected = false;
      if (which == 0) {
        collected = client.CollectModulationTargets(static_cast<std::uint64_t>(key.related), targets);
      } else if (const HeldObject asked = LookUp(client, static_cast<std::uint64_t>(key.related));
                 asked.object) {
        collected = asked.object->CollectModulationTargets(targets);
      }
      const std::uint64_t connection = before == OpenConnection(client) ? before : 0;
      Log("targets collected", collected, static_cast<long long>(targets.size()));
      for (const boost::intrusive_ptr<Object>& target : targets) objects.push_back({target, connection});
      break;
    }
  }
  if (key.kind != MeetKind::kParent) {
    for (const HeldObject& object : objects) Add(handed, HandedObject(side, object));
  }
  meeting->PostAndCompare(side, which, std::move(handed), 10s);
  if (key.kind == MeetKind::kTargets) {
    // Each target is the directory's proxy of its id.
    for (const HeldObject& target : objects) {
      if (auto* remote = dynamic_cast<RemoteObject*>(target.object.get()); remote && remote->IsInitialized())
        ExpectSameObject(side, "a modulation target and a look-up of its id", target,
                         LookUp(client, remote->GetObjectID()));
    }
  }
}

//==============================================================================
std::uint64_t CheckQuietProxies(const Side& side, const std::vector<const HeldObject*>& held) {
  const std::uint64_t connection = OpenConnection(side.client);
  if (connection == 0) return 0;
  std::vector<std::pair<std::string, std::string>> found;
  std::set<const Object*> seen;
  std::vector<Object*> queue;
  for (const HeldObject* one : held) {
    if (one->object && one->connection == connection) queue.push_back(one->object.get());
  }
  std::uint64_t checked = 0;
  while (!queue.empty()) {
    Object* object = queue.back();
    queue.pop_back();
    if (!seen.insert(object).second) continue;
    auto* remote = dynamic_cast<RemoteObject*>(object);
    if (remote == nullptr || remote->GetClient() != &side.client || !remote->IsInitialized()) continue;
    // The children made so far, held by their slots; none is made here.
    const int children = remote->GetNumChildObjects();
    for (int i = 0; i < children; ++i) {
      if (Object* child = remote->GetChildObjectUnchecked(i)) queue.push_back(child);
    }
    const std::int64_t id = static_cast<std::int64_t>(remote->GetObjectID());
    if (side.server.BelowAChangedChild(id)) continue;
    std::string name, path;
    const std::string proxyPath = remote->GetFullPath();
    const std::string proxyName = remote->GetName();
    ++checked;
    if (!side.server.Describe(id, &name, &path)) {
      found.emplace_back(std::string(side.who) +
                             " keeps a valid proxy of an object the instrument deleted, once "
                             "the run is quiet",
                         "object " + std::to_string(id) + " (\"" + proxyPath + "\")");
      continue;
    }
    if (proxyPath != path)
      found.emplace_back(
          std::string(side.who) +
              "'s proxy has another path than the instrument's object, once "
              "the run is quiet",
          "object " + std::to_string(id) + ": \"" + proxyPath + "\", the instrument's \"" + path + "\"");
    if (proxyName != name && !side.stress.WasRenamedByUser(remote))
      found.emplace_back(
          std::string(side.who) +
              "'s proxy has another name than the instrument's object, once "
              "the run is quiet",
          "object " + std::to_string(id) + ": \"" + proxyName + "\", the instrument's \"" + name + "\"");
  }
  // Only what was seen on one connection, open from start to end.
  if (OpenConnection(side.client) != connection) return 0;
  for (const auto& problem : found) side.stress.Problem(problem.first, problem.second);
  return checked;
}

}  // namespace Orrery::StressTest
