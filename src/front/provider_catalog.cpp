#include "front/provider_catalog.h"

namespace quillmesh::front {

using session::providers::ProviderProbeResult;

std::vector<session::providers::syncedProvider> newProductionProviderCatalogFromConfig(
    const shared::Env& env, const BridgeConfig& config) {
  const std::string bearer = bridgeUpstreamAuthorizationHeader(env);
  const auto& urls = config.Upstream;
  return {
      {"codex", "Codex", resolveURL(env, urls.CodexURL, {"CODEX_RPC_URL"}), bearer},
      {"opencode", "OpenCode", resolveURL(env, urls.OpenCodeURL, {"OPENCODE_RPC_URL"}), bearer},
      {"gemini", "Gemini", resolveURL(env, urls.GeminiURL, {"GEMINI_RPC_URL"}), bearer},
      {"hermes", "Hermes", resolveURL(env, urls.HermesURL, {"HERMES_RPC_URL"}), bearer},
  };
}

shared::awaitable<ProviderProbeResult> probeProviderForBootstrap(
    session::providers::ProviderCompat& adapter, shared::Duration timeout) {
  const auto answered = co_await shared::withTimeout(adapter.Probe(), timeout);
  co_return answered.value_or(ProviderProbeResult{false, shared::kDeadlineExceeded});
}

}  // namespace quillmesh::front
