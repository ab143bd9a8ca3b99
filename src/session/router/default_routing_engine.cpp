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

// `routing` is the params' member of that name.
bool statesRouting(const Json& params, const Json& routing) {
  return !shared::AsMap(routing).empty() ||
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
Request readRequest(const Json& params, const Json& routing,
                    const std::vector<std::string>& providers, bool whole) {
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

shared::awaitable<void> DefaultRoutingEngine::Resolve(const Json& params,
                                                     shared::Result<RoutingResult>& decision) const {
  const Json& routing = member(params, "routing");
  if (!statesRouting(params, routing)) {
    decision = shared::fail(kRoutingRequired);
    co_return;
  }
  Request request = readRequest(params, routing, availableProviders_, true);
  if (request.AvailableSkills.size() * request.Prompt.size() > kMaxSkillScanBytes) {
    decision = shared::fail("too many availableSkills for a taskPrompt of this size");
    co_return;
  }
  Result decided = co_await resolver_.Resolve(std::move(request));
  takeDecision(std::move(decided), decision);
}

RoutingEngine::Decided DefaultRoutingEngine::resolveNow(const Json& params,
                                                        shared::Result<RoutingResult>& decision,
                                                        PlacedRouting& placed) const {
  const Json& routing = member(params, "routing");
  // The client's own skills are matched off the I/O threads: they are left to Resolve() unread,
  // and without them there is nothing to bound.
  if (!shared::ListArg(routing, "availableSkills").empty()) return Decided::Later;
  if (!statesRouting(params, routing)) {
    decision = shared::fail(kRoutingRequired);
    return Decided::Refused;
  }
  const Request request = readRequest(params, routing, availableProviders_, false);
  std::optional<Result> decided = resolver_.resolveNow(request);
  if (!decided) return Decided::Later;
  if (decided->Unavailable) {
    takeDecision(std::move(*decided), decision);
    return Decided::Refused;
  }
  placed.TargetID = std::move(decided->ResolvedExecutionTarget);
  placed.ProviderID = std::move(decided->ResolvedProviderID);
  placed.GatewayProviderID = std::move(decided->ResolvedGatewayProviderID);
  placed.Model = std::move(decided->ResolvedModel);
  placed.Skills = std::move(decided->ResolvedSkills);
  return Decided::Placed;
}

}  // namespace quillmesh::session::router
