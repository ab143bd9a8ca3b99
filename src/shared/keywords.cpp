/*
 * Filters a list in one pass, where a set of lower-cased texts decides which entries are new.
 */
#include "shared/keywords.h"

#include <unordered_set>

namespace quillmesh::shared {

std::vector<std::string> dedupeStrings(const std::vector<std::string>& values) {
  if (values.empty()) return {};
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& value : values) {
    const std::string_view text = trimView(value);
    // The first spelling wins, in its own letter case: " Go", "go" and " " give just "Go".
    if (!text.empty() && seen.insert(toLower(text)).second) kept.emplace_back(text);
  }
  return kept;
}

}  // namespace quillmesh::shared
