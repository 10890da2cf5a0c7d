// The instrument: changes to the tree served and notices at random, each
// made as the instrument makes them, so that what it serves afterwards
// agrees with what it told; and notices that do not fit the lists they are
// about, as a faulty or hurried instrument sends, on which the client reads
// the list again. One thread, one table.

#include <algorithm>
#include <numeric>
#include <thread>

#include "instrument.h"

namespace Orrery::StressTest {

namespace {

void Rename(Instrument& in, const Draw& d) {
  // Back to its first name at times, so that look-ups by the first paths
  // find it; otherwise a name given once only.
  const std::int64_t id = in.SomeObject(d.r[1]);
  const std::string number = std::to_string(++in.names);
  const std::string names[] = {in.server.OriginalName(id), in.server.OriginalName(id), "R" + number,
                               "Renamed " + number,
                               "A name too long for any string's own buffer, renamed " + number};
  Log("renamed", id, in.server.PublishRenamed(id, names[d.r[3] % 5]));
}

void RenameDescriptor(Instrument& in, const Draw& d) {
  const std::string names[] = {"Leaf", "Leaf renamed",
                               "A leaf descriptor's name too long for a string's buffer"};
  in.server.RenameLeafDescriptor(names[d.r[1] % 3]);
  in.server.PublishDescriptorChanged(ObjectTreeServer::kLeafDescriptorId);
}

void DescriptorChanged(Instrument& in, const Draw& d) {
  const std::int64_t ids[] = {ObjectTreeServer::kLeafDescriptorId, ObjectTreeServer::kLeafDescriptorId,
                              ObjectTreeServer::kOtherLeafDescriptorId, ObjectTreeServer::kAliasDescriptorId,
                              ObjectTreeServer::kSpareDescriptorId};
  in.server.PublishDescriptorChanged(ids[d.r[1] % 5]);
}

void ReassignDescriptor(Instrument& in, const Draw& d) {
  const int at = in.LeafIndex(d.r[1]);
  if (at < 0) return;
  const std::int64_t ids[] = {ObjectTreeServer::kLeafDescriptorId, ObjectTreeServer::kOtherLeafDescriptorId,
                              ObjectTreeServer::kOtherLeafDescriptorId, kUnknownDescriptorId};
  const std::int64_t descriptor = ids[d.r[2] % 4];
  if (descriptor == kUnknownDescriptorId)
    in.stress.MadeUnreadable(in.rootChildren[static_cast<std::size_t>(at)].current);
  in.server.PublishDescriptorReassigned(in.rootChildren[static_cast<std::size_t>(at)].current, descriptor);
  Log("reassigned", in.rootChildren[static_cast<std::size_t>(at)].current, descriptor);
}

void ReassignUndoManager(Instrument& in, const Draw& d) {
  // A child of the root names another undo manager, told by its refresh.
  const int at = in.ChangeableIndex(d.r[2]);
  if (at >= 0)
    in.server.PublishChildRefreshed(ObjectTreeServer::kRootId, at,
                                    kFirstNamedUndoManager + d.r[1] % kNamedUndoManagers);
}

void RefreshChild(Instrument& in, const Draw& d) {
  const int at = in.ChangeableIndex(d.r[1]);
  if (at >= 0) in.server.PublishChildRefreshed(ObjectTreeServer::kRootId, at);
}

void ReplaceChild(Instrument& in, const Draw& d) {
  const int at = in.ChangeableIndex(d.r[1]);
  if (at < 0) return;
  const std::int64_t made = in.server.PublishChildReplaced(ObjectTreeServer::kRootId, at);
  if (made != 0) in.rootChildren[static_cast<std::size_t>(at)].current = made;
  Log("replaced", at, made);
}

void DeleteObject(Instrument& in, const Draw& d) {
  if (!in.MayDelete()) return;
  const int at = in.ChangeableIndex(d.r[1]);
  if (at < 0) return;
  Instrument::RootChild& child = in.rootChildren[static_cast<std::size_t>(at)];
  if (!in.Deletable(child)) return;
  if (child.chain >= 0 && d.r[2] % 2 == 0 && in.chainDepth[child.chain] > 1) {
    // A level below the chain's head, with what is below it.
    const int level =
        1 + static_cast<int>(d.r[3] % static_cast<std::uint32_t>(in.chainDepth[child.chain] - 1));
    in.server.PublishObjectDeleted(in.server.ChainId(child.chain, level));
    in.chainDepth[child.chain] = level;
    in.LevelsGone(child.chain, level);
    Log("deleted a level", child.chain, level);
  } else {
    in.server.PublishObjectDeleted(child.current);
    Log("deleted", child.current);
    if (child.chain >= 0) in.LevelsGone(child.chain, 0);
    in.rootChildren.erase(in.rootChildren.begin() + at);
  }
  ++in.deletions;
}

void DeleteChildren(Instrument& in, const Draw& d) {
  if (!in.MayDelete()) return;
  // One or two neighbours that may be deleted.
  const auto kept = [&](int i) {
    const Instrument::RootChild& child = in.rootChildren[static_cast<std::size_t>(i)];
    return child.chain == kStableChain || child.chain == Instrument::kWholeChain || child.level > 0 ||
           !in.Deletable(child);
  };
  const int start = in.ChangeableIndex(d.r[1]);
  if (start < 0 || kept(start)) return;
  int count = 1 + static_cast<int>(d.r[2] % 2);
  if (start + count > static_cast<int>(in.rootChildren.size()) || kept(start + count - 1)) count = 1;
  in.server.PublishChildrenDeleted(ObjectTreeServer::kRootId, start, count);
  for (int i = start; i < start + count; ++i) {
    if (const int chain = in.rootChildren[static_cast<std::size_t>(i)].chain; chain >= 0)
      in.LevelsGone(chain, 0);
  }
  in.rootChildren.erase(in.rootChildren.begin() + start, in.rootChildren.begin() + start + count);
  Log("deleted children", start, count);
  ++in.deletions;
}

void AddChild(Instrument& in, const Draw& d) {
  // A leaf deleted earlier comes back, with a new id, somewhere.
  const int at = static_cast<int>(d.r[1] % (in.rootChildren.size() + 1));
  int leaf = -1;
  const std::int64_t made = in.server.PublishLeafRestored(at, &leaf);
  if (made == 0) return;
  in.rootChildren.insert(in.rootChildren.begin() + at, {in.server.LeafId(leaf), made, -1});
  Log("child added", at, made);
}

void RearrangeChildren(Instrument& in, const Draw& d) {
  // order[i] is the new place of the child at i: two swapped, a stretch
  // turned round, or all moved on by one.
  const int n = static_cast<int>(in.rootChildren.size());
  if (n < 2) return;
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  const int a = static_cast<int>(d.r[2] % static_cast<std::uint32_t>(n));
  const int b = static_cast<int>(d.r[3] % static_cast<std::uint32_t>(n));
  switch (d.r[1] % 3) {
    case 0:
      std::swap(order[static_cast<std::size_t>(a)], order[static_cast<std::size_t>(b)]);
      break;
    case 1:
      for (int i = std::min(a, b), j = std::max(a, b); i <= j; ++i)
        order[static_cast<std::size_t>(i)] = std::min(a, b) + std::max(a, b) - i;
      break;
    default:
      for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = (i + 1) % n;
      break;
  }
  if (!in.server.PublishChildrenRearranged(ObjectTreeServer::kRootId, order)) return;
  std::vector<Instrument::RootChild> arranged(in.rootChildren);
  for (int i = 0; i < n; ++i)
    arranged[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] =
        in.rootChildren[static_cast<std::size_t>(i)];
  in.rootChildren.swap(arranged);
  Log("rearranged", static_cast<long long>(d.r[1] % 3), n);
}

void EnablementChanged(Instrument& in, const Draw& d) {
  in.server.PublishEnablementChanged(in.SomeObject(d.r[1]), d.r[2] % 2 == 0);
}

void DatabaseIdChanged(Instrument& in, const Draw& d) {
  // Copied from another row now and then.
  in.server.PublishDatabaseIdChanged(in.SomeObject(d.r[1]), 1 + static_cast<std::int64_t>(d.r[2] % 100000),
                                     d.r[3] % 3 == 0 ? 1 + static_cast<std::int64_t>(d.r[3] % 5000) : 0);
}

void ChangeModulationSource(Instrument& in, const Draw& d) {
  const std::int64_t candidates[] = {0, in.SomeObject(d.r[1]), in.server.ChainId(kStableChain, kDepth - 1),
                                     in.SomeObject(d.r[2])};
  in.server.SetModulationSource(candidates[d.r[3] % 4]);
  // The descriptors forget their sources on their change notices.
  in.server.PublishDescriptorChanged(d.r[4] % 2 == 0 ? ObjectTreeServer::kLeafDescriptorId
                                                     : ObjectTreeServer::kOtherLeafDescriptorId);
}

void ChangeModulationTargets(Instrument& in, const Draw& d) {
  // Some objects there now, some of the chain never changed.
  std::vector<std::int64_t> targets;
  for (std::uint32_t i = 0; i < d.r[1] % 4; ++i) targets.push_back(in.SomeObject(d.r[2] + 7 * i));
  if (d.r[3] % 2 == 0)
    targets.push_back(in.server.ChainId(kStableChain, static_cast<int>(d.r[3] / 2 % kDepth)));
  in.server.SetModulationTargets(std::move(targets));
}

void ValueChanged(Instrument& in, const Draw& d) {
  const std::int64_t leaf = in.SomeLeaf(d.r[1]);
  if (leaf != 0) in.server.PublishValueChanged(leaf, static_cast<int>(d.r[2] % 128));
}

void InfoChanged(Instrument& in, const Draw& d) {
  VPM::ObjectInfo info;
  info.set_name("Info of a kind " + std::to_string(d.r[2] % 5));
  info.set_rating(d.r[3] % 6);
  if (d.r[3] % 2 == 0) info.add_tag("Tagged " + std::to_string(d.r[4] % 7));
  in.server.PublishInfoChanged(in.SomeObject(d.r[1]), info);
}

// Notices that do not fit the list of a parent whose children may change,
// each of its own kind.
template <ObjectTreeServer::OddNotice kind>
void OddNotice(Instrument& in, const Draw& d) {
  const std::int64_t parent = in.SomeParent(d.r[1]);
  Log("odd notice", static_cast<long long>(kind), in.server.PublishOddNotice(parent, kind, d.r[2]));
}

void Move(Instrument& in, const Draw& d) {
  // A leaf below a level of a chain that may change, or one moved earlier
  // back below the root, keeping its id.
  if (!in.moved.empty() && d.r[1] % 2 == 0) {
    const std::size_t which = d.r[2] % in.moved.size();
    const int at = static_cast<int>(d.r[3] % (in.rootChildren.size() + 1));
    const Instrument::Moved leaf = in.moved[which];
    if (!in.server.PublishMoved(leaf.id, ObjectTreeServer::kRootId, at)) return;
    in.moved.erase(in.moved.begin() + static_cast<std::ptrdiff_t>(which));
    in.rootChildren.insert(in.rootChildren.begin() + at, {leaf.original, leaf.id, -1});
    Log("moved back", leaf.id, at);
    return;
  }
  const int at = in.MovableLeafIndex(d.r[2]);
  const int chain = static_cast<int>(d.r[3] % (kChains - 1));
  const int level = static_cast<int>(d.r[4] % kDepth);
  const std::int64_t parent = in.ChainLevel(chain, level);
  if (at < 0 || parent == 0 || in.Leaves() <= kLeaves / 3) return;
  const std::int64_t leaf = in.rootChildren[static_cast<std::size_t>(at)].current;
  if (!in.server.PublishMoved(leaf, parent, static_cast<int>(d.r[4] / kDepth % 3))) return;
  in.LeafMoved(at, chain, level);
  Log("moved", leaf, parent);
}

void MoveLevel(Instrument& in, const Draw& d) {
  // One away now and then, and back again.
  if (in.away) {
    in.MoveLevelBack();
    return;
  }
  const int chain = static_cast<int>(d.r[1] % (kChains - 1));
  if (in.chainDepth[chain] < 2) return;
  in.MoveLevelAway(chain, 1 + static_cast<int>(d.r[2] % static_cast<std::uint32_t>(in.chainDepth[chain] - 1)),
                   d.r[3]);
}

void OwnLeafChanged(Instrument& in, const Draw& d) {
  // What the instrument may do to a leaf that only a user thread writes,
  // its value aside: rename it or its holder, tell that it or its holder
  // changed inside (on which the client reads it again, or forgets its
  // proxy of it), or give it the other leaf descriptor (which clips the
  // values the threads write alike).
  const int owner = static_cast<int>(d.r[1] % static_cast<std::uint32_t>(in.stress.settings.threads));
  const std::int64_t leaf = in.server.OwnedLeafId(owner);
  const std::int64_t holder = in.server.HolderId(owner);
  switch (d.r[2] % 5) {
    case 0:
    case 1: {
      const std::int64_t id = d.r[2] % 5 == 0 ? leaf : holder;
      const std::string name =
          d.r[3] % 3 == 0 ? in.server.OriginalName(id) : "Owned " + std::to_string(++in.names);
      Log("own leaf: renamed", id, in.server.PublishRenamed(id, name));
      break;
    }
    case 2:
      Log("own leaf: changed inside", leaf, in.server.PublishChildRefreshed(holder, 0));
      break;
    case 3:
      Log("own leaf: holder changed inside", holder,
          in.server.PublishChildRefreshed(ObjectTreeServer::kRootId, in.HolderIndex(holder)));
      break;
    default: {
      const std::int64_t descriptor =
          d.r[3] % 2 == 0 ? ObjectTreeServer::kLeafDescriptorId : ObjectTreeServer::kOtherLeafDescriptorId;
      Log("own leaf: reassigned", leaf, in.server.PublishDescriptorReassigned(leaf, descriptor));
      break;
    }
  }
}

void UndoNotice(Instrument& in, const Draw& d) {
  const std::int64_t id = d.r[1] % 2 == 0 ? kFirstNamedUndoManager + d.r[2] % kNamedUndoManagers
                                          : kFirstOwnUndoManager + d.r[2] % kOwnUndoManagers;
  in.server.PublishUndoStatusChanged(id, std::string(d.r[3] % 40, 'u'));
}

void SoundNotice(Instrument& in, const Draw& d) {
  VPM::ServerPublishMessage message;
  message.set_object_id(kFrontEndObjectId);
  const long long first = d.r[1] % 100;
  const std::string uuid = "0000000" + std::to_string(d.r[2] % 10) + "-0000-4000-8000-000000000001";
  switch (d.r[0] % 6) {
    case 0:
      message.mutable_sound_library_sound_added()->add_id_range(first);
      message.mutable_sound_library_sound_added()->add_id_range(first + 3);
      break;
    case 1:
      message.mutable_sound_library_sound_removed()->add_id_range(first);
      message.mutable_sound_library_sound_removed()->add_id_range(first + 1);
      break;
    case 2:
      message.mutable_sound_library_sound_changed()->add_id_range(first);
      message.mutable_sound_library_sound_changed()->add_id_range(first + 2);
      break;
    case 3:
      message.mutable_sound_library_collection_added()->add_name("Collection " + std::to_string(d.r[2] % 10));
      message.mutable_sound_library_collection_added()->add_uuid(uuid);
      break;
    case 4:
      message.mutable_sound_library_collection_removed()->add_name("Collection " +
                                                                   std::to_string(d.r[2] % 10));
      message.mutable_sound_library_collection_removed()->add_uuid(uuid);
      break;
    default:
      message.mutable_sound_library_collection_preload_changed()->set_uuid(std::string(15, '\1') +
                                                                           static_cast<char>(d.r[2] % 10));
      message.mutable_sound_library_collection_preload_changed()->set_preload(d.r[3] % 2 == 0);
      break;
  }
  in.server.Publish(message);
}

void FeedbackNotice(Instrument& in, const Draw& d) {
  VPM::ServerPublishMessage message;
  message.set_object_id(kFrontEndObjectId);
  for (std::uint32_t i = 0; i < 1 + d.r[1] % 4; ++i)
    message.mutable_performance_mixer_feedback()->add_feedback_object_id(in.SomeObject(d.r[2] + i));
  in.server.Publish(message);
}

void SlowDigests(Instrument& in, const Draw& d) {
  // Digests on their way for longer, so that more look-ups of one new
  // object overlap; other calls are answered meanwhile.
  in.server.DelayReplies("ObjectService", "GetDigest", std::chrono::milliseconds(d.r[1] % 4));
}

void SlowRemaps(Instrument& in, const Draw& d) {
  // Asynchronous remaps still on their way when a close or the client's end comes.
  in.server.DelayReplies("SoundLibraryService", "RemapMultiSampleReferences",
                         std::chrono::milliseconds(d.r[1] % 400));
  in.stress.otherServer.DelayReplies("SoundLibraryService", "RemapMultiSampleReferences",
                                     std::chrono::milliseconds(d.r[2] % 400));
}

void OtherInstrument(Instrument& in, const Draw& d) {
  // The second instrument's own changes: undo notices for the ids the first
  // one's managers have too, and renames.
  ObjectTreeServer& other = in.stress.otherServer;
  if (d.r[1] % 3 != 0) {
    const std::int64_t id = d.r[2] % 2 == 0 ? kFirstNamedUndoManager + d.r[3] % kNamedUndoManagers
                                            : kFirstOwnUndoManager + d.r[3] % kOwnUndoManagers;
    other.PublishUndoStatusChanged(id, "The other instrument's step " + std::to_string(d.r[4] % 100));
    return;
  }
  const std::int64_t id = other.LeafId(static_cast<int>(d.r[2] % kOtherLeaves));
  other.PublishRenamed(id, d.r[3] % 2 == 0 ? other.OriginalName(id) : "Other " + std::to_string(++in.names));
}

void Goodbye(Instrument& in, const Draw& d) {
  // Now and then, in time and in the user threads' steps (a loaded machine
  // makes fewer of them meanwhile): the client then closes on its own
  // thread.
  const std::uint64_t gap = 1500 + d.r[1] % 3000;
  if (!in.stress.MayClose() || in.stress.goingOn ||
      Clock::now() - in.lastGoodbye < std::chrono::milliseconds(gap) ||
      in.stress.userSteps.load() - in.lastGoodbyeStep < gap)
    return;
  in.lastGoodbye = Clock::now();
  in.lastGoodbyeStep = in.stress.userSteps.load();
  in.server.PublishQuitting();
  Log("goodbye");
}

}  // namespace

bool Instrument::MoveLevelAway(int chain, int level, std::uint32_t pick) {
  // Those of the chain kept whole only to the root, so that what is below
  // them never lies below an object that changes inside.
  if (away || level < 1 || level >= chainDepth[chain] || ChainLevel(chain, 0) == 0) return false;
  const std::int64_t id = server.ChainId(chain, level);
  if (pick % 2 == 0 || chain == kWholeChain) {
    const int at = static_cast<int>(pick / 2 % (rootChildren.size() + 1));
    if (!server.PublishMoved(id, ObjectTreeServer::kRootId, at)) return false;
    rootChildren.insert(rootChildren.begin() + at, {id, id, chain, level});
    away = AwayLevel{chain, level, id, -1};
    Log("level moved to the root", id, at);
    return true;
  }
  const int host = (chain + 1 + static_cast<int>(pick / 2 % (kChains - 2))) % (kChains - 1);
  const std::int64_t parent = ChainLevel(host, static_cast<int>(pick / 4 % kDepth));
  if (parent == 0 || !server.PublishMoved(id, parent, static_cast<int>(pick / 16 % 2))) return false;
  away = AwayLevel{chain, level, id, host};
  Log("level moved", id, parent);
  return true;
}

bool Instrument::MoveLevelBack() {
  if (!away) return true;
  const std::int64_t home = ChainLevel(away->chain, away->level - 1);
  if (home == 0 || !server.PublishMoved(away->id, home, 0)) return false;
  if (away->hostChain < 0) {
    rootChildren.erase(std::find_if(rootChildren.begin(), rootChildren.end(),
                                    [&](const RootChild& c) { return c.current == away->id; }));
  }
  Log("level moved back", away->id, home);
  away.reset();
  return true;
}

const std::vector<Operation<Instrument>>& InstrumentChanges() {
  static const std::vector<Operation<Instrument>> table = {
      {"rename", 10, &Rename},
      {"rename descriptor", 4, &RenameDescriptor},
      {"descriptor changed", 8, &DescriptorChanged},
      {"reassign descriptor", 8, &ReassignDescriptor},
      {"reassign undo manager", 6, &ReassignUndoManager},
      {"refresh child", 3, &RefreshChild},
      {"replace child", 4, &ReplaceChild},
      {"delete object", 3, &DeleteObject},
      {"delete children", 2, &DeleteChildren},
      {"child added", 4, &AddChild},
      {"children rearranged", 3, &RearrangeChildren},
      {"enablement changed", 4, &EnablementChanged},
      {"database id changed", 4, &DatabaseIdChanged},
      {"change modulation source", 3, &ChangeModulationSource},
      {"change modulation targets", 3, &ChangeModulationTargets},
      {"value changed", 6, &ValueChanged},
      {"info changed", 3, &InfoChanged},
      {"odd: child listed twice", 1, &OddNotice<ObjectTreeServer::OddNotice::kListedTwice>},
      {"odd: order of another length", 1, &OddNotice<ObjectTreeServer::OddNotice::kOrderOfAnotherLength>},
      {"odd: order not a permutation", 1, &OddNotice<ObjectTreeServer::OddNotice::kOrderNotAPermutation>},
      {"odd: old id not listed", 1, &OddNotice<ObjectTreeServer::OddNotice::kOldIdNotListed>},
      {"odd: insertion outside", 1, &OddNotice<ObjectTreeServer::OddNotice::kInsertionOutside>},
      {"odd: removal outside", 1, &OddNotice<ObjectTreeServer::OddNotice::kRemovalOutside>},
      {"move", 2, &Move},
      {"move a level", 3, &MoveLevel},
      {"own leaf changed", 6, &OwnLeafChanged},
      {"undo notice", 8, &UndoNotice},
      {"sound notice", 10, &SoundNotice},
      {"feedback notice", 5, &FeedbackNotice},
      {"slow digests", 2, &SlowDigests},
      {"slow remaps", 2, &SlowRemaps},
      {"other instrument", 4, &OtherInstrument},
      {"goodbye", 2, &Goodbye},
      {"probe: changed while looked up", 3, &ChangedWhileLookedUp},
      {"probe: moved under another parent", 3, &MovedUnderAnotherParent},
      {"probe: look-ups under a burst", 3, &LookUpsUnderABurst},
      {"probe: a level moved", 3, &LevelMovedWithWhatIsBelow},
  };
  return table;
}

void RunInstrument(Stress& stress) {
  BeginLog("the instrument");
  Instrument in(stress);
  static const int soundNotice = stress.features.Find("sound notice");
  static const int undoNotice = stress.features.Find("undo notice");
  RunOperations(
      stress, in, in.choices, InstrumentChanges(), nullptr,
      [&](const Draw& draw) {
        // The notices of the front-ends and of the managers only the users make
        // come often, so that they meet connects, closes and last references.
        Draw extra = draw;
        std::swap(extra.r[0], extra.r[4]);
        if (draw.r[4] % 2 == 0 && stress.On(soundNotice)) SoundNotice(in, extra);
        if (draw.r[4] % 3 == 0 && stress.On(undoNotice)) {
          in.server.PublishUndoStatusChanged(kFirstOwnUndoManager + draw.r[4] / 3 % kOwnUndoManagers,
                                             "An own step " + std::to_string(draw.r[4] % 1000));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(draw.r[4] % 1200));
      },
      &stress.changes);
  Log("stopped");
}

}  // namespace Orrery::StressTest
