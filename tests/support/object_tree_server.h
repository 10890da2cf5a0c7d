// A server of a generated object tree, for measuring and testing the client's
// object directory on trees wider or deeper than the simulated instrument's.
// Below the root "|" it serves `wide` leaves ("|Item 0", "|Item 1", ...) and
// `chains` chains of `depth` objects each ("|Chain 0|Level 1|Level 2", ...).
// Each digest lists every ancestor, the direct parent first, as the
// instrument's do. It answers the client service (identification with no API
// name, registration), the object service's GetDigest, GetID and
// CollectModulationTargets, the parameter-descriptor service's GetDigest,
// GetMultipleDigests and GetModulationSourceObject, the undo service's
// GetStatus, and the calls that write the values of the leaves only clients
// change (Shape::owned); any other call gets METHOD_NOT_IMPLEMENTED (and
// counts, as every call does), at once or after the delay set for it
// (DelayReplies).
// Notifications: the heartbeat, what a test publishes, and the notices of the
// changes a test makes (below), which the tree served follows, as the
// instrument's would, so that later digests agree with them. A leaf may be
// moved below a chain's level and back (PublishMoved); the root and the
// chains' levels are where they were made.
// With `values`, the leaves carry values and the parameter-descriptor
// service answers for their descriptors (below).
// Every public method may be called from any thread at any time while the
// server runs.
// Written on cppzmq and the generated messages, not on our transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "support/test_publisher.h"
#include "support/test_server.h"

#include "API/Message/QueryResult.pb.h"
#include "Storage/ObjectInfo.pb.h"

namespace VeskProtocolMessage {
class GetDigestResponse;
class GetParameterDescriptorDigestResponse;
class ServerPublishMessage;
}  // namespace VeskProtocolMessage

namespace Orrery::Test {

class ObjectTreeServer {
public:
  struct Shape {
    int wide = 0;
    int chains = 0;
    int depth = 0;
    // Leaf i holds the integer i, described by kLeafDescriptorId, whose
    // associated root object is AliasTarget(); leaf 0 instead holds an alias
    // of AliasTarget() (kAliasDescriptorId). Needs a chain. Their storage
    // type names and database types alternate from one digest to the next,
    // as do the leaves' descriptor's database types, value groups, valid
    // values and taper from one of its digests to the next (LeafVariant).
    // Every object's digest names the undo manager UndoManagerId().
    bool values = false;
    // With values: after the chains, `owned` holders below the root ("|Holder
    // 0", ...), each the parent of one leaf of its own ("|Holder 0|Own 0"),
    // whose value only clients change (OwnedLeafId). The calls that write
    // values are answered for those leaves alone (see below).
    int owned = 0;
  };

  static constexpr std::int64_t kRootId = 100;
  static constexpr std::int64_t kLeafDescriptorId = 7;
  static constexpr std::int64_t kAliasDescriptorId = 8;
  // A second descriptor for the leaves to be reassigned to: "Other leaf",
  // range 0 to 255, one value group (OtherLeafValueGroupName) and a straight
  // taper from 0 to 255, the same in every digest.
  static constexpr std::int64_t kOtherLeafDescriptorId = 9;
  // A descriptor no digest names, for clients to ask for themselves: "Spare",
  // range 0 to 15, no value groups and no taper.
  static constexpr std::int64_t kSpareDescriptorId = 10;
  // The undo manager that the digests of a tree with values name at first.
  static constexpr std::int64_t kFirstUndoManagerId = 60;
  // The leaves' descriptor's range: 0 to kLeafMaximum.
  static constexpr int kLeafMaximum = 127;
  // The other leaf descriptor's range: 0 to kOtherLeafMaximum.
  static constexpr int kOtherLeafMaximum = 255;

  // What digest n (from 0) of the leaves' descriptor holds besides its name,
  // by n % 2:
  // - 0: value groups LeafValueGroupNames(0) (values below 64 in the first,
  //   the others in the second); every value of the range valid; the taper
  //   (0.0, 0), (1.0, 127), so that position 0.5 gives 64; database type 1.
  // - 1: value groups LeafValueGroupNames(1) (thirds of the range); only
  //   the even values valid; the taper (0.0, 0), (0.5, 100), (1.0, 127), so
  //   that position 0.5 gives 100; database type 2.
  // The names are too long for a string's own buffer, so that a copy of
  // them lives on the heap.
  static std::vector<std::string> LeafValueGroupNames(int variant);
  static std::string OtherLeafValueGroupName();
  // The undo description GetStatus answers for undo manager `id`.
  static std::string UndoDescription(std::int64_t id);

  explicit ObjectTreeServer(Shape shape);
  ~ObjectTreeServer();
  ObjectTreeServer(const ObjectTreeServer&) = delete;
  ObjectTreeServer& operator=(const ObjectTreeServer&) = delete;

  const std::string& RpcEndpoint() const { return endpoint_; }
  const std::string& PublishEndpoint() const { return publisher_.Endpoint(); }
  bool WaitForSubscribers(int count, std::chrono::milliseconds timeout) const {
    return publisher_.WaitForSubscribers(count, timeout);
  }
  // Waits until every notice published before the call has been sent to
  // the subscribers there are: one that subscribes later hears none of
  // them. False on time-out.
  bool WaitUntilPublished(std::chrono::milliseconds timeout) const {
    return publisher_.WaitUntilSent(timeout);
  }

  // The ids the tree is made with. An object replaced since
  // (PublishChildReplaced) has another id, and a deleted one none.
  std::int64_t LeafId(int index) const { return kFirstId + index; }
  // Level 0 is the chain's head, a child of the root.
  std::int64_t ChainId(int chain, int level) const {
    return kFirstId + shape_.wide + static_cast<std::int64_t>(chain) * shape_.depth + level;
  }
  std::string ChainPath(int chain, int level) const;
  // The last level of chain 0.
  std::int64_t AliasTarget() const { return ChainId(0, shape_.depth - 1); }
  // Holder `index` (Shape::owned), a child of the root, and the leaf of its
  // own below it. Neither id ever changes: nothing replaces them.
  std::int64_t HolderId(int index) const { return OwnedBase() + 2 * static_cast<std::int64_t>(index); }
  std::int64_t OwnedLeafId(int index) const { return HolderId(index) + 1; }
  // The index of the owned leaf of `id`, or -1.
  int OwnedIndexOf(std::int64_t id) const;

  // The next digest asked for `id` is answered only after `delay`, during
  // which the server answers nothing else.
  void HoldBackDigest(std::int64_t id, std::chrono::milliseconds delay) {
    held_delay_ms_ = static_cast<int>(delay.count());
    held_id_ = id;
  }
  // The same for the next identification. A long delay stands for a server
  // that does not answer (it ends with the server).
  void HoldBackIdentify(std::chrono::milliseconds delay) {
    held_identify_ms_ = static_cast<int>(delay.count());
  }
  // The same for the next registration, which is made (counted in
  // Registrations) before its answer is held back.
  void HoldBackRegistration(std::chrono::milliseconds delay) {
    held_registration_ms_ = static_cast<int>(delay.count());
  }
  // From now on every object digest and every descriptor digest asked for
  // alone is answered with `result` and nothing else, as by an instrument
  // whose read service fails while it goes on publishing; RESULT_OK answers
  // them again.
  void AnswerDigestsWith(VeskProtocolMessage::QueryResult result) { digest_result_ = result; }
  // The same for the object digests asked for object `id` by id alone, as by
  // an instrument that fails to read that one object; one object at a time,
  // and 0 or RESULT_OK for none.
  void AnswerDigestsOfWith(std::int64_t id, VeskProtocolMessage::QueryResult result) {
    failing_result_ = result;
    failing_id_ = id;
  }
  // What a look-up asks, for HoldBackUntilAskedAgain: an object's digest (by
  // id or by path), a descriptor's digest (alone or among several), an undo
  // manager's status.
  enum class Question { kObjectDigest, kDescriptorDigest, kUndoStatus };
  // The next answer to `question` about `id` is held back until the same
  // question about the same id comes in again, or `bound` has passed: so a
  // second look-up is known to have asked before the first has its answer.
  // Meanwhile the server answers nothing else; what came in meanwhile is
  // answered after it, in order.
  void HoldBackUntilAskedAgain(Question question, std::int64_t id, std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> lock(asked_again_mutex_);
    asked_again_ = {true, question, id, static_cast<int>(bound.count())};
  }
  // Holds of HoldBackUntilAskedAgain that the second question ended.
  std::uint64_t AskedAgainWhileHeld() const { return asked_again_while_held_.load(); }
  // Whether an answer is being held back now.
  bool Holding() const { return holding_.load(); }
  // Clients registered and not given back: each registration gets an id of
  // its own, which a Remove naming it gives back.
  std::size_t Registrations() const {
    std::lock_guard<std::mutex> lock(registrations_mutex_);
    return registrations_.size();
  }

  // A notification, as the instrument would publish it; false once stopped.
  // The tree served does not follow it: a rename notice (Renamed) leaves the
  // names that digests give as they are.
  bool Publish(const VeskProtocolMessage::ServerPublishMessage& message) {
    return publisher_.Publish(message);
  }

  //==============================================================================
  // Changes to the tree, each made as the instrument makes it: what is served
  // from then on follows it, and its notices are published in the order of
  // the changes. Each returns false (or 0) when there was nothing to change
  // or the server has stopped.

  // Object `id` and everything below it go: the parent's child-deleted
  // notice, then an object-deleted notice for each of them.
  bool PublishObjectDeleted(std::int64_t id);
  // Children `start` to `start + count - 1` of `parent` go (a range reaching
  // past the last child is cut there): one child-deleted notice, then an
  // object-deleted notice for each of them and what is below them.
  bool PublishChildrenDeleted(std::int64_t parent, int start, int count);
  // Child `index` of `parent` is replaced by a new object with a new id,
  // otherwise the same (name, path, value, what is below it): the
  // child-changed notice, then the old object's object-deleted notice.
  // Returns the new id.
  std::int64_t PublishChildReplaced(std::int64_t parent, int index);
  // Child `index` of `parent` changed inside, keeping its id: the
  // child-changed notice naming the same id, on which the client fetches
  // the child's digest again. With `undoManagerId`, the child's digest names
  // that undo manager from then on.
  bool PublishChildRefreshed(std::int64_t parent, int index, std::int64_t undoManagerId = 0);
  // Object `id`'s value is described from now on by `descriptorId` (one this
  // server does not know leaves it without a descriptor on the client): the
  // reassignment notice.
  bool PublishDescriptorReassigned(std::int64_t id, std::int64_t descriptorId);
  // The descriptor-changed notice of `descriptorId`, on which the client
  // fetches its digest again.
  bool PublishDescriptorChanged(std::int64_t descriptorId);

  // The name of the leaves' descriptor in the digests answered from now on
  // ("Leaf" at first), as the instrument renames it; its change notice tells
  // the client to fetch the digest again.
  void RenameLeafDescriptor(const std::string& name) {
    std::lock_guard<std::mutex> lock(leaf_descriptor_mutex_);
    leaf_descriptor_name_ = name;
  }
  // The object that GetModulationSourceObject names, for every source of the
  // two leaf descriptors, from now on; ChainId(0, 0) at first, 0 for none.
  void SetModulationSource(std::int64_t id) { modulation_source_ = id; }
  // The objects whose digests CollectModulationTargets answers, in this
  // order, for any object that exists, from now on (none at first). Ids that
  // name no object now are left out of the answer.
  void SetModulationTargets(std::vector<std::int64_t> ids) {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    modulation_targets_ = std::move(ids);
  }

  // Object `id` is called `name` from now on, as the instrument renames it:
  // the rename notice, and the digests and paths served (its own and those
  // below it) follow. False when the object does not exist or a sibling of
  // it already has that name: an instrument keeps sibling names apart, so
  // that a path names one object.
  bool PublishRenamed(std::int64_t id, const std::string& name);
  // The name the object of `id` was made with ("Item 3", "Level 2"); empty
  // for the root and for ids that name nothing.
  std::string OriginalName(std::int64_t id) const;
  // The deleted leaf with the lowest index comes back below the root at
  // `index` (cut to the end of the root's children), with a new id, as the
  // instrument adds a child: the child-added notice. Returns the new id, and
  // the leaf's index in `leaf`; 0 when no leaf has been deleted.
  std::int64_t PublishLeafRestored(int index, int* leaf);
  // The children of `parent` are rearranged: entry i of `order` is the new
  // position of the child now at position i, as in the child-rearranged
  // notice, which follows. False unless `order` is a permutation of all the
  // children.
  bool PublishChildrenRearranged(std::int64_t parent, const std::vector<int>& order);
  // The enablement-changed notice of object `id`; digests follow it.
  bool PublishEnablementChanged(std::int64_t id, bool enabled);
  // The database-id-changed notice of object `id`: row `rowId`, and a UUID
  // made from it (UuidOfRow), copied from row `copiedFromRowId` (0: none)
  // and its UUID; digests give them from then on (the UUID in the object
  // info, as a client keeps it).
  bool PublishDatabaseIdChanged(std::int64_t id, std::int64_t rowId, std::int64_t copiedFromRowId = 0);
  static std::string UuidOfRow(std::int64_t rowId);
  // The value-changed notice of leaf `id`: the integer `value` and the text
  // "Value <value>"; digests give both from then on. False for the alias
  // leaf and for a leaf whose descriptor this server does not know (the
  // instrument has no value there that a client could read).
  bool PublishValueChanged(std::int64_t id, int value);
  // The info-changed notice of object `id`: `info`, with the UUID the object
  // has (PublishDatabaseIdChanged), as the whole info the instrument holds;
  // digests give it from then on.
  bool PublishInfoChanged(std::int64_t id, VeskProtocolMessage::ObjectInfo info);
  // Object `id` (a leaf or a chain's level, with what is below it) moves
  // below `parent` (the root or a chain's level), to `index` there (cut to
  // the end), keeping its id: the child-removed notice of its old parent,
  // then the child-added notice of the new one. Its path and parents in the
  // digests served follow, and so do those of what is below it. False when
  // the object, or the parent, is not there, the parent lies below the
  // object, or the object is there already.
  bool PublishMoved(std::int64_t id, std::int64_t parent, int index);

  // Notices about the children of `parent` that do not fit its list as the
  // instrument holds it, as a faulty or hurried instrument may send; the
  // tree served does not change. `pick` chooses the details. The slots that
  // child-changed notices name hold children without children of their own.
  enum class OddNotice {
    // A child-changed notice that has slot i name the child slot j lists:
    // it fits the list but tells of nothing the tree did, so an order of
    // another length follows it, on which a client reads the list again.
    kListedTwice,
    // A rearrangement whose order is longer or shorter than the list.
    kOrderOfAnotherLength,
    // A rearrangement of the list's length that names a place twice.
    kOrderNotAPermutation,
    // A child-changed notice whose old id is not the one at its index.
    kOldIdNotListed,
    // A child-added notice past the end of the list, naming an id no object
    // has.
    kInsertionOutside,
    // A child-removed notice reaching past the end of the list.
    kRemovalOutside,
  };
  // False when there is no such parent or its list is too short for `kind`.
  bool PublishOddNotice(std::int64_t parent, OddNotice kind, std::uint32_t pick);

  // Answers to `service`.`method` (as the request header names them) are
  // sent `delay` after the request, while the other calls are answered as
  // they come; 0 answers at once again. Pending answers go with the server.
  void DelayReplies(const std::string& service, const std::string& method, std::chrono::milliseconds delay);

  //==============================================================================
  // The owned leaves' values (Shape::owned), which only clients change,
  // through the object service as the instrument answers it: each call is
  // carried out, answered, and then (before any other call is answered) the
  // value-changed notice of each value it set is published, with the text
  // "Value <value>", as the instrument does; digests give the value from then
  // on. An int value is clipped to the range of the leaf's descriptor then
  // (from 0 to kLeafMaximum, kOtherLeafMaximum, or the spare's 15).
  // - SetValue: the value, clipped; published even when the leaf held it.
  // - SetValueByRelativeSteps: the value held plus the steps (ten each when
  //   coarse), clipped.
  // - RecallDefaultSettings, of any object with owned leaves at or below it:
  //   kOwnedDefault for each of them; only a value that changes is
  //   published. Objects without one are refused, as before.
  // - WriteToBuffer answers the value as a serialised Value message, which
  //   ReadFromBuffer takes back (clipped; anything else is answered
  //   RESULT_FILE_CONTENT_ERROR).
  // - CopyFromDatabase: rows 1 to kDatabaseRows hold DatabaseValue(row);
  //   other rows are not there (RESULT_NO_OBJECT).
  // - SuggestValue is answered and changes nothing.
  // The undoable forms are the same. Each call on another object is refused
  // as before (METHOD_NOT_IMPLEMENTED), and PublishValueChanged refuses the
  // owned leaves.
  static constexpr int kOwnedDefault = 2;
  static constexpr std::int64_t kDatabaseRows = 4;
  static int DatabaseValue(std::int64_t row);
  // What an owned leaf holds and what was done to it.
  struct OwnedLeafRecord {
    int value = 0;
    // SetValue calls on it received so far.
    std::uint64_t writes = 0;
    // Whether the last call that set its value was a relative step.
    bool lastByStep = false;
    // The last calls that set its value, oldest first ("SetValue -3: 5 to 0").
    std::vector<std::string> last;
  };
  OwnedLeafRecord OwnedLeaf(int index) const;
  // SetValue calls received for all owned leaves.
  std::uint64_t OwnedWrites() const;

  //==============================================================================
  // What the instrument holds now, to compare a client's view with.
  // The name and full path of the object of `id` now; false when there is no
  // such object.
  bool Describe(std::int64_t id, std::string* name, std::string* path) const;
  // The id the object made with id `original` (LeafId, ChainId, kRootId) has
  // now; 0 once it has been deleted.
  std::int64_t CurrentIdOf(std::int64_t original) const;
  // The digest the server would answer for object `id` now, without
  // counting it among those served; false when there is no such object.
  bool DigestOf(std::int64_t id, VeskProtocolMessage::GetDigestResponse* digest) const;
  // The ids of every object there now, the root first.
  std::vector<std::int64_t> ObjectIds() const;
  // Every id that an object above `id` has had, those it was moved away from
  // included: a client forgets what it holds below the old child of a
  // child-changed notice, by the ids it filed it under.
  std::vector<std::int64_t> AncestorIdsEver(std::int64_t id) const;
  // The id of the object at `path` now; 0 when there is none.
  std::int64_t IdAt(const std::string& path) const;
  // The paths objects had until a rename, a move or a deletion took them
  // away (with what was below them), numbered in the order lost from 1:
  // how many so far, and those lost after number `after`, as far back as
  // the last kPathsLostKept.
  static constexpr std::size_t kPathsLostKept = 1 << 12;
  std::uint64_t PathsLost() const;
  std::vector<std::string> PathsLostSince(std::uint64_t after) const;

  //==============================================================================
  // One client's look-ups told apart from the others': a client's calls of
  // one service go through one connection, whose routing identity the
  // server sees.
  // The identity of the connection that last asked for the digest of `id`
  // by id ("" when none has).
  std::string LastAskerOf(std::int64_t id) const;
  // From now on the digests that the connection `identity` asks for by id
  // are counted, by id (WatchedDigests), and with `park` the answer to each
  // of `id`, made as it comes in, is kept back until ReleaseParked, while
  // every other call is answered as it comes. One watch at a time: a new
  // one (Unwatch is one of nothing) releases what the last kept back.
  void Watch(const std::string& identity, std::int64_t id, bool park);
  void Unwatch() { Watch(std::string(), 0, false); }
  std::uint64_t WatchedDigests(std::int64_t id) const;
  // When each of those came in.
  std::vector<std::chrono::steady_clock::time_point> WatchedDigestTimes(std::int64_t id) const;
  // The answers kept back so far go out (on the server's thread, within a
  // few milliseconds); later ones are kept back again.
  void ReleaseParked();

  //==============================================================================
  // How far a client has come through the child notices (child added,
  // removed, rearranged and changed), and what each of them was, for
  // comparing its view while notices are on their way. Once a watcher is
  // set, each child notice is followed at once by a sequence notice: a
  // database-id-changed notice to kSequenceId, which no object has, whose
  // row id is the child notice's number (from 1, in the order published) and
  // whose copied-from row id is the old child id of a child-changed notice
  // (0 for the others), below which a client forgets what it holds. A client
  // hands it to the listeners of kSequenceId right after the child notice
  // itself.
  // The watcher is called on the server's thread, with no lock of the
  // server's held, as each object digest is answered (also those inside a
  // CollectModulationTargets answer), before the answer is sent, with the
  // digest and the number of the last child notice published when it was
  // made. A look-up by id of an object that is gone is told as a digest with
  // RESULT_NO_OBJECT naming the id.
  static constexpr std::int64_t kSequenceId = 424243;
  using DigestWatcher =
      std::function<void(const VeskProtocolMessage::GetDigestResponse& digest, std::uint64_t published)>;
  // Before clients connect.
  void WatchChildNotices(DigestWatcher watcher);
  // The number of the last child notice published (0: none).
  std::uint64_t ChildNotices() const;
  // One child notice as published, with the list of its object's children
  // right after it as the instrument holds it (which a notice that tells
  // what the tree did not do, PublishOddNotice, leaves as it was).
  struct ChildNotice {
    std::uint64_t number = 0;
    std::int64_t parent = 0;
    std::shared_ptr<const VeskProtocolMessage::ServerPublishMessage> notice;
    // Shared, as the notice is: a client's model copies many of these for
    // each digest served, which a sanitizer build would feel.
    std::shared_ptr<const std::vector<std::int64_t>> childrenAfter;
  };
  // The last child notices published are kept for this many numbers.
  static constexpr std::size_t kChildNoticesKept = 1 << 15;
  // Child notice `number`; false when it is too far back or not published.
  bool ChildNoticeAt(std::uint64_t number, ChildNotice* notice) const;
  // The numbers of the child notices about `parent`'s children published
  // after `after` up to `upTo`, in order; false when some of them are too far
  // back to tell.
  bool ChildNoticesAbout(std::int64_t parent, std::uint64_t after, std::uint64_t upTo,
                         std::vector<std::uint64_t>* numbers) const;
  // Whether a child notice published after `after` was a child-changed
  // notice whose old child is one of `ids` (a client forgets what it holds
  // below that child from the moment it handles it), or moved the object
  // `moved` (PublishMoved: its parent changed); true when the notices that
  // far back are no longer known.
  bool NamedSince(std::uint64_t after, const std::vector<std::int64_t>& ids) const;
  bool MovedSince(std::uint64_t after, std::int64_t moved) const;

  // The undo manager that object digests of a tree with values name from now
  // on, unless a refresh named another for the object
  // (PublishChildRefreshed). GetStatus answers for any id (can undo,
  // UndoDescription(id)), so a client makes each manager cleanly.
  void SetUndoManagerId(std::int64_t id) { undo_manager_id_ = id; }
  std::int64_t UndoManagerId() const { return undo_manager_id_.load(); }
  // The undo-status notice of manager `id`: can undo, `description`.
  bool PublishUndoStatusChanged(std::int64_t id, const std::string& description);

  //==============================================================================
  // GetDigest calls answered so far.
  std::uint64_t DigestCalls() const { return digest_calls_.load(); }
  // UndoService.GetStatus calls received so far, answered or not.
  std::uint64_t StatusCalls() const { return status_calls_.load(); }
  // Requests of any service and method received so far.
  std::uint64_t Calls() const { return calls_.load(); }

  // The notice that the server is going away. It goes on serving (also the
  // heartbeat), as an instrument back from a restart, so a client may
  // connect again.
  bool PublishQuitting() { return publisher_.PublishQuitting(); }
  // Pauses or resumes the heartbeat: a server fallen silent.
  void SetHeartbeat(bool enabled) { publisher_.SetHeartbeat(enabled); }

private:
  static constexpr std::int64_t kFirstId = 1000;
  // Objects made by replacements get ids from here on.
  static constexpr std::int64_t kFirstReplacementId = 1000000000;
  static constexpr std::int64_t kFirstOddId = 2000000000;

  // An object as the tree was made (its kind and place, `original` its id
  // then), and the id it has now.
  struct Node {
    enum class Kind { kNone, kRoot, kLeaf, kChain, kHolder } kind = Kind::kNone;
    // Leaf index (an owned leaf's from `wide` on), chain number or holder
    // index.
    int index = 0;
    int level = 0;  // in a chain
    std::int64_t original = 0;
    std::int64_t id = 0;
  };

  std::int64_t OwnedBase() const {
    return kFirstId + shape_.wide + static_cast<std::int64_t>(shape_.chains) * shape_.depth;
  }
  bool IsOwned(const Node& node) const { return node.kind == Node::Kind::kLeaf && node.index >= shape_.wide; }
  bool IsAlias(const Node& node) const {
    return node.kind == Node::Kind::kLeaf && node.index == 0 && shape_.wide > 0;
  }

  // These take tree_mutex_ held.
  // The object of that id, or of that path, as it is now; kNone when gone.
  Node Locate(std::int64_t id) const;
  Node LocatePath(const std::string& path) const;
  // The object as the tree was made, whatever has happened to it since.
  Node LocateOriginal(std::int64_t id) const;
  // The original id of an id made or had (the id itself for an original).
  std::int64_t OriginalOf(std::int64_t id) const;
  std::int64_t CurrentId(std::int64_t original) const;
  // The original ids of the children now, and of the direct parent (0 for
  // the root).
  std::vector<std::int64_t> ChildrenOf(std::int64_t original) const;
  std::int64_t ParentOf(const Node& node) const;
  // The parent it was made below.
  std::int64_t MadeParentOf(const Node& node) const;
  std::int64_t ParentOf(std::int64_t original) const { return ParentOf(LocateOriginal(original)); }
  // Whether the object or one of its ancestors was deleted.
  bool Gone(const Node& node) const;
  // The value the leaf holds now.
  int ValueOf(const Node& node) const;
  // Publishes a child notice about the children of the object it names, and
  // its sequence notice when a watcher is set; `named` as the sequence
  // notice says, `moved` the object it moves to another parent (0: none).
  bool PublishChildNotice(const VeskProtocolMessage::ServerPublishMessage& notice, std::int64_t named,
                          std::int64_t moved = 0);
  // The child list of a parent, made changeable.
  std::vector<std::int64_t>& ChangeableChildren(std::int64_t parentOriginal);
  // Deletes an object (given by its original id) with what is below it, and
  // adds their current ids to `ids`, the object's first.
  void DeleteSubtree(std::int64_t original, std::vector<std::int64_t>* ids);
  // The names and the full path of a node as they are now.
  std::string DefaultName(const Node& node) const;
  std::string NameOf(const Node& node) const;
  std::string PathOf(const Node& node) const;
  // The live child of `parentOriginal` whose name is `name`; kNone when none.
  Node ChildNamed(std::int64_t parentOriginal, const std::string& name) const;
  // False when the node does not exist.
  bool FillDigest(const Node& node, VeskProtocolMessage::GetDigestResponse* digest) const;

  // On the server's thread.
  void FillDescriptorDigest(std::int64_t id,
                            VeskProtocolMessage::GetParameterDescriptorDigestResponse* digest);
  // Answers nothing for `delayMs`, or until the server stops.
  void Hold(int delayMs);
  // Whether `request` asks `question` about `id`.
  bool Asks(const RpcRequest& request, Question question, std::int64_t id) const;
  // Answers `call` when it is one of the owned leaves' (see above): its
  // answer in `payload`, and the notices to publish once it has gone in
  // `notices`. False for any other call, which is then refused as before.
  bool AnswerOwnedCall(const std::string& call, const RpcRequest& request, std::string* payload,
                       std::vector<VeskProtocolMessage::ServerPublishMessage>* notices);
  // Under tree_mutex_: `value` clipped to the range of the descriptor that
  // leaf `node` has now.
  int Clip(const Node& node, std::int64_t value) const;
  // Under tree_mutex_: sets owned leaf `node` to `value` (clipped already),
  // recorded as `what`, and adds its notice, unless the value stays and
  // `alwaysPublished` is false.
  void SetOwned(const Node& node, int value, const std::string& what, bool alwaysPublished,
                std::vector<VeskProtocolMessage::ServerPublishMessage>* notices);
  // Holds the answer to `question` about `id` back when a test asked for
  // that: reads what comes in meanwhile into waiting_, until the question
  // comes again or the hold's bound has passed.
  void HoldIfAskedAgainAwaited(Question question, std::int64_t id);
  void Answer(const RpcRequest& request);
  void Run();

  const Shape shape_;
  zmq::context_t context_;
  zmq::socket_t router_;
  std::string endpoint_;
  TestPublisher publisher_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> digest_calls_{0};
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> status_calls_{0};
  std::atomic<std::int64_t> held_id_{0};
  std::atomic<int> held_delay_ms_{0};
  std::atomic<int> held_identify_ms_{0};
  std::atomic<int> held_registration_ms_{0};
  std::atomic<VeskProtocolMessage::QueryResult> digest_result_{VeskProtocolMessage::RESULT_OK};
  std::atomic<std::int64_t> failing_id_{0};
  std::atomic<VeskProtocolMessage::QueryResult> failing_result_{VeskProtocolMessage::RESULT_OK};
  // Guards the two below; a leaf lock.
  mutable std::mutex registrations_mutex_;
  std::set<std::int32_t> registrations_;
  std::int32_t next_client_id_ = 1;
  std::atomic<bool> holding_{false};
  // A hold of HoldBackUntilAskedAgain, until its question has come.
  struct AskedAgain {
    bool armed = false;
    Question question = Question::kObjectDigest;
    std::int64_t id = 0;
    int bound_ms = 0;
  };
  std::mutex asked_again_mutex_;  // guards asked_again_; a leaf lock
  AskedAgain asked_again_;
  std::atomic<std::uint64_t> asked_again_while_held_{0};
  // Requests read during such a hold, answered after it; the server's
  // thread's own.
  std::deque<RpcRequest> waiting_;
  std::atomic<std::int64_t> undo_manager_id_{kFirstUndoManagerId};
  std::atomic<std::int64_t> modulation_source_{0};
  std::uint64_t leaf_descriptor_digests_ = 0;  // on the server's thread only
  std::mutex leaf_descriptor_mutex_;           // guards the name; a leaf lock
  std::string leaf_descriptor_name_ = "Leaf";

  // Guards the changes to the tree below, which the server's thread reads
  // and test threads make. Only the publisher's own lock is taken under it:
  // a change's notices are queued under it, so that they go out in the
  // order of the changes.
  mutable std::mutex tree_mutex_;
  // Original ids of the deleted objects (what is below them goes with them).
  std::set<std::int64_t> deleted_;
  // The children, by original ids, of the parents whose children changed.
  std::map<std::int64_t, std::vector<std::int64_t>> children_;
  // Replacements: the original id of each id made, and the id each original
  // object has now.
  std::map<std::int64_t, std::int64_t> original_of_;
  std::map<std::int64_t, std::int64_t> current_id_;
  // Descriptors reassigned, by the objects' current ids.
  std::map<std::int64_t, std::int64_t> descriptor_of_;
  // What CollectModulationTargets answers (SetModulationTargets).
  std::vector<std::int64_t> modulation_targets_;
  // Names given by PublishRenamed, by original ids (those renamed back to
  // their first names are left out).
  std::map<std::int64_t, std::string> names_;
  // Original ids of the objects disabled, and the database rows given.
  std::set<std::int64_t> disabled_;
  std::map<std::int64_t, std::int64_t> row_ids_;
  // Values given by PublishValueChanged, infos by PublishInfoChanged and the
  // rows copied from, by original ids; undo managers named by refreshes.
  std::map<std::int64_t, int> values_;
  std::map<std::int64_t, VeskProtocolMessage::ObjectInfo> infos_;
  std::map<std::int64_t, std::int64_t> copied_rows_;
  std::map<std::int64_t, std::int64_t> undo_managers_;
  // What the owned leaves' calls did, by owned index (OwnedLeafRecord, its
  // value aside).
  std::map<int, OwnedLeafRecord> owned_records_;
  std::uint64_t owned_writes_ = 0;
  // Moved objects: the parent each has now where it is not the one it was
  // made below, and every parent each has been moved below besides the
  // root, by original ids.
  std::map<std::int64_t, std::int64_t> moved_to_;
  std::map<std::int64_t, std::set<std::int64_t>> moved_below_;
  std::int64_t next_id_ = kFirstReplacementId;
  // Ids that odd notices name and no object has.
  std::int64_t next_odd_id_ = kFirstOddId;
  // Child notices published, and the last of them with their lists after
  // (ChildNoticeAt).
  DigestWatcher digest_watcher_;
  std::uint64_t child_notices_ = 0;
  std::deque<ChildNotice> child_notices_kept_;
  // The child-changed notices and moves among them, by number with the old
  // child's or the moved object's id, kept longer (NamedSince, MovedSince),
  // and the number of the last one forgotten of each.
  std::deque<std::pair<std::uint64_t, std::int64_t>> named_, moved_;
  std::uint64_t named_forgotten_ = 0;
  std::uint64_t moved_forgotten_ = 0;

  // Records the paths of the object of `original` and of what is below it
  // as lost (PathsLost). Under tree_mutex_.
  void LosePaths(std::int64_t original);
  std::deque<std::string> paths_lost_;
  std::uint64_t paths_lost_count_ = 0;

  // Guards the watch (Watch) and the askers; a leaf lock.
  mutable std::mutex watch_mutex_;
  std::map<std::int64_t, std::string> last_asker_;
  std::string watched_identity_;
  std::int64_t watched_id_ = 0;
  bool park_ = false;
  std::map<std::int64_t, std::vector<std::chrono::steady_clock::time_point>> watched_digests_;
  // Releases asked for so far (ReleaseParked and each Watch): an answer
  // kept back goes once one was asked for after it was kept.
  std::uint64_t releases_ = 0;
  // Whether `request` is one the watch counts, and whether its answer is to
  // be kept back: the release count then, else 0. Records its asker.
  std::uint64_t Watched(const RpcRequest& request, std::int64_t id);
  struct Parked {
    std::uint64_t release;  // goes once releases_ has passed it
    std::string identity;
    std::vector<std::string> frames;
  };
  // On the server's thread only.
  std::vector<Parked> parked_;
  void SendReleased();

  // Guards the delays of DelayReplies, by "service.method"; a leaf lock.
  std::mutex delays_mutex_;
  std::map<std::string, int> delays_ms_;
  // Sends the deferred answers whose time has come.
  void SendDeferred();
  // Answers waiting for their time; on the server's thread only.
  struct Deferred {
    std::chrono::steady_clock::time_point due;
    std::string identity;
    std::vector<std::string> frames;
  };
  std::vector<Deferred> deferred_;

  std::thread thread_;
};

// The notice that object `id` is now called `name`.
VeskProtocolMessage::ServerPublishMessage Renamed(std::int64_t id, const std::string& name);

}  // namespace Orrery::Test
