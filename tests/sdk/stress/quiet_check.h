// Once the run is quiet: every proxy of the client's current connection
// against the instrument, in every state a notice carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "identity.h"

namespace Orrery::StressTest {

// Publishes a marker notice and waits for the client to hand it to
// `watcher`: the client handles notices in order, so every notice published
// before it has then been handled. False when none came back, or the
// connection was not one and the same open one from before to after.
bool Drain(const Side& side, MarkerWatcher& watcher);

// Whether the client knows descriptor `id` (the instrument serves it).
bool KnownDescriptor(std::int64_t id);

// A state of one object that differs from the instrument's, with where.
struct Finding {
  QuietState state;
  std::string detail;
};
// The states a notice carries of one object (name, path, enablement,
// descriptor and the client's of its id, value, info, database ids, undo
// manager and the client's of its id), `proxy`'s against `digest`, the
// instrument's now; each compared counts in `counts`. A value's text is
// compared when the one held is one the instrument sends, and with
// `textSent` whenever the instrument gave one: right after a proxy was made
// and heard every notice, no later notice can have let it go.
std::vector<Finding> CompareStates(const Side& side, std::int64_t id, RemoteObject& proxy,
                                   const VPM::GetDigestResponse& digest, QuietCounts& counts, bool textSent);

// With the client drained (Drain) and the threads stopped: compares the
// directory's proxy of every object the instrument has (made when there is
// none, which counts apart) with what the instrument holds, state by state
// (name, path, enablement, value and its text, info, database ids, child
// list, descriptor, undo manager, parent), and the look-ups that should
// lead to it (by index, name and pointer among its parent's children, by
// path, as an alias's target or a modulation target); each path objects had
// and lost since `pathsLostAfter` (PathsLost, taken before the connection
// began) must hand out the directory's proxy of the object the instrument
// has there now, or nothing; `held`, the threads' proxies, must be invalid
// once their object is gone, and those of the connection that are no
// longer the directory's are replaced by its (the threads pick up fresh
// proxies).
// One difference is settled before it counts, and counted: a child list
// that the model of NoticeTracker says a correct client may hold (a notice
// the digest had, applied once more) is made to be read again by a notice
// that does not fit it, and compared once more after a second drain; any
// difference then is reported, and so is every other difference at once.
// False, reporting nothing, when the connection changed meanwhile (`why`
// says so).
bool CompareWithTheInstrument(const Side& side, MarkerWatcher& watcher, const std::vector<HeldObject*>& held,
                              QuietCounts& counts, std::string* why,
                              std::uint64_t pathsLostAfter = UINT64_MAX);

}  // namespace Orrery::StressTest
