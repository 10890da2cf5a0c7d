// The leaf each user thread alone writes (ObjectTreeServer::Shape::owned),
// below a holder of its own: the thread writes it through the proxy it
// holds, through one looked up again and through one kept past reconnects,
// recalls its defaults and its holder's, reads it from buffers, copies it
// from the database, steps it and suggests values, with values from a tiny
// set so that equal values recur. The SDK leaves a write unsent when it is
// sure the instrument ends at its value without it; the instrument must
// hold the outcome of each thread's last operation on its leaf: the user's
// last write is never lost. No other thread changes the leaf, so the thread
// compares it itself right after some of its operations, and each quiet
// check compares every thread's.

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "API/Message/ObjectMessages.pb.h"
#include "identity.h"
#include "stress.h"

namespace Orrery::StressTest {

namespace {

using User = UserThread;
using Done = OwnLeaf::Done;

// The values written: a clipped one (-3 is made 0) beside the value it is
// made, the default, and the top of the range. The instrument clips each
// alike whichever of the two leaf descriptors the leaf has, so that the
// value a write ends at does not depend on when a reassignment comes.
constexpr int kValues[] = {-3, 0, 1, ObjectTreeServer::kOwnedDefault, ObjectTreeServer::kLeafMaximum};
constexpr bool ClippedAlike() {
  for (const int value : kValues) {
    if (value > ObjectTreeServer::kLeafMaximum || value > ObjectTreeServer::kOtherLeafMaximum) return false;
  }
  return true;
}
static_assert(ClippedAlike(), "every value written ends alike under either leaf descriptor");

int SomeValue(std::uint32_t pick) { return kValues[pick % std::size(kValues)]; }
int Clipped(int value) { return std::clamp(value, 0, ObjectTreeServer::kLeafMaximum); }

// The operations on a leaf kept for a report.
constexpr std::size_t kDoneKept = 12;
// How often a thread compares its leaf right after an operation that set
// it, per mille: seldom enough that most operations follow one another at
// once, as the races that lose a write need.
constexpr std::uint32_t kComparedAtOncePerMille = 150;

Side Main(User& u) { return MainSide(u.stress); }

void Record(User& u, Done done) {
  OwnLeaf& own = u.own;
  done.number = ++own.made;
  own.last.push_back(done);
  if (own.last.size() > kDoneKept) own.last.pop_front();
  if (done.setsValue) own.decisive = done;
}

std::string Text(const Done& done) {
  char at[32];
  std::snprintf(at, sizeof at, "%.3f s ", done.ms / 1000.0);
  std::string text = at + std::string(done.what) + " (" + done.through + ")";
  if (!done.byStep) text += " " + std::to_string(done.asked);
  if (done.setsValue && !done.byStep) text += ", to end at " + std::to_string(done.expected);
  text += done.connection != 0 ? ", on connection " + std::to_string(done.connection)
                               : ", not on one connection throughout";
  if (!done.answered) text += ", failed";
  return text;
}

// Compares the instrument's value of the thread's leaf with the outcome of
// its last operation that set it, made on `connection` from start to end,
// all of whose calls the instrument has carried out: false, comparing
// nothing, when it was made otherwise or failed. Each once.
bool Compare(User& u, std::uint64_t connection, const char* when) {
  OwnLeaf& own = u.own;
  const Done& done = *own.decisive;
  own.compared = done.number;
  if (done.connection != connection || !done.answered) return false;
  const ObjectTreeServer::OwnedLeafRecord record = u.stress.server.OwnedLeaf(u.index);
  // A step ends at what the instrument made of it, which must be its last.
  if (done.byStep ? record.lastByStep : record.value == done.expected) return true;
  std::string path;
  u.stress.server.Describe(own.id, nullptr, &path);
  std::string detail = "user thread " + std::to_string(u.index) + "'s leaf " + std::to_string(own.id) +
                       " \"" + path + "\": the instrument holds " + std::to_string(record.value) +
                       ", the last operation that set it was " + Text(done) +
                       (done.byStep ? ", and the instrument's last call on it was no step" : "") +
                       "; the thread's last operations on it, oldest first: ";
  for (const Done& one : own.last) detail += "[" + Text(one) + "] ";
  detail += "; the instrument's last calls on it, oldest first (" + std::to_string(record.writes) +
            " writes received in all): ";
  for (const std::string& call : record.last) detail += "[" + call + "] ";
  u.stress.Problem(
      std::string("the user's last write is lost: the instrument does not hold the outcome of the "
                  "last operation on a leaf only one user thread writes, ") +
          when,
      detail);
  PrintFailure("the user's last write is lost");
  return true;
}

// Compares the thread's leaf now, when its last operation that set it has
// not been compared yet and ran on one connection: no other thread changes
// the leaf.
void CompareAtOnce(User& u) {
  const std::optional<Done>& done = u.own.decisive;
  if (!done || done->number == u.own.compared || done->connection == 0) return;
  if (TakenEveryCall(u.stress, done->connection) &&
      Compare(u, done->connection, "right after the operation")) {
    ++u.stress.lastWrites.comparedAtOnce;
  } else {
    ++u.stress.lastWrites.atOnceLeftOut;
  }
}

// Makes one call on the leaf: `call` says whether it was carried out (a
// write or a step cannot say, and does so). It counts as made on a
// connection only when that was open from before it began to after it
// ended, and had been made (Stress::readyConnection) before it began: then
// everything it sent reaches the instrument before a later call of that
// connection, unless the connection closes. Now and then (by `d`) the
// thread compares at once.
template <typename Call>
void Make(User& u, const Draw& d, Done done, const Call& call) {
  const std::uint64_t ready = u.stress.readyConnection.load();
  const std::uint64_t before = OpenConnection(u.client);
  done.ms = MillisecondsIntoRun();
  Log(done.what, done.asked, static_cast<long long>(u.own.id));
  done.answered = call();
  const std::uint64_t after = OpenConnection(u.client);
  done.connection = before != 0 && before == after && before == ready ? before : 0;
  Record(u, done);
  if (done.setsValue && !u.own.inRun && d.r[0] / 1000 % 1000 < kComparedAtOncePerMille) CompareAtOnce(u);
}

// The proxy of the leaf it holds, the directory's: when the one held is not
// (kept past a reconnect, or forgotten below its holder changed inside) it
// is kept aside, and the leaf looked up again. A write through a proxy the
// directory does not file is never left unsent, so most writes go through
// the directory's, and some through the one kept (WriteKept).
RemoteObject* Held(User& u) {
  auto* proxy = dynamic_cast<RemoteObject*>(u.own.proxy.object.get());
  if (proxy != nullptr && proxy->IsInitialized() && u.client.Files(*proxy)) return proxy;
  if (proxy != nullptr && proxy->IsInitialized()) u.own.kept = std::exchange(u.own.proxy, HeldObject());
  u.own.proxy = LookUp(Main(u), static_cast<std::uint64_t>(u.own.id));
  proxy = dynamic_cast<RemoteObject*>(u.own.proxy.object.get());
  return proxy != nullptr && proxy->IsInitialized() ? proxy : nullptr;
}

// Writes `value` through `proxy` (a valid one: nothing makes a proxy of an
// owned leaf invalid, so the write is made).
void Write(User& u, const Draw& d, RemoteObject* proxy, const char* through, int value) {
  if (proxy == nullptr) return Log("own leaf: no proxy to write through");
  ++u.stress.lastWrites.writes;
  Done done;
  done.what = "own leaf: write";
  done.through = through;
  done.asked = value;
  done.expected = Clipped(value);
  const boost::intrusive_ptr<Object> hold(proxy);
  Make(u, d, done, [&] {
    proxy->SetValue(ParameterValue(static_cast<int32_t>(value)), Object::CHANGED_BY_USER_ACTION);
    return true;
  });
}

void WriteHeld(User& u, const Draw& d) { Write(u, d, Held(u), "the proxy held", SomeValue(d.r[1])); }

void WriteLookedUpAgain(User& u, const Draw& d) {
  // Let go of first, so that the look-up makes a new proxy unless another
  // holder keeps it; one of an earlier connection is kept aside instead.
  HeldObject had = std::exchange(u.own.proxy, HeldObject());
  if (had.object && had.connection != OpenConnection(u.client)) u.own.kept = std::exchange(had, HeldObject());
  had = HeldObject();
  std::string path;
  if (d.r[2] % 3 == 0 && u.stress.server.Describe(u.own.id, nullptr, &path)) {
    u.own.proxy = LookUp(Main(u), path);
  } else {
    u.own.proxy = LookUp(Main(u), static_cast<std::uint64_t>(u.own.id));
  }
  auto* proxy = dynamic_cast<RemoteObject*>(u.own.proxy.object.get());
  // A path renamed meanwhile may name another object.
  if (proxy != nullptr &&
      (!proxy->IsInitialized() || static_cast<std::int64_t>(proxy->GetObjectID()) != u.own.id))
    proxy = nullptr;
  Write(u, d, proxy, "a proxy looked up again", SomeValue(d.r[1]));
}

// The proxy kept aside (Held), or the one held when that is of an earlier
// connection; null when neither is. Such a proxy hears none of the
// instrument's notices.
RemoteObject* Kept(User& u) {
  HeldObject& kept = u.own.kept.object ? u.own.kept : u.own.proxy;
  auto* proxy = dynamic_cast<RemoteObject*>(kept.object.get());
  if (proxy == nullptr || !proxy->IsInitialized() || kept.connection == OpenConnection(u.client))
    return nullptr;
  return proxy;
}

void WriteKept(User& u, const Draw& d) {
  RemoteObject* proxy = Kept(u);
  if (proxy == nullptr) return Log("own leaf: none kept past a reconnect");
  Write(u, d, proxy, "a proxy kept past a reconnect", SomeValue(d.r[1]));
}

void Recall(User& u, const Draw& d) {
  RemoteObject* proxy = Held(u);
  if (proxy == nullptr) return;
  const boost::intrusive_ptr<Object> hold(proxy);
  Done done;
  done.what = "own leaf: recall";
  done.through = d.r[1] % 2 == 0 ? "its own" : "its own, undoable";
  done.expected = ObjectTreeServer::kOwnedDefault;
  Make(u, d, done, [&] {
    return d.r[1] % 2 == 0 ? proxy->RecallDefaultSettings() : proxy->UndoableRecallDefaultSettings();
  });
}

void ParentRecall(User& u, const Draw& d) {
  // The holder's proxy, let go of afterwards: a held parent's slot would
  // keep the leaf's proxy from being made anew.
  const HeldObject holder = LookUp(Main(u), static_cast<std::uint64_t>(u.own.holder));
  if (!holder.object || !holder.object->IsInitialized()) return Log("own leaf: no holder");
  Done done;
  done.what = "own leaf: recall";
  done.through = "its holder's";
  done.expected = ObjectTreeServer::kOwnedDefault;
  Make(u, d, done, [&] { return holder.object->RecallDefaultSettings(); });
}

void Buffer(User& u, const Draw& d) {
  RemoteObject* proxy = Held(u);
  if (proxy == nullptr) return;
  const boost::intrusive_ptr<Object> hold(proxy);
  std::vector<std::string>& buffers = u.own.buffers;
  if (d.r[1] % 3 == 0) {
    std::string buffer;
    const bool written = proxy->WriteToBuffer(&buffer);
    Log("own leaf: written to a buffer", written, static_cast<long long>(buffer.size()));
    if (!written) return;
    // A value that steps took past the one leaf descriptor's top, under the
    // other's, ends at what the descriptor of the moment makes of it: not
    // kept, so that a read of a buffer ends alike whenever a reassignment
    // comes.
    VPM::Value held;
    if (held.ParseFromString(buffer) && held.value_type_case() == VPM::Value::kIntValue &&
        held.int_value() != Clipped(held.int_value()))
      return;
    if (buffers.size() < 4) {
      buffers.push_back(std::move(buffer));
    } else {
      buffers[d.r[2] % buffers.size()] = std::move(buffer);
    }
    return;
  }
  // One written earlier, or one made here of a value of the set.
  std::string buffer;
  if (!buffers.empty() && d.r[2] % 2 == 0) {
    buffer = buffers[d.r[3] % buffers.size()];
  } else {
    VPM::Value value;
    value.set_int_value(SomeValue(d.r[3]));
    buffer = value.SerializeAsString();
  }
  VPM::Value value;
  if (!value.ParseFromString(buffer) || value.value_type_case() != VPM::Value::kIntValue)
    return u.stress.Problem("an owned leaf's buffer holds no int value");
  Done done;
  done.what = "own leaf: read from a buffer";
  done.through = d.r[4] % 2 == 0 ? "plain" : "undoable";
  done.asked = value.int_value();
  done.expected = Clipped(value.int_value());
  Make(u, d, done, [&] {
    return d.r[4] % 2 == 0 ? proxy->ReadFromBuffer(buffer) : proxy->UndoableReadFromBuffer(buffer);
  });
}

void Copy(User& u, const Draw& d) {
  RemoteObject* proxy = Held(u);
  if (proxy == nullptr) return;
  const boost::intrusive_ptr<Object> hold(proxy);
  const std::int64_t row = 1 + static_cast<std::int64_t>(d.r[1] % ObjectTreeServer::kDatabaseRows);
  Done done;
  done.what = "own leaf: copy from the database";
  done.through = "its own";
  done.asked = static_cast<int>(row);
  done.expected = Clipped(ObjectTreeServer::DatabaseValue(row));
  Make(u, d, done, [&] { return proxy->CopyFromDatabase(row, Object::CHANGED_BY_USER_ACTION); });
}

void Step(User& u, const Draw& d) {
  // Now and then through a proxy kept past a reconnect.
  RemoteObject* const kept = d.r[3] % 3 == 0 ? Kept(u) : nullptr;
  RemoteObject* proxy = kept != nullptr ? kept : Held(u);
  if (proxy == nullptr) return;
  const boost::intrusive_ptr<Object> hold(proxy);
  const int steps = d.r[1] % 2 == 0 ? 1 : -1;
  const bool coarse = d.r[2] % 4 == 0;
  Done done;
  done.what = "own leaf: step";
  done.through = kept != nullptr
                     ? (coarse ? "coarse, a proxy kept past a reconnect" : "a proxy kept past a reconnect")
                     : (coarse ? "coarse" : "fine");
  done.asked = steps;
  done.byStep = true;
  Make(u, d, done, [&] {
    proxy->SetValueByRelativeSteps(steps, coarse, Object::CHANGED_BY_USER_ACTION);
    return true;
  });
}

void Suggest(User& u, const Draw& d) {
  RemoteObject* proxy = Held(u);
  if (proxy == nullptr) return;
  const boost::intrusive_ptr<Object> hold(proxy);
  Done done;
  done.what = "own leaf: suggestion";
  done.through = "its own";
  done.asked = SomeValue(d.r[1]);
  // The instrument takes none: the value stays.
  done.setsValue = false;
  Make(u, d, done, [&] {
    proxy->SuggestValue(ParameterValue(static_cast<int32_t>(done.asked)));
    return true;
  });
}

// The operations on the leaf; a run of them is a row of its own.
const std::vector<Operation<UserThread>>& OneAtATime() {
  static const std::vector<Operation<UserThread>> table = {
      {"own leaf: write", 12, &WriteHeld},
      {"own leaf: write looked up again", 4, &WriteLookedUpAgain},
      {"own leaf: write kept past a reconnect", 3, &WriteKept},
      {"own leaf: recall", 2, &Recall},
      {"own leaf: holder's recall", 1, &ParentRecall},
      {"own leaf: buffer", 3, &Buffer},
      {"own leaf: copy", 1, &Copy},
      {"own leaf: step", 2, &Step},
      {"own leaf: suggestion", 1, &Suggest},
  };
  return table;
}

void RunOfThem(User& u, const Draw& d) {
  // Two to four at once, with no other operation of the thread between,
  // half of them of one value, then a look: a write lost to what the client
  // took for sure comes soon after the operation it follows, before anything
  // else begins a value call (another thread's too) or the value that
  // operation set is told.
  const std::vector<Operation<UserThread>>& table = OneAtATime();
  static const std::uint32_t total = TotalWeight(table);
  const std::uint32_t count = 2 + d.r[0] % 3;
  for (std::uint32_t i = 0; i < count; ++i) {
    Draw one;
    for (std::size_t r = 0; r < one.r.size(); ++r)
      one.r[r] = static_cast<std::uint32_t>(Mix(d.r[r] + 0x9E37u * (i + 1)) >> 32);
    // Values, rows and steps are drawn from r[1].
    if (one.r[0] / 7 % 2 == 0) one.r[1] = d.r[1];
    const Operation<UserThread>& row = table[PickByWeight(table, one.r[0] % total)];
    if (!u.stress.On(row.name)) continue;
    Log(row.name, static_cast<long long>(i), static_cast<long long>(count));
    u.own.inRun = true;
    row.step(u, one);
    u.own.inRun = false;
  }
  CompareAtOnce(u);
}

}  // namespace

const std::vector<Operation<UserThread>>& OwnLeafOperations() {
  static const std::vector<Operation<UserThread>> table = [] {
    std::vector<Operation<UserThread>> rows = OneAtATime();
    rows.push_back({"own leaf: a run of them", 8, &RunOfThem});
    return rows;
  }();
  return table;
}

namespace {

// The rows that may set the leaf's value, one at a time.
const std::vector<Operation<UserThread>>& SettingRows() {
  static const std::vector<Operation<UserThread>> rows = [] {
    std::vector<Operation<UserThread>> setting;
    for (const Operation<UserThread>& row : OneAtATime()) {
      if (row.step != &Suggest) setting.push_back(row);
    }
    return setting;
  }();
  return rows;
}

}  // namespace

bool Stress::LastWritesOn() const {
  return std::any_of(SettingRows().begin(), SettingRows().end(),
                     [this](const Operation<UserThread>& row) { return On(row.name); });
}

void OwnLeafOnCheckConnection(UserThread& u, const Draw& d) {
  const std::uint64_t connection = OpenConnection(u.client);
  if (connection == 0 || connection != u.stress.readyConnection ||
      (u.own.decisive && u.own.decisive->connection == connection))
    return;
  // Of those that set its value, by the step's own draw, as the table
  // leaves them on.
  const Operation<UserThread>& row = SettingRows()[d.r[0] % SettingRows().size()];
  if (!u.stress.On(row.name)) return;
  Log(row.name, 0, 1);
  row.step(u, d);
}

bool TakenEveryCall(Stress& stress, std::uint64_t connection) {
  // The calls of one connection reach the instrument in the order made, and
  // it answers one at a time, publishing what each changed before the next:
  // once this is answered, every call made before on this connection has
  // been carried out and its notices published.
  const std::uint64_t id = stress.client.GetObjectID("|");
  return id == static_cast<std::uint64_t>(ObjectTreeServer::kRootId) &&
         OpenConnection(stress.client) == connection;
}

void CompareLastWrites(Stress& stress, const char* when) {
  const std::uint64_t connection = OpenConnection(stress.client);
  if (connection == 0 || !TakenEveryCall(stress, connection)) {
    ++stress.lastWrites.checksLeftOut;
    return;
  }
  for (const auto& user : stress.users) {
    OwnLeaf& own = user->own;
    if (!own.decisive || own.decisive->number == own.compared) continue;
    if (Compare(*user, connection, when)) {
      ++stress.lastWrites.compared;
    } else {
      ++stress.lastWrites.leftOut;
    }
  }
}

}  // namespace Orrery::StressTest
