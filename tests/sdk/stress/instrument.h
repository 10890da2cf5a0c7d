// The instrument's thread: what it knows of the tree it changes, so that its
// changes fit the tree the server holds (instrument_changes.cc), and the
// probe, a client of its own through which it looks up objects while it
// changes them (directed_changes.cc).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity.h"
#include "stress.h"

namespace Orrery::StressTest {

//==============================================================================
// A client that only the instrument's thread uses, for changes directed at
// a look-up it has in flight: its directory holds nothing between them, its
// look-ups' connection is known to the server (which can count them and
// keep their answers back), and it hears the instrument before any of them.
class Probe {
public:
  explicit Probe(Stress& stress);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Connected, hearing the instrument's notices (every one published so
  // far heard), and `identity` that of its look-ups' connection; false when
  // it could not be.
  bool Ready();
  // Once true, every notice published before the call has been handled by
  // the probe's client.
  bool Drain();
  // Ends the client; now and then LeakSanitizer then looks for what it left.
  void End();
  Side MakeSide();
  Client& Own() { return *client; }
  const std::string& Identity() const { return identity; }

private:
  Stress& stress;
  std::unique_ptr<Client> client;
  std::string identity;
  MarkerWatcher marker;
  int made = 0;
  Clock::time_point lastLeakCheck;
};

//==============================================================================
struct Instrument {
  // A chain that may change, but whose head is never deleted, replaced or
  // refreshed, nor a level of it deleted: the directed changes always find
  // a head with levels below it, and what a client files below it is let
  // go of only when its levels move (the client forgets what it files below
  // a child changed).
  static constexpr int kWholeChain = 0;
  // The chain of a root child that is a leaf, and of one that is the holder
  // of a leaf only one user thread writes (own_leaves.cc): a holder is never
  // deleted, replaced or moved, nor is its leaf, so that each thread's leaf
  // keeps its id and its parent.
  static constexpr int kLeafChain = -1;
  static constexpr int kHolderChain = -2;

  // A child of the root: a leaf (kLeafChain), a holder (kHolderChain), a
  // chain's head (level 0), or a chain's level moved there (AwayLevel).
  struct RootChild {
    std::int64_t original;
    std::int64_t current;
    int chain;
    int level = 0;
  };
  // A leaf moved below a level of a chain that may change.
  struct Moved {
    std::int64_t original;
    std::int64_t id;
    int chain;
    int level;
  };
  // A level of a chain that may change, moved with what is below it to the
  // root (hostChain -1) or below a level of another such chain. One at a
  // time; neither chain is deleted from until it is back, so that where
  // each level is stays known here.
  struct AwayLevel {
    int chain;
    int level;
    std::int64_t id;
    int hostChain;
  };

  explicit Instrument(Stress& stress)
      : stress(stress),
        server(stress.server),
        choices(Mix(stress.settings.seed ^ 0xC4A05ull)),
        probe(stress) {
    for (int i = 0; i < kLeaves; ++i) rootChildren.push_back({server.LeafId(i), server.LeafId(i), -1});
    for (int c = 0; c < kChains; ++c) rootChildren.push_back({server.ChainId(c, 0), server.ChainId(c, 0), c});
    for (int h = 0; h < stress.settings.threads; ++h)
      rootChildren.push_back({server.HolderId(h), server.HolderId(h), kHolderChain});
    chainDepth.assign(kChains, kDepth);
  }

  // Root children the server may replace, refresh or delete: leaves and the
  // heads of the chains that may change, but the one kept whole.
  int ChangeableIndex(std::uint32_t pick) const {
    std::vector<int> indexes;
    for (std::size_t i = 0; i < rootChildren.size(); ++i)
      if (rootChildren[i].chain != kStableChain && rootChildren[i].chain != kWholeChain &&
          rootChildren[i].chain != kHolderChain && rootChildren[i].level == 0)
        indexes.push_back(static_cast<int>(i));
    return indexes.empty() ? -1 : indexes[pick % indexes.size()];
  }
  int LeafIndex(std::uint32_t pick) const {
    std::vector<int> indexes;
    for (std::size_t i = 0; i < rootChildren.size(); ++i)
      if (rootChildren[i].chain == kLeafChain) indexes.push_back(static_cast<int>(i));
    return indexes.empty() ? -1 : indexes[pick % indexes.size()];
  }
  int MovableLeafIndex(std::uint32_t pick) const {
    std::vector<int> indexes;
    for (std::size_t i = 0; i < rootChildren.size(); ++i)
      if (rootChildren[i].chain == kLeafChain &&
          rootChildren[i].original >= server.LeafId(kLeaves - kMovableLeaves))
        indexes.push_back(static_cast<int>(i));
    return indexes.empty() ? -1 : indexes[pick % indexes.size()];
  }
  int Leaves() const {
    return static_cast<int>(std::count_if(rootChildren.begin(), rootChildren.end(),
                                          [](const RootChild& c) { return c.chain == kLeafChain; }));
  }
  // The root child index of holder `holder`'s id, or -1.
  int HolderIndex(std::int64_t holder) const {
    for (std::size_t i = 0; i < rootChildren.size(); ++i)
      if (rootChildren[i].original == holder) return static_cast<int>(i);
    return -1;
  }
  // Any object there now, by its current id (a holder, but none of the
  // leaves they hold, whose values the probe's changes would set).
  std::int64_t SomeObject(std::uint32_t pick) const {
    if (!moved.empty() && pick % 11 == 0) return moved[pick / 11 % moved.size()].id;
    const RootChild& child = rootChildren[pick % rootChildren.size()];
    if (child.chain < 0 || child.level > 0 || pick / 7 % 2 == 0) return child.current;
    const int level = static_cast<int>(pick / 14 % static_cast<std::uint32_t>(chainDepth[child.chain]));
    return level == 0 ? child.current : server.ChainId(child.chain, level);
  }
  // A leaf there now, below the root or moved.
  std::int64_t SomeLeaf(std::uint32_t pick) const {
    if (!moved.empty() && pick % 5 == 0) return moved[pick / 5 % moved.size()].id;
    const int at = LeafIndex(pick);
    return at < 0 ? 0 : rootChildren[static_cast<std::size_t>(at)].current;
  }
  // The current id of a level of a chain that may change, or 0.
  std::int64_t ChainLevel(int chain, int level) const {
    if (chain == kStableChain || level >= chainDepth[chain]) return 0;
    for (const RootChild& child : rootChildren)
      if (child.chain == chain && child.level == 0)
        return level == 0 ? child.current : server.ChainId(chain, level);
    return 0;
  }
  // Where the head of `chain` is among the root's children, or -1.
  int HeadIndex(int chain) const {
    for (std::size_t i = 0; i < rootChildren.size(); ++i)
      if (rootChildren[i].chain == chain && rootChildren[i].level == 0) return static_cast<int>(i);
    return -1;
  }
  // Whether a level of `chain` is away, or one is away below it.
  bool Involved(int chain) const { return away && (away->chain == chain || away->hostChain == chain); }
  // Whether a child of the root that may change may be deleted, with what
  // is below it: not a chain a level is away from or below.
  bool Deletable(const RootChild& child) const {
    return child.chain == kLeafChain || (child.chain >= 0 && !Involved(child.chain));
  }
  // A parent whose children may change: the root, or a level of a chain
  // other than the stable one.
  std::int64_t SomeParent(std::uint32_t pick) const {
    if (pick % 3 != 0) return ObjectTreeServer::kRootId;
    const std::int64_t level =
        ChainLevel(static_cast<int>(pick / 3 % (kChains - 1)), static_cast<int>(pick / 9 % kDepth));
    return level != 0 ? level : ObjectTreeServer::kRootId;
  }
  // The moved leaves below a chain's levels from `level` on go with them.
  void LevelsGone(int chain, int level) {
    moved.erase(std::remove_if(moved.begin(), moved.end(),
                               [&](const Moved& m) { return m.chain == chain && m.level >= level; }),
                moved.end());
  }
  // Deletions are spread over the run, and leave a third of the leaves.
  bool MayDelete() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - gRun.start).count();
    return deletions < 1 + static_cast<int>(seconds / 2.0) && Leaves() > kLeaves / 3;
  }
  // Level `level` of `chain`, with what is below it, moved to the root or
  // (by `pick`) below a level of another chain that may change, unless one
  // is away; and the one away moved back below its own chain. False when
  // the server was told nothing.
  bool MoveLevelAway(int chain, int level, std::uint32_t pick);
  bool MoveLevelBack();
  // A leaf of the root moved below a level of a chain that may change, as
  // the server has just been told (PublishMoved).
  void LeafMoved(int at, int chain, int level) {
    const RootChild leaf = rootChildren[static_cast<std::size_t>(at)];
    rootChildren.erase(rootChildren.begin() + at);
    moved.push_back({leaf.original, leaf.current, chain, level});
  }

  Stress& stress;
  ObjectTreeServer& server;
  Choices choices;
  std::vector<RootChild> rootChildren;  // in the server's order
  std::vector<int> chainDepth;          // levels of each chain still there
  std::vector<Moved> moved;
  std::optional<AwayLevel> away;
  int deletions = 0;
  // Names given so far: each new name is new, so that siblings never share one.
  int names = 0;
  Clock::time_point lastGoodbye = Clock::now();
  std::uint64_t lastGoodbyeStep = 0;
  Probe probe;
  // When the next directed change may begin, and whose turn it is
  // (Directed).
  Clock::time_point nextDirected = Clock::now() + std::chrono::milliseconds(500);
  std::size_t directedTurn = 0;
};

// The changes directed at a look-up of the probe (directed_changes.cc).
void ChangedWhileLookedUp(Instrument& in, const Draw& d);
void MovedUnderAnotherParent(Instrument& in, const Draw& d);
void LookUpsUnderABurst(Instrument& in, const Draw& d);
void LevelMovedWithWhatIsBelow(Instrument& in, const Draw& d);

}  // namespace Orrery::StressTest
