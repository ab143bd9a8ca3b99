#include "session/orchestrator.h"

#include "session/results.h"
#include "shared/args.h"
#include "shared/async.h"
#include "shared/targets.h"

namespace quillmesh::session {
namespace {

using shared::Json;
using shared::rpcFail;
using shared::RPCResult;
using shared::StringArg;
namespace rpc_code = shared::rpc_code;

[[gnu::cold]] RPCResult routingFailure(const shared::Error& error) {
  const bool required = error.message == router::kRoutingRequired;
  return rpcFail(rpc_code::kInvalidParams, (required ? "" : "ROUTING_FAILED: ") + error.message);
}

// The failures are rare, and so kept out of the code that every turn runs.
[[gnu::cold]] RPCResult providerFailure(const providers::ProviderError& error) {
  const auto* held =
      std::get_if<std::unique_ptr<const providers::sessionContinuationUnavailableError>>(&error);
  if (held == nullptr) {
    return rpcFail(rpc_code::kExecutionFailed,
                   "EXECUTION_FAILED: " + std::get<shared::Error>(error).message);
  }
  return rpcFail(rpc_code::kExecutionFailed,
                 "SESSION_CONTINUATION_UNAVAILABLE: provider session state is unavailable",
                 {{"code", "SESSION_CONTINUATION_UNAVAILABLE"},
                  {"sessionId", (*held)->sessionID},
                  {"threadId", (*held)->threadID},
                  {"providerId", (*held)->providerID},
                  {"reason", (*held)->reason}});
}

[[gnu::cold]] RPCResult providerNotFound(std::string_view provider) {
  return rpcFail(rpc_code::kUnavailable, "PROVIDER_NOT_FOUND: " + std::string(provider));
}

bool openClawGatewayBusyError(const shared::RPCError& error) {
  return StringArg(error.Data, "code") == "OPENCLAW_GATEWAY_BUSY";
}

[[gnu::cold]] void reportGatewayFailure(const Turn& turn, const shared::RPCError& error) {
  const Json failed = normalizeGatewayFailureResult(turn, error);
  const bool openClaw = shared::isOpenClawProvider(turn.routing.GatewayProviderID) ||
                        shared::isOpenClawProvider(turn.routing.ProviderID);
  if (!openClaw || openClawGatewayBusyError(error)) return;
  emitSessionUpdate(turn.notify, turn.turnID,
                    openClawGatewayCompletedResultUpdate(turn.session->sessionID, turn.threadID,
                                                         turn.turnID, failed));
}

void recordStart(const Turn& turn) {
  Session& session = *turn.session;
  std::string requested = StringArg(turn.params, "workingDirectory");
  std::string hint = StringArg(turn.params, "remoteWorkingDirectoryHint");
  std::unique_ptr<ControlPlaneSession::Named> named;
  if (!requested.empty() || turn.threadID != session.threadID) {
    named = std::make_unique<ControlPlaneSession::Named>(session.sessionID, turn.threadID,
                                                         std::move(requested));
  }
  std::unique_ptr<QueuedGatewayTask> gateway;
  const shared::SystemTime now = shared::systemNow();
  const std::lock_guard lock(session.mu);
  ControlPlaneSession& control = session.control;
  control.named.swap(named);  // the old ones are freed outside the lock
  control.RemoteWorkingDirHint.swap(hint);
  control.UpdatedAt = now;
  // Field by field into the task's own room, which the last turn's ids nearly always fit: a new
  // task would cost an allocation for the turn's id and the moves of every field.
  QueuedTask& task = session.task;
  task.SessionID = session.sessionID;
  task.ThreadID = turn.threadID;
  task.TurnID = turn.turnID;
  task.Provider = turn.routing.ProviderID;
  task.Target = turn.routing.TargetID;
  task.State = TaskState::Running;
  task.Kind = turn.onGateway() ? TaskKind::Gateway : TaskKind::SingleAgent;
  task.UpdatedAt = now;
  gateway.swap(task.Gateway);
  session.recount();
}

Json startedUpdate() {
  Json update;
  update["type"] = "status";
  update["event"] = "started";
  update["message"] = "session started";
  update["pending"] = true;
  update["error"] = false;
  return update;
}

// Empty when nobody listens, which spares the adapter the work of relaying.
providers::SessionNotificationSink turnSink(const Turn& turn) {
  if (!turn.notify) return nullptr;
  return [&turn](Json update) { emitSessionUpdate(turn.notify, turn.turnID, std::move(update)); };
}

// What counts is the mode that the client sent, not the one that routing went by. Read in place:
// what is not text could not render as "auto" either.
bool askedForAutoRouting(const Json& params) {
  return shared::TextArg(shared::member(params, "routing"), "routingMode") == "auto";
}

memory::SuccessEntry memoryEntry(const router::PlacedRouting& routing, std::string output) {
  return {.ResolvedExecutionTarget = routing.TargetID,
          .ResolvedProviderID = routing.ProviderID,
          .ResolvedModel = routing.Model,
          .ResolvedSkills = routing.Skills,
          .Summary = std::move(output)};
}

// Where routing places a turn, or the answer to a turn that it refuses or cannot place.
using Placement = std::expected<router::PlacedRouting, RPCResult>;

// Rare, and so kept out of the code that every turn runs.
[[gnu::cold, gnu::noinline]] void refuse(const shared::Result<router::RoutingResult>& routing,
                                         Placement& placed) {
  if (!routing) {
    placed = std::unexpected(routingFailure(routing.error()));
  } else {
    placed = std::unexpected(RPCResult(formatUnavailable(*routing)));
  }
}

// Into `placed` itself: a placement returned would be moved over it once more.
void place(shared::Result<router::RoutingResult>& routing, Placement& placed) {
  if (!routing || routing->unavailable()) {
    refuse(routing, placed);
  } else {
    placed.emplace(router::PlacedRouting::takenFrom(*routing));
  }
}

// The whole decision is made outside the frame that waits for the turn, which keeps only the
// placement: here when it needs no wait, as for most turns, else in placeAfterWaits(). `placed`
// holds an empty placement.
bool placeNow(const router::RoutingEngine& engine, const Json& params, Placement& placed) {
  using Decided = router::RoutingEngine::Decided;
  shared::Result<router::RoutingResult> routing;
  const Decided decided = engine.resolveNow(params, routing, *placed);
  if (decided == Decided::Refused) refuse(routing, placed);
  return decided != Decided::Later;
}

awaitable<void> placeAfterWaits(const router::RoutingEngine& engine, const Json& params,
                                Placement& placed) {
  shared::Result<router::RoutingResult> routing;
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  auto resolving = engine.Resolve(params, routing);
  co_await std::move(resolving);
  place(routing, placed);
}

// The answer to the exception being handled, which is thrown on unless `answer` takes it. Outside
// the turn's frame, which would otherwise hold the exception.
RPCResult answerThrown(SessionOrchestrator::FailureAnswer answer, std::string_view method) {
  try {
    throw;
  } catch (const std::exception& thrown) {
    if (answer == nullptr || shared::isCancellation(thrown)) throw;
    return answer(method, thrown);
  }
}

}  // namespace

// The turn waits for its provider or gateway in this one frame, which is why the two are run
// here rather than in coroutines of their own, and why the turn refers to its placement instead of
// holding a copy.
awaitable<RPCResult> SessionOrchestrator::Process(std::string_view method, const Json& params,
                                                  const shared::TransportSink& notify,
                                                  FailureAnswer answer, std::string* text) const {
  // Answered here rather than around the call, which would cost every waiting turn a frame.
  try {
    Placement routing;
    if (!placeNow(routingEngine_, params, routing)) {
      co_await placeAfterWaits(routingEngine_, params, routing);
    }
    if (!routing) co_return std::move(routing.error());

    const Turn turn = beginTurn(method, params, notify, *routing);
    try {
      // Each branch's answer is made by its co_await, as an assignment would need room for a copy.
      awaitable<void> finishing;
      if (turn.onGateway()) {
        RPCResult reply = co_await gateway_.runGateway(turn);
        if (!reply) {
          reportGatewayFailure(turn, reply.error());
          co_return std::move(reply);
        }
        finishing = finish(turn, *reply, text);
        if (finishing.valid()) co_await std::move(finishing);
        co_return std::move(reply);
      }
      const providers::ProviderTurn call{turn.session->sessionID, turn.threadID, turn.params,
                                         turnSink(turn)};
      // g++ 12: named, not a temporary in the co_await (shared/async.h).
      auto running = startOnProvider(turn, call);
      if (!running.valid()) co_return providerNotFound(turn.routing.ProviderID);
      providers::ProviderResult result = co_await std::move(running);
      if (!result) {
        turn.session->setTaskState(TaskState::Failed);
        co_return providerFailure(result.error());
      }
      finishing = finish(turn, *result, text);
      if (finishing.valid()) co_await std::move(finishing);
      co_return std::move(*result);
    } catch (...) {
      turn.session->setTaskState(TaskState::Failed);  // cut short, as by a job's deadline
      throw;
    }
  } catch (...) {
    co_return answerThrown(answer, method);
  }
}

// Normalised here rather than in a coroutine of its own: most results need no wait for it.
awaitable<void> SessionOrchestrator::finish(const Turn& turn, Json& result,
                                            std::string* text) const {
  if (isRunningHandle(turn, result)) {
    normalizeRunningHandle(turn, result, text);
    return {};
  }
  const bool openClaw = openClawArtifactResponse(result, turn.routing, turn.params);
  const bool noted = askedForAutoRouting(turn.params);
  if (openClaw || noted) return finishAfterWaits(turn, result, openClaw, noted, text);
  normalizeFinishedResult(turn, result, false, text);
  return {};
}

// Its own frame, made only once the turn's answer has come, keeps the waits that few results need
// out of the frame that waits for the answer.
awaitable<void> SessionOrchestrator::finishAfterWaits(const Turn& turn, Json& result, bool openClaw,
                                                      bool noted, std::string* text) const {
  if (openClaw) co_await gateway_.completeOpenClawScopedArtifactExport(result, turn);
  std::string output = normalizeFinishedResult(turn, result, openClaw, text);
  if (noted) {
    // A note that cannot be written must not cost the client its result.
    // g++ 12: named, not a temporary in the co_await (shared/async.h).
    auto recording = memoryService_.RecordSuccess(StringArg(turn.params, "workingDirectory"),
                                                  memoryEntry(turn.routing, std::move(output)));
    co_await std::move(recording);
  }
}

Turn SessionOrchestrator::beginTurn(std::string_view method, const Json& params,
                                    const shared::TransportSink& notify,
                                    const router::PlacedRouting& routing) const {
  const std::string sessionID = StringArg(params, "sessionId");
  Turn turn{.method = method,
            .params = params,
            .notify = notify,
            .routing = routing,
            .turnID = shared::uniqueID("turn-"),
            .threadID = StringArg(params, "threadId", sessionID)};
  turn.session = sessions_.getOrCreateSession(sessionID, turn.threadID);
  recordStart(turn);
  if (notify) emitSessionUpdate(notify, turn.turnID, startedUpdate());
  return turn;
}

awaitable<providers::ProviderResult> SessionOrchestrator::startOnProvider(
    const Turn& turn, const providers::ProviderTurn& call) const {
  providers::ProviderCompat* adapter = providers_.find(turn.routing.ProviderID);
  if (adapter == nullptr) return {};
  {
    const std::lock_guard lock(turn.session->mu);
    turn.session->compat = adapter;
  }
  return turn.method == "session.start" ? adapter->StartSession(call) : adapter->SendMessage(call);
}

awaitable<RPCResult> SessionOrchestrator::cancelSession(const Json& params) const {
  const std::string sessionID = StringArg(params, "sessionId");
  // The session of the empty id is shared by every request without one: nobody's to cancel.
  const std::shared_ptr<Session> session = sessionID.empty() ? nullptr : sessions_.find(sessionID);
  providers::ProviderCompat* adapter = nullptr;
  if (session) {
    const std::lock_guard lock(session->mu);
    adapter = session->compat;
  }
  if (adapter != nullptr) {
    session->setTaskState(TaskState::Cancelled);
    co_await adapter->CancelSession(sessionID);
  }
  co_return Json{{"accepted", true}};
}

Json SessionOrchestrator::closeSession(const Json& params) const {
  return {{"accepted", true}, {"closed", sessions_.remove(StringArg(params, "sessionId"))}};
}

}  // namespace quillmesh::session
