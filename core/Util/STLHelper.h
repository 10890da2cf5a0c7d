#pragma once

#include <algorithm>
#include <vector>

namespace STLHelper {

// Appends x unless an equal element is already there; true when appended.
template <typename T>
bool push_back_unique(std::vector<T>& v, const T& x) {
  if (std::find(v.begin(), v.end(), x) != v.end()) return false;
  v.push_back(x);
  return true;
}

}  // namespace STLHelper
