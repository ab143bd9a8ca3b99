#pragma once

#include "session/providers/provider_client.h"

namespace quillmesh::session::providers {

// The adapter of a peer agent endpoint, which speaks the bridge's own session methods. Every
// operation is one call; nothing is kept between them.
class externalACPCompat final : public ProviderCompat {
 public:
  externalACPCompat(const syncedProvider& provider, const shared::net::Dialer& dialer,
                    const ProviderLimits& limits)
      : client_(provider, dialer, limits) {}

  awaitable<ProviderResult> StartSession(const ProviderTurn& turn) override;
  awaitable<ProviderResult> SendMessage(const ProviderTurn& turn) override;
  awaitable<shared::Result<>> CancelSession(std::string sessionID) override;
  awaitable<ProviderProbeResult> Probe() override;

 private:
  awaitable<ProviderResult> runTurn(std::string_view method, const ProviderTurn& turn) const;
  awaitable<ProviderResult> runOnSocket(std::string_view method, const ProviderTurn& turn) const;

  const ProviderClient client_;
};

}  // namespace quillmesh::session::providers
