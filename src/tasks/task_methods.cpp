// quillmesh.tasks.get and quillmesh.tasks.cancel: a task found again by its handle.
#include "shared/args.h"
#include "shared/text.h"
#include "tasks/artifact_scope.h"
#include "tasks/download_urls.h"
#include "tasks/runner_internal.h"
#include "tasks/task_views.h"

namespace quillmesh::tasks {
namespace {

using session::OpenClawTaskRecord;
using shared::Json;
using shared::StringArg;

Json notFound() { return {{"status", "not_found"}}; }

// How well a session matches a handle: 0 for not at all, then the better the lower. Call it with
// the session's lock held.
int matchRank(const session::Session& session, const Json& params) {
  const session::QueuedTask& task = session.task;
  const OpenClawTaskRecord* record = session.openClaw.get();
  const auto names = [&](const char* key, std::string_view ofTask, std::string_view ofRecord) {
    const std::string wanted = StringArg(params, key);
    return !wanted.empty() && (wanted == ofTask || wanted == ofRecord);
  };
  const std::string recordScope =
      record && record->PreparedArtifact ? record->PreparedArtifact->ArtifactScope : "";
  if (names("runId", task.gateway().RunID, record ? record->RunID : std::string_view())) return 1;
  if (names("artifactScope", task.gateway().ArtifactScope, recordScope)) return 2;
  if (names("turnId", task.TurnID, record ? record->TurnID : std::string_view())) return 3;
  if (names("threadId", session.threadID, session.threadID)) return 4;
  return 0;
}

}  // namespace

GatewayTaskRunner::SessionPtr GatewayTaskRunner::findTaskSession(const Json& params) {
  if (const std::string sessionID = StringArg(params, "sessionId"); !sessionID.empty()) {
    if (SessionPtr session = sessions_.find(sessionID)) return session;
  }
  SessionPtr best;
  int bestRank = 0;
  sessions_.forEach([&](const SessionPtr& session) {
    if (bestRank == 1) return;
    int rank = 0;
    {
      const std::lock_guard lock(session->mu);
      rank = matchRank(*session, params);
    }
    if (rank != 0 && (bestRank == 0 || rank < bestRank)) {
      best = session;
      bestRank = rank;
    }
  });
  return best;
}

GatewayTaskRunner::SessionPtr GatewayTaskRunner::reassociateOpenClawTask(const Json& params) {
  const std::string runID = StringArg(params, "runId");
  const std::string scope = StringArg(params, "artifactScope");
  // Only a scope of the shape that the bridge hands out names a task of the gateway.
  if (runID.empty() || scope.empty() || safeOpenClawArtifactDownloadArtifactScope(scope) != scope) {
    return nullptr;
  }
  std::string sessionID = shared::firstNonEmptyString(params, {"sessionId", "threadId"});
  if (sessionID.empty()) sessionID = "openclaw:" + runID;
  const std::string threadID = StringArg(params, "threadId", sessionID);
  const std::string turnID = StringArg(params, "turnId", runID);
  std::string sessionKey = shared::firstNonEmptyString(params, {"openclawSessionKey", "appThreadKey"});
  if (sessionKey.empty()) sessionKey = threadID;
  const std::string provider = StringArg(params, "gatewayProviderId", "openclaw");

  const auto record = std::make_shared<OpenClawTaskRecord>();
  record->PreparedArtifact = std::make_shared<const session::openClawPreparedArtifactScope>(
      session::openClawPreparedArtifactScope{
          .RemoteWorkingDirectory = StringArg(params, "remoteWorkingDirectory"),
          .RemoteWorkspaceRefKind = StringArg(params, "remoteWorkspaceRefKind"),
          .ArtifactScope = scope,
          .ArtifactDirectory = StringArg(params, "artifactDirectory"),
          .RelativeArtifactDirectory = scope,
          .ScopeKind = "task"});
  record->ArtifactContract = {
      .TaskLoadClass = StringArg(params, "taskLoadClass"),
      .ComplexLongChain = shared::BoolArg(StringArg(params, "complexLongChain"), false)};
  record->ChatParams = {{"sessionKey", sessionKey}};
  const RuntimePolicy policy =
      openClawTaskRuntimePolicy(params, record->ChatParams, record->ArtifactContract);
  const std::int64_t asked = shared::IntArg(StringArg(params, "runtimeBudgetMinutes"), 0);
  const std::int64_t minutes = asked > 0 ? asked : policy.runtimeBudgetMinutes;

  record->SessionID = sessionID;
  record->ThreadID = threadID;
  record->TurnID = turnID;
  record->RunID = runID;
  record->SessionKey = sessionKey;
  record->GatewayProviderID = provider;
  record->TaskLoadClass = policy.taskLoadClass;
  record->RuntimeBudgetMinutes = minutes;
  record->StartedAt = timings_.systemNow();
  record->DeadlineAt = record->StartedAt + std::chrono::minutes(minutes);
  record->startedSteady = timings_.steadyNow();
  record->deadlineSteady = record->startedSteady + std::chrono::minutes(minutes);
  record->ProgressStage = "reassociated";
  record->ProgressMessage = "OpenClaw task reassociated from task handle";

  const SessionPtr session = sessions_.getOrCreateSession(sessionID, threadID);
  installTask(session, record, gatewayQueuedTask(*record, record->StartedAt));
  return session;
}

awaitable<Json> GatewayTaskRunner::handleTaskGet(const Json& params,
                                                 const shared::TransportSink& notify) {
  SessionPtr session = findTaskSession(params);
  if (!session) session = reassociateOpenClawTask(params);
  if (!session) co_return notFound();
  const Json& asked = shared::member(params, "waitForArtifacts");
  const bool waitForArtifacts =
      asked.is_boolean() ? asked.get<bool>() : shared::BoolArg(StringArg(params, "waitForArtifacts"), false);
  RecordPtr record;
  {
    const std::lock_guard lock(session->mu);
    record = session->openClaw;
  }
  co_return co_await probeOpenClawTask(session, record, notify, waitForArtifacts);
}

awaitable<Json> GatewayTaskRunner::handleTaskCancel(const Json& params) {
  SessionPtr session = findTaskSession(params);
  if (!session) session = reassociateOpenClawTask(params);
  if (!session) co_return Json{{"accepted", false}, {"status", "not_found"}};

  const std::string named = StringArg(params, "runId");
  Ending ending;
  Json snapshot;
  {
    const std::lock_guard lock(session->mu);
    session::QueuedTask& task = session->task;
    OpenClawTaskRecord* record = session->openClaw.get();
    const bool namesAnother =
        !named.empty() && named != task.gateway().RunID && !(record && named == record->RunID);
    snapshot = openClawSessionSnapshotLocked(*session, timings_.steadyNow());
    if (namesAnother) {
      snapshot["accepted"] = false;
      co_return snapshot;
    }
    // A task that has ended stays as it ended.
    if (!session::isTerminal(task.State)) {
      task.State = session::TaskState::Cancelled;
      task.UpdatedAt = timings_.systemNow();
      session::QueuedGatewayTask& gateway = task.editGateway();
      gateway.ProgressStage = "cancelled";
      gateway.ProgressMessage = "OpenClaw task cancelled";
      gateway.ProgressTerminal = true;
    }
    if (record && !record->ProgressTerminal) {
      record->ProgressStage = "cancelled";
      record->ProgressMessage = "OpenClaw task cancelled";
      record->ProgressTerminal = true;
      ending = takeEnding(*record);
      ending.provider = record->GatewayProviderID;
      ending.sessionKey = record->SessionKey;
      ending.runID = record->RunID;
    } else {
      // Asked again, the gateway is told again: the run may have outlived the first request.
      const session::QueuedGatewayTask& gateway = task.gateway();
      ending.provider = gateway.GatewayProviderID;
      ending.sessionKey = gateway.SessionKey;
      ending.runID = gateway.RunID;
    }
    if (shared::trimView(ending.provider).empty()) ending.runID.clear();
    session->recount();
    snapshot = openClawSessionSnapshotLocked(*session, timings_.steadyNow());
  }
  co_await finish(std::move(ending));
  snapshot["accepted"] = true;
  co_return snapshot;
}

}  // namespace quillmesh::tasks
