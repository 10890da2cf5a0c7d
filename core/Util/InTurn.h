// A queue of distinct items taken in turn: each is queued once, at the back,
// and taken from the front, so that one put back after every take waits for
// all the others.
#pragma once

#include <cstddef>
#include <deque>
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
