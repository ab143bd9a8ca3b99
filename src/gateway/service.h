#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/identity.h"
#include "gateway/manager.h"
#include "gateway/production_routing.h"
#include "shared/net/http_client.h"

namespace quillmesh::gateway {

// All texts are trimmed, and empty when unset.
struct Settings {
  std::string gatewayURL;
  std::string sharedToken;  // presented to the gateway at gatewayURL
  std::filesystem::path identityPath;
  std::string toolsInvokeURL;  // when set, tool calls go there and not to the gateway
  std::string toolsToken;
  std::size_t maxClientSessions = Manager::kDefaultMaxClientSessions;
};

// Everything that the bridge does with a gateway: its own session and device identity, the sessions
// of its clients, and tool calls. Thread-safe. Stop the dialer's runtime before destroying it.
// Arguments taken by reference must outlive the wait.
class Service {
 public:
  Service(const shared::net::Dialer& dialer, const Settings& settings, const Timings& timings);

  Manager& manager() { return manager_; }

  // Connects the bridge's own session unless it is connected, and makes `notify` its sink. An empty
  // mode counts as openclaw; any other mode does nothing. Returns the failure, if any.
  awaitable<std::optional<shared::RPCError>> ensureProductionGatewayConnected(
      std::string_view mode, const shared::TransportSink& notify);

  // "connected" or "disconnected"; with nothing connected, it first tries the bridge's own session.
  awaitable<std::string> gatewayStatusForSystemLogs();

  // Serves quillmesh.gateway.connect, .request and .disconnect, which report failures inside their
  // results.
  awaitable<shared::RPCResult> handleGatewayMethod(std::string_view method,
                                                   const shared::Json& params,
                                                   const shared::TransportSink& notify);

  // Sends the params' `tool`, `action` and `args` on, once, and answers the tool's result.
  awaitable<shared::RPCResult> invokeOpenClawTool(const shared::Json& params);

 private:
  // Signs in as the bridge's device, and keeps the device token that the gateway returns.
  awaitable<ConnectResult> connectAsBridge(ConnectRequest request,
                                           const shared::TransportSink& notify);

  // rpc_methods.cpp
  awaitable<shared::RPCResult> handleGatewayConnect(const shared::Json& params,
                                                    const shared::TransportSink& notify);
  awaitable<shared::RPCResult> handleGatewayRequest(const shared::Json& params,
                                                    const shared::TransportSink& notify);
  awaitable<shared::RPCResult> requestSkillsStatus(const shared::Json& forwarded,
                                                   shared::Duration timeout,
                                                   const shared::TransportSink& notify);
  shared::Json handleGatewayDisconnect(const shared::Json& params,
                                       const shared::TransportSink& notify);

  // tool_proxy.cpp
  awaitable<shared::RPCResult> invokeOverHTTP(const shared::Json& call);
  awaitable<shared::RPCResult> invokeOverGateway(const shared::Json& call);

  const Settings settings_;
  const ProductionRouting routing_;
  const shared::net::HttpClient toolClient_;
  bridgeGatewayIdentity identity_;
  Manager manager_;
};

}  // namespace quillmesh::gateway
