#include "gateway/service.h"

#include "gateway/frames.h"
#include "shared/text.h"

namespace quillmesh::gateway {
namespace {

using shared::RPCError;
using shared::TransportSink;

void configureProductionOpenClawGatewayRuntime(Manager& manager) {
  manager.ConnectTimeout = manager.timings().productionConnect;
  manager.ChallengeTimeout = manager.timings().productionChallenge;
}

RPCError connectFailed(const GatewayError& error) {
  return {shared::rpc_code::kExecutionFailed,
          fmt::format("GATEWAY_CONNECT_FAILED: {}{}{}", error.Code, error.Code.empty() ? "" : ": ",
                      firstNonEmpty({error.Message, "gateway connect failed"}))};
}

}  // namespace

Service::Service(const shared::net::Dialer& dialer, const Settings& settings,
                 const Timings& timings)
    : settings_(settings),
      routing_(settings.gatewayURL, settings.sharedToken),
      toolClient_(dialer, timings.httpTool),
      identity_(dialer.runtime(), settings.identityPath),
      manager_(dialer, timings, settings.maxClientSessions) {}

awaitable<std::optional<RPCError>> Service::ensureProductionGatewayConnected(
    std::string_view mode, const TransportSink& notify) {
  if (!shared::trimView(mode).empty() && !isOpenClawMode(mode)) co_return std::nullopt;
  configureProductionOpenClawGatewayRuntime(manager_);
  const Outcome<ConnectRequest>& request = routing_.productionRequest();
  if (!request) co_return connectFailed(request.error());
  // The device's credentials matter only to a new connection.
  if (manager_.UseIfConnected(*request, notify)) co_return std::nullopt;
  const ConnectResult result = co_await connectAsBridge(*request, notify);
  if (!result.Connected) co_return connectFailed(result.Connected.error());
  co_return std::nullopt;
}

awaitable<std::string> Service::gatewayStatusForSystemLogs() {
  // g++ 12: named, not a temporary in the co_await (shared/async.h).
  const TransportSink none;
  if (!manager_.HasConnectedSession())
    co_await ensureProductionGatewayConnected(kOpenClawMode, none);
  co_return manager_.HasConnectedSession() ? "connected" : "disconnected";
}

awaitable<ConnectResult> Service::connectAsBridge(ConnectRequest request,
                                                  const TransportSink& notify) {
  DeviceCredentials own = co_await identity_.bridgeGatewayOpenClawCredentials();
  request.Identity = std::move(own.identity);
  if (request.Auth.DeviceToken.empty()) request.Auth.DeviceToken = std::move(own.deviceToken);
  request.HasDeviceToken = !request.Auth.DeviceToken.empty();
  request.keepDeviceToken = [this](std::string deviceToken) {
    return identity_.saveBridgeGatewayDeviceToken(std::move(deviceToken));
  };

  ConnectResult result = co_await manager_.Connect(std::move(request), notify);
  // The token is the bridge's secret, whoever asked for the connection.
  if (Connection* granted = result.Connected ? &*result.Connected : nullptr) {
    granted->ReturnedDeviceToken.clear();
    if (granted->Auth.is_object()) granted->Auth.erase("deviceToken");
  }
  co_return result;
}

}  // namespace quillmesh::gateway
