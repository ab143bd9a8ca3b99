/*
 * Trims texts, drops blank ones and keeps the first spelling of those that differ only in case: "
 * Go", "go", "" gives "Go".
 */
#include "session/keywords.h"

#include <unordered_set>

namespace quillmesh::session {

std::vector<std::string> dedupeStrings(const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& value : values) {
    const std::string_view text = shared::trimView(value);
    if (!text.empty() && seen.insert(shared::toLower(text)).second) kept.emplace_back(text);
  }
  return kept;
}

}  // namespace quillmesh::session
