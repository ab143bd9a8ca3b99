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

// The gateway's "tools.invoke" names the tool `name` and takes the action among the args; it
// refuses other members and args that are null.
Json gatewayToolParams(const Json& call) {
  Json params = {{"name", call["tool"]}};
  Json args = call["args"];
  if (const std::string& action = call["action"].get_ref<const std::string&>(); !action.empty()) {
    if (args.is_null()) args = Json::object();
    args["action"] = action;
  }
  if (!args.is_null()) params["args"] = std::move(args);
  return params;
}

// A refused call with the tool's own word for it, when it gave one.
shared::RPCError toolRefusal(const Json& body, std::string_view codeKey) {
  const Json& error = shared::member(body, "error");
  std::string message =
      error.is_string() ? error.get<std::string>() : shared::StringArg(error, "message");
  if (message.empty()) message = shared::StringArg(body, "message");
  shared::RPCError refusal{.Code = kExecutionFailed,
                           .Message = message.empty()
                                          ? std::string(kInvokeFailed)
                                          : fmt::format("{}: {}", kInvokeFailed, message)};
  if (const std::string code = shared::StringArg(error, codeKey); !code.empty()) {
    refusal.Data = {{"code", code}};
  }
  return refusal;
}

shared::net::ClientRequest toolRequest(const Settings& settings, const Json& call) {
  shared::net::ClientRequest request{.url = settings.toolsInvokeURL,
                                     .body = shared::writeJson(call)};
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
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  shared::net::ClientRequest request = toolRequest(settings_, call);
  const auto response = co_await toolClient_.send(std::move(request), kMaxToolReplyBytes);
  if (!response) co_return rpcFail(kExecutionFailed, response.error().message);

  const auto parse = [&] {
    return shared::parseJsonObject(response->body, shared::Trailing::Ignore);
  };
  auto result = co_await manager_.dialer().runtime().blockingIfLarge(response->body.size(), parse);
  if (!result) co_return rpcFail(kExecutionFailed, result.error().message);
  if (response->status / 100 != 2) co_return std::unexpected(toolRefusal(*result, "type"));
  co_return std::move(*result);
}

awaitable<RPCResult> Service::invokeOverGateway(const Json& call) {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const shared::TransportSink none;
  auto failure = co_await ensureProductionGatewayConnected(kOpenClawMode, none);
  if (failure) co_return std::unexpected(std::move(*failure));

  RequestResult reply = co_await manager_.RequestByMode(
      kOpenClawMode, "tools.invoke", gatewayToolParams(call), manager_.timings().gatewayTool, none);
  if (!reply) co_return std::unexpected(gatewayRPCError(reply.error(), kInvokeFailed));
  Json& payload = *reply;
  // The gateway answers a tool that failed, or that it does not have, with ok false.
  if (shared::member(payload, "ok") == false) {
    co_return std::unexpected(toolRefusal(payload, "code"));
  }
  co_return payload.is_object() ? std::move(payload) : Json();
}

}  // namespace quillmesh::gateway
