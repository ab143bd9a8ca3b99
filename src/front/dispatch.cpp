#include "desktop/methods.h"
#include "front/server.h"
#include "shared/args.h"
#include "shared/log.h"
#include "shared/targets.h"
#include "shared/text.h"

namespace quillmesh::front {
namespace {

using shared::Json;
using shared::RPCResult;

awaitable<RPCResult> asResult(awaitable<Json> result) { co_return co_await std::move(result); }

// What a handler's exception becomes; a cancellation is not asked about.
RPCResult handlerFailure(std::string_view method, const std::exception& thrown) {
  shared::logf("level=error component=rpc event=handler_failed rpcMethod={} error={}",
               shared::quote(method), shared::quote(thrown.what()));
  return shared::rpcFail(shared::rpc_code::kInternal, "internal error");
}

// Ids are copied into every record, table, log line and peer request that a turn makes, so a
// client's own must stay small.
constexpr std::size_t kMaxIdentifierBytes = 1024;
constexpr std::string_view kIdentifierKeys[] = {
    "sessionId",          "threadId",      "turnId",     "runId",
    "runtimeId",          "jobId",         "sessionKey", "appThreadKey",
    "openclawSessionKey", "idempotencyKey"};

// The first of kIdentifierKeys that is too long. Only long texts are looked up among the keys,
// which spares every request ten lookups in its params.
std::optional<shared::RPCError> oversizedIdentifier(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  const std::string_view* first = std::end(kIdentifierKeys);
  for (const auto& [key, value] : params.get_ref<const Json::object_t&>()) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxIdentifierBytes) {
      first = std::min(first, std::ranges::find(kIdentifierKeys, key));
    }
  }
  if (first == std::end(kIdentifierKeys)) return std::nullopt;
  return shared::RPCError{shared::rpc_code::kInvalidParams,
                          fmt::format("{} is longer than {} bytes", *first, kMaxIdentifierBytes)};
}

// What `health` reports as its version, whatever the build's (which /api/ping gives): monitors
// compare it to the byte.
constexpr char kHealthVersion[] = "0.7.0";

// Built member by member: a braced list costs three times as much, and monitors call this the most.
Json health() {
  Json result = Json::object();
  result["status"] = "ok";
  result["version"] = kHealthVersion;
  result["role"] = "acp-control-plane";
  return result;
}

}  // namespace

std::string_view Server::fixedResult(const shared::RPCRequest& request) const {
  if (shared::trimView(request.Method) != "health" || oversizedIdentifier(request.Params))
    return {};
  static const std::string text = shared::writeJson(health());
  return text;
}

// Not a coroutine: the frame that a waiting request holds has no room for a refusal.
awaitable<RPCResult> Server::handleRequest(const shared::RPCRequest& request,
                                           const shared::TransportSink& notify,
                                           std::string* resultText) {
  if (auto refusal = oversizedIdentifier(request.Params)) {
    return shared::ready<RPCResult>(std::unexpected(std::move(*refusal)));
  }
  const std::string_view method = shared::trimView(request.Method);
  // A turn answers its own handler failures: a waiting one then holds no frame of the guard's.
  if (shared::isSessionTurnMethod(method)) {
    return orchestrator_.Process(method, request.Params, notify, handlerFailure, resultText);
  }
  return dispatchGuarded(method, request.Params, notify);
}

awaitable<RPCResult> Server::dispatchGuarded(std::string_view method, const Json& params,
                                             const shared::TransportSink& notify) {
  try {
    co_return co_await dispatch(method, params, notify);
  } catch (const std::exception& e) {
    if (shared::isCancellation(e)) throw;
    co_return handlerFailure(method, e);
  }
}

// Not a coroutine itself: its frame would hold every branch's temporaries for every open request.
// The arguments outlive the call that it returns.
awaitable<RPCResult> Server::dispatch(std::string_view method, const Json& params,
                                      const shared::TransportSink& notify) {
  if (method == "health") return shared::ready<RPCResult>(health());
  if (method == "system.logs") return systemLogs();
  if (method == "acp.capabilities") return shared::ready<RPCResult>(catalog_.Get());
  if (method == "quillmesh.routing.resolve") return resolveRouting(params);

  if (method == "session.cancel") return orchestrator_.cancelSession(params);
  if (method == "session.close")
    return shared::ready<RPCResult>(orchestrator_.closeSession(params));

  if (method == "quillmesh.jobs.submit") return jobs_.submit(params, notify);
  if (method == "quillmesh.jobs.get") return shared::ready<RPCResult>(jobs_.get(params));
  if (method == "quillmesh.jobs.list") return shared::ready<RPCResult>(jobs_.list());
  if (method == "quillmesh.jobs.stats") return shared::ready<RPCResult>(jobs_.stats());

  if (method == "quillmesh.gateway.connect" || method == "quillmesh.gateway.request" ||
      method == "quillmesh.gateway.disconnect") {
    return gateway_.handleGatewayMethod(method, params, notify);
  }
  if (method == "quillmesh.tools.invoke") return gateway_.invokeOpenClawTool(params);

  if (method == "quillmesh.tasks.get")
    return asResult(gatewayRunner_.handleTaskGet(params, notify));
  if (method == "quillmesh.tasks.cancel") return asResult(gatewayRunner_.handleTaskCancel(params));

  if (method == "quillmesh.desktop.offer" || method == "quillmesh.desktop.ice" ||
      method == "quillmesh.desktop.close") {
    return handleDesktopMethod(method, params);
  }

  return shared::ready<RPCResult>(shared::rpcFail(shared::rpc_code::kMethodNotFound,
                                                  fmt::format("unknown method: {}", method)));
}

awaitable<RPCResult> Server::systemLogs() {
  const std::string gatewayStatus = co_await gateway_.gatewayStatusForSystemLogs();
  co_return Json{{"bridgeStatus", "ok"},
                 {"gatewayStatus", gatewayStatus},
                 {"bridgeLogs", shared::GlobalLogBuffer().GetLines()}};
}

awaitable<RPCResult> Server::resolveRouting(const Json& params) {
  shared::Result<session::router::RoutingResult> routing;
  co_await routingEngine_->Resolve(params, routing);
  if (!routing)
    co_return shared::rpcFail(shared::rpc_code::kInvalidParams, routing.error().message);
  co_return session::router::describeRouting(*routing);
}

awaitable<RPCResult> Server::handleDesktopMethod(std::string_view method, const Json& params) {
  // Without a token, whoever reaches the port would have the host's keyboard and mouse.
  if (!requiresToken()) {
    return shared::ready<RPCResult>(
        shared::rpcFail(shared::rpc_code::kUnavailable,
                        "remote desktop requires a bearer token: set BRIDGE_AUTH_TOKEN"));
  }
  return desktop::handleMethod(*desktop_, method, params);
}

}  // namespace quillmesh::front
