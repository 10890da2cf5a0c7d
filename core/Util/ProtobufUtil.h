// Row-id sets on the wire: a repeated int64 field holding the set's
// boundaries, that is its ranges as (begin, end) pairs in ascending order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "Util/SparseSet.h"

namespace Orrery::ProtobufUtil {

// Replaces the field's values with the set's ranges.
inline void CopySparseSet(const SparseSet<long long>& set,
                          google::protobuf::RepeatedField<std::int64_t>* field) {
  field->Clear();
  field->Reserve(static_cast<int>(set.boundaries.size()));
  for (const long long boundary : set.boundaries) field->AddAlreadyReserved(boundary);
}

// Adds the ranges a message carries to `set`: the values taken in pairs
// (begin, end); an odd last value is ignored and a pair whose end is not above
// its begin adds nothing. A peer sends its pairs in ascending order, which
// adds in linear time; pairs out of order are sorted first so that no input
// costs more than n log n.
template <typename Values>
void ReadSparseSet(const Values& values, SparseSet<long long>* set) {
  const int pairs = values.size() / 2;
  bool ascending = true;
  for (int i = 1; i < pairs && ascending; ++i) ascending = values[2 * i - 2] <= values[2 * i];
  if (ascending) {
    for (int i = 0; i < pairs; ++i) set->AddRange(Range<long long>(values[2 * i], values[2 * i + 1]));
    return;
  }
  std::vector<Range<long long>> ranges;
  ranges.reserve(static_cast<std::size_t>(pairs));
  for (int i = 0; i < pairs; ++i) ranges.emplace_back(values[2 * i], values[2 * i + 1]);
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.begin < b.begin; });
  for (const auto& range : ranges) set->AddRange(range);
}

}  // namespace Orrery::ProtobufUtil
