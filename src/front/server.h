#pragma once

#include <memory>
#include <string>
#include <vector>

#include "front/capability_catalog.h"
#include "front/config.h"
#include "front/timings.h"
#include "gateway/service.h"
#include "service/token_auth.h"
#include "session/jobs/job_manager.h"
#include "session/orchestrator.h"
#include "shared/net/dialer.h"
#include "shared/net/http_server.h"
#include "shared/rpc.h"
#include "shared/runtime.h"
#include "tasks/artifact_download.h"
#include "tasks/download_urls.h"
#include "tasks/runner.h"

namespace quillmesh::desktop {
class Service;
}
namespace quillmesh::front::forwarding {
class distributedTaskRouter;
}

namespace quillmesh::front {

using shared::awaitable;

// The bridge: it owns every subsystem and is the one method table behind every transport.
//
// Its members are set during construction and guard their own state, so it needs no lock. Stop the
// runtime before destroying it.
class Server {
 public:
  // Builds and bootstraps a server from the environment and the configuration file. Never fails;
  // blocks for the providers' start-up probes, so never call it on an I/O thread.
  static std::unique_ptr<Server> NewServer(shared::Runtime& runtime, shared::Env env,
                                           Timings timings = {});
  ~Server();

  // The route table.
  shared::net::HttpHandler Handler();

  // Serves Handler() on `addr` with the bridge's timeouts and limits.
  shared::Result<std::unique_ptr<shared::net::HttpServer>> newHTTPServer(std::string_view addr);

  // Runs one request to its end. `notify` may be empty.
  awaitable<shared::RPCResult> handleRequest(const shared::RPCRequest& request,
                                             const shared::TransportSink& notify);

  bool requiresToken() const { return authService_.enabled(); }

 private:
  // Changes a decoded request in place, or refuses it.
  using Transform = std::optional<shared::RPCError> (*)(shared::RPCRequest&);

  Server(shared::Runtime& runtime, shared::Env env, Timings timings);
  awaitable<void> Bootstrap();

  // routes.cpp
  awaitable<void> route(shared::net::HttpExchange& exchange);
  awaitable<void> serveFixedRoute(shared::net::HttpExchange& exchange);
  void handlePing(shared::net::HttpExchange& exchange);
  void HandleDisabledProviderDirectPath(shared::net::HttpExchange& exchange);
  awaitable<void> HandleOpenClawArtifactDownload(shared::net::HttpExchange& exchange);
  bool authorized(const shared::net::HttpRequest& request) const;
  // Each of these answers the request itself when it returns false.
  bool passPreflight(shared::net::HttpExchange& exchange) const;
  bool passOriginCheck(shared::net::HttpExchange& exchange) const;
  bool passBearerCheck(shared::net::HttpExchange& exchange) const;

  // rpc_endpoint.cpp
  awaitable<void> HandleRPC(shared::net::HttpExchange& exchange);
  awaitable<void> HandleOpenClawGatewayRPC(shared::net::HttpExchange& exchange);
  awaitable<void> handleRPCWithTransform(shared::net::HttpExchange& exchange, Transform transform);
  awaitable<void> answerWithEventStream(shared::net::HttpExchange& exchange,
                                        const shared::RPCRequest& request);
  bool admitRPC(shared::net::HttpExchange& exchange) const;
  awaitable<shared::Result<shared::RPCRequest>> decode(std::string payload);

  // websocket_endpoint.cpp
  awaitable<void> HandleWebSocket(shared::net::HttpExchange& exchange);

  // dispatch.cpp
  awaitable<shared::RPCResult> dispatch(std::string_view method, const shared::Json& params,
                                        const shared::TransportSink& notify);
  awaitable<shared::RPCResult> systemLogs();
  awaitable<shared::RPCResult> handleDesktopMethod(std::string_view method,
                                                   const shared::Json& params);
  awaitable<shared::RPCResult> resolveRouting(const shared::Json& params);

  shared::Runtime& runtime_;
  const shared::Env env_;
  const Timings timings_;
  const BridgeConfig config_;
  const std::vector<std::string> allowedOrigins_;
  const service::StaticTokenAuthService authService_;
  const shared::net::WebSocketLimits webSocketLimits_;
  const shared::net::Dialer dialer_;
  gateway::Service gateway_;
  const tasks::ArtifactDownloadSigner downloadSigner_;
  tasks::ArtifactDownloads downloads_;
  const session::memory::Service memoryService_;
  const std::unique_ptr<forwarding::distributedTaskRouter>
      taskRouter_;  // null when nothing is forwarded
  const session::providers::ProviderTable providers_;
  const std::unique_ptr<session::router::RoutingEngine> routingEngine_;
  session::SessionTable sessions_;
  tasks::GatewayTaskRunner gatewayRunner_;
  const session::SessionOrchestrator orchestrator_;
  session::jobs::jobManager jobs_;
  const std::unique_ptr<desktop::Service> desktop_;
  CapabilityCatalog catalog_;
};

}  // namespace quillmesh::front
