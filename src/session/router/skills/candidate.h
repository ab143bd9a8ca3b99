#pragma once

#include <string>
#include <vector>

#include "shared/json.h"

namespace quillmesh::session::router::skills {

// One skill. Its texts are trimmed.
struct Candidate {
  std::string ID;
  std::string Label;
  std::string Description;
  bool Installed = false;  // passed on to the installer; matching never looks at it
};

using Candidates = std::vector<Candidate>;

// The name under which a turn lists the skill.
inline const std::string& candidateLabel(const Candidate& candidate) {
  return candidate.Label.empty() ? candidate.ID : candidate.Label;
}

// The first candidate of each id and label in any letter case, without those that have neither.
Candidates dedupeCandidates(Candidates candidates);

// The objects of a client's list of skills; any other value gives none.
Candidates parseSkillsCandidates(const shared::Json& list);

// What a skill command printed: a list of candidate objects, an object with such a list under
// "candidates" or "skills", or one candidate object. Anything else gives none.
Candidates parseCandidatesPayload(const shared::Json& payload);

}  // namespace quillmesh::session::router::skills
