/*
 * Takes a gateway turn from the choice of its provider to an answer. A session turn for an
 * OpenClaw mode waits for an admission slot, then a connection, and is then handed to
 * startOpenClawGatewayTask together with its slot; other turns are forwarded as one request whose
 * reply becomes the answer. The calls that tasks make go through request, which picks the gateway
 * session, with or without the single reconnect and resend around it. Their events reach events_,
 * whereas those of a forwarded turn go straight to its client.
 */
#include "tasks/runner.h"

#include "gateway/production_routing.h"
#include "shared/args.h"
#include "shared/targets.h"
#include "shared/text.h"

namespace quillmesh::tasks {
namespace {

using shared::Json;
using shared::RPCResult;
using shared::StringArg;

// The first gateway provider that the turn names: routing's, the params' own, then those of its
// routing object.
std::string resolvedGatewayProviderID(const shared::Json& params,
                                      const session::router::PlacedRouting& routing) {
  // A routing value of blanks trims to empty and so falls through to the params.
  std::string provider = shared::trim(routing.GatewayProviderID);
  if (provider.empty()) provider = shared::firstNonEmptyString(params, {"gatewayProvider", "gatewayProviderId"});
  if (provider.empty()) {
    provider = shared::firstNonEmptyString(
        shared::member(params, "routing"),
        {"gatewayProvider", "gatewayProviderId", "preferredGatewayProviderId"});
  }
  return provider;
}

// Pending is always true and error always false here, so this suits only a turn that is still
// under way. The caller adds the queue figures.
Json statusUpdate(std::string_view sessionID, std::string_view threadID, std::string_view event,
                  std::string_view message) {
  Json update = Json::object();
  update["sessionId"] = sessionID;
  update["threadId"] = threadID;
  update["type"] = "status";
  update["event"] = event;
  update["message"] = message;
  update["pending"] = true;
  update["error"] = false;
  return update;
}

// Goes by the start of the error text, in any letter case: "Unknown method: agent.cancel" matches,
// "agent.cancel: unknown method" does not.
bool isUnknownMethod(const gateway::GatewayError& error) {
  return shared::toLower(error.Message).starts_with("unknown method");
}

}  // namespace

// The gate reads settings_ and timings_, not the parameters, which are moved from by then. Members
// are initialised in the order of their declaration, so both must stay declared before gate_.
GatewayTaskRunner::GatewayTaskRunner(shared::Runtime& runtime, gateway::Service& gateway,
                                     session::SessionTable& sessions,
                                     const ArtifactDownloadSigner& signer, Settings settings,
                                     Timings timings)
    : runtime_(runtime),
      gateway_(gateway),
      sessions_(sessions),
      signer_(signer),
      settings_(std::move(settings)),
      timings_(std::move(timings)),
      gate_(settings_.admission, timings_.queueStatusTick) {}

GatewayTaskRunner::~GatewayTaskRunner() = default;

awaitable<RPCResult> GatewayTaskRunner::runGateway(const session::Turn& turn) {
  std::string provider = resolvedGatewayProviderID(turn.params, turn.routing);
  if (provider.empty()) {
    co_return shared::rpcFail(shared::rpc_code::kInvalidParams, "GATEWAY_PROVIDER_REQUIRED");
  }
  // The turn is const, so the provider is written into a copy. Params that are not an object
  // become an empty one, which can take the keys.
  Json params = turn.params.is_object() ? turn.params : Json::object();
  // Both spellings are overwritten, so that a later reader of either finds the provider resolved
  // above, even if it came from routing.
  params["gatewayProvider"] = provider;
  params["gatewayProviderId"] = provider;
  // Both conditions must hold for a task: another method on an OpenClaw provider is forwarded too.
  if (!gateway::isOpenClawMode(provider) || !shared::isSessionTurnMethod(turn.method)) {
    co_return co_await forwardToGateway(turn, std::move(provider), params);
  }

  const std::string sessionID = StringArg(params, "sessionId");
  const std::string threadID = StringArg(params, "threadId", sessionID);
  // A turn that nobody listens to has its updates neither built nor sent.
  openClawGatewayAdmissionGate::QueuedCallback queued;
  // The callbacks capture this coroutine's locals and the turn by reference, so they must not be
  // called once it has ended.
  openClawGatewayAdmissionGate::AdmittedCallback admitted;
  if (turn.notify) {
    queued = [&](std::int64_t position, std::int64_t waiting) {
      Json update = statusUpdate(sessionID, threadID, "queued", "OpenClaw gateway task queued");
      update["queue"] = {{"position", position}, {"queued", waiting}};
      session::emitSessionUpdate(turn.notify, turn.turnID, std::move(update));
    };
    admitted = [&](std::int64_t active) {
      Json update = statusUpdate(sessionID, threadID, "running", "OpenClaw gateway task admitted");
      update["queue"] = {{"active", active}};
      session::emitSessionUpdate(turn.notify, turn.turnID, std::move(update));
    };
  }
  // The slot comes before the connection: a queued turn makes no connection attempt until it is
  // admitted, and a refused one makes none at all.
  auto admission = co_await gate_.acquire(queued, admitted);
  if (!admission) co_return std::unexpected(std::move(admission.error()));

  // A turn never runs on a client's own gateway session: the bridge's is made sure of first.
  auto failure = co_await gateway_.ensureProductionGatewayConnected(provider, events_.sink());
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return co_await startOpenClawGatewayTask(turn, std::move(params), std::move(provider),
                                              std::move(*admission));
}

awaitable<RPCResult> GatewayTaskRunner::forwardToGateway(const session::Turn& turn,
                                                         std::string provider,
                                                         const Json& params) {
  // Unlike a task's calls, a forwarded turn is sent once, with no reconnect and resend after a
  // failure.
  auto failure = co_await gateway_.ensureProductionGatewayConnected(provider, turn.notify);
  if (failure) co_return std::unexpected(std::move(*failure));
  gateway::RequestResult reply = co_await gateway_.manager().RequestByMode(
      provider, turn.method, params, timings_.forwardTimeout, turn.notify);
  if (!reply) {
    std::string message =
        reply.error().Message.empty() ? "gateway execution failed" : reply.error().Message;
    co_return shared::rpcFail(shared::rpc_code::kExecutionFailed, std::move(message));
  }
  // A reply without members still gives the client an object: {} becomes success true plus the
  // turnId and mode added below.
  Json result = shared::hasMembers(*reply) ? std::move(*reply) : Json::object();
  if (result.empty()) result["success"] = true;
  // emplace leaves an existing key alone, so a turnId or mode that the gateway sent is kept.
  result.emplace("turnId", turn.turnID);
  result.emplace("mode", "gateway-chat");
  co_return result;
}

// Not a coroutine itself: it returns the manager's awaitable, so what the arguments refer to must
// live until the caller has awaited it.
awaitable<gateway::RequestResult> GatewayTaskRunner::request(std::string_view mode,
                                                             std::string_view method,
                                                             const Json& params,
                                                             shared::Duration timeout) {
  gateway::Manager& manager = gateway_.manager();
  // The bridge's own session only: a client's session of the same mode is the client's.
  if (gateway::isOpenClawMode(mode)) {
    return manager.Request(gateway::kProductionRuntimeID, method, params, timeout, events_.sink());
  }
  return manager.RequestByMode(mode, method, params, timeout, events_.sink());
}

awaitable<gateway::RequestResult> GatewayTaskRunner::openClawGatewayRequestWithRetry(
    std::string_view mode, std::string_view method, const Json& params,
    shared::Duration timeout) {
  gateway::RequestResult first = co_await request(mode, method, params, timeout);
  // A success, or an error that a reconnect would not cure, is answered as it is.
  if (first || !gateway::isOpenClawRetryableGatewayError(first.error())) co_return first;
  const auto failure = co_await gateway_.ensureProductionGatewayConnected(mode, events_.sink());
  // The caller gets the error of its own request, not that of the reconnect.
  if (failure) co_return first;
  // The resend has the full timeout again: with a timeout of 30 s the two requests may take 60 s,
  // besides the reconnect.
  co_return co_await request(mode, method, params, timeout);
}

// Takes its strings by value, so the coroutine owns them however long it waits. The outcome is not
// reported to the caller.
awaitable<void> GatewayTaskRunner::cancelRun(std::string mode, std::string sessionKey,
                                             std::string runID) {
  // Fixed before the first request, so that both share one limit: of 10 s, an agent.cancel
  // answered after 3 s leaves 7 s for chat.abort.
  const shared::SteadyTime deadline = shared::steadyNow() + timings_.cancelTimeout;
  Json params = Json::object();
  params["runId"] = runID;
  const gateway::RequestResult cancelled =
      co_await request(mode, "agent.cancel", params, timings_.cancelTimeout);
  // A gateway without agent.cancel stops a run with chat.abort, within the same limit.
  const shared::Duration left = deadline - shared::steadyNow();
  // Only an unknown method leads to the second request; any other error ends the attempt.
  // chat.abort also needs a session key and some time left.
  if (cancelled || !isUnknownMethod(cancelled.error()) || sessionKey.empty() ||
      left <= shared::Duration::zero()) {
    co_return;
  }
  params["sessionKey"] = sessionKey;
  co_await request(mode, "chat.abort", params, left);
}

}  // namespace quillmesh::tasks
