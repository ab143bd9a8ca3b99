#include "gateway/service.h"
#include "shared/args.h"

namespace quillmesh::gateway {
namespace {

using shared::Json;
using shared::rpcFail;
using shared::RPCResult;
using shared::rpc_code::kExecutionFailed;

constexpr std::size_t kMaxToolReplyBytes = 32 << 20;
constexpr char kInvokeFailed[] = "tools invoke failed";

Json toolCall(std::string tool, const Json& params) {
  return {{"tool", std::move(tool)},
          {"action", shared::StringArg(params, "action")},
          {"args", shared::AsMap(shared::member(params, "args"))}};
}

shared::ClientRequest toolRequest(const Settings& settings, const Json& call) {
  shared::ClientRequest request{.url = settings.toolsInvokeURL, .body = shared::writeJson(call)};
  request.headers.set("Content-Type", "application/json");
  if (!settings.toolsToken.empty()) {
    request.headers.set("Authorization", shared::normalizeAuthorizationHeader(settings.toolsToken));
  }
  return request;
}

}  // namespace

awaitable<RPCResult> Service::invokeOpenClawTool(const Json& params) {
  std::string tool = shared::StringArg(params, "tool");
  if (tool.empty()) co_return rpcFail(shared::rpc_code::kInvalidParams, "TOOL_REQUIRED");
  const Json call = toolCall(std::move(tool), params);
  if (settings_.toolsInvokeURL.empty()) co_return co_await invokeOverGateway(call);
  co_return co_await invokeOverHTTP(call);
}

awaitable<RPCResult> Service::invokeOverHTTP(const Json& call) {
  shared::ClientRequest request = toolRequest(settings_, call);
  const auto response = co_await toolClient_.send(std::move(request), kMaxToolReplyBytes);
  if (!response) co_return rpcFail(kExecutionFailed, response.error().message);

  const auto parse = [&] {
    return shared::parseJsonObject(response->body, shared::Trailing::Ignore);
  };
  auto result = co_await manager_.dialer().runtime().blockingIfLarge(response->body.size(), parse);
  if (!result) co_return rpcFail(kExecutionFailed, result.error().message);
  if (response->status / 100 != 2) co_return rpcFail(kExecutionFailed, kInvokeFailed);
  co_return std::move(*result);
}

awaitable<RPCResult> Service::invokeOverGateway(const Json& call) {
  const shared::TransportSink none;
  auto failure = co_await ensureProductionGatewayConnected(kOpenClawMode, none);
  if (failure) co_return std::unexpected(std::move(*failure));

  RequestResult reply = co_await manager_.RequestByMode(kOpenClawMode, "tools.invoke", call,
                                                        manager_.timings().gatewayTool, none);
  if (!reply.OK) co_return std::unexpected(gatewayRPCError(reply.Error, kInvokeFailed));
  co_return reply.Payload.is_object() ? std::move(reply.Payload) : Json();
}

}  // namespace quillmesh::gateway
