// The end of a task that the gateway has finished: its reply text and its files.
#include "session/results.h"
#include "shared/args.h"
#include "shared/text.h"
#include "tasks/artifact_scope.h"
#include "tasks/runner_internal.h"
#include "tasks/task_log.h"
#include "tasks/task_views.h"
#include "tasks/turn_text.h"

namespace quillmesh::tasks {
namespace {

using session::OpenClawTaskRecord;
using shared::Json;
using shared::StringArg;

constexpr char kNoDisplayableOutput[] = "OpenClaw completed without displayable output.";
const std::initializer_list<std::string_view> kOutputKeys = {"output", "message", "summary",
                                                                 "assistantText", "text"};

// The reply text: what the chat events said, else what the wait reply says.
std::string outputText(const openClawChatCollector& collector, const Json& payload) {
  std::string text = collector.output();
  for (const Json* source :
       {&payload, &shared::member(payload, "result"), &shared::member(payload, "terminalReply")}) {
    if (text.empty()) text = shared::firstNonEmptyString(*source, kOutputKeys);
  }
  return text;
}

bool hasArtifacts(const Json& result) {
  return !session::extractArtifactPayloads(result, StringArg(result, "remoteWorkingDirectory"))
              .empty();
}

void fail(Json& result, std::string_view code, std::string_view error, std::string_view text) {
  result["success"] = false;
  result["status"] = "failed";
  result["code"] = code;
  result["error"] = error;
  for (const char* key : {"message", "output", "summary"}) result[key] = text;
}

// Two kinds of apparent success are failures unless the task made files.
void guardOutcome(Json& result, bool noDisplayableOutput) {
  if (!shared::parseBool(shared::member(result, "success")) || hasArtifacts(result)) return;
  const std::string text = shared::firstNonEmptyString(result, {"output", "message", "summary"});
  if (shared::toLower(text).contains("agent failed before reply")) {
    fail(result, "OPENCLAW_AGENT_FAILED_BEFORE_REPLY", text, text);
  } else if (noDisplayableOutput) {
    fail(result, "OPENCLAW_NO_DISPLAYABLE_OUTPUT", "openclaw returned no displayable output",
         kNoDisplayableOutput);
  }
}

Json completedResult(const OpenClawTaskRecord& record, const std::string& display) {
  Json result = {{"success", true},
                 {"status", "completed"},
                 {"output", display},
                 {"message", display},
                 {"summary", display},
                 {"turnId", record.TurnID},
                 {"runId", record.RunID},
                 {"sessionId", record.SessionID},
                 {"threadId", record.ThreadID},
                 {"appThreadKey", record.ThreadID},
                 {"openclawSessionKey", record.SessionKey},
                 {"mode", "gateway-chat"},
                 {"resolvedExecutionTarget", "gateway-chat"},
                 {"resolvedProviderId", record.GatewayProviderID},
                 {"resolvedGatewayProviderId", record.GatewayProviderID},
                 {"resolvedModel", record.ResolvedModel},
                 {"resolvedSkills", record.ResolvedSkills.empty() ? Json() : Json(record.ResolvedSkills)},
                 {"taskLoadClass", record.TaskLoadClass},
                 {"runtimeBudgetMinutes", record.RuntimeBudgetMinutes}};
  return result;
}

}  // namespace

awaitable<Json> GatewayTaskRunner::completeOpenClawTask(const SessionPtr& session,
                                                        const RecordPtr& record, Json waitPayload,
                                                        const openClawChatCollector& collector,
                                                        const shared::TransportSink& notify) {
  {
    const std::lock_guard lock(session->mu);
    if (record->ProgressTerminal) {
      co_return openClawSessionSnapshotLocked(*session, timings_.steadyNow());
    }
  }
  const std::string output = outputText(collector, waitPayload);
  const std::string display = output.empty() ? kNoDisplayableOutput : output;
  Json result = completedResult(*record, display);

  mergeOpenClawArtifactPayload(result, waitPayload);
  if (const Json& nested = shared::member(waitPayload, "result"); shared::hasMembers(nested)) {
    mergeOpenClawArtifactPayload(result, nested);
  }
  mergeOpenClawArtifactPayload(result, collector.artifactPayload());
  const session::openClawPreparedArtifactScope* prepared = record->PreparedArtifact.get();
  applyOpenClawPreparedArtifactToResult(result, prepared);

  const std::string sessionKey = StringArg(record->ChatParams, "sessionKey");
  for (const ArtifactCall call : {ArtifactCall::Export, ArtifactCall::CollectAndSnapshot}) {
    const Json answer =
        co_await openClawArtifactCall(call, record->GatewayProviderID, sessionKey, record->RunID,
                                      record->ArtifactSinceUnixMs, prepared,
                                      record->ArtifactContract);
    mergeOpenClawArtifactPayload(result, answer);
  }
  const std::size_t count = session::extractArtifactPayloads(
                                result, StringArg(result, "remoteWorkingDirectory"))
                                .size();
  logOpenClawArtifactSync(record->GatewayProviderID, record->SessionKey, record->RunID, "export",
                          prepared != nullptr, count > 0, count == 0);
  signer_.decorateOpenClawArtifactDownloadURLs(result, record->SessionKey, record->RunID);
  session::stripOpenClawArtifactInlineContent(result);
  if (!shared::trimView(record->ArtifactContract.TaskLoadClass).empty()) {
    result["taskLoadClass"] = record->ArtifactContract.TaskLoadClass;
  }
  guardOutcome(result, output.empty());
  const bool succeeded = shared::parseBool(shared::member(result, "success"));
  session::ArtifactRecord artifacts = session::buildArtifactRecord(*session, result, display);
  session::applyArtifactRecord(result, artifacts);

  Ending ending;
  {
    const std::lock_guard lock(session->mu);
    // A cancellation that came while the files were gathered stands.
    if (record->ProgressTerminal) {
      co_return openClawSessionSnapshotLocked(*session, timings_.steadyNow());
    }
    const std::string stage = succeeded ? "completed" : "failed";
    record->ProgressStage = stage;
    record->ProgressMessage = display;
    record->ProgressTerminal = true;
    record->ProbeInFlight = false;
    if (ownsSessionState(*session, *record)) {
      session::QueuedTask& task = session->task;
      task.State = succeeded ? session::TaskState::Completed : session::TaskState::Failed;
      task.UpdatedAt = timings_.systemNow();
      session::QueuedGatewayTask& gateway = task.editGateway();
      gateway.ProgressStage = stage;
      gateway.ProgressMessage = display;
      gateway.ProgressTerminal = true;
      session->storeArtifactsLocked(std::move(artifacts));
      session->storeResultLocked(result);
    }
    session->recount();
    ending = takeEnding(*record);
  }
  co_await finish(std::move(ending));
  if (notify) {
    notify(shared::NotificationEnvelope(
        "session.update", session::openClawGatewayCompletedResultUpdate(
                              record->SessionID, record->ThreadID, record->TurnID, result)));
  }
  co_return result;
}

awaitable<Json> GatewayTaskRunner::openClawArtifactCall(
    ArtifactCall call, std::string_view provider, std::string_view sessionKey,
    std::string_view runID, std::int64_t sinceUnixMs,
    const session::openClawPreparedArtifactScope* prepared,
    const session::openClawArtifactContract& contract) {
  const bool exporting = call == ArtifactCall::Export;
  const std::string run = shared::trim(runID);
  if (shared::trimView(sessionKey).empty() || run.empty() || (!exporting && prepared == nullptr)) {
    co_return Json();
  }
  const Json params = openClawArtifactCallParams(call, shared::trimView(sessionKey), run,
                                                 sinceUnixMs, prepared, contract);
  const std::string_view method =
      exporting ? "quillmesh.artifacts.export" : "quillmesh.artifacts.collect-and-snapshot";
  const gateway::RequestResult reply =
      co_await openClawGatewayRequestWithRetry(provider, method, params, timings_.exportTimeout);
  if (reply) co_return shared::AsMap(*reply);
  std::string warning = reply.error().Message;
  if (warning.empty()) {
    warning = exporting ? "openclaw artifact export unavailable"
                        : "openclaw artifact snapshot unavailable";
  }
  co_return Json{{"artifactWarnings", Json::array({std::move(warning)})}};
}

awaitable<void> GatewayTaskRunner::completeOpenClawScopedArtifactExport(Json& result,
                                                                        const session::Turn& turn) {
  if (!result.is_object() || !shared::parseBool(shared::member(result, "success")) ||
      hasArtifacts(result) || shared::parseBool(shared::member(result, "_openClawArtifactExportAttempted"))) {
    co_return;
  }
  const auto prepared = openClawPreparedArtifactScopeFromPayload(result);
  if (!prepared) co_return;
  const std::string sessionKey = openClawSessionKey(turn.params);
  const std::string runID = StringArg(result, "runId", turn.turnID);
  const Json chatParams = {{"sessionKey", sessionKey}};
  const session::openClawArtifactContract contract =
      openClawArtifactContractForParams(turn.params, chatParams);
  const std::string provider =
      session::openClawGatewayProviderForArtifacts(result, turn.routing, turn.params);
  const Json answer = co_await openClawArtifactCall(ArtifactCall::Export, provider, sessionKey,
                                                    runID, 0, prepared.get(), contract);
  mergeOpenClawArtifactPayload(result, answer);
  signer_.decorateOpenClawArtifactDownloadURLs(result, sessionKey, runID);
  session::stripOpenClawArtifactInlineContent(result);
}

}  // namespace quillmesh::tasks
