// A queue of distinct items taken in turn: each is queued once, at the back,
// and taken from the front, so that one put back after every take waits for
// all the others.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <set>

namespace Orrery {

template <typename T>
class InTurn {
public:
  // False when `item` is queued already (it keeps its place).
  bool Push(const T& item) {
    if (!queued.insert(item).second) return false;
    order.push_back(item);
    return true;
  }
  std::optional<T> Pop() {
    if (order.empty()) return std::nullopt;
    T item = order.front();
    order.pop_front();
    queued.erase(item);
    return item;
  }
  // False when `item` is not queued.
  bool Remove(const T& item) {
    if (queued.erase(item) == 0) return false;
    // Most often the one queued last: looked for from the back.
    const auto at = std::find_if(order.rbegin(), order.rend(),
                                 [&](const T& other) { return !(other < item) && !(item < other); });
    order.erase(std::next(at).base());
    return true;
  }
  void Clear() {
    order.clear();
    queued.clear();
  }
  std::size_t Size() const { return order.size(); }
  bool Queued(const T& item) const { return queued.count(item) > 0; }

private:
  // The same items: `order` their turns, `queued` what is in it.
  std::deque<T> order;
  std::set<T> queued;
};

}  // namespace Orrery
