// The single-agent providers that the bridge knows, and their start-up probe.
#pragma once

#include <vector>

#include "front/config.h"
#include "session/providers/provider.h"

namespace quillmesh::front {

// All four providers in catalog order; those without a URL are not enabled.
std::vector<session::providers::syncedProvider> newProductionProviderCatalogFromConfig(
    const shared::Env& env, const BridgeConfig& config);

// The adapter's own outcome, or unavailable once `timeout` has passed.
shared::awaitable<session::providers::ProviderProbeResult> probeProviderForBootstrap(
    session::providers::ProviderCompat& adapter, shared::Duration timeout);

}  // namespace quillmesh::front
