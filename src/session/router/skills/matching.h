// Matching skills with prompts and with each other, by the keywords of the built-in catalog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "session/router/skills/candidate.h"

namespace quillmesh::session::router::skills {

// The built-in skills that the prompt asks for, in catalog order.
Candidates matchCatalog(std::string_view prompt);

// The names of the available skills that the prompt asks for.
std::vector<std::string> matchLocalSkills(std::string_view prompt, const Candidates& available);

// For each candidate, the name of the first available skill that does its work, if there is one.
std::vector<std::string> installedMatches(const Candidates& candidates,
                                          const Candidates& available);

}  // namespace quillmesh::session::router::skills
