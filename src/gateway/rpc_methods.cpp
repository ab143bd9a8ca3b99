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

Json outcomeOf(bool ok, const GatewayError& error) {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer["error"] = ok ? Json() : error.Map();
  return answer;
}

Json connectAnswer(ConnectResult result) {
  Json answer = outcomeOf(result.OK, result.Error);
  answer["snapshot"] = std::move(result.Snapshot);
  answer["auth"] = std::move(result.Auth);
  answer["returnedDeviceToken"] = std::move(result.ReturnedDeviceToken);
  return answer;
}

Json requestAnswer(RequestResult result) {
  Json answer = outcomeOf(result.OK, result.Error);
  answer["payload"] = std::move(result.Payload);
  return answer;
}

}  // namespace

awaitable<RPCResult> Service::handleGatewayMethod(std::string_view method, const Json& params,
                                                  const TransportSink& notify) {
  if (method == "quillmesh.gateway.connect")
    co_return co_await handleGatewayConnect(params, notify);
  if (method == "quillmesh.gateway.request")
    co_return co_await handleGatewayRequest(params, notify);
  if (method == "quillmesh.gateway.disconnect") co_return handleGatewayDisconnect(params, notify);
  co_return shared::rpcFail(shared::rpc_code::kMethodNotFound,
                            fmt::format("unknown gateway method: {}", method));
}

awaitable<RPCResult> Service::handleGatewayConnect(const Json& params,
                                                   const TransportSink& notify) {
  Outcome<ConnectRequest> routed =
      routing_.applyProductionGatewayRouting(readConnectRequest(params));
  ConnectResult result;
  if (!routed) {
    result.Error = std::move(routed.error());
    co_return connectAnswer(std::move(result));
  }
  ConnectRequest& request = *routed;
  fillBlankClientFields(request);
  if (request.RuntimeID == kProductionRuntimeID) {
    result.Error = reservedIDError();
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
  const std::string runtimeID = StringArg(params, "runtimeId");
  const Json& forwarded = member(params, "params");
  const shared::Duration timeout = readTimeout(params);

  RequestResult result;
  if (method == "skills.status") {
    const auto failure = co_await ensureProductionGatewayConnected(kOpenClawMode, notify);
    if (failure) co_return outcomeOf(false, {failure->Message, code::kOffline});
    result = co_await manager_.RequestByMode(kOpenClawMode, method, forwarded, timeout, notify);
  } else if (runtimeID == kProductionRuntimeID) {
    result.Error = reservedIDError();
  } else {
    result = co_await manager_.Request(runtimeID, method, forwarded, timeout, notify);
  }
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
