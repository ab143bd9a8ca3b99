// The text of a project memory file: free Markdown in which four kinds of line carry preferences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/clock.h"

namespace quillmesh::session::memory {

struct Preferences {
  std::string PreferredRoute;
  std::string PreferredModel;
  std::vector<std::string> PreferredSkills;
  std::string Provider;
};

// What a finished turn leaves in the notes.
struct SuccessEntry {
  std::string ResolvedExecutionTarget;
  std::string ResolvedProviderID;
  std::string ResolvedModel;
  std::vector<std::string> ResolvedSkills;
  std::string Summary;
};

// `text`, trimmed, without the lines that mention a credential.
std::string sanitizeMemoryText(std::string_view text);

// The last route, model and provider of the text, and the skills of all its lines, each once.
Preferences parsePreferences(std::string_view text);

// Lays the preferences that `over` states over those of `merged`.
void mergePreferences(Preferences& merged, Preferences over);

// The lines to append for a turn that ended at `time`. No value of `entry` can add a preference
// line of its own.
std::string formatEntry(const SuccessEntry& entry, shared::SystemTime time);

}  // namespace quillmesh::session::memory
