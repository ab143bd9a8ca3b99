#pragma once

#include <string>
#include <vector>

#include "session/router/resolver.h"
#include "session/router/routing_engine.h"

namespace quillmesh::session::router {

// Gathers the routing inputs of a request, from its `routing` object and its top level, and leaves
// the decision to the keyword router. Fails with kRoutingRequired, or when the prompt and the list
// of skills are too large to be matched.
class DefaultRoutingEngine final : public RoutingEngine {
 public:
  // `availableProviders` are the ids of the single-agent providers on offer, in catalog order.
  DefaultRoutingEngine(Resolver resolver, std::vector<std::string> availableProviders)
      : resolver_(std::move(resolver)),
        availableProviders_(normalizeProviders(std::move(availableProviders))) {}

  shared::awaitable<void> Resolve(const shared::Json& params,
                                  shared::Result<RoutingResult>& decision) const override;
  Decided resolveNow(const shared::Json& params, shared::Result<RoutingResult>& decision,
                     PlacedRouting& placed) const override;

 private:
  const Resolver resolver_;
  const std::vector<std::string> availableProviders_;  // as a Request gives them
};

}  // namespace quillmesh::session::router
