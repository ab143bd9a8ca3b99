// Several members of one object found at once.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "shared/json.h"

namespace quillmesh::shared {

// The members of `object` that `keys` name, in the order of `keys`, each null where there is none;
// all null unless `object` is an object. One pass over the members, which stops past the last first
// byte of the keys as they are in byte order: a lookup of each would pass over all of them for
// every key that is missing, as most are.
template <std::size_t N>
std::array<const Json*, N> membersNamed(const Json& object, const std::string_view (&keys)[N]) {
  std::array<const Json*, N> found{};
  if (!object.is_object()) return found;
  unsigned char lastFirstByte = 0;
  for (const std::string_view key : keys) {
    const unsigned char first = key.empty() ? 0 : static_cast<unsigned char>(key.front());
    lastFirstByte = std::max(lastFirstByte, first);
  }
  for (const auto& [name, value] : object.get_ref<const Json::object_t&>()) {
    if (!name.empty() && static_cast<unsigned char>(name.front()) > lastFirstByte) break;
    for (std::size_t at = 0; at < N; ++at) {
      if (name.size() == keys[at].size() && name == keys[at]) found[at] = &value;
    }
  }
  return found;
}

}  // namespace quillmesh::shared
