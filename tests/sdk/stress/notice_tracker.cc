// How far a client has come through the instrument's child notices, and the
// child lists a correct client may hold (see NoticeTracker in stress.h).

#include <algorithm>
#include <climits>
#include <string>

#include "API/Message/ObjectMessages.pb.h"
#include "identity.h"

namespace Orrery::StressTest {

namespace {

// A few lists of each object at most: most candidates come to the same list
// or die at the next notice that does not fit them.
constexpr std::size_t kCandidatesKept = 64;
// Notices about one object that a digest is modelled through at most.
constexpr std::size_t kNoticesModelled = 256;

// Applies a child notice to `list` as the client applies it to the list it
// holds (RemoteObject.h): false when it does not fit, on which the client
// reads the list again instead.
bool ApplyAsTheClient(const VPM::ServerPublishMessage& notice, std::vector<std::int64_t>& list) {
  const auto size = static_cast<std::int64_t>(list.size());
  switch (notice.server_message_type_case()) {
    case VPM::ServerPublishMessage::kObjectChildChanged: {
      const VPM::NotifyObjectChildChanged& changed = notice.object_child_changed();
      const std::int64_t index = changed.child_index();
      if (index < 0 || index >= size ||
          list[static_cast<std::size_t>(index)] != changed.old_child_object_id())
        return false;
      list[static_cast<std::size_t>(index)] = changed.new_child_object_id();
      return true;
    }
    case VPM::ServerPublishMessage::kObjectChildAdded: {
      const VPM::NotifyObjectChildAdded& added = notice.object_child_added();
      const std::int64_t start = added.start_index();
      if (start < 0 || start > size || start + added.child_object_id_size() > INT_MAX) return false;
      // Each in turn at its place, or at the end past it; an id listed
      // already is not listed again.
      for (int i = 0; i < added.child_object_id_size(); ++i) {
        const std::int64_t id = added.child_object_id(i);
        if (std::find(list.begin(), list.end(), id) != list.end()) continue;
        const std::int64_t at = start + i;
        if (at >= static_cast<std::int64_t>(list.size())) {
          list.push_back(id);
        } else {
          list.insert(list.begin() + at, id);
        }
      }
      return true;
    }
    case VPM::ServerPublishMessage::kObjectChildDeleted: {
      const std::int64_t start = notice.object_child_deleted().start_index();
      const std::int64_t count = notice.object_child_deleted().num_objects();
      if (count == 0) return true;
      if (start < 0 || count < 0 || start + count > size) return false;
      list.erase(list.begin() + start, list.begin() + start + count);
      return true;
    }
    case VPM::ServerPublishMessage::kObjectChildRearranged: {
      const auto& order = notice.object_child_rearranged().index();
      if (order.size() != size) return false;
      std::vector<char> taken(list.size(), 0);
      std::vector<std::int64_t> arranged(list.size(), 0);
      for (int i = 0; i < order.size(); ++i) {
        const int place = order.Get(i);
        if (place < 0 || place >= size || taken[static_cast<std::size_t>(place)]) return false;
        taken[static_cast<std::size_t>(place)] = 1;
        arranged[static_cast<std::size_t>(place)] = list[static_cast<std::size_t>(i)];
      }
      list.swap(arranged);
      return true;
    }
    default:
      return true;
  }
}

std::string Listed(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  for (const std::int64_t id : ids) text += " " + std::to_string(id);
  return text + " ]";
}

}  // namespace

//==============================================================================
namespace {

// The Looking the calling thread holds, if any.
thread_local NoticeTracker::Looking* tLooking = nullptr;

}  // namespace

NoticeTracker::Looking::Looking(NoticeTracker* tracker) : tracker(tracker), outer(tLooking) {
  if (tracker == nullptr) return;
  tLooking = this;
  std::lock_guard<std::mutex> lock(tracker->mutex);
  at = tracker->looking.insert(tracker->handled);
}

NoticeTracker::Looking::~Looking() {
  if (tracker == nullptr) return;
  tLooking = outer;
  std::lock_guard<std::mutex> lock(tracker->mutex);
  tracker->looking.erase(at);
}

void NoticeTracker::Looking::Again() {
  Looking* const mine = tLooking;
  if (mine == nullptr) return;
  std::lock_guard<std::mutex> lock(mine->tracker->mutex);
  mine->tracker->looking.erase(mine->at);
  mine->at = mine->tracker->looking.insert(mine->tracker->handled);
}

void NoticeTracker::Connected(Client& owner, const ObjectTreeServer& instrument, std::uint64_t before) {
  const std::uint64_t now = OpenConnection(owner);
  if (now == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A Connect of another thread that ended later is newer.
    if (client == &owner && now <= connection) return;
    // The numbers of another instrument's notices are others.
    if (server != &instrument) {
      candidates.clear();
      uncertain.clear();
    }
    client = &owner;
    server = &instrument;
    connection = now;
    handled = before;
    floor = before;
    heard = false;
    // A proxy of this connection is made from a digest answered after its
    // Connect began: what is known of those, and what is doubted of them
    // (modelled too far behind while the connection was not yet followed
    // here), stays.
    for (auto doubt = uncertain.begin(); doubt != uncertain.end();)
      doubt = doubt->second < before ? uncertain.erase(doubt) : std::next(doubt);
    for (auto entry = candidates.begin(); entry != candidates.end();) {
      std::vector<Candidate>& lists = entry->second;
      lists.erase(
          std::remove_if(lists.begin(), lists.end(), [&](const Candidate& c) { return c.served < before; }),
          lists.end());
      entry = lists.empty() ? candidates.erase(entry) : std::next(entry);
    }
  }
  owner.AddServerMessageListener(static_cast<std::uint64_t>(ObjectTreeServer::kSequenceId), this);
}

void NoticeTracker::Forget(const Client& owner) {
  std::lock_guard<std::mutex> lock(mutex);
  if (client == &owner) client = nullptr;
}

std::uint64_t NoticeTracker::Handled() const {
  std::lock_guard<std::mutex> lock(mutex);
  return handled;
}

//==============================================================================
void NoticeTracker::DigestServed(const ObjectTreeServer* from, const VPM::GetDigestResponse& digest,
                                 std::uint64_t published) {
  if (digest.result() != VPM::RESULT_OK) return;
  const std::int64_t id = digest.object_id();
  // A proxy made from the digest applies every notice about its object the
  // client handles after the one it had handled when the making began (one
  // heard before it is filed makes it ask again, or is applied to it), also
  // those the digest had already. The making began before the digest was
  // answered: after what the look-up's thread had handled when it began
  // (or, on the client thread, inside the notice it handles now), and not
  // before the connection's Connect began.
  std::uint64_t low = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (from != server || client == nullptr) return;
    low = std::max(std::min(handled, looking.empty() ? handled : *looking.begin()), floor);
  }
  // Its notices from there on, as far as the client has handled them: read
  // again from where the last reading ended while the client handles more
  // meanwhile. A look-up that began far behind the notices (its thread held
  // up on a loaded machine) would split into a candidate per notice since,
  // each stepped through the rest: past a bound, the object is left out as
  // for forgotten candidates, until its list agrees with the instrument's
  // again, rather than hold up the instrument's answers.
  const auto tooFarBehind = [&] {
    std::uint64_t& until = uncertain[id];
    until = std::max(until, published);
    ++candidatesForgotten;
  };
  std::vector<ObjectTreeServer::ChildNotice> notices;
  std::uint64_t read = low;
  for (;;) {
    const std::uint64_t upTo = from->ChildNotices();
    std::vector<std::uint64_t> numbers;
    bool known = from->ChildNoticesAbout(id, read, upTo, &numbers);
    const bool tooMany = notices.size() + numbers.size() > kNoticesModelled;
    for (std::size_t i = 0; known && !tooMany && i < numbers.size(); ++i) {
      notices.emplace_back();
      known = from->ChildNoticeAt(numbers[i], &notices.back());
    }
    read = std::max(read, upTo);
    std::lock_guard<std::mutex> lock(mutex);
    if (from != server || client == nullptr) return;
    if (!known) {
      std::uint64_t& until = uncertain[id];
      until = std::max(until, published);
      return;
    }
    if (tooMany) {
      tooFarBehind();
      return;
    }
    if (handled > upTo) continue;
    ++digestsModelled;
    const std::vector<std::int64_t> listed(digest.child_id().begin(), digest.child_id().end());
    // The first notice applied is one of those after `low`, up to the one
    // after `handled`, which the client thread may be handling now, as far
    // as the digest had them; before the first sequence notice of the
    // client's connection is heard here, it may have handled any of them.
    const bool followed = heard && client->GetConnectionCount() == connection;
    const std::uint64_t last = followed ? std::min(handled + 1, published) : published;
    std::vector<Candidate> made{{listed, low, std::max(low, last), published, !followed}};
    // Those it has handled already, as it did.
    for (const ObjectTreeServer::ChildNotice& notice : notices) {
      if (notice.number > handled) break;
      std::vector<Candidate> next;
      for (Candidate& candidate : made) {
        if (Step(candidate, notice, &next)) next.push_back(std::move(candidate));
      }
      made.swap(next);
      if (made.size() > kCandidatesKept) {
        tooFarBehind();
        return;
      }
    }
    for (Candidate& candidate : made) Add(id, std::move(candidate));
    return;
  }
}

bool NoticeTracker::Step(Candidate& candidate, const ObjectTreeServer::ChildNotice& notice,
                         std::vector<Candidate>* split) {
  if (notice.number <= candidate.low) return true;
  if (notice.number > candidate.high) return ApplyAsTheClient(*notice.notice, candidate.list);
  // Applied when the client began before it; not when it began with it.
  Candidate applied{candidate.list, notice.number - 1, notice.number - 1, candidate.served, false};
  if (ApplyAsTheClient(*notice.notice, applied.list)) split->push_back(std::move(applied));
  candidate.low = notice.number;
  return true;
}

void NoticeTracker::Add(std::int64_t id, Candidate candidate) {
  std::vector<Candidate>& lists = candidates[id];
  lists.push_back(std::move(candidate));
  Tidy(id, lists);
}

void NoticeTracker::Tidy(std::int64_t id, std::vector<Candidate>& lists) {
  // The notices handled are behind every range: a range wholly behind is
  // one point, and two of one list and one range stay one.
  for (Candidate& candidate : lists) {
    if (candidate.high <= handled) candidate.low = candidate.high = handled;
    candidate.low = std::max(candidate.low, handled);
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::size_t j = lists.size(); j-- > i + 1;) {
      if (lists[j].list == lists[i].list && lists[j].low == lists[i].low && lists[j].high == lists[i].high &&
          lists[j].open == lists[i].open) {
        lists[i].served = std::max(lists[i].served, lists[j].served);
        lists.erase(lists.begin() + static_cast<std::ptrdiff_t>(j));
      }
    }
  }
  if (lists.size() <= kCandidatesKept) return;
  // The oldest digests' go first; the object is left out until it agrees
  // with no forgotten one able to apply a notice twice.
  std::sort(lists.begin(), lists.end(),
            [](const Candidate& a, const Candidate& b) { return a.served > b.served; });
  // A forgotten candidate's proxy may apply again every notice up to the
  // last its digest had, wherever it began.
  std::uint64_t& until = uncertain[id];
  for (std::size_t i = kCandidatesKept; i < lists.size(); ++i) until = std::max(until, lists[i].served);
  candidatesForgotten += lists.size() - kCandidatesKept;
  lists.resize(kCandidatesKept);
}

//==============================================================================
void NoticeTracker::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  const auto number = static_cast<std::uint64_t>(message.object_database_id_changed().row_id());
  const ObjectTreeServer* instrument = nullptr;
  std::uint64_t after = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The client thread serves one connection, whose count it reads.
    if (client == nullptr || client->GetConnectionCount() != connection || number <= handled) return;
    instrument = server;
    after = handled;
  }
  // What the client has handled since the last one heard: on a new
  // connection, those published since its Connect began that it heard
  // before this tracker listened; otherwise notices whose sequence notice
  // was dropped, and that it may have missed too.
  std::vector<ObjectTreeServer::ChildNotice> notices;
  for (std::uint64_t n = after + 1; n <= number; ++n) {
    ObjectTreeServer::ChildNotice notice;
    if (instrument->ChildNoticeAt(n, &notice)) notices.push_back(std::move(notice));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (client == nullptr || client->GetConnectionCount() != connection || after != handled) return;
    if (!heard) {
      // The first heard on this connection: the client began to hear the
      // notices after its Connect began, with this one at the latest, so a
      // proxy made before then applies those from that point on, whatever
      // it had handled when its look-up began (ConnectTracked).
      for (auto& entry : candidates) {
        for (Candidate& candidate : entry.second) {
          if (candidate.open) candidate.high = std::max(candidate.high, number);
          candidate.open = false;
        }
      }
    }
    if (heard && number > handled + 1) {
      ++gaps;
      for (const ObjectTreeServer::ChildNotice& notice : notices) {
        if (notice.number < number) {
          std::uint64_t& until = uncertain[notice.parent];
          until = std::max(until, notice.number);
        }
      }
    }
    for (const ObjectTreeServer::ChildNotice& notice : notices) Handle(notice);
    handled = number;
    heard = true;
  }
  if (!notices.empty() && notices.back().number == number) CompareList(notices.back());
}

void NoticeTracker::Handle(const ObjectTreeServer::ChildNotice& notice) {
  const auto found = candidates.find(notice.parent);
  if (found == candidates.end()) return;
  std::vector<Candidate> next;
  for (Candidate& candidate : found->second) {
    if (Step(candidate, notice, &next)) next.push_back(std::move(candidate));
  }
  if (next.empty()) {
    candidates.erase(found);
    return;
  }
  found->second.swap(next);
  Tidy(notice.parent, found->second);
}

bool NoticeTracker::MayHoldLocked(std::int64_t id, const std::vector<std::int64_t>& held) const {
  const auto found = candidates.find(id);
  if (found == candidates.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const Candidate& candidate) { return candidate.list == held; });
}

bool NoticeTracker::MayHold(std::int64_t id, const std::vector<std::int64_t>& held) const {
  std::lock_guard<std::mutex> lock(mutex);
  return MayHoldLocked(id, held) || uncertain.count(id) != 0;
}

void NoticeTracker::CompareList(const ObjectTreeServer::ChildNotice& notice) {
  const Client* owner = nullptr;
  const ObjectTreeServer* instrument = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    owner = client;
    instrument = server;
  }
  // An object the instrument has deleted since keeps the list it had until
  // its deletion notice comes (a list read again then is not answered).
  if (owner == nullptr || !instrument->Describe(notice.parent, nullptr, nullptr)) return;
  // On the client thread a proxy the directory files stays for this call.
  const RemoteObject* proxy =
      const_cast<Client*>(owner)->GetObjectWithoutCreating(static_cast<std::uint64_t>(notice.parent));
  // One whose last reference has gone stops listening before it leaves the
  // directory; a look-up makes another.
  if (proxy == nullptr || proxy->IsGoing()) return;
  // Read before the model is: a proxy filed meanwhile was made from a digest
  // the model has learnt before its answer went.
  const std::vector<std::int64_t> held = ChildIds(*proxy);
  std::string candidatesText;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++listsCompared;
    if (held == *notice.childrenAfter) {
      // The client holds this list now, and applies each notice from here
      // on to it, as the instrument's tree does not follow a notice that
      // fits the list but tells of nothing it did. Its own candidate may
      // have been forgotten or have died among those of newer digests.
      Add(notice.parent, Candidate{held, handled, handled, handled, false});
      if (const auto doubt = uncertain.find(notice.parent);
          doubt != uncertain.end() && doubt->second <= handled)
        uncertain.erase(doubt);
      return;
    }
    if (MayHoldLocked(notice.parent, held)) {
      ++listsModelled;
      return;
    }
    if (uncertain.count(notice.parent) != 0) {
      ++listsLeftOut;
      return;
    }
    const auto found = candidates.find(notice.parent);
    if (found != candidates.end()) {
      for (std::size_t i = 0; i < found->second.size() && i < 4; ++i)
        candidatesText += (i == 0 ? "" : ", ") + Listed(found->second[i].list);
    }
  }
  stress.Problem(std::string(who) + "'s child list differs from the instrument's right after a child notice",
                 "object " + std::to_string(notice.parent) + " after notice " +
                     std::to_string(notice.number) + ": " + Listed(held) + ", the instrument's " +
                     Listed(*notice.childrenAfter) + "; no digest the client was answered leads there (" +
                     (candidatesText.empty() ? "none of it" : "it may hold " + candidatesText) + ")");
}

//==============================================================================
std::uint64_t NoticeTracker::Gaps() const {
  std::lock_guard<std::mutex> lock(mutex);
  return gaps;
}

std::uint64_t NoticeTracker::DigestsModelled() const {
  std::lock_guard<std::mutex> lock(mutex);
  return digestsModelled;
}

std::uint64_t NoticeTracker::ListsCompared() const {
  std::lock_guard<std::mutex> lock(mutex);
  return listsCompared;
}

std::uint64_t NoticeTracker::ListsModelled() const {
  std::lock_guard<std::mutex> lock(mutex);
  return listsModelled;
}

std::uint64_t NoticeTracker::ListsLeftOut() const {
  std::lock_guard<std::mutex> lock(mutex);
  return listsLeftOut;
}

std::uint64_t NoticeTracker::CandidatesForgotten() const {
  std::lock_guard<std::mutex> lock(mutex);
  return candidatesForgotten;
}

}  // namespace Orrery::StressTest
