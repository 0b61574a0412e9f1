#pragma once
// Building a JSON object member by member, as the tree builders do. The ordered map's own
// insertion searches the whole object each time, which makes a large object quadratic; these
// find a member by name through an index of positions, and grow the member vector by hand.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace varn::json_members {

// An object below this many members is scanned; above it, an index pays for itself.
inline constexpr std::size_t kLinearScanMembers = 16;

template <class Members>
struct PositionHash {
  const Members* members;
  std::size_t operator()(std::size_t i) const noexcept {
    return std::hash<std::string_view>{}(std::string_view((*members)[i].first));
  }
};

template <class Members>
struct PositionEqual {
  const Members* members;
  bool operator()(std::size_t a, std::size_t b) const noexcept { return (*members)[a].first == (*members)[b].first; }
};

// Positions of an object's members, found by the member's name.
template <class Members>
using PositionIndex = std::unordered_set<std::size_t, PositionHash<Members>, PositionEqual<Members>>;

template <class Members>
PositionIndex<Members> index_positions(const Members& members, std::size_t buckets) {
  PositionIndex<Members> index(buckets, PositionHash<Members>{&members}, PositionEqual<Members>{&members});
  for (std::size_t i = 0; i < members.size(); ++i) index.insert(i);
  return index;
}

// Members are pairs with a const key, which a growing vector can only copy: every earlier
// member's value, a whole array of records included, would be copied deep at each doubling.
// Growing by hand copies the keys and moves the values.
template <class Members>
void make_room(Members& members, std::size_t more) {
  if (members.capacity() - members.size() >= more) return;
  Members grown(members.get_allocator());
  grown.reserve(std::max<std::size_t>(8, (members.size() + more) * 2));
  for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
  members.swap(grown);
}

}  // namespace varn::json_members
