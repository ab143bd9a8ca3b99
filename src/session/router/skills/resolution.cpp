#include "session/router/skills/resolution.h"

#include <fmt/format.h>

#include <unordered_set>

#include "session/router/skills/matching.h"
#include "shared/keywords.h"

namespace quillmesh::session::router::skills {
namespace {

using shared::dedupeStrings;
using shared::normalize;

using Names = std::vector<std::string>;

std::string buildInstallRequestID(const Candidates& candidates) {
  Names keys;
  for (const Candidate& candidate : candidates) {
    keys.push_back(normalize(candidate.ID.empty() ? candidate.Label : candidate.ID));
  }
  std::ranges::sort(keys);
  return fmt::format("skill-install:{}", fmt::join(keys, ","));
}

// The only way to the installer. Its input is a part of what the finder offered, never a name
// that the client made up.
Candidates approvedCandidates(const ResolveRequest& request, Candidates offered) {
  const InstallApproval& approval = request.InstallApproval;
  if (!request.AllowSkillInstall || approval.RequestID != buildInstallRequestID(offered)) return {};
  std::unordered_set<std::string> keys;
  for (const std::string& key : approval.ApprovedSkillKeys) keys.insert(normalize(key));
  std::erase_if(offered, [&](const Candidate& candidate) {
    return candidate.ID.empty() || !keys.contains(normalize(candidate.ID));
  });
  return offered;
}

Candidates joined(Candidates first, const Candidates& second) {
  first.insert(first.end(), second.begin(), second.end());
  return dedupeCandidates(std::move(first));
}

ResolveResult localResult(Names names) {
  return {.ResolvedSkills = std::move(names), .Source = kSourceLocalMatch};
}

// Without names, the found skills wait for an install.
ResolveResult foundResult(Names names, const Candidates& found, const Candidates& installed) {
  if (names.empty()) return {{}, found, kSourceFindSkills, true, buildInstallRequestID(found)};
  return {std::move(names), joined(found, installed), kSourceFindSkills};
}

}  // namespace

// Matching takes the product of two sizes that come from outside, so it runs off the I/O threads.
shared::awaitable<ResolveResult> Resolve(shared::Runtime& runtime, ResolveRequest request,
                                         const Finder& finder, const Installer& installer) {
  Names names = dedupeStrings(request.ExplicitSkills);
  const Candidates available = dedupeCandidates(std::move(request.AvailableSkills));
  if (names.empty() && !available.empty()) {
    names = co_await runtime.blocking([&] { return matchLocalSkills(request.Prompt, available); });
  }
  if (!names.empty()) co_return localResult(std::move(names));

  const Candidates found = co_await finder.Find(request.Prompt);
  if (found.empty()) co_return ResolveResult();
  names = co_await runtime.blocking([&] { return installedMatches(found, available); });

  Candidates installed;
  const Candidates approved = approvedCandidates(request, found);
  if (names.empty() && !approved.empty()) {
    installed = co_await installer.Install(approved);
    // None of the available skills matched, so only the new ones can.
    names = co_await runtime.blocking([&] { return installedMatches(found, installed); });
  }
  co_return foundResult(std::move(names), found, installed);
}

std::optional<ResolveResult> resolveNow(std::string_view prompt,
                                        const std::vector<std::string>& explicitSkills,
                                        const Candidates& available, const Finder& finder) {
  if (Names names = dedupeStrings(explicitSkills); !names.empty()) {
    return localResult(std::move(names));
  }
  // The client's own skills are matched off the I/O threads.
  if (!available.empty()) return std::nullopt;
  const std::optional<Candidates> found = finder.findNow(prompt);
  if (!found || !found->empty()) return std::nullopt;
  return ResolveResult();
}

}  // namespace quillmesh::session::router::skills
