#pragma once

#include <algorithm>
#include <vector>

namespace zolva {

// The keys of a protobuf map in ascending order: "map order" of the configuration's walks
// (the maps themselves iterate in no fixed order).
template <typename Map>
std::vector<typename Map::key_type> sorted_keys(const Map& map) {
  std::vector<typename Map::key_type> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace zolva
