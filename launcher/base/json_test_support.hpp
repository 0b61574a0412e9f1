#pragma once
// Test-only: the comparison the JSON suites and the JSON fuzz target share.

#include <cstddef>

#include "base/json.hpp"

namespace varn::testing_support {

// Equal values of the same kinds throughout: nlohmann's == takes 1 (unsigned) and 1 (signed) as
// one value, but the readers tell them apart.
inline bool same_kinds(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
  } else if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !same_kinds(x.value(), y.value())) return false;
    }
  }
  return a == b;
}

}  // namespace varn::testing_support
