#include "session/results.h"

#include <span>

#include "shared/args.h"
#include "shared/json_members.h"
#include "shared/targets.h"

namespace quillmesh::session {
namespace {

using shared::firstNonEmptyString;
using shared::Json;
using shared::member;
using shared::StringArg;

bool hasTaskScope(const Json& object) {
  return shared::TextArg(object, "artifactScope").starts_with("tasks/");
}

bool isOpenClawArtifact(const Json& entry) {
  return hasTaskScope(entry) || firstNonEmptyString(entry, {"downloadUrl", "downloadURL"})
                                    .contains("/artifacts/openclaw/download");
}

// A provider that stopped the turn on request says so.
bool isCancelled(const Json& result) { return shared::TextArg(result, "status") == "cancelled"; }

TaskState finishedState(const Json& result) {
  if (shared::parseBool(member(result, "success"))) return TaskState::Completed;
  return isCancelled(result) ? TaskState::Cancelled : TaskState::Failed;
}

// The resolved keys first: they sort before "turnId", which then moves no more.
void stampTurn(Json& result, const Turn& turn) {
  router::setResolvedKeys(result, turn.routing);
  result["turnId"] = turn.turnID;
}

// Settles success, status, output and summary, and returns the output.
std::string settleOutcome(Json& result, bool onGateway) {
  // Looked for first: most results say, and emplace would build the member only to drop it.
  auto success = result.find("success");
  if (success == result.end()) success = result.emplace("success", true).first;
  const bool successful = shared::parseBool(*success);
  std::string output = firstNonEmptyString(result, {"output", "summary"});
  if (output.empty() && successful) output = StringArg(result, "message");

  if (StringArg(result, "status").empty()) result["status"] = "completed";
  if (!output.empty()) {
    // Most agents' output is already the text itself: then the tree keeps its own.
    const Json& current = member(result, "output");
    if (!current.is_string() || current.get_ref<const std::string&>() != output) {
      result["output"] = output;
    }
    result.emplace("summary", output);
  } else if (!onGateway) {
    if (!isCancelled(result)) result["status"] = "failed";
    if (successful) {
      result["success"] = false;
      const std::string_view text = "provider returned no displayable output";
      result["error"] = text;
      result["message"] = text;
    }
  }
  return output;
}

// Adds the artifact fields and the turn's id to a finished result and leaves both in the session.
void recordFinished(const Turn& turn, Json& result, std::string_view output, bool wasOpenClaw,
                    std::string* text) {
  ArtifactRecord record = buildArtifactRecord(*turn.session, result, output);
  applyArtifactRecord(result, record);
  // Last of what is added, as it sorts after all of that: no member moves for it, nor it for them.
  result["turnId"] = turn.turnID;
  const bool openClaw = wasOpenClaw ? openClawArtifactResponse(result, turn.routing, turn.params)
                                    : std::ranges::any_of(record.Artifacts, isOpenClawArtifact);
  if (openClaw) {
    stripOpenClawArtifactInlineContent(result);
    stripOpenClawArtifactInlineContent(record);
  }
  turn.session->recordResult(finishedState(result), result, text, &record);
}

}  // namespace

Json formatUnavailable(const router::RoutingResult& routing) {
  Json result = {{"success", false},
                 {"status", "unavailable"},
                 {"unavailable", true},
                 {"unavailableCode", routing.UnavailableCode},
                 {"unavailableMessage", routing.UnavailableMsg}};
  router::setResolvedKeys(result, routing);
  return result;
}

bool isRunningHandle(const Turn& turn, const Json& result) {
  return turn.onGateway() && shared::TextArg(result, "status") == "running";
}

void stampRunningHandle(const Turn& turn, Json& result) {
  stampTurn(result, turn);
  result["success"] = true;
}

void normalizeRunningHandle(const Turn& turn, Json& result, std::string* text) {
  stampRunningHandle(turn, result);
  // Stored with its task, which no one may see beside an older result.
  if (turn.session->holdsTaskOf(turn.turnID)) return;
  turn.session->recordResult(TaskState::Running, result, text);
}

std::string normalizeFinishedResult(const Turn& turn, Json& result, bool wasOpenClaw,
                                    std::string* text) {
  result.erase("_openClawArtifactExportAttempted");
  // Room for what is added below at once, rather than the members moving each time it runs out.
  constexpr std::size_t kAddedMembers = 10;
  if (result.is_object()) {
    auto& members = result.get_ref<Json::object_t&>();
    members.reserve(members.size() + kAddedMembers);
  }
  router::setResolvedKeys(result, turn.routing);
  std::string output = settleOutcome(result, turn.onGateway());
  recordFinished(turn, result, output, wasOpenClaw, text);
  return output;
}

Json normalizeGatewayFailureResult(const Turn& turn, const shared::RPCError& error) {
  std::string_view message = shared::trimView(error.Message);
  if (message.empty()) message = "gateway execution failed";
  Json result = {{"success", false},
                 {"status", "failed"},
                 {"code", StringArg(error.Data, "code", "GATEWAY_EXECUTION_FAILED")},
                 {"mode", "gateway-chat"}};
  for (const char* key : {"error", "message", "summary", "output"}) result[key] = message;
  router::setResolvedKeys(result, turn.routing);
  recordFinished(turn, result, message, true, nullptr);
  return result;
}

Json openClawGatewayCompletedResultUpdate(std::string_view sessionID, std::string_view threadID,
                                          std::string_view turnID, const Json& result) {
  Json update = {{"sessionId", sessionID},
                 {"threadId", threadID},
                 {"turnId", turnID},
                 {"type", "status"},
                 {"event", "completed"},
                 {"pending", false},
                 {"error", member(result, "success") == false},
                 {"result", result}};
  const std::string text = firstNonEmptyString(result, {"output", "message", "summary", "text"});
  if (!text.empty()) {
    update["message"] = text;
    update["text"] = text;
  }
  for (const char* key : {"success", "status", "code", "artifacts", "files", "attachments",
                          "artifactWarnings", "remoteWorkingDirectory", "remoteWorkspaceRefKind",
                          "resolvedGatewayProviderId", "mode", "runId"}) {
    if (result.contains(key)) update[key] = member(result, key);
  }
  return update;
}

namespace {

// The first of `values` that names an OpenClaw provider, read as TextArg reads a member; empty when
// none does. What is not text names none.
std::string_view firstOpenClawName(std::span<const Json* const> values) {
  for (const Json* value : values) {
    if (value == nullptr) continue;
    const std::string_view text = shared::TextOf(*value);
    if (shared::isOpenClawProvider(text)) return text;
  }
  return {};
}

// The places where a turn may name its gateway provider, in the order in which they count. Each
// object's are found in one pass over its members.
constexpr std::string_view kResultKeys[] = {"resolvedGatewayProviderId", "gatewayProviderId",
                                            "gatewayProvider"};
constexpr std::string_view kParamsKeys[] = {"gatewayProviderId", "gatewayProvider"};
constexpr std::string_view kRoutingKeys[] = {"preferredGatewayProviderId", "gatewayProviderId",
                                             "gatewayProvider"};

// The first OpenClaw provider that the turn names, once `inResult`, the result's own, is known.
std::string_view firstOpenClawProviderAfter(std::string_view inResult,
                                            const router::PlacedRouting& routing,
                                            const Json& params) {
  if (shared::isOpenClawProvider(routing.GatewayProviderID)) {
    return shared::trimView(routing.GatewayProviderID);
  }
  for (const std::string_view found :
       {inResult, firstOpenClawName(shared::membersNamed(params, kParamsKeys)),
        firstOpenClawName(shared::membersNamed(member(params, "routing"), kRoutingKeys))}) {
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

// The result's provider names, its scope and its file lists are found in one pass over its members.
bool openClawArtifactResponse(const Json& result, const router::PlacedRouting& routing,
                              const Json& params) {
  static constexpr std::string_view kKeys[] = {
      kResultKeys[0],       kResultKeys[1],       kResultKeys[2],      "artifactScope",
      kArtifactListKeys[0], kArtifactListKeys[1], kArtifactListKeys[2]};
  const auto found = shared::membersNamed(result, kKeys);
  const std::span<const Json* const> members(found);
  const auto listsOpenClawArtifact = [](const Json* list) {
    return list != nullptr && list->is_array() && std::ranges::any_of(*list, isOpenClawArtifact);
  };
  const Json* scope = members[3];
  return !firstOpenClawProviderAfter(firstOpenClawName(members.first(3)), routing, params)
              .empty() ||
         (scope != nullptr && shared::TextOf(*scope).starts_with("tasks/")) ||
         std::ranges::any_of(members.subspan(4), listsOpenClawArtifact);
}

std::string openClawGatewayProviderForArtifacts(const Json& result,
                                                const router::PlacedRouting& routing,
                                                const Json& params) {
  const std::string_view provider = firstOpenClawProviderAfter(
      firstOpenClawName(shared::membersNamed(result, kResultKeys)), routing, params);
  return std::string(provider.empty() ? "openclaw" : provider);
}

}  // namespace quillmesh::session
