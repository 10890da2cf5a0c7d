// Sets of ids held as sorted half-open ranges, as the sound library names its
// records: b0, e0, b1, e1, ... strictly increasing, each pair one range
// [bi, ei). Ranges are never empty, never overlap and never touch, so every
// set has exactly one form (which is also its wire form).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace Orrery {

template <typename T>
struct Range {
  T begin{};
  T end{};

  Range() = default;
  // An end below the begin gives the empty range at the begin.
  Range(T first, T last) : begin(first), end(last < first ? first : last) {}

  bool IsEmpty() const { return !(begin < end); }
  bool operator==(const Range& other) const { return begin == other.begin && end == other.end; }
};

template <typename T>
class SparseSet {
public:
  std::vector<T> boundaries;

  bool IsEmpty() const { return boundaries.empty(); }
  void Clear() { boundaries.clear(); }
  std::size_t NumRanges() const { return boundaries.size() / 2; }
  Range<T> GetRange(std::size_t index) const { return {boundaries[2 * index], boundaries[2 * index + 1]}; }

  bool Contains(T value) const {
    // Inside a range exactly when an odd number of boundaries are <= value.
    const auto above = std::upper_bound(boundaries.begin(), boundaries.end(), value);
    return (std::distance(boundaries.begin(), above) & 1) != 0;
  }

  bool operator==(const SparseSet& other) const { return boundaries == other.boundaries; }
  bool operator!=(const SparseSet& other) const { return !(*this == other); }

  // Adds the ids of `range`, joining every range it overlaps or touches.
  // Only those ranges are looked at, so ranges added in ascending order cost
  // constant time each and a whole set is built in linear time.
  void AddRange(Range<T> range) {
    if (range.IsEmpty()) return;
    // First range whose end is >= begin, last range whose begin is <= end:
    // every range between them overlaps or touches the new one.
    const std::size_t first =
        Position(std::lower_bound(boundaries.begin(), boundaries.end(), range.begin)) / 2;
    const std::size_t above = Position(std::upper_bound(boundaries.begin(), boundaries.end(), range.end));
    T begin = range.begin;
    T end = range.end;
    std::size_t last = first;  // one past the last range joined
    if (above > 0 && (above - 1) / 2 + 1 > first) {
      last = (above - 1) / 2 + 1;
      begin = std::min(begin, boundaries[2 * first]);
      end = std::max(end, boundaries[2 * last - 1]);
    }
    const T joined[2] = {begin, end};
    Replace(first, last, joined, 2);
  }

  // Removes the ids of `range`; ranges cut by it keep their parts outside it.
  void RemoveRange(Range<T> range) {
    if (range.IsEmpty() || boundaries.empty()) return;
    // First range whose end is > begin, last range whose begin is < end.
    const std::size_t first =
        Position(std::upper_bound(boundaries.begin(), boundaries.end(), range.begin)) / 2;
    const std::size_t below = Position(std::lower_bound(boundaries.begin(), boundaries.end(), range.end));
    if (below == 0 || (below - 1) / 2 + 1 <= first) return;
    const std::size_t last = (below - 1) / 2 + 1;
    T pieces[4];
    std::size_t count = 0;
    if (boundaries[2 * first] < range.begin) {
      pieces[count++] = boundaries[2 * first];
      pieces[count++] = range.begin;
    }
    if (range.end < boundaries[2 * last - 1]) {
      pieces[count++] = range.end;
      pieces[count++] = boundaries[2 * last - 1];
    }
    Replace(first, last, pieces, count);
  }

private:
  std::size_t Position(typename std::vector<T>::const_iterator it) const {
    return static_cast<std::size_t>(std::distance(boundaries.cbegin(), it));
  }

  // Ranges [first, last) give way to the `count` boundaries of `with`; only
  // the boundaries after them move, and only when the count changes.
  void Replace(std::size_t first, std::size_t last, const T* with, std::size_t count) {
    const std::size_t from = 2 * first;
    const std::size_t replaced = 2 * (last - first);
    const std::size_t common = std::min(count, replaced);
    std::copy(with, with + common, boundaries.begin() + static_cast<std::ptrdiff_t>(from));
    const auto rest = boundaries.begin() + static_cast<std::ptrdiff_t>(from + common);
    if (common < count) {
      boundaries.insert(rest, with + common, with + count);
    } else {
      boundaries.erase(rest, rest + static_cast<std::ptrdiff_t>(replaced - common));
    }
  }
};

}  // namespace Orrery
