// The keyword router. It weighs, in this order: the client's explicit choices, keywords in the
// prompt, the classifier's label, project memory, and which providers there are.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session/memory/service.h"
#include "session/router/classifier.h"
#include "session/router/skills/resolution.h"
#include "session/router/timings.h"

namespace quillmesh::session::router {

// Its texts are trimmed.
struct Request {
  std::string Prompt;
  std::string WorkingDirectory;         // selects the project memory
  std::string ExplicitExecutionTarget;  // empty leaves the target to the router
  std::string ExplicitProviderID;
  std::string ExplicitModel;
  std::vector<std::string> ExplicitSkills;
  bool AllowSkillInstall = false;
  skills::InstallApproval InstallApproval;
  skills::Candidates AvailableSkills;
  // Normalised and each once, in catalog order. They outlive the call.
  std::span<const std::string> AvailableProviders;
  std::string AIGatewayBaseURL;
  std::string AIGatewayAPIKey;
};

struct Result {
  std::string ResolvedExecutionTarget;
  std::string ResolvedProviderID;
  std::string ResolvedGatewayProviderID;
  std::string ResolvedModel;
  std::vector<std::string> ResolvedSkills;
  std::string SkillResolutionSource;
  skills::Candidates SkillCandidates;
  bool NeedsSkillInstall = false;
  std::string SkillInstallRequestID;
  std::vector<memory::Source> MemorySources;
  // No provider can serve the single-agent turn; the rest is filled all the same.
  bool Unavailable = false;
  std::string UnavailableCode;
  std::string UnavailableMessage;
};

// Keeps nothing between calls. No member is null. Thread-safe.
struct Resolver {
  // Never fails: a helper that does simply has no say.
  shared::awaitable<Result> Resolve(Request request) const;

  // What Resolve() decides, when it can decide without a wait: the request states its target,
  // project memory has no say or is known to be empty, and the skills need neither matching off
  // the I/O threads nor a command. None otherwise. Reads neither the install's approval nor the
  // classifier's endpoint, which only Resolve() can use.
  std::optional<Result> resolveNow(const Request& request) const;

  shared::Runtime& runtime;
  std::unique_ptr<skills::Finder> SkillFinder;
  std::unique_ptr<skills::Installer> SkillInstaller;
  const memory::Service& MemoryService;
  std::unique_ptr<router::Classifier> Classifier;
};

// The ids of providers as a Request gives them: normalised, each once, in the order given.
std::vector<std::string> normalizeProviders(std::vector<std::string> providers);

// A resolver with the skill commands and the model endpoint that `env` names. `runtime`, `dialer`
// and `memory` must outlive it.
Resolver NewResolver(shared::Runtime& runtime, const shared::net::Dialer& dialer,
                     const shared::Env& env, const memory::Service& memory, const Timings& timings);

}  // namespace quillmesh::session::router
