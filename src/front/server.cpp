#include "front/server.h"

#include "desktop/service.h"
#include "front/forwarding/task_router.h"
#include "front/provider_catalog.h"
#include "session/router/default_routing_engine.h"
#include "shared/log.h"

namespace quillmesh::front {
namespace {

gateway::Settings gatewaySettings(const shared::Env& env, const BridgeConfig& config) {
  return {.gatewayURL = resolveURL(env, config.Upstream.GatewayURL, {"GATEWAY_RPC_URL"}),
          .sharedToken = bridgeSharedAuthToken(env),
          .identityPath = gateway::bridgeGatewayIdentityPath(env),
          .toolsInvokeURL = env.EnvOrDefault("OPENCLAW_TOOLS_INVOKE_URL"),
          .toolsToken = env.EnvOrDefault("OPENCLAW_TOOLS_TOKEN"),
          .maxClientSessions = positiveSetting(env, "BRIDGE_MAX_GATEWAY_SESSIONS",
                                               gateway::Manager::kDefaultMaxClientSessions)};
}

gateway::Timings gatewayTimings(const shared::Env& env, gateway::Timings timings) {
  if (const std::size_t seconds = positiveSetting(env, "BRIDGE_GATEWAY_RETIRE_SECONDS", 0)) {
    timings.retireFailing = std::chrono::seconds(seconds);
  }
  return timings;
}

tasks::Settings gatewayTaskSettings(const shared::Env& env, const BridgeConfig& config) {
  const OpenClawGatewayConfig& section = config.OpenClawGateway;
  return tasks::gatewayTaskSettings({.maxActive = section.MaxActive,
                                     .maxQueued = section.MaxQueued,
                                     .queueTimeout = section.QueueTimeout,
                                     .maxAllowedSilentDuration = section.MaxAllowedSilentDuration},
                                    env);
}

}  // namespace

std::unique_ptr<Server> Server::NewServer(shared::Runtime& runtime, shared::Env env,
                                          Timings timings) {
  std::unique_ptr<Server> server(new Server(runtime, std::move(env), std::move(timings)));
  runtime.blockOn(server->Bootstrap());
  return server;
}

Server::Server(shared::Runtime& runtime, shared::Env env, Timings timings)
    : runtime_(runtime),
      env_(std::move(env)),
      timings_(std::move(timings)),
      config_(loadBridgeConfig(env_)),
      admission_(env_),
      dialer_(runtime, env_),
      gateway_(dialer_, gatewaySettings(env_, config_), gatewayTimings(env_, timings_.gateway)),
      downloadSigner_(env_, timings_.tasks.systemNow),
      downloads_(runtime_, gateway_, downloadSigner_,
                 positiveSetting(env_, "BRIDGE_MAX_ARTIFACT_DOWNLOADS",
                                 tasks::kDefaultMaxConcurrentArtifactDownloads),
                 timings_.tasks),
      memoryService_(runtime, env_.EnvOrDefault("HOME"), timings_.memory),
      taskRouter_(
          forwarding::distributedTaskRouter::newDistributedTaskRouter(config_, env_, dialer_)),
      providers_(newProductionProviderCatalogFromConfig(env_, config_), dialer_),
      routingEngine_(std::make_unique<session::router::DefaultRoutingEngine>(
          session::router::NewResolver(runtime_, dialer_, env_, memoryService_, timings_.routing),
          providers_.getAvailableProviderIDs())),
      gatewayRunner_(runtime_, gateway_, sessions_, downloadSigner_,
                     gatewayTaskSettings(env_, config_), timings_.tasks),
      orchestrator_(*routingEngine_, providers_, gatewayRunner_, memoryService_, sessions_),
      jobs_(dialer_, orchestrator_,
            std::bind_front(&gateway::Service::invokeOpenClawTool, &gateway_), timings_.jobs),
      desktop_(std::make_unique<desktop::Service>(desktop::Host{runtime, env_, timings_.desktop})),
      front_(runtime_, *this, admission_, taskRouter_.get(), downloads_, env_, timings_) {
  // Operators should know that download links are then keyed with the clients' bearer token.
  if (downloadSigner_.signsWithSharedAuthToken()) {
    shared::logLine(
        "level=info component=artifact_download event=signing_secret_fallback "
        "source=BRIDGE_AUTH_TOKEN");
  }
}

Server::~Server() = default;

// A probe only informs clients: a provider that fails it stays listed and is still routed to.
awaitable<void> Server::Bootstrap() {
  for (const session::providers::ProviderTable::Entry& provider : providers_.entries()) {
    const session::providers::ProviderProbeResult probe =
        co_await probeProviderForBootstrap(*provider.adapter, timings_.providerProbe);
    catalog_.addProvider(provider.id, provider.label, probe.Available, probe.Status);
  }
}

}  // namespace quillmesh::front
