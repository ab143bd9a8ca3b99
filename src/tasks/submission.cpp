// From an admitted turn to a task that runs on the gateway.
#include "session/results.h"
#include "shared/args.h"
#include "shared/text.h"
#include "tasks/artifact_scope.h"
#include "tasks/attachments.h"
#include "tasks/chat_params.h"
#include "tasks/runner_internal.h"
#include "tasks/task_log.h"
#include "tasks/task_views.h"
#include "tasks/turn_text.h"

namespace quillmesh::tasks {

using session::OpenClawTaskRecord;
using shared::Json;
using shared::RPCResult;
using shared::StringArg;
using PreparedScope = std::shared_ptr<const session::openClawPreparedArtifactScope>;

// What the steps of one submission share.
struct GatewayTaskRunner::Submission {
  // Held by reference: the turn is the caller's and must outlive the submission.
  const session::Turn& turn;
  Json params;
  std::string provider;
  // The key that the gateway's calls use for the conversation, distinct from the sessionID below,
  // which finds the session in the table.
  std::string sessionKey;
  std::string sessionID;  // of the session that receives the task
  std::string threadID;
  // Its attachmentDirectory tells who owns the turn's files: while it is not empty, the submission
  // does.
  ChatSendParams chat;
  // Moves to the record on success; after a failure it goes away with the submission.
  session::AdmissionRelease admission;
};

awaitable<RPCResult> GatewayTaskRunner::startOpenClawGatewayTask(
    const session::Turn& turn, Json params, std::string provider,
    session::AdmissionRelease admission) {
  // Both keys are taken from the params before the workspace is added to them, and the thread key
  // goes into that step.
  const std::string sessionKey = openClawSessionKey(params);
  const std::string appThreadKey = openClawAppThreadKey(params);
  params = withOpenClawWritableWorkspace(std::move(params), appThreadKey,
                                         settings_.writableWorkspaceRoot);
  auto chat =
      co_await openClawChatSendParamsWithSessionKey(runtime_, params, turn.turnID, sessionKey);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  // Read before the params are moved into the submission. With only a sessionId "s" both IDs are
  // "s"; with only a threadId "t" the fallback below makes both "t".
  const std::string requestSessionID = StringArg(params, "sessionId");
  const std::string threadID = StringArg(params, "threadId", requestSessionID);
  Submission submission{.turn = turn,
                        .params = std::move(params),
                        .provider = std::move(provider),
                        .sessionKey = sessionKey,
                        .sessionID = requestSessionID.empty() ? threadID : requestSessionID,
                        .threadID = threadID,
                        .chat = std::move(*chat),
                        .admission = std::move(admission)};
  // The task owns the turn's files once it is recorded; until then they are removed with any
  // failure, before it is answered.
  const shared::Defer abandoned([&] {
    // Empty once the record or the awaited removal below has taken the directory. What remains is
    // the case where this coroutine ends without reaching either, such as by an exception.
    if (submission.chat.attachmentDirectory.empty()) return;
    // A scope exit cannot wait, so the removal is posted. The path is copied, as the submission
    // may be gone when it runs.
    runtime_.postBlocking([directory = submission.chat.attachmentDirectory] {
      removeTurnAttachmentDirectory(directory);
    });
  });
  RPCResult outcome = co_await submit(submission);
  if (!outcome && !submission.chat.attachmentDirectory.empty()) {
    // The exchange empties the path, so that the guard above does not remove the directory a
    // second time.
    const std::filesystem::path directory = std::exchange(submission.chat.attachmentDirectory, {});
    const auto remove = [&] { removeTurnAttachmentDirectory(directory); };
    co_await runtime_.blocking(remove);
  }
  co_return outcome;
}

// Listens, prepares a directory, sends the chat, and only then builds the record and installs it.
// Each failure returns before the slot and the files move to the record, so
// startOpenClawGatewayTask still holds both and can clean up.
awaitable<RPCResult> GatewayTaskRunner::submit(Submission& submission) {
  const session::Turn& turn = submission.turn;
  const std::string& provider = submission.provider;
  const std::string& sessionKey = submission.sessionKey;
  Json& chatParams = submission.chat.params;

  const session::openClawArtifactContract contract =
      openClawArtifactContractForParams(submission.params, chatParams);
  // Read before anything is sent and set one second back: a clock at 5000 ms gives 4000.
  const std::int64_t artifactSinceUnixMs =
      shared::unixMillis(timings_.systemNow() - std::chrono::seconds(1));
  // Progress that the gateway reports while the turn is handed over goes to its client.
  const auto sentReply = std::make_shared<session::SentGatewayReply>();
  // Each subscription shares one sentReply, and the record keeps it too, so that takeEnding can
  // end it for all of them.
  const auto listen = [&](const std::string& runID) {
    return events_.subscribe(sessionKey, runID,
                             {.sessionID = submission.sessionID,
                              .threadID = submission.threadID,
                              .turnID = turn.turnID,
                              .notify = turn.notify,
                              .sent = sentReply});
  };
  // The gateway has named no run yet, so the turn's ID stands in. Subscribing before the first
  // request keeps early progress from being missed.
  const TaskEvents::Subscription forTurn = listen(turn.turnID);

  // Comes before chat.send because the prepared scope is written into the params that are sent.
  auto prepared = co_await openClawArtifactPrepare(provider, submission.params, sessionKey,
                                                   turn.turnID, contract);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  logOpenClawArtifactSync(provider, sessionKey, turn.turnID, "prepare", true, false, false);
  applyOpenClawPreparedArtifactToChatParams(chatParams, prepared->get(), sessionKey, turn.turnID,
                                            contract);

  // The steady clock is not moved by changes to the system time. The span includes a reconnect and
  // resend, if there was one.
  const shared::SteadyTime sent = timings_.steadyNow();
  const gateway::RequestResult reply = co_await openClawGatewayRequestWithRetry(
      provider, "chat.send", chatParams, timings_.chatSendTimeout);
  logOpenClawGatewayTiming(provider, "chat.send", sessionKey, turn.turnID,
                           timings_.steadyNow() - sent, reply.has_value());
  if (!reply) {
    co_return std::unexpected(gateway::gatewayRPCError(reply.error(), "openclaw chat.send failed"));
  }
  // Checked before the session is touched: a reply for another key ends the submission and leaves
  // the session's earlier task as it was.
  if (auto mismatch = validateOpenClawAcceptedSessionKey(*reply, sessionKey)) {
    co_return std::unexpected(std::move(*mismatch));
  }

  // A reply that names no run is taken to have used the turn's ID, and the preparation above then
  // stands.
  const std::string runID = StringArg(*reply, "runId", turn.turnID);
  // Declared outside the block so that the subscription lasts until submit returns.
  TaskEvents::Subscription forRun;
  if (runID != turn.turnID) {
    forRun = listen(runID);
    // The first scope was made for the turn's ID. The one for the actual run replaces it and is
    // the one that the record keeps.
    prepared = co_await openClawArtifactPrepare(provider, submission.params, sessionKey, runID,
                                                contract);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    logOpenClawArtifactSync(provider, sessionKey, runID, "prepare", true, false, false);
    // The chat has already been sent, so this changes only what the policy reads and what the
    // record stores.
    applyOpenClawPreparedArtifactToChatParams(chatParams, prepared->get(), sessionKey, runID,
                                              contract);
  }

  const RuntimePolicy policy = openClawTaskRuntimePolicy(submission.params, chatParams, contract);
  const auto budget = std::chrono::minutes(policy.runtimeBudgetMinutes);
  const auto record = std::make_shared<OpenClawTaskRecord>();
  record->SessionID = submission.sessionID;
  record->ThreadID = submission.threadID;
  record->TurnID = turn.turnID;
  record->RunID = runID;
  record->SessionKey = sessionKey;
  record->GatewayProviderID = provider;
  record->TaskLoadClass = policy.taskLoadClass;
  record->ArtifactSinceUnixMs = artifactSinceUnixMs;
  record->RuntimeBudgetMinutes = policy.runtimeBudgetMinutes;
  record->StartedAt = timings_.systemNow();
  // Two pairs of times share one budget: the system clock's, which are copied into the session's
  // task, and the steady clock's below. With 30 minutes, a start at 12:00 gives a deadline of
  // 12:30.
  record->DeadlineAt = record->StartedAt + budget;
  record->startedSteady = timings_.steadyNow();
  record->deadlineSteady = record->startedSteady + budget;
  record->ProgressStage = "running";
  record->ProgressMessage = "OpenClaw task accepted";
  // A copy, so the working directory set next appears in the record alone and not in the params
  // that were sent.
  record->ChatParams = chatParams;
  if (const std::string directory = StringArg(submission.params, "workingDirectory");
      !directory.empty()) {
    record->ChatParams["workingDirectory"] =
        openClawAttachmentWorkingDirectory(submission.params, directory);
  }
  // Leaves the local pointer null; the scope is read from the record from here on.
  record->PreparedArtifact = std::move(*prepared);
  record->sentReply = sentReply;
  record->ArtifactContract = contract;
  record->ResolvedModel = turn.routing.Model;
  record->ResolvedSkills = turn.routing.Skills;
  record->admission = std::move(submission.admission);
  // A moved-from path need not be empty, hence the exchange: the empty path tells
  // startOpenClawGatewayTask that the files are no longer its to remove.
  record->attachmentDirectory = std::exchange(submission.chat.attachmentDirectory, {});

  // Asked for only after the gateway has accepted the chat, so a failed submission neither creates
  // a session nor replaces a task.
  const SessionPtr session = sessions_.getOrCreateSession(submission.sessionID, submission.threadID);
  session::QueuedTask task = gatewayQueuedTask(*record, timings_.systemNow());
  // Overrides the gateway provider and target that gatewayQueuedTask filled in with those the turn
  // was routed by.
  task.Provider = turn.routing.ProviderID;
  task.Target = turn.routing.TargetID;
  // Must come before the monitor starts: a record may write the session's state only once it is
  // the session's own.
  Json running = installTask(session, record, std::move(task), &turn);
  startOpenClawTaskMonitor(session, record);
  // The caller gets the running result either way; the update below is only for a turn with a
  // listener.
  if (!turn.notify) co_return running;

  Json accepted = Json::object();
  accepted["sessionId"] = submission.sessionID;
  accepted["threadId"] = submission.threadID;
  accepted["runId"] = runID;
  accepted["type"] = "status";
  accepted["event"] = "running";
  accepted["message"] = "OpenClaw task accepted";
  accepted["pending"] = true;
  accepted["error"] = false;
  accepted["status"] = "running";
  accepted["runtimeBudgetMinutes"] = record->RuntimeBudgetMinutes;
  // Copied from the result, so the update and the answer show the same progress.
  accepted["progress"] = running["progress"];
  session::emitSessionUpdate(turn.notify, turn.turnID, std::move(accepted));
  co_return running;
}

Json GatewayTaskRunner::installTask(const SessionPtr& session, const RecordPtr& record,
                                   session::QueuedTask task, const session::Turn* turn) {
  // Measured before the lock is taken, so that walking large params does not hold up others that
  // need the session.
  record->chatParamsBytes = shared::approximateBytes(record->ChatParams);
  Ending replaced;
  Json running;
  {
    // The old task's end, the new task, its record and the stored result change under one lock, so
    // no holder of it sees a mixture.
    const std::lock_guard lock(session->mu);
    // The task that this one replaces ends here, so that its slot is free before the new one runs.
    if (const RecordPtr& earlier = session->openClaw; earlier && !earlier->ProgressTerminal) {
      // earlier is a reference to session->openClaw itself, so all that is needed of the old
      // record must be read before that pointer is replaced below.
      earlier->ProgressStage = "superseded";
      earlier->ProgressMessage = "OpenClaw task replaced by a newer turn";
      earlier->ProgressTerminal = true;
      // Fills in the files only. With provider, key and run left empty, finish has no run to stop.
      replaced = takeEnding(*earlier);
      // With equal run IDs both records stand for the same run, and stopping it would stop the new
      // task as well.
      if (earlier->RunID != record->RunID) {
        replaced.provider = earlier->GatewayProviderID;
        replaced.sessionKey = earlier->SessionKey;
        replaced.runID = earlier->RunID;
      }
    }
    session->task = std::move(task);
    session->openClaw = record;
    running = openClawRunningTaskResult(record.get(), timings_.steadyNow());
    // Without a turn, or with one that belongs to another session, the result goes out without the
    // turn's handle.
    if (turn != nullptr && turn->session == session) session::stampRunningHandle(*turn, running);
    // Stored after the stamp, so that the stored result carries the handle too.
    session->storeResultLocked(running);
  }
  // Stopping its run and removing its files need not hold up this one.
  if (!replaced.attachmentDirectory.empty() || !replaced.runID.empty()) {
    // Started after the lock is released. The ending is moved in, so the coroutine owns all that
    // it needs after this call returns.
    runtime_.spawn("replaced gateway task", finish(std::move(replaced)));
  }
  return running;
}

// Copies the record's values as they are at the call; later changes to the record do not show in
// the task.
session::QueuedTask gatewayQueuedTask(const session::OpenClawTaskRecord& record,
                                      shared::SystemTime now) {
  // May be null, in which case the scope and the directory are empty strings.
  const auto* prepared = record.PreparedArtifact.get();
  return {.SessionID = record.SessionID,
          .ThreadID = record.ThreadID,
          .TurnID = record.TurnID,
          .Provider = record.GatewayProviderID,
          .Target = session::router::kTargetGateway,
          .State = session::TaskState::Running,
          .Kind = session::TaskKind::Gateway,
          .UpdatedAt = now,
          .Gateway = std::make_unique<session::QueuedGatewayTask>(session::QueuedGatewayTask{
              .RunID = record.RunID,
              .SessionKey = record.SessionKey,
              .GatewayProviderID = record.GatewayProviderID,
              .TaskLoadClass = record.TaskLoadClass,
              .ArtifactScope = prepared ? shared::trim(prepared->ArtifactScope) : "",
              .ArtifactDirectory = prepared ? shared::trim(prepared->ArtifactDirectory) : "",
              .RuntimeBudgetMinutes = record.RuntimeBudgetMinutes,
              .StartedAt = record.StartedAt,
              .DeadlineAt = record.DeadlineAt,
              .ProgressStage = record.ProgressStage,
              .ProgressMessage = record.ProgressMessage})};
}

// A success holds a scope that is not null, which lets submit pass the pointer on without a check.
awaitable<std::expected<PreparedScope, shared::RPCError>>
GatewayTaskRunner::openClawArtifactPrepare(std::string_view provider, const Json& params,
                                           std::string_view sessionKey, std::string_view runID,
                                           const session::openClawArtifactContract& contract) {
  // Keys made only of blanks count as missing, and are refused before any request is sent.
  if (shared::trimView(sessionKey).empty() || shared::trimView(runID).empty()) {
    co_return std::unexpected(
        shared::RPCError{shared::rpc_code::kInvalidParams,
                         "openclaw artifact prepare requires openclawSessionKey and runId"});
  }
  const Json prepareParams = openClawSessionPrepareParams(params, sessionKey, runID, contract);
  // Goes through the retry, so one lost connection need not fail the turn.
  const gateway::RequestResult reply = co_await openClawGatewayRequestWithRetry(
      provider, "quillmesh.session.prepare", prepareParams, timings_.prepareTimeout);
  if (!reply) {
    co_return std::unexpected(
        gateway::gatewayRPCError(reply.error(), "openclaw artifact prepare failed"));
  }
  PreparedScope scope = openClawPreparedArtifactScopeFromPayload(shared::AsMap(*reply));
  // A reply that succeeded but yields no scope is still a failure, as the task would have no
  // directory of its own for its files.
  if (!scope) {
    co_return std::unexpected(
        shared::RPCError{shared::rpc_code::kExecutionFailed,
                         "openclaw artifact prepare returned no scoped artifact directory"});
  }
  co_return scope;
}

}  // namespace quillmesh::tasks
