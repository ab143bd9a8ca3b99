// How routing, project memory and gateway tasks compare prompts, keywords and names: blanks around
// them and letter case don't count.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "shared/text.h"

namespace quillmesh::shared {

inline std::string normalize(std::string_view text) { return toLower(trimView(text)); }

// Whether one of `keywords` occurs in `text`, even inside a word. Both are already normalised.
template <typename Keywords>
bool containsAny(std::string_view text, const Keywords& keywords) {
  return std::ranges::any_of(keywords, [text](std::string_view keyword) {
    return !keyword.empty() && contains(text, keyword);
  });
}

// The entries trimmed, without blank ones and without those that repeat an earlier one in any
// letter case.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& values);

}  // namespace quillmesh::shared
