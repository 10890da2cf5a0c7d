/*
 * Checks that a client hands out one proxy, one parameter descriptor and one undo manager per id
 * while the connection they came from stays open. Each look-up is recorded with the connection
 * open before it, zeroed if that changed by the end, and with how many child notices the tracker
 * had handled. The Handed* functions turn such records into `Handed` values. `Comparable` decides
 * whether two of them may be compared and counts every reason it declines, and `ExpectSame`
 * reports mismatches. `MeetingPoint` pairs two user threads on one key, `MeetOnce` runs each
 * thread's own look-up, and `Meeting::PostAndCompare` lets side 0 compare while side 1 waits. The
 * point's lock is always taken before a meeting's own lock.
 */
#include "identity.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "API/Message/ObjectMessages.pb.h"

namespace Orrery::StressTest {

//==============================================================================
std::vector<std::int64_t> ChildIds(const RemoteObject& proxy) {
  // One entry per child slot, in slot order; a proxy with no children yields an empty vector.
  std::vector<std::int64_t> ids;
  const int count = proxy.GetNumChildObjects();
  for (int i = 0; i < count; ++i) ids.push_back(static_cast<std::int64_t>(proxy.GetChildObjectId(i)));
  return ids;
}

namespace {

// Formats an address through the stream, for problem reports only; the pointer is never
// dereferenced.
std::string Describe(const void* pointer) {
  std::ostringstream text;
  text << pointer;
  return text.str();
}

// The phrase a meeting's report uses for its kind; "?" covers any value outside the enumerators.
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
HeldObject BeforeLookUp(const Side& side) {
  // The object is left empty for the caller to fill between this and AfterLookUp.
  HeldObject held;
  held.connection = OpenConnection(side.client);
  held.since = side.tracker.Handled();
  return held;
}

void AfterLookUp(const Side& side, HeldObject& held) {
  // A connection that changed during the look-up zeroes the record's connection, and every Handed*
  // function then marks it not comparable. For example, 5 before and 6 after gives 0.
  if (OpenConnection(side.client) != held.connection) held.connection = 0;
}

HeldObject LookUp(const Side& side, std::uint64_t id) {
  HeldObject held = BeforeLookUp(side);
  held.object = side.client.GetObjectInternal(id);
  AfterLookUp(side, held);
  return held;
}

HeldObject LookUp(const Side& side, const std::string& path) {
  HeldObject held = BeforeLookUp(side);
  held.object = side.client.GetObjectInternal(path);
  AfterLookUp(side, held);
  return held;
}

HeldDescriptor LookUpDescriptor(Client& client, std::uint64_t id) {
  HeldDescriptor held;
  const std::uint64_t before = OpenConnection(client);
  held.descriptor = client.GetRemoteParameterDescriptor(id);
  const std::uint64_t after = OpenConnection(client);
  // The same before/after rule as AfterLookUp, inline, since a descriptor record carries no
  // `since`.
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

// A non-remote object gets an ordinary counted reference. A remote proxy is referenced only if
// TryAddObjectReference succeeds, and the `false` adopts that reference so it is not counted
// twice. On failure the result is empty.
boost::intrusive_ptr<Object> Hold(Object* object) {
  auto* remote = dynamic_cast<RemoteObject*>(object);
  if (remote == nullptr) return boost::intrusive_ptr<Object>(object);
  if (!remote->TryAddObjectReference()) return {};
  return boost::intrusive_ptr<Object>(remote, false);
}

//==============================================================================
Handed HandedObject(const Side& side, const HeldObject& held) {
  // Pointer, connection and `since` are always filled. Id, proxy and `comparable` are filled only
  // for an initialized RemoteObject of this side's client, so anything else keeps id 0 and
  // Comparable returns kNone for it.
  Handed handed;
  handed.pointer = held.object.get();
  handed.connection = held.connection;
  handed.ofObject = true;
  handed.since = held.since;
  auto* remote = dynamic_cast<RemoteObject*>(held.object.get());
  if (remote == nullptr || remote->GetClient() != &side.client || !remote->IsInitialized()) return handed;
  handed.proxy = remote;
  handed.id = static_cast<std::int64_t>(remote->GetObjectID());
  // A zero connection (it changed during the look-up) or a zero id makes the record count as
  // offered but left out.
  handed.comparable = held.connection != 0 && handed.id != 0;
  return handed;
}

Handed HandedDescriptor(const HeldDescriptor& held) {
  Handed handed;
  handed.pointer = held.descriptor.get();
  handed.connection = held.connection;
  // A null or unloaded descriptor keeps id 0, so it is never offered.
  if (!held.descriptor || !held.descriptor->IsLoaded()) return handed;
  handed.id = static_cast<std::int64_t>(held.descriptor->GetDescriptorId());
  // The descriptor must also report the very connection recorded around its look-up.
  handed.comparable = held.connection != 0 && held.descriptor->GetConnection() == held.connection;
  return handed;
}

Handed HandedManager(const HeldManager& held) {
  Handed handed;
  handed.pointer = held.manager.get();
  handed.connection = held.connection;
  if (!held.manager) return handed;
  handed.id = held.manager->GetId();
  // A manager has no connection of its own to check, so only the recorded one counts.
  handed.comparable = held.connection != 0;
  return handed;
}

namespace {

// Records without a proxy always pass. A proxy must still be initialized and carry the id it had
// when handed out, since a different id means it now names another object.
bool StillValid(const Handed& handed) {
  return handed.proxy == nullptr || (handed.proxy->IsInitialized() &&
                                     static_cast<std::int64_t>(handed.proxy->GetObjectID()) == handed.id);
}

// Whether `a` and `b`, when both name something of one id, may be compared:
// of one connection, each still valid, and (proxies) no change above them
// (nor a move of the child whose parent pointer one is) was published since
// the first look-up began. Counts what was offered and why it was left out.
Offer Comparable(const Side& side, const Handed& a, const Handed& b) {
  // These cases are not counted at all: a null pointer, id 0, two different ids, or an object
  // paired with a descriptor or manager.
  if (a.pointer == nullptr || b.pointer == nullptr || a.id == 0 || a.id != b.id || a.ofObject != b.ofObject)
    return Offer::kNone;
  IdentityCounts& counts = side.stress.identity;
  ++counts.offered;
  // A zero connection on either side also lands here, because `comparable` is false then.
  if (!a.comparable || !b.comparable || a.connection != b.connection) {
    ++counts.anotherConnection;
    return Offer::kLeftOut;
  }
  if (!StillValid(a) || !StillValid(b)) {
    ++counts.turnedInvalid;
    return Offer::kLeftOut;
  }
  if (a.ofObject) {
    // Published since: the client may be handling it.
    const std::uint64_t since = std::min(a.since, b.since);
    // Checks every id that was ever an ancestor of the object, not only the current ones, since a
    // notice about a former parent may still be in flight to the client.
    if (side.server.NamedSince(since, side.server.AncestorIdsEver(a.id))) {
      ++counts.changeAbove;
      return Offer::kChangeAbove;
    }
    // Only a parent-pointer record sets movedChild, so at most one side supplies it.
    const std::int64_t child = a.movedChild != 0 ? a.movedChild : b.movedChild;
    if (child != 0 && side.server.MovedSince(since, child)) {
      ++counts.childMoved;
      return Offer::kChangeAbove;
    }
  }
  ++counts.compared;
  return Offer::kCompared;
}

}  // namespace

Offer ExpectSame(const Side& side, const char* what, const char* route, const Handed& a, const Handed& b) {
  const Offer offer = Comparable(side, a, b);
  // Only a compared pair with two different pointers is reported; every other outcome is returned
  // as is.
  if (offer != Offer::kCompared || a.pointer == b.pointer) return offer;
  // For proxies, which the directory files now (only compared).
  const std::string filed =
      a.ofObject ? ", the directory's " +
                       Describe(side.client.GetObjectWithoutCreating(static_cast<std::uint64_t>(a.id)))
                 : std::string();
  side.stress.Problem(std::string(side.who) + " handed out two " + what + " for one id (" + route + ")",
                      "id " + std::to_string(a.id) + " on connection " + std::to_string(a.connection) + ": " +
                          Describe(a.pointer) + " and " + Describe(b.pointer) + filed);
  return offer;
}

Offer ExpectSameObject(const Side& side, const char* route, const HeldObject& a, const HeldObject& b) {
  return ExpectSame(side, "proxies", route, HandedObject(side, a), HandedObject(side, b));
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
  // The point's lock is held throughout the joining branch, including the meeting's lock and the
  // notify.
  std::unique_lock<std::mutex> lock(mutex);
  if (open) {
    // Taking the meeting out of `open` makes a third thread open a new meeting instead of joining
    // this one.
    std::shared_ptr<Meeting> meeting = std::move(open);
    open.reset();
    {
      // `joined` is set under the meeting's lock so the opener's wait predicate sees it.
      std::lock_guard<std::mutex> meetingLock(meeting->mutex);
      meeting->joined = true;
    }
    meeting->changed.notify_all();
    *side = 1;
    return meeting;
  }
  // No meeting was open, so this thread opens one on its own key and releases the point's lock
  // before waiting, letting a joiner take it.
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
  // Timed out: whether anyone joined is settled under the point's lock.
  lock.lock();
  // Still open, so nobody took it; it is withdrawn, and a late thread will open a fresh meeting.
  if (open == meeting) {
    open.reset();
    return nullptr;
  }
  // A joiner took it between the timeout and the relock. It set `joined` before releasing the
  // point's lock, so this wait returns at once.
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
  // Each side writes only its own slot, under the meeting's lock.
  handed[which] = std::move(mine);
  posted[which] = true;
  changed.notify_all();
  // Side 1 returns only after side 0 compared, left, or `bound` ran out; its caller keeps its
  // look-ups held until then.
  if (which == 1) {
    // Held until side 0 has compared, or has left.
    changed.wait_for(lock, bound, [&] { return compared || left[0]; });
    // Set on a timeout as well, so a late side 0 sees side 1 gone and compares nothing.
    left[1] = true;
    changed.notify_all();
    return;
  }
  // Side 0 waits for side 1 to post or leave.
  const bool both = changed.wait_for(lock, bound, [&] { return posted[1] || left[1]; });
  ++side.stress.identity.meetings;
  // Counts both a timeout and a side 1 that gave up before side 0 arrived.
  if (!both || left[1]) ++side.stress.identity.meetingsLeft;
  if (both && !left[1]) {
    for (Handed& a : handed[0]) {
      // Raw parent pointers are re-read here, while side 1 is blocked holding what it was handed,
      // so both pointers name live objects at once.
      if (a.readAgain) a.pointer = a.readAgain();
    }
    bool any = false;
    for (const Handed& a : handed[0]) {
      for (const Handed& b : handed[1]) {
        // Every pair across the two sides is offered, and each offer is counted. Pairs of other
        // ids return kNone uncounted.
        if (Comparable(side, a, b) == Offer::kCompared) {
          any = true;
          if (a.pointer != b.pointer)
            side.stress.Problem(
                std::string(side.who) + " handed out two things for one id to two threads at " +
                    "the same moment (" + KindName(key.kind) + ")",
                "id " + std::to_string(a.id) + " on connection " + std::to_string(a.connection) + ": " +
                    Describe(a.pointer) + a.note + " and " + Describe(b.pointer) + b.note);
        }
      }
    }
    if (any) ++side.stress.identity.meetingsCompared;
    // Set even when no pair qualified, so that side 1 is released.
    compared = true;
  }
  // Reached on every path of side 0, so side 1 never waits past `bound` for it.
  left[0] = true;
  changed.notify_all();
}

//==============================================================================
Side MainSide(Stress& stress) {
  return Side{stress, stress.client, stress.server, "the client", stress.tracker};
}

namespace {

// An object of the instrument whose proxies the client keeps: the root, a
// leaf, a chain's head or a level of the chain never changed.
std::int64_t SomeKeptId(ObjectTreeServer& server, std::uint32_t kind, std::uint32_t pick) {
  // Weights by `kind % 10`: 0 gives the root (one in ten), 1–5 a leaf's current id, 6–7 a level of
  // the stable chain, and 8–9 a chain head's current id. For example, kind 13 gives 3, which picks
  // leaf `pick % kLeaves`.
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
  // An id the server reports as 0 falls back to the root.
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
      // The spare descriptor is listed twice, which weights it above the others if the pick is
      // uniform over the table.
      key.id = ids[d.Below(1, 6)];
      break;
    }
    case MeetKind::kUndoManager:
      // An even `r[1]` picks one of the own undo managers, an odd one a named one.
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
      // A leaf whose current id is 0 falls back to the stable chain's first level under its head.
      if (key.related == 0)
        key.related = server.ChainId(kStableChain, 1), key.id = server.ChainId(kStableChain, 0);
      break;
    }
    case MeetKind::kTargets:
      // An even `r[1]` asks the root for its targets; otherwise some kept object is asked.
      key.related = d.r[1] % 2 == 0 ? ObjectTreeServer::kRootId : SomeKeptId(server, d.r[2], d.r[3]);
      break;
    default:
      key.id = SomeKeptId(server, d.r[1], d.r[2]);
      // "|" stands in when the server cannot describe the id.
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
  // Long enough for a second thread to come on a loaded machine too.
  const std::shared_ptr<Meeting> meeting = stress.meetings->Meet(ChooseKey(stress, kind, d), 150ms, &which);
  NoticeTracker::Looking::Again();
  if (!meeting) {
    ++stress.identity.meetingsAlone;
    // Counted so that a run can tell how often no second thread came.
    return Log("meet: nobody came");
  }
  const MeetKey& key = meeting->key;
  // Encodes kind times ten plus side; kParent (5) on side 1 logs 51.
  Log("meet", static_cast<long long>(key.kind) * 10 + which, key.id != 0 ? key.id : key.related);
  // Held until the comparison is made.
  std::vector<HeldObject> objects;
  HeldDescriptor descriptor;
  HeldManager manager;
  std::vector<boost::intrusive_ptr<Object>> targets;
  std::vector<Handed> handed;
  switch (key.kind) {
    case MeetKind::kObjectById:
      objects.push_back(LookUp(side, static_cast<std::uint64_t>(key.id)));
      break;
    case MeetKind::kObjectByPath:
      objects.push_back(LookUp(side, key.path));
      break;
    case MeetKind::kIdAndPath:
      // Side 0 looks up by id and side 1 by path, so both routes must reach one proxy.
      objects.push_back(which == 0 ? LookUp(side, static_cast<std::uint64_t>(key.id))
                                   : LookUp(side, key.path));
      break;
    case MeetKind::kFromDirectory:
      if (which == 0) {
        HeldObject held = BeforeLookUp(side);
        held.object = client.GetObjectFromDirectory(key.path);
        AfterLookUp(side, held);
        objects.push_back(std::move(held));
      } else {
        objects.push_back(LookUp(side, static_cast<std::uint64_t>(key.id)));
      }
      break;
    case MeetKind::kDescriptor:
      // Side 1 uses the bulk form on even `r[3]`. An empty result leaves the descriptor null,
      // which HandedDescriptor turns into a record never offered.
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
        HeldObject child = LookUp(side, static_cast<std::uint64_t>(key.related));
        auto* remote = dynamic_cast<RemoteObject*>(child.object.get());
        // The parent is recorded only from an initialized child looked up on an unchanged
        // connection.
        if (remote != nullptr && remote->IsInitialized() && child.connection != 0) {
          const std::vector<uint64_t> parents = remote->GetParentIds();
          const Object* parent = remote->GetParentObject();
          Handed raw;
          raw.pointer = parent;
          raw.id = key.id;
          raw.ofObject = true;
          raw.since = child.since;
          // Zero if the connection changed after the child's look-up.
          raw.connection = OpenConnection(client) == child.connection ? child.connection : 0;
          // The pointer may be compared only if the child's first listed parent is the key's id.
          raw.comparable = parent != nullptr && raw.connection != 0 && !parents.empty() &&
                           static_cast<std::int64_t>(parents.front()) == key.id;
          // A move of the child refreshes its parent ids and pointer.
          raw.movedChild = key.related;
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
        // Side 1 looks the parent id up directly, with the directory's entry noted beside it.
        objects.push_back(LookUp(side, static_cast<std::uint64_t>(key.id)));
        Add(handed, HandedObject(side, objects.back()));
        handed.back().note = " (looked up; the directory's then " +
                             Describe(client.GetObjectWithoutCreating(static_cast<std::uint64_t>(key.id))) +
                             ")";
      }
      break;
    case MeetKind::kTargets: {
      // The client's form on one side, the object's on the other.
      HeldObject record = BeforeLookUp(side);
      bool collected = false;
      if (which == 0) {
        collected = client.CollectModulationTargets(static_cast<std::uint64_t>(key.related), targets);
      } else if (const HeldObject asked = LookUp(side, static_cast<std::uint64_t>(key.related));
                 asked.object) {
        collected = asked.object->CollectModulationTargets(targets);
      }
      AfterLookUp(side, record);
      Log("targets collected", collected, static_cast<long long>(targets.size()));
      for (const boost::intrusive_ptr<Object>& target : targets)
        objects.push_back({target, record.connection, record.since});
      break;
    }
  }
  // kParent already added its records. Side 0's child has the related id, not the key's, so it is
  // held here but not posted.
  if (key.kind != MeetKind::kParent) {
    for (const HeldObject& object : objects) Add(handed, HandedObject(side, object));
  }
  meeting->PostAndCompare(side, which, std::move(handed), Within(10s));
  NoticeTracker::Looking::Again();
  // After the meeting, each initialized target is also compared with a fresh look-up of its id on
  // this thread alone.
  if (key.kind == MeetKind::kTargets) {
    // Each target is the directory's proxy of its id.
    for (const HeldObject& target : objects) {
      if (auto* remote = dynamic_cast<RemoteObject*>(target.object.get()); remote && remote->IsInitialized())
        ExpectSameObject(side, "a modulation target and a look-up of its id", target,
                         LookUp(side, remote->GetObjectID()));
    }
  }
}

}  // namespace Orrery::StressTest
