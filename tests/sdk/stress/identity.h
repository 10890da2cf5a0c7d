// What two look-ups of one id must hand out: one proxy, one descriptor, one
// undo manager per id and client while the connection they were looked up on
// is open. Two threads meet on one id and look it up at the same moment, and
// a thread that holds one compares it with what a later look-up hands out.
// What is offered and left out is counted (IdentityCounts): a run that
// compared too little fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stress.h"

namespace Orrery::StressTest {

// What a client and its instrument are to the checks: the client's own
// instrument answers for the ids its proxies carry.
struct Side {
  Stress& stress;
  Client& client;
  ObjectTreeServer& server;
  const char* who;  // "the client", "the second client"
  NoticeTracker& tracker;
};

// What became of two things handed out offered for a comparison.
enum class Offer {
  kNone,         // not of one id: nothing to compare
  kCompared,     // compared (and reported when they differ)
  kLeftOut,      // of another connection, or one turned invalid
  kChangeAbove,  // a change above the object (or a move of the child whose
                 // parent it is) was published meanwhile
};

// Reports two proxies of one object handed out on one open connection:
// `a` and `b` are held by the caller. Nothing is reported unless both are
// valid proxies of one id looked up on the connection still open, and no
// child-changed notice about an object above them was published since the
// first look-up began (the client forgets its proxies below that child by
// design, from the moment it handles it); what is left out is counted.
Offer ExpectSameObject(const Side& side, const char* route, const HeldObject& a, const HeldObject& b);
void ExpectSameDescriptor(const Side& side, const char* route, const HeldDescriptor& a,
                          const HeldDescriptor& b);
void ExpectSameManager(const Side& side, const char* route, const HeldManager& a, const HeldManager& b);

// The ids of a proxy's child slots.
std::vector<std::int64_t> ChildIds(const RemoteObject& proxy);

// Look-ups with the connection they ran on and how far the client had come
// through the child notices then.
HeldObject LookUp(const Side& side, std::uint64_t id);
HeldObject LookUp(const Side& side, const std::string& path);
// What a look-up is to be recorded with, taken before it.
HeldObject BeforeLookUp(const Side& side);
// The connection it ran on, taken after it.
void AfterLookUp(const Side& side, HeldObject& held);
HeldDescriptor LookUpDescriptor(Client& client, std::uint64_t id);
HeldManager LookUpManager(Client& client, std::int64_t id);
// A reference to a proxy handed out without one (a parent, a child, a
// source), unless it is already on its way to deletion: a reference taken
// then would keep it out of the directory for good.
boost::intrusive_ptr<Object> Hold(Object* object);

//==============================================================================
// Two user threads meet on one key and look it up at the same moment, each
// its own way; the first to come waits a little for a second.
enum class MeetKind {
  kObjectById,     // both by id
  kObjectByPath,   // both by path
  kIdAndPath,      // one by id, one by the path the instrument gives it
  kDescriptor,     // both ask the cache, one at times for uncached ones
  kUndoManager,    // both ask for the manager of one id
  kParent,         // one asks a child for its parent, one the directory
  kTargets,        // one collects modulation targets, one looks them up
  kFromDirectory,  // one through GetObjectFromDirectory, one by id
};

struct MeetKey {
  MeetKind kind = MeetKind::kObjectById;
  std::int64_t id = 0;       // the object, descriptor or manager
  std::string path;          // the object's path when chosen
  std::int64_t related = 0;  // kParent: the child; kTargets: the object asked
};

// What one side was handed, to compare while both hold it (a parent
// pointer is compared without being held or read).
struct Handed {
  const void* pointer = nullptr;
  std::int64_t id = 0;
  std::uint64_t connection = 0;
  // For proxies: how far the client had come through the child notices when
  // the look-up began (HeldObject::since).
  bool ofObject = false;
  std::uint64_t since = 0;
  // For a child's parent pointer: the child, whose move since `since` lets
  // the two differ.
  std::int64_t movedChild = 0;
  bool comparable = false;
  // A proxy held while it is compared, looked at again then: one that has
  // become invalid meanwhile (the instrument deleted its object) is not
  // compared, since a proxy made from a digest taken just before that
  // deletion may be valid beside it; such a proxy shows at the quiet check.
  const RemoteObject* proxy = nullptr;
  // What else the record of a mismatch says about it.
  std::string note;
  // A pointer not held (a parent pointer) is read again when the other side
  // has posted and holds what it was handed: then both are alive at once
  // (the pointer names no proxy whose last reference has gone).
  std::function<const void*()> readAgain;
};
Handed HandedObject(const Side& side, const HeldObject& held);
Handed HandedDescriptor(const HeldDescriptor& held);
Handed HandedManager(const HeldManager& held);
// Reports `a` and `b` (`what`: "proxies", "descriptors", ...) when both are
// comparable, of one id and one connection, and not one; counts what it
// offered and compared.
Offer ExpectSame(const Side& side, const char* what, const char* route, const Handed& a, const Handed& b);

Side MainSide(Stress& stress);

class Meeting;

class MeetingPoint {
public:
  // Joins the meeting open, taking its key, or opens one on `proposed` and
  // waits for a second thread within `wait`; null when none came.
  std::shared_ptr<Meeting> Meet(const MeetKey& proposed, std::chrono::milliseconds wait, int* side);

private:
  std::mutex mutex;  // guards `open`; taken before a meeting's own lock
  std::shared_ptr<Meeting> open;
};

class Meeting {
public:
  explicit Meeting(MeetKey key) : key(std::move(key)) {}
  const MeetKey key;

  // Side 0: posts what it was handed, waits (within `bound`) for side 1's,
  // compares them and lets side 1 go on. Side 1: posts and waits until side
  // 0 has compared, so that both hold what they compare. Either may give
  // up; the comparison is then not made.
  void PostAndCompare(const Side& side, int which, std::vector<Handed> handed,
                      std::chrono::milliseconds bound);

private:
  friend class MeetingPoint;
  // Guards what follows. Stress::Problem's lock is taken under it, and side
  // 0 reads a parent pointer again under it (an SDK call, which takes no
  // lock of the test's); the other side waits for it, bounded.
  std::mutex mutex;
  std::condition_variable changed;
  bool joined = false;
  bool posted[2] = {false, false};
  bool left[2] = {false, false};
  bool compared = false;
  std::vector<Handed> handed[2];
};

// One user thread's part of a meeting of `kind`, chosen by `d`.
void MeetOnce(UserThread& user, MeetKind kind, const Draw& d);

}  // namespace Orrery::StressTest
