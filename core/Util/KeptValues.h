#pragma once

#include <algorithm>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace Orrery {

// Every distinct value a field has had, each kept once in a node that never
// moves, and which of them is the newest. A text, array or info handed out
// points into one of them, so it keeps its bytes however often its owner is
// renamed or refreshed (a string rewritten in place would change them under
// its reader), and a value equal to one seen before is not kept again, so
// what is kept is bounded by the distinct values seen. Not locked: its owner
// guards it as it guards the field.
template <typename T, typename Less = std::less<T>>
class KeptValues {
public:
  explicit KeptValues(T first = T()) : newest(&*values.insert(std::move(first)).first) {}
  KeptValues(const KeptValues&) = delete;
  KeptValues& operator=(const KeptValues&) = delete;
  const T& Newest() const { return *newest; }
  void Keep(T value) { newest = &*values.insert(std::move(value)).first; }

private:
  std::set<T, Less> values;
  const T* newest;
};

// Adds a shared object (a descriptor, an undo manager, a proxy) to those an
// owner keeps for as long as it lives, unless it is kept already or null:
// each distinct one is held once, so that a raw pointer handed out to it
// stays valid after the owner has moved on to another.
template <typename Pointer>
void KeepOnce(std::vector<Pointer>& kept, const Pointer& one) {
  if (one && std::find(kept.begin(), kept.end(), one) == kept.end()) kept.push_back(one);
}

}  // namespace Orrery
