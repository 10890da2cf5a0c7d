// Row-id sets: adding and removing ranges (merging, splitting, the one form
// of every set), their wire form, and the rule by which a message's pairs are
// read back.
#include <climits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/SoundLibraryMessages.pb.h"
#include "Util/ProtobufUtil.h"
#include "Util/SparseSet.h"

namespace {

using Orrery::Range;
using Set = Orrery::SparseSet<long long>;
using Boundaries = std::vector<long long>;

// Of places the boundaries in the set directly, without AddRange, so each case's "before" must
// already be in the one form: strictly increasing, with an even count. For example, {0, 1, 5, 6}
// holds ids 0 and 5.
Set Of(const Boundaries& boundaries) {
  Set set;
  set.boundaries = boundaries;
  return set;
}

//==============================================================================
// One edit of a set: its boundaries before, the range added or removed, and
// the boundaries after.
struct Edit {
  std::string name;
  Boundaries before;
  bool add;
  // The range is half-open, so {3, 6} holds 3, 4 and 5. A pair whose end is not past its begin,
  // such as {5, 5} or {8, 5}, adds or removes nothing.
  Range<long long> range;
  // This is the exact boundary vector expected, so touching ranges must come out merged: {1, 3}
  // plus {3, 5} gives {1, 5}, not {1, 3, 3, 5}.
  Boundaries after;
};

// Lets gtest print a failing case by its name.
std::ostream& operator<<(std::ostream& os, const Edit& edit) { return os << edit.name; }

const long long kMax = LLONG_MAX;
const long long kMin = LLONG_MIN;

std::vector<Edit> Edits() {
  return {
      {"AddToEmpty", {}, true, {3, 6}, {3, 6}},
      {"AddEmptyRangeChangesNothing", {1, 2}, true, {5, 5}, {1, 2}},
      {"AddReversedPairIsEmpty", {1, 2}, true, {8, 5}, {1, 2}},
      {"AddTouchingAtTheEndJoins", {1, 3}, true, {3, 5}, {1, 5}},
      {"AddTouchingAtTheBeginJoins", {3, 5}, true, {1, 3}, {1, 5}},
      {"AddBetweenKeepsThreeRanges", {0, 1, 5, 6}, true, {2, 4}, {0, 1, 2, 4, 5, 6}},
      {"AddBridgingTwoRanges", {0, 2, 4, 6}, true, {2, 4}, {0, 6}},
      {"AddOverlappingSeveral", {0, 2, 4, 6, 8, 10, 12, 14}, true, {1, 9}, {0, 10, 12, 14}},
      {"AddInsideChangesNothing", {0, 10}, true, {2, 3}, {0, 10}},
      {"AddCoveringEverything", {2, 3, 5, 6}, true, {0, 10}, {0, 10}},
      {"AddBeforeAll", {5, 6}, true, {1, 2}, {1, 2, 5, 6}},
      {"AddAtTheLargestIds", {0, 1}, true, {kMax - 1, kMax}, {0, 1, kMax - 1, kMax}},
      {"AddNegativeIds", {0, 1}, true, {kMin, -1}, {kMin, -1, 0, 1}},
      {"RemoveFromEmpty", {}, false, {0, 5}, {}},
      {"RemoveSplits", {1, 5}, false, {2, 3}, {1, 2, 3, 5}},
      {"RemoveHead", {1, 5}, false, {0, 3}, {3, 5}},
      {"RemoveTail", {1, 5}, false, {3, 9}, {1, 3}},
      {"RemoveWholeRangeAndCutNeighbours", {0, 4, 6, 8, 10, 14}, false, {2, 12}, {0, 2, 12, 14}},
      {"RemoveGapChangesNothing", {0, 2, 4, 6}, false, {2, 4}, {0, 2, 4, 6}},
      {"RemoveAfterAllChangesNothing", {0, 2}, false, {2, 9}, {0, 2}},
      {"RemoveBeforeAllChangesNothing", {5, 9}, false, {0, 5}, {5, 9}},
      {"RemoveEverything", {0, 2, 4, 6}, false, {kMin, kMax}, {}},
  };
}

class SparseSetEdit : public testing::TestWithParam<Edit> {};

TEST_P(SparseSetEdit, GivesTheOneFormOfTheResult) {
  const Edit& edit = GetParam();
  // Each row starts from its own fresh set, so the rows do not affect one another.
  Set set = Of(edit.before);
  if (edit.add) {
    set.AddRange(edit.range);
  } else {
    set.RemoveRange(edit.range);
  }
  EXPECT_EQ(set.boundaries, edit.after);
}

// Each case's name becomes its test's suffix, so names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SparseSetEdit, testing::ValuesIn(Edits()),
                         [](const testing::TestParamInfo<Edit>& info) { return info.param.name; });

// Random edits against a plain set of ids: same members, and the invariants
// (strictly increasing boundaries, whole pairs) after every step.
TEST(SparseSet, RandomEditsMatchAPlainSet) {
  // The fixed seed makes every run draw the same edits, so a failure repeats at the same step.
  std::mt19937 random(7);
  std::uniform_int_distribution<long long> id(0, 60);
  Set set;
  std::set<long long> plain;
  for (int step = 0; step < 3000; ++step) {
    const long long a = id(random);
    // b lies from a to a + 7, so a range holds at most 7 ids, may be empty, and every id stays
    // within 0..67.
    const long long b = a + id(random) % 8;
    // About two steps in three add, so the set keeps growing and the removals have ranges to cut.
    if (random() % 3 != 0) {
      set.AddRange({a, b});
      // The plain set takes the same half-open ids one by one, as the reference the boundaries are
      // checked against.
      for (long long i = a; i < b; ++i) plain.insert(i);
    } else {
      set.RemoveRange({a, b});
      for (long long i = a; i < b; ++i) plain.erase(i);
    }
    ASSERT_EQ(set.boundaries.size() % 2, 0u);
    for (std::size_t i = 1; i < set.boundaries.size(); ++i)
      ASSERT_LT(set.boundaries[i - 1], set.boundaries[i]);
    // Checking -1 through 70 reaches past the ids ever drawn, so ids no range covers are checked
    // too.
    for (long long i = -1; i <= 70; ++i) ASSERT_EQ(set.Contains(i), plain.count(i) == 1) << "step " << step;
  }
}

//==============================================================================
TEST(SparseSetWire, WrittenAsAscendingPairs) {
  Set set;
  // Ids are added out of order. 3, 4 and 5 join into [3, 6), and 9 stays apart.
  for (long long id : {9, 3, 5, 4}) set.AddRange({id, id + 1});
  VeskProtocolMessage::DeleteSoundRequest request;
  // The value already in the field must be gone afterwards.
  request.add_id_range(77);  // replaced, not appended to
  Orrery::ProtobufUtil::CopySparseSet(set, request.mutable_id_range());
  EXPECT_EQ(Boundaries(request.id_range().begin(), request.id_range().end()), (Boundaries{3, 6, 9, 10}));

  // An empty set leaves the field empty.
  Orrery::ProtobufUtil::CopySparseSet(Set(), request.mutable_id_range());
  EXPECT_EQ(request.id_range_size(), 0);
}

// Pairs as a peer may send them: odd counts, empty and reversed pairs,
// overlaps and pairs out of order.
TEST(SparseSetWire, ReadingRule) {
  struct Case {
    std::string name;
    Boundaries values;
    Boundaries read;
  };
  const std::vector<Case> cases = {
      {"pairs", {5, 8, 10, 12}, {5, 8, 10, 12}},
      {"odd last value dropped", {10, 20, 30}, {10, 20}},
      {"reversed pair adds nothing", {8, 5}, {}},
      {"empty pair adds nothing", {4, 4, 6, 7}, {6, 7}},
      {"touching pairs join", {1, 3, 3, 5}, {1, 5}},
      {"overlapping pairs join", {1, 6, 2, 4, 5, 9}, {1, 9}},
      {"out of order", {20, 30, 1, 2, 10, 12}, {1, 2, 10, 12, 20, 30}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VeskProtocolMessage::GetIdsMatchingDataTypesResponse response;
    // The values go into the field in the order listed, exactly as a peer's message would carry
    // them.
    for (long long value : c.values) response.add_row_id_sparse_set(value);
    Set set;
    // Each pair is added in turn. For {1, 6, 2, 4, 5, 9}: [1, 6) comes first, [2, 4) falls inside
    // it, and [5, 9) overlaps it, giving {1, 9}.
    Orrery::ProtobufUtil::ReadSparseSet(response.row_id_sparse_set(), &set);
    EXPECT_EQ(set.boundaries, c.read);
  }
}

TEST(SparseSetWire, ReadingAddsToWhatTheSetHolds) {
  // The set already holds [0, 2) before reading.
  Set set = Of({0, 2});
  VeskProtocolMessage::DeleteSoundRequest message;
  for (long long value : {2, 4, 8, 9}) message.add_id_range(value);
  // [2, 4) touches [0, 2) and joins it into [0, 4), while [8, 9) stays apart. Reading adds to the
  // set rather than replacing it.
  Orrery::ProtobufUtil::ReadSparseSet(message.id_range(), &set);
  EXPECT_EQ(set.boundaries, (Boundaries{0, 4, 8, 9}));
}

}  // namespace
