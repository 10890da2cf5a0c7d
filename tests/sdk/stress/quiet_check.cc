// Once the run is quiet (the threads stopped, the instrument still, every
// notice handled): the client's view against the instrument's, object by
// object and state by state. What a quiet check compares and what it
// settles first is said in quiet_check.h.

#include "quiet_check.h"

#include <algorithm>
#include <map>
#include <set>

#include "API/Message/ObjectMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Util/UuidUtil.h"

namespace Orrery::StressTest {

const char* QuietStateName(QuietState state) {
  switch (state) {
    case QuietState::kName:
      return "name";
    case QuietState::kPath:
      return "path";
    case QuietState::kDeleted:
      return "valid but deleted";
    case QuietState::kEnablement:
      return "enablement";
    case QuietState::kValue:
      return "value";
    case QuietState::kValueText:
      return "value text";
    case QuietState::kInfo:
      return "info";
    case QuietState::kDatabase:
      return "database ids";
    case QuietState::kChildren:
      return "child list";
    case QuietState::kChildSlots:
      return "children by index, pointer and name";
    case QuietState::kDescriptor:
      return "descriptor";
    case QuietState::kUndoManager:
      return "undo manager";
    case QuietState::kParent:
      return "parent";
    case QuietState::kLookUps:
      return "look-ups";
    case QuietState::kPathsHad:
      return "look-ups of paths had before";
    case QuietState::kCount:
      break;
  }
  return "?";
}

void QuietCounts::Add(const QuietCounts& other) {
  for (std::size_t i = 0; i < compared.size(); ++i) compared[i] += other.compared[i];
  objects += other.objects;
  lived += other.lived;
  made += other.made;
  healed += other.healed;
  pickedUp += other.pickedUp;
  keptInvalid += other.keptInvalid;
  pathsNowNone += other.pathsNowNone;
  pathsHadLeftOut += other.pathsHadLeftOut;
}

void PublishMarker(ObjectTreeServer& server, std::int64_t number) {
  VPM::ServerPublishMessage message;
  message.set_object_id(kMarkerId);
  message.mutable_object_info_changed()->mutable_info()->set_rating(static_cast<std::uint32_t>(number));
  server.Publish(message);
}

bool Drain(const Side& side, MarkerWatcher& watcher) {
  const std::uint64_t connection = OpenConnection(side.client);
  if (connection == 0) return false;
  side.client.AddServerMessageListener(kMarkerId, &watcher);
  const std::int64_t number = ++side.stress.markers;
  PublishMarker(side.server, number);
  const bool heard = watcher.WaitFor(number, Within(20s));
  side.client.RemoveServerMessageListener(kMarkerId, &watcher);
  return heard && OpenConnection(side.client) == connection;
}

bool KnownDescriptor(std::int64_t id) {
  return id == ObjectTreeServer::kLeafDescriptorId || id == ObjectTreeServer::kAliasDescriptorId ||
         id == ObjectTreeServer::kOtherLeafDescriptorId;
}

namespace {

// Paths had before that a quiet check looks up at most: each that names
// nothing asks the instrument.
constexpr std::size_t kPathsHadLookedUp = 256;

// The SDK hands out no reader of an object's enablement: it is read as a
// subclass of the proxy reads it, under the object's own lock.
bool EnabledOf(const RemoteObject& object) {
  struct Reader : RemoteObject {
    static bool Read(const RemoteObject& remote) {
      auto& proxy = const_cast<RemoteObject&>(remote);
      std::lock_guard<std::recursive_mutex> lock(proxy.*(&Reader::mutex));
      return proxy.*(&Reader::enabled);
    }
  };
  return Reader::Read(object);
}

std::string Text(const ParameterValue& value) {
  switch (value.GetType()) {
    case ParameterValue::TYPE_INT32:
      return std::to_string(value.GetInt32());
    case ParameterValue::TYPE_INT64:
      return std::to_string(value.GetInt64()) + " (64-bit)";
    default:
      return "one of type " + std::to_string(static_cast<int>(value.GetType()));
  }
}

template <typename Ids>
std::string Listed(const Ids& ids) {
  std::string text = "[";
  std::size_t shown = 0;
  for (const auto id : ids) {
    if (shown++ == 16) {
      text += " ...";
      break;
    }
    text += (shown > 1 ? " " : "") + std::to_string(id);
  }
  return text + "]";
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

using Proxies = std::map<std::int64_t, boost::intrusive_ptr<Object>>;

// The directory's proxy of each of `ids`, made when there is none; `counts`
// (when given) learns how many were filed before and how many were made.
Proxies Collect(const Side& side, const std::vector<std::int64_t>& ids, QuietCounts* counts) {
  Proxies proxies;
  for (const std::int64_t id : ids) {
    // Only compared: a proxy filed now is handed out with a reference below.
    const RemoteObject* filed = side.client.GetObjectWithoutCreating(static_cast<std::uint64_t>(id));
    boost::intrusive_ptr<Object> proxy = side.client.GetObjectInternal(static_cast<std::uint64_t>(id));
    if (counts != nullptr && proxy) ++(proxy.get() == filed ? counts->lived : counts->made);
    proxies.emplace(id, std::move(proxy));
  }
  return proxies;
}

const Object* ProxyOf(const Proxies& proxies, std::int64_t id) {
  const auto found = proxies.find(id);
  return found == proxies.end() ? nullptr : found->second.get();
}

// Enough of a proxy to tell which one a mismatch found and how it came
// there: its id, path, parents, and whether the directory files it.
std::string Described(const Side& side, const Object* object) {
  if (object == nullptr) return "none";
  const auto& proxy = static_cast<const RemoteObject&>(*object);
  std::string text = "proxy of " + std::to_string(proxy.GetObjectID()) + " " + Quoted(proxy.GetFullPath()) +
                     " parents " + Listed(proxy.GetParentIds());
  if (!proxy.IsInitialized()) text += ", invalid";
  if (!side.client.Files(proxy)) text += ", not filed";
  return text;
}

}  // namespace

std::vector<Finding> CompareStates(const Side& side, std::int64_t id, RemoteObject& proxy,
                                   const VPM::GetDigestResponse& digest, QuietCounts& counts, bool textSent) {
  std::vector<Finding> found;
  const auto check = [&](QuietState state, bool same, const std::string& detail) {
    ++counts[state];
    if (!same) found.push_back({state, "object " + std::to_string(id) + " " + detail});
  };
  const std::string path = proxy.GetFullPath();

  if (!side.stress.WasRenamedByUser(&proxy))
    check(QuietState::kName, proxy.GetName() == digest.name(),
          Quoted(proxy.GetName()) + ", the instrument's " + Quoted(digest.name()));
  check(QuietState::kPath, path == digest.full_path(),
        Quoted(path) + ", the instrument's " + Quoted(digest.full_path()));
  check(QuietState::kEnablement, EnabledOf(proxy) == digest.enabled(),
        Quoted(path) + ": enabled " + std::to_string(EnabledOf(proxy)) + ", the instrument's " +
            std::to_string(digest.enabled()));

  // The descriptor (a value without a known one is neither read nor held),
  // the cache's of its id on this connection, and the value it reads.
  const std::int64_t descriptorId =
      digest.has_value() && KnownDescriptor(digest.value_descriptor_id()) ? digest.value_descriptor_id() : 0;
  const auto* descriptor =
      proxy.HasValue() ? dynamic_cast<const RemoteParameterDescriptor*>(proxy.GetParameterDescriptor())
                       : nullptr;
  const std::int64_t heldId =
      descriptor != nullptr ? static_cast<std::int64_t>(descriptor->GetDescriptorId()) : 0;
  check(QuietState::kDescriptor, heldId == descriptorId,
        Quoted(path) + ": descriptor " + std::to_string(heldId) + ", the instrument's " +
            std::to_string(descriptorId));
  if (descriptor != nullptr && heldId == descriptorId) {
    const boost::shared_ptr<RemoteParameterDescriptor> cached =
        side.client.GetRemoteParameterDescriptor(static_cast<std::uint64_t>(heldId));
    check(QuietState::kDescriptor, cached.get() == descriptor,
          Quoted(path) + ": descriptor " + std::to_string(heldId) + " of connection " +
              std::to_string(descriptor->GetConnection()) + " is not the cache's of its id");
    ParameterValue value;
    value.FromMessageValue(digest.value());
    value = descriptor->FromRemote(value);
    const ParameterValue held = proxy.GetValue();
    check(QuietState::kValue, held == value,
          Quoted(path) + ": value " + Text(held) + ", the instrument's " + Text(value));
    // A text the instrument sent; one converted here is another's.
    const std::optional<std::string> text = proxy.GetValueText();
    if ((text && text->compare(0, 6, "Value ") == 0) || (textSent && !digest.value_as_text().empty()))
      check(QuietState::kValueText, text == digest.value_as_text(),
            Quoted(path) + ": value text " + (text ? Quoted(*text) : "none") + ", the instrument's " +
                Quoted(digest.value_as_text()));
  }

  const VPM::ObjectInfo* info = proxy.GetObjectInfo();
  check(QuietState::kInfo,
        info != nullptr && info->SerializeAsString() == digest.object_info().SerializeAsString(),
        Quoted(path) + ": info " + Quoted(info != nullptr ? info->ShortDebugString() : "none") +
            ", the instrument's " + Quoted(digest.object_info().ShortDebugString()));
  Poco::UUID uuid, copiedUuid;
  UuidUtil::CopyFromBytes(digest.object_info().uuid(), uuid);
  UuidUtil::CopyFromBytes(digest.copied_from_database_uuid(), copiedUuid);
  check(QuietState::kDatabase,
        proxy.GetDatabaseRowId() == digest.database_row_id() && proxy.GetDatabaseUuid() == uuid &&
            proxy.GetCopiedFromDatabaseRowId() == digest.copied_from_database_row_id() &&
            proxy.GetCopiedFromDatabaseUuid() == copiedUuid,
        Quoted(path) + ": row " + std::to_string(proxy.GetDatabaseRowId()) + " " +
            proxy.GetDatabaseUuid().toString() + " copied from " +
            std::to_string(proxy.GetCopiedFromDatabaseRowId()) + " " +
            proxy.GetCopiedFromDatabaseUuid().toString() + ", the instrument's " +
            std::to_string(digest.database_row_id()) + " " + uuid.toString() + " copied from " +
            std::to_string(digest.copied_from_database_row_id()) + " " + copiedUuid.toString());

  // The undo manager, and the client's of its id on this connection.
  const auto* manager = dynamic_cast<const RemoteUndoManager*>(proxy.GetUndoManager());
  const std::int64_t managerId = manager != nullptr ? manager->GetId() : 0;
  check(QuietState::kUndoManager, managerId == digest.undo_manager_id(),
        Quoted(path) + ": undo manager " + std::to_string(managerId) + ", the instrument's " +
            std::to_string(digest.undo_manager_id()));
  if (manager != nullptr)
    check(QuietState::kLookUps, side.client.FindUndoManager(managerId).get() == manager,
          Quoted(path) + ": undo manager " + std::to_string(managerId) + " of connection " +
              std::to_string(manager->GetConnection()) + " is not the client's of its id");
  return found;
}

namespace {

// Compares one proxy with the digest the instrument would answer for its
// object now.
std::vector<Finding> CompareObject(const Side& side, std::int64_t id, RemoteObject& proxy,
                                   const VPM::GetDigestResponse& digest, const Proxies& proxies,
                                   QuietCounts& counts) {
  std::vector<Finding> found = CompareStates(side, id, proxy, digest, counts, false);
  const auto check = [&](QuietState state, bool same, const std::string& detail) {
    ++counts[state];
    if (!same) found.push_back({state, "object " + std::to_string(id) + " " + detail});
  };
  const std::string path = proxy.GetFullPath();

  const auto* descriptor =
      proxy.HasValue() ? dynamic_cast<const RemoteParameterDescriptor*>(proxy.GetParameterDescriptor())
                       : nullptr;
  if (descriptor != nullptr && digest.value_descriptor_id() == ObjectTreeServer::kAliasDescriptorId &&
      descriptor->GetDescriptorId() == static_cast<std::uint64_t>(ObjectTreeServer::kAliasDescriptorId)) {
    const boost::intrusive_ptr<Object> target = proxy.ResolveAlias();
    check(QuietState::kLookUps, target.get() == ProxyOf(proxies, digest.value().int_64_value()),
          Quoted(path) + ": the alias resolves to another than the directory's proxy of " +
              std::to_string(digest.value().int_64_value()));
  }

  // The child list, and each child by index, pointer and name.
  const std::vector<std::int64_t> children = ChildIds(proxy);
  const int count = static_cast<int>(children.size());
  const bool sameChildren =
      std::equal(children.begin(), children.end(), digest.child_id().begin(), digest.child_id().end());
  check(QuietState::kChildren, sameChildren,
        Quoted(path) + ": children " + Listed(children) + ", the instrument's " + Listed(digest.child_id()));
  if (sameChildren) {
    std::map<std::string, int> names;
    for (const std::int64_t child : children) {
      if (const Object* expected = ProxyOf(proxies, child)) ++names[expected->GetName()];
    }
    for (int i = 0; i < count; ++i) {
      const Object* expected = ProxyOf(proxies, children[static_cast<std::size_t>(i)]);
      const std::string at = Quoted(path) + ": child " + std::to_string(i) + " (" +
                             std::to_string(children[static_cast<std::size_t>(i)]) + ")";
      const Object* slot = proxy.GetMutableChildObject(i);
      if (slot != expected && slot != nullptr && !slot->IsInitialized() &&
          side.stress.WasMadeUnreadable(children[static_cast<std::size_t>(i)])) {
        ++counts.keptInvalid;
        continue;
      }
      check(QuietState::kChildSlots, slot == expected,
            at + " by index is not the directory's proxy of its id: it holds the " + Described(side, slot) +
                ", the directory the " + Described(side, expected));
      if (expected == nullptr) continue;
      check(QuietState::kChildSlots, proxy.GetIndexOfChildObject(expected) == i,
            at + " by pointer is elsewhere");
      const std::string name = expected->GetName();
      if (names[name] != 1 || side.stress.WasRenamedByUser(expected)) continue;
      check(QuietState::kChildSlots, proxy.GetMutableChildObject(name.c_str()) == expected,
            at + " by name " + Quoted(name) + " is another");
      check(QuietState::kChildSlots, proxy.GetIndexOfChildObject(name.c_str()) == i,
            at + " by name " + Quoted(name) + " is elsewhere");
    }
  }

  // Its parent, and the look-ups by the instrument's path.
  if (digest.parent_id_size() > 0) {
    if (const Object* parent = ProxyOf(proxies, digest.parent_id(0)))
      check(QuietState::kParent, proxy.GetParentObject() == parent,
            Quoted(path) + ": the parent is not the directory's proxy of " +
                std::to_string(digest.parent_id(0)));
  }
  const RemoteObject* filedByPath = side.client.GetObjectWithoutCreating(digest.full_path());
  const boost::intrusive_ptr<Object> byPath = side.client.GetObjectInternal(digest.full_path());
  check(QuietState::kLookUps, byPath.get() == &proxy,
        "a look-up of " + Quoted(digest.full_path()) +
            " hands out another proxy than the directory's of its id: the " + Described(side, byPath.get()) +
            ", the directory's the " + Described(side, &proxy) + "; the directory filed under the path the " +
            Described(side, filedByPath) + ", and the instrument's id of the path is " +
            std::to_string(side.client.GetObjectID(digest.full_path())));
  const std::uint64_t idOfPath = side.client.GetObjectID(digest.full_path());
  check(QuietState::kLookUps, idOfPath == static_cast<std::uint64_t>(id),
        "the id of " + Quoted(digest.full_path()) + " is " + std::to_string(idOfPath) + ", not " +
            std::to_string(id));
  check(QuietState::kLookUps, side.client.GetObjectFromDirectory(digest.full_path()).get() == &proxy,
        "the directory hands out another proxy for " + Quoted(digest.full_path()));
  return found;
}

std::string Kind(const Side& side, const Finding& finding, bool again) {
  return std::string(side.who) + "'s view differs from the instrument's once the run is quiet" +
         (again ? ", after it read again what differed" : "") + ": " + QuietStateName(finding.state);
}

}  // namespace

bool CompareWithTheInstrument(const Side& side, MarkerWatcher& watcher, const std::vector<HeldObject*>& held,
                              QuietCounts& counts, std::string* why, std::uint64_t pathsLostAfter) {
  const std::uint64_t connection = OpenConnection(side.client);
  if (connection == 0) {
    *why = "the client was closed";
    return false;
  }
  const std::vector<std::int64_t> ids = side.server.ObjectIds();
  QuietCounts mine;
  mine.objects = ids.size();
  const Proxies proxies = Collect(side, ids, &mine);
  std::vector<std::pair<std::string, std::string>> problems;
  const auto report = [&](const Finding& finding, bool again) {
    problems.emplace_back(Kind(side, finding, again), finding.detail);
  };

  // Each object the instrument has; a child list the model says the client
  // may hold (the one inexactness it keeps) is read again below, and
  // compared once more.
  std::vector<std::int64_t> heals;
  for (const std::int64_t id : ids) {
    VPM::GetDigestResponse digest;
    auto* proxy = dynamic_cast<RemoteObject*>(const_cast<Object*>(ProxyOf(proxies, id)));
    if (!side.server.DigestOf(id, &digest)) continue;
    if (proxy == nullptr) {
      // Only a leaf whose descriptor the client does not know has none.
      if (!digest.has_value() || KnownDescriptor(digest.value_descriptor_id()))
        report({QuietState::kLookUps, "object " + std::to_string(id) + " " + Quoted(digest.full_path()) +
                                          ": no proxy could be had"},
               false);
      continue;
    }
    bool heal = false;
    for (const Finding& finding : CompareObject(side, id, *proxy, digest, proxies, mine)) {
      if (finding.state == QuietState::kChildren && side.tracker.MayHold(id, ChildIds(*proxy))) {
        heal = true;
      } else {
        report(finding, false);
      }
    }
    if (heal) heals.push_back(id);
  }

  // The paths that objects had on this connection and lost (renamed, moved
  // or deleted): each hands out the directory's proxy of the object the
  // instrument has there now, or nothing. The latest, each once.
  std::vector<std::string> lost = side.server.PathsLostSince(pathsLostAfter);
  std::set<std::string> seen;
  for (auto path = lost.rbegin(); path != lost.rend() && seen.size() < kPathsHadLookedUp; ++path) {
    if (!seen.insert(*path).second) continue;
    const std::int64_t there = side.server.IdAt(*path);
    const Object* expected = ProxyOf(proxies, there);
    // Only a leaf whose descriptor the client does not know has none.
    if (there != 0 && expected == nullptr) {
      ++mine.pathsHadLeftOut;
      continue;
    }
    ++mine[QuietState::kPathsHad];
    if (there == 0) ++mine.pathsNowNone;
    const boost::intrusive_ptr<Object> handed = side.client.GetObjectInternal(*path);
    if (handed.get() != expected)
      report({QuietState::kPathsHad, "a look-up of " + Quoted(*path) + " hands out the " +
                                         Described(side, handed.get()) + "; the instrument has " +
                                         (there == 0 ? "nothing" : "object " + std::to_string(there)) +
                                         " there"},
             false);
  }

  // The threads' proxies: none valid of an object gone; those no longer the
  // directory's are replaced by its.
  const std::uint64_t since = side.tracker.Handled();
  for (HeldObject* one : held) {
    auto* remote = dynamic_cast<RemoteObject*>(one->object.get());
    if (remote == nullptr || one->connection != connection || !remote->IsInitialized()) continue;
    const auto id = static_cast<std::int64_t>(remote->GetObjectID());
    const auto found = proxies.find(id);
    const bool gone = std::find(ids.begin(), ids.end(), id) == ids.end();
    ++mine[QuietState::kDeleted];
    if (gone) {
      report({QuietState::kDeleted, "object " + std::to_string(id) + " " + Quoted(remote->GetFullPath())},
             false);
    } else if (found != proxies.end() && found->second && found->second != one->object) {
      *one = HeldObject{found->second, connection, since};
      ++mine.pickedUp;
    }
  }

  // Modulation targets are the directory's proxies of their ids.
  std::vector<boost::intrusive_ptr<Object>> targets;
  if (side.client.CollectModulationTargets(ObjectTreeServer::kRootId, targets)) {
    for (const boost::intrusive_ptr<Object>& target : targets) {
      const auto id = static_cast<std::int64_t>(target->GetObjectID());
      ++mine[QuietState::kLookUps];
      if (target.get() != ProxyOf(proxies, id))
        report({QuietState::kLookUps,
                "modulation target " + std::to_string(id) + " is not the directory's proxy of its id"},
               false);
    }
  }

  // A list the client may hold after a digest that raced its notices:
  // a notice that does not fit has it read again, and it is compared once
  // more, its slots too.
  if (!heals.empty()) {
    // An order the list held fits in no way: not a permutation of any
    // length, or (for the shortest lists) of a length the list held has not.
    for (const std::int64_t id : heals) {
      VPM::GetDigestResponse digest;
      const Object* proxy = ProxyOf(proxies, id);
      if (proxy == nullptr || !side.server.DigestOf(id, &digest)) continue;
      const int held = proxy->GetNumChildObjects();
      const int listed = digest.child_id_size();
      if (listed >= 2) {
        side.server.PublishOddNotice(id, ObjectTreeServer::OddNotice::kOrderNotAPermutation, 0);
      } else {
        // pick 1 makes it one longer than the instrument's list, 3 two longer.
        side.server.PublishOddNotice(id, ObjectTreeServer::OddNotice::kOrderOfAnotherLength,
                                     held == listed + 1 ? 3 : 1);
      }
    }
    mine.healed += heals.size();
    if (!Drain(side, watcher)) {
      *why = "no marker came back, or the connection changed, after the lists were read again";
      return false;
    }
    const Proxies now = Collect(side, ids, nullptr);
    for (const std::int64_t id : heals) {
      VPM::GetDigestResponse digest;
      auto* proxy = dynamic_cast<RemoteObject*>(const_cast<Object*>(ProxyOf(now, id)));
      if (proxy == nullptr || !side.server.DigestOf(id, &digest)) continue;
      // What else differed was reported above.
      for (const Finding& finding : CompareObject(side, id, *proxy, digest, now, mine)) {
        if (finding.state == QuietState::kChildren || finding.state == QuietState::kChildSlots)
          report(finding, true);
      }
    }
  }

  // Only what was seen on one connection, open from start to end.
  if (OpenConnection(side.client) != connection) {
    *why = "the connection changed during the comparison";
    return false;
  }
  for (const auto& problem : problems) side.stress.Problem(problem.first, problem.second);
  counts.Add(mine);
  return true;
}

}  // namespace Orrery::StressTest
