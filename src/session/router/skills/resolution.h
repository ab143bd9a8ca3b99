// Which skills a turn uses, and whether some must be installed first.
//
// Installing takes two resolutions: the first answers with a request id, and the second quotes it
// in an approval. The id is not stored but computed again from what the finder returns, so an
// approval lapses as soon as the finder offers other skills than those that the user saw.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session/router/skills/candidate.h"
#include "session/router/skills/sources.h"

namespace quillmesh::session::router::skills {

inline constexpr char kSourceLocalMatch[] = "local_match";
inline constexpr char kSourceFindSkills[] = "find_skills";
inline constexpr char kSourceNone[] = "none";

struct InstallApproval {
  std::string RequestID;                       // trimmed
  std::vector<std::string> ApprovedSkillKeys;  // ids of skills, in any letter case
};

struct ResolveRequest {
  std::string Prompt;
  std::vector<std::string> ExplicitSkills;
  Candidates AvailableSkills;  // those that the client has
  bool AllowSkillInstall = false;
  skills::InstallApproval InstallApproval;
};

struct ResolveResult {
  std::vector<std::string> ResolvedSkills;
  skills::Candidates Candidates;  // what the finder and the installer returned
  std::string Source = kSourceNone;
  bool NeedsInstall = false;
  std::string InstallRequestID;
};

// The skills that the client names, else those of its own that the prompt asks for, else those of
// its own that do the work of what `finder` finds. Failing all that, found skills are installed as
// far as the request approves them, or offered for approval. Never fails.
shared::awaitable<ResolveResult> Resolve(shared::Runtime& runtime, ResolveRequest request,
                                         const Finder& finder, const Installer& installer);

// What Resolve() gives when it needs no wait: the skills that the client names, or none when it
// has none of its own and `finder` knows at once that it finds none either. None otherwise.
std::optional<ResolveResult> resolveNow(std::string_view prompt,
                                        const std::vector<std::string>& explicitSkills,
                                        const Candidates& available, const Finder& finder);

}  // namespace quillmesh::session::router::skills
