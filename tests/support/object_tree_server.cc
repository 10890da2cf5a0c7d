/*
 * Simulates an instrument's object tree for client tests: a ZeroMQ router socket on loopback
 * answers RPC calls (object and descriptor digests, ids, undo status, calls on owned leaves) from
 * a thread of its own, while the test thread changes the tree through the Publish methods, which
 * update the state and publish the matching notices. The tree is computed from the Shape by id
 * arithmetic; only changes (renames, moves, deletions, replaced ids, reordered child lists,
 * values) are kept, in maps keyed by each object's original id and guarded by tree_mutex_. Replies
 * can be delayed, parked until a release, or held back to see whether a client asks again, with
 * watch_mutex_, delays_mutex_ and asked_again_mutex_ guarding that state. When a digest watcher is
 * set, child-list notices are numbered and kept, so tests can relate each digest a client was
 * given to the notices published before it.
 */
#include "support/object_tree_server.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "API/Message/ClientMessages.pb.h"
#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/Message/UndoMessages.pb.h"
#include "support/test_server.h"
#include "vrpc/proto/vrpc.pb.h"

namespace Orrery::Test {

namespace VPM = VeskProtocolMessage;
using Header = vrpc::rpc_response_header;

namespace {

// Default names are these prefixes followed by a number, and the arithmetic path lookup reads the
// number back with NumberAfter, so a prefix changed here changes both the names given and the
// paths accepted.
const char kItem[] = "Item ";
const char kChain[] = "Chain ";
const char kLevel[] = "Level ";
const char kHolder[] = "Holder ";
const char kOwn[] = "Own ";
// What an owned leaf's record keeps of the calls that set it.
constexpr std::size_t kOwnedCallsKept = 8;

// The number after `prefix` in `text`, or -1.
int NumberAfter(const std::string& text, const char* prefix) {
  const std::string start(prefix);
  // The prefix must match and at least one character must follow it: "Item " alone, or "Chain 3"
  // asked with the "Item " prefix, gives -1.
  if (text.compare(0, start.size(), start) != 0 || text.size() == start.size()) return -1;
  int value = 0;
  for (size_t i = start.size(); i < text.size(); ++i) {
    // Stopping once the value is above 100000000 keeps value * 10 + 9 below the int limit; any
    // non-digit gives -1, so "Item 12" gives 12 and "Item 1x" gives -1.
    if (text[i] < '0' || text[i] > '9' || value > 100000000) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// An object-deleted notice carries nothing but the id; one is published for each id in a deleted
// subtree and for an id replaced by another.
VPM::ServerPublishMessage Deleted(std::int64_t id) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_deleted();
  return message;
}

// Tests compare the client's view with every notice published, so none is
// dropped for a subscriber that falls behind (a slow sanitizer build): an
// instrument's publisher may drop them, and no client can tell without
// sequence numbers.
TestPublisher::Options NoticesKept() {
  // Used for the publisher member in the constructor's initializer list, before the constructor
  // body runs.
  TestPublisher::Options options;
  options.send_high_water_mark = 0;
  return options;
}

}  // namespace

// Shape fixes which objects exist; nothing is answered until the thread started at the end is
// running.
ObjectTreeServer::ObjectTreeServer(Shape shape)
    : shape_(shape), context_(1), router_(context_, zmq::socket_type::router), publisher_(NoticesKept()) {
  // The modulation source handed out for the two leaf descriptors is the top of the first chain,
  // when there is one.
  if (shape_.chains > 0 && shape_.depth > 0) modulation_source_ = ChainId(0, 0);
  // With linger zero, closing the socket does not wait for unsent replies, so destruction does not
  // block on a client that has gone.
  router_.set(zmq::sockopt::linger, 0);
  // A high-water mark of zero is ZeroMQ's "no limit", so no reply or request is dropped however
  // many queue up.
  router_.set(zmq::sockopt::sndhwm, 0);
  router_.set(zmq::sockopt::rcvhwm, 0);
  // The port is picked by the system at bind time; the endpoint read back afterwards is the one
  // clients connect to.
  router_.bind("tcp://127.0.0.1:*");
  endpoint_ = router_.get(zmq::sockopt::last_endpoint);
  // Started last because Run uses the router, the publisher and every map set up above.
  thread_ = std::thread([this] { Run(); });
}

ObjectTreeServer::~ObjectTreeServer() {
  // Run checks stop_ at the top of each turn and polls for at most 50 ms, and Hold and the
  // asked-again wait check it every 5 ms, so the join returns soon after.
  stop_ = true;
  thread_.join();
}

std::vector<std::string> ObjectTreeServer::LeafValueGroupNames(int variant) {
  // Even variants split the travel in two and odd ones in three, matching the value groups
  // FillDescriptorDigest gives each value for the same variant.
  if (variant % 2 == 0) return {"Lower half of the travel", "Upper half of the travel"};
  return {"First third of the travel", "Second third of the travel", "Last third of the travel"};
}

std::string ObjectTreeServer::OtherLeafValueGroupName() { return "The whole travel of the other"; }

std::string ObjectTreeServer::UndoDescription(std::int64_t id) {
  // Derived from the id alone, so a test can work out the description a client should show for any
  // undo manager.
  return "The last step of undo manager " + std::to_string(id);
}

std::string ObjectTreeServer::ChainPath(int chain, int level) const {
  // Default names only, whatever renames or moves have happened: ChainPath(2, 2) is "|Chain
  // 2|Level 1|Level 2".
  std::string path = "|" + std::string(kChain) + std::to_string(chain);
  for (int l = 1; l <= level; ++l) path += "|" + std::string(kLevel) + std::to_string(l);
  return path;
}

//==============================================================================
ObjectTreeServer::Node ObjectTreeServer::LocateOriginal(std::int64_t id) const {
  // Pure arithmetic on an original id, with no regard to deletions, renames or moves: the root,
  // then `wide` leaves, then each chain's `depth` levels in turn, then holders and their owned
  // leaves alternating. With wide 3, depth 2 and 2 chains, kFirstId + 6 is offset 3 of the chains,
  // so chain 1, level 1.
  Node node;
  if (id == kRootId) {
    node.kind = Node::Kind::kRoot;
  } else if (id >= kFirstId && id < kFirstId + shape_.wide) {
    node.kind = Node::Kind::kLeaf;
    node.index = static_cast<int>(id - kFirstId);
  } else if (shape_.depth > 0 && id >= kFirstId + shape_.wide &&
             id < kFirstId + shape_.wide + static_cast<std::int64_t>(shape_.chains) * shape_.depth) {
    const std::int64_t offset = id - kFirstId - shape_.wide;
    node.kind = Node::Kind::kChain;
    node.index = static_cast<int>(offset / shape_.depth);
    node.level = static_cast<int>(offset % shape_.depth);
  } else if (shape_.owned > 0 && id >= OwnedBase() &&
             id < OwnedBase() + 2 * static_cast<std::int64_t>(shape_.owned)) {
    const std::int64_t offset = id - OwnedBase();
    // Even offsets are holders and odd offsets their owned leaves; an owned leaf's index is the
    // holder's number plus `wide`, which is what sets owned leaves apart from the plain leaves 0
    // to wide - 1.
    node.kind = offset % 2 == 0 ? Node::Kind::kHolder : Node::Kind::kLeaf;
    node.index = static_cast<int>(offset / 2) + (offset % 2 == 0 ? 0 : shape_.wide);
  }
  // An unknown id gives kind kNone and original 0, and 0 is also what the parent walks stop at.
  node.original = node.kind == Node::Kind::kNone ? 0 : id;
  return node;
}

// Only ids that have been replaced have an entry; any other original is still its own current id.
std::int64_t ObjectTreeServer::CurrentId(std::int64_t original) const {
  const auto found = current_id_.find(original);
  return found == current_id_.end() ? original : found->second;
}

// The inverse of CurrentId: an id made by next_id_ maps back to the object it stands for, any
// other id to itself.
std::int64_t ObjectTreeServer::OriginalOf(std::int64_t id) const {
  const auto made = original_of_.find(id);
  return made == original_of_.end() ? id : made->second;
}

bool ObjectTreeServer::Gone(const Node& node) const {
  // With nothing deleted this returns at once; otherwise an object counts as gone when it or any
  // object above it, as placed now, is marked deleted, the walk ending at the root, whose parent
  // is 0.
  if (deleted_.empty()) return false;
  for (std::int64_t at = node.original; at != 0; at = ParentOf(at)) {
    if (deleted_.count(at) != 0) return true;
  }
  return false;
}

// Maps a current id to its node: an id no longer current, an unknown id or a gone object gives an
// empty node (id 0).
ObjectTreeServer::Node ObjectTreeServer::Locate(std::int64_t id) const {
  const std::int64_t original = OriginalOf(id);
  // An id replaced since names nothing.
  if (CurrentId(original) != id) return Node();
  Node node = LocateOriginal(original);
  if (node.kind == Node::Kind::kNone || Gone(node)) return Node();
  // The id asked for is kept, since it may differ from the original.
  node.id = id;
  return node;
}

// A path is "|" followed by components separated by "|"; "|" alone names the root.
ObjectTreeServer::Node ObjectTreeServer::LocatePath(const std::string& path) const {
  Node node;
  if (path == "|") return Locate(kRootId);
  std::vector<std::string> components;
  size_t begin = 0;
  // A path not starting with "|" leaves begin short of the end and is refused below; an empty
  // component, as in "||", finds no object by name or by number.
  while (begin < path.size() && path[begin] == '|') {
    const size_t end = std::min(path.find('|', begin + 1), path.size());
    components.push_back(path.substr(begin + 1, end - begin - 1));
    begin = end;
  }
  if (components.empty() || begin != path.size()) return node;
  // Once anything is renamed or moved, names and places no longer follow from the numbers, so each
  // component is matched against the current children from the root down.
  if (!names_.empty() || !moved_to_.empty()) {
    // Renamed or moved objects: each component is looked for among the
    // children as they are now called.
    std::int64_t at = kRootId;
    for (const std::string& component : components) {
      const Node child = ChildNamed(at, component);
      if (child.kind == Node::Kind::kNone) return child;
      at = child.original;
    }
    return Locate(CurrentId(at));
  }
  const int item = NumberAfter(components[0], kItem);
  // Arithmetic lookup: a plain leaf is "|Item n" with nothing below it, for n below `wide`.
  if (item >= 0 && item < shape_.wide && components.size() == 1) return Locate(CurrentId(LeafId(item)));
  const int holder = NumberAfter(components[0], kHolder);
  if (holder >= 0 && holder < shape_.owned && components.size() <= 2) {
    if (components.size() == 1) return Locate(CurrentId(HolderId(holder)));
    // An owned leaf is "|Holder h|Own h", the two numbers equal.
    return NumberAfter(components[1], kOwn) == holder ? Locate(CurrentId(OwnedLeafId(holder))) : node;
  }
  const int chain = NumberAfter(components[0], kChain);
  // A chain path has at most `depth` components, and the levels below "Chain c" must be numbered
  // 1, 2, ... in order: with depth 3, "|Chain 0|Level 1|Level 2" is chain 0 at level 2, while
  // "|Chain 0|Level 2" names nothing.
  if (chain < 0 || chain >= shape_.chains || static_cast<int>(components.size()) > shape_.depth) return node;
  for (size_t l = 1; l < components.size(); ++l) {
    if (NumberAfter(components[l], kLevel) != static_cast<int>(l)) return node;
  }
  // Locate then drops anything deleted, as it does for the paths above.
  return Locate(CurrentId(ChainId(chain, static_cast<int>(components.size()) - 1)));
}

// Default names follow the id layout: an owned leaf is named after its holder's number, and a
// chain's top and lower levels are named differently; the root has an empty name.
std::string ObjectTreeServer::DefaultName(const Node& node) const {
  switch (node.kind) {
    case Node::Kind::kLeaf:
      if (IsOwned(node)) return kOwn + std::to_string(node.index - shape_.wide);
      return kItem + std::to_string(node.index);
    case Node::Kind::kChain:
      return node.level == 0 ? kChain + std::to_string(node.index) : kLevel + std::to_string(node.level);
    case Node::Kind::kHolder:
      return kHolder + std::to_string(node.index);
    default:
      return std::string();
  }
}

std::string ObjectTreeServer::NameOf(const Node& node) const {
  // Keyed by original, so a rename survives a replaced id.
  const auto renamed = names_.find(node.original);
  return renamed != names_.end() ? renamed->second : DefaultName(node);
}

// Built from the parent's path, recursively up to the root: a child of the root gets "|" and its
// name, and a level moved below "Item"-less chain 1 would read "|Chain 1|Level 2" with its current
// names.
std::string ObjectTreeServer::PathOf(const Node& node) const {
  const std::int64_t parent = ParentOf(node);
  if (parent == 0) return "|";
  const std::string above = parent == kRootId ? std::string() : PathOf(LocateOriginal(parent));
  return above + "|" + NameOf(node);
}

ObjectTreeServer::Node ObjectTreeServer::ChildNamed(std::int64_t parentOriginal,
                                                    const std::string& name) const {
  // Deleted descendants stay in their parent's list, so gone children are skipped; the first live
  // child with the name is returned.
  for (const std::int64_t child : ChildrenOf(parentOriginal)) {
    const Node node = LocateOriginal(child);
    if (!Gone(node) && NameOf(node) == name) return node;
  }
  return Node();
}

std::vector<std::int64_t> ObjectTreeServer::ChildrenOf(std::int64_t original) const {
  // Once a list has been changed it is kept in children_ and wins over the computed one.
  const auto changed = children_.find(original);
  if (changed != children_.end()) return changed->second;
  std::vector<std::int64_t> ids;
  const Node node = LocateOriginal(original);
  // The computed order of the root's children is all plain leaves, then chain tops, then holders;
  // a chain level has the next level unless it is the last, a holder has its owned leaf, and a
  // leaf has none.
  if (node.kind == Node::Kind::kRoot) {
    for (int i = 0; i < shape_.wide; ++i) ids.push_back(LeafId(i));
    for (int c = 0; c < shape_.chains && shape_.depth > 0; ++c) ids.push_back(ChainId(c, 0));
    for (int h = 0; h < shape_.owned; ++h) ids.push_back(HolderId(h));
  } else if (node.kind == Node::Kind::kChain && node.level + 1 < shape_.depth) {
    ids.push_back(ChainId(node.index, node.level + 1));
  } else if (node.kind == Node::Kind::kHolder) {
    ids.push_back(OwnedLeafId(node.index));
  }
  return ids;
}

std::int64_t ObjectTreeServer::ParentOf(const Node& node) const {
  // A moved object's parent is where it was moved to; otherwise the parent it was made below.
  if (const auto moved = moved_to_.find(node.original); moved != moved_to_.end()) return moved->second;
  return MadeParentOf(node);
}

// The root and unknown kinds give 0, which ends every upward walk.
std::int64_t ObjectTreeServer::MadeParentOf(const Node& node) const {
  switch (node.kind) {
    case Node::Kind::kLeaf:
      return IsOwned(node) ? HolderId(node.index - shape_.wide) : kRootId;
    case Node::Kind::kChain:
      return node.level == 0 ? kRootId : ChainId(node.index, node.level - 1);
    case Node::Kind::kHolder:
      return kRootId;
    default:
      return 0;
  }
}

// Copies the computed list into children_ the first time a list is changed, so edits have
// something to change and later ChildrenOf calls see them.
std::vector<std::int64_t>& ObjectTreeServer::ChangeableChildren(std::int64_t parentOriginal) {
  const auto changed = children_.find(parentOriginal);
  if (changed != children_.end()) return changed->second;
  return children_[parentOriginal] = ChildrenOf(parentOriginal);
}

void ObjectTreeServer::DeleteSubtree(std::int64_t original, std::vector<std::int64_t>* ids) {
  // Parent first, then each descendant depth-first, by current id; the object-deleted notices go
  // out in this order.
  ids->push_back(CurrentId(original));
  for (const std::int64_t child : ChildrenOf(original)) DeleteSubtree(child, ids);
  // Every descendant is marked too, not only the top, so Gone and ChildNamed skip them even
  // through their own entries.
  deleted_.insert(original);
}

// Called before a change that renames, moves or removes an object, because PathOf uses the current
// names and parents, and Gone would skip it after a removal; every path at or below the object is
// recorded.
void ObjectTreeServer::LosePaths(std::int64_t original) {
  const Node node = LocateOriginal(original);
  if (node.kind == Node::Kind::kNone || Gone(node)) return;
  paths_lost_.push_back(PathOf(node));
  ++paths_lost_count_;
  // Only the latest kPathsLostKept paths are kept, while the count keeps growing; PathsLostSince
  // relies on both.
  if (paths_lost_.size() > kPathsLostKept) paths_lost_.pop_front();
  for (const std::int64_t child : ChildrenOf(original)) LosePaths(child);
}

int ObjectTreeServer::ValueOf(const Node& node) const {
  // A value set by a test or a client wins; otherwise an owned leaf starts at kOwnedDefault and a
  // plain leaf at its index, so leaf 4 reads 4 until changed.
  const auto given = values_.find(node.original);
  if (given != values_.end()) return given->second;
  return IsOwned(node) ? kOwnedDefault : node.index;
}

bool ObjectTreeServer::FillDigest(const Node& node, VPM::GetDigestResponse* digest) const {
  if (node.kind == Node::Kind::kNone) return false;
  digest->set_object_id(node.id);
  // Enabled unless a test disabled it.
  digest->set_enabled(disabled_.count(node.original) == 0);
  if (const auto row = row_ids_.find(node.original); row != row_ids_.end())
    digest->set_database_row_id(row->second);
  if (const auto copied = copied_rows_.find(node.original); copied != copied_rows_.end()) {
    digest->set_copied_from_database_row_id(copied->second);
    digest->set_copied_from_database_uuid(UuidOfRow(copied->second));
  }
  if (const auto info = infos_.find(node.original); info != infos_.end())
    *digest->mutable_object_info() = info->second;
  for (const std::int64_t child : ChildrenOf(node.original)) digest->add_child_id(CurrentId(child));
  if (shape_.values) {
    const auto own = undo_managers_.find(node.original);
    // A refresh notice can give one object its own undo manager; all others share the one held in
    // undo_manager_id_.
    digest->set_undo_manager_id(own != undo_managers_.end() ? own->second : undo_manager_id_.load());
  }
  // Listed from the nearest parent up to and including the root, each by its current id.
  for (std::int64_t above = ParentOf(node); above != 0; above = ParentOf(above))
    digest->add_parent_id(CurrentId(above));
  switch (node.kind) {
    case Node::Kind::kRoot:
      digest->set_full_path("|");
      break;
    case Node::Kind::kLeaf:
      digest->set_name(NameOf(node));
      digest->set_full_path(PathOf(node));
      if (shape_.values) {
        // Each digest another kind, as after the instrument changed the object.
        const int kind = static_cast<int>(digest_calls_.load() % 2);
        digest->set_storage_type_name("Kind " + std::to_string(kind));
        digest->set_child_storage_type_name("Child kind " + std::to_string(kind));
        digest->add_database_type(kind + 1);
      }
      if (shape_.values && IsAlias(node)) {
        // An alias leaf's value is the current id of the object it points to, not a number.
        digest->mutable_value()->set_int_64_value(CurrentId(AliasTarget()));
        digest->set_value_descriptor_id(kAliasDescriptorId);
      } else if (shape_.values) {
        digest->mutable_value()->set_int_value(ValueOf(node));
        // The text only appears once a value has been set; a leaf at its default value has none.
        if (values_.count(node.original) != 0)
          digest->set_value_as_text("Value " + std::to_string(ValueOf(node)));
        digest->set_value_descriptor_id(kLeafDescriptorId);
      }
      // Reassignments are keyed by the current id, so replacing an object drops its reassignment.
      if (const auto reassigned = descriptor_of_.find(node.id); reassigned != descriptor_of_.end())
        digest->set_value_descriptor_id(reassigned->second);
      break;
    case Node::Kind::kChain:
    case Node::Kind::kHolder:
      digest->set_name(NameOf(node));
      digest->set_full_path(PathOf(node));
      break;
    default:
      return false;
  }
  return true;
}

//==============================================================================
bool ObjectTreeServer::PublishChildNotice(const VPM::ServerPublishMessage& notice, std::int64_t named,
                                          std::int64_t moved) {
  // Called with tree_mutex_ held. Without a digest watcher the notice is only published; with one
  // it is numbered from 1, the parent's child ids after it are recorded, and a second notice on
  // kSequenceId carries the number and the named id so a subscriber can tell which notice has
  // which number.
  if (!publisher_.Publish(notice)) return false;
  if (!digest_watcher_) return true;
  ++child_notices_;
  auto after = std::make_shared<std::vector<std::int64_t>>();
  for (const std::int64_t child : ChildrenOf(OriginalOf(notice.object_id())))
    after->push_back(CurrentId(child));
  ChildNotice kept{child_notices_, notice.object_id(),
                   std::make_shared<const VPM::ServerPublishMessage>(notice), std::move(after)};
  child_notices_kept_.push_back(std::move(kept));
  // Only the latest kChildNoticesKept notices are kept; numbers stay consecutive, so a notice's
  // place in the deque is its number minus the first one's.
  if (child_notices_kept_.size() > kChildNoticesKept) child_notices_kept_.pop_front();
  // Far fewer than the child notices, and asked about from further back.
  constexpr std::size_t kNamedKept = 1 << 17;
  // When an entry is dropped, its number becomes the forgotten mark, and NamedSince and MovedSince
  // answer true for anything asked from before it, since they can no longer tell.
  const auto keep = [&](std::deque<std::pair<std::uint64_t, std::int64_t>>& list, std::uint64_t& forgotten,
                        std::int64_t id) {
    if (id == 0) return;
    list.emplace_back(child_notices_, id);
    if (list.size() <= kNamedKept) return;
    forgotten = list.front().first;
    list.pop_front();
  };
  // Only a child-changed notice names an id; a move names the moved object on both of its notices.
  if (notice.has_object_child_changed()) keep(named_, named_forgotten_, named);
  keep(moved_, moved_forgotten_, moved);
  VPM::ServerPublishMessage sequence;
  sequence.set_object_id(kSequenceId);
  sequence.mutable_object_database_id_changed()->set_row_id(static_cast<std::int64_t>(child_notices_));
  sequence.mutable_object_database_id_changed()->set_copied_from_row_id(named);
  return publisher_.Publish(sequence);
}

bool ObjectTreeServer::PublishObjectDeleted(std::int64_t id) {
  // An unknown or gone id has parent 0 and is refused, as is the root.
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(id);
  const std::int64_t parent = ParentOf(node);
  if (parent == 0) return false;
  std::vector<std::int64_t>& siblings = ChangeableChildren(parent);
  const auto at = std::find(siblings.begin(), siblings.end(), node.original);
  if (at == siblings.end()) return false;
  VPM::ServerPublishMessage removed;
  removed.set_object_id(CurrentId(parent));
  // The index is the object's place in the parent's list as it is now, rearrangements included.
  removed.mutable_object_child_deleted()->set_start_index(static_cast<int>(at - siblings.begin()));
  removed.mutable_object_child_deleted()->set_num_objects(1);
  // Paths are recorded before the object leaves the list and is marked deleted, while they still
  // resolve.
  LosePaths(node.original);
  siblings.erase(at);
  std::vector<std::int64_t> ids;
  DeleteSubtree(node.original, &ids);
  bool published = PublishChildNotice(removed, 0);
  // Each notice is published even after one failed; the result is true only when all were.
  for (const std::int64_t gone : ids) published = publisher_.Publish(Deleted(gone)) && published;
  return published;
}

bool ObjectTreeServer::PublishChildrenDeleted(std::int64_t parent, int start, int count) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(parent);
  // A count beyond the end is cut to the children there: with 5 children, start 3 and count 4
  // remove two, and the notice says 2.
  if (node.kind == Node::Kind::kNone || start < 0 || count < 1) return false;
  std::vector<std::int64_t>& children = ChangeableChildren(node.original);
  if (static_cast<size_t>(start) >= children.size()) return false;
  const size_t end = std::min(children.size(), static_cast<size_t>(start) + static_cast<size_t>(count));
  const std::vector<std::int64_t> removedIds(children.begin() + start, children.begin() + end);
  for (const std::int64_t child : removedIds) LosePaths(child);
  children.erase(children.begin() + start, children.begin() + end);
  VPM::ServerPublishMessage removed;
  removed.set_object_id(parent);
  removed.mutable_object_child_deleted()->set_start_index(start);
  removed.mutable_object_child_deleted()->set_num_objects(static_cast<int>(removedIds.size()));
  std::vector<std::int64_t> ids;
  for (const std::int64_t child : removedIds) DeleteSubtree(child, &ids);
  bool published = PublishChildNotice(removed, 0);
  for (const std::int64_t gone : ids) published = publisher_.Publish(Deleted(gone)) && published;
  return published;
}

std::int64_t ObjectTreeServer::PublishChildReplaced(std::int64_t parent, int index) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(parent);
  if (node.kind == Node::Kind::kNone) return 0;
  const std::vector<std::int64_t> children = ChildrenOf(node.original);
  if (index < 0 || static_cast<size_t>(index) >= children.size()) return 0;
  const std::int64_t original = children[static_cast<size_t>(index)];
  const std::int64_t old = CurrentId(original);
  // The object stays where it is in its parent's list, which holds originals; only the id the
  // clients see changes, and the old id then locates nothing.
  const std::int64_t made = next_id_++;
  original_of_[made] = original;
  current_id_[original] = made;
  // A descriptor reassignment belongs to the old id and goes with it.
  descriptor_of_.erase(old);
  VPM::ServerPublishMessage changed;
  changed.set_object_id(parent);
  changed.mutable_object_child_changed()->set_child_index(index);
  changed.mutable_object_child_changed()->set_new_child_object_id(made);
  changed.mutable_object_child_changed()->set_old_child_object_id(old);
  // The old id is the one named, so NamedSince reports it; an object-deleted notice for the old id
  // follows.
  const bool published = PublishChildNotice(changed, old) && publisher_.Publish(Deleted(old));
  return published ? made : 0;
}

bool ObjectTreeServer::PublishChildRefreshed(std::int64_t parent, int index, std::int64_t undoManagerId) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(parent);
  if (node.kind == Node::Kind::kNone) return false;
  const std::vector<std::int64_t> children = ChildrenOf(node.original);
  if (index < 0 || static_cast<size_t>(index) >= children.size()) return false;
  // The child keeps its id: the notice names the same id as old and new, making a client fetch the
  // child again.
  const std::int64_t id = CurrentId(children[static_cast<size_t>(index)]);
  // Zero keeps whatever undo manager the child had.
  if (undoManagerId != 0) undo_managers_[children[static_cast<size_t>(index)]] = undoManagerId;
  VPM::ServerPublishMessage changed;
  changed.set_object_id(parent);
  changed.mutable_object_child_changed()->set_child_index(index);
  changed.mutable_object_child_changed()->set_new_child_object_id(id);
  changed.mutable_object_child_changed()->set_old_child_object_id(id);
  return PublishChildNotice(changed, id);
}

bool ObjectTreeServer::PublishDescriptorReassigned(std::int64_t id, std::int64_t descriptorId) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  if (Locate(id).kind == Node::Kind::kNone) return false;
  // Keyed by the current id; FillDigest, Clip and PublishValueChanged all read it.
  descriptor_of_[id] = descriptorId;
  VPM::ServerPublishMessage reassigned;
  reassigned.set_object_id(id);
  reassigned.mutable_object_value_descriptor_reassigned()->set_value_descriptor_id(descriptorId);
  return publisher_.Publish(reassigned);
}

bool ObjectTreeServer::PublishDescriptorChanged(std::int64_t descriptorId) {
  // Changes nothing here; clients are only told to fetch that descriptor again, and the next
  // leaf-descriptor digest alternates variant anyway.
  VPM::ServerPublishMessage changed;
  changed.set_object_id(descriptorId);
  changed.mutable_parameter_descriptor_changed();
  return publisher_.Publish(changed);
}

bool ObjectTreeServer::PublishUndoStatusChanged(std::int64_t id, const std::string& description) {
  VPM::ServerPublishMessage changed;
  changed.set_object_id(id);
  VPM::UndoStatus* status = changed.mutable_undo_status_changed()->mutable_status();
  status->set_can_undo(true);
  status->set_undo_description(description);
  return publisher_.Publish(changed);
}

bool ObjectTreeServer::PublishRenamed(std::int64_t id, const std::string& name) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(id);
  const std::int64_t parent = ParentOf(node);
  if (parent == 0) return false;
  for (const std::int64_t sibling : ChildrenOf(parent)) {
    const Node other = LocateOriginal(sibling);
    // A live sibling already so named makes the rename fail, leaving names unique among live
    // siblings; the object's own current name does not count.
    if (sibling != node.original && !Gone(other) && NameOf(other) == name) return false;
  }
  // Paths are recorded only when the name really changes, before it does.
  if (name != NameOf(node)) LosePaths(node.original);
  // Going back to the default name removes the entry, so with no other renames or moves LocatePath
  // goes back to arithmetic.
  if (name == DefaultName(node)) {
    names_.erase(node.original);
  } else {
    names_[node.original] = name;
  }
  return publisher_.Publish(Renamed(id, name));
}

std::string ObjectTreeServer::OriginalName(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const auto made = original_of_.find(id);
  // The default name of whatever object the id was issued for, replaced or gone alike; empty for
  // an unknown id.
  return DefaultName(LocateOriginal(made == original_of_.end() ? id : made->second));
}

std::int64_t ObjectTreeServer::PublishLeafRestored(int index, int* leaf) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  std::int64_t original = 0;
  // The first deleted object that is a leaf is restored, by its original; only it comes back, not
  // what was deleted with it.
  for (const std::int64_t gone : deleted_) {
    if (LocateOriginal(gone).kind == Node::Kind::kLeaf) {
      original = gone;
      break;
    }
  }
  if (original == 0) return 0;
  deleted_.erase(original);
  // It comes back below the root, wherever it was when it went.
  moved_to_.erase(original);
  const Node node = LocateOriginal(original);
  std::vector<std::int64_t>& siblings = ChangeableChildren(kRootId);
  // The name it had may have been given to another meanwhile.
  for (const std::int64_t sibling : siblings) {
    if (NameOf(LocateOriginal(sibling)) == NameOf(node)) names_.erase(original);
  }
  // It comes back under a new id; the old one stays unknown, and a reassignment of the old id is
  // dropped.
  const std::int64_t made = next_id_++;
  descriptor_of_.erase(CurrentId(original));
  original_of_[made] = original;
  current_id_[original] = made;
  // An index outside the list is clamped: 99 with 4 children appends at 4, and -1 inserts at 0.
  const int at = std::clamp(index, 0, static_cast<int>(siblings.size()));
  siblings.insert(siblings.begin() + at, original);
  // Tells the caller which leaf came back.
  if (leaf != nullptr) *leaf = node.index;
  VPM::ServerPublishMessage added;
  added.set_object_id(kRootId);
  added.mutable_object_child_added()->set_start_index(at);
  added.mutable_object_child_added()->add_child_object_id(made);
  return PublishChildNotice(added, 0) ? made : 0;
}

// `order[i]` is the new place of the child now at place i: children [a, b, c] with order [2, 0, 1]
// become [b, c, a].
bool ObjectTreeServer::PublishChildrenRearranged(std::int64_t parent, const std::vector<int>& order) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(parent);
  if (node.kind == Node::Kind::kNone) return false;
  std::vector<std::int64_t>& children = ChangeableChildren(node.original);
  if (order.size() != children.size()) return false;
  std::vector<std::int64_t> arranged(children.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    // A wrong length, an out-of-range place or a place used twice is refused before anything
    // changes; a slot still 0 means unused, since no original id is 0.
    if (order[i] < 0 || static_cast<size_t>(order[i]) >= arranged.size() || arranged[order[i]] != 0)
      return false;
    arranged[static_cast<size_t>(order[i])] = children[i];
  }
  children.swap(arranged);
  VPM::ServerPublishMessage rearranged;
  rearranged.set_object_id(parent);
  for (const int position : order) rearranged.mutable_object_child_rearranged()->add_index(position);
  return PublishChildNotice(rearranged, 0);
}

bool ObjectTreeServer::PublishEnablementChanged(std::int64_t id, bool enabled) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(id);
  if (node.kind == Node::Kind::kNone) return false;
  // Stored by original, so it survives a replaced id; the notice is published even when nothing
  // changes.
  if (enabled) {
    disabled_.erase(node.original);
  } else {
    disabled_.insert(node.original);
  }
  VPM::ServerPublishMessage changed;
  changed.set_object_id(id);
  changed.mutable_object_enablement_changed()->set_enabled(enabled);
  return publisher_.Publish(changed);
}

std::string ObjectTreeServer::UuidOfRow(std::int64_t rowId) {
  // Sixteen bytes, the first eight zero and the row id in the last eight, most significant byte
  // first: row 258 ends in bytes 1 and 2.
  std::string uuid(16, '\0');
  for (int i = 0; i < 8; ++i) uuid[static_cast<size_t>(15 - i)] = static_cast<char>(rowId >> (8 * i));
  return uuid;
}

bool ObjectTreeServer::PublishDatabaseIdChanged(std::int64_t id, std::int64_t rowId,
                                                std::int64_t copiedFromRowId) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(id);
  if (node.kind == Node::Kind::kNone) return false;
  // The uuid also goes into the object's info, so digests show it and PublishInfoChanged keeps it.
  row_ids_[node.original] = rowId;
  infos_[node.original].set_uuid(UuidOfRow(rowId));
  // A zero copied-from row means not copied, and drops any earlier one.
  if (copiedFromRowId != 0) {
    copied_rows_[node.original] = copiedFromRowId;
  } else {
    copied_rows_.erase(node.original);
  }
  VPM::ServerPublishMessage changed;
  changed.set_object_id(id);
  VPM::NotifyObjectDatabaseIdChanged* notice = changed.mutable_object_database_id_changed();
  notice->set_uuid(UuidOfRow(rowId));
  notice->set_row_id(rowId);
  if (copiedFromRowId != 0) {
    notice->set_copied_from_uuid(UuidOfRow(copiedFromRowId));
    notice->set_copied_from_row_id(copiedFromRowId);
  }
  return publisher_.Publish(changed);
}

bool ObjectTreeServer::PublishValueChanged(std::int64_t id, int value) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(id);
  // Only clients change an owned leaf.
  if (!shape_.values || node.kind != Node::Kind::kLeaf || IsAlias(node) || IsOwned(node)) return false;
  if (const auto reassigned = descriptor_of_.find(id); reassigned != descriptor_of_.end() &&
                                                       reassigned->second != kLeafDescriptorId &&
                                                       reassigned->second != kOtherLeafDescriptorId)
    return false;
  values_[node.original] = value;
  VPM::ServerPublishMessage changed;
  changed.set_object_id(id);
  changed.mutable_object_value_changed()->mutable_value()->set_int_value(value);
  changed.mutable_object_value_changed()->set_value_as_text("Value " + std::to_string(value));
  return publisher_.Publish(changed);
}

//==============================================================================
int ObjectTreeServer::OwnedIndexOf(std::int64_t id) const {
  // Only owned-leaf ids, at odd offsets from OwnedBase, have an index; holder ids and anything
  // outside the region give -1. Offset 5 gives index 2.
  if (shape_.owned <= 0 || id < OwnedBase() ||
      id >= OwnedBase() + 2 * static_cast<std::int64_t>(shape_.owned) || (id - OwnedBase()) % 2 == 0)
    return -1;
  return static_cast<int>((id - OwnedBase()) / 2);
}

int ObjectTreeServer::DatabaseValue(std::int64_t row) {
  // Rows cycle through four values: rows 1 and 5 give 0, row 2 gives 1, row 3 the owned default
  // and row 4 the leaf maximum. Callers pass only rows from 1 to kDatabaseRows.
  static constexpr int kValues[] = {0, 1, kOwnedDefault, kLeafMaximum};
  return kValues[static_cast<std::size_t>(row - 1) % 4];
}

int ObjectTreeServer::Clip(const Node& node, std::int64_t value) const {
  // The top is the maximum of the descriptor the object has now: the leaf maximum unless
  // reassigned to the other leaf's descriptor or to the spare one, whose top is 15. Values are
  // clamped to 0 at the bottom, so 300 under the spare descriptor becomes 15.
  std::int64_t top = kLeafMaximum;
  if (const auto reassigned = descriptor_of_.find(node.id); reassigned != descriptor_of_.end()) {
    if (reassigned->second == kOtherLeafDescriptorId) top = kOtherLeafMaximum;
    if (reassigned->second == kSpareDescriptorId) top = 15;
  }
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, top));
}

void ObjectTreeServer::SetOwned(const Node& node, int value, const std::string& what, bool alwaysPublished,
                                std::vector<VPM::ServerPublishMessage>* notices) {
  const int before = ValueOf(node);
  values_[node.original] = value;
  OwnedLeafRecord& record = owned_records_[node.index - shape_.wide];
  // Cleared for every kind of change; the step handler sets it again after its own call.
  record.lastByStep = false;
  record.last.push_back(what + ": " + std::to_string(before) + " to " + std::to_string(value));
  // Keeps the latest kOwnedCallsKept descriptions, oldest dropped first.
  if (record.last.size() > kOwnedCallsKept) record.last.erase(record.last.begin());
  // Recall passes false, so only leaves whose value really changes get a notice; direct writes
  // always get one.
  if (!alwaysPublished && before == value) return;
  VPM::ServerPublishMessage changed;
  changed.set_object_id(node.id);
  changed.mutable_object_value_changed()->mutable_value()->set_int_value(value);
  changed.mutable_object_value_changed()->set_value_as_text("Value " + std::to_string(value));
  // Queued rather than published: Answer publishes them after the reply has gone, as the
  // instrument orders them.
  notices->push_back(std::move(changed));
}

bool ObjectTreeServer::AnswerOwnedCall(const std::string& call, const RpcRequest& request,
                                       std::string* payload,
                                       std::vector<VPM::ServerPublishMessage>* notices) {
  // False for anything this does not answer, which makes Answer reply "not implemented";
  // "ObjectService." is 14 characters.
  if (shape_.owned <= 0 || !shape_.values || call.compare(0, 14, "ObjectService.") != 0) return false;
  const std::string method = call.substr(14);
  // The owned leaf a request names, the tree's lock held.
  const auto owned = [this](const VPM::ObjectPath& path) {
    // By id or by path; anything but a live owned leaf gives an empty node, so calls on other
    // objects are not answered here.
    const Node node =
        path.object_path_type_case() == VPM::ObjectPath::kId ? Locate(path.id()) : LocatePath(path.path());
    return IsOwned(node) ? node : Node();
  };
  std::lock_guard<std::mutex> lock(tree_mutex_);
  if (method == "SetValue") {
    VPM::SetValueRequest in;
    in.ParseFromString(request.payload);
    const Node node = owned(in.object_path());
    if (node.kind == Node::Kind::kNone) return false;
    // Every SetValue on an owned leaf counts as a write, even one refused for not carrying an int.
    ++owned_writes_;
    ++owned_records_[node.index - shape_.wide].writes;
    VPM::SetValueResponse out;
    if (in.value().value_type_case() == VPM::Value::kIntValue) {
      SetOwned(node, Clip(node, in.value().int_value()), "SetValue " + std::to_string(in.value().int_value()),
               true, notices);
    } else {
      out.set_result(VPM::RESULT_WRONG_PARAMETER);
    }
    *payload = out.SerializeAsString();
  } else if (method == "SetValueByRelativeSteps") {
    VPM::SetValueByRelativeStepsRequest in;
    in.ParseFromString(request.payload);
    const Node node = owned(in.object_path());
    if (node.kind == Node::Kind::kNone) return false;
    // Coarse steps count ten each: at 40, a coarse step of -3 goes to 10, and the result is
    // clipped as any write is.
    const std::int64_t steps = static_cast<std::int64_t>(in.step()) * (in.coarse_change() ? 10 : 1);
    SetOwned(node, Clip(node, ValueOf(node) + steps), "step " + std::to_string(steps), true, notices);
    owned_records_[node.index - shape_.wide].lastByStep = true;
    *payload = VPM::SetValueByRelativeStepsResponse().SerializeAsString();
  } else if (method == "RecallDefaultSettings") {
    VPM::RecallDefaultSettingsRequest in;
    in.ParseFromString(request.payload);
    const VPM::ObjectPath& path = in.object_path();
    // The named object may be of any kind; every live owned leaf at or below it is reset.
    const Node top =
        path.object_path_type_case() == VPM::ObjectPath::kId ? Locate(path.id()) : LocatePath(path.path());
    std::vector<Node> below;
    // An explicit stack over original ids; gone objects are passed over but their children still
    // looked through, and Gone skips those too.
    for (std::vector<std::int64_t> pending{top.original};
         top.kind != Node::Kind::kNone && !pending.empty();) {
      const Node at = LocateOriginal(pending.back());
      pending.pop_back();
      if (IsOwned(at) && !Gone(at)) below.push_back(Locate(CurrentId(at.original)));
      for (const std::int64_t child : ChildrenOf(at.original)) pending.push_back(child);
    }
    // No owned leaf below, or no such object, gives "not implemented", as for other objects this
    // does not own.
    if (below.empty()) return false;
    for (const Node& node : below)
      SetOwned(node, kOwnedDefault, "recall of " + std::to_string(top.id), false, notices);
    VPM::RecallDefaultSettingsResponse out;
    out.set_had_default_settings(true);
    *payload = out.SerializeAsString();
  } else if (method == "WriteToBuffer") {
    VPM::WriteToBufferRequest in;
    in.ParseFromString(request.payload);
    const Node node = owned(in.object_path());
    if (node.kind == Node::Kind::kNone) return false;
    VPM::Value value;
    // The buffer is the serialized value message, which ReadFromBuffer parses back.
    value.set_int_value(ValueOf(node));
    VPM::WriteToBufferResponse out;
    out.set_buffer(value.SerializeAsString());
    *payload = out.SerializeAsString();
  } else if (method == "ReadFromBuffer") {
    VPM::ReadFromBufferRequest in;
    in.ParseFromString(request.payload);
    const Node node = owned(in.object_path());
    if (node.kind == Node::Kind::kNone) return false;
    VPM::Value value;
    VPM::ReadFromBufferResponse out;
    // A buffer that is not a value message, or holds no int, is refused with a file-content error
    // and changes nothing.
    if (value.ParseFromString(in.buffer()) && value.value_type_case() == VPM::Value::kIntValue) {
      SetOwned(node, Clip(node, value.int_value()), "buffer of " + std::to_string(value.int_value()), true,
               notices);
    } else {
      out.set_result(VPM::RESULT_FILE_CONTENT_ERROR);
    }
    *payload = out.SerializeAsString();
  } else if (method == "CopyFromDatabase") {
    VPM::CopyFromDatabaseRequest in;
    in.ParseFromString(request.payload);
    const Node node = owned(in.object_path());
    if (node.kind == Node::Kind::kNone) return false;
    VPM::CopyFromDatabaseResponse out;
    // Rows outside 1 to kDatabaseRows are answered with "no object" and change nothing.
    if (in.database_row_id() >= 1 && in.database_row_id() <= kDatabaseRows) {
      SetOwned(node, Clip(node, DatabaseValue(in.database_row_id())),
               "copy of row " + std::to_string(in.database_row_id()), true, notices);
    } else {
      out.set_result(VPM::RESULT_NO_OBJECT);
    }
    *payload = out.SerializeAsString();
  } else if (method == "SuggestValue") {
    VPM::SuggestValueRequest in;
    in.ParseFromString(request.payload);
    // Answered with an empty response; the value is not changed.
    if (owned(in.object_path()).kind == Node::Kind::kNone) return false;
    *payload = VPM::SuggestValueResponse().SerializeAsString();
  } else {
    return false;
  }
  return true;
}

// `index` is the holder's number, from 0; a leaf never written gets an empty record, with its
// value filled in either way.
ObjectTreeServer::OwnedLeafRecord ObjectTreeServer::OwnedLeaf(int index) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  OwnedLeafRecord record;
  if (const auto found = owned_records_.find(index); found != owned_records_.end()) record = found->second;
  record.value = ValueOf(LocateOriginal(OwnedLeafId(index)));
  return record;
}

std::uint64_t ObjectTreeServer::OwnedWrites() const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  return owned_writes_;
}

bool ObjectTreeServer::PublishInfoChanged(std::int64_t id, VPM::ObjectInfo info) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(id);
  if (node.kind == Node::Kind::kNone) return false;
  VPM::ObjectInfo& held = infos_[node.original];
  // The uuid set by a database-id change is kept, whatever the info given carries, and the notice
  // carries it too.
  info.set_uuid(held.uuid());
  held = info;
  VPM::ServerPublishMessage changed;
  changed.set_object_id(id);
  *changed.mutable_object_info_changed()->mutable_info() = info;
  return publisher_.Publish(changed);
}

bool ObjectTreeServer::PublishMoved(std::int64_t id, std::int64_t parent, int index) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node moved = Locate(id);
  const Node to = Locate(parent);
  // Only leaves and chain levels move, and only into the root or a chain level.
  if ((moved.kind != Node::Kind::kLeaf && moved.kind != Node::Kind::kChain) ||
      (to.kind != Node::Kind::kRoot && to.kind != Node::Kind::kChain))
    return false;
  // Never below itself.
  for (std::int64_t at = to.original; at != 0; at = ParentOf(at)) {
    if (at == moved.original) return false;
  }
  const std::int64_t from = ParentOf(moved);
  // A move within the same parent is refused; rearranging is a separate notice.
  if (from == to.original) return false;
  // Its name may be a new sibling's already.
  if (ChildNamed(to.original, NameOf(moved)).kind != Node::Kind::kNone) return false;
  std::vector<std::int64_t>& siblings = ChangeableChildren(from);
  const auto at = std::find(siblings.begin(), siblings.end(), moved.original);
  if (at == siblings.end()) return false;
  // Paths of the object and everything below it are recorded before the parent changes.
  LosePaths(moved.original);
  VPM::ServerPublishMessage removed;
  removed.set_object_id(CurrentId(from));
  removed.mutable_object_child_deleted()->set_start_index(static_cast<int>(at - siblings.begin()));
  removed.mutable_object_child_deleted()->set_num_objects(1);
  siblings.erase(at);
  std::vector<std::int64_t>& children = ChangeableChildren(to.original);
  // Clamped as for a restore: an index past the end appends.
  const int place = std::clamp(index, 0, static_cast<int>(children.size()));
  children.insert(children.begin() + place, moved.original);
  // Back under the parent it was made below, the entry goes, so ParentOf falls back to arithmetic
  // and, with nothing else moved or renamed, LocatePath does too.
  if (to.original == MadeParentOf(moved)) {
    moved_to_.erase(moved.original);
  } else {
    moved_to_[moved.original] = to.original;
  }
  // Every chain level an object was ever moved below is remembered for AncestorIdsEver.
  if (to.original != kRootId) moved_below_[moved.original].insert(to.original);
  VPM::ServerPublishMessage added;
  added.set_object_id(parent);
  added.mutable_object_child_added()->set_start_index(place);
  added.mutable_object_child_added()->add_child_object_id(id);
  // Removal, then addition, both naming the moved id, so MovedSince finds it; the second is not
  // published if the first fails.
  return PublishChildNotice(removed, 0, id) && PublishChildNotice(added, 0, id);
}

// Publishes a child-list notice that does not fit the list as it is, to see how clients cope; the
// tree itself is not changed, and `pick` chooses among variations deterministically.
bool ObjectTreeServer::PublishOddNotice(std::int64_t parent, OddNotice kind, std::uint32_t pick) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(parent);
  if (node.kind == Node::Kind::kNone) return false;
  std::vector<std::int64_t> ids;
  // The places of the children that have none of their own: a child-changed
  // notice makes a client forget what it holds below the old child.
  std::vector<int> leaves;
  for (const std::int64_t child : ChildrenOf(node.original)) {
    if (ChildrenOf(child).empty()) leaves.push_back(static_cast<int>(ids.size()));
    ids.push_back(CurrentId(child));
  }
  const int n = static_cast<int>(ids.size());
  // Callers check that leaves is not empty first.
  const auto someLeaf = [&](std::uint32_t at) { return leaves[at % leaves.size()]; };
  VPM::ServerPublishMessage notice;
  notice.set_object_id(parent);
  const auto order = [&](int length) {
    auto* rearranged = notice.mutable_object_child_rearranged();
    for (int i = 0; i < length; ++i) rearranged->add_index(i);
    return rearranged;
  };
  const auto changed = [&](int index, std::int64_t newId, std::int64_t oldId) {
    auto* change = notice.mutable_object_child_changed();
    change->set_child_index(index);
    change->set_new_child_object_id(newId);
    change->set_old_child_object_id(oldId);
  };
  std::int64_t named = 0;
  switch (kind) {
    case OddNotice::kListedTwice: {
      if (n < 2 || leaves.empty()) return false;
      const int i = someLeaf(pick);
      // j is i plus 1 to n - 1, wrapped, so never i: with 4 children, leaves at places 1 and 3 and
      // pick 9, i is 3 and j is 1, putting child 1's id at place 3 as well.
      const int j = (i + 1 + static_cast<int>(pick / 7 % static_cast<std::uint32_t>(n - 1))) % n;
      changed(i, ids[static_cast<size_t>(j)], ids[static_cast<size_t>(i)]);
      if (!PublishChildNotice(notice, ids[static_cast<size_t>(i)])) return false;
      // What follows does not fit, so that a client reads the list again.
      notice.Clear();
      notice.set_object_id(parent);
      // Here pick 9 gives 9 / 3 % 2 = 1, an order of length n + 1.
      order(pick / 3 % 2 == 0 ? n - 1 : n + 1);
      return PublishChildNotice(notice, 0);
    }
    case OddNotice::kOrderOfAnotherLength: {
      // Shorter by one or two (down to none), or longer by one or two.
      const int by = 1 + static_cast<int>(pick / 2 % 2);
      // Even picks shorten, down to none: n 1 and pick 2 give an order of length 0; odd picks or
      // an empty list lengthen.
      order(pick % 2 == 0 && n > 0 ? std::max(0, n - by) : n + by);
      break;
    }
    case OddNotice::kOrderNotAPermutation: {
      if (n < 2) return false;
      auto* rearranged = order(n);
      const int i = static_cast<int>(pick % static_cast<std::uint32_t>(n));
      // The identity order with one place copied from its neighbour, so one place appears twice: n
      // 3 and pick 4 give [0, 2, 2].
      rearranged->set_index(i, rearranged->index((i + 1) % n));
      break;
    }
    case OddNotice::kOldIdNotListed: {
      if (leaves.empty()) return false;
      const int i = someLeaf(pick);
      // The old id another such child's or none's; the new one the child's
      // own, or another child's.
      const int other = someLeaf(pick / 3 + 1);
      const std::int64_t old =
          other != i && pick / 3 % 2 == 0 ? ids[static_cast<size_t>(other)] : next_odd_id_++;
      // Named, so NamedSince reports the id the notice pretends was replaced.
      named = old;
      changed(i, ids[static_cast<size_t>(pick / 5 % 2 == 0 ? i : (i + n - 1) % n)], old);
      break;
    }
    case OddNotice::kInsertionOutside: {
      auto* added = notice.mutable_object_child_added();
      // Before the start (-1 or -2) or past the end (n + 1 to n + 3), with an id no child has.
      added->set_start_index(pick % 3 == 0 ? -1 - static_cast<int>(pick / 3 % 2)
                                           : n + 1 + static_cast<int>(pick / 3 % 3));
      added->add_child_object_id(next_odd_id_++);
      break;
    }
    case OddNotice::kRemovalOutside: {
      if (n < 1) return false;
      auto* removed = notice.mutable_object_child_deleted();
      // From the last on, or from past the end.
      removed->set_start_index(pick % 2 == 0 ? n - 1 : n + static_cast<int>(pick / 2 % 3));
      removed->set_num_objects(2 + static_cast<int>(pick / 6 % 3));
      break;
    }
  }
  // Through PublishChildNotice, so these are numbered and kept like real notices when a watcher is
  // set.
  return PublishChildNotice(notice, named);
}

void ObjectTreeServer::DelayReplies(const std::string& service, const std::string& method,
                                    std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(delays_mutex_);
  // Keyed by "Service.Method"; zero or less removes the delay, and later replies to that call are
  // sent at once again.
  if (delay.count() > 0) {
    delays_ms_[service + "." + method] = static_cast<int>(delay.count());
  } else {
    delays_ms_.erase(service + "." + method);
  }
}

bool ObjectTreeServer::Describe(std::int64_t id, std::string* name, std::string* path) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = Locate(id);
  if (node.kind == Node::Kind::kNone) return false;
  if (name != nullptr) *name = NameOf(node);
  if (path != nullptr) *path = PathOf(node);
  return true;
}

std::int64_t ObjectTreeServer::CurrentIdOf(std::int64_t original) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Node node = LocateOriginal(original);
  // Zero for unknown or gone objects; otherwise the id clients see now for an original.
  if (node.kind == Node::Kind::kNone || Gone(node)) return 0;
  return CurrentId(original);
}

bool ObjectTreeServer::DigestOf(std::int64_t id, VPM::GetDigestResponse* digest) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // Does not count as a GetDigest call, so it does not change which storage kind the next answer
  // shows.
  return FillDigest(Locate(id), digest);
}

std::vector<std::int64_t> ObjectTreeServer::ObjectIds() const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  std::vector<std::int64_t> ids;
  // Pre-order from the root by current ids; children are pushed in reverse so they come off the
  // stack in list order.
  std::vector<std::int64_t> below{kRootId};
  while (!below.empty()) {
    const std::int64_t original = below.back();
    below.pop_back();
    ids.push_back(CurrentId(original));
    const std::vector<std::int64_t> children = ChildrenOf(original);
    below.insert(below.end(), children.rbegin(), children.rend());
  }
  return ids;
}

std::vector<std::int64_t> ObjectTreeServer::AncestorIdsEver(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // Above the object, and above each object above it, is the parent it has,
  // the one it was made below and those it was moved below.
  std::set<std::int64_t> originals;
  std::vector<std::int64_t> from{OriginalOf(id)};
  while (!from.empty()) {
    const std::int64_t at = from.back();
    from.pop_back();
    std::vector<std::int64_t> above{ParentOf(at), MadeParentOf(LocateOriginal(at))};
    if (const auto moved = moved_below_.find(at); moved != moved_below_.end())
      above.insert(above.end(), moved->second.begin(), moved->second.end());
    for (const std::int64_t parent : above) {
      if (parent != 0 && originals.insert(parent).second) from.push_back(parent);
    }
  }
  std::vector<std::int64_t> ids(originals.begin(), originals.end());
  // Every id ever issued for those objects is added, former and current, so a client holding an
  // old id is covered too.
  for (const auto& [made, of] : original_of_) {
    if (originals.count(of) != 0) ids.push_back(made);
  }
  return ids;
}

std::int64_t ObjectTreeServer::IdAt(const std::string& path) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // Zero when the path names nothing live.
  return LocatePath(path).id;
}

std::uint64_t ObjectTreeServer::PathsLost() const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  return paths_lost_count_;
}

std::vector<std::string> ObjectTreeServer::PathsLostSince(std::uint64_t after) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // `after` is an earlier PathsLost count: with the count at 10 and `after` 7 the last three paths
  // come back, but never more than are kept, and an `after` beyond the count gives none.
  const std::uint64_t kept =
      std::min<std::uint64_t>(paths_lost_.size(), paths_lost_count_ - std::min(after, paths_lost_count_));
  return std::vector<std::string>(paths_lost_.end() - static_cast<std::ptrdiff_t>(kept), paths_lost_.end());
}

//==============================================================================
std::string ObjectTreeServer::LastAskerOf(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  const auto found = last_asker_.find(id);
  return found == last_asker_.end() ? std::string() : found->second;
}

void ObjectTreeServer::Watch(const std::string& identity, std::int64_t id, bool park) {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  // One client identity at a time; an empty identity watches none.
  watched_identity_ = identity;
  watched_id_ = id;
  park_ = park;
  // Starting a watch forgets the digests recorded for the previous one.
  watched_digests_.clear();
  // Counting a release lets go of every answer parked under the previous watch.
  ++releases_;
}

std::uint64_t ObjectTreeServer::WatchedDigests(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  const auto found = watched_digests_.find(id);
  return found == watched_digests_.end() ? 0 : found->second.size();
}

std::vector<std::chrono::steady_clock::time_point> ObjectTreeServer::WatchedDigestTimes(
    std::int64_t id) const {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  const auto found = watched_digests_.find(id);
  return found == watched_digests_.end() ? std::vector<std::chrono::steady_clock::time_point>()
                                         : found->second;
}

void ObjectTreeServer::ReleaseParked() {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  ++releases_;
}

std::uint64_t ObjectTreeServer::Watched(const RpcRequest& request, std::int64_t id) {
  std::lock_guard<std::mutex> lock(watch_mutex_);
  // Recorded for every GetDigest by id, watched or not.
  last_asker_[id] = request.identity;
  if (watched_identity_.empty() || request.identity != watched_identity_) return 0;
  watched_digests_[id].push_back(std::chrono::steady_clock::now());
  // An answer parked with releases_ + 1 waits for the next ReleaseParked or Watch: with releases_
  // at 3 it is parked until 4.
  return park_ && id == watched_id_ ? releases_ + 1 : 0;
}

void ObjectTreeServer::SendReleased() {
  // Runs on the server thread only, which is the only one touching parked_.
  if (parked_.empty()) return;
  std::uint64_t releases = 0;
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    releases = releases_;
  }
  // In the order kept back.
  const auto kept = std::stable_partition(parked_.begin(), parked_.end(),
                                          [&](const Parked& parked) { return parked.release > releases; });
  for (auto parked = kept; parked != parked_.end(); ++parked)
    RpcRouterCodec::Send(router_, parked->identity, parked->frames);
  parked_.erase(kept, parked_.end());
}

void ObjectTreeServer::WatchChildNotices(DigestWatcher watcher) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // Setting a watcher turns on the numbering and keeping of child notices; Answer takes a copy
  // under the lock and calls it without.
  digest_watcher_ = std::move(watcher);
}

std::uint64_t ObjectTreeServer::ChildNotices() const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  return child_notices_;
}

bool ObjectTreeServer::ChildNoticeAt(std::uint64_t number, ChildNotice* notice) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // Numbers start at 1; a number dropped from the kept ones or not yet published gives false.
  if (child_notices_kept_.empty() || number < child_notices_kept_.front().number || number > child_notices_)
    return false;
  *notice = child_notices_kept_[static_cast<std::size_t>(number - child_notices_kept_.front().number)];
  return true;
}

bool ObjectTreeServer::ChildNoticesAbout(std::int64_t parent, std::uint64_t after, std::uint64_t upTo,
                                         std::vector<std::uint64_t>* numbers) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  numbers->clear();
  // An empty range is answered at once, even when nothing is kept.
  if (upTo <= after) return true;
  // False when part of the range has already been dropped, since it can no longer be checked;
  // numbers past the last published are left out.
  if (child_notices_kept_.empty() || after + 1 < child_notices_kept_.front().number) return false;
  for (std::uint64_t number = after + 1; number <= upTo && number <= child_notices_; ++number) {
    const ChildNotice& kept =
        child_notices_kept_[static_cast<std::size_t>(number - child_notices_kept_.front().number)];
    // `parent` is compared with the id the notice was published about.
    if (kept.parent == parent) numbers->push_back(number);
  }
  return true;
}

bool ObjectTreeServer::NamedSince(std::uint64_t after, const std::vector<std::int64_t>& ids) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // Entries after `after` may have been dropped, so the answer is a cautious true.
  if (after < named_forgotten_) return true;
  // Newest first, stopping at the first entry not after `after`.
  for (auto entry = named_.rbegin(); entry != named_.rend() && entry->first > after; ++entry) {
    if (std::find(ids.begin(), ids.end(), entry->second) != ids.end()) return true;
  }
  return false;
}

bool ObjectTreeServer::MovedSince(std::uint64_t after, std::int64_t moved) const {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // Same reasoning and walk as NamedSince, for moves.
  if (after < moved_forgotten_) return true;
  for (auto entry = moved_.rbegin(); entry != moved_.rend() && entry->first > after; ++entry) {
    if (entry->second == moved) return true;
  }
  return false;
}

//==============================================================================
void ObjectTreeServer::FillDescriptorDigest(std::int64_t id,
                                            VPM::GetParameterDescriptorDigestResponse* digest) {
  VPM::ParameterDescriptor* descriptor = digest->mutable_value_descriptor();
  const auto addBreakPoint = [descriptor](float position, int value) {
    VPM::PiecewiseLinearControlTaper::BreakPoint* point =
        descriptor->mutable_control_taper()->mutable_piecewise_linear()->add_break_point();
    point->set_control_position(position);
    point->mutable_value()->set_int_value(value);
  };
  if (id == kLeafDescriptorId) {
    {
      std::lock_guard<std::mutex> lock(leaf_descriptor_mutex_);
      descriptor->set_name(leaf_descriptor_name_);
    }
    // Each digest of the leaf descriptor alternates variant: even calls have every value valid and
    // two groups, odd ones only even values valid, three groups and a middle break point, as after
    // a change on the instrument.
    const int variant = static_cast<int>(leaf_descriptor_digests_++ % 2);
    descriptor->set_type(VPM::ParameterDescriptor::NUMERIC_INT);
    descriptor->mutable_min_value()->set_int_value(0);
    descriptor->mutable_max_value()->set_int_value(kLeafMaximum);
    for (const std::string& name : LeafValueGroupNames(variant)) descriptor->add_value_group_name(name);
    for (int value = 0; value <= kLeafMaximum; ++value) {
      // A value's group is its share of the travel: value * 2 / (max + 1) puts the lower half in
      // group 0, value * 3 / (max + 1) the lower third.
      digest->add_value_group(variant == 0 ? value * 2 / (kLeafMaximum + 1) : value * 3 / (kLeafMaximum + 1));
      if (variant == 0 || value % 2 == 0) digest->add_valid_value()->set_int_value(value);
    }
    addBreakPoint(0.0f, 0);
    if (variant == 1) addBreakPoint(0.5f, 100);
    addBreakPoint(1.0f, kLeafMaximum);
    digest->set_associated_root_object_id(AliasTarget());
    digest->add_associated_database_type(variant + 1);
  } else if (id == kOtherLeafDescriptorId) {
    descriptor->set_name("Other leaf");
    descriptor->set_type(VPM::ParameterDescriptor::NUMERIC_INT);
    descriptor->mutable_min_value()->set_int_value(0);
    descriptor->mutable_max_value()->set_int_value(255);
    descriptor->add_value_group_name(OtherLeafValueGroupName());
    addBreakPoint(0.0f, 0);
    addBreakPoint(1.0f, 255);
  } else if (id == kSpareDescriptorId) {
    descriptor->set_name("Spare");
    descriptor->set_type(VPM::ParameterDescriptor::NUMERIC_INT);
    descriptor->mutable_min_value()->set_int_value(0);
    descriptor->mutable_max_value()->set_int_value(15);
  } else if (id == kAliasDescriptorId) {
    descriptor->set_name("Alias");
    descriptor->set_type(VPM::ParameterDescriptor::OBJECT_ALIAS);
  } else {
    // An unknown descriptor gives a response with only "no object"; in a multiple-digest answer
    // this applies to that entry alone.
    digest->Clear();
    digest->set_result(VPM::RESULT_NO_OBJECT);
  }
}

// Blocks the server thread, so nothing is answered and no deferred or parked reply sent until the
// delay ends or the server stops; holding_ lets tests see it.
void ObjectTreeServer::Hold(int delayMs) {
  holding_ = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  while (!stop_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  holding_ = false;
}

bool ObjectTreeServer::Asks(const RpcRequest& request, Question question, std::int64_t id) const {
  const std::string call = request.header.service() + "." + request.header.method();
  switch (question) {
    case Question::kObjectDigest: {
      if (call != "ObjectService.GetDigest") return false;
      VPM::GetDigestRequest digestRequest;
      digestRequest.ParseFromString(request.payload);
      const VPM::ObjectPath& path = digestRequest.object_path();
      std::lock_guard<std::mutex> lock(tree_mutex_);
      // Resolved as Answer resolves it, by id or by path, under the tree's lock.
      const Node node =
          path.object_path_type_case() == VPM::ObjectPath::kId ? Locate(path.id()) : LocatePath(path.path());
      // An empty node has id 0, so a request for something gone matches only id 0.
      return node.id == id;
    }
    case Question::kDescriptorDigest: {
      if (call == "ParameterDescriptorService.GetDigest") {
        VPM::GetParameterDescriptorDigestRequest descriptorRequest;
        descriptorRequest.ParseFromString(request.payload);
        return descriptorRequest.value_descriptor_id() == id;
      }
      if (call != "ParameterDescriptorService.GetMultipleDigests") return false;
      VPM::GetParameterDescriptorMultipleDigestsRequest multipleRequest;
      multipleRequest.ParseFromString(request.payload);
      const auto& ids = multipleRequest.value_descriptor_id();
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    case Question::kUndoStatus: {
      if (call != "UndoService.GetStatus") return false;
      VPM::GetStatusRequest statusRequest;
      statusRequest.ParseFromString(request.payload);
      return statusRequest.undo_manager_id() == id;
    }
  }
  return false;
}

// One-shot: when armed for this question and id, it is disarmed and the server waits, before the
// current answer is sent, to see whether the client asks the same thing again within the bound.
void ObjectTreeServer::HoldIfAskedAgainAwaited(Question question, std::int64_t id) {
  AskedAgain hold;
  {
    std::lock_guard<std::mutex> lock(asked_again_mutex_);
    if (!asked_again_.armed || asked_again_.question != question || asked_again_.id != id) return;
    hold = asked_again_;
    asked_again_.armed = false;
  }
  holding_ = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold.bound_ms);
  bool asked = false;
  while (!stop_ && !asked && std::chrono::steady_clock::now() < until) {
    zmq::pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(5)) <= 0) continue;
    // Requests arriving meanwhile are queued in waiting_ rather than answered; Run answers them in
    // order afterwards, before reading more, and malformed ones are dropped.
    RpcRequest next = RpcRouterCodec::Decode(RpcRouterCodec::ReceiveFrames(router_));
    if (!next.well_formed) continue;
    asked = Asks(next, question, id);
    waiting_.push_back(std::move(next));
  }
  // Counts how often a client asked again before being answered.
  if (asked) ++asked_again_while_held_;
  holding_ = false;
}

void ObjectTreeServer::Run() {
  while (!stop_) {
    // Due deferred replies and released parked replies go out first on every turn.
    SendDeferred();
    SendReleased();
    // Requests queued while held are answered before the socket is read again, keeping the order
    // they came in.
    if (!waiting_.empty()) {
      const RpcRequest request = std::move(waiting_.front());
      waiting_.pop_front();
      Answer(request);
      continue;
    }
    // Woken in time for the next deferred answer, and soon after a release.
    auto wait = std::chrono::milliseconds(parked_.empty() ? 50 : 2);
    const auto now = std::chrono::steady_clock::now();
    for (const Deferred& deferred : deferred_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deferred.due - now);
      // Shortened to the next deferred reply's due time, never below zero.
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    zmq::pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, wait) <= 0) continue;
    const RpcRequest request = RpcRouterCodec::Decode(RpcRouterCodec::ReceiveFrames(router_));
    if (request.well_formed) Answer(request);
  }
}

void ObjectTreeServer::SendDeferred() {
  if (deferred_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // In the order they are due; those due at once in the order of their calls.
  std::stable_sort(deferred_.begin(), deferred_.end(),
                   [](const Deferred& a, const Deferred& b) { return a.due < b.due; });
  size_t sent = 0;
  for (; sent < deferred_.size() && deferred_[sent].due <= now; ++sent)
    RpcRouterCodec::Send(router_, deferred_[sent].identity, deferred_[sent].frames);
  deferred_.erase(deferred_.begin(), deferred_.begin() + static_cast<std::ptrdiff_t>(sent));
}

void ObjectTreeServer::Answer(const RpcRequest& request) {
  ++calls_;
  const std::string call = request.header.service() + "." + request.header.method();
  std::string payload;
  bool known = true;
  // Non-zero: the answer is kept back (Watch) until that release.
  std::uint64_t parkUntil = 0;
  // Published once the answer has gone (AnswerOwnedCall).
  std::vector<VPM::ServerPublishMessage> notices;
  if (call == "ClientService.IdentifyServer") {
    VPM::ClientIdentifyServerResponse response;
    response.set_product_name("object tree");
    payload = response.SerializeAsString();
    // A one-shot hold: the reply is built but not sent until the hold ends, and nothing else is
    // answered meanwhile.
    if (const int delay = held_identify_ms_.exchange(0); delay != 0) Hold(delay);
  } else if (call == "ClientService.Add") {
    VPM::ClientAddResponse response;
    {
      std::lock_guard<std::mutex> lock(registrations_mutex_);
      // Client ids are handed out in increasing order and remembered until removed.
      response.set_client_id(next_client_id_);
      registrations_.insert(next_client_id_++);
    }
    payload = response.SerializeAsString();
    if (const int delay = held_registration_ms_.exchange(0); delay != 0) Hold(delay);
  } else if (call == "ClientService.Remove") {
    VPM::ClientRemoveRequest removeRequest;
    removeRequest.ParseFromString(request.payload);
    {
      std::lock_guard<std::mutex> lock(registrations_mutex_);
      registrations_.erase(removeRequest.client_id());
    }
    payload = VPM::ClientRemoveResponse().SerializeAsString();
  } else if (call == "ObjectService.GetDigest") {
    ++digest_calls_;
    VPM::GetDigestRequest digestRequest;
    digestRequest.ParseFromString(request.payload);
    const VPM::ObjectPath& path = digestRequest.object_path();
    VPM::GetDigestResponse response;
    std::int64_t held = 0;
    DigestWatcher watcher;
    std::uint64_t published = 0;
    {
      std::lock_guard<std::mutex> lock(tree_mutex_);
      const Node node =
          path.object_path_type_case() == VPM::ObjectPath::kId ? Locate(path.id()) : LocatePath(path.path());
      // Anything not found or gone is answered with "no object".
      if (!FillDigest(node, &response)) response.set_result(VPM::RESULT_NO_OBJECT);
      held = node.id;
      watcher = digest_watcher_;
      published = child_notices_;
    }
    // A result set for all digests overrides everything; otherwise a failing result applies only
    // to requests naming failing_id_ by id.
    if (const VPM::QueryResult result = digest_result_.load(); result != VPM::RESULT_OK) {
      response.Clear();
      response.set_result(result);
    } else if (path.object_path_type_case() == VPM::ObjectPath::kId && path.id() != 0 &&
               path.id() == failing_id_.load() && failing_result_.load() != VPM::RESULT_OK) {
      response.Clear();
      response.set_result(failing_result_.load());
    }
    payload = response.SerializeAsString();
    // The watcher sees the response that was sent, with the child-notice count taken under the
    // same lock as the lookup, so a test knows which notices came before it.
    if (watcher && held != 0) {
      watcher(response, published);
    } else if (watcher && path.object_path_type_case() == VPM::ObjectPath::kId) {
      // An object gone: what is known of it, its id.
      VPM::GetDigestResponse gone;
      gone.set_result(VPM::RESULT_NO_OBJECT);
      gone.set_object_id(path.id());
      watcher(gone, published);
    }
    // Only requests by id are recorded and may be parked.
    if (path.object_path_type_case() == VPM::ObjectPath::kId) parkUntil = Watched(request, path.id());
    HoldIfAskedAgainAwaited(Question::kObjectDigest, held);
    // A one-shot hold for a digest of held_id_: the exchange clears it so only one such request is
    // held; the reply goes out after the hold.
    if (held != 0 && held_id_.compare_exchange_strong(held, 0)) Hold(held_delay_ms_.load());
  } else if (call == "ParameterDescriptorService.GetDigest" && shape_.values) {
    VPM::GetParameterDescriptorDigestRequest descriptorRequest;
    descriptorRequest.ParseFromString(request.payload);
    VPM::GetParameterDescriptorDigestResponse response;
    FillDescriptorDigest(descriptorRequest.value_descriptor_id(), &response);
    // The global digest result applies to single descriptor digests but not to multiple ones.
    if (const VPM::QueryResult result = digest_result_.load(); result != VPM::RESULT_OK) {
      response.Clear();
      response.set_result(result);
    }
    payload = response.SerializeAsString();
    HoldIfAskedAgainAwaited(Question::kDescriptorDigest, descriptorRequest.value_descriptor_id());
  } else if (call == "ParameterDescriptorService.GetMultipleDigests" && shape_.values) {
    VPM::GetParameterDescriptorMultipleDigestsRequest multipleRequest;
    multipleRequest.ParseFromString(request.payload);
    VPM::GetParameterDescriptorMultipleDigestsResponse response;
    for (const std::int64_t id : multipleRequest.value_descriptor_id())
      FillDescriptorDigest(id, response.add_digest());
    payload = response.SerializeAsString();
    // Each descriptor in the request can trigger the armed asked-again wait.
    for (const std::int64_t id : multipleRequest.value_descriptor_id())
      HoldIfAskedAgainAwaited(Question::kDescriptorDigest, id);
  } else if (call == "ParameterDescriptorService.GetModulationSourceObject" && shape_.values) {
    VPM::GetModulationSourceObjectRequest sourceRequest;
    sourceRequest.ParseFromString(request.payload);
    VPM::GetModulationSourceObjectResponse response;
    const std::int64_t id = sourceRequest.value_descriptor_id();
    // Only the two leaf descriptors have a modulation source.
    if (id == kLeafDescriptorId || id == kOtherLeafDescriptorId) {
      response.set_object_id(modulation_source_.load());
    } else {
      response.set_result(VPM::RESULT_NO_OBJECT);
    }
    payload = response.SerializeAsString();
  } else if (call == "UndoService.GetStatus") {
    ++status_calls_;
    VPM::GetStatusRequest statusRequest;
    statusRequest.ParseFromString(request.payload);
    VPM::GetStatusResponse response;
    response.mutable_status()->set_can_undo(true);
    response.mutable_status()->set_undo_description(UndoDescription(statusRequest.undo_manager_id()));
    payload = response.SerializeAsString();
    HoldIfAskedAgainAwaited(Question::kUndoStatus, statusRequest.undo_manager_id());
  } else if (call == "ObjectService.CollectModulationTargets") {
    VPM::CollectModulationTargetsRequest targetsRequest;
    targetsRequest.ParseFromString(request.payload);
    const VPM::ObjectPath& path = targetsRequest.object_path();
    VPM::CollectModulationTargetsResponse response;
    DigestWatcher watcher;
    std::uint64_t published = 0;
    {
      std::lock_guard<std::mutex> lock(tree_mutex_);
      const Node node =
          path.object_path_type_case() == VPM::ObjectPath::kId ? Locate(path.id()) : LocatePath(path.path());
      // The object named only has to exist; the targets are those set by the test, each left out
      // when it no longer locates.
      if (node.kind == Node::Kind::kNone) {
        response.set_result(VPM::RESULT_NO_OBJECT);
      } else {
        for (const std::int64_t target : modulation_targets_) {
          VPM::GetDigestResponse digest;
          if (FillDigest(Locate(target), &digest)) *response.add_digest() = digest;
        }
      }
      watcher = digest_watcher_;
      published = child_notices_;
    }
    if (watcher) {
      for (const VPM::GetDigestResponse& digest : response.digest()) watcher(digest, published);
    }
    payload = response.SerializeAsString();
  } else if (call == "ObjectService.GetID") {
    VPM::GetIDRequest idRequest;
    idRequest.ParseFromString(request.payload);
    VPM::GetIDResponse response;
    std::int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(tree_mutex_);
      id = LocatePath(idRequest.object_path()).id;
    }
    // An unknown path is answered with "no object" and id 0.
    if (id == 0) response.set_result(VPM::RESULT_NO_OBJECT);
    response.set_object_id(id);
    payload = response.SerializeAsString();
  } else if (!AnswerOwnedCall(call, request, &payload, &notices)) {
    known = false;
  }
  RpcRouterCodec::Frames reply =
      known ? RpcRouterCodec::Ok(request, payload)
            : RpcRouterCodec::Error(request, Header::APPLICATION_ERROR, Header::METHOD_NOT_IMPLEMENTED,
                                    "Not implemented: " + call);
  int delayMs = 0;
  {
    std::lock_guard<std::mutex> lock(delays_mutex_);
    if (const auto delay = delays_ms_.find(call); delay != delays_ms_.end()) delayMs = delay->second;
  }
  // Parking wins over a delay set for the call.
  if (parkUntil != 0) {
    parked_.push_back({parkUntil, request.identity, std::move(reply)});
  } else if (delayMs > 0) {
    deferred_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                         request.identity, std::move(reply)});
  } else {
    RpcRouterCodec::Send(router_, request.identity, reply);
  }
  // After the answer (or once it is queued, when it is delayed or kept
  // back), before any other call is answered, as the instrument does.
  for (const VPM::ServerPublishMessage& notice : notices) publisher_.Publish(notice);
}

// The renamed notice PublishRenamed sends, naming the object by the id given.
VPM::ServerPublishMessage Renamed(std::int64_t id, const std::string& name) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_renamed()->set_name(name);
  return message;
}

}  // namespace Orrery::Test
