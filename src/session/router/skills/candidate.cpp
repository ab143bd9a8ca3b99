/*
 * Reads skills from JSON, either a client's list or the output of a skill command, into
 * candidates. Both ways build each entry with readCandidate, but only command output goes through
 * dedupeCandidates, so a client's list may still hold nameless or repeated entries.
 */
#include "session/router/skills/candidate.h"

#include <unordered_set>

#include "shared/args.h"
#include "shared/keywords.h"

namespace quillmesh::session::router::skills {
namespace {

using shared::Json;
using shared::normalize;
using shared::StringArg;

Candidate readCandidate(const Json& object, bool installed) {
  return {StringArg(object, "id"), StringArg(object, "label"), StringArg(object, "description"),
          installed};
}

Candidates parseCandidates(const Json& value) {
  Candidates candidates;
  // A value that is no object reads as a nameless candidate, which is dropped below.
  const auto add = [&](const Json& item) {
    candidates.push_back(readCandidate(item, shared::BoolArg(StringArg(item, "installed"), false)));
  };
  if (value.is_array()) {
    std::ranges::for_each(value, add);
  } else {
    add(value);
  }
  return dedupeCandidates(std::move(candidates));
}

}  // namespace

Candidates dedupeCandidates(Candidates candidates) {
  if (candidates.empty()) return candidates;  // most turns bring none: spare them the set
  Candidates kept;
  // The set starts with the key of a candidate that has neither id nor label, so such a one counts
  // as seen and is dropped.
  std::unordered_set<std::string> seen{"|"};
  for (Candidate& candidate : candidates) {
    // Id "PDF" with label "Pdf" gives the key "pdf|pdf". The key is built before the candidate is
    // moved.
    if (seen.insert(normalize(candidate.ID + '|' + candidate.Label)).second) {
      kept.push_back(std::move(candidate));
    }
  }
  return kept;
}

Candidates parseSkillsCandidates(const Json& list) {
  Candidates candidates;
  if (!list.is_array()) return candidates;
  for (const Json& item : list) {
    if (!item.is_object()) continue;
    candidates.push_back(readCandidate(item, shared::parseBool(shared::member(item, "installed"))));
  }
  return candidates;
}

Candidates parseCandidatesPayload(const Json& payload) {
  if (payload.is_array()) {
    const auto readable = [](const Json& item) { return item.is_object() || item.is_null(); };
    // One stray element, such as a string, rejects the whole top-level list. Nulls pass and are
    // dropped later as nameless.
    if (!std::ranges::all_of(payload, readable)) return {};
  }
  // "candidates" wins when both keys are present, even if its list is empty.
  for (const char* key : {"candidates", "skills"}) {
    if (payload.contains(key)) return parseCandidates(shared::member(payload, key));
  }
  return parseCandidates(payload);
}

}  // namespace quillmesh::session::router::skills
