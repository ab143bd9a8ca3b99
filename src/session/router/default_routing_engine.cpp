#include "session/router/default_routing_engine.h"

#include "shared/args.h"

namespace quillmesh::session::router {
namespace {

using shared::Json;
using shared::member;
using shared::StringArg;

// Each of the client's skills is looked for in the whole prompt. This allows a thousand of them
// with a prompt of 4 MiB; one request within the body limit could otherwise take hours.
constexpr std::uint64_t kMaxSkillScanBytes = 4ULL << 30;

bool statesRouting(const Json& params) {
  return !shared::AsMap(member(params, "routing")).empty() ||
         !shared::firstNonEmptyString(params,
                                      {"executionTarget", "gatewayProviderId", "gatewayProvider"})
              .empty();
}

std::vector<std::string> textsOf(const Json& object, std::string_view key) {
  return shared::parseGatewayRuntimeStringSlice(member(object, key))
      .value_or(std::vector<std::string>());
}

// The routing mode is not read: a named target holds in every mode, and without one all modes
// route alike. Unless `whole`, what only the waits of Resolve() use is left out: the client's
// skills, the install's approval and the classifier's endpoint.
Request readRequest(const Json& params, const std::vector<std::string>& providers, bool whole) {
  const Json& routing = member(params, "routing");
  Request request{
      .Prompt = StringArg(params, "taskPrompt"),
      .WorkingDirectory = StringArg(params, "workingDirectory"),
      .ExplicitExecutionTarget = StringArg(routing, "explicitExecutionTarget"),
      .ExplicitProviderID = StringArg(routing, "explicitProviderId"),
      .ExplicitModel = StringArg(routing, "explicitModel"),
      .ExplicitSkills = textsOf(routing, "explicitSkills"),
      .AvailableProviders = providers,
  };
  if (request.ExplicitExecutionTarget.empty()) {
    request.ExplicitExecutionTarget = StringArg(params, "executionTarget");
  }
  if (!whole) return request;
  const Json& approval = member(routing, "installApproval");
  request.AllowSkillInstall = shared::parseBool(member(routing, "allowSkillInstall"));
  request.InstallApproval = {StringArg(approval, "requestId"), textsOf(approval, "approvedSkillKeys")};
  request.AvailableSkills = skills::parseSkillsCandidates(member(routing, "availableSkills"));
  request.AIGatewayBaseURL = StringArg(params, "aiGatewayBaseUrl");
  request.AIGatewayAPIKey = StringArg(params, "aiGatewayApiKey");
  return request;
}

// Moved into the value that `decision` holds from now on.
void takeDecision(Result&& decided, shared::Result<RoutingResult>& decision) {
  RoutingResult& taken = decision.emplace();
  taken.TargetID = std::move(decided.ResolvedExecutionTarget);
  taken.ProviderID = std::move(decided.ResolvedProviderID);
  taken.GatewayProviderID = std::move(decided.ResolvedGatewayProviderID);
  taken.Model = std::move(decided.ResolvedModel);
  taken.Skills = std::move(decided.ResolvedSkills);
  taken.Status = decided.Unavailable ? kRoutingUnavailable : kRoutingAvailable;
  taken.UnavailableCode = std::move(decided.UnavailableCode);
  taken.UnavailableMsg = std::move(decided.UnavailableMessage);
  taken.SkillResolutionSource = std::move(decided.SkillResolutionSource);
  taken.NeedsSkillInstall = decided.NeedsSkillInstall;
  taken.SkillInstallRequestID = std::move(decided.SkillInstallRequestID);
}

}  // namespace

shared::Result<Request> DefaultRoutingEngine::readChecked(const Json& params, bool whole) const {
  if (!statesRouting(params)) return shared::fail(kRoutingRequired);
  Request request = readRequest(params, availableProviders_, whole);
  if (request.AvailableSkills.size() * request.Prompt.size() > kMaxSkillScanBytes) {
    return shared::fail("too many availableSkills for a taskPrompt of this size");
  }
  return request;
}

shared::awaitable<void> DefaultRoutingEngine::Resolve(const Json& params,
                                                     shared::Result<RoutingResult>& decision) const {
  shared::Result<Request> request = readChecked(params, true);
  if (!request) {
    decision = std::unexpected(std::move(request.error()));
    co_return;
  }
  Result decided = co_await resolver_.Resolve(std::move(*request));
  takeDecision(std::move(decided), decision);
}

bool DefaultRoutingEngine::resolveNow(const Json& params,
                                      shared::Result<RoutingResult>& decision) const {
  // The client's own skills are matched off the I/O threads: they are left to Resolve() unread.
  if (!shared::ListArg(member(params, "routing"), "availableSkills").empty()) return false;
  shared::Result<Request> request = readChecked(params, false);
  if (!request) {
    decision = std::unexpected(std::move(request.error()));
    return true;
  }
  std::optional<Result> decided = resolver_.resolveNow(*request);
  if (!decided) return false;
  takeDecision(std::move(*decided), decision);
  return true;
}

}  // namespace quillmesh::session::router
