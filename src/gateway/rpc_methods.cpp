#include "gateway/frames.h"
#include "gateway/service.h"
#include "shared/args.h"

namespace quillmesh::gateway {
namespace {

using shared::Json;
using shared::member;
using shared::parseBool;
using shared::RPCResult;
using shared::StringArg;
using shared::TransportSink;

constexpr std::chrono::milliseconds kMaxRequestTimeout = std::chrono::hours(24);

ConnectRequest readConnectRequest(const Json& params) {
  const Json& endpoint = member(params, "endpoint");
  const Json& package = member(params, "packageInfo");
  const Json& device = member(params, "deviceInfo");
  const Json& identity = member(params, "identity");
  const Json& auth = member(params, "auth");
  return {.RuntimeID = StringArg(params, "runtimeId"),
          .Mode = StringArg(params, "gatewayProviderId", kOpenClawMode),
          .ClientID = StringArg(params, "clientId"),
          .Locale = StringArg(params, "locale"),
          .UserAgent = StringArg(params, "userAgent"),
          .Endpoint = {.Host = StringArg(endpoint, "host"),
                       .Port = shared::parsePositiveInt(member(endpoint, "port")),
                       .TLS = parseBool(member(endpoint, "tls"))},
          .ConnectAuthMode = StringArg(params, "connectAuthMode"),
          .ConnectAuthFields = stringSlice(member(params, "connectAuthFields")),
          .ConnectAuthSources = stringSlice(member(params, "connectAuthSources")),
          .HasSharedAuth = parseBool(member(params, "hasSharedAuth")),
          .HasDeviceToken = parseBool(member(params, "hasDeviceToken")),
          .PackageInfo = {.AppName = StringArg(package, "appName"),
                          .PackageName = StringArg(package, "packageName"),
                          .Version = StringArg(package, "version"),
                          .BuildNumber = StringArg(package, "buildNumber")},
          .DeviceInfo = {.Platform = StringArg(device, "platform"),
                         .PlatformVersion = StringArg(device, "platformVersion"),
                         .DeviceFamily = StringArg(device, "deviceFamily"),
                         .ModelIdentifier = StringArg(device, "modelIdentifier")},
          .Identity = {.DeviceID = StringArg(identity, "deviceId"),
                       .PublicKeyBase64URL = StringArg(identity, "publicKeyBase64Url"),
                       .PrivateKeyBase64URL = StringArg(identity, "privateKeyBase64Url")},
          .Auth = {.Token = StringArg(auth, "token"),
                   .DeviceToken = StringArg(auth, "deviceToken"),
                   .Password = StringArg(auth, "password")}};
}

// Clamped while it counts milliseconds, which would overflow as nanoseconds.
shared::Duration readTimeout(const Json& params) {
  const std::chrono::milliseconds asked(shared::parsePositiveInt(member(params, "timeoutMs")));
  return std::min(asked, kMaxRequestTimeout);
}

// The gateway refuses a handshake in which any of these is empty; the bridge's own values stand in.
void fillBlankClientFields(ConnectRequest& request) {
  const ConnectRequest bridge = bridgeClientRequest();
  for (auto [field, value] : {std::pair{&request.ClientID, &bridge.ClientID},
                              {&request.PackageInfo.Version, &bridge.PackageInfo.Version},
                              {&request.DeviceInfo.Platform, &bridge.DeviceInfo.Platform}}) {
    if (field->empty()) *field = *value;
  }
}

GatewayError reservedIDError() {
  return {"runtimeId is reserved for the bridge's own session", code::kInvalidRuntimeID};
}

template <typename T>
Json outcomeOf(const Outcome<T>& outcome) {
  Json answer = Json::object();
  answer["ok"] = outcome.has_value();
  answer["error"] = outcome ? Json() : outcome.error().Map();
  return answer;
}

Json connectAnswer(ConnectResult result) {
  Json answer = outcomeOf(result.Connected);
  answer["snapshot"] = std::move(result.Snapshot);
  Connection granted = result.Connected.value_or(Connection());
  answer["auth"] = std::move(granted.Auth);
  answer["returnedDeviceToken"] = std::move(granted.ReturnedDeviceToken);
  return answer;
}

Json requestAnswer(RequestResult result) {
  Json answer = outcomeOf(result);
  answer["payload"] = result ? std::move(*result) : Json();
  return answer;
}

awaitable<RPCResult> answerRequest(awaitable<RequestResult> request) {
  RequestResult result = co_await std::move(request);
  co_return requestAnswer(std::move(result));
}

Json offlineAnswer(const shared::RPCError& failure) {
  const RequestResult offline = std::unexpected(GatewayError{failure.Message, code::kOffline});
  return outcomeOf(offline);
}

}  // namespace

// Not a coroutine, like the ones it returns for requests: a request may wait for an hour, holding
// the frames of every call on its way.
awaitable<RPCResult> Service::handleGatewayMethod(std::string_view method, const Json& params,
                                                  const TransportSink& notify) {
  if (method == "quillmesh.gateway.connect") return handleGatewayConnect(params, notify);
  if (method == "quillmesh.gateway.request") return handleGatewayRequest(params, notify);
  if (method == "quillmesh.gateway.disconnect") {
    return shared::ready<RPCResult>(handleGatewayDisconnect(params, notify));
  }
  return shared::ready<RPCResult>(shared::rpcFail(
      shared::rpc_code::kMethodNotFound, fmt::format("unknown gateway method: {}", method)));
}

awaitable<RPCResult> Service::handleGatewayConnect(const Json& params,
                                                   const TransportSink& notify) {
  Outcome<ConnectRequest> routed =
      routing_.applyProductionGatewayRouting(readConnectRequest(params));
  if (!routed) co_return connectAnswer(connectFailure(std::move(routed.error())));
  ConnectRequest& request = *routed;
  fillBlankClientFields(request);
  ConnectResult result;
  if (request.RuntimeID == kProductionRuntimeID) {
    result = connectFailure(reservedIDError());
  } else if (request.Identity.DeviceID.empty() && routing_.reachesProductionGateway(request)) {
    // Never towards an endpoint of the client's choice, which would learn the device token.
    result = co_await connectAsBridge(std::move(request), notify);
  } else {
    result = co_await manager_.Connect(std::move(request), notify);
  }
  co_return connectAnswer(std::move(result));
}

awaitable<RPCResult> Service::handleGatewayRequest(const Json& params,
                                                   const TransportSink& notify) {
  const std::string method = StringArg(params, "method");
  const Json& forwarded = member(params, "params");
  const shared::Duration timeout = readTimeout(params);
  if (method == "skills.status") return requestSkillsStatus(forwarded, timeout, notify);
  const std::string runtimeID = StringArg(params, "runtimeId");
  if (runtimeID == kProductionRuntimeID) {
    const RequestResult refused = std::unexpected(reservedIDError());
    return shared::ready<RPCResult>(requestAnswer(refused));
  }
  return answerRequest(manager_.Request(runtimeID, method, forwarded, timeout, notify));
}

awaitable<RPCResult> Service::requestSkillsStatus(const Json& forwarded, shared::Duration timeout,
                                                  const TransportSink& notify) {
  // Its frame waits as long as the request: it holds only what the waits need.
  const auto failure = co_await ensureProductionGatewayConnected(kOpenClawMode, notify);
  if (failure) co_return offlineAnswer(*failure);
  RequestResult result =
      co_await manager_.RequestByMode(kOpenClawMode, "skills.status", forwarded, timeout, notify);
  co_return requestAnswer(std::move(result));
}

Json Service::handleGatewayDisconnect(const Json& params, const TransportSink& notify) {
  const std::string runtimeID = StringArg(params, "runtimeId");
  if (runtimeID == kProductionRuntimeID) {
    return {{"accepted", false}, {"error", reservedIDError().Map()}};
  }
  manager_.Disconnect(runtimeID, notify);
  return {{"accepted", true}};
}

}  // namespace quillmesh::gateway
