#pragma once

#include <memory>
#include <string>
#include <vector>

#include "front/capability_catalog.h"
#include "front/config.h"
#include "front/http_front.h"
#include "front/timings.h"
#include "gateway/service.h"
#include "session/jobs/job_manager.h"
#include "session/orchestrator.h"
#include "shared/net/dialer.h"
#include "shared/runtime.h"
#include "tasks/download_urls.h"
#include "tasks/runner.h"

namespace quillmesh::desktop {
class Service;
}

namespace quillmesh::front {

using shared::awaitable;

// The bridge: it builds every part, serves them through its HTTP front and is the one method table
// behind every transport.
//
// Its members are set during construction and guard their own state, so it needs no lock. Stop the
// runtime before destroying it.
class Server final : public Dispatcher {
 public:
  // Builds and bootstraps a server from the environment and the configuration file. Never fails;
  // blocks for the providers' start-up probes, so never call it on an I/O thread.
  static std::unique_ptr<Server> NewServer(shared::Runtime& runtime, shared::Env env,
                                           Timings timings = {});
  ~Server() override;

  // Serves the route table on `addr` with the bridge's timeouts and limits.
  shared::Result<std::unique_ptr<shared::net::HttpServer>> newHTTPServer(std::string_view addr) {
    return front_.newHTTPServer(addr);
  }

  awaitable<shared::RPCResult> handleRequest(const shared::RPCRequest& request,
                                             const shared::TransportSink& notify,
                                             std::string* resultText = nullptr) override;
  std::string_view fixedResult(const shared::RPCRequest& request) const override;

  bool requiresToken() const { return admission_.requiresToken(); }

 private:
  Server(shared::Runtime& runtime, shared::Env env, Timings timings);
  awaitable<void> Bootstrap();

  // dispatch.cpp
  // handleRequest's wait for all but a turn, which turns an exception of a handler into an
  // internal error.
  awaitable<shared::RPCResult> dispatchGuarded(std::string_view method, const shared::Json& params,
                                               const shared::TransportSink& notify);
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
  const Admission admission_;
  const shared::net::Dialer dialer_;
  gateway::Service gateway_;
  const tasks::ArtifactDownloadSigner downloadSigner_;
  tasks::ArtifactDownloads downloads_;
  const session::memory::Service memoryService_;
  // Null when nothing is forwarded.
  const std::unique_ptr<forwarding::distributedTaskRouter> taskRouter_;
  const session::providers::ProviderTable providers_;
  const std::unique_ptr<session::router::RoutingEngine> routingEngine_;
  session::SessionTable sessions_;
  tasks::GatewayTaskRunner gatewayRunner_;
  const session::SessionOrchestrator orchestrator_;
  session::jobs::jobManager jobs_;
  const std::unique_ptr<desktop::Service> desktop_;
  CapabilityCatalog catalog_;
  HttpFront front_;
};

}  // namespace quillmesh::front
