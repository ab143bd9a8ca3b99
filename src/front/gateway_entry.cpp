#include "front/gateway_entry.h"

#include "shared/args.h"
#include "shared/targets.h"

namespace quillmesh::front {
namespace {

using shared::isAgentExecutionTarget;
using shared::isGatewayExecutionTarget;
using shared::isOpenClawProvider;
using shared::Json;
using shared::StringArg;
using Keys = std::initializer_list<std::string_view>;

const Keys kTargetKeys = {"executionTarget", "requestedExecutionTarget"};
const Keys kGatewayProviderKeys = {"preferredGatewayProviderId", "gatewayProviderId",
                                   "gatewayProvider"};

bool anyOf(const Json& object, Keys keys, bool (*test)(std::string_view)) {
  return std::ranges::any_of(keys, [&](auto key) { return test(StringArg(object, key)); });
}

bool isOtherProvider(std::string_view value) {
  return !value.empty() && !isOpenClawProvider(value);
}

// What is wrong with one set of routing hints (the params, or their routing object), if anything.
std::optional<std::string> conflictIn(const Json& hints, std::string_view providerKey,
                                      Keys targetKeys) {
  if (!StringArg(hints, providerKey).empty()) {
    return fmt::format("{} must not be set on /gateway/openclaw", providerKey);
  }
  for (const std::string_view key : targetKeys) {
    if (!isGatewayExecutionTarget(StringArg(hints, key, "gateway"))) {
      return fmt::format("{} must be gateway", key);
    }
  }
  if (anyOf(hints, kGatewayProviderKeys, isOtherProvider))
    return "gateway provider must be openclaw";
  return std::nullopt;
}

bool requestHasExplicitAgentRouting(const Json& params) {
  const Json& routing = shared::member(params, "routing");
  return anyOf(params, kTargetKeys, isAgentExecutionTarget) ||
         isOtherProvider(StringArg(params, "provider")) ||
         isAgentExecutionTarget(StringArg(routing, "explicitExecutionTarget")) ||
         isOtherProvider(StringArg(routing, "explicitProviderId"));
}

}  // namespace

std::optional<shared::RPCError> forceOpenClawGatewayRequest(shared::RPCRequest& request) {
  if (!shared::isSessionTurnMethod(request.Method)) {
    return shared::RPCError{shared::rpc_code::kMethodNotFound,
                            "OPENCLAW_GATEWAY_METHOD_NOT_ALLOWED: " + shared::trim(request.Method)};
  }
  Json& params = request.Params;
  auto conflict = conflictIn(params, "provider", kTargetKeys);
  if (!conflict) {
    conflict = conflictIn(shared::member(params, "routing"), "explicitProviderId",
                          {"explicitExecutionTarget"});
  }
  if (conflict) {
    return shared::RPCError{shared::rpc_code::kInvalidParams,
                            "OPENCLAW_GATEWAY_CONFLICT: " + *conflict};
  }

  Json& routing = params["routing"];
  if (!routing.is_object()) routing = Json::object();
  routing["routingMode"] = "explicit";
  routing["explicitExecutionTarget"] = "gateway";
  routing["preferredGatewayProviderId"] = "openclaw";
  routing.erase("explicitProviderId");
  params["requestedExecutionTarget"] = "gateway";
  params["executionTarget"] = "gateway";
  return std::nullopt;
}

bool requestUsesOpenClawGatewaySubmit(const Json& params) {
  if (params.empty() || requestHasExplicitAgentRouting(params)) return false;
  const Json& routing = shared::member(params, "routing");
  return anyOf(params, kTargetKeys, isGatewayExecutionTarget) ||
         anyOf(params, {"gatewayProvider", "gatewayProviderId"}, isOpenClawProvider) ||
         isGatewayExecutionTarget(StringArg(routing, "explicitExecutionTarget")) ||
         anyOf(routing, kGatewayProviderKeys, isOpenClawProvider);
}

std::string_view gatewaySSEBridgeNotificationDropReason(std::string_view rpcMethod,
                                                        bool openClawGatewayTask,
                                                        const Json& message, std::string& encoded) {
  if (StringArg(message, "method").starts_with("quillmesh.gateway.") &&
      (openClawGatewayTask || shared::trimView(rpcMethod) == "quillmesh.gateway.request")) {
    return "raw_gateway_event";
  }
  encoded = shared::writeJson(message);
  const bool fits = encoded.size() <= openClawGatewayMaxNotificationBytes;
  return fits && shared::isEncodable(message) ? "" : "oversized";
}

}  // namespace quillmesh::front
